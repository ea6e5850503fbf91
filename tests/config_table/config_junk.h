// The shipped collection configuration's plug-in constants and the junk variants of each
// value's kind: the rows of the configuration value tables. A constant is a line
// <platform>_<prefix>_<tag>_CONSTANT_<key>=<value> of a feature that a plug-in collects (not a
// platform's MODEL statement, not its ARCH-DETAILS, not a rule-driven feature, whose constants
// its rule language reads).
#pragma once
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/config_value.h"
#include "support/test_support.h"

namespace pwr::test {

// One constant line split into its parts. The prefix ends at the second underscore and the tag
// keeps the rest, so A_B_C_D_CONSTANT_K=5 gives platform A, prefix B, tag C_D, key K and value 5.
// lineKey joins the parts back into the text left of the equals sign, which the row tests use to
// pick rows and to name them in failures.
struct ShippedConstant {
    std::size_t line = 0;  // 1-based line of the file
    std::string platform;
    std::string prefix;
    std::string tag;
    std::string key;
    std::string value;
    ConfigValueKind kind = ConfigValueKind::Text;
    // UINT64_MAX stands for a key without a maximum of its own; junkVariants then adds no variant
    // past the field.
    uint64_t max = UINT64_MAX;  // the most a whole number of the key may be

    // "<platform>_<prefix>_<tag>_CONSTANT_<key>", as the file writes it.
    std::string lineKey() const { return platform + "_" + prefix + "_" + tag + "_CONSTANT_" + key; }
};

inline std::string shippedConfigPath() {
    return sourceDir() + "/data/configs/PavritConfig.txt";
}

inline std::vector<std::string> shippedConfigLines() {
    std::vector<std::string> lines;
    // A file that cannot be opened gives an empty list and no error, and shippedConstants is then
    // empty too.
    std::ifstream in(shippedConfigPath());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every plug-in constant of the shipped configuration, in file order.
inline std::vector<ShippedConstant> shippedConstants() {
    // The lines are read twice: the prefixes of rule-driven features must all be known before any
    // constant is judged, since a capability line may come after the constants of its prefix.
    const std::vector<std::string> lines = shippedConfigLines();
    // A prefix with capability statements is a rule-driven feature of the configuration.
    std::set<std::string> rulePrefixes;
    for (const std::string& line : lines) {
        const std::size_t capability = line.find("_CAPABILITY_");
        const std::size_t first = line.find('_');
        // The first underscore has to come before the marker, or there is no prefix between
        // platform and marker to take.
        if (line.empty() || line[0] == '#' || capability == std::string::npos || first >= capability) {
            continue;
        }
        // For P_CSTATE_CAPABILITY_X the underscores are at 1 and 8, so 6 characters from position
        // 2 give CSTATE. The platform is dropped, so a prefix that is rule-driven on one platform
        // is left out for all of them.
        rulePrefixes.insert(line.substr(first + 1, capability - first - 1));
    }
    std::vector<ShippedConstant> constants;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::size_t marker = line.find("_CONSTANT_");
        const std::size_t equals = line.find('=');
        // An equals sign before the marker means that the marker text is part of the value, not of
        // the key.
        if (line.empty() || line[0] == '#' || marker == std::string::npos || equals == std::string::npos ||
            equals < marker) {
            continue;
        }
        ShippedConstant constant;
        constant.line = i + 1;
        const std::string head = line.substr(0, marker);
        const std::size_t first = head.find('_');
        const std::size_t second = head.find('_', first + 1);
        // Without a first underscore, first + 1 wraps to 0 and the second search finds nothing
        // either, so this one check covers both cases before the positions are used.
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        constant.platform = head.substr(0, first);
        constant.prefix = head.substr(first + 1, second - first - 1);
        constant.tag = head.substr(second + 1);
        // 10 is the length of _CONSTANT_. The value starts after the first equals sign, so further
        // ones stay in it.
        constant.key = line.substr(marker + 10, equals - marker - 10);
        constant.value = line.substr(equals + 1);
        if (constant.prefix == "MODEL" || constant.prefix == "ARCH-DETAILS" || rulePrefixes.count(constant.prefix) != 0) {
            continue;
        }
        constant.kind = configValueKindOf(constant.prefix, constant.tag, constant.key);
        constant.max = configValueMaximumOf(constant.prefix, constant.tag, constant.key);
        constants.push_back(constant);
    }
    return constants;
}

// One junk variant of a value: its name and the damaged text.
struct JunkVariant {
    // The name is more than a label: kindRows looks some variants up by it and builds test names
    // from it. A renamed variant is no longer found there, and the row falls back to the variant
    // whose turn it is.
    std::string name;
    std::string value;
};

// Each junk variant of the kind made from a good value, every one a value the kind refuses:
// trailing junk, a decimal comma, a sign where no number is negative, 0 where the value
// divides or counts, a number out of the value's range, an unknown name; for a value of parts,
// a part of junk, out of range or missing. A whole number with a maximum of its own (the width
// of the field it is decoded into) is also tried one past it.
inline std::vector<JunkVariant> junkVariantsOfKind(ConfigValueKind kind, const std::string& good) {
    // Turns 19.2 into 19,2, and 24, which has no point, into 24,5. The good value must be one its
    // kind accepts, as the cases below cut it at its separators. The order within each list
    // matters too, because kindRows picks by index.
    const std::size_t point = good.find('.');
    const std::string withComma =
        point == std::string::npos ? good + ",5" : good.substr(0, point) + "," + good.substr(point + 1);
    switch (kind) {
        case ConfigValueKind::Text:
            return {};
        case ConfigValueKind::Number:
            // The number out of range is 2^64, one more than a uint64_t holds.
            return {{"trailing-junk", good + "x"},
                    {"decimal-comma", good + ",5"},
                    {"sign", "-" + good},
                    {"out-of-range", "18446744073709551616"}};
        case ConfigValueKind::Positive:
            return {{"trailing-junk", good + "x"}, {"decimal-comma", withComma}, {"sign", "-" + good}, {"zero", "0"}};
        case ConfigValueKind::Count:
            return {{"trailing-junk", good + "x"}, {"decimal-comma", good + ",5"}, {"sign", "-" + good}, {"zero", "0"}};
        case ConfigValueKind::Bit:
            // Bits count from 0, so 64 is the first position outside a 64-bit word, as 32 is for
            // the kind below.
            return {{"trailing-junk", good + "x"}, {"decimal-comma", good + ",5"}, {"sign", "-" + good},
                    {"out-of-range", "64"}};
        case ConfigValueKind::Bit32:
            return {{"trailing-junk", good + "x"}, {"decimal-comma", good + ",5"}, {"sign", "-" + good},
                    {"out-of-range", "32"}};
        case ConfigValueKind::BitRange:
            // The comma stands where a range has its colon, so this is a fixed text and not one
            // made from the good value.
            return {{"trailing-junk", good + "x"}, {"decimal-comma", "7,0"}, {"sign", "-" + good},
                    {"out-of-range", "64:0"}};
        case ConfigValueKind::QFormat:
            // U60.8 asks for 60 + 8 = 68 bits. The unknown name swaps the first letter, so U8.8
            // becomes X8.8; substr(1) would throw on an empty value.
            return {{"trailing-junk", good + "x"}, {"decimal-comma", withComma}, {"out-of-range", "U60.8"},
                    {"unknown-name", "X" + good.substr(1)}};
        case ConfigValueKind::Boolean:
            return {{"trailing-junk", good + "x"}, {"unknown-name", "YES"}};
        case ConfigValueKind::Method:
            return {{"trailing-junk", good + "x"}, {"unknown-name", "DIF"}};
        case ConfigValueKind::BitModulo32:
            return {{"trailing-junk", good + "x"}, {"decimal-comma", good + ",5"}, {"sign", "-" + good},
                    {"out-of-range", "4294967296"}};
        case ConfigValueKind::StateMap:
            // 4294967302 is 2^32 + 6, which would pass as code 6 if it were cut to 32 bits. The
            // repeated code is the text before the first hyphen: 0-A,1-B gets 0-X added.
            return {{"item-value-no-number", good + ",x-X"}, {"item-value-out-of-range", good + ",4294967302-X"},
                    {"item-without-value", good + ",X"}, {"empty", ""},
                    {"code-twice", good + "," + good.substr(0, good.find('-')) + "-X"}};
        case ConfigValueKind::NameList:
            // For a list of one name find returns npos and substr takes the whole text, so A still
            // becomes A,A.
            return {{"empty-name", "," + good}, {"empty", ""}, {"name-twice", good + "," + good.substr(0, good.find(','))}};
        case ConfigValueKind::StateList:
            // The first name alone is junk here, while a NameList has no such variant: a state
            // list needs more than one name.
            return {{"one-name", good.substr(0, good.find(','))}, {"empty-name", "," + good}, {"empty", ""},
                    {"name-twice", good + "," + good.substr(0, good.find(','))}};
        case ConfigValueKind::NumberList16:
            // 65536 is 2^16, one past the largest 16-bit item.
            return {{"item-no-number", good + ",x"}, {"item-out-of-range", good + ",65536"},
                    {"empty-item", good + ",,1"}, {"empty", ""},
                    {"item-twice", good + "," + good.substr(0, good.find(','))}};
        case ConfigValueKind::MwaitHint: {
            // The mask is the text before the first colon. From 0x20:C6 come 0x20 alone, 0xZ:C6
            // with its state kept, and 0x20:C6: with an empty name at the end.
            const std::string mask = good.substr(0, good.find(':'));
            return {{"trailing-junk", good + "x"}, {"no-c-state", mask}, {"mask-no-number", "0xZ" + good.substr(mask.size())},
                    {"empty-name", good + ":"}};
        }
        case ConfigValueKind::DeviceAddress: {
            // Both colons must be present for these cuts. From 0:31:2 come 0:31x:2, 0:32:2, 0:31:8
            // and 0:31; a PCI device number ends at 31 and a function number at 7, so 32 and 8 are
            // each one past the end.
            const std::size_t first = good.find(':');
            const std::size_t second = good.find(':', first + 1);
            const std::string bus = good.substr(0, first);
            const std::string device = good.substr(first + 1, second - first - 1);
            return {{"device-trailing-junk", bus + ":" + device + "x:" + good.substr(second + 1)},
                    {"device-out-of-range", bus + ":32:" + good.substr(second + 1)},
                    {"function-out-of-range", bus + ":" + device + ":8"},
                    {"no-function", bus + ":" + device}};
        }
        case ConfigValueKind::CounterField:
            // The variants append a bit range to the good value, so a counter 5 becomes 5:0:15,
            // 5:32:0 or 5:15. This relies on a good value that has no range yet.
            return {{"trailing-junk", good + "x"}, {"msb-below-lsb", good + ":0:15"}, {"out-of-range", good + ":32:0"},
                    {"no-lsb", good + ":15"}};
        case ConfigValueKind::CounterBits:
            // 15:0 is well formed and is refused for its width alone. 64:1 spans 64 bits, so it is
            // the top bit that is out of range and not the width.
            return {{"trailing-junk", good + "x"}, {"decimal-comma", "31,0"}, {"counter-of-16-bits", "15:0"},
                    {"out-of-range", "64:1"}};
        case ConfigValueKind::Mask:
            return {{"trailing-junk", good + "x"}, {"sign", "-" + good}, {"out-of-range", "18446744073709551616"},
                    {"no-bits", "0"}};
        case ConfigValueKind::AccessSize:
            // 3 lies between sizes that can be read and 16 lies above them, so both a gap and the
            // upper end are tried.
            return {{"trailing-junk", good + "x"}, {"zero", "0"}, {"no-access-size", "3"}, {"out-of-range", "16"}};
        case ConfigValueKind::TscScale:
            return {{"lower-case", "@tsc"}, {"trailing-junk", good + "x"}, {"zero", "0"}, {"unknown-name", "abc"}};
        case ConfigValueKind::Base:
            return {{"trailing-junk", good + "x"}, {"zero", "0"}, {"all-ones", "0xFFFFFFFF"},
                    {"out-of-range", "18446744073709551616"}};
        case ConfigValueKind::InferredStates: {
            const std::string first = good.substr(0, good.find(','));
            // The first two characters of the first state name its level, so DC0 gets DC9 added: a
            // second state of a level already listed. The first two variants differ in what is
            // wrong, a known level without a number and a number on an unknown level.
            return {{"state-no-number", good + ",DCX"}, {"unknown-level", good + ",XC1"},
                    {"two-of-a-level", good + "," + first.substr(0, 2) + "9"}, {"empty", ""}};
        }
    }
    // Reached by a value that is no enumerator. As the switch has no default, a compiler that
    // warns about unhandled enumerators can point at a new kind without variants.
    return {};
}

inline std::vector<JunkVariant> junkVariants(ConfigValueKind kind, const std::string& good, uint64_t max = UINT64_MAX) {
    std::vector<JunkVariant> variants = junkVariantsOfKind(kind, good);
    // A maximum of 255 adds 256. Since UINT64_MAX is excluded, max + 1 cannot wrap to 0. The
    // variant goes last, so the positions of the others stay the same.
    if (max != UINT64_MAX) {
        variants.push_back({"past-its-field", std::to_string(max + 1)});
    }
    return variants;
}

// The names become part of test names, where kindRows turns each hyphen into an underscore because
// GoogleTest does not accept hyphens there. Two kinds with the same name could give two rows one
// test name, which GoogleTest rejects.
inline const char* kindName(ConfigValueKind kind) {
    switch (kind) {
        case ConfigValueKind::Text:
            return "text";
        case ConfigValueKind::Number:
            return "number";
        case ConfigValueKind::Positive:
            return "positive";
        case ConfigValueKind::Count:
            return "count";
        case ConfigValueKind::Bit:
            return "bit";
        case ConfigValueKind::Bit32:
            return "bit32";
        case ConfigValueKind::BitRange:
            return "bit-range";
        case ConfigValueKind::QFormat:
            return "q-format";
        case ConfigValueKind::Boolean:
            return "boolean";
        case ConfigValueKind::Method:
            return "method";
        case ConfigValueKind::BitModulo32:
            return "bit-modulo-32";
        case ConfigValueKind::StateMap:
            return "state-map";
        case ConfigValueKind::NameList:
            return "name-list";
        case ConfigValueKind::StateList:
            return "state-list";
        case ConfigValueKind::NumberList16:
            return "number-list";
        case ConfigValueKind::MwaitHint:
            return "mwait-hint";
        case ConfigValueKind::DeviceAddress:
            return "device-address";
        case ConfigValueKind::CounterField:
            return "counter-field";
        case ConfigValueKind::CounterBits:
            return "counter-bits";
        case ConfigValueKind::Mask:
            return "mask";
        case ConfigValueKind::AccessSize:
            return "access-size";
        case ConfigValueKind::InferredStates:
            return "inferred-states";
        case ConfigValueKind::TscScale:
            return "tsc-scale";
        case ConfigValueKind::Base:
            return "base";
    }
    return "text";
}

}  // namespace pwr::test
