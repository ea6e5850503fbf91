// The DDR bandwidth plug-in: its collection set-up from the configuration's init values, and
// post-processing of 32-bit counter samples (three request counters, then DRAM reads and
// writes) on a 1 MHz timestamp clock, where a second is 1,000,000 ticks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "hw_operations/hw_operation.h"
#include "plugins/core/power/big_core_bw.h"
#include "plugins/driver_message.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/writer_message.h"

namespace {

constexpr uint64_t kSecond = 1000000;

// The ids {5, 1, 0} are plug-in 5, metric 1, message 0, the same ids the collection set-up gives
// its message. The words are matched to counters by position, so they must follow the order of the
// names in the metadata record. The caller has to hold the returned pointer while process() reads
// its record.
std::unique_ptr<pwr::test::DriverMessage> counterMessage(uint64_t tsc, const std::vector<uint32_t>& words) {
    return pwr::test::driverMessage(tsc, {5, 1, 0}, pwr::test::wordBytes(words));
}

// The record collection writes for the demo configuration.
pwr::MetadataValues demoRecord() {
    // The order carries meaning: the position of a name is the index of its word in a sample, and
    // PW_MEM_BW_REQUESTS says that the first three are request counters. PW_MEM_BW_COUNTERS has to
    // stay last, because tests change it through back(), and the five names have to stay in front,
    // because the scale factor test inserts at index 5.
    return {{"IA-REQUESTS", "0x5048"},       {"GT-REQUESTS", "0x5050"},        {"IO-REQUESTS", "0x5054"},
            {"DRAM-READS-ACTUAL", "0x5040"}, {"DRAM-WRITES-ACTUAL", "0x5044"}, {"PW_MEM_BW_REQUESTS", "3"},
            {"PW_MEM_BW_COUNTERS", "5"}};
}

const char* kRequestsTitle = "DDR Bandwidth Requests by Component Summary: Average Rate and Total";
const char* kAccessTitle = "DDR Bandwidth by Access Type Summary: Average Rate and Total";

// Drives a plug-in through the order it needs: processMetadata, initReports, the samples, a null
// record, finalizeReports. What the plug-in writes is collected in `stream`, and the tests compare
// with that. Tests that run several rounds make a plug-in of their own for each round and clear
// the stream in between.
class DdrBwTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        // The collection starts at 1 s, so a sample at kSecond lies exactly on the start and later
        // first readings lie visibly after it.
        metadata.startTSC = kSecond;
        pwr::DataHandleProvider::initTopology(metadata);
        plugin.setSID(5);
    }
    void TearDown() override {
        // The entity map is shared beyond this fixture, so it is emptied before the base fixture
        // goes down, in the reverse order of SetUp.
        pwr::resetCPUEntityMap();
        MetricTest::TearDown();
    }

    // Hands the values over as a record of plug-in 5, metric 1, keeping their order. The record
    // lives just for this call, so a plug-in has to take what it needs from it before
    // processMetadata returns.
    int record(const pwr::MetadataValues& values, BigCoreBW& target) {
        pwr::MetricMetadata metadataRecord(5, 1);
        for (const auto& [key, value] : values) {
            metadataRecord.addValue(key, value);
        }
        return target.processMetadata(&metadataRecord);
    }
    int record(const pwr::MetadataValues& values) { return record(values, plugin); }
    // The metric metadata and the reports of a plug-in of sid 5.
    void begin(BigCoreBW& target, const pwr::MetadataValues& values = demoRecord()) {
        // The metadata has to come before initReports, which fails on a plug-in without it. An
        // ASSERT here leaves this helper but not the calling test, so callers that must stop on
        // failure wrap the call in ASSERT_NO_FATAL_FAILURE.
        target.setSID(5);
        ASSERT_EQ(record(values, target), 0);
        ASSERT_EQ(target.initReports(stream.stream(), metadata), 0);
    }
    void begin(const pwr::MetadataValues& values = demoRecord()) { begin(plugin, values); }
    // Returns what process() returned, 0 for success. The message is freed on return, so a plug-in
    // may not hold on to its record between samples.
    int sample(uint64_t tsc, const std::vector<uint32_t>& words) {
        auto message = counterMessage(tsc, words);
        return plugin.process(metadata, &message->record);
    }
    // The null record follows the last sample and has to come before finalizeReports. Its result
    // is dropped; the caller sees the result of finalizeReports.
    int end() {
        plugin.process(metadata, nullptr);
        return plugin.finalizeReports();
    }
    // Every element handed to the writers, "DDR/event=bytes@duration", in order.
    std::vector<std::string> elements() const {
        std::vector<std::string> out;
        for (const pwr::test::RecordedPoint& point : stream.points) {
            out.insert(out.end(), point.elements.begin(), point.elements.end());
        }
        return out;
    }
    std::vector<std::string> elementsOf(const std::string& event) const {
        std::vector<std::string> out;
        for (const std::string& element : elements()) {
            // rfind with position 0 can match at the start alone, which makes this a prefix test.
            // The "=" in the prefix keeps an event from matching a longer name that begins the
            // same way.
            if (element.rfind("DDR/" + event + "=", 0) == 0) {
                out.push_back(element);
            }
        }
        return out;
    }

    // Joins the log and the environment's error text, so that a search need not know which of the
    // two a message went to.
    std::string warnings() const { return logged() + environment->errors().text(); }

    BigCoreBW plugin;
};

TEST_F(DdrBwTest, RequestCountersAndDramCountersGiveBandwidthIn64ByteCounts) {
    begin();
    // Per second: requests 50 M, 10 M, 5 M; reads 45 M, writes 15 M.
    for (uint32_t s = 1; s <= 4; ++s) {
        // The counters are cumulative and start from 0: IA-REQUESTS reads 0, 50 M, 100 M and 150 M
        // at 1 to 4 s. The largest value stays well below 2^32, so no wrap takes part in this
        // test.
        const uint32_t k = s - 1;
        ASSERT_EQ(
            sample(s * kSecond, {k * 50000000u, k * 10000000u, k * 5000000u, k * 45000000u, k * 15000000u}),
            0);
    }
    ASSERT_EQ(end(), 0);
    const std::string report = stream.render();
    const pwr::test::RecordedTable& requests = stream.table(kRequestsTitle);
    // IA-REQUESTS counts 150,000,000 in three seconds; at 64 bytes each that is 9,600,000,000
    // bytes, or 3200 MB/s with a megabyte of 10^6 bytes. The total row adds up this table's rows:
    // 3200 + 640 + 320 = 4160.
    EXPECT_EQ(requests.rows,
              (std::vector<std::vector<std::string>>{{"DDR", "IA-REQUESTS", "3200.00", "9600000000.00"},
                                                     {"DDR", "GT-REQUESTS", "640.00", "1920000000.00"},
                                                     {"DDR", "IO-REQUESTS", "320.00", "960000000.00"},
                                                     {"Total", "", "4160.00", "12480000000.00"}}))
        << report;
    // Reads are 135,000,000 counts of 64 bytes, 8,640,000,000 bytes or 2880 MB/s. This table is
    // totalled apart from the requests, so its 3840 need not agree with their 4160.
    EXPECT_EQ(stream.table(kAccessTitle).rows,
              (std::vector<std::vector<std::string>>{{"DDR", "Read64", "2880.00", "8640000000.00"},
                                                     {"DDR", "Write64", "960.00", "2880000000.00"},
                                                     {"Total", "", "3840.00", "11520000000.00"}}))
        << report;
    // The note on requests comes with the container, before its tables.
    std::vector<std::string> notes;
    // The note is looked up by its container tag, and an info message may come without text, hence
    // the null check before it is read. The notes are gathered over the whole run, so the size
    // check below would also show a note that was sent twice.
    for (const pwr::MetricContainerInfoMessage& info : stream.infos) {
        if (info.getMetricContainerTag() == "BIGCORE-DDR-BW-REQUESTS-DELTA" &&
            info.getTextInfo() != nullptr) {
            info.getTextInfo()->getPreTableNotes(notes);
        }
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes.front().rfind("Note: A partial request increments the request count.", 0), 0u)
        << notes.front();
    // The first message only seeds: three recorded samples, a second each.
    EXPECT_EQ(elementsOf("IA-REQUESTS"), (std::vector<std::string>(3, "DDR/IA-REQUESTS=3200000000@1000000")));
}

// The counts before the first reading are unknown: the first sample spans the time since
// that reading, not since the collection's start.
TEST_F(DdrBwTest, TheFirstSampleSpansTheTimeSinceTheFirstReading) {
    begin();
    // The first reading comes two seconds after startTSC. Measured from the start, the sample at 4
    // s would last 3,000,000 ticks; from the first reading it lasts 1,000,000, with 1000 counts of
    // 64 bytes = 64000.
    ASSERT_EQ(sample(3 * kSecond, {0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(4 * kSecond, {1000, 0, 0, 0, 0}), 0);
    ASSERT_EQ(end(), 0);
    EXPECT_EQ(elementsOf("IA-REQUESTS"), std::vector<std::string>{"DDR/IA-REQUESTS=64000@1000000"});
}

TEST_F(DdrBwTest, AScaleFactorSetsTheBytesPerCountAndTheEventName) {
    pwr::MetadataValues values = demoRecord();
    // Index 5 puts the scale entry after the five counter names and before the two counts. It
    // applies to the counter named in its key alone: 1000 reads give 1000 * 32 = 32000 bytes under
    // Read32, while the writes stay at 64 bytes and are called Write64.
    values.insert(values.begin() + 5, {"DDR-BW_SCALE-FACTOR-DRAM-READS-ACTUAL_VALUE", "32"});
    begin(values);
    ASSERT_EQ(sample(kSecond, {0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(2 * kSecond, {0, 0, 0, 1000, 1000}), 0);
    ASSERT_EQ(end(), 0);
    EXPECT_EQ(elementsOf("Read32"), std::vector<std::string>{"DDR/Read32=32000@1000000"});
    EXPECT_EQ(elementsOf("Write64"), std::vector<std::string>{"DDR/Write64=64000@1000000"});
}

TEST_F(DdrBwTest, AWrappedCounterCountsOnFromZeroWithAnInfoLineForTheDdrBwTag) {
    // The untagged round has to run first, because the tag added in the second round stays in the
    // environment.
    for (bool tagged : {false, true}) {
        SCOPED_TRACE(tagged);
        stream.clear();
        environment->debug().clear();
        if (tagged) {
            environment->env().addCondLogTagForDebugLogging("ddr-bw");
        }
        // A new plug-in for each round, so that the last reading of the round before does not
        // become the reference of this one.
        BigCoreBW own;
        ASSERT_NO_FATAL_FAILURE(begin(own));
        // 0xFFFFFFF0 is 16 counts short of 2^32. Going on to 16 therefore means 16 + 16 = 32
        // counts, and 32 * 64 = 2048 bytes. A plain 64-bit subtraction of the two readings would
        // give a huge number instead.
        auto first = counterMessage(kSecond, {0xFFFFFFF0u, 0, 0, 0, 0});
        auto second = counterMessage(2 * kSecond, {16, 0, 0, 0, 0});
        ASSERT_EQ(own.process(metadata, &first->record), 0);
        ASSERT_EQ(own.process(metadata, &second->record), 0);
        own.process(metadata, nullptr);
        own.finalizeReports();
        EXPECT_EQ(elementsOf("IA-REQUESTS"), std::vector<std::string>{"DDR/IA-REQUESTS=2048@1000000"});
        const bool noted = warnings().find(
                               "INFO: Bandwidth counters appear to have counted backwards?! prev value = "
                               "4294967280, current value = 16") != std::string::npos;
        // The bytes are the same in both rounds; the tag decides just whether the line about the
        // step back is logged.
        EXPECT_EQ(noted, tagged) << warnings();
    }
}

// A counter word reading all ones was not read (an MMIO word no device answers): that
// counter gets nothing from the sample, its next reading is a new reference, the other
// counters keep their numbers, and the loss is said once.
TEST_F(DdrBwTest, ACounterReadingAllOnesGivesNothingAndIsSaidOnce) {
    begin();
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    ASSERT_EQ(sample(kSecond, {0, 0, 0, 0, 0}), 0);
    // GT-REQUESTS has no reading here, so its 500 at 3 s has nothing to be compared with and
    // becomes the reference. The sample at 4 s then gives 600 - 500 = 100 counts, 6400 bytes, and
    // the one at 5 s gives nothing again. IA-REQUESTS keeps its 1000 counts in all four intervals.
    ASSERT_EQ(sample(2 * kSecond, {1000, kOnes, 0, 0, 0}), 0);
    ASSERT_EQ(sample(3 * kSecond, {2000, 500, 0, 0, 0}), 0);
    ASSERT_EQ(sample(4 * kSecond, {3000, 600, 0, 0, 0}), 0);
    ASSERT_EQ(sample(5 * kSecond, {4000, kOnes, 0, 0, 0}), 0);
    ASSERT_EQ(end(), 0);
    EXPECT_EQ(elementsOf("IA-REQUESTS"), (std::vector<std::string>(4, "DDR/IA-REQUESTS=64000@1000000")));
    EXPECT_EQ(elementsOf("GT-REQUESTS"), std::vector<std::string>{"DDR/GT-REQUESTS=6400@1000000"});
    const std::string said =
        "ERROR: ddr-bw: The counter GT-REQUESTS reads all ones (no reading); the samples that read so are left out "
        "of the report\n";
    const std::string text = warnings();
    ASSERT_NE(text.find(said), std::string::npos) << text;
    // The second search starts one character after the first match, so finding nothing proves that
    // the line is there once, although GT-REQUESTS read all ones twice.
    EXPECT_EQ(text.find(said, text.find(said) + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("IA-REQUESTS reads all ones"), std::string::npos) << text;
}

// A sleep between the samples at 2 and 3 s makes the one at 3 s only a new baseline, whatever
// reason its reset gives: the jump of its counter across the sleep is not counted, and the
// sample after it counts its own second.
TEST_F(DdrBwTest, ASampleAfterASleepIsOnlyANewBaseline) {
    // The two events put the sleep between the samples at 2 s and 3 s: state 4 at 2.25 s and state
    // 1 at 2.5 s. They are added once, before the loop, and serve the rounds of all three reset
    // reasons.
    environment->env().addSystemStateEvent(2 * kSecond + kSecond / 4, 4);
    environment->env().addSystemStateEvent(2 * kSecond + kSecond / 2, 1);
    for (const auto reason : {Plugin::RESET_FROM_STATE_1, Plugin::RESET_FROM_STATE_4, Plugin::RESET_FROM_STATE_5}) {
        SCOPED_TRACE(static_cast<int>(reason));
        stream.clear();
        BigCoreBW own;
        ASSERT_NO_FATAL_FAILURE(begin(own));
        // 1,000 counts a second, and a jump of 5,000 across the sleep.
        const uint32_t counts[] = {0, 1000, 6000, 7000};
        for (uint32_t s = 0; s < 4; ++s) {
            const uint64_t tsc = (s + 1) * kSecond;
            if (s == 2) {
                // The reset has to reach the plug-in before the sample at 3 s, whose timestamp it
                // shares, so that this sample is taken as a baseline.
                ASSERT_EQ(own.reset(reason, tsc, metadata), 0);
            }
            auto message = counterMessage(tsc, {counts[s], 0, 0, 0, 0});
            ASSERT_EQ(own.process(metadata, &message->record), 0);
        }
        own.process(metadata, nullptr);
        own.finalizeReports();
        // The readings at 1 s and 3 s are baselines. The other two give 1000 - 0 and 7000 - 6000
        // counts, 64000 bytes each; the jump from 1000 to 6000 would have shown up as 320000
        // bytes.
        EXPECT_EQ(elementsOf("IA-REQUESTS"),
                  (std::vector<std::string>{"DDR/IA-REQUESTS=64000@1000000", "DDR/IA-REQUESTS=64000@1000000"}));
    }
}

TEST_F(DdrBwTest, RawCounterValuesGoToStandardErrorWhenAsked) {
    ::setenv("PW_DO_REPORT_BANDWIDTH_TRANSACTIONS", "y", 1);
    // The variable is read during begin(), so it can be unset straight afterwards. That also keeps
    // it from reaching the second plug-in below, or later tests in the same process.
    begin();
    ::unsetenv("PW_DO_REPORT_BANDWIDTH_TRANSACTIONS");
    testing::internal::CaptureStderr();
    // The last word is the largest 32-bit value, which would come out as -1 if it were printed as
    // signed. The raw listing shows it as it is, even though all ones means no reading.
    sample(kSecond, {7, 8, 9, 10, 4294967295u});
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        printed,
        "At TSC = 1000000: \n\t[0] ==> 7\n\t[1] ==> 8\n\t[2] ==> 9\n\t[3] ==> 10\n\t[4] ==> 4294967295\n");
    // Read when the reports are prepared: without the variable nothing is printed.
    BigCoreBW quiet;
    ASSERT_NO_FATAL_FAILURE(begin(quiet));
    testing::internal::CaptureStderr();
    auto message = counterMessage(kSecond, {7, 8, 9, 10, 11});
    quiet.process(metadata, &message->record);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Each plug-in keeps what it read: preparing the quiet one does not silence the first.
    testing::internal::CaptureStderr();
    sample(2 * kSecond, {8, 9, 10, 11, 12});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "At TSC = 2000000: \n\t[0] ==> 8\n\t[1] ==> 9\n\t[2] ==> 10\n\t[3] ==> 11\n\t[4] ==> 12\n");
}

TEST_F(DdrBwTest, ASecondMetadataRecordChangesNothing) {
    ASSERT_EQ(record(demoRecord()), 0);
    // If this record were taken over, there would be one counter, OTHER-READS, and no requests.
    // The elements expected below still name the five counters of the first record, in its order,
    // at one count of 64 bytes each.
    ASSERT_EQ(record({{"OTHER-READS", "0x10"}, {"PW_MEM_BW_REQUESTS", "0"}, {"PW_MEM_BW_COUNTERS", "1"}}), 0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    ASSERT_EQ(sample(kSecond, {0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(2 * kSecond, {1, 1, 1, 1, 1}), 0);
    ASSERT_EQ(end(), 0);
    EXPECT_EQ(elements(),
              (std::vector<std::string>{"DDR/IA-REQUESTS=64@1000000", "DDR/GT-REQUESTS=64@1000000",
                                        "DDR/IO-REQUESTS=64@1000000", "DDR/Read64=64@1000000",
                                        "DDR/Write64=64@1000000"}));
}

TEST_F(DdrBwTest, ShortOrMismatchedInputUsesTheSmallestCountAndSkipsCountersWithoutEvent) {
    // One row is a full run of a new plug-in: the metadata record, the length of the second
    // message, the return value expected from initReports, the elements written and a piece of the
    // warning that must appear.
    struct Case {
        const char* name;
        pwr::MetadataValues record;
        std::size_t words;  // counter values in the second message (the first has all five)
        int initReports;
        std::vector<std::string> elements;
        const char* warning;
    };
    // MYSTERY has no known event. initReports then returns 1, and of the four counters just the
    // one before MYSTERY is reported: IO-REQUESTS and DRAM-READS-ACTUAL, which follow it, give no
    // elements either.
    const pwr::MetadataValues unknownMiddle = {{"IA-REQUESTS", "0x5048"},   {"MYSTERY", "0x5050"},
                                               {"IO-REQUESTS", "0x5054"},   {"DRAM-READS-ACTUAL", "0x5040"},
                                               {"PW_MEM_BW_REQUESTS", "3"}, {"PW_MEM_BW_COUNTERS", "4"}};
    // back() is PW_MEM_BW_COUNTERS. With 7 counted for five names the plug-in uses 5, and with 2
    // it uses 2, so the smaller of the two numbers decides.
    pwr::MetadataValues moreCounted = demoRecord();
    moreCounted.back().second = "7";
    pwr::MetadataValues fewerCounted = demoRecord();
    fewerCounted.back().second = "2";
    pwr::MetadataValues hugeCount = demoRecord();
    // 4,000,000,000 fits an unsigned 32-bit number but not a signed one. It must be held against
    // the number of names before it is used as a size or a loop limit.
    hugeCount.back().second = "4000000000";
    const std::vector<std::string> all = {"DDR/IA-REQUESTS=64@1000000", "DDR/GT-REQUESTS=64@1000000",
                                          "DDR/IO-REQUESTS=64@1000000", "DDR/Read64=64@1000000",
                                          "DDR/Write64=64@1000000"};
    const Case cases[] = {
        {"short payload",
         demoRecord(),
         3,
         0,
         {all[0], all[1], all[2]},
         "WARNING: big_core_bw metric plugin received 3 counter values for 5 counters at TSC 2000000"},
        {"empty payload", demoRecord(), 0, 0, {}, "received 0 counter values for 5 counters"},
        {"more counted than named", moreCounted, 5, 0, all, "has 5 counter names for 7 counters; using 5"},
        {"fewer counted than named",
         fewerCounted,
         5,
         0,
         {all[0], all[1]},
         "has 5 counter names for 2 counters"},
        {"a count far beyond the names", hugeCount, 5, 0, all, "for 4000000000 counters; using 5"},
        {"a counter without event",
         unknownMiddle,
         4,
         1,
         {all[0]},
         "WARNING: big_core_bw metric plugin could not find any counter description"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        environment->debug().clear();
        BigCoreBW own;
        own.setSID(5);
        record(c.record, own);
        // Even when initReports returns 1 the run goes on, because process() still has to accept
        // samples and return 0.
        EXPECT_EQ(own.initReports(stream.stream(), metadata), c.initReports);
        auto first = counterMessage(kSecond, {0, 0, 0, 0, 0});
        // Every word goes from 0 to 1, one count of 64 bytes for each counter that is reported.
        // Words missing at the end leave their counters without an element: 3 words give the three
        // request counters, and 0 words give nothing.
        auto second = counterMessage(2 * kSecond, std::vector<uint32_t>(c.words, 1));
        EXPECT_EQ(own.process(metadata, &first->record), 0);
        EXPECT_EQ(own.process(metadata, &second->record), 0);
        own.process(metadata, nullptr);
        own.finalizeReports();
        EXPECT_EQ(elements(), c.elements);
        EXPECT_NE(warnings().find(c.warning), std::string::npos) << warnings();
    }
    // A length without bytes reads nothing.
    stream.clear();
    begin();
    ASSERT_EQ(sample(kSecond, {0, 0, 0, 0, 0}), 0);
    auto hollow = counterMessage(2 * kSecond, {});
    // The length claims 20 bytes, five words of four, for a message built without any. process()
    // must accept it with 0 and report nothing, not read through the payload.
    hollow->record.payload_len = 20;
    EXPECT_EQ(plugin.process(metadata, &hollow->record), 0);
    EXPECT_TRUE(elements().empty());
}

TEST_F(DdrBwTest, WithoutMetadataTheSlotsFailWithTheInvalidInstanceWarning) {
    // This plug-in has been given neither a sid nor a metadata record, so each of the three slots
    // has to return 1 and log a warning under its own name.
    BigCoreBW fresh;
    auto message = counterMessage(kSecond, {1, 2, 3, 4, 5});
    EXPECT_EQ(fresh.initReports(stream.stream(), metadata), 1);
    EXPECT_EQ(fresh.process(metadata, &message->record), 1);
    EXPECT_EQ(fresh.finalizeReports(), 1);
    for (const char* slot : {"BigCoreBW::initReports", "BigCoreBW::process", "BigCoreBW::finalizeReports"}) {
        EXPECT_NE(warnings().find(std::string("WARNING: ") + slot +
                                  " Invalid instance. Metadata may be missing or corrupted."),
                  std::string::npos)
            << slot;
    }
}

TEST_F(DdrBwTest, TheFeatureIsOfferedOnlyWhenTheConfigurationEnablesIt) {
    // A missing entry counts the same as FALSE: the capability is offered just when the value is
    // TRUE.
    const struct {
        pwr::OptionPairs options;
        std::size_t offered;
    } cases[] = {{{}, 0u},
                 {{{"DDR-BW_METRIC-ENABLED_VALUE", "TRUE"}}, 1u},
                 {{{"DDR-BW_METRIC-ENABLED_VALUE", "FALSE"}}, 0u}};
    for (const auto& c : cases) {
        std::vector<pwr::PluginCapability*> offered;
        plugin.getCapabilitiesFor(offered, "ddr-bw", metadata, c.options);
        ASSERT_EQ(offered.size(), c.offered);
        // Guards front(), since ASSERT_EQ also lets the cases through that expect an empty list.
        if (!offered.empty()) {
            EXPECT_FALSE(
                static_cast<pwr::MetricPluginCapability*>(offered.front())->shouldCheckBeforeDisplaying());
        }
    }
}

// Collection set-up from the init values as the configuration gives them.
class DdrBwCollectionTest : public DdrBwTest {
  protected:
    // initializeCollection fills both vectors with raw pointers that belong to the test from then
    // on, so they are deleted here.
    void TearDown() override {
        for (pwr::InputMsg* message : messages) {
            delete message;
        }
        for (pwr::Metadata* metadataRecord : records) {
            delete metadataRecord;
        }
        DdrBwTest::TearDown();
    }
    // The values come as text, in decimal or hexadecimal: 20548 is 0x5044. The mask clears the low
    // 15 bits, which takes the enable bit out of the base and leaves 0xFEDC0000. The key prefix
    // sorts the counters, MMIO-REQUEST into requests and MMIO-ACTUAL into DRAM counters.
    static pwr::OptionPairs demoInitValues() {
        return {{"DDR-BW_MMIO-BASEADDR_PCI", "4275830785"},  // 0xFEDC0001, bit 0 the enable bit
                {"DDR-BW_BASEADDR-MASK_VALUE", "0x7FFFFF8000"},
                {"DDR-BW_MMIO-REQUEST-IA-REQUESTS_VALUE", "0x5048"},
                {"DDR-BW_MMIO-REQUEST-GT-REQUESTS_VALUE", "0x5050"},
                {"DDR-BW_MMIO-REQUEST-IO-REQUESTS_VALUE", "0x5054"},
                {"DDR-BW_MMIO-ACTUAL-DRAM-READS-ACTUAL_VALUE", "0x5040"},
                {"DDR-BW_MMIO-ACTUAL-DRAM-WRITES-ACTUAL_VALUE", "20548"},
                {"DDR-BW_SCALE-FACTOR-DRAM-WRITES-ACTUAL_VALUE", "32"},
                {"DDR-BW_METRIC-ENABLED_VALUE", "TRUE"}};
    }
    int run(const pwr::OptionPairs& values) {
        return plugin.initializeCollection(messages, records, "ddr-bw", values, metadata);
    }
    // "address/size" of the message's reads.
    std::vector<std::string> reads() const {
        std::vector<std::string> out;
        // at(0) throws if no message was made, which fails the test instead of reading past the
        // vector. An operation of another type is listed as "0x0/?", so it shows up in the
        // comparison and is not dropped.
        for (const pwr::Operation* operation : messages.at(0)->getOperations()) {
            const auto* hw = dynamic_cast<const HWOperation*>(operation);
            char text[48];
            std::snprintf(text, sizeof(text), "0x%llx/%s",
                          static_cast<unsigned long long>(hw == nullptr ? 0 : hw->getAddress()),
                          hw == nullptr ? "?" : hw->getValue("SIZE").c_str());
            out.push_back(text);
        }
        return out;
    }

    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
};

TEST_F(DdrBwCollectionTest, OneMessageReadsEveryCounterAtTheMaskedBaseOnAnyCpu) {
    ASSERT_EQ(run(demoInitValues()), 0);
    ASSERT_EQ(messages.size(), 1u);
    const pwr::InputMsg& message = *messages.front();
    EXPECT_EQ(message.getName(), "DDRBW-COUNTS");
    EXPECT_EQ(message.getPluginID(), 5);
    EXPECT_EQ(message.getMetricID(), 1);
    EXPECT_EQ(message.getMsgID(), 0);
    EXPECT_EQ(message.getCPUString(), "ANY");
    for (const char* trigger : {"BEGIN", "END", "POLL"}) {
        EXPECT_EQ(message.getTriggers().count(trigger), 1u) << trigger;
    }
    // Each address is the masked base plus the counter's offset, 0xFEDC0000 + 0x5048 = 0xFEDC5048,
    // and each read is 4 bytes, one word of the sample. The reads have to stand in the order of
    // the names recorded below, because post-processing matches words to names by position.
    EXPECT_EQ(reads(), (std::vector<std::string>{"0xfedc5048/4", "0xfedc5050/4", "0xfedc5054/4",
                                                 "0xfedc5040/4", "0xfedc5044/4"}));
    ASSERT_EQ(records.size(), 1u);
    const auto* recorded = static_cast<const pwr::MetricMetadata*>(records.front());
    EXPECT_EQ(recorded->getPluginID(), 5);
    EXPECT_EQ(recorded->getMetricID(), 1);
    // Offsets are recorded as the text they were given, so 20548 is not turned into hexadecimal.
    // The scale entry stands between the names and the two counts and is not itself counted in the
    // 5.
    EXPECT_EQ(recorded->getValues(),
              (pwr::MetadataValues{{"IA-REQUESTS", "0x5048"},
                                   {"GT-REQUESTS", "0x5050"},
                                   {"IO-REQUESTS", "0x5054"},
                                   {"DRAM-READS-ACTUAL", "0x5040"},
                                   {"DRAM-WRITES-ACTUAL", "20548"},
                                   {"DDR-BW_SCALE-FACTOR-DRAM-WRITES-ACTUAL_VALUE", "32"},
                                   {"PW_MEM_BW_REQUESTS", "3"},
                                   {"PW_MEM_BW_COUNTERS", "5"}}));
    // What collection records, post-processing reads back.
    ASSERT_EQ(plugin.processMetadata(recorded), 0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    ASSERT_EQ(sample(kSecond, {0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(2 * kSecond, {1, 1, 1, 1, 1}), 0);
    ASSERT_EQ(end(), 0);
    // One write count times the scale of 32 that went through the record: 32 bytes, under the
    // event name Write32.
    EXPECT_EQ(elementsOf("Write32"), std::vector<std::string>{"DDR/Write32=32@1000000"});
}

TEST_F(DdrBwCollectionTest, WithoutCountersNothingIsCollectedAndTheSetUpStillSucceeds) {
    // The base address and the enable flag alone name no counter. The result is still 0, and the
    // missing entries are told by a warning.
    ASSERT_EQ(run({{"DDR-BW_MMIO-BASEADDR_PCI", "4275830785"}, {"DDR-BW_METRIC-ENABLED_VALUE", "TRUE"}}), 0);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(records.empty());
    EXPECT_NE(
        warnings().find("WARNING: The PavritConfig.txt does not have any entries for configuring the ddr-bw "
                        "plugin metric."),
        std::string::npos);
}

TEST_F(DdrBwCollectionTest, MalformedInitValuesGiveAddressesFromWhatCanBeRead) {
    // The keys try the cutting of the name between the prefix and "_VALUE". Two of them leave
    // nothing in between and give an empty name; in the last one "_VALUE" stands before the
    // prefix, so the name runs to the end of the key, DRAM-READS. The unreadable offset "garbage"
    // becomes address 0.
    const pwr::OptionPairs values = {{"DDR-BW_MMIO-BASEADDR_PCI", "not a number"},
                                     {"DDR-BW_BASEADDR-MASK_VALUE", ""},
                                     {"DDR-BW_MMIO-REQUEST_VALUE", "0x10"},
                                     {"DDR-BW_MMIO-ACTUAL-_VALUE_X", "garbage"},
                                     {"_VALUE DDR-BW_MMIO-ACTUAL-DRAM-READS", "0x20"}};
    ASSERT_EQ(run(values), 0);
    ASSERT_EQ(messages.size(), 1u);
    // An unreadable base or mask is 0: every address is its offset.
    EXPECT_EQ(reads(), (std::vector<std::string>{"0x10/4", "0x0/4", "0x20/4"}));
    const auto* recorded = static_cast<const pwr::MetricMetadata*>(records.front());
    // The nameless counters are still recorded and counted, one request and three counters in
    // total, so that the record agrees with the three reads of the message.
    EXPECT_EQ(recorded->getValues(), (pwr::MetadataValues{{"", "0x10"},
                                                          {"", "garbage"},
                                                          {"DRAM-READS", "0x20"},
                                                          {"PW_MEM_BW_REQUESTS", "1"},
                                                          {"PW_MEM_BW_COUNTERS", "3"}}));
    // Post-processing of that record refuses the nameless counters without reading past anything.
    ASSERT_EQ(plugin.processMetadata(recorded), 0);
    // The first name is already empty, so no event can be found and initReports returns 1. The
    // samples are accepted all the same, and not even DRAM-READS, which comes after the nameless
    // ones, gives an element.
    EXPECT_EQ(plugin.initReports(stream.stream(), metadata), 1);
    ASSERT_EQ(sample(kSecond, {0, 0, 0}), 0);
    ASSERT_EQ(sample(2 * kSecond, {1, 1, 1}), 0);
    end();
    EXPECT_TRUE(elements().empty());
}

}  // namespace
