// Requirement blocks for the S0ix substate requirements tests: the layout entries of one die
// as the metadata record carries them, and the block's raw-data entries.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/metadata.h"

namespace pwr::test {

// Builds a consistent requirement block in memory and turns it into the key and value texts of a
// metadata record. The four vectors are the block's tables; their sizes make up the header, and
// their contents, joined in the same order, become the raw-data entries. The fields depend on each
// other, so a test that changes one must adjust the others unless it wants a mismatch.
struct RequirementBlock {
    std::string die = "PCH";
    std::vector<std::pair<std::string, std::string>> requirements = {{"0", "LPM0"}, {"1", "LPM1"}};  // index text, name
    std::vector<std::pair<std::string, std::string>> bits = {
        {"0:B:0", "XHCI"}, {"0:B:1", "SATA"}, {"0:B:2", "RESERVED0"}, {"0:B:3", "GBE"},
        {"1:B:0", "PMC"},  {"1:B:1", "CNVI"}};  // requirement[:DWORD], "B", bit -> component
    // The requirements table must hold startIndex + substates * (headerSize + live.size()) dwords:
    // 1 + 3 * (1 + 2) = 10 here.
    unsigned startIndex = 1;
    unsigned headerSize = 1;
    unsigned substates = 3;
    // One dword per requirement: 0xB has the bits of XHCI, SATA and GBE and leaves out RESERVED0;
    // 0x1 has PMC and leaves out CNVI.
    std::vector<uint32_t> live = {0xB, 0x1};
    std::vector<uint32_t> bdfMask = {0x3, 0x0};
    // After the leading dword, each substate is an id and one dword per requirement: 0x21 is X =
    // 2, Y = 1, followed by 0x3 for LPM0 and 0x1 for LPM1.
    std::vector<uint32_t> table = {0, 0x20, 0xB, 0x1, 0x21, 0x3, 0x1, 0x30, 0x1, 0x0};
    std::vector<uint32_t> mapping = {0x00010001, 0x17010D01};
    // With -1 the header announces 9 dwords while dwords() still returns all 10, so only the
    // announced size changes.
    int sizeAdjust = 0;  // added to the requirements table's size in the header

    // One byte per table, the live mask lowest; the defaults give 0x020A0202. Sizes are not
    // masked, so each, including the adjusted one, must stay within 0 to 255 or it spills into its
    // neighbours.
    uint32_t header() const {
        return static_cast<uint32_t>(live.size()) | static_cast<uint32_t>(bdfMask.size()) << 8 |
               static_cast<uint32_t>(static_cast<int>(table.size()) + sizeAdjust) << 16 |
               static_cast<uint32_t>(mapping.size()) << 24;
    }

    // The layout entries, in the order the configuration gives them.
    pwr::MetadataValues layout() const {
        // Layout keys have "_:" after the die, whereas HEADER_MMIO and RAW-DATA keys have ":"
        // alone.
        const std::string p = "S0IX-SUBS-REQ_" + die + "_:";
        pwr::MetadataValues values = {{"S0IX-SUBS-REQ_" + die + ":HEADER_MMIO", std::to_string(header())},
                                      {p + "TABLE-KEY:0", "LPM Live Status Mask"},
                                      {p + "TABLE-KEY:1", "BDF Mask Table"},
                                      {p + "TABLE-KEY:2", "S0ix Requirements Table"},
                                      {p + "TABLE-KEY:3", "BDF to LPM_REQ Mapping TABLE"},
                                      {p + "TABLE-SIZE-BITRANGE:0", "7:0"},
                                      {p + "TABLE-SIZE-BITRANGE:1", "15:8"},
                                      {p + "TABLE-SIZE-BITRANGE:2", "23:16"},
                                      {p + "TABLE-SIZE-BITRANGE:3", "31:24"},
                                      {p + "SUBSTATE-BITRANGE:S0IX-X", "7:4"},
                                      {p + "SUBSTATE-BITRANGE:S0IX-Y", "3:0"},
                                      {p + "BDF-LPM-BITRANGE:BDF-LPM-ID", "7:0"},
                                      {p + "BDF-LPM-BITRANGE:BDF-LPM-DWORDS", "7:0"},
                                      {p + "BDF-BITRANGE:FUNCTION", "7:0"},
                                      {p + "BDF-BITRANGE:DEVICE", "12:8"},
                                      {p + "BDF-BITRANGE:SAME-IP", "13:13"},
                                      {p + "BDF-BITRANGE:NEW-DEVICE", "14:14"},
                                      {p + "BDF-BITRANGE:SAME-REQ", "15:15"},
                                      {p + "SUBSTATE-ATTRIBUTE:START-INDEX", std::to_string(startIndex)},
                                      {p + "SUBSTATE-ATTRIBUTE:HEADER-SIZE", std::to_string(headerSize)},
                                      {p + "SUBSTATE-ATTRIBUTE:NUM-SUBSTATES", std::to_string(substates)}};
        for (const auto& [index, name] : requirements) {
            values.emplace_back(p + "REQ-KEY:" + index, name);
        }
        for (const auto& [where, name] : bits) {
            values.emplace_back(p + "BIT-MAPPING:" + where, name);
        }
        return values;
    }

    // The order must match the header's bytes from low to high, since the raw data carries no
    // table boundaries.
    std::vector<uint32_t> dwords() const {
        std::vector<uint32_t> all = live;
        all.insert(all.end(), bdfMask.begin(), bdfMask.end());
        all.insert(all.end(), table.begin(), table.end());
        all.insert(all.end(), mapping.begin(), mapping.end());
        return all;
    }

    // Layout and raw data, as the stored record holds them.
    pwr::MetadataValues record(uint64_t address = 0xfe010400) const {
        pwr::MetadataValues values = layout();
        for (const uint32_t dword : dwords()) {
            char hex[17];
            std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(address));
            values.emplace_back("S0IX-SUBS-REQ_" + die + ":RAW-DATA:" + hex, std::to_string(dword));
            address += 4;
        }
        return values;
    }
};

}  // namespace pwr::test
