// The USB link-power plug-in: the record text form, the configuration keys, the metadata read
// back, the port-state decoding, the capability table and the link-state samples.
#include "plugins/platform/link/xhci_lpm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/link_test_support.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Row = std::vector<std::string>;

constexpr int kXhciLpmTestSid = 7;

std::string listText(const XhciDeviceInfo& record) {
    std::ostringstream text;
    writeXhciDeviceInfo(record, text);
    return text.str();
}

XhciDeviceInfo controllerRecord() {
    XhciDeviceInfo record;
    record.m_device = 13;
    record.m_isXHCIController = 1;
    record.m_U1DevExitLat = 10;
    record.m_U2DevExitLat = 512;
    setXhciText(record.m_name, "Controller");
    setXhciText(record.m_location, "0/13/0");
    return record;
}

XhciDeviceInfo portRecord(uint32_t port, uint8_t speed) {
    XhciDeviceInfo record;
    record.m_device = 13;
    record.m_port = port;
    record.m_isHuborDevice = 1;
    record.m_Speed = speed;
    record.m_capLength = 0x80;
    record.m_portRegisterOffset = 0x80 + 0x3F0 + 16 * port;
    setXhciText(record.m_SpeedString, xhciSpeedString(speed));
    return record;
}

TEST(XhciDeviceInfoTest, TheTextFormReadsBackEveryField) {
    XhciDeviceInfo record = portRecord(3, 3);
    record.m_bus = 1;
    record.m_function = 2;
    record.m_hasSuperSpeedCapability = 1;
    record.m_isSuperSpeedSupported = 1;
    record.m_isLPMSupported = 1;
    record.m_PortU1Timeout = 255;
    record.m_PortU2Timeout = 2;
    record.m_U1DevExitLat = 10;
    record.m_U2DevExitLat = 2047;
    record.m_mmioBase = 0x6001000000ull;
    const std::string text = listText(record);
    EXPECT_EQ(text, " 1 13 2 3 1184 128 0 1 0 1 1 0 1 3 0 0 0 0 0 255 2 10 2047 0 412333637632 0 SS");
    XhciDeviceInfo back;
    readXhciDeviceInfo(back, text);
    EXPECT_EQ(listText(back), text);
    EXPECT_STREQ(back.m_name, "");
}

// A text cut short leaves the fields from the first missing one zero and the speed text empty.
TEST(XhciDeviceInfoTest, ShortAndDamagedTexts) {
    const struct {
        const char* text;
        uint32_t port;
        uint8_t speed;
        uint32_t u2Timeout;
        const char* speedString;
    } cases[] = {
        {" 0 13 0 5", 5, 0, 0, ""},
        {" 0 13 0 5 1264 128 0 1 0 0 0 0 1 2 0 0 0 0 0 3 4", 5, 2, 4, ""},
        {" 0 13 0 5 1264 128 0 1 0 0 0 0 1 2 0 0 0 0 0 3 4 0 0 0 0 0", 5, 2, 4, ""},
        {" 0 13 0 5 1264 128 0 1 0 0 0 0 1 x 0", 5, 0, 0, ""},
        {" 0 13 0 5 1264 128 0 1 0 0 0 0 1 258 0 0 0 0 0 3 4 0 0 0 0 0 HS", 5, 2, 4, "HS"},
        {"", 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        XhciDeviceInfo record;
        record.m_port = 99;
        readXhciDeviceInfo(record, c.text);
        EXPECT_EQ(record.m_port, c.port) << c.text;
        EXPECT_EQ(record.m_Speed, c.speed) << c.text;
        EXPECT_EQ(record.m_PortU2Timeout, c.u2Timeout) << c.text;
        EXPECT_STREQ(record.m_SpeedString, c.speedString) << c.text;
    }
}

// Texts keep at most 255 bytes, never half a character.
TEST(XhciDeviceInfoTest, LongTextsAreCutAtACharacterBoundary) {
    XhciDeviceInfo record;
    setXhciText(record.m_name, std::string(254, 'a') + "\xC3\xA9" + "b");
    EXPECT_EQ(std::string(record.m_name), std::string(254, 'a'));
    setXhciText(record.m_name, std::string(253, 'a') + "\xC3\xA9" + "b");
    EXPECT_EQ(std::string(record.m_name), std::string(253, 'a') + "\xC3\xA9");
    std::string word(300, 'W');
    readXhciDeviceInfo(record, " 0 0 0 1 0 0 0 1 0 0 0 0 0 2 0 0 0 0 0 0 0 0 0 0 0 0 " + word);
    EXPECT_EQ(std::string(record.m_SpeedString), std::string(255, 'W'));
}

TEST(XhciLpmStateTest, Decoding) {
    const struct {
        uint32_t capability;
        uint32_t portsc;
        int state;
    } cases[] = {
        {0x01200080, 0x2A0, 5},
        {0x01200080, 0x203, 0},
        {0x01200080, 0x263, 3},
        {0, 0x263, 0},
        {0x01200080, 0x1E0, 15},
        // PORTSC reading all ones was not read: no state, not link state 15; nor is a
        // capability word reading all ones (the controller did not answer) a link in U3.
        {0x01200080, 0xFFFFFFFF, XHCILPM::kUnreadState},
        {0xFFFFFFFF, 0x203, XHCILPM::kUnreadState},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XHCILPM::decodeState(c.capability, c.portsc), c.state)
            << std::hex << c.capability << " " << c.portsc;
    }
}

class XhciLpmTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        stream.recordStaticTables = true;
        plugin.setSID(kXhciLpmTestSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    void TearDown() override {
        clearConnectedStandbyNotes();
        MetricTest::TearDown();
    }

    static std::vector<std::pair<std::string, std::string>> configuration() {
        const char* states[] = {"U0",       "U1",        "U2",        "U3",         "Disabled", "RxDetect", "Inactive",
                                "Polling",  "Recovery",  "Hot Reset", "Compliance", "Test Mode", "Resume", "Other"};
        const char* columns[] = {"Device Name",   "Controller BDF", "Port",           "SS Supported",    "Speed",
                                 "LPM Supported", "U1 Timeout",     "U2 Timeout",     "U1 Exit Latency", "U2 Exit Latency"};
        std::vector<std::pair<std::string, std::string>> values = {
            {"XHCI-LPM_METRIC-CONTAINER_STRING", "XHCI LPM"},
            {"XHCI-LPM_OUTPUT-CONFIG_STRING", "XHCI-LPM-STATES"},
            {"XHCI-LPM_CTAB_STRING", "XHCI LPM Summary: Capabilities"},
            {"XHCI-LPM_CLEG_STRING", "Legend"}};
        for (int i = 0; i < 14; ++i) {
            values.emplace_back("XHCI-LPM_DESC" + std::to_string(i + 1) + "_STRING", states[i]);
        }
        for (int i = 0; i < 10; ++i) {
            values.emplace_back("XHCI-LPM_CCOL" + std::to_string(i + 1) + "_STRING", columns[i]);
        }
        return values;
    }

    // A controller, a SuperSpeed device on port 1 and a full-speed device on port 2 (behind a hub).
    void setUpReports(bool enabled = true) {
        XhciDeviceInfo ss = portRecord(1, 3);
        ss.m_hasSuperSpeedCapability = 1;
        ss.m_isSuperSpeedSupported = 1;
        ss.m_isLPMSupported = 1;
        ss.m_PortU1Timeout = 255;
        ss.m_PortU2Timeout = 2;
        ss.m_U1DevExitLat = 10;
        ss.m_U2DevExitLat = 2047;
        auto list = valuesRecord(kXhciLpmTestSid, 1, configuration());
        list->addValue("XHCI-LIST", listText(controllerRecord()));
        list->addValue("XHCI-LIST", listText(ss));
        list->addValue("XHCI-LIST", listText(portRecord(2, 1)));
        list->addValue("TOTAL-READS", "4");
        ASSERT_EQ(plugin.processMetadata(list.get()), 0);
        ASSERT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 0, {{"0", "Controller"}, {"1", "Disk"}, {"2", "Mouse"}}).get()),
                  0);
        if (enabled) {
            ASSERT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 2, {{"REPORT-ENABLED", "1"}}).get()), 0);
        }
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    int sample(uint64_t tsc, int msgId, const std::vector<uint32_t>& words) {
        auto message = driverMessage(tsc, {kXhciLpmTestSid, 1, static_cast<uint8_t>(msgId), 0}, wordPayload(words));
        return plugin.process(metadata, &message->record);
    }
    std::vector<std::string> states(const std::string& entity) {
        return stream.elementsStartingWith(entity);
    }
    const pwr::test::RecordedTable& residencyTable() const {
        return stream.table("XHCI LPM Summary - Sampled: Approximated Residency (Percentage)");
    }

    XHCILPM plugin;
};

// Keys are recognised by the patterns first: DESC11 is the eleventh state, not the first.
TEST_F(XhciLpmTest, ConfigurationKeys) {
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 1, {{"XHCI-LPM_DESC11_STRING", "Compliance"},
                                                            {"XHCI-LPM_DESC15_STRING", "y"},
                                                            {"XHCI-LPM_DESC_STRING", "z"},
                                                            {"XHCI-LPM_CCOL10_STRING", "U2 Exit Latency"},
                                                            {"CAP-TABLE", "ignored"},
                                                            {"XHCI-LPM_DESC1_STRINGS", "x"},
                                                            {"XHCI-LPM_CCOL1_STRING", "not read"}})
                                          .get()),
              1);
    EXPECT_EQ(plugin.getColumnTitle(0), "");
    EXPECT_EQ(plugin.getStateName(10), "Compliance");
    EXPECT_EQ(plugin.getStateName(0), "");
    EXPECT_EQ(plugin.getColumnTitle(9), "U2 Exit Latency");
    EXPECT_NE(logged().find("Unexpected string constant found in meta-data."), std::string::npos);
    EXPECT_NE(logged().find("xhci-lpm: invalid key received XHCI-LPM_DESC1_STRINGS"), std::string::npos);

    EXPECT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 1, {{"CAP-TABLE", "x"}, {"A_CTAB_STRING", "T"}}).get()), 0);
    EXPECT_EQ(plugin.getTableTitle(), "T");
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 2, {{"REPORT-ENABLED", "0"}}).get()), 0);
    EXPECT_EQ(plugin.getReportEnabled(), 0u);
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 2, {{"OTHER", "1"}}).get()), 1);
    EXPECT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 3, {}).get()), 1);
    EXPECT_NE(logged().find("xhci-lpm: invalid metric ID received 3"), std::string::npos);
    EXPECT_EQ(plugin.processMetadata(nullptr), 1);
}

TEST_F(XhciLpmTest, TheCapabilityTableHasARowPerRecord) {
    setUpReports();
    EXPECT_EQ(plugin.getTotalReads(), 4u);
    const auto& table = stream.table("XHCI LPM Summary: Capabilities");
    EXPECT_EQ(table.header, (Row{"Device Name", "Controller BDF", "Port", "SS Supported", "Speed", "LPM Supported",
                                 "U1 Timeout", "U2 Timeout", "U1 Exit Latency", "U2 Exit Latency"}));
    EXPECT_EQ(table.rows,
              (std::vector<Row>{{"Controller", "0/13/0", "0", "N/A", "N/A", "N/A", "N/A", "N/A", "10", "512"},
                                {"Disk", "0/13/0", "1", "Yes", "SS", "Yes", "Infinite", "512", "10", "2047"},
                                {"Mouse", "0/13/0", "2", "N/A", "FS", "No", "N/A", "N/A", "N/A", "N/A"}}));
    ASSERT_EQ(plugin.getPortEntities().size(), 2u);
    EXPECT_EQ(plugin.getPortEntities()[1]->getName(), "Mouse (2)");
}

// Two words per port: the capability word, then PORTSC. A reserved state (12-14) leaves the
// port's sample out; its next state, read whole, measures its own interval.
TEST_F(XhciLpmTest, SamplesBecomeLinkStates) {
    setUpReports();
    EXPECT_EQ(sample(1000, 0, {0x80, 0x203, 0x80, 0x2A0}), 0);
    EXPECT_EQ(sample(2000, 0, {0x80, 0x223, 0x80, 0x263}), 0);
    EXPECT_EQ(sample(3000, 0, {0x80, 0x183, 0x80, 0x203}), 0);
    EXPECT_EQ(sample(4000, 0, {0x80, 0x203, 0x80, 0x203}), 0);
    EXPECT_EQ(sample(5000, 0, {0x80, 0x203}), 1);
    EXPECT_NE(logged().find("xhci-lpm needed 4 counters but received 2 counters"), std::string::npos);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const std::vector<std::string> disk = states("Disk (1)");
    const std::vector<std::string> mouse = states("Mouse (2)");
    ASSERT_EQ(disk.size(), 3u);
    ASSERT_EQ(mouse.size(), 4u);
    EXPECT_NE(disk[1].find("=U1"), std::string::npos) << disk[1];
    EXPECT_NE(disk[2].find("=U0"), std::string::npos) << disk[2];
    EXPECT_NE(mouse[0].find("=RxDetect"), std::string::npos) << mouse[0];
    EXPECT_NE(mouse[1].find("=U3"), std::string::npos) << mouse[1];
}

// A PORTSC reading all ones gives its port no state in that sample; the other port keeps its
// states, and the loss is said once.
TEST_F(XhciLpmTest, APortStatusReadingAllOnesGivesNoState) {
    setUpReports();
    EXPECT_EQ(sample(1000, 0, {0x80, 0xFFFFFFFF, 0x80, 0x203}), 0);
    EXPECT_EQ(sample(2000, 0, {0x80, 0xFFFFFFFF, 0x80, 0x223}), 0);
    EXPECT_EQ(sample(3000, 0, {0x80, 0x203, 0x80, 0x203}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(states("Disk (1)").size(), 1u);
    EXPECT_EQ(states("Mouse (2)").size(), 3u);
    EXPECT_EQ(environment->errors().text(),
              "ERROR: xhci-lpm: The port status register of Disk (1) reads all ones (no reading); the samples that "
              "read so are left out of the report\n");
}

// A hub and a device behind it read the same port status register: when it reads all ones,
// both are left out of that sample, and the register is said once, naming both.
TEST_F(XhciLpmTest, APortStatusRegisterSharedByTwoDevicesIsSaidOnce) {
    XhciDeviceInfo hub = portRecord(3, 2);
    XhciDeviceInfo behind = portRecord(2, 1);
    behind.m_portRegisterOffset = hub.m_portRegisterOffset;
    auto list = valuesRecord(kXhciLpmTestSid, 1, configuration());
    list->addValue("XHCI-LIST", listText(controllerRecord()));
    list->addValue("XHCI-LIST", listText(hub));
    list->addValue("XHCI-LIST", listText(behind));
    list->addValue("XHCI-LIST", listText(portRecord(1, 3)));
    list->addValue("TOTAL-READS", "6");
    ASSERT_EQ(plugin.processMetadata(list.get()), 0);
    ASSERT_EQ(plugin.processMetadata(
                  valuesRecord(kXhciLpmTestSid, 0, {{"0", "Controller"}, {"1", "Hub"}, {"2", "Mouse"}, {"3", "Disk"}}).get()),
              0);
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 2, {{"REPORT-ENABLED", "1"}}).get()), 0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    EXPECT_EQ(sample(1000, 0, {0x80, 0x203, 0x80, 0x203, 0x80, 0x203}), 0);
    EXPECT_EQ(sample(2000, 0, {0x80, 0xFFFFFFFF, 0x80, 0xFFFFFFFF, 0x80, 0x223}), 0);
    EXPECT_EQ(sample(3000, 0, {0x80, 0x203, 0x80, 0x203, 0x80, 0x203}), 0);
    EXPECT_EQ(sample(4000, 0, {0x80, 0xFFFFFFFF, 0x80, 0xFFFFFFFF, 0x80, 0x203}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    // Each loss costs only its own sample: the sample after it measures its interval.
    EXPECT_EQ(states("Hub (3)").size(), 2u);
    EXPECT_EQ(states("Mouse (2)").size(), 2u);
    EXPECT_EQ(states("Disk (1)").size(), 4u);
    EXPECT_EQ(environment->errors().text(),
              "ERROR: xhci-lpm: The port status register of Hub (3) and Mouse (2) reads all ones (no reading); the "
              "samples that read so are left out of the report\n");
}

// A capability word reading all ones gives its port no state in that sample, not U3; its next
// state measures its own interval. A port read first after such samples begins there; the
// controller's word is said once for all its ports.
TEST_F(XhciLpmTest, ACapabilityWordReadingAllOnesGivesNoState) {
    setUpReports();
    EXPECT_EQ(sample(1000, 0, {0x80, 0x203, 0xFFFFFFFF, 0x203}), 0);
    EXPECT_EQ(sample(2000, 0, {0xFFFFFFFF, 0x203, 0xFFFFFFFF, 0x203}), 0);
    EXPECT_EQ(sample(3000, 0, {0x80, 0x203, 0x80, 0x203}), 0);
    EXPECT_EQ(sample(4000, 1, {0xFFFFFFFF, 0x203, 0x80, 0x263}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const std::vector<std::string> disk = states("Disk (1)");
    const std::vector<std::string> mouse = states("Mouse (2)");
    ASSERT_EQ(disk.size(), 2u);
    ASSERT_EQ(mouse.size(), 1u);
    EXPECT_NE(disk[0].find("=U0@1000"), std::string::npos) << disk[0];
    EXPECT_NE(disk[1].find("=U0@1000"), std::string::npos) << disk[1];
    EXPECT_NE(mouse[0].find("=U0"), std::string::npos) << mouse[0];
    EXPECT_TRUE(connectedStandbyNotesAt(4000).empty());
    EXPECT_EQ(environment->errors().text(),
              "ERROR: xhci-lpm: The capability register of the XHCI controller 0/13/0 reads all ones (no reading); "
              "the samples that read so are left out of the report\n");
}

// A word of a connected-standby reading that reads all ones (a port's status, or the
// controller's capability word) is said once, under connected standby, the feature whose
// reading it is, and never under xhci-lpm; the port files no note for that moment.
TEST_F(XhciLpmTest, AConnectedStandbyWordReadingAllOnesIsSaidUnderConnectedStandby) {
    const struct {
        std::vector<uint32_t> words;
        const char* word;
    } cases[] = {
        {{0x80, 0xFFFFFFFF, 0x80, 0x203}, "port status register of Disk (1)"},
        {{0xFFFFFFFF, 0x203, 0x80, 0x203}, "capability register of the XHCI controller 0/13/0"},
    };
    setUpReports(false);
    uint64_t tsc = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        for (int reading = 0; reading < 2; ++reading) {
            EXPECT_EQ(sample(tsc += 1000, 1, c.words), 0);
            EXPECT_EQ(connectedStandbyNotesAt(tsc), std::vector<std::string>{"XHCI device Mouse (2) in active state"});
        }
        EXPECT_TRUE(pwr::test::saidOnceUnderConnectedStandby(environment->errors().text(), c.word, "xhci-lpm"));
    }
}

// Timeouts and exit latencies whose registers were not read (carried through the text form)
// show "Unknown", never "Infinite", 255 or 65535.
TEST_F(XhciLpmTest, RegistersNotReadAtSetUpShowUnknownCells) {
    XhciDeviceInfo controller = controllerRecord();
    controller.m_U1DevExitLat = kXhciNotRead;
    controller.m_U2DevExitLat = kXhciNotRead;
    XhciDeviceInfo disk = portRecord(1, 3);
    disk.m_PortU1Timeout = kXhciNotRead;
    disk.m_PortU2Timeout = kXhciNotRead;
    disk.m_U1DevExitLat = 10;
    disk.m_U2DevExitLat = 2047;
    auto list = valuesRecord(kXhciLpmTestSid, 1, configuration());
    list->addValue("XHCI-LIST", listText(controller));
    list->addValue("XHCI-LIST", listText(disk));
    list->addValue("TOTAL-READS", "2");
    ASSERT_EQ(plugin.processMetadata(list.get()), 0);
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 0, {{"0", "Controller"}, {"1", "Disk"}}).get()), 0);
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 2, {{"REPORT-ENABLED", "1"}}).get()), 0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    EXPECT_EQ(stream.table("XHCI LPM Summary: Capabilities").rows,
              (std::vector<Row>{{"Controller", "0/13/0", "0", "N/A", "N/A", "N/A", "N/A", "N/A", "Unknown", "Unknown"},
                                {"Disk", "0/13/0", "1", "N/A", "SS", "No", "Unknown", "Unknown", "10", "2047"}}));
}

// A connected-standby sample notes each port in U0, also one the engine took while the
// machine slept; link-state samples taken asleep or after the resume give no state.
TEST_F(XhciLpmTest, ConnectedStandbyNotesAndASleep) {
    pwr::test::recordSleep(environment->env(), {kXhciLpmTestSid, 1, 0}, 1500, 2500, {1000, 2000, 3000, 4000});
    setUpReports();
    EXPECT_EQ(sample(1000, 0, {0x80, 0x203, 0x80, 0x203}), 0);
    EXPECT_EQ(sample(2000, 0, {0x80, 0x263, 0x80, 0x263}), 0);  // U3 asleep
    EXPECT_EQ(sample(2100, 1, {0x80, 0x203, 0x80, 0x263}), 0);
    EXPECT_EQ(connectedStandbyNotesAt(2100),
              (std::vector<std::string>{"XHCI device Disk (1) in active state"}));
    EXPECT_EQ(sample(3000, 0, {0x80, 0x223, 0x80, 0x223}), 0);  // U1 after the resume
    EXPECT_EQ(sample(4000, 0, {0x80, 0x203, 0x80, 0x203}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(states("Disk (1)").size(), 2u);
    // 1000 ticks in U0 on each side of the 2000 around the sleep.
    const auto& table = residencyTable();
    EXPECT_EQ(table.cell("U0", "Disk (1) (%)"), "50.00");
    EXPECT_EQ(table.cell("U1", "Disk (1) (%)"), "0.00");
    EXPECT_EQ(table.cell("U3", "Disk (1) (%)"), "0.00");
    EXPECT_EQ(table.cell("Unknown", "Disk (1) (%)"), "50.00");
}

// A port whose PORTSC or controller capability word reads all ones, or whose link state is a
// reserved one, is left out of that sample: its interval is Unknown, never a state's, and its
// next state read measures its own interval. The other port keeps every sample.
TEST_F(XhciLpmTest, APortNotReadIsLeftOutOfItsSample) {
    setUpReports();
    const uint32_t disk[][2] = {{0x80, 0x203},       {0x80, 0xFFFFFFFF}, {0x80, 0x243}, {0x80, 0x203},
                                {0xFFFFFFFF, 0x203}, {0x80, 0x223},      {0x80, 0x203}, {0x80, 0x383},
                                {0x80, 0x263},       {0x80, 0x203}};
    uint64_t tsc = 1000;
    for (const auto& words : disk) {
        EXPECT_EQ(sample(tsc, 0, {words[0], words[1], 0x80, 0x203}), 0) << tsc;
        tsc += 1000;
    }
    ASSERT_EQ(plugin.finalizeReports(), 0);
    // U0 at 1000, 4000, 7000 and 10000; U2, U1 and U3 each read after a sample left out.
    const std::vector<std::string> states = this->states("Disk (1)");
    EXPECT_EQ(std::count_if(states.begin(), states.end(),
                            [](const std::string& e) { return e.find("=U0@") != std::string::npos; }),
              4);
    EXPECT_EQ(states.size(), 7u);
    // Four intervals of 1000 ticks in U0, one in each of U2, U1 and U3, and the three samples
    // left out.
    const auto& table = residencyTable();
    EXPECT_EQ(table.cell("U0", "Disk (1) (%)"), "40.00");
    for (const char* state : {"U1", "U2", "U3"}) {
        EXPECT_EQ(table.cell(state, "Disk (1) (%)"), "10.00") << state;
    }
    EXPECT_EQ(table.cell("Unknown", "Disk (1) (%)"), "30.00");
    EXPECT_EQ(table.cell("U0", "Mouse (2) (%)"), "100.00");
    EXPECT_EQ(table.cell("Unknown", "Mouse (2) (%)"), "0.00");
    EXPECT_EQ(this->states("Mouse (2)").size(), 10u);
    // The reserved state (12, in 0x383) is said once, naming the code.
    const std::string said = "ERROR: xhci-lpm: The port link state field reads 12, a code its list does not name";
    const std::string log = environment->errors().text();
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
}

// Without the report the link-state samples have no container; a device list longer than the
// read count cannot be sampled.
TEST_F(XhciLpmTest, SamplesThatCannotBeStored) {
    setUpReports(false);
    EXPECT_EQ(sample(1000, 0, {0x80, 0x203, 0x80, 0x203}), 1);
    EXPECT_NE(logged().find("without its container"), std::string::npos);
    EXPECT_EQ(sample(1000, 1, {0x80, 0x203, 0x80, 0x203}), 0);

    ASSERT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 1, {{"TOTAL-READS", "2"}}).get()), 0);
    EXPECT_EQ(sample(2000, 1, {0x80, 0x203}), 1);
    EXPECT_NE(logged().find("2 ports need 4 counters"), std::string::npos);
}

// Like-named devices on like-numbered ports (two mice behind two hubs) each get a column of
// their own: a later one takes the first numbered suffix that no port's name has ("Mouse (2)"
// on port 2 is another device's), the same in its column and in the capability table, and its
// samples stay its own.
TEST_F(XhciLpmTest, LikeNamedPortsGetNamesOfTheirOwn) {
    auto list = valuesRecord(kXhciLpmTestSid, 1, configuration());
    list->addValue("XHCI-LIST", listText(controllerRecord()));
    for (uint32_t port : {2u, 2u, 2u, 3u}) {
        list->addValue("XHCI-LIST", listText(portRecord(port, 1)));
    }
    list->addValue("TOTAL-READS", "8");
    ASSERT_EQ(plugin.processMetadata(list.get()), 0);
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 0,
                                                  {{"0", "Controller"}, {"1", "Mouse"}, {"2", "Mouse"},
                                                   {"3", "Mouse (2)"}, {"4", "Mouse"}})
                                         .get()),
              0);
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 2, {{"REPORT-ENABLED", "1"}}).get()), 0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    std::vector<std::string> names;
    for (const pwr::EntityHandle* entity : plugin.getPortEntities()) {
        names.push_back(entity->getName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Mouse (2)", "Mouse (3) (2)", "Mouse (2) (2)", "Mouse (3)"}));
    std::vector<std::string> shown;
    for (const Row& row : stream.table("XHCI LPM Summary: Capabilities").rows) {
        shown.push_back(row.at(0));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"Controller", "Mouse", "Mouse (3)", "Mouse (2)", "Mouse"}));
    EXPECT_EQ(sample(1000, 0, {0x80, 0x203, 0x80, 0x263, 0x80, 0x2A0, 0x80, 0x223}), 0);
    EXPECT_EQ(sample(2000, 0, {0x80, 0x203, 0x80, 0x263, 0x80, 0x2A0, 0x80, 0x223}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const std::pair<const char*, const char*> stateOf[] = {
        {"Mouse (2)/", "=U0"}, {"Mouse (3) (2)/", "=U3"}, {"Mouse (2) (2)/", "=RxDetect"}, {"Mouse (3)/", "=U1"}};
    for (const auto& [entity, state] : stateOf) {
        const std::vector<std::string> found = states(entity);
        ASSERT_EQ(found.size(), 2u) << entity;
        for (const std::string& element : found) {
            EXPECT_NE(element.find(state), std::string::npos) << element;
        }
    }
}

// A record without a name gets an empty display name.
TEST_F(XhciLpmTest, UnnamedRecords) {
    auto list = valuesRecord(kXhciLpmTestSid, 1, configuration());
    list->addValue("XHCI-LIST", listText(portRecord(4, 2)));
    list->addValue("TOTAL-READS", "2");
    ASSERT_EQ(plugin.processMetadata(list.get()), 0);
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kXhciLpmTestSid, 2, {{"REPORT-ENABLED", "1"}}).get()), 0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    ASSERT_EQ(plugin.getPortEntities().size(), 1u);
    EXPECT_EQ(plugin.getPortEntities()[0]->getName(), " (4)");
    EXPECT_EQ(stream.table("XHCI LPM Summary: Capabilities").rows.at(0).at(0), "");
}

}  // namespace
