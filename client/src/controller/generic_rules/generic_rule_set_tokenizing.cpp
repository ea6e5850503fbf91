// GenericRuleSet at both ends of the rules' way through a run: the checks and records at
// collection start (initializeCollection), and the building of constants, elements and
// groups from the buffered records at post-processing (the apply operations).
#include <algorithm>
#include <memory>

#include "controller/generic_rules/generic_rule_set.h"
#include "controller/generic_rules/feature_rule_check.h"
#include "controller/generic_rules/rule_tokenizer.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {

using TokenTable = std::map<std::string, std::set<std::string>>;
// What a rule record holds, as its messages name it.
const char* recordKindName(int kind) {
    // The two cases and the default cover the three kinds of record that initializeCollection
    // makes; INIT_RECORD, the one for constants, falls to the default.
    switch (kind) {
        case GenericRuleSet::CALC_RECORD:
            return "element (\"CALC\")";
        case GenericRuleSet::GROUP_RECORD:
            return "group (\"REPORT\")";
        default:
            return "message constant";
    }
}

// Walks the whole tree and adds the text of each identifier to names, which is not cleared first,
// so the reads of several rules can be gathered in one set. For "a / (b + a)" the set gains a and
// b; a null node adds nothing.
void collectReferences(const ParseNode* node, std::set<std::string>& names) {
    if (node == nullptr) {
        return;
    }
    // An IF node is asked for its condition separately from its left and right children. Without
    // this step a name that is read only in a condition would be lost, and a cycle through it
    // would go unnoticed.
    if (node->nodeKind() == IF_NODE) {
        collectReferences(static_cast<const IfNode*>(node)->condition(), names);
    }
    collectReferences(node->left(), names);
    collectReferences(node->right(), names);
    if (node->nodeKind() == IDENT_NODE) {
        names.insert(node->text());
    }
}

// Elements require no token and no value of theirs requires one; groups require GROUP and
// SEMANTIC, and QUANTITY-TYPE COUNT and RATE each require QUANTITY-NAME and QUANTITY-UNIT.
const std::vector<std::string>& requiredGroupTokens() {
    // The list is asked of the prototype group on the first call and kept for the rest of the run,
    // so callers may hold the returned reference.
    static const std::vector<std::string> required = [] {
        std::vector<std::string> tokens;
        prototypeGroup().getRequiredTokens(tokens);
        return tokens;
    }();
    return required;
}

// The parser's own reason for refusing a rule when the verbosity hid it, as " (reason)";
// empty when it was shown.
std::string hiddenReason(const pwr::HiddenWarningCapture& hidden) {
    std::string reason = hidden.lastLine();
    if (reason.empty()) {
        return reason;
    }
    // Only a prefix at the very start is cut, and "WARNING: " is 9 characters long: the line
    // "WARNING: bad token" becomes " (bad token)", ready to be appended to a message.
    if (reason.rfind("WARNING: ", 0) == 0) {
        reason.erase(0, 9);
    }
    return " (" + reason + ")";
}

// Notes what the group's token says of its elements and semantic, and the token itself.
void noteGroupToken(FeatureRules::GroupRules& group, std::map<std::string, std::string>& tokens,
                    const std::string& operation, const std::string& value) {
    std::string key;
    // An operation without the REPORT- mark leaves both the group and its tokens unchanged.
    if (!tokenKeyAfter(operation, "REPORT-", key)) {
        return;
    }
    // The key is stored without its prefix, REPORT-TABLE-NAME as TABLE-NAME, which is the form
    // groupsCanReport looks up. A later token with the same key replaces the earlier value.
    tokens[key] = value;
    if (key == "GROUP") {
        // A second GROUP token replaces the whole element list rather than adding to it, in step
        // with the value kept in tokens.
        group.elements = pwr::Tokenizer(value, ",").get_all_tokens();
    } else if (key == "SEMANTIC") {
        group.semantic = value;
    } else if (key == "TSC-SCALING-FACTOR") {
        group.tscScaled = true;
    }
}

// The checks that building a group's report makes, made before anything is collected: false,
// after an ERROR line naming the group, for a group that could not report.
bool groupsCanReport(const FeatureRules& rules,
                     const std::map<std::string, std::map<std::string, std::string>>& groupTokens) {
    // Groups are checked in the order of their names, and the first one that fails ends the check,
    // so a feature with several bad groups gets one ERROR line. A table name that is present but
    // empty counts as missing.
    for (const auto& [name, tokens] : groupTokens) {
        const auto table = tokens.find("TABLE-NAME");
        if (table == tokens.end() || table->second.empty()) {
            PW_ERROR("ERROR: the group %s of the feature %s has no REPORT-TABLE-NAME, without which it cannot "
                     "report -- rule refused!\n",
                     name.c_str(), rules.feature.c_str());
            return false;
        }
        const auto group = rules.groups.find(name);
        // The elements come from the GROUP token alone, so a group whose token was given with
        // nothing to split out of it is refused here too.
        if (group == rules.groups.end() || group->second.elements.empty()) {
            PW_ERROR("ERROR: the group %s of the feature %s lists no element -- rule refused!\n", name.c_str(),
                     rules.feature.c_str());
            return false;
        }
        // An element is one row or state of its group: listed twice, its values would be pushed twice.
        const std::vector<std::string>& elements = group->second.elements;
        for (auto it = elements.begin(); it != elements.end(); ++it) {
            // The search covers only the part of the list before the current element and returns
            // its end, which is the current position, when nothing matches. For "A,B,A" the third
            // step finds the first A and refuses the group.
            if (std::find(elements.begin(), it, *it) != it) {
                // Reading GROUP with at() cannot throw here: the element list is not empty, and
                // noteGroupToken fills it only together with that token.
                PW_ERROR("ERROR: the group %s of the feature %s lists the element %s twice (REPORT-GROUP=%s) -- rule "
                         "refused!\n",
                         name.c_str(), rules.feature.c_str(), it->c_str(), tokens.at("GROUP").c_str());
                return false;
            }
        }
        const auto quantity = tokens.find("QUANTITY-TYPE");
        // A RESIDENCY group that gives no QUANTITY-TYPE passes; only a type that is stated and
        // differs from TIME is refused.
        if (group->second.semantic == "RESIDENCY" && quantity != tokens.end() && quantity->second != "TIME") {
            PW_ERROR("ERROR: the group %s of the feature %s is a RESIDENCY group of the quantity %s; a residency "
                     "is a TIME -- rule refused!\n",
                     name.c_str(), rules.feature.c_str(), quantity->second.c_str());
            return false;
        }
    }
    return true;
}

// The divisors of the tree's divisions made of numbers and constants only, depth first.
void collectConstantDivisors(ParseNode* node, const std::set<std::string>& constants, std::vector<ParseNode*>& out) {
    if (node == nullptr) {
        return;
    }
    // Conditions and children are visited before the node itself, so in nested divisions the inner
    // divisor is added to out ahead of the outer one. The pointers in out belong to the tree and
    // are valid only as long as it lives.
    if (node->nodeKind() == IF_NODE) {
        collectConstantDivisors(static_cast<IfNode*>(node)->condition(), constants, out);
    }
    collectConstantDivisors(node->left(), constants, out);
    collectConstantDivisors(node->right(), constants, out);
    if (node->nodeKind() != MATH_NODE || node->symbol() != TOKEN_DIVIDE || node->right() == nullptr) {
        return;
    }
    // A divisor that reads a name other than a constant has no value before samples arrive, so it
    // is passed over. With constants a and b, the divisor of "x / (a - b)" is kept and that of "a
    // / x" is not; a plain number reads no name and is kept.
    std::set<std::string> reads;
    collectReferences(node->right(), reads);
    for (const std::string& name : reads) {
        if (constants.count(name) == 0) {
            return;
        }
    }
    out.push_back(node->right());
}

// What the rules divide by, when it is made of the feature's constants only, is known before
// anything is collected: a divisor of 0 (every value infinite) and, in a group's
// TSC-SCALING-FACTOR (ticks of the clock per tick of the counters), a divisor that is not a
// positive rate refuse the feature, naming the rule and the value. False after the ERROR line.
bool constantDivisorsHold(const std::string& feature, const std::map<std::string, std::string>& scales,
                          const std::map<std::string, std::string>& scalingFactors,
                          const std::map<std::string, std::string>& constantValues) {
    // The constants are bound in a table local to this check, so a rule is evaluated with the
    // constants of this feature and no others, and the rule set's own tables are not touched.
    RuleTables tables;
    std::set<std::string> constants;
    for (const auto& [name, value] : constantValues) {
        tables.bind(name, createParseNode(NUMBER_NODE, TOKEN_NUMBER, value.c_str(), &tables));
        constants.insert(name);
    }
    // Parses one rule, gathers its constant divisors and evaluates each. The flag rate selects the
    // stricter test for clock ratios, and false means an ERROR line has been written.
    const auto check = [&](const char* kind, const std::string& owner, const std::string& rule, bool rate) {
        ExpressionParser parser(tables, false);
        std::unique_ptr<ParseNode> tree = parser.parseTree(rule);
        std::vector<ParseNode*> divisors;
        collectConstantDivisors(tree.get(), constants, divisors);
        for (ParseNode* divisor : divisors) {
            double value = 0.0;
            // Zero is refused for both kinds of rule. For a rate the negated comparison also
            // catches negative values and not-a-number. With constants a = 2 and b = 5 the divisor
            // a - b is -3, which a SCALE rule may have but a TSC-SCALING-FACTOR may not. A divisor
            // that does not evaluate to a value is passed over.
            if (divisor->evaluate(value) == EVAL_VALUE && (value == 0.0 || (rate && !(value > 0.0)))) {
                PW_ERROR("ERROR: the %s of %s of the feature %s (%s) divides by %g, made of its constants; %s -- "
                         "rule refused!\n",
                         kind, owner.c_str(), feature.c_str(), rule.c_str(), value,
                         value == 0.0 ? "a divisor cannot be 0" : "a rate of ticks is positive");
                return false;
            }
        }
        return true;
    };
    for (const auto& [element, rule] : scales) {
        if (!check("SCALE rule", "the element " + element, rule, false)) {
            return false;
        }
    }
    for (const auto& [group, rule] : scalingFactors) {
        if (!check("TSC-SCALING-FACTOR", "the group " + group, rule, true)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Takes the rules of one feature as key and value pairs, returning 0 when they are accepted and 1
// when they are refused. All results are built in locals and handed over only after the last
// check, so a refusal leaves metadata, m_featureRecords and m_featureRules as they were.
int GenericRuleSet::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                         const Pairs& pairs, const std::string& feature) {
    // The records are owned here until every check has passed, so each early return frees them.
    auto calcRecord = std::make_unique<pwr::MetricMetadata>(m_sid, CALC_RECORD);
    auto groupRecord = std::make_unique<pwr::MetricMetadata>(m_sid, GROUP_RECORD);
    std::unique_ptr<pwr::MetricMetadata> constantRecord;
    TokenTable calcMissing;
    TokenTable groupMissing;
    std::set<std::string> calcGiven;
    std::set<std::string> groupGiven;
    FeatureRules rules;
    rules.feature = feature;
    std::map<std::string, std::map<std::string, std::string>> groupTokens;  // group -> token -> value
    // An alias into rules: what is noted through it goes along when rules is moved into
    // m_featureRules at the end, and it must not be used after that move.
    ReferenceTable& references = rules.elements;
    std::map<std::string, std::string> scales;
    std::map<std::string, std::string> constantValues;
    std::map<std::string, std::string> scalingFactors;  // group -> its TSC-SCALING-FACTOR
    const std::vector<std::string>& groupRequired = requiredGroupTokens();

    for (const auto& [key, value] : pairs) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Tokenizing " << key << std::endl;
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << key << " ==> " << value << std::endl;
        RuleKey parts;
        // The key is split into the rule's name and its operation before anything else, because
        // every later check and message works on these two parts.
        if (!splitRuleKey(key, parts)) {
            PW_WARNING("WARNING: invalid key format for key %s in generic metric plugin!\n", key.c_str());
            return 1;
        }
        const std::string& name = parts.name;
        const std::string& operation = parts.operation;
        if (name.find(',') != std::string::npos) {
            // The records keep "name,token": such a name could not be read back.
            PW_ERROR("ERROR: the rule name %s of the feature %s holds a \",\", which a rule name cannot -- "
                     "rule refused!\n",
                     name.c_str(), feature.c_str());
            return 1;
        }
        if (operation.find(',') != std::string::npos) {
            PW_ERROR("ERROR: the token %s of the rule %s of the feature %s holds a \",\", which a token cannot -- "
                     "rule refused!\n",
                     operation.c_str(), name.c_str(), feature.c_str());
            return 1;
        }
        switch (classifyRuleKey(key)) {
            case RuleTokenKind::Element:
                calcMissing.try_emplace(name);
                // checkCalcToken returns true for a refusal, not for success. When it accepts the
                // token it has already added the value to the record, so nothing more needs
                // storing there.
                if (checkCalcToken(*calcRecord, name, operation, value)) {
                    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Invalid \"CALC\" token " << operation
                                                      << " passed to generic metric plugin" << std::endl;
                    return 1;
                }
                calcMissing[name].erase(operation);
                calcGiven.insert(operation);
                // An element without a SCALE token still gets an entry, with no reads, so the
                // table lists every element of the feature and not only the computed ones.
                references.try_emplace(name);
                // The tokens are joined in the order given: a SCALE of "a/b" followed by a
                // DESCRIPTION of "x" yields "CALC-SCALE=a/b;CALC-DESCRIPTION=x;".
                rules.elementTokens[name] += operation + "=" + value + ";";
                if (operation == "CALC-SCALE") {
                    std::set<std::string>& reads = references[name];
                    reads.clear();  // a later SCALE token replaces the earlier rule
                    noteReads(value, reads);
                    scales[name] = value;
                    rules.scaled.insert(name);
                }
                // Apart from the description, each CALC token has been parsed as an expression by
                // checkCalcToken, so its names can be collected. Unlike the table of references,
                // which holds SCALE reads per element, rules.reads gathers them for the whole
                // feature.
                if (std::string token; tokenKeyAfter(operation, "CALC-", token) && token != "DESCRIPTION") {
                    noteReads(value, rules.reads);
                }
                break;
            case RuleTokenKind::Group: {
                const auto [entry, created] = groupMissing.try_emplace(name);
                // The required tokens are put in only when the group is first seen. Doing it for
                // each token would bring back the ones already erased, and a complete group would
                // be reported as lacking them.
                if (created) {
                    entry->second.insert(groupRequired.begin(), groupRequired.end());
                }
                if (checkReportToken(*groupRecord, name, operation, value)) {
                    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Invalid \"GROUP\" token " << operation
                                                      << " passed to generic metric plugin" << std::endl;
                    return 1;
                }
                entry->second.erase(operation);
                groupGiven.insert(operation);
                noteGroupToken(rules.groups[name], groupTokens[name], operation, value);
                // Of the REPORT tokens only this one holds an expression; the others are plain
                // text whose words must not be taken for names that are read.
                if (std::string token; tokenKeyAfter(operation, "REPORT-", token) && token == "TSC-SCALING-FACTOR") {
                    noteReads(value, rules.reads);
                    scalingFactors[name] = value;
                }
                for (const std::string& dependency :
                     prototypeGroup().getTokenDependencies(operation, value)) {
                    PW_INFO("INFO: group token %s with value %s has dep %s\n", operation.c_str(),
                            value.c_str(), dependency.c_str());
                    if (groupGiven.count(dependency) == 0) {
                        entry->second.insert(dependency);
                    }
                }
                break;
            }
            case RuleTokenKind::Constant:
                PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                    << "non CALC/REPORT key " << key << " passed to generic metric plugin!" << std::endl;
                // The conversion is only a test: the text itself is what goes into the record and
                // into constantValues, and it is turned into a number node later.
                if (double number = 0.0; !pwr::tryStringToNumber(value, number)) {
                    PW_ERROR("ERROR: the constant %s of the feature %s is %s, which is no number -- rule "
                             "refused!\n",
                             name.c_str(), feature.c_str(), value.c_str());
                    return 1;
                }
                // The record is created with the first constant, so a feature without constants
                // adds two records to the result and not three.
                if (constantRecord == nullptr) {
                    constantRecord = std::make_unique<pwr::MetricMetadata>(m_sid, INIT_RECORD);
                }
                constantRecord->addValue(name + "," + operation, value);
                rules.constants.insert(name);
                constantValues[name] = value;
                PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                    << "msg " << name << " has token = " << operation << ", value = " << value << std::endl;
                break;
        }
    }
    // This has to wait until all pairs are read, since the tokens of one element or group may come
    // in any order and be mixed with those of others.
    if (!checkRequiredTokens(calcMissing, "CALC") || !checkRequiredTokens(groupMissing, "GROUP")) {
        PW_WARNING("WARNING: generic metric plugin reports some required tokens not present\n");
        return 1;
    }
    if (!groupsCanReport(rules, groupTokens)) {
        return 1;
    }
    // This too needs the complete set of pairs: a constant may be listed after the rule that
    // divides by it.
    if (!constantDivisorsHold(feature, scales, scalingFactors, constantValues)) {
        return 1;
    }
    // A rule that leads back to its own element could never be evaluated: the feature is
    // refused here rather than when its report is being built.
    std::string element;
    std::string cycle;
    // Only SCALE reads form the graph that is searched. If the SCALE of a reads b and the SCALE of
    // b reads a, neither could be computed first. An element on a cycle has reads and therefore a
    // SCALE rule, so the lookup in scales below finds its text.
    if (findReferenceCycle(references, element, cycle)) {
        PW_ERROR("ERROR: element %s of the feature %s refers to itself (%s) -- rule refused!\n", element.c_str(),
                 feature.c_str(), cycle.c_str());
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "invalid value " << scales[element] << " passed to ELEMENT " << element << std::endl;
        return 1;
    }
    // The records travel in the result file: rules that it could not store whole are
    // refused now, before anything is collected for them.
    for (const pwr::MetricMetadata* record : {calcRecord.get(), groupRecord.get(), constantRecord.get()}) {
        // The pointer for constants is null when the feature has none. The limit applies to each
        // record by itself, not to their sum.
        if (record != nullptr && record->storedSize() > pwr::MetricMetadata::kMaxStoredSize) {
            PW_ERROR(
                "ERROR: the %s rules of the feature take %llu bytes, more than the %llu bytes a result file "
                "stores for them -- rules refused!\n",
                recordKindName(record->getMetricID()), static_cast<unsigned long long>(record->storedSize()),
                static_cast<unsigned long long>(pwr::MetricMetadata::kMaxStoredSize));
            return 1;
        }
    }
    // m_featureRecords keeps plain pointers for looking up a feature's records, while release()
    // passes ownership on through metadata. The pointers are therefore usable only as long as the
    // receiver of metadata keeps the records alive.
    std::vector<const pwr::Metadata*>& records = m_featureRecords[feature];
    records.push_back(calcRecord.get());
    records.push_back(groupRecord.get());
    metadata.push_back(calcRecord.release());
    metadata.push_back(groupRecord.release());
    if (constantRecord != nullptr) {
        records.push_back(constantRecord.get());
        metadata.push_back(constantRecord.release());
        PW_DEBUG("DEBUG: ADDED\n");
    }
    m_featureRules.push_back(std::move(rules));
    releaseIdentifierTable(m_tables);
    return 0;
}

// Adds the names a rule reads to the given set without clearing it; a caller that wants the reads
// of one rule alone must clear the set first. A rule that yields no tree adds nothing.
void GenericRuleSet::noteReads(const std::string& rule, std::set<std::string>& names) {
    ExpressionParser parser(m_tables, false);
    collectReferences(parser.parseTree(rule).get(), names);
}

// Checks one CALC token and, if it is good, adds it to the record. The result is true for a
// refusal and false for success, and a refused token leaves the record unchanged.
bool GenericRuleSet::checkCalcToken(pwr::MetricMetadata& record, const std::string& name,
                                    const std::string& operation, const std::string& value) {
    std::string key;
    const bool marked = tokenKeyAfter(operation, "CALC-", key);
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "CALC token = " << operation << ", key = " << key << std::endl;
    if (!marked || !isValidElementToken(key, value)) {
        return true;
    }
    if (key != "DESCRIPTION") {
        ExpressionParser parser(m_tables, false);
        // The capture has to be in place before the parser runs and stay alive until hiddenReason
        // has read it, or the parser's reason would be missing from the error line.
        pwr::HiddenWarningCapture hidden;
        if (!parser.parse(name, value)) {
            // A rule past the parser's bounds is said so, without its whole text.
            if (!parser.boundPassed().empty()) {
                PW_ERROR("ERROR: the CALC key %s of the rule %s %s -- rule refused!\n", key.c_str(), name.c_str(),
                         parser.boundPassed().c_str());
                return true;
            }
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "invalid syntax for CALC key, value = " << key << ", "
                                              << value << " in rule " << name << hiddenReason(hidden) << std::endl;
            return true;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "OK, rule " << name << " has OK key, value = " << key << ", " << value << std::endl;
    } else {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "TODO: check description token?" << std::endl;
    }
    // A mapping gives the value to report: one that is no number would report another one.
    if (double mapped = 0.0; key.rfind("MAP-", 0) == 0 && !pwr::tryStringToNumber(value, mapped)) {
        PW_ERROR("ERROR: the mapping %s of the element %s is %s, which is no number -- rule refused!\n",
                 key.c_str(), name.c_str(), value.c_str());
        return true;
    }
    // The prefix is dropped in the stored key: CALC-SCALE of element e becomes "e,SCALE".
    // splitRecordKey takes this apart again when the rules are applied, which is why neither part
    // may hold a comma.
    record.addValue(name + "," + key, value);
    return false;
}

// The counterpart of checkCalcToken for groups, with the same result: true refuses the token,
// false means it is in the record. The prototype group judges key and value, and only the scaling
// factor is parsed as an expression.
bool GenericRuleSet::checkReportToken(pwr::MetricMetadata& record, const std::string& name,
                                      const std::string& operation, const std::string& value) {
    std::string key;
    const bool marked = tokenKeyAfter(operation, "REPORT-", key);
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "key = " << key << ", value = " << value << ", name = " << name
                                     << std::endl;
    if (!marked) {
        return true;
    }
    if (!prototypeGroup().isValidToken(key, value)) {
        PW_WARNING("WARNING: \"REPORT\" key, value %s, %s not valid!\n", key.c_str(), value.c_str());
        return true;
    }
    if (key == "TSC-SCALING-FACTOR") {
        ExpressionParser parser(m_tables, false);
        pwr::HiddenWarningCapture hidden;
        if (!parser.parse(name, value)) {
            // A rule past the parser's bounds is said so, without its whole text.
            if (!parser.boundPassed().empty()) {
                PW_ERROR("ERROR: the GROUP key %s of the rule %s %s -- rule refused!\n", key.c_str(), name.c_str(),
                         parser.boundPassed().c_str());
                return true;
            }
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "invalid syntax for GROUP key, value = " << key << ", "
                                              << value << " in rule " << name << hiddenReason(hidden) << std::endl;
            return true;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "OK, rule " << name << " has OK key, value = " << key << ", " << value << std::endl;
    } else {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "TODO: check non TSC-SCALING-FACTOR token" << std::endl;
    }
    record.addValue(name + "," + key, value);
    return false;
}

// Binds each constant as a number node in m_tables, the same tables that the elements and groups
// are constructed with, so that their rules can read it by name. False means that a bad key could
// not be tied to a feature.
bool GenericRuleSet::applyInitValues(const Pairs& values) {
    for (std::size_t index = 0; index < values.size(); ++index) {
        const auto& [recordKey, value] = values[index];
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "INIT msg key = " << recordKey << ", value = " << value << std::endl;
        std::string name;
        std::string operation;
        if (!splitRecordKey(recordKey, name, operation)) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "generic metric plugin has invalid group key " << recordKey << std::endl;
            const std::size_t batch = batchAt(&m_initBatches, index);
            // The batch found for an index means something only if values is m_initValues itself,
            // because m_initBatches runs parallel to that list. For another list, or without a
            // batch, the whole call fails; otherwise only the feature of that batch is left out.
            if (values.data() != m_initValues.data() || batch == kNoBatch) {
                return false;
            }
            leaveOutBatch(batch, "the constant " + recordKey);
            continue;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "msg name = " << name << ", op name = " << operation << std::endl;
        m_tables.bind(name, createParseNode(NUMBER_NODE, TOKEN_NUMBER, value.c_str(), &m_tables));
    }
    return true;
}

bool GenericRuleSet::applyCalcValues(const Pairs& values) {
    return applyCalcValues(values, nullptr);
}

// Returns each index of values once, ordered so that an element's rules come after those of the
// elements its SCALE reads. For 0 "a,SCALE" = "b + c", 1 "b,SCALE" = "5" and 2 "a,DESCRIPTION",
// the order is 1, 0, 2; c has no rule here and is ignored.
std::vector<std::size_t> GenericRuleSet::dependencyOrder(const Pairs& values) {
    std::map<std::string, std::vector<std::size_t>> indicesOf;
    std::vector<std::string> firstSeen;
    for (std::size_t index = 0; index < values.size(); ++index) {
        std::string name;
        std::string key;
        if (!splitRecordKey(values[index].first, name, key)) {
            // The whole key stands in as the name, so that the index still gets a place in the
            // order and applyCalcValues can report it.
            name = values[index].first;  // refused when applied, in its place
        } else if (key == "SCALE") {
            std::set<std::string>& reads = m_scaleReads[name];
            noteReads(values[index].second, reads);
        }
        std::vector<std::size_t>& indices = indicesOf[name];
        // An empty list means the name is new. Keeping the names in order of first appearance
        // makes the result follow the input wherever no dependency demands otherwise.
        if (indices.empty()) {
            firstSeen.push_back(name);
        }
        indices.push_back(index);
    }
    // Depth first along what each SCALE rule reads; a cycle (refused when the collection was
    // configured) is left to the element's own check.
    std::vector<std::size_t> order;
    order.reserve(values.size());
    std::map<std::string, bool> visited;  // false while its reads are being visited
    // One element being visited, with the position in the set of names it reads. The iterators
    // point into m_scaleReads or kNoReads, neither of which changes during the walk.
    struct Frame {
        std::string name;
        std::set<std::string>::const_iterator next;
        std::set<std::string>::const_iterator end;
    };
    static const std::set<std::string> kNoReads;
    // The reference in the return type matters: the callers take begin and end from two separate
    // calls, and with copies these would belong to different sets.
    const auto readsOf = [this](const std::string& name) -> const std::set<std::string>& {
        const auto found = m_scaleReads.find(name);
        return found != m_scaleReads.end() ? found->second : kNoReads;
    };
    for (const std::string& root : firstSeen) {
        if (visited.count(root) != 0) {
            continue;
        }
        std::vector<Frame> stack;
        visited[root] = false;
        stack.push_back(Frame{root, readsOf(root).begin(), readsOf(root).end()});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next != frame.end) {
                // The name is a reference into the set and not into the frame, so it stays valid
                // when push_back below moves the stack's storage; frame itself must not be used
                // after that push.
                const std::string& read = *frame.next++;
                // Presence in visited is what counts, whether the value is true or false. With a
                // reading b and b reading a, the second visit to a is skipped and the walk ends.
                if (indicesOf.count(read) != 0 && visited.count(read) == 0) {
                    visited[read] = false;
                    stack.push_back(Frame{read, readsOf(read).begin(), readsOf(read).end()});
                }
                continue;
            }
            // All reads are done, so the element's own indices follow theirs, in input order. The
            // frame is popped last because its name is still needed for the lookup.
            visited[frame.name] = true;
            const std::vector<std::size_t>& indices = indicesOf[frame.name];
            order.insert(order.end(), indices.begin(), indices.end());
            stack.pop_back();
        }
    }
    return order;
}

bool GenericRuleSet::applyCalcValues(const Pairs& values, const std::vector<std::size_t>* batches) {
    for (const std::size_t index : dependencyOrder(values)) {
        // Named references, not a structured binding: a lambda below uses the key.
        const std::string& recordKey = values[index].first;
        const std::string& value = values[index].second;
        const std::size_t batch = batchAt(batches, index);
        // Once a feature has been left out, its remaining rules are not applied.
        if (batch != kNoBatch && m_failedBatches.count(batch) != 0) {
            continue;
        }
        // A rule that cannot be applied leaves out its own feature; without a known feature,
        // every rule.
        const auto fail = [&](const std::string& name) {
            if (!name.empty()) {
                m_brokenElements.insert(name);
            }
            if (batch == kNoBatch) {
                return false;
            }
            leaveOutBatch(batch, name.empty() ? "the rule " + recordKey : "the element " + name);
            return true;
        };
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Calc key: " << recordKey << ", value: " << value << std::endl;
        std::string name;
        std::string key;
        if (!splitRecordKey(recordKey, name, key)) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "generic metric plugin has invalid calc key " << recordKey << std::endl;
            if (!fail(std::string())) {
                return false;
            }
            continue;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "OK, Calc rule " << key << " must be applied to element " << name << std::endl;
        Element* element = getOrCreateElement(name);
        if (element == nullptr) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "couldn't allocate an element in generic metric plugin?!" << std::endl;
            return false;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "OK, retrieved/created element " << element->getName() << std::endl;
        // Also an element that only gets a description must not take the name of a value.
        if (element->isNamedLikeValue()) {
            PW_WARNING(
                "WARNING: element %s has the name of a message value, a constant or \"TSC\" -- rule "
                "refused!\n",
                name.c_str());
            if (!fail(name)) {
                return false;
            }
            continue;
        }
        // A description is text and not an expression, so it bypasses setRuleToken and needs no
        // feature scope.
        if (key == "DESCRIPTION") {
            element->setDescription(value);
            continue;
        }
        // Each rule reads the values of its own feature first.
        std::string feature;
        // The feature name stays empty when the rule has no batch or the batch has no entry in the
        // list.
        if (batch != kNoBatch && batch < m_batchFeatures.size()) {
            feature = m_batchFeatures[batch];
        }
        const FeatureScope scope(m_valueScopes, feature);
        // fail runs only if the token was refused, and it returns false only without a batch. A
        // refusal inside a known feature therefore lets the loop continue with the next rule.
        if (!element->setRuleToken(key, value, &scope) && !fail(name)) {
            return false;
        }
    }
    return true;
}

// Creates each group at its first rule and sets the further tokens on the same object. The order
// of the input is kept, with no sorting by dependency as for elements.
bool GenericRuleSet::applyGroupValues(const Pairs& values) {
    for (std::size_t index = 0; index < values.size(); ++index) {
        const auto& [recordKey, value] = values[index];
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Group key: " << recordKey << ", value: " << value << std::endl;
        // m_groupBatches runs parallel to m_groupValues, so an index is looked up there only when
        // values is that very list; a rule from another list has no batch.
        const std::size_t batch = values.data() == m_groupValues.data() ? batchAt(&m_groupBatches, index) : kNoBatch;
        std::string name;
        std::string key;
        if (!splitRecordKey(recordKey, name, key)) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "generic metric plugin has invalid group key " << recordKey << std::endl;
            if (batch == kNoBatch) {
                return false;
            }
            leaveOutBatch(batch, "the group rule " + recordKey);
            continue;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "OK, group rule " << key << " must be applied to group " << name << std::endl;
        // The lookup itself adds an empty entry for a new name, which is filled at once below. The
        // batch is noted only at creation, so a group stays tied to the one that first named it.
        std::unique_ptr<Group>& group = m_groups[name];
        if (group == nullptr) {
            group = std::make_unique<Group>(name, m_tables);
            m_groupBatchOf.emplace(name, batch);
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Creating NEW group " << name << std::endl;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "OK, created/retrieved group " << group->getName() << std::endl;
        // This branch only logs; the GROUP token is set like the others by the call below.
        if (key == "GROUP") {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                << "GROUP-NAME rule found! groupName = " << name << ", value = " << value << std::endl;
        }
        group->setToken(key, value);
    }
    return true;
}

// Returns null for an unknown name and does not create an entry. The element stays owned by
// m_elements, so callers must not delete it.
Element* GenericRuleSet::findElement(const std::string& name) const {
    const auto found = m_elements.find(name);
    return found != m_elements.end() ? found->second.get() : nullptr;
}

Element* GenericRuleSet::getOrCreateElement(const std::string& name) {
    if (Element* element = findElement(name)) {
        return element;
    }
    // The map holds the element through a pointer of its own, so the address returned here stays
    // the same when further elements are added.
    std::unique_ptr<Element>& slot = m_elements[name];
    slot = std::make_unique<Element>(name, m_tables);
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Creating NEW element " << name << std::endl;
    return slot.get();
}
