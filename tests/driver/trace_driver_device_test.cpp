// The trace driver module loaded through its service, as the program loads it: the
// control device, the file pass-through, the requests and their log, and a restart that
// restores the saved configuration through the platform power driver's count query.
#include <fstream>

#include "driver/trace_driver_support.h"
#include "os/com.h"
#include "os/connected_standby.h"
#include "os/device_io.h"
#include "os/error.h"
#include "os/service_test_support.h"

// The tests live in pwr::test rather than importing it, so that its names stay out of the
// other sources compiled in the same batch.
namespace pwr::test {

namespace {

// The fixture loads the driver through its service on the demo machine and keeps one control
// device open for the whole test. Each test sends requests through that handle or opens further
// names below the device, then checks the returned error codes against the files the driver leaves
// in the state directory. The order matters: environment variable, machine model, service, then
// device, and teardown runs the other way.
class TraceDriverDeviceTest : public ::testing::Test {
  protected:
    TraceDriverDeviceTest() : m_dir(makeTempDir("pvtracedrv-device")) {
        m_state.emplace("PAVRIT_STATE_DIR", m_dir);
        m_machine.emplace(demoMachine());
    }
    ~TraceDriverDeviceTest() override {
        // The handle is closed before the service goes. The administrator flag outlives the
        // fixture, so it is set back here even when a test that cleared it fails early.
        close();
        removeService("pvtracedrv");
        pwr::os::setCallerIsAdministrator(true);
    }
    // The restart test calls this a second time, after it has closed the device, removed the
    // service and replaced the model.
    void SetUp() override {
        ASSERT_TRUE(m_machine->loaded()) << pwr::os::machineModelError();
        ASSERT_TRUE(installService("pvtracedrv", pwr::os::ServiceStartType::Demand, driverFile("pvtracedrv")));
        m_device = pwr::os::openDevice("\\\\.\\pvtracedrv\\pavrit");
        ASSERT_NE(m_device, pwr::os::kInvalidDeviceHandle) << pwr::os::getLastError();
    }
    void close() {
        if (m_device != pwr::os::kInvalidDeviceHandle) {
            pwr::os::closeDevice(m_device);
            // Resetting the handle makes a second call harmless: the restart test closes the
            // device itself, and the destructor closes again.
            m_device = pwr::os::kInvalidDeviceHandle;
        }
    }
    uint32_t send(uint32_t code, const void* input, uint32_t size) {
        // The last error is read only after a failure, so a leftover code cannot pass for the
        // result of a successful request. No output buffer is passed, hence "out=0" in the log.
        return pwr::os::deviceIoControl(m_device, code, input, size, nullptr, 0, nullptr) ? 0
                                                                                           : pwr::os::getLastError();
    }
    uint32_t openError(const std::string& path) {
        const pwr::os::DeviceHandle device = pwr::os::openDevice(path);
        if (device == pwr::os::kInvalidDeviceHandle) {
            return pwr::os::getLastError();
        }
        pwr::os::closeDevice(device);
        return 0;
    }
    std::vector<std::string> log() const {
        std::ifstream in(m_dir + "/pvtracedrv.requests.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Members are destroyed in reverse order, so the machine model goes before the environment
    // variable, and both after the destructor body has removed the service.
    std::string m_dir;
    std::optional<ScopedEnvVar> m_state;
    std::optional<ScopedMachineModel> m_machine;
    pwr::os::DeviceHandle m_device = pwr::os::kInvalidDeviceHandle;
};

TEST_F(TraceDriverDeviceTest, CollectorRequestsAreAnsweredAndLogged) {
    const float megahertz = 2800.0f;
    // The blob starts with a 16-bit section count. Bytes of 1 make it 0x0101 = 257 sections, far
    // more than 156 bytes can hold.
    const std::vector<uint8_t> notABlob(156, 1);
    const uint8_t zeros[4] = {};
    struct Case {
        const char* name;
        uint32_t code;
        const void* input;
        uint32_t size;
        uint32_t status;
    };
    // The rows run in order on one fresh driver: no configuration is ever accepted here, yet start
    // still answers 0. Absent input (1450) is told apart from malformed input (87).
    const Case cases[] = {
        {"base frequency", 0x9C40243C, &megahertz, 4, 0},
        {"base frequency cut short", 0x9C40243C, &megahertz, 3, 87},
        {"not a configuration", 0x9C402400, notABlob.data(), 156, 87},
        {"empty configuration", 0x9C402400, nullptr, 0, 1450},
        {"start", 0x9C402404, nullptr, 0, 0},
        {"stop", 0x9C402408, nullptr, 0, 0},
        {"release when fresh", 0x9C402430, zeros, 4, 0},
        {"poll is the collection driver's", 0x9C402480, nullptr, 0, 1},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.code, c.input, c.size), c.status) << c.name;
        char line[64];
        std::snprintf(line, sizeof(line), "request 0x%08X in=%u out=0 status=%u", c.code, c.size, c.status);
        expected.push_back(line);
    }
    std::vector<std::string> logged;
    for (const auto& line : log()) {
        // The log also holds lines for opens, so only requests are compared. Cutting at "
        // returned=" drops a field the expected lines do not build; a line without it stays whole.
        if (line.rfind("request ", 0) == 0) {
            logged.push_back(line.substr(0, line.find(" returned=")));
        }
    }
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(log()[1], "open \"pavrit\" status=0");
}

TEST_F(TraceDriverDeviceTest, AFileOfTheTemporaryDirectoryIsReadAndWrittenFromItsStart) {
    const pwr::os::DeviceHandle file = pwr::os::openDevice("\\\\.\\pvtracedrv\\name");
    ASSERT_NE(file, pwr::os::kInvalidDeviceHandle);
    EXPECT_TRUE(std::filesystem::is_regular_file(m_dir + "/Windows/temp/name"));
    uint32_t moved = 0;
    ASSERT_TRUE(pwr::os::writeDevice(file, "abc", 3, &moved));
    EXPECT_EQ(moved, 3u);
    // Each transfer starts at byte 0 and a write does not truncate: "x" over "abc" gives "xbc",
    // where a kept file position would give "abcx".
    ASSERT_TRUE(pwr::os::writeDevice(file, "x", 1, &moved));
    char text[8] = {};
    ASSERT_TRUE(pwr::os::readDevice(file, text, 3, &moved));
    EXPECT_EQ(std::string(text, moved), "xbc");
    // A second open has a file of its own; closing one leaves the other usable.
    const pwr::os::DeviceHandle second = pwr::os::openDevice("\\\\.\\pvtracedrv\\name");
    ASSERT_NE(second, pwr::os::kInvalidDeviceHandle);
    pwr::os::closeDevice(file);
    // Eight bytes are asked for and three exist: the short read succeeds, and the text is taken by
    // the moved count. It also shows that the second open kept the contents.
    ASSERT_TRUE(pwr::os::readDevice(second, text, 8, &moved));
    EXPECT_EQ(std::string(text, moved), "xbc");
    pwr::os::closeDevice(second);
}

TEST_F(TraceDriverDeviceTest, OpensOutsideTheTemporaryDirectoryOrByOthersAreRefused) {
    struct Case {
        std::string path;
        uint32_t error;
    };
    // The device without a file name fails with 5, a malformed name with 123. The last two rows
    // pin the length limit: 255 characters open, 256 do not.
    const Case cases[] = {
        {"\\\\.\\pvtracedrv", 5},
        {"\\\\.\\pvtracedrv\\..", 123},
        {"\\\\.\\pvtracedrv\\a\\b", 123},
        {"\\\\.\\pvtracedrv\\a/b", 123},
        {"\\\\.\\pvtracedrv\\c:x", 123},
        {"\\\\.\\pvtracedrv\\" + std::string(256, 'n'), 123},
        {"\\\\.\\pvtracedrv\\" + std::string(255, 'n'), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(openError(c.path), c.error) << c.path.substr(0, 40);
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/Windows/b"));
    // The same kind of name opened before as administrator, so the refusal below comes from the
    // caller alone.
    pwr::os::setCallerIsAdministrator(false);
    EXPECT_EQ(openError("\\\\.\\pvtracedrv\\name"), 5u);
}

TEST_F(TraceDriverDeviceTest, ARestartRestoresTheConfigurationAtTheCountQuery) {
    // One section with one register, which is why the platform log further down must report
    // count=1.
    const Bytes blob = traceBlob({Section{1u << 1, 1, 2, 3, {{mmioDescriptor(0xfe00193c), "PCH-SLPS0"}}}});
    ASSERT_EQ(send(0x9C402400, blob.data(), static_cast<uint32_t>(blob.size())), 0u);
    close();
    removeService("pvtracedrv");  // the driver unloads

    // Standby on a machine whose platform asks for the count at entry.
    nlohmann::json model;
    std::ifstream(demoMachine()) >> model;
    // The extra braces around the timeline entry make it an array holding one object, a single
    // count query at 0 ms.
    model["connectedStandby"] = {{"maxSleepMs", 0}, {"timeline", {{{"atMs", 0}, {"query", "count"}}}}};
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // model is loaded from it.
    std::ofstream(m_dir + "/machine.json") << model.dump();
    m_machine.reset();
    m_machine.emplace(m_dir + "/machine.json");
    SetUp();
    // The first byte selects the request: 0 leaves a restored configuration held and reports it, 1
    // lets it go.
    const uint8_t keep[4] = {0}, forget[4] = {1};
    EXPECT_EQ(send(0x9C402430, keep, 4), 0u);  // nothing restored before the count query
    ASSERT_EQ(pwr::os::coInitializeEx(true), pwr::os::kSOk);
    // Entering standby plays the timeline, and its count query makes the driver restore the saved
    // configuration.
    EXPECT_EQ(pwr::os::requestConnectedStandby(1000), pwr::os::kSOk);
    pwr::os::coUninitialize();
    std::ifstream in(m_dir + "/platformpower.log");
    const std::string platformLog((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(platformLog.find("count status=0x00000000 count=1\n"), std::string::npos) << platformLog;
    // The request that returned 0 before standby now returns 31, because a restored configuration
    // is held. After the release with 1 it returns 0 again.
    EXPECT_EQ(send(0x9C402430, keep, 4), 31u);
    EXPECT_EQ(send(0x9C402430, forget, 4), 0u);
    EXPECT_EQ(send(0x9C402430, keep, 4), 0u);
}

}  // namespace

}  // namespace pwr::test
