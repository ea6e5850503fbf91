// The Type-C configuration status: the register tables, the collection set-up from the shipped
// configuration, the layouts learnt from the metadata, the decoders and the reports that the
// samples fill.
#include "plugins/platform/typec/tcss_iom_telem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/operation.h"
#include "plugins/driver_message.h"
#include "plugins/feature_table/static_table_rows.h"
#include "plugins/platform/link/link_test_support.h"
#include "plugins/platform/typec/tcss_register_layout.h"
#include "plugins/platform/typec/typec_test_support.h"

namespace {

constexpr const char* kPrefix = "TCSS-CFG-STATUS";

TEST(TcssRegisterLayoutTest, NamesClassifyByTheFirstTextTheyContain) {
    struct Case {
        int (*classify)(const std::string&);
        const char* text;
        int expected;
    };
    const Case cases[] = {
        {classifyRegister, "IOM-FW-INFO", kIomFwInfo},
        {classifyRegister, "DEV-ENABLE-IP-MAP", kDevEnable},
        {classifyRegister, "INTERRUPT-B11-DEV-ENABLE", kDevEnable},  // DEV-ENABLE is tested first
        {classifyRegister, "IOM-PORT-STATUS-3", kIomPortStatus},
        {classifyRegister, "IOM-PM-STATUS-TCx-STATE-MAP", kIomPmStatus},
        {classifyRegister, "REGS", kUnknownRegister},
        {classifyFirmwareField, "MAJOR-VERSION-STARTBIT", kMajorVersion},
        {classifyFirmwareField, "FW-VERSION", kFwVersion},
        {classifyFirmwareField, "PadResetConfig", kPadResetConfig},
        {classifyFirmwareField, "nothing", kUnknownFirmwareField},
        {classifyPortField, "DHPDPENDINGSTS", 6},
        {classifyPortField, "AUXORI", 8},
        {classifyPortField, "OTHER", 9},
        {classifyCommandField, "Opcode-Group1", 0},  // "Group" is tested first
        {classifyCommandField, "USB2 PortNum", 6},
        {classifyCommandField, "Stage", 7},
        {classifyCommandField, "Mystery", 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.classify(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(padModeName(4), "Native function 4");
    EXPECT_EQ(padModeName(5), "Unknown");
    EXPECT_EQ(padResetName(2), "PLTRST#");
    EXPECT_EQ(padResetName(3), "Unknown");
    EXPECT_EQ(extractField(0x8, 35, 1), 1u);  // bit 35 tests bit 3
}

class TcssIOMTelemTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setWriterStream(summaries.stream());
    }
    void TearDown() override {
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        MetricTest::TearDown();
    }
    int setUp(const pwr::OptionPairs& pairs, typec_test::SetUpLists& lists) {
        return plugin.initializeCollection(lists.messages, lists.metadata, "tcss-cfg-status", pairs, metadata);
    }
    // Post-processing of what a set-up of the shipped configuration handed over.
    void prepare(const pwr::OptionPairs& pairs = typec_test::shippedPairs(kPrefix)) {
        metadata.fms = {6, 0x8C, 1};
        {
            typec_test::SetUpLists lists;
            ASSERT_EQ(setUp(pairs, lists), 0) << logged();
            plugin.beginRun(pwr::RunPhase::kPostProcessing);
            for (const pwr::Metadata* record : lists.metadata) {
                ASSERT_EQ(plugin.processMetadata(record), 0);
            }
            for (const pwr::InputMsg* message : lists.messages) {
                std::unique_ptr<pwr::MsgMetadata> described(message->getMetadata());
                ASSERT_EQ(plugin.processMetadata(described.get()), 0);
            }
        }
        ASSERT_EQ(plugin.initReports(summaries.stream(), metadata), 0);
    }
    int sample(uint64_t tsc, uint8_t msgId, const std::vector<uint32_t>& words) {
        auto message = pwr::test::driverMessage(tsc, {1, 1, msgId}, pwr::test::wordBytes(words));
        return plugin.process(metadata, &message->record);
    }
    // A cell of a static table: the row whose first cell is `row`, under the column titled so.
    std::string cell(const std::string& title, const std::string& row, const std::string& column) {
        const pwr::test::StaticTableRows::Table& table = summaries.staticTables[title];
        for (const std::vector<std::string>& cells : table.rows) {
            if (!cells.empty() && cells[0] == row) {
                for (std::size_t c = 0; c < table.header.size() && c < cells.size(); ++c) {
                    if (table.header[c] == column) {
                        return cells[c];
                    }
                }
            }
        }
        return "<missing>";
    }
    std::string notes() const {
        std::string all;
        for (const pwr::MetricContainerInfoMessage& info : summaries.infos) {
            std::vector<std::string> pre;
            if (info.getTextInfo() != nullptr && info.getTextInfo()->getPreTableNotes(pre)) {
                for (const std::string& note : pre) {
                    all += note + "|";
                }
            }
        }
        return all;
    }

    // With `commands`, the PCH request FIFO's last entry reads 0x53121 up to 4000, 0x1 from then.
    std::vector<std::string> sliceWithPort1Connecting(uint64_t start, uint64_t stop, uint64_t connectAt,
                                                      bool commands = false);

    pwr::test::StaticTableRows summaries;
    TcssIOMTelem plugin;
};

std::string addressOf(const pwr::Operation* operation) {
    std::string address;
    operation->getSetting("ADDRESS", address);
    return address;
}

TEST_F(TcssIOMTelemTest, SetUpFindsTheBlockAndGroupsTheRegistersByMessage) {
    const pwr::OptionPairs shipped = typec_test::shippedPairs(kPrefix);
    struct Case {
        const char* name;
        pwr::FMS fms;
        pwr::OptionPairs extra;
        int result;
        std::string port0;     // address of the first port register, decimal
        std::string pmMessage;  // the message that reads IOM-PM-STATUS
    };
    const Case cases[] = {
        {"block B elsewhere", {6, 0x8C, 1}, {}, 0, std::to_string(0xFCC10060ull), "TCSS-PM-STATUS"},
        {"block A on 6/0x7E/0", {6, 0x7E, 0}, {}, 0, std::to_string(0xFCC00060ull), "TCSS-PM-STATUS"},
        {"block B on stepping 1", {6, 0x7E, 1}, {}, 0, std::to_string(0xFCC10060ull), "TCSS-PM-STATUS"},
        {"the later message id wins",
         {6, 0x8C, 1},
         {{"TCSS-CFG-STATUS_IOM-PM-STATUS_MSG-ID", "6"}},
         0,
         std::to_string(0xFCC10060ull),
         "TCSS-INTERRUPT-B11"},
        {"pad at offset 0", {6, 0x8C, 1}, {{"TCSS-CFG-STATUS_INTERRUPT-B11_ADDR-OFFSET", "0"}}, 1, "", ""},
        {"no block address", {6, 0x8C, 1}, {{"TCSS-CFG-STATUS_REGS_REGBAR-MASK", "0"}}, 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        metadata.fms = c.fms;
        pwr::OptionPairs pairs = shipped;
        pairs.insert(pairs.end(), c.extra.begin(), c.extra.end());
        typec_test::SetUpLists lists;
        EXPECT_EQ(setUp(pairs, lists), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(lists.messages.empty());
            continue;
        }
        const pwr::InputMsg* ports = lists.message("TCSS-PORT-DEV-STATUS");
        ASSERT_NE(ports, nullptr);
        ASSERT_EQ(ports->getOperationCount(), 4u);
        EXPECT_EQ(addressOf(ports->getOperations()[0]), c.port0);
        const pwr::InputMsg* pm = lists.message(c.pmMessage);
        ASSERT_NE(pm, nullptr);
        bool found = false;
        for (const pwr::Operation* operation : *pm) {
            found = found || operation->getName() == "IOM-PM-STATUS";
        }
        EXPECT_TRUE(found);
        const pwr::InputMsg* firmware = lists.message("TCSS-IOM-FWINFO");
        ASSERT_NE(firmware, nullptr);
        EXPECT_EQ(firmware->getTriggers().size(), 1u);  // BEGIN only
        const pwr::InputMsg* pad = lists.message("TCSS-INTERRUPT-B11");
        ASSERT_NE(pad, nullptr);
        EXPECT_EQ(addressOf(pad->getOperations().back()), std::to_string(0xFD6A0A60ull));  // absolute
    }
}

TEST_F(TcssIOMTelemTest, DemoRegistersGiveTheFirmwareNotesPortCountsAndDecodedEvents) {
    prepare();
    sample(1000, 5, {0x012A0307, 0x3, 0x150003, 0x70003, 0xF, 0x7});
    // Port 1 goes through four values, two of them with CONNECTED set; the others stay 0.
    const uint32_t port1[] = {0x0, 0x4823, 0x4823, 0x1, 0x0};
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(sample(2000 + 100 * i, 10, {0, port1[i], 0, 0}), 0) << logged();
        ASSERT_EQ(sample(2000 + 100 * i, 6, {0x40000002}), 0);
        ASSERT_EQ(sample(2000 + 100 * i, 15, {0x53121, 0}), 0);
        ASSERT_EQ(sample(2000 + 100 * i, 7, {i < 2 ? 0u : 7u}), 0);
    }
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();

    const std::string status = "TypeC Subsystem Config Status Summary - Sampled: Total Observed";
    EXPECT_EQ(summaries.staticTables[status].header,
              (std::vector<std::string>{"Port Status", "Port 0 (offset 0xfcc10060)", "Port 1 (offset 0xfcc10064)",
                                        "Port 2 (offset 0xfcc10068)", "Port 3 (offset 0xfcc1006c)"}));
    EXPECT_EQ(cell(status, "CONNECTED", "Port 1 (offset 0xfcc10064)"), "2");
    EXPECT_EQ(cell(status, "DPALT", "Port 1 (offset 0xfcc10064)"), "1");
    EXPECT_EQ(cell(status, "CONNECTED", "Port 0 (offset 0xfcc10060)"), "0");
    const std::string modes = "TypeC Subsystem Port Mode Type Summary - Sampled: Total Observed";
    EXPECT_EQ(cell(modes, "Disconnected", "Port 1 (offset 0xfcc10064)"), "3");
    EXPECT_EQ(cell(modes, "DisplayPort", "Port 1 (offset 0xfcc10064)"), "1");
    EXPECT_EQ(cell(modes, "Disconnected", "Port 0 (offset 0xfcc10060)"), "1");

    const std::string devices = "TypeC Subsystem Device Enable : Status";
    EXPECT_EQ(cell(devices, "XHCI", "Enabled (Y/N)"), "Yes");
    EXPECT_EQ(cell(devices, "XDCI", "Enabled (Y/N)"), "No");
    const std::string notes = this->notes();
    EXPECT_NE(notes.find("CSME Load/Authentication of FW:\n  IOM FW Version (offset 0xfcc10020): 01.02a.3.07\n"
                         "  IOM FW Error Code : 0\n  IOM FW Valid : Yes\n  IOM FW Download to IMR Done : Yes"),
              std::string::npos)
        << notes;
    EXPECT_NE(notes.find("  FLK FW Version (offset 0xfcc10028): 0x15\n"), std::string::npos);
    EXPECT_NE(notes.find("  MG FW Version (offset 0xfcc1002c): 0x7\n"), std::string::npos);
    EXPECT_NE(notes.find("IP Status (offset 0xfcc10030):\n  PCIE0 IP Status Ready : Yes\n"), std::string::npos);

    // Equal raw values share one event; the pad and command fields are decoded.
    const std::vector<std::string> events = summaries.elementsStartingWith("TCSS (offset 0xfcc10080)");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("0x53121"), std::string::npos) << events[0];
    const std::vector<std::string> pad = summaries.elementsStartingWith("TCSS (offset 0xfd6a0a60)");
    ASSERT_EQ(pad.size(), 1u);
    EXPECT_NE(pad[0].find("0x40000002"), std::string::npos) << pad[0];
    // The PM state is pushed at every sample: two TC0 points and three TC7 points.
    EXPECT_EQ(summaries.elementsStartingWith("TCSS (offset 0xfcc10090)").size(), 5u);
}

// A register reading all ones was not read: no field is decoded from it (no port CONNECTED,
// no event 0xffffffff, no PM state, no device enable table), the words read keep their
// numbers, and each lost register is said once.
TEST_F(TcssIOMTelemTest, RegistersReadingAllOnesAreNotDecoded) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    prepare();
    sample(1000, 5, {0x012A0307, 0x3, 0x150003, 0x70003, 0xF, kOnes});
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(sample(2000 + 100 * i, 10, {0, i == 1 ? 0x4823 : kOnes, 0, 0}), 0) << logged();
        ASSERT_EQ(sample(2000 + 100 * i, 6, {kOnes}), 0);
        ASSERT_EQ(sample(2000 + 100 * i, 15, {kOnes, 0}), 0);
        ASSERT_EQ(sample(2000 + 100 * i, 7, {kOnes}), 0);
    }
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    const std::string status = "TypeC Subsystem Config Status Summary - Sampled: Total Observed";
    EXPECT_EQ(cell(status, "CONNECTED", "Port 1 (offset 0xfcc10064)"), "1");
    EXPECT_EQ(cell(status, "CONNECTED", "Port 0 (offset 0xfcc10060)"), "0");
    EXPECT_EQ(summaries.staticTables.count("TypeC Subsystem Device Enable : Status"), 0u);
    EXPECT_TRUE(summaries.elementsStartingWith("TCSS (offset 0xfcc10080)").empty());
    EXPECT_TRUE(summaries.elementsStartingWith("TCSS (offset 0xfd6a0a60)").empty());
    EXPECT_TRUE(summaries.elementsStartingWith("TCSS (offset 0xfcc10090)").empty());
    EXPECT_NE(notes().find("IOM FW Version (offset 0xfcc10020): 01.02a.3.07"), std::string::npos);
    // Each said when first met: the sampled words in their order, the firmware register when
    // the report is written.
    const char* const lost[] = {"The status register of port 1", "The pad register", "The command register 0",
                                "The power management status register", "The firmware information register 5"};
    std::string said;
    for (const char* word : lost) {
        said += std::string("ERROR: tcss-cfg-status: ") + word +
                " reads all ones (no reading); the samples that read so are left out of the report\n";
    }
    EXPECT_EQ(environment->errors().text(), said);
}

TEST_F(TcssIOMTelemTest, DecodersNameTheFieldsOrLeaveThemNumeric) {
    prepare();
    TCSSConfigStatusMetric& worker = *const_cast<TCSSConfigStatusMetric*>(plugin.implementation());
    struct Case {
        uint32_t raw;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {0x53121, {"Connect", "SetMode", "Port1", "DisplayPort", "HBR3", "N/A", "N/A", "N/A"}},
        {0x0, {"0", "0", "0", "0", "0", "N/A", "N/A", "N/A"}},                 // raw 0: numbers only
        {0x53721, {"Connect", "SetMode", "N/A", "DisplayPort", "HBR3", "N/A", "N/A", "N/A"}},  // no such Params
        {0x00009, {"9", "0", "0", "0", "0", "N/A", "N/A", "N/A"}},             // no such group
    };
    for (const Case& c : cases) {
        CommandFields fields;
        worker.decodeCommandValue(kPchReqFifoLastEntry, c.raw, fields);
        EXPECT_EQ(std::vector<std::string>(std::begin(fields.texts), std::end(fields.texts)), c.texts) << c.raw;
    }
    EXPECT_EQ(worker.padFieldText(kPadMode, 0, 0), "N/A");
    EXPECT_EQ(worker.padFieldText(kGpioRxState, 0, 0), "N/A");
    EXPECT_EQ(worker.padFieldText(kPadMode, 0x1400, 5), "Unknown");
    EXPECT_EQ(worker.padFieldText(kPadResetConfig, 0x40000000, 1), "Host deep reset");
}

TEST_F(TcssIOMTelemTest, MalformedLayoutKeysAreRefused) {
    prepare();
    struct Case {
        const char* key;
        int result;
    };
    const Case cases[] = {
        {"TCSS-CFG-STATUS_IOM-PORT-STATUS", 1},                                      // two parts
        {"TCSS-CFG-STATUS_PCH-REQ-FIFO-LAST-ENTRY_Opcode-Grou:Name", 1},              // token shorter than "Group"
        {"TCSS-CFG-STATUS_PCH-REQ-FIFO-LAST-ENTRY_Data-ModeType3:Opcode2:Group1", 1},  // three tokens
        {"TCSS-CFG-STATUS_PCH-REQ-FIFO-LAST-ENTRY_Params-Opcode9:Group9:P", 0},       // undefined: dropped
        {"TCSS-CFG-STATUS_IOM-PORT-STATUS_PORTCMD", 0},                              // no '-': ignored
    };
    for (const Case& c : cases) {
        pwr::MetricMetadata record(1, 1);
        record.addValue(c.key, "1");
        EXPECT_EQ(plugin.processMetadata(&record), c.result) << c.key;
    }
    pwr::MetricMetadata foreign(1, 2);
    EXPECT_EQ(plugin.processMetadata(&foreign), 1);
}

TEST_F(TcssIOMTelemTest, SleepSamplesReportNothingButEndTheFirstSample) {
    prepare();
    plugin.reset(Plugin::RESET_FROM_STATE_4, 500, metadata);
    ASSERT_EQ(sample(500, 10, {0, 0x4823, 0, 0}), 0);
    // The next sample is compared with the values before the sleep (none, all 0) and is no
    // first sample any more: only port 1 is observed. Every port's state is given all the same.
    ASSERT_EQ(sample(600, 10, {0, 0x4823, 0, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_FALSE(summaries.elementsStartingWith("Port 1").empty());
    EXPECT_FALSE(summaries.elementsStartingWith("Port 0").empty());
    for (const pwr::test::RecordedPoint& point : summaries.points) {
        EXPECT_NE(point.timestamp, 500u);  // nothing at the sleep's sample
    }
    const std::string modes = "TypeC Subsystem Port Mode Type Summary - Sampled: Total Observed";
    EXPECT_EQ(cell(modes, "DisplayPort", "Port 1 (offset 0xfcc10064)"), "1");
    EXPECT_EQ(cell(modes, "Disconnected", "Port 0 (offset 0xfcc10060)"), "0");
}

// Each port's state is given at every sample, so that every interval is weighed at the value
// read at its end, while the Total Observed tables count a port only where its value changed.
// A sample whose word read all ones costs its own interval and no other: the sample after it
// weighs its interval as any other.
TEST_F(TcssIOMTelemTest, APortSampleLeftOutCostsOnlyItsOwnInterval) {
    prepare();
    for (uint64_t tsc = 1000; tsc <= 5000; tsc += 1000) {
        const uint32_t port1 = tsc == 3000 ? 0xFFFFFFFFu : 0x4823u;
        ASSERT_EQ(sample(tsc, 10, {0, port1, 0, 0}), 0) << logged();
    }
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    std::map<uint64_t, std::vector<std::string>> connected;  // by the point's time
    for (const pwr::test::RecordedPoint& point : summaries.points) {
        for (const std::string& element : point.elements) {
            if (element.rfind("Port 1 (offset 0xfcc10064)/CONNECTED=", 0) == 0 && point.timestamp > 1000) {
                connected[point.timestamp].push_back(element.substr(element.find('=') + 1));
            }
        }
    }
    const std::vector<std::string> oneSecond = {"In State@1000"};
    const std::map<uint64_t, std::vector<std::string>> expected = {
        {2000, oneSecond}, {4000, oneSecond}, {5000, oneSecond}};
    EXPECT_EQ(connected, expected) << ::testing::PrintToString(connected);
    const std::string status = "TypeC Subsystem Config Status Summary - Sampled: Total Observed";
    EXPECT_EQ(cell(status, "CONNECTED", "Port 1 (offset 0xfcc10064)"), "1");
    const std::string modes = "TypeC Subsystem Port Mode Type Summary - Sampled: Total Observed";
    EXPECT_EQ(cell(modes, "Disconnected", "Port 0 (offset 0xfcc10060)"), "1");
}

// A value read after a sleep is only a new baseline of its report's time, but it was seen:
// the Total Observed tables count it as they would without the sleep. The time after each
// value's last sample, which holds the sleep, adds no observation.
TEST_F(TcssIOMTelemTest, AValueReadAfterASleepIsStillObserved) {
    pwr::test::recordSleep(environment->env(), {1, 1, 10}, 1500, 1600, {1000, 2000, 3000});
    metadata.stopTSC = 4000;
    prepare();
    ASSERT_EQ(sample(1000, 10, {0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(2000, 10, {0, 0x4823, 0, 0}), 0);  // port 1 connected while the machine slept
    ASSERT_EQ(sample(3000, 10, {0, 0x4823, 0, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    const std::string status = "TypeC Subsystem Config Status Summary - Sampled: Total Observed";
    const std::string modes = "TypeC Subsystem Port Mode Type Summary - Sampled: Total Observed";
    const std::string port1 = "Port 1 (offset 0xfcc10064)";
    EXPECT_EQ(cell(status, "CONNECTED", port1), "1");
    EXPECT_EQ(cell(modes, "DisplayPort", port1), "1");
    EXPECT_EQ(cell(modes, "Disconnected", port1), "1");
    EXPECT_EQ(cell(modes, "Disconnected", "Port 0 (offset 0xfcc10060)"), "1");
    EXPECT_EQ(logged().find("total observed accumulator"), std::string::npos) << logged();
    EXPECT_EQ(logged().find("Value is not set"), std::string::npos) << logged();
}

// A slice from 2500 to 3500 of a result: the samples before its start are handed over as
// baselines only, and the first after its stop closes its last intervals. The reports that give
// a value where it changed give every value in force at the slice's start at its first sample,
// as a run's first sample does; a value seen only outside the slice is not observed in it.
TEST_F(TcssIOMTelemTest, ASliceReportsTheValuesInForceAtItsStart) {
    metadata.startTSC = 2500;
    metadata.stopTSC = 3500;
    metadata.sliceStartsLater = true;
    metadata.sliceStopsEarlier = true;
    prepare();
    const auto before = [this](uint64_t tsc, uint8_t msgId, const std::vector<uint32_t>& words) {
        auto message = pwr::test::driverMessage(tsc, {1, 1, msgId}, pwr::test::wordBytes(words));
        PluginFrameworkTestAccess::processAsBaseline(plugin, metadata, &message->record);
    };
    before(1000, 5, {0x012A0307, 0x3, 0x150003, 0x70003, 0xF, 0x7});
    for (const uint64_t tsc : {1000u, 2000u}) {
        before(tsc, 10, {0, 0x4823, 0, 0});
        before(tsc, 15, {0x53121, 0});
        before(tsc, 7, {7});
    }
    ASSERT_EQ(sample(3000, 10, {0, 0x4823, 0, 0}), 0) << logged();
    ASSERT_EQ(sample(3000, 15, {0x53121, 0}), 0);
    ASSERT_EQ(sample(3000, 7, {7}), 0);
    // After the stop: port 1 disconnected, a new command.
    ASSERT_EQ(sample(4000, 10, {0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(4000, 15, {0x1, 0}), 0);
    ASSERT_EQ(sample(4000, 7, {7}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    const std::string status = "TypeC Subsystem Config Status Summary - Sampled: Total Observed";
    const std::string modes = "TypeC Subsystem Port Mode Type Summary - Sampled: Total Observed";
    const std::string port0 = "Port 0 (offset 0xfcc10060)";
    const std::string port1 = "Port 1 (offset 0xfcc10064)";
    EXPECT_EQ(cell(status, "CONNECTED", port1), "1");
    EXPECT_EQ(cell(modes, "DisplayPort", port1), "1");
    EXPECT_EQ(cell(modes, "Disconnected", port1), "0");
    EXPECT_EQ(cell(modes, "Disconnected", port0), "1");
    const std::vector<std::string> commands = summaries.elementsStartingWith("TCSS (offset 0xfcc10080)");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NE(commands[0].find("0x53121"), std::string::npos) << commands[0];
    EXPECT_NE(notes().find("IOM FW Version (offset 0xfcc10020): 01.02a.3.07"), std::string::npos) << notes();
}

// A slice (2500 to 5500) that starts in a sleep (2000 to 3200): its first sample (2600) is taken
// asleep and reports no event, and the PCH request FIFO's entry in force is reported once, by the
// first sample in measured time (3300), as a run's first sample reports it; the samples after
// that report only changes.
TEST_F(TcssIOMTelemTest, ASliceStartingInASleepReportsTheEventsInForceOnce) {
    pwr::test::recordSleep(environment->env(), {1, 1, 15}, 2000, 3200, {1000, 2600, 3300, 4300, 5300, 6300});
    metadata.startTSC = 2500;
    metadata.stopTSC = 5500;
    metadata.sliceStartsLater = true;
    metadata.sliceStopsEarlier = true;
    prepare();
    auto baseline = pwr::test::driverMessage(1000, {1, 1, 15}, pwr::test::wordBytes(std::vector<uint32_t>{0x53121, 0}));
    PluginFrameworkTestAccess::processAsBaseline(plugin, metadata, &baseline->record);
    for (const uint64_t tsc : {2600u, 3300u, 4300u, 5300u, 6300u}) {
        ASSERT_EQ(sample(tsc, 15, {0x53121, 0}), 0) << logged();
    }
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    std::vector<uint64_t> reported;
    for (const pwr::test::RecordedPoint& point : summaries.points) {
        for (const std::string& element : point.elements) {
            if (element.rfind("TCSS (offset 0xfcc10080)", 0) == 0) {
                reported.push_back(point.timestamp);
            }
        }
    }
    EXPECT_EQ(reported, std::vector<uint64_t>{3300}) << ::testing::PrintToString(reported);
}

// The port status is given at every sample, and its container weighs a value by the time since
// the port's last point: a port's interval that straddles a slice's stop ends at the first
// sample after the stop, which it is weighed at, as in the whole run. The samples (each 1000)
// before the slice are its baselines; port 1 connects at `connectAt`. Returns the elements the
// writers got at the stop; no point lies after it.
std::vector<std::string> TcssIOMTelemTest::sliceWithPort1Connecting(uint64_t start, uint64_t stop, uint64_t connectAt,
                                                                    bool commands) {
    metadata.startTSC = start;
    metadata.stopTSC = stop;
    metadata.sliceStartsLater = true;
    metadata.sliceStopsEarlier = true;
    prepare();
    for (uint64_t tsc = 1000; tsc <= 5000; tsc += 1000) {
        const std::vector<uint32_t> ports = {0, tsc >= connectAt ? 0x4823u : 0u, 0, 0};
        const std::vector<uint32_t> command = {tsc < 4000 ? 0x53121u : 0x1u, 0};
        for (const auto& [id, words] : {std::pair{10, ports}, std::pair{15, command}}) {
            if (id == 15 && !commands) {
                continue;
            }
            if (tsc < start) {
                auto message = pwr::test::driverMessage(tsc, {1, 1, static_cast<uint8_t>(id)}, pwr::test::wordBytes(words));
                PluginFrameworkTestAccess::processAsBaseline(plugin, metadata, &message->record);
            } else {
                EXPECT_EQ(sample(tsc, static_cast<uint8_t>(id), words), 0) << logged();
            }
        }
    }
    EXPECT_EQ(plugin.finalizeReports(), 0) << logged();
    std::vector<std::string> atStop;
    for (const pwr::test::RecordedPoint& point : summaries.points) {
        EXPECT_LE(point.timestamp, stop);
        if (point.timestamp == stop) {
            atStop.insert(atStop.end(), point.elements.begin(), point.elements.end());
        }
    }
    return atStop;
}

// A slice with a sample of its own, port 1 connecting two samples after its stop: the slice
// ends with port 1 still disconnected, as the sample after the stop read it, for the part of
// that interval in it (not with the value port 1 took a sample later). Only the value in force
// at the slice's start was observed in it.
TEST_F(TcssIOMTelemTest, ASliceEndsAPortsIntervalAtTheFirstSampleAfterTheStop) {
    const std::vector<std::string> atStop = sliceWithPort1Connecting(2500, 3500, 5000);
    const std::string closing = "Port 1 (offset 0xfcc10064)/CONNECTED=Not In State@500";
    EXPECT_NE(std::find(atStop.begin(), atStop.end(), closing), atStop.end()) << ::testing::PrintToString(atStop);
    const std::string status = "TypeC Subsystem Config Status Summary - Sampled: Total Observed";
    EXPECT_EQ(cell(status, "CONNECTED", "Port 1 (offset 0xfcc10064)"), "0");
    EXPECT_EQ(cell(status, "CONNECTED", "Port 0 (offset 0xfcc10060)"), "0");
}

// A slice within one poll: the first sample after its stop gives every value in force and
// closes each port's interval from its last sample before the slice; the slice holds no
// reading of the commands, so no command event (one placed at its stop would be an event the
// registers never showed in it).
TEST_F(TcssIOMTelemTest, ASliceWithinOnePollTakesThePortsFromTheSamplesAroundIt) {
    const std::vector<std::string> atStop = sliceWithPort1Connecting(2200, 2700, 3000, true);
    const std::vector<std::string> commands = summaries.elementsStartingWith("TCSS (offset 0xfcc10080)");
    EXPECT_TRUE(commands.empty()) << ::testing::PrintToString(commands);
    const std::string closing = "Port 1 (offset 0xfcc10064)/CONNECTED=In State@500";
    EXPECT_NE(std::find(atStop.begin(), atStop.end(), closing), atStop.end()) << ::testing::PrintToString(atStop);
    EXPECT_NE(std::find(atStop.begin(), atStop.end(), "Port 0 (offset 0xfcc10060)/CONNECTED=Not In State@500"),
              atStop.end())
        << ::testing::PrintToString(atStop);
}

// A word reading all ones is no reading: the value read after it is compared with the last
// one read, so a value read again is no new observation or event; a word that read all ones in
// its message's first sample is reported at its first reading.
TEST_F(TcssIOMTelemTest, AWordReadingAllOnesIsNoReadingAndTheNextIsComparedWithTheLastRead) {
    prepare();
    ASSERT_EQ(sample(1000, 10, {0, 0xFFFFFFFF, 0, 0}), 0);
    ASSERT_EQ(sample(1000, 15, {0x53121, 0}), 0);
    ASSERT_EQ(sample(2000, 10, {0xFFFFFFFF, 0, 0, 0}), 0);
    ASSERT_EQ(sample(2000, 15, {0xFFFFFFFF, 0}), 0);
    ASSERT_EQ(sample(3000, 10, {0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(3000, 15, {0x53121, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    const std::string modes = "TypeC Subsystem Port Mode Type Summary - Sampled: Total Observed";
    EXPECT_EQ(cell(modes, "Disconnected", "Port 0 (offset 0xfcc10060)"), "1");
    EXPECT_EQ(cell(modes, "Disconnected", "Port 1 (offset 0xfcc10064)"), "1");
    EXPECT_EQ(summaries.elementsStartingWith("TCSS (offset 0xfcc10080)").size(), 1u);
}

TEST_F(TcssIOMTelemTest, ValuesBeyondThePortsAreSkippedWithOneWarning) {
    prepare();
    ASSERT_EQ(sample(100, 10, {0, 0, 0, 0, 0x4823, 0x4823}), 0);
    ASSERT_EQ(sample(200, 15, {1, 2, 3}), 0);
    const std::string text = logged();
    EXPECT_NE(text.find("skips values of message 10"), std::string::npos) << text;
    EXPECT_EQ(text.find("skips values of message 10"), text.rfind("skips values of message 10"));
    EXPECT_NE(text.find("skips values of message 15"), std::string::npos);
}

TEST_F(TcssIOMTelemTest, EightPortFieldsGiveNoPortReportsButTheOthers) {
    pwr::OptionPairs pairs;
    for (const auto& pair : typec_test::shippedPairs(kPrefix)) {
        const bool auxName = pair.first.find("_AUXORI-") != std::string::npos &&
                             pair.first.find("STARTBIT") == std::string::npos &&
                             pair.first.find("MASK") == std::string::npos;
        if (!auxName) {
            pairs.push_back(pair);
        }
    }
    prepare(pairs);
    ASSERT_EQ(sample(1000, 5, {0x012A0307, 0x3, 0x150003, 0x70003, 0xF, 0x7}), 0);
    ASSERT_EQ(sample(2000, 10, {0, 0x4823, 0, 0}), 0);
    ASSERT_EQ(sample(2000, 15, {0x53121, 0}), 0);
    ASSERT_EQ(sample(2000, 7, {7}), 0);
    ASSERT_EQ(sample(2000, 6, {0x40000002}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_NE(logged().find("WARNING: Invalid report count received for TCSS Config Metric!"), std::string::npos);
    EXPECT_TRUE(summaries.staticTables.find("TypeC Subsystem Device Enable : Status") == summaries.staticTables.end());
    EXPECT_EQ(notes().find("CSME"), std::string::npos);
    EXPECT_TRUE(summaries.elementsStartingWith("Port").empty());
    EXPECT_EQ(summaries.elementsStartingWith("TCSS (offset 0xfcc10080)").size(), 1u);
    EXPECT_EQ(summaries.elementsStartingWith("TCSS (offset 0xfcc10090)").size(), 1u);
    EXPECT_EQ(summaries.elementsStartingWith("TCSS (offset 0xfd6a0a60)").size(), 1u);
}

// The port path decodes a field through a table of the values up to 255 and through the name
// map above it, and the Total Observed summary counts through its own cache: random samples
// give the counts that a plain recount of the reported values gives.
TEST_F(TcssIOMTelemTest, RandomPortSamplesGiveTheCountsOfAPlainRecount) {
    pwr::OptionPairs pairs = typec_test::shippedPairs(kPrefix);
    // AUXORI becomes a 9-bit field at bit 20 with names for 0, 1 and 300.
    for (auto& [key, value] : pairs) {
        if (key == "TCSS-CFG-STATUS_IOM-PORT-STATUS_AUXORI-STARTBIT") {
            value = "20";
        } else if (key == "TCSS-CFG-STATUS_IOM-PORT-STATUS_AUXORI-MASK") {
            value = "0x1FF";
        }
    }
    pairs.emplace_back("TCSS-CFG-STATUS_IOM-PORT-STATUS_AUXORI-Far", "300");
    prepare(pairs);
    const char* const modeNames[16] = {"Disconnected", "USB", "DisplayPort"};
    const std::map<uint32_t, std::string> auxNames = {{0, "Normal"}, {1, "Flipped"}, {300, "Far"}};
    std::map<std::string, std::map<std::string, uint64_t>> modes;  // port -> row -> count
    std::map<std::string, std::map<std::string, uint64_t>> aux;
    std::map<std::string, uint64_t> connected;
    std::mt19937 random(51);
    const uint32_t auxValues[] = {0, 1, 2, 255, 256, 300, 511};
    uint32_t previous[4] = {};
    for (int i = 0; i < 400; ++i) {
        std::vector<uint32_t> words(4);
        for (std::size_t p = 0; p < 4; ++p) {
            words[p] = random() % 3 == 0 ? previous[p]
                                         : (random() % 16) << 4 | (random() % 2) | auxValues[random() % 7] << 20;
            if (i == 0 || words[p] != previous[p]) {
                const std::string port = "Port " + std::to_string(p);
                const uint32_t mode = (words[p] >> 4) & 0xF;
                ++modes[port][modeNames[mode] != nullptr ? modeNames[mode] : "Unknown"];
                const auto name = auxNames.find(words[p] >> 20);
                ++aux[port][name != auxNames.end() ? name->second : "Unknown"];
                connected[port] += words[p] & 1;
            }
            previous[p] = words[p];
        }
        ASSERT_EQ(sample(1000 + 100 * static_cast<uint64_t>(i), 10, words), 0);
    }
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    const char* const offsets[4] = {"60", "64", "68", "6c"};
    for (std::size_t p = 0; p < 4; ++p) {
        const std::string port = "Port " + std::to_string(p);
        const std::string column = port + " (offset 0xfcc100" + offsets[p] + ")";
        for (const char* row : {"Disconnected", "USB", "DisplayPort", "Unknown"}) {
            EXPECT_EQ(cell("TypeC Subsystem Port Mode Type Summary - Sampled: Total Observed", row, column),
                      std::to_string(modes[port][row]))
                << port << " " << row;
        }
        for (const char* row : {"Normal", "Flipped", "Far", "Unknown"}) {
            EXPECT_EQ(cell("TypeC Subsystem Port AUX Orientation Summary - Sampled: Total Observed", row, column),
                      std::to_string(aux[port][row]))
                << port << " " << row;
        }
        EXPECT_EQ(cell("TypeC Subsystem Config Status Summary - Sampled: Total Observed", "CONNECTED", column),
                  std::to_string(connected[port]));
    }
}

}  // namespace
