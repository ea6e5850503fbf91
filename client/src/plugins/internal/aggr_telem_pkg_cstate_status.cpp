/*
 * Turns one 64-bit telemetry value per sample into a state timeline for each configured C-state
 * list. processMetadata builds the entries (bit field, state names, title) from key/value pairs,
 * initReports makes a metric, a data element and an entry pointer per list under one shared index,
 * and process cuts each list's field out of the value and gives the matching state to the metric
 * at that index. finalizeReports then closes the metrics that took data. The calls must come in
 * that order: names and states reach a metric during set-up, and a sample processed before set-up
 * finds no metric to fill.
 */
#include "plugins/internal/aggr_telem_pkg_cstate_status.h"

#include "framework/driver_interface.h"
#include "framework/pmt_helpers.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/tokenizer.h"

namespace {

constexpr const char* kAggrTelemPkgCstateStatusFeature = "dgfx-pkg-cstate-status";


}  // namespace

AggrTelemPkgCstateStatus::AggrTelemPkgCstateStatus()
    : AggrTelemStatusPlugin(kAggrTelemPkgCstateStatusUuid, "AggrTelemPkgCstateStatus", kAggrTelemPkgCstateStatusFeature,
                            "Discrete Graphics Package C-state (PCx) status", "PMT-DGFX-PKG-CSTATE-STATUS") {}

std::unique_ptr<SingleCapabilityImpl> AggrTelemPkgCstateStatus::makeImpl(int pluginSid) {
    return std::make_unique<Impl>(pluginSid);
}

Plugin::ResetReturnCode AggrTelemPkgCstateStatus::reset(ResetReason reason, uint64_t timestamp,
                                                        const pwr::SystemMetadata& system) {
    // Every reset reason goes to MetricPlugin's handling here, a resume included;
    // PCHIvrState::reset, by contrast, exempts RESET_FROM_STATE_1.
    return MetricPlugin::reset(reason, timestamp, system);
}

AggrTelemPkgCstateStatus::Impl::Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {}

// Defined here because the header merely forward-declares pwr::Metric and pwr::DataElement, and
// destroying the unique_ptr members needs the complete types that this file includes.
AggrTelemPkgCstateStatus::Impl::~Impl() = default;

// Linear search for an exact match, so the caller must pass the name in upper case. With duplicate
// names the first entry wins. The pointer stays valid while entries are appended, because
// push_back on a deque does not move existing elements.
CStateListEntry* AggrTelemPkgCstateStatus::Impl::entryNamed(const std::string& upperName) {
    for (CStateListEntry& entry : m_entries) {
        if (entry.name == upperName) {
            return &entry;
        }
    }
    return nullptr;
}

// The entry a "-LSB", "-MSB", "-STATES" or "-TITLE" key addresses: the last "_" token holding
// the marker, up to its first "-" ("..._LISTS_PKG-LSB" and "PKG-LSB_x" both address PKG).
CStateListEntry* AggrTelemPkgCstateStatus::Impl::entryAddressedBy(const std::string& key, const char* marker) {
    const pwr::Tokenizer tokens(key, "_");
    const auto& all = tokens.get_all_tokens();
    for (auto token = all.rbegin(); token != all.rend(); ++token) {
        if (token->find(marker) != std::string::npos) {
            // The token is compared as it is spelled: a key must write the list name in upper
            // case, even if the list was configured in lower case. Because "_" splits tokens and
            // the first "-" ends the name, a list name must contain neither character to be
            // addressed.
            return entryNamed(token->substr(0, token->find('-')));
        }
    }
    return nullptr;
}

// Fills the entries in the order in which getValues yields the pairs. Returns 1 as soon as a bit
// position is out of range, or at the end if a field is reversed; the entries read up to then
// stay, and process checks their bits again. An entry without LSB and MSB keys keeps 0 for both, a
// one-bit field at bit 0.
int AggrTelemPkgCstateStatus::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kAggrTelemPkgCstateStatusFeature, "INFO: Key %s Value %s\n", key.c_str(), value.c_str());
            if (key.find("CSTATES-LIST") != std::string::npos) {
                const pwr::Tokenizer names(value, ",");
                const auto& all = names.get_all_tokens();
                // A value with fewer than two names is not taken as a list. Unless another list
                // key was accepted, m_listParsed stays false and the field keys are passed over
                // too.
                if (all.size() < 2) {
                    continue;
                }
                for (std::size_t i = 0; i < all.size(); ++i) {
                    // The position in the value is the list id: "PKG,MEM" gives 0 and 1. This map
                    // keeps the configured spelling for titles and columns, while the entry keeps
                    // the upper-case form for look-ups.
                    m_listNames.emplace(i, all[i]);
                    CStateListEntry entry;
                    entry.name = pwr::getUpperCaseString(all[i]);
                    m_entries.push_back(entry);
                }
                m_listParsed = true;
                continue;
            }
            // LSB, MSB, STATES and TITLE keys that come before the list key are dropped, as there
            // is no entry yet to hold them.
            if (!m_listParsed) {
                continue;
            }
            if (key.find("-LSB") != std::string::npos) {
                if (CStateListEntry* entry = entryAddressedBy(key, "-LSB")) {
                    entry->lsb = pwr::stringToNumber<uint32_t>(value);
                    // Bit 63 is the highest of the 64-bit status. The refused number stays in the
                    // entry, which is how process recognises the field and stops as well.
                    if (entry->lsb > 63) {
                        PW_ERROR("ERROR: Parsed lsb value for %s is invalid. Value = %d\n", entry->name.c_str(),
                                 static_cast<int>(entry->lsb));
                        return 1;
                    }
                }
            } else if (key.find("-MSB") != std::string::npos) {
                if (CStateListEntry* entry = entryAddressedBy(key, "-MSB")) {
                    entry->msb = pwr::stringToNumber<uint32_t>(value);
                    if (entry->msb > 63) {
                        PW_ERROR("ERROR: Parsed msb value for %s is invalid. Value = %d\n", entry->name.c_str(),
                                 static_cast<int>(entry->msb));
                        return 1;
                    }
                }
            } else if (key.find("-STATES") != std::string::npos) {
                CStateListEntry* entry = entryAddressedBy(key, "-STATES");
                const pwr::Tokenizer states(value, ",");
                const auto& all = states.get_all_tokens();
                if (entry == nullptr || all.empty()) {
                    continue;
                }
                // A state's position is its code: "C0,C2,Not-C0" names codes 0, 1 and 2 and sets
                // notC0 to 2. Without such a name, notC0 is kNone and process has no fallback
                // state.
                uint64_t notC0 = CStateListEntry::kNone;
                for (std::size_t p = 0; p < all.size(); ++p) {
                    entry->states.emplace(p, all[p]);
                    if (all[p] == "Not-C0") {
                        notC0 = p;
                    }
                }
                entry->notC0 = notC0;
            } else if (key.find("-TITLE") != std::string::npos) {
                if (CStateListEntry* entry = entryAddressedBy(key, "-TITLE")) {
                    entry->title = value;
                }
            }
        }
        // A field whose highest bit lies below its lowest would read a width modulo 64.
        for (const CStateListEntry& entry : m_entries) {
            // Tested after all pairs are read because LSB and MSB keys may come in either order:
            // with lsb already 4 and msb still 0, a test inside the loop would refuse a field
            // whose msb is about to become 7.
            if (entry.msb < entry.lsb) {
                PW_ERROR("ERROR: Parsed msb value for %s is below its lsb. lsb = %d, msb = %d\n", entry.name.c_str(),
                         static_cast<int>(entry.lsb), static_cast<int>(entry.msb));
                return 1;
            }
        }
    }
    for (const auto& [id, name] : m_listNames) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kAggrTelemPkgCstateStatusFeature, "INFO: LIST ID: %d Name: %s\n", static_cast<int>(id), name.c_str());
    }
    return 0;
}

int AggrTelemPkgCstateStatus::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // A repeated call keeps the metrics already made, together with the samples and entry pointers
    // they rely on.
    if (!m_metrics.empty()) {
        return 0;
    }
    for (const auto& [id, listName] : m_listNames) {
        CStateListEntry* entry = entryNamed(pwr::getUpperCaseString(listName));
        // Ending the loop, rather than skipping one list, keeps index k of the per-list vectors
        // equal to list id k, which process relies on when it looks up m_listNames.
        if (entry == nullptr) {
            break;
        }
        // List "PKG" without a title gives "Discrete Graphics PKG C-State Status"; a title
        // replaces just the list name in the middle. The column and the entity below use the list
        // name either way.
        const std::string name = "Discrete Graphics " + (entry->title.empty() ? listName : entry->title) +
                                 " C-State Status";
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kAggrTelemPkgCstateStatusFeature, "INFO: TITLE : %s\n", name.c_str());
        const std::string column = "Status of " + listName + " C-State";
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kAggrTelemPkgCstateStatusFeature, "INFO: FieldDescription : %s\n", column.c_str());
        auto metric = std::make_unique<pwr::Metric>(name, pwr::Metric::SampledValue, "PKG-CSS",
                                                    "PMT-" + pwr::getUpperCaseString(kAggrTelemPkgCstateStatusFeature), system, nullptr);
        const pwr::EntityHandle* entity = pwr::EntityHandle::create(listName, pwr::EntityHandle::getSystemHandle());
        const pwr::DataDescriptor* status = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Status", ""));
        auto element = std::make_unique<pwr::DataElement>(entity, status);
        if (metric->setEntityDescriptorCombinations({{entity, status}}) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kAggrTelemPkgCstateStatusFeature,
                       "WARNING: metric plugin couldn't populate entity descriptor combinations!\n");
            return 1;
        }
        std::vector<const pwr::DataDescriptor*> values;
        for (const auto& [value, state] : entry->states) {
            // The states are values of the metric, so each needs a descriptor. They are kept by
            // code because process has a code at hand, and the ordered map puts the finite set in
            // code order.
            const auto recorded = entry->stateDescriptors.emplace(
                value, pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(state, "")));
            values.push_back(recorded.first->second);
        }
        metric->setFiniteSetValues(values);
        metric->setValueGroupInfo(pwr::FieldDescription("State", ""));
        metric->setDescriptorGroupInfo(pwr::FieldDescription(column, ""));
        metric->setEntityGroupInfo(pwr::FieldDescription("", ""));
        // The three vectors grow together, after the steps that can fail, so they have equal
        // lengths and one index addresses the same list in each.
        m_metrics.push_back(std::move(metric));
        m_elements.push_back(std::move(element));
        m_listEntries.push_back(entry);
    }
    return 0;
}

int AggrTelemPkgCstateStatus::Impl::finalizeReports() {
    // A list that never had a reading has no table; the others keep theirs.
    int result = 0;
    for (const auto& metric : m_metrics) {
        if (metric->isEmpty()) {
            continue;
        }
        // A failure is remembered in the result, but the loop goes on so that the remaining lists
        // still get their tables.
        if (metric->finalize() != 0) {
            PW_WARNING("WARNING: Could not finalize current metric in m_metrics\n");
            result = 1;
        }
    }
    return result;
}

// Gives one sample to the lists in turn. A null message is accepted without effect; an empty
// payload, a missing record or an unread record returns 1. A list whose own field gives no state
// is skipped and the result stays 0, whereas a failure to store a state returns 1 at once, after
// the lists before it have already taken the sample.
int AggrTelemPkgCstateStatus::Impl::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    if (message->payload_len == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kAggrTelemPkgCstateStatusFeature, "DEBUG: The message payload is empty.\n");
        return 1;
    }
    uint64_t raw = 0;
    const StatusReading reading = aggrTelemStatusValue(*message, raw, m_unread, m_allOnes);
    if (reading == StatusReading::NotRead) {
        // Left out: the time of each list with states so far is not measured up to this sample.
        for (std::size_t k = 0; k < m_metrics.size(); ++k) {
            // m_given is empty until some list gets its first state, hence the size test. A list
            // without a state so far has no running time to interrupt, so its metric is left
            // alone.
            if (k < m_given.size() && m_given[k] != 0) {
                m_metrics[k]->setBaseline(message->tsc, *m_elements[k]);
            }
        }
    }
    // Both remaining outcomes end here, but a payload without a record has not moved the
    // baselines, while an unread record has.
    if (reading != StatusReading::Read) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kAggrTelemPkgCstateStatusFeature, "DEBUG: The message payload holds no telemetry record.\n");
        return 1;
    }
    // Lists whose metric the report set-up did not make are skipped.
    for (std::size_t k = 0; k < m_metrics.size(); ++k) {
        const CStateListEntry& entry = *m_listEntries[k];
        // A field beyond 64 bits, or one whose msb lies below its lsb: its metadata was refused,
        // and said so, when it was read; no sample says it again.
        if (entry.lsb > 63 || entry.msb > 63 || entry.msb < entry.lsb) {
            return 1;
        }
        if (!aggrTelemStatusFieldIsRead(*message, raw, entry.name, static_cast<uint8_t>(entry.msb),
                                        static_cast<uint8_t>(entry.lsb), m_unreadFields)) {
            // No reading: this list's time up to this sample is not measured; the other lists
            // keep theirs.
            if (k < m_given.size() && m_given[k] != 0) {
                m_metrics[k]->setBaseline(message->tsc, *m_elements[k]);
            }
            continue;
        }
        // For raw 0x30 with msb 5 and lsb 4 the value is 3. It is looked up as the position of a
        // name in the configured states.
        uint64_t value = pwr::extractBitRangeValue(raw, static_cast<uint8_t>(entry.msb), static_cast<uint8_t>(entry.lsb));
        auto state = entry.states.find(value);
        // A code without a name counts as Not-C0 where the list has that state. With "C0,Not-C0"
        // on a three-bit field, code 5 is replaced by 1, so the descriptor look-up below finds
        // Not-C0 too.
        if (state == entry.states.end() && entry.notC0 != CStateListEntry::kNone) {
            value = entry.notC0;
            state = entry.states.find(value);
        }
        if (state == entry.states.end()) {
            // A code the list does not name is no reading of this list's state: its time up to
            // this sample is not measured; the other lists keep theirs.
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kAggrTelemPkgCstateStatusFeature,
                       "WARNING: Current sample value does not exist in States-List for %s at TSC %llu!\n",
                       entry.name.c_str(), pwr::asULL(message->tsc));
            m_codesNotNamed.say(k, value, m_listNames.count(k) != 0 ? m_listNames.at(k) : entry.name, "list",
                                "the time of the samples that read so is not measured (Unknown)",
                                [&entry] { return pwr::namedCodes(entry.states); });
            if (k < m_given.size() && m_given[k] != 0) {
                m_metrics[k]->setBaseline(message->tsc, *m_elements[k]);
            }
            continue;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kAggrTelemPkgCstateStatusFeature, "INFO: status value is 0x%x. Status state is %s\n",
                   static_cast<unsigned>(value), state->second.c_str());
        // Descriptors exist for the states known at report set-up; a state added to the entry
        // afterwards has none and ends the sample here with 1.
        const auto descriptor = entry.stateDescriptors.find(value);
        if (descriptor == entry.stateDescriptors.end() || m_elements[k]->setValue(*descriptor->second) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kAggrTelemPkgCstateStatusFeature,
                       "WARNING: Current c state status plugin couldn't set value for Data Element at TSC %llu!\n",
                       pwr::asULL(message->tsc));
            return 1;
        }
        if (m_metrics[k]->setData(message->tsc, *m_elements[k], 0) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kAggrTelemPkgCstateStatusFeature,
                       "WARNING: Current c state status plugin couldn't set data for Summary Container at TSC %llu!\n",
                       pwr::asULL(message->tsc));
            return 1;
        }
        // resize adds zero flags for lists not yet covered and leaves existing flags as they are.
        // The flag is set after setData succeeded, so a baseline is moved just for a metric that
        // holds a state.
        m_given.resize(m_metrics.size(), 0);
        m_given[k] = 1;
    }
    return 0;
}
