// Sampled sources that the machine model makes read all ones one sample in N (the model's
// "allOnesEvery" section): which samples read so, that the others read what they would have
// read, and a section the driver cannot use.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "os/error.h"
#include "os/trace_test_support.h"
#include "sim/driver_batches.h"
#include "sim/sim_driver_support.h"

// A namespace of its own: the suite's sources are compiled together.
namespace all_ones_every_test {

using pwr::test::Bytes;
using pwr::test::putAt;
using pwr::test::RecordSpec;

constexpr uint32_t kConfig = 0x9C402400;
constexpr uint32_t kStart = 0x9C402404;
constexpr uint32_t kStop = 0x9C402408;
constexpr uint32_t kImmediate = 0x9C402424;
constexpr uint32_t kPollingOn = 0x9C402444;
constexpr uint32_t kPollingOff = 0x9C402448;
constexpr uint32_t kPoll = 0x9C402480;
constexpr uint8_t kBeginPollEnd = 0x13;

// The demo's SATA port status word (a `sequence` of five values, one per read), its counter
// word 0xFE00193C (2,000 per second) and the P-unit telemetry item 0x12 (48, 52, 56 per read).
constexpr uint64_t kStatusWord = 0xFE050128;
constexpr uint32_t kStatusValues[] = {0x100, 0x200, 0x600, 0x800, 0x600};
constexpr uint64_t kCounterWord = 0xFE00193C;

Bytes mmioRead(uint64_t address, uint16_t size = 4) {
    Bytes d = pwr::test::descriptor(2, 0, size);
    putAt<uint64_t>(d, 10, address);
    return d;
}

Bytes pciRead(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint16_t size) {
    Bytes d = pwr::test::descriptor(3, 0, size);
    putAt<uint32_t>(d, 6, bus);
    putAt<uint32_t>(d, 10, device);
    putAt<uint32_t>(d, 14, function);
    putAt<uint32_t>(d, 18, offset);
    return d;
}

Bytes telemRead(uint8_t unit, uint16_t id) {
    Bytes d = pwr::test::descriptor(11, 0, 4);
    putAt<uint16_t>(d, 6, id);
    putAt<uint8_t>(d, 8, unit);
    putAt<uint8_t>(d, 9, 'X');  // no scaling
    return d;
}

Bytes sampleRead(uint32_t guid, uint16_t endpoint, uint32_t sample) {
    Bytes d = pwr::test::descriptor(14, 0, 16);
    putAt<uint32_t>(d, 14, sample);
    putAt<uint32_t>(d, 18, guid);
    putAt<uint16_t>(d, 22, endpoint);
    return d;
}

class AllOnesEveryTest : public pwr::test::SimDriverTest {
  protected:
    std::string sessionFile() const { return m_dir + "/hw.etl"; }

    // A model derived from the demo whose patch adds the section, as the tests' variants are.
    std::string derivedModel(const nlohmann::json& section, const char* name = "/allOnesEvery") {
        const std::string path = m_dir + "/derived.json";
        const nlohmann::json patch = nlohmann::json::array({{{"op", "add"}, {"path", name}, {"value", section}}});
        std::ofstream(path) << nlohmann::json{{"base", pwr::test::demoMachine()}, {"patch", patch}}.dump();
        return path;
    }

    // A timed collection of the records: BEGIN, `polls` polls, END; its batches of CPU 0.
    std::vector<pwr::test::DriverBatch> collect(const std::vector<RecordSpec>& records, int polls) {
        pwr::test::TestSession session("SimHwOnes", sessionFile());
        EXPECT_EQ(session.enable(pwr::test::kCollectionDriverProvider, 4), 0u);
        EXPECT_EQ(send(kConfig, pwr::test::blob(100, records)), 0u);
        EXPECT_EQ(send(kPollingOn, nullptr, 0), 0u);
        EXPECT_EQ(send(kStart, nullptr, 0), 0u);
        for (int i = 0; i < polls; ++i) {
            EXPECT_EQ(send(kPoll, nullptr, 0), 0u);
        }
        EXPECT_EQ(send(kStop, nullptr, 0), 0u);
        EXPECT_EQ(send(kPollingOff, nullptr, 0), 0u);
        EXPECT_EQ(session.stop(), 0u);
        std::vector<pwr::test::DriverBatch> cpu0;
        for (const auto& batch : pwr::test::driverBatchesIn(sessionFile())) {
            if (batch.cpu == 0) {
                cpu0.push_back(batch);
            }
        }
        return cpu0;
    }
};

TEST_F(AllOnesEveryTest, EveryThirdSampleReadsAllOnesAndTheOthersReadTheSequenceAsItMovesOn) {
    useMachine(derivedModel({{"mmio", {{"0xfe050128", 3}}}}));
    // Immediate reads are never all ones and are no samples: they take the first three values.
    for (uint32_t expected : {kStatusValues[0], kStatusValues[1], kStatusValues[2]}) {
        uint32_t value = 0;
        uint32_t returned = 0;
        ASSERT_EQ(send(kImmediate, pwr::test::immediate(0, mmioRead(kStatusWord)), &value, 4, &returned), 0u);
        EXPECT_EQ(value, expected);
    }
    uint64_t tsc = 0;
    ASSERT_EQ(send(kImmediate, pwr::test::immediate(0, pwr::test::msrRead(0x10)), &tsc, 8), 0u);
    const RecordSpec both{-1, 1, 2, 3, kBeginPollEnd, {mmioRead(kStatusWord), mmioRead(kCounterWord)}};
    const auto batches = collect({both}, 7);
    ASSERT_EQ(batches.size(), 9u) << "BEGIN, 7 polls, END";
    for (std::size_t i = 0; i < batches.size(); ++i) {
        ASSERT_EQ(batches[i].samples.size(), 1u);
        const std::vector<uint32_t>& words = batches[i].samples[0].words;
        ASSERT_EQ(words.size(), 2u);
        const std::size_t instant = i + 1;
        if (instant % 3 == 0) {
            EXPECT_EQ(words[0], 0xFFFFFFFFu) << "sample " << instant;
        } else {
            EXPECT_EQ(words[0], kStatusValues[(3 + i) % 5]) << "sample " << instant << ": the value of read " << 4 + i;
        }
        EXPECT_NE(words[1], 0xFFFFFFFFu) << "another word of the same record, sample " << instant;
    }
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "all-ones "),
              std::vector<std::string>{"all-ones MMIO 0xFE050128 size=4 samples=3 of=9"})
        << "said in the log at the stop, with its count";
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "sample "),
              (std::vector<std::string>{"sample MMIO 0xFE050128 size=4", "sample MMIO 0xFE00193C size=4"}))
        << "the sources the samples read, each once; not the immediate reads";
}

TEST_F(AllOnesEveryTest, AllProcessorsAndRecordsOfOnePassAreOneSample) {
    useMachine(derivedModel({{"msrs", {{"0xe7", 2}}}}));
    pwr::test::TestSession session("SimHwOnes", sessionFile());
    ASSERT_EQ(session.enable(pwr::test::kCollectionDriverProvider, 4), 0u);
    const RecordSpec everyCpu{-2, 1, 2, 3, kBeginPollEnd, {pwr::test::msrRead(0xE7)}};
    const RecordSpec again{-1, 1, 2, 4, kBeginPollEnd, {pwr::test::msrRead(0xE7), pwr::test::msrRead(0x10)}};
    ASSERT_EQ(send(kConfig, pwr::test::blob(100, {everyCpu, again})), 0u);
    for (uint32_t code : {kPollingOn, kStart, kPoll, kPoll, kStop, kPollingOff}) {
        ASSERT_EQ(send(code, nullptr, 0), 0u);
    }
    ASSERT_EQ(session.stop(), 0u);
    std::map<uint64_t, int> instants;  // time -> its number from 1
    std::size_t samples = 0;
    for (const auto& batch : pwr::test::driverBatchesIn(sessionFile())) {
        instants.emplace(batch.time, 0);
    }
    int n = 0;
    for (auto& [time, number] : instants) {
        number = ++n;
    }
    ASSERT_EQ(instants.size(), 4u);
    for (const auto& batch : pwr::test::driverBatchesIn(sessionFile())) {
        const bool allOnes = instants[batch.time] % 2 == 0;
        for (const auto& sample : batch.samples) {
            ++samples;
            EXPECT_EQ(sample.words[0] == 0xFFFFFFFFu && sample.words[1] == 0xFFFFFFFFu, allOnes)
                << "CPU " << batch.cpu << " message " << int{sample.msgId} << " sample " << instants[batch.time];
            if (sample.msgId == 4) {
                EXPECT_NE(sample.words[2], 0xFFFFFFFFu) << "the TSC beside it";
            }
        }
    }
    EXPECT_EQ(samples, 4u * 8 + 4u);
}

// Each kind of source the section names, every second sample: a configuration read that meets
// the dword (not one beside it), a telemetry item, a telemetry sample record (which keeps its
// GUID and endpoint: only the value reads all ones) and a CONFIGDB word.
TEST_F(AllOnesEveryTest, EachKindOfSourceReadsAllOnesByTheKeyTheSectionGivesIt) {
    useMachine(derivedModel({{"pci", {{"0:23.0+0x24", 2}}},
                             {"telem", {{"punit:0x12", 2}}},
                             {"samples", {{"0x130670b2:1:0", 2}}},
                             {"configdb", {{"0x1000", 2}}}}));
    Bytes configDb = pwr::test::descriptor(4, 0, 4);
    putAt<uint32_t>(configDb, 6, 0x1000);
    // The samples are the read bytes back to back: the two-byte read comes last, padded.
    const RecordSpec record{-1,
                            1,
                            2,
                            3,
                            kBeginPollEnd,
                            {pciRead(0, 23, 0, 0x20, 4), telemRead(0, 0x12), sampleRead(0x130670b2, 1, 0), configDb,
                             pciRead(0, 23, 0, 0x26, 2)}};
    // Two collections: each counts its sources' instants from its own start.
    const uint32_t punitValues[] = {48, 52, 56, 48, 52, 56, 48, 52};
    for (int collection = 0; collection < 2; ++collection) {
        const auto batches = collect({record}, 2);
        ASSERT_EQ(batches.size(), 4u);
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const bool allOnes = (i + 1) % 2 == 0;
            const std::vector<uint32_t>& w = batches[i].samples.at(0).words;
            ASSERT_EQ(w.size(), 8u) << "4 + 4 + 16 + 4 + 2 bytes";
            EXPECT_NE(w[0], 0xFFFFFFFFu) << "the dword before BAR5, sample " << i + 1;
            EXPECT_EQ(w[1], allOnes ? 0xFFFFFFFFu : punitValues[4 * collection + i]);
            EXPECT_EQ(w[2], 0x130670b2u) << "the record's GUID";
            EXPECT_EQ(w[3] >> 16, 1u) << "its endpoint";
            EXPECT_EQ(w[4] == 0xFFFFFFFFu && w[5] == 0xFFFFFFFFu, allOnes) << "its value";
            EXPECT_EQ(w[6], allOnes ? 0xFFFFFFFFu : 0x4u);
            EXPECT_EQ(w[7], allOnes ? 0xFFFFu : 0xFE05u) << "the high half of BAR5";
        }
    }
    const std::vector<std::string> said = pwr::test::linesStartingWith(log(), "all-ones ");
    ASSERT_EQ(said.size(), 8u) << "each source at each stop";
    EXPECT_EQ(std::vector<std::string>(said.begin() + 4, said.end()),
              (std::vector<std::string>{"all-ones CONFIGDB 0x1000 size=4 samples=2 of=4",
                                        "all-ones PCI 0:23:0+0x26 size=2 samples=2 of=4",
                                        "all-ones PMT guid=0x130670B2 endpoint=1 sample=0 size=16 samples=2 of=4",
                                        "all-ones TELEM 0x12 size=4 samples=2 of=4"}));
}

// One bit field of a telemetry sample's value reads all ones, its other bits and the record's
// GUID and endpoint as read; one sample in N, or in every sample with N = 1. The demo's SoC
// sample 19 holds the constant fields 0x40 (7:0), 0x80 (15:8) and 0x10 (23:16), and 0 above 31.
TEST_F(AllOnesEveryTest, AFieldOfATelemetrySampleReadsAllOnesAndTheRestOfTheValueAsRead) {
    struct Case {
        const char* key;
        int every;
        uint32_t low;   // bits 23:0 when damaged
        uint32_t high;  // bits 63:32 when damaged
    };
    const Case cases[] = {{"0x1a067102:0:19:15:8", 2, 0x10FF40, 0}, {"0x1a067102:0:19:63:32", 1, 0x108040, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        useMachine(derivedModel({{"fields", {{c.key, c.every}}}}));
        const RecordSpec record{-1, 1, 2, 3, kBeginPollEnd, {sampleRead(0x1a067102, 0, 19)}};
        const auto batches = collect({record}, 2);
        ASSERT_EQ(batches.size(), 4u);
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const bool damaged = (i + 1) % c.every == 0;
            const std::vector<uint32_t>& w = batches[i].samples.at(0).words;
            ASSERT_EQ(w.size(), 4u);
            EXPECT_EQ(w[0], 0x1a067102u) << "the record's GUID";
            EXPECT_EQ(w[1] >> 16, 0u) << "its endpoint";
            EXPECT_EQ(w[2] & 0xFFFFFFu, damaged ? c.low : 0x108040u) << c.key << ", sample " << i + 1;
            EXPECT_EQ(w[3], damaged ? c.high : 0u) << c.key << ", sample " << i + 1;
        }
        const std::vector<std::string> said = pwr::test::linesStartingWith(log(), "all-ones ");
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back(), std::string("all-ones PMT guid=0x1A067102 endpoint=0 sample=19 size=16 samples=") +
                                   (c.every == 1 ? "4" : "2") + " of=4");
    }
}

// A field reads a chosen code one sample in two ("codeEvery"), the rest of the value as read: a
// field of an MMIO status word (the other word of the record untouched), the high half of a
// configuration dword met by a read of the whole dword and by a read of its upper two bytes, and
// a field of a telemetry sample (its record's GUID kept). No "all-ones" line: nothing read all ones.
TEST_F(AllOnesEveryTest, AFieldReadsItsCodeOneSampleInNAndTheRestOfTheValueAsRead) {
    useMachine(derivedModel({{"mmio", {{"0xfe050128:11:8", {{"code", 15}, {"every", 2}}}}},
                             {"pci", {{"0:23.0+0x24:31:16", {{"code", "0x1234"}, {"every", 2}}}}},
                             {"samples", {{"0x1a067102:0:19:15:8", {{"code", 0x33}, {"every", 2}}}}}},
                            "/codeEvery"));
    const RecordSpec record{-1,
                            1,
                            2,
                            3,
                            kBeginPollEnd,
                            {mmioRead(kStatusWord), mmioRead(kCounterWord), pciRead(0, 23, 0, 0x24, 4),
                             sampleRead(0x1a067102, 0, 19), pciRead(0, 23, 0, 0x26, 2)}};
    const auto batches = collect({record}, 3);
    ASSERT_EQ(batches.size(), 5u);
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const bool damaged = (i + 1) % 2 == 0;
        const std::vector<uint32_t>& w = batches[i].samples.at(0).words;
        ASSERT_EQ(w.size(), 8u) << "4 + 4 + 4 + 16 + 2 bytes, padded";
        const uint32_t status = kStatusValues[i % 5];
        EXPECT_EQ(w[0], damaged ? (status & ~0xF00u) | 0xF00u : status) << "sample " << i + 1;
        EXPECT_NE(w[1], 0xFFFFFFFFu);
        EXPECT_EQ(w[2] >> 16, damaged ? 0x1234u : 0xFE05u) << "BAR5, sample " << i + 1;
        EXPECT_EQ(w[2] & 0xFFFFu, batches[0].samples.at(0).words[2] & 0xFFFFu) << "its low half as read";
        EXPECT_EQ(w[3], 0x1a067102u) << "the record's GUID";
        EXPECT_EQ(w[5] & 0xFFFFFFu, damaged ? 0x103340u : 0x108040u) << "sample " << i + 1;
        EXPECT_EQ(w[7], damaged ? 0x1234u : 0xFE05u) << "the high half of BAR5, sample " << i + 1;
    }
    EXPECT_TRUE(pwr::test::linesStartingWith(log(), "all-ones ").empty());
}

TEST_F(AllOnesEveryTest, ASectionTheDriverCannotUseKeepsItFromLoadingAndSaysWhy) {
    struct Case {
        nlohmann::json section;
        const char* said;
    };
    const Case cases[] = {
        {{{"mmio", {{"0xfe050128", 0}}}}, "allOnesEvery.mmio.0xfe050128: expected 1 to 65535"},
        {{{"msr", {{"0x10", 3}}}}, "allOnesEvery.msr: unknown field"},
        {{{"pci", {{"0:23+0x24", 3}}}}, "allOnesEvery.pci.0:23+0x24: expected \"bus:device.function+offset\""},
        {{{"telem", {{"gt:0x12", 3}}}}, "allOnesEvery.telem.gt:0x12: expected \"punit:<id>\" or \"pmc:<id>\""},
        {{{"mmio", {{"0x10", 3}, {"16", 2}}}}, "the same source as an earlier entry"},
        {{{"fields", {{"0x130670b2:1:0", 3}}}}, "expected \"GUID:endpoint:sample:msb:lsb\""},
        {{{"fields", {{"0x130670b2:1:0:7:8", 3}}}}, "allOnesEvery.fields.0x130670b2:1:0:7:8: expected msb >= lsb"},
        {{{"fields", {{"0x130670b2:1:0:64:0", 3}}}}, "allOnesEvery.fields.0x130670b2:1:0:64:0"},
        {{{"samples", {{"0x130670b2:1:0", 3}}}, {"fields", {{"0x130670b2:1:0:7:0", 3}}}},
         "the same source as an earlier entry"},
        {{{"codeEvery", {{"mmio", {{"0x10:3:0", {{"code", 16}, {"every", 2}}}}}}}}, "codeEvery.mmio.0x10:3:0.code"},
        {{{"codeEvery", {{"mmio", {{"0x10", {{"code", 1}, {"every", 2}}}}}}}},
         "codeEvery.mmio.0x10: expected \"<source>:<msb>:<lsb>\""},
        {{{"codeEvery", {{"mmio", {{"0x10:3:0", {{"code", 1}}}}}}}}, "expected \"code\" and \"every\""},
        {{{"codeEvery", {{"mmio", {{"0x10:3:0", {{"code", 1}, {"every", 0}}}}}}}},
         "codeEvery.mmio.0x10:3:0.every: expected 1 to 65535"},
        {{{"codeEvery", {{"mmio", {{"0x10:7:0", {{"code", 1}, {"every", 2}}}}}}}, {"allOnesEvery", {{"mmio", {{"0x10", 3}}}}}},
         "the same source as an earlier entry"},
    };
    for (const Case& c : cases) {
        close();
        pwr::test::removeService(m_driver);
        m_machine.reset();
        // A case of both sections gives them whole; the others give "allOnesEvery".
        if (c.section.contains("codeEvery")) {
            const std::string path = m_dir + "/derived.json";
            nlohmann::json patch = nlohmann::json::array();
            for (const auto& [name, section] : c.section.items()) {
                patch.push_back({{"op", "add"}, {"path", "/" + name}, {"value", section}});
            }
            std::ofstream(path) << nlohmann::json{{"base", pwr::test::demoMachine()}, {"patch", patch}}.dump();
            m_machine.emplace(path);
        } else {
            m_machine.emplace(derivedModel(c.section));
        }
        ASSERT_TRUE(m_machine->loaded()) << "the os layer leaves the section to the driver";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pwr::test::installService(m_driver, pwr::os::ServiceStartType::Demand,
                                               pwr::test::driverFile(m_driver)))
            << c.said;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("derived.json"), std::string::npos) << said;
    }
}

}  // namespace all_ones_every_test
