// The hardware P-state plug-in: its collection set-up against a fake register collector,
// and post-processing of the metadata collection writes and of per-CPU samples of the
// capabilities (0x040C1C28: highest 40, guaranteed 28, most efficient 12, lowest 4), request
// and package request registers on a machine of four threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/input_msg.h"
#include "config/operation.h"
#include "plugins/cpu_cp_state_support.h"
#include "plugins/fake_msr_collector.h"
#include "framework/plugin_capability.h"
#include "hw_operations/hw_operation.h"
#include "os/cpuid.h"
#include "plugins/core/cpu/hwp.h"
#include "runtime/writer_message.h"

namespace {

using pwr::test::FakeMsrCollector;
using pwr::test::makeMessage;
using pwr::test::OwnedMessage;

// Each field is one byte, lowest first: 0x28 is 40, 0x1C is 28, 0x0C is 12 and 0x04 is 4. With the
// unit of 100 they are reported as 4000, 2800, 1200 and 400.
constexpr uint64_t kCapabilities = 0x040C1C28;
// The bit has to agree with HWP_PKG-CTRL-BIT_VALUE in decodingSettings(), or the plug-in would
// look for package control elsewhere.
constexpr uint64_t kPackageControl = uint64_t{1} << 42;

// The shift matches the desired performance's starting bit in decodingSettings(). request(20) is
// 1310720 and request(30) is 1966080, the decimal forms that some tests spell out.
uint64_t request(uint64_t desired) {
    return desired << 16;
}

// The lookup and CPUID hooks are plain function pointers and cannot capture a fixture, so what
// they answer is kept in globals. A test that changes one has to restore it for the tests after
// it.
FakeMsrCollector* g_collector = nullptr;
uint32_t g_leaf6Eax = 0xdff7;  // bits 7 (HWP) and 11 (package request) set

// A keyword other than MSR finds no collector, so a set-up that asked for another kind of register
// would get none.
CollectorPlugin* fakeLookup(const std::string& keyword) {
    return keyword == "MSR" ? g_collector : nullptr;
}

// Other leaves succeed with zeroed registers, so a feature bit looked up in the wrong leaf reads
// as absent.
bool fakeCpuid(uint32_t leaf, uint32_t, pwr::os::CpuidResult& out) {
    out = {};
    if (leaf == 6) {
        out.eax = g_leaf6Eax;
    }
    return true;
}

// A recording stream that also keeps the text messages (the mode note).
class NoteStream : public pwr::test::RecordingMetricStream {
  public:
    // The base stream's clear() knows nothing of this list, so notes outlast it and a test that
    // counts them has to clear them itself.
    std::vector<std::string> notes;

  private:
    int writeMessage(const pwr::TextMessage& message) override {
        notes.push_back(message.getMessage());
        return 0;
    }
};

// The decoding settings as collection echoes them from the configuration, and the
// initial register values.
pwr::MetadataValues decodingSettings() {
    // A field is the register shifted right by its starting bit, masked, then multiplied by the
    // unit: 0x040C1C28 >> 8 & 0xFF is 28, reported as 2800. The order matters to the tests as
    // well: they erase the desired performance at index 4 and the mask at index 5 by position.
    return {{"HWP_CAPABILITIES-Highest-Performance-STARTING-BIT_VALUE", "0"},
            {"HWP_CAPABILITIES-Guaranteed-Performance-STARTING-BIT_VALUE", "8"},
            {"HWP_CAPABILITIES-Most-Efficient-Performance-STARTING-BIT_VALUE", "16"},
            {"HWP_CAPABILITIES-Lowest-Performance-STARTING-BIT_VALUE", "24"},
            {"HWP_REQUEST-Desired-Performance-STARTING-BIT_VALUE", "16"},
            {"HWP_PERFORMANCE-MASK_VALUE", "0xFF"},
            {"HWP_PERFORMANCE-UNIT_VALUE", "100"},
            {"HWP_PKG-CTRL-BIT_VALUE", "42"}};
}

// Drives the plug-in as post-processing does: metadata records first, then initReports(), a
// process() call per sample, one with a null record, and finalizeReports(). The stream records
// tables and points in memory, where the tests read them back.
class HwpTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        for (int thread = 0; thread < 4; ++thread) {
            // Threads 0 and 1 share core 0, threads 2 and 3 share core 1, all in package 0. No
            // module is given, so entity names go straight from package to core, as in kThread3.
            metadata.cpuTopology.addNode(thread, thread / 2, -1, 0);
        }
        // The first sample of a thread is measured from here, which is why a sample at 2000
        // appears with a duration of 1000.
        metadata.startTSC = 1000;
        // The mode note goes to the environment's stream, with the containers' data.
        environment->env().setWriterStream(out.stream());
        // The topology has to be complete by now, because the entities that samples are booked on
        // come from it.
        pwr::DataHandleProvider::initTopology(metadata);
        // The id is the same 4 that the metadata records and message metadata below carry.
        plugin.setSID(4);
    }
    void TearDown() override {
        // The entity map is reached through a free function and is not a member of the fixture, so
        // it has to be reset here or this topology would outlast the test.
        pwr::resetCPUEntityMap();
        MetricTest::TearDown();
    }

    // One record per (key, value), as collection writes them.
    void records(const pwr::MetadataValues& values, HWP& target) {
        for (const auto& pair : values) {
            pwr::MetricMetadata record(4, 0);
            record.addValue(pair.first, pair.second);
            // A failed ASSERT leaves only this helper, not the calling test. Callers that must not
            // go on wrap the call in ASSERT_NO_FATAL_FAILURE.
            ASSERT_EQ(target.processMetadata(&record), 0);
        }
    }
    void records(const pwr::MetadataValues& values) { records(values, plugin); }
    // The message metadata of the sampled registers, in payload order.
    void operations(const std::vector<std::string>& names, HWP& target) {
        // Metric 0 and message 1 are the ids that makeMessage() is given for the samples, which
        // ties this layout to their payloads.
        pwr::MsgMetadata message(4, 0, 1);
        for (const std::string& name : names) {
            // The position in the list is the position in the payload: the second name describes
            // bytes 8 to 15.
            message.addMetaValue(new pwr::OperationMetadata(name, "MSR", 8));
        }
        ASSERT_EQ(target.processMetadata(&message), 0);
    }
    void operations(const std::vector<std::string>& names) { operations(names, plugin); }
    // The usual set-up: settings, initial values, three registers in the message.
    void begin(uint64_t initialRequest = request(20),
               const pwr::MetadataValues& settings = decodingSettings()) {
        records(settings);
        records({{"IA32-HWP-CAPABILITIES", std::to_string(kCapabilities)},
                 {"IA32-HWP-REQUEST", std::to_string(initialRequest)},
                 {"IA32-HWP-REQUEST-PKG", "0"}});
        operations({"IA32-HWP-CAPABILITIES", "IA32-HWP-REQUEST", "IA32-HWP-REQUEST-PKG"});
        // The mode is settled and its note written here, so the settings and the initial register
        // values have to be in place before this call.
        ASSERT_EQ(plugin.initReports(out.stream(), metadata), 0);
    }
    int sample(uint64_t tsc, uint16_t cpu, const std::vector<uint64_t>& values) {
        // The message is freed when this helper returns, so the plug-in has to take what it needs
        // from the record during process().
        std::unique_ptr<OwnedMessage> message = makeMessage(tsc, cpu, 0, 1, values);
        return plugin.process(metadata, &message->record);
    }
    int end() {
        // The null record ends the samples and has to come before the tables are finalized. Its
        // result is not checked; the one returned is that of finalizeReports().
        plugin.process(metadata, nullptr);
        return plugin.finalizeReports();
    }
    // "entity/-=value@duration" of every point of the metric named "HWP Capabilities - <field>",
    // in order; the metric is found by its summary table.
    std::vector<std::string> points(const std::string& field) const {
        // Points carry only a container id, so the summary table supplies the id to filter by.
        // Without such a table the result is empty, which looks the same as a metric without
        // points.
        const auto tables = out.tablesTitled("HWP Capabilities - " + field + " Summary");
        std::vector<std::string> found;
        if (tables.empty()) {
            return found;
        }
        for (const pwr::test::RecordedPoint& point : out.points) {
            if (point.metricId == tables.front()->metricContainerId) {
                found.insert(found.end(), point.elements.begin(), point.elements.end());
            }
        }
        return found;
    }
    // Joins the log and the error text, so a test can look for a message without knowing which of
    // the two it went to.
    std::string warnings() const { return logged() + environment->errors().text(); }

    // Settings stay in the plug-in once processed, so tests that loop over cases build an HWP of
    // their own for each case and leave this one alone.
    HWP plugin;
    NoteStream out;
};

const char* kThread0 = "CPU/Package_0/Core_0/Thread_0";
const char* kThread3 = "CPU/Package_0/Core_1/Thread_3";

std::string title(const std::string& field) {
    return "HWP Capabilities - " + field + " Summary - Sampled: Min/Max/Avg";
}

TEST_F(HwpTest, CapabilityFieldsInNameOrderThenTheDesiredPerformancePerThread) {
    begin();
    EXPECT_EQ(out.notes,
              std::vector<std::string>{
                  "Note: Hardware Controlled Performance (HWP) States is enabled in OS Guided mode."});
    for (uint16_t cpu = 0; cpu < 4; ++cpu) {
        // CPU 3 reports a highest performance of 38.
        ASSERT_EQ(sample(2000, cpu, {cpu == 3 ? 0x040C1C26 : kCapabilities, request(20 + cpu), 0}), 0);
        // The second request is the same on the four CPUs while the first depends on the CPU: CPU
        // 3 goes from 23 to 36, hence its minimum of 2300 and maximum of 3600.
        ASSERT_EQ(sample(3000, cpu, {cpu == 3 ? 0x040C1C26 : kCapabilities, request(36), 0}), 0);
    }
    ASSERT_EQ(end(), 0);
    // The settings name the capability fields as highest, guaranteed, most efficient, lowest, so
    // this order shows that the plug-in sorts them. The desired performance comes from another
    // register and follows after them, although its name would sort first.
    const std::vector<std::string> expectedTitles = {
        title("Guaranteed-Performance"), title("Highest-Performance"), title("Lowest-Performance"),
        title("Most-Efficient-Performance"), title("Desired-Performance")};
    std::vector<std::string> summaries;
    // The stream holds tables of other kinds too, so only the summaries are compared, in the order
    // they were written.
    for (const std::string& name : out.titles()) {
        if (name.find("Min/Max/Avg") != std::string::npos) {
            summaries.push_back(name);
        }
    }
    ASSERT_EQ(summaries, expectedTitles) << out.render();
    const struct {
        const char* field;
        const char* thread;
        const char* min;
        const char* max;
    } cells[] = {{"Guaranteed-Performance", kThread0, "2800", "2800"},
                 {"Highest-Performance", kThread0, "4000", "4000"},
                 {"Highest-Performance", kThread3, "3800", "3800"},
                 {"Lowest-Performance", kThread3, "400", "400"},
                 {"Most-Efficient-Performance", kThread0, "1200", "1200"},
                 {"Desired-Performance", kThread0, "2000", "3600"},
                 {"Desired-Performance", kThread3, "2300", "3600"}};
    // Both ends are checked: equal minimum and maximum show a capability that held still, while
    // the desired performance has to keep its two different samples apart.
    for (const auto& c : cells) {
        SCOPED_TRACE(std::string(c.field) + " " + c.thread);
        EXPECT_EQ(out.table(title(c.field)).cell(c.thread, "Min"), c.min) << out.render();
        EXPECT_EQ(out.table(title(c.field)).cell(c.thread, "Max"), c.max);
    }
    // Without a reset every sample takes the time since the thread's previous one.
    EXPECT_EQ(points("Desired-Performance").back(), std::string(kThread3) + "/-=3600@1000");
}

TEST_F(HwpTest, TheInitialRequestDecidesTheModeOnceEverySettingIsKnown) {
    pwr::MetadataValues withoutMask = decodingSettings();
    // Index 5 is HWP_PERFORMANCE-MASK_VALUE. Without it the mask is 0, so even a desired
    // performance of 20 decodes as 0 and the mode becomes autonomous.
    withoutMask.erase(withoutMask.begin() + 5);
    struct Case {
        const char* name;
        pwr::MetadataValues settings;
        uint64_t initialRequest;
        const char* packageRecord;  // the initial package request, in a record of its own
        const char* mode;
    };
    // A desired performance of 0 means autonomous and another value OS guided. With bit 42 set the
    // package request decides: the request's own 20 loses to a package 0, and 1966080, which is 30
    // << 16, gives OS guided although the request itself holds 0. The all-ones case also has bit
    // 42 set and a package value of 0, so following that bit would wrongly give autonomous.
    const Case cases[] = {
        {"desired 20", decodingSettings(), request(20), nullptr, "OS Guided"},
        {"desired 0", decodingSettings(), request(0), nullptr, "autonomous"},
        {"no mask: every field is 0", withoutMask, request(20), nullptr, "autonomous"},
        {"package control, package desired 0", decodingSettings(), kPackageControl | request(20), "0",
         "autonomous"},
        {"package control, package desired 30", decodingSettings(), kPackageControl, "1966080", "OS Guided"},
        // Without a package value the request's own field is decoded, with a warning.
        {"package control, no package value", decodingSettings(), kPackageControl | request(20), nullptr,
         "OS Guided"},
        // A request reading all ones was not read: no autonomous mode from its package control
        // bit, and the requests sampled later are reported.
        {"the request reads all ones", decodingSettings(), ~uint64_t{0}, "0", "OS Guided"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        environment->debug().clear();
        // Each case needs a plug-in without settings from the case before; in the case without a
        // mask, an earlier mask would still apply.
        HWP own;
        own.setSID(4);
        pwr::MetadataValues values = c.settings;
        values.emplace_back("IA32-HWP-REQUEST", std::to_string(c.initialRequest));
        if (c.packageRecord != nullptr) {
            values.emplace_back("IA32-HWP-REQUEST-PKG", c.packageRecord);
        }
        for (const auto& pair : values) {
            pwr::MetricMetadata record(4, 0);
            record.addValue(pair.first, pair.second);
            own.processMetadata(&record);
        }
        // out.clear() leaves the notes of the previous case in place, and exactly one is expected
        // below.
        out.notes.clear();
        ASSERT_EQ(own.initReports(out.stream(), metadata), 0);
        ASSERT_EQ(out.notes.size(), 1u);
        EXPECT_EQ(out.notes.front(),
                  std::string("Note: Hardware Controlled Performance (HWP) States is enabled in ") + c.mode +
                      " mode.");
        // In autonomous mode later requests are ignored: there is no request metric.
        pwr::MsgMetadata message(4, 0, 1);
        message.addMetaValue(new pwr::OperationMetadata("IA32-HWP-CAPABILITIES", "MSR", 8));
        message.addMetaValue(new pwr::OperationMetadata("IA32-HWP-REQUEST", "MSR", 8));
        own.processMetadata(&message);
        // The sampled request holds 25 in every case, so whether a desired performance table
        // appears depends on the mode found at the start and not on the sample.
        auto first = makeMessage(2000, 0, 0, 1, {kCapabilities, request(25)});
        ASSERT_EQ(own.process(metadata, &first->record), 0);
        own.process(metadata, nullptr);
        own.finalizeReports();
        const bool desired = !out.tablesTitled("HWP Capabilities - Desired-Performance").empty();
        EXPECT_EQ(desired, std::string(c.mode) == "OS Guided") << out.render();
        // The capabilities do not depend on the mode, so their table is expected in autonomous
        // mode as well.
        EXPECT_EQ(out.tablesTitled(title("Highest-Performance")).size(), 1u);
    }
    const std::string line =
        "ERROR: hw-cpu-hwp: The register IA32-HWP-REQUEST reads all ones (no reading); its samples that read so "
        "are left out";
    // The error text is not cleared between the cases, so this counts over the whole loop. Only
    // the last case has a register of all ones, and only as its initial value, so that value alone
    // has to cause the line.
    const std::string said = environment->errors().text();
    ASSERT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
}

TEST_F(HwpTest, PackageControlTakesThePackageRequestOrWarnsAndSkipsTheRequest) {
    begin();
    // The package request (desired 30) replaces the request with its control bit set.
    ASSERT_EQ(sample(2000, 0, {kCapabilities, kPackageControl | request(20), request(30)}), 0);
    // No package value in this message: a warning, no request sample, capabilities recorded.
    environment->debug().clear();
    // The payload has two values although three registers were announced. Falling back on the
    // request's own 20 would add a second point of 2000, which the check below rules out.
    ASSERT_EQ(sample(3000, 0, {kCapabilities, kPackageControl | request(20)}), 0);
    EXPECT_NE(warnings().find("WARNING: Package_Control bit for IA32-HWP-REQUEST set but cannot find "
                              "IA32-HWP-REQUEST-PKG data."),
              std::string::npos)
        << warnings();
    ASSERT_EQ(end(), 0);
    // One point of 3000 remains, from the package's 30 and not the request's 20. The capabilities
    // keep both samples, since the skipped request does not cost them theirs.
    EXPECT_EQ(points("Desired-Performance"),
              std::vector<std::string>{std::string(kThread0) + "/-=3000@1000"});
    EXPECT_EQ(points("Highest-Performance").size(), 2u);
}

TEST_F(HwpTest, APayloadTooShortForARegisterSkipsThatRegisterSilently) {
    struct Case {
        std::vector<uint64_t> values;
        std::size_t capabilityPoints;
        std::size_t requestPoints;
    };
    // The counts follow the whole values present. Two values are enough for a request, because the
    // package control bit is clear and the missing package register is not needed.
    const Case cases[] = {{{}, 0, 0}, {{kCapabilities}, 1, 0}, {{kCapabilities, request(20)}, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.size());
        out.clear();
        environment->debug().clear();
        HWP own;
        own.setSID(4);
        // No initial register values are given. The mode is then OS guided, as the point expected
        // for the full request shows.
        ASSERT_NO_FATAL_FAILURE(records(decodingSettings(), own));
        ASSERT_NO_FATAL_FAILURE(
            operations({"IA32-HWP-CAPABILITIES", "IA32-HWP-REQUEST", "IA32-HWP-REQUEST-PKG"}, own));
        ASSERT_EQ(own.initReports(out.stream(), metadata), 0);
        auto sampleMessage = makeMessage(2000, 0, 0, 1, c.values);
        // A length that is not a whole number of values reads only the whole ones.
        sampleMessage->bytes.push_back(0xAB);
        // push_back may move the bytes to new storage, so the record's pointer has to be taken
        // again along with the length.
        sampleMessage->record.payload = sampleMessage->bytes.data();
        sampleMessage->record.payload_len = static_cast<uint16_t>(sampleMessage->bytes.size());
        ASSERT_EQ(own.process(metadata, &sampleMessage->record), 0);
        own.process(metadata, nullptr);
        own.finalizeReports();
        EXPECT_EQ(points("Highest-Performance").size(), c.capabilityPoints);
        EXPECT_EQ(points("Desired-Performance").size(), c.requestPoints);
        // The plug-in's messages name it as hwp or hw-cpu-hwp, so this one search covers both
        // spellings.
        EXPECT_EQ(warnings().find("hwp"), std::string::npos) << warnings();
    }
    // A length without bytes reads nothing.
    out.clear();
    begin();
    auto hollow = makeMessage(2000, 0, 0, 1, {});
    // 24 is the size of the three registers that begin() announces, so the length alone looks like
    // a full sample.
    hollow->record.payload_len = 24;
    EXPECT_EQ(plugin.process(metadata, &hollow->record), 0);
    EXPECT_TRUE(out.points.empty());
}

// A register that reads all ones was not read: no guaranteed performance of 25,500 MHz (all
// ones' field) and no desired performance from it, said once; the other CPUs keep theirs.
// A sample whose register reads all ones is left out, and costs only its own interval: the
// registers are read whole, so the CPU's next sample of that register measures its own interval
// (no interval spans the time it was not read, and none is lost beside it).
TEST_F(HwpTest, ARegisterReadingAllOnesIsNoReadingSaidOnce) {
    begin();
    ASSERT_EQ(sample(2000, 0, {kCapabilities, request(20), 0}), 0);
    for (uint64_t t : {3000, 4000}) {
        // All ones also has the package control bit set. Taken as a reading, the request would be
        // replaced by the package's 0 and add points of 0 for CPU 0.
        ASSERT_EQ(sample(t, 0, {~uint64_t{0}, ~uint64_t{0}, 0}), 0);
        ASSERT_EQ(sample(t, 3, {kCapabilities, request(20), 0}), 0);
    }
    // Measured from 4000, the time of the last sample that was left out, and not from 2000: the
    // interval is 1000, not 3000.
    ASSERT_EQ(sample(5000, 0, {kCapabilities, request(20), 0}), 0);
    ASSERT_EQ(sample(6000, 0, {kCapabilities, request(30), 0}), 0);
    ASSERT_EQ(end(), 0);
    // Points of the two CPUs share one list, so those of thread 0 are picked out by the start of
    // their entity name.
    const auto ofThread0 = [](const std::vector<std::string>& all) {
        std::vector<std::string> found;
        std::copy_if(all.begin(), all.end(), std::back_inserter(found),
                     [](const std::string& point) { return point.find(kThread0) == 0; });
        return found;
    };
    const std::string t0 = kThread0;
    // Three of the five samples remain, 1000 each, so the time without a reading is missing from
    // the total and not spread over its neighbours.
    EXPECT_EQ(ofThread0(points("Guaranteed-Performance")),
              (std::vector<std::string>{t0 + "/-=2800@1000", t0 + "/-=2800@1000", t0 + "/-=2800@1000"}));
    EXPECT_EQ(ofThread0(points("Desired-Performance")),
              (std::vector<std::string>{t0 + "/-=2000@1000", t0 + "/-=2000@1000", t0 + "/-=3000@1000"}));
    EXPECT_EQ(out.table(title("Guaranteed-Performance")).cell(kThread3, "Max"), "2800") << out.render();
    const std::string said = environment->errors().text();
    // Each register read all ones twice, at 3000 and 4000. A second search from just past the
    // first hit shows that the line was not repeated.
    for (const char* name : {"IA32-HWP-CAPABILITIES", "IA32-HWP-REQUEST"}) {
        const std::string line = std::string("ERROR: hw-cpu-hwp: The register ") + name +
                                 " reads all ones (no reading); its samples that read so are left out";
        ASSERT_NE(said.find(line), std::string::npos) << said;
        EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
    }
}

// The sample of each CPU whose interval holds the sleep is only a new baseline, whatever
// reason the reset before it gives: no value of it reaches the tables, and the samples after
// it count their own intervals. The highest performance of a sample is its time / 100.
TEST_F(HwpTest, ASleepMakesEveryCpusNextSampleOnlyABaselineWhateverTheResetSays) {
    environment->env().addSystemStateEvent(2500, 4);
    environment->env().addSystemStateEvent(2600, 1);
    // The two state events lie between the samples at 2000 and 3000, so checking these two times
    // records a reset for message 1. The assertion makes sure of it, since without a recorded
    // reset the loop would prove nothing about a sleep.
    environment->env().checkAndRecordReset(id_config_t{4, 0, 1}, 2000);
    environment->env().checkAndRecordReset(id_config_t{4, 0, 1}, 3000);
    ASSERT_TRUE(environment->env().checkResetOccurred());
    const std::string t0 = kThread0;
    const std::string t1 = "CPU/Package_0/Core_0/Thread_1";
    // The recorded sleep is the same for the four reasons, so their results have to be the same; a
    // reason that kept the first sample after the sleep would add points of 3000.
    for (const Plugin::ResetReason reason : {Plugin::RESET_FROM_STATE_1, Plugin::RESET_FROM_STATE_4,
                                             Plugin::RESET_FROM_STATE_5, Plugin::RESET_FROM_OTHER_STATE}) {
        SCOPED_TRACE(static_cast<int>(reason));
        out.clear();
        HWP own;
        own.setSID(4);
        ASSERT_NO_FATAL_FAILURE(records(decodingSettings(), own));
        ASSERT_NO_FATAL_FAILURE(operations({"IA32-HWP-CAPABILITIES"}, own));
        ASSERT_EQ(own.initReports(out.stream(), metadata), 0);
        for (uint64_t t : {2000u, 3000u, 4000u}) {
            for (uint16_t cpu = 0; cpu < 2; ++cpu) {
                if (t == 3000) {
                    // The reset comes ahead of each CPU's sample at 3000, so it is announced twice
                    // at the same time. The second announcement must not cost CPU 0 its new
                    // baseline.
                    ASSERT_EQ(own.reset(reason, t, metadata), 0);
                }
                // The lowest byte is replaced by the time / 100, so a point tells which sample it
                // came from: 20 at 2000, 30 at 3000 and 40 at 4000.
                auto sampleMessage = makeMessage(t, cpu, 0, 1, {(kCapabilities & ~uint64_t{0xFF}) | t / 100});
                ASSERT_EQ(own.process(metadata, &sampleMessage->record), 0);
            }
        }
        own.process(metadata, nullptr);
        own.finalizeReports();
        // No point of 3000 appears for either CPU. The points of 4000 last 1000, measured from the
        // baseline at 3000; a baseline left at 2000 would make them 2000 long.
        EXPECT_EQ(points("Highest-Performance"),
                  (std::vector<std::string>{t0 + "/-=2000@1000", t1 + "/-=2000@1000", t0 + "/-=4000@1000",
                                            t1 + "/-=4000@1000"}));
    }
}

TEST_F(HwpTest, ACpuWithoutThreadOrARequestWithoutDecodingIsSkippedWithAWarning) {
    // No request decoding and no initial request (its read failed): the mode is OS guided,
    // but no request metric exists.
    pwr::MetadataValues noRequestDecoding = decodingSettings();
    // Index 4 is the starting bit of the desired performance, the one request field among the
    // settings.
    noRequestDecoding.erase(noRequestDecoding.begin() + 4);
    records(noRequestDecoding);
    operations({"IA32-HWP-CAPABILITIES", "IA32-HWP-REQUEST", "IA32-HWP-REQUEST-PKG"});
    ASSERT_EQ(plugin.initReports(out.stream(), metadata), 0);
    ASSERT_EQ(out.notes.size(), 1u);
    EXPECT_NE(out.notes.front().find("OS Guided"), std::string::npos);
    ASSERT_EQ(sample(2000, 0, {kCapabilities, request(20), 0}), 0);
    EXPECT_NE(warnings().find("WARNING: hwp metric plugin has no decoding of the IA32-HWP-REQUEST register"),
              std::string::npos)
        << warnings();
    // The log is emptied so that the next check sees only what the unknown CPU causes.
    environment->debug().clear();
    // The topology ends at CPU 3. The sample is still accepted with 0, so one stray record does
    // not stop the processing.
    ASSERT_EQ(sample(2100, 9, {kCapabilities, request(20), 0}), 0);
    EXPECT_NE(
        warnings().find("WARNING: hwp metric plugin found no thread for CPU 9; sample at TSC 2100 skipped!"),
        std::string::npos)
        << warnings();
    // Measured from thread 0's own sample at 2000; the skipped one at 2100 does not shorten it to
    // 900.
    ASSERT_EQ(sample(3000, 0, {kCapabilities, request(20), 0}), 0);
    ASSERT_EQ(end(), 0);
    // Only thread 0 has points, each a second apart from the previous.
    EXPECT_EQ(points("Highest-Performance"),
              (std::vector<std::string>{std::string(kThread0) + "/-=4000@1000",
                                        std::string(kThread0) + "/-=4000@1000"}));
    EXPECT_TRUE(out.tablesTitled("HWP Capabilities - Desired-Performance").empty());
}

TEST_F(HwpTest, MalformedSettingsNeverReadOutsideTheMessage) {
    struct Case {
        pwr::MetadataValues settings;
        const char* highestMax;  // "" when no such metric
    };
    // In the second case text that is no number counts as 0, and a mask of 0 makes the field 0. In
    // the third a shift by 63 leaves only the top bit, which is 0 in kCapabilities, so the mask
    // and the unit of -3 change nothing. The metric exists in these cases too, with a value of 0.
    const Case cases[] = {
        // Bit numbers count modulo 64: 72 is bit 8, the guaranteed performance.
        {{{"HWP_CAPABILITIES-Highest-Performance-STARTING-BIT_VALUE", "72"},
          {"HWP_PERFORMANCE-MASK_VALUE", "0xFF"},
          {"HWP_PERFORMANCE-UNIT_VALUE", "100"}},
         "2800"},
        {{{"HWP_CAPABILITIES-Highest-Performance-STARTING-BIT_VALUE", "zz"},
          {"HWP_PERFORMANCE-MASK_VALUE", "0x"},
          {"HWP_PERFORMANCE-UNIT_VALUE", ""}},
         "0"},
        // A field without a name, a prefix without a dash, a bit of -1 (63).
        {{{"HWP_CAPABILITIES-Performance-STARTING-BIT_VALUE", "0"},
          {"Performance-STARTING-BIT", "0"},
          {"HWP_CAPABILITIES-Highest-Performance-STARTING-BIT_VALUE", "-1"},
          {"HWP_PERFORMANCE-MASK_VALUE", "0xFFFFFFFFFFFFFFFF"},
          {"HWP_PERFORMANCE-UNIT_VALUE", "-3"},
          {"HWP_PKG-CTRL-BIT_VALUE", "4096"},
          {"IA32-HWP-REQUEST", "not a number"}},
         "0"},
    };
    for (const Case& c : cases) {
        out.clear();
        HWP own;
        own.setSID(4);
        for (const auto& pair : c.settings) {
            pwr::MetricMetadata record(4, 0);
            record.addValue(pair.first, pair.second);
            // A malformed setting is accepted like any other; its effect shows only in the decoded
            // value.
            EXPECT_EQ(own.processMetadata(&record), 0);
        }
        pwr::MsgMetadata message(4, 0, 1);
        // A null entry goes in ahead of the real registers, so the plug-in has to test each entry
        // before using it.
        message.addMetaValue(nullptr);
        message.addMetaValue(new pwr::OperationMetadata("IA32-HWP-CAPABILITIES", "MSR", 8));
        message.addMetaValue(new pwr::OperationMetadata("IA32-HWP-REQUEST", "MSR", 8));
        own.processMetadata(&message);
        ASSERT_EQ(own.initReports(out.stream(), metadata), 0);
        // The lengths run from an empty payload to one longer than the two named registers. Every
        // word holds the same value, so the expected maximum does not depend on which word a
        // register is read from.
        for (std::size_t words : {0u, 1u, 2u, 3u}) {
            std::vector<uint64_t> values(words, kCapabilities);
            auto sampleMessage = makeMessage(2000 + words, 0, 0, 1, values);
            EXPECT_EQ(own.process(metadata, &sampleMessage->record), 0);
        }
        own.process(metadata, nullptr);
        own.finalizeReports();
        const auto tables = out.tablesTitled(title("Highest-Performance"));
        ASSERT_EQ(tables.size(), 1u) << out.render();
        EXPECT_EQ(tables.front()->cell(kThread0, "Max"), c.highestMax) << out.render();
    }
}

TEST_F(HwpTest, WithoutMetadataTheSlotsFailWithTheInvalidInstanceWarning) {
    struct Case {
        PWLogLevel verbosity;
        bool nullTracker;
        bool warned;
    };
    // A warning is hidden at error level unless the null-tracker tag is set. The tag is not taken
    // away again in the loop, so the case that adds it has to be the last.
    const Case cases[] = {{PW_LOG_LEVEL_WARNING, false, true},
                          {PW_LOG_LEVEL_ERROR, false, false},
                          {PW_LOG_LEVEL_ERROR, true, true}};
    for (const Case& c : cases) {
        environment->debug().clear();
        environment->env().setVerbosity(c.verbosity);
        if (c.nullTracker) {
            environment->env().addCondLogTagForDebugLogging("null-tracker");
        }
        // A plug-in that has processed no metadata counts as an invalid instance, so its three
        // report methods return 1 whatever they are given.
        HWP fresh;
        auto message = makeMessage(2000, 0, 0, 1, {kCapabilities});
        EXPECT_EQ(fresh.initReports(out.stream(), metadata), 1);
        EXPECT_EQ(fresh.process(metadata, &message->record), 1);
        EXPECT_EQ(fresh.finalizeReports(), 1);
        for (const char* slot : {"HWP::initReports", "HWP::process", "HWP::finalizeReports"}) {
            const std::string text =
                std::string("WARNING: ") + slot + " Invalid instance. Metadata may be missing or corrupted.";
            // The return values are the same in the three cases; only the visibility of the text
            // may change with the verbosity and the tag.
            EXPECT_EQ(warnings().find(text) != std::string::npos, c.warned) << slot << "\n" << warnings();
        }
    }
}

TEST_F(HwpTest, TheFeatureIsOfferedOnlyWithHwpInCpuidLeaf6) {
    // The two values differ in bit 7 alone: 0xdf77 is 0xdff7 without 0x80. The offer can therefore
    // depend on nothing else in the leaf.
    for (uint32_t eax : {0xdff7u, 0xdf77u}) {
        g_leaf6Eax = eax;
        // The override is in place only around the query and is removed before the assertion.
        pwr::os::setCpuidOverride(&fakeCpuid);
        std::vector<pwr::PluginCapability*> offered;
        plugin.getCapabilitiesFor(offered, "hw-cpu-hwp", metadata);
        pwr::os::setCpuidOverride(nullptr);
        EXPECT_EQ(offered.size(), (eax & 0x80) != 0 ? 1u : 0u) << std::hex << eax;
    }
    // The global outlives this test, so the default has to be put back for those that follow.
    g_leaf6Eax = 0xdff7;
}

// Collection set-up against registers: 0x770 enable, 0x771 capabilities, 0x774 request,
// 0x772 package request.
class HwpCollectionTest : public HwpTest {
  protected:
    void SetUp() override {
        HwpTest::SetUp();
        // The collector answers by address, so the set-up gets these values only if it takes the
        // right addresses from the configuration.
        collector.values = {{0x770, 1}, {0x771, kCapabilities}, {0x774, request(20)}, {0x772, 0}};
        g_collector = &collector;
        pwr::setCollectorLookup(&fakeLookup);
        // The base set-up runs before the hooks are installed, so it still sees the real CPUID.
        pwr::os::setCpuidOverride(&fakeCpuid);
    }
    void TearDown() override {
        // The hooks are removed while the collector still exists; it is a member, and a lookup
        // left in place would lead to a destroyed object.
        pwr::os::setCpuidOverride(nullptr);
        g_leaf6Eax = 0xdff7;
        pwr::setCollectorLookup(nullptr);
        g_collector = nullptr;
        // initializeCollection() fills the vectors with objects that the caller has to delete. A
        // test that frees them earlier must also clear the vector, or they would be deleted twice.
        for (pwr::InputMsg* message : messages) {
            delete message;
        }
        for (pwr::Metadata* record : records) {
            delete record;
        }
        HwpTest::TearDown();
    }
    // The init values as the demo configuration gives them.
    static pwr::OptionPairs initValues(const char* enable = "1") {
        // The enable entry carries the register's value and no address, while the counter entries
        // carry addresses. The part between HWP_COUNTER- and _VALUE becomes the name of the read.
        pwr::OptionPairs values = {{"HWP_IA32-PM-ENABLE_MSR", enable},
                                   {"HWP_COUNTER-IA32-HWP-CAPABILITIES_VALUE", "0x771"},
                                   {"HWP_COUNTER-IA32-HWP-REQUEST_VALUE", "0x774"},
                                   {"HWP_COUNTER-IA32-HWP-REQUEST-PKG_VALUE", "0x772"}};
        for (const auto& setting : decodingSettings()) {
            values.push_back(setting);
        }
        return values;
    }
    int run(const pwr::OptionPairs& values) {
        // Results are added to the fixture's vectors, so a second run in the same test needs them
        // emptied first.
        return plugin.initializeCollection(messages, records, "hw-cpu-hwp", values, metadata);
    }
    // "name@address/TYPE" of the message's reads.
    std::vector<std::string> reads() const {
        std::vector<std::string> out;
        // Looks at the first message only, and at() throws if there is none, so tests that expect
        // no message check the vector instead.
        for (const pwr::Operation* operation : messages.at(0)->getOperations()) {
            // An operation that is not a hardware one appears with address 0 and type ?, which
            // fails the comparison without ending the test program.
            const auto* hw = dynamic_cast<const HWOperation*>(operation);
            char address[32];
            std::snprintf(address, sizeof(address), "0x%llx",
                          static_cast<unsigned long long>(hw == nullptr ? 0 : hw->getAddress()));
            out.push_back(operation->getName() + "@" + address + "/" +
                          (hw == nullptr ? "?" : hw->getValue("TYPE")));
        }
        return out;
    }
    // Every metric record's pairs "key=value", and the enable record as "HWP_ENABLE:<value>".
    std::vector<std::string> recorded() const {
        std::vector<std::string> out;
        for (const pwr::Metadata* record : records) {
            // The type tag decides the cast. A record that is not operation metadata is taken as a
            // metric record, so a further kind would need its own branch here.
            if (record->getType() == pwr::Metadata::OPERATION_METADATA) {
                const auto* operation = static_cast<const pwr::OperationMetadata*>(record);
                out.push_back(operation->getName() + ":" + operation->getOperation());
                continue;
            }
            for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(record)->getValues()) {
                out.push_back(key + "=" + value);
            }
        }
        return out;
    }

    FakeMsrCollector collector;
    std::vector<pwr::InputMsg*> messages;
    // This name hides the records() helpers of HwpTest, so tests on this fixture cannot call them
    // without qualifying the name.
    std::vector<pwr::Metadata*> records;
};

TEST_F(HwpCollectionTest, OneMessageReadsTheNamedRegistersOfEveryCpuAndTheirInitialValuesAreRecorded) {
    ASSERT_EQ(run(initValues()), 0);
    ASSERT_EQ(messages.size(), 1u);
    const pwr::InputMsg& message = *messages.front();
    EXPECT_EQ(message.getName(), "HWP-COUNTERS");
    EXPECT_EQ(message.getPluginID(), 4);
    EXPECT_EQ(message.getMetricID(), 0);
    EXPECT_EQ(message.getMsgID(), 1);
    EXPECT_EQ(message.getCPUString(), "ALL");
    // With the three triggers, registers are sampled at the start and the end of collection as
    // well as at each poll.
    for (const char* trigger : {"BEGIN", "END", "POLL"}) {
        EXPECT_EQ(message.getTriggers().count(trigger), 1u) << trigger;
    }
    EXPECT_EQ(reads(),
              (std::vector<std::string>{"IA32-HWP-CAPABILITIES@0x771/THREAD", "IA32-HWP-REQUEST@0x774/THREAD",
                                        "IA32-HWP-REQUEST-PKG@0x772/THREAD"}));
    // Three initial reads, one for each counter, each on whichever CPU is available. The enable
    // register causes none, since its value comes with the configuration. The samples, unlike
    // these reads, cover every CPU.
    EXPECT_EQ(collector.readOn, (std::vector<std::string>{"ANY", "ANY", "ANY"}));
    // The order is fixed: the enable state, the initial values in the order of the reads, then the
    // decoding settings as configured. 1310720 is request(20).
    std::vector<std::string> expected = {"HWP_ENABLE:1",
                                         "IA32-HWP-CAPABILITIES=" + std::to_string(kCapabilities),
                                         "IA32-HWP-REQUEST=1310720", "IA32-HWP-REQUEST-PKG=0"};
    for (const auto& [key, value] : decodingSettings()) {
        expected.push_back(key + "=" + value);
    }
    EXPECT_EQ(recorded(), expected);
    // Every pair is a record of its own.
    EXPECT_EQ(records.size(), expected.size());
}

TEST_F(HwpCollectionTest, DisabledHwpGivesNoMessageAndAWarningAtAnyVerbosityRepeatedAtTheEnd) {
    // Fatal verbosity would hide an ordinary warning, so the text can appear only if it is printed
    // regardless of the level.
    environment->env().setVerbosity(PW_LOG_LEVEL_FATAL);
    ASSERT_EQ(run(initValues("0")), 1);
    EXPECT_TRUE(messages.empty());
    // The enable state is recorded even though the set-up fails and reads no register.
    EXPECT_EQ(recorded(), std::vector<std::string>{"HWP_ENABLE:0"});
    const std::string text = "WARNING: Hardware Controlled Performance(HWP) is not enabled on this system";
    EXPECT_NE(logged().find(text + "\n"), std::string::npos) << logged();
    // The queue is what repeats the warning with the report, so the text has to be there as well
    // as in the log.
    const std::deque<std::string>& queued = environment->env().getQueuedMessages();
    EXPECT_NE(std::find(queued.begin(), queued.end(), text), queued.end());
}

TEST_F(HwpCollectionTest, RegistersAreReadAsFarAsTheyCanBe) {
    struct Case {
        const char* name;
        uint32_t leaf6Eax;
        std::set<uint64_t> denied;
        std::vector<std::string> reads;
        const char* warning;
    };
    // 0x5f7 keeps bit 7 but lacks bit 11, so HWP is available and the package request is left out
    // of the message. In the second case only the read of 0x774 is refused, and the register stays
    // in the message.
    const Case cases[] = {
        {"no package-level control",
         0x5f7,
         {},
         {"IA32-HWP-CAPABILITIES@0x771/THREAD", "IA32-HWP-REQUEST@0x774/THREAD"},
         "WARNING: Hardware Controlled Performance (HWP) package level control is not available."},
        // A failed initial read leaves the value unknown but the register sampled.
        {"unreadable request",
         0xdff7,
         {0x774},
         {"IA32-HWP-CAPABILITIES@0x771/THREAD", "IA32-HWP-REQUEST@0x774/THREAD",
          "IA32-HWP-REQUEST-PKG@0x772/THREAD"},
         "WARNING: reading addr 0x774 on ANY cpu!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_leaf6Eax = c.leaf6Eax;
        collector.denied = c.denied;
        environment->debug().clear();
        ASSERT_EQ(run(initValues()), 0);
        EXPECT_EQ(reads(), c.reads);
        EXPECT_NE(warnings().find(c.warning), std::string::npos) << warnings();
        const std::vector<std::string> pairs = recorded();
        // The initial request is recorded when its read succeeds and left out altogether when it
        // fails, instead of being written as 0, which would later decode as autonomous mode.
        EXPECT_EQ(std::find(pairs.begin(), pairs.end(), "IA32-HWP-REQUEST=1310720") != pairs.end(),
                  c.denied.empty());
        for (pwr::InputMsg* message : messages) {
            delete message;
        }
        // Emptied for two reasons: reads() would otherwise look at the first case's message again,
        // and TearDown() would delete these objects a second time.
        messages.clear();
        for (pwr::Metadata* record : records) {
            delete record;
        }
        records.clear();
    }
}

TEST_F(HwpCollectionTest, MalformedInitValuesGiveAMessageOfWhatCanBeRead) {
    // In turn: a counter with nothing after its prefix and a bad address, a counter without the
    // _VALUE ending, an enable value with no digits, and an empty pair.
    const pwr::OptionPairs values = {{"HWP_COUNTER-IA32-HWP-_VALUE", "zz"},
                                     {"HWP_COUNTER-IA32-HWP-REQUEST", ""},
                                     {"HWP_IA32-PM-ENABLE_MSR", "0x"},
                                     {"", ""}};
    // An enable value that does not parse reads as 0: HWP is not enabled.
    EXPECT_EQ(run(values), 1);
    EXPECT_TRUE(messages.empty());
    for (pwr::Metadata* record : records) {
        delete record;
    }
    // The check below compares the whole list, so records from the failed run must not remain in
    // it.
    records.clear();
    // Without an enable entry the set-up goes on, unlike with one that reads 0. No counter is
    // named, so the message exists but has no reads, and the single setting is still recorded.
    ASSERT_EQ(run({{"HWP_PERFORMANCE-UNIT_VALUE", "100"}}), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages.front()->getOperations().empty());
    EXPECT_EQ(recorded(), std::vector<std::string>{"HWP_PERFORMANCE-UNIT_VALUE=100"});
}

}  // namespace
