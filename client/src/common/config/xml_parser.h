// The telemetry description of one telemetry (PMT) GUID: the file
// "xml_configs/telemetry_0x<guid in lower-case hexadecimal>.xml" beneath the program
// directory, with its sample groups, samples and sample sub-groups indexed by name. A
// description that loads registers itself with the plug-in environment, which then keeps
// it; the creator of one that did not load deletes it.
#pragma once
#include <cstdint>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <unordered_map>

class XMLParser {
  public:
    using ElementMap = std::unordered_map<std::string, pugi::xml_node>;

    explicit XMLParser(unsigned int guid);
    // Withdraws the parser from the environment's telemetry registry, so that nothing can
    // reach it after its owner deletes it.
    ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // Loads and indexes one file: 0, or 1 when it cannot be read or describes no sample.
    int load(const std::string& path);

    bool isLoaded() const { return m_loaded; }
    std::string getPath() const { return m_path.str(); }
    // TELC:sampleSubGroup elements by their text, TELC:sample and TELEM:SampleGroup
    // elements by their "name" attribute; the first element of a name stays.
    const ElementMap& getSubGroups() const { return m_subGroups; }
    const ElementMap& getSamples() const { return m_samples; }
    const ElementMap& getSampleGroups() const { return m_groups; }
    // The sampleID attribute of the sample group that holds the counter (named as a group,
    // a sample or a sub-group); 0xDEADBEEF with a warning when the description is not loaded,
    // names no such counter, or gives its group no sampleID that reads as a 16-bit number.
    uint64_t getSampleId(const std::string& counterName) const;

  private:
    pugi::xml_document m_document;
    std::ostringstream m_path;
    ElementMap m_subGroups;
    ElementMap m_samples;
    ElementMap m_groups;
    bool m_loaded = false;
};
