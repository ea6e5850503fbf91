#include "plugins/platform/typec/tcss_tcx_state_metric.h"

#include <algorithm>
#include <cstring>

#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "plugins/platform/typec/tcss_registers.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"

namespace {

constexpr const char* kLogTag = "tcss-state";
constexpr uint32_t kTcxUnreadWord = 0xFFFFFFFFu;  // a counter word that was not read


}  // namespace

std::string TCSSTCxStateMetric::stateOf(const std::string& name) {
    const std::size_t dash = name.find('-');
    return dash == std::string::npos ? name : name.substr(0, dash);
}

std::string TCSSTCxStateMetric::kindOf(const std::string& name) {
    const std::size_t dash = name.find('-');
    const std::string rest = dash == std::string::npos ? name : name.substr(dash + 1);
    const std::size_t second = rest.find('-');
    return second == std::string::npos ? rest : rest.substr(second + 1);
}

int TCSSTCxStateMetric::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
            if ((keyContains(key, "CALC-SCALE") || keyContains(key, "CALC-MASK")) &&
                !pwr::readStoredConstant(key, value, m_storedValueFault)) {
                continue;
            }
            if (keyContains(key, "CALC-SCALE")) {
                m_calcScale = pwr::stringToNumber<double>(value);
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLogTag, "INFO: (CALC-SCALE = %g)\n", m_calcScale);
            } else if (keyContains(key, "CALC-MASK")) {
                m_calcMask = pwr::stringToNumber<uint32_t>(value);
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLogTag, "INFO: (CALC-MASK = %x)\n", m_calcMask);
            } else if (keyContains(key, "INFERRED-STATE")) {
                m_inferredName = value;
            } else if (keyContains(key, "TCCOLD-STATE")) {
                m_tccoldName = value;
            }
        }
    } else if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        int i = 0;
        for (const pwr::OperationMetadata* operation : static_cast<const pwr::MsgMetadata*>(metadata)->getMetaValues()) {
            const std::string name = operation != nullptr ? operation->getName() : std::string();
            m_fieldNames[i] = name;
            if (name == "TCCold-STS") {
                m_tccoldIndex = i;
            }
            ++i;
        }
    }
    return 0;
}

int TCSSTCxStateMetric::initReports(const pwr::SystemMetadata& system) {
    if (!m_storedValueFault.empty()) {
        return 0;  // its plug-in says why it gives no table
    }
    const std::string feature = pwr::getUpperCaseString("tcss-state");
    m_residency = std::make_unique<pwr::Metric>("TypeC Subsystem C-State", pwr::Metric::SampledResidency,
                                                "TCX-RESIDENCY", feature, system, pwr::Quantity::time());
    m_entries = std::make_unique<pwr::Metric>(
        "TypeC Subsystem C-State Entry", pwr::Metric::SampledDelta, "TCX-ENTR-COUNT", feature, system,
        pwr::Quantity::create(static_cast<pwr::QuantityType>(8), "Occurrence", "Entrance Count", nullptr, 1.0));
    m_residency->setDescriptorGroupInfo(pwr::FieldDescription("TCx State", ""));
    m_entries->setDescriptorGroupInfo(pwr::FieldDescription("TCx State", ""));
    if (!m_fieldNames.empty()) {
        const pwr::EntityHandle* entity = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
        m_inferredDescriptor = pwr::DataDescriptor::createNamed(m_inferredName);
        m_tccoldDescriptor = pwr::DataDescriptor::createNamed(m_tccoldName);
        std::vector<pwr::Metric::EntityDescCombo> combinations;
        // The entrance counts have a row for each state that is counted, and no other.
        std::vector<pwr::Metric::EntityDescCombo> counted;
        std::map<std::string, const pwr::DataDescriptor*> states;
        m_fields.assign(static_cast<std::size_t>(m_fieldNames.rbegin()->first) + 1, Field{});
        for (const auto& [index, name] : m_fieldNames) {
            const std::string state = stateOf(name);
            const std::string kind = kindOf(name);
            auto known = states.find(state);
            if (known == states.end()) {
                known = states.emplace(state, pwr::DataDescriptor::createNamed(state)).first;
                combinations.push_back({entity, known->second});
            }
            Field& field = m_fields[static_cast<std::size_t>(index)];
            field.residency = kind == "RES";
            field.count = kind == "COUNT";
            field.state = known->second;
            const auto isThisState = [&known](const pwr::Metric::EntityDescCombo& combo) {
                return combo.descriptor == known->second;
            };
            if (field.count && std::none_of(counted.begin(), counted.end(), isThisState)) {
                counted.push_back({entity, known->second});
            }
        }
        m_residencyElement = std::make_unique<pwr::DataElement>(entity, nullptr);
        m_entryElement = std::make_unique<pwr::DataElement>(entity, nullptr);
        if (m_entries->setEntityDescriptorCombinations(counted) != 0) {
            PW_WARNING("WARNING: tcss occ. metric plugin couldn't set Entity<->Descriptor combinations!\n");
            return 1;
        }
        combinations.insert(combinations.begin(), {entity, m_inferredDescriptor});
        m_toAnnounce = combinations;
        m_announced.assign(m_toAnnounce.size(), 0);
        if (m_residency->setEntityDescriptorCombinations({{entity, m_tccoldDescriptor}}) != 0) {
            PW_WARNING("WARNING: tcss residency metric plugin couldn't set Entity<->Descriptor combinations!\n");
            return 1;
        }
    }
    if (m_calcScale != 0.0) {
        m_calcScale = static_cast<double>(system.pvaClockFreqMHz) / m_calcScale;
    }
    // The counters' range is the mask's (a mask of 0 leaves them their 32 bits): an interval in
    // which the residency counters could pass it is not measured.
    const unsigned width = m_calcMask != 0 ? pwr::CounterWidth::widthOfMask(m_calcMask) : 32u;
    m_width = pwr::CounterWidth(width, m_calcScale);
    m_countWidth = pwr::CounterWidth(m_width.width(), 0.0);
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    m_entryFeeds.setComponents(m_fields.size() + 1);
    return 0;
}

void TCSSTCxStateMetric::announceAll() {
    std::vector<pwr::Metric::EntityDescCombo> left;
    for (std::size_t k = 0; k < m_toAnnounce.size(); ++k) {
        if (m_announced[k] == 0) {
            m_announced[k] = 1;
            left.push_back(m_toAnnounce[k]);
        }
    }
    if (!left.empty()) {
        m_residency->setEntityDescriptorCombinations(left);
    }
}

int TCSSTCxStateMetric::pushResidency(uint64_t tsc, uint64_t duration, pwr::DataElement& element) {
    if (m_residency->setData(tsc, element, m_fed ? 0 : duration) != 0) {
        PW_WARNING(
            m_fed ? "WARNING: TCSS TCx State metric plugin couldn't set data at TSC %llu!\n"
                  : "WARNING: TCSS TCx State metric plugin couldn't set data for first sample TSC %llu!\n",
            static_cast<unsigned long long>(tsc));
        return 1;
    }
    return 0;
}

bool TCSSTCxStateMetric::reportUses(std::size_t j) const {
    return static_cast<int>(j) == m_tccoldIndex ||
           (j < m_fields.size() && (m_fields[j].residency || m_fields[j].count));
}

bool TCSSTCxStateMetric::isCountOnly(std::size_t j) const {
    return static_cast<int>(j) != m_tccoldIndex && j < m_fields.size() && m_fields[j].count && !m_fields[j].residency;
}

void TCSSTCxStateMetric::leaveOutResidency(uint64_t tsc) {
    if (m_residencyElement != nullptr) {
        m_residency->setNotMeasured(tsc, m_residencyElement->getEntity());
    }
}

int TCSSTCxStateMetric::process(const pv_driver_msg* message) {
    if (message == nullptr || !m_storedValueFault.empty()) {
        return 0;
    }
    const std::size_t n = message->payload != nullptr ? message->payload_len / 4 : 0;
    m_current.resize(n);
    if (n != 0) {
        std::memcpy(m_current.data(), message->payload, 4 * n);
    }
    const uint64_t tsc = message->tsc;
    // A word the reports use that reads all ones is no reading: a residency or the TCCold
    // status leaves the sample out (the inferred state is what the others leave over); an
    // entry counter leaves out only its own count. A counter's all ones may be its top: it is
    // held, counting nothing, until its next reading tells (it continues the last value read:
    // counted across the wrap; otherwise that reading is only a new baseline). A residency
    // counter held holds every residency of its sample, whose states share the interval.
    const bool first = m_previousValues.empty();
    m_throughTop.resize(n);
    m_noCount.assign(n, 0);
    m_firstHeld.assign(n, 0);
    m_acrossTop.assign(n, 0);
    m_acrossTopCount.assign(n, 0);
    m_rebase.assign(n, 0);
    const uint32_t range = m_calcMask != 0 ? m_calcMask : UINT32_MAX;
    const bool matches = m_current.size() == m_previousValues.size() && m_residency != nullptr &&
                         m_residencyElement != nullptr;
    const bool slept = !first && sleptSince(tsc);
    const bool statusUnread = m_tccoldIndex >= 0 && static_cast<std::size_t>(m_tccoldIndex) < n &&
                              m_current[static_cast<std::size_t>(m_tccoldIndex)] == kTcxUnreadWord;
    // An interval that ends in TCCold counts no entries: a counter passing its top gives it
    // none of its advance either, and the parts before and after it go to their own intervals.
    const bool tccold = m_tccoldIndex >= 0 && static_cast<std::size_t>(m_tccoldIndex) < n &&
                        m_current[static_cast<std::size_t>(m_tccoldIndex)] == 1;
    // A residency counter may be held only where its value would count: in a measured interval
    // not in TCCold, after the residencies have data. One that reads all ones otherwise, or
    // whose all ones held was no reading, costs the residencies alone: its sample is left out
    // of them, and the next is their new baseline. The TCCold status not read leaves out the
    // whole sample, since the entries of an interval in TCCold are not counted.
    const bool mayHoldResidency = !first && matches && !slept && !m_afterLeftOut && !statusUnread && !tccold && m_fed;
    const bool unread = statusUnread;
    bool residencyUnread = false;
    bool residencyHeld = false;
    bool residencyAfterUnread = false;
    for (std::size_t j = 0; j < n; ++j) {
        if (!isResidency(j)) {
            continue;
        }
        // A residency counter read on both ends that stepped back further than it can count in
        // the interval was reset (one that advanced too far is clamped to its interval below):
        // the residencies' time since their last values is not measured, and this sample is
        // their new baseline, as after a residency counter not read.
        if (matches && !first && m_current[j] != kTcxUnreadWord && m_previousValues[j] != kTcxUnreadWord &&
            !m_throughTop[j].held() &&
            m_width.stepsBackReset(m_current[j], m_previousValues[j], tsc - m_residencyFromTsc)) {
            sayReset(j, tsc - m_residencyFromTsc);
            residencyAfterUnread = true;
            continue;
        }
        using Reading = pwr::CounterThroughTop::Reading;
        if (m_current[j] == kTcxUnreadWord) {
            if (mayHoldResidency && m_previousValues[j] != kTcxUnreadWord) {
                m_throughTop[j].take(true, 0, m_previousValues[j] & range, true, range);
                residencyHeld = true;
            } else {
                residencyUnread = true;
            }
        } else if (matches && m_throughTop[j].held() &&
                   m_throughTop[j].take(false, m_current[j] & range, m_previousValues[j] & range, true, range) ==
                       Reading::kAfterUnread) {
            sayUnread(j);
            residencyAfterUnread = true;
        }
    }
    if (residencyUnread || unread || !matches) {
        // The residencies of the sample are left out: one held here waits for nothing.
        residencyHeld = false;
        for (std::size_t j = 0; j < n; ++j) {
            if (isResidency(j)) {
                m_throughTop[j].clear();
            }
        }
    }
    // The entries of this interval are counted (see below: neither left out nor only a baseline).
    const bool measured = !first && !unread && matches && !slept && !m_afterLeftOut;
    const bool counts = measured && !tccold;
    for (std::size_t j = 0; j < n; ++j) {
        const bool allOnes = m_current[j] == kTcxUnreadWord;
        if (!reportUses(j)) {
            continue;
        }
        if (!isCountOnly(j)) {
            if (allOnes && !residencyHeld) {
                sayUnread(j);
            }
            continue;
        }
        const bool haveLast = j < m_previousValues.size() && m_previousValues[j] != kTcxUnreadWord;
        const uint32_t last = haveLast ? m_previousValues[j] & range : 0;
        using Reading = pwr::CounterThroughTop::Reading;
        const bool heldBefore = m_throughTop[j].held();
        const Reading reading = m_throughTop[j].take(allOnes, m_current[j] & range, last, haveLast, range, counts);
        if (reading == Reading::kValue && haveLast && !heldBefore &&
            m_countWidth.isReset(m_current[j], m_previousValues[j], tsc - m_previousTsc)) {
            // Stepped back further than a wrap explains: reset. The count's time since its last
            // value is not measured, and this value is its new baseline.
            sayReset(j, tsc - m_previousTsc);
            m_noCount[j] = 1;
            m_rebase[j] = 1;
        } else if (reading == Reading::kHeld) {
            // Counts from the last value read at its next reading; the entries wait for it.
            m_current[j] = m_previousValues[j];
            m_noCount[j] = 1;
            m_firstHeld[j] = heldBefore ? 0 : 1;
        } else if (reading == Reading::kUnread || reading == Reading::kAfterUnread) {
            sayUnread(j);
            m_noCount[j] = 1;
            // The all ones held was no reading: the count's time from its last value up to
            // here was not measured, and this value is its new baseline.
            m_rebase[j] = reading == Reading::kAfterUnread ? 1 : 0;
            m_entryFeeds.tell(j, false, 0);
        } else if (reading == Reading::kAcrossTop) {
            // Each part of its advance goes to the interval it lies in: the climb to the top to
            // the one that first read all ones (where it was measured), the advance from the top
            // to this one (where it is measured).
            m_entryFeeds.tell(j, true, (range - last) & range);
            m_acrossTop[j] = 1;
            m_acrossTopCount[j] = counts ? (static_cast<uint64_t>(m_current[j] & range) + 1) & range : 0;
        }
    }
    if (!first && !matches && !m_warnedLength) {
        // A sample whose layout differs from the first one, or one without reports, is left out.
        m_warnedLength = true;
        PW_WARNING("WARNING: TCSS TCx State metric plugin skips samples that do not match the first one\n");
    }
    int result = 0;
    // What this sample gives the residencies, beside the entries.
    ResidencyPart part = ResidencyPart::kPush;
    if (residencyUnread) {
        part = ResidencyPart::kLeaveOut;
    } else if (residencyHeld) {
        part = ResidencyPart::kHold;
    } else if (residencyAfterUnread || m_residencyAfterLeftOut) {
        part = ResidencyPart::kRebase;
    }
    if (first) {
        // The counters' first baseline.
    } else if (unread || !matches) {
        leaveOutResidency(tsc);
        result = feedEntries(tsc, EntryRow::kLeftOut, counts);
    } else if (slept || (m_afterLeftOut && m_fed)) {
        // The counters' interval holds time not measured: this sample is only the new baseline.
        result = pushInterval(tsc, true, false, part == ResidencyPart::kLeaveOut ? part : ResidencyPart::kPush);
        if (result == 0) {
            result = feedEntries(tsc, EntryRow::kBaseline, counts);
        }
    } else if (m_afterLeftOut) {
        // No data yet: the first interval measured gives its length.
    } else {
        if (part == ResidencyPart::kHold) {
            // The residencies count from their last values at the next reading.
            for (std::size_t j = 0; j < n; ++j) {
                if (isResidency(j)) {
                    m_current[j] = m_previousValues[j];
                }
            }
        }
        result = pushInterval(tsc, false, part == ResidencyPart::kPush && residencyOutrun(tsc), part);
        if (result == 0) {
            result = feedEntries(tsc, EntryRow::kInterval, counts);
        }
    }
    m_afterLeftOut = unread || (!first && !matches);
    m_residencyAfterLeftOut = residencyUnread;
    m_previousValues = m_current;
    m_previousTsc = tsc;
    if (part != ResidencyPart::kHold || unread || !matches || first) {
        m_residencyFromTsc = tsc;
    }
    return result;
}

bool TCSSTCxStateMetric::isResidency(std::size_t j) const {
    return static_cast<int>(j) != m_tccoldIndex && j < m_fields.size() && m_fields[j].residency;
}

bool TCSSTCxStateMetric::sleptSince(uint64_t tsc) const {
    return g_pluginEnvironment != nullptr && g_pluginEnvironment->getTicksAsleep(m_previousTsc, tsc) != 0;
}

bool TCSSTCxStateMetric::residencyOutrun(uint64_t tsc) {
    const uint64_t interval = tsc - m_residencyFromTsc;
    if (m_width.measures(interval)) {
        return false;
    }
    const auto residency = std::find_if(m_fields.begin(), m_fields.end(), [](const Field& field) { return field.residency; });
    if (residency == m_fields.end()) {
        return false;
    }
    m_outrun.say(0, m_width, [] { return std::string("residency counter of each state"); }, interval, m_ticksPerMs);
    return true;
}

int TCSSTCxStateMetric::pushInterval(uint64_t tsc, bool baseline, bool outrun, ResidencyPart part) {
    const std::size_t n = m_current.size();
    // The residencies' interval: from their last values, which a counter held at its top may
    // have kept over more than one sample.
    const uint64_t duration = tsc - m_residencyFromTsc;
    const bool residencies = part == ResidencyPart::kPush;
    if (!baseline && residencies) {
        announceAll();
    }
    if (outrun) {
        m_residencyElement->setDescriptor(m_inferredDescriptor);
        m_residency->setBaselineFromStart(tsc, *m_residencyElement);
    }
    const bool tccold = !baseline && m_tccoldIndex >= 0 && static_cast<std::size_t>(m_tccoldIndex) < n &&
                        m_current[static_cast<std::size_t>(m_tccoldIndex)] == 1;
    const std::size_t fields = std::min(n, m_fields.size());
    uint64_t sum = 0;
    for (std::size_t j = 0; j < fields && !outrun && residencies; ++j) {
        const Field& field = m_fields[j];
        if (!field.residency) {
            continue;
        }
        uint64_t residency = baseline ? 0 : duration;
        if (tccold) {
            m_residencyElement->setDescriptor(m_tccoldDescriptor);
        } else {
            if (!baseline) {
                const uint32_t delta = wrappedDelta(m_current[j], m_previousValues[j], m_calcMask);
                residency = pwr::scaledTicks(delta, m_calcScale);
                PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG: residency delta=%llu (%f) \n",
                           static_cast<unsigned long long>(residency), m_calcScale);
                if (residency > duration) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kLogTag,
                               "WARNING: Residency of TCX = %llu TSC ticks, but actual sample duration = %llu TSC "
                               "ticks.\n",
                               static_cast<unsigned long long>(residency), static_cast<unsigned long long>(duration));
                    residency = duration;
                }
                sum += residency;
            }
            m_residencyElement->setDescriptor(field.state);
        }
        if (m_residencyElement->setValue(residency) != 0) {
            PW_WARNING(
                "WARNING: TCSS TCx State metric plugin couldn't set value for Residency Data Element at TSC "
                "%llu!\n",
                static_cast<unsigned long long>(tsc));
            return 1;
        }
        if (pushResidency(tsc, duration, *m_residencyElement) != 0) {
            return 1;
        }
        if (tccold) {
            break;
        }
    }
    if (part == ResidencyPart::kLeaveOut) {
        leaveOutResidency(tsc);
    }
    if (part == ResidencyPart::kRebase) {
        // The residency counter held was not read: the residencies' time since their last
        // values was not measured, and this sample is their new baseline.
        m_residencyElement->setDescriptor(m_inferredDescriptor);
        m_residency->setBaseline(tsc, *m_residencyElement);
    }
    if (!tccold && !outrun && residencies) {
        // The inferred state is the rest of the interval; clamped residencies of several
        // states may add up to more than the interval.
        const uint64_t inferred = !baseline && sum < duration ? duration - sum : 0;
        m_residencyElement->setDescriptor(m_inferredDescriptor);
        if (m_residencyElement->setValue(inferred) != 0) {
            PW_WARNING(
                "WARNING: TCSS TC0 State metric plugin couldn't set value for Residency Data Element at TSC "
                "%llu!\n",
                static_cast<unsigned long long>(tsc));
            return 1;
        }
        if (pushResidency(tsc, duration, *m_residencyElement) != 0) {
            return 1;
        }
    }
    if (residencies) {
        m_fed = true;
    }
    return 0;
}

int TCSSTCxStateMetric::feedEntries(uint64_t tsc, EntryRow kind, bool counts) {
    if (m_entries == nullptr || m_entryElement == nullptr) {
        return 0;
    }
    const std::size_t leftOut = m_fields.size();  // the row's component: the sample left out
    if (m_entryFeeds.full() && giveUpEntryWait(tsc) != 0) {
        return 1;
    }
    const std::size_t row = m_entryFeeds.append(tsc, 0);
    bool anyHeld = false;
    if (kind == EntryRow::kLeftOut) {
        m_entryFeeds.set(row, leftOut, pwr::HeldSampleFeeds::kBaseline);
    }
    const std::size_t fields = std::min(m_current.size(), m_fields.size());
    const bool tccold = kind == EntryRow::kInterval && m_tccoldIndex >= 0 &&
                        static_cast<std::size_t>(m_tccoldIndex) < m_current.size() &&
                        m_current[static_cast<std::size_t>(m_tccoldIndex)] == 1;
    for (std::size_t j = 0; j < fields; ++j) {
        if (!m_fields[j].count) {
            continue;
        }
        const bool held = j < m_throughTop.size() && m_throughTop[j].held();
        anyHeld = anyHeld || held;
        if (kind == EntryRow::kLeftOut) {
            continue;
        }
        if (j < m_rebase.size() && m_rebase[j] != 0) {
            m_entryFeeds.set(row, j, pwr::HeldSampleFeeds::kBaseline);
            continue;
        }
        if (held) {
            // Its part of this interval is told by the reading that ends the hold: the climb to
            // the top where it first read all ones in an interval that counts, 0 at the top.
            const bool climb = counts && j < m_firstHeld.size() && m_firstHeld[j] != 0;
            m_entryFeeds.set(row, j, climb ? pwr::HeldSampleFeeds::kClimb : pwr::HeldSampleFeeds::kAtTop);
            continue;
        }
        // A counter that read all ones here measured nothing.
        if (m_current[j] == kTcxUnreadWord || (j < m_noCount.size() && m_noCount[j] != 0)) {
            continue;
        }
        if (m_previousValues[j] == kTcxUnreadWord) {
            // Its reading before was no reading: this value is only the count's new baseline,
            // and its time since its last value given is not measured.
            m_entryFeeds.set(row, j, pwr::HeldSampleFeeds::kBaseline);
            continue;
        }
        // An interval in TCCold counts no entries; one that is only a baseline gives 0.
        uint64_t delta = 0;
        if (kind == EntryRow::kInterval && !tccold) {
            delta = j < m_acrossTop.size() && m_acrossTop[j] != 0
                        ? m_acrossTopCount[j]
                        : wrappedDelta(m_current[j], m_previousValues[j], m_calcMask);
        }
        m_entryFeeds.set(row, j, pwr::HeldSampleFeeds::kFeed, delta);
    }
    return anyHeld ? 0 : flushEntries();
}

int TCSSTCxStateMetric::flushEntries() {
    return m_entryFeeds.flush([this](uint64_t tsc, uint64_t, std::size_t j, uint64_t delta, bool baseline) {
        return giveEntry(tsc, j, delta, baseline);
    });
}

int TCSSTCxStateMetric::giveEntry(uint64_t tsc, std::size_t j, uint64_t delta, bool baseline) {
    if (j >= m_fields.size()) {
        // The sample was left out.
        m_entries->setNotMeasured(tsc, m_entryElement->getEntity());
        return 0;
    }
    m_entryElement->setDescriptor(m_fields[j].state);
    if (baseline) {
        // The all ones held was no reading: the time since its last value given was not
        // measured, and this sample is its new baseline.
        m_entries->setBaseline(tsc, *m_entryElement);
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG: Entrance count delta=%llu \n", static_cast<unsigned long long>(delta));
    if (m_entryElement->setValue(delta) != 0) {
        PW_ERROR("ERROR: TCSS TCx State metric plugin couldn't set value for Data Element at TSC %llu!\n",
                 static_cast<unsigned long long>(tsc));
        return 1;
    }
    if (m_entries->setData(tsc, *m_entryElement, 0) != 0) {
        PW_ERROR("ERROR: TCSS TCx State metric plugin couldn't set data at TSC %llu!\n",
                 static_cast<unsigned long long>(tsc));
        return 1;
    }
    return 0;
}

int TCSSTCxStateMetric::giveUpEntryWait(uint64_t tsc) {
    // A counter at all ones for longer than the wait may last is taken as not read: the
    // samples waiting give nothing for it, its time since its last value given is not
    // measured, and its readings after it count as after any all ones that was no reading.
    std::vector<std::size_t> given;
    for (std::size_t j = 0; j < m_throughTop.size() && j < m_fields.size(); ++j) {
        if (m_fields[j].count && m_throughTop[j].held()) {
            m_entryFeeds.tell(j, false, 0);
            m_throughTop[j].clear();
            sayUnread(j);
            m_current[j] = kTcxUnreadWord;
            given.push_back(j);
        }
    }
    if (flushEntries() != 0) {
        return 1;
    }
    for (const std::size_t j : given) {
        if (j < m_fields.size()) {
            m_entryElement->setDescriptor(m_fields[j].state);
            m_entries->setNotMeasured(tsc, *m_entryElement);
        }
    }
    return 0;
}

void TCSSTCxStateMetric::sayReset(std::size_t j, uint64_t interval) {
    const auto name = m_fieldNames.find(static_cast<int>(j));
    m_outrun.sayReset(
        j, [&] { return "counter " + (name != m_fieldNames.end() ? name->second : std::string("?")); },
        m_previousValues[j], m_current[j], interval, m_ticksPerMs);
}

void TCSSTCxStateMetric::sayUnread(std::size_t j) {
    if (m_unreadWords.said(j)) {
        return;
    }
    const auto name = m_fieldNames.find(static_cast<int>(j));
    m_unreadWords.say(
        j, [&] { return "counter " + (name != m_fieldNames.end() ? name->second : std::string("?")); });
}

int TCSSTCxStateMetric::finalizeReports() {
    if (!m_storedValueFault.empty()) {
        return 0;
    }
    // An entry counter still at all ones when the run ends was never continued: no reading.
    for (std::size_t j = 0; j < m_throughTop.size(); ++j) {
        if (m_throughTop[j].held()) {
            m_entryFeeds.tell(j, false, 0);
        }
    }
    if (m_entryFeeds.waiting() && flushEntries() != 0) {
        return 1;
    }
    for (std::size_t j = 0; j < m_throughTop.size(); ++j) {
        if (m_throughTop[j].held()) {
            sayUnread(j);
            // Its time from its last value up to the last sample was not measured.
            if (isResidency(j)) {
                leaveOutResidency(m_previousTsc);
            } else if (m_entries != nullptr && m_entryElement != nullptr && j < m_fields.size()) {
                m_entryElement->setDescriptor(m_fields[j].state);
                m_entries->setNotMeasured(m_previousTsc, *m_entryElement);
            }
        }
    }
    if (m_residency != nullptr && m_residency->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: TCSS TCx State metric plugin could not finalize the Residency Container\n");
        return 1;
    }
    if (m_entries != nullptr && m_entries->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: TCSS TCx State metric plugin could not finalize the Occurence Container\n");
        return 1;
    }
    return 0;
}
