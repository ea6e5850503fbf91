#include "framework/system_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/runtime/data_model_test_support.h"
#include "runtime/serializer.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pwr::Metadata;
using pwr::SystemMetadata;
using pwr::test::ScopedEnvironment;
// Reading a record builds CPU entities: every test ends with the data model destroyed.
using SystemMetadataTest = pwr::test::DataModelTest;

constexpr uint32_t kVersion = 0x07E90100;  // 2025.1.0

// A record with every member set, a two-package topology, and empty strings where the
// stored form must keep them empty.
SystemMetadata makeFullRecord() {
    SystemMetadata md;
    md.sidToUUID = {{0, "6a2e7530-4d66-11e4-916c-0800200c9a66"}, {3, "50288369-5da7-4789-950f-32842b910422"}};
    md.fms = {6, 0x9A, 3};
    md.appVersion = kVersion;
    md.driverVersion = 0x00030105;
    md.scuVersion = 17;
    md.platformName = "";
    md.hostName = "";
    md.osName = "Windows 10";
    md.osType = "Client";
    md.osVersion = "10.0.19045";
    md.buildTopology(
        "0 0 0 0x40000001 -1 0 1 0 0 0x40000001 -1 0 2 0 8 0x20000001 -1 1 3 1 0 0x20000001 -1 1", 0);
    md.buildHGSFeedbackMapping("0 1 1 0 2 3");
    md.busFreqMHz = 100.0f;
    md.pvaClockFreqMHz = 10.0f;
    md.lfmFreqMHz = 400.0f;
    md.hfmFreqMHz = 4700.0f;
    md.baseFreqMHz = 2100.0f;
    // 12.5 s at 10 MHz, as the wall clock says.
    md.startTSC = 1'000'000'000;
    md.stopTSC = 1'125'000'000;
    md.startTimeval = 1700000000000000000ULL;
    md.stopTimeval = 1700000012500000000ULL;
    md.pollingIntervalMs = 100;
    md.maxDetail = 1;
    md.commandLine = {"pavrit", "-t", "", "10"};
    md.collectedSamples = 123456789012ULL;
    md.droppedSamples = 7;
    md.lowOverheadMode = 1;
    md.platformSpecifiers = {{"PCH", "41216"}, {"PMT", ""}};
    md.topologyChanges.emplace_back(pv_driver_topology_change{500, 1, 3, 1, 1}, 2);
    md.topologyChanges.emplace_back(pv_driver_topology_change{600, 3, 3, 1, 1}, 2);
    md.hyperVEnabled = 1;
    md.vsmEnabled = 1;
    md.cpuNativeModelIDs = {0x40000001, 0x20000001};
    md.platformID = 6;
    md.edramCap = 1;
    md.iGfxDeviceID = 0x46A6;
    md.driverBuildDate = "";
    md.programStartTimeval = 1699999999000000000ULL;
    md.programStopTimeval = 1700000013000000000ULL;
    md.appBuildDate = "Jan 07 2025";
    md.continuousQuantum = 1500;
    md.clockSyncs.push_back({"5138ffc0-517d-11e5-b970-0800200c9a66", "TSC", 2100.0f, 999,
                             "d3ad8390-29cc-11e6-bdf4-0800200c9a66", "QPC", 10.0f, 55});
    md.hvciEnabled = 1;
    md.nonNumericVersion = "2025.1.0-dev";
    md.buildRef = "";
    md.packageType = "INTERNAL";
    md.vtioEnabled = 1;
    md.userNotes = {"NOTE: a", ""};
    md.sliceStartsLater = true;
    md.sliceStopsEarlier = true;
    return md;
}

Bytes storeSystemRecord(const Metadata& record) {
    pwr::Serializer s;
    EXPECT_EQ(record.serialize(s), 0);
    return s.get_buffer();
}

std::unique_ptr<SystemMetadata> loadSystemMetadata(const Bytes& bytes) {
    pwr::Serializer s(bytes);
    Metadata* record = Metadata::deserialize(s, kVersion);
    if (record == nullptr) {
        return nullptr;
    }
    EXPECT_EQ(record->getType(), Metadata::SYSTEM_METADATA);
    return std::unique_ptr<SystemMetadata>(static_cast<SystemMetadata*>(record));
}

std::string text(const SystemMetadata& md) {
    std::ostringstream os;
    os << md;
    return os.str();
}

std::string topology(const pwr::TopTree& tree) {
    std::vector<const pwr::TNode*> nodes;
    tree.getAllThreads(nodes);
    std::string out;
    for (const pwr::TNode* node : nodes) {
        out += node->getFullyQualifiedName() + "#" + std::to_string(node->getUniqueID()) + " ";
    }
    return out;
}

TEST_F(SystemMetadataTest, Defaults) {
    const SystemMetadata md;
    EXPECT_EQ(md.getType(), Metadata::SYSTEM_METADATA);
    EXPECT_EQ(md.getPluginID(), -1);
    EXPECT_EQ(md.driverBuildDate, "N/A");
    EXPECT_EQ(md.appVersion, 0u);
    EXPECT_EQ(md.getCPUTopology().getNumThreads(), 0u);
}

TEST_F(SystemMetadataTest, FullRecordReadsBackEqual) {
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    const SystemMetadata md = makeFullRecord();
    const Bytes bytes = storeSystemRecord(md);
    auto back = loadSystemMetadata(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(env.debug().text(), "") << "no warning for a complete record";

    // Written again, the record gives the same bytes: every stored member came back.
    EXPECT_EQ(storeSystemRecord(*back), bytes);
    EXPECT_EQ(text(*back), text(md));
    EXPECT_EQ(back->hostName, "");
    EXPECT_EQ(back->platformName, "");
    EXPECT_EQ(back->driverBuildDate, "");
    EXPECT_EQ(back->buildRef, "");
    EXPECT_EQ(back->commandLine, md.commandLine);
    EXPECT_EQ(back->platformSpecifiers, md.platformSpecifiers);
    EXPECT_EQ(back->continuousQuantum, 1500u);
    EXPECT_EQ(back->hvciEnabled, 1);
    EXPECT_EQ(back->vtioEnabled, 1);
    EXPECT_EQ(back->edramCap, 1);
    EXPECT_EQ(back->iGfxDeviceID, 0x46A6u);
    EXPECT_TRUE(back->cpuNativeModelIDs.empty()) << "native ids travel in the tree's core nodes";
    EXPECT_EQ(topology(back->getCPUTopology()), topology(md.getCPUTopology()));
    EXPECT_EQ(topology(back->getCPUTopology()),
              "Package_0/Module_0/Core_0/Thread_0#3 Package_0/Module_0/Core_0/Thread_1#4 "
              "Package_0/Module_1/Core_8/Thread_2#7 Package_1/Module_1/Core_0/Thread_3#11 ");
    EXPECT_EQ(back->getCPUTopology().getHGSMapping(), md.getCPUTopology().getHGSMapping());
    EXPECT_EQ(back->userNotes, md.userNotes);
    EXPECT_TRUE(back->sliceStartsLater);
    EXPECT_TRUE(back->sliceStopsEarlier);

    // Reading sets the default-clock figures of the process.
    EXPECT_FLOAT_EQ(env.env().getDefaultClockMHz(), 10.0f);
    EXPECT_FLOAT_EQ(env.env().getDefaultClockToTSCRatio(), 10.0f / 2100.0f);
}

TEST_F(SystemMetadataTest, CopyOutlivesItsSource) {
    auto source = std::make_unique<SystemMetadata>(makeFullRecord());
    const std::string expected = text(*source) + topology(source->getCPUTopology());
    SystemMetadata copy(*source);
    SystemMetadata assigned;
    assigned = *source;
    source.reset();
    EXPECT_EQ(text(copy) + topology(copy.getCPUTopology()), expected);
    EXPECT_EQ(text(assigned) + topology(assigned.getCPUTopology()), expected);
}

// A record written by a program of 2019, which stored only the fields up to the command line
// and its topology in the older tree form.
TEST_F(SystemMetadataTest, OlderFileReadsWithItsWarning) {
    std::ifstream file(pwr::test::sourceDir() + "/tests/fixtures/metadata/system_metadata_2019.bin",
                       std::ios::binary);
    ASSERT_TRUE(file.is_open());
    const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 234u);

    {
        ScopedEnvironment quiet(PW_LOG_LEVEL_ERROR);
        ASSERT_NE(loadSystemMetadata(bytes), nullptr);
        EXPECT_EQ(quiet.debug().text() + quiet.errors().text(), "");
    }
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    auto md = loadSystemMetadata(bytes);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(env.debug().text(), "WARNING: couldn't extract # produced samples -- older file?!\n");
    EXPECT_EQ(md->appVersion, 0x07E30200u);
    EXPECT_EQ(md->hostName, "oldhost");
    EXPECT_EQ(md->platformName, "PCH=QRALP");
    EXPECT_EQ(md->sidToUUID.at(0), "6a2e7530-4d66-11e4-916c-0800200c9a66");
    EXPECT_FLOAT_EQ(md->baseFreqMHz, 1800.0f);
    EXPECT_EQ(md->stopTimeval, 1600000010000000000ULL);
    EXPECT_EQ(md->commandLine, (std::vector<std::string>{"pavrit", "-t"}));
    EXPECT_EQ(md->driverBuildDate, "N/A");
    EXPECT_EQ(md->collectedSamples, 0u);
    EXPECT_EQ(md->continuousQuantum, 0u);
    EXPECT_EQ(topology(md->getCPUTopology()), "Package_0/Core_0/Thread_0#2 Package_0/Core_0/Thread_1#3 ");

    // The stored form of the fields before the tree slot is still the one written today.
    SystemMetadata same;
    same.sidToUUID = md->sidToUUID;
    same.fms = md->fms;
    same.appVersion = md->appVersion;
    same.driverVersion = md->driverVersion;
    same.platformName = md->platformName;
    same.hostName = md->hostName;
    same.osName = md->osName;
    same.osType = md->osType;
    same.osVersion = md->osVersion;
    const Bytes written = storeSystemRecord(same);
    const size_t treeSlot = 0x73;
    EXPECT_EQ(Bytes(written.begin(), written.begin() + treeSlot),
              Bytes(bytes.begin(), bytes.begin() + treeSlot));
}

TEST_F(SystemMetadataTest, QuantumFormFollowsTheRecordsVersion) {
    struct Case {
        uint32_t appVersion;
        uint32_t quantum;
        uint32_t readBack;
    };
    const Case cases[] = {
        {0x07E40200, 5000, 5000},  // 2020.2.0: uint16 seconds
        {0x07E40200, 5500, 5000},
        {0x07E40300, 5500, 5500},  // 2020.3.0: uint32 milliseconds
    };
    ScopedEnvironment env;
    for (const Case& c : cases) {
        SystemMetadata md;
        md.appVersion = c.appVersion;
        md.continuousQuantum = c.quantum;
        auto back = loadSystemMetadata(storeSystemRecord(md));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->continuousQuantum, c.readBack)
            << std::hex << c.appVersion << std::dec << " " << c.quantum;
    }
    SystemMetadata older;
    older.appVersion = 0x07E40200;
    SystemMetadata newer;
    newer.appVersion = 0x07E40300;
    EXPECT_EQ(storeSystemRecord(newer).size(), storeSystemRecord(older).size() + 2);
}

TEST_F(SystemMetadataTest, FirstEntryOfASidWins) {
    ScopedEnvironment env;
    SystemMetadata empty;
    const Bytes rest = storeSystemRecord(empty);
    Bytes bytes(rest.begin(), rest.begin() + 4);  // the type tag
    pwr::Serializer sids;
    const uint16_t two = 2;
    const int32_t sid = 5;
    sids.write_to(&two, 2);
    sids.write_to(&sid, 4);
    sids.serialize_string("first");
    sids.write_to(&sid, 4);
    sids.serialize_string("second");
    const Bytes& entries = sids.get_buffer();
    bytes.insert(bytes.end(), entries.begin(), entries.end());
    bytes.insert(bytes.end(), rest.begin() + 6, rest.end());
    auto md = loadSystemMetadata(bytes);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->sidToUUID.size(), 1u);
    EXPECT_EQ(md->sidToUUID.at(5), "first");
}

TEST_F(SystemMetadataTest, ZeroBaseFrequencyStillReads) {
    ScopedEnvironment env;
    SystemMetadata md;
    md.pvaClockFreqMHz = 10.0f;
    ASSERT_NE(loadSystemMetadata(storeSystemRecord(md)), nullptr);
    EXPECT_EQ(env.env().getDefaultClockToTSCRatio(), 0.0f) << "not known";
}

// A field that cannot be right is not taken as it stands: a frequency no processor has is not
// known (0; what needs it says so), a wall-clock time of no date of this era or an end time
// before the start time is not known (0), and begin and end timestamps that cannot be the
// collection's are taken from the records. Each finding is one text; a run killed before its
// end (no end timestamp, no end time) is no damage.
TEST_F(SystemMetadataTest, FieldsThatCannotBeRightAreNotTaken) {
    const uint64_t start = 1'000'000'000;
    const uint64_t stop = start + 125'000'000;  // 12.5 s at 10 MHz, as the full record's wall clock
    const struct {
        const char* name;
        std::function<void(SystemMetadata&)> damage;
        std::function<bool(const SystemMetadata&)> taken;
        const char* finding;  // the beginning of the one finding; null: none
        bool span;            // the span is to be taken from the records
    } cases[] = {
        {"base not a number", [](SystemMetadata& md) { md.baseFreqMHz = std::nanf(""); },
         [](const SystemMetadata& md) { return md.baseFreqMHz == 0.0f; }, nullptr, false},
        {"HFM out of range", [](SystemMetadata& md) { md.hfmFreqMHz = 1e9f; },
         [](const SystemMetadata& md) { return md.hfmFreqMHz == 0.0f && md.lfmFreqMHz == 400.0f; }, nullptr, false},
        {"bus negative, LFM 0", [](SystemMetadata& md) { md.busFreqMHz = -100.0f; md.lfmFreqMHz = 0.0f; },
         [](const SystemMetadata& md) { return md.busFreqMHz == 0.0f && md.lfmFreqMHz == 0.0f; }, nullptr, false},
        {"base below LFM", [](SystemMetadata& md) { md.baseFreqMHz = 1.0f; },
         [](const SystemMetadata& md) { return md.baseFreqMHz == 0.0f && md.lfmFreqMHz == 400.0f; }, nullptr, false},
        {"base above HFM", [](SystemMetadata& md) { md.baseFreqMHz = 9000.0f; },
         [](const SystemMetadata& md) { return md.baseFreqMHz == 0.0f && md.hfmFreqMHz == 4700.0f; }, nullptr, false},
        {"base at LFM, HFM unknown", [](SystemMetadata& md) { md.baseFreqMHz = 400.0f; md.hfmFreqMHz = 0.0f; },
         [](const SystemMetadata& md) { return md.baseFreqMHz == 400.0f; }, nullptr, false},
        {"start time all ones", [](SystemMetadata& md) { md.startTimeval = UINT64_MAX; },
         [](const SystemMetadata& md) { return md.startTimeval == 0 && md.stopTimeval != 0; },
         "the collection start time of the result (18446744073709551615 ns since 1970) is no date of this era",
         false},
        {"end time before start time", [](SystemMetadata& md) { md.stopTimeval = md.startTimeval - 1; },
         [](const SystemMetadata& md) { return md.startTimeval == 0 && md.stopTimeval == 0; },
         "the collection end time of the result (1699999999999999999 ns since 1970) is before its start time", false},
        {"end 0 though ended", [](SystemMetadata& md) { md.stopTSC = 0; }, nullptr,
         "the collection end timestamp of the result (0) is 0, though the collection ended", true},
        {"end before begin", [&](SystemMetadata& md) { md.startTSC = stop; md.stopTSC = start; }, nullptr,
         "the collection end timestamp of the result (1000000000) is not after its begin timestamp (1125000000)",
         true},
        {"end all ones", [](SystemMetadata& md) { md.stopTSC = UINT64_MAX; }, nullptr,
         "the collection end timestamp of the result (18446744073709551615) lies ", true},
        {"begin 0", [](SystemMetadata& md) { md.startTSC = 0; }, nullptr,
         "the collection end timestamp of the result (1125000000) lies 112.5 s after its begin timestamp (0)", true},
        {"begin 5 s early", [&](SystemMetadata& md) { md.startTSC = start - 50'000'000; }, nullptr,
         "the collection end timestamp of the result (1125000000) lies 17.5 s after its begin timestamp (950000000)",
         true},
        // The spans may differ by a poll (100 ms here) and 50 ms for the collectors' threads to start.
        {"span a poll and 50 ms past the wall clock", [&](SystemMetadata& md) { md.stopTSC = stop + 1'500'000; },
         nullptr, nullptr, false},
        {"span past the wall clock by more than that",
         [&](SystemMetadata& md) { md.stopTSC = stop + 1'500'001; }, nullptr,
         "the collection end timestamp of the result (1126500001) lies 12.65 s after", true},
        {"span a poll and 50 ms short of the wall clock",
         [&](SystemMetadata& md) { md.startTSC = start + 1'500'000; }, nullptr, nullptr, false},
        {"begin later by more than that", [&](SystemMetadata& md) { md.startTSC = start + 1'500'001; }, nullptr,
         "the collection end timestamp of the result (1125000000) lies only 12.35 s after its begin timestamp "
         "(1001500001), though the collection's wall-clock times span 12.5 s",
         true},
        // At a poll of 1 ms, the threads' start (20 ms on a busy machine) is no damage; 60 ms more is.
        {"1 ms polls, threads started 20 ms after the wall clock",
         [&](SystemMetadata& md) {
             md.pollingIntervalMs = 1;
             md.startTSC = start + 200'000;
         },
         nullptr, nullptr, false},
        {"1 ms polls, begin 60 ms late",
         [&](SystemMetadata& md) {
             md.pollingIntervalMs = 1;
             md.startTSC = start + 600'000;
         },
         nullptr, "the collection end timestamp of the result (1125000000) lies only 12.44 s after", true},
        {"end 5 s early", [&](SystemMetadata& md) { md.stopTSC = stop - 50'000'000; }, nullptr,
         "the collection end timestamp of the result (1075000000) lies only 7.5 s after", true},
        {"killed: no end", [](SystemMetadata& md) { md.stopTSC = 0; md.stopTimeval = 0; },
         [](const SystemMetadata& md) { return md.startTSC == 1'000'000'000 && md.stopTSC == 0; }, nullptr, false},
    };
    for (const auto& c : cases) {
        ScopedEnvironment env;
        SystemMetadata md = makeFullRecord();
        md.startTSC = start;
        md.stopTSC = stop;
        c.damage(md);
        auto back = loadSystemMetadata(storeSystemRecord(md));
        ASSERT_NE(back, nullptr) << c.name;
        if (c.taken) {
            EXPECT_TRUE(c.taken(*back)) << c.name;
        }
        ASSERT_EQ(back->readDamage.size(), c.finding != nullptr ? 1u : 0u) << c.name;
        if (c.finding != nullptr) {
            EXPECT_EQ(back->readDamage.front().rfind(c.finding, 0), 0u) << c.name << ": " << back->readDamage.front();
        }
        EXPECT_EQ(back->spanFromRecords, c.span) << c.name;
        if (c.span) {
            // Every record is read until the span is known.
            EXPECT_EQ(back->startTSC, 0u) << c.name;
            EXPECT_EQ(back->stopTSC, UINT64_MAX) << c.name;
        }
    }
}

// The span of a collection whose timestamps could not be taken: the stored begin or end that,
// with the wall-clock span, covers the records, else the records' own span.
TEST_F(SystemMetadataTest, ASpanIsTakenFromWhatAgreesWithTheRecords) {
    const uint64_t start = 1'000'000'000;
    const uint64_t stop = start + 125'000'000;  // the full record's 12.5 s at 10 MHz
    const uint64_t first = start + 1000;
    const uint64_t last = stop - 1000;
    const struct {
        const char* name;
        uint64_t storedStart;
        uint64_t storedStop;
        bool records;
        uint64_t takenStart;
        uint64_t takenStop;
        const char* from;
    } cases[] = {
        {"end all ones", start, UINT64_MAX, true, start, stop, "its begin timestamp and its wall-clock span"},
        {"end 0", start, 0, true, start, stop, "its begin timestamp and its wall-clock span"},
        {"begin all ones", UINT64_MAX, stop, true, start, stop, "its end timestamp and its wall-clock span"},
        {"begin 0", 0, stop, true, start, stop, "its end timestamp and its wall-clock span"},
        {"swapped", stop, start, true, first, last, "its first and last records"},
        {"no records", stop, start, false, stop, stop, nullptr},
    };
    for (const auto& c : cases) {
        ScopedEnvironment env;
        SystemMetadata md = makeFullRecord();
        md.startTSC = c.storedStart;
        md.stopTSC = c.storedStop;
        auto back = loadSystemMetadata(storeSystemRecord(md));
        ASSERT_NE(back, nullptr) << c.name;
        ASSERT_TRUE(back->spanFromRecords) << c.name;
        back->takeSpanOfRecords(c.records, first, last);
        EXPECT_FALSE(back->spanFromRecords) << c.name;
        EXPECT_EQ(back->startTSC, c.takenStart) << c.name;
        EXPECT_EQ(back->stopTSC, c.takenStop) << c.name;
        ASSERT_EQ(back->readDamage.size(), 1u) << c.name;
        const std::string expected = c.from != nullptr ? ": the collection is taken to span from " +
                                                             std::to_string(c.takenStart) + " to " +
                                                             std::to_string(c.takenStop) + ", from " + c.from
                                                       : ": the result holds no records to take its span from";
        const std::string& finding = back->readDamage.front();
        EXPECT_EQ(finding.substr(finding.size() - std::min(finding.size(), expected.size())), expected) << c.name;
    }
}

// The clock frequencies a stored result may have: not 0, not a number, not infinite, and not
// 10 MHz or 2,803.2 MHz with the high bit of the exponent flipped either way.
TEST(ClockFrequencyTest, OnlyFrequenciesAMachineHasArePlausible) {
    const auto flipped = [](float megahertz) {
        uint32_t bits = 0;
        std::memcpy(&bits, &megahertz, sizeof(bits));
        bits ^= 1u << 30;
        std::memcpy(&megahertz, &bits, sizeof(bits));
        return megahertz;
    };
    const struct {
        float megahertz;
        bool plausible;
    } cases[] = {
        {10.0f, true},   {1.0f, true},      {20000.0f, true},        {2803.2f, true},
        {0.0f, false},   {std::nanf(""), false}, {INFINITY, false},  {-2803.2f, false},
        {0.5f, false},   {20001.0f, false}, {flipped(10.0f), false}, {flipped(2803.2f), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pwr::clockFrequencyPlausible(c.megahertz), c.plausible) << c.megahertz;
    }
}

TEST_F(SystemMetadataTest, TimevalTextAndDuration) {
    struct Case {
        uint64_t nanoseconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "N/A"},
        {1000000000000000000ULL, "2001-09-09 01:46:40 GMT"},
        {999999999ULL, "1970-01-01 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SystemMetadata::formatTimevalAsString(c.nanoseconds), c.text);
    }
    SystemMetadata md;
    md.startTimeval = 1000000000ULL;
    md.stopTimeval = 3500000000ULL;
    md.programStartTimeval = 1000000000000000000ULL;
    EXPECT_DOUBLE_EQ(md.getCollectionDurationSec(), 2.5);
    EXPECT_EQ(md.getCollectionStartTime(), "1970-01-01 00:00:01 GMT");
    EXPECT_EQ(md.getProgramStartTime(), "2001-09-09 01:46:40 GMT");
}

// A stored tree with a damaged node keeps the nodes read before it; the record reads, and
// nothing after the tree is read.
TEST_F(SystemMetadataTest, DamagedTopologyKeepsWhatWasRead) {
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    SystemMetadata md;
    md.buildTopology("0 0 0 0 -1 -1", 0);
    md.buildHGSFeedbackMapping("1 2");
    Bytes bytes = storeSystemRecord(md);
    // The tree ends the record before the mapping (count and one pair), the notes' count and
    // the slice byte: count, package (id, type), core (id, type, value), thread (id, type),
    // three end markers. Make the thread's type 9.
    const size_t threadType = bytes.size() - 1 - 2 - 6 - 12 - 4;
    ASSERT_EQ(bytes[threadType], 4);
    bytes[threadType] = 9;
    auto back = loadSystemMetadata(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getCPUTopology().getNumCores(), 1u);
    EXPECT_EQ(back->getCPUTopology().getNumThreads(), 0u);
    EXPECT_TRUE(back->getCPUTopology().getHGSMapping().empty()) << "the mapping's bytes were never reached";
    EXPECT_EQ(env.debug().text(),
              "WARNING: CPU topology holds an invalid node (id 0, type 9, level 3) -- damaged file?!\n");
}

size_t commonPrefix(const Bytes& a, const Bytes& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) {
        ++n;
    }
    return n;
}

// The names of the threads with their unique ids, in index order.
std::vector<std::string> threads(const pwr::TopTree& tree) {
    std::vector<const pwr::TNode*> nodes;
    tree.getAllThreads(nodes);
    std::vector<std::string> out;
    for (const pwr::TNode* node : nodes) {
        out.push_back(node->getFullyQualifiedName() + "#" + std::to_string(node->getUniqueID()));
    }
    return out;
}

// A record cut anywhere after its command line reads, and keeps every field that was stored
// whole before the cut.
TEST_F(SystemMetadataTest, EveryCutOfTheOptionalPartReads) {
    SystemMetadata md = makeFullRecord();
    md.platformSpecifiers.clear();
    md.topologyChanges.clear();
    md.clockSyncs.clear();
    md.driverBuildDate = "Dec 01 2024";
    md.buildRef = "4f2a9c1";
    md.cpuTopology = pwr::TopTree();
    md.buildTopology(
        "0 0 0 0x40000001 -1 0 1 0 0 0x40000001 -1 0 2 0 8 0x20000001 -1 1 3 0 8 0x20000001 -1 1", 0);
    md.buildHGSFeedbackMapping("0 1 1 0");
    const Bytes bytes = storeSystemRecord(md);
    const std::vector<std::string> allThreads = threads(md.getCPUTopology());
    ASSERT_EQ(allThreads.size(), 4u);

    // The optional part begins with the number of samples produced.
    const uint8_t* samples = reinterpret_cast<const uint8_t*>(&md.collectedSamples);
    const auto found =
        std::search(bytes.begin(), bytes.end(), samples, samples + sizeof(md.collectedSamples));
    ASSERT_NE(found, bytes.end());
    const size_t optionalStart = static_cast<size_t>(found - bytes.begin());
    // No stored unit of the optional part (a field, a node record, a mapping pair with its
    // count) is longer than its longest string, "2025.1.0-dev" with its length.
    const size_t longestUnit = 2 + md.nonNumericVersion.size();

    size_t keptThreads = 0;
    for (size_t length = optionalStart; length < bytes.size(); ++length) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        auto cut = loadSystemMetadata(Bytes(bytes.begin(), bytes.begin() + length));
        ASSERT_NE(cut, nullptr) << "cut at " << length;
        // Written again, the record agrees with the stored one up to the unit that was cut.
        EXPECT_GE(commonPrefix(storeSystemRecord(*cut), bytes) + longestUnit, length) << "cut at " << length;
        // The threads kept come first in the stored tree, and are never lost again.
        const std::vector<std::string> kept = threads(cut->getCPUTopology());
        ASSERT_LE(kept.size(), allThreads.size());
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), allThreads.begin())) << "cut at " << length;
        EXPECT_GE(kept.size(), keptThreads) << "cut at " << length;
        keptThreads = kept.size();
    }
    {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        auto cut = loadSystemMetadata(Bytes(bytes.begin(), bytes.begin() + optionalStart));
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(env.debug().text(), "WARNING: couldn't extract # produced samples -- older file?!\n");
        EXPECT_EQ(cut->driverBuildDate, "N/A");
        EXPECT_EQ(cut->getCPUTopology().getNumThreads(), 0u);
    }
    // Cut inside the last pair of the mapping, which the notes, the slice byte and (of a slice
    // that starts later) its collection's begin follow.
    constexpr long kSliceBytes = 1 + 8;
    std::size_t notesBytes = 2;
    for (const std::string& note : md.userNotes) {
        notesBytes += 2 + note.size();
    }
    auto last = loadSystemMetadata(Bytes(bytes.begin(), bytes.end() - static_cast<long>(notesBytes) - kSliceBytes - 1));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(threads(last->getCPUTopology()), allThreads);
    EXPECT_EQ(last->getCPUTopology().getHGSMapping(), (std::map<uint16_t, uint16_t>{{0, 1}}));
    EXPECT_EQ(last->vtioEnabled, 1);
    EXPECT_EQ(last->packageType, "INTERNAL");
    EXPECT_TRUE(last->userNotes.empty());
    // Cut inside the last note: the notes before it are kept.
    auto lastNote = loadSystemMetadata(Bytes(bytes.begin(), bytes.end() - kSliceBytes - 1));
    ASSERT_NE(lastNote, nullptr);
    EXPECT_EQ(lastNote->getCPUTopology().getHGSMapping(), md.getCPUTopology().getHGSMapping());
    EXPECT_EQ(lastNote->userNotes, std::vector<std::string>{"NOTE: a"});
    EXPECT_FALSE(lastNote->sliceStartsLater);
}

// A result stored before slices were kept is a whole collection, read without a warning; the
// two bounds of a slice are kept apart.
TEST_F(SystemMetadataTest, ASliceIsKeptAndAnOlderRecordIsWhole) {
    const struct {
        const char* name;
        bool startsLater;
        bool stopsEarlier;
    } cases[] = {{"whole", false, false}, {"later start", true, false}, {"earlier stop", false, true}, {"both", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemMetadata md = makeFullRecord();
        md.sliceStartsLater = c.startsLater;
        md.sliceStopsEarlier = c.stopsEarlier;
        md.sliceCollectionBeginTSC = md.startTSC - 1000;
        auto back = loadSystemMetadata(storeSystemRecord(md));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->sliceStartsLater, c.startsLater);
        EXPECT_EQ(back->sliceStopsEarlier, c.stopsEarlier);
        // A slice that starts later keeps its collection's begin, where first intervals reach.
        EXPECT_EQ(back->collectionBegin(), c.startsLater ? md.startTSC - 1000 : md.startTSC);
    }
    const Bytes bytes = storeSystemRecord(makeFullRecord());
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // Without the slice byte and the collection's begin after it.
    auto older = loadSystemMetadata(Bytes(bytes.begin(), bytes.end() - 1 - 8));
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(env.debug().text(), "");
    EXPECT_FALSE(older->sliceStartsLater);
    EXPECT_FALSE(older->sliceStopsEarlier);
    EXPECT_EQ(older->userNotes, makeFullRecord().userNotes);
}

// The notes a collection queued are kept within bounds that let the record fit the info
// log's event, and a later reader learns how many were left out.
TEST_F(SystemMetadataTest, UserNotesStayWithinTheirBounds) {
    const std::string longNote = "WARNING: " + std::string(SystemMetadata::kUserNoteBytes + 100, 'x');
    const struct {
        const char* name;
        std::deque<std::string> notes;
        std::vector<std::string> kept;
    } cases[] = {
        {"none", {}, {}},
        {"a few, in order", {"WARNING: EDRAM is not present on this system", "NOTE: b", "NOTE: b"},
         {"WARNING: EDRAM is not present on this system", "NOTE: b", "NOTE: b"}},
        {"one too long", {longNote},
         {longNote.substr(0, SystemMetadata::kUserNoteBytes) + "...[" + std::to_string(longNote.size()) +
          " bytes, shortened]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemMetadata md;
        md.setUserNotes(c.notes);
        EXPECT_EQ(md.userNotes, c.kept);
    }

    // More notes than the record keeps: the first ones, then how many more there were.
    std::deque<std::string> many;
    for (std::size_t i = 0; i < 4 * SystemMetadata::kUserNotes; ++i) {
        many.push_back("NOTE: " + std::to_string(i));
    }
    SystemMetadata md = makeFullRecord();
    md.setUserNotes(many);
    ASSERT_EQ(md.userNotes.size(), SystemMetadata::kUserNotes);
    EXPECT_EQ(md.userNotes.front(), "NOTE: 0");
    EXPECT_EQ(md.userNotes[SystemMetadata::kUserNotes - 2], "NOTE: " + std::to_string(SystemMetadata::kUserNotes - 2));
    EXPECT_EQ(md.userNotes.back(), "WARNING: " + std::to_string(3 * SystemMetadata::kUserNotes + 1) +
                                       " more notes of the collection are not kept in its result");

    // Long notes are bounded by their bytes together; the record still fits an info event.
    md.setUserNotes(std::deque<std::string>(200, longNote));
    ASSERT_LT(md.userNotes.size(), 200u);
    EXPECT_EQ(md.userNotes.back(), "WARNING: " + std::to_string(200 - (md.userNotes.size() - 1)) +
                                       " more notes of the collection are not kept in its result");
    const Bytes bytes = storeSystemRecord(md);
    EXPECT_LT(bytes.size(), 65531u);
    auto back = loadSystemMetadata(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->userNotes, md.userNotes);
}

// Every prefix shorter than the mandatory part fails quietly; a longer one fails only when it
// ends inside an entry of one of the optional lists.
TEST_F(SystemMetadataTest, EveryPrefixReadsUnlessItCutsAListEntry) {
    const SystemMetadata md = makeFullRecord();
    const Bytes bytes = storeSystemRecord(md);
    const uint8_t* samples = reinterpret_cast<const uint8_t*>(&md.collectedSamples);
    const size_t optionalStart = static_cast<size_t>(
        std::search(bytes.begin(), bytes.end(), samples, samples + sizeof(md.collectedSamples)) -
        bytes.begin());
    ASSERT_LT(optionalStart, bytes.size());

    // The bytes of the list entries: a cut inside them, or right after their count, fails.
    size_t entryBytes = pwr::TopologyChange::kStoredSize * md.topologyChanges.size();
    for (const auto& pair : md.platformSpecifiers) {
        entryBytes += 2 + pair.first.size() + 2 + pair.second.size();
    }
    for (const pwr::PVClockSync& sync : md.clockSyncs) {
        entryBytes += 2 + sync.clockUUID.size() + 2 + sync.clockName.size() + 4 + 8 + 2 +
                      sync.defaultClockUUID.size() + 2 + sync.defaultClockName.size() + 4 + 8;
    }

    size_t failedAfterTheMandatoryPart = 0;
    for (size_t length = 0; length < bytes.size(); ++length) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        testing::internal::CaptureStderr();
        auto cut = loadSystemMetadata(Bytes(bytes.begin(), bytes.begin() + length));
        testing::internal::GetCapturedStderr();
        if (length < optionalStart) {
            EXPECT_EQ(cut, nullptr) << "cut at " << length;
            EXPECT_EQ(env.debug().text(), "") << "cut at " << length;
        } else if (cut == nullptr) {
            ++failedAfterTheMandatoryPart;
        }
    }
    EXPECT_EQ(failedAfterTheMandatoryPart, entryBytes);
    EXPECT_NE(loadSystemMetadata(bytes), nullptr);
}

}  // namespace
