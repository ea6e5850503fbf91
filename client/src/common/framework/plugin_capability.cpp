/*
 * Decides whether a capability can serve a run and which processors a metric capability covers.
 * On/off properties share one 64-bit word: the base class keeps bits 0 to 7 for itself, and
 * subclasses reach the rest through a checked setter. Suitability looks first at the
 * continuous-support bit, then at the requirements in the order they were added. The metric
 * constructors all end in the fullest one, which turns a single FMS into the low and high pair
 * that the range test reads.
 */
#include "framework/plugin_capability.h"

#include "framework/system_metadata.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace pwr {

// PluginCapability

PluginCapability::PluginCapability(const std::string& name, const std::string& description,
                                   bool supportsContinuous)
    : m_name(name), m_description(description) {
    setOrResetContinuousCollectionSupport(supportsContinuous);
}

PluginCapability::~PluginCapability() {
    for (PluginRequirement* requirement : m_requirements) {
        delete requirement;
    }
}

bool PluginCapability::equals(const std::string& name) const {
    return m_name == name || m_groupNames.count(name) != 0;
}

void PluginCapability::setOrResetContinuousCollectionSupport(bool supported) {
    if (supported) {
        setAttributeUnchecked_i(kContinuous);
    } else {
        unsetAttributeUnchecked_i(kContinuous);
    }
}

// The destructor deletes what is stored here, so the pointer must come from new and be added once,
// to one capability; a second entry would be deleted twice.
void PluginCapability::addPluginRequirement(PluginRequirement* requirement) {
    m_requirements.push_back(requirement);
}

PluginRequirementResult PluginCapability::isCapabilitySuitableFor(const SystemMetadata& system,
                                                                  const OptionPairs& options) const {
    // A nonzero quantum marks a continuous run. Testing it first spares the requirements an
    // evaluation that could not change the answer.
    if (system.continuousQuantum != 0 && !doesSupportContinuousCollection()) {
        return PLUGIN_REQUIREMENT_NOT_SUITABLE;
    }
    PluginRequirementResult result = PLUGIN_REQUIREMENT_NO_REQUIREMENTS;
    for (const PluginRequirement* requirement : m_requirements) {
        if (!requirement->isPluginRequirementSatisfied(system, options)) {
            result = PLUGIN_REQUIREMENT_NOT_SUITABLE;
            break;
        }
        PW_DEBUG("DEBUG: set PASSED for  %s, %s\n", m_name.c_str(), m_description.c_str());
        // Provisional until the loop ends: with three requirements of which the second fails, the
        // result goes 1, 2, 0 and the third is not asked.
        result = PLUGIN_REQUIREMENT_ALL_MET;
    }
    PW_DEBUG("DEBUG: %s has result = %d\n", m_description.c_str(), static_cast<int>(result));
    return result;
}

bool PluginCapability::setAttribute_i(uint8_t bit) {
    // Refusing bits 0 to 7 keeps a subclass from changing the hidden (1) and continuous (2) bits
    // by accident.
    if (bit < 8 || bit > 63) {
        return false;
    }
    setAttributeUnchecked_i(bit);
    return true;
}

bool PluginCapability::isAttributeSet_i(uint8_t bit) const {
    // Shifting a 64-bit value by 64 or more is undefined, so the range is tested before the shift.
    // Unlike the setter, reading accepts the low bits.
    if (bit > 63) {
        return false;
    }
    return (m_attributes & (uint64_t{1} << bit)) != 0;
}

// MetricPluginCapability

MetricPluginCapability::MetricPluginCapability(const std::string& name, const std::string& description,
                                               const std::string& configFilePrefix, uint8_t metricId)
    : MetricPluginCapability(name, description, configFilePrefix, metricId, FMS{}, "") {}

MetricPluginCapability::MetricPluginCapability(const std::string& name, const std::string& description,
                                               const std::string& configFilePrefix, uint8_t metricId,
                                               const FMS fms)
    : MetricPluginCapability(name, description, configFilePrefix, metricId, fms, "") {}

MetricPluginCapability::MetricPluginCapability(const std::string& name, const std::string& description,
                                               const std::string& configFilePrefix, uint8_t metricId,
                                               const std::string& group)
    : MetricPluginCapability(name, description, configFilePrefix, metricId, FMS{}, group) {}

MetricPluginCapability::MetricPluginCapability(const std::string& name, const std::string& description,
                                               const std::string& configFilePrefix, uint8_t metricId,
                                               const FMS fms, const std::string& group)
    : PluginCapability(name, description, true) {
    init_i(configFilePrefix, metricId, fms, group);
}

MetricPluginCapability::~MetricPluginCapability() = default;

void MetricPluginCapability::init_i(const std::string& configFilePrefix, uint8_t metricId, const FMS fms,
                                    const std::string& group) {
    m_configFilePrefix = configFilePrefix;
    m_metricId = metricId;
    setFMS(fms);
    // An empty group means no group; stored, it would make equals() true for an empty text.
    if (!group.empty()) {
        addGroupName(group);
    }
}

void MetricPluginCapability::setFMS(const FMS fms) {
    // The stepping is not looked at: 0.0.5 still opens the range up to 255.255.255, while 6.0.0
    // gives a range of that FMS alone.
    if (fms.family != 0 || fms.model != 0) {
        m_fmsRange = {fms, fms};
    } else {
        m_fmsRange = {fms, FMS{255, 255, 255}};
    }
}

bool MetricPluginCapability::doesRangeInclude(const FMS fms) const {
    // These matches are needed besides the numeric test: a high of 6.143.0 takes in 6.143.8,
    // although its number is above the high's.
    if (fmsMatches(m_fmsRange.first, fms) || fmsMatches(m_fmsRange.second, fms)) {
        return true;
    }
    const auto value = [](const FMS& x) {
        // Packs the parts so that family outweighs model and model outweighs stepping: 6.143.8
        // becomes 393216 + 36608 + 8 = 429832.
        return uint32_t{x.family} * 65536 + uint32_t{x.model} * 256 + uint32_t{x.stepping};
    };
    return value(m_fmsRange.first) < value(fms) && value(fms) <= value(m_fmsRange.second);
}

MetricPluginCapability& MetricPluginCapability::addReadTrigger(const pv_when_type& trigger) {
    PW_WARNING("WARNING: DEPRECATED API!\n");
    m_readTriggers |= static_cast<uint32_t>(trigger);
    return *this;
}

uint32_t MetricPluginCapability::getReadTriggers() const {
    PW_WARNING("WARNING: DEPRECATED API!\n");
    return m_readTriggers;
}

// WriterPluginCapability, ResultFilePluginCapability

WriterPluginCapability::~WriterPluginCapability() = default;

ResultFilePluginCapability::~ResultFilePluginCapability() = default;

}  // namespace pwr
