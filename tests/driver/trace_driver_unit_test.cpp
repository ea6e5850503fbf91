// The trace driver's protocol, register reads, events and accounting, with its entry run
// in the test process on a variant of the demo machine.
#include <atomic>
#include <cmath>
#include <thread>

#include "driver/trace_driver_support.h"
#include "os/clock.h"
#include "os/registry.h"
#include "os/standby_timeline.h"

// The tests live in pwr::test rather than importing it, so that its names stay out of the
// other sources compiled in the same batch.
namespace pwr::test {

namespace {

using pvtrace::IOCTL_PVTRACE_CONFIGURE;
using pvtrace::IOCTL_PVTRACE_RELEASE;
using pvtrace::IOCTL_PVTRACE_SET_DIVISOR;
using pvtrace::IOCTL_PVTRACE_START;
using pvtrace::IOCTL_PVTRACE_STOP;

constexpr uint64_t kSnapshot = 1u << 1;
constexpr uint64_t kDevice = 1u << 2;
constexpr uint64_t kBatch = 1u << 3;
constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\pvtracedrv\\Parameters";

class TraceDriverProtocolTest : public TraceDriverUnitTest {
  protected:
    void changeMachine(nlohmann::json& m) override {
        m["msrs"]["0x630"] = {{"scope", "package"}, {"value", 0}};
        m["mmio"]["0xfe001b70"] = {{"value", "0x8802"}};
        m["mmio"]["0xfe001b20"] = {{"value", "0x07FBFDFE"}};
    }
    Bytes savedValue() {
        pwr::os::RegistryValue value;
        pwr::os::regQueryValue(kParameters, "PvTraceDrvConfig", value);
        return value.data;
    }
};

Bytes smallBlob() {
    return traceBlob({Section{kSnapshot, 1, 2, 3, {{mmioDescriptor(0xfe00193c), "PCH-SLPS0"}}}});
}

TEST_F(TraceDriverProtocolTest, RequestsAnswerWithTheDriversStatuses) {
    const float divisor = 2800.0f;
    const float zero = 0.0f;
    const float infinite = INFINITY;
    const uint8_t flag = 0;
    struct Case {
        const char* name;
        uint32_t code;
        const void* input;
        uint32_t size;
        uint32_t error;
    };
    const Case cases[] = {
        {"configure without input", IOCTL_PVTRACE_CONFIGURE, nullptr, 0, 1450},
        {"set divisor of 4 bytes", IOCTL_PVTRACE_SET_DIVISOR, &divisor, 4, 0},
        {"set divisor of 3 bytes", IOCTL_PVTRACE_SET_DIVISOR, &divisor, 3, 87},
        {"set divisor of 5 bytes", IOCTL_PVTRACE_SET_DIVISOR, "\0\0\x2f\x45\x01", 5, 87},
        {"set divisor without input", IOCTL_PVTRACE_SET_DIVISOR, nullptr, 0, 1450},
        {"set divisor 0", IOCTL_PVTRACE_SET_DIVISOR, &zero, 4, 87},
        {"set divisor infinite", IOCTL_PVTRACE_SET_DIVISOR, &infinite, 4, 87},
        {"release when fresh", IOCTL_PVTRACE_RELEASE, &flag, 1, 0},
        {"release without input", IOCTL_PVTRACE_RELEASE, nullptr, 0, 1450},
        {"start without configuration", IOCTL_PVTRACE_START, nullptr, 0, 0},
        {"stop", IOCTL_PVTRACE_STOP, nullptr, 0, 0},
        {"unknown code", 0x9C402480, nullptr, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.code, c.input, c.size), c.error) << c.name;
    }
    // Start without a configuration reported why.
    EXPECT_NE(debugLog().find("## pvtracedrv ## couldn't read memory from registry: 0x"), std::string::npos);
}

TEST_F(TraceDriverProtocolTest, EveryCodeTakesOddSizesWithoutHarm) {
    const Bytes big(64 * 1024, 0xA5);
    for (uint32_t code : {IOCTL_PVTRACE_CONFIGURE, IOCTL_PVTRACE_START, IOCTL_PVTRACE_STOP, IOCTL_PVTRACE_RELEASE,
                          IOCTL_PVTRACE_SET_DIVISOR, 0x9C402499u}) {
        for (uint32_t size : {0u, 1u, 3u, 4u, 5u, 64u * 1024}) {
            send(code, size == 0 ? nullptr : big.data(), size);
        }
    }
    // Nothing of that was a configuration.
    EXPECT_TRUE(savedValue().empty());
    EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, smallBlob()), 0u);
}

TEST_F(TraceDriverProtocolTest, TheBlockKeepsTheDivisorOfItsConfigureAndIsSavedOnce) {
    // 1.0 when no divisor came.
    ASSERT_EQ(send(IOCTL_PVTRACE_CONFIGURE, smallBlob()), 0u);
    Bytes saved = savedValue();
    ASSERT_EQ(saved.size(), smallBlob().size() + 4);
    EXPECT_EQ(getAt<float>(saved.data(), 0), 1.0f);
    EXPECT_TRUE(std::equal(saved.begin() + 4, saved.end(), smallBlob().begin()));

    // The same blob again changes nothing, not even with another divisor.
    const float divisor = 2800.0f;
    ASSERT_EQ(send(IOCTL_PVTRACE_SET_DIVISOR, &divisor, 4), 0u);
    ASSERT_EQ(send(IOCTL_PVTRACE_CONFIGURE, smallBlob()), 0u);
    EXPECT_EQ(getAt<float>(savedValue().data(), 0), 1.0f);

    // Another blob replaces the block while configured, and is saved.
    const Bytes other = traceBlob({Section{kSnapshot, 1, 2, 3, {{msrDescriptor(0x630), "PC8"}}}});
    ASSERT_EQ(send(IOCTL_PVTRACE_CONFIGURE, other), 0u);
    saved = savedValue();
    EXPECT_EQ(getAt<float>(saved.data(), 0), 2800.0f);
    EXPECT_EQ(saved.size(), other.size() + 4);

    // While tracing, another one is refused with "busy"; the same one is taken.
    ASSERT_EQ(send(IOCTL_PVTRACE_START, nullptr, 0), 0u);
    EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, smallBlob()), 170u);
    EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, other), 0u);
    ASSERT_EQ(send(IOCTL_PVTRACE_STOP, nullptr, 0), 0u);
    EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, smallBlob()), 0u);
}

TEST_F(TraceDriverProtocolTest, ABlobThatRunsPastItsLengthIsRefused) {
    const Bytes blob = traceBlob({Section{kSnapshot | kBatch, 1, 2, 3,
                                          {{msrDescriptor(0x630), "PC8"}, {mmioDescriptor(0xfe00193c), "PCH-SLPS0"}}},
                                  Section{kDevice, 4, 5, 6, {{pciDescriptor(0, 0x14, 0, 0), ""}}}});
    for (std::size_t cut = 1; cut < blob.size(); ++cut) {
        EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, blob.data(), static_cast<uint32_t>(cut)), 87u) << "cut at " << cut;
    }
    // Each count raised by one: the section count, a descriptor count, a name-area length.
    const std::size_t secondSection = 4 + 29 + 2 * 58 + 4 + 4 + 10;
    for (std::size_t at : {std::size_t{0}, std::size_t{4 + 24}, secondSection + 24, std::size_t{4 + 29 + 2 * 58},
                           secondSection + 29 + 58}) {
        Bytes raised = blob;
        if (at == 4 + 29 + 2 * 58 || at == secondSection + 29 + 58) {
            putAt<uint32_t>(raised, at, getAt<uint32_t>(raised.data(), at) + 1);
        } else {
            putAt<uint16_t>(raised, at, getAt<uint16_t>(raised.data(), at) + 1);
        }
        EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, raised), 87u) << "count at " << at;
    }
    // A name without its NUL, and bytes after the last section.
    Bytes unterminated = blob;
    unterminated[4 + 29 + 2 * 58 + 4 + 3] = 'X';
    unterminated[4 + 29 + 2 * 58 + 4 + 13] = 'X';
    EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, unterminated), 87u);
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, longer), 87u);
    EXPECT_TRUE(savedValue().empty());
    EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, blob), 0u);
}

TEST_F(TraceDriverProtocolTest, ConfigurationsOverTheSampleBuffersAreRefused) {
    auto msrs = [](std::size_t n) {
        Section s{kSnapshot, 1, 2, 3, {}};
        for (std::size_t i = 0; i < n; ++i) {
            s.registers.push_back({msrDescriptor(0x630), "PC8"});
        }
        return s;
    };
    auto mmios = [](uint64_t triggers, std::size_t n) {
        Section s{triggers, 1, 2, 3, {}};
        for (std::size_t i = 0; i < n; ++i) {
            s.registers.push_back({mmioDescriptor(0xfe00193c), "X"});
        }
        return s;
    };
    // Bit 1: 200 words with headers. 99 MSRs = 198 + 2 words fit; 100 do not.
    EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, traceBlob({msrs(99)})), 0u);
    EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, traceBlob({msrs(100)})), 87u);
    // Bit 3: 204 words.
    EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, traceBlob({mmios(kBatch, 202)})), 0u);
    EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, traceBlob({mmios(kBatch, 203)})), 87u);
}

TEST_F(TraceDriverProtocolTest, RegisterReadsMakeOneRecordPerSectionWithValues) {
    const Bytes blob = traceBlob({
        Section{kSnapshot, 7, 8, 9,
                {{mmioDescriptor(0xfe00193c), "A"},
                 {mmioDescriptor(0xfe001b70), "B"},
                 {mmioDescriptor(0xfe001b20), "C"},
                 {msrDescriptor(0x630), "D"}}},
        Section{kSnapshot, 1, 1, 1, {{traceDescriptor(11), "T1"}, {traceDescriptor(11), "T2"}}},
        Section{kDevice, 2, 2, 2, {{msrDescriptor(0x630), "E"}}},
    });
    pvk::NTSTATUS status = 0;
    pvtrace::CONFIG_BLOCK* block = pvtrace::CreateConfigBlock(
        [&] {
            Bytes image(4, 0);
            image.insert(image.end(), blob.begin(), blob.end());
            return image;
        }()
            .data(),
        static_cast<uint32_t>(blob.size() + 4), pvtrace::kConfigTag, &status);
    ASSERT_NE(block, nullptr);
    uint32_t words[pvtrace::kSampleWords];
    uint32_t count = 0;
    EXPECT_EQ(pvtrace::CollectRegisters(block, kSnapshot, words, &count), 4u);
    ASSERT_EQ(count, 2u + 5u);  // one record of 8 + 5 x 4 bytes
    EXPECT_EQ(words[0], 7u | 8u << 16);
    EXPECT_EQ(words[1], 9u | 5u << 16);
    // Unmapped registers hold their places with all ones; the MSR gives two words.
    EXPECT_EQ(words[2], 0xFFFFFFFFu);
    EXPECT_EQ(words[5], 0u);
    EXPECT_EQ(words[6], 0u);
    // Kind 11 alone: no record, and one line that counts the descriptors. The configuration
    // does not change, so later reads of the same trigger bit do not repeat it.
    EXPECT_EQ(pvtrace::CollectRegisters(block, kSnapshot, words, &count), 4u);
    EXPECT_EQ(pvtrace::CollectRegisters(block, kDevice, words, &count), 1u);
    const std::string log = debugLog();
    const std::string line =
        "## pvtracedrv ## collection type TELEM not supported: 2 descriptor(s) skipped at every read of trigger mask "
        "0x2 (logged once).\n";
    const std::size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("not supported", at + line.size()), std::string::npos) << log;
    pvtrace::FreeConfigBlock(block);
}

// A blob holds no more descriptors than the driver can act on, whatever their kind: each
// descriptor read for a trigger bit takes a place in its sample set, and the whole blob holds
// no more than the three sample sets.
TEST_F(TraceDriverProtocolTest, DescriptorsBeyondWhatTheDriverCanActOnAreRefused) {
    auto section = [](uint64_t triggers, uint16_t kind, std::size_t n) {
        Section s{triggers, 1, 2, 3, {}};
        for (std::size_t i = 0; i < n; ++i) {
            s.registers.push_back({traceDescriptor(kind), ""});
        }
        return s;
    };
    struct Case {
        const char* name;
        std::vector<Section> sections;
        uint32_t status;
    };
    const Case cases[] = {
        {"202 unreadable ones and a header fill bit 3", {section(kBatch, 11, 202)}, 0},
        {"203 unreadable ones do not fit bit 3", {section(kBatch, 11, 203)}, 87},
        {"unreadable ones and registers share bit 2",
         {section(kDevice, 13, 100), Section{kDevice, 1, 2, 3, {{msrDescriptor(0x630), "PC8"}}},
          section(kDevice, 12, 99)},
         87},
        {"612 descriptors in sections that no trigger bit reads", {section(0, 11, 306), section(0, 2, 306)}, 0},
        {"613 of them", {section(0, 11, 306), section(0, 2, 307)}, 87},
        {"60,000 unreadable ones", {section(kBatch, 11, 30000), section(kSnapshot, 7, 30000)}, 87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(IOCTL_PVTRACE_CONFIGURE, traceBlob(c.sections)), c.status);
    }
}

TEST(TraceDriverHandlers, BlockingTimeHandlersFollowTheirRegisters) {
    using pvtrace::HANDLER_INPUT;
    // 0.1 s at 10 MHz.
    HANDLER_INPUT input{0, 0, 1000, 1000 + 1000000, 10000000};
    int64_t delta = -1;
    struct LtrCase {
        uint64_t value;
        bool counts;
    };
    for (const LtrCase& c : {LtrCase{0x8802, true}, LtrCase{0x0802, false}, LtrCase{0x9401, false},
                             LtrCase{0x9801, true}, LtrCase{0x83FF, true}, LtrCase{0xFFFFFFFF, false}}) {
        input.EntryValue = c.value;
        EXPECT_EQ(pvtrace::LtrHandler(&input, &delta), c.counts) << std::hex << c.value;
        EXPECT_EQ(delta, c.counts ? 1000000 : 0) << std::hex << c.value;
    }
    // SLP_S0: 100 counts of 104.2 us in 0.1 s.
    input.EntryValue = 1000;
    input.ExitValue = 1100;
    ASSERT_TRUE(pvtrace::SlpS0Handler(&input, &delta));
    EXPECT_EQ(delta, 895800);
    // Across the 32-bit wrap: the same 100 counts.
    input.EntryValue = 0xFFFFFFC0u;
    input.ExitValue = 0x24;
    ASSERT_TRUE(pvtrace::SlpS0Handler(&input, &delta));
    EXPECT_EQ(delta, 895800);
    // More counts than the interval holds: nothing negative.
    input.EntryValue = 0;
    input.ExitValue = 2000;
    EXPECT_FALSE(pvtrace::SlpS0Handler(&input, &delta));
    EXPECT_EQ(delta, 0);
    // A count that reads all ones, at the entry or the exit, was not read: no time is taken
    // as not in SLP_S0.
    for (const auto& [entry, exit] : {std::pair<uint64_t, uint64_t>{0xFFFFFFFFu, 1100},
                                      std::pair<uint64_t, uint64_t>{1000, 0xFFFFFFFFu}}) {
        input.EntryValue = entry;
        input.ExitValue = exit;
        delta = -1;
        EXPECT_FALSE(pvtrace::SlpS0Handler(&input, &delta)) << std::hex << entry << " " << exit;
        EXPECT_EQ(delta, 0);
    }
    // An exit stamped before its entry counts nothing.
    HANDLER_INPUT backwards{0x8802, 0, 2000, 1000, 10000000};
    EXPECT_TRUE(pvtrace::LtrHandler(&backwards, &delta));
    EXPECT_EQ(delta, 0);
}

class TraceDriverAccountingTest : public TraceDriverProtocolTest {
  protected:
    Bytes accountingBlob() {
        return traceBlob({
            Section{kSnapshot, 1, 2, 3, {{msrDescriptor(0x630), "PC8"}, {msrDescriptor(0x632), "PC10"}}},
            Section{kSnapshot | kBatch, 4, 5, 6, {{mmioDescriptor(0xfe00193c), "PCH-SLPS0"}}},
            Section{kSnapshot | kDevice, 7, 8, 9,
                    {{mmioDescriptor(0xfe001b70), "XHCI"},
                     {mmioDescriptor(0xfe001b20), "AGGREGATE-SUBSYSTEM"},
                     {mmioDescriptor(0xfe001b70), "SCC"},
                     {msrDescriptor(0x630), "PC6"},
                     {mmioDescriptor(0xfe001b70), "NoSuchRow"}}},
        });
    }
    std::string describe(uint32_t index) {
        char16_t name[80] = {};
        char16_t parent[8] = {};
        pvk::SOC_QUERY_DESCRIBE record{};
        record.SubsystemIndex = index;
        record.SubsystemName = {0, sizeof(name), 0, name};
        record.ParentName = {0, sizeof(parent), 0, parent};
        if (query(pvk::kSocQueryDescribe, &record) != 0) {
            return "<failed>";
        }
        EXPECT_EQ(std::u16string(parent), u"\\");
        EXPECT_EQ(record.MetadataCount, 3u);
        EXPECT_EQ(record.SubsystemHandle, index);
        return std::string(name, name + record.SubsystemName.Length / 2);
    }
    uint64_t blocking(uint32_t index, pvk::NTSTATUS* status = nullptr) {
        pvk::SOC_QUERY_BLOCKING_TIME record{};
        record.SubsystemHandle = index;
        const pvk::NTSTATUS s = query(pvk::kSocQueryBlockingTime, &record);
        if (status != nullptr) {
            *status = s;
        }
        return record.BlockingTime;
    }
    std::vector<std::pair<std::string, std::string>> metadata() {
        char16_t texts[6][40] = {};
        pvk::SOC_METADATA_ENTRY entries[3];
        struct {
            pvk::SOC_QUERY_METADATA head;
            pvk::SOC_METADATA_ENTRY* more[2];
        } record{};
        record.head.EntryCount = 3;
        for (int i = 0; i < 3; ++i) {
            entries[i].Key = {0, sizeof(texts[0]), 0, texts[2 * i]};
            entries[i].Value = {0, sizeof(texts[0]), 0, texts[2 * i + 1]};
            (i == 0 ? record.head.Entries[0] : record.more[i - 1]) = &entries[i];
        }
        EXPECT_EQ(query(pvk::kSocQueryMetadata, &record.head), 0);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : entries) {
            out.emplace_back(std::string(e.Key.Buffer, e.Key.Buffer + e.Key.Length / 2),
                             std::string(e.Value.Buffer, e.Value.Buffer + e.Value.Length / 2));
        }
        return out;
    }
};

TEST_F(TraceDriverAccountingTest, ACountQueryWithoutConfigurationFailsAndLeavesTracingOff) {
    pvk::SOC_QUERY_COUNT record{};
    EXPECT_EQ(query(pvk::kSocQueryCount, &record), static_cast<pvk::NTSTATUS>(0xC0000001));
    EXPECT_EQ(record.SubsystemCount, 0u);
    EXPECT_FALSE(pvtrace::g_Trace.Active);
}

TEST_F(TraceDriverAccountingTest, SubsystemsAreDescribedFromTheTable) {
    configureAndStart(accountingBlob());
    ASSERT_EQ(count(), 8u);
    const std::vector<std::string> expected = {"PC8",
                                               "PC10",
                                               "Time NOT in SLP-S0",
                                               "XHCI LTR below threshold",
                                               "Aggregated Subystems LTR below threshold",
                                               "Always Blocking (for Debug)",
                                               "PC6",
                                               "NoSuchRow"};
    for (uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(describe(i), expected[i]) << i;
    }
    EXPECT_EQ(describe(8), "<failed>");
    pvk::NTSTATUS status = 0;
    blocking(8, &status);
    EXPECT_EQ(status, static_cast<pvk::NTSTATUS>(0xC000000D));
}

TEST_F(TraceDriverAccountingTest, IntervalsAccumulateBlockingTimesAndTheSnapshotComesOnce) {
    ScopedTempDir dir("pvtracedrv-events");
    TestSession session("pvtracedrv-accounting", dir.path() + "/events.etl");
    ASSERT_EQ(session.status(), 0u);
    ASSERT_EQ(session.enable(kMainProvider, 0, kMainKeyword), 0u);
    ASSERT_EQ(session.enable(kDiagnosticProvider), 0u);
    configureAndStart(accountingBlob());
    ASSERT_EQ(count(), 8u);
    uint64_t reset[4] = {};
    ASSERT_EQ(query(pvk::kSocQueryReset, reset), 0);
    auto& interval = g_fakePlatform.callbacks.IntervalNotification;
    interval(nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    interval(nullptr, 1);
    interval(nullptr, 2);
    g_fakePlatform.callbacks.DeviceNotification(10, u"\\_SB.PCI0.XHC", 1, 0, 3, 1);
    g_fakePlatform.callbacks.DeviceNotification(10, u"USB0", 1, 0, 0, 1);
    g_fakePlatform.callbacks.DeviceNotification(64, nullptr, 1, 0, 0, 1);
    g_fakePlatform.callbacks.DeviceNotification(64, u"ignored", 0, 0, 0, 1);

    // XHCI (0x8802) and the aggregate (0x07FBFDFE) block the whole interval; SCC never does.
    const uint64_t xhci = blocking(3);
    EXPECT_GT(xhci, 150000u);
    EXPECT_EQ(blocking(4), xhci);
    EXPECT_EQ(blocking(5), 0u);
    EXPECT_EQ(blocking(0), 0u);  // PC8 reads 0 throughout
    EXPECT_EQ(blocking(7), 0u);  // no row, no handler
    // The SLP_S0 counter counts 2000/s: about 20% of the time in SLP_S0.
    const uint64_t slpS0 = blocking(2);
    EXPECT_NEAR(static_cast<double>(slpS0) / xhci, 1.0 - 2000 * 104.2e-6, 0.01);
    const auto meta = metadata();
    EXPECT_EQ(meta[0].first, "SLP_S0 Start Snapshot");
    EXPECT_EQ(meta[1].first, "SLP_S0 End Snapshot");
    EXPECT_EQ(meta[2].first, "SLP_S0 Residency");
    const uint64_t start = std::stoull(meta[0].second), end = std::stoull(meta[1].second);
    EXPECT_GT(end, start);
    EXPECT_EQ(meta[2].second, std::to_string(static_cast<uint64_t>((end - start) * 1.042 * 100)) + " us");
    ASSERT_EQ(send(IOCTL_PVTRACE_STOP, nullptr, 0), 0u);
    ASSERT_EQ(session.stop(), 0u);

    const ReadBack back = readFile(dir.path() + "/events.etl");
    std::vector<uint16_t> mainIds;
    std::vector<std::pair<uint16_t, std::string>> diagnostics;
    std::vector<std::string> devices;
    for (const ReadRecord& r : back.records) {
        const uint16_t id = r.image.eventHeader.eventDescriptor.id;
        if (r.image.eventHeader.providerId == kMainProvider) {
            mainIds.push_back(id);
            EXPECT_EQ(r.image.eventHeader.activityId, kMainProvider);
            if (id == 5011) {
                devices.push_back(r.data);
            } else {
                const uint64_t stamp = uint64_t{getAt<uint32_t>(r.data.data(), 0)} << 32 |
                                       getAt<uint32_t>(r.data.data(), 4);
                EXPECT_EQ(stamp, r.image.eventHeader.timeStamp);
                EXPECT_EQ(getAt<uint32_t>(r.data.data(), 12) + 16, r.data.size());
            }
            if (id == 5008 || id == 5009) {
                EXPECT_EQ(sampleRecords(r.data).size(), 3u);
            }
            if (id == 5010) {
                EXPECT_EQ(r.data.size(), 16u);
            }
        } else {
            diagnostics.emplace_back(id, r.data);
        }
    }
    // 5007 once for the five blocking queries.
    EXPECT_EQ(mainIds, (std::vector<uint16_t>{5012, 5006, 5012, 5008, 5012, 5009, 5010, 5011, 5011, 5011, 5012,
                                              5007}));
    ASSERT_EQ(devices.size(), 3u);
    auto nameOf = [](const std::string& payload) {
        const uint32_t length = getAt<uint32_t>(payload.data(), 28);
        return std::u16string(reinterpret_cast<const char16_t*>(payload.data() + 32 + length),
                              (payload.size() - 32 - length) / 2);
    };
    // Cut at the id length and terminated; "NULL" without a name.
    EXPECT_EQ(nameOf(devices[0]), std::u16string(u"\\_SB.PCI0.") + u'\0');
    EXPECT_EQ(nameOf(devices[1]), std::u16string(u"USB0") + u'\0');
    EXPECT_EQ(nameOf(devices[2]), std::u16string(u"NULL") + u'\0');
    EXPECT_EQ(getAt<uint32_t>(devices[0].data(), 8), 3u);
    EXPECT_EQ(getAt<uint32_t>(devices[0].data(), 28), 8u + 6 * 4);  // the bit-2 section's record
    // The diagnostic marks: queries (3), entry and exit reads (1), the pass (0), lookups (4).
    std::vector<uint16_t> diagnosticIds;
    for (const auto& d : diagnostics) {
        diagnosticIds.push_back(d.first);
    }
    EXPECT_EQ(std::count(diagnosticIds.begin(), diagnosticIds.end(), 1), 4);
    EXPECT_EQ(std::count(diagnosticIds.begin(), diagnosticIds.end(), 0), 2);
    EXPECT_EQ(std::count(diagnosticIds.begin(), diagnosticIds.end(), 4), 12);
    EXPECT_EQ(diagnosticIds.front(), 3);
}

// A package C-state counter counts at the processor's base frequency, which the collector
// sends as the divisor in MHz: PC8 counting at half the time-stamp rate blocks for half of
// every interval, in the same 100-ns units as the LTR rows that block for all of it.
class TraceDriverPackageCStateTest : public TraceDriverAccountingTest {
  protected:
    static constexpr double kBaseMHz = 2803.2;  // the demo machine's time-stamp clock
    void changeMachine(nlohmann::json& m) override {
        TraceDriverAccountingTest::changeMachine(m);
        m["msrs"]["0x630"] = {{"scope", "package"}, {"counter", {{"ratePerSecond", 1401600000}}}};
    }
};

TEST_F(TraceDriverPackageCStateTest, BlockingTimeIsTheCounterTimeInHundredNanoseconds) {
    configureAndStart(accountingBlob(), static_cast<float>(kBaseMHz));
    ASSERT_EQ(count(), 8u);
    uint64_t reset[4] = {};
    ASSERT_EQ(query(pvk::kSocQueryReset, reset), 0);
    auto& interval = g_fakePlatform.callbacks.IntervalNotification;
    for (int i = 0; i < 2; ++i) {
        interval(nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        interval(nullptr, 1);
    }
    const uint64_t whole = blocking(3);  // XHCI: the intervals' length
    ASSERT_GT(whole, 1500000u);
    ASSERT_LT(whole, 20000000u);
    EXPECT_NEAR(static_cast<double>(blocking(0)) / static_cast<double>(whole), 0.5, 0.02);  // PC8
    EXPECT_NEAR(static_cast<double>(blocking(6)) / static_cast<double>(whole), 0.5, 0.02);  // PC6 reads 0x630 too
}

TEST(TraceDriverHandlers, PackageCStateCountsConvertWithTheDivisorInMegahertz) {
    using pvtrace::HANDLER_INPUT;
    // No configuration: the default divisor of 2200 MHz. 2.2e9 counts are one second.
    HANDLER_INPUT input{1000, 1000 + 2200000000ull, 0, 0, 10000000};
    int64_t delta = -1;
    ASSERT_EQ(pvtrace::g_Trace.ConfigBlock, nullptr);
    EXPECT_TRUE(pvtrace::PackageCStateHandler(&input, &delta));
    EXPECT_EQ(delta, 10000000);
    // A counter that went back counts nothing.
    input.ExitValue = 999;
    EXPECT_FALSE(pvtrace::PackageCStateHandler(&input, &delta));
    EXPECT_EQ(delta, 0);
}

TEST_F(TraceDriverAccountingTest, WithoutKeywordBit63NoMainEventIsWritten) {
    ScopedTempDir dir("pvtracedrv-keyword");
    TestSession session("pvtracedrv-keyword", dir.path() + "/events.etl");
    ASSERT_EQ(session.enable(kMainProvider, 0, 0x1), 0u);
    ASSERT_EQ(session.enable(kDiagnosticProvider, 0, 0x1), 0u);
    configureAndStart(accountingBlob());
    ASSERT_EQ(count(), 8u);
    g_fakePlatform.callbacks.IntervalNotification(nullptr, 0);
    g_fakePlatform.callbacks.IntervalNotification(nullptr, 1);
    ASSERT_EQ(session.stop(), 0u);
    const ReadBack back = readFile(dir.path() + "/events.etl");
    ASSERT_FALSE(back.records.empty());
    for (const ReadRecord& r : back.records) {
        EXPECT_EQ(r.image.eventHeader.providerId, kDiagnosticProvider);
    }
}

TEST_F(TraceDriverAccountingTest, MetadataWithEqualCountsIsZeroMicroseconds) {
    configureAndStart(accountingBlob());
    uint64_t reset[4] = {};
    ASSERT_EQ(query(pvk::kSocQueryReset, reset), 0);
    EXPECT_EQ(metadata()[2].second, "0 us");
    EXPECT_EQ(query(0x29, reset), static_cast<pvk::NTSTATUS>(0xC0000002));
}

// Plays one interval notification at its planned instant, as the platform does in standby.
void playIntervalAt(uint64_t instant, uint32_t kind) {
    pwr::os::StandbyStep step;
    step.kind = pwr::os::StandbyStepKind::Interval;
    step.instant = instant;
    step.intervalKind = kind;
    pwr::os::setStandbyPlayer(
        [](void*, const pwr::os::StandbyStep& played) {
            g_fakePlatform.callbacks.IntervalNotification(nullptr, played.intervalKind);
        },
        nullptr);
    pwr::os::playStandbyTimeline({step});
    pwr::os::setStandbyPlayer(nullptr, nullptr);
}

// Timelines of the accounting period, stamped at planned instants: an interval is accounted
// once, by the exit that closes it, and only when it was entered since the reset; an exit
// with no open interval adds nothing and leaves the SLP_S0 snapshots where they are.
TEST_F(TraceDriverAccountingTest, EachIntervalEnteredSinceTheResetIsAccountedOnce) {
    struct Step {
        char what;  // r reset, e entry, x exit
        uint64_t ms;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        uint64_t accountedMs;  // the intervals the accounting holds in the end
        uint64_t snapshotMs;   // from the first accounted entry to the last accounted exit
    };
    const Row rows[] = {
        {"an exit with no entry since boot", {{'r', 0}, {'x', 80}}, 0, 0},
        {"the entry belongs to the period before the reset", {{'e', 30}, {'r', 50}, {'x', 80}}, 0, 0},
        {"one interval", {{'r', 0}, {'e', 30}, {'x', 80}}, 50, 50},
        {"a second exit of the same interval", {{'r', 0}, {'e', 30}, {'x', 80}, {'x', 150}}, 50, 50},
        {"an exit after a reset", {{'r', 0}, {'e', 30}, {'x', 80}, {'r', 100}, {'x', 150}}, 0, 0},
        {"two intervals", {{'r', 0}, {'e', 30}, {'x', 80}, {'e', 100}, {'x', 150}}, 100, 120},
    };
    configureAndStart(accountingBlob());
    ASSERT_EQ(count(), 8u);
    constexpr uint64_t kTicksPerMs = pwr::os::kPerformanceFrequency / 1000;
    // One SLP_S0 count (104.2 us) in 100-ns units, and the counter's 2000 counts a second.
    constexpr double kSlpS0Count = 1042.0;
    constexpr double kSlpS0PerMs = 2.0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The steps play at their instants (the registers count from the machine's boot, so
        // none lies before it), stamped as planned.
        const uint64_t base = pwr::os::queryPerformanceCounter() + 10 * kTicksPerMs;
        for (const Step& step : row.steps) {
            if (step.what == 'r') {
                uint64_t reset[4] = {};
                ASSERT_EQ(query(pvk::kSocQueryReset, reset), 0);
            } else {
                playIntervalAt(base + step.ms * kTicksPerMs, step.what == 'e' ? 0 : 1);
            }
        }
        // XHCI blocks for every accounted interval, in 100-ns units.
        EXPECT_EQ(blocking(3), row.accountedMs * 10000);
        // SLP_S0 blocks for the part of it not spent in SLP_S0 (the counter may read one
        // count more or less at each end of an interval).
        const double notInSlpS0 = static_cast<double>(row.accountedMs) * 10000 * (1.0 - 2000 * 104.2e-6);
        EXPECT_NEAR(static_cast<double>(blocking(2)), notInSlpS0, 4 * kSlpS0Count);
        const auto meta = metadata();
        const double snapshotCounts =
            static_cast<double>(std::stoull(meta[1].second)) - static_cast<double>(std::stoull(meta[0].second));
        EXPECT_NEAR(snapshotCounts, static_cast<double>(row.snapshotMs) * kSlpS0PerMs, 2.0);
        if (row.accountedMs == 0) {
            EXPECT_EQ(meta[0].second, "0");
            EXPECT_EQ(meta[1].second, "0");
        }
    }
}

TEST_F(TraceDriverProtocolTest, ARestartRestoresTheSavedConfigurationUntilReleased) {
    ASSERT_EQ(send(IOCTL_PVTRACE_CONFIGURE, smallBlob()), 0u);
    unload();
    load();  // as after a restart: only the registry value remains
    const uint8_t keep = 0, forget = 1;
    EXPECT_EQ(send(IOCTL_PVTRACE_RELEASE, &keep, 1), 0u);  // nothing restored yet
    EXPECT_EQ(count(), 1u);                                 // the count query restores it
    EXPECT_TRUE(pvtrace::g_Trace.Active);
    EXPECT_EQ(send(IOCTL_PVTRACE_RELEASE, &keep, 1), 31u);
    // A stop while restored keeps tracing.
    EXPECT_EQ(send(IOCTL_PVTRACE_STOP, nullptr, 0), 0u);
    EXPECT_TRUE(pvtrace::g_Trace.Active);
    EXPECT_EQ(send(IOCTL_PVTRACE_RELEASE, &forget, 1), 0u);
    EXPECT_EQ(send(IOCTL_PVTRACE_RELEASE, &keep, 1), 0u);
    // Now the next stop unmaps.
    EXPECT_EQ(send(IOCTL_PVTRACE_STOP, nullptr, 0), 0u);
    EXPECT_FALSE(pvtrace::g_Trace.Active);
    EXPECT_FALSE(pvtrace::g_Trace.ConfigBlock->Layout.Mapped);
}

TEST_F(TraceDriverProtocolTest, UnloadReleasesEverythingItMade) {
    ASSERT_EQ(send(IOCTL_PVTRACE_CONFIGURE, smallBlob()), 0u);
    ASSERT_EQ(send(IOCTL_PVTRACE_START, nullptr, 0), 0u);
    ASSERT_EQ(send(IOCTL_PVTRACE_CONFIGURE, traceBlob({Section{kSnapshot, 1, 2, 3, {{msrDescriptor(0x630), "PC8"}}}})),
              170u);
    ASSERT_EQ(g_fakePlatform.registrations, 1);
    unload();
    EXPECT_EQ(g_fakePlatform.dereferences, 1);
    for (uint32_t tag : {pvtrace::kConfigTag, pvtrace::kRegistryConfigTag, pvtrace::kLayoutTag,
                         pvtrace::kFileNameTag}) {
        EXPECT_EQ(pvk::PoolOutstanding(tag), 0u) << std::hex << tag;
    }
}

// A start without a configuration registers the provider but cannot trace: the unload still
// takes the registration back, so that no session calls the unloaded driver's callback.
TEST_F(TraceDriverProtocolTest, UnloadAfterAStartThatCouldNotTraceLeavesNoProviderRegistered) {
    send(IOCTL_PVTRACE_START, nullptr, 0);
    ASSERT_FALSE(pvtrace::g_Trace.Active);
    ASSERT_NE(pvtrace::g_MainProvider.RegHandle, 0u);
    unload();
    EXPECT_EQ(pvtrace::g_MainProvider.RegHandle, 0u);
}

// Callbacks from eight threads while the collector configures, starts and stops: nothing
// allocates in them, and unload waits for them.
TEST_F(TraceDriverAccountingTest, CallbacksRunWhileTheCollectorConfiguresStartsAndStops) {
    configureAndStart(accountingBlob());
    ASSERT_EQ(count(), 8u);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    const pvk::PLATFORM_POWER_CALLBACKS callbacks = g_fakePlatform.callbacks;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                callbacks.IntervalNotification(nullptr, static_cast<uint32_t>(t & 1));
                callbacks.DeviceNotification(10, u"DEV", 1, 0, 0, 1);
                calls.fetch_add(1);
            }
        });
    }
    const Bytes other = traceBlob({Section{kSnapshot, 1, 2, 3, {{mmioDescriptor(0xfe001b70), "XHCI"}}}});
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(send(IOCTL_PVTRACE_STOP, nullptr, 0), 0u);
        ASSERT_EQ(send(IOCTL_PVTRACE_CONFIGURE, round % 2 == 0 ? other : accountingBlob()), 0u);
        ASSERT_EQ(send(IOCTL_PVTRACE_START, nullptr, 0), 0u);
    }
    const uint64_t before = pvk::PoolAllocationsTotal();
    const uint64_t callsBefore = calls.load();
    while (calls.load() < callsBefore + 1000) {
        std::this_thread::yield();
    }
    EXPECT_EQ(pvk::PoolAllocationsTotal(), before);
    unload();
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace

}  // namespace pwr::test
