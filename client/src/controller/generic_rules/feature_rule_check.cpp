/*
 * Cross-checks the rules of several features and picks out those that cannot stand together,
 * writing one ERROR line for each feature it refuses. refuseConflictingRules drives the work: each
 * pass gathers what the kept features define (Meanings) and which elements reach a message value,
 * then runs five checks on one feature after another. The first failure moves that feature from
 * the kept list to the gone list and starts a new pass, because the gathered tables are then out
 * of date. The checks only read those tables. findReferenceCycle is a depth-first search over any
 * reference table and serves the cycle check here.
 */
#include "controller/generic_rules/feature_rule_check.h"

#include <algorithm>

#include "runtime/logging.h"

namespace {

// A rule may read this name although no feature defines it, and no element may take it.
constexpr const char* kClock = "TSC";

// Depth-first search from the element along its references to elements of the table; the
// path ends with the first name met again.
bool followReferences(const ReferenceTable& references, const std::string& element,
                      std::vector<std::string>& path, std::set<std::string>& done) {
    // A name on the path is still being expanded, so meeting it again closes a cycle. The path may
    // start with names that merely lead there: with x -> a, a -> b and b -> a, a search from x
    // leaves x, a, b, a.
    if (std::find(path.begin(), path.end(), element) != path.end()) {
        path.push_back(element);
        return true;
    }
    // A name without an entry, such as a message value or a constant, refers to nothing further
    // and ends this branch. A name in done has already been searched without finding a cycle.
    const auto found = references.find(element);
    if (found == references.end() || done.count(element) != 0) {
        return false;
    }
    path.push_back(element);
    for (const std::string& name : found->second) {
        if (followReferences(references, name, path, done)) {
            return true;
        }
    }
    // Everything the element refers to has been followed without a cycle, so it leaves the path
    // and goes into done. Without done, an element that many others share would be searched again
    // along every route to it.
    path.pop_back();
    done.insert(element);
    return false;
}

// The set's order makes the list sorted: the names b and a give "a, b". An empty set gives an
// empty string.
std::string joined(const std::set<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return list;
}

// What the features still collected give a meaning to.
struct Meanings {
    std::map<std::string, std::set<std::string>> carriers;  // value name -> features carrying it
    std::set<std::string> constants;
    std::set<std::string> elements;
    std::set<std::string> scaled;
    // The values and elements of features that cannot be collected -> those features.
    std::map<std::string, std::set<std::string>> refusedCarriers;
};

Meanings meaningsOf(const std::vector<const FeatureRules*>& features, const std::vector<const FeatureRules*>& refused) {
    Meanings meanings;
    // What refused features define goes into a table of its own, which only decides the wording of
    // the ERROR lines. It gives no name a meaning, so a rule that depends on it is refused either
    // way.
    for (const FeatureRules* rules : refused) {
        for (const std::string& value : rules->values) {
            meanings.refusedCarriers[value].insert(rules->feature);
        }
        for (const auto& [element, reads] : rules->elements) {
            meanings.refusedCarriers[element].insert(rules->feature);
        }
    }
    for (const FeatureRules* rules : features) {
        for (const std::string& value : rules->values) {
            meanings.carriers[value].insert(rules->feature);
        }
        meanings.constants.insert(rules->constants.begin(), rules->constants.end());
        for (const auto& [element, reads] : rules->elements) {
            meanings.elements.insert(element);
        }
        // The sets of all kept features are merged, so when several features define an element, a
        // SCALE rule in one of them is enough for every reader.
        meanings.scaled.insert(rules->scaled.begin(), rules->scaled.end());
    }
    return meanings;
}

const std::set<std::string>& carriersOf(const Meanings& meanings, const std::string& name) {
    // Static, because the function returns a reference that must outlive the call. A set that is
    // found lies inside meanings and is valid only as long as meanings is.
    static const std::set<std::string> none;
    const auto found = meanings.carriers.find(name);
    return found != meanings.carriers.end() ? found->second : none;
}

// The features that cannot be collected and define the name, joined ("" when none does).
std::string refusedCarriersOf(const Meanings& meanings, const std::string& name) {
    const auto found = meanings.refusedCarriers.find(name);
    return found != meanings.refusedCarriers.end() ? joined(found->second) : std::string();
}

// An element of the feature that takes the name of something else; false when none does.
bool hasMisnamedElement(const FeatureRules& rules, const Meanings& meanings) {
    for (const auto& [element, reads] : rules.elements) {
        // Meanings covers every kept feature, this one included, so an element that takes the name
        // of its own feature's value or constant is refused too.
        if (!carriersOf(meanings, element).empty() || meanings.constants.count(element) != 0 ||
            element == kClock) {
            PW_ERROR("ERROR: element %s of the feature %s has the name of a message value, a constant or "
                     "\"TSC\" -- rule refused!\n",
                     element.c_str(), rules.feature.c_str());
            return true;
        }
    }
    return false;
}

// A name the feature's rules read that has no single meaning; false when every name has one.
bool readsUnclearName(const FeatureRules& rules, const Meanings& meanings) {
    for (const std::string& name : rules.reads) {
        if (rules.values.count(name) != 0 || rules.constants.count(name) != 0) {
            continue;  // its own value or constant
        }
        const std::set<std::string>& carriers = carriersOf(meanings, name);
        // The feature's own values were passed over above, so the carriers counted here are all
        // other features. If A and B both carry v, a rule of A may read @v, while a rule of C is
        // refused; with A as the only carrier, C may read it.
        if (carriers.size() > 1) {
            PW_ERROR("ERROR: the value %s is read by the features %s; a rule of the feature %s names it "
                     "without reading it itself -- rule refused!\n",
                     name.c_str(), joined(carriers).c_str(), rules.feature.c_str());
            return true;
        }
        if (carriers.empty() && meanings.elements.count(name) == 0 && meanings.constants.count(name) == 0 &&
            name != kClock) {
            // The feature is refused in both cases below; the lookup only decides whether the line
            // can name a refused feature as the place where the name is defined.
            const std::string refused = refusedCarriersOf(meanings, name);
            if (!refused.empty()) {
                PW_ERROR("ERROR: a rule of the feature %s reads @%s, defined only by the feature %s, which cannot "
                         "be collected -- rule refused!\n",
                         rules.feature.c_str(), name.c_str(), refused.c_str());
                return true;
            }
            PW_ERROR("ERROR: a rule of the feature %s reads @%s, which no feature of the collection defines "
                     "-- rule refused!\n",
                     rules.feature.c_str(), name.c_str());
            return true;
        }
        if (carriers.empty() && meanings.elements.count(name) != 0 && meanings.scaled.count(name) == 0 &&
            meanings.constants.count(name) == 0 && name != kClock) {
            PW_ERROR("ERROR: a rule of the feature %s reads @%s, an element that no feature gives a SCALE rule "
                     "(it has no value to read) -- rule refused!\n",
                     rules.feature.c_str(), name.c_str());
            return true;
        }
    }
    return false;
}

// A SCALE rule of the feature that leads back to its element through the elements of the
// features before it; false when there is none.
bool closesCycle(const FeatureRules& rules, const ReferenceTable& earlier) {
    // A copy, so that a feature that fails leaves no references behind in the caller's table. The
    // earlier features passed this check together, so any cycle found now needs a reference that
    // this feature adds.
    ReferenceTable references = earlier;
    for (const auto& [element, reads] : rules.elements) {
        // An element that an earlier feature also defines gets the references of both.
        references[element].insert(reads.begin(), reads.end());
    }
    std::string element;
    // Has to start empty, since findReferenceCycle appends to it.
    std::string cycle;
    if (!findReferenceCycle(references, element, cycle)) {
        return false;
    }
    PW_ERROR("ERROR: an element of the feature %s refers to itself through the elements of other features "
             "(%s) -- rule refused!\n",
             rules.feature.c_str(), cycle.c_str());
    return true;
}

// The elements of the collection that read a message value, directly or through other
// elements.
std::set<std::string> elementsReadingMessages(const std::vector<const FeatureRules*>& features,
                                              const Meanings& meanings) {
    std::set<std::string> reading;
    // Passes repeat until one adds nothing, because an element may be visited before the one it
    // reads. With a reading @b, b reading @c and c reading a message value, the first pass adds c,
    // the second b, the third a, and the fourth ends the loop. The set only grows, so elements
    // that refer to each other cannot keep it running; without a message value among their reads
    // they stay out.
    for (bool grew = true; grew;) {
        grew = false;
        for (const FeatureRules* rules : features) {
            for (const auto& [element, reads] : rules->elements) {
                if (reading.count(element) != 0) {
                    continue;
                }
                for (const std::string& name : reads) {
                    if (!carriersOf(meanings, name).empty() || rules->values.count(name) != 0 ||
                        reading.count(name) != 0) {
                        reading.insert(element);
                        grew = true;
                        break;
                    }
                }
            }
        }
    }
    return reading;
}

// A group or element that takes the name of an earlier feature's with other rules; false
// when there is none.
bool clashesWithEarlier(const FeatureRules& rules, const std::vector<const FeatureRules*>& earlier) {
    // Only earlier features are compared, so the first feature to use a name keeps it and the
    // later one is refused.
    for (const FeatureRules* other : earlier) {
        for (const auto& [group, listed] : rules.groups) {
            // A shared group name is refused whatever the groups list, whereas a shared element
            // name passes when its tokens are identical.
            if (other->groups.count(group) != 0) {
                PW_ERROR("ERROR: the group %s of the feature %s is also a group of the feature %s -- rule "
                         "refused!\n",
                         group.c_str(), rules.feature.c_str(), other->feature.c_str());
                return true;
            }
        }
        for (const auto& [element, tokens] : rules.elementTokens) {
            const auto found = other->elementTokens.find(element);
            if (found != other->elementTokens.end() && found->second != tokens) {
                PW_ERROR("ERROR: the element %s of the feature %s is also an element of the feature %s, with "
                         "other rules -- rule refused!\n",
                         element.c_str(), rules.feature.c_str(), other->feature.c_str());
                return true;
            }
        }
    }
    return false;
}

// A group of the feature that lists an element it cannot report; false when every group
// can report its elements.
bool hasUnreportableElement(const FeatureRules& rules, const Meanings& meanings,
                            const std::set<std::string>& readingMessages) {
    for (const auto& [group, listed] : rules.groups) {
        // Collects the listed elements that reach no message value; how many there may be depends
        // on the group's SEMANTIC and scaling.
        std::vector<std::string> inferred;
        for (const std::string& element : listed.elements) {
            if (meanings.elements.count(element) == 0) {
                const std::string refused = refusedCarriersOf(meanings, element);
                if (!refused.empty()) {
                    PW_ERROR("ERROR: the group %s of the feature %s lists the element %s, defined only by the "
                             "feature %s, which cannot be collected -- rule refused!\n",
                             group.c_str(), rules.feature.c_str(), element.c_str(), refused.c_str());
                    return true;
                }
                PW_ERROR("ERROR: the group %s of the feature %s lists the element %s, which no feature of the "
                         "collection defines -- rule refused!\n",
                         group.c_str(), rules.feature.c_str(), element.c_str());
                return true;
            }
            if (readingMessages.count(element) == 0) {
                inferred.push_back(element);
            }
        }
        if (listed.semantic != "RESIDENCY" && !inferred.empty()) {
            PW_ERROR("ERROR: the element %s of the group %s of the feature %s reads no message value; only a "
                     "RESIDENCY group can infer an element -- rule refused!\n",
                     inferred.front().c_str(), group.c_str(), rules.feature.c_str());
            return true;
        }
        if (listed.semantic == "RESIDENCY" && listed.tscScaled && inferred.empty()) {
            PW_ERROR("ERROR: the RESIDENCY group %s of the feature %s has a TSC-SCALING-FACTOR but lists no element "
                     "that reads no message value (its inferred state, the time the others leave): its residencies "
                     "would be neither scaled nor measured against their intervals -- rule refused!\n",
                     group.c_str(), rules.feature.c_str());
            return true;
        }
        // Only RESIDENCY groups get here with a non-empty list. One inferred element is accepted,
        // and none is accepted too when the group has no TSC-SCALING-FACTOR.
        if (inferred.size() > 1) {
            PW_ERROR("ERROR: the elements %s and %s of the group %s of the feature %s read no message value; "
                     "a RESIDENCY group infers one element -- rule refused!\n",
                     inferred[0].c_str(), inferred[1].c_str(), group.c_str(), rules.feature.c_str());
            return true;
        }
    }
    return false;
}

}  // namespace

bool findReferenceCycle(const ReferenceTable& references, std::string& element, std::string& cycle) {
    // Shared by the searches from all starting names, so an element cleared by one search is not
    // expanded again by a later one.
    std::set<std::string> done;
    for (const auto& [name, referred] : references) {
        std::vector<std::string> path;
        if (!followReferences(references, name, path, done)) {
            continue;
        }
        // The cycle starts where the last name first occurs on the path.
        auto start = std::find(path.begin(), path.end(), path.back());
        // Drops the names that only lead to the cycle: the path x, a, b, a gives the element a and
        // the text "a -> b -> a".
        element = *start;
        for (auto it = start; it != path.end(); ++it) {
            cycle += cycle.empty() ? *it : " -> " + *it;
        }
        return true;
    }
    return false;
}

std::vector<std::string> refuseConflictingRules(const std::vector<FeatureRules>& features,
                                                const std::vector<FeatureRules>& refusedBefore) {
    // The lists hold pointers into the caller's vectors, so moving a feature from kept to gone
    // copies no rules, and the reference to its rules stays valid after the erase.
    std::vector<const FeatureRules*> kept;
    for (const FeatureRules& rules : features) {
        kept.push_back(&rules);
    }
    std::vector<const FeatureRules*> gone;
    for (const FeatureRules& rules : refusedBefore) {
        gone.push_back(&rules);
    }
    std::vector<std::string> refused;
    // One feature at a time: what its refusal takes away may decide the others' checks.
    for (bool checkAgain = true; checkAgain;) {
        checkAgain = false;
        // Built anew in each pass, since a refusal can both break and clear other features. If A
        // reads an element that only B defines, refusing B makes A fail in the next pass; if B was
        // one of two carriers of a value, a feature that reads it may now pass.
        const Meanings meanings = meaningsOf(kept, gone);
        const std::set<std::string> readingMessages = elementsReadingMessages(kept, meanings);
        ReferenceTable earlier;
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            const FeatureRules& rules = **it;
            const std::vector<const FeatureRules*> before(kept.begin(), it);
            // The checks stop at the first that fails, so a refused feature gets a single ERROR
            // line. Name lookups see all kept features, later ones included, while the cycle and
            // clash checks see only those before this one.
            if (hasMisnamedElement(rules, meanings) || readsUnclearName(rules, meanings) ||
                closesCycle(rules, earlier) || clashesWithEarlier(rules, before) ||
                hasUnreportableElement(rules, meanings, readingMessages)) {
                refused.push_back(rules.feature);
                gone.push_back(*it);
                kept.erase(it);
                checkAgain = true;
                // The erase has invalidated the iterator, and meanings still counts the refused
                // feature, so the pass cannot go on. Each new pass has one feature fewer, which
                // bounds the loop.
                break;
            }
            // Reached only by a feature that passed every check, which keeps the table free of
            // cycles for the next one.
            for (const auto& [element, reads] : rules.elements) {
                earlier[element].insert(reads.begin(), reads.end());
            }
        }
    }
    return refused;
}
