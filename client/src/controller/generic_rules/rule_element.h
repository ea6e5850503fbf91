// Rules of the generic metric plug-in are sets of key/value tokens. A TokenHolder knows the
// keys its kind of rule accepts (TokenSpec: allowed values, what each value requires,
// whether the key is required). An Element (a "CALC" rule) computes one number per
// message from its "SCALE" expression, maps it through its "MAP-" keys and hands it to the
// value handlers of the groups that report it. Elements are bound in the identifier table
// under their names, so that other rules can refer to them with "@".
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "controller/generic_rules/expression.h"
#include "controller/generic_rules/handlers.h"

namespace pwr {
class EntityHandle;
}  // namespace pwr

// One allowed value of a token key and the token keys it requires.
struct AllowedValue {
    AllowedValue(std::string value, std::vector<std::string> requirements = {});
    std::string value;
    std::vector<std::string> requirements;
};

class TokenSpec {
  public:
    // Any value allowed.
    explicit TokenSpec(bool required = false);
    // Only the listed values (the first of a repeated value counts).
    TokenSpec(const std::vector<AllowedValue>& allowed, bool required);

    bool isAllowed(const std::string& value) const;
    // 0 after storing the value; 1, storing nothing, when it is not allowed.
    int setValue(const std::string& value);
    // Appends the keys that an allowed value requires, in order.
    void requirementsOf(const std::string& value, std::vector<std::string>& out) const;

    const std::string& value() const { return m_value; }
    bool isRequired() const { return m_required; }
    const std::map<std::string, std::set<std::string>>& allowedValues() const { return m_allowed; }

  private:
    std::map<std::string, std::set<std::string>> m_allowed;
    std::string m_value;
    bool m_required;
};

class TokenHolder {
  public:
    // kindName: "CALC" for elements, "REPORT" for groups.
    explicit TokenHolder(std::string kindName);
    virtual ~TokenHolder();
    TokenHolder(const TokenHolder&) = delete;
    TokenHolder& operator=(const TokenHolder&) = delete;

    // True when the key has a spec that allows the value; otherwise false with a warning.
    virtual bool isValidToken(const std::string& key, const std::string& value) const;
    // The current value of the key's spec; empty for a key without one.
    std::string getTokenValue(const std::string& key) const;
    // Appends kind name + "-" + key for each required key, in key order.
    void getRequiredTokens(std::vector<std::string>& out) const;
    // The tokens (kind name + "-" + key) that the value of the token (its key is the part
    // after the first "-") requires.
    std::vector<std::string> getTokenDependencies(const std::string& tokenName,
                                                  const std::string& value) const;

    const std::string& kindName() const { return m_kindName; }
    const std::map<std::string, TokenSpec>& tokenSpecs() const { return m_specs; }

  protected:
    void addTokenSpec(const std::string& key, TokenSpec spec);
    // The spec of the key, or null.
    TokenSpec* tokenSpec(const std::string& key);
    const TokenSpec* tokenSpec(const std::string& key) const;

  private:
    std::string m_kindName;
    std::map<std::string, TokenSpec> m_specs;
};

// A "CALC" rule: keys "SCALE" (its value expression), "DESCRIPTION" (stored by the rule set
// with setDescription) and "MAP-<value>" (reported value for a computed value).
class Element : public TokenHolder, public IdentNode {
  public:
    // Creates the element's entity, named after it under the system entity. The tables
    // must outlive the element.
    Element(const std::string& name, RuleTables& tables);
    ~Element() override;

    // Parses the value under element name + "_" + key and records it. Refused (false,
    // with a message) once the element has a handler, for a syntax error, for an element
    // that is named like a value (a message value, a constant, "TSC"), and for a "SCALE"
    // that refers back to the element, directly or through other elements. References are
    // looked up through the scope of the element's feature, when one is given.
    bool setRuleToken(const std::string& key, const std::string& value, const NameScope* scope = nullptr);
    // Takes the handler of one group: names it after the element and copies the element's
    // tokens into its settings. Every group that reports the element gives it a handler
    // of its own; the element keeps them all. Returns the handler.
    Handler* setHandler(std::unique_ptr<Handler> handler);
    // Sets "COUNTER-START" and "COUNTER-READ" for the handlers given so far and later.
    void setCounterModes(const std::string& start, const std::string& read);

    // Evaluates the "SCALE" rule and maps the value (EVAL_VALUE), or gives EVAL_NONE or
    // EVAL_FAILED. Does not apply a handler. The result is kept until a value of the tables
    // changes: an element that many others refer to is evaluated once per sample, however
    // many refer to it.
    int evaluate(double& out) override;
    // The value that the element's "MAP-" keys give for x (x itself without a mapping).
    double mapValue(double x) const;
    // The holder's test, but any "MAP-" key is accepted.
    bool isValidToken(const std::string& key, const std::string& value) const override;
    // True when the element's name is already that of a value: a message value, or a name
    // bound to something other than the element (a constant, "TSC").
    bool isNamedLikeValue() const;

    const std::string& getName() const { return m_name; }
    const std::string& getDescription() const { return m_description; }
    void setDescription(const std::string& description) { m_description = description; }
    // The message values the element depends on.
    const std::set<std::string>& getSources() const { return m_sources; }
    const std::map<std::string, std::string, std::less<>>& getTokens() const { return m_tokens; }
    bool hasMapping() const { return m_hasMapping; }
    bool hasHandler() const { return !m_handlers.empty(); }

    // The element's own entity, named after it under the system entity. The data that a
    // group pushes for the element belongs to the group.
    const pwr::EntityHandle* getEntity() const { return m_entity; }

  private:
    struct Mapping {
        std::string text;
        double value = 0.0;
        bool readable = false;  // the text starts with a number
    };

    // The names from the element back to itself when the tree refers to it ("" if not).
    std::string findCycle(ParseNode* tree);
    bool findCycleFrom(ParseNode* node, std::vector<std::string>& path, std::set<std::string>& visited);
    void configureHandler(Handler& handler);
    // Evaluates the "SCALE" rule and maps the value, as evaluate says, without the kept result.
    int evaluateRule(double& out);

    std::string m_name;
    std::string m_scaleRuleName;
    RuleTables& m_tables;
    std::vector<std::unique_ptr<Handler>> m_handlers;
    std::string m_description;
    std::set<std::string> m_sources;
    std::map<std::string, std::string, std::less<>> m_tokens;
    std::map<std::string, Mapping, std::less<>> m_mappings;
    bool m_hasMapping = false;
    const pwr::EntityHandle* m_entity = nullptr;
    IdentifierEntry* m_scaleEntry = nullptr;
    uint64_t m_scaleGeneration = 0;
    // The last result and the value stamp of the tables it was computed at (0: none).
    uint64_t m_resultStamp = 0;
    int m_result = EVAL_FAILED;
    double m_resultValue = 0.0;
};

// The element token test of Element::isValidToken, before any element exists.
bool isValidElementToken(const std::string& key, const std::string& value);
