// South-complex device states: the built-in device table over the three status words, short
// payloads, the reset default and the object made only by initReports.
#include "plugins/platform/pmc/pmc_scd_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/link_test_support.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::wordPayload;
using Elements = std::vector<std::string>;

// Sends samples of three 32-bit status words to the device state plug-in and compares the states
// it delivers. The first word describes islands, where a set bit means DISABLED; in the device
// words a set bit means D0i3 and a clear one D0i0. initReports must come before the samples,
// because it makes the object that processes them, and the states are read after finalizeReports.
constexpr int kPmcScdStateTestSid = 9;

class PMCSCDStateTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        plugin.setSID(kPmcScdStateTestSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    int sample(uint64_t tsc, const std::vector<uint32_t>& words) {
        auto message = driverMessage(tsc, {kPmcScdStateTestSid, 1, 0, 0}, wordPayload(words));
        return plugin.process(metadata, &message->record);
    }
    // The states the devices of the names were given, in delivery order.
    Elements states(const std::vector<std::string>& devices) {
        // Ends the report, so call this once, after the last sample.
        EXPECT_EQ(plugin.finalizeReports(), 0);
        Elements out;
        for (const std::string& text : stream.elementsStartingWith("")) {
            for (const std::string& device : devices) {
                // The slashes on both sides make the whole name match, not a part of a longer one.
                if (text.find("/" + device + "/") != std::string::npos) {
                    // Cuts the text from the @ on, leaving path and state.
                    out.push_back(text.substr(0, text.find('@')));
                }
            }
        }
        return out;
    }

    PMCSCDState plugin;
};

TEST_F(PMCSCDStateTest, IslandsAndDevicesFollowTheirBits) {
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    // 0x00010001 sets bits 0 and 16. Bit 16 is the USB island, so of the islands asked for only
    // USB is DISABLED.
    ASSERT_EQ(sample(1000, {0x00010001u, 0x1, 0xFFFFFFFFu}), 0);
    // The cleared first word enables the USB island again, while bit 18 of 0x40001 moves the USB
    // device from D0i0 to D0i3.
    ASSERT_EQ(sample(2000, {0, 0x40001, 0x7}), 0);
    const Elements got = states({"USB", "SATA", "DMA", "ISH", "HDA"});
    // Island bit 0 names no island; HDA is an island and a device.
    EXPECT_EQ(got, (Elements{"South Complex/SATA/-=ENABLED", "South Complex/HDA/-=ENABLED",
                             "South Complex/USB/-=DISABLED", "South Complex/DMA/-=D0i3", "South Complex/HDA/-=D0i0",
                             "South Complex/SATA/-=D0i0", "South Complex/USB/-=D0i0", "South Complex/ISH/-=D0i3",
                             "South Complex/SATA/-=ENABLED", "South Complex/HDA/-=ENABLED",
                             "South Complex/USB/-=ENABLED", "South Complex/DMA/-=D0i3", "South Complex/HDA/-=D0i0",
                             "South Complex/SATA/-=D0i0", "South Complex/USB/-=D0i3", "South Complex/ISH/-=D0i3"}));
}

TEST_F(PMCSCDStateTest, AShortPayloadIsRefused) {
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    // Two words make 8 bytes. The sample is dropped whole, even though its island word is present.
    EXPECT_EQ(sample(1000, {0, 0}), 1);
    EXPECT_NE(logged().find("WARNING: sc-dstate sample at TSC 1000 holds 8 bytes, 12 expected; ignored"),
              std::string::npos);
    EXPECT_TRUE(stream.elementsStartingWith("").empty());
}

TEST_F(PMCSCDStateTest, OnlyTheReportSetUpMakesTheObject) {
    pwr::MetricMetadata record(kPmcScdStateTestSid, 1);
    record.addValue("K", "V");
    plugin.processMetadata(&record);
    EXPECT_NE(plugin.reset(static_cast<Plugin::ResetReason>(0), 500, metadata), 0);  // consumed
    EXPECT_EQ(plugin.implementation(), nullptr);
    // The payload has its full 12 bytes, so the 1 comes from the missing object and not from the
    // length check.
    EXPECT_EQ(sample(1000, {0, 0, 0}), 1);
    EXPECT_EQ(plugin.finalizeReports(), 1);
    EXPECT_NE(logged().find("WARNING: PMCSCDState::process Invalid instance."), std::string::npos);
    // The earlier failures do not block a later set-up.
    ASSERT_EQ(plugin.initReports(nullptr, metadata), 0);
    EXPECT_NE(plugin.implementation(), nullptr);
}

}  // namespace
