// The keys of the generic metric rules as the collection configuration gives them:
// PREFIX_NAME_OPERATION, split at runs of "_" into exactly three parts. The operation tells
// what the pair is: an element token ("CALC-" + key), a group token ("REPORT-" + key) or,
// with neither marker in the key, a message constant. The rule records that travel in the
// result file name a pair by "name,key".
#pragma once
#include <map>
#include <set>
#include <string>

enum class RuleTokenKind { Element, Group, Constant };

struct RuleKey {
    std::string prefix;
    std::string name;
    std::string operation;
};

// Splits PREFIX_NAME_OPERATION; false when the key has another number of parts.
bool splitRuleKey(const std::string& key, RuleKey& out);

// "CALC-" anywhere in the key makes an element token; otherwise "REPORT-" a group token;
// otherwise the pair is a message constant.
RuleTokenKind classifyRuleKey(const std::string& key);

// The part of the operation after the first occurrence of the marker; false when the
// operation does not contain it.
bool tokenKeyAfter(const std::string& operation, const char* marker, std::string& key);

// Splits "name,key" of a rule record; false when it does not give exactly two parts.
bool splitRecordKey(const std::string& recordKey, std::string& name, std::string& key);

// True when no name lacks a token. Otherwise logs, for the first such name in name order,
// kind + " " + name + " doesn't have the following required tokens: " and then " " + token
// for each missing token, and returns false.
bool checkRequiredTokens(const std::map<std::string, std::set<std::string>>& missing,
                         const std::string& kind);
