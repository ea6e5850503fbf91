/*
 * Checks the tokens of metric rules and computes the value of each element. Element::setRuleToken
 * parses a token's text, refuses a "SCALE" that leads back to the element, binds the tree in the
 * shared RuleTables and records the message values it depends on. Handlers come after the tokens,
 * because setHandler copies the tokens into the handler's settings and setRuleToken refuses once
 * one exists. For each sample, evaluate finds the bound "SCALE" tree, runs it, maps the number
 * through the "MAP-" keys and keeps the result until the value stamp of the tables changes.
 */
#include "controller/generic_rules/rule_element.h"

#include <cstdio>
#include <utility>

#include "framework/pmt_helpers.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"

namespace {

bool isMappingKey(const std::string& key) {
    return key.compare(0, 4, "MAP-") == 0;
}

// The token table of elements, before any element exists.
class ElementPrototype : public TokenHolder {
  public:
    // Has to list the same keys as the constructor of Element, or a token could pass
    // isValidElementToken and then be refused by the element, or the reverse.
    ElementPrototype() : TokenHolder("CALC") {
        addTokenSpec("SCALE", TokenSpec(false));
        addTokenSpec("DESCRIPTION", TokenSpec(false));
    }
};

}  // namespace

// AllowedValue, TokenSpec

AllowedValue::AllowedValue(std::string allowed, std::vector<std::string> required)
    : value(std::move(allowed)), requirements(std::move(required)) {
    // The message is built from the members, since the parameters have been moved from by now.
    if (!requirements.empty()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << [this]() {
            std::string text = "requirements for " + value + " are: ";
            for (const std::string& key : requirements) {
                text += " " + key;
            }
            return text;
        }() << std::endl;
    }
}

TokenSpec::TokenSpec(bool required) : m_required(required) {}

// The set sorts the requirements and drops repeated ones. emplace keeps the first entry when a
// value is listed twice.
TokenSpec::TokenSpec(const std::vector<AllowedValue>& allowed, bool required) : m_required(required) {
    for (const AllowedValue& entry : allowed) {
        m_allowed.emplace(entry.value,
                          std::set<std::string>(entry.requirements.begin(), entry.requirements.end()));
    }
}

// An empty table stands for "any value", not for "no value".
bool TokenSpec::isAllowed(const std::string& value) const {
    return m_allowed.empty() || m_allowed.count(value) != 0;
}

int TokenSpec::setValue(const std::string& value) {
    if (!isAllowed(value)) {
        return 1;
    }
    m_value = value;
    return 0;
}

// Appends nothing for a value that is not listed, which includes every value of a spec that allows
// any.
void TokenSpec::requirementsOf(const std::string& value, std::vector<std::string>& out) const {
    auto it = m_allowed.find(value);
    if (it == m_allowed.end()) {
        return;
    }
    PW_INFO("INFO: value %s has %zu reqs!\n", value.c_str(), it->second.size());
    out.insert(out.end(), it->second.begin(), it->second.end());
}

// TokenHolder

TokenHolder::TokenHolder(std::string kindName) : m_kindName(std::move(kindName)) {}

TokenHolder::~TokenHolder() = default;

// Tells an unknown key from a known key with a value that is not allowed, so that the warning can
// list the allowed values in the second case.
bool TokenHolder::isValidToken(const std::string& key, const std::string& value) const {
    const TokenSpec* spec = tokenSpec(key);
    if (spec == nullptr) {
        PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "Invalid \"" << m_kindName << "\" token key " << key
                                            << " passed to generic metric plugin!" << std::endl;
        return false;
    }
    if (spec->isAllowed(value)) {
        return true;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << [&]() {
        std::string text = "Invalid value " + value + " given for \"" + m_kindName + "\" token key " + key +
                           "; allowed values are: ";
        for (const auto& [allowed, requirements] : spec->allowedValues()) {
            text += " " + allowed;
        }
        return text;
    }() << std::endl;
    return false;
}

std::string TokenHolder::getTokenValue(const std::string& key) const {
    const TokenSpec* spec = tokenSpec(key);
    return spec != nullptr ? spec->value() : std::string();
}

void TokenHolder::getRequiredTokens(std::vector<std::string>& out) const {
    for (const auto& [key, spec] : m_specs) {
        if (spec.isRequired()) {
            out.push_back(m_kindName + "-" + key);
        }
    }
}

// Only the first "-" splits the name, so "CALC-MAP-3" gives the key "MAP-3", and a name without
// "-" is taken as the key itself. The specs store bare keys, which is why the kind name is put
// back in front of each result. A key without a spec gives an empty list.
std::vector<std::string> TokenHolder::getTokenDependencies(const std::string& tokenName,
                                                           const std::string& value) const {
    const std::size_t dash = tokenName.find('-');
    const std::string key = dash == std::string::npos ? tokenName : tokenName.substr(dash + 1);
    std::vector<std::string> dependencies;
    if (const TokenSpec* spec = tokenSpec(key)) {
        spec->requirementsOf(value, dependencies);
        for (std::string& dependency : dependencies) {
            dependency = m_kindName + "-" + dependency;
        }
    }
    return dependencies;
}

// Replaces an existing spec as a whole, including the value stored in it.
void TokenHolder::addTokenSpec(const std::string& key, TokenSpec spec) {
    m_specs.insert_or_assign(key, std::move(spec));
}

// The pointer stays valid when other keys are added, since the nodes of a std::map do not move.
TokenSpec* TokenHolder::tokenSpec(const std::string& key) {
    auto it = m_specs.find(key);
    return it == m_specs.end() ? nullptr : &it->second;
}

const TokenSpec* TokenHolder::tokenSpec(const std::string& key) const {
    auto it = m_specs.find(key);
    return it == m_specs.end() ? nullptr : &it->second;
}

// Element

Element::Element(const std::string& name, RuleTables& tables)
    : TokenHolder("CALC"),
      IdentNode(TOKEN_IDENT, name.c_str(), &tables),
      m_name(name),
      m_scaleRuleName(name + "_SCALE"),
      m_tables(tables) {
    addTokenSpec("SCALE", TokenSpec(false));
    addTokenSpec("DESCRIPTION", TokenSpec(false));
    m_entity = pwr::EntityHandle::create(name, pwr::EntityHandle::getSystemHandle());
}

// The table was given a plain pointer to this element, which would dangle if it stayed bound.
Element::~Element() {
    m_tables.unbindElement(m_name, this);
}

// An entry that is bound to this element does not count, so a second token of the same element
// passes. Element has two bases, so the comparison is made on its ParseNode part.
bool Element::isNamedLikeValue() const {
    if (m_tables.sourceDependencies().count(m_name) != 0) {
        return true;
    }
    const IdentifierEntry* entry = m_tables.find(m_name);
    return entry != nullptr && entry->node != nullptr && entry->node != static_cast<const ParseNode*>(this);
}

// Searches depth first for a reference to m_name, going from each element met on the way into its
// own "SCALE" tree. On success the path is left holding the chain of names; on failure it is as it
// was at the call.
bool Element::findCycleFrom(ParseNode* node, std::vector<std::string>& path, std::set<std::string>& visited) {
    if (node == nullptr) {
        return false;
    }
    // The condition of an IF node is not among its left and right children, so it needs a visit of
    // its own.
    if (node->nodeKind() == IF_NODE &&
        findCycleFrom(static_cast<IfNode*>(node)->condition(), path, visited)) {
        return true;
    }
    if (findCycleFrom(node->left(), path, visited) || findCycleFrom(node->right(), path, visited)) {
        return true;
    }
    if (node->nodeKind() != IDENT_NODE) {
        return false;
    }
    const std::string& name = node->text();
    if (name == m_name) {
        path.push_back(name);
        return true;
    }
    const IdentifierEntry* entry = m_tables.find(name);
    // Constants and message values end the search here. The visited set makes each element's rule
    // be searched once, which keeps shared references cheap and stops the recursion on loops that
    // do not pass through m_name.
    if (entry == nullptr || !entry->elementNode || !visited.insert(name).second) {
        return false;
    }
    const IdentifierEntry* scale = m_tables.find(name + "_SCALE");
    // An element without a "SCALE" yet cannot close a loop. If its rule comes later and refers
    // back, the check made for that rule finds the loop.
    if (scale == nullptr) {
        return false;
    }
    path.push_back(name);
    if (findCycleFrom(scale->node, path, visited)) {
        return true;
    }
    path.pop_back();
    return false;
}

// If B's "SCALE" refers to A, giving A a "SCALE" that refers to B makes the path A, B, A and the
// result "A -> B -> A".
std::string Element::findCycle(ParseNode* tree) {
    std::vector<std::string> path{m_name};
    std::set<std::string> visited;
    if (!findCycleFrom(tree, path, visited)) {
        return std::string();
    }
    std::string cycle;
    for (const std::string& name : path) {
        cycle += cycle.empty() ? name : " -> " + name;
    }
    return cycle;
}

bool Element::setRuleToken(const std::string& key, const std::string& value, const NameScope* scope) {
    // The handler got its copy of the tokens in setHandler, so a token added now would not reach
    // it.
    if (hasHandler()) {
        PW_WARNING("WARNING: setting a \"CALC\" token but handler already set?!\n");
        return false;
    }
    if (isNamedLikeValue()) {
        PW_WARNING(
            "WARNING: element %s has the name of a message value, a constant or \"TSC\" -- rule refused!\n",
            m_name.c_str());
        return false;
    }
    // After the check above, a node bound under this name can only be the element itself, so
    // binding is needed just for the first token.
    IdentifierEntry* own = m_tables.find(m_name);
    if (own == nullptr || own->node == nullptr) {
        m_tables.bindElement(m_name, this);
    }
    const std::string ruleName = m_name + "_" + key;
    std::unique_ptr<ParseNode> tree;
    {
        ExpressionParser parser(m_tables, true);
        parser.setScope(scope);
        tree = parser.parseTree(value);
        if (!tree) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "invalid value " << value << " passed to ELEMENT " << m_name << std::endl;
            return false;
        }
    }
    // Evaluation follows "SCALE" rules from element to element, so a loop would recurse without
    // end. The test runs before the bind, which leaves an earlier rule in place when the new one
    // is refused.
    if (key == "SCALE") {
        const std::string cycle = findCycle(tree.get());
        if (!cycle.empty()) {
            PW_WARNING("WARNING: element %s refers to itself (%s) -- rule refused!\n", m_name.c_str(),
                       cycle.c_str());
            return false;
        }
    }
    m_tables.bind(ruleName, std::move(tree));
    // Drops the remembered entry, so that the next evaluation looks the rule up again.
    m_scaleEntry = nullptr;
    ParseNode* bound = m_tables.find(ruleName)->node;
    bound->walk();
    SourceDependencyTable& sources = m_tables.sourceDependencies();
    // Enters this element's name under each message value the tree uses. The loop below reads
    // those entries back into m_sources, which gathers the sources of all tokens set so far.
    bound->collectDependencies(m_name, sources);
    for (const auto& [source, elements] : sources) {
        if (elements.count(m_name) != 0) {
            m_sources.insert(source);
        }
    }
    m_tokens.insert_or_assign(key, value);
    // The number is converted once here, so that mapValue need not parse text for each sample.
    // Text that gives no number is kept and converted when the mapping is used.
    if (isMappingKey(key)) {
        m_hasMapping = true;
        Mapping mapping;
        mapping.text = value;
        mapping.readable = pwr::tryStringToNumber<double>(value, mapping.value);
        m_mappings.insert_or_assign(key, std::move(mapping));
    }
    return true;
}

void Element::configureHandler(Handler& handler) {
    handler.setName(m_name);
    for (const auto& [key, value] : m_tokens) {
        handler.setSetting(key, value);
    }
}

// The returned pointer is valid as long as the element lives: when the vector grows it moves the
// owning pointers, not the handlers.
Handler* Element::setHandler(std::unique_ptr<Handler> handler) {
    if (!handler) {
        return nullptr;
    }
    configureHandler(*handler);
    Handler* kept = handler.get();
    m_handlers.push_back(std::move(handler));
    PW_DEBUG("DEBUG: element %s has handler %p\n", m_name.c_str(), static_cast<void*>(kept));
    return kept;
}

// Unlike setRuleToken this works after handlers exist, because it updates both sides: the tokens
// for handlers still to come, and the settings of those already given. The values are not parsed
// as expressions.
void Element::setCounterModes(const std::string& start, const std::string& read) {
    m_tokens.insert_or_assign("COUNTER-START", start);
    m_tokens.insert_or_assign("COUNTER-READ", read);
    for (const auto& handler : m_handlers) {
        handler->setSetting("COUNTER-START", start);
        handler->setSetting("COUNTER-READ", read);
    }
}

int Element::evaluate(double& out) {
    // Stamp 0 means that no result is kept. EVAL_NONE and EVAL_FAILED are kept too, so a failing
    // rule is not run again for the same sample; out is written only with EVAL_VALUE.
    if (m_resultStamp != 0 && m_resultStamp == m_tables.valueStamp()) {
        if (m_result == EVAL_VALUE) {
            out = m_resultValue;
        }
        return m_result;
    }
    // Read before the evaluation: if the stamp changed meanwhile, the result would count as
    // outdated, not as current.
    const uint64_t stamp = m_tables.valueStamp();
    m_result = evaluateRule(m_resultValue);
    m_resultStamp = stamp;
    if (m_result == EVAL_VALUE) {
        out = m_resultValue;
    }
    return m_result;
}

int Element::evaluateRule(double& out) {
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << m_name << " is evaluating!" << std::endl;
    // Saves a lookup by name for each sample. The entry is fetched again when the generation of
    // the tables has changed, and on each call while no rule has been found.
    if (m_scaleEntry == nullptr || m_scaleGeneration != m_tables.generation()) {
        m_scaleEntry = m_tables.find(m_scaleRuleName);
        m_scaleGeneration = m_tables.generation();
    }
    if (m_scaleEntry == nullptr || m_scaleEntry->node == nullptr) {
        PW_WARNING("WARNING: element %s doesn't have a \"SCALE\" rule!\n", m_name.c_str());
        return EVAL_FAILED;
    }
    const int result = m_scaleEntry->node->evaluate(out);
    if (result == EVAL_FAILED) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "handler " << m_name << " couldn't evaluate result for rule " << m_scaleRuleName << std::endl;
        return EVAL_FAILED;
    }
    // A discarded value is no error: it is passed on as EVAL_NONE, without mapping.
    if (result == EVAL_NONE) {
        PW_INFO("INFO: handler %s has discarded for rule %s!\n", m_name.c_str(), m_scaleRuleName.c_str());
        return EVAL_NONE;
    }
    PW_DEBUG("DEBUG: element %s evaluated/extracted value for rule %s: %f\n", m_name.c_str(),
             m_scaleRuleName.c_str(), out);
    out = mapValue(out);
    PW_INFO("INFO: mapped value = %f\n", out);
    return EVAL_VALUE;
}

// Keys are compared as text in the "%g" form, with six significant digits: 2.0 looks for "MAP-2",
// 0.5 for "MAP-0.5" and 1000000 for "MAP-1e+06". A key written as "MAP-2.0" is therefore not
// found, and values that differ only beyond the sixth digit share a mapping.
double Element::mapValue(double x) const {
    if (!m_hasMapping) {
        return x;
    }
    char key[64];
    std::snprintf(key, sizeof(key), "MAP-%g", x);
    // The map's transparent comparison takes the view directly, so no string is built for the
    // lookup.
    auto it = m_mappings.find(std::string_view(key));
    if (it == m_mappings.end()) {
        PW_WARNING("WARNING: generic metric plugin has no mapping for key: %f\n", x);
        return x;
    }
    if (!it->second.readable) {
        return pwr::stringToNumber<double>(it->second.text);  // 0, with its warning
    }
    return it->second.value;
}

bool Element::isValidToken(const std::string& key, const std::string& value) const {
    return TokenHolder::isValidToken(key, value) || isMappingKey(key);
}

bool isValidElementToken(const std::string& key, const std::string& value) {
    // Built at the first call and shared by later ones; it is const, and the test only reads it.
    static const ElementPrototype prototype;
    return prototype.isValidToken(key, value) || isMappingKey(key);
}
