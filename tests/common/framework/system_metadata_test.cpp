#include "framework/system_metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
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
    md.startTSC = 11;
    md.stopTSC = 22;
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
    return md;
}

Bytes store(const Metadata& record) {
    pwr::Serializer s;
    EXPECT_EQ(record.serialize(s), 0);
    return s.get_buffer();
}

std::unique_ptr<SystemMetadata> load(const Bytes& bytes) {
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
    const Bytes bytes = store(md);
    auto back = load(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(env.debug().text(), "") << "no warning for a complete record";

    // Written again, the record gives the same bytes: every stored member came back.
    EXPECT_EQ(store(*back), bytes);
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
        ASSERT_NE(load(bytes), nullptr);
        EXPECT_EQ(quiet.debug().text() + quiet.errors().text(), "");
    }
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    auto md = load(bytes);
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
    const Bytes written = store(same);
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
        auto back = load(store(md));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->continuousQuantum, c.readBack)
            << std::hex << c.appVersion << std::dec << " " << c.quantum;
    }
    SystemMetadata older;
    older.appVersion = 0x07E40200;
    SystemMetadata newer;
    newer.appVersion = 0x07E40300;
    EXPECT_EQ(store(newer).size(), store(older).size() + 2);
}

TEST_F(SystemMetadataTest, FirstEntryOfASidWins) {
    ScopedEnvironment env;
    SystemMetadata empty;
    const Bytes rest = store(empty);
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
    auto md = load(bytes);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->sidToUUID.size(), 1u);
    EXPECT_EQ(md->sidToUUID.at(5), "first");
}

TEST_F(SystemMetadataTest, ZeroBaseFrequencyStillReads) {
    ScopedEnvironment env;
    SystemMetadata md;
    md.pvaClockFreqMHz = 10.0f;
    ASSERT_NE(load(store(md)), nullptr);
    EXPECT_TRUE(std::isinf(env.env().getDefaultClockToTSCRatio()));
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

// A stored tree that is damaged makes the record unreadable instead of giving a wrong topology.
TEST_F(SystemMetadataTest, DamagedTopologyFailsTheRecord) {
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    SystemMetadata md;
    md.buildTopology("0 0 0 0 -1 -1", 0);
    Bytes bytes = store(md);
    // The tree ends the record: count, package (id, type), core (id, type, value), thread
    // (id, type), three end markers, then the empty HGS count. Make the thread's type 9.
    const size_t threadType = bytes.size() - 2 - 12 - 4;
    ASSERT_EQ(bytes[threadType], 4);
    bytes[threadType] = 9;
    EXPECT_EQ(load(bytes), nullptr);
    EXPECT_NE(env.debug().text().find("WARNING: CPU topology holds an invalid node"), std::string::npos);
    EXPECT_NE(
        env.debug().text().find("WARNING: ERROR reading CPU topology while deserializing system metadata!"),
        std::string::npos);
}

// Every prefix of a stored record either fails cleanly or, when it ends exactly where one of
// the optional fields begins, reads as the record of an older file.
TEST_F(SystemMetadataTest, EveryPrefixFailsOrReadsAsAnOlderFile) {
    const Bytes bytes = store(makeFullRecord());
    size_t olderFiles = 0;
    for (size_t length = 0; length < bytes.size(); ++length) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        testing::internal::CaptureStderr();
        auto md = load(Bytes(bytes.begin(), bytes.begin() + length));
        testing::internal::GetCapturedStderr();
        if (md != nullptr) {
            ++olderFiles;
            EXPECT_NE(env.debug().text().find("-- older file?!\n"), std::string::npos) << "cut at " << length;
        }
    }
    // One per optional field: 22 fields (the program start and stop times apart) and the
    // two trailing forms of the topology.
    EXPECT_EQ(olderFiles, 24u);
    EXPECT_NE(load(bytes), nullptr);
}

}  // namespace
