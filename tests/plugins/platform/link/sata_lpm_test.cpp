// The SATA link-power plug-in: its discovery of AHCI ports on a small PCI machine, its set-up
// on the demo's drives, the metadata read back, the link-state metric, the capability table
// and the connected-standby notes.
#include "plugins/platform/link/sata_lpm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "os/scoped_machine_model.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/link_test_support.h"
#include "plugins/platform/link/pci_test_hardware.h"

namespace {

using pwr::test::addresses;
using pwr::test::deleteAll;
using pwr::test::driverMessage;
using pwr::test::names;
using pwr::test::PciTestHardware;
using pwr::test::valueOf;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Row = std::vector<std::string>;

constexpr int kSataLpmTestSid = 9;
constexpr uint32_t kVendor = 0x1AB2;
constexpr uint32_t kAbar = 0xFE050000;
constexpr uint32_t kAhci = 0x01060111;
constexpr uint32_t kRaid = 0x01040000;
constexpr const char* kSsd = "PV Demo SSD(0/23/0)(0)";
constexpr const char* kEmpty = "Unknown disk name(0/23/0)(1)";
constexpr const char* kSsdColumn = "PV Demo SSD(0/23/0)(0) (%)";
constexpr const char* kEmptyColumn = "Unknown disk name(0/23/0)(1) (%)";

// An AHCI (or RAID) controller with its capability registers: CAP with partial, slumber and
// aggressive link power management, CAP2 with device sleep.
void addController(PciTestHardware& hw, uint32_t device, uint32_t function, uint32_t classDword, uint32_t abar,
                   uint32_t portsImplemented, uint32_t cap2 = 0x8, bool multiFunction = false,
                   uint32_t deviceId = 0x7AE2) {
    hw.setConfig(0, device, function, 0x00, deviceId << 16 | kVendor);
    hw.setConfig(0, device, function, 0x08, classDword);
    hw.setConfig(0, device, function, 0x0C, multiFunction ? 0x00800000 : 0);
    hw.setConfig(0, device, function, 0x24, abar | 0x4);
    hw.dwords[abar + 0x00] = 0x04006000;
    hw.dwords[abar + 0x0C] = portsImplemented;
    hw.dwords[abar + 0x24] = cap2;
}

// The demo's controller 0:23.0: port 0 hot-plug capable with aggressive slumber and device
// sleep, port 1 all clear.
void addDemoController(PciTestHardware& hw) {
    addController(hw, 23, 0, kAhci, kAbar, 0x3);
    hw.dwords[kAbar + 0x118] = 0x0C040000;
    hw.dwords[kAbar + 0x144] = 0x2;
}

std::string portKey(const SataPortInfo& port) {
    return std::to_string(port.bus) + ":" + std::to_string(port.device) + ":" + std::to_string(port.function) + "." +
           std::to_string(port.port);
}

std::vector<std::string> portKeys(const std::vector<SataPortInfo>& ports) {
    std::vector<std::string> keys;
    for (const SataPortInfo& port : ports) {
        keys.push_back(portKey(port));
    }
    return keys;
}

std::vector<int> recordIds(const std::vector<pwr::Metadata*>& metadata) {
    std::vector<int> ids;
    for (const pwr::Metadata* m : metadata) {
        ids.push_back(static_cast<const pwr::MetricMetadata*>(m)->getMetricID());
    }
    return ids;
}

class SataLpmTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        stream.recordStaticTables = true;
        plugin.setSID(kSataLpmTestSid);
        plugin.beginRun(pwr::RunPhase::kCollection);
    }
    void TearDown() override {
        deleteAll(messages);
        deleteAll(saved);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        MetricTest::TearDown();
    }

    int setUpFeature(const std::string& feature, const pwr::OptionPairs& options = {}) {
        return plugin.initializeCollection(messages, saved, feature, options, metadata);
    }
    // Starts a post-processing of the records, in order.
    void readBack(const std::vector<pwr::Metadata*>& records) {
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        for (const pwr::Metadata* m : records) {
            ASSERT_EQ(plugin.processMetadata(m), 0);
        }
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    // Ports 0 and 1 of the demo's controller with the demo SSD on port 0.
    void readBackDemo(bool reportEnabled = true) {
        std::vector<std::unique_ptr<pwr::MetricMetadata>> records;
        records.push_back(valuesRecord(kSataLpmTestSid, 1,
                                       {{"DEV-LIST", " 0 23 0 4261740544 0 1 1 1 0 1 1 1 1 2 0 0 0"},
                                        {"DEV-LIST", " 0 23 0 4261740544 1 1 1 1 0 0 1 0 0 0 0 0 0"},
                                        {"TOTAL-READS", "2"}}));
        records.push_back(valuesRecord(kSataLpmTestSid, 0, {{"PV Demo SSD:SATA AHCI Controller", " 0 23 0 0 61 1"}}));
        if (reportEnabled) {
            records.push_back(valuesRecord(kSataLpmTestSid, 2, {{"REPORT-ENABLED", "1"}}));
        }
        std::vector<pwr::Metadata*> raw;
        for (const auto& r : records) {
            raw.push_back(r.get());
        }
        readBack(raw);
    }
    int sample(uint64_t tsc, uint8_t msgId, const std::vector<uint32_t>& words) {
        auto message = driverMessage(tsc, {kSataLpmTestSid, SataLPM::kMetricId, msgId, 0}, wordPayload(words));
        return plugin.process(metadata, &message->record);
    }
    const pwr::test::RecordedTable& residencyTable() const {
        return stream.table("SATA LPM Summary - Sampled: Approximated Residency (Percentage)");
    }
    // The state each sample gave the entity, in order.
    std::vector<std::string> states(const std::string& entity) {
        std::vector<std::string> out;
        for (const std::string& element : stream.elementsStartingWith(entity + "/")) {
            const std::size_t equals = element.find('=');
            out.push_back(element.substr(equals + 1, element.find('@') - equals - 1));
        }
        return out;
    }

    PciTestHardware hw;
    pwr::test::ScopedMachineModel machine{pwr::test::demoMachine()};
    SataLPM plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> saved;
};

// Whichever capability comes first, discovery runs once and the records are 1, 0, 2; both
// messages read the same two PxSSTS registers.
TEST_F(SataLpmTest, SetUpOnTheDemoSavesPortsDisksAndTheReportSwitch) {
    for (const bool standbyFirst : {false, true}) {
        SCOPED_TRACE(standbyFirst);
        plugin.beginRun(pwr::RunPhase::kCollection);
        deleteAll(messages);
        deleteAll(saved);
        hw.dwords.clear();
        addDemoController(hw);
        const std::vector<std::string> order =
            standbyFirst ? std::vector<std::string>{"connected-standby", "sata-lpm"}
                         : std::vector<std::string>{"sata-lpm", "connected-standby"};
        for (const std::string& feature : order) {
            ASSERT_EQ(setUpFeature(feature), 0);
        }
        EXPECT_EQ(recordIds(saved), (std::vector<int>{1, 0, 2}));
        ASSERT_EQ(messages.size(), 2u);
        const pwr::InputMsg& state = *messages[standbyFirst ? 1 : 0];
        const pwr::InputMsg& standby = *messages[standbyFirst ? 0 : 1];
        EXPECT_EQ(state.getName(), "SATA_LPM_READ");
        EXPECT_EQ(state.getMsgID(), 0);
        EXPECT_EQ(standby.getName(), "SATA_CS_LPM_READ");
        EXPECT_EQ(standby.getMsgID(), 1);
        EXPECT_EQ(standby.getTracepointNames().count("CS-IR-SEPARATE"), 1u);
        EXPECT_EQ(state.getMetricID(), 10);
        EXPECT_EQ(addresses(state), (std::vector<uint64_t>{kAbar + 0x128, kAbar + 0x1A8}));
        EXPECT_EQ(addresses(standby), addresses(state));
    }
    const pwr::MetricMetadata& ports = *static_cast<const pwr::MetricMetadata*>(saved[0]);
    EXPECT_EQ(ports.getValues(), (pwr::MetadataValues{{"DEV-LIST", " 0 23 0 4261740544 0 1 1 1 0 1 1 1 1 2 0 0 0"},
                                                     {"DEV-LIST", " 0 23 0 4261740544 1 1 1 1 0 0 1 0 0 0 0 0 0"},
                                                     {"TOTAL-READS", "2"}}));
    // HIPM, DIPM supported and enabled, device sleep supported and enabled: 1 + 4 + 8 + 16 + 32.
    EXPECT_EQ(static_cast<const pwr::MetricMetadata*>(saved[1])->getValues(),
              (pwr::MetadataValues{{"PV Demo SSD:SATA AHCI Controller", " 0 23 0 0 61 1"}}));
    EXPECT_EQ(valueOf(*static_cast<const pwr::MetricMetadata*>(saved[2]), "REPORT-ENABLED"), "1");
}

// Each collection discovers again, from an empty list: a retry after a failed discovery does
// not keep the ports the failed one found.
TEST_F(SataLpmTest, EveryCollectionDiscoversFromAnEmptyList) {
    addDemoController(hw);
    // A RAID controller after it whose remapped base cannot be found fails the discovery.
    addController(hw, 24, 0, kRaid, 0xFE058000, 0);
    hw.dwords[0xFE058000 + 0xA4] = 0x1;
    EXPECT_EQ(setUpFeature("sata-lpm"), 1);
    EXPECT_EQ(setUpFeature("connected-standby"), 2);
    EXPECT_NE(logged().find("WARNING: Error during Sata Initialization"), std::string::npos);
    EXPECT_TRUE(messages.empty());
    hw.dwords.erase(PciTestHardware::config(0, 24, 0));
    ASSERT_EQ(setUpFeature("sata-lpm"), 0);
    EXPECT_EQ(portKeys(plugin.ports()), (std::vector<std::string>{"0:23:0.0", "0:23:0.1"}));

    plugin.beginRun(pwr::RunPhase::kCollection);
    deleteAll(saved);
    ASSERT_EQ(setUpFeature("sata-lpm"), 0);
    EXPECT_EQ(recordIds(saved), (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(plugin.ports().size(), 2u);
}

// Both capabilities are refused; the notice is given once per collection, and again in the next.
TEST_F(SataLpmTest, WithoutSataPortsTheFeatureIsRefused) {
    EXPECT_EQ(setUpFeature("connected-standby"), 2);
    EXPECT_EQ(setUpFeature("sata-lpm"), 1);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(saved.empty());
    const std::string notice = "WARNING: No sata devices found on this system";
    const auto& queued = environment->env().getQueuedMessages();
    EXPECT_EQ(std::count(queued.begin(), queued.end(), notice), 1);
    const std::string text = logged();
    const std::size_t first = text.find(notice + "\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(notice, first + notice.size()), std::string::npos) << text;

    plugin.beginRun(pwr::RunPhase::kCollection);
    EXPECT_EQ(setUpFeature("sata-lpm"), 1);
    EXPECT_EQ(std::count(queued.begin(), queued.end(), notice), 2);
}

TEST_F(SataLpmTest, AnUnknownFeatureIsAnError) {
    addDemoController(hw);
    EXPECT_EQ(setUpFeature("sata-lpm-x"), 1);
    EXPECT_NE(environment->errors().text().find("ERROR: Unknown metric switch sata-lpm-x"), std::string::npos);
    EXPECT_TRUE(messages.empty());
}

// What discovery records on bus 0: which functions qualify, and when it fails.
TEST_F(SataLpmTest, DiscoveryOnBusZero) {
    struct Case {
        const char* name;
        std::function<void(PciTestHardware&)> machine;
        bool succeeds;
        std::vector<std::string> ports;
    };
    const std::vector<Case> cases = {
        {"no qualifying controller", [](PciTestHardware&) {}, true, {}},
        {"the demo", addDemoController, true, {"0:23:0.0", "0:23:0.1"}},
        {"another vendor", [](PciTestHardware& h) {
             addDemoController(h);
             h.setConfig(0, 23, 0, 0x00, 0x7AE2u << 16 | 0x7E57u);  // a made-up vendor id
         }, true, {}},
        {"ports implemented 0", [](PciTestHardware& h) { addController(h, 23, 0, kAhci, kAbar, 0); }, true, {}},
        {"RAID outside the remap table", [](PciTestHardware& h) {
             addController(h, 23, 0, kRaid, kAbar, 0, 0x8, false, 0x1234);
             h.dwords[kAbar + 0xA4] = 0x10000001;
         }, false, {}},
        {"RAID of group A, offset 0", [](PciTestHardware& h) {
             addController(h, 23, 0, kRaid, kAbar, 0, 0x8, false, 0x2825);
             h.dwords[kAbar + 0xA4] = 0x00000001;
         }, false, {}},
        {"RAID of group A", [](PciTestHardware& h) {
             addController(h, 23, 0, kRaid, kAbar, 0, 0x8, false, 0x283F);
             h.dwords[kAbar + 0xA4] = 0x10000001;
         }, true, {}},
        {"RAID of group B, offset 0", [](PciTestHardware& h) {
             addController(h, 23, 0, kRaid, kAbar, 0, 0x8, false, 0x2E0F);
             h.dwords[kAbar + 0xA4] = 0xF0000001;
         }, false, {}},
        {"RAID of group B", [](PciTestHardware& h) {
             addController(h, 23, 0, kRaid, kAbar, 0, 0x8, false, 0x2E0F);
             h.dwords[kAbar + 0xA4] = 0x00010001;
         }, true, {}},
        {"RAID without remapping", [](PciTestHardware& h) {
             addController(h, 23, 0, kRaid, kAbar, 0, 0x8, false, 0x1234);
         }, true, {}},
        {"single-function: function 1 is not probed", [](PciTestHardware& h) {
             addDemoController(h);
             addController(h, 23, 1, kAhci, 0xFE052000, 0x1);
         }, true, {"0:23:0.0", "0:23:0.1"}},
        {"multi-function: function 1 is probed", [](PciTestHardware& h) {
             addController(h, 23, 0, kAhci, kAbar, 0x1, 0x8, true);
             addController(h, 23, 1, kAhci, 0xFE052000, 0x4);
         }, true, {"0:23:0.0", "0:23:1.2"}},
        {"an AHCI controller at the VMD place is passed over", [](PciTestHardware& h) {
             addController(h, 14, 0, kAhci, 0xFE052000, 0x1);
             addDemoController(h);
         }, true, {"0:23:0.0", "0:23:0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hw.dwords.clear();
        c.machine(hw);
        SataLPM probe;
        EXPECT_EQ(probe.initSata(0, 14, 0), c.succeeds);
        EXPECT_EQ(portKeys(probe.ports()), c.ports);
    }
}

// A discovery word that reads all ones leaves out what it describes and is said once: a
// function whose class cannot be read (it may be a SATA controller), a controller without its
// base address.
TEST_F(SataLpmTest, ADiscoveryWordReadingAllOnesIsSaidOnceAndLeavesItsControllerOut) {
    struct Case {
        const char* name;
        uint32_t offset;
        const char* said;
    };
    const Case cases[] = {
        {"class", 0x08,
         "ERROR: sata-lpm: The class code register at 0x8 of the PCI function 0/23/0 reads all ones (no reading); a "
         "SATA controller there is left out\n"},
        {"base address", 0x24,
         "ERROR: sata-lpm: The base address register ABAR of the SATA controller (PCI 0:23.0 offset 0x24) reads all "
         "ones (no reading): it locates nothing, and nothing is read or written at an offset from it; its ports are "
         "left out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hw.dwords.clear();
        addDemoController(hw);
        hw.setConfig(0, 23, 0, c.offset, 0xFFFFFFFF);
        environment->errors().clear();
        SataLPM probe;
        EXPECT_TRUE(probe.initSata(0, 14, 0));
        EXPECT_TRUE(probe.initSata(0, 14, 0));
        EXPECT_TRUE(probe.ports().empty());
        EXPECT_EQ(environment->errors().text(), c.said);
    }
}

TEST_F(SataLpmTest, PortCapabilitiesComeFromTheControllerAndPortRegisters) {
    addDemoController(hw);
    ASSERT_TRUE(plugin.initSata(0, 0, 0));
    ASSERT_EQ(plugin.ports().size(), 2u);
    const SataPortInfo& port = plugin.ports()[0];
    EXPECT_EQ(port.abar, kAbar);
    EXPECT_EQ((std::vector<int>{port.capSlumber, port.capPartial, port.capSalp, port.capEsp, port.capHpcp,
                                port.capSds, port.alpe, port.asp}),
              (std::vector<int>{1, 1, 1, 0, 1, 1, 1, 1}));
    EXPECT_EQ(port.pxDevSlp, 2u);
    // Without device sleep in CAP2 the port's PxDEVSLP is not read.
    hw.dwords[kAbar + 0x24] = 0;
    SataLPM probe;
    ASSERT_TRUE(probe.initSata(0, 0, 0));
    EXPECT_EQ(probe.ports()[0].pxDevSlp, 0u);
    EXPECT_EQ(probe.ports()[0].capSds, 0);
}

// A RAID-class VMD controller at the configured place: the AHCI controller in its window gives
// ports under the VMD controller's location. A key that merely contains VMD-DEV counts, and the
// later of two wins.
TEST_F(SataLpmTest, ControllersBehindVmd) {
    constexpr uint64_t kWindow = 0xA0000000;
    hw.windows.emplace_back(kWindow, 1ull << 20);
    hw.setConfig(0, 14, 0, 0x00, 0x09A0u << 16 | kVendor);
    hw.setConfig(0, 14, 0, 0x08, kRaid);
    hw.setConfig(0, 14, 0, 0x10, static_cast<uint32_t>(kWindow) | 0xC);
    const uint64_t controller = kWindow + (3u << 15);
    hw.dwords[controller + 0x00] = 0x7AE2u << 16 | kVendor;
    hw.dwords[controller + 0x08] = kAhci;
    hw.dwords[controller + 0x24] = 0xFE054000;
    hw.dwords[0xFE054000 + 0x0C] = 0x4;
    const pwr::OptionPairs options = {{"SATA-LPM_VMD_VMD-BUS", "0"}, {"X_VMD-DEV", "9"}, {"SATA-LPM_VMD-DEV", "14"},
                                      {"VMD-FUNC", "0"}};
    ASSERT_EQ(setUpFeature("sata-lpm", options), 0);
    ASSERT_EQ(plugin.ports().size(), 1u);
    const SataPortInfo& port = plugin.ports()[0];
    EXPECT_EQ(portKey(port), "0:14:0.2");
    EXPECT_TRUE(port.underVmd);
    EXPECT_EQ(port.vmdCfgAddress, controller);
    EXPECT_EQ(port.abar, 0xFE054000u);
}

TEST(SataPortInfoTest, TheDevListTextHoldsTheSeventeenFields) {
    SataPortInfo port;
    port.bus = 1;
    port.device = 2;
    port.function = 3;
    port.abar = 0xFFFFFFF0;
    port.port = 31;
    port.capSlumber = 1;
    port.asp = 1;
    port.pxDevSlp = 0xFFFFFFFF;
    port.vmdCfgAddress = 0x6000000000;
    port.underVmd = true;
    std::ostringstream text;
    writeSataPortInfo(text, port);
    EXPECT_EQ(text.str(), " 1 2 3 4294967280 31 1 0 0 0 0 0 0 1 4294967295 0 412316860416 1");
}

// The demo read back: its table rows and entities, the states of each
// IPM value, and the samples of a reset.
TEST_F(SataLpmTest, CapabilityTableAndEntities) {
    // A post-processing starts without the disks and reports of an earlier one.
    readBackDemo();
    readBackDemo();
    EXPECT_EQ(plugin.disks().size(), 1u);
    const auto tables = stream.tablesTitled("SATA LPM Summary: Capabilities ");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[1]->rows, tables[0]->rows);
    const auto& table = *tables[1];
    EXPECT_EQ(table.header, (Row{"Disk Name", "Controller Name", "Controller BDF", "Port", "HIPM", "DIPM", "DIPM Ena",
                                 "DevSlp Cap", "DevSlp Ena ", "ALPM Cap", "ALPM Ena", "ASP", "ESP", "HPCP",
                                 "DevSlp Port Ena"}));
    EXPECT_EQ(table.rows, (std::vector<Row>{
                              {"PV Demo SSD", "SATA AHCI Controller", "0/23/0", "0", "Yes", "Yes", "Yes", "Yes", "Yes",
                               "Yes", "Yes", "Slumber", "No", "Yes", "Yes"},
                              {"Unknown disk name", "SATA AHCI Controller", "0/23/0", "1", "N/A", "N/A", "N/A", "N/A",
                               "N/A", "Yes", "No", "N/A", "No", "No", "No"}}));
}

TEST_F(SataLpmTest, StatesOfThePortStatusWord) {
    readBackDemo();
    const struct {
        uint32_t word;
        const char* state;
    } cases[] = {{0x100, "Active"},     {0x200, "Partial"}, {0x600, "Slumber"},         {0x800, "DevSlp"},
                 {0x300, "Other"},      {0x400, "Other"},   {0x700, "Other"},           {0x900, "Other"},
                 {0xE00, "Other"},      {0x0, "Off"},       {0xF00, "Uninitialized"}, {0x123, "Active"}};
    uint64_t t = 1000;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(sample(t, 0, {c.word, 0}), 0);
        expected.push_back(c.state);
        t += 1000;
    }
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(states(kSsd), expected);
    EXPECT_EQ(states(kEmpty), std::vector<std::string>(expected.size(), "Off"));
}

// A status word of all ones was not read: the port's sample is left out (never "Uninitialized",
// nor "Off") and its interval is Unknown, never a state's; the port's next reading, which reads
// its state whole, measures its own interval. The loss is said once, and the other port keeps
// its states.
TEST_F(SataLpmTest, AStatusWordReadingAllOnesIsNoState) {
    readBackDemo();
    EXPECT_EQ(sample(1000, 0, {0x100, 0}), 0);
    EXPECT_EQ(sample(2000, 0, {0xFFFFFFFF, 0}), 0);
    EXPECT_EQ(sample(3000, 0, {0x600, 0xFFFFFFFF}), 0);
    EXPECT_EQ(sample(4000, 0, {0xFFFFFFFF, 0}), 0);
    EXPECT_EQ(sample(5000, 0, {0x200, 0}), 0);
    EXPECT_EQ(sample(6000, 0, {0x800, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(states(kSsd), (std::vector<std::string>{"Active", "Slumber", "Partial", "DevSlp"}));
    EXPECT_EQ(states(kEmpty), (std::vector<std::string>{"Off", "Off", "Off", "Off", "Off"}));
    // The SSD: 1000 ticks in each of its four states, 2000 in its two samples left out; the empty
    // port 5000 Off, 1000 in its sample left out.
    const auto& table = residencyTable();
    EXPECT_EQ(table.cell("Active", kSsdColumn), "16.67");
    EXPECT_EQ(table.cell("DevSlp", kSsdColumn), "16.67");
    EXPECT_EQ(table.cell("Slumber", kSsdColumn), "16.67");
    EXPECT_EQ(table.cell("Partial", kSsdColumn), "16.67");
    EXPECT_EQ(table.cell("Unknown", kSsdColumn), "33.33");
    EXPECT_EQ(table.cell("Off", kEmptyColumn), "83.33");
    EXPECT_EQ(table.cell("Unknown", kEmptyColumn), "16.67");
    const std::string text = environment->errors().text() + logged();
    for (const std::string& entity : {std::string(kSsd), std::string(kEmpty)}) {
        const std::string said = "ERROR: sata-lpm: The PxSSTS register of " + entity +
                                 " reads all ones (no reading); the samples that read so are left out of the report";
        const std::size_t at = text.find(said);
        EXPECT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(said, at + 1), std::string::npos) << text;
    }
}

// A sleep the engine recorded (from 1500 to 1600): the sample after it is only a new baseline,
// so that the time across the sleep is Unknown, never its state's; the samples before and
// after it count as ever.
TEST_F(SataLpmTest, TheSampleAfterASleepIsOnlyANewBaseline) {
    pwr::test::recordSleep(environment->env(), {kSataLpmTestSid, SataLPM::kMetricId, 0}, 1500, 1600,
                           {1000, 2000, 3000, 4000});
    ASSERT_TRUE(environment->env().checkResetOccurred());
    readBackDemo();
    EXPECT_EQ(sample(1000, 0, {0x100, 0}), 0);
    EXPECT_EQ(sample(2000, 0, {0x200, 0}), 0);  // Partial, read after the resume
    EXPECT_EQ(sample(3000, 0, {0x600, 0}), 0);
    EXPECT_EQ(sample(4000, 0, {0x800, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(states(kSsd), (std::vector<std::string>{"Active", "Slumber", "DevSlp"}));
    EXPECT_EQ(states(kEmpty), (std::vector<std::string>{"Off", "Off", "Off"}));
    const auto& table = residencyTable();
    for (const char* state : {"Active", "Slumber", "DevSlp", "Unknown"}) {
        EXPECT_EQ(table.cell(state, kSsdColumn), "25.00") << state;
    }
    EXPECT_EQ(table.cell("Partial", kSsdColumn), "0.00");
}

TEST_F(SataLpmTest, ASampleOfAnotherLengthIsRefusedWhole) {
    readBackDemo();
    EXPECT_EQ(sample(1000, 0, {0x100}), 1);
    EXPECT_NE(logged().find("WARNING: sata-lpm needed 2 counters but received 1 counters"), std::string::npos);
    EXPECT_EQ(sample(2000, 0, {0x100, 0, 0}), 1);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_TRUE(stream.elementsStartingWith(kSsd).empty());
}

TEST_F(SataLpmTest, ConnectedStandbyNotesNameEachActivePort) {
    clearConnectedStandbyNotes();
    readBackDemo(false);
    EXPECT_TRUE(stream.tablesTitled("SATA LPM").empty());
    EXPECT_EQ(sample(1000, 1, {0x100, 0x113}), 0);
    EXPECT_EQ(sample(2000, 1, {0x200, 0x600}), 0);
    // A state sample without its metric is refused.
    EXPECT_EQ(sample(3000, 0, {0x100, 0x100}), 1);
    EXPECT_EQ(connectedStandbyNotesAt(1000),
              (std::vector<std::string>{"SATA device PV Demo SSD(0/23/0)(0) in active state",
                                        "SATA device Unknown disk name(0/23/0)(1) in active state"}));
    EXPECT_TRUE(connectedStandbyNotesAt(2000).empty());
    EXPECT_EQ(plugin.finalizeReports(), 0);
    clearConnectedStandbyNotes();
}

// A status word that reads all ones in a connected-standby reading is said once under the
// feature the user asked for, connected standby, not under sata-lpm.
TEST_F(SataLpmTest, AConnectedStandbyWordReadingAllOnesIsSaidUnderConnectedStandby) {
    clearConnectedStandbyNotes();
    readBackDemo(false);
    EXPECT_EQ(sample(1000, 1, {0xFFFFFFFF, 0x113}), 0);
    EXPECT_EQ(sample(2000, 1, {0xFFFFFFFF, 0x600}), 0);
    EXPECT_EQ(connectedStandbyNotesAt(1000),
              (std::vector<std::string>{"SATA device Unknown disk name(0/23/0)(1) in active state"}));
    EXPECT_TRUE(pwr::test::saidOnceUnderConnectedStandby(environment->errors().text() + logged(),
                                                         std::string("PxSSTS register of ") + kSsd, "sata-lpm"));
    EXPECT_EQ(plugin.finalizeReports(), 0);
    clearConnectedStandbyNotes();
}

// A port without its disk takes the controller's name from the first drive on the controller;
// behind VMD the first drive on the controller names every port.
TEST_F(SataLpmTest, DisksAreMatchedByLocationAndPort) {
    readBack({valuesRecord(kSataLpmTestSid, 1,
                           {{"DEV-LIST", " 0 23 0 0 2 1 1 0 0 0 0 1 0 0 0 0 0"},
                            {"DEV-LIST", " 0 14 0 0 0 1 1 1 0 0 0 0 0 0 0 2684354560 1"},
                            {"DEV-LIST", " 0 14 0 0 5 1 1 1 0 0 0 1 0 0 0 2684354560 1"},
                            {"TOTAL-READS", "3"}})
                  .get(),
              valuesRecord(kSataLpmTestSid, 0,
                           {{"First:AHCI", " 0 23 0 0 0 1"},
                            {"Behind One:VMD", " 0 14 0 3 1 1"},
                            {"Behind Two:VMD", " 0 14 0 5 0 1"}})
                  .get(),
              valuesRecord(kSataLpmTestSid, 2, {{"REPORT-ENABLED", "1"}}).get()});
    const auto& table = stream.table("SATA LPM Summary: Capabilities ");
    ASSERT_EQ(table.rows.size(), 3u);
    EXPECT_EQ(Row(table.rows[0].begin(), table.rows[0].begin() + 4), (Row{"Unknown disk name", "AHCI", "0/23/0", "2"}));
    // capSalp clear: "No", "N/A", "N/A".
    EXPECT_EQ(Row(table.rows[0].begin() + 9, table.rows[0].begin() + 12), (Row{"No", "N/A", "N/A"}));
    EXPECT_EQ(Row(table.rows[1].begin(), table.rows[1].begin() + 5), (Row{"Behind One", "VMD", "0/14/0", "0", "Yes"}));
    // capSalp set, alpe clear: "Yes", "No", "N/A".
    EXPECT_EQ(Row(table.rows[1].begin() + 9, table.rows[1].begin() + 12), (Row{"Yes", "No", "N/A"}));
    EXPECT_EQ(table.rows[2][0], "Behind One");
    EXPECT_EQ(Row(table.rows[2].begin() + 9, table.rows[2].begin() + 12), (Row{"Yes", "Yes", "Partial"}));
    EXPECT_EQ(sample(1000, 0, {0, 0, 0}), 0);
    EXPECT_EQ(sample(2000, 0, {0, 0, 0}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(states("Unknown disk name(0/23/0)(2)"), (std::vector<std::string>{"Off", "Off"}));
    EXPECT_EQ(states("Behind One(0/14/0)(5)"), (std::vector<std::string>{"Off", "Off"}));
}

// Records read back: a disk name holding ":" keeps it; record 1 replaces the ports, record 0
// adds disks; unknown keys and records are errors.
TEST_F(SataLpmTest, MetadataReadBack) {
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    const auto ports = valuesRecord(kSataLpmTestSid, 1, {{"DEV-LIST", " 0 23 0 4261740544 0 1 1 1 0 1 1 1 1 2 0 0 0"},
                                              {"TOTAL-READS", "1"}});
    const auto disks = valuesRecord(kSataLpmTestSid, 0, {{"Model: 2:Box", " 0 23 0 0 61 1"}, {"Plain:Box", " 1 2"}});
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(plugin.processMetadata(ports.get()), 0);
        ASSERT_EQ(plugin.processMetadata(disks.get()), 0);
    }
    EXPECT_EQ(plugin.ports().size(), 1u);
    EXPECT_EQ(plugin.totalReads(), 1u);
    ASSERT_EQ(plugin.disks().size(), 4u);
    EXPECT_EQ(plugin.disks()[0].diskName, "Model: 2");
    EXPECT_EQ(plugin.disks()[0].controllerName, "Box");
    EXPECT_EQ(plugin.disks()[0].capabilities, 61u);
    EXPECT_TRUE(plugin.disks()[0].mediaPresent);
    // Missing fields read 0.
    EXPECT_EQ(plugin.disks()[1].parentDevice, 2u);
    EXPECT_EQ(plugin.disks()[1].port, 0u);
    EXPECT_FALSE(plugin.disks()[1].mediaPresent);

    const struct {
        int id;
        std::string key;
        const char* warning;
    } refused[] = {
        {0, "NoColon", "WARNING: Invalid disk/controller name received as metadata "},
        {0, "Trailing:", "WARNING: Invalid disk/controller name received as metadata "},
        {1, "DEVLIST", "WARNING: invalid key DEVLIST received in SataLPM::processMetadata"},
        {2, "REPORT", "WARNING: invalid key REPORT received in SataLPM::processMetadata"},
        {3, "REPORT-ENABLED", "WARNING: invalid metric ID 3 received in SataLPM::processMetadata"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(plugin.processMetadata(valuesRecord(kSataLpmTestSid, c.id, {{c.key, "1"}}).get()), 1) << c.key;
        EXPECT_NE(logged().find(c.warning), std::string::npos) << c.warning;
    }
    EXPECT_EQ(plugin.processMetadata(nullptr), 1);
    EXPECT_EQ(plugin.processMetadata(std::make_unique<pwr::MsgMetadata>(kSataLpmTestSid, 10, 0).get()), 0);
}

// Damaged metadata: more ports than words per sample.
TEST_F(SataLpmTest, SamplesDamagedMetadataCannotServeAreRefused) {
    readBack({valuesRecord(kSataLpmTestSid, 1,
                           {{"DEV-LIST", " 0 23 0 0 0 1 1 1 0 0 0 0 0 0 0 0 0"},
                            {"DEV-LIST", " 0 23 0 0 1 1 1 1 0 0 0 0 0 0 0 0 0"},
                            {"TOTAL-READS", "1"}})
                  .get(),
              valuesRecord(kSataLpmTestSid, 2, {{"REPORT-ENABLED", "1"}}).get()});
    EXPECT_EQ(sample(1000, 0, {0x100}), 1);
    EXPECT_NE(logged().find("2 ports but 1 counters"), std::string::npos);
}

// Without ports the reports cannot be made: the engine leaves the plug-in out.
TEST_F(SataLpmTest, WithoutPortsTheReportsFail) {
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kSataLpmTestSid, 2, {{"REPORT-ENABLED", "1"}}).get()), 0);
    EXPECT_EQ(plugin.initReports(nullptr, metadata), 1);
    EXPECT_NE(logged().find("WARNING: SataLPM::initializeSATALPMTable Invalid instance."), std::string::npos);
    EXPECT_EQ(sample(1000, 0, {}), 0);
    EXPECT_EQ(plugin.process(metadata, nullptr), 1);
}

// Set-up on the demo, then the post-processing of what it saved.
TEST_F(SataLpmTest, WhatTheSetUpSavesIsReadBack) {
    addDemoController(hw);
    ASSERT_EQ(setUpFeature("sata-lpm"), 0);
    readBack(saved);
    EXPECT_EQ(stream.table("SATA LPM Summary: Capabilities ").rows[0][0], "PV Demo SSD");
    uint64_t t = 1000;
    for (const uint32_t word : {0x100u, 0x200u, 0x600u, 0x800u, 0x600u}) {
        EXPECT_EQ(sample(t += 1000, 0, {word, 0}), 0);
    }
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(states(kSsd), (std::vector<std::string>{"Active", "Partial", "Slumber", "DevSlp", "Slumber"}));
}

}  // namespace
