/*
 * Turns register values sampled at connected-standby moments into residency shares, latency issues
 * and per-period totals. The base class maps register names to their positions in a record and
 * words the notices about registers that gave no reading; both handlers build on it. The residency
 * handler uses the previous reading as the baseline for the next one, so its moments have to
 * arrive in time order; opening kinds store a start, closing kinds turn it into totals, and
 * summary() reads those totals back afterwards. The latency handler carries no values between
 * samples: it picks a threshold from one register and holds the decoded latencies of the same
 * sample to it.
 */
#include "plugins/platform/standby/cs_data_handlers.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "framework/pmt_helpers.h"
#include "metrics/accumulator.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "plugins/platform/standby/cs_session.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kCsDataHandlersLogTag = "connected-standby";

}  // namespace

// ---------------------------------------------------------------------------------------
// Register values

uint32_t CsRegisterValues::word32(std::size_t offset) const {
    uint32_t value = 0;
    // The order of the tests matters: length - offset is unsigned and would wrap if offset were
    // past the end. A word that is only partly inside gives 0 and not its leading bytes: offset 4
    // in a record of 6 bytes leaves 2 bytes, so the result is 0.
    if (bytes != nullptr && offset <= length && length - offset >= sizeof(value)) {
        std::memcpy(&value, bytes + offset, sizeof(value));
    }
    return value;
}

uint64_t CsRegisterValues::word64(std::size_t offset) const {
    // The upper word is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. A record that ends after the low word gives that word unchanged with an upper
    // half of 0.
    return word32(offset) | (static_cast<uint64_t>(word32(offset + 4)) << 32);
}

// ---------------------------------------------------------------------------------------
// Base

CsDataHandler::CsDataHandler(const std::vector<std::string>& registerNames) {
    for (std::size_t at = 0; at < registerNames.size(); ++at) {
        // Positions follow the list, not the map's name order, because they index the words of a
        // record. The list A, B, A gives A position 2 and B position 1, so registerCount() is 2.
        m_registers[registerNames[at]] = static_cast<uint32_t>(at);
    }
}

// The default for a handler with nothing to say about a moment: both lists stay as the caller
// passed them.
bool CsDataHandler::handle(uint64_t, int, const CsRegisterValues&, uint32_t, std::vector<std::string>&,
                           std::vector<std::string>&) {
    return false;
}

bool CsDataHandler::summary(int, std::vector<std::string>&, std::vector<std::string>&) const {
    return false;
}

uint32_t CsDataHandler::positionOf(const std::string& name) const {
    const auto found = m_registers.find(name);
    return found != m_registers.end() ? found->second : kAbsent;
}

void CsDataHandler::shareUnreadWords(pwr::UnreadWords& words, uint32_t messageId) {
    // Just the address is kept, so the shared record has to outlive this handler or at least its
    // last handle() call.
    m_unread = &words;
    // The id takes the upper 32 bits so that equal positions in different messages get different
    // keys: id 3 with position 2 becomes 0x300000002.
    m_unreadKey = uint64_t{messageId} << 32;
}

void CsDataHandler::sayUnread(uint32_t position, const char* what, const char* consequence) {
    const uint64_t key = m_unreadKey | position;
    // Asked before the text is built, because a register that keeps reading all ones comes through
    // here at every moment.
    if (m_unread->said(key)) {
        return;
    }
    std::string text = what;
    text.push_back(' ');
    text.append(nameAt(position));
    m_unread->say(key, text, consequence);
}

std::string CsDataHandler::nameAt(uint32_t position) const {
    // A linear search by value, as the map is keyed by name. A position whose name was repeated
    // later in the list has lost its entry: position 0 of A, B, A is given as "#0".
    const auto named = std::find_if(m_registers.begin(), m_registers.end(),
                                    [position](const auto& entry) { return entry.second == position; });
    return named != m_registers.end() ? named->first : "#" + std::to_string(position);
}

// ---------------------------------------------------------------------------------------
// Residency counters

DeltaResidencyHandler::DeltaResidencyHandler(const std::vector<std::string>& registerNames, float scale,
                                             uint64_t counterMaximum, std::string messageName)
    : CsDataHandler(registerNames),
      m_scale(scale),
      m_counterMaximum(counterMaximum),
      m_messageName(messageName.empty() ? "residency counter" : std::move(messageName) + " counter"),
      m_state(registerCount()),
      m_width(counterMaximum == 0xFFFFFFFFull ? 32u : 64u, static_cast<double>(scale)) {}

uint64_t DeltaResidencyHandler::delta(uint64_t counter, uint64_t earlier) const {
    // The final + 1 counts the step from the maximum to 0. With a maximum of 0xFFFFFFFF, going
    // from 0xFFFFFFF0 to 0x10 gives 0x10 + 0xF + 1 = 32. More than one wrap cannot be told from
    // the two values, and a reset has to be ruled out by the caller first.
    return counter >= earlier ? counter - earlier : counter + (m_counterMaximum - earlier) + 1;
}

bool DeltaResidencyHandler::handle(uint64_t timestamp, int kind, const CsRegisterValues& values,
                                   uint32_t bytesPerRegister, std::vector<std::string>& data,
                                   std::vector<std::string>&) {
    const std::size_t count = registerCount();
    // A record whose length is not one or two words per register cannot be split into its
    // counters: it is left out rather than read as zeros.
    if (count == 0 || (bytesPerRegister != 4 && bytesPerRegister != 8) || values.length < count * bytesPerRegister) {
        // Leaving here touches no register state: a record of the wrong length neither opens nor
        // closes a period, and the last readings stay the baselines for the next record.
        return false;
    }
    bool result = false;
    for (std::size_t b = 0; b < count; ++b) {
        const std::size_t offset = b * bytesPerRegister;
        // The width also decides what counts as unread below: 0xFFFFFFFF is no reading in a 4-byte
        // register but an ordinary value in an 8-byte one.
        const uint64_t counter = bytesPerRegister == 4 ? values.word32(offset) : values.word64(offset);
        // A counter that reads all ones was not read (the register is missing or denied).
        const bool read = bytesPerRegister == 4 ? !pwr::readsAllOnes(static_cast<uint32_t>(counter))
                                                : !pwr::readsAllOnes(counter);
        if (!read) {
            sayUnread(static_cast<uint32_t>(b), m_messageName.c_str(),
                      "the moments that read so are left out of its shares and totals");
        }
        Register& state = m_state[b];
        // A counter reset since its last reading gives this moment no share, and the periods
        // open across it count nothing for it.
        const bool reset = read && state.last.timestamp != 0 &&
                           m_width.stepsBackReset(counter, state.last.counter, timestamp - state.last.timestamp);
        if (reset) {
            sayReset(static_cast<uint32_t>(b), state.last, Sample{timestamp, counter});
            // Both period kinds are marked, since a display-off period and a moment can be open at
            // the same time. This has to come before the switch: a closing kind must see the mark,
            // while an opening kind clears it for its own period, because the reset happened
            // before that period began.
            state.resetInside[0] = true;
            state.resetInside[1] = true;
        }
        std::string text;
        // Two moments at one instant give no interval to take a share of.
        if (read && !reset && state.last.timestamp != 0 && timestamp != state.last.timestamp) {
            // The scale converts counts to timestamp ticks, which makes the ratio a share of time:
            // 500 counts at scale 2 over 4000 ticks are 25 percent.
            const float percent = static_cast<float>(delta(counter, state.last.counter)) * m_scale * 100.0f /
                                  static_cast<float>(timestamp - state.last.timestamp);
            text = pwr::summary::twoDecimalsText(percent);
            result = true;
        }
        // After a moment that was not read the next reading is only a new baseline.
        state.last = read ? Sample{timestamp, counter} : Sample{};
        // Pushed even when empty, so that the texts stay aligned with the register positions.
        data.push_back(std::move(text));
        const int period = periodOf(kind);
        switch (kind) {
            case kDisplayOff:
            case kIrMomentEnter:
                // A second opening without a close replaces the first start, so the earlier
                // interval adds nothing to the totals.
                if (state.open[period] || state.startUnread[period]) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCsDataHandlersLogTag, "WARNING: %s after prior %s.\n",
                               csEventName(kind), csEventName(kind));
                }
                // An interval whose start was not read counts nothing.
                state.open[period] = read;
                state.startUnread[period] = !read;
                state.resetInside[period] = false;
                state.start[period] = {timestamp, counter};
                break;
            case kIrMomentCancel:
                state.open[period] = false;
                state.startUnread[period] = false;
                state.resetInside[period] = false;
                break;
            case kDisplayOn:
            case kIrMomentExit:
                // Two cases end up here: an opening that was seen but not read, which is expected
                // and passes silently, and a close with no opening at all, which is logged.
                if (!state.open[period]) {
                    if (!state.startUnread[period]) {
                        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCsDataHandlersLogTag,
                                   "WARNING: %s without prior entry event and %s interval ignored.\n",
                                   csEventName(kind), csEventName(kind));
                    }
                    state.startUnread[period] = false;
                    break;
                }
                // An interval whose end was not read counts nothing either, nor one across a
                // reset (also one hidden behind readings of all ones). Of one that straddles
                // an edge of the run's window, its part in the window counts, the counter
                // having advanced evenly over it.
                if (read && !state.resetInside[period] &&
                    m_width.stepsBackReset(counter, state.start[period].counter,
                                           timestamp - state.start[period].timestamp)) {
                    sayReset(static_cast<uint32_t>(b), state.start[period], Sample{timestamp, counter});
                    state.resetInside[period] = true;
                }
                if (read && !state.resetInside[period]) {
                    const uint64_t span = timestamp - state.start[period].timestamp;
                    const uint64_t inside = m_window.clip(state.start[period].timestamp, timestamp);
                    // Taken from the start to the end of the interval and not summed over the
                    // samples between, so unread moments inside it lose nothing. If the counter
                    // advanced 600 over 1000 ticks and 400 of them lie in the window, 240 counts
                    // are added.
                    const uint64_t advance = delta(counter, state.start[period].counter);
                    state.totals[period].counter +=
                        inside == span
                            ? advance
                            : static_cast<uint64_t>(static_cast<double>(advance) *
                                                    static_cast<double>(inside) / static_cast<double>(span));
                    // Grows only together with the counter total, so each register has its own
                    // duration covering just the intervals it could be counted in. Registers of
                    // one message may therefore report different times.
                    state.totals[period].duration += inside;
                }
                state.open[period] = false;
                state.resetInside[period] = false;
                break;
            default:
                break;
        }
    }
    return result;
}

// The earlier sample is the last reading at one call and the interval's start at the other; either
// way the time passed on is the span over which the step back was judged.
void DeltaResidencyHandler::sayReset(uint32_t position, const Sample& before, const Sample& now) {
    m_resets.sayReset(
        position, [&] { return m_messageName + " " + nameAt(position); }, before.counter, now.counter,
        now.timestamp - before.timestamp, m_ticksPerMs);
}

// Clears the moment's flags alone. The last readings stay, so the next share still has its
// baseline, and display-off periods and totals already summed are untouched.
void DeltaResidencyHandler::cancelMoment() {
    for (Register& state : m_state) {
        state.open[periodOf(kIrMomentCancel)] = false;
        state.startUnread[periodOf(kIrMomentCancel)] = false;
        state.resetInside[periodOf(kIrMomentCancel)] = false;
    }
}

bool DeltaResidencyHandler::summary(int kind, std::vector<std::string>& values,
                                    std::vector<std::string>& times) const {
    bool result = false;
    // Totals are asked for by the closing kind; an opening or cancelling kind yields empty texts
    // and false.
    const bool period = kind == kDisplayOn || kind == kIrMomentExit;
    for (const Register& state : m_state) {
        const Total& total = state.totals[periodOf(kind)];
        if (period && total.duration != 0) {
            // A product past 64 bits saturates; a negative or undefined scale counts nothing.
            const uint64_t scaled = pwr::scaledTicks(total.counter, static_cast<double>(m_scale));
            values.push_back(std::to_string(scaled));
            times.push_back(std::to_string(total.duration));
            result = true;
        } else {
            // Empty texts hold the place of a register without a total, keeping both lists in
            // register order.
            values.emplace_back();
            times.emplace_back();
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Latency tolerance

LtrHandler::LtrHandler(const std::vector<std::string>& registerNames,
                       const std::map<std::string, uint64_t>& settings)
    : CsDataHandler(registerNames) {
    for (const auto& [name, value] : settings) {
        if (name == "MASK") {
            m_mask = value;
        } else if (name == "BIT") {
            m_shift = value;
        } else {
            // Names other than the two reserved ones are taken as numeric keys. They are compared
            // with the extracted field, so they have to be given as the field's value after
            // shifting and masking.
            m_thresholds[pwr::stringToNumber<uint64_t>(name, false)] = value;
        }
    }
}

uint64_t LtrHandler::thresholdFor(uint64_t voltageRegulatorWord) const {
    // The remainder keeps the shift below 64, beyond which it would be undefined. With shift 8 and
    // mask 0x3 the word 0x0200 gives key 2. Without a "MASK" setting the mask is 0 and every word
    // gives key 0.
    const uint64_t key = (voltageRegulatorWord >> (m_shift % 64)) & m_mask;
    const auto found = m_thresholds.find(key);
    return found != m_thresholds.end() ? found->second : 0;
}

bool LtrHandler::handle(uint64_t, int, const CsRegisterValues& values, uint32_t, std::vector<std::string>&,
                        std::vector<std::string>& issues) {
    // Without the voltage-regulator setting there is no threshold to hold the latencies to
    // (the first register's word would stand in for it).
    const uint32_t regulator = positionOf("VR-CURRENT-CFG");
    if (regulator == kAbsent) {
        return false;
    }
    const uint32_t cppmPosition = positionOf("CPPM-MISC-CFG");
    // When CPPM-MISC-CFG is not among the registers its position leads past the record, so the
    // decoder is given 0 here.
    const uint32_t cppm = values.word32(4 * std::size_t{cppmPosition});
    // The voltage-regulator setting spans two words; past the record its upper half is 0. One
    // that reads all ones was not read: no threshold to hold the latencies to.
    const uint32_t regulatorLow = values.word32(4 * std::size_t{regulator});
    // Only the low word is tested, as the upper one may be missing from the record.
    if (!ltrRegisterRead(regulatorLow)) {
        sayUnread(regulator, "LTR register", "its samples that read so are not checked against a threshold");
        return false;
    }
    const uint64_t threshold = thresholdFor(values.word64(4 * std::size_t{regulator}));
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCsDataHandlersLogTag, "INFO: Got LTR threshold value %llu ns.\n",
               static_cast<unsigned long long>(threshold));
    bool added = false;
    // Runs in name order, so issues come out alphabetically by register and not by position. The
    // regulator and CPPM registers pass through too; a register is skipped when the decoder gives
    // a count of 0.
    for (const auto& [name, position] : m_registers) {
        uint64_t latencies[3] = {};
        const uint32_t word = values.word32(4 * std::size_t{position});
        const int count = decodeLtrRegister(name.c_str(), word, cppm, latencies);
        if (count > 0 && !ltrRegisterRead(word)) {
            sayUnread(position, "LTR register", "its samples that read so are left out");
        }
        for (int i = 0; i < count; ++i) {
            // Must stay ahead of the comparison, so that the marker for a missing value is not
            // compared as if it were a latency.
            if (latencies[i] == kLtrNotRead) {
                // A latency of a register that was read defers to the CPPM word, which was not.
                if (ltrRegisterRead(word)) {
                    sayUnread(cppmPosition, "LTR register",
                              "the latencies that defer to it are left out");
                }
                continue;
            }
            const char* type = getLtrTypeName(i, count);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCsDataHandlersLogTag, "INFO: Got %s : %llu ns.\n", type,
                       static_cast<unsigned long long>(latencies[i]));
            // Equality counts as an issue: a threshold of 5000 ns reports latencies of 3000 and
            // 5000 ns, but not 7000 ns.
            if (threshold >= latencies[i]) {
                issues.push_back(name + " " + type + " LTR is " + std::to_string(latencies[i]) +
                                 " ns that is below threshold " + std::to_string(threshold) + " ns");
                added = true;
            }
        }
    }
    return added;
}
