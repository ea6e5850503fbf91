// The kernel-driver collector: its capabilities and prototypes, the configuration it sends to
// the drivers (timed, continuous, dry run), immediate reads and writes, the start and stop
// sequences, and the continuous data path.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "config/input_msg.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "hw_operations/telemetry_operations.h"
#include "plugins/core/tracing/hw_session.h"
#include "plugins/core/kernel_driver_fake.h"
#include "plugins/core_test_support.h"
#include "support/scoped_directory.h"

namespace {

using pwr::test::KernelDriverFixture;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Each setting goes through the operation's own set(), so a rejected key or value fails the test
// but still yields an operation. The caller must take ownership of the raw pointer: either a
// message built by message() or a unique_ptr in the test. An empty name leaves the operation its
// default name.
template <typename Op>
Op* makeOperation(const Settings& settings, const std::string& name = "") {
    auto* operation = new Op();
    for (const auto& [key, value] : settings) {
        EXPECT_EQ(operation->set(key, value), 0) << key;
    }
    if (!name.empty()) {
        operation->setName(name);
    }
    return operation;
}

// SIZE is left unset, which makes it an 8-byte read: the dry-run listing prints SIZE = 8 and an
// immediate read asks for 8 output bytes.
MSROperation* msrRead(const char* address, const char* scope = "THREAD") {
    return makeOperation<MSROperation>({{"ADDRESS", address}, {"TYPE", scope}});
}

// A message read at the triggers, with the operations (owned by the message).
std::unique_ptr<pwr::InputMsg> message(const std::string& name, int msgId, const std::vector<std::string>& triggers,
                                       const std::vector<pwr::Operation*>& operations, const char* cpu = "ANY") {
    // The fixed ids 7 and 2 come back later: as the 16-bit words at record offsets 18 and 20, and
    // packed with the message id into the dry-run key.
    auto result = std::make_unique<pwr::InputMsg>(name, 7, 2, msgId);
    for (pwr::Operation* operation : operations) {
        result->addOperation(operation);
    }
    for (const std::string& trigger : triggers) {
        result->addReadTrigger(trigger);
    }
    result->setCPUString(cpu);
    // This 10 is the per-message interval, stored at record offset 27. It is separate from the
    // polling interval of 100 in the blob's header.
    result->setSamplingInterval(10);
    return result;
}

// The result borrows from the unique_ptrs, so the vector passed in has to outlive every use of the
// pointers.
std::vector<pwr::InputMsg*> pointers(const std::vector<std::unique_ptr<pwr::InputMsg>>& messages) {
    std::vector<pwr::InputMsg*> out;
    for (const auto& m : messages) {
        out.push_back(m.get());
    }
    return out;
}

// Blob fields sit at odd offsets such as 4 + 27, so the value is copied out instead of read
// through a cast pointer. Nothing checks the range here: offset + sizeof(T) must lie within the
// bytes, which is why tests assert the size before picking fields.
template <typename T>
T at(const std::vector<uint8_t>& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// Holds the inputs of a configuration as members, so a test steers the collector by changing
// m_system or m_outputPath before it calls configure(). The collector, the recording driver and
// the environment come from the base fixture. With 8 threads, a polling interval of 100 and no
// continuous quantum, the default is a timed run.
class KernelCollectorTest : public KernelDriverFixture {
  protected:
    KernelCollectorTest() : m_dir("kernel") {
        m_system = pwr::test::machineWithThreads(8);
        m_system.pollingIntervalMs = 100;
        m_outputPath = m_dir.path() + "/run.etl";
    }
    ~KernelCollectorTest() override {
        // Configuring fills this vector with heap records that the fixture then owns, so they are
        // released here.
        for (pwr::Metadata* record : m_metadata) {
            delete record;
        }
    }
    // The tests rely on three results: 1 when a configuration was sent, 0 when there was nothing
    // to send or it was a dry run, and -1 on failure.
    int configure(const std::vector<pwr::InputMsg*>& messages, bool lowOverhead = false,
                  const CollectorPlugin::DryRunMap& dryRun = {}) {
        return collector.configureCollector(messages, m_system, m_metadata, m_dir.path() + "/", m_outputPath,
                                            lowOverhead, {}, dryRun, m_system.pollingIntervalMs);
    }
    // Searches from the newest request back, so after a second configure() it returns that run's
    // input. The handle has to match too, because kConfig can go to both the collection and the
    // trace driver under the same code. With no match the test is marked failed and an empty
    // vector comes back.
    std::vector<uint8_t> lastInputOf(uint32_t code, void* handle = pwr::test::kCollectionDriverHandle) {
        for (auto it = driver.requests.rbegin(); it != driver.requests.rend(); ++it) {
            if (it->code == code && it->handle == handle) {
                return it->input;
            }
        }
        ADD_FAILURE() << std::hex << code;
        return {};
    }

    pwr::test::ScopedWorkingDirectory m_dir;
    // Time moves when a test assigns now, which makes start, stop and window timestamps exact
    // numbers.
    pwr::test::SteeredClock m_clock;
    pwr::SystemMetadata m_system;
    std::vector<pwr::Metadata*> m_metadata;
    std::string m_outputPath;
};

TEST_F(KernelCollectorTest, AnnouncesItsCapabilitiesAndPrototypesInOrder) {
    std::vector<pwr::PluginCapability*> capabilities;
    collector.getAllCapabilities(capabilities);
    const std::vector<std::string> names = {"MSR",       "PCI",    "IPC",   "MMIO",      "CONFIGDB",
                                            "TRACE-ARGS", "NIVMOR", "TELEM", "IOCTL",     "TRACE-OPS",
                                            "PCH-MAILBOX", "MAILBOX", "AGGR-TELEM"};
    // An ASSERT and not an EXPECT, because the loop below indexes by the expected count and would
    // run past a shorter vector.
    ASSERT_EQ(capabilities.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(capabilities[i]->getName(), names[i]);
        EXPECT_TRUE(capabilities[i]->doesSupportContinuousCollection());
    }
    // Eleven prototypes stand against thirteen capabilities: TRACE-ARGS and TRACE-OPS have no
    // operation of their own. MMIO and IPC also swap places between the two lists, so one list
    // cannot serve for both checks.
    const std::vector<std::string> keywords = {"MSR",    "PCI",   "MMIO",  "IPC",         "CONFIGDB",  "NIVMOR",
                                               "TELEM",  "IOCTL", "PCH-MAILBOX", "MAILBOX", "AGGR-TELEM"};
    const auto& prototypes = collector.getSupportedOperations();
    ASSERT_EQ(prototypes.size(), keywords.size());
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        EXPECT_EQ(prototypes[i]->getOperation(), keywords[i]);
    }
    EXPECT_EQ(collector.getUUID(), "6a2e7531-4d66-11e4-916c-0800200c9a66");
}

TEST_F(KernelCollectorTest, VersionPair) {
    std::vector<std::pair<std::string, std::string>> versions;
    collector.getVersion(versions);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].first, "pavritdrv ver");
    EXPECT_EQ(versions[0].second, "3.10.5");
    // The connection is a process-wide singleton, so it is made to forget its state before the
    // version changes; otherwise the second query could still answer with the first version.
    DriverConnection::instance().forget();
    m_env.env().setPavritDrvVersion(0);
    // Emptied first so that the check below shows that no pair was added, not what the first call
    // left behind.
    versions.clear();
    collector.getVersion(versions);
    EXPECT_TRUE(versions.empty());
    EXPECT_NE(warnings().find("WARNING: no driver version available\n"), std::string::npos);
}

TEST(ConfigBlobTest, SamplingIntervalWord) {
    // Bit 15 flags low overhead and the lower bits hold the interval. With the flag, 100 becomes
    // 0x5A = 90, while 1 and 0 keep their value: 0x8000 + 90 = 0x805A. Without the flag the
    // interval passes through unchanged, so 100 is 0x0064.
    const std::tuple<uint16_t, bool, uint16_t> cases[] = {
        {100, true, 0x805A}, {1, true, 0x8001}, {0, true, 0x8000}, {100, false, 0x0064}, {0, false, 0}};
    for (const auto& [polling, lowOverhead, word] : cases) {
        EXPECT_EQ(blobSamplingInterval(polling, lowOverhead), word) << polling << " " << lowOverhead;
    }
}

// Makes a record with the POLL trigger bit 0x02 and one descriptor per pair of size and access,
// where access 0 is a read and 1 a write. The cpu is a number or one of the negative codes: -1 for
// any CPU, -2 for all of them.
MessageRecord recordWith(const std::vector<std::pair<uint16_t, uint16_t>>& sizesAndAccess, int16_t cpu) {
    MessageRecord record;
    record.cpuMask = cpu;
    record.triggerMask = 0x02;
    for (const auto& [size, access] : sizesAndAccess) {
        IODescriptor descriptor;
        descriptor.setSize(size);
        descriptor.setAccess(access);
        record.descriptors.push_back(descriptor);
        // Names and descriptors are parallel lists, so every descriptor gets a name, even where
        // the test doesn't look at it.
        record.operationNames.push_back("op");
    }
    return record;
}

TEST(ConfigBlobTest, PerTickSizeCountsReadBytesPerCpuAndSample) {
    pwr::test::ScopedEnvironment env;
    std::vector<uint8_t> blob;
    std::vector<uint8_t> bytes;
    // The mask 0xFF accepts the record whatever its trigger. The fourth descriptor is a write, so
    // it takes up room in the blob but must add nothing to the per-tick size.
    ASSERT_EQ(buildMessageRecord(recordWith({{8, 0}, {8, 0}, {4, 0}, {8, 1}}, -2), 0xFF, false, bytes), 0);
    appendBlobRecord(blob, bytes, 100, false);
    struct Case {
        uint32_t polling;
        uint32_t quantum;
        uint64_t bytes;
    };
    // 15 + 8 + 8 + 4 = 35 per CPU, 8 CPUs; at least one sample per tick.
    const Case cases[] = {{100, 1000, 2800}, {100, 50, 280}, {0, 1000, 280}, {1, 1000, 280000}};
    for (const Case& c : cases) {
        EXPECT_EQ(perTickBytes(blob, c.polling, c.quantum, 8), c.bytes) << c.polling << " " << c.quantum;
    }
    std::vector<uint8_t> anyCpu;
    buildMessageRecord(recordWith({{8, 0}}, -1), 0xFF, false, bytes);
    appendBlobRecord(anyCpu, bytes, 100, false);
    // A record for any CPU is counted once instead of once per CPU: (15 + 8) x 10 samples = 230,
    // although 8 CPUs are passed in.
    EXPECT_EQ(perTickBytes(anyCpu, 100, 1000, 8), 230u);
}

TEST(ConfigBlobTest, TheTraceDriversRecordCarriesShortNames) {
    pwr::test::ScopedEnvironment env;
    MessageRecord record = recordWith({{8, 0}, {8, 0}}, -1);
    record.triggerMask = 0x08;
    // The short name is what stands between the TP_ prefix and the trailing number, so TP_CS-IR_1
    // becomes CS-IR. WAKE doesn't have that form and is stored as an empty name.
    record.operationNames = {"TP_CS-IR_1", "WAKE"};
    std::vector<uint8_t> bytes;
    ASSERT_EQ(buildMessageRecord(record, 0x08, true, bytes), 0);
    // 29 bytes of header, 2 x 58 of descriptors, a 4-byte length and 7 bytes of names make 156.
    ASSERT_EQ(bytes.size(), 156u);
    // The length word counts itself: 4 + 7 = 11. The 7 are CS-IR with its terminator (6) and the
    // lone terminator of the empty name (1).
    EXPECT_EQ(at<uint32_t>(bytes, 29 + 116), 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 149, 7), std::string("CS-IR\0\0", 7));
    // The record's trigger 0x02 shares no bit with the wanted mask 0x08, so the builder answers 1,
    // meaning left out, instead of 0 for built.
    record.triggerMask = 0x02;
    EXPECT_EQ(buildMessageRecord(record, 0x08, true, bytes), 1);
}

TEST_F(KernelCollectorTest, ATimedConfigurationSendsTheBlobAndNamesTheSessionLog) {
    std::vector<std::unique_ptr<pwr::InputMsg>> messages;
    // The three messages differ in CPU selection, trigger and number of operations, so that a
    // wrong stride or a mixed-up field shows at the second record. The PCI read also shows that
    // probing is confined to MSRs: there are four operations but three immediate requests.
    messages.push_back(message("tsc", 1, {"BEGIN", "END"}, {msrRead("0x10")}, "ALL"));
    messages.push_back(message("temp", 2, {"POLL"}, {msrRead("0x19C", "CORE"), msrRead("0x1A2", "PACKAGE")}, "3"));
    messages.push_back(message("pch", 3, {"POLL"}, {makeOperation<PCIOperation>({{"BUS", "0"}, {"DEVICE", "0x1F"},
                                                                                    {"FUNCTION", "2"}, {"OFFSET", "0x40"}})}));
    ASSERT_EQ(configure(pointers(messages)), 1);
    // Every MSR read is probed once, then the blob goes out.
    EXPECT_EQ(driver.requestsOf(ioctl::kImmediate).size(), 3u);
    const std::vector<uint8_t> blob = lastInputOf(ioctl::kConfig);
    // A 4-byte header, then for each record 29 bytes plus 58 per descriptor: 4 + 87 + 145 + 87 =
    // 323.
    ASSERT_EQ(blob.size(), 4u + (29 + 58) + (29 + 2 * 58) + (29 + 58));
    // The header is the number of records followed by the sampling interval word, here a plain 100
    // because low overhead is off.
    EXPECT_EQ(at<uint16_t>(blob, 0), 3);
    EXPECT_EQ(at<uint16_t>(blob, 2), 100);
    // The first record: every CPU, ids, one descriptor, BEGIN|END, 10 ms.
    EXPECT_EQ(at<uint16_t>(blob, 4 + 16), 0xFFFE);
    EXPECT_EQ(at<uint16_t>(blob, 4 + 18), 7);
    EXPECT_EQ(at<uint16_t>(blob, 4 + 20), 2);
    EXPECT_EQ(at<uint16_t>(blob, 4 + 22), 1);
    EXPECT_EQ(at<uint16_t>(blob, 4 + 24), 1);
    // BEGIN and END are one bit each in a single byte, so a message read at both is still one
    // record.
    EXPECT_EQ(blob[4 + 26], 0x11);
    EXPECT_EQ(at<uint16_t>(blob, 4 + 27), 10);
    // The descriptor starts right after the 29-byte record header and keeps the MSR address at its
    // offset 6.
    EXPECT_EQ(at<uint64_t>(blob, 4 + 29 + 6), 0x10u);
    // The first record has one descriptor, so the second begins at 4 + 29 + 58 = 91.
    const std::size_t second = 4 + 29 + 58;
    EXPECT_EQ(at<uint16_t>(blob, second + 16), 3);
    EXPECT_EQ(at<uint16_t>(blob, second + 24), 2);
    EXPECT_EQ(blob[second + 26], 0x02);
    EXPECT_EQ(at<uint32_t>(blob, second + 29 + 58 + 14), 3u);  // PACKAGE scope
    ASSERT_EQ(m_metadata.size(), 1u);
    auto* dataFile = dynamic_cast<pwr::CollectorMetadata*>(m_metadata[0]);
    ASSERT_NE(dataFile, nullptr);
    EXPECT_EQ(dataFile->getName(), "DATA-FILE");
    // The value is the suffix that the session adds to the result name, not a path: run.etl leads
    // to run_hwSession.etl.
    EXPECT_EQ(dataFile->getValues(), (pwr::MetadataValues{{"ETL", "_hwSession"}}));
    // No trace driver: nothing else was sent.
    EXPECT_TRUE(driver.codesTo(pwr::test::kTraceDriverHandle).empty());
    std::string uuid;
    EXPECT_TRUE(collector.getClockUuid(uuid));
    EXPECT_EQ(uuid, m_clock.uuid);
}

TEST_F(KernelCollectorTest, RecordsWithoutATriggerStayOutOfTheBlob) {
    // It has a tracepoint name but no read trigger, so it is accepted as a message while there is
    // nothing for a driver to read. It stands between two triggered messages to show that skipping
    // it doesn't disturb the next record.
    auto untriggered = message("trace", 2, {}, {msrRead("0x10")});
    untriggered->addTracepointName("CS-IR");
    auto first = message("a", 1, {"POLL"}, {msrRead("0x10")});
    auto last = message("b", 3, {"END"}, {msrRead("0x10")});
    ASSERT_EQ(configure({first.get(), untriggered.get(), last.get()}), 1);
    EXPECT_EQ(collector.getMessageList().size(), 3u);
    const std::vector<uint8_t> blob = lastInputOf(ioctl::kConfig);
    // The count in the header has to match the records that follow, so it is 2 although the
    // collector lists 3 messages.
    EXPECT_EQ(at<uint16_t>(blob, 0), 2);
    EXPECT_EQ(blob.size(), 4u + 2 * (29 + 58));
    // Continuous with nothing triggered: the size alone.
    m_system.continuousQuantum = 1000;
    ASSERT_EQ(configure({untriggered.get()}), 1);
    // The four zero bytes are the per-tick size of 0. No blob follows, not even its 4-byte header.
    EXPECT_EQ(lastInputOf(ioctl::kConfigContinuous), std::vector<uint8_t>(4, 0));
}

TEST_F(KernelCollectorTest, TheTraceDriverGetsTheFrequencyAndTheTracepointRecords) {
    // The handle must be set before configure(), since its presence decides whether the trace
    // driver is addressed.
    m_env.env().setPvtraceDrvHandle(pwr::test::kTraceDriverHandle);
    m_system.baseFreqMHz = 2800.0f;
    std::vector<std::unique_ptr<pwr::InputMsg>> messages;
    messages.push_back(message("poll", 1, {"POLL"}, {msrRead("0x10")}));
    ASSERT_EQ(configure(pointers(messages)), 1);
    // Without trace-point messages only the frequency goes out.
    EXPECT_EQ(driver.codesTo(pwr::test::kTraceDriverHandle), (std::vector<uint32_t>{ioctl::kTraceMetadata}));
    EXPECT_EQ(at<float>(lastInputOf(ioctl::kTraceMetadata, pwr::test::kTraceDriverHandle), 0), 2800.0f);

    // Here both the TRACEPOINT trigger and a tracepoint name are given, which puts the message
    // into the trace driver's blob.
    auto traced = message("wake", 2, {"TRACEPOINT"}, {msrRead("0x10")});
    traced->addTracepointName("CS-IR");
    ASSERT_EQ(configure({traced.get()}), 1);
    const std::vector<uint8_t> blob = lastInputOf(ioctl::kConfig, pwr::test::kTraceDriverHandle);
    // The trace driver's record has a name block at its end: a 4-byte length and, as the operation
    // carries no TP_ name, a single terminator.
    ASSERT_EQ(blob.size(), 4u + 29 + 58 + 4 + 1);
    // The tracepoint mask fills the first 8 bytes of the record, right behind the blob header.
    // CS-IR is bit 0x2.
    EXPECT_EQ(at<uint64_t>(blob, 4), 0x2u);
    // A failing frequency request sends no blob and fails the configuration.
    driver.requests.clear();
    // The fake fails requests by their code, so just the frequency request is refused while the
    // blob would still be accepted. That makes the missing kConfig below the collector's own
    // decision.
    driver.failures[ioctl::kTraceMetadata] = 31;
    EXPECT_EQ(configure({traced.get()}), -1);
    EXPECT_EQ(driver.codesTo(pwr::test::kTraceDriverHandle), (std::vector<uint32_t>{ioctl::kTraceMetadata}));
    EXPECT_NE(warnings().find("WARNING: Error sending metadata info to pvtracedrv\n"), std::string::npos);
}

TEST_F(KernelCollectorTest, AContinuousConfigurationPutsThePerTickSizeFirst) {
    m_system.continuousQuantum = 1000;
    m_env.env().setPvtraceDrvHandle(pwr::test::kTraceDriverHandle);
    std::vector<std::unique_ptr<pwr::InputMsg>> messages;
    messages.push_back(message("tsc", 1, {"POLL"}, {msrRead("0x10"), msrRead("0xE7")}, "ALL"));
    ASSERT_EQ(configure(pointers(messages)), 1);
    // (15 + 8 + 8) x 8 CPUs x 10 samples.
    EXPECT_EQ(collector.getPerTickSize(), 2480u);
    const std::vector<uint8_t> input = lastInputOf(ioctl::kConfigContinuous);
    // The size word comes first, followed by the same blob as in a timed run: 4 + 4 + 29 + 2 x 58
    // = 153. All blob offsets move up by 4, so the record count is at 4.
    ASSERT_EQ(input.size(), 4u + 4 + 29 + 2 * 58);
    EXPECT_EQ(at<uint32_t>(input, 0), 2480u);
    EXPECT_EQ(at<uint16_t>(input, 4), 1);
    // A continuous run leaves the trace driver alone even though its handle is set: it doesn't get
    // the frequency either.
    EXPECT_TRUE(driver.codesTo(pwr::test::kTraceDriverHandle).empty());
    EXPECT_TRUE(driver.requestsOf(ioctl::kConfig).empty());
}

TEST_F(KernelCollectorTest, ARefusedMsrLeavesItsFeatureOut) {
    m_system.vsmEnabled = 1;
    // Probing an MSR uses the immediate request, so failing that code makes the register look
    // refused before any configuration is sent.
    driver.failures[ioctl::kImmediate] = 5;
    auto cstate = message("cstate", 1, {"POLL"}, {msrRead("0x3FD", "CORE")});
    cstate->setFeatureName("cpu-cstate");
    // A refused register is not an error of the run: its message is dropped, and with nothing left
    // the result is 0 instead of -1.
    EXPECT_EQ(configure({cstate.get()}), 0);
    EXPECT_NE(warnings().find("NOTE: Cannot collect feature: cpu-cstate (restricted by OS security settings)\n"),
              std::string::npos);
    EXPECT_NE(warnings().find("WARNING: MSR 0x3fd is unavailable."), std::string::npos);
    ASSERT_EQ(m_env.env().getQueuedMessages().size(), 1u);
    EXPECT_TRUE(driver.requestsOf(ioctl::kConfig).empty());
    // Without a clock a configuration fails even then.
    g_pluginEnvironment->setDefaultClock(nullptr);
    // The same message gave 0 a moment ago. The -1 shows that a missing clock is reported as a
    // failure even when there would be nothing to configure.
    EXPECT_EQ(configure({cstate.get()}), -1);
    EXPECT_NE(warnings().find("WARNING: PVKernelCollector couldn't find an appropriate clock!\n"), std::string::npos);
    // The plugin environment is global, so the fixture's clock is put back for whatever still runs
    // after this test body.
    g_pluginEnvironment->setDefaultClock(&m_clock);
}

TEST_F(KernelCollectorTest, MessagesThatCannotBeConfigured) {
    struct Case {
        const char* what;
        // A factory instead of a finished message, because each message owns its operations and is
        // built afresh inside the loop.
        std::function<std::unique_ptr<pwr::InputMsg>()> make;
        const char* message;
    };
    const Case cases[] = {
        {"an unknown tracepoint",
         [] {
             auto m = message("t", 1, {"TRACEPOINT"}, {msrRead("0x10")});
             m->addTracepointName("NO-SUCH");
             return m;
         },
         "only requires tracing but no valid tracepoints/notifiers found!"},
        {"a notifier",
         [] {
             auto m = message("n", 1, {"NOTIFIER"}, {msrRead("0x10")});
             m->addNotifierName("ANY-NOTIFIER");
             return m;
         },
         "WARNING: couldn't retrieve a valid notifier mask -- msg _n will NOT be traced!\n"},
        {"an IOCTL operation",
         [] {
             return message("i", 1, {"POLL"}, {makeOperation<IOCTLOperation>({{"NUMBER", "1"}, {"TYPE", "R"}})});
         },
         "WARNING: couldn't retrieve a valid IO descriptor for IOCTL (IOCTL)!\n"},
        {"only a counter-library operation",
         [] { return message("v", 1, {"POLL"}, {makeOperation<NIVMOROperation>({{"CONFIG-FILE-NAME", "bw.cfg"}})}); },
         "WARNING: not adding a new collector config because there's nothing to configure!\n"},
    };
    for (const Case& c : cases) {
        // Without this a warning from an earlier case could satisfy the search of a later one.
        clearLogs();
        const auto m = c.make();
        // Each of these messages is left out with a log entry, and the result is 0 rather than -1
        // because leaving a message out is not a failure.
        EXPECT_EQ(configure({m.get()}), 0) << c.what;
        EXPECT_NE((warnings() + errors()).find(c.message), std::string::npos) << c.what << "\n" << warnings();
        EXPECT_TRUE(collector.getMessageList().empty()) << c.what;
    }
}

TEST_F(KernelCollectorTest, TracepointOnlyMessagesAndDuplicates) {
    auto traced = message("t", 1, {"TRACEPOINT"}, {msrRead("0x10")});
    traced->addTracepointName("CS-IR");
    // Same name but different ids, so the id in the kept record tells which of the two won: the
    // first, with id 2. The second is dropped with an error, and the configuration as a whole
    // still succeeds.
    auto first = message("same", 2, {"POLL"}, {msrRead("0x10")});
    auto second = message("same", 3, {"POLL"}, {msrRead("0x10")});
    ASSERT_EQ(configure({traced.get(), first.get(), second.get()}), 1);
    ASSERT_EQ(collector.getMessageList().size(), 2u);
    EXPECT_EQ(collector.getMessageList()[0].record.tracepointMask, 0x2u);
    EXPECT_EQ(collector.getMessageList()[1].record.msgId, 2);
    EXPECT_NE(errors().find("ERROR: adding multiple messages with the same name (_same)?!\n"),
              std::string::npos);
    // A second collection in the same process configures the same messages afresh.
    clearLogs();
    // The duplicate check covers one configure() call. If names were carried over, both messages
    // would be rejected here as repeats of the first run.
    ASSERT_EQ(configure({traced.get(), first.get()}), 1);
    EXPECT_EQ(collector.getMessageList().size(), 2u);
    EXPECT_EQ(errors(), "");
}

TEST_F(KernelCollectorTest, AggregatedTelemetryBecomesOneDescriptorPerEndpoint) {
    for (uint16_t endpoint = 1; endpoint <= 3; ++endpoint) {
        // Three devices share one GUID and differ by endpoint, so a single operation has to fan
        // out into three descriptors. The last value, 14, returns as the collector id of each.
        m_env.env().addLoadedPMT({0xFE000000, 0x130670b2, 0x100, endpoint, 0x1F, 14});
    }
    m_env.env().addPMTPlatformGUID("demo", 0x130670b2);
    auto m = message("slp", 1, {"POLL"}, {makeOperation<AggrTelemOperation>({{"SAMPLE-ID", "4"}}, "SLP_S0")});
    // The GUID is registered under demo while the message says demo_pv, so the lookup has to get
    // from the longer prefix to the registered platform.
    m->setPlatformPrefix("demo_pv");
    ASSERT_EQ(configure({m.get()}), 1);
    ASSERT_EQ(collector.getMessageList().size(), 1u);
    const MessageRecord& record = collector.getMessageList()[0].record;
    ASSERT_EQ(record.descriptors.size(), 3u);
    // The operation's name is repeated for each descriptor, which keeps names and descriptors
    // aligned by index.
    EXPECT_EQ(record.operationNames, (std::vector<std::string>{"SLP_S0", "SLP_S0", "SLP_S0"}));
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(record.descriptors[i].getCollectorId(), 14);
        // The descriptor holds the sample id at offset 14, the GUID at 18 and the endpoint at 22.
        // Offset 14 is where an MSR descriptor has its scope, so the meaning of these bytes
        // depends on the kind of operation.
        EXPECT_EQ(record.descriptors[i].get32(14), 4u);
        EXPECT_EQ(record.descriptors[i].get32(18), 0x130670b2u);
        EXPECT_EQ(record.descriptors[i].get16(22), i + 1);
    }
}

TEST_F(KernelCollectorTest, ADryRunListsWhatEachTriggerWouldRead) {
    auto listed = message("tsc", 1, {"BEGIN", "POLL"}, {msrRead("0x10")});
    listed->addTracepointName("CS-IR");
    auto unlisted = message("other", 9, {"POLL"}, {msrRead("0x11")});
    // The key packs the three message ids: (7 << 16) | (2 << 8) | 1 = 0x070201. The other message
    // has id 9, finds no entry in the map and is missing from the listing.
    const CollectorPlugin::DryRunMap dryRun = {{(7u << 16) | (2u << 8) | 1u, "cpu-cstate"}};
    // The result is 0 because a dry run prints and configures nothing, so callers must not take it
    // for a started configuration.
    EXPECT_EQ(configure({listed.get(), unlisted.get()}, false, dryRun), 0);
    const std::string expected =
        "1ERROR: Plugin: cpu-cstate\n"
        "1ERROR: \tBEGIN => \n\t\t MSR::=> ADDRESS = 0x10, TYPE = THREAD, SIZE = 8\n\n"
        "\tPOLL => \n\t\t MSR::=> ADDRESS = 0x10, TYPE = THREAD, SIZE = 8\n\n"
        "\tTRACEPOINT: \"CS-IR\" => \n\t\t MSR::=> ADDRESS = 0x10, TYPE = THREAD, SIZE = 8\n\n";
    EXPECT_EQ(errors(), expected);
    EXPECT_TRUE(driver.requestsOf(ioctl::kConfig).empty());
    // The listing belongs to its run.
    clearLogs();
    // The same map is passed, but its one listed message is absent. Any output here would be text
    // kept from the run before.
    EXPECT_EQ(configure({unlisted.get()}, false, dryRun), 0);
    EXPECT_EQ(errors(), "");
}

TEST(HwSessionTest, RecordsBothDriversIntoItsOwnLog) {
    pwr::test::ScopedEnvironment env;
    pwr::PVBuffer buffer;
    HwSession session("out.etl", &buffer);
    EXPECT_EQ(session.getLoggerName(), "HwSession");
    EXPECT_EQ(session.getDisplayName(), "HW data Session");
    // The suffix goes between the name and its extension, which is why a name without .etl, as in
    // the last check, makes the constructor throw.
    EXPECT_EQ(session.getLogFileName(), "out_hwSession.etl");
    ASSERT_EQ(session.getProviders().size(), 2u);
    EXPECT_EQ(session.getProviders()[0].toString(), "e4383c64-17ab-455d-8126-63a0d28e9fa3");
    EXPECT_EQ(session.getProviders()[1].toString(), "83e4e697-5b98-48ff-a243-03369be1b347");
    EXPECT_EQ(session.getKeywordMasks(), (std::vector<uint64_t>{0, 0}));
    // The accessor is static, so the buffer given to the constructor is shared by the class and
    // not tied to this object.
    EXPECT_EQ(HwSession::getMessageBuffer(), &buffer);
    EXPECT_ANY_THROW(HwSession("out.pv2", nullptr));
}

// Immediate accesses: the 87-byte request and what comes back.
class ImmediateTest : public KernelCollectorTest {
  protected:
    // An immediate request is one bare record without the 4-byte blob header, so the CPU is at
    // offset 16 and not 20. It is read as signed to compare with codes such as -1. At least one
    // immediate request must have been sent before.
    int16_t cpuOfLastRequest() { return at<int16_t>(driver.requestsOf(ioctl::kImmediate).back().input, 16); }
};

TEST_F(ImmediateTest, TheCpuTextSelectsTheRequestsCpu) {
    // The words map to negative codes: ANY is -1 (0xFFFF), ALL is -2 (0xFFFE). Text that is
    // neither a word nor a number becomes -3 (0xFFFD), and the request is still sent.
    const std::pair<const char*, uint16_t> cases[] = {{"ALL", 0xFFFE}, {"7", 7}, {"x", 0xFFFD}, {"ANY", 0xFFFF}};
    for (const auto& [cpu, mask] : cases) {
        std::unique_ptr<MSROperation> msr(msrRead("0x10"));
        ASSERT_EQ(collector.doImmediateRead(msr.get(), std::string(cpu)), 0) << cpu;
        const pwr::test::SentRequest request = driver.requestsOf(ioctl::kImmediate).back();
        EXPECT_EQ(static_cast<uint16_t>(cpuOfLastRequest()), mask) << cpu;
        // One record header and one descriptor: 29 + 58 = 87. The output size is the size of the
        // value alone.
        EXPECT_EQ(request.input.size(), 87u);
        EXPECT_EQ(at<uint16_t>(request.input, 24), 1);
        EXPECT_EQ(request.outputSize, 8u);
    }
}

TEST_F(ImmediateTest, ValuesAreTextByTheirSize) {
    // Byte 0 is 5 and byte 8 is 9, with zeros elsewhere. Reads of 1 to 8 bytes therefore give 5
    // whatever their width, while a 16-byte read gives 9, which shows that its text comes from the
    // second 8 bytes.
    driver.immediate = [](const uint8_t*, uint32_t, uint8_t* out, uint32_t size) {
        for (uint32_t i = 0; i < size; ++i) {
            out[i] = static_cast<uint8_t>(i == 8 ? 0x09 : (i == 0 ? 0x05 : 0));
        }
        return true;
    };
    const std::pair<const char*, const char*> cases[] = {{"1", "5"}, {"2", "5"}, {"4", "5"}, {"8", "5"}, {"16", "9"}};
    for (const auto& [size, text] : cases) {
        auto m = message("read", 1, {}, {makeOperation<MSROperation>({{"ADDRESS", "0x10"}, {"TYPE", "THREAD"},
                                                                       {"SIZE", size}}, "R")});
        pwr::InputMsg::Results results;
        ASSERT_EQ(collector.doImmediateRead(m.get(), results), 0) << size;
        EXPECT_EQ(results, (pwr::InputMsg::Results{{"R", text}})) << size;
    }
    // A size without a text: no pair; the last operation decides the result.
    auto odd = message("odd", 1, {}, {makeOperation<MSROperation>({{"ADDRESS", "0x10"}, {"TYPE", "THREAD"}, {"SIZE", "3"}})});
    pwr::InputMsg::Results results;
    EXPECT_EQ(collector.doImmediateRead(odd.get(), results), -1);
    EXPECT_TRUE(results.empty());
    EXPECT_NE(warnings().find("WARNING: unsupported size 3 -- CANNOT convert to string!\n"), std::string::npos);
    // The unsupported size comes first and the good read last, so the result is 0. A caller that
    // must know about each operation has to look at the pairs, here one for two operations.
    auto thenGood = message("mixed", 1, {}, {makeOperation<MSROperation>({{"ADDRESS", "0x10"}, {"TYPE", "THREAD"}, {"SIZE", "3"}}),
                                             msrRead("0x10")});
    EXPECT_EQ(collector.doImmediateRead(thenGood.get(), results), 0);
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(ImmediateTest, EntityHandlesReadOnAnyCpu) {
    std::unique_ptr<MSROperation> msr(msrRead("0x10"));
    // The cast picks the entity-handle overload over the one that takes a CPU text. The handle is
    // not used to choose a CPU: the read goes out with -1 and a warning, and still succeeds.
    ASSERT_EQ(collector.doImmediateRead(msr.get(), static_cast<const pwr::EntityHandle*>(nullptr)), 0);
    EXPECT_EQ(cpuOfLastRequest(), -1);
    EXPECT_NE(warnings().find("WARNING: PVKernelCollector doesn't support entity handles (yet)!\n"), std::string::npos);
}

TEST_F(ImmediateTest, AWriteSendsTheDescriptorAsBuilt) {
    std::unique_ptr<MSROperation> msr(makeOperation<MSROperation>({{"ADDRESS", "0x38D"}, {"TYPE", "THREAD"}, {"VALUE", "0x700"}}));
    ASSERT_EQ(collector.doImmediateWrite(msr.get(), std::string("ALL")), 0);
    const auto request = driver.requestsOf(ioctl::kImmediate).back();
    EXPECT_EQ(request.input.size(), 87u);
    // A write returns no data, so no output buffer is offered to the driver.
    EXPECT_EQ(request.outputSize, 0u);
    // In the descriptor, offset 2 is the access, 1 for a write, and offset 42 holds the value to
    // be written.
    EXPECT_EQ(at<uint16_t>(request.input, 29 + 2), 1);
    EXPECT_EQ(at<uint64_t>(request.input, 29 + 42), 0x700u);
    EXPECT_EQ(at<uint16_t>(request.input, 16), 0xFFFE);
}

TEST_F(ImmediateTest, AnIoctlOperationSendsItsOwnRequest) {
    std::unique_ptr<IOCTLOperation> operation(makeOperation<IOCTLOperation>(
        {{"NUMBER", "0x9C402434"}, {"TYPE", "RW"}, {"INPUT_PARAM", "1,2"}, {"SIZE", "0"}}));
    ASSERT_EQ(collector.doImmediateRead(operation.get(), std::string("ANY")), 0);
    // Taken from the whole request list because this request travels under the operation's own
    // number, not under kImmediate.
    const auto request = driver.requests.back();
    EXPECT_EQ(request.code, 0x9C402434u);
    // Each parameter of INPUT_PARAM takes 8 bytes, so 1,2 makes 16 and the second value starts at
    // offset 8.
    EXPECT_EQ(request.input.size(), 16u);
    EXPECT_EQ(at<uint64_t>(request.input, 8), 2u);
    EXPECT_EQ(request.outputSize, 8u);
    EXPECT_NE(warnings().find("WARNING: output IOCTL of unknown size -- ASSUMING 8 bytes!\n"), std::string::npos);
    EXPECT_EQ(operation->getResultBuffer()->size(), 8u);
}

// The start and stop sequences around the hardware session.
class CommandTest : public KernelCollectorTest {
  protected:
    // Leaves the collector configured and the request list empty, so that tests can compare whole
    // command sequences. The message is kept in a member so that it lives as long as the test
    // does.
    void configureTimed() {
        m_message = message("tsc", 1, {"POLL"}, {msrRead("0x10")});
        ASSERT_EQ(configure({m_message.get()}), 1);
        driver.requests.clear();
    }
    std::unique_ptr<pwr::InputMsg> m_message;
};

TEST_F(CommandTest, StartAndStopInTheirOrder) {
    configureTimed();
    // Set after the configuration, so the trace driver's first request is the start command and
    // not the frequency.
    m_env.env().setPvtraceDrvHandle(pwr::test::kTraceDriverHandle);
    m_env.env().setCsFeatureEnabled();
    m_clock.now = 1000;
    ASSERT_EQ(collector.beginCollection(), 0);
    EXPECT_TRUE(std::filesystem::exists(m_dir.path() + "/run_hwSession.etl"));
    m_clock.now = 1500;
    EXPECT_EQ(collector.pollCollection(), 0);
    m_clock.now = 2000;
    ASSERT_EQ(collector.endCollection(), 0);
    // Polling mode encloses the collection: it is switched on before the start and off after the
    // stop. The poll in the middle comes from pollCollection().
    const std::vector<uint32_t> collection = {ioctl::kPollingModeOn, ioctl::kStart, ioctl::kPoll, ioctl::kStop,
                                              ioctl::kPollingModeOff};
    EXPECT_EQ(driver.codesTo(pwr::test::kCollectionDriverHandle), collection);
    EXPECT_EQ(driver.codesTo(pwr::test::kTraceDriverHandle), (std::vector<uint32_t>{ioctl::kStart, ioctl::kStop}));
    // The trace driver starts first and stops last.
    EXPECT_EQ(driver.requests.front().handle, pwr::test::kTraceDriverHandle);
    EXPECT_EQ(driver.requests.back().handle, pwr::test::kTraceDriverHandle);
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollector(data), 0);
    EXPECT_EQ(data.getStartTimestamp(), 1000u);
    EXPECT_EQ(data.getStopTimestamp(), 2000u);
    // Both times may fall on the same tick of the wall clock, so equality has to pass. The steered
    // clock sets the timestamps above but not these.
    EXPECT_GT(data.getStopTimeval(), data.getStartTimeval() - 1);
    EXPECT_EQ(data.getSamplesProduced(), 0u);
    EXPECT_EQ(data.getClockUUID(), m_clock.uuid);
    // Reports the configured result path, not the session log with the _hwSession suffix.
    EXPECT_EQ(data.getResultFile(), m_outputPath);
}

TEST_F(CommandTest, AFailedStartStopsWhatStarted) {
    configureTimed();
    // The start is still sent after polling mode has been refused, and is then undone by a stop.
    // Polling mode was not switched on, so no request to switch it off follows.
    driver.failures[ioctl::kPollingModeOn] = 31;
    EXPECT_EQ(collector.beginCollection(), -1);
    EXPECT_EQ(driver.codesTo(pwr::test::kCollectionDriverHandle),
              (std::vector<uint32_t>{ioctl::kPollingModeOn, ioctl::kStart, ioctl::kStop}));
    EXPECT_NE(warnings().find("WARNING: Failed to configure driver to collect data using polling mode/cswitch mode.\n"
                              "WARNING: Error starting collection!\n"),
              std::string::npos);
}

TEST_F(CommandTest, CommandsOutsideStartAndStop) {
    configureTimed();
    EXPECT_EQ(collector.sendCommand(0), -1);
    EXPECT_NE(warnings().find("WARNING: invalid command = 0\n"), std::string::npos);
    // Command 3 is accepted without any request to the driver, unlike 0, which is refused as
    // invalid.
    EXPECT_EQ(collector.sendCommand(3), 0);
    EXPECT_TRUE(driver.requests.empty());
    // A stop without a start sends the stop sequence.
    EXPECT_EQ(collector.sendCommand(2), 0);
    EXPECT_EQ(driver.codesTo(pwr::test::kCollectionDriverHandle),
              (std::vector<uint32_t>{ioctl::kStop, ioctl::kPollingModeOff}));
}

TEST_F(CommandTest, AResultNameWithoutEtlFailsTheStart) {
    // Must be changed before configureTimed(), which hands the path to the collector. The
    // configuration itself accepts the name.
    m_outputPath = m_dir.path() + "/run.pv2";
    configureTimed();
    EXPECT_EQ(collector.beginCollection(), -1);
    // The session is created ahead of the first driver request, so a failure there leaves nothing
    // to stop.
    EXPECT_TRUE(driver.requests.empty());
    EXPECT_NE(warnings().find("WARNING: couldn't create the hardware session for"), std::string::npos);
}

TEST_F(CommandTest, AFailedPollIsOnlyReported) {
    configureTimed();
    driver.failures[ioctl::kPoll] = 31;
    // Unlike the start, a failed poll doesn't end the collection: the caller gets 0 and the
    // failure appears in the error log.
    EXPECT_EQ(collector.pollCollection(), 0);
    EXPECT_NE(errors().find("ERROR: Failed to configure driver to collect data using polling mode/cswitch mode.\n"),
              std::string::npos);
}

// The continuous data path.
class ContinuousTest : public KernelCollectorTest {
  protected:
    // Quantum and polling interval are both 100, so there is one sample per tick, and CPU 0 alone
    // is read: a tick is one record of 15 + 8 = 23 bytes. The buffer sizes in the tests below
    // follow from this.
    void configureContinuous() {
        m_system.continuousQuantum = 100;
        m_message = message("tsc", 1, {"POLL"}, {msrRead("0x10")}, "0");
        ASSERT_EQ(configure({m_message.get()}), 1);
        ASSERT_EQ(collector.getPerTickSize(), 23u);
    }
    // Prepares the driver's next answer: a 4-byte length followed by the records. cut takes bytes
    // off the end to leave a broken last record and must not exceed the total. claimed replaces
    // the length word, with 0 meaning the true length.
    void answer(const std::vector<pwr::test::Record>& records, std::size_t cut = 0, uint32_t claimed = 0) {
        std::vector<uint8_t> body;
        for (const auto& record : records) {
            pwr::test::appendRecord(body, record);
        }
        body.resize(body.size() - cut);
        const uint32_t n = claimed != 0 ? claimed : static_cast<uint32_t>(body.size());
        driver.continuous.assign(4, 0);
        std::memcpy(driver.continuous.data(), &n, 4);
        driver.continuous.insert(driver.continuous.end(), body.begin(), body.end());
    }
    // Rewinds the buffer before reading, so the result covers everything in it, in stored order.
    // An empty buffer gives an empty list.
    std::vector<uint64_t> delivered(pwr::PVBuffer& buffer) {
        buffer.reset();
        std::vector<uint64_t> stamps;
        while (const pv_driver_msg* record = buffer.nextMessage()) {
            stamps.push_back(record->tsc);
        }
        return stamps;
    }
    std::unique_ptr<pwr::InputMsg> m_message;
};

TEST_F(ContinuousTest, EachTickDeliversTheWholeRecordsOfItsWindow) {
    configureContinuous();
    m_clock.now = 100;
    ASSERT_EQ(collector.beginCollection(), 0);
    const std::vector<uint8_t> eight(8, 1);
    answer({{10, 0, 1, eight}});
    m_clock.now = 200;
    ASSERT_EQ(collector.continuousCollectionTick(), 0);
    // The read offers room for two ticks plus the length word: 2 x 23 + 4 = 50.
    EXPECT_EQ(driver.requestsOf(ioctl::kReadContinuous).back().outputSize, 2 * 23u + 4);
    pwr::PVBuffer first(new pwr::PVExtensibleBackingStore(), 1);
    CollectionData data;
    ASSERT_TRUE(collector.getContinuousResult(first, data));
    EXPECT_EQ(delivered(first), (std::vector<uint64_t>{10}));
    EXPECT_EQ(data.getStartTimestamp(), 100u);  // the start command's timestamp
    EXPECT_EQ(data.getStopTimestamp(), 200u);
    // n = 0: a window without records.
    answer({});
    m_clock.now = 300;
    ASSERT_EQ(collector.continuousCollectionTick(), 0);
    pwr::PVBuffer second(new pwr::PVExtensibleBackingStore(), 1);
    ASSERT_TRUE(collector.getContinuousResult(second, data));
    EXPECT_TRUE(delivered(second).empty());
    // Windows join without a gap: this one starts at 200, where the previous one stopped, although
    // the tick brought no records.
    EXPECT_EQ(data.getStartTimestamp(), 200u);
    EXPECT_EQ(data.getStopTimestamp(), 300u);
    ASSERT_EQ(collector.endCollection(), 0);
    ASSERT_EQ(collector.finalizeCollector(data), 0);
    EXPECT_EQ(data.getStopTimestamp(), 0u);  // a continuous run reports nothing here
}

TEST_F(ContinuousTest, ACutRecordIsDroppedAndAnOverlongLengthIsBounded) {
    configureContinuous();
    ASSERT_EQ(collector.beginCollection(), 0);
    const std::vector<uint8_t> ten(10, 2);
    // The records are 15 and 15 + 10 = 25 bytes. After 5 are cut, 20 bytes remain for the second,
    // which is more than its header but less than its full length, so it is dropped.
    answer({{10, 0, 1, {}}, {11, 0, 1, ten}}, 5);
    ASSERT_EQ(collector.continuousCollectionTick(), 0);
    pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
    CollectionData data;
    ASSERT_TRUE(collector.getContinuousResult(buffer, data));
    EXPECT_EQ(delivered(buffer), (std::vector<uint64_t>{10}));
    // A length beyond the buffer is read as far as the buffer goes.
    answer({{20, 0, 1, {}}, {21, 0, 1, {}}, {22, 0, 1, {}}, {23, 0, 1, {}}}, 0, 0x7FFFFFFF);
    ASSERT_EQ(collector.continuousCollectionTick(), 0);
    EXPECT_EQ(PVKernelCollector::continuousData().size(), 2 * 23u);
    EXPECT_NE(warnings().find("WARNING: the driver reports 2147483647 bytes of continuous data in a buffer of 46"),
              std::string::npos);
    pwr::PVBuffer bounded(new pwr::PVExtensibleBackingStore(), 1);
    ASSERT_TRUE(collector.getContinuousResult(bounded, data));
    EXPECT_EQ(delivered(bounded), (std::vector<uint64_t>{20, 21, 22}));
}

TEST_F(ContinuousTest, TheLastReadIsKeptUntilTheNext) {
    configureContinuous();
    ASSERT_EQ(collector.beginCollection(), 0);
    answer({{10, 0, 1, {}}, {11, 1, 1, {}}});
    ASSERT_EQ(collector.continuousCollectionTick(), 0);
    // Fetching the result doesn't consume it: a second fetch into a fresh buffer has to return the
    // same two records.
    for (int pass = 0; pass < 2; ++pass) {
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
        CollectionData data;
        ASSERT_TRUE(collector.getContinuousResult(buffer, data));
        EXPECT_EQ(delivered(buffer), (std::vector<uint64_t>{10, 11})) << pass;
    }
    // Fewer bytes than a header deliver nothing.
    PVKernelCollector::continuousData().assign(14, 0);
    pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
    std::size_t leftover = 0;
    collector.splitContinuousData(buffer, leftover, 14);
    EXPECT_EQ(leftover, 14u);
    EXPECT_TRUE(delivered(buffer).empty());
}

TEST_F(ContinuousTest, AFailedReadIsReportedOnStandardError) {
    configureContinuous();
    // At this verbosity lower log levels are silent, so the captured text shows that the message
    // is written to standard error without depending on the log level.
    m_env.env().setVerbosity(PW_LOG_LEVEL_FATAL);
    driver.failures[ioctl::kReadContinuous] = 31;
    testing::internal::CaptureStderr();
    EXPECT_EQ(collector.continuousCollectionTick(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: couldn't read continuous data!\n");
}

}  // namespace
