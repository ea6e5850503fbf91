/*
 * Routes the messages, metadata and report calls of two Type-C features to one worker each, chosen
 * by metric id. The workers live in the run's state and are created on first use by tcx and pm,
 * while initReports and finalizeReports act only on workers that already exist. The IP list from
 * the option is held in the plug-in itself and handed to the pm worker at its creation, so it has
 * to arrive before the first call of pm.
 */
#include "plugins/platform/typec/type_c_telem.h"

#include <cctype>

#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "plugins/platform/typec/tcss_registers.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

// The last argument of each capability is its metric id, the number process and processMetadata
// switch on; the 1 has to stay equal to TCSSTCxStateMetric::kMetricId.
TypeCTelem::TypeCTelem() : MetricPlugin(kTypeCTelemUuid) {
    setTakesUnreadWords();
    auto* state = new pwr::MetricPluginCapability(
        "tcss-state", "TypeC Subsystem TCx state residency and entrance count", "TCSS-TCX-TELEM", 1);
    state->addGroupName("tcss");
    addCapability(state);
    auto* pmDebug = new pwr::MetricPluginCapability("tcss-pm-dbg", "TypeC Subsystem IP based Power Management",
                                                    "TCSS-IP-PM-TELEM", 2);
    pmDebug->setHidden();
    addCapability(pmDebug);
}

TypeCTelem::~TypeCTelem() = default;

void TypeCTelem::beginRun_i(pwr::RunPhase phase) {
    // The start of a collection phase keeps the IP list and the flag of the error already given;
    // the start of another phase drops both, so a list does not carry over into it.
    if (phase != pwr::RunPhase::kCollection) {
        m_missingIpReported = false;
        m_requestedIps.clear();
    }
}

TCSSTCxStateMetric& TypeCTelem::tcx() {
    Run& state = runState<Run>();
    if (state.tcx == nullptr) {
        state.tcx = std::make_unique<TCSSTCxStateMetric>(getSID());
    }
    return *state.tcx;
}

TCSSIPPMStatusMetric& TypeCTelem::pm() {
    Run& state = runState<Run>();
    if (state.pm == nullptr) {
        state.pm = std::make_unique<TCSSIPPMStatusMetric>(getSID());
        // The list is passed on only at creation; an option handled later changes m_requestedIps
        // but not this worker.
        state.pm->requestIps(m_requestedIps);
    }
    return *state.pm;
}

void TypeCTelem::handleBroadcastOption(const std::string& option) {
    // Splits at the first equals sign: "tcss-ip=a,b" gives the name "tcss-ip" and the value "a,b",
    // stored as A and B. Without the sign, substr takes the whole option as the name and the value
    // stays empty, which is the missing-list error below.
    const std::size_t equals = option.find('=');
    const std::string name = option.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : option.substr(equals + 1);
    if (name != "tcss-ip") {
        return;
    }
    if (value.empty()) {
        if (!m_missingIpReported) {
            m_missingIpReported = true;
            PW_ERROR("ERROR: IP list is missing for --option tcss-ip.\n");
        }
        return;
    }
    const pwr::Tokenizer tokenizer(value, ",");
    std::vector<std::string> names = tokenizer.get_all_tokens();
    for (std::string& ip : names) {
        for (char& c : ip) {
            // The cast to unsigned char is needed because toupper is undefined for negative values
            // other than EOF, which a plain char above 127 may become.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    // The first list that yields names wins; later ones are ignored until beginRun_i clears it.
    if (m_requestedIps.empty()) {
        m_requestedIps = names;
    }
}

Plugin::ResetReturnCode TypeCTelem::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 0;
}

// A null message is passed over with 0, whereas processMetadata answers null with 1; an unknown
// metric id is an error in both.
int TypeCTelem::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    switch (message->metric_id) {
        case TCSSTCxStateMetric::kMetricId:
            return tcx().process(message);
        case TCSSIPPMStatusMetric::kMetricId:
            return pm().process(message);
        default:
            return 1;
    }
}

int TypeCTelem::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    const int metricId = metricIdOf(metadata);
    switch (metricId) {
        // Metadata for which metricIdOf gives -1 is skipped without an error.
        case -1:
            return 0;
        case TCSSTCxStateMetric::kMetricId:
            return tcx().processMetadata(metadata);
        case TCSSIPPMStatusMetric::kMetricId:
            return pm().processMetadata(metadata);
        default:
            PW_DEBUG("DEBUG: Unknown metric ID %d received by TCSS TCx State metric plugin!\n", metricId);
            return 1;
    }
}

// Runs after the metadata, since the worker's storedValueFault decides whether its reports are set
// up. A stored-value fault is no error here: result stays 0 and the pm worker is still
// initialised. An error from the tcx worker, however, returns before the pm worker's turn.
int TypeCTelem::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    Run* state = madeRunState<Run>();
    const TCSSTCxStateMetric* tcxWorker = state != nullptr ? state->tcx.get() : nullptr;
    for (int step = 0; step < 2; ++step) {
        int result = 0;
        if (step == 0 && tcxWorker != nullptr && !tcxWorker->storedValueFault().empty()) {
            // A value the collection would have refused: nothing of the feature is decoded.
            setNoTableReason("tcss-state",
                             tcxWorker->storedValueFault() + "; the feature cannot be decoded without it");
        } else if (step == 0 && tcxWorker != nullptr) {
            result = state->tcx->initReports(system);
        } else if (step == 1 && state != nullptr && state->pm != nullptr) {
            result = state->pm->initReports(system);
        }
        if (result != 0) {
            PW_WARNING("WARNING: Encountered error at line %d in function %s\n", __LINE__, "TypeCTelem::initReports");
            PW_INFO("INFO: Exiting function %s\n", "TypeCTelem::initReports");
            return result;
        }
    }
    return 0;
}

int TypeCTelem::finalizeReports() {
    int first = 0;
    Run* state = madeRunState<Run>();
    // Both workers are finalised before a result is looked at, so a failure of the first does not
    // keep the second from finishing. The first non-zero result is returned and warned about once:
    // results 2 and 5 give 2, and 0 and 5 give 5.
    const int results[2] = {state != nullptr && state->tcx != nullptr ? state->tcx->finalizeReports() : 0,
                            state != nullptr && state->pm != nullptr ? state->pm->finalizeReports() : 0};
    for (const int result : results) {
        if (result != 0 && first == 0) {
            first = result;
            PW_WARNING("WARNING: Encountered error at line %d in function %s\n", __LINE__,
                       "TypeCTelem::finalizeReports");
            PW_INFO("INFO: Exiting function %s\n", "TypeCTelem::finalizeReports");
        }
    }
    return first;
}
