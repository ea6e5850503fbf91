// The connected-standby timeline: operating-system session events, the trace driver's
// display and idle-resiliency moments with their register samples, and device power-state
// changes, each a row of the metric "Connected Standby Analysis". OS events wait until a
// later trace event (or the end) so that rows come out in timestamp order.
#include <cstring>

#include "framework/plugin_environment.h"
#include "os/guid.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/standby/connected_standby_impl.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/system_info.h"

namespace {

// All log lines of the timeline carry this one tag, so the OS events, moments and device changes
// can be filtered together.
constexpr const char* kCsTimelineLogTag = "connected-standby";

// Indexed directly by CsEventKind, so the order must follow the enum and the NONE text must stay
// at index kCsNone (14). A kind added to the enum needs its text at the same position. The text is
// also the row's label and the first part of the descriptor cache key in rowDescriptor.
constexpr const char* kEventNames[] = {
    "Connected Standby Session Entry Begin (OS)",
    "Connected Standby Session Entry Complete (OS)",
    "Connected Standby Session Cancel (OS)",
    "Connected Standby Session Exit Begin (OS)",
    "Connected Standby Session Exit Complete (OS)",
    "Idle Resiliency Session Start (OS)",
    "Idle Resiliency Session End (OS)",
    "Device Wakeup",
    "Device Sleep",
    "Display Off",
    "Display On",
    "Idle Resiliency Moment Enter",
    "Idle Resiliency Moment Exit",
    "Idle Resiliency Moment Cancel",
    "NONE",
};

// The little-endian 32-bit word at the offset of the user data, 0 past its end.
uint32_t userWord(const os_traced::KernelEvent& event, std::size_t offset) {
    return event.user<uint32_t>(offset);
}

// The moment and device events' timestamp: the upper word, then the lower one.
uint64_t splitTimestamp(const os_traced::KernelEvent& event, std::size_t offset) {
    // The word order is high first, so the eight bytes cannot be read as one little-endian value.
    // Words 0x1 and 0x2 give 0x100000002. The cast must come before the shift, because shifting a
    // 32-bit value by 32 is undefined.
    return (static_cast<uint64_t>(userWord(event, offset)) << 32) | userWord(event, offset + 4);
}

}  // namespace

const char* csEventName(int kind) {
    // Both ends are checked before indexing: -1, 14 and 99 all give the last entry, while 13 still
    // gives its own text.
    return kind >= 0 && kind < kCsNone ? kEventNames[kind] : kEventNames[kCsNone];
}

uint64_t CsSession::latestTime() const {
    // The order of this list decides, not the size of the times: the first one that is set wins,
    // and 0 means the event was not seen. With entryComplete 300 and exitBegin 700 the result is
    // 700; with nothing but a start it is the start.
    for (const uint64_t time : {exitComplete, exitBegin, cancel, entryComplete}) {
        if (time != 0) {
            return time;
        }
    }
    return start;
}

// ---------------------------------------------------------------------------------------
// Reports set-up

int ConnectedStandby::Impl::initReports(const pwr::SystemMetadata& system) {
    // The metadata is kept by address, so it has to outlive this object's use of it.
    m_system = &system;
    m_window = pwr::RunWindow(system);
    // The handlers share the window used for the moment totals, so their figures and the issue
    // counts cover the same span. The clock is given in MHz, hence the factor 1000: 25 MHz makes
    // 25000 ticks per millisecond. Only handlers already in the map at this point are set up.
    for (auto& [id, handler] : m_handlers) {
        handler->setWindow(m_window);
        handler->setTicksPerMs(static_cast<double>(system.pvaClockFreqMHz) * 1000.0);
    }
    m_metric = std::make_unique<pwr::Metric>("Connected Standby Analysis", pwr::Metric::TracedEvent,
                                             "CONNECTED-STANDBY-EVENT", "CONNECTED-STANDBY", system, nullptr);
    m_metric->setPreMetricTextInfo(
        "N/A will appear in place of time if the CS Entry or Exit trace event was not captured.");
    pwr::FieldDescription event("Event", "");
    for (const char* name : {"Issue", "Data"}) {
        // An attribute already present under the name is kept, so that the field description here
        // and the rows built in rowDescriptor refer to the same object.
        if (m_attributes.count(name) == 0) {
            m_attributes[name] = pwr::Attribute::create(name, nullptr, pwr::AttributeType::Custom);
        }
        event.addAttribute(m_attributes[name]);
    }
    if (m_metric->setValueGroupInfo(event) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCsTimelineLogTag,
                   "WARNING: couldn't set value group info for connected standby metric!\n");
        return 1;
    }
    // Made last, after each step that can fail. writeRow refuses to work without it, so after a
    // failed set-up no row reaches a metric that lacks its value group.
    m_element = std::make_unique<pwr::DataElement>(pwr::EntityHandle::getSystemHandle(), nullptr);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Rows

const pwr::DataDescriptor* ConnectedStandby::Impl::rowDescriptor(int kind, const std::string& issue,
                                                                 const std::string& data) {
    // Rows repeat their texts from moment to moment: one descriptor per distinct row.
    m_key.assign(csEventName(kind));
    // The separator keeps the three parts apart in the key. Without it, issue "ab" with data "c"
    // and issue "a" with data "bc" would share one descriptor, and the second row would show the
    // first one's texts.
    m_key.push_back('\x1f');
    m_key.append(issue);
    m_key.push_back('\x1f');
    m_key.append(data);
    const auto found = m_descriptors.find(m_key);
    if (found != m_descriptors.end()) {
        return found->second;
    }
    pwr::DataDescriptorBuilder builder(csEventName(kind), "");
    // Relies on initReports having created both attributes; writeRow guarantees that by returning
    // early while m_element is null.
    builder.addAttributeValue(m_attributes["Issue"], pwr::Data(issue));
    builder.addAttributeValue(m_attributes["Data"], pwr::Data(data));
    const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(builder);
    m_descriptors.emplace(m_key, descriptor);
    return descriptor;
}

// Writes one row and returns 1 if it could not. Callers flush the waiting OS events first, because
// the collision rule below follows the order in which rows arrive.
int ConnectedStandby::Impl::writeRow(int kind, const std::string& issue, const std::string& data,
                                     uint64_t timestamp) {
    if (m_metric == nullptr || m_element == nullptr) {
        return 1;
    }
    const pwr::DataDescriptor* descriptor = rowDescriptor(kind, issue, data);
    if (descriptor == nullptr || m_element->setValue(*descriptor) != 0) {
        PW_LOG_TAG(
            PW_LOG_LEVEL_WARNING, kCsTimelineLogTag,
            "WARNING: connected standby metric plugin couldn't set value for Data Element at TSC %llu!\n",
            static_cast<unsigned long long>(timestamp));
        return 1;
    }
    // Every row is a point of the one system element, and the metric takes one point of an
    // element per instant. Rows of one instant (two OS events, or an OS event and a moment)
    // are therefore written one clock tick apart, in their order, so that none is lost.
    uint64_t written = timestamp;
    // Compares with both the real and the written time of the last row, since a run of equal times
    // pushes the written one ahead. Three rows at 100 are written at 100, 101 and 102; a row at
    // 101 that follows them goes to 103. A row older than the last one keeps its own time.
    if (m_lastRowWrittenTime != 0 && timestamp >= m_lastRowTime && timestamp <= m_lastRowWrittenTime) {
        written = m_lastRowWrittenTime + 1;
    }
    // The real time is remembered next to the shifted one, so that the next row of the same
    // instant is still recognised as a collision although its time lies below the written one.
    m_lastRowTime = timestamp;
    m_lastRowWrittenTime = written;
    if (m_metric->setData(written, *m_element, 0) != 0) {
        PW_LOG_TAG(
            PW_LOG_LEVEL_WARNING, kCsTimelineLogTag,
            "WARNING: connected standby metric plugin couldn't set data for connected standby container at "
            "TSC %llu!\n",
            static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

// Writes the waiting OS events up to and including the given time, oldest first. The limit is
// inclusive, so an OS event with the same timestamp as a moment gets its row before the moment's.
// With events waiting at 100, 200 and 300, flush(200) writes two and leaves the third.
void ConnectedStandby::Impl::flush(uint64_t timestamp) {
    static const std::string kEmpty;
    while (!m_pending.empty() && m_pending.begin()->first <= timestamp) {
        // Copied by value, because the erase on the next line destroys the element. The event
        // leaves the queue before its row is written, so a row that fails is not tried again.
        const auto [time, kind] = *m_pending.begin();
        m_pending.erase(m_pending.begin());
        writeRow(kind, kEmpty, kEmpty, time);
    }
}

// ---------------------------------------------------------------------------------------
// Operating-system events

void ConnectedStandby::Impl::repair() {
    // Ends the last record at the latest time known for it and opens a session from that same
    // time. An outside record that began at 500 is closed at 500 and the session starts at 500, so
    // the records stay gapless. The reference must not be used after the push_back, which may move
    // the elements.
    CsSession& last = m_sessions.back();
    last.exitComplete = last.latestTime();
    CsSession session;
    session.start = last.exitComplete;
    m_sessions.push_back(session);
}

// Makes sure the last record is a session before an event is stored in it. When the entry begin
// was not captured, the last record is still an outside one; it is replaced as repair describes,
// and the event then lands in the new session. Inside a session it does nothing.
void ConnectedStandby::Impl::requireSession(const char* warning) {
    if (m_sessions.empty()) {
        m_sessions.emplace_back().outside = 1;
    }
    if (m_sessions.back().outside != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCsTimelineLogTag, "%s\n", warning);
        repair();
    }
}

void ConnectedStandby::Impl::analyseOsEvent(const uint8_t* payload, std::size_t length) {
    const os_traced::KernelEvent event(payload, length);
    // The user data and the fixed record must add up to exactly the message length; a message that
    // is longer or shorter is dropped before it can touch the sessions.
    if (!event.hasRecord() || event.userLength() + os_traced::kEventRecordSize != length) {
        // A register sample, or a record cut short: not an event of the timeline.
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCsTimelineLogTag, "DEBUG: Connected Standby ignores a message of %zu bytes\n",
                   length);
        return;
    }
    // The list is never empty from here on: the time before the first event counts as outside a
    // session, with start 0. The calls to back() below depend on it.
    if (m_sessions.empty()) {
        m_sessions.emplace_back().outside = 1;
    }
    const uint64_t timestamp = event.timestamp();
    const pwr::os::Guid provider = event.provider();
    const uint16_t id = event.eventId();
    // Stays at this value for an event that no branch below recognises; such an event changes no
    // session but is still queued and gets a row named NONE.
    int kind = kCsNone;
    // Ends the current session by storing the time in the given member and at once opens an
    // outside record from the same time. A session closed at 900 is followed by an outside record
    // with start 900, which the next entry begin will close.
    auto closeSession = [this, timestamp](uint64_t CsSession::*field) {
        m_sessions.back().*field = timestamp;
        CsSession outside;
        outside.outside = 1;
        outside.start = timestamp;
        m_sessions.push_back(outside);
    };
    if (provider == kSessionProviderGuid) {
        switch (id) {
            case 62: {
                // The previous record ends where the new session begins, whether it was outside
                // time or a session whose exit was not seen. Records therefore follow each other
                // without gaps.
                m_sessions.back().exitComplete = timestamp;
                CsSession session;
                session.start = timestamp;
                m_sessions.push_back(session);
                kind = kCsEntryBegin;
                break;
            }
            case 63:
                requireSession(
                    "WARNING: Got Connected Standby Enter Finish event without prior Connected Standby Enter "
                    "Start event.");
                m_sessions.back().entryComplete = timestamp;
                kind = kCsEntryComplete;
                break;
            case 64:
                requireSession(
                    "WARNING: Got Connected Standby Exit Start event without prior Connected Standby Enter "
                    "Start event.");
                m_sessions.back().exitBegin = timestamp;
                kind = kCsExitBegin;
                break;
            case 65:
                requireSession(
                    "WARNING: Got Connected Standby Exit Finish event without prior Connected Standby Enter "
                    "Start event.");
                closeSession(&CsSession::exitComplete);
                kind = kCsExitComplete;
                break;
            // Two event ids mean the same here: the session ends without an exit, so its cancel
            // time is set and exitComplete stays 0.
            case 67:
            case 86:
                requireSession(
                    "WARNING: Got Connected Standby Abort without prior Connected Standby Enter Start "
                    "event.");
                closeSession(&CsSession::cancel);
                kind = kCsCancel;
                break;
            default:
                break;
        }
    } else if (provider == kKernelPowerProviderGuid) {
        if (id == 118) {
            requireSession(
                "WARNING: Got Idle Resiliency Enter event without prior Connected Standby Enter Start "
                "event.");
            // An end of 0 marks the period as open until the matching 119 fills it in.
            m_sessions.back().periods.emplace_back(timestamp, 0);
            kind = kIrSessionStart;
        } else if (id == 119) {
            requireSession(
                "WARNING: Got Idle Resiliency Exit event without prior Connected Standby Enter Start event.");
            CsSession& session = m_sessions.back();
            if (session.periods.empty()) {
                PW_LOG_TAG(
                    PW_LOG_LEVEL_WARNING, kCsTimelineLogTag,
                    "WARNING: Got Idle Resiliency Exit event without prior Idle Resiliency Enter event.\n");
                // The period starts when the entry completed; without that event, when the
                // session began (an entry complete of 0 would count the whole clock as idle).
                session.periods.emplace_back(session.entryComplete != 0 ? session.entryComplete : session.start, 0);
            }
            session.periods.back().second = timestamp;
            kind = kIrSessionEnd;
        }
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCsTimelineLogTag, "DEBUG: Connected Standby got \"%s\" event at timestamp = %llu\n",
               csEventName(kind), static_cast<unsigned long long>(timestamp));
    // The row is not written yet: the event waits here until flush is called with a time that
    // reaches it. Session bookkeeping above, in contrast, is done at once.
    m_pending.emplace(timestamp, kind);
}

// ---------------------------------------------------------------------------------------
// Trace-driver moments

void ConnectedStandby::Impl::addIssue(std::string& issueText, const std::string& issue, bool counted) {
    // Counting and showing are separate: an issue outside the run's window still appears in its
    // row, but does not enter the totals. Several issues of one row are joined with a colon, as in
    // "first:second".
    if (counted) {
        ++m_issueCounts[issue];
    }
    if (!issueText.empty()) {
        issueText.push_back(':');
    }
    issueText.append(issue);
}

// Closes an open period and adds it to the totals. Under the opening kind, first holds the start
// time, with 0 for none open; under the closing kind, the pair holds the summed duration and the
// number of periods. A closing event without an opening one changes nothing.
void ConnectedStandby::Impl::closePeriod(int openKind, int closedKind, uint64_t timestamp) {
    uint64_t& start = m_momentTotals[openKind].first;
    if (start == 0) {
        return;
    }
    // Its part in the run's window counts; it is an incident of the window only where it began
    // in it (a period in force at a slice's start was entered before it), so that adjacent
    // slices count each incident once.
    const uint64_t inside = m_window.clip(start, timestamp);
    // The second condition admits a period of zero length inside the window, which adds no time
    // but can still count as an incident. With a window from 100 to 200, a period from 80 to 150
    // adds 50 ticks and no incident.
    if (inside != 0 || (m_window.contains(start) && m_window.contains(timestamp))) {
        auto& [duration, count] = m_momentTotals[closedKind];
        duration += inside;
        count += m_window.holdsEntry(start) ? 1 : 0;
    }
    // Cleared in any case, also for a period wholly outside the window, so that a repeated closing
    // event is not counted twice. A non-zero start is also what analyseDeviceState takes as "in
    // progress".
    start = 0;
}

// Turns one display or idle-resiliency moment into a row. The user data holds the timestamp in
// bytes 0 to 7, the length of the register records at byte 12 and the records from byte 16. Each
// record has a header of four 16-bit words, followed by 32-bit values.
void ConnectedStandby::Impl::analyseMoment(uint16_t eventId, const uint8_t* payload, std::size_t length) {
    const os_traced::KernelEvent event(payload, length);
    const uint64_t timestamp = splitTimestamp(event, 0);
    // The records' length, within the user data.
    const std::size_t userLength = event.userLength();
    // The length test comes first because the subtraction is unsigned and would wrap for short
    // user data. With 40 bytes of user data and a stated length of 100, 24 bytes are taken.
    const std::size_t dataLength =
        userLength >= 16 ? std::min<std::size_t>(userWord(event, 12), userLength - 16) : 0;
    int kind = kCsNone;
    switch (eventId) {
        case 5006:
            kind = kDisplayOff;
            // Assigned without looking at the old value: a second display-off before a display-on
            // restarts the period at the later time.
            m_momentTotals[kDisplayOff].first = timestamp;
            break;
        case 5007:
            kind = kDisplayOn;
            closePeriod(kDisplayOff, kDisplayOn, timestamp);
            break;
        case 5008:
            kind = kIrMomentEnter;
            m_momentTotals[kIrMomentEnter].first = timestamp;
            break;
        case 5009:
            kind = kIrMomentExit;
            closePeriod(kIrMomentEnter, kIrMomentExit, timestamp);
            break;
        case 5010:
            kind = kIrMomentCancel;
            // Cleared directly and not through closePeriod, so a cancelled moment adds neither
            // time nor an incident to the totals.
            m_momentTotals[kIrMomentEnter].first = 0;
            // A cancel need not carry register values: the handlers drop the moment here, so
            // that the next exit does not close it into their totals.
            for (const auto& [id, handler] : m_handlers) {
                handler->cancelMoment();
            }
            break;
        default:
            return;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCsTimelineLogTag,
               "DEBUG: Connected Standby got \"%s\" event with timestamp=%llu, data size=%d\n",
               csEventName(kind), static_cast<unsigned long long>(timestamp), static_cast<int>(dataLength));
    m_dataText.clear();
    m_issueText.clear();
    const uint8_t* records = event.userData() + 16;
    // The loop has no step of its own; the body advances past each whole record. The condition
    // guarantees that a full header can be read.
    for (std::size_t at = 0; at + 8 <= dataLength;) {
        // Copied out because a record may start at an address that is not aligned for 16-bit
        // reads. Word 2 is the message id that selects the handler and the register names, word 3
        // the number of 32-bit values.
        uint16_t header[4];
        std::memcpy(header, records + at, sizeof(header));
        const std::size_t valueBytes = 4 * std::size_t{header[3]};
        // The subtraction cannot wrap, since the loop condition left at least 8 bytes. With 24
        // bytes in all, a first record of two values ends at 16; a second header claiming one
        // value needs 4 bytes where 0 remain, and the loop stops.
        if (valueBytes > dataLength - at - 8) {
            // A record cut short: its registers would read as zeros and skew the next
            // moment's shares, so neither it nor anything after it is taken.
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCsTimelineLogTag,
                       "WARNING: Connected Standby register record of message %u is cut short at timestamp=%llu\n",
                       static_cast<unsigned>(header[2]), static_cast<unsigned long long>(timestamp));
            break;
        }
        const CsRegisterValues values{records + at + 8, valueBytes};
        // Advanced before the checks below, because their continue would otherwise read the same
        // record forever.
        at += 8 + valueBytes;
        const auto handler = m_handlers.find(header[2]);
        const auto message = m_messages.find(header[2]);
        // The test for an empty name list also protects the division that follows.
        if (handler == m_handlers.end() || message == m_messages.end() || message->second.registers.empty()) {
            continue;
        }
        const std::vector<std::string>& names = message->second.registers;
        // The values are shared evenly among the named registers: four values for two names make 8
        // bytes per register.
        const auto bytesPerRegister = static_cast<uint32_t>(4 * std::size_t{header[3]} / names.size());
        m_dataStrings.clear();
        m_issueStrings.clear();
        if (!handler->second->handle(timestamp, kind, values, bytesPerRegister, m_dataStrings,
                                     m_issueStrings)) {
            continue;
        }
        if (!m_dataStrings.empty()) {
            // Texts and names are paired by position, so the handler has to keep an empty text for
            // a register without a share. The loop stops at the shorter list.
            for (std::size_t i = 0; i < names.size() && i < m_dataStrings.size(); ++i) {
                // A register without a share this moment (it read all ones) shows none.
                if (m_dataStrings[i].empty()) {
                    continue;
                }
                if (!m_dataText.empty()) {
                    m_dataText.push_back(':');
                }
                m_dataText.append(names[i]).append(" ").append(m_dataStrings[i]).append("%");
            }
        }
        for (const std::string& issue : m_issueStrings) {
            addIssue(m_issueText, issue, m_window.contains(timestamp));
        }
    }
    // Notes the link metrics filed under this moment (looked up, not created: the store
    // would otherwise gain an entry per moment).
    const ConnectedStandbyNotes& notes = csIssueStore();
    // Matches the exact timestamp only, and only notes filed before this moment is processed can
    // reach its row.
    const auto filed = notes.find(timestamp);
    if (filed != notes.end()) {
        for (const std::string& note : filed->second) {
            addIssue(m_issueText, note, m_window.contains(timestamp));
        }
    }
    flush(timestamp);
    writeRow(kind, m_issueText, m_dataText, timestamp);
}

// ---------------------------------------------------------------------------------------
// Device power-state changes

void ConnectedStandby::Impl::analyseDeviceState(const uint8_t* payload, std::size_t length) {
    const os_traced::KernelEvent event(payload, length);
    const uint32_t type = userWord(event, 0);
    const uint32_t component = userWord(event, 4);
    const uint32_t targetState = userWord(event, 8);
    const uint32_t complete = userWord(event, 12);
    const uint64_t timestamp = splitTimestamp(event, 16);
    const uint32_t idLength = userWord(event, 24);
    const std::size_t userLength = event.userLength();
    // Limits the stated length so that the name's offset stays within the user data. The name
    // follows the data, so 8 bytes of data put it at offset 40.
    const std::size_t dataLength =
        userLength >= 32 ? std::min<std::size_t>(userWord(event, 28), userLength - 32) : 0;
    // The name runs to its NUL or to the end of the user data.
    std::u16string wide;
    bool terminated = false;
    event.zeroText(32 + dataLength, wide, terminated);
    const std::string name = pwr::u16StringToString(wide);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCsTimelineLogTag,
               "DEBUG: Connected Standby got \"%s\" event timestamp=%llu, type=%d, name=%s, "
               "component=%d,targetState=%d, "
               "transitionComplete=%d, idlength=%d, data size=%d\n",
               "DeviceStateChange", static_cast<unsigned long long>(timestamp), static_cast<int>(type),
               name.c_str(), static_cast<int>(component), static_cast<int>(targetState),
               static_cast<int>(complete), static_cast<int>(idLength), static_cast<int>(dataLength));
    // Only finished transitions of type 1 make a row; others are merely logged above.
    if (complete == 0 || type != 1) {
        return;
    }
    static const std::string kEmpty;
    // Any state but D0 is a sleep. It is shown with its number, as in "name: D3", and never raises
    // an issue.
    if (targetState != 0) {
        flush(timestamp);
        writeRow(kDeviceSleep, kEmpty, name + ": D" + std::to_string(targetState), timestamp);
        return;
    }
    const char* context = nullptr;
    // The idle-resiliency moment is tested first because the display is usually off during it as
    // well, and the narrower context is the one to report. With neither open, the wakeup is a
    // plain row without an issue.
    if (m_momentTotals[kIrMomentEnter].first != 0) {
        context = "IR moment";
    } else if (m_momentTotals[kDisplayOff].first != 0) {
        context = "CS session";
    }
    const std::string issue = context != nullptr
                                  ? "Device - " + name + " transitioned to D0 state during " + context
                                  : std::string();
    flush(timestamp);
    writeRow(kDeviceWakeup, issue, name + ": D0", timestamp);
    // The row is written whatever its time, but the issue is counted only inside the run's window,
    // as for the moments.
    if (!issue.empty() && m_window.contains(timestamp)) {
        ++m_issueCounts[issue];
    }
}
