/*
 * Finds the PMIC and skin temperature sensors among sysfs entries, has their files sampled and
 * turns the samples into whole degrees for a thermal table. The plug-in requirement and
 * initializeCollection() run the same entry checks, which store paths and validity in the plug-in;
 * usable sensors then get a file message each. For reports, processMetadata() raises the enabled
 * flags, initReports() makes the sensor records, process() feeds them and finalizeReports()
 * releases them. Paths, flags and refusal texts last from call to call, so beginRun_i() must clear
 * them before another run.
 */
#include "plugins/core/power/ps_temperature.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/path_value_pairs.h"
#include "framework/plugin_capability.h"
#include "metrics/thermal_sample_handler.h"
#include "plugins/core/collection/file_operation.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kUUID = "152760f0-4d67-11a8-916c-0800200c9187";
constexpr const char* kSkinFeature = "skin-temp";
constexpr const char* kPmicFeature = "pmic-temp";
constexpr int kSkinMetricId = 29;
constexpr int kPmicMetricId = 19;

// The names a sensor's file content holds, and the messages and ids of its samples.
constexpr const char* kPmicNames[] = {"msicdie", "PMICDIE", "pmictemp"};
constexpr const char* kFrontSkinNames[] = {"FrontSkin", "skin0", "STR1"};
constexpr const char* kBackSkinNames[] = {"BackSkin", "skin1", "STR2"};
// These ids tie the two sides together: initializeCollection() puts them in the messages and
// process() picks the sensor by them. They are separate from the metric ids above, which travel in
// the metadata.
constexpr int kPmicMsgId = 0;
constexpr int kFrontSkinMsgId = 1;
constexpr int kBackSkinMsgId = 2;
// A sensor file's temperature is in thousandths of a degree, below 65536 degrees (a sample's field).
constexpr unsigned long kMostMilliDegrees = 65536000UL;

// Searches for each name as a case-sensitive substring, so content with a trailing newline such as
// "skin0\n" still matches.
template <std::size_t N>
bool namesSensor(const std::string& content, const char* const (&names)[N]) {
    for (const char* name : names) {
        if (content.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

pwr::MetricPluginCapability* newCapability(PSTemperature* owner, const char* feature, const char* description,
                                           const char* prefix, int metricId) {
    // The metric id is narrowed to eight bits here, so it has to stay below 256.
    auto* capability =
        new pwr::MetricPluginCapability(feature, description, prefix, static_cast<uint8_t>(metricId), "temp");
    capability->addGroupName("sys");
    // The requirement keeps the plain owner pointer and calls back into the plug-in, so it must
    // not be used after the plug-in is gone. The feature name it carries decides which entry check
    // it runs.
    capability->addPluginRequirement(new PMICSkinPluginRequirement(owner, feature));
    return capability;
}

// A message that reads the file at the begin, every poll and the end of a collection.
pwr::InputMsg* makeFileInputMsg(const std::string& path, const std::string& name, int msgId, int metricId,
                                int sid) {
    auto* message = new pwr::InputMsg(name, sid, metricId, msgId);
    for (const char* trigger : {"BEGIN", "POLL", "END"}) {
        message->addReadTrigger(trigger);
    }
    message->addOperation(new FILEOperation(path));
    return message;
}

}  // namespace

// PMICSkinPluginRequirement

PMICSkinPluginRequirement::PMICSkinPluginRequirement(PSTemperature* owner, const std::string& feature)
    : pwr::PluginRequirement("PMICSkin", false), m_owner(owner), m_feature(feature) {}

// Not a pure query: the check stores the paths it finds, and for skin the validity flags, in the
// owner. Any feature other than the PMIC one is treated as skin.
bool PMICSkinPluginRequirement::isPluginRequirementSatisfied_i(const pwr::SystemMetadata&,
                                                               const pwr::OptionPairs& options) const {
    if (m_feature == kPmicFeature) {
        return m_owner->checkPmicEntry(options) == 0;
    }
    return m_owner->checkSkinEntries(options) == 0;
}

// PSTemperature

PSTemperature::PSTemperature() : MetricPlugin(kUUID) {
    addCapability(newCapability(this, kSkinFeature, "Measure Skin Temperature", "SKIN-TEMP", kSkinMetricId));
    addCapability(newCapability(this, kPmicFeature, "Measure PMIC Temperature", "PMIC-TEMP", kPmicMetricId));
}

PSTemperature::~PSTemperature() {
    // Records left by a run that was not finalised; their registrations are not released.
    delete m_pmicSensor;
    delete m_frontSkinSensor;
    delete m_backSkinSensor;
}

PVDynamicHelpType PSTemperature::getDynamicHelpDisplayType(const std::string&, const pwr::OptionPairs&,
                                                           const pwr::SystemMetadata&) {
    return PV_DYNAMIC_HELP_SHOW;
}

// Overwrites the first four characters of the file name, so ".../thermal_zone3/type" becomes
// ".../thermal_zone3/temp". A path already ending in "temp" comes out unchanged, which matters
// because the checks can run again on a path converted earlier. Without a slash the whole string
// is taken as the file name.
std::string PSTemperature::temperatureFilePath(const std::string& path) {
    std::string temperature = path;
    const std::size_t slash = temperature.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    temperature.replace(start, 4, "temp");
    return temperature;
}

int32_t PSTemperature::readFileNumber(const std::string& path) {
    // A file that cannot be read (missing), holds no number (empty) or a number that is no
    // temperature the samples can take (thousandths of a degree below 65536 degrees) is no valid
    // sensor: 0. Taken as valid, its row would be left out of the table without a word.
    FILEOperation operation(path);
    if (pwr::Operation::dispatchRead(&operation, std::string()) != 0 || operation.getResults().empty()) {
        return 0;
    }
    const std::string& text = operation.getResults().front().second;
    char* end = nullptr;
    // Base 0 also accepts hexadecimal and octal prefixes. A number too large for the type comes
    // back as the largest unsigned long and fails the limit below. strtoul would accept a minus
    // sign and wrap the value, hence the separate search for one. "42000\n" gives 42000, and the
    // limit keeps each accepted number within int32_t.
    const unsigned long number = std::strtoul(text.c_str(), &end, 0);
    if (end == text.c_str() || text.find('-') != std::string::npos || number >= kMostMilliDegrees) {
        return 0;
    }
    return static_cast<int32_t>(number);
}

// Returns 0 when the sensor can be read and 1 when it cannot. The scan does not stop at a match,
// so the last matching entry wins. If nothing matches, a path kept from an earlier check in the
// same run is used.
int PSTemperature::checkPmicEntry(const pwr::OptionPairs& options) {
    for (const auto& [path, content] : options) {
        if (namesSensor(content, kPmicNames)) {
            m_pmicPath = path;
        }
    }
    if (m_pmicPath.empty()) {
        PW_WARNING(
            "WARNING: UNAVAILABLE FEATURE : can't run the pmic temperature collection: The PMIC SYSFS entry "
            "does "
            "not exist. \n");
        return 1;
    }
    m_pmicPath = temperatureFilePath(m_pmicPath);
    // A reading of 0 counts as invalid here, because readFileNumber() also returns 0 for failure.
    if (readFileNumber(m_pmicPath) > 0) {
        PW_DEBUG("DEBUG: Reading pmic temperature from %s\n", m_pmicPath.c_str());
        return 0;
    }
    PW_WARNING(
        "WARNING: UNAVAILABLE FEATURE : can't run the pmic temperature collection:The SYSFS entry for "
        "pmic-temp is "
        "not valid. \n");
    return 1;
}

// Both skin entries have to be found, but one readable sensor is enough to succeed. As in the PMIC
// check, the last match wins and paths from an earlier check remain.
int PSTemperature::checkSkinEntries(const pwr::OptionPairs& options) {
    for (const auto& [path, content] : options) {
        if (namesSensor(content, kFrontSkinNames)) {
            m_frontSkinPath = path;
        }
        // Tested apart from the front names, not as an alternative, so one entry could supply both
        // paths.
        if (namesSensor(content, kBackSkinNames)) {
            m_backSkinPath = path;
        }
    }
    if (m_frontSkinPath.empty() || m_backSkinPath.empty()) {
        PW_WARNING(
            "WARNING: UNAVAILABLE FEATURE : can't run the skin temperature collection: The skin SYSFS "
            "entries do "
            "not exist. \n");
        return 1;
    }
    m_frontSkinPath = temperatureFilePath(m_frontSkinPath);
    m_backSkinPath = temperatureFilePath(m_backSkinPath);

    // A sensor left out is said at the default verbosity, once in a run (the requirement and
    // the set-up both check the entries): its rows are missing from the table.
    const bool sayOnce = !m_skinEntriesSaid;
    // Set only once both entries were found; a call that returned above leaves the louder message
    // for a later check.
    m_skinEntriesSaid = true;
    const auto level = sayOnce ? PW_LOG_LEVEL_ERROR : PW_LOG_LEVEL_WARNING;
    m_frontSkinValid = readFileNumber(m_frontSkinPath) > 0;
    if (m_frontSkinValid) {
        PW_DEBUG("DEBUG: Reading front skin temperature from %s\n", m_frontSkinPath.c_str());
    } else {
        PW_LOG(level,
               "WARNING: UNAVAILABLE FEATURE : can't run the front skin temperature collection: The SYSFS entry "
               "for "
               "front skin-temp is not valid. \n");
    }
    m_backSkinValid = readFileNumber(m_backSkinPath) > 0;
    if (m_backSkinValid) {
        PW_DEBUG("DEBUG: Reading back skin temperature from %s\n", m_backSkinPath.c_str());
    } else {
        PW_LOG(level,
               "WARNING: UNAVAILABLE FEATURE : can't run the back skin temperature collection: The SYSFS entry "
               "for "
               "back skin-temp is not valid. \n");
    }
    // The condition groups as (front or back) ? 0 : 1. With the front at 31000 and the back
    // unreadable the result is 0, and the front sensor alone is collected.
    return m_frontSkinValid || m_backSkinValid ? 0 : 1;
}

int PSTemperature::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                        std::vector<pwr::Metadata*>& metadata, const std::string& featureName,
                                        const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    // The enabled flag makes the set-up happen once per run: a repeated call for the feature adds
    // no second message or metadata.
    if (!m_pmicEnabled && featureName == kPmicFeature) {
        m_pmicEnabled = true;
        if (checkPmicEntry(options) != 0) {
            return 1;
        }
        // The message id is passed as the message's metric id too; the real metric id goes into
        // the metadata, where processMetadata() looks for it.
        messages.push_back(makeFileInputMsg(m_pmicPath, "PMIC-SKIN-TEMP", kPmicMsgId, kPmicMsgId, getSID()));
        metadata.push_back(new pwr::MetricMetadata(getSID(), kPmicMetricId));
    }
    // A PMIC call also ends here with success, as does a feature name this plug-in does not
    // handle.
    if (m_skinEnabled || featureName != kSkinFeature) {
        return 0;
    }
    m_skinEnabled = true;
    if (checkSkinEntries(options) != 0) {
        return 1;
    }
    if (m_frontSkinValid) {
        messages.push_back(
            makeFileInputMsg(m_frontSkinPath, "FRONT-SKIN-TEMP", kFrontSkinMsgId, kFrontSkinMsgId, getSID()));
    }
    if (m_backSkinValid) {
        messages.push_back(
            makeFileInputMsg(m_backSkinPath, "BACK-SKIN-TEMP", kBackSkinMsgId, kBackSkinMsgId, getSID()));
    }
    // One metadata record stands for both skin sensors, even if one was left out, so the report
    // side cannot tell from it which of them was collected.
    metadata.push_back(new pwr::MetricMetadata(getSID(), kSkinMetricId));
    return 0;
}

// Raises the flags initReports() relies on, so it has to run first when reports are made from
// stored metadata. Null, other metadata types and other metric ids are ignored without error. The
// type must be tested before the cast, which does no check of its own.
int PSTemperature::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr || metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    const int metricId = static_cast<const pwr::MetricMetadata*>(metadata)->getMetricID();
    if (metricId == kPmicMetricId) {
        m_pmicEnabled = true;
    } else if (metricId == kSkinMetricId) {
        m_skinEnabled = true;
    }
    return 0;
}

// Each record goes with one getInstance() call on the shared handler, paired with one release() in
// releaseSensor(). The caller owns the record.
ThermalSensor* PSTemperature::makeSensor(const char* entityName, const pwr::SystemMetadata& system) {
    auto* sensor = new ThermalSensor;
    sensor->handler = pwr::ThermalSampleHandler::getInstance(system, this);
    sensor->entity = pwr::EntityHandle::create(entityName, pwr::EntityHandle::getSystemHandle());
    sensor->owner = this;
    sensor->handler->addEntity(sensor->entity);
    return sensor;
}

int PSTemperature::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // The null tests here and below keep existing records when this is called again; a second one
    // would leak the first and register with the handler twice.
    if (m_pmicEnabled && m_pmicSensor == nullptr) {
        m_pmicSensor = makeSensor("msicdie", system);
    }
    // Both skin records are made whichever sensors were readable, since the metadata names only
    // the feature.
    if (m_skinEnabled) {
        if (m_frontSkinSensor == nullptr) {
            m_frontSkinSensor = makeSensor("FrontSkin", system);
        }
        if (m_backSkinSensor == nullptr) {
            m_backSkinSensor = makeSensor("BackSkin", system);
        }
    }
    return 0;
}

// Returns false for a sample to be dropped and then leaves degrees untouched. The reason is
// written only if the caller passes a string for it.
bool PSTemperature::fileTemperature(const pv_driver_msg& message, uint16_t& degrees, std::string* why) {
    std::map<std::string, std::string> pairs;
    if (message.payload == nullptr ||
        pwr::parsePathValuePairs(message.payload, message.payload_len, pairs) != 0) {
        PW_WARNING("WARNING: ERROR parsing file payload\n");
        if (why != nullptr) {
            *why = "a sample of its sensor file cannot be read (it is damaged)";
        }
        return false;
    }
    // An intact payload without any file is told apart from a damaged one, so that the reason
    // given to the user fits.
    if (pairs.empty()) {
        PW_WARNING("WARNING: PMIC/skin temperature: the file sample at %llu holds no file; sample dropped\n",
                   static_cast<unsigned long long>(message.tsc));
        if (why != nullptr) {
            *why = "its sensor file was not found when sampled";
        }
        return false;
    }
    // The first path in byte order holds the temperature, in thousandths of a degree.
    const std::string& text = pairs.begin()->second;
    char* end = nullptr;
    const double celsius = std::strtod(text.c_str(), &end) / 1000.0;
    // The range test is written as a negation so that NaN, which strtod accepts as text, fails it
    // as well. Unlike the check before collection, a reading of 0 is accepted here.
    if (end == text.c_str() || !(celsius >= 0.0 && celsius < 65536.0)) {
        PW_WARNING("WARNING: PMIC/skin temperature: \"%s\" of %s is not a temperature; sample dropped\n",
                   text.c_str(), pairs.begin()->first.c_str());
        if (why != nullptr) {
            // At most 40 characters of the file text are quoted. Trailing line ends and blanks are
            // stripped after the cut, so the closing quote follows the text directly.
            std::string shown = text.substr(0, std::min<std::size_t>(text.size(), 40));
            while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r' || shown.back() == ' ')) {
                shown.pop_back();
            }
            *why = "the sensor file " + pairs.begin()->first + " reads \"" + shown +
                   "\", no temperature (thousandths of a degree from 0 to 65535 degrees)";
        }
        return false;
    }
    // Drops the fraction: "42500" is 42.5 degrees and is stored as 42. The range test above
    // guarantees that the result fits 16 bits.
    degrees = static_cast<uint16_t>(std::trunc(celsius));
    return true;
}

int PSTemperature::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    // Picks up what reset() recorded, judged by this sample's time. Two of the reasons discard the
    // sample without an error; RESET_FROM_STATE_1 is handed on to the handler with the temperature
    // instead.
    const uint8_t reason = m_pendingReset.take(message->tsc);
    if (reason == RESET_FROM_STATE_4 || reason == RESET_FROM_STATE_5) {
        return 0;
    }
    ThermalSensor* sensor = nullptr;
    switch (message->msg_id) {
        case kPmicMsgId:
            PW_DEBUG("DEBUG: MSIC_TEMP DATA\n");
            sensor = m_pmicSensor;
            break;
        case kFrontSkinMsgId:
            PW_DEBUG("DEBUG: FRONT_SKIN_TEMP DATA\n");
            sensor = m_frontSkinSensor;
            break;
        case kBackSkinMsgId:
            PW_DEBUG("DEBUG: BACK_SKIN_TEMP DATA\n");
            sensor = m_backSkinSensor;
            break;
        default:
            PW_WARNING("WARNING: PMIC/skin temperature: unknown msg ID %d at %llu; sample dropped\n",
                       static_cast<int>(message->msg_id), static_cast<unsigned long long>(message->tsc));
            return 1;
    }
    // The records exist only after initReports() has run with the feature enabled; a sample
    // without one is an error, not a crash.
    if (sensor == nullptr || sensor->handler == nullptr) {
        PW_WARNING(
            "WARNING: PMIC/skin temperature: no sensor for msg ID %d at %llu (its feature is not enabled); "
            "sample dropped\n",
            static_cast<int>(message->msg_id), static_cast<unsigned long long>(message->tsc));
        return 1;
    }
    const bool pmic = message->msg_id == kPmicMsgId;
    // The two skin sensors share one refusal text and one taken flag, so they are judged together
    // as a feature.
    std::string& refusal = pmic ? m_pmicRefusal : m_skinRefusal;
    uint16_t degrees = 0;
    // Only the first refusal is kept: once the text is filled, null is passed and later ones are
    // merely logged. An unusable temperature returns 0, while an unknown id or a sensor that was
    // not set up returns 1.
    if (!fileTemperature(*message, degrees, refusal.empty() ? &refusal : nullptr)) {
        return 0;
    }
    (pmic ? m_pmicTaken : m_skinTaken) = true;
    sensor->handler->setTemperature(sensor->entity, message->tsc, degrees, reason == RESET_FROM_STATE_1);
    return 0;
}

// Nothing is changed at once; the reason waits with its timestamp until process() asks for it.
Plugin::ResetReturnCode PSTemperature::reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    m_pendingReset.record(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

// Takes the pointer by reference and nulls it, so a second call does nothing and initReports()
// could make a new record. The registration is given up before the record holding its owner is
// deleted.
void PSTemperature::releaseSensor(ThermalSensor*& sensor) {
    if (sensor == nullptr) {
        return;
    }
    if (sensor->handler != nullptr) {
        pwr::ThermalSampleHandler::release(sensor->owner);
        sensor->handler = nullptr;
    }
    delete sensor;
    sensor = nullptr;
}

int PSTemperature::finalizeReports() {
    // A feature none of whose samples held a temperature has no rows of its own, whatever the
    // other feature of the shared table reports.
    if (m_skinEnabled && !m_skinTaken && !m_skinRefusal.empty()) {
        setNoTableReason(kSkinFeature, "no sample of its sensors held a temperature: " + m_skinRefusal);
    }
    if (m_pmicEnabled && !m_pmicTaken && !m_pmicRefusal.empty()) {
        setNoTableReason(kPmicFeature, "no sample of its sensor held a temperature: " + m_pmicRefusal);
    }
    // The flags here must still be those initReports() saw, or the records it made would not be
    // released.
    if (m_skinEnabled) {
        releaseSensor(m_frontSkinSensor);
        releaseSensor(m_backSkinSensor);
    }
    if (m_pmicEnabled) {
        releaseSensor(m_pmicSensor);
    }
    return 0;
}

void PSTemperature::beginRun_i(pwr::RunPhase) {
    // Sensors are left only when the last run ended before its reports were finished.
    pwr::ThermalSampleHandler::abandon(this);
    // The loop goes over the addresses of the members, so the nulls land in the members and not in
    // copies.
    for (ThermalSensor** sensor : {&m_pmicSensor, &m_frontSkinSensor, &m_backSkinSensor}) {
        delete *sensor;
        *sensor = nullptr;
    }
    // A run enables the features that its own configuration or metadata names.
    m_pendingReset.clear();
    m_pmicEnabled = false;
    m_skinEnabled = false;
    // The entry checks fall back on a stored path when no entry matches, so a path left here would
    // let a new run read the previous run's sensor.
    m_pmicPath.clear();
    m_frontSkinPath.clear();
    m_backSkinPath.clear();
    m_frontSkinValid = false;
    m_backSkinValid = false;
    m_skinEntriesSaid = false;
    // finalizeReports() decides by these flags and texts; left over, they would hide this run's
    // reason or report the last run's.
    m_pmicTaken = false;
    m_skinTaken = false;
    m_pmicRefusal.clear();
    m_skinRefusal.clear();
}
