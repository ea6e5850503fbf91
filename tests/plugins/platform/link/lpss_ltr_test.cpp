// The LPSS latency tolerance plug-in: its set-up refusals, the metadata read back, the choice
// of each device's LTR word, the reports, and the connected-standby notes.
#include "plugins/platform/link/lpss_ltr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "pci_devices/pci_device_list.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/link_test_support.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "plugins/platform/link/pci_test_hardware.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::operationsMessage;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Row = std::vector<std::string>;

constexpr int kLpssLtrTestSid = 4;

TEST(LpssLtrValueTest, Fields) {
    const struct {
        uint16_t field;
        uint64_t ns;
    } cases[] = {{0x8C01, 32768}, {0x0C01, kNoLtrRequirement}, {0xFFFF, kNoLtrRequirement},
                 {0x9801, 0},     {0x845D, 2976},              {0x845E, 3008}};
    for (const auto& c : cases) {
        EXPECT_EQ(decodeLpssLtrValue(c.field), c.ns) << std::hex << c.field;
    }
}

class LpssLtrTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        stream.recordStaticTables = true;
        plugin.setSID(kLpssLtrTestSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    void TearDown() override {
        getPCIDeviceList().clear();
        MetricTest::TearDown();
    }

    // Devices A (0:21:0, position 0) and B (0:30:0, position 1), the three registers, and the
    // reports when enabled.
    void setUpReports(bool enabled = true) {
        ASSERT_EQ(plugin.processMetadata(
                      valuesRecord(kLpssLtrTestSid, 1, {{"LTR-MODE", "0x300"}, {"SW-LTR", "0x304"}, {"HW-LTR", "0x308"}}).get()),
                  0);
        ASSERT_EQ(plugin.processMetadata(valuesRecord(kLpssLtrTestSid, 0, {{"B", "0:30:0"}, {"A", "0:21:0"}}).get()), 0);
        if (enabled) {
            ASSERT_EQ(plugin.processMetadata(valuesRecord(kLpssLtrTestSid, 2, {{"REPORT-ENABLED", "1"}}).get()), 0);
        }
        ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    }
    int sample(uint64_t tsc, int msgId, const std::vector<uint32_t>& words) {
        auto message = driverMessage(tsc, {kLpssLtrTestSid, 1, static_cast<uint8_t>(msgId), 0}, wordPayload(words));
        return plugin.process(metadata, &message->record);
    }
    const pwr::test::RecordedTable& minMax(const char* type) {
        return stream.table(std::string("LPSS LTR ") + type + " Summary - Sampled: Min/Max");
    }

    LPSSLTR plugin;
};

// B's words follow A's in the payload although B sorts first by name; the mode bit selects
// the software register, whatever the hardware one holds.
TEST_F(LpssLtrTest, EachDeviceReadsItsOwnWords) {
    setUpReports();
    //                     B: mode, SW,         HW          A: mode, SW,        HW
    EXPECT_EQ(sample(1000, 0, {0, 0x90019001, 0x8C038C01, 4, 0x845D845D, 0x8C018C01}), 0);
    EXPECT_EQ(sample(2000, 0, {0, 0x90019001, 0x90018C0F, 4, 0x8802882A, 0xFFFFFFFF}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const auto& snoop = minMax("Snoop");
    EXPECT_EQ(snoop.header, (Row{"Component Name", "Root Port", "Min LTR(ns)", "Max LTR(ns)"}));
    EXPECT_EQ(snoop.rows, (std::vector<Row>{{"A", "0/21/0", "2976", "43008"}, {"B", "0/30/0", "32768", "491520"}}));
    EXPECT_EQ(minMax("No-Snoop").rows,
              (std::vector<Row>{{"A", "0/21/0", "2048", "2976"}, {"B", "0/30/0", "98304", "1048576"}}));
    const auto& histogram = stream.table("LPSS LTR Snoop Summary - Sampled: Histogram");
    EXPECT_EQ(histogram.header.front(), "Component Name");
    EXPECT_EQ(histogram.rows.size(), 2u);
}

// Requests the metadata lacks read as all ones: without HW-LTR the software register serves,
// without LTR-MODE the mode is 0.
TEST_F(LpssLtrTest, UnlistedRequests) {
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kLpssLtrTestSid, 1, {{"SW-LTR", "0x304"}}).get()), 0);
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kLpssLtrTestSid, 0, {{"A", "0:21:0"}}).get()), 0);
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kLpssLtrTestSid, 2, {{"REPORT-ENABLED", "1"}}).get()), 0);
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    EXPECT_EQ(sample(1000, 0, {0x8C018C01}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(minMax("Snoop").rows, (std::vector<Row>{{"A", "0/21/0", "32768", "32768"}}));
}

// A register word that reads all ones is no reading: the mode, or the register the mode
// chooses, so read leaves the device's sample out (never "No LTR" from the other register or
// from the all-ones halves), said once per word; a half of 0xFFFF in a word read is "No LTR".
// The time the device was not read is Unknown in the histograms; a word is read whole, so the
// next reading measures its own interval. The other device keeps its numbers.
TEST_F(LpssLtrTest, AWordThatReadsAllOnesLeavesTheDeviceSampleOut) {
    constexpr uint32_t kUnread = 0xFFFFFFFF;
    setUpReports();
    const uint32_t b[3] = {0, 0, 0x8C018C01};
    const struct {
        uint64_t tsc;
        uint32_t mode, software, hardware;  // A's
    } samples[] = {
        {1000, 0, 0, 0x8C028C02},                 // read: 65536
        {2000, kUnread, 0x8C018C01, 0x8C018C01},  // the mode unread
        {3000, 0, 0x8C018C01, kUnread},           // the hardware register chosen and unread
        {4000, 4, kUnread, 0x8C018C01},           // the software register chosen and unread
        {5000, kUnread, 0x8C018C01, 0x8C018C01},  // the mode again: said already
        {6000, 4, 0xFFFF8C03, kUnread},           // read: 98304 and "No LTR"
    };
    for (const auto& s : samples) {
        EXPECT_EQ(sample(s.tsc, 0, {b[0], b[1], b[2], s.mode, s.software, s.hardware}), 0) << s.tsc;
    }
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(minMax("Snoop").rows,
              (std::vector<Row>{{"A", "0/21/0", "65536", "98304"}, {"B", "0/30/0", "32768", "32768"}}));
    EXPECT_EQ(minMax("No-Snoop").rows,
              (std::vector<Row>{{"A", "0/21/0", "65536", "No LTR"}, {"B", "0/30/0", "32768", "32768"}}));
    EXPECT_EQ(stream.elementsStartingWith("A").size(), 4u);   // the first and last samples, two types
    EXPECT_EQ(stream.elementsStartingWith("B").size(), 12u);  // every sample
    const auto& histogram = stream.table("LPSS LTR Snoop Summary - Sampled: Histogram");
    EXPECT_EQ(histogram.cell("A", "<=110us(%)"), "33.33");
    EXPECT_EQ(histogram.cell("A", "Unknown(%)"), "66.67");
    EXPECT_EQ(histogram.cell("B", "<=60us(%)"), "100.00");
    EXPECT_EQ(histogram.cell("B", "Unknown(%)"), "0.00");
    const std::string errors = environment->errors().text();
    for (const char* request : {"LTR-MODE", "HW-LTR", "SW-LTR"}) {
        const std::string line =
            std::string("ERROR: lpss-ltr: The ") + request +
            " register of A reads all ones (no reading); the samples that read so are left out "
            "of the report\n";
        const std::size_t at = errors.find(line);
        EXPECT_NE(at, std::string::npos) << errors;
        EXPECT_EQ(errors.find(line, at + 1), std::string::npos) << "said twice: " << line;
    }

    // A connected-standby sample so read files no note for the device.
    EXPECT_EQ(sample(7000, 1, {b[0], b[1], b[2], 4, kUnread, 0x845D845D}), 0);
    EXPECT_TRUE(connectedStandbyNotesAt(7000).empty());
}

// A word of a connected-standby reading that reads all ones (the mode, or the register the
// mode chooses) is said once, under connected standby, the feature whose reading it is, and
// never under lpss-ltr; the device files no note for that moment.
TEST_F(LpssLtrTest, AConnectedStandbyWordReadingAllOnesIsSaidUnderConnectedStandby) {
    constexpr uint32_t kUnread = 0xFFFFFFFF;
    const uint32_t b[3] = {0, 0, 0x8C018C01};
    const struct {
        uint32_t mode, software, hardware;  // A's
        const char* request;
    } cases[] = {
        {kUnread, 0x845D845D, 0x845D845D, "LTR-MODE"},
        {4, kUnread, 0x845D845D, "SW-LTR"},
        {0, 0x845D845D, kUnread, "HW-LTR"},
    };
    setUpReports(false);
    uint64_t tsc = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        clearConnectedStandbyNotes();
        for (int reading = 0; reading < 2; ++reading) {
            EXPECT_EQ(sample(tsc += 1000, 1, {b[0], b[1], b[2], c.mode, c.software, c.hardware}), 0);
            for (const std::string& note : connectedStandbyNotesAt(tsc)) {
                EXPECT_NE(note.rfind("A ", 0), 0u) << note;
            }
        }
        EXPECT_TRUE(pwr::test::saidOnceUnderConnectedStandby(environment->errors().text(),
                                                             std::string(c.request) + " register of A", "lpss-ltr"));
    }
    clearConnectedStandbyNotes();
}

// A sleep the engine recorded (from 1500 to 2500): the sample taken asleep gives no extreme,
// the one after the resume is only a new baseline, and the histograms show the time across the
// sleep as Unknown.
TEST_F(LpssLtrTest, ASleepIsUnknownTime) {
    pwr::test::recordSleep(environment->env(), {kLpssLtrTestSid, 1, 0}, 1500, 2500, {1000, 2000, 3000, 4000});
    setUpReports();
    EXPECT_EQ(sample(1000, 0, {0, 0, 0x8C018C01, 0, 0, 0x8C018C01}), 0);
    EXPECT_EQ(sample(2000, 0, {0, 0, 0x8C038C03, 0, 0, 0x8C038C03}), 0);  // asleep
    EXPECT_EQ(sample(3000, 0, {0, 0, 0x8C028C02, 0, 0, 0x8C028C02}), 0);  // after the resume
    EXPECT_EQ(sample(4000, 0, {0, 0, 0x8C018C01, 0, 0, 0x8C018C01}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(minMax("Snoop").cell("A", "Min LTR(ns)"), "32768");
    EXPECT_EQ(minMax("Snoop").cell("A", "Max LTR(ns)"), "65536");
    EXPECT_EQ(stream.elementsStartingWith("A").size(), 4u);  // the first and last samples, two types
    const auto& histogram = stream.table("LPSS LTR Snoop Summary - Sampled: Histogram");
    EXPECT_EQ(histogram.cell("A", "<=60us(%)"), "50.00");
    EXPECT_EQ(histogram.cell("A", "<=110us(%)"), "0.00");
    EXPECT_EQ(histogram.cell("A", "Unknown(%)"), "50.00");
}

// A connected-standby sample files a note for every latency at or below 3000 ns, whatever the
// reports; a second post-processing starts with no notes.
TEST_F(LpssLtrTest, ConnectedStandbyNotes) {
    setUpReports(false);
    EXPECT_EQ(sample(5000, 1, {4, 0x845E845D, 0, 0, 0x0C01FFFF, 0xFFFFFFFF}), 0);
    EXPECT_EQ(connectedStandbyNotesAt(5000),
              (std::vector<std::string>{"B Snoop LTR is 2976 ns that is below threshold 3000 ns"}));
    EXPECT_EQ(sample(6000, 1, {0, 0, 0x8000845D, 0, 0, 0}), 0);
    EXPECT_EQ(connectedStandbyNotesAt(6000),
              (std::vector<std::string>{"B Snoop LTR is 2976 ns that is below threshold 3000 ns",
                                        "B No-Snoop LTR is 0 ns that is below threshold 3000 ns"}));
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_TRUE(stream.tables.empty());
    // Samples of the reports are refused while the reports are off.
    EXPECT_EQ(sample(7000, 0, {0, 0, 0, 0, 0, 0}), 1);

    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    EXPECT_TRUE(csIssueStore().empty());
}

TEST_F(LpssLtrTest, WithoutAnImplementationObjectTheReportSlotsFail) {
    environment->env().addCondLogTagForDebugLogging("null-tracker");
    EXPECT_EQ(plugin.initReports(nullptr, metadata), 1);
    EXPECT_EQ(plugin.process(metadata, nullptr), 1);
    EXPECT_EQ(plugin.finalizeReports(), 1);
    EXPECT_NE(logged().find("WARNING: LPSSLTR::process Invalid instance. Metadata may be missing or corrupted."),
              std::string::npos);
}

// Set-up refusals that come before any register is read.
TEST_F(LpssLtrTest, SetUpWithoutRequestsOrDevices) {
    plugin.beginRun(pwr::RunPhase::kCollection);
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    const auto setUp = [&](const pwr::OptionPairs& options) {
        const int result = plugin.initializeCollection(messages, records, "lpss-ltr", options, metadata);
        for (pwr::Metadata* record : records) {
            delete record;
        }
        records.clear();
        return result;
    };
    EXPECT_EQ(setUp({{"LPSS-LTR_LPSS-LTR_DEV1", "0:21:0"}}), 1);
    EXPECT_NE(logged().find("WARNING: WARNING : The PavritConfig.txt does not have any entries for configuring the "
                            "lpss ltr plugin metric."),
              std::string::npos);

    // A device the list does not hold is dropped; a location without three numbers, and a
    // request without a name, are skipped with a warning.
    PCIDeviceNode uart;
    uart.busNumber = 0;
    uart.deviceNumber = 30;
    uart.deviceName = "UART Host Controller";
    getPCIDeviceList().push_back(uart);
    environment->errors().clear();
    EXPECT_EQ(setUp({{"LPSS-LTR_MMIO-REQUEST-SW-LTR_VALUE", "0x304"},
                     {"LPSS-LTR_MMIO-REQUEST_VALUE", "0x308"},
                     {"LPSS-LTR_LPSS-LTR_DEV1", "0:21:0"},
                     {"LPSS-LTR_LPSS-LTR_DEV2", "0:30"}}),
              1);
    EXPECT_NE(logged().find("LPSS-LTR_LPSS-LTR_DEV2=0:30 is not bus:device:function"), std::string::npos);
    EXPECT_NE(logged().find("LPSS-LTR_MMIO-REQUEST_VALUE names no register"), std::string::npos);
    EXPECT_NE(logged().find("WARNING: No LPSS devices found on this system\n"), std::string::npos) << logged();
    EXPECT_TRUE(messages.empty());
}

// A base address that reads all ones (the function gone or powered down) leaves its device out
// of the devices and of every message, said once; the other device is read as always.
TEST_F(LpssLtrTest, ADeviceWhoseBaseAddressReadsAllOnesIsLeftOut) {
    pwr::test::PciTestHardware hw;
    hw.setConfig(0, 21, 0, 0, 0x12341AB2);
    hw.setConfig(0, 21, 0, 0x10, 0xFFFFFFFF);
    hw.setConfig(0, 30, 0, 0, 0x12351AB2);
    hw.setConfig(0, 30, 0, 0x10, 0xFE031004);
    for (const auto& [device, name] : {std::pair<uint16_t, const char*>{21, "I2C Host Controller"},
                                       std::pair<uint16_t, const char*>{30, "UART Host Controller"}}) {
        PCIDeviceNode node;
        node.busNumber = 0;
        node.deviceNumber = device;
        node.deviceName = name;
        getPCIDeviceList().push_back(node);
    }
    const pwr::OptionPairs options = {{"LPSS-LTR_LPSS-LTR_BASEADDR-OFFSET", "0x10"},
                                      {"LPSS-LTR_LPSS-LTR_BASEADDR-MASK", "0xFFFFF000"},
                                      {"LPSS-LTR_LPSS-LTR_DEV1", "0:21:0"},
                                      {"LPSS-LTR_LPSS-LTR_DEV2", "0:30:0"},
                                      {"LPSS-LTR_MMIO-REQUEST-LTR-MODE_VALUE", "0x300"},
                                      {"LPSS-LTR_MMIO-REQUEST-SW-LTR_VALUE", "0x304"},
                                      {"LPSS-LTR_MMIO-REQUEST-HW-LTR_VALUE", "0x308"}};
    plugin.beginRun(pwr::RunPhase::kCollection);
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    ASSERT_EQ(plugin.initializeCollection(messages, records, "lpss-ltr", options, metadata), 0) << logged();
    ASSERT_EQ(plugin.initializeCollection(messages, records, "connected-standby", options, metadata), 0);
    const pwr::MetricMetadata* devices = pwr::test::record(records, 0);
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->getValues(), (pwr::MetadataValues{{"UART Host Controller", "0:30:0"}}));
    ASSERT_EQ(messages.size(), 2u);
    for (const pwr::InputMsg* message : messages) {
        EXPECT_EQ(pwr::test::addresses(*message),
                  (std::vector<uint64_t>{0xFE031300, 0xFE031304, 0xFE031308}));
    }
    EXPECT_EQ(environment->errors().text(),
              "ERROR: lpss-ltr: The base address register of I2C Host Controller (PCI 0:21.0 offset 0x10) reads all "
              "ones (no reading): it locates nothing, and nothing is read or written at an offset from it; the device "
              "is left out\n");
    pwr::test::deleteAll(messages);
    pwr::test::deleteAll(records);
}

}  // namespace
