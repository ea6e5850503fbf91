// Replay of session events into records: sample batches, whole records, routes, the
// collection range, rundown records, start values and counted strings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/metadata.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/core/event_log_support.h"
#include "support/test_support.h"

// The tests live in pwr::test rather than importing its names, so that they stay out of the
// other sources compiled in the same batch.
namespace pwr::test {

namespace {

std::unique_ptr<pwr::PVBuffer> oneStore() {
    return std::make_unique<pwr::PVBuffer>(new pwr::PVExtensibleBackingStore(), 1);
}

// "tsc cpu plugin.metric.msg len" per record, separated by "; ".
std::string describe(pwr::PVBuffer& buffer) {
    std::ostringstream out;
    for (const auto& r : pwr::test::drainAll(buffer)) {
        // The casts matter for byte-sized ids, which a stream would otherwise print as characters.
        out << r.tsc << " " << r.cpu << " " << int(r.plugin) << "." << int(r.metric) << "." << int(r.msg)
            << " " << r.payload.size() << "; ";
    }
    return out.str();
}

// Feeds the events to the callback one at a time, in the given order. Each record lives for a
// single call, so a callback that holds an event back for sorting has to keep its own copy.
void replay(void (*callback)(pwr::os::EventRecord*), std::vector<Event> events) {
    for (Event& event : events) {
        pwr::os::EventRecord record = pwr::test::recordOf(event);
        callback(&record);
    }
}

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        pwr::test::putU32(bytes, w);
    }
    return bytes;
}

// A batch of the collection driver's poll on processor 0, sampled at `stamp`.
pwr::test::Event pollBatch(uint32_t stamp) {
    // The event's own timestamp is always 9 here, whatever the stamp. The records are expected at
    // `stamp`, so their time must come from the batch and not from the event header.
    return pwr::test::Event{kCollectionDriverGuid, 7001, 0, 9, 0, sampleBatch(0, stamp, 0, {{1, 1, 1, {7}}})};
}

// Each case replays a few events and describes what came out.
struct Case {
    const char* name;
    // A function rather than a finished string, so that a case changes the shared routes and ids
    // only when its turn comes.
    std::function<std::string()> run;
    std::string expected;
};

std::string hwReplay(std::vector<Event> events) {
    auto buffer = oneStore();
    setHwSessionTarget(buffer.get());
    replay(hwEventCallback, std::move(events));
    // Clearing the target comes before the drain. A batch is judged by the one that follows, and
    // the last has none, yet it too must be in the buffer when describe reads it. It also keeps
    // the global pointer from outliving the buffer.
    setHwSessionTarget(nullptr);
    return describe(*buffer);
}

// A stop of 0 sets no limit: the cases that pass it keep events of any time. The text gives the
// system state events first, then the records, whatever their order in time.
std::string extraReplay(uint64_t stop, std::vector<Event> events) {
    // The state events gather in the environment, so each replay needs a new one to see just its
    // own.
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    auto buffer = oneStore();
    setExtraSessionTarget(buffer.get());
    setExtraStopTimestamp(stop);
    replay(extraEventCallback, std::move(events));
    setExtraSessionTarget(nullptr);
    std::string states;
    for (const auto& [ts, state] : env.env().getSystemStateEvents()) {
        states += "state " + std::to_string(ts) + "=" + std::to_string(state) + "; ";
    }
    return states + describe(*buffer);
}

// Kernel routes of metric 1 for ids 5.1.7, range [100, 200].
std::string osReplay(std::vector<Event> events, std::string* startValues = nullptr) {
    auto buffer = oneStore();
    auto rundown = oneStore();
    // Routes and start values are global and survive a replay, so the ones of the previous case
    // have to go before new routes are added.
    clearKernelReplayState();
    for (const auto& [cls, op] : std::vector<std::pair<pwr::os::Guid, uint8_t>>{{kPowerEventClass, 57},
                                                                                {kPowerEventClass, 58},
                                                                                {kPerfInfoEventClass, 67},
                                                                                {kThreadEventClass, 3}}) {
        // All four routes lead to the same ids, so the expected text tells events apart by time,
        // processor and size.
        addKernelRoute(cls, op, {5, 1, 7});
    }
    setOsSessionTargets(buffer.get(), rundown.get());
    // The start belongs to the range: an event at 100 is kept and one at 99 is not.
    setOsCollectionRange(100, 200);
    replay(osEventCallback, std::move(events));
    setOsSessionTargets(nullptr, nullptr);
    if (startValues != nullptr) {
        // The start values are still readable after the targets are cleared; they last until
        // clearKernelReplayState.
        for (const auto& [ids, values] : threadInitValues()) {
            for (const auto& [key, value] : values) {
                *startValues += key + "=" + value + "; ";
            }
        }
    }
    return "os: " + describe(*buffer) + "rundown: " + describe(*rundown);
}

TEST(EventCallbacks, ReplayTable) {
    const std::vector<Case> cases = {
        {"a 24-byte batch of n = 2 and n = 0 gives two records",
         [] {
             // Time 50 and processor 3 come from the batch, not from the event's 9 and 0. Two
             // values make 8 bytes, and a sample without values still gives a record, of size 0.
             return hwReplay({{kCollectionDriverGuid, 7001, 0, 9, 0,
                               sampleBatch(0, 50, 3, {{1, 2, 3, {10, 11}}, {4, 5, 6, {}}})}});
         },
         "50 3 1.2.3 8; 50 3 4.5.6 0; "},
        {"the batch timestamp is high << 32 | low",
         [] {
             // High word 1 and low word 2 give 4294967296 + 2.
             return hwReplay({{kTraceDriverGuid, 5012, 0, 9, 1, sampleBatch(1, 2, 0, {{1, 1, 1, {7}}})}});
         },
         "4294967298 0 1.1.1 4; "},
        {"a byte count beyond the user data walks only the user data",
         [] {
             // The last argument is the byte count the batch claims, 1000, far more than it holds.
             // The walk must end with the real user data.
             return hwReplay(
                 {{kCollectionDriverGuid, 7002, 0, 9, 0, sampleBatch(0, 5, 0, {{1, 1, 1, {7}}}, 1000)}});
         },
         "5 0 1.1.1 4; "},
        {"a sample running past the user data is dropped",
         [] {
             auto batch = sampleBatch(0, 5, 0, {{1, 1, 1, {7}}, {2, 2, 2, {8, 9}}});
             // Cuts off the last value of the second sample. That sample is dropped whole, not
             // shortened to one value, and the one before it is kept.
             batch.resize(batch.size() - 4);
             return hwReplay({{kCollectionDriverGuid, 7003, 0, 9, 0, batch}});
         },
         "5 0 1.1.1 4; "},
        {"a batch stamped after the batch that follows it, or before the one put before, is the one left out",
         [] {
             const auto batch = [](uint32_t stamp) {
                 return pwr::test::Event{kCollectionDriverGuid, 7001, 0, 9, 0,
                                         sampleBatch(0, stamp, 0, {{1, 1, 1, {7}}})};
             };
             // 50 is followed by 20, which still fits after 10, so 50 is left out. 5 lies before
             // 10, which is already put, so 5 is the wrong one and 20 stays. 30 then follows in
             // order.
             return hwReplay({batch(10), batch(50), batch(20), batch(5), batch(30)});
         },
         "10 0 1.1.1 4; 20 0 1.1.1 4; 30 0 1.1.1 4; "},
        {"events 7008 and 5005 give nothing",
         [] {
             // The first event carries a well-formed batch, so it is the event id that rules it
             // out, not its contents.
             return hwReplay({{kCollectionDriverGuid, 7008, 0, 9, 0, sampleBatch(0, 5, 0, {{1, 1, 1, {7}}})},
                              {kTraceDriverGuid, 5005, 0, 9, 0, {1, 2, 3}}});
         },
         ""},
        {"a trace-driver event 5006 is one whole record with the PVTRACE ids",
         [] {
             setTraceDriverRecordIds(9, 4);
             // A whole record is the 112-byte event record followed by the user data, so 3 bytes
             // give 115. The other whole-record cases add up the same way. Time and processor come
             // from the event header here.
             const std::string out = hwReplay({{kTraceDriverGuid, 5006, 0, 77, 2, {1, 2, 3}}});
             setTraceDriverRecordIds(0, 0);
             return out;
         },
         "77 2 9.4.0 115; "},
        // The trace driver stamps an event at its planned instant; a poll's batch is stamped when
        // it was sampled and written when the poll ends. Each is in order within its own stream:
        // the records come out in time order, and no batch is taken for a damaged stamp.
        {"a batch written after an event stamped later than it comes before the event",
         [] {
             setTraceDriverRecordIds(9, 4);
             // The event at 300 arrives before the batch stamped 250 but must come out after it,
             // so records are held back until nothing earlier can follow.
             const std::string out = hwReplay({pollBatch(100), {kTraceDriverGuid, 5006, 0, 300, 0, {1, 2, 3}},
                                               pollBatch(250), pollBatch(400)});
             setTraceDriverRecordIds(0, 0);
             return out;
         },
         "100 0 1.1.1 4; 250 0 1.1.1 4; 300 0 9.4.0 115; 400 0 1.1.1 4; "},
        {"a batch written before an event stamped earlier than it is kept",
         [] {
             setTraceDriverRecordIds(9, 4);
             // 350 is followed by an event at 300, which would condemn it if the two were one
             // stream; only a later batch of the poll may do that.
             const std::string out = hwReplay({pollBatch(100), pollBatch(350),
                                               {kTraceDriverGuid, 5008, 0, 300, 0, {1, 2, 3}}, pollBatch(400)});
             setTraceDriverRecordIds(0, 0);
             return out;
         },
         "100 0 1.1.1 4; 300 0 9.4.0 115; 350 0 1.1.1 4; 400 0 1.1.1 4; "},
        {"a batch of the trace driver is judged against its own batches, not the poll's",
         [] {
             // Judged in one stream, 300 would be left out, because 250 follows it and still fits
             // after 100.
             return hwReplay({pollBatch(100),
                              {kTraceDriverGuid, 5012, 0, 300, 0, sampleBatch(0, 300, 0, {{2, 2, 2, {8}}})},
                              pollBatch(250), pollBatch(400)});
         },
         "100 0 1.1.1 4; 250 0 1.1.1 4; 300 0 2.2.2 4; 400 0 1.1.1 4; "},
        {"an extra event after the stop gives nothing, not even a state event",
         [] {
             // With a route in place the event would give a record, so its time, 101 against a
             // stop of 100, is what keeps it out.
             addExtraRoute(kKernelPowerProviderGuid, 42, {1, 2, 3});
             const std::string out = extraReplay(100, {{kKernelPowerProviderGuid, 42, 0, 101, 0, u32s({4})}});
             // Routes are global; one left behind would add records to the cases that follow.
             clearExtraRoutes();
             return out;
         },
         ""},
        {"37 before any 42 adds no state event; after one it adds state 1",
         [] {
             // The payload of event 42 is the state it adds, here 4. No route is set, so states
             // are the whole output.
             return extraReplay(0, {{kKernelPowerProviderGuid, 37, 0, 10, 0, {}},
                                    {kKernelPowerProviderGuid, 42, 0, 20, 0, u32s({4})},
                                    {kKernelPowerProviderGuid, 37, 0, 30, 0, {}}});
         },
         "state 20=4; state 30=1; "},
        {"two routes give two records in route order",
         [] {
             addExtraRoute(kKernelPowerProviderGuid, 5, {1, 2, 3});
             addExtraRoute(kKernelPowerProviderGuid, 5, {4, 5, 6});
             const std::string out = extraReplay(0, {{kKernelPowerProviderGuid, 5, 0, 10, 1, {9}}});
             clearExtraRoutes();
             return out;
         },
         "10 1 1.2.3 113; 10 1 4.5.6 113; "},
        {"Thread opcode 3 lands in the rundown buffer with the first timestamp, even after the stop",
         [] {
             // Opcode 99 has no route and gives no record, yet its time, 40, is the first one
             // seen. The Thread event at 500 is then stamped 40 instead of its own time, and keeps
             // its processor 1.
             return osReplay(
                 {{kPerfInfoEventClass, 0, 99, 40, 0, {}}, {kThreadEventClass, 0, 3, 500, 1, {1, 2}}});
         },
         "os: rundown: 40 1 5.1.7 114; "},
        {"PerfInfo 67 before the start gives nothing; in range it gives a record",
         [] {
             return osReplay(
                 {{kPerfInfoEventClass, 0, 67, 99, 0, {}}, {kPerfInfoEventClass, 0, 67, 100, 0, {}}});
         },
         "os: 100 0 5.1.7 112; rundown: "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.name;
    }
}

TEST(EventCallbacks, FirstIdleEventOfACpuGivesItsStartValue) {
    std::string values;
    // On processor 2 the first idle event is opcode 58 with payload 2, which gives 3, one more
    // than the payload; the later 57 changes nothing. On processor 3 the first is opcode 57, which
    // gives 0.
    osReplay({{kPowerEventClass, 0, 58, 150, 2, u32s({2})},
              {kPowerEventClass, 0, 57, 160, 2, {}},
              {kPowerEventClass, 0, 57, 50, 1, {}},  // before the start: no start value
              {kPowerEventClass, 0, 57, 170, 3, {}}},
             &values);
    EXPECT_EQ(values, "THREAD-INIT-CSTATE:2=3; THREAD-INIT-CSTATE:3=0; ");
}

TEST(EventCallbacks, ABatchWithoutBufferWarnsAndDropsIt) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // Leaves the callback without a buffer, as when no read is under way; it must warn and return
    // instead of using the null pointer.
    setHwSessionTarget(nullptr);
    replay(hwEventCallback, {{kCollectionDriverGuid, 7001, 0, 9, 0, sampleBatch(0, 5, 0, {{1, 1, 1, {7}}})}});
    EXPECT_NE(env.debug().text().find(
                  "WARNING: ERROR Processing events in hw session since buffer is not allocated."),
              std::string::npos);
}

TEST(EventCallbacks, RoutesAreBuiltAfreshForEachRead) {
    pwr::CollectorMetadata etw("ETW");
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"PluginID", "5"}, {"MetricID", "2"}, {"MsgID", "3"}, {"ProviderName", "NT Kernel Logger"}}) {
        etw.addValue(key, value);
    }
    pwr::CollectorMetadata extra("ETW");
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"PluginID", "1"},
                                                          {"MetricID", "1"},
                                                          {"MsgID", "1"},
                                                          {"ProviderName", "Microsoft-Windows-Kernel-Power"},
                                                          {"ProviderEventID", "42"},
                                                          {"ProviderEventID", "37"}}) {
        extra.addValue(key, value);
    }
    // Both builders get the same list and pick their records by provider name: the kernel logger's
    // for one, the other provider's for the other.
    const std::vector<pwr::Metadata*> list = {&etw, &extra};
    // The second pass must give the same counts. Builders that added to the old routes would reach
    // 6 and 4, and every event would then give its records twice.
    for (int read = 0; read < 2; ++read) {
        buildKernelRoutes(list);
        buildExtraRoutes(list);
        EXPECT_EQ(kernelRouteCount(), 3u) << "read " << read;  // metric 2: opcodes 51, 57, 58
        // One ETW record with two event ids makes two routes, one for each id.
        EXPECT_EQ(extraRouteCount(), 2u) << "read " << read;
    }
    clearExtraRoutes();
    clearKernelReplayState();
}

TEST(EventCallbacks, ReadCountedWString) {
    // The first word counts the characters that follow, with no terminator; the 7 stands for
    // whatever comes next in the data.
    const uint16_t words[] = {3, 'a', 'b', 'c', 7};
    std::u16string text;
    const uint16_t* after = readCountedWString(words, text);
    EXPECT_EQ(text, u"abc");
    // One count word and three characters were consumed, so the result points at the next field
    // and reads can be chained.
    EXPECT_EQ(after, words + 4);
    EXPECT_EQ(*after, 7);
    // Bounded: a count past the end is refused.
    std::u16string bounded;
    EXPECT_EQ(readCountedWString(words, words + 5, bounded), words + 4);
    EXPECT_EQ(bounded, u"abc");
    // With the end at words + 3 there is room for two of the three characters. The null result
    // means the string was refused, so callers must check it before reading on.
    EXPECT_EQ(readCountedWString(words, words + 3, bounded), nullptr);
}

}  // namespace

}  // namespace pwr::test
