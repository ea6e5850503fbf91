// The grammar of the collection configuration files: the rule chain that one statement
// (six tokens T0_T1_T2_T3_T4=V, see config_line.h) goes through, writing into the model of
// a Parser.
//
//   <platform>_MODEL_<FMS|PCI|PMT|type>_CONSTANT_<VALUE|RANGE>=<value>   model specifiers
//   <platform>_<prefix>_CAPABILITY_<COMMAND-LINE|HELP-STRING|GROUP|HIDDEN>_VALUE=<value>
//   <platform>_<prefix>_INHERIT_MODE_VALUE=<OVERRIDE|EXTEND>
//   <platform>_<prefix>_<tag>_MSG_<key>=<value>                        message properties
//   <platform>_<prefix>_<tag>_CONSTANT_<key>=<value>                   constants
//   <platform>_<prefix>_<tag>_<operation keyword>_<category>=<value>   operation settings
//
// Every rule returns 0 or -1. A rule that sees a rule it called fail logs
// "WARNING: ERROR calling function "<name>"" and fails in turn, so a refused statement
// leaves the chain of failed rule names, innermost first.
#pragma once
#include <string>
#include <vector>

#include "config/input_msg.h"

class CollectorPlugin;

namespace pwr {

class ConfigCap;
class Parser;
class Platform;

// What the rules know of the statement being parsed.
struct ParseState {
    std::string platformName;
    std::string platformHead;
    std::string platformTail;
    std::string prefix;
    std::string tag;
    std::string keyword;
    std::string key;
    std::string keyPath;  // the statement's key as far as parsed, for messages
    Platform* platform = nullptr;
    InputMsg* message = nullptr;
    Operation* operation = nullptr;
    ConfigCap* capability = nullptr;  // set by every capability statement before use

    // Empties everything but the capability.
    void reset();
    // platform + "_" + prefix
    std::string prefixKey() const { return platformName + "_" + prefix; }
};

class ConfigRules {
  public:
    explicit ConfigRules(Parser& parser) : m_parser(parser) {}

    // Applies the rules to one statement: 0 when accepted, -1 after the failure reports.
    int platformSub(std::vector<std::string>& tokens);

    const ParseState& state() const { return m_state; }

  private:
    using Tokens = std::vector<std::string>;

    int platformRule(const Tokens& tokens);

    int modelRule(const Tokens& tokens);
    int modelFMSRule(const Tokens& tokens);
    int fmsValues(const Tokens& tokens);
    int fmsValue(const std::string& item);
    int modelPCIRule(const Tokens& tokens);
    int pciValue(const std::string& value);
    int modelPMTRule(const Tokens& tokens);
    int PMTValue(const std::string& value);
    int modelOtherRule(const Tokens& tokens);
    int modelSpec(const Tokens& tokens);
    int modelValue(const Tokens& tokens);
    int modelRangeSub(const std::string& value);

    void prefixRule(const Tokens& tokens);
    int metricRule(const Tokens& tokens);

    int capRule(const Tokens& tokens);
    int capSub(const Tokens& tokens);
    int capSubValue(const Tokens& tokens, std::string& value);
    int capSubHidden(const std::string& value);

    int inheritRule(const Tokens& tokens);
    int inheritSub(const Tokens& tokens);
    int inheritMode(const Tokens& tokens);
    int inheritValue(const std::string& value);

    int tagSub(const Tokens& tokens);
    int msgSub(const Tokens& tokens);
    int msgID(const std::string& value);
    int triggers(const std::string& value, PVOpCommand command, bool maxDetail);
    int trigger(const std::string& item, PVOpCommand command, bool maxDetail);
    int namedTrigger(const std::string& item, const char* word, PVOpCommand command, bool maxDetail);
    int readWriteCPU(const std::string& value);
    int msgGroupList(const std::string& value);
    int msgSourceRule(const std::string& value);
    int constantSub(const Tokens& tokens);
    int constantAnyValue(const Tokens& tokens);
    int hwMechRule(const Tokens& tokens);
    int hwCatRule(const Tokens& tokens);
    int directValue(const Tokens& tokens);
    // The message's operation of the statement's keyword: attached (or found) when the
    // keyword is available, else none.
    int attachOperation(const std::string& keyword);
    CollectorPlugin* collectorOf(const InputMsg& message) const;

    Parser& m_parser;
    ParseState m_state;
};

}  // namespace pwr
