/*
 * Turns raw per-module C-state residency counters into time per state and hands it to a metric
 * container. Metadata supplies the counter names by payload position, a scale and optionally the
 * name of an inferred state. Report set-up then maps those positions to modules and states, so
 * metadata has to arrive before it. The first sample only fills the baseline; later ones give
 * deltas against the previous reading, scaled and capped at the elapsed TSC. A module whose
 * counters could not be read is left out and picked up again through flags kept per module.
 */
#include "plugins/platform/pmc/module_cstate.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

const std::string kModuleCstateFeature = "module-cstate";

// Set when the library is loaded and at the start of every run; cleared by the first sample
// that produced residencies. While set, residencies carry their interval as duration.
bool g_firstInterval = true;



}  // namespace

ModuleCState::ModuleCState() : SingleCapabilityPlugin(kModuleCStateUuid, "ModuleCState") {
    auto capability = std::make_unique<pwr::MetricPluginCapability>(kModuleCstateFeature, "Module C-state Residency",
                                                                    "MODULE-CSTATE", 0, "hw-cpu-cstate");
    for (const char* group : {"cpu-cstate", "cpu", "sys"}) {
        capability->addGroupName(group);
    }
    capability->setHidden();
    capability->setDependent();
    // release() gives up ownership, so the capability is a raw pointer from here on and nothing in
    // this constructor frees it.
    addCapability(capability.release());
}

std::unique_ptr<SingleCapabilityImpl> ModuleCState::makeImpl(int pluginSid) {
    return std::make_unique<Impl>(pluginSid);
}

// The first-interval flag lives outside Impl, so a new Impl would not set it again; it has to be
// set here for each run.
void ModuleCState::beginRun_i(pwr::RunPhase phase) {
    SingleCapabilityPlugin::beginRun_i(phase);
    g_firstInterval = true;
}

// Only notes the reason and timestamp. The effect comes later, when process() takes the pending
// reset for a sample's TSC. Returns 2 when no implementation object exists to hold it.
Plugin::ResetReturnCode ModuleCState::reset(ResetReason reason, uint64_t timestamp,
                                            const pwr::SystemMetadata&) {
    if (implementation() == nullptr) {
        warnInvalidInstance("reset");
        return 2;
    }
    implementation()->pendingReset().record(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

// Impl owns the container, one element per state and the inferred element. Counters only point at
// the state elements, which several modules share, so deletion goes through the map and frees each
// once. The entity handles are not deleted here.
ModuleCState::Impl::~Impl() {
    delete m_container;
    for (const auto& [name, element] : m_stateElements) {
        delete element;
    }
    delete m_inferredElement;
}

// Collects what initReports() needs. Message metadata names the counters, metric metadata gives
// the inferred state and the scale; other metadata types are accepted and ignored. Returns 1 at
// the first malformed counter name, keeping the names stored before it.
int ModuleCState::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto& message = static_cast<const pwr::MsgMetadata&>(*metadata);
        int index = 0;
        for (const pwr::OperationMetadata* operation : message.getMetaValues()) {
            // A null operation becomes an empty name and is judged by the same three-piece check
            // as the others.
            const std::string name = operation != nullptr ? operation->getName() : std::string();
            const pwr::Tokenizer tokenizer(name, "_");
            const std::vector<std::string>& pieces = tokenizer.get_all_tokens();
            if (pieces.size() != 3) {
                PW_WARNING("WARNING: Invalid module-cstate metadata %s received.", name.c_str());
                return 1;
            }
            // The middle piece is the counter name: "a_module0-C6_b" gives "module0-C6". The key
            // is the operation's position in the message, which is also the counter's position in
            // the sample payload.
            m_counterNames[index] = pieces[1];
            PW_LOG_STREAM(PW_LOG_LEVEL_INFO)
                << ": dumping ModuleCState METADATA values: msgID = " << message.getMsgID()
                << ", metricID = " << message.getMetricID() << ", msgName = " << message.getMsgName()
                << ", value(" << index << ") = " << pieces[1] << std::endl;
            ++index;
        }
    } else if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata&>(*metadata).getValues()) {
            PW_INFO("INFO: Got %s = %s\n", key.c_str(), value.c_str());
            if (key.find("INFERRED-STATE") != std::string::npos) {
                m_inferredName = value;
            } else if (key.find("CALC-SCALE") != std::string::npos &&
                       pwr::readStoredConstant(key, value, storedValueFault())) {
                m_scale = pwr::stringToNumber<float>(value);
            }
        }
    }
    return 0;
}

int ModuleCState::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // A repeated call keeps the existing container. It also keeps the scale from being divided a
    // second time below.
    if (m_container != nullptr) {
        return 0;
    }
    m_container = new pwr::Metric("Module C-State", pwr::Metric::SampledResidency,
                                  "MODULE-SAMPLED-HW-CPU-CSTATE-RESIDENCY", pwr::getUpperCaseString(kModuleCstateFeature),
                                  system, pwr::Quantity::time());
    if (m_counterNames.empty()) {
        return 1;
    }
    const int result = setUpCounters(system);
    // Until here m_scale holds the CALC-SCALE value as a divisor; afterwards it is the factor for
    // counter deltas. For example, a clock of 1920 MHz and a CALC-SCALE of 19.2 give 100. A zero
    // is left alone to avoid dividing by it.
    if (result == 0 && m_scale != 0.0f) {
        m_scale = system.pvaClockFreqMHz / m_scale;
    }
    return result;
}

// Builds the map from payload position to state element and module slot, and tells the container
// its rows. m_counters is assigned only once every name has parsed, so after a failure it stays
// empty and process() refuses samples. Needs at least one counter name, which initReports()
// checks.
int ModuleCState::Impl::setUpCounters(const pwr::SystemMetadata&) {
    // Sized by the highest position, not by the number of names, so names at 0 and 2 give three
    // entries. A position without a name keeps a null element, which process() skips.
    std::vector<Counter> counters(static_cast<std::size_t>(m_counterNames.rbegin()->first) + 1,
                                  Counter{nullptr, 0});
    std::map<std::string, std::size_t> entitySlots;
    std::map<std::string, const pwr::DataDescriptor*> stateDescriptors;
    const pwr::DataDescriptor* inferredDescriptor = nullptr;
    const pwr::EntityHandle* firstEntity = nullptr;
    for (const auto& [index, counterName] : m_counterNames) {
        const pwr::Tokenizer tokenizer(counterName, "-");
        const std::vector<std::string>& pieces = tokenizer.get_all_tokens();
        if (pieces.size() != 2) {
            PW_WARNING("WARNING: Invalid module-cstate counter name %s received.", counterName.c_str());
            return 1;
        }
        const std::string& module = pieces[0];
        const std::string& state = pieces[1];
        if (module.empty() || !pwr::isNumber(module.substr(module.size() - 1))) {
            PW_ERROR("ERROR: Invalid module-cstate entity name %s received.", module.c_str());
            return 1;
        }
        // Splits off the last digit: "module0" becomes "CPU/Package_0/module_0".
        const std::string entityName =
            "CPU/Package_0/" + module.substr(0, module.size() - 1) + "_" + module.substr(module.size() - 1);
        // Slots are numbered in the order modules first appear. That number indexes m_entities and
        // the per-module vectors assigned at the end.
        auto slot = entitySlots.find(entityName);
        if (slot == entitySlots.end()) {
            m_entities.push_back(pwr::EntityHandle::create(pwr::Description(entityName, ""),
                                                           pwr::EntityHandle::getSystemHandle()));
            slot = entitySlots.emplace(entityName, m_entities.size() - 1).first;
        }
        if (firstEntity == nullptr) {
            firstEntity = m_entities[slot->second];
        }
        // The comparison is by string order: with "C0" inferred, the first state such as "C1"
        // creates the element. If the inferred name sorts before none of the states, no element is
        // made and no inferred time is reported.
        if (!m_inferredName.empty() && m_inferredElement == nullptr && m_inferredName < state) {
            inferredDescriptor = pwr::DataDescriptor::createNamed(m_inferredName);
            m_inferredElement = new pwr::DataElement(firstEntity, inferredDescriptor);
        }
        // One element serves a state for all modules. The first entity is only its initial one,
        // since record() sets the right entity before each value.
        auto element = m_stateElements.find(state);
        if (element == m_stateElements.end()) {
            const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::createNamed(state);
            stateDescriptors.emplace(state, descriptor);
            element = m_stateElements.emplace(state, new pwr::DataElement(firstEntity, descriptor)).first;
        }
        counters[static_cast<std::size_t>(index)] = Counter{element->second, slot->second};
    }
    m_container->setDescriptorGroupInfo(pwr::FieldDescription("C-State", ""));
    // One run of states per entity, in the order of the entities' first counters.
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    for (const pwr::EntityHandle* entity : m_entities) {
        if (inferredDescriptor != nullptr) {
            combinations.push_back({entity, inferredDescriptor});
        }
        for (const auto& [state, descriptor] : stateDescriptors) {
            combinations.push_back({entity, descriptor});
        }
    }
    m_container->setEntityDescriptorCombinations(combinations);
    m_container->setEntityGroupInfo(pwr::FieldDescription("Module", ""));
    m_counters = std::move(counters);
    m_entitySums.assign(m_entities.size(), 0);
    m_entityUnread.assign(m_entities.size(), false);
    m_entityResumes.assign(m_entities.size(), false);
    m_entityBaseline.assign(m_entities.size(), false);
    m_entityDelivered.assign(m_entities.size(), false);
    return 0;
}

// Points the shared element at the entity before storing, so one element can serve module after
// module. A duration of 0 leaves the interval to the container. Returns 1 if either the value or
// the data point is refused.
int ModuleCState::Impl::record(pwr::DataElement& element, const pwr::EntityHandle* entity, uint64_t value,
                               uint64_t t, uint64_t duration, const char* valueWarning) {
    element.setEntity(entity);
    if (element.setValue(value) != 0) {
        PW_WARNING(valueWarning, static_cast<unsigned long long>(t));
        return 1;
    }
    if (m_container->setData(t, element, duration) != 0) {
        PW_WARNING("WARNING: module c-state metric plugin couldn't set data at TSC %llu!\n",
                   static_cast<unsigned long long>(t));
        return 1;
    }
    return 0;
}

// Warns once per counter, however many samples read all ones. m_unread also remembers that this
// happened, which finalizeReports() relies on.
void ModuleCState::Impl::sayIfUnread(std::size_t counter, uint64_t value) {
    if (pwr::readsAllOnes(value) && !m_unread.said(counter)) {
        m_unread.say(
            counter, [&] { return m_counterNames[static_cast<int>(counter)] + " residency counter"; },
            "its module is left out of the samples that read so");
    }
}

int ModuleCState::Impl::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const uint64_t t = message->tsc;
    const uint8_t reason = pendingReset().take(t);
    if (m_container == nullptr || m_counters.empty()) {
        PW_WARNING("WARNING: module c-state sample at TSC %llu before its counters were set up; ignored\n",
                   static_cast<unsigned long long>(t));
        return 1;
    }
    // payload_len is in bytes, so 20 bytes count as two readings. A null payload counts as none
    // and is rejected below.
    const std::size_t n = message->payload != nullptr ? message->payload_len / sizeof(uint64_t) : 0;
    if (n < m_counters.size()) {
        PW_WARNING(
            "WARNING: module c-state sample at TSC %llu holds %zu readings for %zu counters; ignored\n",
            static_cast<unsigned long long>(t), n, m_counters.size());
        return 1;
    }
    // A last TSC of 0 means no baseline yet. This sample only stores its readings, even if a reset
    // reason came with it, because there is no earlier value to subtract.
    if (m_lastTsc == 0) {
        m_lastTsc = t;
        m_previous.resize(m_counters.size());
        std::memcpy(m_previous.data(), message->payload, m_previous.size() * sizeof(uint64_t));
        for (std::size_t i = 0; i < m_counters.size(); ++i) {
            if (m_counters[i].element != nullptr) {
                sayIfUnread(i, m_previous[i]);
            }
        }
        return 0;
    }
    // Neither m_lastTsc nor m_previous changes here, so the next sample covers the skipped stretch
    // too. With samples at 1000, 2000 (reason 1) and 3000, the last one has d = 2000.
    if (reason == 1 || reason == 2) {
        return 0;
    }
    const uint64_t d = t - m_lastTsc;
    m_lastTsc = t;
    // A counter that reads all ones was not read (no residency counter reaches all ones): its
    // module's time up to this sample is not measured, and the module's next sample is only
    // its new baseline. The other modules keep their residencies.
    m_current.resize(m_counters.size());
    std::fill(m_entityUnread.begin(), m_entityUnread.end(), false);
    std::fill(m_entityBaseline.begin(), m_entityBaseline.end(), false);
    for (std::size_t i = 0; i < m_counters.size(); ++i) {
        std::memcpy(&m_current[i], message->payload + i * sizeof(uint64_t), sizeof(uint64_t));
        const Counter& counter = m_counters[i];
        if (counter.element == nullptr) {
            continue;
        }
        sayIfUnread(i, m_current[i]);
        // One bad counter marks the whole module, since the inferred time needs all of its states.
        if (pwr::readsAllOnes(m_current[i])) {
            m_entityUnread[counter.entitySlot] = true;
        } else if (pwr::readsAllOnes(m_previous[i])) {
            m_entityBaseline[counter.entitySlot] = true;
        }
    }
    for (std::size_t e = 0; e < m_entities.size(); ++e) {
        // Unread is tested first, so it wins when one counter of a module reads all ones while
        // another has just recovered.
        if (m_entityUnread[e]) {
            leaveOut(e, t);
        } else if (m_entityBaseline[e] && !m_entityDelivered[e]) {
            // Nothing measured yet: the module starts from this sample, and its first
            // residencies give their interval.
            m_entityUnread[e] = true;
            m_entityResumes[e] = true;
        }
    }
    const uint64_t firstDuration = g_firstInterval ? d : 0;
    std::fill(m_entitySums.begin(), m_entitySums.end(), 0);
    // Readings beyond the named counters are not looked at.
    for (std::size_t i = 0; i < m_counters.size(); ++i) {
        const Counter& counter = m_counters[i];
        const uint64_t v = m_current[i];
        const uint64_t before = m_previous[i];
        // Stored before the skip below, all ones included. That is how the next sample recognises
        // that the module needs a new baseline.
        m_previous[i] = v;
        if (counter.element == nullptr || m_entityUnread[counter.entitySlot]) {
            continue;  // a position without a counter name, or a module not read
        }
        const pwr::EntityHandle* entity = m_entities[counter.entitySlot];
        if (m_entityBaseline[counter.entitySlot]) {
            // The module's new baseline: the container takes the sample as such, whatever it holds.
            if (record(*counter.element, entity, 0, t, 0,
                       "WARNING: module c-state metric plugin couldn't set value for Data Element at TSC %llu!\n") !=
                0) {
                return 1;
            }
            continue;
        }
        // A module that resumes before its first residency passes d itself, as the shared
        // first-interval flag may already be cleared. Readings of 100, all ones, 500 and 700 from
        // the start thus first deliver at 700, with a delta of 200.
        const uint64_t duration = m_entityResumes[counter.entitySlot] ? d : firstDuration;
        PW_DEBUG("DEBUG: Got Module C-state Sample for %s at ts=%llu, size = %d, data = %llu\n",
                 m_counterNames[static_cast<int>(i)].c_str(), static_cast<unsigned long long>(t),
                 static_cast<int>(message->payload_len), static_cast<unsigned long long>(v));
        uint64_t c = pwr::scaledTicksSingle(v - before, m_scale);
        PW_DEBUG("DEBUG: \t\t\t converted delta=%llu (%f), tscDelta=%llu\n",
                 static_cast<unsigned long long>(c), static_cast<double>(m_scale),
                 static_cast<unsigned long long>(d));
        // Scaling can push a state past the elapsed time: c = 1050 with d = 1000 is reported and
        // stored as 1000.
        if (c > d) {
            PW_WARNING(
                "WARNING: %s C-state got %s=%llu greater than the duration=%llu since last sampling point. "
                "Adjusted data by %llu.\n",
                entity->getName().c_str(), m_counterNames[static_cast<int>(i)].c_str(),
                static_cast<unsigned long long>(c), static_cast<unsigned long long>(d),
                static_cast<unsigned long long>(c - d));
            c = d;
        }
        if (record(*counter.element, entity, c, t, duration,
                   "WARNING: module c-state metric plugin couldn't set value for Data Element at TSC %llu!\n") != 0) {
            return 1;
        }
        m_entitySums[counter.entitySlot] += c;
    }
    if (!m_inferredName.empty() && m_inferredElement != nullptr) {
        for (std::size_t e = 0; e < m_entities.size(); ++e) {
            if (m_entityUnread[e]) {
                continue;
            }
            const bool baseline = m_entityBaseline[e];
            // The inferred state gets what the counted ones leave: with d = 1000, sums of 300 and
            // 500 give 200. Each state is capped alone, so 700 and 400 can add up to 1100; the
            // test then yields 0 instead of an unsigned wrap.
            const uint64_t inferred = baseline || m_entitySums[e] >= d ? 0 : d - m_entitySums[e];
            PW_DEBUG("DEBUG: \t\t\t inferred delta=%llu\n", static_cast<unsigned long long>(inferred));
            const uint64_t duration = baseline ? 0 : (m_entityResumes[e] ? d : firstDuration);
            if (record(*m_inferredElement, m_entities[e], inferred, t, duration,
                       "WARNING: module c-state metric plugin couldn't set value for Inferred Data Element "
                       "at TSC "
                       "%llu!\n") != 0) {
                return 1;
            }
        }
    }
    // Runs after both the counted and the inferred states are recorded, since both read the resume
    // flag. Modules left out keep theirs for a later sample.
    for (std::size_t e = 0; e < m_entities.size(); ++e) {
        if (!m_entityUnread[e]) {
            m_entityResumes[e] = false;
            m_entityDelivered[e] = true;
        }
    }
    // Also reached when every module was left out. Their resume flags are set by then, so their
    // first residencies still carry the interval.
    g_firstInterval = false;
    return 0;
}

// The container is told of a gap only for a module that already has data.
void ModuleCState::Impl::leaveOut(std::size_t entity, uint64_t t) {
    if (m_entityDelivered[entity]) {
        m_container->setNotMeasured(t, m_entities[entity]);
    } else {
        // Nothing measured yet: the module's first residencies give their interval.
        m_entityResumes[entity] = true;
    }
}

// Entities without data are removed only if some counter was seen reading all ones. A failed
// finalization is logged, and the result is still 0.
int ModuleCState::Impl::finalizeReports() {
    // A module none of whose samples was read has no residencies, not residencies of 0.
    if (m_container != nullptr && m_unread.count() != 0) {
        m_container->leaveOutEntitiesWithoutData();
    }
    if (m_container != nullptr && m_container->finalizeUnlessEmpty() != 0) {
        PW_WARNING(
            "WARNING: module c-state metric plugin couldn't finalize Module C-state residency table!\n");
    }
    return 0;
}
