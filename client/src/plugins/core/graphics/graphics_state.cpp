/*
 * Registers two integrated graphics metrics, C-state residency under metric ID 1 and P-state
 * residency under ID 0, and routes work to one helper instance for each. During collection set-up,
 * the feature name picks the side that adds its input messages. In post-processing, metadata
 * supplies the sides with init values and the traced message ID, then samples are dispatched by
 * metric ID. Both sides share one iGPU entity, and each builds its containers at its first sample.
 * The summary stream has to be set before the reports are finalized.
 */
#include "plugins/core/graphics/graphics_state.h"

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_requirement.h"
#include "framework/system_metadata.h"
#include "plugins/core/core_log_tags.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kGraphicsStateUUID = "d7d3be49-62c8-4f43-bf23-f14b1f099585";

// Callers pass their own __LINE__, so the log points at the failing call rather than at this
// helper. It only logs: returning the error stays with the caller.
void logFailure(int line, const char* function) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
               "WARNING: Encountered error at line %d in function %s\n", line, function);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Exiting function %s\n", function);
}

// The metric ID given here must match the one that process and processMetadata compare against,
// since samples find their side by that number alone.
pwr::MetricPluginCapability* newCapability(const char* name, const char* description, const char* prefix,
                                           uint8_t metricId, const char* group, const char* hwGroup) {
    auto* capability = new pwr::MetricPluginCapability(name, description, prefix, metricId, group);
    for (const char* extra : {hwGroup, "gfx-hw", "igfx", "gfx", "sys"}) {
        capability->addGroupName(extra);
    }
    auto* requirements = new pwr::PluginRequirementGroup(true);
    requirements->addPluginRequirement(new pwr::IGFXPresentPluginRequirement(false));
    capability->addPluginRequirement(requirements);
    return capability;
}

}  // namespace

GraphicsState::GraphicsState() : MetricPlugin(kGraphicsStateUUID) {
    setTakesUnreadWords();
    addCapability(newCapability("hw-igfx-cstate", "Integrated Graphics C-state (RCx) residency",
                                "HW-IGFX-CSTATE", 1, "gfx-cstate", "hw-gfx-cstate"));
    addCapability(newCapability("hw-igfx-pstate", "Integrated Graphics P-state residency", "HW-IGFX-PSTATE", 0,
                                "gfx-pstate", "hw-gfx-pstate"));
}

GraphicsState::~GraphicsState() {
    delete m_pStateInstance;
    delete m_cStateInstance;
}

Plugin::ResetReturnCode GraphicsState::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    // The message is kept: the containers take a sample whose interval holds a sleep as only
    // a new baseline.
    return 0;
}

// Each ready flag is cleared together with its instance. A flag left true would let the next
// instance receive samples without createContainers having run on it.
void GraphicsState::beginRun_i(pwr::RunPhase) {
    delete m_pStateInstance;
    m_pStateInstance = nullptr;
    m_pStateContainersReady = false;
    delete m_cStateInstance;
    m_cStateInstance = nullptr;
    m_cStateContainersReady = false;
    // The entity is asked for again, from the handles of the run.
    m_iGpuEntity = nullptr;
    // With the stream cleared, finalizeReports fails until initReports is called again for the new
    // run.
    m_summaryStream = nullptr;
    GraphicsCStateInstance::resetResidencyNote();
}

// A feature name that belongs to neither side returns 0 and adds nothing. A repeated call for the
// same feature replaces that side's instance, dropping whatever the old one held.
int GraphicsState::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                        std::vector<pwr::Metadata*>& metadata, const std::string& featureName,
                                        const pwr::OptionPairs& options, const pwr::SystemMetadata& system) {
    if (featureName == "hw-igfx-pstate") {
        // The clock port read once at set-up gives the clock every frequency is computed from: a
        // port of 0 gives none (it cannot be 0 where the clock is read from it).
        if (graphicsFrequencyClass(&system) == GraphicsFrequencyClass::Cck &&
            setUpReading(options, "CCK-CLK-PORT").zeroIsNoReading().verdict() == pwr::SetUpReading::Verdict::Zero) {
            // The source is put in parentheses only when one is known, so the message has no empty
            // pair of brackets.
            const std::string source = setUpSource("CCK-CLK-PORT");
            setRefusalReason(featureName, "the set-up value CCK-CLK-PORT" + (source.empty() ? "" : " (" + source + ")") +
                                              " reads 0, which it cannot hold: the GPU clock is not known, so no "
                                              "frequency can be computed");
            return 1;
        }
        delete m_pStateInstance;
        m_pStateInstance = new GraphicsPStateInstance(getSID());
        m_pStateContainersReady = false;
        const int result = m_pStateInstance->initializeCollection(messages, metadata, options, system);
        if (result != 0) {
            logFailure(__LINE__, "GraphicsState::initializeCollection");
        }
        return result;
    }
    if (featureName != "hw-igfx-cstate") {
        return 0;
    }
    delete m_cStateInstance;
    m_cStateInstance = new GraphicsCStateInstance(getSID());
    m_cStateContainersReady = false;
    const int result = m_cStateInstance->initializeCollection(messages, metadata, options);
    if (result != 0) {
        logFailure(__LINE__, "GraphicsState::initializeCollection");
    }
    return result;
}

int GraphicsState::initReports(WriterStream* stream, const pwr::SystemMetadata&) {
    m_summaryStream = stream;
    return 0;
}

// The stream is only checked for presence here; it is not handed to the sides. A side without an
// instance is skipped and does not count as a failure.
int GraphicsState::finalizeReports() {
    if (m_summaryStream == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_FATAL, kGraphicsStateLogTag, "FATAL: Summary stream must be provided\n");
        return 1;
    }
    // Both sides are closed whatever the other gives.
    int result = 0;
    // The null test comes first, so the call is made only on an existing instance. If this side
    // returns 1, the C-state side is still finalized and the method returns 1.
    if (m_pStateInstance != nullptr && m_pStateInstance->finalizeReports() != 0) {
        logFailure(__LINE__, "GraphicsState::finalizeReports");
        result = 1;
    }
    if (m_cStateInstance != nullptr && m_cStateInstance->finalizeReports() != 0) {
        logFailure(__LINE__, "GraphicsState::finalizeReports");
        result = 1;
    }
    return result;
}

// Instances are created on demand, so message and metric metadata may arrive in either order and
// still reach the same object. Metadata that arrives after a side's first successful sample does
// not cause its containers to be built again.
int GraphicsState::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto* msg = static_cast<const pwr::MsgMetadata*>(metadata);
        if (msg->getMetricID() != 0) {
            return 0;
        }
        if (m_pStateInstance == nullptr) {
            m_pStateInstance = new GraphicsPStateInstance(getSID());
        }
        // Until this message is found, the instance keeps its initial traced ID of 0xFFFFFFFF.
        if (msg->getMsgName() == "TRACED-GFX-PSTATE") {
            m_pStateInstance->setTracedMsgId(static_cast<uint32_t>(msg->getMsgID()));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: found traced hw-igfx-pstate msg! ID = %d\n",
                       msg->getMsgID());
        }
        return 0;
    }
    if (metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    const auto* metric = static_cast<const pwr::MetricMetadata*>(metadata);
    // ID 1 selects the C-state side; every other ID stores its values in the P-state side.
    if (metric->getMetricID() == 1) {
        if (m_cStateInstance == nullptr) {
            m_cStateInstance = new GraphicsCStateInstance(getSID());
        }
        m_cStateInstance->setInitValues(metric->getValues());
    } else {
        if (m_pStateInstance == nullptr) {
            m_pStateInstance = new GraphicsPStateInstance(getSID());
        }
        m_pStateInstance->setInitValues(metric->getValues());
    }
    return 0;
}

// A null message marks the end of the data and succeeds without touching either side. Metric ID 0
// goes to the P-state side and 1 to the C-state side; an ID of 2, for example, returns 1.
int GraphicsState::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: IGFX-STATE: FINALIZE received.\n");
        return 0;
    }
    // Created before the dispatch because both createContainers calls use it, including the one in
    // processPState.
    if (m_iGpuEntity == nullptr) {
        m_iGpuEntity = pwr::EntityHandle::create("iGPU", pwr::EntityHandle::getSystemHandle());
    }
    if (message->metric_id == 0) {
        return processPState(system, message);
    }
    if (message->metric_id != 1) {
        return 1;
    }
    if (m_cStateInstance == nullptr) {
        m_cStateInstance = new GraphicsCStateInstance(getSID());
    }
    // The flag is set only after success. If creation fails, this sample is not processed and the
    // next one tries again.
    if (!m_cStateContainersReady) {
        const int created = m_cStateInstance->createContainers(system, m_iGpuEntity);
        if (created != 0) {
            logFailure(__LINE__, "GraphicsState::process");
            return created;
        }
        m_cStateContainersReady = true;
    }
    const int result = m_cStateInstance->process(system, message);
    if (result != 0) {
        logFailure(__LINE__, "GraphicsState::process");
    }
    return result;
}

// Relies on process having set m_iGpuEntity, so it must not be called before that step. Failures
// are logged under the name of process, and the line number tells the two apart.
int GraphicsState::processPState(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (m_pStateInstance == nullptr) {
        m_pStateInstance = new GraphicsPStateInstance(getSID());
    }
    if (!m_pStateContainersReady) {
        const int created = m_pStateInstance->createContainers(system, m_iGpuEntity);
        if (created != 0) {
            logFailure(__LINE__, "GraphicsState::process");
            return created;
        }
        m_pStateContainersReady = true;
    }
    const int result = m_pStateInstance->process(system, message);
    if (result != 0) {
        logFailure(__LINE__, "GraphicsState::process");
    }
    return result;
}
