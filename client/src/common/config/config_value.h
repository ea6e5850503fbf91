// The reader of the values a feature's configuration gives its plug-in (the constants of the
// collection configuration, and the architecture details): numbers, offsets, masks, bit numbers
// and bit ranges, Q-formats, scales and clocks, enumerations and booleans, lists and maps read
// element by element, device addresses, MWAIT hints and counter fields. Each value is read as strictly as
// stringToNumber reads a number (the whole text, blanks around it allowed) and checked against
// its own range: no sign where a number cannot be negative, no 0 where the value divides or
// scales, a bit within its register, a known name of an enumeration.
//
// A value's kind follows from its key (a table of key-name patterns, configValueKindOf). A
// feature whose constants hold a value its kind refuses is refused before it is set up, with an
// ERROR line naming the configuration key, the value and why; the other features are collected.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/pmt_helpers.h"

namespace pwr {

enum class ConfigValueKind {
    Text,      // any text: a name, a description, a list, a rule expression
    Number,    // a whole number of 0 or more within 64 bits, decimal or 0x-hexadecimal
    Positive,  // a number above 0 (a fraction and an exponent allowed): a scale, a clock, a unit
    Count,     // a whole number above 0: a count, a size, an interval, a clock in whole MHz
    Bit,       // a bit number of a 64-bit value: 0 to 63
    Bit32,     // a bit number of a 32-bit register: 0 to 31
    BitRange,  // msb:lsb (or one bit number), lsb <= msb <= 63
    QFormat,   // UX.Y or SX.Y, X + Y from 1 to 64
    Boolean,   // TRUE or FALSE
    Method,    // the method of a PCH activity counter: DIFF, INSTANCE, STATIC, SLP-S0, WALLTIME-SLP-S0
    BitModulo32,  // a bit number of a 32-bit register counted modulo 32: 0 to 4294967295 (37 is bit 5)
    StateMap,  // value-name items "<value>-<name>" separated by commas, at least one; values within 32 bits,
               // each value once (a value names one state)
    NameList,  // names separated by commas, at least one, none empty, each once (a name is one row or column)
    StateList,  // names separated by commas, at least two, none empty, each once: one name is no list of states
    NumberList16,  // numbers separated by commas, at least one, each a whole number within 16 bits, each once
    MwaitHint,  // <mask>:<C-state>[:<name>]: the mask hexadecimal (or decimal when all digits), the C-state
                // number decimal or 0x-hexadecimal, both within 31 bits, the name not empty
    DeviceAddress,  // <bus>:<device>:<function> of a PCI device: bus 0-255, device 0-31, function 0-7
    CounterField,   // <offset>[:<msb>:<lsb>]: a register offset and the counter's bits within its 32-bit
                    // register (bits 31 to 0 when not given)
    CounterBits,    // msb:lsb of a counter of 32 or 64 bits, within bits 63 to 0
    Mask,           // a whole number above 0 within 64 bits: a mask of no bits makes every value it selects 0
    AccessSize,     // the bytes of one register access: 1, 2, 4 or 8
    InferredStates,  // C-states inferred per level, separated by commas: CC, MC, PC or DC and the state
                     // number (CC1,PC0), at most one per level
    TscScale,   // "@TSC" (the time-stamp clock's ratio) or a number above 0 (a factor of the default clock)
    Base,       // a base address: a whole number that locates something, neither 0 nor all ones
};

// A few words saying what every value of the kind is ("a bit number from 0 to 63").
const char* configValueKindText(ConfigValueKind kind);

// The typed reads. Each gives false and, in why, the reason in a few words ("is not a number
// (trailing 'x')", "is negative", "is 0; it must be above 0") when the text is not a value of
// its kind; the value is then untouched.
// A whole number: decimal digits, or "0x"/"0X" and hexadecimal digits; at most max.
bool readConfigWholeNumber(const std::string& text, uint64_t max, uint64_t& value, std::string& why);
// A finite number above 0: decimal with an optional fraction (a point) and exponent, or
// hexadecimal after "0x".
bool readConfigPositive(const std::string& text, double& value, std::string& why);
// A bit number below width.
bool readConfigBit(const std::string& text, unsigned width, unsigned& bit, std::string& why);
// msb:lsb with lsb <= msb < width, or one bit number (msb and lsb the same).
bool readConfigBitRange(const std::string& text, unsigned width, unsigned& msb, unsigned& lsb, std::string& why);
// UX.Y or SX.Y: X integer bits and Y fraction bits, X + Y from 1 to 64.
bool readConfigQFormat(const std::string& text, pv_qformat& format, std::string& why);
// One of the names, exactly (case matters).
bool readConfigChoice(const std::string& text, const std::vector<std::string>& names, std::string& why);
// Names separated by commas, in order: at least one, none empty (a name's place is its value);
// a comma after the last name is allowed.
bool readConfigNameList(const std::string& text, std::vector<std::string>& names, std::string& why);
// <mask>:<C-state>[:<name>] of an MWAIT hint.
bool readConfigMwaitHint(const std::string& text, uint32_t& mask, uint32_t& cState, std::string& why);
// <bus>:<device>:<function> of a PCI device.
bool readConfigDeviceAddress(const std::string& text, unsigned& bus, unsigned& device, unsigned& function,
                             std::string& why);
// <offset>[:<msb>:<lsb>]: msb and lsb 31 and 0 when not given.
bool readConfigCounterField(const std::string& text, uint64_t& offset, unsigned& msb, unsigned& lsb,
                            std::string& why);
// Value-name items "<value>-<name>" separated by commas: at least one, each value a whole number
// within 32 bits and each name without a "-".
bool readConfigStateMap(const std::string& text, std::vector<std::pair<uint32_t, std::string>>& items,
                        std::string& why);

// The kind of a constant's value, from the feature's configuration prefix, the constant's tag
// and its key (PMT-CORE-UTIL, SCALE, CORE0-SCALE-FACTOR). A key of kind VALUE or STRING is
// named by its tag. Text for every key the table does not know.
ConfigValueKind configValueKindOf(const std::string& prefix, const std::string& tag, const std::string& key);
// The same for a constant as its plug-in sees it: "<prefix>_<tag>_<key>".
ConfigValueKind configValueKindOf(const std::string& constantKey);

// The most a whole-number value of the constant may be: the width or range of the field or the
// table that its plug-in decodes it into (a 16-bit interval, a 32-bit lane count, the states
// a field names); UINT64_MAX where the kind alone bounds it.
uint64_t configValueMaximumOf(const std::string& prefix, const std::string& tag, const std::string& key);
uint64_t configValueMaximumOf(const std::string& constantKey);

// Whether the value is one of the kind, a whole number at most max; why says why not.
bool checkConfigValue(ConfigValueKind kind, const std::string& value, std::string& why, uint64_t max = UINT64_MAX);

// One constant of a feature's configuration: its platform, its key as the plug-in sees it
// ("<prefix>_<tag>_<key>") and its value.
struct FeatureConstant {
    std::string platform;
    std::string key;
    std::string value;
};

// The key as the configuration file writes it: "<platform>_<prefix>_<tag>_CONSTANT_<key>".
std::string configConstantLineKey(const FeatureConstant& constant);

// The parts of a constant's key "<prefix>_<tag>_<key>" (the key may hold '_'); all empty when the
// key has fewer than two '_'.
struct ConstantKeyParts {
    std::string prefix;
    std::string tag;
    std::string key;
};
ConstantKeyParts constantKeyParts(const std::string& constantKey);

// The switch METRIC-ENABLED of a feature ("<prefix>_<tag>_METRIC-ENABLED"), which decides
// whether the feature is offered at all: true with enabled set for TRUE or FALSE; otherwise
// false after one ERROR line that names the key as the file writes it (without a platform: the
// switch is read before a feature is named):
// "ERROR: <prefix>_<tag>_CONSTANT_METRIC-ENABLED=<value> is none of TRUE or FALSE; the feature is not collected."
bool readFeatureSwitch(const std::string& constantKey, const std::string& value, bool& enabled);

// Checks every constant of a feature by its kind (a switch by readFeatureSwitch), then what two
// of its keys say together: every bit range they give (<X>-LSB and <X>-MSB, <X>MASK-LOW and
// <X>MASK-HIGH), its high bit not below its low bit and its width within what its plug-in reads;
// a count and the list of names it counts (IP-COUNTS and IP-STRING-NAMES); select codes within
// the narrowest select field their start bits leave. True when all hold; otherwise false after
// one ERROR line for the first that does not:
// "ERROR: <feature>: <line key>=<value> <why>; the feature is not collected."
bool checkFeatureConstants(const std::string& featureName, const std::vector<FeatureConstant>& constants);

// The names of a feature's register operations ("<prefix>_<name>_<keyword>", as its plug-in is
// given them), checked against what its plug-in reads from a name (an IVR state's name holds
// "IVR"): true when all hold; otherwise false after one ERROR line naming the first that does not.
bool checkFeatureOperationNames(const std::string& featureName, const std::string& platform,
                                const std::vector<std::string>& operationNames);

// Checks the architecture details' constants (<platform>_ARCH-DETAILS_<tag>_CONSTANT_<key>) by
// their kinds, as checkFeatureConstants does a feature's: false after one ERROR line
// "ERROR: <line key>=<value> <why>; the architecture details are refused and nothing is collected." for the first refused.
bool checkArchitectureConstants(const std::vector<FeatureConstant>& constants);

}  // namespace pwr
