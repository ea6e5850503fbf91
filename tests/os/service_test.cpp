/*
 * Takes kernel-driver services through install, start, stop and deletion, and checks the error
 * code left by each kind of refusal. Each test gets its own state directory, where the services
 * are kept in services.json; some tests write that file by hand to see how odd or nearly full
 * contents are handled. A failed call is followed by getLastError() before another service call
 * can replace the code. The error numbers are the Windows ones. The last test forks a child
 * process to show that the database carries a service from one process to another.
 */
#include "os/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "os/device_io.h"
#include "os/error.h"
#include "os/files.h"
#include "os/scoped_machine_model.h"
#include "os/service_test_support.h"

namespace {

using pwr::os::ServiceStartType;

// Unescaped this is \\.\pavritdrv, the device that opens while the pavritdrv service is started.
constexpr const char* kCollectionDevice = "\\\\.\\pavritdrv";

// Gives each test a private database and no machine model. The environment variable is restored by
// the destructor of m_state, which runs after TearDown, so the clean-up there still works on this
// test's directory.
class OsServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = pwr::test::makeTempDir("service");
        // Must come before the manager is opened, so that the manager finds the database in this
        // test's directory. m_state is optional because the directory is not known until SetUp
        // runs.
        m_state.emplace("PAVRIT_STATE_DIR", m_dir);
        m_manager = pwr::os::openServiceManager();
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override {
        pwr::os::closeServiceManager(m_manager);
        // One test turns this denial on; lifting it here covers an early exit from that test too,
        // since TearDown runs after a failed ASSERT.
        pwr::os::setServiceCreationDenied(false);
        for (const char* name : {"pavritdrv", "pvtracedrv", "other"}) {
            // removeService opens a manager of its own, so closing m_manager first does no harm.
            // The names are those the tests start drivers under; one left running would keep its
            // driver loaded for the next test.
            pwr::test::removeService(name);
        }
    }

    // Uses the name as display name too. Returns null on failure with the cause in getLastError();
    // otherwise the caller closes the handle.
    pwr::os::Service* create(const std::string& name, ServiceStartType type, const std::string& path) {
        return pwr::os::createKernelDriverService(m_manager, name, name, type, path);
    }

    std::string m_dir;
    std::optional<pwr::test::ScopedEnvVar> m_state;
    pwr::test::ScopedMachineModel m_machine{""};
    pwr::os::ServiceManager* m_manager = nullptr;
};

TEST_F(OsServiceTest, AServiceIsInstalledStartedStoppedAndDeletedWithTheManagersCodes) {
    pwr::os::Service* service =
        create("pavritdrv", ServiceStartType::Demand, pwr::test::driverFile("pavritdrv"));
    ASSERT_NE(service, nullptr);
    // The second create differs in case and in path, yet is refused with 1073, service exists: the
    // name alone decides.
    EXPECT_EQ(create("PAVRITDRV", ServiceStartType::Demand, "/x.sys"), nullptr);  // names ignore case
    EXPECT_EQ(pwr::os::getLastError(), 1073u);
    EXPECT_EQ(pwr::os::openDevice(kCollectionDevice), pwr::os::kInvalidDeviceHandle);  // not started
    EXPECT_EQ(pwr::os::getLastError(), 2u);

    ASSERT_TRUE(pwr::os::startService(service));
    // Starting twice is an error, 1056 (already running), not a silent success.
    EXPECT_FALSE(pwr::os::startService(service));
    EXPECT_EQ(pwr::os::getLastError(), 1056u);
    pwr::os::ServiceStatus status;
    ASSERT_TRUE(pwr::os::queryServiceStatus(service, status));
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.startType, ServiceStartType::Demand);
    EXPECT_EQ(status.binaryPath, pwr::test::driverFile("pavritdrv"));
    // This process started the service, so it is the recorded owner, and the flag for another live
    // owner stays false.
    EXPECT_EQ(status.ownerProcessId, ::getpid());
    EXPECT_FALSE(status.ownerIsOtherLiveProcess);

    // Opened before the stop, so that the handle can be tried again once the service is down.
    pwr::os::DeviceHandle device = pwr::os::openDevice(kCollectionDevice);
    ASSERT_NE(device, pwr::os::kInvalidDeviceHandle);
    ASSERT_TRUE(pwr::os::stopService(service));
    // 1062 means that the service is not active.
    EXPECT_FALSE(pwr::os::stopService(service));
    EXPECT_EQ(pwr::os::getLastError(), 1062u);
    // An open handle keeps the stopped driver until it closes; new opens find no device.
    EXPECT_TRUE(pwr::os::deviceIoControl(device, 0x9C402428, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(pwr::os::openDevice(kCollectionDevice), pwr::os::kInvalidDeviceHandle);
    EXPECT_TRUE(pwr::os::closeDevice(device));
    // The closed handle is used again on purpose: both close and control must answer 6, invalid
    // handle.
    EXPECT_FALSE(pwr::os::closeDevice(device));
    EXPECT_EQ(pwr::os::getLastError(), 6u);
    EXPECT_FALSE(pwr::os::deviceIoControl(device, 0x9C402428, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(pwr::os::getLastError(), 6u);

    // The service is stopped by now, so deletion takes effect at once and the name is unknown
    // afterwards (1060). The handle still has to be closed.
    ASSERT_TRUE(pwr::os::deleteService(service));
    pwr::os::closeService(service);
    EXPECT_EQ(pwr::os::openService(m_manager, "pavritdrv"), nullptr);
    EXPECT_EQ(pwr::os::getLastError(), 1060u);
}

// Deletion has two phases for a running service: the entry is first marked, which blocks a second
// delete and a new service of that name with 1072, and stopping it then removes the entry.
TEST_F(OsServiceTest, ARunningServiceDeletedIsMarkedAndGoesWhenItStops) {
    pwr::os::Service* service =
        create("pavritdrv", ServiceStartType::Demand, pwr::test::driverFile("pavritdrv"));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(pwr::os::startService(service));
    ASSERT_TRUE(pwr::os::deleteService(service));
    pwr::os::ServiceStatus status;
    ASSERT_TRUE(pwr::os::queryServiceStatus(service, status));
    EXPECT_TRUE(status.deletePending);
    EXPECT_FALSE(pwr::os::deleteService(service));
    EXPECT_EQ(pwr::os::getLastError(), 1072u);
    EXPECT_EQ(create("pavritdrv", ServiceStartType::Demand, pwr::test::driverFile("pavritdrv")), nullptr);
    EXPECT_EQ(pwr::os::getLastError(), 1072u);
    ASSERT_TRUE(pwr::os::stopService(service));
    // The handle is still open but its entry has gone with the stop, so the query fails with 1060,
    // no such service.
    EXPECT_FALSE(pwr::os::queryServiceStatus(service, status));
    EXPECT_EQ(pwr::os::getLastError(), 1060u);
    pwr::os::closeService(service);
}

TEST_F(OsServiceTest, StartFailuresNameTheCause) {
    const std::string text = m_dir + "/text.sys";
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before a start tries to load it.
    std::ofstream(text) << "not a driver";
    struct Case {
        const char* name;
        std::string path;
        uint32_t error;
    };
    // Each path fails at a later stage than the one before: no file (2), a file that is not a
    // loadable binary (11, bad format), and a library that lacks the needed entry procedure (127,
    // procedure not found).
    const Case cases[] = {
        {"missing", m_dir + "/missing.sys", 2},
        {"text", text, 11},
        {"no-entry", pwr::test::binDir() + "/libPVOS.so", 127},
    };
    for (const auto& c : cases) {
        pwr::os::Service* service = create("other", ServiceStartType::Demand, c.path);
        // Creation accepts a bad path; the file matters first when the service is started.
        ASSERT_NE(service, nullptr) << c.name;
        EXPECT_FALSE(pwr::os::startService(service)) << c.name;
        EXPECT_EQ(pwr::os::getLastError(), c.error) << c.name;
        pwr::os::ServiceStatus status;
        ASSERT_TRUE(pwr::os::queryServiceStatus(service, status));
        EXPECT_FALSE(status.running) << c.name;
        // Frees the name "other" for the next case, whose create would otherwise be refused as a
        // duplicate.
        EXPECT_TRUE(pwr::os::deleteService(service));
        pwr::os::closeService(service);
    }
    pwr::os::setServiceCreationDenied(true);
    // Denied with 5, access denied. The open that follows shows that the refused create left no
    // entry behind.
    EXPECT_EQ(create("other", ServiceStartType::Demand, text), nullptr);
    EXPECT_EQ(pwr::os::getLastError(), 5u);
    EXPECT_EQ(pwr::os::openService(m_manager, "other"), nullptr);
}

TEST_F(OsServiceTest, AnUnreadableDatabaseIsRefusedAndLeftAlone) {
    const std::string path = m_dir + "/services.json";
    // The text is valid JSON, but the name is a number, so the failure comes from checking the
    // fields and not from parsing.
    std::ofstream(path) << "{\"format\": 1, \"services\": {\"x\": {\"name\": 5}}}";
    EXPECT_EQ(pwr::os::openServiceManager(), nullptr);
    EXPECT_EQ(pwr::os::getLastError(), 13u);
    // m_manager was opened while the database was still good, and its create fails as well: the
    // file is read again for the call, not remembered from the opening. 13 means invalid data.
    EXPECT_EQ(create("pavritdrv", ServiceStartType::Demand, "/x.sys"), nullptr);
    EXPECT_EQ(pwr::os::getLastError(), 13u);
    std::remove(path.c_str());
}

// A database that holds anything this code does not write is one that cannot be read: every
// field is read one way, with its check, and none is trusted in part.
TEST_F(OsServiceTest, ADatabaseWithFieldsOfTheWrongKindCannotBeRead) {
    const std::string path = m_dir + "/services.json";
    // Baseline entry. Every case changes one field of it, so a refusal can be put down to that
    // field.
    const nlohmann::json good = {{"name", "pavritdrv"},
                                 {"displayName", "pavritdrv"},
                                 {"startType", "demand"},
                                 {"binaryPath", "/x.sys"},
                                 {"running", false},
                                 {"deletePending", false},
                                 {"ownerPid", 0},
                                 {"ownerStartTime", 0}};
    struct Case {
        const char* field;
        nlohmann::json value;
    };
    // Covers numbers given as strings, a negative and a fractional process id, a string for a
    // boolean, a number or an object for the path, a start type outside the accepted words, and a
    // name that does not match the key it is stored under.
    const Case cases[] = {
        {"ownerPid", "0"},       {"ownerStartTime", "0x10"}, {"ownerPid", -1},      {"ownerPid", 1.5},
        {"running", "true"},     {"binaryPath", 5},          {"startType", "auto"}, {"name", "PavritDrv2"},
        {"binaryPath", {{"bytes", "2f7"}}},
    };
    for (const auto& c : cases) {
        nlohmann::json entry = good;
        entry[c.field] = c.value;
        const std::string text = nlohmann::json{{"format", 1}, {"services", {{"pavritdrv", entry}}}}.dump();
        std::ofstream(path) << text;
        EXPECT_EQ(pwr::os::openService(m_manager, "pavritdrv"), nullptr) << c.field << " " << c.value;
        EXPECT_EQ(pwr::os::getLastError(), 13u) << c.field << " " << c.value;
        EXPECT_EQ(pwr::os::openServiceManager(), nullptr) << c.field << " " << c.value;
        // The file must be the same byte for byte: a database that cannot be read is neither
        // repaired nor overwritten.
        EXPECT_EQ(pwr::test::fileText(path), text);
    }
    // The unchanged baseline opens through the same manager, which proves that the cases failed
    // for their one altered field and that earlier refusals do not stick.
    std::ofstream(path) << nlohmann::json{{"format", 1}, {"services", {{"pavritdrv", good}}}}.dump();
    pwr::os::Service* service = pwr::os::openService(m_manager, "pavritdrv");
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(pwr::os::deleteService(service));
    pwr::os::closeService(service);
}

// Paths are bytes: a driver path that is not UTF-8 text is kept as it is; a name, which
// the database is keyed by, must be text.
TEST_F(OsServiceTest, ADriverPathOfAnyBytesIsKeptAsItIs) {
    // The bytes E9 FF FE are not valid UTF-8, so the path cannot be stored as plain JSON text. The
    // directory does not exist either, which is why the start below fails with 2.
    const std::string path = m_dir + "/inst\xE9\xFF\xFE/pavritdrv.sys";
    pwr::os::Service* service = create("pavritdrv", ServiceStartType::Demand, path);
    ASSERT_NE(service, nullptr) << pwr::os::getLastError();
    pwr::os::ServiceStatus status;
    ASSERT_TRUE(pwr::os::queryServiceStatus(service, status));
    EXPECT_EQ(status.binaryPath, path);
    EXPECT_FALSE(pwr::os::startService(service));
    EXPECT_EQ(pwr::os::getLastError(), 2u);  // no such driver file, and the database is intact
    EXPECT_TRUE(pwr::os::deleteService(service));
    pwr::os::closeService(service);

    // The same kind of byte in a name is refused with 87, invalid parameter.
    EXPECT_EQ(create("pavrit\xE9", ServiceStartType::Demand, "/x.sys"), nullptr);
    EXPECT_EQ(pwr::os::getLastError(), 87u);
    // Neither the writes that succeeded nor the refused create may leave a temporary file beside
    // the database.
    EXPECT_EQ(pwr::test::temporaryFiles(m_dir), std::vector<std::string>{});
}

// A database close to its 1 MB refuses the service that would take it past; the services
// it holds can still be stopped and deleted.
TEST_F(OsServiceTest, AServiceThatWouldGrowTheDatabasePastItsLimitIsRefused) {
    nlohmann::json services = nlohmann::json::object();
    // Each path is 1 + 4000 + 4 = 4005 bytes, so 240 of them take 961,200 of the 1,048,576 bytes
    // allowed; the other fields and the indentation use up part of the rest.
    const std::string longPath = "/" + std::string(4000, 'd') + ".sys";
    for (int i = 0; i < 240; ++i) {
        const std::string name = "s" + std::to_string(i);
        services[name] = {{"name", name},          {"displayName", name},  {"startType", "demand"},
                          {"binaryPath", longPath}, {"running", false},     {"deletePending", false},
                          {"ownerPid", 0},          {"ownerStartTime", 0}};
    }
    std::ofstream(m_dir + "/services.json") << nlohmann::json{{"format", 1}, {"services", services}}.dump(2);
    // Each entry takes some 4 kB: the limit is reached within a few more.
    int created = 0;
    // The bound of 20 only ends the loop if the limit is not enforced. A refusal breaks out
    // earlier, so created < 20 below means that one happened.
    for (; created < 20; ++created) {
        pwr::os::Service* service = create("more" + std::to_string(created), ServiceStartType::Demand, longPath);
        if (service == nullptr) {
            break;
        }
        pwr::os::closeService(service);
    }
    EXPECT_LT(created, 20);
    // Still the code of the refused create, as no other service call came between: 1450,
    // insufficient system resources.
    EXPECT_EQ(pwr::os::getLastError(), 1450u);
    // Checked after the refusal, so the write that was too large did not reach the file.
    EXPECT_LE(pwr::os::fileSize(m_dir + "/services.json"), 1 << 20);
    // Deleting one old entry frees about as much room as a new one of the same path length needs,
    // so the create that follows succeeds.
    pwr::os::Service* first = pwr::os::openService(m_manager, "s0");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(pwr::os::deleteService(first));
    pwr::os::closeService(first);
    pwr::os::Service* again = create("more-again", ServiceStartType::Demand, longPath);
    EXPECT_NE(again, nullptr);
    pwr::os::closeService(again);
}

// A service started by another process serves this one too, and tells whether that
// process still runs; a boot-start service stays installed after it ends.
TEST_F(OsServiceTest, ServicesOutliveTheProcessThatStartedThem) {
    const std::string traceFile = pwr::test::driverFile("pvtracedrv");
    std::optional<pwr::test::ChildProcess> child;
    // The constructor returns once the child has reported its result, and the child then stays
    // alive until end(). It inherits PAVRIT_STATE_DIR through the fork and so writes to this
    // test's database.
    child.emplace([&] { return pwr::test::installService("pvtracedrv", ServiceStartType::Boot, traceFile); });
    ASSERT_TRUE(child->succeeded());
    bool exists = false;
    pwr::os::ServiceStatus status = pwr::test::serviceStatus("pvtracedrv", exists);
    ASSERT_TRUE(exists);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.startType, ServiceStartType::Boot);
    // The owner is the child that called start, not the process that asks.
    EXPECT_EQ(status.ownerProcessId, child->pid());
    EXPECT_TRUE(status.ownerIsOtherLiveProcess);

    // Waits for the child to exit, so the next query cannot still find it alive. The service
    // remains marked as running; what changes is the live-owner flag.
    child->end();
    status = pwr::test::serviceStatus("pvtracedrv", exists);
    ASSERT_TRUE(exists);
    EXPECT_TRUE(status.running);
    EXPECT_FALSE(status.ownerIsOtherLiveProcess);

    // Its device is reached here: the bare device refuses, the named form opens.
    EXPECT_EQ(pwr::os::queryDevice("\\\\.\\pvtracedrv"), 5u);
    // queryDevice returns its code directly, while this call reports the same refusal through
    // getLastError().
    EXPECT_EQ(pwr::os::getFileAttributes("\\\\.\\pvtracedrv"), pwr::os::kInvalidFileAttributes);
    EXPECT_EQ(pwr::os::getLastError(), 5u);
    EXPECT_EQ(pwr::os::getFileAttributes("\\\\.\\pvtracedrv\\pvtracedrv"), pwr::os::kFileAttributeNormal);
    // An unknown device gives 2 instead of 5, so a caller can tell a device that refuses from one
    // that is not there.
    EXPECT_EQ(pwr::os::getFileAttributes("\\\\.\\nothing"), pwr::os::kInvalidFileAttributes);
    EXPECT_EQ(pwr::os::getLastError(), 2u);
}

}  // namespace
