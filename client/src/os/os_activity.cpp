/*
 * Turns the JSON description of a simulated machine's kernel activity into an OsActivityModel, or
 * throws a FieldError with the path of the field it stopped at. readOsActivity goes through the
 * section list by list, and readList hands each element and its path to the reader for that kind,
 * which checks what the element can show by itself. Rules that span elements, such as unique ids,
 * the threads a processor names and the order of sleeps, are checked once the lists are all in, so
 * the order of members in the JSON does not matter.
 */
#include "os/os_activity.h"

#include <algorithm>
#include <set>

#include "os/os_activity_model.h"
#include "os/trace_provider.h"

namespace pwr::os::model {

namespace {

constexpr uint64_t kMaxTimeUs = 1ull << 40;  // about twelve days
constexpr uint64_t kMaxPeriodUs = 1'000'000'000;
constexpr std::size_t kMaxCauses = 64;
constexpr std::size_t kMaxCycleThreads = 64;
constexpr std::size_t kMaxFrequencyChanges = 4096;
constexpr std::size_t kMaxExpiredTimers = 16;
constexpr std::size_t kMaxProcesses = 4096;
constexpr std::size_t kMaxThreads = 16384;
constexpr std::size_t kMaxImages = 4096;
constexpr std::size_t kMaxSleeps = 256;
constexpr std::size_t kMaxImageNameBytes = 255;
constexpr std::size_t kMaxCommandLineBytes = 1024;
constexpr std::size_t kMaxPathBytes = 1024;
constexpr uint32_t kMaxIdleState = 7;
constexpr std::size_t kMaxProviderEvents = 4096;
// Bounds three things: the number of fields in one event, the length passed for a single hex or
// text field, and the sum of the laid-out bytes. The message in readDataField spells the number
// out, so the two must change together.
constexpr std::size_t kMaxEventDataBytes = 4096;
constexpr std::size_t kMaxProviderNameBytes = 256;
constexpr uint64_t kTicksPerUs = 10;

std::optional<uint64_t> optionalTime(const Json& object, const char* key, const std::string& path) {
    if (const Json* value = optionalMember(object, key)) {
        return readUnsigned(*value, fieldPath(path, key), kMaxTimeUs);
    }
    return std::nullopt;
}

ActivityLifetime readLifetime(const Json& object, const std::string& path) {
    ActivityLifetime life;
    life.startUs = optionalTime(object, "startUs", path);
    life.endUs = optionalTime(object, "endUs", path);
    // Compared only when both are given. Equal times are refused too: 100 to 101 passes, 100 to
    // 100 throws.
    if (life.startUs && life.endUs && *life.endUs <= *life.startUs) {
        throw FieldError(fieldPath(path, "endUs"), "expected an end after the start");
    }
    return life;
}

// The maximum applies to a value that is present. The fallback is returned unchecked, so a caller
// must pass one that fits its field, as several cast the result to a narrower type.
uint64_t readUnsignedOr(const Json& object, const char* key, const std::string& path, uint64_t maximum,
                        uint64_t fallback) {
    const Json* value = optionalMember(object, key);
    return value != nullptr ? readUnsigned(*value, fieldPath(path, key), maximum) : fallback;
}

WakeCauseKind readKind(const Json& value, const std::string& path) {
    static const std::pair<const char*, WakeCauseKind> kKinds[] = {
        {"ipi", WakeCauseKind::ipi},
        {"dpc", WakeCauseKind::dpc},
        {"timerDpc", WakeCauseKind::timerDpc},
        {"threadedDpc", WakeCauseKind::threadedDpc},
        {"isr", WakeCauseKind::isr},
        {"clock", WakeCauseKind::clock},
        {"switch", WakeCauseKind::contextSwitch},
    };
    const std::string kind = readString(value, path, 16);
    for (const auto& [name, result] : kKinds) {
        if (kind == name) {
            return result;
        }
    }
    throw FieldError(
        path, "expected \"ipi\", \"dpc\", \"timerDpc\", \"threadedDpc\", \"isr\", \"clock\" or \"switch\"");
}

// The ticks of a cycle before its thread runs: the cause's event (at the end of its
// routine) and one tick for each expired timer.
uint64_t causeTicks(const WakeCause& cause) {
    if (cause.kind == WakeCauseKind::contextSwitch) {
        return 0;
    }
    // A routine of 5 us gives max(1, 50) = 50 ticks. A clock cause has no duration, so its event
    // takes the minimum of 1 and each timer adds one: with 3 timers, 1 + 3 = 4. durationUs is at
    // most 10^9, so the product cannot overflow.
    return std::max<uint64_t>(1, cause.durationUs * kTicksPerUs) + cause.expiredTimers.size();
}

WakeCause readCause(const Json& entry, const std::string& at) {
    expectObject(entry, at, {"kind", "routine", "durationUs", "vector", "result", "flags", "expiredTimers"});
    WakeCause cause;
    cause.kind = readKind(requiredMember(entry, at, "kind"), fieldPath(at, "kind"));
    // The three deferred-call kinds and isr share routine and durationUs; vector and result belong
    // to isr alone, flags and expiredTimers to clock. An ipi or switch cause may therefore carry
    // none of these fields.
    const bool routine = cause.kind == WakeCauseKind::dpc || cause.kind == WakeCauseKind::timerDpc ||
                         cause.kind == WakeCauseKind::threadedDpc || cause.kind == WakeCauseKind::isr;
    const bool isr = cause.kind == WakeCauseKind::isr;
    const bool clock = cause.kind == WakeCauseKind::clock;
    // Fields of another kind are errors, so that a misplaced one is noticed.
    const std::pair<const char*, bool> allowed[] = {{"routine", routine}, {"durationUs", routine},
                                                    {"vector", isr},      {"result", isr},
                                                    {"flags", clock},     {"expiredTimers", clock}};
    for (const auto& [key, ok] : allowed) {
        if (!ok && optionalMember(entry, key) != nullptr) {
            throw FieldError(fieldPath(at, key), "not a field of this kind of wake cause");
        }
    }
    // Past the loop above, fields that do not belong to the kind are known to be absent, so these
    // reads give them their defaults without asking the kind again. An isr that gives no result
    // counts as handled, through the fallback of 1.
    cause.routine = readUnsignedOr(entry, "routine", at, UINT64_MAX, 0);
    cause.durationUs = readUnsignedOr(entry, "durationUs", at, kMaxPeriodUs, 0);
    cause.vector = static_cast<uint16_t>(readUnsignedOr(entry, "vector", at, UINT16_MAX, 0));
    cause.result = static_cast<uint8_t>(readUnsignedOr(entry, "result", at, UINT8_MAX, 1));
    cause.clockFlags = static_cast<uint16_t>(readUnsignedOr(entry, "flags", at, UINT16_MAX, 0));
    if (const Json* timers = optionalMember(entry, "expiredTimers")) {
        const std::string timersPath = fieldPath(at, "expiredTimers");
        expectArray(*timers, timersPath, kMaxExpiredTimers);
        for (std::size_t i = 0; i < timers->size(); ++i) {
            cause.expiredTimers.push_back(readUnsigned((*timers)[i], indexPath(timersPath, i), UINT64_MAX));
        }
    }
    return cause;
}

ProcessorActivity readProcessor(const Json& entry, const std::string& at, uint32_t processorCount) {
    expectObject(entry, at,
                 {"cpu", "periodUs", "busyUs", "phaseUs", "idleState", "mhz", "frequencyChanges",
                  "wakeCauses", "threads"});
    ProcessorActivity cpu;
    // Must come before the subtraction below: with a count of 0, processorCount - 1 would wrap to
    // 4294967295 and let wrong processor numbers through.
    if (processorCount == 0) {
        throw FieldError(fieldPath(at, "cpu"), "the machine has no processors");
    }
    cpu.cpu = static_cast<uint32_t>(
        readUnsigned(requiredMember(entry, at, "cpu"), fieldPath(at, "cpu"), processorCount - 1));
    cpu.periodUs =
        readUnsigned(requiredMember(entry, at, "periodUs"), fieldPath(at, "periodUs"), kMaxPeriodUs);
    cpu.busyUs = readUnsigned(requiredMember(entry, at, "busyUs"), fieldPath(at, "busyUs"), kMaxPeriodUs);
    if (cpu.busyUs == 0 || cpu.busyUs >= cpu.periodUs) {
        throw FieldError(fieldPath(at, "busyUs"), "expected a busy span above 0 and below the period");
    }
    cpu.phaseUs = readUnsignedOr(entry, "phaseUs", at, kMaxTimeUs, 0);
    cpu.idleState = static_cast<uint32_t>(
        readUnsigned(requiredMember(entry, at, "idleState"), fieldPath(at, "idleState"), kMaxIdleState));
    cpu.mhz =
        static_cast<uint32_t>(readUnsigned(requiredMember(entry, at, "mhz"), fieldPath(at, "mhz"), 100000));
    if (const Json* changes = optionalMember(entry, "frequencyChanges")) {
        const std::string changesPath = fieldPath(at, "frequencyChanges");
        expectArray(*changes, changesPath, kMaxFrequencyChanges);
        for (std::size_t i = 0; i < changes->size(); ++i) {
            const std::string c = indexPath(changesPath, i);
            expectObject((*changes)[i], c, {"atUs", "mhz"});
            FrequencyChange change;
            change.atUs =
                readUnsigned(requiredMember((*changes)[i], c, "atUs"), fieldPath(c, "atUs"), kMaxTimeUs);
            change.mhz = static_cast<uint32_t>(
                readUnsigned(requiredMember((*changes)[i], c, "mhz"), fieldPath(c, "mhz"), 100000));
            if (!cpu.frequencyChanges.empty() && change.atUs <= cpu.frequencyChanges.back().atUs) {
                throw FieldError(fieldPath(c, "atUs"), "expected changes in time order");
            }
            cpu.frequencyChanges.push_back(change);
        }
    }
    const std::string causesPath = fieldPath(at, "wakeCauses");
    const Json& causes = requiredMember(entry, at, "wakeCauses");
    expectArray(causes, causesPath, kMaxCauses);
    // Cycle k picks wakeCauses[k % n], so an empty list would mean a division by zero. The threads
    // below are required for the same reason.
    if (causes.empty()) {
        throw FieldError(causesPath, "expected at least one wake cause");
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        const std::string c = indexPath(causesPath, i);
        cpu.wakeCauses.push_back(readCause(causes[i], c));
        // Exit, cause, timers, switch in, switch out and entry each take their own tick.
        if (causeTicks(cpu.wakeCauses.back()) + 3 > cpu.busyUs * kTicksPerUs) {
            // A busy span of 2 us is 20 ticks. A clock cause with 16 timers needs 1 + 16 + 3 = 20
            // and fits, while an isr routine of 2 us needs 20 + 3 = 23 and ends here. Causes are
            // tested one by one, since a cycle handles just one of them.
            throw FieldError(c, "the busy span is too short for this wake cause");
        }
    }
    const std::string threadsPath = fieldPath(at, "threads");
    const Json& threads = requiredMember(entry, at, "threads");
    expectArray(threads, threadsPath, kMaxCycleThreads);
    if (threads.empty()) {
        throw FieldError(threadsPath, "expected at least one thread");
    }
    // Only the range is checked here. Whether an id belongs to a thread of the model is settled in
    // readOsActivity, once the threads list has been read as well.
    for (std::size_t i = 0; i < threads.size(); ++i) {
        cpu.threads.push_back(
            static_cast<uint32_t>(readUnsigned(threads[i], indexPath(threadsPath, i), UINT32_MAX)));
    }
    return cpu;
}

ActivityProcess readProcess(const Json& entry, const std::string& at) {
    expectObject(entry, at, {"pid", "parent", "image", "commandLine", "startUs", "endUs"});
    ActivityProcess process;
    process.pid = static_cast<uint32_t>(
        readUnsigned(requiredMember(entry, at, "pid"), fieldPath(at, "pid"), UINT32_MAX));
    process.parent = static_cast<uint32_t>(readUnsignedOr(entry, "parent", at, UINT32_MAX, 0));
    process.image =
        readString(requiredMember(entry, at, "image"), fieldPath(at, "image"), kMaxImageNameBytes);
    // JSON text can hold a NUL written as an escape, and std::string keeps it along with what
    // follows, so it has to be searched for.
    if (process.image.find('\0') != std::string::npos) {
        throw FieldError(fieldPath(at, "image"), "expected a name without NUL");
    }
    if (const Json* command = optionalMember(entry, "commandLine")) {
        process.commandLine = utf16(readString(*command, fieldPath(at, "commandLine"), kMaxCommandLineBytes));
        if (process.commandLine.find(u'\0') != std::u16string::npos) {
            throw FieldError(fieldPath(at, "commandLine"), "expected a text without NUL");
        }
    }
    process.life = readLifetime(entry, at);
    return process;
}

ActivityThread readThread(const Json& entry, const std::string& at) {
    expectObject(entry, at, {"tid", "pid", "startAddress", "priority", "startUs", "endUs"});
    ActivityThread thread;
    thread.tid = static_cast<uint32_t>(
        readUnsigned(requiredMember(entry, at, "tid"), fieldPath(at, "tid"), UINT32_MAX));
    // As 0 cannot enter the threads list, a processor's cycle that names thread 0 fails the lookup
    // in readOsActivity too.
    if (thread.tid == 0) {
        throw FieldError(fieldPath(at, "tid"), "0 is the idle thread");
    }
    thread.pid = static_cast<uint32_t>(
        readUnsigned(requiredMember(entry, at, "pid"), fieldPath(at, "pid"), UINT32_MAX));
    thread.startAddress = readUnsignedOr(entry, "startAddress", at, UINT64_MAX, 0);
    thread.priority = static_cast<uint8_t>(readUnsignedOr(entry, "priority", at, 31, 8));
    thread.life = readLifetime(entry, at);
    return thread;
}

ActivityImage readImage(const Json& entry, const std::string& at, const std::vector<ModelImage>& images) {
    expectObject(entry, at, {"path", "base", "size", "pid", "startUs", "endUs"});
    ActivityImage image;
    const std::string path =
        readString(requiredMember(entry, at, "path"), fieldPath(at, "path"), kMaxPathBytes);
    if (path.empty() || path.find('\0') != std::string::npos) {
        throw FieldError(fieldPath(at, "path"), "expected a path without NUL");
    }
    image.path = utf16(path);
    image.base = readUnsigned(requiredMember(entry, at, "base"), fieldPath(at, "base"), UINT64_MAX);
    if (const Json* size = optionalMember(entry, "size")) {
        image.size = readUnsigned(*size, fieldPath(at, "size"), UINT32_MAX);
    } else {
        // With no size in the entry, the model's known images supply it. Both paths go through
        // foldCase before they are compared, and the first match wins. Without a match the size
        // stays 0, so the test below throws for that case as well as for a size given as 0.
        for (const ModelImage& known : images) {
            if (foldCase(known.path) == foldCase(path)) {
                image.size = known.size;
                break;
            }
        }
    }
    if (image.size == 0) {
        throw FieldError(fieldPath(at, "size"),
                         "expected a size above 0 (or an image of the \"images\" section)");
    }
    // Written as a subtraction because base + size could wrap past 2^64 and look small. For a size
    // of 0x1000 the highest base accepted is 0xffffffffffffefff.
    if (image.base > UINT64_MAX - image.size) {
        throw FieldError(fieldPath(at, "base"), "the image passes the end of the address space");
    }
    image.pid = static_cast<uint32_t>(readUnsignedOr(entry, "pid", at, UINT32_MAX, 0));
    image.life = readLifetime(entry, at);
    return image;
}

ActivitySleep readSleep(const Json& entry, const std::string& at) {
    expectObject(entry, at, {"atUs", "durationUs", "state"});
    ActivitySleep sleep;
    sleep.atUs = readUnsigned(requiredMember(entry, at, "atUs"), fieldPath(at, "atUs"), kMaxTimeUs);
    sleep.durationUs =
        readUnsigned(requiredMember(entry, at, "durationUs"), fieldPath(at, "durationUs"), kMaxTimeUs);
    if (sleep.durationUs == 0) {
        throw FieldError(fieldPath(at, "durationUs"), "expected a duration above 0");
    }
    sleep.state = static_cast<uint32_t>(readUnsignedOr(entry, "state", at, 5, 4));
    // The read above bounds only the top, so 0 and 1 are turned away here. An entry without the
    // member gets 4, which is S3.
    if (sleep.state < 2) {
        throw FieldError(fieldPath(at, "state"), "expected a sleep state, 2 (S1) to 5 (S4)");
    }
    return sleep;
}

// Copies the value's bytes as they lie in memory, so their order is the host's, which is
// little-endian on Windows. Callers name T because it fixes the width: append(data, 0) would
// deduce int and write 4 bytes where a 16-bit terminator needs 2.
template <typename T>
void append(std::vector<uint8_t>& data, T value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    data.insert(data.end(), bytes, bytes + sizeof(value));
}

void appendUnits(std::vector<uint8_t>& data, const std::u16string& text) {
    for (const char16_t unit : text) {
        append<uint16_t>(data, unit);
    }
}

// One field of an event's data: an object of one member that names its layout.
void readDataField(const Json& field, const std::string& at, std::vector<uint8_t>& data) {
    // The member is taken with begin() below, which needs an object that is not empty. With two
    // members it would be unclear which layout is meant.
    if (!field.is_object() || field.size() != 1) {
        throw FieldError(at, "expected an object of one member: u8, u16, u32, u64, hex, utf16, utf16z or counted16");
    }
    const std::string kind = field.begin().key();
    const Json& value = field.begin().value();
    const std::string path = fieldPath(at, kind.c_str());
    if (kind == "u8") {
        append<uint8_t>(data, static_cast<uint8_t>(readUnsigned(value, path, UINT8_MAX)));
    } else if (kind == "u16") {
        append<uint16_t>(data, static_cast<uint16_t>(readUnsigned(value, path, UINT16_MAX)));
    } else if (kind == "u32") {
        append<uint32_t>(data, static_cast<uint32_t>(readUnsigned(value, path, UINT32_MAX)));
    } else if (kind == "u64") {
        append<uint64_t>(data, readUnsigned(value, path, UINT64_MAX));
    } else if (kind == "hex") {
        const std::vector<uint8_t> bytes = readHexBytes(value, path, kMaxEventDataBytes);
        data.insert(data.end(), bytes.begin(), bytes.end());
    } else if (kind == "utf16" || kind == "utf16z" || kind == "counted16") {
        // The three text layouts differ only in what surrounds the units. "ab" gives 61 00 62 00
        // as utf16, the same followed by 00 00 as utf16z, and the same preceded by 02 00 as
        // counted16, whose count is in units, not bytes.
        const std::u16string text = utf16(readString(value, path, kMaxEventDataBytes));
        if (kind == "counted16") {
            if (text.size() > UINT16_MAX) {
                throw FieldError(path, "a counted text holds at most 65535 units");
            }
            append<uint16_t>(data, static_cast<uint16_t>(text.size()));
        }
        appendUnits(data, text);
        if (kind == "utf16z") {
            append<uint16_t>(data, 0);
        }
    } else {
        throw FieldError(at, "expected u8, u16, u32, u64, hex, utf16, utf16z or counted16, not \"" + kind + "\"");
    }
    // data also holds the fields before this one, so the limit is on the event as a whole, and the
    // error names the field that passed it. The test comes after the append, so the buffer can
    // exceed the limit before the throw.
    if (data.size() > kMaxEventDataBytes) {
        throw FieldError(at, "the event's data exceed 4096 bytes");
    }
}

ActivityProviderEvent readProviderEvent(const Json& entry, const std::string& at, uint32_t processorCount) {
    expectObject(entry, at, {"provider", "id", "pid", "version", "opcode", "cpu", "atUs", "periodUs", "data"});
    ActivityProviderEvent event;
    event.provider = readEventProvider(entry, at);
    event.id = static_cast<uint16_t>(readUnsigned(requiredMember(entry, at, "id"), fieldPath(at, "id"), UINT16_MAX));
    // Kept optional instead of defaulting to 0, since 0 is an accepted process id, while absence
    // means that the header names the writing process.
    if (const Json* pid = optionalMember(entry, "pid")) {
        event.pid = static_cast<uint32_t>(readUnsigned(*pid, fieldPath(at, "pid"), UINT32_MAX));
    }
    event.version = static_cast<uint8_t>(readUnsignedOr(entry, "version", at, UINT8_MAX, 0));
    event.opcode = static_cast<uint8_t>(readUnsignedOr(entry, "opcode", at, UINT8_MAX, 0));
    // With no processors the maximum is 0 and not a wrapped subtraction, so an event on processor
    // 0 is accepted even then.
    event.cpu = static_cast<uint16_t>(
        readUnsignedOr(entry, "cpu", at, processorCount == 0 ? 0 : processorCount - 1, 0));
    event.atUs = readUnsigned(requiredMember(entry, at, "atUs"), fieldPath(at, "atUs"), kMaxTimeUs);
    event.periodUs = readUnsignedOr(entry, "periodUs", at, kMaxPeriodUs, 0);
    event.data = readEventData(entry, at);
    return event;
}

// Read is anything that can be called with an element and its path: plain readers go in directly,
// and those that need more context are wrapped in lambdas. Elements are appended in order to a
// vector that must start empty, so model indexes equal JSON indexes, which readOsActivity relies
// on when it builds error paths. An absent list leaves the vector as it was.
template <typename T, typename Read>
void readList(const Json& section, const char* key, const std::string& path, std::size_t maximum,
              std::vector<T>& out, Read read) {
    const Json* list = optionalMember(section, key);
    if (list == nullptr) {
        return;
    }
    const std::string listPath = fieldPath(path, key);
    expectArray(*list, listPath, maximum);
    for (std::size_t i = 0; i < list->size(); ++i) {
        out.push_back(read((*list)[i], indexPath(listPath, i)));
    }
}

}  // namespace

// The name is resolved while reading, so the model carries only the GUID, and an unknown name
// fails here with its path. This function and readEventData stand outside the unnamed namespace,
// so other source files can link to them.
Guid readEventProvider(const Json& entry, const std::string& at) {
    const std::string name =
        readString(requiredMember(entry, at, "provider"), fieldPath(at, "provider"), kMaxProviderNameBytes);
    Guid provider;
    if (!knownProviderGuid(name, provider)) {
        throw FieldError(fieldPath(at, "provider"), "not a provider this system records: \"" + name + "\"");
    }
    return provider;
}

// Lays the fields out back to back in array order, without padding: a u8 of 1 and then a u16 of 2
// give 01 02 00. An entry without the member gives empty data.
std::vector<uint8_t> readEventData(const Json& entry, const std::string& at) {
    std::vector<uint8_t> data;
    if (const Json* fields = optionalMember(entry, "data")) {
        const std::string fieldsPath = fieldPath(at, "data");
        expectArray(*fields, fieldsPath, kMaxEventDataBytes);
        for (std::size_t i = 0; i < fields->size(); ++i) {
            readDataField((*fields)[i], indexPath(fieldsPath, i), data);
        }
    }
    return data;
}

OsActivityModel readOsActivity(const Json& section, const std::string& path, uint32_t processorCount,
                               const std::vector<ModelImage>& images) {
    expectObject(section, path, {"processors", "processes", "threads", "images", "sleeps", "providerEvents"});
    OsActivityModel activity;
    // The limit is at least 1 so that a single entry on a machine with no processors reaches
    // readProcessor, whose message tells the cause, and does not fail on the length of the array.
    readList(section, "processors", path, std::max<std::size_t>(processorCount, 1), activity.processors,
             [&](const Json& e, const std::string& at) { return readProcessor(e, at, processorCount); });
    readList(section, "processes", path, kMaxProcesses, activity.processes, readProcess);
    readList(section, "threads", path, kMaxThreads, activity.threads, readThread);
    readList(section, "images", path, kMaxImages, activity.images,
             [&](const Json& e, const std::string& at) { return readImage(e, at, images); });
    readList(section, "sleeps", path, kMaxSleeps, activity.sleeps, readSleep);
    readList(section, "providerEvents", path, kMaxProviderEvents, activity.providerEvents,
             [&](const Json& e, const std::string& at) { return readProviderEvent(e, at, processorCount); });

    std::set<uint32_t> cpus;
    for (std::size_t i = 0; i < activity.processors.size(); ++i) {
        // insert reports in second whether the number was new, so the error points at the later of
        // two equal entries. The process and thread ids below are checked the same way.
        if (!cpus.insert(activity.processors[i].cpu).second) {
            throw FieldError(fieldPath(indexPath(fieldPath(path, "processors"), i), "cpu"),
                             "the same processor as an earlier entry");
        }
    }
    std::set<uint32_t> pids;
    for (std::size_t i = 0; i < activity.processes.size(); ++i) {
        if (!pids.insert(activity.processes[i].pid).second) {
            throw FieldError(fieldPath(indexPath(fieldPath(path, "processes"), i), "pid"),
                             "the same process id as an earlier entry");
        }
    }
    std::set<uint32_t> tids;
    for (std::size_t i = 0; i < activity.threads.size(); ++i) {
        if (!tids.insert(activity.threads[i].tid).second) {
            throw FieldError(fieldPath(indexPath(fieldPath(path, "threads"), i), "tid"),
                             "the same thread id as an earlier entry");
        }
    }
    // Needs the complete set of tids from the loop above. An id may appear more than once in a
    // cycle's list; it only has to exist.
    for (std::size_t i = 0; i < activity.processors.size(); ++i) {
        const std::vector<uint32_t>& cycleThreads = activity.processors[i].threads;
        for (std::size_t k = 0; k < cycleThreads.size(); ++k) {
            if (tids.count(cycleThreads[k]) == 0) {
                throw FieldError(
                    indexPath(fieldPath(indexPath(fieldPath(path, "processors"), i), "threads"), k),
                    "not a thread of \"threads\"");
            }
        }
    }
    // Comparing neighbours is enough: when each sleep starts after the end of the one before, the
    // whole list is ordered and free of overlap. A sleep at 20000 for 10000 ends at 30000, so the
    // next may start at 30001 but not at 30000. Both terms are at most 2^40, so the sum cannot
    // overflow.
    for (std::size_t i = 1; i < activity.sleeps.size(); ++i) {
        const ActivitySleep& before = activity.sleeps[i - 1];
        if (activity.sleeps[i].atUs <= before.atUs + before.durationUs) {
            throw FieldError(fieldPath(indexPath(fieldPath(path, "sleeps"), i), "atUs"),
                             "expected sleeps in time order, each after the resume from the one before");
        }
    }
    return activity;
}

}  // namespace pwr::os::model
