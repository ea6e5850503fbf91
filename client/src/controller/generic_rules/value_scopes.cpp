/*
 * Records which features carry a value under each name and picks the key that a rule must read for
 * it. noteValue has to run for all features before rules are resolved: a name noted for a second
 * feature changes its key from the plain name to the scoped one.
 */
#include "controller/generic_rules/value_scopes.h"

#include "runtime/logging.h"

void ValueScopes::noteValue(const std::string& name, const std::string& feature) {
    m_features[name].insert(feature);
}

bool ValueScopes::isShared(const std::string& name) const {
    return featuresOf(name).size() > 1;
}

const std::set<std::string>& ValueScopes::featuresOf(const std::string& name) const {
    // A static empty set backs the returned reference, so looking up an unknown name neither
    // dangles nor adds an entry.
    static const std::set<std::string> none;
    const auto found = m_features.find(name);
    return found != m_features.end() ? found->second : none;
}

std::string ValueScopes::scopedKey(const std::string& name, const std::string& feature) {
    return name + "@" + feature;
}

bool FeatureScope::resolve(const std::string& name, std::string& key) const {
    if (!m_values.isShared(name)) {
        // A name that no feature noted also lands here and passes through unchanged.
        key = name;
        return true;
    }
    const std::set<std::string>& features = m_values.featuresOf(name);
    if (features.count(m_feature) != 0) {
        key = ValueScopes::scopedKey(name, m_feature);
        return true;
    }
    std::string list;
    for (const std::string& feature : features) {
        list += (list.empty() ? "" : ", ") + feature;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
        << "the value " << name << " is read by the features " << list << "; a rule of "
        << (m_feature.empty() ? std::string("a feature that reads no values") : "the feature " + m_feature)
        << " names it without reading it itself -- rule refused!" << std::endl;
    return false;
}
