// Display DC-state entries: the collection set-up from the configuration, the entries per
// interval from successive counter values, the enabling counts and the summary.
#include "plugins/platform/display/display_state_occ.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "config/operation.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "plugins/platform/display/display_state_occ_impl.h"

namespace {

const pwr::OptionPairs kLocation = {{"DISPLAY-STATE_MMIO-BUS_VALUE", "0"},
                                    {"DISPLAY-STATE_MMIO-DEVICE_VALUE", "2"},
                                    {"DISPLAY-STATE_MMIO-FUNCTION_VALUE", "0"},
                                    {"DISPLAY-STATE_MMIO-BAR-OFFSET_VALUE", "0x10"},
                                    {"DISPLAY-STATE_MMIO-ADDR-MASK_VALUE", "0xFFFFFFFFFFFFF000"},
                                    {"DISPLAY-STATE_DISPLAY-CAP_MMIO", "1073741824"}};

pwr::OptionPairs withLocation(const pwr::OptionPairs& registers) {
    pwr::OptionPairs options = registers;
    options.insert(options.end(), kLocation.begin(), kLocation.end());
    return options;
}

class DisplayStateOccTest : public pwr::test::MetricTest {
  protected:
    // The run's containers go before the data model they were made in.
    void TearDown() override {
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        MetricTest::TearDown();
    }
    // A fresh run of the plug-in on a fresh data model, for the next case of a table.
    void renew() {
        TearDown();
        SetUp();
        stream.clear();
    }
    struct SetUpResult {
        int result;
        std::vector<std::string> offsets;  // ADDR-OFFSET of each read
        pwr::MetadataValues metadata;
    };
    SetUpResult setUp(const pwr::OptionPairs& options) {
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        SetUpResult out{plugin.initializeCollection(messages, records, "display-state", options, metadata), {}, {}};
        for (pwr::InputMsg* message : messages) {
            EXPECT_EQ(message->getName(), "DISPLAY_STATE_READ");
            EXPECT_EQ(message->getMsgID(), 10);
            EXPECT_EQ(message->getCPUString(), "ANY");
            EXPECT_EQ(message->getTracepointNames().count("DISPLAY-ON"), 1u);
            for (const pwr::Operation* operation : *message) {
                std::string offset;
                operation->getSetting("ADDR-OFFSET", offset);
                out.offsets.push_back(offset);
            }
            delete message;
        }
        for (pwr::Metadata* record : records) {
            out.metadata = static_cast<pwr::MetricMetadata*>(record)->getValues();
            delete record;
        }
        return out;
    }
    // Metadata naming the counters in read order and the capability, then the report set-up.
    void post(const std::vector<std::string>& counters, const char* capability = "1073741824") {
        pwr::MetricMetadata record(1, -1);
        if (capability != nullptr) {
            record.addValue("DISPLAY_CAP", capability);
        }
        for (const std::string& counter : counters) {
            record.addValue("DISPLAY_COUNTERS", counter);
        }
        ASSERT_EQ(plugin.processMetadata(&record), 0);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    int sample(uint64_t tsc, const std::vector<uint32_t>& values) {
        auto message = pwr::test::driverMessage(tsc, {1, 0, 10, 0}, pwr::test::wordBytes(values));
        return plugin.process(metadata, &message->record);
    }
    std::vector<std::string> delivered() { return stream.elementsStartingWith(""); }
    std::string summary() const { return plugin.implementation()->summaryText(); }

    DisplayStateOcc plugin;
};

TEST_F(DisplayStateOccTest, SetUpReadsTheRegistersInOneOrderAndNamesThemSo) {
    struct Case {
        const char* name;
        pwr::OptionPairs registers;
        std::vector<std::string> offsets;
        std::vector<std::string> counters;
    };
    const Case cases[] = {
        {"DC5, DC6 and the enable register",
         {{"DISPLAY-STATE_DMC-OCC-DC5_OFFSET", "0x8F000"},
          {"DISPLAY-STATE_DMC-OCC-DC6_OFFSET", "0x8F004"},
          {"DISPLAY-STATE_DMC-OCC-ENABLE_OFFSET", "0x8F010"}},
         {"585728", "585732", "585744"},
         {"DC5", "DC6", "ENABLE"}},
        {"keys in another order, with DC6v and DCxCO",
         {{"DISPLAY-STATE_DMC-OCC-DCxCO_OFFSET", "0x8F020"},
          {"DISPLAY-STATE_DMC-OCC-ENABLE_OFFSET", "0x8F010"},
          {"DISPLAY-STATE_DMC-OCC-DC6V_OFFSET", "0x8F008"},
          {"DISPLAY-STATE_DMC-OCC-DC5_OFFSET", "0x8F000"},
          {"DISPLAY-STATE_DMC-OCC-DC7_OFFSET", "0x8F030"}},
         {"585728", "585736", "585744", "585760"},
         {"DC5", "DC6V", "ENABLE", "DCxCO"}},
    };
    for (const Case& c : cases) {
        const SetUpResult out = setUp(withLocation(c.registers));
        EXPECT_EQ(out.result, 0) << c.name;
        EXPECT_EQ(out.offsets, c.offsets) << c.name;
        pwr::MetadataValues expected = {{"DISPLAY_CAP", "1073741824"}};
        for (const std::string& counter : c.counters) {
            expected.push_back({"DISPLAY_COUNTERS", counter});
        }
        EXPECT_EQ(out.metadata, expected) << c.name;
    }
}

TEST_F(DisplayStateOccTest, SetUpRefusesAnIncompleteConfiguration) {
    const pwr::OptionPairs counters = {{"DISPLAY-STATE_DMC-OCC-DC5_OFFSET", "0x8F000"},
                                       {"DISPLAY-STATE_DMC-OCC-ENABLE_OFFSET", "0x8F010"}};
    const char* kNoBase =
        "ERROR: Unable to retrive base offset, base address mask, or display state register offset.\n";
    const char* kNoDisplay =
        "ERROR: Display state data is invalid. This will occur if there is no display attached or if display is "
        "turned off.\n";
    struct Case {
        const char* name;
        pwr::OptionPairs options;
        const char* error;
    };
    pwr::OptionPairs noEnable = withLocation({{"DISPLAY-STATE_DMC-OCC-DC5_OFFSET", "0x8F000"}});
    pwr::OptionPairs noMask = counters;
    noMask.insert(noMask.end(), kLocation.begin(), kLocation.begin() + 4);
    noMask.push_back(kLocation.back());
    pwr::OptionPairs noBus = counters;
    noBus.insert(noBus.end(), kLocation.begin() + 1, kLocation.end());
    pwr::OptionPairs noBusNoCap = counters;
    noBusNoCap.insert(noBusNoCap.end(), kLocation.begin() + 1, kLocation.end() - 1);
    pwr::OptionPairs noCap = counters;
    noCap.insert(noCap.end(), kLocation.begin(), kLocation.end() - 1);
    const Case cases[] = {
        {"no enable register", noEnable, kNoBase},
        {"no address mask", noMask, kNoBase},
        {"no bus", noBus, "ERROR: Invalid bus, device, function.\n"},
        {"no bus and no capability", noBusNoCap, kNoDisplay},
        {"no capability", noCap, kNoDisplay},
    };
    for (const Case& c : cases) {
        environment->errors().clear();
        const SetUpResult out = setUp(c.options);
        EXPECT_EQ(out.result, 1) << c.name;
        EXPECT_TRUE(out.offsets.empty()) << c.name;
        EXPECT_NE(environment->errors().text().find(c.error), std::string::npos)
            << c.name << ": " << environment->errors().text();
    }
}

TEST_F(DisplayStateOccTest, EntriesPerIntervalAndEnablingCounts) {
    struct Case {
        const char* name;
        std::vector<uint32_t> first, second;
        std::vector<std::string> elements;
        const char* enabling;  // the DCx, DC5 and DC6 count lines
    };
    const Case cases[] = {
        {"DC5 counted, up to DC6 enabled",
         {10, 4, 1},
         {13, 4, 2},
         {"Display/DC5=3@200", "Display/DC6=0@200"},
         "Up to DC5 or DC6 enabled (sampled count): 1\nUp to DC5 enabled (sampled count): 0\n"
         "Up to DC6 (including DC5) enabled (sampled count): 1\n"},
        {"a counter that went backwards gives 0",
         {10, 4, 1},
         {9, 6, 1},
         {"Display/DC5=0@200", "Display/DC6=2@200"},
         "Up to DC5 or DC6 enabled (sampled count): 1\nUp to DC5 enabled (sampled count): 1\n"
         "Up to DC6 (including DC5) enabled (sampled count): 0\n"},
    };
    for (const Case& c : cases) {
        renew();
        post({"DC5", "DC6", "ENABLE"});
        EXPECT_EQ(sample(100, c.first), 0);
        EXPECT_EQ(sample(200, c.second), 0);
        EXPECT_EQ(plugin.finalizeReports(), 0);
        EXPECT_EQ(delivered(), c.elements) << c.name;
        EXPECT_NE(summary().find(c.enabling), std::string::npos) << c.name << "\n" << summary();
    }
}

// A slice from 300 to 500 of a result: the samples before its start are handed over as
// baselines only, and the first after its stop closes its last interval. The enabling is counted
// of the slice's own samples alone.
TEST_F(DisplayStateOccTest, OnlyTheSlicesOwnSamplesCountTheEnabling) {
    metadata.startTSC = 300;
    metadata.stopTSC = 500;
    metadata.sliceStartsLater = true;
    metadata.sliceStopsEarlier = true;
    post({"DC5", "DC6", "ENABLE"});
    for (const uint64_t tsc : {100u, 200u}) {
        auto message = pwr::test::driverMessage(tsc, {1, 0, 10, 0}, pwr::test::wordBytes(std::vector<uint32_t>{10, 4, 1}));
        PluginFrameworkTestAccess::processAsBaseline(plugin, metadata, &message->record);
    }
    EXPECT_EQ(sample(350, {12, 4, 1}), 0);
    EXPECT_EQ(sample(450, {14, 4, 1}), 0);
    EXPECT_EQ(sample(550, {16, 4, 1}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_NE(summary().find("Up to DC5 or DC6 enabled (sampled count): 2\nUp to DC5 enabled (sampled count): 2\n"),
              std::string::npos)
        << summary();
}

// The enable register is read at its own position, also with a DCxCO register read after it.
TEST_F(DisplayStateOccTest, TheEnableRegisterIsTakenAtItsPosition) {
    post({"DC5", "ENABLE", "DCxCO"});
    EXPECT_EQ(sample(100, {10, 1, 3}), 0);
    EXPECT_EQ(sample(200, {12, 1, 3}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"Display/DC5=2@200"}));
    EXPECT_NE(summary().find("Up to DC5 enabled (sampled count): 1\n"), std::string::npos) << summary();
}

// A value of all ones was not read: that register is left out of the sample and the others
// are taken; the next value read of a register left out (and of both after a sample of another
// length) is only its new baseline, and the entries after it count from there.
// An enable word of all ones leaves no entries out. Each register is said once.
TEST_F(DisplayStateOccTest, AValueReadingAllOnesLeavesOutItsRegisterOnly) {
    post({"DC5", "DC6", "ENABLE"});
    EXPECT_EQ(sample(100, {10, 4, 1}), 0);
    EXPECT_EQ(sample(200, {0xFFFFFFFF, 6, 1}), 0);  // DC5 held: its next reading decides
    EXPECT_EQ(sample(300, {11, 0xFFFFFFFF, 1}), 1);  // DC5 was not read: its new baseline
    EXPECT_EQ(sample(400, {11, 4}), 1) << "a value short";
    EXPECT_EQ(sample(500, {15, 8, 1}), 0);  // new baselines of both
    EXPECT_EQ(sample(600, {16, 9, 0xFFFFFFFF}), 1);
    EXPECT_EQ(sample(700, {17, 9, 1}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"Display/DC6=2@200", "Display/DC5=1@100", "Display/DC6=1@100",
                                                     "Display/DC5=1@100", "Display/DC6=0@100"}));
    // The enable word of all ones (which would read as DC6v) is no enabling.
    EXPECT_NE(summary().find("Up to DC5 enabled (sampled count): 4\n"), std::string::npos) << summary();
    EXPECT_EQ(summary().find("DC6v"), std::string::npos) << summary();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: display-state: The register DC5 reads all ones (no reading); the samples that read so are left "
              "out of the report\n"
              "ERROR: display-state: The register DC6 reads all ones (no reading); the samples that read so are left "
              "out of the report\n"
              "ERROR: display-state: The register ENABLE reads all ones (no reading); the samples that read so are "
              "left out of the report\n");
    // The notice once per run, the warning every time.
    std::size_t notices = 0;
    const std::string text = logged();
    for (std::size_t at = text.find("WARNING: Ignoring 0xFFFFFFFF values from display state feature\n");
         at != std::string::npos;
         at = text.find("WARNING: Ignoring 0xFFFFFFFF values from display state feature\n", at + 1)) {
        ++notices;
    }
    EXPECT_EQ(notices, 1u) << text;
    EXPECT_NE(text.find("WARNING: Ignoring 0xFFFFFFFF values from display state feature at TSC 300!\n"),
              std::string::npos);
    EXPECT_NE(text.find("WARNING: Display state sample at TSC 400 holds 2 values, 3 expected; ignored\n"),
              std::string::npos);
}

// A counter left out costs only itself: its next reading is its own new baseline, and the
// counter read beside it keeps every interval.
TEST_F(DisplayStateOccTest, ACounterLeftOutCostsItsNeighbourNothing) {
    post({"DC5", "DC6"});
    EXPECT_EQ(sample(100, {10, 4}), 0);
    EXPECT_EQ(sample(200, {0xFFFFFFFF, 6}), 0);  // held: its next reading decides
    EXPECT_EQ(sample(300, {11, 9}), 1);          // not continued: DC5 was not read
    EXPECT_EQ(sample(400, {12, 10}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"Display/DC6=2@200", "Display/DC6=3@100", "Display/DC5=1@100",
                                                     "Display/DC6=1@100"}));
    // The display was sampled at 200, 300 and 400 (its first sample is only the baseline).
    EXPECT_EQ(stream.table("Display State Entry Summary: Total Samples Received").cell("Display", "Total # of samples"),
              "3")
        << stream.render();
}

// A counter whose all ones the next reading does not continue was not read: the intervals up to
// that reading give it nothing, and its table says that time was not measured.
TEST_F(DisplayStateOccTest, ACounterLeftOutSaysItsTimeNotMeasured) {
    metadata.startTSC = 100;
    metadata.stopTSC = 500;
    post({"DC5", "DC6"});
    EXPECT_EQ(sample(100, {10, 4}), 0);
    EXPECT_EQ(sample(200, {11, 5}), 0);
    EXPECT_EQ(sample(300, {0xFFFFFFFF, 6}), 0);  // held: its next reading decides
    EXPECT_EQ(sample(400, {13, 9}), 1);          // not continued: DC5 was not read
    EXPECT_EQ(sample(500, {14, 10}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    std::vector<std::string> notes;
    for (const pwr::MetricContainerInfoMessage& info : stream.infos) {
        std::vector<std::string> its;
        if (info.getTextInfo() != nullptr) {
            info.getTextInfo()->getPostTableNotes(its);
        }
        notes.insert(notes.end(), its.begin(), its.end());
    }
    // DC5 counts (100, 200] and (400, 500]; (200, 400] was not measured.
    ASSERT_EQ(notes.size(), 1u) << stream.render();
    EXPECT_NE(notes[0].find("samples left out 0.20 ms"), std::string::npos) << notes[0];
    EXPECT_NE(stream.render().find("Display,DC5,2.00"), std::string::npos) << stream.render();
}

// An entry counter fills its word, so its all ones may be its top: the next reading tells. One
// below the last value read before it (within half the range) continues it, and the entries
// are counted across the wrap, each part in the interval it lies in (the climb where the top was
// first read, 0 while it stays there); any other is only a new baseline, the all ones said as
// no reading.
TEST_F(DisplayStateOccTest, AnEntryCounterPassingThroughAllOnesIsCountedWhenTheNextReadingContinuesIt) {
    struct Case {
        const char* name;
        std::vector<uint32_t> dc6;  // at 100, 200, ...
        std::vector<std::string> elements;
        bool said;
    };
    const Case cases[] = {
        {"through its top",
         {0xFFFFFFFD, 0xFFFFFFFF, 1, 2},
         {"Display/DC6=2@200", "Display/DC6=2@100", "Display/DC6=1@100"},
         false},
        {"at its top for two polls",
         {0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF, 0, 3},
         {"Display/DC6=1@200", "Display/DC6=0@100", "Display/DC6=1@100", "Display/DC6=3@100"},
         false},
        {"not read, then read on", {5, 0xFFFFFFFF, 7, 9}, {"Display/DC6=2@100"}, true},
        {"not read, then read far below", {10, 0xFFFFFFFF, 9, 12}, {"Display/DC6=3@100"}, true},
        {"at all ones when the run ends", {5, 6, 0xFFFFFFFF}, {"Display/DC6=1@200"}, true},
        // A wrap between two polls, never read at all ones, counts across it.
        {"wrapping between two polls", {0xFFFFFFFE, 2, 3}, {"Display/DC6=4@200", "Display/DC6=1@100"}, false},
        // Far below its last value it was cleared: no entries for that interval.
        {"cleared", {1000, 3, 5}, {"Display/DC6=0@200", "Display/DC6=2@100"}, false},
    };
    for (const Case& c : cases) {
        renew();
        environment->errors().clear();
        post({"DC6", "ENABLE"});
        uint64_t tsc = 100;
        for (const uint32_t value : c.dc6) {
            sample(tsc, {value, 2});
            tsc += 100;
        }
        EXPECT_EQ(plugin.finalizeReports(), 0);
        EXPECT_EQ(delivered(), c.elements) << c.name;
        EXPECT_EQ(environment->errors().text().find("The register DC6 reads all ones") != std::string::npos, c.said)
            << c.name << ": " << environment->errors().text();
    }
}

// A value not read in the first sample leaves its register without a baseline until it reads.
TEST_F(DisplayStateOccTest, AFirstValueNotReadTakesTheNextAsBaseline) {
    post({"DC5", "DC6", "ENABLE"});
    EXPECT_EQ(sample(100, {10, 0xFFFFFFFF, 1}), 1);
    EXPECT_EQ(sample(200, {12, 30, 1}), 0);
    EXPECT_EQ(sample(300, {13, 33, 1}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"Display/DC5=2@200", "Display/DC5=1@100", "Display/DC6=3@100"}));
}

// The samples taken while the machine slept are only baselines; the first one after the
// resume hands over its entries, which the container takes as its new baselines: no entries
// are counted across the sleep, and its enabling does not count either (two samples of five
// count it: the first is a baseline, the third the sleep's, the fourth the resume's).
TEST_F(DisplayStateOccTest, ASleepHandsOverNoEntries) {
    post({"DC5", "DC6", "ENABLE"});
    environment->env().addSystemStateEvent(250, 4);
    environment->env().addSystemStateEvent(350, 1);
    EXPECT_EQ(sample(100, {10, 4, 2}), 0);
    EXPECT_EQ(sample(200, {12, 5, 2}), 0);
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_4, 300, metadata), 0);
    EXPECT_EQ(sample(300, {50, 9, 2}), 0);
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, 400, metadata), 0);
    EXPECT_EQ(sample(400, {60, 9, 2}), 0);
    EXPECT_EQ(sample(500, {61, 10, 2}), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"Display/DC5=2@200", "Display/DC6=1@200", "Display/DC5=1@100",
                                                     "Display/DC6=1@100"}));
    EXPECT_NE(summary().find("Up to DC6 (including DC5) enabled (sampled count): 2\n"), std::string::npos)
        << summary();
}

// An entry counter at its top across a sleep (from 250 to 350; the samples at 300 and 400 are
// the sleep's and the first after the resume): its climb to the top lies before its first all
// ones, its advance from the top after its last one, and each counts only where it lies in
// measured time: the climb in the interval that first read the top, though the counter is seen
// past its top only in the sample after the resume.
TEST_F(DisplayStateOccTest, AnEntryCounterAtItsTopAcrossASleepCountsItsMeasuredPartsOnly) {
    constexpr uint32_t kTop = 0xFFFFFFFF;
    struct Case {
        const char* name;
        std::vector<uint32_t> dc6;  // at 100, 200, ...
        std::vector<std::string> elements;
    };
    const Case cases[] = {
        // Climbs 2 before the sleep, seen past its top (at 1) after the resume, then 3 more.
        {"climb before the sleep", {kTop - 2, kTop, kTop, 1, 4}, {"Display/DC6=2@200", "Display/DC6=3@100"}},
        // Read 3 below its top in the sleep, at its top first after the resume: the climb is in
        // the sleep; from the top to 2 (3) and on to 4 (2) are measured.
        {"climb in the sleep",
         {kTop - 5, kTop - 4, kTop - 3, kTop, 2, 4},
         {"Display/DC6=1@200", "Display/DC6=3@100", "Display/DC6=2@100"}},
    };
    for (const Case& c : cases) {
        renew();
        environment->errors().clear();
        post({"DC6", "ENABLE"});
        environment->env().addSystemStateEvent(250, 4);
        environment->env().addSystemStateEvent(350, 1);
        uint64_t tsc = 100;
        for (const uint32_t value : c.dc6) {
            if (tsc == 300) {
                plugin.reset(Plugin::RESET_FROM_STATE_4, tsc, metadata);
            } else if (tsc == 400) {
                plugin.reset(Plugin::RESET_FROM_STATE_1, tsc, metadata);
            }
            sample(tsc, {value, 2});
            tsc += 100;
        }
        EXPECT_EQ(plugin.finalizeReports(), 0);
        EXPECT_EQ(delivered(), c.elements) << c.name;
        EXPECT_EQ(environment->errors().text(), "") << c.name;
    }
}

TEST_F(DisplayStateOccTest, SummaryLines) {
    struct Case {
        const char* name;
        std::vector<std::string> counters;
        const char* capability;
        std::string summary;
    };
    const std::string counts = "Dynamic Display State Enabling\n--------------------------------------\n"
                               "Up to DC5 or DC6 enabled (sampled count): 0\nUp to DC5 enabled (sampled count): 0\n"
                               "Up to DC6 (including DC5) enabled (sampled count): 0\n";
    const Case cases[] = {
        {"bit 30 set", {"DC5", "ENABLE"}, "0x40000000",
         counts + "DCx Clock-Off(DCxCO) state allowed by software: Allow\n"},
        {"bit 30 clear", {"DC5", "ENABLE"}, "0x3FFFFFFF",
         counts + "DCx Clock-Off(DCxCO) state allowed by software: Do not allow\n"},
        {"no capability", {"DC5", "ENABLE"}, nullptr, counts + "DCx Clock-Off(DCxCO) state allowed by software: Allow\n"},
        {"a DC6v counter", {"DC5", "DC6V", "ENABLE"}, "0",
         counts + "Up to DC6v enabled (sampled count): 0\nDCx Clock-Off(DCxCO) state allowed by software: Do not allow\n"},
    };
    for (const Case& c : cases) {
        renew();
        post(c.counters, c.capability);
        EXPECT_EQ(summary(), c.summary) << c.name;
    }
}

TEST_F(DisplayStateOccTest, WithoutMetadataTheSlotsWarn) {
    environment->env().setVerbosity(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(plugin.initReports(stream.stream(), metadata), 1);
    EXPECT_EQ(plugin.finalizeReports(), 1);
    EXPECT_NE(logged().find("WARNING: DisplayStateOcc::initReports Invalid instance. Metadata may be missing or "
                            "corrupted.\n"),
              std::string::npos);
}

}  // namespace
