#include "config/xml_parser.h"

#include <cstdio>

#include "framework/plugin_environment.h"
#include "os/env.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kXmlParserTag = "XML_parser";
constexpr const char* kSamplesQuery = "//TELEM:Aggregator/TELEM:SampleGroup/TELC:sample";
constexpr const char* kGroupsQuery = "//TELEM:Aggregator/TELEM:SampleGroup";
constexpr const char* kSubGroupsQuery =
    "//TELEM:Aggregator/TELEM:SampleGroup/TELC:sample/TELC:sampleSubGroup";

// Enters every match under its key; the first element of a key stays.
template <typename KeyOf>
void index(const pugi::xml_document& document, const char* query, XMLParser::ElementMap& map, KeyOf keyOf) {
    for (const pugi::xpath_node& match : document.select_nodes(query)) {
        map.emplace(keyOf(match.node()), match.node());
    }
}

}  // namespace

XMLParser::XMLParser(unsigned int guid) {
    const std::string directory =
        g_pluginEnvironment != nullptr ? g_pluginEnvironment->getPavritDirectory() : "";
    if (directory.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXmlParserTag, "WARNING: Pavrit base directory is not set\n");
        return;
    }
    char name[32];
    std::snprintf(name, sizeof(name), "telemetry_0x%x.xml", guid);
    m_path << directory << "xml_configs" << pwr::os::kPathSeparatorString << name;
    const std::string path = m_path.str();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kXmlParserTag, "INFO: XML Path %s \n", path.c_str());
    if (load(path) != 0) {
        PW_WARNING(
            "WARNING: Metrics relying on the Platform Monitoring Technology driver may not collect properly "
            "for PMT: "
            "0x%x.\n",
            guid);
        return;
    }
    g_pluginEnvironment->setPMTXMLParser(guid, this);
}

XMLParser::~XMLParser() {
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->removePMTXMLParser(this);
    }
}

int XMLParser::load(const std::string& path) {
    m_document.reset();
    m_subGroups.clear();
    m_samples.clear();
    m_groups.clear();
    m_loaded = false;
    const pugi::xml_parse_result parsed = m_document.load_file(path.c_str());
    if (!parsed) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXmlParserTag, "WARNING: Failed to load XML %s\n", path.c_str());
        return 1;
    }
    if (m_document.select_nodes(kSamplesQuery).empty()) {
        // Written at every verbosity: the telemetry metrics of the run will be missing.
        pwr::logFormatted(
            PW_LOG_LEVEL_WARNING,
            "WARNING: Could not read Platform Monitoring Teachnology specification XML file %s. The "
            "format is invalid.\n",
            path.c_str());
    } else {
        const auto nameOf = [](const pugi::xml_node& node) {
            return std::string(node.attribute("name").value());
        };
        index(m_document, kGroupsQuery, m_groups, nameOf);
        index(m_document, kSamplesQuery, m_samples, nameOf);
        index(m_document, kSubGroupsQuery, m_subGroups,
              [](const pugi::xml_node& node) { return std::string(node.first_child().value()); });
    }
    if (m_samples.empty()) {
        return 1;
    }
    m_loaded = true;
    return 0;
}

uint64_t XMLParser::getSampleId(const std::string& counterName) const {
    constexpr uint64_t kNotFound = 0xDEADBEEF;
    if (!m_loaded) {
        PW_WARNING("WARNING: Could not read the counter \"%s\": XML file not loaded. \n", counterName.c_str());
        return kNotFound;
    }
    pugi::xml_node group;
    if (const auto it = m_groups.find(counterName); it != m_groups.end()) {
        group = it->second;
    } else if (const auto sample = m_samples.find(counterName); sample != m_samples.end()) {
        group = sample->second.parent();
    } else if (const auto sub = m_subGroups.find(counterName); sub != m_subGroups.end()) {
        group = sub->second.parent().parent();
    } else {
        PW_WARNING("WARNING: Could not read the counter name from aggregate telemetry XML file %s\n",
                   counterName.c_str());
        return kNotFound;
    }
    return group ? group.attribute("sampleID").as_uint(0) : 0;
}
