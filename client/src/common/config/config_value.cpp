/*
 * Decides whether the text given for a configuration constant can be used, and words the reason
 * when it cannot. A constant's key is split into prefix, tag and key, the first matching row of a
 * pattern table gives its kind and maximum, and checkConfigValue hands the text to the reader of
 * that kind. The readers share one contract: true with the outputs written, or false with the
 * outputs untouched and a phrase in why that continues a sentence. checkFeatureConstants first
 * checks each value alone, then compares constants with one another; the comparing checks skip
 * values they cannot read, so the check by kind has to run before them.
 */
#include "config/config_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/config_key_sets.h"
#include "config/config_limits.h"
#include "runtime/logging.h"

namespace pwr {

namespace {

// The carriage return is in the set so that a value from a line ended by CR LF does not keep it as
// a last character.
constexpr const char* kConfigValueBlanks = " \t\r\n";

// Only the ends are cut, so blanks inside the text stay and are left for the readers to refuse.
// For " 0x10 " the first non-blank is at 1 and the last at 4, which gives 4 + 1 - 1 = 4
// characters. A text of blanks alone comes back empty, and the early return keeps npos out of the
// length sum.
std::string trimmedConfigValue(const std::string& text) {
    const std::size_t first = text.find_first_not_of(kConfigValueBlanks);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(kConfigValueBlanks) + 1 - first);
}

// The reason of a text that holds a number followed by something else.
std::string trailingJunk(const std::string& rest) {
    // Like every reason in why, this starts with a verb, because callers print it straight after
    // "<key>=<value>" or after words such as "has a mask that".
    return "is not a number (trailing '" + rest + "')";
}

// The text without blanks around it; false with the reason when it is empty or signed.
bool unsignedText(const std::string& text, std::string& digits, std::string& why) {
    digits = trimmedConfigValue(text);
    if (digits.empty()) {
        why = "is empty";
        return false;
    }
    // The signs are refused here, before any parsing, because strtod in readConfigPositive would
    // accept both of them. It also gives each its own reason instead of a general "is not a
    // number".
    if (digits[0] == '-') {
        why = "is negative";
        return false;
    }
    if (digits[0] == '+') {
        why = "has a sign";
        return false;
    }
    return true;
}

// One row of the kind table. The prefix, tag and key are all patterns and all three have to match
// for the row to apply.
struct KindPattern {
    const char* prefix;  // the feature's configuration prefix
    const char* tag;
    const char* key;
    ConfigValueKind kind;
    // UINT64_MAX stands for no limit. checkConfigValue applies the maximum to the Number,
    // Positive, Count, Mask and Base kinds; a kind with a range of its own, such as Bit32, ignores
    // it, so a maximum set on such a row would have no effect.
    uint64_t max = UINT64_MAX;  // the most a whole number of the key may be
};

// Which value each constant key of a plug-in holds. Patterns use '*' for any text; the first
// entry that matches prefix, tag and key gives the kind, and a key no entry matches is text.
// Only plug-in constants are listed: the rule-driven features' constants belong to their rule
// language, which checks them itself.
constexpr ConfigValueKind kText = ConfigValueKind::Text;
constexpr ConfigValueKind kNumber = ConfigValueKind::Number;
constexpr ConfigValueKind kPositive = ConfigValueKind::Positive;
constexpr ConfigValueKind kCount = ConfigValueKind::Count;
constexpr ConfigValueKind kBit = ConfigValueKind::Bit;
constexpr ConfigValueKind kBit32 = ConfigValueKind::Bit32;
constexpr ConfigValueKind kBitRange = ConfigValueKind::BitRange;
constexpr ConfigValueKind kQFormat = ConfigValueKind::QFormat;
constexpr ConfigValueKind kBoolean = ConfigValueKind::Boolean;
constexpr ConfigValueKind kMethod = ConfigValueKind::Method;
constexpr ConfigValueKind kBitModulo32 = ConfigValueKind::BitModulo32;
constexpr ConfigValueKind kStateMap = ConfigValueKind::StateMap;
constexpr ConfigValueKind kNameList = ConfigValueKind::NameList;
constexpr ConfigValueKind kStateList = ConfigValueKind::StateList;
constexpr ConfigValueKind kNumberList16 = ConfigValueKind::NumberList16;
constexpr ConfigValueKind kMwaitHint = ConfigValueKind::MwaitHint;
constexpr ConfigValueKind kDeviceAddress = ConfigValueKind::DeviceAddress;
constexpr ConfigValueKind kCounterField = ConfigValueKind::CounterField;
constexpr ConfigValueKind kCounterBits = ConfigValueKind::CounterBits;
constexpr ConfigValueKind kMask = ConfigValueKind::Mask;
constexpr ConfigValueKind kAccessSize = ConfigValueKind::AccessSize;
constexpr ConfigValueKind kInferredStates = ConfigValueKind::InferredStates;
constexpr ConfigValueKind kTscScale = ConfigValueKind::TscScale;
constexpr ConfigValueKind kBase = ConfigValueKind::Base;

// The order of the rows matters, since the first match wins: a special row has to stand above each
// general row that also matches its keys. With prefix "TCSS-*", the tag TCSS-IP-MAP also matches
// "*-IP-MAP" further down; if that row came first, a select code of 40 would be refused as a bit
// number past 31. In the same way the REG:OFFSET rows of PCH-SLPS0-DBG have to precede the "DBG*"
// and "WAKE*" rows that take any key.
const KindPattern kConfigValueKinds[] = {
    // Texts whose key would otherwise look like a number's.
    {"*", "*", "*DESCRIPTION*", kText},
    {"*", "*", "*-MAPPING", kText},
    // The architecture details: the processor's own description, read before any feature.
    {"ARCH-DETAILS", "*", "*-MAPPING_*", kPositive},  // an encoding's bus frequency in MHz
    {"ARCH-DETAILS", "*", "*_MSR", kCount},           // a frequency given as it stands
    {"ARCH-DETAILS", "*", "CORES-PER-MODULE", kCount},
    {"ARCH-DETAILS", "*", "MAX-NON-TURBO-LTE", kCount},
    {"ARCH-DETAILS", "*", "EDRAM-CAP", kNumber},
    {"ARCH-DETAILS", "*", "TELEM-*", kNumber},
    // Values of a few plug-ins' own forms.
    {"HW-CPU-CSTATE", "INFERRED-STATES", "VALUE", kInferredStates},
    {"*", "MMIO-PKT-SIZE", "VALUE", kAccessSize},
    {"HW-IGFX-CSTATE", "SLICE-CONCURRENCY-BITS", "*", kNumberList16},
    {"OS-CPU-CSTATE", "*", "MWAIT-HINT_*", kMwaitHint},
    {"LPSS-LTR", "*", "DEV*", kDeviceAddress},
    {"S0IX-SUBS-DBG", "*", "COUNTER", kCounterField},
    {"PMT-*PKGC-DBG*", "*", "BITS", kCounterBits},
    // The package C-state debug counters' tables: 16-bit masks of one bit at least, the counter
    // ids a table lists (checked against the counters read by config_references.cpp), and the
    // switch that hides a table's rows of 0.
    {"CPU-PKGC-DBG", "MASK:*", "*", kMask, UINT16_MAX},
    {"CPU-PKGC-DBG", "TABLE:*", "*", kNumberList16},
    {"CPU-PKGC-DBG", "TABLE-HIDE-ZERO-ENTRY:*", "*", kNumber, UINT16_MAX},
    {"TCSS-*", "TCSS-IP-MAP", "*", kNumber},  // a select code: checked against its field below
    {"LAT-LIM-RES", "CTL-DEV", "*", kNumber},  // an IP's code: checked against its slot's field below
    // The connected-standby scales: the time-stamp clock (@TSC) or a factor of the default clock.
    {"CONNECTED-STANDBY", "*-SCALE", "VALUE", kTscScale},
    // Fields of 32-bit registers and words: the package C-state configuration's field masks, the
    // graphics frequency word's field and the ConfigDB word's masks (8 bits) and shifts, the PCH
    // activity counters' start bit and mask.
    {"CPU-PKGC-CFG", "*", "MASK", kMask, UINT32_MAX},
    {"HW-IGFX-PSTATE", "FREQ-START-BIT", "VALUE", kBit32},
    {"HW-IGFX-PSTATE", "FREQ-MASK", "VALUE", kMask, UINT32_MAX},
    {"HW-IGFX-PSTATE", "BIT-SHIFT-*", "VALUE", kBit32},
    {"HW-IGFX-PSTATE", "BIT-MASK-*", "VALUE", kMask, UINT8_MAX},
    {"*", "*", "START-BIT-METADATA", kBit32},
    {"*", "*", "MASK-METADATA", kMask, UINT32_MAX},
    // The PCI location of the register that enables SSRAM reads, and its 32-bit mask.
    {"*", "MSE-BME-ENABLE", "BUS", kNumber, 255},
    {"*", "MSE-BME-ENABLE", "DEVICE", kNumber, 31},
    {"*", "MSE-BME-ENABLE", "FUNCTION", kNumber, 7},
    {"*", "MSE-BME-ENABLE", "OFFSET", kNumber, 4095},
    {"*", "MSE-BME-ENABLE", "MASK", kMask, UINT32_MAX},
    // Base addresses given as they stand.
    {"*", "*", "BASE", kBase},
    {"*", "*", "SSRAMBASE", kBase},
    // Every key that holds a count, a scale, a clock or a unit: a number above 0.
    {"*", "*", "*SCALE-FACTOR", kPositive},
    {"*", "*-SCALING-FACTOR", "VALUE", kPositive},
    {"*", "*", "CALC-SCALE", kPositive},
    {"*", "*", "SCALE-METADATA", kPositive, config_limits::kPchCounterScale},
    {"*", "*", "*DIVIDER", kPositive},
    {"*", "*", "AGGREGATED-LANES-METADATA", kCount, config_limits::kAggregatedLanes},
    {"*", "*", "XTAL-CLOCK", kPositive},
    {"*", "*", "CLOCK-MHZ", kPositive},
    {"*", "*", "RTCCLOCK", kCount, UINT32_MAX},
    {"*", "*", "MULTIPLIER", kPositive},
    {"*", "*", "INTERVAL-MILLISECONDS", kCount, config_limits::kPchIntervalMs},
    {"*", "*", "MAX-LANE-NUMBER", kCount, config_limits::kModPhyLanes},
    {"*", "*", ":SIZE-DWORDS", kCount, config_limits::kRequirementBlockDwords},
    {"*", "*-MULTIPLIER", "VALUE", kPositive},
    {"*", "*-CS-SCALE", "VALUE", kPositive},
    {"*", "PERFORMANCE-UNIT", "VALUE", kPositive},
    {"*", "FREQ-UNIT", "VALUE", kPositive},
    {"*", "DPLL-DIV", "VALUE", kPositive},
    {"*", "GPUFREQ-MAP-ENTRY*", "VALUE", kPositive},
    {"*", "REF-DIVIDER-MAP-ENTRY*", "VALUE", kPositive},
    {"*", "CSTATE-COUNTS", "VALUE", kCount},
    {"*", "IP-COUNTS", "VALUE", kCount},
    {"*", "MAXSS", "VALUE", kCount, config_limits::kNorthComplexDevices},
    {"*", "MAXD0ix", "VALUE", kCount, config_limits::kNorthComplexD0ixStates},
    {"*", "SCU-DEV-COUNT", "VALUE", kCount},
    // Formats, bit ranges, enumerations and booleans.
    {"*", "*", "*DATA-FORMAT", kQFormat},
    {"*", "*-DATA-FORMAT", "FORMAT", kQFormat},
    {"*", "*", "BITS", kBitRange},
    {"*", "*", "RANGE", kBitRange},
    {"*", "*", "*BITRANGE*", kBitRange},
    {"*", "*", "METHOD-METADATA", kMethod},
    {"*", "*", "METRIC-ENABLED", kBoolean},
    // Lists and maps: a name's place in its list is the value it names.
    {"*", "*", "STATE-MAP", kStateMap},
    {"PMT-DGFX-PKG-CSTATE-STATUS", "*", "CSTATES-LIST", kStateList},
    {"PMT-DGFX-PKG-CSTATE-STATUS", "*", "*-STATES", kNameList},
    {"HW-IGFX-CSTATE", "*STRING-NAMES", "VALUE", kNameList},
    {"PCH-IP-ACTIVE", "LEVEL-ORDER", "VALUE", kNameList},
    // Bit numbers of 32-bit registers: the IPs' bits of the PMC's enable, disqualifier, status and
    // map registers, and the fields of the Type-C and PCH registers.
    // The SLP_S0 enablers and disqualifiers test their bit number modulo 32.
    {"SLPS0-CONFIG", "ENABLE-*", "*", kBitModulo32},
    {"SLPS0-CONFIG", "DISQUALIFIERS-*", "*", kBitModulo32},
    {"S0IX-SUBS-STATUS", "STS*-MAP", "*", kBit32},
    {"PCH-IP-STATUS", "MAP-REG*", "*", kBit32},
    {"PCH-SLPS0-DBG", "DBG*", "REG:OFFSET", kNumber},
    {"PCH-SLPS0-DBG", "WAKE*", "REG:OFFSET", kNumber},
    {"PCH-SLPS0-DBG", "DBG*", "*", kBit32},
    {"PCH-SLPS0-DBG", "WAKE*", "*", kBit32},
    {"TCSS-*", "*-IP-MAP", "*", kBit32},
    {"TCSS-*", "*", "*STARTBIT", kBit32},
    {"TCSS-*", "*", "STARTING-BIT", kBit32},
    {"LAT-LIM-RES", "*", "STARTING-BIT", kBit32},
    {"PCH-IP-ACTIVE", "*", "STARTING-BIT", kBit32},
    {"PCIE-LPM", "DRCRM1-PORT", "*", kBit32},
    {"PCIE-LPM", "*", "BIT-SHIFT", kBit32},
    {"PCIE-LPM", "*", "*-START-BIT", kBit32},
    {"NC-DSTATE", "PWRGT-DEVBIT*", "VALUE", kBit32},
    {"NC-DSTATE", "*SHIFT", "VALUE", kBit32},
    {"HW-IGFX-CSTATE", "GPUFREQ-BIT-SHIFT", "VALUE", kBit32},
    {"HW-IGFX-CSTATE", "RANGE-OFFSET-BIT", "VALUE", kBit32},
    // Bit numbers of 64-bit values.
    {"*", "REASON-MAP", "*", kBit},
    {"*", "*", "*STARTING-BIT", kBit},
    {"*", "*", "*STARTBIT", kBit},
    {"*", "*", "*-BIT", kBit},
    {"*", "*", "*-LSB", kBit},
    {"*", "*", "*-MSB", kBit},
    {"*", "*", "MASK-LOW", kBit},
    {"*", "*", "MASK-HIGH", kBit},
    {"*", "*", "*BITMASK-LOW", kBit},
    {"*", "*", "*BITMASK-HIGH", kBit},
    {"*", "*-STARTING-BIT", "VALUE", kBit},
    {"*", "*-START-BIT", "VALUE", kBit},
    {"*", "*-CTRL-BIT", "VALUE", kBit},
    {"*", "*-BIT", "VALUE", kBit},
    {"*", "BIT-SHIFT-*", "VALUE", kBit},
    {"*", "*-MASK-LOW", "VALUE", kBit},
    {"*", "*-MASK-HIGH", "VALUE", kBit},
    // Whole numbers: addresses, offsets, masks, register values, codes and PCI locations.
    {"*", "*", "*OFFSET", kNumber},
    {"*", "*", "*ADDRESS", kNumber},
    {"*", "*", "*ADDRESS-MASK", kMask},
    {"*", "*", "*MASK", kMask},
    {"*", "*", "REG-BAR", kNumber},
    {"*", "*", "IOM-PORTID-*", kNumber},
    {"*", "*", "MSG-ID", kNumber},
    {"*", "*", "INITVAL", kNumber},
    {"*", "*", "COUNTER", kNumber},
    {"*", "*", "OVERWRITE", kNumber},
    {"*", "*", "ER-POLICY", kNumber},
    {"*", "*", "BUS", kNumber},
    {"*", "*", "DEVICE", kNumber},
    {"*", "*", "FUNCTION", kNumber},
    {"*", "*", "*-BUS", kNumber},
    {"*", "*", "*-DEV", kNumber},
    {"*", "*", "*-FUNC", kNumber},
    {"*", "*", "MAX-CLKREQ", kNumber},
    {"*", "*", ":SUBSTATE-ATTRIBUTE:*", kNumber},
    {"*", "*", "PSONOFFSET", kNumber},
    {"*", "*-MASK", "VALUE", kMask},
    {"*", "*MASK-*", "VALUE", kMask},
    {"*", "*-OFFSET", "VALUE", kNumber},
    {"*", "*-OFFSET-*", "VALUE", kNumber},
    {"*", "MMIO-*", "VALUE", kNumber},
    {"*", "COUNTER-*", "VALUE", kNumber},
    {"*", "*-STATUS", "VALUE", kNumber},
    {"*", "DPLL*-CFGCR*", "VALUE", kNumber},
    {"*", "SCU-*-CMD", "VALUE", kNumber},
    {"*", "CTL-DEV", "*", kNumber},
    {"CONNECTED-STANDBY", "*-MAPPING", "*", kNumber},
    {"*", "*-MAP", "*", kNumber},
    {"*", "MAP-*", "*", kNumber},
    {"TCSS-*", "IOM-PORT-STATUS", "*", kNumber},
    {"TCSS-*", "PCH-REQ-FIFO-LAST-ENTRY", "*", kNumber},
    {"TCSS-*", "IOM-FW-*", "*", kNumber},
    {"TCSS-*", "IMR-*", "*", kNumber},
    {"TCSS-*", "INTERRUPT-*", "*", kNumber},
    {"TCSS-*", "IOM-PM-STATUS", "*", kNumber},
};

// Whether the text matches the pattern, '*' standing for any text.
bool matchesConfigPattern(const char* pattern, const char* text) {
    // The pattern has to cover the whole text, so its end matches only the end of the text. "BITS"
    // matches "BITS" but not "BITS-LOW".
    if (*pattern == '\0') {
        return *text == '\0';
    }
    // The rest of the pattern is tried at every position of the text, starting with the current
    // one, so '*' may also stand for nothing: "*MASK" matches "MASK" as well as "FREQ-MASK", while
    // "*-MASK" needs the dash.
    if (*pattern == '*') {
        for (const char* at = text;; ++at) {
            if (matchesConfigPattern(pattern + 1, at)) {
                return true;
            }
            // The end of the text is tested after the attempt to match there, not before. A
            // pattern that ends in '*', such as "TABLE:*", matches only at that last position and
            // would never match if the two steps were swapped.
            if (*at == '\0') {
                return false;
            }
        }
    }
    // When the text has ended but the pattern has not, the characters differ and && stops, so the
    // recursion never steps past the terminating zero.
    return *pattern == *text && matchesConfigPattern(pattern + 1, text + 1);
}

// The widest field a plug-in reads from a bit range that two keys of its prefix give; 64 bits
// where the table does not say.
struct RangeWidth {
    // This is a pattern for matchesConfigPattern, like the prefixes of the kind table, and the
    // first matching entry gives the width.
    const char* prefix;
    unsigned bits;
};
const RangeWidth kRangeWidths[] = {
    {"PKG-PWR", config_limits::kPackagePowerFieldBits},  // the power limits and the power unit
};

unsigned widestRangeOf(const std::string& constantKey) {
    // The constant's key carries no platform, so everything before its first '_' is the feature's
    // prefix. A key without '_' is taken whole, because substr clips a length of npos.
    const std::string prefix = constantKey.substr(0, constantKey.find('_'));
    for (const RangeWidth& entry : kRangeWidths) {
        if (matchesConfigPattern(entry.prefix, prefix.c_str())) {
            return entry.bits;
        }
    }
    return 64;
}

// The key of the high bit of the range whose low bit the key gives ("..._PKG-LSB" gives
// "..._PKG-MSB", "..._PL1-LIMIT-MASK-LOW_VALUE" gives "..._PL1-LIMIT-MASK-HIGH_VALUE"); empty
// when the key gives no low bit.
std::string rangeHighKeyOf(const std::string& lowKey) {
    // "MASK-LOW" also finds keys that end in "BITMASK-LOW", whose partner then ends in
    // "BITMASK-HIGH".
    static const std::pair<const char*, const char*> kEnds[] = {{"-LSB", "-MSB"}, {"MASK-LOW", "MASK-HIGH"}};
    for (const auto& [low, high] : kEnds) {
        // The last occurrence counts, and it must end the key or be followed by "_VALUE" alone.
        // "X_PKG-LSB" gives "X_PKG-MSB", but "X_PKG-LSB-COPY" gives nothing from this pair and the
        // loop goes on to the next one.
        const std::size_t at = lowKey.rfind(low);
        if (at == std::string::npos) {
            continue;
        }
        const std::size_t after = at + std::strlen(low);
        if (after == lowKey.size() || lowKey.compare(after, std::string::npos, "_VALUE") == 0) {
            return lowKey.substr(0, at) + high + lowKey.substr(after);
        }
    }
    return std::string();
}

// Checks the bit ranges that pairs of the constants give; false after an ERROR line for the
// first that is no range its plug-in can read.
bool checkFeatureRanges(const std::string& subject, const std::vector<FeatureConstant>& constants, const char* tail) {
    for (const FeatureConstant& low : constants) {
        const std::string highKey = rangeHighKeyOf(low.key);
        if (highKey.empty()) {
            continue;
        }
        // The partner is searched for among all constants, so the order in which they were given
        // does not matter. A low bit whose partner is absent passes without a message.
        for (const FeatureConstant& high : constants) {
            unsigned lowBit = 0;
            unsigned highBit = 0;
            std::string why;
            // Both ends have to belong to the same platform, so a low bit of one is never paired
            // with a high bit of another. A pair whose values are not both bit numbers from 0 to
            // 63 is skipped without a message; both callers run the check by kind first.
            if (high.key != highKey || high.platform != low.platform || !readConfigBit(low.value, 64, lowBit, why) ||
                !readConfigBit(high.value, 64, highBit, why)) {
                continue;
            }
            const unsigned widest = widestRangeOf(low.key);
            // This test has to come before the width is worked out, because the subtraction is
            // unsigned and would wrap when the high bit is the lower one.
            if (highBit < lowBit) {
                PW_ERROR("ERROR: %s%s=%s is below %s=%s: the high bit of a bit range must not be below its low "
                         "bit; %s.\n",
                         subject.c_str(), configConstantLineKey(high).c_str(), high.value.c_str(),
                         configConstantLineKey(low).c_str(), low.value.c_str(), tail);
                return false;
            }
            // Both ends belong to the field, hence the + 1: bits 14 and 0 give 15 bits, and equal
            // bits give a field of one bit. As both numbers are at most 63, the width is at most
            // 64.
            if (highBit - lowBit + 1 > widest) {
                PW_ERROR("ERROR: %s%s=%s with %s=%s gives a field of %u bits: it must be 1 to %u bits wide; %s.\n",
                         subject.c_str(), configConstantLineKey(high).c_str(), high.value.c_str(),
                         configConstantLineKey(low).c_str(), low.value.c_str(), highBit - lowBit + 1, widest, tail);
                return false;
            }
        }
    }
    return true;
}

// The parts of a value separated by the character, blanks around each removed.
std::vector<std::string> configValueParts(const std::string& text, char separator) {
    // Empty parts are kept, so the result always has one part more than there are separators:
    // "a,,b" gives three, "a," gives two and an empty text gives one empty part. Callers rely on
    // this to count places and to tell a missing part from an empty one.
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        // On the last part end is npos and end - start is a very large number, which substr clips
        // to what is left of the text.
        parts.push_back(trimmedConfigValue(text.substr(start, end - start)));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// A constant's key part after its prefix and tag ("IP-COUNTS" of "HW-IGFX-CSTATE_IP-COUNTS_VALUE"
// is its tag): the tag and the key.
std::pair<std::string, std::string> tagAndKeyOf(const std::string& constantKey) {
    // A key with fewer than two '_' gives two empty strings, which equal none of the tags that the
    // checks below compare with.
    ConstantKeyParts parts = constantKeyParts(constantKey);
    return {std::move(parts.tag), std::move(parts.key)};
}

// A count of a feature's and the list of names it counts: the plug-in names each counted item by
// its place in the list, every comma-separated place counting.
struct CountedNames {
    // The prefix and both tags are compared as they stand, without '*'. A rule therefore serves
    // exactly one feature prefix.
    const char* prefix;
    const char* countTag;
    const char* namesTag;
};
const CountedNames kCountedNames[] = {
    {"HW-IGFX-CSTATE", "IP-COUNTS", "IP-STRING-NAMES"},
    {"HW-IGFX-CSTATE", "CSTATE-COUNTS", "STRING-NAMES"},
};

bool checkCountedNames(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    for (const CountedNames& rule : kCountedNames) {
        // Each count is compared with each list of the same prefix and platform. A count without a
        // list, or a list without a count, passes, since this check is only about the two
        // agreeing.
        for (const FeatureConstant& count : constants) {
            const std::string prefix = count.key.substr(0, count.key.find('_'));
            if (prefix != rule.prefix || tagAndKeyOf(count.key).first != rule.countTag) {
                continue;
            }
            for (const FeatureConstant& names : constants) {
                uint64_t counted = 0;
                std::string why;
                // A count that cannot be read as a whole number is skipped, not reported;
                // checkFeatureConstants has already put every value through the check by kind.
                if (names.platform != count.platform || names.key.substr(0, names.key.find('_')) != rule.prefix ||
                    tagAndKeyOf(names.key).first != rule.namesTag ||
                    !readConfigWholeNumber(count.value, UINT64_MAX, counted, why)) {
                    continue;
                }
                // Every comma makes a place here, even the last one: "RC0,RC6," has three places,
                // although readConfigNameList reads two names from it. With a count of 2 that list
                // is refused, and without the final comma it is accepted.
                const std::size_t named = configValueParts(names.value, ',').size();
                if (named != counted) {
                    PW_ERROR("ERROR: %s: %s=%s names %zu but %s=%s counts %llu; the feature is not collected.\n",
                             featureName.c_str(), configConstantLineKey(names).c_str(), names.value.c_str(), named,
                             configConstantLineKey(count).c_str(), count.value.c_str(),
                             static_cast<unsigned long long>(counted));
                    return false;
                }
            }
        }
    }
    return true;
}

// The codes a feature writes into the select fields of a 32-bit register, and the start bits of
// those fields: the Type-C IPs' select codes (TCSS-IP-MAP) into IOM-TELEM-CONFIG-IP<n>, and the
// latency limit's IP codes (CTL-DEV), each with 0x60, into the slots LAT-LIM-CTL-IP<n>. Any code
// may be written into any field, so each (with its fixed bits) must fit the narrowest field, which
// reaches to the next field's start bit (the highest to the register's end); a code that does not
// would spill into the next field and select another IP there.
struct SelectField {
    // The prefix is a pattern, the code's tag is compared whole, and the start tag's part may
    // stand anywhere in a tag, so one row covers the numbered fields, such as IOM-TELEM-CONFIG-IP0
    // and IOM-TELEM-CONFIG-IP1.
    const char* prefix;
    const char* codeTag;
    const char* startTagPart;
    uint64_t fixedBits;  // set with every code
};
const SelectField kSelectFields[] = {
    {"TCSS-*", "TCSS-IP-MAP", "IOM-TELEM-CONFIG-IP", 0},
    {"LAT-LIM-RES", "CTL-DEV", "LAT-LIM-CTL-IP", 0x60},
};

// Works in three passes: it collects the start bits of the fields, finds the narrowest field
// between them, and then tests each code against that width. With starts at 0, 8, 16 and 24 every
// field is 8 bits wide, so the code 0xFF passes and 0x100 is refused. It returns false after the
// ERROR line for the first code that does not fit.
bool checkSelectCodesOf(const SelectField& field, const std::string& featureName,
                        const std::vector<FeatureConstant>& constants) {
    // The pointers lead into the caller's vector, which is not changed while this function runs.
    std::vector<const FeatureConstant*> starts;
    for (const FeatureConstant& constant : constants) {
        const auto [tag, key] = tagAndKeyOf(constant.key);
        unsigned bit = 0;
        std::string why;
        // Only start bits that read as 0 to 31 are collected, which is why the passes below can
        // read them again without looking at the result.
        if (matchesConfigPattern(field.prefix, constant.key.substr(0, constant.key.find('_')).c_str()) &&
            tag.find(field.startTagPart) != std::string::npos && key == "STARTING-BIT" &&
            readConfigBit(constant.value, 32, bit, why)) {
            starts.push_back(&constant);
        }
    }
    // The narrowest field, the lowest of equal ones, whatever the order of the keys.
    unsigned narrowest = 32;
    // Starting at 32, one past the last bit, lets a single field that starts at bit 0 be recorded:
    // its width of 32 is not below the initial width, but equal to it with a lower start bit.
    // narrowestStart therefore stays null only when there is no readable start bit at all.
    unsigned narrowestBit = 32;
    const FeatureConstant* narrowestStart = nullptr;
    for (const FeatureConstant* start : starts) {
        unsigned bit = 0;
        std::string why;
        readConfigBit(start->value, 32, bit, why);
        unsigned end = 32;
        for (const FeatureConstant* other : starts) {
            unsigned otherBit = 0;
            readConfigBit(other->value, 32, otherBit, why);
            // The field ends at the lowest start bit above its own, or at 32 when there is none.
            // The strict comparison passes over the field itself and any other that starts at the
            // same bit, so a width is never 0.
            end = otherBit > bit && otherBit < end ? otherBit : end;
        }
        if (end - bit < narrowest || (end - bit == narrowest && bit < narrowestBit)) {
            narrowest = end - bit;
            narrowestBit = bit;
            narrowestStart = start;
        }
    }
    for (const FeatureConstant& constant : constants) {
        uint64_t code = 0;
        std::string why;
        // The code is joined with the fixed bits before the shift, because both are written into
        // the same field. Whatever is left after shifting by the width would lie outside it. With
        // 0x60, which takes 7 bits by itself, a field of 6 bits refuses every code, even 0. The
        // width is 1 to 32, so the shift of a 64-bit number is always defined.
        if (!matchesConfigPattern(field.prefix, constant.key.substr(0, constant.key.find('_')).c_str()) ||
            tagAndKeyOf(constant.key).first != field.codeTag ||
            !readConfigWholeNumber(constant.value, UINT64_MAX, code, why) || ((code | field.fixedBits) >> narrowest) == 0) {
            continue;
        }
        // Without a start bit the width is still 32, so only a code that exceeds the register
        // itself arrives here, and there is no field the message could name.
        if (narrowestStart == nullptr) {
            PW_ERROR("ERROR: %s: %s=%s is a select code past the 32 bits of its register; the feature is not "
                     "collected.\n",
                     featureName.c_str(), configConstantLineKey(constant).c_str(), constant.value.c_str());
        } else if (field.fixedBits != 0) {
            PW_ERROR("ERROR: %s: %s=%s is a select code that, with the bits 0x%llx set beside it, is wider than the "
                     "%u-bit select field that %s=%s starts; the feature is not collected.\n",
                     featureName.c_str(), configConstantLineKey(constant).c_str(), constant.value.c_str(),
                     static_cast<unsigned long long>(field.fixedBits), narrowest,
                     configConstantLineKey(*narrowestStart).c_str(), narrowestStart->value.c_str());
        } else {
            // Without fixed bits the limit on the code is simply a power of two and can be
            // printed: a field of 8 bits gives "below 256".
            PW_ERROR("ERROR: %s: %s=%s is a select code wider than the %u-bit select field that %s=%s starts: it "
                     "must be below %llu; the feature is not collected.\n",
                     featureName.c_str(), configConstantLineKey(constant).c_str(), constant.value.c_str(), narrowest,
                     configConstantLineKey(*narrowestStart).c_str(), narrowestStart->value.c_str(),
                     static_cast<unsigned long long>(uint64_t{1} << narrowest));
        }
        return false;
    }
    return true;
}

bool checkSelectCodes(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    for (const SelectField& field : kSelectFields) {
        if (!checkSelectCodesOf(field, featureName, constants)) {
            return false;
        }
    }
    return true;
}

// What a plug-in reads from its register operations' names: the part each name must hold.
struct OperationNamePart {
    // The prefix is compared whole, while the part only has to occur somewhere in the operation's
    // own name.
    const char* prefix;
    const char* part;
    // Words for the error message, read after "names".
    const char* meaning;
};
const OperationNamePart kOperationNameParts[] = {
    {"PCH-IVR-STATE", "IVR", "an IVR state"},
};

// A number of an MWAIT hint's mask: hexadecimal after "0x", or when any character is not a
// decimal digit; decimal otherwise.
bool readMwaitNumber(const std::string& text, bool bareHex, uint32_t& value, std::string& why) {
    // The flag bareHex is set for the mask alone. With it "F0" is read as 240, but "10" holds
    // decimal digits only and is 10, while "0x10" is 16. Without it a letter that no "0x"
    // announces is refused.
    const std::string written = trimmedConfigValue(text);
    const bool prefixed = written.size() >= 2 && written[0] == '0' && (written[1] == 'x' || written[1] == 'X');
    const bool hex = prefixed || (bareHex && written.find_first_not_of("0123456789") != std::string::npos);
    // readConfigWholeNumber understands the "0x" prefix itself, so both decimal and prefixed texts
    // can go to it unchanged. An empty text also takes this path, as it holds no character that is
    // not a digit, and is reported as empty.
    if (!hex || prefixed) {
        uint64_t number = 0;
        if (!readConfigWholeNumber(written, INT32_MAX, number, why)) {
            return false;
        }
        value = static_cast<uint32_t>(number);
        return true;
    }
    uint64_t number = 0;
    // The prefix is added so that the shared reader takes the digits as hexadecimal. The maximum
    // of INT32_MAX holds on both paths, so the casts to 32 bits lose nothing.
    if (!readConfigWholeNumber("0x" + written, INT32_MAX, number, why)) {
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// C-states inferred per level: CC (core), MC (module), PC (package) or DC (die) and the state
// number, separated by commas, at most one per level (a level's inferred state is the time its
// counters leave; two would share it).
bool readConfigInferredStates(const std::string& text, std::string& why) {
    std::vector<std::string> names;
    // The list reader trims each name, refuses empty ones and allows one comma at the end, so the
    // names below have at least one character.
    if (!readConfigNameList(text, names, why)) {
        return false;
    }
    std::vector<std::string> levels;
    for (const std::string& name : names) {
        // substr shortens quietly: a name of one character gives a level of one character, which
        // equals none of the four.
        const std::string level = name.substr(0, 2);
        const std::string number = name.size() > 2 ? name.substr(2) : std::string();
        // The state number in decimal digits, as the C-state table reads it.
        if ((level != "CC" && level != "MC" && level != "PC" && level != "DC") || number.empty() ||
            number.size() > 2 || number.find_first_not_of("0123456789") != std::string::npos) {
            why = "has the state '" + name + "', which is no CC, MC, PC or DC with a state number";
            return false;
        }
        // Only the level is remembered, not the state number, so "CC1,PC0" passes while "CC1,CC6"
        // is refused at its second item.
        if (std::find(levels.begin(), levels.end(), level) != levels.end()) {
            why = "infers two states of the level " + level;
            return false;
        }
        levels.push_back(level);
    }
    return true;
}

// Whether each item of the list is there once; otherwise why says "<what><item> twice".
std::string itemText(const std::string& item) {
    return item;
}
// The overload for numbers lets namedOnce word its message for lists of names and lists of values
// alike.
std::string itemText(uint64_t item) {
    return std::to_string(item);
}
template <typename Item>
bool namedOnce(const std::vector<Item>& items, const char* what, std::string& why) {
    // Each item is compared with those before it, so the message names the first item that repeats
    // an earlier one: of 0, 6, 0 it is the third. The time grows with the square of the length,
    // which is fine for lists typed by hand. An empty list passes.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (std::find(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i), items[i]) !=
            items.begin() + static_cast<std::ptrdiff_t>(i)) {
            why = what + itemText(items[i]) + " twice";
            return false;
        }
    }
    return true;
}

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. configValueKindText spells out the same names for the Method kind and has to change
// together with this list.
const std::vector<std::string>& pchCounterMethods() {
    static const std::vector<std::string> methods = {"DIFF", "INSTANCE", "STATIC", "SLP-S0", "WALLTIME-SLP-S0"};
    return methods;
}

}  // namespace

// Says what a value of the kind has to be, worded to follow "it must be " in checkConstantsByKind.
// A maximum from the kind table is not part of the text; the caller appends it. The ranges named
// here repeat the limits that checkConfigValue and the readers apply, so a change there needs a
// change here.
const char* configValueKindText(ConfigValueKind kind) {
    switch (kind) {
        case ConfigValueKind::Text:
            return "a text";
        case ConfigValueKind::Number:
            return "a whole number of 0 or more";
        case ConfigValueKind::Positive:
            return "a number above 0";
        case ConfigValueKind::Count:
            return "a whole number above 0";
        case ConfigValueKind::Bit:
            return "a bit number from 0 to 63";
        case ConfigValueKind::Bit32:
            return "a bit number from 0 to 31";
        case ConfigValueKind::BitRange:
            return "a bit range msb:lsb within bits 63 to 0";
        case ConfigValueKind::QFormat:
            return "a format UX.Y or SX.Y of 1 to 64 bits";
        case ConfigValueKind::Boolean:
            return "TRUE or FALSE";
        case ConfigValueKind::Method:
            return "DIFF, INSTANCE, STATIC, SLP-S0 or WALLTIME-SLP-S0";
        case ConfigValueKind::BitModulo32:
            return "a bit number from 0 to 4294967295, counted modulo 32";
        case ConfigValueKind::StateMap:
            return "value-name items <value>-<name> separated by commas, each value once, such as 0-RC0,6-RC6";
        case ConfigValueKind::NameList:
            return "names separated by commas, each once, such as C0,C2,C6";
        case ConfigValueKind::StateList:
            return "two or more names separated by commas, each once, such as Pkg,Gt";
        case ConfigValueKind::NumberList16:
            return "whole numbers from 0 to 65535 separated by commas, each once, such as 0,1,3,7";
        case ConfigValueKind::MwaitHint:
            return "<mask>:<C-state> or <mask>:<C-state>:<name>, such as 0xF0:6 or 0xF0:1:C1E";
        case ConfigValueKind::DeviceAddress:
            return "a device address <bus>:<device>:<function> (bus 0 to 255, device 0 to 31, function 0 to 7)";
        case ConfigValueKind::CounterField:
            return "an offset, optionally followed by :<msb>:<lsb> within bits 31 to 0, such as 0x10 or 0x10:15:8";
        case ConfigValueKind::CounterBits:
            return "a bit range msb:lsb of 32 or 64 bits within bits 63 to 0";
        case ConfigValueKind::Mask:
            return "a mask of at least one bit, a whole number above 0";
        case ConfigValueKind::AccessSize:
            return "an access size of 1, 2, 4 or 8 bytes";
        case ConfigValueKind::InferredStates:
            return "C-states separated by commas, each CC, MC, PC or DC and a state number, at most one per level, "
                   "such as CC1,PC0";
        case ConfigValueKind::TscScale:
            return "@TSC or a number above 0";
        case ConfigValueKind::Base:
            return "a base address, neither 0 nor all ones";
    }
    // Reached only by a value that is no enumerator. Without a default label a compiler can warn
    // when a new kind has no text.
    return "a text";
}

// Reads a decimal number, or a hexadecimal one after "0x" or "0X". A leading zero does not mean
// octal, so "010" is 10. The maximum itself is still allowed.
bool readConfigWholeNumber(const std::string& text, uint64_t max, uint64_t& value, std::string& why) {
    std::string digits;
    if (!unsignedText(text, digits, why)) {
        return false;
    }
    const bool hex = digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    // std::from_chars does not accept the "0x" prefix, so it has to be stepped over here.
    const char* first = digits.data() + (hex ? 2 : 0);
    const char* last = digits.data() + digits.size();
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number, hex ? 16 : 10);
    // Nothing was read, which covers both words and a bare "0x" with no digits after it.
    if (end == first) {
        why = "is not a number";
        return false;
    }
    // Tested before the range, since a text with something behind its digits is no number however
    // large. "1.5" and "1,5" are called not whole, while "0x1G" is reported with its trailing 'G'.
    if (end != last) {
        why = !hex && (*end == '.' || *end == ',') ? "is not a whole number" : trailingJunk(std::string(end, last));
        return false;
    }
    // The error code has to be looked at as well as the number: for a text past 64 bits from_chars
    // consumes all the digits but leaves number at 0, which would otherwise be accepted as 0.
    if (error == std::errc::result_out_of_range || number > max) {
        why = "is out of range (at most " + std::to_string(max) + ")";
        return false;
    }
    value = number;
    return true;
}

// Reads a number that may have a fraction. strtod also takes exponents and hexadecimal, so "1e3"
// is 1000 and "0x10" is 16.
bool readConfigPositive(const std::string& text, double& value, std::string& why) {
    std::string digits;
    if (!unsignedText(text, digits, why)) {
        return false;
    }
    const char* begin = digits.c_str();
    char* end = nullptr;
    const double number = std::strtod(begin, &end);
    // strtod reads words ("inf", "nan") that no configuration writes as a number.
    if (end == begin || std::isalpha(static_cast<unsigned char>(*begin)) != 0) {
        why = "is not a number";
        return false;
    }
    // strtod stops at the first character it cannot use. For "1,5" that is the comma, and
    // accepting what was read so far would silently turn the value into 1.
    if (*end != '\0') {
        why = *end == ',' ? "is not a number (a decimal comma; write a point)" : trailingJunk(end);
        return false;
    }
    // A number too large for a double, such as "1e999", comes back from strtod as infinity.
    if (!std::isfinite(number)) {
        why = "is out of range";
        return false;
    }
    // Negative texts were refused by their sign, so what fails here is 0 itself or a number so
    // small that strtod returned 0.
    if (!(number > 0.0)) {
        why = "is 0";
        return false;
    }
    value = number;
    return true;
}

// The width is the number of bits in the register, so the highest bit accepted is width - 1: 31
// for a width of 32. The number is read without a limit of its own, so that 32 is reported as past
// the register and not as out of a numeric range.
bool readConfigBit(const std::string& text, unsigned width, unsigned& bit, std::string& why) {
    uint64_t number = 0;
    if (!readConfigWholeNumber(text, UINT64_MAX, number, why)) {
        return false;
    }
    if (number >= width) {
        why = "is past the register";
        return false;
    }
    bit = static_cast<unsigned>(number);
    return true;
}

bool readConfigBitRange(const std::string& text, unsigned width, unsigned& msb, unsigned& lsb, std::string& why) {
    const std::size_t colon = text.find(':');
    unsigned high = 0;
    unsigned low = 0;
    // A single number is a range of one bit: "5" sets both ends to 5. A caller that needs both
    // ends written out has to look for the colon itself, as readConfigCounterField does.
    if (colon == std::string::npos) {
        if (!readConfigBit(text, width, high, why)) {
            return false;
        }
        msb = lsb = high;
        return true;
    }
    // The text is split at its first colon only. In "15:8:0" the second part is "8:0", which is no
    // bit number, so the range is refused.
    if (!readConfigBit(text.substr(0, colon), width, high, why) ||
        !readConfigBit(text.substr(colon + 1), width, low, why)) {
        why = "is not a bit range msb:lsb: its bit " + why.substr(0, why.find(':'));
        return false;
    }
    // Equal ends are allowed and give one bit. "7:0" is a range of 8 bits, while "0:7" is refused
    // and not turned round.
    if (high < low) {
        why = "is not a bit range msb:lsb: its msb is below its lsb";
        return false;
    }
    msb = high;
    lsb = low;
    return true;
}

bool readConfigQFormat(const std::string& text, pv_qformat& format, std::string& why) {
    const std::string written = trimmedConfigValue(text);
    const std::size_t point = written.find('.');
    // Only the capital letters are accepted. As the first character is then a letter, the point is
    // at 1 or later and the length point - 1 below cannot wrap.
    if (written.empty() || (written[0] != 'U' && written[0] != 'S') || point == std::string::npos) {
        why = "is not a format UX.Y or SX.Y";
        return false;
    }
    uint64_t integerBits = 0;
    uint64_t fractionBits = 0;
    std::string part;
    // For "U8.8" the point is at 2, so both parts read as 8. Both parts have to be written: "U.8"
    // and "U8." are refused. The readers' own reasons go into part and are dropped, because the
    // whole format is reported instead.
    if (!readConfigWholeNumber(written.substr(1, point - 1), 64, integerBits, part) ||
        !readConfigWholeNumber(written.substr(point + 1), 64, fractionBits, part)) {
        why = "is not a format UX.Y or SX.Y";
        return false;
    }
    // Each part is at most 64, so the sum cannot overflow. "U0.0" is refused for having no bits
    // and "U64.1" for having 65, while "U32.32" just fits. The letter S adds nothing to the sum.
    if (integerBits + fractionBits == 0 || integerBits + fractionBits > 64) {
        why = "is a format of " + std::to_string(integerBits + fractionBits) + " bits";
        return false;
    }
    format.sign = written[0];
    format.integerBits = static_cast<uint8_t>(integerBits);
    format.fractionBits = static_cast<uint8_t>(fractionBits);
    return true;
}

bool readConfigChoice(const std::string& text, const std::vector<std::string>& names, std::string& why) {
    const std::string written = trimmedConfigValue(text);
    // The comparison is exact apart from blanks at the ends, so "true" is not "TRUE".
    for (const std::string& name : names) {
        if (written == name) {
            return true;
        }
    }
    why = "is none of";
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator depends on the place: a space before the first name, " or " before the
        // last and a comma between the others. TRUE and FALSE give "is none of TRUE or FALSE".
        why += (i == 0 ? " " : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return false;
}

bool readConfigNameList(const std::string& text, std::vector<std::string>& names, std::string& why) {
    // The names are gathered in a local list and moved out at the end, so a refused text leaves
    // the caller's list as it was.
    std::vector<std::string> read;
    const std::string written = trimmedConfigValue(text);
    if (written.empty()) {
        why = "is empty";
        return false;
    }
    for (std::size_t start = 0;;) {
        const std::size_t comma = written.find(',', start);
        const std::string name = trimmedConfigValue(written.substr(start, comma - start));
        // A comma that ends the list names nothing more; an empty name before another would
        // move every later name to another value.
        if (name.empty() && comma == std::string::npos && !read.empty()) {
            break;
        }
        // Places are counted from 1 in the message. A lone "," arrives here as well: nothing has
        // been read yet, so its empty first name is at place 1. In "C0,,C6" it is place 2.
        if (name.empty()) {
            why = "has an empty name at place " + std::to_string(read.size() + 1);
            return false;
        }
        read.push_back(name);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    names = std::move(read);
    return true;
}

bool readConfigStateMap(const std::string& text, std::vector<std::pair<uint32_t, std::string>>& items,
                        std::string& why) {
    std::vector<std::string> written;
    if (!readConfigNameList(text, written, why)) {
        // The list reader speaks of names, but here each part is an item with a value and a name,
        // so that one reason is reworded. The others are passed on as they are.
        why = why.find("empty name") != std::string::npos ? "has an empty item" : why;
        return false;
    }
    std::vector<std::pair<uint32_t, std::string>> read;
    for (const std::string& item : written) {
        const std::size_t dash = item.find('-');
        // Exactly one dash is allowed, with text on both sides of it. "6-RC6" gives 6 and "RC6";
        // "-RC6", "6-" and "6-RC6-X" are refused, so a name in a state map cannot contain a dash.
        if (dash == std::string::npos || dash == 0 || dash + 1 == item.size() || item.find('-', dash + 1) != std::string::npos) {
            why = "has the item '" + item + "', which is no <value>-<name>";
            return false;
        }
        uint64_t value = 0;
        std::string valueWhy;
        // The value may be hexadecimal, as in "0x10-RC6", and the maximum makes the cast below
        // exact. Repeated values are not noticed here; checkConfigValue looks for them after this
        // reader has succeeded.
        if (!readConfigWholeNumber(item.substr(0, dash), UINT32_MAX, value, valueWhy)) {
            why = "has the item '" + item + "', whose value " + valueWhy;
            return false;
        }
        read.emplace_back(static_cast<uint32_t>(value), item.substr(dash + 1));
    }
    items = std::move(read);
    return true;
}

bool readConfigMwaitHint(const std::string& text, uint32_t& mask, uint32_t& cState, std::string& why) {
    const std::vector<std::string> parts = configValueParts(text, ':');
    if (parts.size() < 2 || parts.size() > 3) {
        why = "is not <mask>:<C-state> or <mask>:<C-state>:<name>";
        return false;
    }
    std::string partWhy;
    uint32_t readMask = 0;
    uint32_t readState = 0;
    // Only the mask may be hexadecimal without a prefix. "F0:6" is read as mask 240 and C-state 6,
    // but "F0:F" is refused because of its C-state.
    if (!readMwaitNumber(parts[0], true, readMask, partWhy)) {
        why = "has a mask that " + partWhy;
        return false;
    }
    if (!readMwaitNumber(parts[1], false, readState, partWhy)) {
        why = "has a C-state that " + partWhy;
        return false;
    }
    // The name is optional but must not be empty once its colon is written. It is only checked,
    // not returned.
    if (parts.size() == 3 && parts[2].empty()) {
        why = "has an empty C-state name";
        return false;
    }
    mask = readMask;
    cState = readState;
    return true;
}

bool readConfigDeviceAddress(const std::string& text, unsigned& bus, unsigned& device, unsigned& function,
                             std::string& why) {
    const std::vector<std::string> parts = configValueParts(text, ':');
    if (parts.size() != 3) {
        why = "is not a device address <bus>:<device>:<function>";
        return false;
    }
    // The limits follow the PCI address: 8 bits of bus, 5 of device and 3 of function.
    static const struct {
        const char* name;
        uint64_t max;
    } kParts[] = {{"bus", 255}, {"device", 31}, {"function", 7}};
    uint64_t read[3] = {0, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        std::string partWhy;
        // The parts are decimal unless they have "0x" in front, so "0:31:3" is accepted. "0:1f:3"
        // is refused with the reason "has a device that is not a number (trailing 'f')".
        if (!readConfigWholeNumber(parts[i], kParts[i].max, read[i], partWhy)) {
            why = std::string("has a ") + kParts[i].name + " that " + partWhy;
            return false;
        }
    }
    bus = static_cast<unsigned>(read[0]);
    device = static_cast<unsigned>(read[1]);
    function = static_cast<unsigned>(read[2]);
    return true;
}

bool readConfigCounterField(const std::string& text, uint64_t& offset, unsigned& msb, unsigned& lsb,
                            std::string& why) {
    const std::size_t colon = text.find(':');
    uint64_t readOffset = 0;
    // Without a colon substr takes the whole text, so a plain "0x10" is read as an offset.
    if (!readConfigWholeNumber(text.substr(0, colon), UINT32_MAX, readOffset, why)) {
        why = "has an offset that " + why;
        return false;
    }
    // When no bits are given the field is the whole 32-bit word.
    unsigned high = 31;
    unsigned low = 0;
    if (colon != std::string::npos) {
        const std::string bits = text.substr(colon + 1);
        // The second colon is required explicitly, because readConfigBitRange would take "0x10:8"
        // as the single bit 8.
        if (bits.find(':') == std::string::npos || !readConfigBitRange(bits, 32, high, low, why)) {
            why = "has no bits <msb>:<lsb> within 31 to 0 after its offset" +
                  (bits.find(':') == std::string::npos ? std::string() : " (" + why + ")");
            return false;
        }
    }
    offset = readOffset;
    msb = high;
    lsb = low;
    return true;
}

namespace {

// The first entry of the table that matches the constant, or null.
const KindPattern* kindPatternOf(const std::string& prefix, const std::string& tag, const std::string& key) {
    for (const KindPattern& entry : kConfigValueKinds) {
        if (matchesConfigPattern(entry.prefix, prefix.c_str()) && matchesConfigPattern(entry.tag, tag.c_str()) &&
            matchesConfigPattern(entry.key, key.c_str())) {
            // The table is static, so the pointer stays valid for the whole run.
            return &entry;
        }
    }
    return nullptr;
}

const KindPattern* kindPatternOf(const std::string& constantKey) {
    const ConstantKeyParts parts = constantKeyParts(constantKey);
    // A key that could not be split is not looked up at all and counts as unlisted: its value is
    // text without a limit.
    if (parts.prefix.empty() && parts.tag.empty() && parts.key.empty()) {
        return nullptr;
    }
    return kindPatternOf(parts.prefix, parts.tag, parts.key);
}

}  // namespace

// Splits at the first two '_' only, so the last part may hold more of them:
// "OS-CPU-CSTATE_X_MWAIT-HINT_1" gives the key "MWAIT-HINT_1", which the pattern "MWAIT-HINT_*"
// relies on. With fewer than two '_' all three parts are empty. The key must come without its
// platform, or the platform would be taken for the prefix.
ConstantKeyParts constantKeyParts(const std::string& constantKey) {
    const std::size_t first = constantKey.find('_');
    const std::size_t second = first == std::string::npos ? std::string::npos : constantKey.find('_', first + 1);
    if (second == std::string::npos) {
        return {};
    }
    return {constantKey.substr(0, first), constantKey.substr(first + 1, second - first - 1),
            constantKey.substr(second + 1)};
}

ConfigValueKind configValueKindOf(const std::string& prefix, const std::string& tag, const std::string& key) {
    const KindPattern* entry = kindPatternOf(prefix, tag, key);
    // An unlisted key falls back to Text, which checkConfigValue accepts whatever it holds. A
    // constant is therefore checked only once the table has a row for it.
    return entry != nullptr ? entry->kind : ConfigValueKind::Text;
}

ConfigValueKind configValueKindOf(const std::string& constantKey) {
    const KindPattern* entry = kindPatternOf(constantKey);
    return entry != nullptr ? entry->kind : ConfigValueKind::Text;
}

uint64_t configValueMaximumOf(const std::string& prefix, const std::string& tag, const std::string& key) {
    const KindPattern* entry = kindPatternOf(prefix, tag, key);
    // Taken from the same row as the kind, so the two always belong together.
    return entry != nullptr ? entry->max : UINT64_MAX;
}

uint64_t configValueMaximumOf(const std::string& constantKey) {
    const KindPattern* entry = kindPatternOf(constantKey);
    return entry != nullptr ? entry->max : UINT64_MAX;
}

// Checks a text without returning what was read: the locals below only receive the readers'
// outputs. On refusal why holds the reason.
bool checkConfigValue(ConfigValueKind kind, const std::string& value, std::string& why, uint64_t max) {
    uint64_t number = 0;
    double real = 0.0;
    unsigned bit = 0;
    unsigned low = 0;
    pv_qformat format;
    switch (kind) {
        case ConfigValueKind::Text:
            return true;
        case ConfigValueKind::Number:
            return readConfigWholeNumber(value, max, number, why);
        case ConfigValueKind::Positive:
            if (!readConfigPositive(value, real, why)) {
                return false;
            }
            // The limit is tested here because readConfigPositive knows none. UINT64_MAX has to be
            // left out, as it means no limit and not a number to compare with.
            if (max != UINT64_MAX && real > static_cast<double>(max)) {
                why = "is out of range (at most " + std::to_string(max) + ")";
                return false;
            }
            return true;
        case ConfigValueKind::TscScale:
            // The marker is tried first, since the number reader would refuse it. The maximum is
            // not applied to this kind.
            return trimmedConfigValue(value) == "@TSC" || readConfigPositive(value, real, why);
        case ConfigValueKind::Base:
            if (!readConfigWholeNumber(value, max, number, why)) {
                return false;
            }
            // All ones is refused at both widths, 0xFFFFFFFF and its 64-bit form, because the text
            // does not say how wide the register it came from is.
            if (number == 0 || number == UINT32_MAX || number == UINT64_MAX) {
                why = "locates nothing (a base of 0 or all ones)";
                return false;
            }
            return true;
        case ConfigValueKind::Count:
        case ConfigValueKind::Mask:
            if (!readConfigWholeNumber(value, max, number, why)) {
                return false;
            }
            if (number == 0) {
                why = "is 0";
                return false;
            }
            return true;
        case ConfigValueKind::AccessSize:
            // The limit of 8 comes from the kind and not from max. It turns 16 away as out of
            // range, and the next test turns away 0, 3, 5, 6 and 7.
            if (!readConfigWholeNumber(value, 8, number, why)) {
                return false;
            }
            if (number != 1 && number != 2 && number != 4 && number != 8) {
                why = "is no access size";
                return false;
            }
            return true;
        case ConfigValueKind::InferredStates:
            return readConfigInferredStates(value, why);
        case ConfigValueKind::Bit:
            return readConfigBit(value, 64, bit, why);
        case ConfigValueKind::Bit32:
            return readConfigBit(value, 32, bit, why);
        case ConfigValueKind::BitRange:
            return readConfigBitRange(value, 64, bit, low, why);
        case ConfigValueKind::QFormat:
            return readConfigQFormat(value, format, why);
        case ConfigValueKind::Boolean:
            return readConfigChoice(value, {"TRUE", "FALSE"}, why);
        case ConfigValueKind::Method:
            return readConfigChoice(value, pchCounterMethods(), why);
        case ConfigValueKind::BitModulo32:
            // Any 32-bit number passes, unlike Bit32. The value is not reduced here; counted
            // modulo 32, a 35 stands for bit 3.
            return readConfigWholeNumber(value, UINT32_MAX, number, why);
        case ConfigValueKind::StateMap: {
            std::vector<std::pair<uint32_t, std::string>> items;
            if (!readConfigStateMap(value, items, why)) {
                return false;
            }
            // Values are compared as numbers and not as written, so "6-RC6,0x6-C6" is refused for
            // naming 6 twice. Two values may share one name.
            std::vector<uint64_t> codes;
            for (const auto& [code, name] : items) {
                codes.push_back(code);
            }
            return namedOnce(codes, "names the value ", why);
        }
        case ConfigValueKind::NameList: {
            std::vector<std::string> names;
            return readConfigNameList(value, names, why) && namedOnce(names, "names ", why);
        }
        case ConfigValueKind::StateList: {
            std::vector<std::string> names;
            if (!readConfigNameList(value, names, why)) {
                return false;
            }
            // Counted after reading, so a comma at the end does not help: "Pkg," is still one
            // name.
            if (names.size() < 2) {
                why = "names one list";
                return false;
            }
            return namedOnce(names, "names ", why);
        }
        case ConfigValueKind::NumberList16: {
            // Split with configValueParts and not with the name list reader, so a comma at the end
            // is not forgiven: "0,1," has an empty third item and is refused at place 3.
            const std::vector<std::string> items = configValueParts(value, ',');
            std::vector<uint64_t> numbers;
            for (std::size_t i = 0; i < items.size(); ++i) {
                std::string itemWhy;
                if (!readConfigWholeNumber(items[i], UINT16_MAX, number, itemWhy)) {
                    why = "has the item '" + items[i] + "' at place " + std::to_string(i + 1) + ", which " + itemWhy;
                    return false;
                }
                numbers.push_back(number);
            }
            return namedOnce(numbers, "has the item ", why);
        }
        case ConfigValueKind::MwaitHint: {
            uint32_t mask = 0;
            uint32_t cState = 0;
            return readConfigMwaitHint(value, mask, cState, why);
        }
        case ConfigValueKind::DeviceAddress: {
            unsigned bus = 0;
            unsigned device = 0;
            unsigned function = 0;
            return readConfigDeviceAddress(value, bus, device, function, why);
        }
        case ConfigValueKind::CounterField:
            return readConfigCounterField(value, number, bit, low, why);
        case ConfigValueKind::CounterBits:
            if (!readConfigBitRange(value, 64, bit, low, why)) {
                return false;
            }
            // Both ends count: "31:0" and "63:32" give 32 bits and "63:0" gives 64. A single bit
            // number gives 1 and is refused.
            if (bit - low + 1 != 32 && bit - low + 1 != 64) {
                why = "gives a counter of " + std::to_string(bit - low + 1) + " bits";
                return false;
            }
            return true;
    }
    return true;
}

// Rebuilds the key as it stands in a configuration line, so that messages show text the user can
// search for. "HW-IGFX-CSTATE_IP-COUNTS_VALUE" becomes "HW-IGFX-CSTATE_IP-COUNTS_CONSTANT_VALUE",
// with the platform and '_' in front when there is one. A key with fewer than two '_' has no place
// for the word and stays as it is.
std::string configConstantLineKey(const FeatureConstant& constant) {
    const std::size_t first = constant.key.find('_');
    const std::size_t second =
        first == std::string::npos ? std::string::npos : constant.key.find('_', first + 1);
    const std::string key = second == std::string::npos
                                ? constant.key
                                : constant.key.substr(0, second) + "_CONSTANT" + constant.key.substr(second);
    return constant.platform.empty() ? key : constant.platform + "_" + key;
}

// The result says whether the switch could be read, not whether it is on; that goes into enabled,
// which stays unchanged on failure. The refusal is logged here, so a caller must not log it again.
bool readFeatureSwitch(const std::string& constantKey, const std::string& value, bool& enabled) {
    std::string why;
    if (!readConfigChoice(value, {"TRUE", "FALSE"}, why)) {
        PW_ERROR("ERROR: %s=%s %s; the feature is not collected.\n",
                 configConstantLineKey(FeatureConstant{"", constantKey, value}).c_str(), value.c_str(), why.c_str());
        return false;
    }
    // readConfigChoice only confirms that the text is one of the two words, so it has to be
    // trimmed and compared once more to learn which.
    enabled = trimmedConfigValue(value) == "TRUE";
    return true;
}

namespace {

// Checks each constant by its kind: false after one ERROR line "ERROR: <subject><line key>=<value>
// <why>; <tail>" for the first refused.
bool checkConstantsByKind(const std::string& subject, const std::vector<FeatureConstant>& constants,
                          const char* tail) {
    // Stops at the first refused constant, so one call logs at most one ERROR line.
    for (const FeatureConstant& constant : constants) {
        const ConfigValueKind kind = configValueKindOf(constant.key);
        // The switch is read, and said refused, as a run reads it before it names the feature.
        if (constant.key.find("METRIC-ENABLED") != std::string::npos) {
            // Any key that contains METRIC-ENABLED takes this path, and readFeatureSwitch logs its
            // refusal without the subject. A switch set to FALSE is a valid value and passes.
            bool enabled = false;
            if (!readFeatureSwitch(constant.key, constant.value, enabled)) {
                return false;
            }
            continue;
        }
        std::string why;
        const uint64_t max = configValueMaximumOf(constant.key);
        if (!checkConfigValue(kind, constant.value, why, max)) {
            // A name that is none of the kind's says them itself.
            const bool namesListed = kind == ConfigValueKind::Boolean || kind == ConfigValueKind::Method;
            // The limit is added only when there is one and the reason does not state it already.
            // An RTCCLOCK of 0 reads "is 0: it must be a whole number above 0 up to 4294967295",
            // while a value that is too large already says "at most 4294967295".
            const std::string most = max == UINT64_MAX || why.find("at most") != std::string::npos
                                         ? std::string()
                                         : " up to " + std::to_string(max);
            PW_ERROR("ERROR: %s%s=%s %s%s%s%s; %s.\n", subject.c_str(), configConstantLineKey(constant).c_str(),
                     constant.value.c_str(), why.c_str(), namesListed ? "" : ": it must be ",
                     namesListed ? "" : configValueKindText(kind), namesListed ? "" : most.c_str(), tail);
            return false;
        }
    }
    return true;
}

}  // namespace

bool checkFeatureConstants(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    // The order is part of the result. The checks by kind come first because the ones after them
    // skip unreadable values without a word, and && ends at the first refusal, so a later check
    // never sees constants that an earlier one turned down.
    return checkConstantsByKind(featureName + ": ", constants, "the feature is not collected") &&
           checkFeatureRanges(featureName + ": ", constants, "the feature is not collected") && checkCountedNames(featureName, constants) &&
           checkSelectCodes(featureName, constants) && checkFeatureKeySets(featureName, constants);
}

// Only the checks by kind and of bit ranges apply here. The subject is empty because these
// constants belong to no feature, and the tail tells the user that the refusal stops the whole
// collection and not a single feature.
bool checkArchitectureConstants(const std::vector<FeatureConstant>& constants) {
    return checkConstantsByKind("", constants, "the architecture details are refused and nothing is collected") &&
           checkFeatureRanges("", constants, "the architecture details are refused and nothing is collected");
}

// The operation names come without their platform, which is used only in the message. An operation
// whose prefix has no rule in the table passes.
bool checkFeatureOperationNames(const std::string& featureName, const std::string& platform,
                                const std::vector<std::string>& operationNames) {
    for (const std::string& name : operationNames) {
        const std::string prefix = name.substr(0, name.find('_'));
        for (const OperationNamePart& rule : kOperationNameParts) {
            const std::size_t first = name.find('_');
            const std::size_t second = first == std::string::npos ? std::string::npos : name.find('_', first + 1);
            // The own name is what stands between the first and the second '_', or up to the end
            // when there is no second one, as substr clips the length. For "PCH-IVR-STATE_IVR1_X"
            // it is "IVR1", which holds the part and passes. A name without any '_' gives an empty
            // own name, so it is refused if it equals a rule's prefix.
            const std::string own = first == std::string::npos ? std::string() : name.substr(first + 1, second - first - 1);
            if (prefix != rule.prefix || own.find(rule.part) != std::string::npos) {
                continue;
            }
            PW_ERROR("ERROR: %s: %s%s names %s without \"%s\" in its name %s; the feature is not collected.\n",
                     featureName.c_str(), platform.empty() ? "" : (platform + "_").c_str(), name.c_str(), rule.meaning,
                     rule.part, own.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace pwr
