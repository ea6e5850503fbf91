#include "framework/sample_readings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "common/framework/test_plugins.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "support/test_support.h"

namespace sample_readings_test {

struct Op {
    const char* operation;
    uint32_t size;
    const char* tag;
};

pwr::MsgMetadata* messageRecord(const std::vector<Op>& ops, int metric = 1, int msg = 2) {
    auto* record = new pwr::MsgMetadata(7, metric, msg);
    record->setCapName("the-feature");
    for (const Op& op : ops) {
        auto* operation = new pwr::OperationMetadata("", op.operation, op.size);
        operation->setOrgMsgTag(op.tag);
        record->addMetaValue(operation);
    }
    return record;
}

struct Sample {
    std::vector<uint8_t> bytes;
    pv_driver_msg message{};
    Sample(uint64_t tsc, uint16_t cpu, std::vector<uint8_t> payload, uint8_t metric = 1, uint8_t msg = 2)
        : bytes(std::move(payload)) {
        message.tsc = tsc;
        message.cpuidx = cpu;
        message.plugin_id = 7;
        message.metric_id = metric;
        message.msg_id = msg;
        message.payload_len = static_cast<uint16_t>(bytes.size());
        message.payload = bytes.data();
    }
};

std::vector<uint8_t> filled(std::size_t size, uint8_t value) {
    return std::vector<uint8_t>(size, value);
}

// A telemetry record: GUID, location, index, then the 64-bit value.
std::vector<uint8_t> telemetryRecord(uint32_t guid, uint64_t value) {
    std::vector<uint8_t> bytes(16, 0);
    std::memcpy(bytes.data(), &guid, 4);
    std::memcpy(bytes.data() + 8, &value, 8);
    return bytes;
}

std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SampleReadingsTest, EachWordIsJudgedByItsOwnWidthAndOnlyRegisterWordsAreJudged) {
    struct Case {
        const char* what;
        std::vector<Op> ops;
        std::vector<uint8_t> payload;
        bool read;
    };
    const std::vector<Case> cases = {
        {"an MSR of all ones", {{"MSR", 8, "0x19c"}}, filled(8, 0xFF), false},
        {"an MSR with one bit clear", {{"MSR", 8, "0x19c"}}, joined(filled(7, 0xFF), {0x7F}), true},
        {"a 32-bit word all ones beside a word read",
         {{"MMIO", 4, "0xfe001d10"}, {"MMIO", 4, "0xfe001d14"}},
         joined(filled(4, 0x12), filled(4, 0xFF)),
         false},
        {"two 16-bit halves that are not a 32-bit word",
         {{"PCI", 2, "0x10"}, {"PCI", 2, "0x12"}},
         joined({0xFF, 0xFF}, {0x00, 0x01}),
         false},
        {"a 16-bit word read, padded to 32 bits with ones", {{"CONFIGDB", 2, "0x2000"}}, {0x03, 0x00, 0xFF, 0xFF},
         true},
        {"a byte of all ones", {{"IPC", 1, "0x70"}}, {0xFF, 0, 0, 0}, false},
        {"a telemetry item of all ones", {{"TELEM", 8, "0x70"}}, filled(8, 0xFF), false},
        {"a telemetry record not read (GUID 0)", {{"AGGR-TELEM", 16, "PKG_C2"}}, telemetryRecord(0, 5), false},
        {"a telemetry record whose value reads all ones",
         {{"AGGR-TELEM", 16, "PKG_C2"}},
         telemetryRecord(0x1234, UINT64_MAX),
         false},
        {"a telemetry record read", {{"AGGR-TELEM", 16, "PKG_C2"}}, telemetryRecord(0x1234, 99), true},
        {"a library counter of all ones is no register", {{"NIVMOR", 72, ""}}, filled(72, 0xFF), true},
        {"a driver request of all ones is no register", {{"IOCTL", 8, ""}}, filled(8, 0xFF), true},
        {"a length that does not match the operations", {{"MSR", 8, "0x10"}}, filled(16, 0xFF), true},
        {"a damaged record whose sizes add up past any sample (and past 32 bits)",
         {{"CONST", 0xFFFFFFFC, ""}, {"MSR", 8, "0x10"}},
         filled(4, 0xFF),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pwr::test::ScopedEnvironment scope;
        pwr::SampleReadings readings;
        std::unique_ptr<pwr::MsgMetadata> record(messageRecord(c.ops));
        readings.addLayout(*record);
        Sample sample(100, 0, c.payload);
        EXPECT_EQ(readings.check(sample.message) == pwr::SampleReadings::Verdict::kRead, c.read);
        EXPECT_EQ(scope.errors().text().find("reads all ones") != std::string::npos, !c.read)
            << scope.errors().text();
    }
}

// Samples of a message whose words are all 64-bit registers (or that has none to check) are
// decided on a short path while no hole is open; every other sample takes the general check.
// On random streams of several messages' samples (runs and switches, messages that differ in
// their metric id, their message id or both, one whose record was never read, three CPUs, most
// bytes all ones so that words read and not read both come up, padded, unpadded and wrong
// lengths), taken as a plug-in takes them, every sample gets the verdict of the rule, word by
// word, and every sample read after one left out of its message and CPU gets that hole, on
// either path.
TEST(SampleReadingsTest, RandomLayoutsAndSamplesGetTheVerdictOfTheRuleOnEveryPath) {
    const std::vector<Op> pool = {{"MSR", 8, "0x10"},  {"TELEM", 8, "0x20"},       {"MMIO", 4, "0x30"},
                                  {"PCI", 2, "0x40"},  {"IPC", 1, "0x50"},         {"AGGR-TELEM", 16, "C2"},
                                  {"IOCTL", 8, ""},    {"CONST", 4, ""},           {"CONST", 2, ""}};
    // The rule: a register word of 1, 2, 4 or 8 bytes is not read when all its bytes are ones;
    // a telemetry record is not read when its GUID is 0 or its value all ones. A sample whose
    // length is neither its operations' bytes nor those padded to 32-bit words passes.
    const auto rule = [](const std::vector<Op>& ops, const std::vector<uint8_t>& payload) {
        std::size_t at = 0;
        bool read = true;
        for (const Op& op : ops) {
            at += op.size;
        }
        if (payload.size() != at && payload.size() != ((at + 3) & ~std::size_t{3})) {
            return true;
        }
        at = 0;
        for (const Op& op : ops) {
            const std::string name = op.operation;
            if (name == "AGGR-TELEM") {
                uint32_t guid = 0;
                std::memcpy(&guid, payload.data() + at, sizeof(guid));
                read = read && guid != 0 &&
                       !std::all_of(payload.begin() + at + 8, payload.begin() + at + 16, [](uint8_t b) { return b == 0xFF; });
            } else if (name != "IOCTL" && name != "CONST") {
                read = read && !std::all_of(payload.begin() + at, payload.begin() + at + op.size,
                                            [](uint8_t b) { return b == 0xFF; });
            }
            at += op.size;
        }
        return read;
    };
    // A register word for a bytes that are none, and the reverse, of the same size.
    const auto swapped = [](const Op& op) -> Op {
        const std::string operation = op.operation;
        if (operation != "IOCTL" && operation != "CONST") {
            return {"IOCTL", op.size, ""};
        }
        switch (op.size) {
            case 8:
                return {"MSR", 8, "0x10"};
            case 4:
                return {"MMIO", 4, "0x30"};
            case 2:
                return {"PCI", 2, "0x40"};
            default:
                return {"IPC", 1, "0x50"};
        }
    };
    constexpr int kCpus = 3;
    // The messages differ in their metric id, their message id, or both.
    const auto metricOf = [](int m) { return static_cast<uint8_t>(1 + m % 2); };
    const auto msgOf = [](int m) { return static_cast<uint8_t>(m / 2); };
    std::mt19937 random(93);
    pwr::test::ScopedEnvironment scope;
    std::size_t shortPath = 0;
    std::size_t unread = 0;
    std::size_t holesTaken = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One to three messages: of 64-bit registers only, of any operation, or with none.
        const int messageCount = 1 + static_cast<int>(random() % 3);
        std::vector<std::vector<Op>> layouts;
        pwr::SampleReadings readings;
        for (int m = 0; m < messageCount; ++m) {
            const int kind = static_cast<int>(random() % 5);
            std::vector<Op> ops;
            const int count = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < count; ++i) {
                ops.push_back(kind <= 1 ? pool[random() % 2] : kind == 2 ? pool[6 + random() % 3] : pool[random() % pool.size()]);
            }
            if (m > 0 && random() % 2 == 0) {
                // The first message's operations with one word in another place: samples of the
                // same length whose words lie elsewhere.
                ops = layouts.front();
                Op& op = ops[random() % ops.size()];
                op = swapped(op);
            }
            std::unique_ptr<pwr::MsgMetadata> record(messageRecord(ops, metricOf(m), msgOf(m)));
            readings.addLayout(*record);
            layouts.push_back(ops);
        }
        // And a message whose record was never read: its samples pass, whatever their length.
        layouts.emplace_back();
        // Per message and CPU: the latest sample left out and not yet followed by one read.
        std::vector<std::vector<uint64_t>> holes(messageCount + 1, std::vector<uint64_t>(kCpus, 0));
        const auto anyHole = [&holes] {
            return std::any_of(holes.begin(), holes.end(), [](const std::vector<uint64_t>& cpus) {
                return std::any_of(cpus.begin(), cpus.end(), [](uint64_t hole) { return hole != 0; });
            });
        };
        int m = 0;
        for (int sample = 0; sample < 60; ++sample) {
            if (random() % 4 == 0) {
                m = static_cast<int>(random() % (messageCount + 1));
            }
            const std::vector<Op>& ops = layouts[m];
            std::size_t bytes = 0;
            for (const Op& op : ops) {
                bytes += op.size;
            }
            const std::size_t padded = (bytes + 3) & ~std::size_t{3};
            const int lengthKind = static_cast<int>(random() % 8);
            std::size_t length = lengthKind == 0 ? bytes : lengthKind == 1 ? padded + 4 : padded;
            if (ops.empty()) {
                length = 4 * (random() % 4);
            }
            std::vector<uint8_t> payload(length);
            for (uint8_t& byte : payload) {
                byte = random() % 16 == 0 ? static_cast<uint8_t>(random()) : 0xFF;
            }
            if (random() % 2 == 0) {
                // A sample read whole.
                std::fill(payload.begin(), payload.end(), 0x5A);
            }
            const uint16_t cpu = static_cast<uint16_t>(random() % kCpus);
            const uint64_t tsc = 100 + static_cast<uint64_t>(sample);
            const bool expected = rule(ops, payload);
            unread += expected ? 0 : 1;
            const bool holeOpenBefore = anyHole();
            uint64_t expectedHole = 0;
            if (expected) {
                expectedHole = holes[m][cpu];
                holes[m][cpu] = 0;
            } else {
                holes[m][cpu] = tsc;
            }
            // As MetricPlugin::processMessage takes it.
            Sample taken(tsc, cpu, payload, metricOf(m), msgOf(m));
            bool read = true;
            uint64_t hole = 0;
            if (readings.readWithNoHoleOpen(taken.message)) {
                ++shortPath;
                ASSERT_TRUE(expected) << "sample " << sample << ": the short path passed a word not read";
                ASSERT_FALSE(holeOpenBefore) << "sample " << sample << ": the short path passed a sample while a hole is open";
            } else {
                read = readings.check(taken.message) == pwr::SampleReadings::Verdict::kRead;
                if (read && readings.anyHoleOpen()) {
                    hole = readings.takeHole(taken.message);
                }
            }
            ASSERT_EQ(read, expected) << "sample " << sample;
            ASSERT_EQ(hole, expectedHole) << "sample " << sample;
            holesTaken += hole != 0 ? 1 : 0;
            ASSERT_EQ(readings.anyHoleOpen(), anyHole()) << "sample " << sample;
        }
    }
    EXPECT_GT(shortPath, 1500u);
    EXPECT_GT(unread, 2000u);
    EXPECT_GT(holesTaken, 1000u);
}

// Two messages whose samples have the same length, the words of one where the other has a
// driver request: a sample of the first, its first word not read, is judged by its own words
// right after a sample of the second was checked, whichever id tells the two apart.
TEST(SampleReadingsTest, ASampleIsJudgedByItsOwnMessagesWordsAfterAnothersSample) {
    struct Case {
        const char* what;
        uint8_t plugin;
        uint8_t metric;
        uint8_t msg;
    };
    const std::vector<Case> cases = {
        {"another plug-in", 8, 1, 2}, {"another metric", 7, 2, 2}, {"another message", 7, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pwr::test::ScopedEnvironment scope;
        pwr::SampleReadings readings;
        std::unique_ptr<pwr::MsgMetadata> first(messageRecord({{"MSR", 8, "0x10"}, {"MSR", 8, "0x18"}}));
        auto* other = new pwr::MsgMetadata(c.plugin, c.metric, c.msg);
        other->setCapName("the-feature");
        other->addMetaValue(new pwr::OperationMetadata("", "IOCTL", 8));
        other->addMetaValue(new pwr::OperationMetadata("", "MSR", 8));
        std::unique_ptr<pwr::MsgMetadata> second(other);
        readings.addLayout(*first);
        readings.addLayout(*second);
        Sample ofSecond(100, 0, filled(16, 0x5A));
        ofSecond.message.plugin_id = c.plugin;
        ofSecond.message.metric_id = c.metric;
        ofSecond.message.msg_id = c.msg;
        ASSERT_EQ(readings.check(ofSecond.message), pwr::SampleReadings::Verdict::kRead);
        Sample ofFirst(200, 0, joined(filled(8, 0xFF), filled(8, 0x5A)));
        EXPECT_FALSE(readings.readWithNoHoleOpen(ofFirst.message));
        EXPECT_EQ(readings.check(ofFirst.message), pwr::SampleReadings::Verdict::kUnread);
    }
}

TEST(SampleReadingsTest, AWordIsSaidOnceAndTheNextSampleOfTheSameMessageAndCpuFollowsAHole) {
    pwr::test::ScopedEnvironment scope;
    pwr::SampleReadings readings;
    std::unique_ptr<pwr::MsgMetadata> record(messageRecord({{"MSR", 8, "0x19c"}}));
    readings.addLayout(*record);
    const auto read = [&](uint64_t tsc, uint16_t cpu, uint8_t fill) {
        Sample sample(tsc, cpu, filled(8, fill));
        const bool wasRead = readings.check(sample.message) == pwr::SampleReadings::Verdict::kRead;
        return wasRead ? readings.takeHole(sample.message) : UINT64_MAX;
    };
    EXPECT_EQ(read(100, 0, 0x10), 0u);
    EXPECT_EQ(read(200, 0, 0xFF), UINT64_MAX);
    EXPECT_EQ(read(300, 0, 0xFF), UINT64_MAX);
    EXPECT_EQ(read(310, 1, 0x10), 0u) << "another CPU's sample follows no hole";
    EXPECT_EQ(read(400, 0, 0x10), 300u) << "the latest sample left out";
    EXPECT_EQ(read(500, 0, 0x10), 0u) << "a hole is taken once";
    EXPECT_EQ(readings.leftOut(), 2u);
    const std::string errors = scope.errors().text();
    EXPECT_NE(errors.find("ERROR: the-feature: The MSR 0x19c reads all ones (no reading)"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("reads all ones"), errors.rfind("reads all ones")) << errors;
}

TEST(SampleReadingsTest, AHoleNoSampleReadFollowedIsTheTrailingHoleOfItsPluginOnly) {
    pwr::test::ScopedEnvironment scope;
    pwr::SampleReadings readings;
    std::unique_ptr<pwr::MsgMetadata> first(messageRecord({{"MSR", 8, "0x19c"}}, 1, 2));
    std::unique_ptr<pwr::MsgMetadata> second(messageRecord({{"MSR", 8, "0x1a2"}}, 1, 3));
    readings.addLayout(*first);
    readings.addLayout(*second);
    const auto read = [&](uint64_t tsc, uint16_t cpu, uint8_t fill, uint8_t msg) {
        Sample sample(tsc, cpu, filled(8, fill), 1, msg);
        if (readings.check(sample.message) == pwr::SampleReadings::Verdict::kRead) {
            readings.takeHole(sample.message);
        }
    };
    EXPECT_EQ(readings.trailingHole(7), 0u);
    read(100, 0, 0xFF, 2);
    read(200, 0, 0x10, 2);
    EXPECT_EQ(readings.trailingHole(7), 0u) << "a hole followed by a sample read";
    read(300, 1, 0xFF, 3);
    read(400, 0, 0xFF, 2);
    read(410, 0, 0x10, 3);
    EXPECT_EQ(readings.trailingHole(7), 400u) << "the latest open hole of the plug-in's messages and CPUs";
    EXPECT_EQ(readings.trailingHole(8), 0u) << "another plug-in's";
}

// A plug-in that decodes each word itself gets every sample; any other never sees a sample
// with a word not read, and its first sample after one runs with the hole open.
class HoleRecordingPlugin : public pwr::test::TestMetricPlugin {
  public:
    explicit HoleRecordingPlugin(bool takesUnreadWords) {
        if (takesUnreadWords) {
            setTakesUnreadWords();
        }
    }
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override {
        holes.push_back(g_pluginEnvironment->getUnreadHole());
        return TestMetricPlugin::process(system, message);
    }
    std::vector<uint64_t> holes;
};

TEST(SampleReadingsTest, APluginSeesOnlySamplesReadUnlessItDecodesUnreadWordsItself) {
    for (const bool takes : {false, true}) {
        SCOPED_TRACE(takes ? "takes unread words" : "default");
        pwr::test::ScopedEnvironment scope;
        std::unique_ptr<pwr::MsgMetadata> record(messageRecord({{"MSR", 8, "0x19c"}}));
        scope.env().getSampleReadings().addLayout(*record);
        HoleRecordingPlugin plugin(takes);
        const pwr::SystemMetadata system;
        std::vector<MetricPlugin::ProcessMessageCode> codes;
        for (const auto& [tsc, fill] : std::vector<std::pair<uint64_t, uint8_t>>{{100, 1}, {200, 0xFF}, {300, 2}}) {
            Sample sample(tsc, 0, filled(8, fill));
            codes.push_back(PluginFrameworkTestAccess::processMessage(plugin, system, &sample.message));
        }
        EXPECT_EQ(scope.env().getUnreadHole(), 0u);
        if (takes) {
            EXPECT_EQ(plugin.processed, (std::vector<uint64_t>{100, 200, 300}));
            EXPECT_EQ(plugin.holes, (std::vector<uint64_t>{0, 0, 0}));
            EXPECT_EQ(codes[1], MetricPlugin::PROCESS_MESSAGE_DONE);
        } else {
            EXPECT_EQ(plugin.processed, (std::vector<uint64_t>{100, 300}));
            EXPECT_EQ(plugin.holes, (std::vector<uint64_t>{0, 200}));
            EXPECT_EQ(codes[1], MetricPlugin::PROCESS_MESSAGE_LEFT_OUT);
        }
    }
}

}  // namespace sample_readings_test
