// The colours the analyser's timeline gives the states of a metric.
#include <cctype>

#include "plugins/writers/zelvo_log.h"
#include "plugins/writers/zelvo_writer.h"

namespace {

// The pointers refer to string literals, which live as long as the program. A colour is written
// either as "#rrggbb" or as decimal "red,green,blue", and is passed on in the form it has here.
struct ColorGroup {
    const char* color;
    std::vector<const char*> names;
};

// The table by colour, in the order its rows are entered.
const std::vector<ColorGroup>& colorGroups() {
    // Built on the first call and kept afterwards. Many names are listed both with the digit zero
    // and with the letter O, such as "C0" and "CO", so that either spelling is an exact match.
    static const std::vector<ColorGroup> groups = {
        {"#ffffff", {"ACPI C0", "ACPI CO"}},
        {"#4a72fe", {"ACPI C1"}},
        {"#69a5ae", {"ACPI C2"}},
        {"#b53c42", {"ACPI C3"}},
        {"213,255,82", {"C0", "CO", "CC0", "CCO", "MC0", "MCO", "PC0", "PCO", "D0i0"}},
        {"152,238,53", {"C1", "CC1", "MC1", "PC1", "D0i1"}},
        {"119,220,30", {"C2", "CC2", "MC2", "PC2"}},
        {"0,238,118", {"C3", "CC3", "MC3", "PC3"}},
        {"89,195,17", {"C4", "CC4", "MC4", "PC4", "D0i2"}},
        {"54,160,10", {"C5", "CC5", "MC5", "PC5"}},
        {"1,150,0", {"C6", "CC6", "MC6", "PC6", "D0i3"}},
        {"0,60,0", {"C7", "CC7", "MC7", "PC7"}},
        {"255,255,102", {"C1i", "CC1i", "MC1i", "PC1i"}},
        {"255,255,51", {"C2i", "CC2i", "MC2i", "PC2i"}},
        {"255,255,0", {"C3i", "CC3i", "MC3i", "PC3i"}},
        {"255,0,0", {"RC0", "RCO"}},
        {"0,0,255", {"RC1"}},
        {"255,112,0", {"RC6"}},
        {"#3CAC3C", {"P[0]", "ACTIVE", "ENABLED"}},
        {"0,151,0", {"P[5]", "Write32", "WRITE2", "W32"}},
        {"250,171,34", {"P[10]", "Read32", "READ32", "R32", "ReadWrite32", "READWRITE32", "RW32"}},
        {"242,28,28", {"P[13]"}},
        {"34,250,171", {"Read64", "READ64", "R64", "ReadWrite64", "READWRITE64", "RW64"}},
        {"0,0,151", {"Write64", "WRITE64", "W64"}},
        {"0,255,133", {"ReadPartial", "READPARTIAL", "RP"}},
        {"80,0,255", {"WritePartial", "WRITEPARTIAL", "WP"}},
        {"79,15,79", {"ReadWritePartial", "READWRITEPARTIAL", "RWP"}},
        {"204,255,204", {"D0ix", "D0iX"}},
        {"153,153,153", {"DISACTIVE", "Self Refresh Cycles", "DISABLED", "IDLE"}},
        {"153,255,255", {"S0", "SO", "S0i0", "S0iO", "SOi0", "SOiO"}},
        {"0,0,102", {"S3"}},
        {"51,153,255", {"S0i1", "SOi1"}},
        {"0,128,255", {"S0i2", "SOi2"}},
        {"0,76,153", {"S0i3", "SOi3"}},
        {"204,153,255", {"S0iR", "SOiR", "S0iX", "SOiX"}},
    };
    return groups;
}

std::string lowerCase(const std::string& text) {
    std::string lower(text);
    for (char& c : lower) {
        // std::tolower is undefined for negative values other than EOF, which a plain char outside
        // ASCII can have; hence the step through unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

}  // namespace

// Enters each name with its colour twice, because the table holds a pair of colours per state; for
// these fixed states both are equal.
void initStateColors(StateColorTable& table) {
    for (const ColorGroup& group : colorGroups()) {
        for (const char* name : group.names) {
            table.emplace(name, std::make_pair(std::string(group.color), std::string(group.color)));
        }
    }
}

// Tries an exact match, then a partial one, then makes up two colours. Made-up colours are not
// stored here, so a second call with the same unknown name draws new ones.
std::pair<std::string, std::string> ZelvoWriter::lookupStateColor(const std::string& stateName) {
    const auto exact = m_stateColors.find(stateName);
    if (exact != m_stateColors.end()) {
        ZW_DEBUG("Found exact color match for '%s'\n", stateName.c_str());
        return exact->second;
    }
    const std::string lowerState = lowerCase(stateName);
    for (const auto& [name, colors] : m_stateColors) {
        // The state has to be contained in the table's name, not the other way round: "self
        // refresh" finds "Self Refresh Cycles", but "C1 state" does not find "C1". If several
        // names contain it, the first in the table's own order wins, and an empty state matches
        // whichever name comes first.
        if (lowerCase(name).find(lowerState) != std::string::npos) {
            ZW_DEBUG("Found partial color match for '%s'\n", stateName.c_str());
            return colors;
        }
    }
    // The writer's own generator, seeded when the output is opened, so a run's colours do
    // not depend on what else drew random numbers before (xorshift64*).
    auto next = [this]() {
        // The seed must not be zero: shifts and xors keep zero at zero, and each colour would then
        // be "0,0,0".
        m_colorSeed ^= m_colorSeed >> 12;
        m_colorSeed ^= m_colorSeed << 25;
        m_colorSeed ^= m_colorSeed >> 27;
        // Uses the upper half of the product and reduces it to 0 to 255, the range of one colour
        // component.
        return static_cast<unsigned>(((m_colorSeed * 0x2545F4914F6CDD1Dull) >> 32) % 256);
    };
    auto color = [&next]() {
        // Three separate statements fix the order of the draws. Inside one expression the order of
        // the calls would be left to the compiler, and the same seed could give different colours.
        const unsigned red = next();
        const unsigned green = next();
        const unsigned blue = next();
        return std::to_string(red) + "," + std::to_string(green) + "," + std::to_string(blue);
    };
    std::string first = color();
    std::string second = color();
    ZW_DEBUG("Could not find color match for '%s', generating random color...\n", stateName.c_str());
    return {std::move(first), std::move(second)};
}
