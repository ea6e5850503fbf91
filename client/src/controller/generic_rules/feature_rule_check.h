// The rules of the features of one collection, checked against each other once every
// feature is configured. The rules of all rule-driven features are built into one rule set
// when the reports are made, so a name that one feature's rule reads but only the other
// features can give a meaning (or none can) would cost every rule-driven report of the run
// then. Such a feature is refused when the collection is configured instead, with an ERROR
// line that names what is wrong; the other features are collected and reported.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

// What the rules of one feature define and read.
struct FeatureRules {
    std::string feature;
    std::set<std::string> values;     // the names under which its messages carry values
    std::set<std::string> constants;  // the names its message constants bind
    // Its elements, each with the names its SCALE rule reads.
    std::map<std::string, std::set<std::string>> elements;
    std::set<std::string> reads;  // every name any of its rules reads with "@"
    std::set<std::string> scaled;  // its elements with a SCALE rule (a value to read)
    // The tokens of each element ("KEY=value;" in token order), to tell whether two features
    // give one element the same rules.
    std::map<std::string, std::string> elementTokens;
    // Its groups: the elements each one lists and its SEMANTIC.
    struct GroupRules {
        std::vector<std::string> elements;
        std::string semantic;
        bool tscScaled = false;  // it has a TSC-SCALING-FACTOR rule
    };
    std::map<std::string, GroupRules> groups;
};

// For each element, the names its SCALE rule reads.
using ReferenceTable = std::map<std::string, std::set<std::string>>;

// The first element (in name order) whose SCALE rule leads back to itself through the
// elements of the table, with the cycle as "a -> b -> a"; false when there is no cycle.
bool findReferenceCycle(const ReferenceTable& references, std::string& element, std::string& cycle);

// The features refused, in the order given; each refusal has written its ERROR line. A
// feature is refused when
// - one of its elements has the name of a value, a constant or "TSC";
// - a rule reads a value that several other features carry and it does not (which of
//   theirs it means cannot be told);
// - a rule reads a name that no feature of the collection defines, or an element that no
//   feature gives a SCALE rule (it has no value to read);
// - a SCALE rule leads back to its own element through the elements of earlier features;
// - an earlier feature has a group of the same name, or an element of the same name with
//   other rules (the rules of all features are built into one set);
// - a group lists an element that no feature of the collection defines;
// - a group lists an element that reads no message value (directly or through other
//   elements), unless it is the one such element of a RESIDENCY group, which infers it;
// - a RESIDENCY group with a TSC-SCALING-FACTOR lists no such element: its residencies are
//   scaled, and measured against their intervals, only in the cycles its inferred element closes.
// Refusing a feature takes its values and elements away from the others, so the checks run
// again after each refusal until no feature is refused. A name that only a refused feature
// defines (refused here or before, by refusedBefore) is said to be that feature's, which
// cannot be collected.
std::vector<std::string> refuseConflictingRules(const std::vector<FeatureRules>& features,
                                                const std::vector<FeatureRules>& refusedBefore = {});
