/*
 * Routes the data of the connectivity block by metric id to two parts, one for active residencies
 * and one for latency tolerance. For a collection, initializeCollection checks that the device is
 * present and turns the configuration into metadata records. For the reports, processMetadata
 * feeds component names and settings to the parts, initReports builds their metrics from these,
 * process hands over the samples and finalizeReports closes the metrics. That order matters,
 * because a part refuses samples until its reports are set up. A part that was never created stays
 * null and is skipped in the reports.
 */
#include "plugins/platform/link/cnv.h"

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "plugins/platform/link/cnv_impl.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {

const std::string kActiveFeature = "cnv-active";
const std::string kLtrFeature = "cnv-ltr";
// These ids go into the capabilities and the metadata records, and the switches in processMetadata
// and process pick the part by them. The two must stay distinct.
constexpr int kActiveMetricId = 0;
constexpr int kLtrMetricId = 1;

// The caller passes its own __LINE__, because the macro expanded in here would give the same line
// for any failure.
void logFailedStep(int line, const char* function) {
    PW_WARNING("WARNING: Encountered error at line %d in function %s\n", line, function);
    PW_INFO("INFO: Exiting function %s\n", function);
}

// The device check of a feature's set-up and its metadata: every configuration pair becomes a
// metadata record; the device-id pair must name a present device. 0, or 1 without one. A
// device id that gave no reading (an absent function reads all ones) leaves no pair: no
// device either.
int checkDeviceAndPassValues(int sid, int metricId, const pwr::OptionPairs& options,
                             std::vector<pwr::Metadata*>& metadata) {
    const bool active = metricId == kActiveMetricId;
    const std::string deviceKey = active ? "CNV-ACT_CNV-DEV-ID" : "CNV-LTR_CNV-DEV-ID";
    const char* const absent = active ? "ERROR: CNV component is not present in this system. Unable to collect "
                                        "CNV-ACTIVE metric.\n"
                                      : "ERROR: CNV component is not present in this system. Unable to collect "
                                        "CNV-LTR metric.\n";
    // Stays false when no key matches, which ends in the same error as an absent device.
    bool deviceRead = false;
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "INIT VALUE key: " << key << ", Value: " << value << std::endl;
        // A substring match, so the key may carry more text around the device key.
        if (key.find(deviceKey) != std::string::npos) {
            // The device id is the upper half of a 32-bit word: 0x1234ABCD gives 0x1234, and
            // 0xFFFFFFFF gives 0xFFFF, which is refused below.
            const uint64_t deviceId = pwr::stringToNumber<uint64_t>(value) >> 16;
            PW_DEBUG(active ? "DEBUG: CNV Device ID = %llx\n" : "DEBUG: CNV Device Id = %llx\n",
                     static_cast<unsigned long long>(deviceId));
            // An absent function reads as all ones.
            if (deviceId == 0 || deviceId == 0xFFFF) {
                PW_ERROR("%s", absent);
                return 1;
            }
            deviceRead = true;
        }
        // The device-id pair becomes a record too, once it has passed the check. The record is
        // handed over through the list, and no pointer to it is kept here.
        auto* record = new pwr::MetricMetadata(sid, metricId);
        record->addValue(key, value);
        metadata.push_back(record);
    }
    if (!deviceRead) {
        PW_ERROR("%s", absent);
        return 1;
    }
    return 0;
}

}  // namespace

std::string cnvComponentName(const std::string& operationName) {
    const pwr::Tokenizer tokenizer(operationName, "_");
    const std::vector<std::string>& pieces = tokenizer.get_all_tokens();
    // "x_WIFI_y" gives "WIFI". A name without a separator has fewer than two pieces and gives the
    // empty string, which learnNames of both parts counts as a skipped name.
    return pieces.size() >= 2 ? pieces[1] : std::string();
}

CNV::CNV() : MetricPlugin(kCnvUuid) {
    // Both parts deal with words of all ones themselves: the active part leaves that component's
    // sample out, the latency part records "Unknown".
    setTakesUnreadWords();
    addCapability(new pwr::MetricPluginCapability(kActiveFeature, "Connectivity (CNV) components active residency",
                                                  "CNV-ACT", kActiveMetricId, "cnv"));
    addCapability(new pwr::MetricPluginCapability(
        kLtrFeature, "Connectivity (CNV) Latency Tolerance Requirement (LTR)", "CNV-LTR", kLtrMetricId, "cnv"));
    // An absent CNV function reads all ones: the set-up says the component is not present.
    setJudgesUnreadSetUpValue(kActiveFeature, "CNV-DEV-ID");
    setJudgesUnreadSetUpValue(kLtrFeature, "CNV-DEV-ID");
}

CNV::~CNV() = default;

void CNV::beginRun_i(pwr::RunPhase phase) {
    // Names, counter baselines and metrics live in the parts, so dropping them keeps one run's
    // state from being measured against the next run's samples.
    m_active.reset();
    m_ltr.reset();
    if (phase != pwr::RunPhase::kCollection) {
        clearConnectedStandbyNotes();
    }
}

CNV::ActiveImpl& CNV::activePart() {
    // Created on first use, since names and settings arrive in separate metadata messages and
    // either may come first.
    if (m_active == nullptr) {
        m_active = std::make_unique<ActiveImpl>(getSID());
    }
    return *m_active;
}

CNV::LtrImpl& CNV::ltrPart() {
    if (m_ltr == nullptr) {
        m_ltr = std::make_unique<LtrImpl>(getSID());
    }
    return *m_ltr;
}

int CNV::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                              const std::string& featureName, const pwr::OptionPairs& options,
                              const pwr::SystemMetadata&) {
    if (featureName == kActiveFeature) {
        // Replaces a part left from an earlier set-up instead of reusing it, so the feature starts
        // without names or counters.
        m_active = std::make_unique<ActiveImpl>(getSID());
        return checkDeviceAndPassValues(getSID(), kActiveMetricId, options, metadata);
    }
    if (featureName == kLtrFeature) {
        m_ltr = std::make_unique<LtrImpl>(getSID());
        return checkDeviceAndPassValues(getSID(), kLtrMetricId, options, metadata);
    }
    PW_WARNING("WARNING: Got unknown switch(%s) for CNV metric plugin.\n", featureName.c_str());
    return 1;
}

int CNV::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    // The type decides which cast is valid, so it must be tested before the message is read as one
    // kind or the other.
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto& message = static_cast<const pwr::MsgMetadata&>(*metadata);
        switch (message.getMetricID()) {
            case kActiveMetricId:
                return activePart().learnNames(message);
            case kLtrMetricId:
                return ltrPart().learnNames(message);
            default:
                PW_DEBUG("DEBUG: Unknown metric ID %d received by CNV metric plugin!\n", message.getMetricID());
                return 1;
        }
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        const auto& record = static_cast<const pwr::MetricMetadata&>(*metadata);
        switch (record.getMetricID()) {
            case kActiveMetricId:
                return activePart().readSettings(record);
            case kLtrMetricId:
                // No setting is read for latency tolerance; the record only makes sure that the
                // part exists, so that initReports sets up its metrics.
                ltrPart();
                return 0;
            default:
                PW_DEBUG("DEBUG: Unknown metric ID %d received by CNV metric plugin!\n", record.getMetricID());
                return 1;
        }
    }
    // Metadata of other types is accepted without effect.
    return 0;
}

int CNV::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // Must run after the metadata is in, because the metrics are built from the names learnt so
    // far. The first failing part ends the set-up.
    if (m_active != nullptr) {
        const int result = m_active->initReports(system);
        if (result != 0) {
            logFailedStep(__LINE__, "CNV::initReports");
            return result;
        }
    }
    if (m_ltr != nullptr) {
        const int result = m_ltr->initReports(system);
        if (result != 0) {
            logFailedStep(__LINE__, "CNV::initReports");
            return result;
        }
    }
    return 0;
}

Plugin::ResetReturnCode CNV::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 0;
}

int CNV::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    // A null message marks the end of the samples. Nothing is closed here; finalizeReports does
    // that.
    if (message == nullptr) {
        PW_INFO("INFO: CNV: FINALIZE received.\n");
        return 0;
    }
    switch (message->metric_id) {
        case kLtrMetricId:
            // Without earlier metadata this creates an empty part, which refuses the sample with 1
            // because its reports were not set up.
            return ltrPart().process(*message);
        case kActiveMetricId:
            return activePart().process(*message);
        default:
            return 1;
    }
}

int CNV::finalizeReports() {
    // A part without data returns 0 here, so an empty metric is no failure. A failure of the
    // active part returns before the latency part is finalised.
    if (m_active != nullptr && m_active->finalize() != 0) {
        PW_WARNING("WARNING: CNV Active metric plugin could not finalize Summary Container\n");
        logFailedStep(__LINE__, "CNV::finalizeReports");
        return 1;
    }
    if (m_ltr != nullptr) {
        const int result = m_ltr->finalize();
        if (result != 0) {
            logFailedStep(__LINE__, "CNV::finalizeReports");
            return result;
        }
    }
    return 0;
}
