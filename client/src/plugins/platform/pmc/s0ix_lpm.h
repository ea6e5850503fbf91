// The PMC's low-power-mode (LPM) requirement block of one die: which IP components each
// S0ix substate requires, and the PCI device/function numbers of each component. The block's
// layout comes from configuration entries; its DWORDs are read from SSRAM at collection
// set-up and travel in the feature's metadata.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config_limits.h"
#include "plugins/platform/pmc/bit_range.h"

namespace pwr {
class Metric;
class MetricMetadata;
class TableMessage;
}  // namespace pwr

using BitRangeMap = std::map<std::string, pwr::BitRange<unsigned int>>;

struct LPMTableEntry {
    std::string name;
    uint32_t sizeDwords = 0;
    std::vector<uint32_t> data;
};

struct LPMComponent {
    static constexpr uint8_t kNoBitPosition = 99;

    std::string name;
    uint8_t bitPosition = kNoBitPosition;
    std::map<std::string, bool> substates;  // substate name -> the component is a requirement
    bool hasBDF = false;
    bool hasLiveStatus = false;
    std::vector<std::string> bdfTexts;
};

// One 16-bit entry word of the B/D/F mapping table. Throws std::out_of_range when a range
// of the map is missing.
struct BDFReqTableEntry {
    BDFReqTableEntry(uint16_t word, const BitRangeMap& ranges);
    // Appends "M/<device>/<function>" for each function.
    void appendBDFTexts(std::vector<std::string>& texts) const;

    uint16_t device = 0;
    std::vector<uint16_t> functions;
    bool sameIp = false;
    bool newDevice = false;
    bool sameReq = false;
    const BitRangeMap* ranges = nullptr;
};

class S0ixLPM {
  public:
    // Marks a table that is not configured: no position takes it.
    static constexpr std::size_t kNoTable = ~std::size_t{0};
    // The largest block read or decoded, in DWORDs.
    static constexpr uint32_t kMaxBlockDwords = pwr::config_limits::kRequirementBlockDwords;

    using IndexMap = std::map<unsigned int, std::string>;

    S0ixLPM();
    virtual ~S0ixLPM();
    S0ixLPM(const S0ixLPM&) = delete;
    S0ixLPM& operator=(const S0ixLPM&) = delete;
    S0ixLPM(S0ixLPM&&) = delete;

    // Collection set-up: reads the block DWORD by DWORD and adds one raw-data pair per DWORD
    // to the record; false when a read fails (the pairs read so far stay).
    bool readRawData(const std::string& die, uint64_t address, uint32_t dwords, pwr::MetricMetadata* metadata);

    // Configuration entries, in metadata order. Each returns false after logging why.
    void addTableKey(const std::string& name);
    // Throws std::out_of_range for a value that is no valid bit range.
    bool addTableSize(const std::string& key, const std::string& value, uint32_t header);
    bool addBitRange(BitRangeMap& ranges, const std::string& key, const std::string& value);
    bool addAttribute(const std::string& key, const std::string& value);
    bool addIndex(const std::string& key, const std::string& value);
    // Throws std::out_of_range without "REQ-KEY" entries or for a gap in their indices.
    bool addBitMapping(const std::string& key, const std::string& value);

    // Throws std::out_of_range when no "REQ-KEY" entry was added.
    const IndexMap& getReqMap() const;
    bool getComponentName(const std::string& requirement, std::size_t dword, unsigned int bit,
                          std::string& name) const;
    bool setComponentName(const std::string& requirement, std::size_t dword, unsigned int bit,
                          const std::string& name);
    // A 32-bit number as pwr::stringToNumber<uint32_t> reads it; plain decimal digits, the
    // form of every stored value, are read without it.
    static uint32_t readUnsigned(const std::string& text);
    // Reads "N" or "N[M]": true on a format error.
    static bool parseIndexSpec(const std::string& text, unsigned int& index, unsigned int& count);

    // Post-processing, after the last entry: cuts the raw data into the tables and decodes
    // them. May throw std::out_of_range (see the mapping table).
    bool splitRawDataIntoTables();
    bool validateRawDataSizeInformation() const;
    // Whether the decoding takes anything from raw-data DWORD `index` (after the last entry):
    // the requirements table's DWORDs before its START-INDEX, and each substate block's
    // header DWORDs after the first, are stepped over. A DWORD outside the known layout
    // counts as taken.
    bool decodesRawWord(std::size_t index) const;
    bool parseMaskTableRawData(const LPMTableEntry& table);
    LPMComponent* getComponent(const std::string& requirement, std::size_t dword, const std::string& name);
    bool getSubstateName(uint32_t header, std::string& name) const;
    bool parseS0ixRequirementsTableRawData();
    bool generateBDFMappingTable();
    bool parseBDFTable();
    // One static table per requirement on the metric. A requirement whose table cannot be
    // built is skipped with a warning; the others are written.
    void generateStaticTables(pwr::Metric* metric);
    void addComponentRow(pwr::Metric* metric, const LPMComponent& component, pwr::TableMessage& table,
                         const std::string& bdfText) const;
    static std::string joinRequirementNames(const IndexMap& requirements);

    pwr::Metric* m_reportMetric = nullptr;  // owned
    std::map<std::string, IndexMap> m_indexMap;
    std::map<std::string, unsigned int> m_attributes;
    std::vector<uint32_t> m_rawData;
    std::vector<LPMTableEntry> m_LPMTable;
    std::size_t m_requirementsTableIndex = kNoTable;
    std::size_t m_liveStatusMaskIndex = kNoTable;
    std::size_t m_bdfMaskIndex = kNoTable;
    std::size_t m_bdfMappingIndex = kNoTable;
    std::map<std::string, std::vector<std::vector<std::string>>> m_reqMappingTable;
    std::map<std::string, std::vector<LPMComponent*>> m_bdfReqMap;
    std::map<std::string, std::vector<std::vector<LPMComponent>>> m_components;
    BitRangeMap s_bitRanges;
    BitRangeMap m_bdfBitRanges;
    std::string m_logTag;

  private:
    bool validIndex(std::size_t index) const { return index < m_LPMTable.size(); }
    // The requirement's DWORD count in the given per-requirement map (0, added empty, when absent).
    template <class Map>
    static uint64_t requirementDwords(const IndexMap& requirements, Map& perRequirement);
    void generateStaticTable(pwr::Metric* metric, const std::string& requirement);

    uint32_t m_requirementDwordCount = 0;  // DWORDs of all "REQ-KEY" entries
};
