// The display link's rate, from a DPLL control code or from the divider configuration of a
// display PLL matched against the fixed tables of each reference clock.
#pragma once
#include <cstdint>
#include <map>
#include <string>

// The five divider values of one table row.
struct DpllDividers {
    uint32_t dcoInteger;
    uint32_t dcoFraction;
    uint32_t pDiv;
    uint32_t kDiv;
    uint32_t qDiv;

    bool operator==(const DpllDividers& other) const = default;
};

// Reference clock name -> link rate (MHz) -> dividers, both in ascending key order.
using DpllTables = std::map<std::string, std::map<uint32_t, DpllDividers>>;

// The decoded configuration of one display PLL (CFGCR0 and CFGCR1 words) and the link rate of
// the first table row, in reference-clock and then link-rate order, whose dividers all match.
class DpllConfig {
  public:
    DpllConfig(uint32_t cfgcr0, uint32_t cfgcr1);

    static const DpllTables s_dpllTables;

    uint32_t m_dcoInteger;
    uint32_t m_dcoFraction;
    uint32_t m_pDiv;
    uint32_t m_kDiv;
    uint32_t m_qDiv;
    uint32_t m_linkRate = 0;  // MHz; 0 when no row matched
    std::string m_refClockMHz = "unknown";
};

// The link rate (MHz) of a DPLL control value's code, bits 3..1; 0 for codes 6 and 7.
uint32_t linkRateFromCtrl1(uint32_t ctrl1);
