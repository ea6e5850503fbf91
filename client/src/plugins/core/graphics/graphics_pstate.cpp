// The P-state side of the integrated graphics plug-in: the frequency register read, the
// platform's frequency formula, and the sampled and traced frequency containers.
#include "plugins/core/graphics/graphics_pstate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/framework/path_value_pairs.h"
#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/core_log_tags.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/unread_words.h"

namespace {

// The clock, HPLL and divider maps are indexed by an ID that field() cuts out with an 8-bit mask,
// so the ID runs from 0 to 255 and 256 entries cover each possible value.
constexpr std::size_t kGraphicsPstateMaxMapEntries = 256;
// Below this status the GPLL formula has no meaning (the factor would turn negative).
constexpr uint32_t kGpllStatusBase = 183;


// Narrows whatever the helper extracts to 32 bits without a check, so a negative result would wrap
// to a large unsigned value.
uint32_t number(const std::string& value) {
    return static_cast<uint32_t>(pwr::extract_number_i(value));
}

uint16_t number16(const std::string& value) {
    return pwr::stringToNumber<uint16_t>(value);
}

// A shift past the word leaves no field.
uint32_t field(uint32_t word, uint8_t shift, uint8_t mask) {
    // Shifting a 32-bit word by 32 or more is undefined in C++, and the shift comes from
    // configuration, hence the test. The mask applies after the shift and is 8 bits wide, so the
    // result is at most 255: word 0x1234, shift 8, mask 0x1F gives 0x12, or 18.
    return shift < 32 ? (word >> shift) & mask : 0u;
}

// Whole MHz of a product of the configured maps: one that is not a number, negative or
// past 32 bits (from map entries such as "-100" or "1e300") gives 0.
uint32_t wholeMHz(double mhz) {
    // Converting a double that does not fit the target integer is undefined behaviour, so the
    // range is tested before the cast. 4294967296.0 is 2^32, the first value that no longer fits.
    // Fractions are cut off, not rounded: 333.83 gives 333.
    return std::isfinite(mhz) && mhz >= 0.0 && mhz < 4294967296.0 ? static_cast<uint32_t>(mhz) : 0u;
}

uint32_t readLe32(const uint8_t* bytes) {
    // Assembling the word byte by byte works at an unaligned payload address and does not depend
    // on the host's byte order. Bytes 78 56 34 12 (hex) give 0x12345678.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Stores the next entry of a map; refuses a 257th entry rather than wrapping onto entry 0.
template <class T>
bool storeMapEntry(std::vector<T>& map, std::size_t& count, T value, const char* mapName) {
    // The refused entry leaves both the map and the count untouched, so the entries stored earlier
    // keep their indexes.
    if (count >= kGraphicsPstateMaxMapEntries) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: %s map holds at most %zu entries; entry ignored\n", mapName, kGraphicsPstateMaxMapEntries);
        return false;
    }
    // Because the caller's count starts at 0 for each pass, the first entry of a new pass shrinks
    // a map filled earlier to one element and overwrites it. A second pass therefore replaces the
    // old entries instead of appending to them. A map that receives no entry in the new pass keeps
    // its old contents.
    map.resize(count + 1);
    map[count] = value;
    ++count;
    return true;
}

}  // namespace

// Selects the formula, the payload layout and the required parameters from the CPU family and
// model. Missing metadata, another family or an unlisted model all fall back to Register, the one
// class whose sample is a single word. A model added here also needs its case in
// hasRequiredParameters() and its branch in computeFrequency().
GraphicsFrequencyClass graphicsFrequencyClass(const pwr::SystemMetadata* system) {
    if (system == nullptr || system->fms.family != 6) {
        return GraphicsFrequencyClass::Register;
    }
    switch (system->fms.model) {
        case 0x5A:
        case 0x4A:
            return GraphicsFrequencyClass::Pll;
        case 0x37:
            return GraphicsFrequencyClass::Gpll;
        case 0x4C:
            return GraphicsFrequencyClass::Cck;
        default:
            return GraphicsFrequencyClass::Register;
    }
}

// Fills the calculator from key/value pairs, taking the first substring that matches each key, and
// returns 0 when the parameters its platform needs are present, 1 otherwise. Map entries get their
// index from the order in which they arrive, not from the key: three GPUFREQ-MAP-ENTRY pairs
// become entries 0, 1 and 2. Reordering the pairs would make the hardware IDs select the wrong
// entries.
int readFrequencyParameters(GraphicsFrequencyCalculator& c, const pwr::MetadataValues& initValues) {
    std::size_t clockEntries = 0;
    std::size_t hpllEntries = 0;
    std::size_t dividerEntries = 0;
    for (const auto& [key, value] : initValues) {
        if (pwr::StringOps::contains(key, "CCK-CLK-PORT")) {
            c.m_cckClock = number(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: iGPUFREQ CCK CLOCK is %u", c.m_cckClock);
        } else if (pwr::StringOps::contains(key, "GPUFREQ-MAP-ENTRY")) {
            // Keeps the index before storeMapEntry() advances the counter, so that the log line
            // names the slot just written.
            const std::size_t entry = clockEntries;
            // atof() gives 0.0 for text that is not a number, which later leads to a frequency of
            // 0. It also accepts huge or negative values; wholeMHz() turns the results of those
            // into 0.
            if (storeMapEntry(c.m_clockFreqMap, clockEntries, std::atof(value.c_str()), "clock frequency")) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                           "INFO: iGPUFREQ configdb to clock frequency map is %u = %lf\n",
                           static_cast<unsigned>(entry), c.m_clockFreqMap[entry]);
            }
        } else if (pwr::StringOps::contains(key, "HPLL-MAP-ENTRY")) {
            const std::size_t entry = hpllEntries;
            if (storeMapEntry(c.m_hpllMap, hpllEntries, number(value), "HPLL")) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: GPUFREQ configdb to hpllVc0 map is %u = %u\n",
                           static_cast<unsigned>(entry), c.m_hpllMap[entry]);
            }
        } else if (pwr::StringOps::contains(key, "REF-DIVIDER-MAP-ENTRY")) {
            const std::size_t entry = dividerEntries;
            if (storeMapEntry(c.m_refDividerMap, dividerEntries, number(value), "reference divider")) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                           "INFO: iGPUFREQ configdb to refDivider map is %u = %u\n", static_cast<unsigned>(entry),
                           c.m_refDividerMap[entry]);
            }
        } else if (pwr::StringOps::contains(key, "BIT-MASK")) {
            // The value is cut to 8 bits: 256 becomes 0, which hasRequiredParameters() then treats
            // as a parameter that was not received.
            const auto mask = static_cast<uint8_t>(number(value));
            // The general BIT-MASK match comes first and the field is picked here. A mask key that
            // names none of the five fields is dropped without reaching the "Unrecognized" message
            // below.
            if (pwr::StringOps::contains(key, "CLOCK-FREQ-ID")) {
                c.m_clockFreqIdMask = mask;
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                           "INFO: iGPUFREQ ConfigDB bit mask for clock freq ID is %u\n", mask);
            } else if (pwr::StringOps::contains(key, "GPLL-ENABLE")) {
                c.m_gpllEnableMask = mask;
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                           "INFO: iGPUFREQ ConfigDB bit mask for gpllEnable is %u\n", mask);
            } else if (pwr::StringOps::contains(key, "STATUS-FREQ-ID")) {
                c.m_statusFreqIdMask = mask;
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                           "INFO: iGPUFREQ ConfigDB bit mask for status freq ID is %u\n", mask);
            } else if (pwr::StringOps::contains(key, "MEDIA-POWER-GATED")) {
                c.m_mediaGatedMask = mask;
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                           "INFO: PWRGT ConfigDB bit mask for media power gated is %u\n", mask);
            } else if (pwr::StringOps::contains(key, "RENDER-POWER-GATED")) {
                c.m_renderGatedMask = mask;
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                           "INFO: PWRGT ConfigDB bit mask for render power gated is %u\n", mask);
            }
        } else if (pwr::StringOps::contains(key, "BIT-SHIFT")) {
            // Only three fields have a shift here. The media and render gating masks have none,
            // because computeFrequency() applies them to the power-gating word in place.
            const auto shift = static_cast<uint8_t>(number(value));
            if (pwr::StringOps::contains(key, "CLOCK-FREQ-ID")) {
                c.m_clockFreqIdShift = shift;
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                           "INFO: iGPUFREQ ConfigDB bit shift for clock freq ID is %u\n", shift);
            } else if (pwr::StringOps::contains(key, "GPLL-ENABLE")) {
                c.m_gpllEnableShift = shift;
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                           "INFO: iGPUFREQ ConfigDB bit shift for gpllEnable is %u\n", shift);
            } else if (pwr::StringOps::contains(key, "STATUS-FREQ-ID")) {
                c.m_statusFreqIdShift = shift;
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                           "INFO: iGPUFREQ ConfigDB bit shift for status freq ID is %u\n", shift);
            }
        } else if (pwr::StringOps::contains(key, "CLOCK-OR-POWER-GATED-SHIFT")) {
            c.m_powerGatedShift = static_cast<uint8_t>(number16(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Bit shift for power gated is %u\n",
                       c.m_powerGatedShift);
        } else if (pwr::StringOps::contains(key, "CLOCK-OR-POWER-GATED-MASK")) {
            c.m_powerGatedMask = static_cast<uint8_t>(number16(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Bit mask for power gated is %u\n",
                       c.m_powerGatedMask);
        } else if (pwr::StringOps::contains(key, "GFXSSPM1-SHIFT")) {
            // Writes the same member as the CLOCK-FREQ-ID shift above, just as the mask branch
            // below shares its member, so if both kinds of key occur the later pair wins.
            c.m_clockFreqIdShift = static_cast<uint8_t>(number16(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Bit shift for calculating iGPU freq is %u\n",
                       c.m_clockFreqIdShift);
        } else if (pwr::StringOps::contains(key, "GFXSSPM1-MASK")) {
            c.m_clockFreqIdMask = static_cast<uint8_t>(number16(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Bit mask for calculating iGPU freq is %u\n",
                       c.m_clockFreqIdMask);
        } else if (pwr::StringOps::contains(key, "GFXSSPM1-PLL-VC0")) {
            c.m_pllVc0 = number16(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: iGFX PLL VC0 is %u\n", c.m_pllVc0);
        } else if (pwr::StringOps::contains(key, "GFX-PSTATE_FREQ-UNIT")) {
            c.m_freqUnit = number(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: GFX-PSTATE_FREQ-UNIT = %u\n", c.m_freqUnit);
        } else if (pwr::StringOps::contains(key, "GFX-PSTATE_FREQ-MASK")) {
            c.m_freqMask = number(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: GFX-PSTATE_FREQ-MASK = %u\n", c.m_freqMask);
        } else if (pwr::StringOps::contains(key, "GFX-PSTATE_FREQ-START-BIT")) {
            c.m_freqStartBit = number(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: GFX-PSTATE_FREQ-START-BIT = %u\n",
                       c.m_freqStartBit);
        } else {
            // An unknown key is only logged and does not fail the set-up; what counts is whether
            // the needed parameters are there at the end.
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Unrecognized metadata value\n");
        }
    }
    if (c.hasRequiredParameters()) {
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
               "WARNING: Required init values were not received for GPU frequency calculation\n");
    return 1;
}

// Checks only the parameters that the formula of this platform reads. Zero, or an empty map,
// stands for "not received", so a parameter whose configured value is really 0 counts as missing.
bool GraphicsFrequencyCalculator::hasRequiredParameters() const {
    if (m_systemMetadata == nullptr || m_systemMetadata->iGfxDeviceID == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_FATAL, kGraphicsStateLogTag,
                   "FATAL: Parameters required for integrated GPU frequency calculation on this platform may not be "
                   "initialized properly.\n");
        return true;
    }
    // The part that the Gpll and Cck formulas share: the clock ID, the status ID, both gating
    // masks and the two maps that the clock ID indexes.
    const bool gatingAndStatus = m_clockFreqIdMask != 0 && m_clockFreqIdShift != 0 && m_statusFreqIdMask != 0 &&
                                 m_statusFreqIdShift != 0 && m_renderGatedMask != 0 && m_mediaGatedMask != 0 &&
                                 !m_clockFreqMap.empty() && !m_refDividerMap.empty();
    switch (graphicsFrequencyClass(m_systemMetadata)) {
        case GraphicsFrequencyClass::Pll:
            // The Pll formula uses no map. It needs the clock ID field, the gating field and the
            // VCO value that is divided.
            return m_clockFreqIdMask != 0 && m_clockFreqIdShift != 0 && m_powerGatedShift != 0 &&
                   m_powerGatedMask != 0 && m_pllVc0 != 0;
        case GraphicsFrequencyClass::Gpll:
            // The HPLL map is needed as well as the GPLL enable field, because the enable bit of
            // each sample decides which of the two formulas runs.
            return gatingAndStatus && m_gpllEnableMask != 0 && m_gpllEnableShift != 0 && !m_hpllMap.empty();
        case GraphicsFrequencyClass::Cck:
            return gatingAndStatus && m_cckClock != 0;
        case GraphicsFrequencyClass::Register:
            break;
    }
    // The start bit is not tested, since 0 is a valid position for the field and cannot be told
    // from a missing value.
    return m_freqUnit != 0 && m_freqMask != 0;
}

// Turns one sample into MHz, where f is the frequency word and p the power-gating word; Register
// platforms ignore p. The class comes from the metadata pointer stored in the calculator, so that
// must describe the same system as the one process() used to split the payload. A result of 0 can
// mean a gated unit, a missing map entry or a value outside the formula's range.
float GraphicsFrequencyCalculator::computeFrequency(uint32_t f, uint32_t p) const {
    const GraphicsFrequencyClass platform = graphicsFrequencyClass(m_systemMetadata);
    if (platform == GraphicsFrequencyClass::Register) {
        // A start bit past the word leaves no field.
        const uint32_t steps = m_freqStartBit < 32 ? (f & m_freqMask) >> m_freqStartBit : 0;
        // The unit is in thousandths of a MHz, and the mask above is applied before the shift, so
        // it is given in register position, unlike the masks for field(). With mask 0xFF00, start
        // bit 8 and unit 50000, f = 0x1200 gives 18 steps of 50 MHz, or 900 MHz.
        const float mhz = (static_cast<float>(m_freqUnit) / 1000.0f) * static_cast<float>(steps);
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kGraphicsStateLogTag, "DEBUG: Measured iGPU Frequency  = %f\n",
                   static_cast<double>(mhz));
        return mhz;
    }
    if (platform == GraphicsFrequencyClass::Pll) {
        // Any bit set in the gating field means the clock is off, so the ID in the frequency word
        // is not looked at.
        if (field(p, m_powerGatedShift, m_powerGatedMask) != 0) {
            return 0.0f;
        }
        const uint32_t id = field(f, m_clockFreqIdShift, m_clockFreqIdMask);
        // The division is done in integers and drops the fraction: with a VCO of 1600, ID 7 gives
        // 3200 / 8 = 400 MHz and ID 6 gives 3200 / 7 = 457 MHz. The ID is at most 255, so adding 1
        // cannot wrap the divisor to zero.
        return static_cast<float>((2u * m_pllVc0) / (id + 1u));
    }
    // Only when media and render are both gated is the frequency 0; if just one of them is gated,
    // the other still runs and the frequency is computed.
    if ((p & m_mediaGatedMask) != 0 && (p & m_renderGatedMask) != 0) {
        return 0.0f;
    }
    // On Cck platforms the clock ID comes from the clock port value that was read once at set-up,
    // so it is the same for each sample. On Gpll platforms it comes from the frequency word of the
    // sample itself.
    const uint32_t id = platform == GraphicsFrequencyClass::Cck
                            ? field(m_cckClock, m_clockFreqIdShift, m_clockFreqIdMask)
                            : field(f, m_clockFreqIdShift, m_clockFreqIdMask);
    // An ID past the end of the map gives a clock of 0 and so a frequency of 0 in the Cck and GPLL
    // formulas, rather than a read outside the vector.
    const float clock = id < m_clockFreqMap.size() ? static_cast<float>(m_clockFreqMap[id]) : 0.0f;
    // A missing or zero divider counts as 1, which keeps the divisions below from dividing by
    // zero.
    const uint32_t divider = id < m_refDividerMap.size() && m_refDividerMap[id] != 0 ? m_refDividerMap[id] : 1u;
    if (platform == GraphicsFrequencyClass::Cck) {
        // Field and mask are both halved before they are combined, which drops the lowest status
        // bit. With mask 0xFF and a status field of 85, s is 42; a clock of 20 and a divider of 1
        // then give 42 * 20 * 0.5 = 420 MHz.
        const uint32_t s =
            (static_cast<uint32_t>(m_statusFreqIdMask) >> 1) & (field(f, m_statusFreqIdShift, 0xFF) >> 1);
        return static_cast<float>(wholeMHz(
            static_cast<double>(static_cast<float>(s) * (clock / static_cast<float>(divider)) * 0.5f)));
    }
    const uint32_t status = field(f, m_statusFreqIdShift, m_statusFreqIdMask);
    // With the GPLL enabled the status counts steps above the base; with it disabled the status
    // sets the divisor of the HPLL clock further down.
    if (field(f, m_gpllEnableShift, m_gpllEnableMask) != 0) {
        // Both operands of the subtraction below are unsigned, so a smaller status would wrap to a
        // huge factor. This test has to stay ahead of it.
        if (status < kGpllStatusBase) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                       "WARNING: GPU status frequency ID %u is below %u; frequency reported as 0\n", status,
                       kGpllStatusBase);
            return 0.0f;
        }
        const float product = clock / static_cast<float>(divider) * static_cast<float>(status - kGpllStatusBase);
        // Adding 0.5 before the cut rounds to the nearest MHz. Clock 200, divider 3 and status 184
        // give 66.67 * 1, which is reported as 67 MHz.
        return static_cast<float>(wholeMHz(static_cast<double>(product) + 0.5));
    }
    const float hpll = id < m_hpllMap.size() ? static_cast<float>(m_hpllMap[id]) : 0.0f;
    // The status is at most 255, so the divisor is never below 1.5 and the division cannot fail.
    // With an HPLL entry of 800, status 255 gives 800 / 1.5 = 533 MHz and status 253 gives 800 /
    // 2.5 = 320 MHz, both cut to whole MHz.
    const auto divisor = static_cast<float>((255.0 - status) * 0.5 + 1.5);
    return static_cast<float>(static_cast<uint32_t>(hpll / divisor));
}

GraphicsPStateInstance::GraphicsPStateInstance(int32_t pluginId) : m_pluginId(pluginId) {}

// The instance owns both metrics, both elements and the calculator. Deleting a pointer that
// createContainers() never set is harmless if it is null. Messages and metadata handed out by
// initializeCollection() belong to the lists that received them and are not freed here.
GraphicsPStateInstance::~GraphicsPStateInstance() {
    delete m_gfxPStateMetric;
    delete m_tracedPStateMetric;
    delete m_pStateElement;
    delete m_tracedElement;
    delete m_frequencyCalculator;
}

// Adds what the collection needs to the caller's lists and returns 1 when the P-state cannot be
// collected. Only Register platforms get a read message here. The init values are also copied into
// a metadata object, which is passed on even if setting up the MMIO read failed.
int GraphicsPStateInstance::initializeCollection(std::vector<pwr::InputMsg*>& inputMsgs,
                                                 std::vector<pwr::Metadata*>& metadatas,
                                                 const pwr::OptionPairs& initValues,
                                                 const pwr::SystemMetadata& system) {
    // Until it is pushed onto the list this object belongs to this method, so each path that does
    // not push it has to delete it.
    auto* echo = new pwr::MetricMetadata(m_pluginId, 0);
    for (const auto& [key, value] : initValues) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: INIT: %s \t %s\n", key.c_str(), value.c_str());
        echo->addValue(key, value);
    }
    int result = 0;
    // The clock port is read once at set-up: one that gave no reading (it failed, or read all
    // ones) gives no clock, and no frequency can be computed.
    const bool clockRead = std::any_of(initValues.begin(), initValues.end(), [](const auto& pair) {
        return pwr::StringOps::contains(pair.first, "CCK-CLK-PORT");
    });
    if (graphicsFrequencyClass(&system) == GraphicsFrequencyClass::Cck && !clockRead) {
        m_unread.say(3, "CCK clock port", "hw-igfx-pstate is left out");
        delete echo;
        return 1;
    }
    if (graphicsFrequencyClass(&system) == GraphicsFrequencyClass::Register &&
        addMmioInputMsg(inputMsgs, initValues) != 0) {
        PW_LOG(PW_LOG_LEVEL_WARNING, "WARNING: Error in initializing the MMIO collection for hw-igfx-pstate metric\n");
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: Feature hw-igfx-pstate cannot be collected -- verify integrated graphics subsystem is "
                   "present and configured correctly!\n");
        result = 1;
    }
    // With no init values the metadata object would carry nothing, so it is freed instead of being
    // passed on.
    if (initValues.empty()) {
        delete echo;
    } else {
        metadatas.push_back(echo);
    }
    return result;
}

// Builds the message that reads the frequency register, from a base, a mask and an offset found in
// the init values. It returns 0 once the message is in the list. Otherwise it returns 1 and leaves
// the list unchanged.
int GraphicsPStateInstance::addMmioInputMsg(std::vector<pwr::InputMsg*>& inputMsgs,
                                            const pwr::OptionPairs& initValues) {
    uint64_t base = 0;
    uint64_t mask = 0;
    uint32_t offset = 0;
    for (const auto& [key, value] : initValues) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "INIT VALUE key: " << key << ", Value: " << value << "\n";
        if (pwr::StringOps::contains(key, "GFX-PSTATE_MMIO-BASEADDR")) {
            base = pwr::stringToNumber<uint64_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Base address = %llu (0x%llx)\n",
                       static_cast<unsigned long long>(base), static_cast<unsigned long long>(base));
        } else if (pwr::StringOps::contains(key, "GFX-PSTATE_BASEADDR-MASK")) {
            mask = pwr::stringToNumber<uint64_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Base address mask = %llu (0x%llx)\n",
                       static_cast<unsigned long long>(mask), static_cast<unsigned long long>(mask));
        } else if (pwr::StringOps::contains(key, "GFX-PSTATE_MMIO-GRAPHICS-FREQ-OFFSET")) {
            offset = number(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: MMIO-GRAPHICS-FREQ-OFFSET = %u\n", offset);
        }
    }
    if (!initValues.empty()) {
        // A base read as all ones (of 32 or 64 bits) was not read: no register to read.
        if (pwr::readsAllOnes(static_cast<uint32_t>(base)) && (base >> 32 == 0 || pwr::readsAllOnes(base))) {
            m_unread.say(2, "graphics MMIO base address register", "hw-igfx-pstate is left out");
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGfxLogTag, "WARNING: GFX P-states is not available on this system.\n");
            return 1;
        }
        // Zero means the parameter was not found, so all three must be nonzero before an address
        // is formed.
        if (base != 0 && mask != 0 && offset != 0) {
            auto* message = new pwr::InputMsg("GRAPHICS-PSTATE");
            message->setPluginID(m_pluginId);
            message->setMetricID(0);
            // The register is read at the start, at the end and at each poll between them, so that
            // the samples bound the whole run.
            for (const char* trigger : {"BEGIN", "END", "POLL"}) {
                message->addReadTrigger(trigger);
            }
            message->setCPUString("ANY");
            // The mask strips the bits of the base register that are not part of the address, and
            // the offset is added afterwards. Base 0xF0000004, mask 0xFFFFFFF0 and offset 0x100
            // give 0xF0000100.
            auto* operation = new MMIOOperation((mask & base) + offset);
            // Four bytes match the single word that process() expects in the payload on Register
            // platforms.
            operation->setSize(4);
            message->addOperation(operation);
            inputMsgs.push_back(message);
            return 0;
        }
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIgfxLogTag,
               "WARNING: Error in initializing the hw-igfx-pstate MMIO parameters from PavritConfig.txt\n");
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIgfxLogTag,
               "WARNING: baseAddress = 0x%llx, baseAddressMas = %llx, mmioOffset = 0x%x\n",
               static_cast<unsigned long long>(base), static_cast<unsigned long long>(mask), offset);
    return 1;
}

// Creates the sampled and traced containers and loads the formula's parameters from m_initValues,
// which must be filled beforehand. It has to run before process(), which uses these objects
// without a null test. Repeated calls keep the existing objects but read the parameters again. The
// result tells only whether the parameters were complete; the traced container is created either
// way.
int GraphicsPStateInstance::createContainers(const pwr::SystemMetadata& system, const pwr::EntityHandle* iGpu) {
    const std::string featureTag = pwr::getUpperCaseString("hw-igfx-pstate");
    if (m_gfxPStateMetric == nullptr) {
        m_gfxPStateMetric = new pwr::Metric("Integrated Graphics P-State/Frequency", pwr::Metric::SampledValue,
                                            "SAMPLED-IGFX-PSTATES", featureTag, system, pwr::Quantity::frequency());
        m_gfxPStateMetric->setLegacyMetricType(3);
        m_pStateElement = new pwr::DataElement(iGpu, nullptr);
    }
    if (m_frequencyCalculator == nullptr) {
        m_frequencyCalculator = new GraphicsFrequencyCalculator();
        // Keeps the address, not a copy, so the metadata object must outlive the calculator. A
        // later call with a different object does not replace it.
        m_frequencyCalculator->m_systemMetadata = &system;
    }
    const int result = readFrequencyParameters(*m_frequencyCalculator, m_initValues);
    if (m_tracedPStateMetric == nullptr) {
        m_tracedPStateMetric =
            new pwr::Metric("OS Traced GPU P-state", pwr::Metric::TracedValueTransition, "OS-TRACED-GPU-PSTATE",
                            featureTag, system, pwr::Quantity::frequency());
        m_tracedPStateMetric->setValueGroupInfo(pwr::FieldDescription("Frequency (MHz)", ""));
        m_tracedElement =
            new pwr::DataElement(pwr::EntityHandle::create("GPU", pwr::EntityHandle::getSystemHandle()), nullptr);
    }
    // finalizeReports() uses this time to close the last traced state, for which no further event
    // arrives.
    m_stopTsc = system.stopTSC;
    return result;
}

// Sends traced events to processTracedMsg() and treats any other message as a register sample.
// Returns 1 for a payload that is too short, and 0 for a sample that was stored or left out as
// unread.
int GraphicsPStateInstance::process(const pwr::SystemMetadata& system, const pv_driver_msg* msg) {
    if (msg->msg_id == m_tracedMsgId) {
        return processTracedMsg(msg);
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
               "INFO: iGFX-PSTATE process msg TSC = %llu, cpuidx = %d, plugin ID = %d, metric ID = %d, msg ID = %d\n",
               static_cast<unsigned long long>(msg->tsc), msg->cpuidx, msg->plugin_id, msg->metric_id, msg->msg_id);
    const bool twoWords = graphicsFrequencyClass(&system) != GraphicsFrequencyClass::Register;
    // The length is checked before any byte is read: two 32-bit words where a power-gating word
    // comes with the sample, one otherwise. Longer payloads are accepted and the rest is ignored.
    const std::size_t needed = twoWords ? 8 : 4;
    if (msg->payload == nullptr || msg->payload_len < needed) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: hw-igfx-pstate sample of %u bytes is too short; %zu expected\n", msg->payload_len,
                   needed);
        return 1;
    }
    uint32_t f = 0;
    uint32_t p = 0;
    if (twoWords) {
        // The power-gating word comes first and the frequency word second. Swapping them would
        // feed gating bits to the frequency formula.
        p = readLe32(msg->payload);
        f = readLe32(msg->payload + 4);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                   "INFO: iGFX-PSTATE : PWRGT * Byte is %llu and iGPUFREQ * byte is %llu\n",
                   static_cast<unsigned long long>(p), static_cast<unsigned long long>(f));
    } else {
        f = readLe32(msg->payload);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: GFX-PSTATE : GPUFREQ * byte is %llu\n",
                   static_cast<unsigned long long>(f));
    }
    // A frequency (or power-gating) word reading all ones was not read: no frequency, not
    // 0 MHz. The sample is left out and its time is not measured; the words are read whole in
    // each sample, so the next one read measures its own interval.
    const bool frequencyUnread = pwr::readsAllOnes(f);
    // The test is limited to two-word samples because p is only a placeholder on Register
    // platforms.
    const bool gatingUnread = twoWords && pwr::readsAllOnes(p);
    if (frequencyUnread || gatingUnread) {
        if (frequencyUnread) {
            m_unread.say(0, "graphics frequency word");
        }
        if (gatingUnread) {
            m_unread.say(1, "graphics power-gating word");
        }
        m_gfxPStateMetric->setBaseline(msg->tsc, *m_pStateElement);
        return 0;
    }
    // A sample whose interval holds a sleep is only a new baseline of the container.
    const float mhz = m_frequencyCalculator->computeFrequency(f, p);
    // The element holds whole MHz, so a Register result with a fraction is cut here: 3 steps of
    // 16.667 MHz are stored as 50.
    m_pStateElement->setValue(static_cast<uint64_t>(mhz));
    m_gfxPStateMetric->setData(msg->tsc, *m_pStateElement, 0);
    return 0;
}

// A traced event names the frequency that starts now, so the state it ends is recorded first, at
// the event's time. With events of 300 MHz at TSC 1000 and 450 MHz at TSC 5000, the second call
// records 300 at 5000, and 450 waits for the next event or the end of the run.
int GraphicsPStateInstance::processTracedMsg(const pv_driver_msg* msg) {
    // Zero means that no frequency is known yet, so the first event records nothing. If recording
    // fails, the message is not parsed and the earlier frequency stays current.
    if (m_tracedFreqMHz != 0 && !recordTracedPState(msg->tsc)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag, "WARNING: couldn't set data element at TSC %llu\n",
                   static_cast<unsigned long long>(msg->tsc));
        return 1;
    }
    // The map is a member reused between messages; clearing it keeps earlier pairs out of the size
    // test below. On each error return from here on, m_tracedFreqMHz keeps its old value.
    m_pairs.clear();
    if (pwr::parsePathValuePairs(msg->payload, msg->payload_len, m_pairs) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: couldn't parse traced hw-igfx-pstate message payload!\n");
        return 1;
    }
    if (m_pairs.size() != 1) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: received %zu one path, value pairs, only one expected!\n", m_pairs.size());
        return 1;
    }
    const auto& [path, value] = *m_pairs.begin();
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag)
        << "igfx traced p-state has path = " << path << ", value = " << value << "\n";
    static constexpr char kPrefix[] = "new_freq=";
    // sizeof counts the terminating zero, so one is subtracted to compare the nine visible
    // characters. "new_freq=450" passes, and the text after the equals sign gives 450.
    if (value.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0) {
        const uint16_t freq = pwr::stringToNumber<uint16_t>(value.substr(value.find('=') + 1));
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: OK, freq = %u\n", freq);
        // Set last, after the previous state has been recorded and the new value recognised.
        // Setting it earlier would label the elapsed interval with the new frequency.
        m_tracedFreqMHz = freq;
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
               "WARNING: invalid/unknown value %s: expected string of type \"new_freq=<freq in MHz>\"\n",
               value.c_str());
    return 1;
}

// Stores the current traced frequency as the state that ends at the given time, and returns false
// if the container refuses it. Each distinct frequency gets one descriptor, kept in
// m_tracedDescriptors, so returning to 300 MHz reuses the same state instead of creating a second
// one with the same name.
bool GraphicsPStateInstance::recordTracedPState(uint64_t timestamp) {
    auto found = m_tracedDescriptors.find(m_tracedFreqMHz);
    if (found == m_tracedDescriptors.end()) {
        const pwr::DataDescriptor* descriptor =
            pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(std::to_string(m_tracedFreqMHz), ""));
        found = m_tracedDescriptors.emplace(m_tracedFreqMHz, descriptor).first;
    }
    m_tracedElement->setValue(static_cast<const pwr::DataHandle&>(*found->second));
    if (m_tracedPStateMetric->setData(timestamp, *m_tracedElement, 0) == 0) {
        return true;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag, "WARNING: couldn't set data element at TSC %llu\n",
               static_cast<unsigned long long>(timestamp));
    return false;
}

// Closes both containers at the end of the run. A failure in one step is logged and remembered in
// the result, but the remaining steps still run, so one bad container does not keep the other from
// being closed.
int GraphicsPStateInstance::finalizeReports() {
    int result = 0;
    // A run may carry traced states only: an empty sampled container has nothing to close.
    if (m_gfxPStateMetric != nullptr && m_gfxPStateMetric->finalizeUnlessEmpty() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag, "WARNING: Could not finalize m_gfxPStateMetric\n");
        result = 1;
    }
    // The last traced frequency has no following event to end it, so it is recorded up to the stop
    // time. This must come before the container is finalized, or the final interval would be
    // missing from it.
    if (m_tracedFreqMHz != 0 && m_tracedPStateMetric != nullptr && !recordTracedPState(m_stopTsc)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag, "WARNING: couldn't set final OS traced gfx-pstate!\n");
        result = 1;
    }
    if (m_tracedPStateMetric != nullptr && m_tracedPStateMetric->finalizeUnlessEmpty() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: couldn't finalize traced gfx-pstate metric container!\n");
        result = 1;
    }
    return result;
}
