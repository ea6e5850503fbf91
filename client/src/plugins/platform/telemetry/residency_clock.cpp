/*
 * Collects the clock settings of one feature and turns them into a single scaling factor.
 * Configuration pairs go through isClockKey one at a time, in whatever order they come, and each
 * recognised one is stored in the object. scale only reads that state, so the pairs have to be in
 * before it is called. A crystal clock given directly takes precedence over the list, whose straps
 * and index bits are then not looked at.
 */
#include "plugins/platform/telemetry/residency_clock.h"

#include <sstream>
#include <vector>

#include "framework/pmt_helpers.h"
#include "runtime/logging.h"

namespace {

// An empty text gives no parts, and a separator at the very end adds none: "0-" yields the single
// part "0".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

bool ResidencyClock::isClockKey(const std::string& key, const std::string& value, int& result) {
    result = 0;
    if (key.find("CLOCK-ENCODING") != std::string::npos) {
        for (const std::string& part : split(value, ',')) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, m_tag.c_str(), "INFO: Adding clock value: %s\n", part.c_str());
            const std::vector<std::string> pieces = split(part, '-');
            // "0-19.2" splits into "0" and "19.2"; a missing or additional dash gives another
            // count and is refused.
            if (pieces.size() != 2) {
                PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_tag.c_str(), "ERROR: Malformed clock encoding: %s\n",
                           part.c_str());
                // The key still counts as a clock key, so the failure travels in result and not in
                // the return value. Parts stored before the malformed one stay in the list.
                result = 1;
                return true;
            }
            // A repeated index replaces the earlier clock.
            m_clocks[pwr::stringToNumber<uint16_t>(pieces[0])] = pwr::stringToNumber<double>(pieces[1]);
        }
    } else if (key.find("STRAPS") != std::string::npos) {
        m_straps = pwr::stringToNumber<uint64_t>(value, false);
        m_hasStraps = true;
    } else if (key.find("CLOCK-INDEX-BITS") != std::string::npos) {
        m_indexMsb = pwr::retrieveMsbFromMask(value);
        m_indexLsb = pwr::retrieveLsbFromMask(value);
        m_hasIndexBits = true;
    } else if (key.find("XTAL-CLOCK") != std::string::npos) {
        m_crystalMHz = pwr::stringToNumber<double>(value);
    } else {
        return false;
    }
    return true;
}

int ResidencyClock::scale(float timestampMHz, double& scale) const {
    scale = 0.0;
    double crystal = m_crystalMHz;
    if (crystal == 0.0 && !m_clocks.empty()) {
        // Whether the straps and index bits were given decides, not their values: bits 3:0
        // or straps of 0 are valid.
        if (!m_hasStraps || !m_hasIndexBits) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_tag.c_str(),
                       "WARNING: Incomplete clock encoding defined in config\n");
            PW_LOG_TAG(
                PW_LOG_LEVEL_ERROR, m_tag.c_str(),
                "ERROR: %s: Either the Pavrit configuration file entry is incorrect or cannot read from "
                "device.\n\n",
                m_tag.c_str());
            return 1;
        }
        const auto index = static_cast<uint8_t>(pwr::extractBitRangeValue(m_straps, m_indexMsb, m_indexLsb));
        // The index is held against the number of clocks: with "0-19.2,1-24" the size is 2, so an
        // index of 2 or more fails here.
        if (index >= m_clocks.size()) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_tag.c_str(),
                       "WARNING: Could not extract XTAL clock value from STRAPs\n");
            PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_tag.c_str(), "ERROR: The configuration file is corrupt\n");
            return 1;
        }
        const auto clock = m_clocks.find(index);
        crystal = clock != m_clocks.end() ? clock->second : 0.0;
    }
    if (crystal == 0.0) {
        PW_LOG_TAG(
            PW_LOG_LEVEL_DEBUG, m_tag.c_str(),
            "DEBUG: Could not find xtalClock information, no time scaling will be done on residency data\n");
        // Having no clock is not a failure: the caller gets 0 and must take the factor 0.0 as "do
        // not scale".
        return 0;
    }
    // A timestamp clock of 48 MHz over a crystal of 24 MHz gives 2.0 timestamp ticks per counter
    // tick.
    scale = static_cast<double>(timestampMHz) / crystal;
    return 0;
}
