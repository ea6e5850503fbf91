// S0ixLPM: cutting the raw block into its tables, decoding them, and the report tables.
#include <array>
#include <stdexcept>

#include "metrics/metric.h"
#include "plugins/platform/pmc/s0ix_lpm.h"
#include "runtime/data.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/table_message.h"

namespace {

// Both names must equal the configured table names to the letter: parseMaskTableRawData compares
// them with table.name to choose which flag a set bit raises, and fails on a name that is neither.
constexpr const char* kBdfMaskTable = "BDF Mask Table";
constexpr const char* kLiveStatusMask = "LPM Live Status Mask";

// Looks the range up without ever adding one, so a map that lacks a configured range raises
// std::out_of_range instead of decoding with a default range.
const pwr::BitRange<unsigned int>& rangeAt(const BitRangeMap& ranges, const char* name) {
    const auto found = ranges.find(name);
    if (found == ranges.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return found->second;
}

// Map is deduced as const or non-const, so one template serves the const requirement map and the
// component maps that are changed through the result. Unlike operator[], it throws for an absent
// key and leaves the map as it was.
template <class Map>
auto& entryAt(Map& map, const typename Map::key_type& key) {
    const auto found = map.find(key);
    if (found == map.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return found->second;
}

}  // namespace

// Each field is cut from the same 16-bit word by its named range. The entry keeps a pointer to the
// map, not a copy, so the map has to outlive any use of `ranges`.
BDFReqTableEntry::BDFReqTableEntry(uint16_t word, const BitRangeMap& rangeMap) : ranges(&rangeMap) {
    device = static_cast<uint16_t>(rangeAt(rangeMap, "DEVICE").extract(word));
    sameIp = rangeAt(rangeMap, "SAME-IP").extract(word) != 0;
    newDevice = rangeAt(rangeMap, "NEW-DEVICE").extract(word) != 0;
    sameReq = rangeAt(rangeMap, "SAME-REQ").extract(word) != 0;
    const uint64_t functionBits = rangeAt(rangeMap, "FUNCTION").extract(word);
    // FUNCTION is a bit mask, one bit per PCI function, and a PCI device has at most eight. A mask
    // of 0b101 yields functions 0 and 2; a zero mask leaves the list empty, which parseBDFTable
    // treats as a word to pass over.
    for (uint16_t function = 0; function < 8; ++function) {
        if (((functionBits >> function) & 1u) != 0) {
            functions.push_back(function);
        }
    }
}

void BDFReqTableEntry::appendBDFTexts(std::vector<std::string>& texts) const {
    for (const uint16_t function : functions) {
        texts.push_back("M/" + std::to_string(device) + "/" + std::to_string(function));
    }
}

// Counts the outer vector's elements, one per DWORD, not the components in them: requirements with
// 2 and 1 DWORDs give 3. The lookup goes through operator[], so afterwards the map holds an entry
// for every requirement, and later lookups by those names find one.
template <class Map>
uint64_t S0ixLPM::requirementDwords(const IndexMap& requirements, Map& perRequirement) {
    uint64_t total = 0;
    for (const auto& entry : requirements) {
        total += perRequirement[entry.second].size();
    }
    return total;
}

// Compares the sum of the configured table sizes with the number of DWORDs read. Tables lie back
// to back without gaps, so one DWORD too many or too few means that the offsets of some table
// cannot be relied on, and the whole block is refused.
bool S0ixLPM::validateRawDataSizeInformation() const {
    const char* method = "S0ixLPM::validateRawDataSizeInformation";
    const uint32_t expected = static_cast<uint32_t>(m_rawData.size());
    uint32_t calculated = 0;
    for (const LPMTableEntry& table : m_LPMTable) {
        calculated += table.sizeDwords;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, m_logTag.c_str(), "INFO: %s: Expected num DWORDs = 0x%x (%u)\n", method, expected,
               expected);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, m_logTag.c_str(), "INFO: %s: Calculated num DWORDs = 0x%x (%u)\n", method,
               calculated, calculated);
    if (m_rawData.size() != calculated) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(), "WARNING: %s: Telemetry block size mismatch\n", method);
        return false;
    }
    return true;
}

// Repeats the layout arithmetic of parseS0ixRequirementsTableRawData for a single DWORD and has to
// change together with it. It looks things up with find() so that it can stay const and adds no
// empty entries.
bool S0ixLPM::decodesRawWord(std::size_t index) const {
    const auto attribute = [this](const char* name) -> uint64_t {
        const auto found = m_attributes.find(name);
        return found != m_attributes.end() ? found->second : 0;
    };
    const auto requirements = m_indexMap.find("REQ-KEY");
    std::size_t offset = 0;
    for (std::size_t t = 0; t < m_LPMTable.size(); ++t) {
        const std::size_t size = m_LPMTable[t].sizeDwords;
        // offset never passes index, because a table's size is added only when index lies at or
        // beyond its end; the unsigned subtraction therefore cannot wrap. With sizes 4 and 10,
        // index 6 skips the first table and is DWORD 2 of the second.
        if (index - offset >= size) {
            offset += size;
            continue;
        }
        const uint64_t start = attribute("START-INDEX");
        const uint64_t headerSize = attribute("HEADER-SIZE");
        // Without a header size or requirement entries the block length is unknown, so the DWORD
        // counts as taken. The test for zero also keeps the divisor of the modulo below above
        // zero.
        if (t != m_requirementsTableIndex || headerSize == 0 || requirements == m_indexMap.end()) {
            return true;
        }
        uint64_t dwords = 0;
        for (const auto& entry : requirements->second) {
            const auto components = m_components.find(entry.second);
            dwords += components != m_components.end() ? components->second.size() : 0;
        }
        const uint64_t within = index - offset;
        if (within < start) {
            return false;
        }
        // The first header DWORD names the substate; the others are stepped over.
        const uint64_t position = (within - start) % (dwords + headerSize);
        // With START-INDEX 2, HEADER-SIZE 3 and 4 requirement DWORDs, a block is 7 long. DWORD 2
        // is position 0 and taken, DWORDs 3 and 4 are skipped header, 5 to 8 are requirement data,
        // and 9 is position 0 of the next block.
        return position == 0 || position >= headerSize;
    }
    return true;
}

// Drives the whole decoding; the first step that returns false stops the ones after it. The copy
// appends to each table's data, so it expects tables that are still empty. Results of steps
// already done stay in the members after a failure.
bool S0ixLPM::splitRawDataIntoTables() {
    bool ok = validateRawDataSizeInformation();
    std::size_t offset = 0;
    for (std::size_t t = 0; ok && t < m_LPMTable.size(); ++t) {
        LPMTableEntry& table = m_LPMTable[t];
        for (uint32_t i = 0; i < table.sizeDwords; ++i, ++offset) {
            // Bounds the copy by the real length of the raw data, independently of the 32-bit sum
            // that the size check compares.
            if (offset >= m_rawData.size()) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(), "WARNING: %s: Table data request exceeds actual data\n",
                           "S0ixLPM::splitRawDataIntoTables");
                ok = false;
                break;
            }
            table.data.push_back(m_rawData[offset]);
        }
    }
    const std::pair<std::size_t, const char*> masks[] = {
        {m_liveStatusMaskIndex, "S0ixLPM::parseLPMLiveStatusMaskTableRawData"},
        {m_bdfMaskIndex, "S0ixLPM::parseBDFMaskTableRawData"}};
    // The order of the two masks matters beyond the flags: a component not yet listed is appended
    // when its bit is first met, and parseBDFTable later matches entries to components by their
    // place in the list.
    for (const auto& [index, step] : masks) {
        if (!ok) {
            break;
        }
        if (!validIndex(index)) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(), "WARNING: %s: Invalid m_LPMTable index, %zu.\n", step,
                       index);
            ok = false;
        } else {
            ok = parseMaskTableRawData(m_LPMTable[index]);
        }
    }
    // The order is fixed. The masks must have set hasBDF before generateBDFMappingTable collects
    // by it, and the requirements table may still append components, which can move a list's
    // elements; pointers to them may be taken only after that. parseBDFTable then fills the
    // components through those pointers.
    ok = ok && parseS0ixRequirementsTableRawData() && generateBDFMappingTable() && parseBDFTable();
    if (!ok) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(),
                   "ERROR: Failed to parse s0ix LPM Requirements from raw data. Check that the SSRAM is populated "
                   "correctly on your platform.\n");
    }
    return ok;
}

// A mask table holds one DWORD per requirement DWORD, in ascending requirement index. Each set bit
// is turned into a component through the bit mapping, so a DWORD of 0x5 flags the components of
// bits 0 and 2.
bool S0ixLPM::parseMaskTableRawData(const LPMTableEntry& table) {
    const char* method = "S0ixLPM::parseMaskTableRawData";
    const IndexMap& requirements = getReqMap();
    // The sizes have to agree exactly, since the loops below advance `position` through the data
    // without a further bounds check.
    if (table.data.size() != requirementDwords(requirements, m_reqMappingTable)) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: Invalid %s raw data\n", method,
                   table.name.c_str());
        return false;
    }
    std::size_t position = 0;
    for (const auto& entry : requirements) {
        const std::string& requirement = entry.second;
        const std::size_t dwords = m_reqMappingTable[requirement].size();
        for (std::size_t dword = 0; dword < dwords; ++dword) {
            const pwr::BitVector<unsigned int> bits(table.data[position++]);
            for (unsigned int bit = 0; bit < bits.size(); ++bit) {
                if (bits[bit] == 0) {
                    continue;
                }
                std::string name;
                // Two outcomes are kept apart here: false is a failed lookup and ends the
                // decoding, while an empty name means that the bit stands for no component and is
                // passed over.
                if (!getComponentName(requirement, dword, bit, name)) {
                    return false;
                }
                if (name.empty()) {
                    continue;
                }
                LPMComponent* component = getComponent(requirement, dword, name);
                if (component == nullptr) {
                    return false;
                }
                component->bitPosition = static_cast<uint8_t>(bit);
                if (table.name == kBdfMaskTable) {
                    component->hasBDF = true;
                } else if (table.name == kLiveStatusMask) {
                    component->hasLiveStatus = true;
                } else {
                    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: Invalid mask table name, %s\n",
                               method, table.name.c_str());
                    return false;
                }
            }
        }
    }
    return true;
}

// Finds the component by name or appends it, but never creates a requirement or a DWORD list;
// those must exist already, or the result is nullptr. The pointer leads into a vector, so the next
// component appended to the same DWORD can invalidate it. Use it at once, or keep the index
// instead.
LPMComponent* S0ixLPM::getComponent(const std::string& requirement, std::size_t dword, const std::string& name) {
    const char* method = "S0ixLPM::getComponent";
    const auto found = m_components.find(requirement);
    if (found == m_components.end()) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: Invalid LPM Requirement, %s\n", method,
                   requirement.c_str());
        return nullptr;
    }
    if (dword >= found->second.size()) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: Invalid LPM Requirement DWORD, %s:%zu\n", method,
                   requirement.c_str(), dword);
        return nullptr;
    }
    std::vector<LPMComponent>& components = found->second[dword];
    for (LPMComponent& component : components) {
        // Names of one DWORD tend to share their beginnings: the last character tells most
        // of them apart before the whole names are compared.
        if (component.name.size() == name.size() && (name.empty() || component.name.back() == name.back()) &&
            component.name == name) {
            return &component;
        }
    }
    // A new component has no bit position, flags or substates yet; the callers fill these in. One
    // added by the requirements table alone keeps hasLiveStatus false and so gets no row in the
    // report.
    components.push_back(LPMComponent{name, LPMComponent::kNoBitPosition, {}, false, false, {}});
    return &components.back();
}

// Builds the name from two bit ranges of the header DWORD: extracted values 2 and 1 give "s0i2.1".
// On failure `name` is left untouched.
bool S0ixLPM::getSubstateName(uint32_t header, std::string& name) const {
    const char* method = "S0ixLPM::getSubstateName";
    const auto x = s_bitRanges.find("S0IX-X");
    const auto y = s_bitRanges.find("S0IX-Y");
    // Both lookups are checked before either iterator is dereferenced, and the pairing with the
    // name lets the log say which range is missing.
    for (const auto& [found, rangeName] : {std::make_pair(x, "S0IX-X"), std::make_pair(y, "S0IX-Y")}) {
        if (found == s_bitRanges.end()) {
            PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_logTag.c_str(), "ERROR: %s: Invalid s_bitRanges index, %s.\n", method,
                       rangeName);
            return false;
        }
    }
    name = "s0i" + std::to_string(x->second.extract(header)) + "." + std::to_string(y->second.extract(header));
    return true;
}

// Records for each component whether each substate requires it. The blocks follow one another from
// START-INDEX; for each, the header gives the substate name and the requirement DWORDs give one
// yes or no per bit.
bool S0ixLPM::parseS0ixRequirementsTableRawData() {
    const char* method = "S0ixLPM::parseS0ixRequirementsTableRawData";
    if (!validIndex(m_requirementsTableIndex)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(), "WARNING: %s: Invalid m_LPMTable index, %zu.\n", method,
                   m_requirementsTableIndex);
        return false;
    }
    const LPMTableEntry& table = m_LPMTable[m_requirementsTableIndex];
    // An attribute that was never configured reads as 0 here. A zero header size is refused below;
    // with zero substates only a table of exactly START-INDEX DWORDs passes, and nothing is
    // recorded.
    const uint64_t start = m_attributes["START-INDEX"];
    const uint64_t headerSize = m_attributes["HEADER-SIZE"];
    const uint64_t substates = m_attributes["NUM-SUBSTATES"];
    const IndexMap& requirements = getReqMap();
    const uint64_t dwords = requirementDwords(requirements, m_components);
    // Each substate block is HEADER-SIZE header DWORDs, the first of which names the
    // substate, then one DWORD per requirement DWORD. A block needs its header.
    uint64_t blockSize = dwords + headerSize;
    uint64_t expected = 0;
    // With 4 requirement DWORDs, HEADER-SIZE 2, 3 substates and START-INDEX 1, the table must hold
    // 6 * 3 + 1 = 19 DWORDs. The overflow checks keep a wrapped product or sum from matching by
    // chance, and the exact match is what lets the loops index table.data unchecked.
    if (headerSize == 0 || __builtin_mul_overflow(blockSize, substates, &expected) ||
        __builtin_add_overflow(expected, start, &expected) || expected != table.data.size()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(), "WARNING: %s: Invalid S0ix Requirements Table raw data\n",
                   method);
        return false;
    }
    // Each bit's component, per requirement DWORD in sequence order (-1: the bit names
    // none), found in the first block and reused by the others.
    std::vector<std::array<int32_t, 32>> componentOfBit;
    componentOfBit.reserve(dwords);
    uint64_t b = start;
    for (uint64_t block = 0; block < substates; ++block) {
        std::string substate;
        if (!getSubstateName(table.data[b], substate)) {
            return false;
        }
        uint64_t p = b + headerSize;
        std::size_t sequence = 0;
        for (const auto& entry : requirements) {
            const std::string& requirement = entry.second;
            std::vector<std::vector<LPMComponent>>& lists = m_components[requirement];
            for (std::size_t dword = 0; dword < lists.size(); ++dword, ++p, ++sequence) {
                // The first block resolves all 32 bits, set or clear, so that a component is
                // listed even if no substate requires it. Later blocks need no name lookups.
                if (block == 0) {
                    std::array<int32_t, 32> components;
                    for (unsigned int bit = 0; bit < 32; ++bit) {
                        std::string name;
                        if (!getComponentName(requirement, dword, bit, name)) {
                            return false;
                        }
                        components[bit] = -1;
                        if (!name.empty()) {
                            const LPMComponent* component = getComponent(requirement, dword, name);
                            if (component == nullptr) {
                                return false;
                            }
                            // An index is stored rather than the pointer because a later bit may
                            // append to this list and move its elements. Components are only
                            // appended, so an index keeps naming the same one.
                            components[bit] = static_cast<int32_t>(component - lists[dword].data());
                        }
                    }
                    componentOfBit.push_back(components);
                }
                const std::array<int32_t, 32>& components = componentOfBit[sequence];
                const pwr::BitVector<unsigned int> bits(table.data[p]);
                for (unsigned int bit = 0; bit < bits.size(); ++bit) {
                    if (components[bit] >= 0) {
                        // Clear bits are written too, as false, which gives every mapped component
                        // an entry for every substate; the report's columns depend on that. When
                        // two bits share a name, they share the component and the higher bit's
                        // value stands.
                        lists[dword][static_cast<std::size_t>(components[bit])].substates[substate] = bits[bit] != 0;
                    }
                }
            }
        }
        // p has passed the header and all requirement DWORDs, so it is the start of the next
        // block: from b = 1 with 2 header and 4 requirement DWORDs it ends at 7.
        b = p;
    }
    return true;
}

// Gathers, per requirement, the components flagged by the BDF mask, in DWORD order and then list
// order. That order is the one in which parseBDFTable hands out entries.
bool S0ixLPM::generateBDFMappingTable() {
    const char* method = "S0ixLPM::generateBDFMappingTable";
    if (m_components.empty()) {
        if (validIndex(m_bdfMaskIndex)) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(), "WARNING: %s: Invalid %s raw data\n", method,
                       m_LPMTable[m_bdfMaskIndex].name.c_str());
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(), "WARNING: %s: Invalid m_LPMTable index, %zu\n", method,
                       m_bdfMaskIndex);
        }
        return false;
    }
    for (auto& [requirement, dwords] : m_components) {
        for (std::vector<LPMComponent>& components : dwords) {
            for (LPMComponent& component : components) {
                if (component.hasBDF) {
                    // These pointers lead into the vectors of m_components, which owns the
                    // components. Nothing may be appended to those vectors while the pointers are
                    // in use. A requirement without a flagged component gets no key here.
                    m_bdfReqMap[requirement].push_back(&component);
                }
            }
        }
    }
    return true;
}

// Walks the table as 16-bit words. Each group opens with a requirement ID and a DWORD count,
// followed by two entry words per DWORD: ID 1 with count 2 selects requirement index 0 and four
// entry words. Entries carry no component name; they are matched to the requirement's list by
// order alone.
bool S0ixLPM::parseBDFTable() {
    const char* method = "S0ixLPM::parseBDFTable";
    if (!validIndex(m_bdfMappingIndex)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(), "WARNING: %s: Invalid m_LPMTable index, %zu\n", method,
                   m_bdfMappingIndex);
        return false;
    }
    const std::vector<uint32_t>& data = m_LPMTable[m_bdfMappingIndex].data;
    if (data.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(), "WARNING: %s: No BDF table data to parse\n", method);
        return false;
    }
    const std::size_t words = 2 * data.size();
    const auto wordAt = [&data, words](std::size_t position) -> uint16_t {
        if (position >= words) {
            throw std::out_of_range("invalid vector subscript");
        }
        const uint32_t dword = data[position / 2];
        // The low half of a DWORD comes first: 0x00020001 is read as word 0x0001 and then word
        // 0x0002.
        return static_cast<uint16_t>(position % 2 == 0 ? dword & 0xFFFFu : dword >> 16);
    };
    const IndexMap& requirements = getReqMap();
    const pwr::BitRange<unsigned int>& idRange = rangeAt(s_bitRanges, "BDF-LPM-ID");
    const pwr::BitRange<unsigned int>& countRange = rangeAt(s_bitRanges, "BDF-LPM-DWORDS");
    // Positions count 16-bit words; they are kept wide so that a long table cannot wrap
    // them round into an endless walk.
    std::size_t position = 0;
    while (position < words) {
        std::size_t component = 0;
        // IDs count from 1 and the map from 0. ID 0 wraps to 65535 and is turned away by the range
        // check that follows.
        const uint16_t lpmIndex = static_cast<uint16_t>(idRange.extract(wordAt(position)) - 1u);
        ++position;
        if (lpmIndex >= requirements.size()) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(),
                       "WARNING: %s: Error parsing BDF to LPM Requirement Mapping: Invalid LPM Requirement index %hu "
                       "(max index = %llu). Expected LPMs: %s\n",
                       method, lpmIndex, static_cast<unsigned long long>(requirements.size()) - 1ull,
                       joinRequirementNames(requirements).c_str());
            return false;
        }
        const std::string& requirement = entryAt(requirements, lpmIndex);
        const std::size_t entries = countRange.extract(wordAt(position));
        ++position;
        const std::size_t end = position + 2 * entries;
        while (position < end) {
            // A count that reaches beyond the data ends the walk at the last word without an
            // error; the entries read up to there are kept.
            if (position >= words) {
                break;
            }
            // Looked up only when a group has entries. A requirement with entries but no component
            // flagged in the BDF mask throws std::out_of_range out of the decoding.
            std::vector<LPMComponent*>& list = entryAt(m_bdfReqMap, requirement);
            if (component >= list.size()) {
                // Entries fill whole DWORDs, so an odd number of them leaves one word over: three
                // components with one entry each use three of four words, and the fourth is
                // expected filler. More than one word left over earns the warning. Either way the
                // rest of the group is skipped.
                if (position == end - 1) {
                    PW_LOG_TAG(PW_LOG_LEVEL_INFO, m_logTag.c_str(), "INFO: %s: Done parsing component BDFs for %s\n",
                               method, requirement.c_str());
                } else if (pwr::isLogEnabled(PW_LOG_LEVEL_WARNING, m_logTag.c_str())) {
                    std::string names;
                    for (const LPMComponent* listed : list) {
                        names += listed->name + " ";
                    }
                    pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                                      "WARNING: %s: No more %s components to parse BDFs for. This may indicate "
                                      "something is wrong if results don't match the expected components list: %s\n",
                                      method, requirement.c_str(), names.c_str());
                }
                position = end;
                break;
            }
            const BDFReqTableEntry entry(wordAt(position), m_bdfBitRanges);
            if (!entry.functions.empty()) {
                const std::size_t target = component;
                // SAME-REQ keeps the next entry on the same component. If the word for device 20
                // has it set and the word for device 21 does not, both go to the current
                // component, and the word after them starts the next one. Words without functions
                // do not advance the component.
                if (!entry.sameReq) {
                    ++component;
                }
                entry.appendBDFTexts(list[target]->bdfTexts);
            }
            ++position;
        }
    }
    return true;
}

std::string S0ixLPM::joinRequirementNames(const IndexMap& requirements) {
    std::string names;
    for (const auto& entry : requirements) {
        names += entry.second + " ";
    }
    return names;
}

// The catch sits inside the loop so that one requirement's failure does not cost the others their
// tables. It covers std::out_of_range only, and getReqMap is called outside it, so missing
// "REQ-KEY" entries still throw to the caller.
void S0ixLPM::generateStaticTables(pwr::Metric* metric) {
    for (const auto& entry : getReqMap()) {
        try {
            generateStaticTable(metric, entry.second);
        } catch (const std::out_of_range& error) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_logTag.c_str(),
                       "WARNING: %s: No table for requirement %s: %s\n", "S0ixLPM::generateStaticTables",
                       entry.second.c_str(), error.what());
        }
    }
}

void S0ixLPM::generateStaticTable(pwr::Metric* metric, const std::string& requirement) {
    const std::vector<std::vector<LPMComponent>>& dwords = entryAt(m_components, requirement);
    // The columns are taken from the first component of the first DWORD, so without one there is
    // no table to build. Throwing here, before the metric is touched, lets generateStaticTables
    // log and skip the requirement.
    if (dwords.empty() || dwords.front().empty()) {
        throw std::out_of_range("invalid vector subscript");
    }
    pwr::TableMessage table("S0ix Substate " + requirement + " Requirements", nullptr);
    table.addField("Component", pwr::DataType::STRING, false);
    table.addField("B/D/F(dec)", pwr::DataType::STRING, false);
    for (const auto& substate : dwords.front().front().substates) {
        table.addField(substate.first, pwr::DataType::STRING, false);
    }
    table.createTable();
    metric->addStaticTableRowInfo(&table);
    for (const std::vector<LPMComponent>& components : dwords) {
        for (const LPMComponent& component : components) {
            // Placeholder components, with "RESERVED" anywhere in the name, and components missing
            // from the live status mask are left out of the report.
            if (pwr::StringOps::containsAny(component.name, {"RESERVED"}) || !component.hasLiveStatus) {
                continue;
            }
            // A component gets one row per device and function, so device 20 with functions 0 and
            // 1 takes two rows that differ only in the second column. Without any, it still gets
            // one row, with that column empty.
            if (component.bdfTexts.empty()) {
                addComponentRow(metric, component, table, std::string());
            }
            for (const std::string& bdf : component.bdfTexts) {
                addComponentRow(metric, component, table, bdf);
            }
        }
    }
}

void S0ixLPM::addComponentRow(pwr::Metric* metric, const LPMComponent& component, pwr::TableMessage& table,
                              const std::string& bdfText) const {
    table.setFieldValue(0, component.name);
    table.setFieldValue(1, bdfText);
    // Columns 0 and 1 are the name and the B/D/F text. The substates follow in the map's sorted
    // order, the same order in which generateStaticTable added the fields, so s0i2.0, s0i2.1 and
    // s0i3.0 land in columns 2, 3 and 4. This holds only while every component has the same set of
    // substates.
    uint32_t column = 2;
    for (const auto& substate : component.substates) {
        table.setFieldValue(column++, std::string(substate.second ? "Y" : "N"));
    }
    metric->addStaticTableRowInfo(&table);
}
