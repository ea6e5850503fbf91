// Panel self-refresh: the collection set-up, the groups the message metadata makes, the states
// of the three tracks, the time they did not measure and what is reported.
#include "plugins/platform/display/panel_self_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "config/operation.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "plugins/driver_message.h"
#include "plugins/platform/display/psr_tracks.h"
#include "runtime/data_handle.h"

namespace {

class PanelSelfRefreshTest : public pwr::test::MetricTest {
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
    // The result and the address of each message's read.
    int setUp(const pwr::OptionPairs& options, std::vector<std::string>& addresses) {
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        const int result = plugin.initializeCollection(messages, records, "panel-srr", options, metadata);
        EXPECT_TRUE(records.empty());
        for (pwr::InputMsg* message : messages) {
            EXPECT_EQ(message->getName(), "PSR" + std::to_string(message->getMsgID()) + "_PANEL-SRR_READ");
            for (const pwr::Operation* operation : *message) {
                std::string address;
                operation->getSetting("ADDRESS", address);
                addresses.push_back(address);
            }
            delete message;
        }
        return result;
    }
    void post(std::vector<int> versions) {
        for (int version : versions) {
            pwr::MsgMetadata record(1, 0, version);
            ASSERT_EQ(plugin.processMetadata(&record), 0);
        }
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    void sample(uint64_t tsc, uint8_t version, uint32_t status) {
        auto message = pwr::test::driverMessage(tsc, {1, 0, version, 0}, pwr::test::littleEndian(status, 4));
        EXPECT_EQ(plugin.process(metadata, &message->record), 0);
    }
    // "state@duration" of each element the track's container delivered, in order.
    std::vector<std::string> delivered(const PSRBase& track) const {
        std::vector<std::string> states;
        for (const pwr::test::RecordedPoint& point : stream.points) {
            if (track.metric() == nullptr || point.metricId != track.metric()->getId()) {
                continue;
            }
            for (const std::string& element : point.elements) {
                states.push_back(element.substr(element.find('=') + 1));
            }
        }
        return states;
    }

    PanelSelfRefresh plugin;
};

TEST_F(PanelSelfRefreshTest, SetUp) {
    struct Case {
        const char* name;
        pwr::OptionPairs options;
        int result;
        std::vector<std::string> addresses;
        const char* logged;
    };
    const pwr::OptionPairs valid = {{"PANEL-SRR_MMIO-BASEADDR_PCI", "0x6F1"},
                                    {"PANEL-SRR_BASEADDR-MASK_VALUE", "0xFF0"},
                                    {"PANEL-SRR_SRD-STATUS_VALUE", "0x40"},
                                    {"PANEL-SRR_PSR2-STATUS_VALUE", "0x80"},
                                    {"PANEL-SRR_SRD-CTL_MMIO", "0"},
                                    {"PANEL-SRR_PSR2-CTL_MMIO", "0x80000000"}};
    pwr::OptionPairs noPanel = valid;
    noPanel[4].second = "0xffffffff";
    pwr::OptionPairs unknown = valid;
    unknown.push_back({"FOO-BAR", "1"});
    const Case cases[] = {
        {"masked base plus each offset", valid, 0, {"1840", "1904"}, ""},
        {"no eDP panel", noPanel, 1, {}, "NOTE: eDP not detected. Panel self-refresh is not supported on this system\n"},
        {"no options", {}, 1, {}, "Note: eDP not detected. Panel self-refresh is not supported on this system\n"},
        {"an unknown key", unknown, 1, {}, ""},
    };
    for (const Case& c : cases) {
        environment->debug().clear();
        environment->errors().clear();
        std::vector<std::string> addresses;
        EXPECT_EQ(setUp(c.options, addresses), c.result) << c.name;
        EXPECT_EQ(addresses, c.addresses) << c.name;
        EXPECT_NE(logged().find(c.logged), std::string::npos) << c.name << ": " << logged();
    }
    EXPECT_EQ(environment->errors().text(),
              "ERROR: panel-srr: the configuration entry FOO-BAR is none the feature knows; the feature is not "
              "collected\n");
}

TEST_F(PanelSelfRefreshTest, MessageMetadataMakesAGroupPerVersion) {
    for (int version : {1, 2}) {
        pwr::MsgMetadata record(1, 0, version);
        EXPECT_EQ(plugin.processMetadata(&record), 0);
    }
    pwr::MsgMetadata third(1, 0, 3);
    EXPECT_EQ(plugin.processMetadata(&third), 1);
    EXPECT_EQ(plugin.processMetadata(nullptr), 1);
    ASSERT_EQ(plugin.groups().size(), 2u);
    EXPECT_EQ(plugin.groups()[1].residencyTrack->name(), "Panel Self-Refresh (PSR2)");
    EXPECT_EQ(plugin.groups()[1].otherTracks[0]->name(), "Panel Self-Refresh (PSR2) (PSR Live States)");
    EXPECT_EQ(plugin.groups()[1].otherTracks[1]->name(), "Panel Self-Refresh (PSR2) (PSR Link States)");
}

// The state each track finds in a status word; "" where a track records nothing.
TEST_F(PanelSelfRefreshTest, TracksDecodeTheStatusWord) {
    struct Case {
        int version;
        uint32_t status;
        const char* residency;
        bool detected;
        const char* live;
        const char* link;
    };
    const Case cases[] = {
        {1, 2u << 29, "PSR", true, "SRDENT", "Full Off"},
        {1, 7u << 29 | 1u << 26, "PSR", true, "SRDENT_ON", "Full On"},
        {1, 0, "Display On (Not PSR)", false, "Idle", "Full Off"},
        {2, 7u << 28 | 2u << 26, "PSR Deep Sleep", true, "Fast_Sleep", "Standby"},
        {2, 11u << 28, "Display On (Not PSR)", false, "", "Full Off"},
        {2, 6u << 28 | 3u << 26, "PSR Selective Update", true, "SU_Standby", ""},
        {2, 8u << 28, "PSR Deep Sleep", true, "Deep_Sleep", "Full Off"},
    };
    for (const Case& c : cases) {
        PSRState residency(c.version);
        PSRLiveState live(c.version);
        PSRLinkState link(c.version);
        const auto name = [](PSRBase& track, uint32_t status) -> std::string {
            track.initialize(pwr::SystemMetadata{});
            const pwr::DataDescriptor* descriptor = track.getStateDescriptor(track.extractState(status));
            return descriptor != nullptr ? descriptor->getName() : "";
        };
        EXPECT_EQ(name(residency, c.status), c.residency) << c.version << " " << std::hex << c.status;
        EXPECT_EQ(residency.detected(), c.detected) << c.version << " " << std::hex << c.status;
        EXPECT_EQ(name(live, c.status), c.live) << c.version << " " << std::hex << c.status;
        EXPECT_EQ(name(link, c.status), c.link) << c.version << " " << std::hex << c.status;
    }
}

// A state-code-0 event from the version's previous sample to this one, both ends included,
// marks the sample display-off on every track of the version.
TEST_F(PanelSelfRefreshTest, AStateZeroEventMarksTheDisplayOff) {
    post({1, 2});
    environment->env().addSystemStateEvent(200, 0);
    sample(100, 2, 8u << 28);
    sample(200, 2, 8u << 28);   // the event at 200 is in [100, 200]
    sample(300, 2, 8u << 28);   // and in [200, 300]
    sample(400, 2, 8u << 28);   // not in [300, 400]
    sample(50, 1, 2u << 29);    // the first sample of version 1 looks from 0: [0, 50] holds none
    sample(250, 1, 2u << 29);   // [50, 250] holds it
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const std::vector<std::string> elements = stream.elementsStartingWith("");
    std::vector<std::string> offAt;
    for (const auto& point : stream.points) {
        for (const std::string& element : point.elements) {
            if (element.find("Display Off (Pwr Gated)") != std::string::npos) {
                offAt.push_back(std::to_string(point.timestamp));
            }
        }
    }
    std::sort(offAt.begin(), offAt.end());
    EXPECT_EQ(offAt, (std::vector<std::string>{"200", "200", "200", "250", "250", "250", "300", "300", "300"}))
        << ::testing::PrintToString(elements);
}

// The sleep spans of the machine (a state other than the working state, 1, and 0) are not measured: the
// sample whose interval holds one is only the new baseline of every track, no state (not
// "Display Off (Pwr Gated)", not the state read after the resume) takes the slept time, and
// the samples after it are measured again.
TEST_F(PanelSelfRefreshTest, ASleepGivesItsTimeToNoState) {
    for (const uint32_t sleepState : {3u, 4u, 5u}) {
        renew();
        post({2});
        environment->env().addSystemStateEvent(250, sleepState);
        environment->env().addSystemStateEvent(350, 1);
        sample(100, 2, 8u << 28);
        sample(200, 2, 8u << 28);
        sample(400, 2, 3u << 28);  // the first sample after the resume: (200, 400] holds the sleep
        sample(500, 2, 3u << 28);
        ASSERT_EQ(plugin.finalizeReports(), 0);
        const PSRGroup& group = plugin.groups()[0];
        EXPECT_EQ(delivered(*group.residencyTrack),
                  (std::vector<std::string>{"PSR Deep Sleep@100", "PSR Deep Sleep@100", "PSR Selective Update@100"}))
            << sleepState;
        EXPECT_EQ(delivered(*group.otherTracks[0]),
                  (std::vector<std::string>{"Deep_Sleep@100", "Deep_Sleep@100", "Sleep@100"}))
            << sleepState;
        EXPECT_EQ(delivered(*group.otherTracks[1]),
                  (std::vector<std::string>{"Full Off@100", "Full Off@100", "Full Off@100"}))
            << sleepState;
    }
}

// The samples the collector took while the machine slept are consumed by the reset; the first
// one after the resume is processed (the containers take it as their baseline).
TEST_F(PanelSelfRefreshTest, OnlyTheSampleAfterTheResumeIsProcessed) {
    const struct {
        Plugin::ResetReason reason;
        Plugin::ResetReturnCode consumed;
    } cases[] = {{Plugin::RESET_FROM_STATE_1, 0},
                 {Plugin::RESET_FROM_STATE_4, 1},
                 {Plugin::RESET_FROM_STATE_5, 1},
                 {Plugin::RESET_FROM_OTHER_STATE, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(plugin.reset(c.reason, 100, metadata), c.consumed) << static_cast<int>(c.reason);
    }
}

// A code a live or link track's list does not name is no state of that track: the track's time
// since its last sample is not measured (never the previous state), and its next sample, which
// reads the state whole, measures its own interval; the residency track, which reads the live
// state's bits, loses the sample too; the link track keeps it; each code is said once per track.
TEST_F(PanelSelfRefreshTest, ACodeItsTrackDoesNotNameGivesThatTrackNoState) {
    post({2});
    sample(100, 2, 8u << 28);
    sample(200, 2, 11u << 28 | 1u << 26);  // live: no state; link: Full On
    sample(300, 2, 3u << 28 | 3u << 26);   // live: Sleep; link: no state
    sample(400, 2, 8u << 28);              // link: Full Off
    sample(500, 2, 11u << 28);             // live: no state again, not said again
    sample(600, 2, 8u << 28);
    sample(700, 2, 8u << 28);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const PSRGroup& psr2 = plugin.groups()[0];
    EXPECT_EQ(delivered(*psr2.otherTracks[0]),
              (std::vector<std::string>{"Deep_Sleep@100", "Sleep@100", "Deep_Sleep@100", "Deep_Sleep@100",
                                        "Deep_Sleep@100"}));
    EXPECT_EQ(delivered(*psr2.otherTracks[1]),
              (std::vector<std::string>{"Full Off@100", "Full On@100", "Full Off@100", "Full Off@100", "Full Off@100",
                                        "Full Off@100"}));
    EXPECT_EQ(delivered(*psr2.residencyTrack),
              (std::vector<std::string>{"PSR Deep Sleep@100", "PSR Selective Update@100", "PSR Deep Sleep@100",
                                        "PSR Deep Sleep@100", "PSR Deep Sleep@100"}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: panel-srr: The PSR2 live state field reads 11, a code its list does not name (0=Idle,1=Capture,"
              "2=Capture_FS,3=Sleep,4=BufOn_FW,5=ML_Up,6=SU_Standby,7=Fast_Sleep,8=Deep_Sleep,9=Buf_ON,10=TG_On); its "
              "time is not measured (Unknown)\n"
              "ERROR: panel-srr: The PSR2 link state field reads 3, a code its list does not name (0=Full Off,1=Full "
              "On,2=Standby); its time is not measured (Unknown)\n");
}

// A status word of all ones was not read: no state (not state 15 of every track) from that
// sample, the version's time since its last sample is not measured (its next sample measures its
// own interval), the other version keeps its states, and the loss is said once.
TEST_F(PanelSelfRefreshTest, AStatusReadingAllOnesGivesNoState) {
    post({1, 2});
    sample(100, 2, 8u << 28);
    sample(200, 2, 0xFFFFFFFFu);
    sample(300, 2, 3u << 28);
    sample(400, 2, 3u << 28);
    sample(100, 1, 2u << 29);
    sample(200, 1, 2u << 29);
    sample(300, 1, 2u << 29);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    const PSRGroup& psr1 = plugin.groups()[0];
    const PSRGroup& psr2 = plugin.groups()[1];
    EXPECT_EQ(delivered(*psr2.residencyTrack),
              (std::vector<std::string>{"PSR Deep Sleep@100", "PSR Selective Update@100", "PSR Selective Update@100"}));
    EXPECT_EQ(delivered(*psr2.otherTracks[0]), (std::vector<std::string>{"Deep_Sleep@100", "Sleep@100", "Sleep@100"}));
    EXPECT_EQ(delivered(*psr2.otherTracks[1]),
              (std::vector<std::string>{"Full Off@100", "Full Off@100", "Full Off@100"}));
    EXPECT_EQ(delivered(*psr1.residencyTrack), (std::vector<std::string>{"PSR@100", "PSR@100", "PSR@100"}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: panel-srr: The PSR2 status word reads all ones (no reading); the samples that read so are left "
              "out of the report\n");
}

// Status words that cycle through 450 ticks of deep sleep, 450 of all ones and 100 of selective
// update, sampled every 50: the deep sleep keeps its 450 ticks, not the time that was not read.
TEST_F(PanelSelfRefreshTest, TimeNotReadIsCreditedToNoState) {
    post({2});
    for (uint64_t t = 50; t <= 1000; t += 50) {
        sample(t, 2, t <= 450 ? 8u << 28 : t <= 900 ? 0xFFFFFFFFu : 3u << 28);
    }
    ASSERT_EQ(plugin.finalizeReports(), 0);
    std::map<std::string, uint64_t> credited;
    for (const std::string& element : delivered(*plugin.groups()[0].residencyTrack)) {
        const std::size_t at = element.rfind('@');
        credited[element.substr(0, at)] += std::stoull(element.substr(at + 1));
    }
    // The first selective-update sample (950) reads its state whole: it measures its own interval.
    EXPECT_EQ(credited, (std::map<std::string, uint64_t>{{"PSR Deep Sleep", 450}, {"PSR Selective Update", 100}}));
}

TEST_F(PanelSelfRefreshTest, OnlyADetectedVersionReportsItsTracks) {
    struct Case {
        const char* name;
        uint32_t psr1;
        uint32_t psr2;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {"PSR2 detected", 0, 8u << 28, {"Panel Self-Refresh (PSR2)", "Panel Self-Refresh (PSR2) (PSR Live States)",
                                        "Panel Self-Refresh (PSR2) (PSR Link States)"}},
        {"nothing detected", 0, 0, {"Panel Self-Refresh (PSR1)", "Panel Self-Refresh (PSR2)"}},
    };
    for (const Case& c : cases) {
        renew();
        post({1, 2});
        for (uint64_t tsc : {100, 200}) {
            sample(tsc, 1, c.psr1);
            sample(tsc + 1, 2, c.psr2);
        }
        ASSERT_EQ(plugin.finalizeReports(), 0);
        std::vector<std::string> reported;
        for (const std::string& title : stream.titles()) {
            const std::size_t summary = title.find(" Summary");
            const std::string metric = title.substr(0, summary);
            if (reported.empty() || reported.back() != metric) {
                reported.push_back(metric);
            }
        }
        EXPECT_EQ(reported, c.titles) << c.name;
    }
}

}  // namespace
