// The OS system and device power-state plug-ins fed with replayed events: the S-state
// machine and its sleep note, the graphics activity, the timer resolutions and requests,
// and the device D-states, power resources and component F-states. Each case lists the
// values pushed into the containers ("time entity=state"), which name the state that ended
// at that time.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "os/guid.h"
#include "os/trace_event.h"
#include "plugins/core/os_traced/acpi_d_state.h"
#include "plugins/core/os_traced/acpi_s_state.h"
#include "plugins/core/os_traced/os_gpu_c_state.h"
#include "plugins/core/os_traced/timer_resolution.h"
#include "plugins/cpu_cp_state_support.h"
#include "runtime/system_info.h"

namespace {

using pwr::test::DriverMessage;

// The plug-ins match on provider and event id together, as the ids alone are not unique here: 7 is
// a power request under kKernelPower and a method call under kKernelAcpi. kPdc exists for the case
// where a 95 from another provider must change nothing.
const pwr::os::Guid kKernelPower = {0x331c3b3a, 0x2005, 0x44c2, {0xac, 0x5e, 0x77, 0x22, 0x0c, 0x37, 0xd6, 0xb4}};
const pwr::os::Guid kKernelAcpi = {0xc514638f, 0x7723, 0x485b, {0xbc, 0xfc, 0x96, 0x56, 0x5d, 0x73, 0x5d, 0x4a}};
const pwr::os::Guid kDxgKrnl = {0x802ec45a, 0x1e99, 0x4b83, {0x99, 0x20, 0x87, 0xc9, 0x82, 0x77, 0xba, 0x9d}};
const pwr::os::Guid kPdc = {0xa6bf0deb, 0x3659, 0x40ad, {0x9f, 0x81, 0xe2, 0x5a, 0xf6, 0x2c, 0xe3, 0xc7}};

// User data, field by field.
class Data {
  public:
    // Each call appends its field directly behind the last one, with no alignment padding, so the
    // order of the calls is the layout of the event. They return the object itself so that a whole
    // payload can be written as one expression.
    Data& u8(uint8_t v) { return put(v); }
    Data& u16(uint16_t v) { return put(v); }
    Data& u32(uint32_t v) { return put(v); }
    Data& u64(uint64_t v) { return put(v); }
    Data& zeros(std::size_t n) {
        bytes.resize(bytes.size() + n, 0);
        return *this;
    }
    // The length in front counts UTF-16 units, not bytes, and no terminator follows. The text "ab"
    // becomes 02 00 61 00 62 00.
    Data& counted(const std::u16string& text) {
        u16(static_cast<uint16_t>(text.size()));
        return units(text);
    }
    // Neither a length nor a terminator is written. Callers add what the event needs: dispatch()
    // ends the text with u16(0), and the cut-short cases put a length in front that is larger than
    // the text.
    Data& units(const std::u16string& text) {
        for (char16_t unit : text) {
            u16(unit);
        }
        return *this;
    }
    std::vector<uint8_t> bytes;

  private:
    template <typename T>
    Data& put(T value) {
        // Bytes go out lowest first: u16(50) is stored as 32 00. Widening to 64 bits before the
        // shift keeps it defined for each field size, as the largest shift is 56.
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
        }
        return *this;
    }
};

// Builds one recorded event: a header block of kEventRecordSize bytes with the user data straight
// behind it. The caller owns the message and must keep it alive during process(), which gets a
// plain pointer into it. The time stamp goes both into the event header and into the message
// around it, and the two must agree.
std::unique_ptr<DriverMessage> event(const pwr::os::Guid& provider, uint16_t id, uint64_t tsc, const Data& data,
                                     uint8_t version = 0, uint16_t cpu = 0) {
    pwr::os::EventRecord record;
    record.eventHeader.size = pwr::os::kEventRecordSize;
    record.eventHeader.timeStamp = tsc;
    record.eventHeader.providerId = provider;
    record.eventHeader.eventDescriptor.id = id;
    record.eventHeader.eventDescriptor.version = version;
    record.bufferContext.processorIndex = cpu;
    record.userDataLength = static_cast<uint16_t>(data.bytes.size());
    // The payload is found by its place behind the header, so no pointer is stored; an address in
    // this process would mean nothing in a recorded message.
    record.userData = nullptr;
    std::vector<uint8_t> bytes(pwr::os::kEventRecordSize);
    // The buffer has kEventRecordSize bytes, so this copy needs sizeof(record) to be no larger
    // than that. Sizing the buffer by the constant makes the user data begin at exactly that
    // offset, whatever the size of the struct.
    std::memcpy(bytes.data(), &record, sizeof(record));
    bytes.insert(bytes.end(), data.bytes.begin(), data.bytes.end());
    return pwr::test::driverMessage(tsc, {1, 0, 0, cpu}, std::move(bytes));
}

// Gives the tests a run from tick 1000 to tick 11000, so 10000 ticks or 10 ms at 1 MHz. The
// expected values below rest on these two numbers: a closing push is at 11000, and a state that
// held before any event counts from 1000.
class DeviceStatesTest : public pwr::test::CpuCPStateTest {
  protected:
    void SetUp() override {
        CpuCPStateTest::SetUp();
        metadata.startTSC = 1000;
        metadata.stopTSC = 11000;
        // The sleeps are kept in the environment, not in the plug-in, so they are cleared both
        // before and after a test. One left over would turn part of another test's run into
        // Unknown.
        environment->env().clearSystemStateEvents();
    }
    void TearDown() override {
        environment->env().clearSystemStateEvents();
        CpuCPStateTest::TearDown();
    }
    // "time entity=state" of every value pushed, in order.
    std::vector<std::string> pushes() const {
        // Takes the recorded elements apart again. From "x/0x1000/-=D0@7" at tick 2000 it makes
        // "2000 0x1000=D0": the entity is the last path part before "/-=", the state is what lies
        // between that mark and the last "@". An entity without a name leaves nothing before the
        // equals sign, hence "2000 =S0". Each element must hold both marks, as the positions are
        // used unchecked.
        std::vector<std::string> out;
        for (const pwr::test::RecordedPoint& point : stream.points) {
            for (const std::string& element : point.elements) {
                const std::size_t slash = element.find("/-=");
                const std::size_t at = element.rfind('@');
                std::string entity = element.substr(0, slash);
                const std::size_t last = entity.rfind('/');
                entity = last == std::string::npos ? entity : entity.substr(last + 1);
                out.push_back(std::to_string(point.timestamp) + " " + entity + "=" +
                              element.substr(slash + 3, at - slash - 3));
            }
        }
        return out;
    }
    // Hands the messages over in the order of the vector, which has to be the order of their
    // ticks. The result of process() is dropped, so a test that cares about it must call process()
    // itself.
    template <typename Plugin>
    void feed(Plugin& plugin, const std::vector<std::unique_ptr<DriverMessage>>& messages) {
        for (const auto& message : messages) {
            plugin.process(metadata, &message->record);
        }
    }
};

// ---- ACPISState ----

std::unique_ptr<DriverMessage> sleepAt(uint64_t tsc, uint32_t state) {
    // The target number is one above the S-state it stands for: 4 is reported as S3 and 5 as S4.
    // It fills both leading fields, so the cases do not depend on which of the two is read.
    return event(kKernelPower, 42, tsc, Data().u32(state).u32(state).u32(0).u32(0));
}
std::unique_ptr<DriverMessage> resumeAt(uint64_t tsc) {
    return event(kKernelPower, 37, tsc, Data());
}

TEST_F(DeviceStatesTest, SStatesFollowSleepAndResume) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint32_t>> events;  // (tsc, 42 target state or 0 for 37)
        std::vector<std::string> pushed;
    };
    // With sleep at 2000 and resume at 5000, S0 ends at 2000, S3 at 5000 and the closing S0 at
    // 11000. When a second sleep follows without a resume, the stretch from 2000 to 3000 is pushed
    // as S0, not S3, and the last target, S4, holds to the stop. A sleep that begins at the stop
    // itself adds no push of zero length.
    const std::vector<Case> cases = {
        {"no sleep", {}, {"11000 =S0"}},
        {"resume in S0 pushes nothing", {{2000, 0}}, {"11000 =S0"}},
        {"sleep and resume", {{2000, 4}, {5000, 0}}, {"2000 =S0", "5000 =S3", "11000 =S0"}},
        {"two sleeps without resume", {{2000, 4}, {3000, 5}}, {"2000 =S0", "3000 =S0", "11000 =S4"}},
        {"target outside 1-5 is refused", {{2000, 7}, {3000, 0}}, {"11000 =S0"}},
        // A run cut short during a sleep stops when the sleep began: S0 up to it, and the table.
        {"stopped as the sleep begins", {{11000, 4}}, {"11000 =S0"}},
    };
    for (const Case& c : cases) {
        stream.clear();
        // A new plug-in and an emptied stream for each case, so that neither an open sleep nor a
        // recorded push carries over. The environment's error text is not cleared, which lets the
        // check after the loop cover all the cases together.
        ACPISState plugin;
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        pwr::MetricMetadata enable(1, -1);
        // The table is off unless the metadata asks for it with a 1, and it has to be asked for
        // before initReports(). Without this line the cases would see no pushes.
        enable.addValue("REPORT-ENABLE", "1");
        ASSERT_EQ(plugin.processMetadata(&enable), 0);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0) << c.name;
        for (const auto& [tsc, state] : c.events) {
            // The message is held in a local for the length of the loop body because process()
            // receives a pointer into it, not the message.
            const auto message = state == 0 ? resumeAt(tsc) : sleepAt(tsc, state);
            EXPECT_EQ(plugin.process(metadata, &message->record), 0) << c.name;
        }
        // No null record is sent here, unlike in the graphics and device tests: for this plug-in
        // finalizeReports() alone pushes the state that is open at the stop.
        ASSERT_EQ(plugin.finalizeReports(), 0) << c.name;
        EXPECT_EQ(pushes(), c.pushed) << c.name;
    }
    // The one refused sleep event is said once at the default verbosity.
    EXPECT_EQ(environment->errors().text(),
              "WARNING: acpi sstate metric plugin skipped 1 sleep events that were cut short or malformed; they are "
              "missing from its S-state table.\n");
}

TEST_F(DeviceStatesTest, SStateMetadataEnablesTheTableOrIsRefused) {
    ACPISState plugin;
    std::vector<pwr::Metadata*> records;
    std::vector<pwr::InputMsg*> messages;
    // A feature name that belongs to another plug-in is no error: the call returns 0 and adds no
    // record. Its own name adds the one record that later switches the table on in
    // post-processing.
    ASSERT_EQ(plugin.initializeCollection(messages, records, "hibernation", {}, metadata), 0);
    EXPECT_TRUE(records.empty());
    ASSERT_EQ(plugin.initializeCollection(messages, records, "acpi-sstate", {}, metadata), 0);
    ASSERT_EQ(records.size(), 1u);
    const auto* stored = dynamic_cast<pwr::MetricMetadata*>(records.front());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->getValues(), (pwr::MetadataValues{{"REPORT-ENABLE", "1"}}));
    // The records come back as plain pointers and the plug-in does not free them, so the test has
    // to.
    delete records.front();

    pwr::MetricMetadata disabled(1, -1);
    // A 0 is valid metadata, not a refusal. Every later call still returns 0, and the sleep at
    // 2000 leaves no trace in the stream, not even the closing S0.
    disabled.addValue("REPORT-ENABLE", "0");
    ASSERT_EQ(plugin.processMetadata(&disabled), 0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    const auto message = sleepAt(2000, 4);
    EXPECT_EQ(plugin.process(metadata, &message->record), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    EXPECT_TRUE(stream.points.empty());

    pwr::MetricMetadata wrong(1, -1);
    // One unknown key is enough for the whole record to be refused with 1, although a valid key
    // stands beside it.
    wrong.addValue("OTHER", "1");
    wrong.addValue("REPORT-ENABLE", "1");
    EXPECT_EQ(plugin.processMetadata(&wrong), 1);
    EXPECT_NE(logged().find("WARNING: invalid key OTHER received in ACPISState::ACPISState::processMetadata\n"),
              std::string::npos);
}

TEST(SleepNoteTest, ListsEachSleepOnceByState) {
    const char* closing =
        ". This time is included in % calculations below as \"Unknown\" (the ACPI S-State table shows it as the "
        "state entered).\n      Hibernation time is included in \"Unknown\" state for residency metrics. Time shown "
        "for Unknown may be > hibernation time and can vary per metric because data cannot be collected precisely at "
        "hibernation entry/exit points.";
    struct Case {
        const char* name;
        // Tick to state, in the same form as addSystemStateEvent() takes: 4 and 5 enter S3 and S4,
        // and 1 is the resume.
        std::map<uint64_t, uint32_t> events;
        uint64_t start;
        uint64_t stop;
        std::string note;
    };
    // The environment's clock in these tests: 1 MHz.
    const std::vector<Case> cases = {
        {"a 2 s sleep and a 35 s hibernation",
         {{1'000'000, 4}, {3'000'000, 1}, {10'000'000, 5}, {45'000'000, 1}},
         0,
         50'000'000,
         std::string("Note: System sleep (S3) observed for 2sec hibernation (S4) observed for 35sec") + closing},
        {"a second resume counts the sleep once",
         {{1'000'000, 4}, {1'500'000, 1}, {2'000'000, 1}},
         0,
         4'000'000,
         std::string("Note: System sleep (S3) observed for 0.5sec") + closing},
        {"a sleep open at the stop counts up to it and is named",
         {{1'000'000, 4}},
         0,
         4'000'000,
         std::string("Note: System sleep (S3) observed for 3sec (the sleep was still open when the collection "
                     "stopped)") +
             closing},
        // A slice of the result gives its own part of each sleep.
        {"a slice that begins in the sleep",
         {{1'000'000, 4}, {3'000'000, 1}},
         2'500'000,
         4'000'000,
         std::string("Note: System sleep (S3) observed for 0.5sec") + closing},
        {"a slice wholly in the sleep, which ends after it",
         {{1'000'000, 4}, {3'000'000, 1}},
         1'500'000,
         1'750'000,
         std::string("Note: System sleep (S3) observed for 0.25sec") + closing},
        {"a slice across the sleep, with another after the slice",
         {{1'000'000, 4}, {3'000'000, 1}, {6'000'000, 4}, {7'000'000, 1}},
         500'000,
         4'000'000,
         std::string("Note: System sleep (S3) observed for 2sec") + closing},
    };
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_WARNING);
    // sleepNote() is static and takes its clock from the environment, so the ratio must be set
    // before the loop. At 1 MHz a million ticks are one second, which makes the numbers in the
    // cases readable as seconds.
    environment.env().setDefaultClockToTSCRatio(1.0f, 1.0f);
    for (const Case& c : cases) {
        EXPECT_EQ(ACPISState::sleepNote(c.events, c.start, c.stop), c.note) << c.name;
    }
}

// ---- OSGPUCState ----

std::unique_ptr<DriverMessage> packet(uint16_t id, uint64_t tsc, uint64_t key, uint8_t version = 0) {
    Data data;
    // The key sits 8 bytes further on in version 1 of event 175, at offset 20 instead of 12. The
    // other combinations use 12, which also serves the unsupported versions, since those are
    // turned down before their key matters.
    data.zeros(version == 1 && id == 175 ? 20 : 12).u64(key);
    return event(kDxgKrnl, id, tsc, data, version);
}

TEST_F(DeviceStatesTest, GraphicsActivityFollowsOutstandingPackets) {
    struct Case {
        const char* name;
        std::vector<std::tuple<uint16_t, uint64_t, uint64_t, uint8_t>> events;  // id, tsc, key, version
        std::vector<std::string> pushed;
        // Counts the changes from Idle to Active, not the packets: a packet that starts while
        // another is outstanding adds none.
        uint64_t wakeups;
    };
    // Active lasts as long as at least one key is outstanding. In "two packets" key 1 starts at
    // 2000, key 2 joins at 3000, 1 leaves at 4000 and 2 at 5000, so Active is 2000 to 5000 with
    // one wakeup. Both 176 and 177 end a packet. If nothing ever starts, Idle is pushed at the
    // start tick 1000 as well as at the stop.
    const std::vector<Case> cases = {
        // Without any packet the whole collection is idle, from its start.
        {"no events", {}, {"1000 =Idle", "11000 =Idle"}, 0},
        {"two packets", {{175, 2000, 1, 0}, {175, 3000, 2, 1}, {176, 4000, 1, 0}, {177, 5000, 2, 1}},
         {"2000 =Idle", "5000 =Active", "11000 =Idle"}, 1},
        // A repeated start of a pending key is one packet: its one stop ends the activity.
        {"repeated start", {{175, 2000, 1, 0}, {175, 3000, 1, 0}, {176, 4000, 1, 0}, {176, 5000, 1, 0}},
         {"2000 =Idle", "4000 =Active", "11000 =Idle"}, 1},
        {"stop never started", {{176, 2000, 9, 0}}, {"1000 =Idle", "11000 =Idle"}, 0},
        {"unsupported versions", {{175, 2000, 1, 2}, {176, 3000, 1, 1}, {177, 3000, 1, 2}}, {"1000 =Idle", "11000 =Idle"}, 0},
        {"active at the end", {{175, 2000, 1, 0}}, {"2000 =Idle", "11000 =Active"}, 1},
    };
    for (const Case& c : cases) {
        stream.clear();
        OSGPUCState plugin;
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        for (const auto& [id, tsc, key, version] : c.events) {
            const auto message = packet(id, tsc, key, version);
            EXPECT_EQ(plugin.process(metadata, &message->record), 0) << c.name;
        }
        // A null record tells the plug-in that the events are over. It is what pushes the open
        // state up to the stop, so it must come after the last event and before finalizeReports().
        EXPECT_EQ(plugin.process(metadata, nullptr), 0);
        EXPECT_EQ(plugin.wakeupCount(), c.wakeups) << c.name;
        EXPECT_EQ(plugin.finalizeReports(), 0);
        EXPECT_EQ(pushes(), c.pushed) << c.name;
    }
    EXPECT_NE(logged().find("WARNING: Unsupported version( \x02 ) for DmaPacketStartEvent detected"), std::string::npos);
}

TEST_F(DeviceStatesTest, TheFirstGraphicsPacketAfterAResumeCounts) {
    OSGPUCState plugin;
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    // The start has the same tick as the reset. If it were swallowed there, the stop at 4000 would
    // belong to a key never started and the run would show neither activity nor wakeup.
    const auto start = packet(175, 3000, 1);
    const auto stop = packet(176, 4000, 1);
    // The packet at a reset is given to process as every other.
    EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_4, 3000, metadata), 0);
    EXPECT_EQ(plugin.process(metadata, &start->record), 0);
    EXPECT_EQ(plugin.process(metadata, &stop->record), 0);
    EXPECT_EQ(plugin.wakeupCount(), 1u);
    EXPECT_EQ(plugin.process(metadata, nullptr), 0);
    // The list is complete although finalizeReports() was not called, since the null record has
    // pushed the last Idle. The reset adds no push of its own: Idle up to 3000 comes from the
    // packet.
    EXPECT_EQ(pushes(), (std::vector<std::string>{"3000 =Idle", "4000 =Active", "11000 =Idle"}));
}

// The wakeup rate is over the time measured: of the 10000 ticks at 1 MHz, 2000 slept.
TEST_F(DeviceStatesTest, TheGraphicsWakeupRateLeavesOutTheSleep) {
    const struct {
        const char* name;
        bool sleep;
        // Two wakeups in 10000 ticks, which are 10 ms, make 200 per second. With the 2000 ticks of
        // sleep taken out they fall in 8 ms and make 250.
        double rate;
    } cases[] = {{"no sleep", false, 200.0}, {"a sleep", true, 250.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment->env().clearSystemStateEvents();
        if (c.sleep) {
            // The sleep is put into the environment, and no power event is fed to the plug-in: the
            // measured time is worked out from the environment's list alone. It has to be there
            // before the plug-in runs.
            environment->env().addSystemStateEvent(5000, 4);
            environment->env().addSystemStateEvent(7000, 1);
        }
        OSGPUCState plugin;
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        // The two bursts, 2000 to 2500 and 8000 to 8500, lie outside the sleep from 5000 to 7000,
        // so the count of wakeups is 2 in both cases and just the time differs. Key 1 can be used
        // again because its first packet has been stopped.
        for (const uint64_t tsc : {2000u, 8000u}) {
            const auto start = packet(175, tsc, 1);
            const auto stop = packet(176, tsc + 500, 1);
            EXPECT_EQ(plugin.process(metadata, &start->record), 0);
            EXPECT_EQ(plugin.process(metadata, &stop->record), 0);
        }
        EXPECT_EQ(plugin.process(metadata, nullptr), 0);
        EXPECT_DOUBLE_EQ(plugin.wakeupRate(), c.rate);
        EXPECT_EQ(plugin.finalizeReports(), 0);
    }
    environment->env().clearSystemStateEvents();
}

// A slice from 5000 to 11000: the packets before its start are handed over as baselines only.
// They tell whether the graphics is active at the start, and none of their wakeups is the
// slice's.
TEST_F(DeviceStatesTest, PacketsBeforeASliceSetItsStartingStateAndCountNoWakeup) {
    struct Case {
        const char* name;
        std::vector<std::tuple<uint16_t, uint64_t, uint64_t>> before;  // id, tsc, key
        std::vector<std::tuple<uint16_t, uint64_t, uint64_t>> within;
        // The slice has 6000 ticks, so "6.00" is all of it. In the last case the part of key 2
        // inside the slice, 5000 to 6000, and key 3 from 7000 to 8000 add up to "2.00"; the 1000
        // ticks of key 2 before the slice are left out.
        const char* active;  // the slice's Active time (ticks at 1 MHz, as ms)
        uint64_t wakeups;
    };
    const std::vector<Case> cases = {
        // A packet started before the slice is outstanding all through it.
        {"busy throughout", {{175, 3000, 1}}, {}, "6.00", 0},
        {"idle throughout", {{175, 2000, 1}, {176, 3000, 1}}, {}, "0.00", 0},
        // Busy from before the start to 6000, then one wakeup from 7000 to 8000.
        {"busy at the start, then one wakeup",
         {{175, 2000, 1}, {176, 2500, 1}, {175, 4000, 2}},
         {{176, 6000, 2}, {175, 7000, 3}, {176, 8000, 3}},
         "2.00",
         1},
    };
    // Set before initReports(), as the plug-in counts its time from here. The flag marks the run
    // as a part of a longer one that began earlier.
    metadata.startTSC = 5000;
    metadata.sliceStartsLater = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        OSGPUCState plugin;
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        for (const auto& [id, tsc, key] : c.before) {
            const auto message = packet(id, tsc, key);
            // Baselines go in by a separate entry, not by process(): they update the set of
            // outstanding keys without a push or a wakeup. Given to process(), the packet at 4000
            // would count as a wakeup of the slice.
            PluginFrameworkTestAccess::processAsBaseline(plugin, metadata, &message->record);
        }
        for (const auto& [id, tsc, key] : c.within) {
            const auto message = packet(id, tsc, key);
            EXPECT_EQ(plugin.process(metadata, &message->record), 0);
        }
        EXPECT_EQ(plugin.process(metadata, nullptr), 0);
        EXPECT_EQ(plugin.wakeupCount(), c.wakeups);
        EXPECT_EQ(plugin.finalizeReports(), 0);
        const pwr::test::RecordedTable& table =
            stream.table("Graphics Active State (OS) Summary: Residency (Percentage and Time)");
        EXPECT_EQ(table.cell("Active", " Residency (msec)"), c.active) << stream.render();
    }
}

// initReports() is left out on purpose, so there is no container. The events, the null record and
// the finish must all still return 0, and the log is compared as a whole to show that the second
// event does not repeat the warning.
TEST_F(DeviceStatesTest, GraphicsWithoutContainerIgnoresEventsWithOneWarning) {
    OSGPUCState plugin;
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    const auto message = packet(175, 2000, 1);
    EXPECT_EQ(plugin.process(metadata, &message->record), 0);
    EXPECT_EQ(plugin.process(metadata, &message->record), 0);
    EXPECT_EQ(plugin.process(metadata, nullptr), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
    const std::string warning = "WARNING: OS gfx cstate has no container: its events are ignored\n";
    EXPECT_EQ(logged(), warning);
}

// ---- TimerResolution ----

std::unique_ptr<DriverMessage> timer(uint16_t id, uint64_t tsc, uint32_t resolution) {
    // The unit depends on the event. For 95, 96 and 98 the value is in 100 ns units, so 10000 is
    // 1.0ms, whereas the value 1 of event 118 is reported as 1.0ms. A 98 with 0 releases the
    // kernel's request.
    return event(kKernelPower, id, tsc, Data().u32(resolution));
}
std::unique_ptr<DriverMessage> request(uint16_t id, uint64_t tsc, uint32_t resolution, uint32_t pid,
                                       const std::u16string& name) {
    // A resolution of 0 releases the process's request. The column is named from the last part of
    // the path and the pid, so "\\Device\\HarddiskVolume3\\app.exe" with pid 42 becomes
    // "app.exe(42)".
    return event(kKernelPower, id, tsc, Data().u32(resolution).u32(pid).counted(name));
}

TEST(TimerResolutionLabelTest, HundredNanosecondUnitsAsMilliseconds) {
    // The value is divided by 10000 and shown with one decimal: 156250 is 15.625 ms and shows as
    // 15.6ms. The last check takes the largest 32-bit value through the same path to show that
    // nothing wraps.
    EXPECT_EQ(TimerResolution::label(156250), "15.6ms");
    EXPECT_EQ(TimerResolution::label(10000), "1.0ms");
    EXPECT_EQ(TimerResolution::label(5000), "0.5ms");
    EXPECT_EQ(TimerResolution::label(0xFFFFFFFF), "429496.7ms");
}

TEST_F(DeviceStatesTest, TimerResolutionsGrantedAndRequested) {
    struct Case {
        const char* name;
        // Functions that make the messages, not the messages: those are held by unique_ptr, which
        // cannot be copied out of the initializer list that fills the cases.
        std::vector<std::function<std::unique_ptr<DriverMessage>()>> events;
        std::vector<std::string> pushed;
    };
    // The lambdas below capture this by reference, so it must be declared before the cases and
    // outlive them.
    const std::u16string app = u"\\Device\\HarddiskVolume3\\app.exe";
    // Pushes without an entity belong to the granted resolution, those with one to the requests.
    // The 96 at tick 5 lies before the run and sets what holds from its start; where it is
    // missing, the granted side reads Unknown. A replaced request is pushed up to its replacement:
    // 1.0ms from 2000 to 4000, then 0.5ms to the stop. In the last case a name of 50 units with
    // two present is skipped, and the lone surrogate turns into the UTF-8 bytes of U+FFFD.
    const std::vector<Case> cases = {
        {"initial, change and end",
         {[] { return timer(96, 5, 156250); }, [] { return timer(95, 3000, 10000); }},
         {"3000 =15.6ms", "11000 =1.0ms"}},
        {"a second 96 changes nothing",
         {[] { return timer(96, 5, 156250); }, [] { return timer(96, 6, 5000); }},
         {"11000 =15.6ms"}},
        // Before any 96 (a recording that begins during a sleep has none) the resolution is
        // unknown from the start.
        {"95 before 96", {[] { return timer(95, 3000, 10000); }}, {"3000 =Unknown", "11000 =1.0ms"}},
        {"no 96 at all",
         {[] { return timer(98, 3000, 5000); }},
         {"3000 =Unknown", "11000 =0.5ms", "11000 <KERNEL>=0.5ms"}},
        {"an override ends in the resolution before it, unknown without a 96",
         {[] { return timer(118, 3000, 1); }, [] { return event(kKernelPower, 119, 4000, Data()); }},
         {"3000 =Unknown", "4000 =1.0ms", "11000 =Unknown"}},
        {"kernel request restores the resolution before it",
         {[] { return timer(96, 5, 156250); }, [] { return timer(98, 3000, 5000); },
          [] { return timer(98, 5000, 0); }},
         {"3000 =15.6ms", "5000 =0.5ms", "5000 <KERNEL>=0.5ms", "11000 =15.6ms"}},
        {"override",
         {[] { return timer(96, 5, 156250); }, [] { return timer(118, 3000, 1); },
          [] { return event(kKernelPower, 119, 4000, Data()); }},
         {"3000 =15.6ms", "4000 =1.0ms", "11000 =15.6ms"}},
        {"process request and release",
         {[&] { return request(63, 2000, 10000, 42, app); }, [&] { return request(63, 6000, 0, 42, app); }},
         {"6000 app.exe(42)=1.0ms", "11000 =Unknown"}},
        // The request it replaces is reported; open requests end with their own resolution.
        {"replaced request, open at the end",
         {[&] { return request(63, 2000, 10000, 42, app); }, [&] { return request(63, 4000, 5000, 42, app); }},
         {"4000 app.exe(42)=1.0ms", "11000 =Unknown", "11000 app.exe(42)=0.5ms"}},
        {"request not later than the open one is ignored",
         {[&] { return request(63, 2000, 10000, 42, app); }, [&] { return request(63, 2000, 5000, 42, app); }},
         {"11000 =Unknown", "11000 app.exe(42)=1.0ms"}},
        {"the platform's own provider is ignored",
         {[] { return timer(96, 5, 156250); }, [] { return event(kPdc, 95, 3000, Data().u32(10000)); }},
         {"11000 =15.6ms"}},
        // A name past the event's data and a lone surrogate.
        {"cut and odd names",
         {[] { return event(kKernelPower, 63, 2000, Data().u32(10000).u32(7).u16(50).units(u"ab")); },
          [] { return request(63, 2000, 10000, 8, std::u16string(u"x") + char16_t(0xD800)); },
          [] { return request(63, 3000, 0, 8, std::u16string(u"x") + char16_t(0xD800)); }},
         {"3000 x\xEF\xBF\xBD(8)=1.0ms", "11000 =Unknown"}},
    };
    for (const Case& c : cases) {
        stream.clear();
        TimerResolution plugin;
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        for (const auto& make : c.events) {
            const auto message = make();
            EXPECT_EQ(plugin.process(metadata, &message->record), 0) << c.name;
        }
        // This plug-in needs no null record: finishing pushes the granted resolution first and
        // then the requests still open, which is the order the expected lists rely on.
        EXPECT_EQ(plugin.finalizeReports(), 0);
        EXPECT_EQ(pushes(), c.pushed) << c.name;
    }
    // The one request cut short is said once at the default verbosity.
    EXPECT_EQ(environment->errors().text(),
              "WARNING: timer resolution metric plugin skipped 1 resolution requests that were cut short or "
              "malformed; they are missing from its requested resolution table.\n");
}

// Kernel requests just after sleeps (1000 to 2000, 4000 to 4500): the resolution granted
// before each holds but for the sleep, which the container gives to "Unknown"; the release of
// a request seen keeps its resolution, that of a request not seen (made in a sleep) has none.
TEST_F(DeviceStatesTest, AfterASleepTheGrantedResolutionHoldsButForTheSleep) {
    environment->env().addSystemStateEvent(1000, 4);
    environment->env().addSystemStateEvent(2000, 1);
    environment->env().addSystemStateEvent(4000, 4);
    environment->env().addSystemStateEvent(4500, 1);
    const struct {
        const char* name;
        // Decides what the release at 5000 finds. With the request from 3000 known, <KERNEL> held
        // 0.5ms and the granted side falls back to 15.6ms. Without it there is no resolution to
        // give, so <KERNEL> is pushed as Unknown while the granted 15.6ms runs on through 5000.
        bool requestSeen;
        std::vector<std::string> pushed;
    } cases[] = {
        {"the request seen", true, {"3000 =15.6ms", "5000 =0.5ms", "5000 <KERNEL>=0.5ms", "11000 =15.6ms"}},
        {"the request made in a sleep", false, {"5000 =15.6ms", "5000 <KERNEL>=Unknown", "11000 =15.6ms"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        TimerResolution plugin;
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        const auto initial = timer(96, 5, 156250);
        plugin.process(metadata, &initial->record);
        if (c.requestSeen) {
            const auto kernel = timer(98, 3000, 5000);
            // As for the other plug-ins, the reset comes first and the event of the same tick is
            // then processed as usual; it is this event that carries the request.
            EXPECT_EQ(plugin.reset(static_cast<Plugin::ResetReason>(0), 3000, metadata), 0);
            plugin.process(metadata, &kernel->record);
        }
        const auto release = timer(98, 5000, 0);
        EXPECT_EQ(plugin.reset(static_cast<Plugin::ResetReason>(0), 5000, metadata), 0);
        plugin.process(metadata, &release->record);
        plugin.finalizeReports();
        EXPECT_EQ(pushes(), c.pushed);
        // Of the 10000 ticks, the 1500 the machine slept.
        const pwr::test::RecordedTable& granted = stream.table("Timer Resolution (OS) Summary: Residency (Percentage)");
        EXPECT_EQ(granted.cell("Unknown", " Residency (%)"), "15.00") << stream.render();
    }
}

// A slice of a result (from 1000): a request made before it and released in it was held from
// the slice's start on; the release of a request never seen (made before the recording, or in
// a sleep) is no request, in a slice as in the whole run.
TEST_F(DeviceStatesTest, InASliceOnlyARequestSeenIsHeld) {
    // Just the flag changes; the run still goes from 1000 to 11000. It tells the plug-in that
    // events before 1000 may belong to requests that are still held.
    metadata.sliceStartsLater = true;
    const std::u16string app = u"\\Device\\HarddiskVolume3\\app.exe";
    const struct {
        const char* name;
        bool requestSeen;
        std::vector<std::string> pushed;
    } cases[] = {
        {"the request made before the slice", true, {"6000 app.exe(42)=1.0ms", "11000 =15.6ms"}},
        {"a release without its request", false, {"11000 =15.6ms"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        TimerResolution plugin;
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        const auto initial = timer(96, 5, 156250);
        plugin.process(metadata, &initial->record);
        if (c.requestSeen) {
            // Made at 500, before the start, so nothing is pushed for it yet. The plug-in has to
            // remember it, or the release at 6000 would look like one without a request and the
            // column would be missing.
            const auto made = request(63, 500, 10000, 42, app);
            plugin.process(metadata, &made->record);
        }
        const auto release = request(63, 6000, 0, 42, app);
        plugin.process(metadata, &release->record);
        plugin.finalizeReports();
        EXPECT_EQ(pushes(), c.pushed);
        if (c.requestSeen) {
            const pwr::test::RecordedTable& requested =
                stream.table("Timer Resolution Requests (OS) Summary: Residency (Percentage and Time)");
            // From the slice's start (1000) to the release, not from the request (500).
            EXPECT_EQ(requested.cell("1.0ms", "app.exe(42) Residency (msec)"), "5.00") << stream.render();
        }
    }
    metadata.sliceStartsLater = false;
}

// ---- ACPIDstate ----

uint64_t key(int n) {
    // Keys look like kernel addresses, and the reports show their low part: key(1) is
    // 0xFFFFC00000001000 and appears as "0x1000". The 12-bit shift keeps the keys of different n
    // apart and easy to tell in the expected lists.
    return 0xFFFFC00000000000ull | static_cast<uint64_t>(n) << 12;
}
std::unique_ptr<DriverMessage> rundown(uint64_t tsc, int n, uint8_t state, const std::u16string& path) {
    // Gives the state a device has when the recording begins, 0 to 3 for D0 to D3. The part of the
    // path before the first backslash decides whether the filter keeps the device: PCI stays, HID
    // and ROOT are left out.
    return event(kKernelPower, 136, tsc, Data().u64(key(n)).u8(state).counted(path).counted(u"device"));
}
std::unique_ptr<DriverMessage> irpStart(uint64_t tsc, uint64_t irp, int n, uint8_t state, uint32_t kind = 2) {
    // The one event of a request that names both the request and its device. Later events carry
    // just the irp number, so the plug-in must keep the pair from here on. Kind 2 is the kind it
    // acts on; a case below shows 0 and 1 ignored.
    return event(kKernelPower, 7, tsc, Data().u64(irp).u32(kind).u8(0).u64(key(n)).counted(u"").u8(state));
}
std::unique_ptr<DriverMessage> irpEvent(uint16_t id, uint64_t tsc, uint64_t irp) {
    return event(kKernelPower, id, tsc, Data().u64(irp));
}
std::unique_ptr<DriverMessage> dispatch(uint64_t tsc, uint64_t irp, const std::u16string& driver) {
    // Here the driver name ends with a zero unit, whereas the other events put a count in front.
    // Without the u16(0) the event counts as cut short.
    return event(kKernelPower, 20, tsc, Data().u64(irp).u64(0).units(driver).u16(0));
}
std::unique_ptr<DriverMessage> method(uint64_t tsc, const std::u16string& path, uint16_t flag = 1) {
    // Names a firmware method but neither a request nor a device. The link has to come from its
    // place in time, between a request's entry into the ACPI driver (20) and its return (21). With
    // flag 0 the call has no effect on the state.
    return event(kKernelAcpi, 7, tsc, Data().counted(path).u16(flag));
}
std::unique_ptr<DriverMessage> componentCount(uint64_t tsc, int n, uint32_t count) {
    return event(kKernelPower, 304, tsc, Data().u64(key(n)).zeros(8).u8(0).zeros(4).counted(u"").u32(count));
}
std::unique_ptr<DriverMessage> componentRundown(uint64_t tsc, int n, uint32_t index, uint32_t fState) {
    // Has one more field between the index and the state than fState() has, so the two layouts
    // cannot share a helper.
    return event(kKernelPower, 311, tsc, Data().u64(key(n)).u32(index).u32(0).u32(fState));
}
std::unique_ptr<DriverMessage> fState(uint64_t tsc, int n, uint32_t index, uint32_t state) {
    return event(kKernelPower, 313, tsc, Data().u64(key(n)).u32(index).u32(state));
}

// The power-off sequence of device n: its request for state, the request inside the ACPI
// driver, the method, the return and the completion, one tick apart from tsc.
std::vector<std::unique_ptr<DriverMessage>> powerSequence(uint64_t tsc, uint64_t irp, int n, uint8_t state,
                                                          const std::u16string& methodPath) {
    std::vector<std::unique_ptr<DriverMessage>> out;
    out.push_back(irpStart(tsc, irp, n, state));
    out.push_back(dispatch(tsc + 1, irp, u"\\Driver\\ACPI"));
    // Must stay between the dispatch and the return. Outside them no request would be inside the
    // ACPI driver, and the method could not be tied to device n.
    out.push_back(method(tsc + 2, methodPath));
    out.push_back(irpEvent(21, tsc + 3, irp));
    out.push_back(irpEvent(8, tsc + 4, irp));
    return out;
}

class DeviceDStateTest : public DeviceStatesTest {
  protected:
    // Call start(), then give() as often as needed, then end(). A failed ASSERT in here leaves
    // just this function, not the test that called it, so the test goes on after it. Tests that
    // must set options or metadata before initReports() do not use it.
    void start() {
        m_plugin.beginRun(pwr::RunPhase::kPostProcessing);
        ASSERT_EQ(m_plugin.initReports(stream.stream(), metadata), 0);
    }
    void give(const std::unique_ptr<DriverMessage>& message) { m_plugin.process(metadata, &message->record); }
    void give(const std::vector<std::unique_ptr<DriverMessage>>& messages) { feed(m_plugin, messages); }
    void end() {
        EXPECT_EQ(m_plugin.process(metadata, nullptr), 0);
        EXPECT_EQ(m_plugin.finalizeReports(), 0);
    }
    ACPIDstate m_plugin;
};

TEST_F(DeviceDStateTest, PowerResourceOffMakesD3ColdAndOnBringsD0) {
    start();
    give(rundown(1000, 1, 0, u"PCI\\VEN_1"));
    // The last part of the method path says what happens and the rest is the power resource.
    // "_OFF" here and "_ON" below therefore meet under the same name, "\\_SB.PCI0.USBR".
    give(powerSequence(2000, 0x100, 1, 3, u"\\_SB.PCI0.USBR._OFF"));
    give(powerSequence(6000, 0x200, 1, 0, u"\\_SB.PCI0.USBR._ON"));
    end();
    // The state changes when a request starts, not when it completes. D0 ends at 2000, the _OFF at
    // 2002 turns D3Hot into D3Cold, and the completion at 2004 pushes once more without a change.
    // On the way back D3Cold ends at 6000 and D0 is pushed at 6002, 6004 and the stop.
    EXPECT_EQ(pushes(), (std::vector<std::string>{"2000 0x1000=D0", "2002 0x1000=D3Hot", "2004 0x1000=D3Cold",
                                                  "6000 0x1000=D3Cold", "6002 0x1000=D0", "6004 0x1000=D0",
                                                  "11000 0x1000=D0"}));
    // Linked once, though two methods found its requests.
    EXPECT_EQ(m_plugin.powerResourceDevices().at(u"\\_SB.PCI0.USBR"), (std::vector<uint64_t>{key(1)}));
}

TEST_F(DeviceDStateTest, DeviceEventCases) {
    struct Case {
        const char* name;
        // A function for the same reason as in the timer cases: the events cannot be copied into
        // the table, so each case builds its own when it runs.
        std::function<std::vector<std::unique_ptr<DriverMessage>>()> events;
        std::vector<std::string> pushed;
        bool noFilter = false;
    };
    const std::vector<Case> cases = {
        {"D3 never known hot or cold: D3Hot while running, D3Unknown at the end",
         [] {
             std::vector<std::unique_ptr<DriverMessage>> v;
             v.push_back(rundown(1000, 1, 3, u"PCI\\X"));
             v.push_back(irpStart(3000, 0x1, 1, 3));
             return v;
         },
         {"3000 0x1000=D3Hot", "11000 0x1000=D3Unknown"}},
        {"second rundown ignored, mismatch keeps the state",
         [] {
             std::vector<std::unique_ptr<DriverMessage>> v;
             v.push_back(rundown(1000, 1, 0, u"PCI\\X"));
             // The first rundown of a device wins. If this one were taken, the whole run would be
             // pushed as D3 and not as D0.
             v.push_back(rundown(1001, 1, 3, u"PCI\\X"));
             return v;
         },
         {"11000 0x1000=D0"}},
        {"completion without start ignored; for a device never run down removes the request",
         [] {
             std::vector<std::unique_ptr<DriverMessage>> v;
             v.push_back(irpEvent(8, 2000, 0x5));
             v.push_back(irpStart(2100, 0x6, 2, 3));
             v.push_back(irpEvent(8, 2200, 0x6));
             v.push_back(rundown(2300, 2, 0, u"PCI\\X"));
             // The completion at 2200 has already removed request 0x6, although its device was not
             // known then. If it were still kept, this second completion would find it and put the
             // device, by now run down as D0, into D3.
             v.push_back(irpEvent(8, 2400, 0x6));
             return v;
         },
         {"11000 0x2000=D0"}},
        {"request kinds 0 and 1 with 3 ignored",
         [] {
             std::vector<std::unique_ptr<DriverMessage>> v;
             v.push_back(rundown(1000, 1, 0, u"PCI\\X"));
             v.push_back(irpStart(2000, 0x1, 1, 3, 0));
             // Written out by hand because irpStart() puts 0 into the byte after the kind, and
             // this case needs a 3 there.
             v.push_back(event(kKernelPower, 7, 2100,
                               Data().u64(0x2).u32(1).u8(3).u64(key(1)).counted(u"").u8(3)));
             return v;
         },
         {"11000 0x1000=D0"}},
        {"other enumerators only without the filter",
         [] {
             std::vector<std::unique_ptr<DriverMessage>> v;
             v.push_back(rundown(1000, 4, 0, u"HID\\VID_1"));
             return v;
         },
         {"11000 0x4000=D0"},
         true},
        {"other enumerators filtered", [] {
             std::vector<std::unique_ptr<DriverMessage>> v;
             v.push_back(rundown(1000, 4, 0, u"HID\\VID_1"));
             return v;
         }, {}},
        {"method without _ON or _OFF, or with flag 0, changes nothing",
         [] {
             std::vector<std::unique_ptr<DriverMessage>> v;
             v.push_back(rundown(1000, 1, 0, u"PCI\\X"));
             v.push_back(irpStart(2000, 0x1, 1, 3));
             v.push_back(dispatch(2001, 0x1, u"\\Driver\\ACPI"));
             v.push_back(method(2002, u"\\_SB.PR00._STA"));
             // The dispatch above has tied the driver to this request, so it is the flag alone
             // that keeps this _OFF from making the device D3Cold. The _STA before it fails on its
             // name.
             v.push_back(method(2003, u"\\_SB.PR00._OFF", 0));
             return v;
         },
         {"2000 0x1000=D0", "11000 0x1000=D3Hot"}},
        {"another driver's request links nothing",
         [] {
             std::vector<std::unique_ptr<DriverMessage>> v;
             v.push_back(rundown(1000, 1, 0, u"PCI\\X"));
             v.push_back(irpStart(2000, 0x1, 1, 3));
             // The driver name must match as a whole. A comparison by prefix would accept this
             // one, and the _OFF that follows would make the state D3Cold.
             v.push_back(dispatch(2001, 0x1, u"\\Driver\\ACPIX"));
             v.push_back(method(2002, u"\\_SB.PR00._OFF"));
             return v;
         },
         {"2000 0x1000=D0", "11000 0x1000=D3Hot"}},
        {"F-states of a two-component device",
         [] {
             std::vector<std::unique_ptr<DriverMessage>> v;
             v.push_back(rundown(1000, 3, 0, u"PCI\\X"));
             v.push_back(componentCount(1000, 3, 2));
             v.push_back(componentRundown(1000, 3, 0, 0));
             v.push_back(componentRundown(1000, 3, 1, 0));
             // A second rundown of the same component is ignored like that of a device: Component1
             // is still F0 until the change at 4000.
             v.push_back(componentRundown(1000, 3, 1, 1));
             v.push_back(fState(4000, 3, 1, 1));
             return v;
         },
         {"4000 Component1 (0x3000)=F0", "11000 0x3000=D0", "11000 Component0 (0x3000)=F0",
          "11000 Component1 (0x3000)=F1"}},
        {"F-state of a one-component device ignored; F3 from a rundown is reported",
         [] {
             std::vector<std::unique_ptr<DriverMessage>> v;
             v.push_back(rundown(1000, 3, 0, u"PCI\\X"));
             v.push_back(componentCount(1000, 3, 1));
             v.push_back(componentRundown(1000, 3, 0, 3));
             v.push_back(fState(4000, 3, 0, 1));
             // A later count does not replace the first one. Otherwise a Component1 would appear,
             // and the device would count as one with several components.
             v.push_back(componentCount(4500, 3, 2));
             return v;
         },
         {"11000 0x3000=D0", "11000 Component0 (0x3000)=F3"}},
    };
    for (const Case& c : cases) {
        stream.clear();
        ACPIDstate plugin;
        if (c.noFilter) {
            // The option has to arrive before the run begins and the reports are set up, which is
            // why the cases use a plug-in of their own and not m_plugin with start().
            plugin.handleBroadcastOption("no-device-filter");
        }
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        feed(plugin, c.events());
        EXPECT_EQ(plugin.process(metadata, nullptr), 0);
        EXPECT_EQ(plugin.finalizeReports(), 0);
        EXPECT_EQ(pushes(), c.pushed) << c.name;
    }
}

TEST_F(DeviceDStateTest, ResetOfReasonOneUpdatesWithoutPushing) {
    start();
    give(rundown(1000, 1, 0, u"PCI\\X"));
    // Without the reset, the request at 3000 would push the D0 that ends there. After it the
    // request still sets D3Hot, but the time up to 3000 is left unreported, and a single push
    // remains.
    EXPECT_EQ(m_plugin.reset(static_cast<Plugin::ResetReason>(1), 3000, metadata), 0);
    give(irpStart(3000, 0x1, 1, 3));
    end();
    EXPECT_EQ(pushes(), (std::vector<std::string>{"11000 0x1000=D3Hot"}));
}

TEST_F(DeviceDStateTest, WithoutADeviceRundownItSaysThatNoStateIsKnown) {
    // A recording that begins during a sleep has no rundown, and a slice of a result that
    // starts later leaves it out: the requests that follow name devices it cannot tell. That,
    // not the sleep or the slice, is why there is no table; it is the feature's reason, said on
    // the feature's line (not here).
    const struct {
        const char* name;
        bool rundown;
        bool sliceStartsLater;
        const char* reason;  // none with the rundown
    } cases[] = {
        {"with its rundown", true, false, nullptr},
        {"in a slice with its rundown", true, true, nullptr},
        {"without", false, false,
         "no device rundown was recorded, so no device's power state is known and there is no D-state table"},
        {"in a slice that starts later", false, true,
         "its device rundown, recorded when the collection began, lies outside the result slice, so no device's "
         "power state is known and there is no D-state table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment->errors().clear();
        metadata.sliceStartsLater = c.sliceStartsLater;
        // The same plug-in runs all four cases, so beginRun() must forget the devices of the run
        // before. If it kept them, the last two cases would still know device 1 and give no
        // reason.
        start();
        if (c.rundown) {
            give(rundown(1000, 1, 0, u"PCI\\X"));
        }
        give(irpStart(3000, 0x1, 1, 3));
        end();
        const std::map<std::string, std::string> expected =
            c.reason == nullptr ? std::map<std::string, std::string>{}
                                : std::map<std::string, std::string>{{"acpi-dstate", c.reason}};
        EXPECT_EQ(m_plugin.getNoTableReasons(), expected);
        // The reason is handed out by getNoTableReasons() and must not be printed as well, or the
        // user would read it twice.
        EXPECT_EQ(environment->errors().text().find("rundown"), std::string::npos) << environment->errors().text();
    }
    metadata.sliceStartsLater = false;
}

TEST_F(DeviceDStateTest, SleepWalksPushCurrentThenUnknown) {
    // Device 2 is one the filter leaves out of the report: the walks leave it out too.
    environment->env().addSystemStateEvent(4000, 4);
    // The sleep is told in two ways, and both are needed: the environment holds its times, while
    // the events 42 and 37 below make the plug-in walk its devices and push at those ticks.
    environment->env().addSystemStateEvent(6000, 1);
    start();
    give(rundown(1000, 1, 0, u"PCI\\X"));
    give(rundown(1000, 2, 0, u"ROOT\\X"));
    // No payload is given, since the walk needs just the id and the tick. The sleep plug-in, by
    // contrast, reads a target state from the same event.
    give(event(kKernelPower, 42, 4000, Data()));
    give(event(kKernelPower, 37, 6000, Data()));
    end();
    EXPECT_EQ(pushes(), (std::vector<std::string>{"4000 0x1000=D0", "6000 0x1000=Unknown", "11000 0x1000=D0"}));
}

TEST_F(DeviceDStateTest, ASleepThatLastsPastTheStopIsUnknownUpToIt) {
    // No resume is added and no 37 is given, so the sleep is still open at the stop. The closing
    // push must then be Unknown from 4000 to 11000, not the D0 the device had before.
    environment->env().addSystemStateEvent(4000, 4);
    start();
    give(rundown(1000, 1, 0, u"PCI\\X"));
    give(event(kKernelPower, 42, 4000, Data()));
    end();
    EXPECT_EQ(pushes(), (std::vector<std::string>{"4000 0x1000=D0", "11000 0x1000=Unknown"}));
}

TEST_F(DeviceDStateTest, RundownLabelsDevicesWithTheirClass) {
    pwr::MetricMetadata classes(1, 0);
    // The keys are device ids and the values their classes. The path from a rundown is upper-cased
    // for the search, so an id must be stored in upper case to be found; the path
    // "pci\\ven_1ab2&dev_9a13" below finds this one.
    classes.addValue("PCI\\VEN_1AB2&DEV_9A13", "USB");
    classes.addValue("root\\lower", "Media");
    m_plugin.beginRun(pwr::RunPhase::kPostProcessing);
    // The classes have to be there before the first rundown, because that is where a device gets
    // its class. This step lies between beginRun() and initReports(), so start() cannot be used.
    ASSERT_EQ(m_plugin.processMetadata(&classes), 0);
    ASSERT_EQ(m_plugin.initReports(stream.stream(), metadata), 0);
    give(rundown(1000, 1, 0, u"pci\\ven_1ab2&dev_9a13"));
    give(rundown(1000, 2, 0, u"root\\lower"));
    EXPECT_EQ(m_plugin.devices().at(key(1)).m_deviceClass, "USB");
    EXPECT_EQ(m_plugin.devices().at(key(1)).m_deviceId, "pci\\ven_1ab2&dev_9a13");
    // The upper-cased path never finds an id with lower-case letters.
    EXPECT_EQ(m_plugin.devices().at(key(2)).m_deviceClass, "");
    // Differs from the record above in its second number, 3 instead of 0, and is refused with 1
    // for that.
    pwr::MetricMetadata wrongMetric(1, 3);
    EXPECT_EQ(m_plugin.processMetadata(&wrongMetric), 1);
}

TEST_F(DeviceDStateTest, CutShortEventsAreSkipped) {
    start();
    // Each event breaks off at another place: a name of 40 units with three present, a request
    // that ends before its device, a method path of 9 units with four present, a driver name
    // without its closing zero, and a component rundown without its state. None may create a
    // device or a push.
    give(event(kKernelPower, 136, 1000, Data().u64(key(1)).u8(0).u16(40).units(u"PCI")));
    give(event(kKernelPower, 7, 2000, Data().u64(1).u32(2)));
    give(event(kKernelAcpi, 7, 2000, Data().u16(9).units(u"\\_SB")));
    give(event(kKernelPower, 20, 2000, Data().u64(1).u64(0).units(u"\\Driver\\ACPI")));
    give(event(kKernelPower, 311, 2000, Data().u64(key(3)).u32(0)));
    end();
    EXPECT_TRUE(m_plugin.devices().empty());
    EXPECT_TRUE(pushes().empty());
    // The count is 3 although five events were given, so not each cut event adds to this number. A
    // change in how an event is parsed can alter it.
    EXPECT_EQ(environment->errors().text(),
              "WARNING: acpi dstate metric plugin skipped 3 device power events that were cut short or malformed; "
              "they are missing from its D-state and F-state tables.\n");
    EXPECT_EQ(m_plugin.getNoTableReasons().count("acpi-dstate"), 1u);
}

}  // namespace
