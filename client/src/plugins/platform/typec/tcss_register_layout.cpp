/*
 * Turns register and field names into the numeric codes of the register layout, and pad register
 * values into display text. The name lookups share one search over ordered rule tables and differ
 * only in their table and in the code that means no match. The pad lookups index fixed lists and
 * fall back to "Unknown".
 */
#include "plugins/platform/typec/tcss_register_layout.h"

#include <utility>

namespace {

struct Rule {
    const char* text;
    int value;
};

// The first rule whose text occurs anywhere in the name wins, so the table order decides when
// several fit: with the firmware rules, "FW-VERSION VALID" gives kFwVersion, not kValid. The
// search is case-sensitive, and `none` is returned when nothing fits, as for an empty name.
template <std::size_t N>
int classify(const std::string& text, const Rule (&rules)[N], int none) {
    for (const Rule& rule : rules) {
        if (text.find(rule.text) != std::string::npos) {
            return rule.value;
        }
    }
    return none;
}

// "DEV-ENABLE" is tested before "INTERRUPT-B11".
constexpr Rule kRegisterRules[] = {
    {"IOM-FW-INFO", kIomFwInfo},
    {"IMR-IOM-STATUS", kImrIomStatus},
    {"IMR-FLK-STATUS", kImrFlkStatus},
    {"IMR-MG-STATUS", kImrMgStatus},
    {"IOM-TYPEC-STATUS", kIomTypecStatus},
    {"DEV-ENABLE", kDevEnable},
    {"INTERRUPT-B11", kInterruptB11},
    {"IOM-PORT-STATUS", kIomPortStatus},
    {"ERRORCODES", kErrorCodes},
    {"PCH-REQ-FIFO-LAST-ENTRY", kPchReqFifoLastEntry},
    {"IOM-FW-CURRENT-TASK", kIomFwCurrentTask},
    {"IOM-PM-STATUS", kIomPmStatus},
};

constexpr Rule kFirmwareFieldRules[] = {
    {"FW-VERSION", kFwVersion},     {"ENGG-VERSION", kEnggVersion}, {"PLT-VERSION", kPltVersion},
    {"MINOR-VERSION", kMinorVersion}, {"MAJOR-VERSION", kMajorVersion}, {"VALID", kValid},
    {"DONE", kDone},                {"RESET-SEQ", kResetSeq},       {"ERROR-CODE", kErrorCode},
    {"GpioRxState", kGpioRxState},  {"PadMode", kPadMode},          {"PadResetConfig", kPadResetConfig},
    {"PM-STATE", kPmState},
};

constexpr Rule kPortFieldRules[] = {
    {"PORTSTATUS", 0}, {"PORTCMD", 1},        {"ACTIVITYTYPE", 2}, {"PORTFACING", 3}, {"HSLORI", 4},
    {"DHPDSTS", 5},    {"DHPDPENDINGSTS", 6}, {"MODETYPE", 7},     {"AUXORI", 8},
};

// The digit has to stay in the two PortNum texts: a bare "PortNum" would match both fields and
// give them one code.
constexpr Rule kCommandFieldRules[] = {
    {"Group", 0}, {"Opcode", 1},       {"Params", 2},       {"ModeType", 3},
    {"Data", 4},  {"USB3 PortNum", 5}, {"USB2 PortNum", 6}, {"Stage", 7},
};

const std::string kPadModes[] = {"GPIO", "Native function 1", "Native function 2", "Native function 3",
                                 "Native function 4"};
const std::string kPadResets[] = {"RSMRST#", "Host deep reset", "PLTRST#"};
const std::string kUnknown = "Unknown";

}  // namespace

int classifyRegister(const std::string& name) {
    return classify(name, kRegisterRules, kUnknownRegister);
}

int classifyFirmwareField(const std::string& text) {
    return classify(text, kFirmwareFieldRules, kUnknownFirmwareField);
}

// No match gives kPortFieldCount, so compare with it before using the result as a field index.
int classifyPortField(const std::string& text) {
    return classify(text, kPortFieldRules, kPortFieldCount);
}

int classifyCommandField(const std::string& text) {
    return classify(text, kCommandFieldRules, kCommandFieldCount);
}

// The value is the list index: 4 gives "Native function 4", 5 and above "Unknown". The reference
// is to a string that lives as long as the program.
const std::string& padModeName(uint32_t value) {
    return value < std::size(kPadModes) ? kPadModes[value] : kUnknown;
}

const std::string& padResetName(uint32_t value) {
    return value < std::size(kPadResets) ? kPadResets[value] : kUnknown;
}
