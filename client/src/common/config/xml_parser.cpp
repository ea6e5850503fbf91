/*
 * Loads one telemetry description and answers which sample ID belongs to a counter name. The
 * constructor builds the file path from the GUID, calls load(), and registers the object with the
 * plug-in environment only when that succeeds. load() fills three name indexes whose nodes point
 * into m_document, so document and indexes are always replaced together. getSampleId() searches
 * those indexes and climbs from the match to its sample group, which carries the ID.
 */
#include "config/xml_parser.h"

#include <cstdio>
#include <string_view>

#include "framework/plugin_environment.h"
#include "os/env.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kXmlParserTag = "XML_parser";
// The largest ID accepted; testing against it after each digit also keeps the running number from
// overflowing.
constexpr uint64_t kMaxSampleId = 0xFFFF;
constexpr const char* kSamplesQuery = "//TELEM:Aggregator/TELEM:SampleGroup/TELC:sample";
constexpr const char* kGroupsQuery = "//TELEM:Aggregator/TELEM:SampleGroup";
constexpr const char* kSubGroupsQuery =
    "//TELEM:Aggregator/TELEM:SampleGroup/TELC:sample/TELC:sampleSubGroup";

// Enters every match under its key; the first element of a key stays.
template <typename KeyOf>
void index(const pugi::xml_document& document, const char* query, XMLParser::ElementMap& map, KeyOf keyOf) {
    for (const pugi::xpath_node& match : document.select_nodes(query)) {
        // emplace leaves an existing key alone. The stored node is only a handle into the
        // document, so it is good no longer than the document's contents.
        map.emplace(keyOf(match.node()), match.node());
    }
}

// A sample ID: decimal, or hexadecimal after "0x" or "0X", blanks around it allowed, at most
// 16 bits (the width the driver's sample field takes). False for anything else.
bool readSampleIdText(const char* text, uint64_t& value) {
    std::string_view rest(text);
    const std::size_t first = rest.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return false;
    }
    // Cuts the blanks at both ends: for " 0x1F " first is 1 and the last non-blank is at 4, which
    // leaves 4 characters, "0x1F".
    rest = rest.substr(first, rest.find_last_not_of(" \t\r\n") - first + 1);
    unsigned base = 10;
    // More than two characters are required, so a bare "0x" is read as decimal and fails at the
    // "x".
    if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        base = 16;
        rest.remove_prefix(2);
    }
    uint64_t result = 0;
    for (const char c : rest) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        result = result * base + digit;
        // "65535" passes; "70000" is refused at its fifth digit and "0x10000" at its last. The
        // caller's value is untouched on failure.
        if (result > kMaxSampleId) {
            return false;
        }
    }
    value = result;
    return true;
}

}  // namespace

XMLParser::XMLParser(unsigned int guid) {
    const std::string directory =
        g_pluginEnvironment != nullptr ? g_pluginEnvironment->getPavritDirectory() : "";
    // Covers a missing environment too, since that also gives an empty directory; the registration
    // at the end can therefore use the pointer.
    if (directory.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXmlParserTag, "WARNING: Pavrit base directory is not set\n");
        return;
    }
    char name[32];
    // GUID 0x1A2B gives "telemetry_0x1a2b.xml". Eight hexadecimal digits make 24 characters and
    // the terminator, which fits the buffer.
    std::snprintf(name, sizeof(name), "telemetry_0x%x.xml", guid);
    // No separator is put after the directory, so it has to end with one.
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
    // The environment may be gone by now. A parser that never registered also comes through here.
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->removePMTXMLParser(this);
    }
}

int XMLParser::load(const std::string& path) {
    // The old nodes point into the document being reset, so the indexes are emptied with it. A
    // failed load thus leaves nothing from the file before.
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
        // Sub-groups are keyed by the value of their first child, the text inside the element, not
        // by an attribute.
        index(m_document, kSubGroupsQuery, m_subGroups,
              [](const pugi::xml_node& node) { return std::string(node.first_child().value()); });
    }
    // Also reached after the format warning above, where the index was left empty.
    if (m_samples.empty()) {
        return 1;
    }
    m_loaded = true;
    return 0;
}

uint64_t XMLParser::getSampleId(const std::string& counterName) const {
    // Lies above the 16-bit limit, so it cannot be mistaken for a sample ID that was read.
    constexpr uint64_t kNotFound = 0xDEADBEEF;
    if (!m_loaded) {
        PW_WARNING("WARNING: Could not read the counter \"%s\": XML file not loaded. \n", counterName.c_str());
        return kNotFound;
    }
    pugi::xml_node group;
    // The widest element wins: a name that is both a group and a sample is taken as the group. A
    // sample lies one level below its group and a sub-group two, hence one or two steps up.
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
    const pugi::xml_attribute attribute = group ? group.attribute("sampleID") : pugi::xml_attribute();
    uint64_t sampleId = 0;
    if (!attribute || !readSampleIdText(attribute.value(), sampleId)) {
        // Sample 0 is a real sample: a counter without a usable sample ID would read another
        // counter's value. It is left out, and the description named.
        pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                          "WARNING: The telemetry description %s gives the counter \"%s\" %s sampleID%s%s%s; the "
                          "counter is left out.\n",
                          m_path.str().c_str(), counterName.c_str(), attribute ? "the unusable" : "no",
                          attribute ? " \"" : "", attribute ? attribute.value() : "", attribute ? "\"" : "");
        return kNotFound;
    }
    return sampleId;
}
