// The USB enumeration on machine models (the device tree and the hub requests) with the
// controller's registers served by a test collector, and the set-up of XHCILPM on top of it.
#include "plugins/platform/link/usb_enumeration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "hw_operations/hw_operation.h"
#include "os/scoped_machine_model.h"
#include "plugins/platform/link/pci_test_hardware.h"
#include "plugins/platform/link/xhci_lpm.h"

namespace {

using Json = nlohmann::json;

constexpr uint64_t kBase = 0x6001000000ull;
constexpr int kUsbEnumerationTestSid = 7;

// The demo machine's registers of 0:13.0: its class, BAR0/BAR1, the capability word
// (CAPLENGTH 0x80), HCSPARAMS3, and PORTPMSC of root ports 1, 2 and 3.
void serveController(pwr::test::PciTestHardware& hardware, uint32_t classWord = 0x0C033001) {
    hardware.setConfig(0, 13, 0, 0x08, classWord);
    hardware.setConfig(0, 13, 0, 0x10, 0x01000004);
    hardware.setConfig(0, 13, 0, 0x14, 0x60);
    hardware.dwords[kBase] = 0x01200080;
    hardware.dwords[kBase + 0x0C] = 0x0200000A;
    hardware.dwords[kBase + 0x80 + 0x3F4 + 0x10] = 0x02FF;
    hardware.dwords[kBase + 0x80 + 0x3F4 + 0x20] = 0x0909;
    hardware.dwords[kBase + 0x80 + 0x3F4 + 0x30] = 0x0503;
}

class UsbEnumerationTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        // The walk's DEBUG and INFO lines too.
        environment.reset();
        environment = std::make_unique<pwr::test::ScopedEnvironment>(PW_LOG_LEVEL_INFO);
        environment->env().setWriterStream(stream.stream());
        m_dir = pwr::test::makeTempDir("usb-enumeration");
        devList().clear();
    }
    void TearDown() override {
        m_machine.reset();
        devList().clear();
        MetricTest::TearDown();
    }
    // The demo machine with its "usb" section changed by `edit`.
    void useMachine(const std::function<void(Json&)>& edit = nullptr) {
        Json model = Json::parse(std::ifstream(pwr::test::demoMachine()));
        if (edit) {
            edit(model);
        }
        const std::string path = m_dir + "/machine" + std::to_string(++m_models) + ".json";
        std::ofstream(path) << model.dump();
        m_machine.reset();
        m_machine = std::make_unique<pwr::test::ScopedMachineModel>(path);
        ASSERT_TRUE(m_machine->loaded()) << pwr::os::machineModelError();
    }
    static Json& rootHub(Json& model) { return model["usb"]["controllers"][0]["rootHub"]; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const XhciDeviceInfo& record : devList()) {
            out.push_back(std::string(record.m_name) + "@" + std::to_string(record.m_port));
        }
        return out;
    }

    pwr::test::PciTestHardware hardware;
    std::string m_dir;
    int m_models = 0;
    std::unique_ptr<pwr::test::ScopedMachineModel> m_machine;
};

TEST_F(UsbEnumerationTest, TheDemoControllerAndItsPortsInDepthFirstOrder) {
    useMachine();
    serveController(hardware);
    LinkStateCommon common;
    ASSERT_EQ(common.enumerateHostControllers(), 0) << logged();
    EXPECT_EQ(names(), (std::vector<std::string>{"USB 3.2 eXtensible Host Controller@0", "USB Mass Storage Device@1",
                                                 "USB 2.0 Hub@3", "USB Input Device@2", "USB Video Camera@5"}));
    const std::vector<XhciDeviceInfo>& list = devList();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_STREQ(list[0].m_location, "0/13/0");
    EXPECT_EQ(list[0].m_isXHCIController, 1u);
    EXPECT_EQ(list[0].m_U1DevExitLat, 10u);
    EXPECT_EQ(list[0].m_U2DevExitLat, 512u);

    const XhciDeviceInfo& disk = list[1];  // high speed, operating at SuperSpeed
    EXPECT_EQ(disk.m_Speed, 3);
    EXPECT_STREQ(disk.m_SpeedString, "SS");
    EXPECT_EQ(disk.m_hasSuperSpeedCapability, 1u);
    EXPECT_EQ(disk.m_isSuperSpeedSupported, 1u);
    EXPECT_EQ(disk.m_isLPMSupported, 1u);
    EXPECT_EQ(disk.m_U1DevExitLat, 10u);
    EXPECT_EQ(disk.m_U2DevExitLat, 2047u);
    EXPECT_EQ(disk.m_PortU1Timeout, 255u);
    EXPECT_EQ(disk.m_PortU2Timeout, 2u);
    EXPECT_EQ(disk.m_capLength, 0x80u);
    EXPECT_EQ(disk.m_portRegisterOffset, 0x80u + 0x3F0 + 0x10);

    // Behind the hub on root port 3: port 2 of the hub, but the link registers of root port 3.
    const XhciDeviceInfo& input = list[3];
    EXPECT_EQ(input.m_port, 2u);
    EXPECT_STREQ(input.m_SpeedString, "FS");
    EXPECT_EQ(input.m_portRegisterOffset, 0x80u + 0x3F0 + 0x30);
    EXPECT_EQ(input.m_PortU1Timeout, 3u);
    EXPECT_EQ(input.m_PortU2Timeout, 5u);
    EXPECT_EQ(list[2].m_isLPMSupported, 0u);  // the hub has no BOS descriptor
    EXPECT_EQ(list[2].m_hasSuperSpeedCapability, 0u);
    EXPECT_EQ(list[4].m_isLPMSupported, 1u);
    EXPECT_EQ(list[4].m_hasSuperSpeedCapability, 0u);
}

// A controller that is not XHCI yields no record.
TEST_F(UsbEnumerationTest, ControllerEdgeCases) {
    useMachine();
    serveController(hardware, 0x0C032001);
    LinkStateCommon common;
    ASSERT_EQ(common.enumerateHostControllers(), 0);
    EXPECT_TRUE(devList().empty());
    EXPECT_NE(logged().find("INFO: XHCI Controller type is not XHCI"), std::string::npos);
}

// A register that reads all ones (or cannot be read) was not read: what it describes is left
// out, never read as 0 ("Disabled", a CAPLENGTH of 0) or as all ones' value (a U1 exit latency
// of 255, timeouts "Infinite"), and the word is said once. Without a base or capability word
// the controller and its ports are left out; without HCSPARAMS3 its exit latencies; without a
// root port's PORTPMSC the timeouts of every device on that port.
TEST_F(UsbEnumerationTest, RegistersReadingAllOnesAreLeftOut) {
    constexpr uint32_t kNotRead = kXhciNotRead;
    const uint64_t config = pwr::test::PciTestHardware::config(0, 13, 0);
    const struct {
        const char* name;
        uint64_t address;  // the dword that reads all ones
        bool fails;        // the read fails instead
        std::size_t records;
        const char* said;
    } cases[] = {
        {"capability word", kBase, false, 0,
         "ERROR: xhci-lpm: The capability register of the XHCI controller 0/13/0 reads all ones (no reading); the "
         "controller and its ports are left out\n"},
        {"capability word missing", kBase, true, 0,
         "ERROR: xhci-lpm: The capability register of the XHCI controller 0/13/0 reads all ones (no reading); the "
         "controller and its ports are left out\n"},
        {"class code", config + 0x08, false, 0,
         "ERROR: xhci-lpm: The class code register of the USB host controller 0/13/0 reads all ones (no reading); "
         "the controller and its ports are left out\n"},
        {"BAR0", config + 0x10, false, 0,
         "ERROR: xhci-lpm: The base address register (BAR0/BAR1) of the XHCI controller 0/13/0 (PCI 0:13.0 offset "
         "0x10) reads all ones (no reading): it locates nothing, and nothing is read or written at an offset from "
         "it; the controller and its ports are left out\n"},
        {"BAR1", config + 0x14, false, 0,
         "ERROR: xhci-lpm: The base address register (BAR0/BAR1) of the XHCI controller 0/13/0 (PCI 0:13.0 offset "
         "0x10) reads all ones (no reading): it locates nothing, and nothing is read or written at an offset from "
         "it; the controller and its ports are left out\n"},
        {"HCSPARAMS3", kBase + 0x0C, false, 5,
         "ERROR: xhci-lpm: The exit latency register (HCSPARAMS3) of the XHCI controller 0/13/0 reads all ones "
         "(no reading); its U1 and U2 exit latencies are left out\n"},
        {"PORTPMSC of root port 1", kBase + 0x80 + 0x3F4 + 0x10, false, 5,
         "ERROR: xhci-lpm: The port power management register (PORTPMSC) of root port 1 of the XHCI controller "
         "0/13/0 reads all ones (no reading); the U1 and U2 timeouts of its devices are left out\n"},
        // Root port 3 holds the registers of the hub and of the device behind it, both USB 2
        // links: no timeouts are reported for them, and nothing is said.
        {"PORTPMSC of root port 3", kBase + 0x80 + 0x3F4 + 0x30, false, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devList().clear();
        environment->errors().clear();
        useMachine();
        serveController(hardware);
        hardware.failingReads.clear();
        if (c.fails) {
            hardware.failingReads.insert(c.address);
        } else {
            hardware.dwords[c.address] = 0xFFFFFFFF;
        }
        LinkStateCommon common;
        ASSERT_EQ(common.enumerateHostControllers(), 0);
        ASSERT_EQ(devList().size(), c.records);
        EXPECT_EQ(environment->errors().text(), c.said);
        if (c.records == 0) {
            continue;
        }
        const std::vector<XhciDeviceInfo>& list = devList();
        const bool latencies = c.address == kBase + 0x0C;
        const bool port1 = c.address == kBase + 0x80 + 0x3F4 + 0x10;
        const bool port3 = c.address == kBase + 0x80 + 0x3F4 + 0x30;
        EXPECT_EQ(list[0].m_U1DevExitLat, latencies ? kNotRead : 10u);
        EXPECT_EQ(list[0].m_U2DevExitLat, latencies ? kNotRead : 512u);
        // Each register leaves out only what it holds: the disk's timeouts on root port 1, the
        // hub's on root port 3 and its device's behind it.
        EXPECT_EQ(list[1].m_PortU1Timeout, port1 ? kNotRead : 255u);
        EXPECT_EQ(list[1].m_PortU2Timeout, port1 ? kNotRead : 2u);
        EXPECT_EQ(list[1].m_U2DevExitLat, 2047u);
        for (std::size_t behind : {std::size_t{2}, std::size_t{3}}) {
            EXPECT_EQ(list[behind].m_PortU1Timeout, port3 ? kNotRead : 3u) << behind;
            EXPECT_EQ(list[behind].m_PortU2Timeout, port3 ? kNotRead : 5u) << behind;
            EXPECT_EQ(list[behind].m_portRegisterOffset, 0x80u + 0x3F0 + 0x30);
        }
    }
}

// Damaged or partial model entries: no read past an answer, the device left out or its fields
// zero, names found another way or replaced.
TEST_F(UsbEnumerationTest, DamagedAndPartialModelEntries) {
    const struct {
        const char* name;
        std::function<void(Json&)> edit;
        std::vector<std::string> names;
        std::function<void(const std::vector<XhciDeviceInfo>&)> check;
    } cases[] = {
        {"BOS total length beyond its bytes",
         [](Json& m) { rootHub(m)["ports"][0]["bos"] = "05 0f 40 00 02 07 10 02 02 00 00 00"; },
         {"USB 3.2 eXtensible Host Controller@0", "USB Mass Storage Device@1", "USB 2.0 Hub@3", "USB Input Device@2",
          "USB Video Camera@5"},
         [](const std::vector<XhciDeviceInfo>& list) {
             EXPECT_EQ(list[1].m_isLPMSupported, 0u);
             EXPECT_EQ(list[1].m_hasSuperSpeedCapability, 0u);
             EXPECT_EQ(list[1].m_U2DevExitLat, 0u);
         }},
        {"BOS capability running past the total length",
         [](Json& m) { rootHub(m)["ports"][0]["bos"] = "05 0f 0a 00 02 07 10 02 02 00 00 00 0a 10 03"; },
         {"USB 3.2 eXtensible Host Controller@0", "USB Mass Storage Device@1", "USB 2.0 Hub@3", "USB Input Device@2",
          "USB Video Camera@5"},
         [](const std::vector<XhciDeviceInfo>& list) { EXPECT_EQ(list[1].m_hasSuperSpeedCapability, 0u); }},
        {"hub of zero ports",
         [](Json& m) {
             rootHub(m)["ports"][1]["hub"]["portCount"] = 0;
             rootHub(m)["ports"][1]["hub"]["ports"] = Json::array();
         },
         {"USB 3.2 eXtensible Host Controller@0", "USB Mass Storage Device@1", "USB 2.0 Hub@3", "USB Video Camera@5"},
         nullptr},
        {"driver key without terminator",
         [](Json& m) { rootHub(m)["ports"][1]["hub"]["ports"][0]["driverKeyTerminated"] = false; },
         {"USB 3.2 eXtensible Host Controller@0", "USB Mass Storage Device@1", "USB 2.0 Hub@3", "USB Input Device@2",
          "USB Video Camera@5"},
         nullptr},
        {"no driver key: the hub node's child at the port",
         [](Json& m) { rootHub(m)["ports"][2].erase("driverKey"); },
         {"USB 3.2 eXtensible Host Controller@0", "USB Mass Storage Device@1", "USB 2.0 Hub@3", "USB Input Device@2",
          "USB Video Camera@5"},
         nullptr},
        {"no driver key and no description",
         [](Json& m) {
             rootHub(m)["ports"][2].erase("driverKey");
             rootHub(m)["ports"][2].erase("description");
         },
         {"USB 3.2 eXtensible Host Controller@0", "USB Mass Storage Device@1", "USB 2.0 Hub@3", "USB Input Device@2",
          "Unknown Device@5"},
         nullptr},
        {"a downstream hub without a description",
         [](Json& m) { rootHub(m)["ports"][1].erase("description"); },
         {"USB 3.2 eXtensible Host Controller@0", "USB Mass Storage Device@1", "Generic USB Hub@3",
          "USB Input Device@2", "USB Video Camera@5"},
         nullptr},
        {"root hub without a name", [](Json& m) { rootHub(m).erase("name"); },
         {"USB 3.2 eXtensible Host Controller@0"}, nullptr},
        {"a name of 300 characters",
         [](Json& m) { rootHub(m)["ports"][0]["description"] = std::string(300, 'n'); },
         {"USB 3.2 eXtensible Host Controller@0", "@1", "USB 2.0 Hub@3", "USB Input Device@2", "USB Video Camera@5"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devList().clear();
        useMachine(c.edit);
        serveController(hardware);
        LinkStateCommon common;
        EXPECT_EQ(common.enumerateHostControllers(), 0);
        EXPECT_EQ(names(), c.names);
        if (c.check && devList().size() == c.names.size()) {
            c.check(devList());
        }
    }
    EXPECT_NE(logged().find("Failed to enumerate the HUB"), std::string::npos);
}

TEST(UsbBosTest, Parsing) {
    const struct {
        std::vector<uint8_t> bytes;
        bool lpm;
        bool superSpeed;
        bool fiveGbit;
        uint16_t u2;
    } cases[] = {
        {{5, 15, 22, 0, 2, 7, 16, 2, 2, 0, 0, 0, 10, 16, 3, 0, 14, 0, 1, 10, 0xFF, 7}, true, true, true, 2047},
        {{5, 15, 22, 0, 2, 7, 16, 2, 0, 0, 0, 0, 10, 16, 3, 0, 6, 0, 1, 10, 1, 0}, false, true, false, 1},
        {{5, 15, 22, 0, 1, 7, 16, 2, 0, 0, 0, 0, 10, 16, 3, 0, 14, 0, 1, 10, 1, 0}, false, false, false, 0},
        {{5, 2, 12, 0, 1, 7, 16, 2, 2, 0, 0, 0}, false, false, false, 0},
        {{5, 15, 12, 0, 1, 0, 16, 2, 2, 0, 0, 0}, false, false, false, 0},
        {{5, 15, 12}, false, false, false, 0},
    };
    for (const auto& c : cases) {
        const UsbBosCapabilities bos = parseBosDescriptor(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        EXPECT_EQ(bos.lpmSupported, c.lpm);
        EXPECT_EQ(bos.superSpeedCapability, c.superSpeed);
        EXPECT_EQ(bos.superSpeedSupported, c.fiveGbit);
        EXPECT_EQ(bos.u2ExitLatency, c.u2);
    }
}

class XhciLpmSetUpTest : public UsbEnumerationTest {
  protected:
    void SetUp() override {
        UsbEnumerationTest::SetUp();
        plugin.setSID(kUsbEnumerationTestSid);
        plugin.beginRun(pwr::RunPhase::kCollection);
    }
    void TearDown() override {
        clear();
        UsbEnumerationTest::TearDown();
    }
    void clear() {
        for (pwr::InputMsg* message : messages) {
            delete message;
        }
        for (pwr::Metadata* record : metadata_) {
            delete record;
        }
        messages.clear();
        metadata_.clear();
    }
    int setUp(const std::string& feature) {
        return plugin.initializeCollection(messages, metadata_, feature, {{"XHCI-LPM_DESC1_STRING", "U0"}}, metadata);
    }
    // The (key, value) pairs of the metadata records of a metric id, in order.
    std::vector<std::string> keysOf(int metricId) const {
        std::vector<std::string> keys;
        for (const pwr::Metadata* record : metadata_) {
            const auto* values = dynamic_cast<const pwr::MetricMetadata*>(record);
            if (values != nullptr && values->getMetricID() == metricId) {
                for (const auto& [key, value] : values->getValues()) {
                    keys.push_back(key + "=" + (key == "XHCI-LIST" ? std::string("...") : value));
                }
            }
        }
        return keys;
    }

    XHCILPM plugin;
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata_;
};

// Two devices: four reads (capability word and PORTSC each); the option enumerates nothing
// again and only builds its message.
TEST_F(XhciLpmSetUpTest, TwoDevicesGiveFourReads) {
    useMachine([](Json& m) {
        Json& ports = rootHub(m)["ports"];
        ports = Json::array({ports[0], ports[2]});
    });
    serveController(hardware);
    ASSERT_EQ(setUp("xhci-lpm"), 0) << logged();
    EXPECT_EQ(keysOf(1), (std::vector<std::string>{"XHCI-LPM_DESC1_STRING=U0", "XHCI-LIST=...", "XHCI-LIST=...",
                                                   "XHCI-LIST=...", "TOTAL-READS=4"}));
    EXPECT_EQ(keysOf(0), (std::vector<std::string>{"0=USB 3.2 eXtensible Host Controller",
                                                   "1=USB Mass Storage Device", "2=USB Video Camera"}));
    EXPECT_EQ(keysOf(2), (std::vector<std::string>{"REPORT-ENABLED=1"}));
    ASSERT_EQ(messages.size(), 1u);
    const pwr::InputMsg& message = *messages[0];
    EXPECT_EQ(message.getName(), "XHCI_LPM_READ");
    std::vector<uint64_t> addresses;
    for (const pwr::Operation* operation : message.getOperations()) {
        addresses.push_back(dynamic_cast<const HWOperation*>(operation)->getAddress());
    }
    EXPECT_EQ(addresses, (std::vector<uint64_t>{kBase, kBase + 0x480, kBase, kBase + 0x4C0}));

    const std::size_t records = metadata_.size();
    ASSERT_EQ(setUp("connected-standby"), 2);
    EXPECT_EQ(metadata_.size(), records);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]->getName(), "XHCI_CS_LPM_READ");
    EXPECT_EQ(messages[1]->getOperationCount(), 4u);
}

// A second collection in the same process enumerates again from an empty list.
TEST_F(XhciLpmSetUpTest, EveryCollectionSetsUpAfresh) {
    useMachine();
    serveController(hardware);
    ASSERT_EQ(setUp("xhci-lpm"), 0);
    clear();
    plugin.beginRun(pwr::RunPhase::kCollection);
    ASSERT_EQ(setUp("xhci-lpm"), 0);
    EXPECT_EQ(devList().size(), 5u);
    EXPECT_EQ(keysOf(1).back(), "TOTAL-READS=8");
    EXPECT_EQ(keysOf(0).size(), 5u);
}

TEST_F(XhciLpmSetUpTest, RefusedSetUps) {
    // Only the controller: the notice, 1 for the feature and 2 for the option.
    useMachine([](Json& m) { rootHub(m)["ports"] = Json::array(); });
    serveController(hardware);
    EXPECT_EQ(setUp("xhci-lpm"), 1);
    EXPECT_EQ(setUp("connected-standby"), 2);
    EXPECT_TRUE(messages.empty());
    EXPECT_NE(logged().find("WARNING: No xhci devices found. Only XHCI controller present on this system"),
              std::string::npos);
    EXPECT_EQ(keysOf(0).size(), 0u);

    // A register base that cannot be read refuses the set-up, naming the controller.
    clear();
    useMachine();
    hardware.failingReads.insert(pwr::test::PciTestHardware::config(0, 13, 0) + 0x14);
    EXPECT_EQ(setUp("xhci-lpm"), 1);
    EXPECT_NE(logged().find("cannot read the register base of the XHCI controller 0/13/0"), std::string::npos);
    EXPECT_EQ(setUp("enable-pvtrace"), 2);
    EXPECT_TRUE(messages.empty());

    // A base of 0 (only BAR0's flag bits set) gives no register space to read: refused alike.
    clear();
    useMachine();
    serveController(hardware);
    hardware.setConfig(0, 13, 0, 0x10, 0x4);
    hardware.setConfig(0, 13, 0, 0x14, 0);
    plugin.beginRun(pwr::RunPhase::kCollection);
    EXPECT_EQ(setUp("xhci-lpm"), 1);
    EXPECT_NE(logged().find("cannot read the register base of the XHCI controller 0/13/0"), std::string::npos);
    EXPECT_TRUE(messages.empty());

    // Without a model there is no controller list.
    clear();
    m_machine.reset();
    pwr::test::ScopedMachineModel none("");
    plugin.beginRun(pwr::RunPhase::kCollection);
    EXPECT_EQ(setUp("xhci-lpm"), 1);
    EXPECT_NE(logged().find("Failed to enumerate host controllers."), std::string::npos);
    EXPECT_NE(logged().find("WARNING: No xhci devices found on this system."), std::string::npos);
}

}  // namespace
