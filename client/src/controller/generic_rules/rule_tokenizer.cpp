/*
 * Cuts rule keys and rule record keys into their parts and tells by substring search what kind of
 * pair a rule key is. The functions keep no state and hand their parts back through reference
 * parameters, which stay untouched when the return value is false. checkRequiredTokens turns a map
 * of missing tokens into a verdict and at most one error line.
 */
#include "controller/generic_rules/rule_tokenizer.h"

#include <vector>

#include "runtime/logging.h"
#include "runtime/tokenizer.h"

bool splitRuleKey(const std::string& key, RuleKey& out) {
    const pwr::Tokenizer tokenizer(key, "_");
    const std::vector<std::string>& parts = tokenizer.get_all_tokens();
    if (parts.size() != 3) {
        return false;
    }
    out.prefix = parts[0];
    out.name = parts[1];
    out.operation = parts[2];
    return true;
}

RuleTokenKind classifyRuleKey(const std::string& key) {
    // This marker is looked for first, so a key that holds both, such as A_B_CALC-REPORT-x, is an
    // element token.
    if (key.find("CALC-") != std::string::npos) {
        return RuleTokenKind::Element;
    }
    if (key.find("REPORT-") != std::string::npos) {
        return RuleTokenKind::Group;
    }
    return RuleTokenKind::Constant;
}

bool tokenKeyAfter(const std::string& operation, const char* marker, std::string& key) {
    const std::string markerText(marker);
    const std::size_t position = operation.find(markerText);
    if (position == std::string::npos) {
        return false;
    }
    // Marker "CALC-" and operation "CALC-power" give "power"; an operation that ends with the
    // marker gives an empty key and still true.
    key = operation.substr(position + markerText.size());
    return true;
}

bool splitRecordKey(const std::string& recordKey, std::string& name, std::string& key) {
    const pwr::Tokenizer tokenizer(recordKey, ",");
    const std::vector<std::string>& parts = tokenizer.get_all_tokens();
    if (parts.size() != 2) {
        return false;
    }
    name = parts[0];
    key = parts[1];
    return true;
}

bool checkRequiredTokens(const std::map<std::string, std::set<std::string>>& missing,
                         const std::string& kind) {
    for (const auto& [name, tokens] : missing) {
        if (tokens.empty()) {
            continue;
        }
        if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
            pwr::LogStream line(PW_LOG_LEVEL_ERROR);
            line << kind << " " << name << " doesn't have the following required tokens: ";
            for (const std::string& token : tokens) {
                line << " " << token;
            }
            line << std::endl;
        }
        // The verdict is false even when the log level suppresses the line.
        return false;
    }
    return true;
}
