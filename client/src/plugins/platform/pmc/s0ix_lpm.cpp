// S0ixLPM: the block's configuration entries and its read at collection set-up.
#include "plugins/platform/pmc/s0ix_lpm.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <stdexcept>

#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "hw_operations/register_operations.h"
#include "metrics/metric.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr unsigned int kBitsPerDword = 32;

// The first five fields of a text split at a delimiter (runs of it separate like one, as the
// tokenizer splits), read in place: keys are split for every entry of a record.
class KeyFields {
  public:
    // The fields are views into the key, so the key must outlive this object. Empty fields vanish
    // and shift the numbering: A::B:C has the three fields A, B and C, with B as field 2.
    explicit KeyFields(const std::string& key, char delimiter = ':') {
        std::size_t position = 0;
        while (m_count < kFields) {
            position = key.find_first_not_of(delimiter, position);
            if (position == std::string::npos) {
                break;
            }
            // When no delimiter follows, find gives npos, the largest value; min turns that into
            // the end of the key.
            const std::size_t end = std::min(key.find(delimiter, position), key.size());
            m_fields[m_count++] = std::string_view(key).substr(position, end - position);
            position = end;
        }
    }
    // Field n, from 1; empty when the key has fewer fields.
    std::string_view view(std::size_t n) const { return n - 1 < m_count ? m_fields[n - 1] : std::string_view(); }
    std::string operator()(std::size_t n) const { return std::string(view(n)); }
    std::size_t count() const { return m_count; }

  private:
    static constexpr std::size_t kFields = 5;
    std::string_view m_fields[kFields];
    std::size_t m_count = 0;
};

bool isIndexNumber(const std::string& text) {
    // The minus sign is refused here because the callers convert to unsigned types.
    return !text.empty() && text[0] != '-' && pwr::isNumber(text);
}

}  // namespace

S0ixLPM::S0ixLPM() = default;

S0ixLPM::~S0ixLPM() {
    delete m_reportMetric;
}

// Reads consecutive 32-bit words: from 0x1000, word 2 comes from 0x1008. The words leave the
// method as metadata entries keyed by die and hexadecimal address; with null metadata no entries
// are made. After a failed read, the entries already added stay.
bool S0ixLPM::readRawData(const std::string& die, uint64_t address, uint32_t dwords, pwr::MetricMetadata* metadata) {
    m_rawData.assign(dwords, 0);
    for (uint32_t i = 0; i < dwords; ++i, address += 4) {
        MMIOOperation operation(address);
        operation.setSize(4);
        uint32_t value = 0;
        const int read = operation.immediateRead(value);
        if (read == kImmediateNoReading) {
            // A word that reads all ones is kept so: the decoding leaves out the die's tables
            // if it takes the word, and says so.
            value = UINT32_MAX;
        } else if (read != 0) {
            // The block falls short of its tables; say where, so that the decoding's size
            // complaint can be traced to the read.
            PW_WARNING("WARNING: %s: MMIO read failed for die %s at 0x%" PRIx64 "\n", "S0ixLPM::readRawData",
                       die.c_str(), address);
            return false;
        }
        m_rawData[i] = value;
        if (metadata != nullptr) {
            char hex[17];
            std::snprintf(hex, sizeof(hex), "%" PRIx64, address);
            metadata->addValue("S0IX-SUBS-REQ_" + die + ":RAW-DATA:" + hex, pwr::toString(value));
        }
    }
    m_rawData.clear();
    return true;
}

// The call order fixes the table numbers, since addTableSize finds a table by its position here.
// The four names tested below also have their position remembered; they are compared exactly, and
// a repeated one moves the remembered position to the newest entry.
void S0ixLPM::addTableKey(const std::string& name) {
    const std::size_t position = m_LPMTable.size();
    m_LPMTable.push_back(LPMTableEntry{name, 0, {}});
    if (name == "S0ix Requirements Table") {
        m_requirementsTableIndex = position;
    } else if (name == "LPM Live Status Mask") {
        m_liveStatusMaskIndex = position;
    } else if (name == "BDF Mask Table") {
        m_bdfMaskIndex = position;
    } else if (name == "BDF to LPM_REQ Mapping TABLE") {
        m_bdfMappingIndex = position;
    }
}

// Sets the size of a table that addTableKey has already added. The third field of the key is the
// table's position, and value describes which bits of the header hold the size in DWORDs.
bool S0ixLPM::addTableSize(const std::string& key, const std::string& value, uint32_t header) {
    const char* method = "S0ixLPM::addTableSize";
    if (header == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: Invalid header value (0).\n", method);
        return false;
    }
    // A position that is no number names no table: not table 0.
    const std::string positionText = KeyFields(key)(3);
    if (!isIndexNumber(positionText)) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(),
                   "ERROR: %s: Could not parse m_LPMTable index from config entry.\n", method);
        return false;
    }
    // Kept at 64 bits for the comparison, so that a large number is not cut down to the position
    // of an existing table.
    const uint64_t position = pwr::stringToNumber<uint64_t>(positionText);
    if (position >= m_LPMTable.size()) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: m_LPMTable[%u] does not exist.\n", method,
                   static_cast<unsigned>(position));
        return false;
    }
    const pwr::BitRange<unsigned int> range(value);
    m_LPMTable[position].sizeDwords = static_cast<uint32_t>(range.extract(header));
    return true;
}

bool S0ixLPM::addBitRange(BitRangeMap& ranges, const std::string& key, const std::string& value) {
    const char* method = "S0ixLPM::addBitRange";
    const std::string name = KeyFields(key)(3);
    if (ranges.count(name) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(),
                   "ERROR: %s: Duplicate bitrange for BDFReqTableEntry::s_bitRanges are not allowed.", method);
        return false;
    }
    try {
        // The range is built before emplace runs, so a throw leaves the map unchanged.
        ranges.emplace(name, pwr::BitRange<unsigned int>(value));
    } catch (const std::out_of_range& error) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(), "WARNING: %s: pwr::BitRange. %s\n", method, error.what());
        return false;
    }
    return true;
}

bool S0ixLPM::addAttribute(const std::string& key, const std::string& value) {
    const std::string name = KeyFields(key)(3);
    if (m_attributes.count(name) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: Attribute %s already exists in m_attributes.\n",
                   "S0ixLPM::addAttribute", name.c_str());
        return false;
    }
    m_attributes[name] = readUnsigned(value);
    return true;
}

uint32_t S0ixLPM::readUnsigned(const std::string& text) {
    // A number past 32 bits, and any other form, goes through the general reader (and its
    // warning).
    if (!text.empty() && text.size() <= 10 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        uint32_t value = 0;
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(text.data(), last, value, 10);
        // Ten digits can still be too large: 4294967295 is returned here, while 4294967296 makes
        // from_chars report an error and falls through to the general reader.
        if (error == std::errc() && end == last) {
            return value;
        }
    }
    return pwr::stringToNumber<uint32_t>(text);
}

// Returns true on a format error, the reverse of the add methods. 12[3] gives index 12 and count
// 3; a plain 12 leaves count as the caller set it, which is how addIndex gets a default of 1 and
// addBitMapping one of 0.
bool S0ixLPM::parseIndexSpec(const std::string& text, unsigned int& index, unsigned int& count) {
    if (text.find('[') == std::string::npos) {
        if (!isIndexNumber(text)) {
            return true;
        }
        index = readUnsigned(text);
        return false;
    }
    const KeyFields tokens(text, '[');
    if (tokens.count() == 0 || !isIndexNumber(tokens(1))) {
        return true;
    }
    index = readUnsigned(tokens(1));
    const std::string countPiece = tokens(2);
    if (countPiece.empty() || countPiece.back() != ']') {
        return true;
    }
    // From 3] this leaves 3; from a lone ] it leaves an empty text, which isIndexNumber refuses.
    const std::string countText = countPiece.substr(0, countPiece.size() - 1);
    if (!isIndexNumber(countText)) {
        return true;
    }
    count = readUnsigned(countText);
    return false;
}

// Files value under the map named by field 2 and the index in field 3. For REQ-KEY it also makes
// room for the bit names: a spec of 2[3] adds three DWORDs of 32 empty names, which
// setComponentName can then fill. For other maps the count is read and not used.
bool S0ixLPM::addIndex(const std::string& key, const std::string& value) {
    const char* method = "S0ixLPM::addIndex";
    const KeyFields fields(key);
    const std::string mapName = fields(2);
    unsigned int index = 0;
    unsigned int count = 1;
    if (parseIndexSpec(fields(3), index, count)) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: Index %u incorrect format.\n", method, index);
        return false;
    }
    // The limit test compares count with the room that is left, and not a sum with the limit, so a
    // huge count cannot overflow its way past it.
    const bool requirement = mapName == "REQ-KEY";
    // A block holds at most kMaxBlockDwords DWORDs, so no layout needs more requirement
    // DWORDs than that; a larger count would only exhaust memory.
    if (requirement && count > kMaxBlockDwords - m_requirementDwordCount) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(),
                   "ERROR: %s: Index %u: %u DWORDs exceed the %u requirement DWORDs a block can hold.\n", method,
                   index, count, kMaxBlockDwords);
        return false;
    }
    IndexMap& map = m_indexMap[mapName];
    // Both this refusal and the one above come before the DWORD count or the tables change, so a
    // rejected entry takes no room.
    if (map.count(index) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: Index %u already exists in m_indexMap[%s].\n",
                   method, index, mapName.c_str());
        return false;
    }
    map[index] = value;
    if (requirement) {
        m_requirementDwordCount += count;
        // Both tables are keyed by the requirement's name and not its index, and they grow in step
        // here so that one DWORD position fits both.
        auto& components = m_components[value];
        auto& names = m_reqMappingTable[value];
        for (unsigned int i = 0; i < count; ++i) {
            components.emplace_back();
            names.emplace_back(kBitsPerDword);
        }
    }
    return true;
}

const S0ixLPM::IndexMap& S0ixLPM::getReqMap() const {
    const auto found = m_indexMap.find("REQ-KEY");
    if (found == m_indexMap.end()) {
        throw std::out_of_range("S0ixLPM::getReqMap Invalid m_indexMap key, REQ-KEY\n");
    }
    return found->second;
}

// Gives one requirement bit its component name. With the value V, the key A:B:2[1]:C:7 names bit 7
// in DWORD 1 of requirement 2 as V; the text of fields 2 and 4 is not looked at. The requirement
// must already have been added through addIndex.
bool S0ixLPM::addBitMapping(const std::string& key, const std::string& value) {
    const char* method = "S0ixLPM::addBitMapping";
    const KeyFields fields(key);
    // A bit that is no number names no bit: not bit 0.
    if (fields.view(1).empty() || fields.view(3).empty() || !isIndexNumber(fields(5))) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: Invalid bit mapping for %s, %s\n", method,
                   key.c_str(), value.c_str());
        return false;
    }
    unsigned int requirementIndex = 0;
    // Here the bracketed number is a position and not a count, so it starts at 0 for a key without
    // brackets.
    unsigned int dword = 0;
    if (parseIndexSpec(fields(3), requirementIndex, dword)) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: Index %u incorrect format.\n", method,
                   requirementIndex);
        return false;
    }
    const IndexMap& requirements = getReqMap();
    // addIndex creates the map only when it stores an entry, so the size is at least 1 and the
    // subtraction does not wrap.
    const unsigned int maxIndex = static_cast<unsigned int>(requirements.size()) - 1u;
    if (requirementIndex > maxIndex) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(),
                   "ERROR: %s: Invalid LPM Requirement %u. Max allowed index is %u.\n", method, requirementIndex,
                   maxIndex);
        return false;
    }
    const auto name = requirements.find(requirementIndex);
    // The size bounds the index but does not prove that it exists: with indexes 0, 1 and 3 the
    // maximum is 2, so 3 is refused above and 2 ends in this exception.
    if (name == requirements.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    const unsigned int bit = readUnsigned(fields(5));
    return setComponentName(name->second, dword, bit, value);
}

// The output is written only on success. A bit that exists but was never named gives true and an
// empty name, so the return value alone does not tell whether there is a component.
bool S0ixLPM::getComponentName(const std::string& requirement, std::size_t dword, unsigned int bit,
                               std::string& name) const {
    const char* method = "S0ixLPM::getComponentName";
    const auto found = m_reqMappingTable.find(requirement);
    if (found == m_reqMappingTable.end()) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: requirement %s not found in m_reqMappingTable\n",
                   method, requirement.c_str());
        return false;
    }
    if (dword >= found->second.size()) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: dword %s:%zu not found in m_reqMappingTable\n",
                   method, requirement.c_str(), dword);
        return false;
    }
    const std::vector<std::string>& bits = found->second[dword];
    if (bit >= bits.size()) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(),
                   "ERROR: %s: Invalid bit position %zu:%u requested for m_reqMappingTable[%s]. %s\n", method, dword,
                   bit, requirement.c_str(), "invalid vector subscript");
        return false;
    }
    name = bits[bit];
    return true;
}

// Writes only into room that addIndex has made and never grows the table. Naming the same bit
// twice replaces the first name without a message.
bool S0ixLPM::setComponentName(const std::string& requirement, std::size_t dword, unsigned int bit,
                               const std::string& name) {
    const char* method = "S0ixLPM::setComponentName";
    const auto found = m_reqMappingTable.find(requirement);
    if (found == m_reqMappingTable.end()) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: requirement %s not found in m_reqMappingTable\n",
                   method, requirement.c_str());
        return false;
    }
    if (dword >= found->second.size()) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s:  dword %s:%zu not found in m_reqMappingTable\n",
                   method, requirement.c_str(), dword);
        return false;
    }
    std::vector<std::string>& bits = found->second[dword];
    // Each DWORD has kBitsPerDword names, so bit 31 is the last one accepted.
    if (bit >= bits.size()) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(),
                   "ERROR: %s: Invalid bit position %zu:%u requested for m_reqMappingTable[%s]. %s\n", method, dword,
                   bit, requirement.c_str(), "invalid vector subscript");
        return false;
    }
    bits[bit] = name;
    return true;
}
