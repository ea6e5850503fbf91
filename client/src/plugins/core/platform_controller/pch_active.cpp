/*
 * Ties a table of six feature rows to the per-feature instances that collect and decode them. The
 * constructor attaches requirements to the features and fills the name-to-id map that collection
 * and the help check look up. Broadcast options arrive as text, are checked, held in a set, and
 * replayed into an instance when it is prepared for collection, handed message or metric metadata,
 * or probed for help, so an option reaches an instance only at those moments. The digits of a
 * metric id carry meaning: the units give the variant and the tens the plain or SoC family, and
 * several decisions rest on that arithmetic.
 */
#include "plugins/core/platform_controller/pch_active.h"

#include <cctype>

#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/tokenizer.h"

namespace {

constexpr const char* kPchActiveTag = PCHActiveTraits::kComponentName;

// The SoC twins take the ids of the PCH features plus 10; the id modulo 10 is the variant.
const FeatureTable kPchActiveTable = {
    {0, {"pch-ip-active", "PCH IP active residency (level 1 group of IPs)", "PCH Active State", "PCH-IP-ACTIVE",
         {"pch", "pch-all"}, false, ""}},
    {1, {"pch-ip-active-all", "PCH IP active residency (all levels group of IPs)", "PCH Active State",
         "PCH-IP-ACTIVE", {"pch-all"}, false, ""}},
    {2, {"pch-slps0", "PCH SLP-S0 residency", "PCH SLP-S0 State", "PCH-SLPS0", {"pch", "pch-all", "sstate", "sys"},
         false, ""}},
    {10, {"soc-pch-ip-active", "SoC PCH IP active residency (level 1 group of IPs)", "SoC PCH Active State",
          "SOC-PCH-IP-ACTIVE", {"pch", "pch-all", "pch-ip-active"}, false, ""}},
    {11, {"soc-pch-ip-active-all", "SoC PCH IP active residency (all levels group of IPs)", "SoC PCH Active State",
          "SOC-PCH-IP-ACTIVE", {"pch-all", "pch-ip-active-all"}, false, ""}},
    {12, {"soc-pch-slps0", "SoC PCH SLP-S0 residency", "SoC PCH SLP-S0 State", "SOC-PCH-SLPS0",
          {"pch", "pch-all", "sstate", "sys", "pch-slps0"}, false, ""}},
};

// Integer division drops the variant digit and keeps the family: 0 and 2 give 1, while 10 and 12
// give 11. An id that already is an all-levels one maps to itself.
int allLevelsId(int id) {
    return id / 10 * 10 + 1;
}

std::string upperCase(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // The cast to unsigned char matters: toupper is undefined for negative values other than
        // EOF, which a plain char can hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

const FeatureTable& PCHActiveTraits::table() {
    return kPchActiveTable;
}

std::unique_ptr<PCHActiveInstance> PCHActiveTraits::makeInstance(int sid, int metricId, const FeatureTableEntry& row) {
    return std::make_unique<PCHActiveInstance>(sid, metricId, row.name, row.title, row.tag, row.note);
}

void PCHActiveTraits::logInvalidMetricId(int metricId) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kPchActiveTag, "ERROR: %s: Invalid metric id %d\n", "PCHActive::addFeatureInstance",
               metricId);
}

void PCHActiveTraits::logInvalidInstance() {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPchActiveTag, "WARNING: %s Invalid instance. Metadata may be missing or corrupted.\n",
               "PCHActive::process");
}

PCHActive::PCHActive() : FeatureTablePlugin("449e9f74-764f-4c95-99d4-b00877dbd443") {
    std::vector<pwr::PluginCapability*> capabilities;
    getAllCapabilities(capabilities);
    for (pwr::PluginCapability* capability : capabilities) {
        auto* metric = dynamic_cast<pwr::MetricPluginCapability*>(capability);
        if (metric == nullptr) {
            continue;
        }
        const int id = metric->getMetricID();
        // This map is what initializeCollection and the help check use to recognise a feature
        // name, so a capability skipped above cannot be requested through either.
        m_ids[metric->getName()] = id;
        // Holds for ids 1 and 11, the all-levels variants; one requirement is added per generation
        // name.
        if (id % 10 == 1) {
            for (const char* generation : {"QRC", "QRALP", "QRAH", "QRBH"}) {
                metric->addPluginRequirement(new pwr::PCHPluginRequirement(generation, true));
            }
        }
        // Leaves out ids 2 and 12, the SLP-S0 rows; both kinds of IP-activity row get this
        // requirement.
        if (id % 10 != 2) {
            metric->addPluginRequirement(new pwr::VTIODisablePluginRequirement(metric->getName()));
        }
    }
}

void PCHActive::applyInstanceOption(PCHActiveInstance& instance, const std::string& option) {
    const std::size_t equals = option.find('=');
    // Without an equals sign find returns npos, so substr yields the whole text as the key and the
    // value stays empty. That is how a bare "pch-count-always" gets through.
    const std::string key = option.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : option.substr(equals + 1);
    // Drops a key with an equals sign but nothing after it, such as "pch-lvl=", so the instance
    // keeps its current setting. A bare key is not caught here.
    if (equals != std::string::npos && value.empty()) {
        return;
    }
    if (key == "pch-lvl") {
        std::vector<std::string> levels;
        const pwr::Tokenizer pieces(value, ",");
        // Levels are compared in upper case from here on: "pch-lvl=a,b" reaches the instance as A
        // and B.
        for (const std::string& level : pieces.get_all_tokens()) {
            levels.push_back(upperCase(level));
        }
        instance.setLevels(levels);
    } else if (key == "pch-int") {
        // handleBroadcastOption kept only an interval that reads as one.
        uint16_t interval = 0;
        if (pwr::tryStringToNumber(value, interval)) {
            instance.setIntervalMs(interval);
        }
    } else if (key == "pch-count-always") {
        instance.setCountAlways();
    }
}

void PCHActive::handleBroadcastOption(const std::string& option) {
    const std::size_t equals = option.find('=');
    // The comparison covers exactly the text before the equals sign. "pch-int=" with no value
    // skips the check and is stored, but applyInstanceOption later ignores it.
    if (equals != std::string::npos && option.compare(0, equals, "pch-int") == 0 && equals + 1 < option.size()) {
        // A value that is no interval is refused with its reason, which leaves the configured
        // interval.
        uint16_t interval = 0;
        if (!pwr::readIntervalOptionMs("pch-int", option.substr(equals + 1), interval)) {
            return;
        }
    }
    // Being a set, it holds a repeated text once, and applyOptions replays the texts in sorted
    // order rather than in order of arrival.
    m_broadcastOptions.insert(option);
}

void PCHActive::applyOptions(PCHActiveInstance& instance) const {
    for (const std::string& option : m_broadcastOptions) {
        applyInstanceOption(instance, option);
    }
}

int PCHActive::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                    const std::string& featureName, const pwr::OptionPairs& options,
                                    const pwr::SystemMetadata& system) {
    // Returns 1 for an unknown name, a missing all-levels row or an instance that cannot be added.
    // On the normal path the base class's result is passed on.
    const auto id = m_ids.find(featureName);
    if (id == m_ids.end()) {
        feature_table::logMetricIdNotFound(PCHActiveTraits::kClassName, kPchActiveTag, featureName);
        return 1;
    }
    const auto allLevels = kPchActiveTable.find(allLevelsId(id->second));
    if (allLevels == kPchActiveTable.end()) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kPchActiveTag, "ERROR: %s: Unable to find ALL version of %s.\n",
                   "PCHActive::initializeCollection", featureName.c_str());
        return 1;
    }
    // Only ids 0 and 10 can give way to their all-levels row; with no plug-in environment the
    // check is skipped and the feature is collected.
    if (id->second % 10 == 0 && g_pluginEnvironment != nullptr &&
        g_pluginEnvironment->hasMetricSwitch(allLevels->second.name)) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, featureName.c_str(),
                   "DEBUG: Skipping -f pch-ip-active, because found command -f pch-ip-active-all.\n");
        return 2;
    }
    // The order is fixed: the instance must exist before options can be applied to it, and the
    // options must be in place before the base class starts the collection set-up.
    if (addFeatureInstance(id->second) != 0) {
        return 1;
    }
    applyOptions(*featureInstance(id->second));
    return FeatureTablePlugin::initializeCollection(messages, metadata, featureName, options, system);
}

int PCHActive::processMetadata(const pwr::Metadata* metadata) {
    // The type is tested before the casts because only these two kinds are read for a metric id
    // here. Other records, and null, go straight to the base class.
    if (metadata != nullptr && (metadata->getType() == pwr::Metadata::MSG_METADATA ||
                                metadata->getType() == pwr::Metadata::METRIC_METADATA)) {
        const int metricId = metadata->getType() == pwr::Metadata::MSG_METADATA
                                 ? static_cast<const pwr::MsgMetadata*>(metadata)->getMetricID()
                                 : static_cast<const pwr::MetricMetadata*>(metadata)->getMetricID();
        if (addFeatureInstance(metricId) != 0) {
            return 1;
        }
        // Runs for every such record, so the same options are applied to an instance repeatedly;
        // the setters behind them have to tolerate that.
        applyOptions(*featureInstance(metricId));
    }
    return FeatureTablePlugin::processMetadata(metadata);
}

int PCHActive::finalizeReports() {
    FeatureTablePlugin::finalizeReports();
    m_broadcastOptions.clear();
    return 0;
}

PVDynamicHelpType PCHActive::getDynamicHelpDisplayType(const std::string& featureName, const pwr::OptionPairs& options,
                                                       const pwr::SystemMetadata& system) {
    const auto id = m_ids.find(featureName);
    if (id == m_ids.end()) {
        return PV_DYNAMIC_HELP_ERROR;
    }
    // at() throws for an id without a row, so the ids gathered in the constructor must all be
    // table ids.
    const FeatureTableEntry& row = kPchActiveTable.at(id->second);
    // A local instance answers the question, so asking for help adds no feature instance to the
    // plug-in. It gets the broadcast options first because they may change what canCollect is
    // asked about.
    PCHActiveInstance probe(getSID(), id->second, row.name, row.title, row.tag, row.note);
    applyOptions(probe);
    return probe.canCollect(options, system) ? PV_DYNAMIC_HELP_SHOW : PV_DYNAMIC_HELP_ERROR;
}

void PCHActive::beginRun_i(pwr::RunPhase phase) {
    FeatureTablePlugin::beginRun_i(phase);
    // Lane-number metadata can change the lane limit during a run; without this reset the next run
    // would start with the previous run's limit.
    resetLaneLimit();
}
