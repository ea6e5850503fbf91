// The metadata of a run back in post-processing: the MWAIT-hint table, the ACPI C-state
// information matched against it, and the processors' states at the collection's start.
#include <algorithm>
#include <sstream>

#include "framework/pmt_helpers.h"
#include "plugins/core/os_traced/os_cpu_cp_state_impl.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {

bool beginsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The logical processor after the key's first ":".
uint32_t processorOfKey(const std::string& key) {
    // A key without ":" would make find return npos, and npos + 1 wraps to 0, so the whole key
    // would be parsed. "THREAD-INIT-CSTATE:12" gives 12.
    return pwr::stringToNumber<uint32_t>(key.substr(key.find(':') + 1));
}

}  // namespace

// Results pile up in the members over calls. An ACPI-CSTATE-INFO value is matched only against the
// hints already in m_mwaitHintTable at that moment, so those have to be read before it. Returns 1
// for a hint without a state, leaving the remaining pairs unread, and 0 otherwise.
int OsCpuCPState::Impl::processMetadata(const pwr::Metadata* metadata) {
    bool acpiInfoSeen = false;
    const auto* record = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (record != nullptr && metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        const pwr::MetadataValues pairs = record->getValues();
        for (const auto& [key, value] : pairs) {
            PW_DEBUG("DEBUG: OsCpuCPState plugin received metadata key(%s), value(%s)\n", key.c_str(), value.c_str());
            if (beginsWith(key, "THREAD-INIT-CSTATE:")) {
                m_threadInitCState[static_cast<int>(processorOfKey(key))] = pwr::stringToNumber<int32_t>(value);
            } else if (beginsWith(key, "ACPI-CSTATE-INFO")) {
                acpiInfoSeen = true;
                // Missing trailing words keep the 0 set here and still count as readable, which
                // setCStateInfo then takes as "not given".
                uint32_t words[6] = {};
                std::istringstream stream(value);
                bool readable = true;
                for (uint32_t& word : words) {
                    std::string text;
                    stream >> text;
                    readable = readable && (text.empty() || pwr::tryStringToNumber(text, word));
                }
                // A word that is no number (a negative index among them) maps nothing, rather
                // than being read as another number.
                for (const auto& [maskAndHint, entry] : m_mwaitHintTable) {
                    // Only the bits under the mask count: 0x21 under mask 0xf0 is 0x20 and matches
                    // an entry with hint 0x20. The first match in table order wins.
                    if (readable && (words[1] & static_cast<uint32_t>(maskAndHint.first)) ==
                                        static_cast<uint32_t>(maskAndHint.second)) {
                        mapAcpiCState(static_cast<int>(words[0]), entry.cstate);
                        setCStateInfo(entry.cstate, entry.name, static_cast<int>(words[4]),
                                      static_cast<int>(words[5]), static_cast<int>(words[1]));
                        break;
                    }
                }
            } else if (key.find("MWAIT-HINT_") != std::string::npos) {
                m_cstateActive = true;
                // The hint is the key's part after the last "_"; the value reads mask:state, with
                // an optional name. A value with state 6 and no name gets "C6".
                const int hint = pwr::stringToNumber<int32_t>(key.substr(key.rfind('_') + 1), true);
                const pwr::Tokenizer tokenizer(value, ":");
                const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
                if (tokens.size() < 2) {
                    PW_WARNING("WARNING: MWAIT-HINT value the config missing state info.\n");
                    return 1;
                }
                const int mask = pwr::stringToNumber<int32_t>(tokens[0], true);
                const int cstate = pwr::stringToNumber<int32_t>(tokens[1]);
                const std::string name = tokens.size() >= 3 ? tokens[2] : "C" + tokens[1];
                m_mwaitHintTable[{mask, hint}] = HintEntry{cstate, name};
            } else if (key == kCollectedFeatureKey) {
                // Stored by collections of this version; older results lack it.
                if (value == "os-cpu-cstate") {
                    m_cstateActive = true;
                } else if (value == "os-cpu-pstate") {
                    m_pstateActive = true;
                }
            } else if (beginsWith(key, "THREAD-INIT-PSTATE:")) {
                m_pstateActive = true;
                m_threadInitPState[static_cast<int>(processorOfKey(key))] = pwr::stringToNumber<int32_t>(value);
            }
        }
    }
    if (m_cstateActive) {
        // Index 0 is what an idle exit is stored as, so it is mapped whether or not the metadata
        // mentions it.
        mapAcpiCState(0, 0);
        m_cstateInfo[0].name = "C0";
        // Without ACPI information only index 1 is mapped here, so idleIndexOf still finds a
        // deepest state to fall back on.
        if (!acpiInfoSeen) {
            mapAcpiCState(1, 1);
            setCStateInfo(1, "C1", 0, 0, 0);
        }
    }
    return 0;
}

bool OsCpuCPState::Impl::mapAcpiCState(int acpiIndex, int cstate) {
    // The cast turns a negative index into a huge one (-1 becomes 4294967295), so one comparison
    // rejects both ends before the array is indexed.
    if (static_cast<uint32_t>(acpiIndex) > static_cast<uint32_t>(kMaxAcpiIndex)) {
        PW_WARNING("WARNING: Invalid ACPI C state index C%d recognized and ignored.\n", acpiIndex);
        return false;
    }
    int& mapped = m_acpiToCState[static_cast<std::size_t>(acpiIndex)];
    // An unmapped slot holds -1, so the first state replaces it; later ones only deepen it: 6
    // followed by 3 stays 6.
    const int deepest = std::max(mapped, cstate);
    if (mapped != -1) {
        PW_WARNING("WARNING: Multiple ACPI C%d mapping recognized (C%d and C%d) and OS chooses the deepest (C%d).\n",
                   acpiIndex, mapped, cstate, deepest);
    }
    mapped = deepest;
    return true;
}

void OsCpuCPState::Impl::setCStateInfo(int cstate, const std::string& name, int latencyUs, int powerMw,
                                       int mwaitHint) {
    CStateInfo& info = m_cstateInfo[cstate];
    // An empty name or a 0 means "not given" and keeps what an earlier call stored, so several
    // hints of one C-state can complete each other.
    if (!name.empty()) {
        info.name = name;
    }
    if (latencyUs != 0) {
        info.latencyUs = latencyUs;
    }
    if (powerMw != 0) {
        info.powerMw = powerMw;
    }
    if (mwaitHint != 0) {
        info.mwaitHint = mwaitHint;
    }
}
