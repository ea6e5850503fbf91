// The wakelock plug-in's payload parsers: log lines, the dumpsys snapshot, the driver's
// wakelock, fork and exit records, the kernel wakelock statistics file, the package list
// and the process name files. Input that does not fit its format is skipped with a warning.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/driver_interface.h"
#include "framework/path_value_pairs.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "plugins/core/os_traced/wakelock.h"
#include "runtime/line_reader.h"
#include "runtime/logging.h"
#include "runtime/process_manager.h"
#include "runtime/tokenizer.h"

namespace {

// A log line of 51 characters or fewer has nothing after its header, so parseAplogPayload drops
// it.
constexpr std::size_t kAplogHeader = 51;
// A shorter line first draws a warning; whether it is used is decided by the header length and the
// fields found.
constexpr std::size_t kAplogMinimum = 61;
// Timeout at 0, state at 8, name at 12, two ids at 112 and the process name at 120, which gives
// 120 + 16 = 136 bytes.
constexpr std::size_t kWakelockRecordSize = 136;
constexpr std::size_t kExitRecordSize = 8;
// Mask given to wakelocks that the statistics file shows as active. The record keeps it, and it
// picks the label attached when the wakelock is released.
constexpr int kInitialMask = 3;
// One past the kinds kindOf can find, so no log text can name it.
constexpr int kKernelKind = 5;

// A C number with base prefixes: "0x" hexadecimal, a leading "0" octal, else decimal.
uint32_t cNumber(const std::string& text) {
    // Conversion stops at the first character that does not fit: "1000 x" gives 1000, and text
    // without a number gives 0.
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// The payload's text up to its first NUL.
std::string payloadText(const pv_driver_msg& message) {
    if (message.payload == nullptr) {
        return {};
    }
    const char* text = reinterpret_cast<const char*>(message.payload);
    // The bounded length keeps the read inside a payload that has no NUL.
    return std::string(text, strnlen(text, message.payload_len));
}

// The kind whose label the text begins with; kinds 0 to 4, -1 for none.
int kindOf(const std::string& text) {
    for (int kind = 0; kind < 5; ++kind) {
        // rfind from position 0 can match only at the start of the text. If one label began
        // another, the lower kind would win.
        if (text.rfind(Wakelock::kKindNames[kind], 0) == 0) {
            return kind;
        }
    }
    return -1;
}

// The fields of a log line after its header, cut as the log writes them.
class AplogFields {
  public:
    explicit AplogFields(std::string rest) : m_rest(std::move(rest)) {}
    // Drops everything up to and including the first "," and the character after it; a
    // missing "," drops one character. False when nothing is left to drop.
    bool step() {
        const std::size_t comma = m_rest.find(',');
        // With "x, y=1" the comma is at 1, the cut is 3 and "y=1" remains. A comma that ends the
        // text gives a cut past the end, so step fails and leaves the text alone.
        const std::size_t cut = comma == std::string::npos ? 1 : comma + 2;
        if (cut > m_rest.size()) {
            return false;
        }
        m_rest.erase(0, cut);
        return true;
    }
    // The field from its key's end: to the next "," (or the end); a field shorter than its
    // key runs from that position of the remaining text to its end.
    bool value(std::size_t keyLength, std::string& out) const {
        // The key's length counts, its text is not compared: with length 4, "tag=cam, n" gives
        // "cam".
        const std::string field = m_rest.substr(0, m_rest.find(','));
        if (field.size() >= keyLength) {
            out = field.substr(keyLength);
            return true;
        }
        // Reached by a field shorter than its key: with length 4, "ab, cdef" gives "cdef", while
        // "ab" alone has nothing at that position and fails.
        if (m_rest.size() < keyLength) {
            return false;
        }
        out = m_rest.substr(keyLength);
        return true;
    }
    // The format must hold a single %d. A field that does not match it leaves the value at 0, so
    // it reads the same as a real zero.
    int number(const char* format, bool lastField) const {
        std::string field = m_rest.substr(0, lastField ? m_rest.find('\n') : m_rest.find(','));
        int value = 0;
        std::sscanf(field.c_str(), format, &value);
        return value;
    }

  private:
    std::string m_rest;
};

}  // namespace

// Turns a log line into one user event: marker, action, time, then the fields in their fixed
// order, and passes it to handleWakelockEvent. Returns 1 only for a line that has "WAKELOCK_" but
// neither state; unrelated lines and lines too short for their fields return 0.
int Wakelock::parseAplogPayload(const pwr::SystemMetadata& system, const pv_driver_msg& message) {
    const std::string line = payloadText(message);
    if (line.find("WAKELOCK_") == std::string::npos) {
        return 0;
    }
    WakelockEvent event;
    // Acquire is tested first, so a line with both words counts as an acquire.
    if (line.find("WAKELOCK_ACQUIRE") != std::string::npos) {
        event.action = 0;
        PW_INFO("INFO: Received WAKELOCK_ACQUIRE Event in APLOG Collector \n");
    } else if (line.find("WAKELOCK_RELEASE") != std::string::npos) {
        event.action = 1;
        PW_INFO("INFO: Received WAKELOCK_RELEASE Event in APLOG Collector \n");
    } else {
        PW_WARNING("WARNING: ERROR: Aplog string = %s, does not contain WAKELOCK STATE "
                   "WAKELOCK_ACQUIRE/WAKELOCK_RELEASE !\n",
                   line.c_str());
        return 1;
    }
    uint64_t logTime = 0;
    const std::size_t stamp = line.find("TIMESTAMP=");
    if (stamp == std::string::npos) {
        PW_WARNING("WARNING: Aplog string = %s,does not contain Timestamp string", line.c_str());
    } else {
        // 10 is the length of "TIMESTAMP="; the digits end at the first other character. Without a
        // stamp logTime stays 0 and the event falls on the collection's begin.
        logTime = std::strtoull(line.c_str() + stamp + 10, nullptr, 10);
    }
    PW_INFO("INFO: Aplog Timestamp = %llu\n", static_cast<unsigned long long>(logTime));
    // The log's times count from the collection's begin, also in a slice of it.
    event.timestamp = system.collectionBegin();
    // The strict comparison also keeps the unsigned subtraction below from wrapping.
    if (m_aplogInitialTime < logTime) {
        // The quotient serves as microseconds, since microseconds times MHz are ticks. It is a
        // whole number: a difference of 2,500,999 gives 2500, which at 2000 MHz is 5,000,000
        // ticks.
        event.timestamp +=
            pwr::truncatedTicks(static_cast<double>((logTime - m_aplogInitialTime) / 1000) * m_clockMHz);
    } else {
        PW_WARNING("WARNING: The aplog time stamp does not satisfy the condition\n");
    }
    if (line.size() < kAplogMinimum) {
        PW_WARNING("WARNING: Warning: Aplog string = %s, size = %u, MIN REQUIRED SIZE = %u!\n", line.c_str(),
                   static_cast<unsigned>(line.size()), static_cast<unsigned>(kAplogMinimum));
    }
    std::string kindText;
    bool whole = line.size() > kAplogHeader;
    AplogFields fields(whole ? line.substr(kAplogHeader) : std::string());
    // The first step drops what is left before the first comma. The order matters, as each value
    // reads the text that the step before it left: "a, tag=cam, kind=K, COUNT=2" gives the name
    // "cam" and the kind text "K". A line lacking either is dropped.
    whole = whole && fields.step() && fields.value(4, event.name) && fields.step() && fields.value(5, kindText);
    if (whole) {
        // COUNT, PID and UID may be missing: a failed step gives 0 and the line is still used.
        event.count = fields.step() ? fields.number("COUNT=%d", false) : 0;
        event.pid = fields.step() ? fields.number("PID=%d", false) : 0;
        // The last field ends at the newline, not at a comma.
        event.uid = static_cast<uint32_t>(fields.step() ? fields.number("UID=%d", true) : 0);
    }
    if (!whole) {
        m_skipped.count();
        PW_WARNING("WARNING: Aplog string = %s is too short for its fields; ignored\n", line.c_str());
        return 0;
    }
    const int kind = kindOf(kindText);
    static const char* const kSampleLogs[] = {
        "DEBUG: Creating the APLOG PARTIAL WAKELOCK Sample: %s\n",
        "DEBUG: Creating the APLOG FULL WAKELOCK Sample: %s\n",
        "DEBUG: Creating the APLOG SCREEN_DIM WAKELOCK Sample: %s\n",
        "DEBUG: Creating the APLOG SCREEN_BRIGHT WAKELOCK Sample: %s\n",
        "DEBUG: Creating the APLOG PROXIMITY_SCREEN_OFF WAKELOCK Sample: %s\n",
    };
    if (kind >= 0) {
        PW_DEBUG(kSampleLogs[kind], event.name.c_str());
    }
    // An unknown kind is taken as kind 0 here, whereas the dumpsys parser drops such a line.
    event.kind = kind < 0 ? 0 : kind;
    // Origin 1 sends the event down the user path of the state machine, with the user table and
    // the package lookup.
    event.origin = 1;
    PW_INFO("INFO: %s =>tsc  = %llu \n", event.name.c_str(), static_cast<unsigned long long>(event.timestamp));
    PW_INFO("INFO: %s =>pid  = %d \n", event.name.c_str(), event.pid);
    PW_INFO("INFO: %s =>uid  = %d \n", event.name.c_str(), static_cast<int>(event.uid));
    handleWakelockEvent(event);
    return 0;
}

int Wakelock::bufferDumpsysMessage(const pwr::SystemMetadata& system, const pv_driver_msg& message) {
    m_dumpsysSnapshots.push_back(payloadText(message));
    // addWakelock looks up the holder and the package when it first sees a wakelock, so snapshots
    // wait until both sources are loaded. The next call after that parses the waiting ones too.
    if (m_processNamesLoaded && m_uidMapLoaded) {
        return parseDumpsysPayload(system);
    }
    return 0;
}

// m_dumpsysParsed is the index of the next snapshot to parse and outlives the call. Returns 1 when
// nothing is waiting and 0 otherwise, even if no snapshot held a wakelock.
int Wakelock::parseDumpsysPayload(const pwr::SystemMetadata& system) {
    if (m_dumpsysParsed == m_dumpsysSnapshots.size()) {
        return 1;
    }
    // Each snapshot is parsed once, in arrival order.
    for (; m_dumpsysParsed < m_dumpsysSnapshots.size(); ++m_dumpsysParsed) {
        const pwr::Tokenizer lines(m_dumpsysSnapshots[m_dumpsysParsed], "\n");
        const std::vector<std::string>& all = lines.get_all_tokens();
        std::size_t first = 0;
        while (first < all.size() && all[first].rfind("Wake Locks: size=", 0) != 0) {
            ++first;
        }
        // A snapshot without the heading still counts as parsed and is not looked at again.
        if (first == all.size()) {
            continue;
        }
        // 17 is the length of "Wake Locks: size=". The size is only logged; it does not bound the
        // loop below.
        PW_INFO("INFO: INITIAL WAKELOCK: size = %d \n", static_cast<int>(cNumber(all[first].substr(17))));
        // Runs from the heading to the end of the snapshot. A line is taken as a wakelock by its
        // quote, "uid=" and "pid=", not by its position, so a plain heading is ignored like other
        // text.
        for (std::size_t i = first; i < all.size(); ++i) {
            const std::string& line = all[i];
            const std::size_t quote = line.find('\'');
            const std::size_t uidAt = line.find("uid=");
            const std::size_t pidAt = line.find("pid=");
            // Each id needs a comma after it to mark its end; a line without one is ignored.
            const std::size_t uidEnd = uidAt == std::string::npos ? uidAt : line.find(',', uidAt);
            const std::size_t pidEnd = pidAt == std::string::npos ? pidAt : line.find(',', pidAt);
            if (quote == std::string::npos || uidEnd == std::string::npos || pidEnd == std::string::npos) {
                PW_DEBUG("DEBUG: Ignoring the initial wakelock log: %s\n", line.c_str());
                continue;
            }
            const std::string flag = pwr::LineReader::trim(line.substr(0, quote));
            const std::size_t lastQuote = line.rfind('\'');
            // The tag runs from the first to the last quote, so it may contain quotes itself:
            // 'it's' gives it's. With a single quote it runs to the end of the line.
            const std::string tag =
                lastQuote == quote ? line.substr(quote + 1) : line.substr(quote + 1, lastQuote - quote - 1);
            // 4 is the length of "uid=": with uidAt at 20 and the comma at 28, the four characters
            // from 24 are taken.
            const std::string uid = line.substr(uidAt + 4, uidEnd - uidAt - 4);
            const std::string pid = line.substr(pidAt + 4, pidEnd - pidAt - 4);
            PW_INFO("INFO: Got initial user wakelock tag:%s, flag=%s, uid=%s, pid=%s\n", tag.c_str(), flag.c_str(),
                    uid.c_str(), pid.c_str());
            const int kind = kindOf(flag);
            if (kind < 0) {
                PW_DEBUG("DEBUG: Ignoring the initial wakelock log due to unrecognized flag: %s\n", line.c_str());
                continue;
            }
            PW_DEBUG("DEBUG: Creating the Dumpsys wakelock Sample: %s\n", tag.c_str());
            WakelockEvent event;
            event.name = tag;
            // The snapshot lists what is held already, so its wakelocks are placed at the start
            // TSC.
            event.timestamp = system.startTSC;
            event.kind = kind;
            event.origin = 1;
            event.pid = static_cast<int>(cNumber(pid));
            event.uid = cNumber(uid);
            handleWakelockEvent(event);
        }
    }
    return 0;
}

// Copies the fields from fixed offsets and hands them on as a kernel event. memcpy is used because
// the payload need not be aligned for reads of 4 and 8 bytes.
int Wakelock::processKernelWakelock(const pv_driver_msg& message) {
    // Must come before the reads, which rely on the full record. A short one is counted and
    // returns 0, so the caller sees no error.
    if (message.payload == nullptr || message.payload_len < kWakelockRecordSize) {
        m_skipped.count();
        PW_WARNING("WARNING: wakelock record at TSC %llu is cut short; ignored\n",
                   static_cast<unsigned long long>(message.tsc));
        return 0;
    }
    const uint8_t* record = message.payload;
    WakelockEvent event;
    std::memcpy(&event.timeout, record, 8);
    uint32_t state = 0;
    std::memcpy(&state, record + 8, 4);
    const char* name = reinterpret_cast<const char*>(record + 12);
    // At most 99 characters, so the read ends before the ids at 112 even without a NUL.
    event.name.assign(name, strnlen(name, 99));
    int32_t ids[2];
    std::memcpy(ids, record + 112, sizeof(ids));
    const char* processName = reinterpret_cast<const char*>(record + 120);
    event.processName.assign(processName, strnlen(processName, 15));
    event.timestamp = message.tsc;
    event.kind = kKernelKind;
    event.origin = 0;
    // State 1 takes the release path of handleWakelockEvent. Other states take the acquire path,
    // where only 0 restarts the start time of a known record.
    event.action = static_cast<int>(state);
    // The first id names the holder; the second is only logged.
    event.pid = ids[0];
    handleWakelockEvent(event);
    PW_INFO("INFO: Creating the Kernel Wakelock %s \n", event.name.c_str());
    PW_INFO("INFO: %s =>tsc  = %llu \n", event.name.c_str(), static_cast<unsigned long long>(message.tsc));
    PW_INFO("INFO: %s =>state  = %u \n", event.name.c_str(), state);
    PW_INFO("INFO: %s =>pid  = %d \n", event.name.c_str(), ids[0]);
    PW_INFO("INFO: %s =>pid  = %d \n", event.name.c_str(), ids[1]);
    PW_INFO("INFO: %s =>proc_name  = %s \n", event.name.c_str(), event.processName.c_str());
    return 0;
}

// Turns the rows of a tab-separated table that show an active wakelock into events at the start
// TSC. Only the first file in path order is read. m_sysReadColumnIndex picks the column to test
// and also decides how the name is written.
int Wakelock::parseSysReadPayload(const pwr::SystemMetadata& system, const pv_driver_msg& message) {
    std::map<std::string, std::string> files;
    if (pwr::parsePathValuePairs(message.payload, message.payload_len, files) != 0) {
        PW_WARNING("WARNING: ERROR parsing file payload\n");
        return 1;
    }
    if (files.empty()) {
        return 0;
    }
    const pwr::Tokenizer lines(files.begin()->second, "\n");
    for (const std::string& line : lines.get_all_tokens()) {
        const std::vector<std::string> columns = pwr::Tokenizer(line, "\t").get_all_tokens();
        // A line with too few columns ends the table: the rows after it are not read.
        if (columns.size() < static_cast<std::size_t>(m_sysReadColumnIndex) + 1) {
            break;
        }
        const std::string& since = columns[m_sysReadColumnIndex];
        // Skips the heading row, wakelocks that are not active and name cells under 4 characters.
        // The last test also keeps size() - 2 below from wrapping.
        if (since == "active_since" || since == "0" || columns[0].size() < 4) {
            continue;
        }
        // With column 4 the name has one enclosing character on each side: a cell of 5 characters
        // gives the 3 from position 1. Otherwise the name ends at the first space, so "abc  "
        // gives "abc".
        const std::string name = m_sysReadColumnIndex == 4 ? columns[0].substr(1, columns[0].size() - 2)
                                                            : columns[0].substr(0, columns[0].find(' '));
        PW_INFO("INFO: WAKE_LOCK_INITIAL: [%s]\n", name.c_str());
        WakelockEvent event;
        event.name = name;
        event.timestamp = system.startTSC;
        event.kind = kKernelKind;
        event.maskCode = kInitialMask;
        event.processName = "swapper";
        handleWakelockEvent(event);
    }
    return 0;
}

int Wakelock::parseUidPackageMapPayload(const pv_driver_msg& message) {
    std::map<std::string, std::string> files;
    if (pwr::parsePathValuePairs(message.payload, message.payload_len, files) != 0) {
        PW_WARNING("WARNING: ERROR parsing file payload\n");
        return 1;
    }
    if (files.empty()) {
        return 0;
    }
    const pwr::Tokenizer lines(files.begin()->second, "\n");
    for (const std::string& line : lines.get_all_tokens()) {
        const std::vector<std::string> words = pwr::Tokenizer(line, " ").get_all_tokens();
        if (words.size() >= 2) {
            // "app.one 10052" files app.one under 10052. Packages that share a uid stay in the
            // order read, and addWakelock shows the first. A second payload adds to the lists
            // instead of replacing them.
            m_uidPackageMap[cNumber(words[1])].push_back(words[0]);
        }
    }
    return 0;
}

// Registers a process and a thread for each file at the start TSC. The ids come from the path:
// proc/12/task/15/comm gives pid 12 and tid 15, and the file's content is the name.
int Wakelock::parseProcessNamesPayload(const pwr::SystemMetadata& system, const pv_driver_msg& message) {
    std::map<std::string, std::string> files;
    if (pwr::parsePathValuePairs(message.payload, message.payload_len, files) != 0) {
        PW_WARNING("WARNING: couldn't parse file payload!\n");
        return 1;
    }
    for (const auto& [path, name] : files) {
        const std::vector<std::string> parts = pwr::Tokenizer(path, "/").get_all_tokens();
        if (parts.size() < 4) {
            PW_WARNING("WARNING: process name file %s names no process and thread; ignored\n", path.c_str());
            continue;
        }
        const int pid = static_cast<int>(cNumber(parts[1]));
        const int tid = static_cast<int>(cNumber(parts[3]));
        PW_DEBUG("DEBUG: path %s: PID = %d, TID = %d, name = %s\n", path.c_str(), pid, tid, name.c_str());
        // The first failure ends the whole payload, and swapper is then not added.
        if (processFork(system.startTSC, pid, tid, name) != 0) {
            return 1;
        }
    }
    // Pid 0 is added by hand, also when the payload holds no files.
    if (processFork(system.startTSC, 0, 0, "swapper") != 0) {
        return -1;
    }
    PW_DEBUG("DEBUG: added swapper!\n");
    return 0;
}

// Registers the process and then the thread that names it as its owner, both under the same name.
// If the process fails, the thread is not tried.
int Wakelock::processFork(uint64_t timestamp, int pid, int tid, const std::string& name) {
    if (pwr::ProcessManager::create(pwr::ProcessDescription(pid, timestamp, -1, name)) != 0) {
        return 1;
    }
    if (pwr::ProcessManager::create(pwr::ThreadDescription(tid, timestamp, pid, name)) != 0) {
        return 1;
    }
    return 0;
}

int Wakelock::processExit(const pv_driver_msg& message) {
    if (message.payload == nullptr || message.payload_len < kExitRecordSize) {
        m_skipped.count();
        PW_WARNING("WARNING: process exit record at TSC %llu is cut short; ignored\n",
                   static_cast<unsigned long long>(message.tsc));
        return 0;
    }
    int32_t ids[2];
    std::memcpy(ids, message.payload, sizeof(ids));
    PW_DEBUG("DEBUG: PROCESS EXIT: tsc = %llu, pid = %d, tid = %d\n", static_cast<unsigned long long>(message.tsc),
             ids[0], ids[1]);
    // With the flag set the record is logged but no end time is written here.
    if (m_exitsHandledElsewhere) {
        return 0;
    }
    // The process and the thread are ended independently. An unknown id draws a warning, and the
    // record still returns 0.
    if (pwr::ProcessManager::addProcessEndTime(ids[0], message.tsc) != 0) {
        PW_WARNING("WARNING: process with pid=%d was not seen before, but exit notification was received for it.\n",
                   ids[0]);
    }
    if (pwr::ProcessManager::addThreadEndTime(ids[1], message.tsc) != 0) {
        PW_WARNING("WARNING: Thread with tid=%d was not seen before, but exit notification was received for it.\n",
                   ids[1]);
    }
    return 0;
}
