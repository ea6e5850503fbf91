// Group::handleMessage and the scaling factor of residency values. Runs once per message
// of a group's keys: it allocates nothing (a value outside a finite set once adds its
// descriptor) and formats only the lines that are written.
#include <cmath>
#include <sstream>

#include "controller/generic_rules/rule_group.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kRuleGroupMessagesTag = "generic";

}  // namespace

double Group::getTscScalingFactor() {
    if (!m_residency) {
        return 1.0;
    }
    const std::string ruleName = m_name + "_TSC-SCALING-FACTOR";
    IdentifierEntry* entry = m_tables.find(ruleName);
    if (entry == nullptr || entry->node == nullptr) {
        return 1.0;
    }
    double factor = 1.0;
    const int result = entry->node->evaluate(factor);
    if (result == EVAL_VALUE) {
        return factor;
    }
    if (result == EVAL_FAILED) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "WARNING: group " << m_name
            << " couldn't evaluate TSC-SCALING-FACTOR rule -- assuming scaling factor "
               "of 1.0!"
            << std::endl;
    }
    return 1.0;
}

bool Group::handleMessage(uint64_t tsc, int64_t key) {
    if (m_metric == nullptr) {
        if (!m_warnedNoContainer) {
            m_warnedNoContainer = true;
            PW_WARNING("WARNING: group %s has no metric table; its messages are dropped\n", m_name.c_str());
        }
        return true;
    }
    if (!m_tscScalingFactorComputed) {
        m_tscScalingFactor = getTscScalingFactor();
        m_tscScalingFactorComputed = true;
    }
    // Whether the debug lines are written is decided once per message.
    const bool debug = pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG);
    if (debug) {
        pwr::LogStream(PW_LOG_LEVEL_DEBUG)
            << "group " << m_name << " is handling msg with TSC " << tsc << std::endl;
    }
    const auto found = m_elementsByKey.find(key);
    KeyEntry* entry = found != m_elementsByKey.end() ? &found->second : nullptr;
    const bool cycles = m_resHandler != nullptr && m_inferred != nullptr;
    if (cycles && entry != nullptr && entry->inCycle) {
        dropCycle(tsc);
    }
    if (entry != nullptr) {
        for (Member* member : entry->members) {
            if (debug) {
                pwr::LogStream(PW_LOG_LEVEL_DEBUG)
                    << "calling handle on element " << member->element->getName() << std::endl;
            }
            double value = 0.0;
            const int result = member->element->evaluate(value);
            if (result == EVAL_NONE) [[unlikely]] {
                if (member->handler != nullptr && member->handler->kind() == Handler::DIFF) {
                    member->handler->restart();
                }
                intervalNotMeasured(*member, tsc, Unmeasured::NoValue);
                continue;
            }
            const bool handled = result != EVAL_FAILED && (result != EVAL_VALUE || member->handler == nullptr ||
                                                           member->handler->handleValue(value));
            if (handled && result == EVAL_VALUE && member->handler != nullptr &&
                member->handler->kind() == Handler::DIFF &&
                static_cast<const DiffHandler*>(member->handler)->wentBack()) {
                intervalNotMeasured(*member, tsc, Unmeasured::CounterWentBack);
                continue;
            }
            if (!handled || !handleValue(*member, tsc, entry->lastTsc, value, debug)) {
                PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "element " << member->element->getName()
                                                  << " couldn't handle message successfully" << std::endl;
                return false;
            }
        }
    }
    if (cycles && entry != nullptr) {
        countInCycle(*entry, tsc);
    }
    if (m_firstTsc == 0) {
        m_firstTsc = tsc;
        if (m_resHandler != nullptr && !cycles) {
            m_resHandler->setLastTsc(tsc);
        }
    }
    m_lastTsc = tsc;
    if (entry != nullptr) {
        entry->lastTsc = tsc;
    }
    return true;
}

void Group::leaveOut(uint64_t tsc, int64_t key) {
    const auto found = m_elementsByKey.find(key);
    if (m_metric == nullptr || found == m_elementsByKey.end()) {
        return;
    }
    KeyEntry& entry = found->second;
    if (m_resHandler != nullptr && m_inferred != nullptr) {
        if (entry.inCycle) {
            dropCycle(tsc);
        }
        m_cycleHasHole = true;
        countInCycle(entry, tsc);
        return;
    }
    for (Member* member : entry.members) {
        Handler* handler = member->handler;
        if (handler != nullptr && handler->kind() == Handler::DIFF && member->baselineTsc != 0) {
            // Nothing handed over since the first reading: the next reading is the first again.
            handler->restart();
            member->baselineTsc = 0;
        } else if (handler != nullptr && handler->count() != 0) {
            m_metric->setNotMeasured(tsc, member->data->getEntity());
        }
    }
}

// What each cause of an interval not measured says, once per element, at the default
// verbosity, and the member's flag that it was said.
struct Group::UnmeasuredCause {
    bool Member::*said;
    const char* subject;  // "counter" or "element"
    const char* what;     // what the element did
    const char* during;   // the intervals it did so in
};

const Group::UnmeasuredCause Group::kUnmeasuredCauses[] = {
    // A counter below its previous reading wrapped or was reset, and a rule does not know
    // its width: how far it counted is not known.
    {&Member::saidWentBack, "counter", "went back (a wrap or a reset, its width not known)", "went back"},
    // A rule that gives no number (0 / 0, a difference from such a value) measured nothing
    // of its interval.
    {&Member::saidNotANumber, "element", "gives no number (its rule computes NaN)", "gives none"},
    // A rule that answers no value (nop) for a sample: its interval is not measured either, and
    // the next reading is a new baseline (a difference from the reading before would span both
    // intervals).
    {&Member::saidNoValue, "element", "gives no value for a sample (its rule answers nop)", "gives none"},
};

void Group::intervalNotMeasured(Member& member, uint64_t tsc, Unmeasured why) {
    // The interval is not measured: never stored as 0, which an inferred state would take.
    const UnmeasuredCause& cause = kUnmeasuredCauses[static_cast<int>(why)];
    if (!(member.*cause.said)) {
        member.*cause.said = true;
        PW_ERROR("ERROR: %s: The %s %s of the group %s %s; the intervals it %s in are left out of the report "
                 "(not measured, Unknown)\n",
                 m_featureName.c_str(), cause.subject, member.element->getName().c_str(), m_name.c_str(),
                 cause.what, cause.during);
    }
    if (m_inferred != nullptr) {
        m_cycleWentBack = true;
        return;
    }
    if (why == Unmeasured::CounterWentBack) {
        // This reading is the new baseline: the next difference covers the time since.
        m_metric->setBaseline(tsc, *member.data);
        member.baselineTsc = tsc;
    } else {
        m_metric->setNotMeasured(tsc, *member.data);
        member.baselineTsc = 0;
    }
}

bool Group::handleValue(Member& member, uint64_t tsc, uint64_t keyLastTsc, double value, bool debug) {
    if (m_inferred != nullptr) {
        // A state of a residency cycle: stored now, pushed when the cycle completes. A
        // difference's first reading only sets its baseline.
        if (member.handler != nullptr && member.handler->kind() == Handler::DIFF && member.handler->count() == 1) {
            m_cycleHasBaseline = true;
            return true;
        }
        if (std::isnan(value)) [[unlikely]] {
            intervalNotMeasured(member, tsc, Unmeasured::NotANumber);
            return true;
        }
        value *= m_tscScalingFactor;
        if (keyLastTsc != 0 && value >= 0.0) {
            const uint64_t duration = tsc - keyLastTsc;
            if (toUnsigned64(value) > duration) {
                PW_WARNING(
                    "WARNING: residency from element %s was %lf ticks, which is GREATER than duration (%llu "
                    "ticks)\n",
                    member.element->getName().c_str(), value, static_cast<unsigned long long>(duration));
                value = static_cast<double>(duration);
            }
        }
        storeUnsigned(member, value);
        if (!(value >= 0.0)) {
            value = 0.0;
        }
        return m_resHandler->handleValue(value);
    }
    // A difference's first reading has nothing to differ from: it sets the baseline and is
    // no sample. The first difference then covers the time since that reading, not since
    // the collection's start.
    uint64_t duration = 0;
    if (member.handler != nullptr && member.handler->kind() == Handler::DIFF) {
        if (member.handler->count() == 1) {
            member.baselineTsc = tsc;
            return true;
        }
        if (member.baselineTsc != 0 && tsc > member.baselineTsc) {
            duration = tsc - member.baselineTsc;
        }
        member.baselineTsc = 0;
    }
    if (std::isnan(value)) [[unlikely]] {
        intervalNotMeasured(member, tsc, Unmeasured::NotANumber);
        return true;
    }
    if (!m_finiteSet.empty()) {
        storeFiniteSetValue(member, value);
    } else if (m_unsigned || m_residency) {
        storeUnsigned(member, value);
    } else {
        member.data->setValue(value);
    }
    m_metric->setData(tsc, *member.data, duration);
    if (debug) {
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: OK, pushed data!\n");
    }
    return true;
}

void Group::storeUnsigned(Member& member, double value) {
    if (!(value >= 0.0)) {
        PW_WARNING("WARNING: element %s of group %s has the value %f, which is not a count; 0 is stored\n",
                   member.element->getName().c_str(), m_name.c_str(), value);
        member.data->setValue(uint64_t{0});
        return;
    }
    member.data->setValue(toUnsigned64(value));
}

void Group::storeFiniteSetValue(Member& member, double value) {
    auto found = m_finiteSet.find(value);
    if (found == m_finiteSet.end()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kRuleGroupMessagesTag, "WARNING: result value not present in the finite set\n");
        std::ostringstream name;
        name << value;
        found = m_finiteSet.emplace(value, descriptorNamed(name.str())).first;
    }
    member.data->setValue(*found->second);
}

std::size_t Group::messageKeyCount() const {
    return m_elementsByKey.size() - m_elementsByKey.count(kInferredKey);
}

void Group::countInCycle(KeyEntry& entry, uint64_t tsc) {
    if (!entry.inCycle) {
        entry.inCycle = true;
        ++m_keysInCycle;
    }
    if (m_keysInCycle < messageKeyCount()) {
        return;
    }
    if (m_cycleHasHole) {
        abandonCycle(tsc);
    } else if (m_cycleWentBack) {
        // The cycle's interval is not measured; its readings are the next cycle's baselines.
        if (m_cycleReported) {
            m_metric->setBaseline(tsc, *m_inferred->data);
        }
        m_resHandler->restartAt(tsc);
    } else if (m_cycleHasBaseline || m_resHandler->lastTsc() == 0) {
        // The readings of this poll are the baselines of the next cycle's differences (the
        // first cycle has no start to measure from either way).
        m_resHandler->restartAt(tsc);
    } else {
        completeCycle(tsc);
    }
    for (auto& [key, other] : m_elementsByKey) {
        other.inCycle = false;
    }
    m_keysInCycle = 0;
    m_cycleHasBaseline = false;
    m_cycleHasHole = false;
    m_cycleWentBack = false;
}

void Group::dropCycle(uint64_t tsc) {
    // Said once, at the default verbosity: every later cycle is likely broken the same way, and
    // the report is left without the residencies the user asked for.
    if (!m_saidDroppedCycle) {
        m_saidDroppedCycle = true;
        PW_ERROR("ERROR: %s: a key of the residency group %s was read again before its other keys reported (the "
                 "messages of its keys are read at different instants -- their READ-WHEN or READ-WHICH-CPU differ -- "
                 "or one was lost); the readings of each cycle broken so are left out of the report\n",
                 m_featureName.c_str(), m_name.c_str());
    }
    abandonCycle(tsc);
    for (auto& [key, entry] : m_elementsByKey) {
        entry.inCycle = false;
    }
    m_keysInCycle = 0;
    m_cycleHasBaseline = false;
    m_cycleHasHole = false;
    m_cycleWentBack = false;
}

void Group::abandonCycle(uint64_t tsc) {
    if (m_cycleReported) {
        // The next cycle spans the time since the last one reported: the container takes it
        // as only a new baseline.
        m_metric->setNotMeasured(tsc, m_entity);
        m_resHandler->restartAt(m_resHandler->lastTsc());
        return;
    }
    for (auto& [key, entry] : m_elementsByKey) {
        for (Member* member : entry.members) {
            if (member->handler != nullptr) {
                member->handler->restart();
            }
        }
    }
    m_resHandler->restartAt(tsc);
}

void Group::completeCycle(uint64_t tsc) {
    // Every state of the cycle covers the cycle, from the boundary the residency handler
    // keeps (the previous completion, or the group's first message) to this message.
    const uint64_t start = m_resHandler->lastTsc();
    const uint64_t duration = tsc > start ? tsc - start : 0;
    const bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO);
    for (const auto& [key, entry] : m_elementsByKey) {
        for (Member* member : entry.members) {
            m_metric->setData(tsc, *member->data, duration);
            if (info) {
                pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Group %s has set data for element %s\n",
                                  m_name.c_str(), member->element->getName().c_str());
            }
        }
    }
    m_inferred->data->setValue(m_resHandler->takeResidency(tsc));
    m_metric->setData(tsc, *m_inferred->data, duration);
    m_cycleReported = true;
    if (info) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Group %s has set data for element %s\n", m_name.c_str(),
                          m_inferred->element->getName().c_str());
    }
}
