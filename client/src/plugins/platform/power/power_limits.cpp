#include "plugins/platform/power/power_limits.h"

#include <algorithm>

#include "framework/plugin_capability.h"
#include "plugins/core/instance_check.h"
#include "plugins/platform/power/power_limits_impl.h"
#include "runtime/pw_utils.h"

PowerLimits::PowerLimits() : MetricPlugin(kPowerLimitsUuid) {
    setTakesUnreadWords();
    const std::string name = "pwr-limits";
    auto* capability =
        new pwr::MetricPluginCapability(name, "Power limits", pwr::getUpperCaseString(name), 0, "power");
    addCapability(capability);
    capability->disableDynamicCheck();
    // The enable statuses come from the set-up's reading: their table needs no sample.
    setReportsWithoutMessages();
    // The unit and enable registers read at set-up each feed their own limits: the plug-in
    // leaves out what one not read feeds, and says so itself, naming the register and how its
    // read failed (on one line, a denied read included).
    for (const char* value : kSetUpRegisterValues) {
        setJudgesUnreadSetUpValue(name, value, true);
    }
}

PowerLimits::~PowerLimits() = default;

void PowerLimits::beginRun_i(pwr::RunPhase) {
    m_impl.reset();
}

PowerLimitsImpl& PowerLimits::impl() {
    if (!m_impl) {
        m_impl = std::make_unique<PowerLimitsImpl>(getSID());
    }
    return *m_impl;
}

Plugin::ResetReturnCode PowerLimits::reset(ResetReason reason, uint64_t timestamp,
                                           const pwr::SystemMetadata&) {
    return impl().reset(static_cast<uint8_t>(reason), timestamp) ? 1 : 0;
}

int PowerLimits::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                      std::vector<pwr::Metadata*>& metadata, const std::string& featureName,
                                      const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    // Each set-up register not read goes into the record with where it is read and how it
    // failed, for the line post-processing says (also when a stored result is processed again).
    std::vector<std::pair<std::string, std::string>> notRead;
    for (const char* value : kSetUpRegisterValues) {
        // A pair's key holds its value's name between '_'s: LIMIT:ENABLE is not MMIOLIMIT:ENABLE.
        const std::string token = std::string("_") + value + "_";
        const auto given = std::find_if(options.begin(), options.end(), [&token](const auto& pair) {
            return ("_" + pair.first + "_").find(token) != std::string::npos;
        });
        const pwr::SetUpReading reading = given != options.end() ? pwr::SetUpReading::ofText(given->second)
                                                                 : setUpReading(pwr::OptionPairs{}, value);
        if (!reading.wasRead()) {
            notRead.emplace_back(value, setUpSource(value) + kNotReadSeparator + reading.why());
        }
    }
    return impl().initializeCollection(messages, metadata, featureName, options, notRead);
}

int PowerLimits::processMetadata(const pwr::Metadata* metadata) {
    return impl().processMetadata(metadata);
}

int PowerLimits::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    return instanceOrWarn(m_impl.get(), "PowerLimits::initReports") ? m_impl->initReports(system) : 1;
}

int PowerLimits::finalizeReports() {
    return instanceOrWarn(m_impl.get(), "PowerLimits::finalizeReports") ? m_impl->finalizeReports() : 1;
}

int PowerLimits::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    return instanceOrWarn(m_impl.get(), "PowerLimits::process") ? m_impl->process(message) : 1;
}
