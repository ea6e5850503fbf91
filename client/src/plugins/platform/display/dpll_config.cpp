/*
 * Unpacks the two configuration words of a PLL into five divider fields by shift and mask, then
 * compares the whole set with the rows of fixed tables to find the link rate and reference clock.
 * A control word takes a shorter path: a three-bit code in it indexes a list of rates.
 */
#include "plugins/platform/display/dpll_config.h"

#include "plugins/platform/display/display_support.h"
#include "runtime/logging.h"

// Rows can differ in a single divider: 2160 and 4320 part only by qDiv, 2 against 0, so all five
// are needed for a match.
const DpllTables DpllConfig::s_dpllTables = {
    {"24 MHz",
     {{5400, {0x151, 0x4000, 2, 1, 0}},
      {2700, {0x151, 0x4000, 2, 2, 0}},
      {1620, {0x151, 0x4000, 4, 2, 0}},
      {3240, {0x151, 0x4000, 4, 1, 0}},
      {2160, {0x168, 0x0, 1, 2, 2}},
      {4320, {0x168, 0x0, 1, 2, 0}},
      {6480, {0x195, 0x0, 2, 1, 0}},
      {8100, {0x151, 0x4000, 1, 1, 0}}}},
    {"19.2/38.4 MHz",
     {{5400, {0x1A5, 0x7000, 2, 1, 0}},
      {2700, {0x1A5, 0x7000, 2, 2, 0}},
      {1620, {0x1A5, 0x7000, 4, 2, 0}},
      {3240, {0x1A5, 0x7000, 4, 1, 0}},
      {2160, {0x1C2, 0x0, 1, 2, 2}},
      {4320, {0x1C2, 0x0, 1, 2, 0}},
      {6480, {0x1FA, 0x2000, 2, 1, 0}},
      {8100, {0x1A5, 0x7000, 1, 1, 0}}}},
    {"38.4 MHz",
     {{5400, {0x1A5, 0x3800, 2, 1, 0}},
      {2700, {0x1A5, 0x3800, 2, 2, 0}},
      {1620, {0x1A5, 0x3800, 4, 2, 0}},
      {3240, {0x1A5, 0x3800, 4, 1, 0}},
      {6480, {0x1FA, 0x1000, 2, 1, 0}},
      {8100, {0x1A5, 0x3800, 1, 1, 0}}}},
};

// Example: the words 0x1000151 and 0x48 unpack to 0x151, 0x4000, 2, 1 and 0, the 5400 row of "24
// MHz".
DpllConfig::DpllConfig(uint32_t cfgcr0, uint32_t cfgcr1)
    : m_dcoInteger(cfgcr0 & 0x3FF),
      m_dcoFraction((cfgcr0 >> 10) & 0x7FFF),
      m_pDiv((cfgcr1 >> 2) & 0xF),
      m_kDiv((cfgcr1 >> 6) & 0x7),
      m_qDiv((cfgcr1 >> 10) & 0xFF) {
    const DpllDividers decoded{m_dcoInteger, m_dcoFraction, m_pDiv, m_kDiv, m_qDiv};
    for (const auto& [clock, rows] : s_dpllTables) {
        for (const auto& [rate, dividers] : rows) {
            // No table rate is 0, so 0 means no match yet; the loops run on, but later matches
            // change nothing.
            if (dividers == decoded && m_linkRate == 0) {
                m_refClockMHz = clock;
                m_linkRate = rate;
            }
        }
    }
    if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag)) {
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: m_dcoInteger: 0x%x\n", m_dcoInteger);
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: m_dcoFraction: 0x%x\n", m_dcoFraction);
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: m_pDiv: 0x%x\n", m_pDiv);
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: m_kDiv: 0x%x\n", m_kDiv);
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: m_qDiv: 0x%x\n", m_qDiv);
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: m_linkRate: %d MHz\n", static_cast<int>(m_linkRate));
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: m_refClockMHz: %s\n", m_refClockMHz.c_str());
    }
}

uint32_t linkRateFromCtrl1(uint32_t ctrl1) {
    // The mask keeps the index within the eight entries: 0x6 gives code 3, so 1620.
    static constexpr uint32_t kRates[8] = {2700, 1350, 810, 1620, 1080, 2160, 0, 0};
    return kRates[(ctrl1 >> 1) & 7];
}
