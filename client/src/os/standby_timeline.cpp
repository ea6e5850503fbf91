/*
 * Turns the timeline of a connected standby from JSON into timed steps and plays them.
 * readStandbyTimeline checks the model's entries, whose times are relative to the entry or the
 * wake; planStandbyTimeline turns these into performance-counter instants and sorts them;
 * playStandbyTimeline sleeps until each instant and carries the step out. Event steps are written
 * to the trace directly, while the others go to the registered player. The player and its context
 * are shared under one lock, and the instant of the playing step is kept per thread.
 */
#include "os/standby_timeline.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "os/clock.h"
#include "os/connected_standby_model.h"
#include "os/os_activity_model.h"
#include "os/trace_provider_control.h"

namespace pwr::os {

namespace {

std::mutex g_playerLock;
StandbyPlayer g_player = nullptr;
void* g_playerContext = nullptr;
// Per thread, so only code called by the player on the playing thread sees the step's instant;
// other threads read 0 meanwhile.
thread_local uint64_t t_instant = 0;

// Whole-number division, so it is exact only for a frequency that is a multiple of 1000.
constexpr uint64_t kTicksPerMs = kPerformanceFrequency / 1000;
// Bounds the entries of the model, not the planned steps, since one "intervals" entry can expand
// into many. With a period of 1 ms, length 0, start 0 and a wake at 1000 ms it gives 1001
// intervals, which is 2002 steps.
constexpr uint64_t kMaxTimelineSteps = 4096;
constexpr uint64_t kMaxTimelineMs = 24ull * 3600 * 1000;

StandbyQuery readQuery(const model::Json& value, const std::string& path) {
    struct Name {
        const char* text;
        StandbyQuery query;
    };
    static constexpr Name kNames[] = {{"count", StandbyQuery::Count},
                                      {"describe", StandbyQuery::Describe},
                                      {"reset", StandbyQuery::Reset},
                                      {"blocking", StandbyQuery::Blocking},
                                      {"metadata", StandbyQuery::Metadata}};
    const std::string text = model::readString(value, path, 16);
    for (const Name& name : kNames) {
        if (text == name.text) {
            return name.query;
        }
    }
    throw model::FieldError(path, "not a query (count, describe, reset, blocking or metadata)");
}

// Writes an event step as its provider would, stamped with the step's instant (on
// processor 0, where the model's provider events default to).
void writeStandbyEvent(const StandbyStep& step) {
    ProviderHandle handle = 0;
    if (registerProvider(step.provider, handle) != 0) {
        return;
    }
    EventDescriptor descriptor;
    descriptor.id = step.eventId;
    EventDataDescriptor data;
    // Points into the step's own buffer, which must live until the write returns. With no data the
    // count passed below is 0, so this descriptor is not used.
    data.ptr = reinterpret_cast<uint64_t>(step.eventData.data());
    data.size = static_cast<uint32_t>(step.eventData.size());
    writeStampedEvent(handle, descriptor, nullptr, step.instant, 0, step.eventData.empty() ? 0 : 1, &data);
    unregisterProvider(handle);
}

}  // namespace

namespace model {

// Gives one result for each array entry, in model order, and throws FieldError with the path of
// the first bad one. An entry is either an "intervals" object by itself or one time anchor
// together with one kind of step.
std::vector<StandbyTimelineStep> readStandbyTimeline(const Json& section, const std::string& path) {
    expectArray(section, path, kMaxTimelineSteps);
    std::vector<StandbyTimelineStep> steps;
    for (std::size_t i = 0; i < section.size(); ++i) {
        const std::string at = indexPath(path, i);
        const Json& item = section[i];
        expectObject(item, at,
                     {"atMs", "beforeWakeMs", "afterWakeMs", "query", "interval", "intervals", "device", "event"});
        StandbyTimelineStep step;
        if (const Json* intervals = optionalMember(item, "intervals")) {
            const std::string ip = fieldPath(at, "intervals");
            expectObject(*intervals, ip, {"fromMs", "everyMs", "lengthMs"});
            step.intervals = true;
            step.fromMs = readUnsigned(requiredMember(*intervals, ip, "fromMs"), fieldPath(ip, "fromMs"), kMaxTimelineMs);
            step.everyMs =
                readUnsigned(requiredMember(*intervals, ip, "everyMs"), fieldPath(ip, "everyMs"), kMaxTimelineMs);
            step.lengthMs =
                readUnsigned(requiredMember(*intervals, ip, "lengthMs"), fieldPath(ip, "lengthMs"), kMaxTimelineMs);
            // The planner advances by everyMs, so 0 would never end its loop. A length equal to
            // the period would put each exit on the next entry: with both 1000, the first interval
            // ends at 1000, just where the second begins. A length of 0 is allowed.
            if (step.everyMs == 0 || step.lengthMs >= step.everyMs) {
                throw FieldError(ip, "the intervals must be shorter than their period, which is not 0");
            }
            if (item.size() != 1) {
                throw FieldError(at, "\"intervals\" stands alone");
            }
            steps.push_back(step);
            continue;
        }
        // Counted rather than stopped at the first match, so that an entry with two anchors is
        // caught by the check at the end.
        int anchors = 0;
        struct Anchor {
            const char* key;
            StandbyAnchor anchor;
        };
        for (const Anchor& anchor : {Anchor{"atMs", StandbyAnchor::AfterEntry},
                                     Anchor{"beforeWakeMs", StandbyAnchor::BeforeWake},
                                     Anchor{"afterWakeMs", StandbyAnchor::AfterWake}}) {
            if (const Json* ms = optionalMember(item, anchor.key)) {
                step.anchor = anchor.anchor;
                step.ms = readUnsigned(*ms, fieldPath(at, anchor.key), kMaxTimelineMs);
                ++anchors;
            }
        }
        int kinds = 0;
        if (const Json* query = optionalMember(item, "query")) {
            step.step.kind = StandbyStepKind::Query;
            step.step.query = readQuery(*query, fieldPath(at, "query"));
            ++kinds;
        }
        if (const Json* interval = optionalMember(item, "interval")) {
            step.step.kind = StandbyStepKind::Interval;
            // The limit given to readUnsigned makes the narrowing cast lossless; the same holds
            // for the casts below.
            step.step.intervalKind =
                static_cast<uint32_t>(readUnsigned(*interval, fieldPath(at, "interval"), UINT32_MAX));
            ++kinds;
        }
        if (const Json* device = optionalMember(item, "device")) {
            const std::string dp = fieldPath(at, "device");
            expectObject(*device, dp, {"name", "type", "component", "state", "complete", "idLength"});
            step.step.kind = StandbyStepKind::Device;
            step.step.deviceName = utf16(readString(requiredMember(*device, dp, "name"), fieldPath(dp, "name"), 255));
            step.step.deviceType =
                static_cast<uint32_t>(readUnsigned(requiredMember(*device, dp, "type"), fieldPath(dp, "type"), UINT32_MAX));
            if (const Json* v = optionalMember(*device, "component")) {
                step.step.component = static_cast<uint32_t>(readUnsigned(*v, fieldPath(dp, "component"), UINT32_MAX));
            }
            step.step.state =
                static_cast<uint32_t>(readUnsigned(requiredMember(*device, dp, "state"), fieldPath(dp, "state"), UINT32_MAX));
            if (const Json* v = optionalMember(*device, "complete")) {
                if (!v->is_boolean()) {
                    throw FieldError(fieldPath(dp, "complete"), "not true or false");
                }
                step.step.complete = v->get<bool>();
            }
            // The default for device steps when the model gives no "idLength"; other kinds of step
            // keep 0.
            step.step.idLength = 64;
            if (const Json* v = optionalMember(*device, "idLength")) {
                step.step.idLength = static_cast<uint32_t>(readUnsigned(*v, fieldPath(dp, "idLength"), 255));
            }
            ++kinds;
        }
        if (const Json* event = optionalMember(item, "event")) {
            const std::string ep = fieldPath(at, "event");
            expectObject(*event, ep, {"provider", "id", "data"});
            step.step.kind = StandbyStepKind::Event;
            step.step.provider = readEventProvider(*event, ep);
            step.step.eventId =
                static_cast<uint16_t>(readUnsigned(requiredMember(*event, ep, "id"), fieldPath(ep, "id"), UINT16_MAX));
            step.step.eventData = readEventData(*event, ep);
            ++kinds;
        }
        // Rejects none as well as several. Without it, a second kind would silently overwrite the
        // first one's `kind`, leaving a mixed step.
        if (anchors != 1 || kinds != 1) {
            throw FieldError(at, "a step has one of \"atMs\", \"beforeWakeMs\", \"afterWakeMs\" and one of "
                                 "\"query\", \"interval\", \"device\", \"event\"");
        }
        steps.push_back(step);
    }
    return steps;
}

}  // namespace model

std::vector<StandbyStep> planStandbyTimeline(const std::vector<StandbyTimelineStep>& timeline, uint64_t entry,
                                             uint64_t wakeMs) {
    std::vector<StandbyStep> planned;
    for (const StandbyTimelineStep& item : timeline) {
        if (item.intervals) {
            // Only intervals that end by the wake are planned, so every entry has its exit. From
            // 1000, every 5000, length 1000 and a wake at 12000 give starts at 1000, 6000 and
            // 11000; the last ends exactly at 12000 and is kept.
            for (uint64_t start = item.fromMs; start + item.lengthMs <= wakeMs; start += item.everyMs) {
                StandbyStep step;
                step.kind = StandbyStepKind::Interval;
                step.intervalKind = 0;
                step.instant = entry + start * kTicksPerMs;
                planned.push_back(step);
                step.intervalKind = 1;
                step.instant = entry + (start + item.lengthMs) * kTicksPerMs;
                planned.push_back(step);
            }
            continue;
        }
        uint64_t ms = 0;
        switch (item.anchor) {
            case StandbyAnchor::AfterEntry:
                // A step at the wake itself is kept: with a wake at 5000, 5000 plays and 5001 is
                // left out.
                if (item.ms > wakeMs) {
                    continue;
                }
                ms = item.ms;
                break;
            case StandbyAnchor::BeforeWake:
                // A step that lies further back than the standby lasts moves to the entry. With a
                // wake at 5000, 2000 before it gives 3000, while 8000 gives 0; the plain unsigned
                // subtraction would wrap to a huge value.
                ms = item.ms > wakeMs ? 0 : wakeMs - item.ms;
                break;
            case StandbyAnchor::AfterWake:
                ms = wakeMs + item.ms;
                break;
        }
        StandbyStep step = item.step;
        step.instant = entry + ms * kTicksPerMs;
        planned.push_back(step);
    }
    // The sort must be stable: it keeps model order between equal instants, and the entry before
    // the exit of an interval of length 0.
    std::stable_sort(planned.begin(), planned.end(),
                     [](const StandbyStep& a, const StandbyStep& b) { return a.instant < b.instant; });
    return planned;
}

// Waits for a step that is being played, so once this returns the former player is not called
// again and its context can go. For the same reason a player must not call this from within a
// step, where the lock is already held by its own thread.
void setStandbyPlayer(StandbyPlayer player, void* context) {
    std::lock_guard<std::mutex> lock(g_playerLock);
    g_player = player;
    g_playerContext = context;
}

uint64_t standbyInstant() {
    return t_instant;
}

void playStandbyTimeline(const std::vector<StandbyStep>& steps) {
    for (const StandbyStep& step : steps) {
        const uint64_t now = queryPerformanceCounter();
        // A step whose instant has passed, because an earlier one took long, plays at once but is
        // still stamped with its planned instant.
        if (step.instant > now) {
            // Converts ticks to nanoseconds by whole-number division; a frequency of 10,000,000,
            // for example, makes each tick 100 ns.
            std::this_thread::sleep_for(std::chrono::nanoseconds((step.instant - now) * (1000000000 / kPerformanceFrequency)));
        }
        if (step.kind == StandbyStepKind::Event) {
            writeStandbyEvent(step);
            continue;
        }
        // Taken for each step and only after the sleep, so a player can be set or removed while
        // the timeline waits.
        std::lock_guard<std::mutex> lock(g_playerLock);
        if (g_player == nullptr) {
            continue;
        }
        t_instant = step.instant;
        g_player(g_playerContext, step);
        t_instant = 0;
    }
}

}  // namespace pwr::os
