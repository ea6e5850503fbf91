// The PCIe link plug-in: its set-up on a small machine with the demo's topology, the metadata
// read back, the link-state and LTR reports fed with samples, and the static tables.
#include "plugins/platform/link/pcie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "hw_operations/register_operations.h"
#include "pci_devices/pci_device_list.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/link_test_support.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "plugins/platform/link/pcie_device_registry.h"
#include "plugins/platform/link/pcie_lpm_report.h"
#include "plugins/platform/link/pcie_ltr_report.h"
#include "plugins/platform/link/pcie_report_common.h"
#include "plugins/platform/link/pcie_test_machine.h"

namespace {

using pwr::test::addresses;
using pwr::test::deleteAll;
using pwr::test::driverMessage;
using pwr::test::names;
using pwr::test::record;
using pwr::test::valueOf;
using pwr::test::PciTestHardware;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Row = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr int kSid = 7;
constexpr const char* kPort0 = "PCI Express Root Port(0:28:0) - Standard NVM Express Controller(1:0:0)";
constexpr const char* kPort4 = "PCI Express Root Port(0:28:4) - Unknown End Point name(2:0:0)";
constexpr const char* kGbe = "Ethernet Connection(0:31:6)";

// The configuration of the demo: the GbE location, the link registers and the CLKREQ fields.
const pwr::OptionPairs kLpmOptions = {
    {"PCIE-LPM_GBE-BUS", "0"},
    {"PCIE-LPM_GBE-DEV", "31"},
    {"PCIE-LPM_GBE-FUNC", "6"},
    {"PCIE-LPM_DMI-CAP_MMIO", "3072"},
    {"PCIE-LPM_DMI-STS_MMIO", "2"},
    {"PCIE-LPM_DRCRM1_MMIO", "1028323"},
    {"PCIE-LPM_DMI-CAP-START-BIT", "10"},
    {"PCIE-LPM_DMI-STS-START-BIT", "0"},
    {"DRCRM1-PORT_RP1", "0"},
    {"DRCRM1-PORT_RP2", "5"},
    {"DRCRM1-PORT_RP3", "10"},
    {"DRCRM1-PORT_RP4", "15"},
    {"PCIE-LPM_BIT-SHIFT", "0x1F"},
    {"PCIE-LPM_MAX-CLKREQ", "17"},
};
const pwr::OptionPairs kLtrOptions = {{"PCIE-LTR_GBE-BUS", "0"}, {"PCIE-LTR_GBE-DEV", "31"}, {"PCIE-LTR_GBE-FUNC", "6"}};

class PcieTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        stream.recordStaticTables = true;
        plugin.setSID(kSid);
        pwr::test::pcie::demoLikeMachine(hw);
        hw.setConfig(0, 31, 6, 0x10, 0xFE060000);
        for (const auto& [bus, device, function, name] :
             std::vector<std::tuple<int, int, int, std::string>>{{0, 28, 0, "PCI Express Root Port"},
                                                                 {0, 28, 4, "PCI Express Root Port"},
                                                                 {1, 0, 0, "Standard NVM Express Controller"},
                                                                 {0, 31, 6, "Ethernet Connection"}}) {
            PCIDeviceNode node;
            node.busNumber = static_cast<uint16_t>(bus);
            node.deviceNumber = static_cast<uint16_t>(device);
            node.functionNumber = static_cast<uint16_t>(function);
            node.deviceName = name;
            getPCIDeviceList().push_back(node);
        }
        plugin.beginRun(pwr::RunPhase::kCollection);
    }
    void TearDown() override {
        deleteAll(messages);
        deleteAll(saved);
        getPCIDeviceList().clear();
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        MetricTest::TearDown();
    }

    int setUpFeature(const std::string& feature, const pwr::OptionPairs& options) {
        return plugin.initializeCollection(messages, saved, feature, options, metadata);
    }
    // Collects both features, then starts a post-processing of what the set-up saved.
    void collectAndReadBack() {
        ASSERT_EQ(setUpFeature("pcie-lpm", kLpmOptions), 0);
        ASSERT_EQ(setUpFeature("pcie-ltr", kLtrOptions), 0);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        for (const pwr::Metadata* m : saved) {
            ASSERT_EQ(plugin.processMetadata(m), 0);
        }
        ASSERT_EQ(plugin.processMetadata(std::make_unique<pwr::MsgMetadata>(kSid, 9, 0).get()), 0);
        ASSERT_EQ(plugin.processMetadata(std::make_unique<pwr::MsgMetadata>(kSid, 1, 0).get()), 0);
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    int sample(uint64_t tsc, uint8_t metricId, uint8_t msgId, const std::vector<uint32_t>& words) {
        auto message = driverMessage(tsc, {kSid, metricId, msgId, 0}, wordPayload(words));
        return plugin.process(metadata, &message->record);
    }

    PciTestHardware hw;
    PCIe plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> saved;
};

TEST_F(PcieTest, SetUpDiscoversOnceAndBuildsEachFeaturesReads) {
    ASSERT_EQ(setUpFeature("pcie-lpm", kLpmOptions), 0);
    ASSERT_EQ(names(messages), (std::vector<std::string>{"PCIE_LPM_READ", "GBE_READ"}));
    const uint64_t port0 = PciTestHardware::config(0, 28, 0);
    const uint64_t port4 = PciTestHardware::config(0, 28, 4);
    EXPECT_EQ(addresses(*messages[0]), (std::vector<uint64_t>{port0 + 0x328, port0 + 0x50, port4 + 0x328, port4 + 0x50}));
    EXPECT_EQ(messages[0]->getMetricID(), 9);
    EXPECT_EQ(messages[1]->getMsgID(), 1);
    // The GBE operation is marked and written once at set-up.
    ASSERT_EQ(messages[1]->getOperations().size(), 1u);
    EXPECT_TRUE(static_cast<const MMIOOperation*>(messages[1]->getOperations()[0])->isGbe());
    EXPECT_EQ(hw.writes.back(), (std::pair<uint64_t, uint32_t>{0xFE060034, 0x250000}));
    ASSERT_NE(record(saved, kPcieDeviceNames), nullptr);
    EXPECT_EQ(valueOf(*record(saved, kPcieDeviceNames), "0:31:6"), "Ethernet Connection");
    EXPECT_EQ(valueOf(*record(saved, kPcieReportEnabled), "REPORT-ENABLED"), "9");

    ASSERT_EQ(setUpFeature("pcie-ltr", kLtrOptions), 0);
    ASSERT_EQ(names(messages), (std::vector<std::string>{"PCIE_LPM_READ", "GBE_READ", "PCIE_LTR_READ"}));
    EXPECT_EQ(addresses(*messages[2]), (std::vector<uint64_t>{port0 + 0xE4, port0 + 0xE8, port4 + 0xE4, port4 + 0xE8}));
    EXPECT_EQ(record(saved, kPcieDeviceNames, 1), nullptr) << "the names are saved once per collection";
    // The second set-up's lists: the two root ports (0:31.0 was invalid), the GbE function and
    // the byte counts of one sample of each message.
    const pwr::MetricMetadata* lists = record(saved, kPcieDeviceLists, 1);
    ASSERT_NE(lists, nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, value] : lists->getValues()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"DEV-LIST", "DEV-LIST", "TOTAL-READS-LPM", "TOTAL-READS-LTR", "GBE-LIST",
                                              "BIT-SHIFT", "MAX-CLKREQ", "DMI-CAP-VAL", "DMI-STS-VAL",
                                              "DMI-CAP-START-BIT", "DMI-STS-START-BIT"}));
    EXPECT_EQ(valueOf(*lists, "TOTAL-READS-LPM"), "16");
    EXPECT_EQ(valueOf(*lists, "TOTAL-READS-LTR"), "16");
    EXPECT_EQ(valueOf(*lists, "DMI-CAP-VAL"), "3072");
    EXPECT_EQ(valueOf(*lists, "DMI-CAP-START-BIT"), "10");
    const pwr::MetricMetadata* bits = record(saved, kPciePortBitMap, 1);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits->getValues(), (pwr::MetadataValues{{"DRCRM1", "0"}, {"DRCRM1", "5"}, {"DRCRM1", "10"},
                                                      {"DRCRM1", "15"}}));
    EXPECT_EQ(record(saved, kPcieMmioRegisters, 1)->getValues(), (pwr::MetadataValues{{"DRCRM1", "1028323"}}));
}

// Both option capabilities share one pair of messages: the second returns 2 without any; the
// counts stay those of one message.
TEST_F(PcieTest, OptionMessagesAreBuiltOncePerCollection) {
    ASSERT_EQ(setUpFeature("connected-standby", kLpmOptions), 0);
    ASSERT_EQ(names(messages), (std::vector<std::string>{"PCIE_CS_LPM_READ", "PCIE_CS_LTR_READ"}));
    EXPECT_EQ(messages[0]->getMsgID(), 2);
    EXPECT_EQ(messages[0]->getTracepointNames().count("CS-IR-SEPARATE"), 1u);
    EXPECT_EQ(setUpFeature("connected-standby", kLtrOptions), 2);
    EXPECT_EQ(setUpFeature("enable-pvtrace", kLtrOptions), 2);
    EXPECT_EQ(messages.size(), 2u);
    ASSERT_EQ(setUpFeature("pcie-lpm", kLpmOptions), 0);
    EXPECT_EQ(plugin.totalReadsLpm(), 16);
    EXPECT_EQ(plugin.totalReadsLtr(), 16);
}

TEST_F(PcieTest, WithoutRootPortsTheFeatureIsRefused) {
    hw.dwords.clear();
    pwr::test::pcie::demoLikeMachine(hw);
    for (const uint32_t function : {0u, 4u}) {
        hw.dwords.erase(PciTestHardware::config(0, 28, function));
    }
    EXPECT_EQ(setUpFeature("pcie-lpm", kLpmOptions), 1);
    EXPECT_NE(environment->debug().text().find("WARNING: No pcie devices found on this system"), std::string::npos);
    const auto& queued = environment->env().getQueuedMessages();
    EXPECT_NE(std::find(queued.begin(), queued.end(), "WARNING: No pcie devices found on this system"), queued.end());
    EXPECT_EQ(setUpFeature("connected-standby", kLpmOptions), 2);
    EXPECT_TRUE(messages.empty());
}

// The register and bit-map names of the link-power keys.
TEST_F(PcieTest, LinkPowerKeyNames) {
    const pwr::OptionPairs options = {{"PCIE-LPM_GDRCREM", "12"},        {"PCIE-LPM_DRCRM3-GBE_X", "4"},
                                      {"PCIE-LPM_IGNORE-PORT", "2"},     {"PCIE-LPM_GBE-CLKREQ-ENA", "9"},
                                      {"PCIE-LPM_GDRCREM_MMIO", "0x200"}, {"OTHER-PORT", "3"}};
    ASSERT_EQ(setUpFeature("pcie-lpm", options), 0);
    EXPECT_EQ(record(saved, kPcieGbeBitMap)->getValues(), (pwr::MetadataValues{{"DRCRM3", "4"}, {"GDRCREM", "12"}}));
    EXPECT_EQ(record(saved, kPciePortBitMap)->getValues(), (pwr::MetadataValues{{"IGNORE", "2"}, {"OTHER", "3"}}));
    EXPECT_EQ(record(saved, kPcieMmioRegisters)->getValues(), (pwr::MetadataValues{{"GDRCREM", "512"}}));
    EXPECT_EQ(valueOf(*record(saved, kPcieDeviceLists), "GBE-CLKREQ-ENA"), "9");
    EXPECT_EQ(valueOf(*record(saved, kPcieDeviceLists), "IGNORE-PORT"), "<missing>");
}

TEST_F(PcieTest, MetadataIsReadBackIntoTheRegistry) {
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    PCIeDeviceRecord a, b;
    a.m_RpDevice = 28;
    b.m_RpDevice = 29;
    std::ostringstream textA, textB;
    writePCIeDeviceRecord(a, textA);
    writePCIeDeviceRecord(b, textB);
    // A later device-list record replaces the lists.
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 1, {{"DEV-LIST", textA.str()}, {"DEV-LIST", textB.str()}}).get()), 0);
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 1, {{"DEV-LIST", textB.str()}, {"MAX-CLKREQ", "0x11"}}).get()), 0);
    const PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    ASSERT_EQ(registry.deviceList.size(), 1u);
    EXPECT_EQ(registry.deviceList[0].m_RpDevice, 29);
    EXPECT_EQ(registry.maxClkreq, 17u);
    // Repeated names build a list; a register's first value stays in the registry.
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 4, {{"A", "3"}, {"A", "0x7"}}).get()), 0);
    EXPECT_EQ(registry.portBitMap.at("A"), (std::vector<uint64_t>{3, 7}));
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 3, {{"R", "1"}}).get()), 0);
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 3, {{"R", "2"}}).get()), 0);
    EXPECT_EQ(registry.mmioRegisters.at("R"), 1u);
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 0, {{"0:28:0", "Port"}}).get()), 0);
    EXPECT_EQ(g_pcieDeviceNames.at("0:28:0"), "Port");
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 2, {{"REPORT-ENABLED", "5"}}).get()), 0);
    // Refusals.
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 1, {{"DEV-LIST", textA.str()}, {"BOGUS", "1"}}).get()), 1);
    EXPECT_TRUE(registry.deviceList.empty());
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 2, {{"OTHER", "9"}}).get()), 1);
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kSid, 6, {}).get()), 1);
    EXPECT_EQ(plugin.processMetadata(std::make_unique<pwr::MsgMetadata>(kSid, 3, 0).get()), 1);
    EXPECT_EQ(plugin.processMetadata(nullptr), 1);
    // A new post-processing starts from an empty registry.
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    EXPECT_TRUE(registry.portBitMap.empty());
    EXPECT_TRUE(g_pcieDeviceNames.empty());
}

// The demo's samples: 0:28.0 in L0, L1.2, L1.2, L1.1 and L0s, link active in four of five;
// 0:28.4 down; the GbE controller in L0 and L1.
TEST_F(PcieTest, LinkStateReport) {
    collectAndReadBack();
    const uint32_t states[] = {0x00380000, 0x3F180000, 0x3F180000, 0x3D180000, 0x00400000};
    const uint32_t active[] = {1u << 29, 1u << 29, 0, 1u << 29, 1u << 29};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sample(1000 * (i + 1), 9, 0, {states[i], active[i], 0, 0}), 0);
    }
    EXPECT_EQ(sample(1500, 9, 1, {0x14}), 0);
    EXPECT_EQ(sample(2500, 9, 1, {0x13}), 0);
    EXPECT_EQ(sample(3500, 9, 1, {0}), 0);
    // A sample of the wrong length is dropped.
    EXPECT_EQ(sample(6000, 9, 0, {0, 0, 0}), 1);
    ASSERT_EQ(plugin.finalizeReports(), 0);

    const std::vector<std::string> port0 = stream.elementsStartingWith(kPort0);
    ASSERT_EQ(port0.size(), 10u);
    EXPECT_NE(port0[0].find("L0"), std::string::npos) << port0[0];
    EXPECT_NE(port0[2].find("L1.2"), std::string::npos) << port0[2];
    EXPECT_NE(port0[5].find("Inactive"), std::string::npos) << port0[5];
    EXPECT_NE(port0[8].find("L0s"), std::string::npos) << port0[8];
    const std::vector<std::string> port4 = stream.elementsStartingWith(kPort4);
    ASSERT_EQ(port4.size(), 10u);
    EXPECT_NE(port4[0].find("Down"), std::string::npos) << port4[0];
    const std::vector<std::string> gbe = stream.elementsStartingWith(kGbe);
    ASSERT_EQ(gbe.size(), 2u);
    EXPECT_NE(gbe[0].find("L0"), std::string::npos) << gbe[0];
    EXPECT_NE(gbe[1].find("L1"), std::string::npos) << gbe[1];

    const Row port{"N/A", "Yes", "Yes", "Yes", "Yes", "Yes", "Yes", "No", "Yes", "No", "Yes", "Yes", "Yes", "Yes"};
    const auto& rootPorts = stream.table("PCIe LPM Summary: Capabilities for Root Port");
    ASSERT_EQ(rootPorts.rows.size(), 2u);
    Row expected{kPort0, "0/28/0"};
    expected.insert(expected.end(), port.begin(), port.end());
    EXPECT_EQ(rootPorts.rows[0], expected);
    EXPECT_EQ(rootPorts.rows[1][0], kPort4);
    const auto& endPoints = stream.table("PCIe LPM Summary: Capabilities for End Point");
    ASSERT_EQ(endPoints.rows.size(), 2u);
    EXPECT_EQ(Row(endPoints.rows[0].begin() + 3, endPoints.rows[0].begin() + 7), (Row{"No", "No", "Yes", "Yes"}));
    EXPECT_EQ(Row(endPoints.rows[1].begin() + 3, endPoints.rows[1].end()), Row(13, "N/A"));
    EXPECT_EQ(stream.table("Root Port vs CLKREQ Mapping: Capabilities").rows,
              (std::vector<Row>{{"1", "3"}, {"2", "7"}, {"3", "12"}, {"4", "N/A"}}));
}

// A link state or link status word of all ones was not read (the port gone or in D3): the
// port is left out of that sample's state or activity (never "Other" nor "Active"), and its
// next state or activity read measures its own interval; each word is said once, and the other
// port keeps every sample.
TEST_F(PcieTest, ALinkWordReadingAllOnesIsNoState) {
    collectAndReadBack();
    const uint32_t words[][4] = {{0x00380000, 1u << 29, 0, 0},
                                 {0xFFFFFFFF, 1u << 29, 0, 0},
                                 {0x3F180000, 0xFFFFFFFF, 0, 0},
                                 {0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
                                 {0x00380000, 0, 0, 0}};
    uint64_t tsc = 1000;
    for (const auto& w : words) {
        EXPECT_EQ(sample(tsc, 9, 0, {w[0], w[1], w[2], w[3]}), 0);
        tsc += 1000;
    }
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const std::vector<std::string> port0 = stream.elementsStartingWith(kPort0);
    // The states of samples 1, 3 and 5 and the activities of samples 1, 2 and 5.
    ASSERT_EQ(port0.size(), 6u);
    const auto count = [&](const char* text) {
        return std::count_if(port0.begin(), port0.end(),
                             [&](const std::string& e) { return e.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("=Other"), 0);
    EXPECT_EQ(count("=Active"), 2);
    EXPECT_EQ(count("=Inactive"), 1);
    EXPECT_EQ(count("=L0@"), 2);
    EXPECT_EQ(count("=L1.2@"), 1);
    EXPECT_EQ(stream.elementsStartingWith(kPort4).size(), 10u);
    const std::string text = environment->errors().text() + logged();
    for (const char* word : {"link state", "link status"}) {
        const std::string said = "ERROR: pcie-lpm: The " + std::string(word) + " register of " + kPort0 +
                                 " reads all ones (no reading); the samples that read so are left out of the report";
        const std::size_t at = text.find(said);
        EXPECT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(said, at + 1), std::string::npos) << text;
    }
}

// The demo's latencies: 0:28.0 asks 64 and 32 ns, then 491520 and 98304 ns; 0:28.4 reports none.
TEST_F(PcieTest, LatencyToleranceReport) {
    collectAndReadBack();
    EXPECT_EQ(sample(1000, 1, 0, {0x84018402, 0x10, 0, 0x10}), 0);
    EXPECT_EQ(sample(2000, 1, 0, {0x8C038C0F, 0x10, 0, 0x10}), 0);
    EXPECT_EQ(sample(3000, 1, 0, {0x8C038C0F, 0x10}), 1);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table("PCIe LTR Snoop Summary - Sampled: Min/Max").rows,
              (std::vector<Row>{{kPort0, "0/28/0", "N/A", "64", "491520"}, {kPort4, "0/28/4", "N/A", "No LTR", "No LTR"}}));
    EXPECT_EQ(stream.table("PCIe LTR No-Snoop Summary - Sampled: Min/Max").rows[0],
              (Row{kPort0, "0/28/0", "N/A", "32", "98304"}));
    const auto& capabilities = stream.table("PCIe LTR Summary: Capabilities");
    ASSERT_EQ(capabilities.rows.size(), 2u);
    EXPECT_EQ(capabilities.rows[0], (Row{kPort0, "0/28/0", "N/A", "1/8/2", "Yes", "Yes", "Yes", "Yes", "No", "No", "No",
                                         "N/A", "No", "No", "No", "N/A"}));
    EXPECT_EQ(Row(capabilities.rows[1].begin() + 3, capabilities.rows[1].begin() + 8),
              (Row{"N/A", "Yes", "Yes", "N/A", "N/A"}));
    const auto& histogram = stream.table("PCIe LTR Snoop Summary - Sampled: Histogram");
    EXPECT_EQ(histogram.header.front(), "Device Name (Root Port - End Point)");
    // A second collection in the same process discovers the devices again.
    plugin.beginRun(pwr::RunPhase::kCollection);
    deleteAll(messages);
    deleteAll(saved);
    ASSERT_EQ(setUpFeature("pcie-ltr", kLtrOptions), 0);
    EXPECT_NE(record(saved, kPcieDeviceNames), nullptr);
}

// 0:28.4 takes its latencies from its override pair (word B bit 4 clear). An override that is
// requested but never enabled, or registers that read all ones (behind a VMD remap), ask for
// no latency: the port reads "No LTR" and leaves no connected-standby note.
TEST_F(PcieTest, OverridesThatAreNotEnabledAskForNoLatency) {
    const struct {
        const char* name;
        uint32_t latency, policy;
        Row overrideColumns;
        std::string snoop;
    } cases[] = {
        {"requested, not enabled", 0x80008123, 0, {"No", "Yes", "No", "N/A", "No", "Yes", "No", "N/A"}, "No LTR"},
        {"only snoop enabled", 0x80008123, 0x1, {"No", "Yes", "No", "N/A", "Yes", "Yes", "No", "291"}, "291"},
        {"all ones", 0xFFFFFFFF, 0xFFFFFFFF, Row(8, "N/A"), "No LTR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        plugin.beginRun(pwr::RunPhase::kCollection);
        deleteAll(messages);
        deleteAll(saved);
        hw.setConfig(0, 28, 4, 0x400, c.latency);
        hw.setConfig(0, 28, 4, 0x404, c.policy);
        collectAndReadBack();
        clearConnectedStandbyNotes();
        EXPECT_EQ(sample(1000, 1, 0, {0x84018402, 0x10, 0, 0}), 0);
        EXPECT_EQ(sample(2000, 1, 2, {0x84018402, 0x10, 0, 0}), 0);
        std::vector<std::string> port4Notes;
        for (const std::string& note : connectedStandbyNotesAt(2000)) {
            if (note.find(kPort4) != std::string::npos) {
                port4Notes.push_back(note);
            }
        }
        if (c.snoop == "No LTR") {
            EXPECT_EQ(port4Notes, std::vector<std::string>{});
        } else {
            EXPECT_EQ(port4Notes, (std::vector<std::string>{std::string(kPort4) + " Snoop LTR is " + c.snoop +
                                                            " ns that is below threshold 3000 ns"}));
        }
        ASSERT_EQ(plugin.finalizeReports(), 0);
        const auto& capabilities = stream.table("PCIe LTR Summary: Capabilities");
        ASSERT_EQ(capabilities.rows.size(), 2u);
        EXPECT_EQ(Row(capabilities.rows[1].begin() + 8, capabilities.rows[1].end()), c.overrideColumns);
        EXPECT_EQ(stream.table("PCIe LTR Snoop Summary - Sampled: Min/Max").rows[1],
                  (Row{kPort4, "0/28/4", "N/A", c.snoop, c.snoop}));
        EXPECT_EQ(stream.table("PCIe LTR No-Snoop Summary - Sampled: Min/Max").rows[1],
                  (Row{kPort4, "0/28/4", "N/A", "No LTR", "No LTR"}));
        clearConnectedStandbyNotes();
    }
}

// A port whose latency word reads all ones (the function gone or powered down) in some samples
// has no reading there: its minimum is not 0 ns, connected standby is not told of a 0 ns
// requirement, its value in those samples is "Unknown", and the loss is said once.
TEST_F(PcieTest, AnLtrWordReadingAllOnesIsNoReading) {
    collectAndReadBack();
    clearConnectedStandbyNotes();
    EXPECT_EQ(sample(1000, 1, 0, {0x84018402, 0x10, 0, 0x10}), 0);
    EXPECT_EQ(sample(2000, 1, 0, {0xFFFFFFFF, 0x10, 0, 0x10}), 0);
    EXPECT_EQ(sample(3000, 1, 0, {0x84018402, 0x10, 0, 0x10}), 0);
    EXPECT_EQ(sample(4000, 1, 0, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0x10}), 0);
    EXPECT_EQ(sample(5000, 1, 2, {0xFFFFFFFF, 0x10, 0, 0x10}), 0);
    EXPECT_EQ(connectedStandbyNotesAt(5000), std::vector<std::string>{});
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(stream.table("PCIe LTR Snoop Summary - Sampled: Min/Max").rows[0],
              (Row{kPort0, "0/28/0", "N/A", "64", "64"}));
    EXPECT_EQ(stream.table("PCIe LTR No-Snoop Summary - Sampled: Min/Max").rows[0],
              (Row{kPort0, "0/28/0", "N/A", "32", "32"}));
    const std::vector<std::string> values = stream.elementsStartingWith(kPort0);
    ASSERT_EQ(values.size(), 8u);
    EXPECT_NE(values[2].find("=Unknown"), std::string::npos) << values[2];
    const std::string said = "ERROR: pcie-ltr: The LTR register of " + std::string(kPort0) + " reads all ones";
    const std::string text = environment->errors().text() + logged();
    const std::size_t at = text.find(said);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(said, at + 1), std::string::npos) << text;
    clearConnectedStandbyNotes();
}

// A word of a connected-standby reading that reads all ones (link state or LTR) is said once,
// under connected standby: that reading is connected standby's, not the link feature's, and
// the port files no note for that moment.
TEST_F(PcieTest, AConnectedStandbyWordReadingAllOnesIsSaidUnderConnectedStandby) {
    constexpr uint32_t kUnread = 0xFFFFFFFF;
    const struct {
        uint8_t metricId;
        std::vector<uint32_t> words;
        std::string word;
    } cases[] = {
        {9, {kUnread, 1u << 29, 0x00380000, 0}, "link state register of " + std::string(kPort0)},
        {9, {0x00380000, 0, kUnread, 1u << 29}, "link state register of " + std::string(kPort4)},
        {1, {kUnread, 0x10, 0, 0x10}, "LTR register of " + std::string(kPort0)},
    };
    collectAndReadBack();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        clearConnectedStandbyNotes();
        for (const uint64_t tsc : {1000, 2000}) {
            EXPECT_EQ(sample(tsc, c.metricId, kPcieCsMessageId, c.words), 0);
        }
        const std::string text = environment->errors().text() + logged();
        EXPECT_TRUE(pwr::test::saidOnceUnderConnectedStandby(text, c.word, "pcie-lpm"));
        EXPECT_TRUE(pwr::test::saidOnceUnderConnectedStandby(text, c.word, "pcie-ltr"));
        for (const std::string& note : connectedStandbyNotesAt(1000)) {
            EXPECT_EQ(note.find(c.word.substr(c.word.find(" of ") + 4)), std::string::npos) << note;
        }
    }
    clearConnectedStandbyNotes();
}

// A sample of the length the metadata announced that still lacks the words of some ports is
// refused with that reason, not with two equal byte counts.
TEST_F(PcieTest, AnLtrSampleShortOfItsDevicesWordsNamesTheWords) {
    collectAndReadBack();
    PCIeLtrReport report;
    ASSERT_EQ(report.initReports(nullptr, metadata, true), 0);
    auto message = driverMessage(1000, {kSid, 1, 0, 0}, wordPayload(std::vector<uint32_t>{0x84018402, 0x10}));
    EXPECT_EQ(report.process(metadata, &message->record, 8), 1);
    EXPECT_NE(logged().find("PCIe LTR sample holds 2 words but its list of 2 devices needs 4 words"),
              std::string::npos)
        << logged();
    EXPECT_EQ(logged().find("needed 8 bytes but received 8 bytes"), std::string::npos);
}

TEST_F(PcieTest, ConnectedStandbyNotes) {
    ASSERT_EQ(setUpFeature("connected-standby", kLpmOptions), 0);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    for (const pwr::Metadata* m : saved) {
        ASSERT_EQ(plugin.processMetadata(m), 0);
    }
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    EXPECT_EQ(sample(1000, 9, 2, {0x00400000, 0, 0x3F180000, 0}), 0);
    EXPECT_EQ(connectedStandbyNotesAt(1000), (std::vector<std::string>{std::string(kPort0) + " in active state (L0s)"}));
    // 0x845D is 2976 ns, 0x845E 3008 ns.
    EXPECT_EQ(sample(2000, 1, 2, {0x845E845D, 0x10, 0, 0x10}), 0);
    EXPECT_EQ(connectedStandbyNotesAt(2000),
              (std::vector<std::string>{std::string(kPort0) + " Snoop LTR is 2976 ns that is below threshold 3000 ns"}));
    EXPECT_EQ(sample(3000, 9, 2, {0}), 1) << "a short payload is refused";
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_TRUE(stream.tables.empty());
}

TEST_F(PcieTest, GbeIntervalOption) {
    const struct {
        const char* option;
        uint16_t interval;
    } cases[] = {{"gbe-int=500", 500}, {"gbe-int=0x3E8", 1000}, {"gbe-int", 1000}, {"gbe-int=", 1000}, {"other=5", 1000}};
    for (const auto& c : cases) {
        PCIe fresh;
        fresh.handleBroadcastOption("gbe-int=1000");
        fresh.handleBroadcastOption(c.option);
        EXPECT_EQ(fresh.gbeIntervalMs(), c.interval) << c.option;
        EXPECT_NE(fresh.getLpmReport(), nullptr);
    }
    plugin.handleBroadcastOption("gbe-int=500");
    plugin.beginRun(pwr::RunPhase::kCollection);
    ASSERT_EQ(setUpFeature("pcie-lpm", kLpmOptions), 0);
    const std::string advisory =
        "WARNING: Requested interval 500 ms for GBE data collection is less than the recommended interval 1000 ms "
        "which may impact time in Package C-States.";
    EXPECT_NE(environment->debug().text().find(advisory), std::string::npos);
    const auto& queued = environment->env().getQueuedMessages();
    EXPECT_NE(std::find(queued.begin(), queued.end(), advisory), queued.end());
}

// With remapped functions behind it the VMD controller gets memory space and bus master for the
// collection, put back by a FINI write; a controller that has them already is left alone. Its
// power state (D3hot here) is forced to D0 and put back by a FINI write too.
TEST_F(PcieTest, TheVmdControllerIsEnabledForTheCollection) {
    pwr::test::pcie::addVmdController(hw);
    const uint64_t powerState = PciTestHardware::config(0, 14, 0) + 0x84;
    hw.dwords[powerState] = 0x3;
    pwr::OptionPairs options = kLpmOptions;
    options.insert(options.end(), {{"PCIE-LPM_VMD-BUS", "0"}, {"PCIE-LPM_VMD-DEV", "14"}, {"PCIE-LPM_VMD-FUNC", "0"}});
    ASSERT_EQ(setUpFeature("pcie-lpm", options), 0);
    ASSERT_EQ(names(messages), (std::vector<std::string>{"pcieLPMBusMasterEnableRestore", "pcieRegisterRestore",
                                                         "PCIE_LPM_READ", "GBE_READ"}));
    EXPECT_EQ(messages[0]->getTriggers().count("FINI"), 1u);
    const uint64_t command = PciTestHardware::config(0, 14, 0) + 4;
    EXPECT_EQ(hw.dwords[command], 6u);
    std::string restored;
    ASSERT_TRUE(messages[0]->getOperations()[0]->getSetting("VALUE", restored));
    EXPECT_EQ(restored, "0");
    EXPECT_EQ(hw.dwords[powerState], 0u);
    EXPECT_EQ(messages[1]->getTriggers().count("FINI"), 1u);
    ASSERT_EQ(messages[1]->getOperations().size(), 1u);
    EXPECT_EQ(addresses(*messages[1]), (std::vector<uint64_t>{powerState}));
    ASSERT_TRUE(messages[1]->getOperations()[0]->getSetting("VALUE", restored));
    EXPECT_EQ(restored, "3");
    // The VMD function with a PCI Express capability (2.2) takes the D0 and command writes of its
    // controller and its two reads; the root ports their two reads.
    EXPECT_EQ(plugin.totalReadsLpm(), 4 * (2 + 2 + 4));

    plugin.beginRun(pwr::RunPhase::kCollection);
    deleteAll(messages);
    EXPECT_EQ(setUpFeature("pcie-lpm", options), 0);
    EXPECT_EQ(names(messages), (std::vector<std::string>{"pcieRegisterRestore", "PCIE_LPM_READ", "GBE_READ"}));
}

TEST_F(PcieTest, WithoutAGbeFunctionItsMessageHasNoOperations) {
    hw.dwords.erase(PciTestHardware::config(0, 31, 6));
    ASSERT_EQ(setUpFeature("pcie-lpm", kLpmOptions), 0);
    ASSERT_EQ(names(messages), (std::vector<std::string>{"PCIE_LPM_READ", "GBE_READ"}));
    EXPECT_TRUE(messages[1]->getOperations().empty());
    // A feature of no message still saves the set-up.
    deleteAll(saved);
    EXPECT_EQ(setUpFeature("other", kLpmOptions), 0);
    EXPECT_NE(record(saved, kPcieDeviceLists), nullptr);
}

// The GbE register lies at 0x34 from the address its memory BAR gives: the BAR's type bits
// (here: prefetchable) are no part of the address.
TEST_F(PcieTest, TheGbeWriteGoesToTheBarsAddressWithoutItsTypeBits) {
    for (const uint32_t bar : {0xFE060000u, 0xFE060008u}) {
        deleteAll(messages);
        plugin.beginRun(pwr::RunPhase::kCollection);
        hw.setConfig(0, 31, 6, 0x10, bar);
        hw.writes.clear();
        ASSERT_EQ(setUpFeature("pcie-lpm", kLpmOptions), 0) << std::hex << bar;
        ASSERT_FALSE(hw.writes.empty()) << std::hex << bar;
        EXPECT_EQ(hw.writes.back(), (std::pair<uint64_t, uint32_t>{0xFE060034, 0x250000})) << std::hex << bar;
    }
}

// Samples without metadata make the report object and are refused by their length; a run
// without root ports makes no element and takes no link-state sample.
TEST_F(PcieTest, SamplesWithoutDevices) {
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    EXPECT_EQ(plugin.getLtrReport(), nullptr);
    EXPECT_EQ(sample(1000, 1, 0, {0x84018402, 0x10}), 1);
    EXPECT_NE(plugin.getLtrReport(), nullptr);
    EXPECT_EQ(sample(2000, 9, 0, {}), 0);
    EXPECT_EQ(sample(3000, 9, 2, {0x00400000, 0}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_TRUE(stream.points.empty());
}

// A sleep the engine recorded (from 1500 to 1600) while both features were collected: the
// samples after it are only new baselines, so that no state, activity or latency takes the
// time across the sleep (the latency histograms show it as Unknown), and a sample taken asleep
// (at 1550) gives no extreme; the samples before and after count as ever.
TEST_F(PcieTest, TheSampleAfterASleepIsOnlyANewBaseline) {
    const std::vector<uint64_t> times = {1000, 1550, 2000, 3000};
    pwr::test::recordSleep(environment->env(), {kSid, 9, 0}, 1500, 1600, times);
    for (const uint64_t t : times) {
        environment->env().checkAndRecordReset({kSid, 1, 0}, t);
    }
    ASSERT_TRUE(environment->env().checkResetOccurred());
    collectAndReadBack();
    // L0 and active, L1.2 and inactive after the resume, L0 and active.
    EXPECT_EQ(sample(1000, 9, 0, {0x00380000, 1u << 29, 0, 0}), 0);
    EXPECT_EQ(sample(2000, 9, 0, {0x3F180000, 0, 0, 0}), 0);
    EXPECT_EQ(sample(3000, 9, 0, {0x00380000, 1u << 29, 0, 0}), 0);
    // 64 and 32 ns; 491520 and 98304 ns taken asleep.
    EXPECT_EQ(sample(1000, 1, 0, {0x84018402, 0x10, 0, 0x10}), 0);
    EXPECT_EQ(sample(1550, 1, 0, {0x8C038C0F, 0x10, 0, 0x10}), 0);
    EXPECT_EQ(sample(2000, 1, 0, {0x84018402, 0x10, 0, 0x10}), 0);
    EXPECT_EQ(sample(3000, 1, 0, {0x84018402, 0x10, 0, 0x10}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const std::vector<std::string> port0 = stream.elementsStartingWith(kPort0);
    const auto count = [&](const char* text) {
        return std::count_if(port0.begin(), port0.end(),
                             [&](const std::string& e) { return e.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("=L0@"), 2);
    EXPECT_EQ(count("=Active@"), 2);
    EXPECT_EQ(count("=64@"), 2);
    EXPECT_EQ(port0.size(), 8u);  // no L1.2, Inactive, Unknown or latency from the sleep's samples
    const auto& states = stream.table("PCIe LPM Summary - Sampled: Approximated Residency (Percentage)");
    const std::string column = std::string(kPort0) + " (%)";
    EXPECT_EQ(states.cell("L0", column), "66.67");
    EXPECT_EQ(states.cell("L1.2", column), "0.00");
    EXPECT_EQ(states.cell("Unknown", column), "33.33");
    const auto& activity =
        stream.table("PCIe Link Active Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_EQ(activity.cell("Inactive", column), "0.00");
    EXPECT_EQ(activity.cell("Unknown", column), "33.33");
    EXPECT_EQ(stream.table("PCIe LTR Snoop Summary - Sampled: Min/Max").rows[0],
              (Row{kPort0, "0/28/0", "N/A", "64", "64"}));
    // 1000 ticks at 64 ns on each side of the 1000 ticks around the sleep.
    const auto& histogram = stream.table("PCIe LTR Snoop Summary - Sampled: Histogram");
    EXPECT_EQ(histogram.cell(kPort0, "<=60us(%)"), "66.67");
    EXPECT_EQ(histogram.cell(kPort0, "Unknown(%)"), "33.33");
}

TEST(PcieLinkStateTest, StatesOfTheLinkStateField) {
    const struct {
        uint32_t word;
        uint8_t encoding;
        PCIeLinkState state;
    } cases[] = {
        {7u << 19, 0, kLinkL0},         {3u << 19 | 62u << 24, 0, kLinkL11}, {3u << 19 | 63u << 24, 0, kLinkL12},
        {3u << 19 | 60u << 24, 0, kLinkL1}, {0xFu << 19, 0, kLinkOther},    {0, 0, kLinkDown},
        {8u << 19, 0, kLinkL0s},        {4u << 19, 1, kLinkOther},           {5u << 19, 1, kLinkL2},  {4u << 19, 0, kLinkL2},
        {1u << 19, 0, kLinkRetrain},    {10u << 19, 0, kLinkL0sRx},          {5u << 19, 0, kLinkL3},   {6u << 19, 0, kLinkOther},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pcieLinkStateOf(c.word, 19, c.encoding), c.state) << std::hex << c.word;
    }
}

// A cycle-routed port takes words 1 and 2 (after its select write), a VMD-remapped one after it
// words 5 and 6 (after its two writes).
TEST(PcieWordsTest, WritesComeBeforeEachPortsWords) {
    std::vector<PCIeDeviceRecord> devices(3);
    devices[0].m_CycleRouter = 2;
    devices[1].m_VmdRemapped = true;
    uint32_t count = 0;
    EXPECT_EQ(pcieWordAIndexes(devices, count), (std::vector<uint32_t>{1, 5, 7}));
    EXPECT_EQ(count, 9u);
}

// An override asks for its value only when it is enabled and requests a latency; a request bit
// without the enable bit, or the enable bit without a request, asks for nothing.
TEST(PcieLatencyTest, WhereEachPortsLatenciesComeFrom) {
    const struct {
        const char* name;
        uint8_t forced, peg, snpEna, snpReq, nSnpEna, nSnpReq;
        uint32_t wordB;
        uint64_t snoop, noSnoop;
    } cases[] = {
        {"own register", 0, 0, 0, 0, 0, 0, 0x10, 64, 32},
        {"bit 4 clear, overrides not requested", 0, 0, 0, 0, 0, 0, 0, kNoLtrRequirement, kNoLtrRequirement},
        {"forced override, requested", 1, 0, 1, 1, 0, 0, 0x10, 3 * 32, kNoLtrRequirement},
        {"both overrides enabled and requested", 0, 0, 1, 1, 1, 1, 0, 3 * 32, 3 * 32},
        {"requested, never enabled", 0, 0, 0, 1, 0, 1, 0, kNoLtrRequirement, kNoLtrRequirement},
        {"forced, requested, never enabled", 1, 0, 0, 1, 0, 1, 0x10, kNoLtrRequirement, kNoLtrRequirement},
        {"enabled, not requested", 0, 0, 1, 0, 1, 0, 0, kNoLtrRequirement, kNoLtrRequirement},
        {"only snoop enabled, both requested", 0, 0, 1, 1, 0, 1, 0, 3 * 32, kNoLtrRequirement},
        {"only no-snoop enabled, both requested", 0, 0, 0, 1, 1, 1, 0, kNoLtrRequirement, 3 * 32},
        {"PEG port", 1, 1, 1, 1, 1, 1, 0, 64, 32},
    };
    for (const auto& c : cases) {
        PCIeDeviceRecord record;
        record.m_SnpOverrideForceEna = c.forced;
        record.m_IsPeg = c.peg;
        record.m_SnpOverrideEna = c.snpEna;
        record.m_SnpOverrideReq = c.snpReq;
        record.m_NSnpOverrideEna = c.nSnpEna;
        record.m_NSnpOverrideReq = c.nSnpReq;
        record.m_SnpLatOverrideValue = 0x0403;  // scale 1, value 3
        record.m_NSnpLatOverrideValue = 0x0403;
        uint64_t latency[2];
        pcieLatencies(record, 0x84018402, c.wordB, latency);
        EXPECT_EQ(latency[0], c.snoop) << c.name;
        EXPECT_EQ(latency[1], c.noSnoop) << c.name;
    }
}

class PcieTablesTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        stream.recordStaticTables = true;
        getPCIeDeviceRegistry().clear();
    }
    void TearDown() override {
        getPCIeDeviceRegistry().clear();
        MetricTest::TearDown();
    }
    const pwr::test::RecordedTable& clkreq() {
        PCIeLpmReport report;
        EXPECT_EQ(report.initReports(nullptr, metadata, true), 0);
        EXPECT_EQ(report.finalizeReports(), 0);
        return stream.table("Root Port vs CLKREQ Mapping: Capabilities");
    }
};

// Registers A (positions 3, 8) and B (position 0) with port 2 missing: rows 1, 3 and 4; five
// bits of 31 exceed the largest CLKREQ number; register B, which the run did not read, maps no
// port (never port 0) and is said once.
TEST_F(PcieTablesTest, ClkreqRows) {
    PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    registry.mmioRegisters = {{"A", 17u << 3 | 31u << 8}, {"GDRCREM", 0x5u << 4}, {"X", 6u << 2}};
    registry.portBitMap = {{"A", {3, 8}}, {"B", {0}}};
    registry.gbeBitMap = {{"GDRCREM", 4}, {"X", 2}};
    registry.bitShift = 0x1F;
    registry.maxClkreq = 17;
    registry.ignorePort = 2;
    registry.gbeClkreqEnable = 7;
    EXPECT_EQ(clkreq().rows, (std::vector<Row>{{"1", "17"}, {"3", "N/A"}, {"4", "N/A"}, {"GBE", "6"}}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: pcie-lpm: The CLKREQ mapping register B cannot be read; its ports are left out of the CLKREQ "
              "mapping\n");
}

TEST_F(PcieTablesTest, DmiTexts) {
    const struct {
        uint64_t value;
        int32_t startBit;
        const char* capability;
        const char* status;
    } cases[] = {{0x30, 4, "L0s and L1 Supported", "L0s and L1 Entry Enabled"},
                 {0x20, 4, "L1 Supported", "L1 Entry Enabled"},
                 {0xFFFFFFFF, 4, "Undefined(0xffffffff)", "Undefined(0xffffffff)"},
                 {0x2, -1, "L1 Supported", "L1 Entry Enabled"}};
    for (const auto& c : cases) {
        PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
        registry.dmiCapValue = registry.dmiStsValue = c.value;
        registry.dmiCapStartBit = registry.dmiStsStartBit = c.startBit;
        PCIeLpmReport report;
        EXPECT_EQ(report.getDmiCapabilityText(),
                  std::string("Direct Media Interface (DMI): Capabilities\n") + std::string(38, '-') +
                      "\nDMI Capability: " + c.capability);
        EXPECT_EQ(report.getDmiStatusText(), std::string("DMI Entry Enabled Status: ") + c.status);
    }
}

// Flags of words that read all ones (2) and a class not read (0xFFFF) show "N/A" in the
// capability tables, never "Yes", "No" or "ff"; the flags that were read keep their texts.
TEST_F(PcieTablesTest, CapabilitiesNotReadAreNA) {
    PCIeDeviceRecord record;
    record.m_RpDevice = 28;
    record.m_EpBus = 1;
    record.m_EpCapStructOffset = 0x40;
    record.m_RpCapL0s = 1;
    record.m_RpL1SubStates = true;
    record.m_RpL1SubStCap = 2;
    record.m_RpPmL11Cap = 2;
    record.m_RpPmL11Enabled = 1;
    record.m_EpCapL0s = 2;
    record.m_EpL0Enabled = 1;
    record.m_RpLtrCap = 2;
    record.m_RpLtrEnabled = 1;
    record.m_EpLtrCap = 1;
    record.m_EpLtrEnabled = 2;
    record.m_LtrOverrideRead = 1;
    record.m_EpRevisionId = record.m_EpProgIf = record.m_EpSubClass = record.m_EpBaseClass = 0xFFFF;
    getPCIeDeviceRegistry().deviceList = {record};
    PCIeLpmReport lpm;
    ASSERT_EQ(lpm.initReports(nullptr, metadata, true), 0);
    const Row rootPort = stream.table("PCIe LPM Summary: Capabilities for Root Port").rows.at(0);
    EXPECT_EQ(Row(rootPort.begin() + 3, rootPort.begin() + 10), (Row{"Yes", "No", "No", "No", "N/A", "N/A", "Yes"}));
    const Row endPoint = stream.table("PCIe LPM Summary: Capabilities for End Point").rows.at(0);
    EXPECT_EQ(Row(endPoint.begin() + 3, endPoint.begin() + 7), (Row{"N/A", "Yes", "No", "No"}));
    PCIeLtrReport ltr;
    ASSERT_EQ(ltr.initReports(nullptr, metadata, true), 0);
    const Row latency = stream.table("PCIe LTR Summary: Capabilities").rows.at(0);
    EXPECT_EQ(Row(latency.begin() + 3, latency.begin() + 8), (Row{"N/A", "N/A", "Yes", "Yes", "N/A"}));
}

// Registers that all read all ones: no mapping, and the user is told at any verbosity; each
// register is said once. One of two that reads all ones maps none of its ports.
TEST_F(PcieTablesTest, UnreadableClkreqRegisters) {
    {
        PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
        registry.mmioRegisters = {{"A", 3u << 5}, {"B", 0xFFFFFFFF}};
        registry.portBitMap = {{"A", {5}}, {"B", {0}}};
        registry.bitShift = 0x1F;
        registry.maxClkreq = 40;
        EXPECT_EQ(clkreq().rows, (std::vector<Row>{{"1", "3"}, {"2", "N/A"}}));
        EXPECT_EQ(environment->errors().text(),
                  "ERROR: pcie-lpm: The CLKREQ mapping register B reads all ones (no reading); its ports are left out "
                  "of the CLKREQ mapping\n");
        getPCIeDeviceRegistry().clear();
    }
    getPCIeDeviceRegistry().mmioRegisters = {{"A", 0xFFFFFFFF}};
    PCIeLpmReport report;
    EXPECT_EQ(report.initReports(nullptr, metadata, true), 0);
    EXPECT_NE(environment->debug().text().find("WARNING: Root Port vs CLKREQ Mapping is not available on this platform "
                                               "(0xFFFFFFFF values read by all the counters)"),
              std::string::npos);
    EXPECT_EQ(environment->env().getQueuedMessages().size(), 1u);
}

}  // namespace
