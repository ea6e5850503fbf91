// The recorded metadata of the CPU C-state and P-state plug-in: the C-state lists of each
// level with the inferred states, the message ids, the collection mode, the P-state
// settings and the node tree of the run.
#include <algorithm>
#include <cstdlib>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "plugins/core/cpu/cpu_cp_state.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/tokenizer.h"
#include "runtime/writer_message.h"

namespace {

constexpr const char* kOlderResultText =
    "Attempting to post-process an older result containing per-core P-state data!\n";
constexpr const char* kOlderVersionText =
    "Please use Pavrit version v2022.1.0 or earlier to get per-core P-state data.\n";

// The levels and their specifiers, in the order they are tried.
struct Specifier {
    const char* text;
    int level;
    const char* word;
};
// processCStateMsgMetadata takes the first specifier that yields a state, so the order decides for
// a name that holds more than one. Each text must be two letters long, because
// parseCStateSpecifier cuts off two characters; word is used for the log line only.
constexpr Specifier kSpecifiers[] = {
    {"CC", pwr::TOP_NODE_CORE, "CORE"},
    {"MC", pwr::TOP_NODE_MODULE, "MOD"},
    {"PC", pwr::TOP_NODE_PACKAGE, "PKG"},
    {"DC", pwr::TOP_NODE_DIE, "DIE"},
};

// Catches every exception, so that a header text that can't be sent costs a warning and does not
// stop the processing of the metadata.
void sendHeaderText(const char* text) {
    try {
        pwr::HeaderTextMessage message;
        message.setMessage(text);
    } catch (...) {
        PW_WARNING("WARNING: couldn't send a header text to the writers!\n");
    }
}

// Signs, blanks and an empty text fail, which leaves extractInferredStates only plain digits to
// convert.
bool allDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Gives two texts, each to the error log and to the writers, and keeps one bit for each of the
// four outputs, so metadata that calls for the notice again repeats nothing. The bit is tested and
// set before the log level is looked at, so an output counts as done even when the error level is
// off.
void CPUCPState::showOlderResultNotice() {
    const auto once = [this](uint32_t bit) {
        if ((m_noticesShown & bit) != 0) {
            return false;
        }
        m_noticesShown |= bit;
        return true;
    };
    if (once(1) && pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "%s", kOlderResultText);
    }
    if (once(2)) {
        sendHeaderText(kOlderResultText);
    }
    if (once(4) && pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "%s", kOlderVersionText);
    }
    if (once(8)) {
        sendHeaderText(kOlderVersionText);
    }
}

// Routes a metadata record by its type and then by its metric ID; the casts rely on the type tag.
// 0 means accepted or ignored, -1 refused. The two kinds treat an unknown ID differently: a
// message with one is ignored with 0, a metric record with one is refused with -1.
int CPUCPState::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return -1;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto& message = static_cast<const pwr::MsgMetadata&>(*metadata);
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO)
            << ": dumping CPUCPState METADATA values: msgID = " << message.getMsgID()
            << ", metricID = " << message.getMetricID() << std::endl;
        switch (message.getMetricID()) {
            case 0:
                return processCStateMsgMetadata(message);
            case 1:
                // Per-core P-state messages are refused: the user gets the notice, and -1 tells
                // the caller that the message was not taken.
                showOlderResultNotice();
                return -1;
            case 2:
                return processWakeupMsgMetadata(message);
            case 3:
                return processPStateMsgMetadata(message);
            default:
                PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag,
                           "DEBUG: Unknown metric ID %d received by CPUCPState metric plugin!\n",
                           message.getMetricID());
                return 0;
        }
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        const auto& metric = static_cast<const pwr::MetricMetadata&>(*metadata);
        switch (metric.getMetricID()) {
            case 0:
                // A failed extraction is only logged and the record still counts as accepted.
                // Inferred states taken before the failing entry stay in the lists.
                if (processCStateMetricMetadata(metric.getValues()) != 0) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                               "WARNING: couldn't extract inferred states!\n");
                }
                return 0;
            // Metric records with ID 1 are read like those with ID 3, although messages with ID 1
            // are refused above.
            case 1:
            case 3:
                processPStateMetricMetadata(metric.getValues());
                return 0;
            default:
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: Unknown metric ID %d in metric metadata data!\n", metric.getMetricID());
                return -1;
        }
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag, "WARNING: unknown metadata msg type!\n");
    return 0;
}

// The tag is left as the caller set it for a null message and for any metric ID other than 0 and
// 3.
void CPUCPState::getOrgMsgTag(const pv_driver_msg* message, std::string& tag) const {
    if (message == nullptr) {
        return;
    }
    if (message->metric_id == 0) {
        tag = "TPS";
    } else if (message->metric_id == 3) {
        tag = "TPF";
    }
}

// Turns the operations of a C-state message into list entries, where an operation's position in
// the message becomes the valueIndex of its counter. Messages that carry process or IRQ names only
// leave their ID in m_nameMsgIds. The inferred states must be known by now, because a counter of
// an inferred state is passed over and extractInferredStates refuses a level that already has
// entries.
int CPUCPState::processCStateMsgMetadata(const pwr::MsgMetadata& message) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    config.cStatesEnabled = true;
    const std::string& name = message.getMsgName();
    if (name.find("PROC-NAMES") != std::string::npos) {
        m_nameMsgIds[0] = message.getMsgID();
        return 0;
    }
    if (name.find("IRQ-NAMES") != std::string::npos) {
        m_nameMsgIds[1] = message.getMsgID();
        return 0;
    }
    // Accepted without effect: cStateMsgId and the collection mode stay as they are.
    if (name.find("_RESET-ANY-THREAD_") != std::string::npos) {
        return 0;
    }
    const auto& operations = message.getMetaValues();
    if (operations.empty()) {
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: OK, CPU C-state message has msg id = %d\n",
               message.getMsgID());
    config.cStateMsgId = message.getMsgID();
    const auto& triggers = message.getTriggers();
    // The flags are only set here, never cleared, so they rely on reset. Snapshot mode has no flag
    // of its own: it is the case in which both polled and traced are false. POLL wins if both
    // triggers are present.
    if (triggers.count("POLL") != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: POLLED!\n");
        config.polled = true;
    } else if (triggers.count("TRACEPOINT") != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: TRACED!\n");
        config.traced = true;
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: SNAPSHOT!\n");
    }
    std::vector<int>& inferred = cStateIndexTable();
    for (std::size_t i = 0; i < operations.size(); ++i) {
        // A null operation gets an empty name, which matches no specifier and so takes the path
        // for unknown strings.
        const std::string operationName = operations[i] != nullptr ? operations[i]->getName() : std::string();
        int state = -1;
        const Specifier* specifier = nullptr;
        for (const Specifier& candidate : kSpecifiers) {
            state = parseCStateSpecifier(operationName, candidate.text);
            if (state >= 0) {
                specifier = &candidate;
                break;
            }
        }
        if (specifier == nullptr) {
            PW_LOG_STREAM_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag)
                << "Unknown c-state value string " << operationName << " found!" << std::endl;
            return 0;
        }
        const int level = specifier->level;
        PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag)
            << "found " << specifier->word << " MSR cstateIndex " << state << " at pos " << i << " in string "
            << operationName << std::endl;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                   "INFO: type %s has cstate index = %d and inferred = %d\n", pwr::topNodeTypeName(level),
                   state, inferred[level]);
        // The list already holds this state as an inferred entry without a counter. The position
        // still counts for the operations after it: with CC1 inferred and the operations CC1, CC6
        // and CC7, the first is passed over, CC6 gets position 1 and CC7 position 2.
        if (state == inferred[level]) {
            continue;
        }
        m_levelCStates[level].push_back(CStateEntry{static_cast<uint32_t>(state), static_cast<int32_t>(i)});
        // Reached only for states with a counter of their own, since an inferred CC0 or CC1 has
        // been passed over above and leaves the flag as it was.
        if (level == pwr::TOP_NODE_CORE && (state == 0 || state == 1)) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: Found core CC0/CC1\n");
            m_coreC0C1Combined = false;
        }
    }
    // Puts the states in ascending order, so the active state 0 leads where it is present. An
    // inferred entry was added before the counters and moves to its place here. Each entry carries
    // its valueIndex along, so the order of the list need not be that of the payload.
    for (int level = pwr::TOP_NODE_PACKAGE; level < pwr::kNumTopNodeTypes; ++level) {
        std::stable_sort(m_levelCStates[level].begin(), m_levelCStates[level].end(),
                         [](const CStateEntry& a, const CStateEntry& b) {
                             return static_cast<int32_t>(a.state) < static_cast<int32_t>(b.state);
                         });
    }
    return 0;
}

// Takes the text from the first occurrence of the specifier up to the next underscore and reads
// what follows its two letters as the state. For "CORE_CC6_RES" and "CC", p is 5 and q is 8, the
// token is "CC6" and the result 6. The result is -1 if the specifier or the underscore after it is
// missing, or if no number from 0 up follows.
int CPUCPState::parseCStateSpecifier(const std::string& name, const std::string& specifier) {
    const std::size_t p = name.find(specifier);
    if (p == std::string::npos) {
        return -1;
    }
    const std::size_t q = name.find('_', p + 1);
    if (q == std::string::npos) {
        return -1;
    }
    const std::string token = name.substr(p, q - p);
    const std::string number = token.size() > 2 ? token.substr(2) : std::string();
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << "STR = " << name << ", _STR = " << token << ", __STR = " << number << std::endl;
    if (pwr::isNumber(number)) {
        const int state = pwr::stringToNumber<int>(number);
        return state >= 0 ? state : -1;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
        << "Error: c-state specifier " << number << " MUST be a number!" << std::endl;
    return -1;
}

// Handles the pairs in the order of the container. An inferred state that can't be taken ends the
// walk with -1; an unknown key ends it with 0, and the pairs after it are not read.
int CPUCPState::processCStateMetricMetadata(const pwr::MetadataValues& pairs) {
    for (const auto& [key, value] : pairs) {
        if (key == "INFERRED-STATES") {
            if (extractInferredStates(*this, value) != 0) {
                return -1;
            }
        } else if (key == kFixedCountersNotEnabledKey) {
            // Only the exact text "1" sets the flag; any other value clears it.
            m_fixedCountersNotEnabled = value == "1";
        } else if (key == "INTERRUPTS") {
            // The interrupt names serve the traced wakeup analysis, which reads them itself.
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                       "INFO: interrupt listing of %zu bytes kept for later\n", value.size());
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: unknown key %s while processing c-state metadata message\n", key.c_str());
            return 0;
        }
    }
    return 0;
}

// Splits a text such as "CC1,PC0" at the commas and gives each named level its inferred state, in
// cStateIndexTable and in the plug-in's list. Empty parts are passed over, so a trailing comma
// does no harm. Returns -1 at the first entry it can't take; the entries before it have then
// already been stored.
int extractInferredStates(CPUCPState& plugin, const std::string& value) {
    std::vector<int>& inferred = cStateIndexTable();
    std::size_t from = 0;
    while (from <= value.size()) {
        std::size_t to = value.find(',', from);
        const std::size_t end = to == std::string::npos ? value.size() : to;
        if (end == from) {
            if (to == std::string::npos) {
                break;
            }
            from = to + 1;
            continue;
        }
        const std::string token = value.substr(from, end - from);
        // Two letters and the state number, all its digits.
        const std::string digits = token.size() > 2 ? token.substr(2) : std::string();
        // At most nine digits, so that the largest value, 999999999, still fits the int that atoi
        // returns.
        const bool numbered = allDigits(digits) && digits.size() <= 9;
        const int state = numbered ? std::atoi(digits.c_str()) : -1;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                   "INFO: from = %d, to = %d, value = %s, charAt = %c, index = %d\n", static_cast<int>(from),
                   to == std::string::npos ? -1 : static_cast<int>(to), token.c_str(),
                   token.size() > 2 ? token[2] : ' ', state);
        int level = -1;
        // word serves as the format string of the log call below, so each text assigned to it must
        // hold exactly one %d, for the state.
        const char* word = "";
        if (numbered) {
            const std::string letters = token.substr(0, 2);
            if (letters == "CC") {
                level = pwr::TOP_NODE_CORE;
                word = "INFO: Found inferred CORE c-state %d!\n";
            } else if (letters == "MC") {
                level = pwr::TOP_NODE_MODULE;
                word = "INFO: Found inferred MODULE c-state %d!\n";
            } else if (letters == "PC") {
                level = pwr::TOP_NODE_PACKAGE;
                word = "INFO: Found inferred PACKAGE c-state %d!\n";
            } else if (letters == "DC") {
                level = pwr::TOP_NODE_DIE;
                word = "INFO: found inferred DIE c-state %d\n";
            }
        }
        if (level < 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "unknown inferred c-state value: " << token << std::endl;
            return -1;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, word, state);
        // The inferred entry has to be the first of its level. This stops the extraction when
        // counters were listed before it, and also when one text names a level twice: in "CC1,CC6"
        // the entry for CC1 is already in the list when CC6 is reached.
        if (!plugin.m_levelCStates[level].empty()) {
            if (g_pluginEnvironment != nullptr && g_pluginEnvironment->getErrorLogger() != nullptr) {
                g_pluginEnvironment->getErrorLogger()->log(
                    PW_LOG_LEVEL_FATAL,
                    "FATAL: non-empty c-state indices list when extracting inferred states?!\n");
            }
            return -1;
        }
        if (inferred[level] != -1) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: trying to infer multiple states (%d and %d) for type %s?!\n",
                       inferred[level], state, pwr::topNodeTypeName(level));
            return -1;
        }
        // State 0 is the active state. Inferring any other state brings this warning, but the
        // state is still taken.
        if (state > 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: inferring %s c-state %d -- your C-state results may be inaccurate!\n",
                       pwr::topNodeTypeName(level), state);
        }
        // The two go together: the table entry makes processCStateMsgMetadata pass over a counter
        // of the same state, and the -1 in the list entry marks the state as one without a
        // counter, which is how settleMissingCounters finds it.
        inferred[level] = state;
        plugin.m_levelCStates[level].push_back(CStateEntry{static_cast<uint32_t>(state), -1});
        if (to == std::string::npos) {
            break;
        }
        from = to + 1;
    }
    return 0;
}

// Stores the message ID under the kind of wakeup or process event that the operation's name
// contains. The message must have exactly one operation, and a later message of the same kind
// replaces the ID.
int CPUCPState::processWakeupMsgMetadata(const pwr::MsgMetadata& message) {
    const auto& operations = message.getMetaValues();
    if (operations.size() != 1 || operations.front() == nullptr) {
        return -1;
    }
    const std::string& name = operations.front()->getName();
    struct Kind {
        const char* text;
        int entry;
        const char* line;
    };
    // Searched from the top, and the first text contained in the name wins. HRTIMER must stay
    // ahead of TIMER, because "HRTIMER" contains "TIMER" and would otherwise be stored under entry
    // 2. Each line must take two ints, the metric ID and the message ID.
    static constexpr Kind kKinds[] = {
        {"IRQ", 0, "DEBUG: Found IRQ meta! metricID = %d, msgID = %d\n"},
        {"HRTIMER", 1, "DEBUG: Found HRTIMER meta! metricID = %d, msgID = %d\n"},
        {"TIMER", 2, "DEBUG: Found TIMER meta! metricID = %d, msgID = %d\n"},
        {"SCHED", 3, "DEBUG: Found SCHED meta! metricID = %d, msgID = %d\n"},
        {"IPI", 4, "DEBUG: Found IPI meta! metricID = %d, msgID = %d\n"},
        {"WORKQUEUE", 5, "DEBUG: Found WORKQUEUE meta! metricID = %d, msgID = %d\n"},
        {"PROCESS_FORK", 8, "DEBUG: Found PROCESS_FORK! metricID = %d, msgID = %d\n"},
        {"PROCESS_EXIT", 9, "DEBUG: Found PROCESS_EXIT! metricID = %d, msgID = %d\n"},
    };
    for (const Kind& kind : kKinds) {
        if (name.find(kind.text) != std::string::npos) {
            m_wakeupMsgIds[kind.entry] = message.getMsgID();
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag, kind.line, message.getMetricID(),
                       message.getMsgID());
            return 0;
        }
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
        << "Unknown value " << name << " in metadata msg with metricID = " << message.getMetricID()
        << ", msgID = " << message.getMsgID() << std::endl;
    return -1;
}

// Finds out where the performance counters lie in the payload. pStatesEnabled is set before any
// test, so it holds even when the message has no operations or is refused; the value indexes
// change only on success.
int CPUCPState::processPStateMsgMetadata(const pwr::MsgMetadata& message) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    config.pStatesEnabled = true;
    const auto& operations = message.getMetaValues();
    if (operations.empty()) {
        return 0;
    }
    int aperf = -1;
    int mperf = -1;
    int perfStatus = -1;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const std::string name = operations[i] != nullptr ? operations[i]->getName() : std::string();
        // The fixed counters stand in for the pair: FIXED-CTR1 takes the place of APERF and
        // FIXED-CTR2 that of MPERF. If a name occurs twice, the last position counts.
        if (name.find("APERF") != std::string::npos || name.find("FIXED-CTR1") != std::string::npos) {
            aperf = static_cast<int>(i);
        } else if (name.find("MPERF") != std::string::npos || name.find("FIXED-CTR2") != std::string::npos) {
            mperf = static_cast<int>(i);
        } else if (name.find("PERF-STATUS") != std::string::npos) {
            perfStatus = static_cast<int>(i);
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: Unknown p-state meta-data received!\n");
            return -1;
        }
    }
    // PERF-STATUS is enough by itself; otherwise both APERF and MPERF are needed. With PERF-STATUS
    // alone both indexes become -1, which replaces the 0 that reset gives them. The position of
    // PERF-STATUS is used for this test only.
    if (perfStatus >= 0 || (aperf >= 0 && mperf >= 0)) {
        config.aperfValueIndex = aperf;
        config.mperfValueIndex = mperf;
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
               "WARNING: Aperf index = %d, Mperf index = %d; Need both an APERF AND an MPERF value!\n", aperf,
               mperf);
    return -1;
}

// Reads the P-state settings and builds the list of available frequencies in MHz. The values start
// from defaults and are all written to the configuration, so a key that is absent sets mask and
// shift to 0 and the scaling factors to 1, whatever was there before.
void CPUCPState::processPStateMetricMetadata(const pwr::MetadataValues& pairs) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    uint64_t mask = 0;
    uint64_t shift = 0;
    uint32_t aperfScale = 1;
    uint32_t mperfScale = 1;
    std::string list;
    for (const auto& [key, value] : pairs) {
        if (key == "PERF-STATUS-MASK") {
            mask = pwr::stringToNumber<uint64_t>(value);
        } else if (key == "PERF-STATUS-SHIFT") {
            shift = pwr::stringToNumber<uint64_t>(value);
        } else if (key == "APERF-SCALING-FACTOR") {
            aperfScale = pwr::stringToNumber<uint32_t>(value);
        } else if (key == "MPERF-SCALING-FACTOR") {
            mperfScale = pwr::stringToNumber<uint32_t>(value);
        } else if (key == "AVAIL-FREQS-LIST") {
            list = value;
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: Unknown key %s: cannot extract p-state meta value!\n", key.c_str());
        }
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << "OK, retrieved perf mask = " << mask << ", perf shift = " << shift << std::endl;
    config.perfStatusMask = mask;
    config.perfStatusShift = shift;
    config.aperfScalingFactor = static_cast<int>(aperfScale);
    config.mperfScalingFactor = static_cast<int>(mperfScale);
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "avail freqs list str = " << list << std::endl;
    // The empty test comes first so that a record without a list is passed over in silence, and
    // not reported as a bad list. Mask, shift and scaling factors have been stored by then and
    // stay valid without the list.
    if (list.empty() || !checkAvailableFrequencyList(list)) {
        return;
    }
    const pwr::Tokenizer tokenizer(list, " ");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: There are %zu toks\n", tokens.size());
    std::vector<int> collected;
    // Walks the list backwards, so one that runs from high to low comes out ascending: "3000000
    // 2000000 1000000" gives 1000, 2000, 3000. The integer division drops any part below one MHz.
    for (auto token = tokens.rbegin(); token != tokens.rend(); ++token) {
        const int frequency = pwr::stringToNumber<int>(*token) / 1000;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: Freq is %d\n", frequency);
        collected.push_back(frequency);
    }
    if (collected.size() >= 2) {
        // The first two entries decide for the whole list. An ascending "1000000 2000000 3000000"
        // was collected as 3000, 2000, 1000 and is turned round here.
        if (collected[0] > collected[1]) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                       "INFO: avail freqs list was originally in ascending order; reversing!\n");
            std::reverse(collected.begin(), collected.end());
        }
        // The step is the distance between the two lowest frequencies: 1000 and 1100 give 100. It
        // is taken before the zero goes in front, which would otherwise make it 1000. With fewer
        // than two frequencies the step stays unchanged.
        config.frequencyStepMHz = static_cast<float>(collected[1] - collected[0]);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                   "INFO: using freq step of %.2f because avail freqs was retrieved from sysfs\n",
                   static_cast<double>(config.frequencyStepMHz));
    }
    // The list is to begin with 0. A frequency below 1000 kHz has already become 0 in the
    // division, and then no second one is added.
    if (!collected.empty() && collected.front() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                   "INFO: no zero found in avail freqs list, adding now!\n");
        config.availableFrequencies.push_back(0);
    }
    // This appends, so it counts on availableFrequencies having been empty before, as reset leaves
    // it.
    config.availableFrequencies.insert(config.availableFrequencies.end(), collected.begin(), collected.end());
}

// Walks the recorded CPU topology twice: first package by package to hand every node to the tree
// builder, then level by level to fill the lookup tables by ID. Hyper-threading is taken as given
// when the topology has more threads than cores.
int CPUCPState::buildCPUNodes(const pwr::SystemMetadata& system) {
    const pwr::TopTree& tree = system.getCPUTopology();
    const bool hyperThreaded = tree.getNumCores() < tree.getNumThreads();
    CPUNodeTreeBuilder builder(m_cpuNodes, m_levelCStates, hyperThreaded);
    std::vector<const pwr::TNode*> stack;
    std::vector<const pwr::TNode*> packages;
    tree.getAllPackages(packages);
    for (const pwr::TNode* package : packages) {
        // Pre-order: a node before its children, the children in order.
        stack.assign(1, package);
        while (!stack.empty()) {
            const pwr::TNode* node = stack.back();
            stack.pop_back();
            builder(node);
            // The stack gives back the node pushed last, so the children go on in reverse: for
            // children A and B, B is pushed first, then A, and A is visited next with everything
            // below it before B.
            for (auto child = node->end(); child != node->begin();) {
                --child;
                stack.push_back(*child);
            }
        }
    }
    // Covers the levels from package to die, both included. Nodes are entered under their plain ID
    // and their unique ID in separate tables; if two nodes of a level share an ID, the later one
    // takes that ID's place in the table.
    for (int level = pwr::TOP_NODE_PACKAGE; level <= pwr::TOP_NODE_DIE; ++level) {
        std::vector<const pwr::TNode*> nodes;
        tree.getAllNodesOfType(nodes, static_cast<pwr::top_node_type>(level));
        for (const pwr::TNode* node : nodes) {
            m_levelNodeIds[level].push_back(node->getID());
            m_levelNodesById[level][node->getID()] = node;
            m_levelNodesByUniqueId[level][node->getUniqueID()] = node;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: added node mapping %d (%d) at level %s\n",
                       node->getID(), node->getUniqueID(), pwr::topNodeTypeName(level));
        }
    }
    // Runs after the tables are filled, because the topology returns the nodes in its own order;
    // the ID lists end up ascending.
    for (int level = pwr::TOP_NODE_PACKAGE; level < pwr::kNumTopNodeTypes; ++level) {
        std::sort(m_levelNodeIds[level].begin(), m_levelNodeIds[level].end());
    }
    return 0;
}
