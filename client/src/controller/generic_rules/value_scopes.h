// The values that the messages of several features carry under one name. Each feature's
// value of such a name is bound apart, under name + "@" + feature, so that a rule reads its
// own feature's value; a name that one feature carries keeps its own name, and a rule of
// another feature that names it reads that value.
#pragma once
#include <map>
#include <set>
#include <string>

#include "controller/generic_rules/expression.h"

class ValueScopes {
  public:
    // Notes that the messages of the feature carry a value of the name.
    void noteValue(const std::string& name, const std::string& feature);
    // True when the messages of several features carry values of the name.
    bool isShared(const std::string& name) const;
    // The features whose messages carry values of the name (empty when none).
    const std::set<std::string>& featuresOf(const std::string& name) const;
    // The identifier-table key of the feature's value of a shared name.
    static std::string scopedKey(const std::string& name, const std::string& feature);

  private:
    std::map<std::string, std::set<std::string>> m_features;
};

// The scope of the rules of one feature (an empty name: a feature that carries no values).
class FeatureScope : public NameScope {
  public:
    FeatureScope(const ValueScopes& values, std::string feature)
        : m_values(values), m_feature(std::move(feature)) {}
    // A shared name gives the feature's own value; one that the feature does not carry is
    // refused, naming the features that do.
    bool resolve(const std::string& name, std::string& key) const override;

  private:
    const ValueScopes& m_values;
    std::string m_feature;
};
