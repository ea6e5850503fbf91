/*
 * Decides for the features of a result whether they gave a report and, where one did not, which
 * cause to name. The constructor builds a table from feature to keys out of the metadata, a key
 * joining a plug-in id and a metric id. The note and set methods add which samples came and which
 * container tags delivered, lost time or showed only Unknown. missingReports weighs these facts in
 * a fixed order of causes, and partialReports builds on its answer. Both work the answer out anew
 * at each call, so the facts have to be complete before sayMissingReports or noneReported runs.
 */
#include "controller/feature_outcomes.h"

#include <algorithm>
#include <cstdio>

#include "framework/metadata.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

// Left out wherever feature names are taken in, so it gets no line of its own. Its message keys
// are still kept, for features collected through it.
constexpr const char* kFeatureOutcomesImplicitFeature = "hibernation";
constexpr const char* kNotMeasuredReason =
    "every sample collected for it fell in time not measured (a sleep, or samples left out)";
constexpr const char* kNoReadingTail = " (its readings lie before and after the slice)";
// The reason of a feature whose events lie in a log the result lacks; the reader's line names
// the log and the features, so the feature's own line is not written.
constexpr const char* kLogMissingReason = "the log of its events is missing";

// The name of a damaged result may hold control bytes: each is shown as \xNN.
std::string printableName(const std::string& name) {
    std::string shown;
    for (const char c : name) {
        // The cast keeps bytes from 0x80 up out of the escape: as a signed char they would be
        // negative and pass the test below 0x20. UTF-8 names stay as they are, while a newline
        // becomes \x0a.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned>(byte));
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace

// Reads all records before it resolves the features collected through the implicit one, so the
// order of collector records and messages does not matter. Null records and other types are
// skipped.
FeatureOutcomes::FeatureOutcomes(const std::vector<pwr::Metadata*>& metadata) {
    for (const pwr::Metadata* record : metadata) {
        if (record != nullptr && record->getType() == pwr::Metadata::COLLECTOR_METADATA) {
            readCollectorRecord(static_cast<const pwr::CollectorMetadata&>(*record));
            continue;
        }
        if (record == nullptr || record->getType() != pwr::Metadata::MSG_METADATA) {
            continue;
        }
        const auto* message = static_cast<const pwr::MsgMetadata*>(record);
        const std::string& name = message->getCapName();
        const int sid = message->getPluginID();
        const int metric = message->getMetricID();
        // Both ids must fit one byte, since a key gives each of them eight bits; an id out of
        // range would fall on another pair's key.
        if (name.empty() || sid < 0 || sid > 255 || metric < 0 || metric > 255) {
            continue;
        }
        std::vector<uint16_t>& keys = name == kFeatureOutcomesImplicitFeature ? m_implicitKeys : m_features[name];
        // The plug-in id is the high byte and the metric id the low byte: plug-in 3 with metric 5
        // gives 0x0305, and key >> 8 gives 3 back.
        const uint16_t key = keyOf(static_cast<uint8_t>(sid), static_cast<uint8_t>(metric));
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
        }
        const auto& operations = message->getMetaValues();
        // all_of is true for an empty list, so a message without values has to be ruled out first.
        // One value with another operation makes it an ordinary sample message.
        const bool constants =
            !operations.empty() && std::all_of(operations.begin(), operations.end(), [](const auto* operation) {
                return operation != nullptr && operation->getOperation() == "CONSTANT";
            });
        if (std::any_of(operations.begin(), operations.end(),
                        [](const auto* operation) { return operation != nullptr && operation->getOperation() == "ETW"; })) {
            m_eventKeys[key] = 1;
        }
        // The message id takes the low byte of the packed entry: key 0x0305 with message 2 is
        // stored as 0x030502. m_hasConstants spares noteFirstSample the search for keys without
        // such a message.
        if (constants && message->getMsgID() >= 0 && message->getMsgID() <= 255) {
            m_hasConstants[key] = 1;
            m_constantsMessages.push_back(uint32_t{key} << 8 | static_cast<uint32_t>(message->getMsgID()));
        }
    }
    // isConstantsMessage uses a binary search, which needs this order.
    std::sort(m_constantsMessages.begin(), m_constantsMessages.end());
    // A feature whose messages the implicit feature collects (acpi-sstate, when hibernation
    // took their ids first) is judged by those messages.
    for (const auto& [name, through] : m_recorded) {
        // A feature with messages of its own keeps them. Without implicit keys no entry is made,
        // because missingReports calls keys.front() and needs at least one key in each entry.
        if (m_features.count(name) == 0 && !m_implicitKeys.empty() &&
            std::find(through.begin(), through.end(), kFeatureOutcomesImplicitFeature) != through.end()) {
            m_features[name] = m_implicitKeys;
        }
    }
}

// Takes the facts of three collector records, told apart by name, and ignores the others. The
// features record says through which other features one was collected, the refused record why one
// was not set up, and DATA-FILE what the result lacks or lost.
void FeatureOutcomes::readCollectorRecord(const pwr::CollectorMetadata& record) {
    if (record.getName() == pwr::kFeaturesRecordName) {
        for (const auto& [name, through] : record.getValues()) {
            if (name.empty() || name == kFeatureOutcomesImplicitFeature) {
                continue;
            }
            std::vector<std::string>& others = m_recorded[name];
            std::size_t from = 0;
            while (from < through.size()) {
                // For the last piece find gives npos and min turns it into the length, so from
                // becomes length + 1 and the loop stops. Empty pieces are dropped: "a,,b" gives a
                // and b.
                const std::size_t comma = std::min(through.find(',', from), through.size());
                if (comma > from) {
                    others.push_back(through.substr(from, comma - from));
                }
                from = comma + 1;
            }
        }
    } else if (record.getName() == pwr::kRefusedRecordName) {
        for (const auto& [name, reason] : record.getValues()) {
            if (!name.empty() && name != kFeatureOutcomesImplicitFeature) {
                m_refused.emplace(name, reason);
            }
        }
    } else if (record.getName() == "DATA-FILE") {
        for (const auto& [key, value] : record.getValues()) {
            if (key == pwr::kMetadataCutKey) {
                m_metadataCut = value;
            } else if (key == "ETL" && (value == "_extraSession" || value == "_osSession")) {
                m_eventLogsNamed = true;
            } else if (key == pwr::kSamplesLogLackingKey) {
                m_samplesLogLacking = value;
            } else if (key == pwr::kResultLossKey) {
                m_readInPart = true;
            } else if (key == pwr::kEventsWholeKey) {
                m_eventsWhole = true;
            } else if (key == pwr::kNotCollectedKey && value.find(": ") != std::string::npos) {
                // Splits at the first colon and space, so "a: b: c" is feature a with the reason
                // "b: c". A second entry for the same feature is joined to the first with a
                // semicolon.
                const std::size_t colon = value.find(": ");
                std::string& why = m_notCollected[value.substr(0, colon)];
                why += (why.empty() ? "" : "; ") + value.substr(colon + 2);
            }
        }
    }
}

// Collects feature names given as -f name, --feature name, --feature=name or -fname, replacing
// those of an earlier call. They are used only when the metadata was cut and no recorded features
// were read. A trailing -f has no name and adds nothing.
void FeatureOutcomes::setCommandLine(const std::vector<std::string>& arguments) {
    m_requested.clear();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string name;
        if ((argument == "-f" || argument == "--feature") && i + 1 < arguments.size()) {
            name = arguments[++i];
        } else if (argument.rfind("--feature=", 0) == 0) {
            name = argument.substr(std::string("--feature=").size());
        } else if (argument.size() > 2 && argument.rfind("-f", 0) == 0) {
            name = argument.substr(2);
        }
        if (!name.empty() && name != kFeatureOutcomesImplicitFeature) {
            m_requested.insert(name);
        }
    }
}

std::string FeatureOutcomes::missingMetadataReason() const {
    if (!m_metadataCut.empty()) {
        return "the result's metadata was cut short (" + m_metadataCut + " is incomplete)";
    }
    return "the result holds no description of its messages";
}

// Unpacks a pair whose low byte is the plug-in and next byte the metric, the reverse of a key:
// pair 0x0503 becomes key 0x0305. last takes the pair only once its flag is set, so while nothing
// but constants messages came for it, last keeps its old value.
void FeatureOutcomes::noteRunStart(std::vector<uint8_t>& flags, uint32_t& last, uint32_t pair, uint8_t msg) {
    const uint16_t key = keyOf(static_cast<uint8_t>(pair), static_cast<uint8_t>(pair >> 8));
    if (flags[key] == 0) {
        noteFirstSample(flags, key, msg);
    }
    if (flags[key] != 0) {
        last = pair;
    }
}

// A message that holds only constants does not count as a sample and leaves the flag at 0. The
// table test comes first, so keys without such messages need no search.
void FeatureOutcomes::noteFirstSample(std::vector<uint8_t>& flags, uint16_t key, uint8_t msg) {
    if (m_hasConstants[key] == 0 || !isConstantsMessage(key, msg)) {
        flags[key] = 1;
    }
}

bool FeatureOutcomes::isConstantsMessage(uint16_t key, uint8_t msg) const {
    return std::binary_search(m_constantsMessages.begin(), m_constantsMessages.end(), uint32_t{key} << 8 | msg);
}

void FeatureOutcomes::addFeatureTag(const std::string& name, const std::string& tag) {
    if (!tag.empty()) {
        m_tagsOf[name].insert(pwr::getUpperCaseString(tag));
    }
}

// Replaces the earlier tags. Two tags that differ only in case fall on one entry, so their plug-in
// sets are joined instead of the second overwriting the first. Upper case is what ownsTag compares
// with.
void FeatureOutcomes::setDeliveredTags(const std::map<std::string, std::bitset<256>>& tags) {
    m_deliveredTags.clear();
    for (const auto& [tag, plugins] : tags) {
        m_deliveredTags[pwr::getUpperCaseString(tag)] |= plugins;
    }
}

void FeatureOutcomes::setNotMeasuredTags(const std::map<std::string, std::bitset<256>>& tags) {
    m_notMeasuredTags.clear();
    for (const auto& [tag, plugins] : tags) {
        m_notMeasuredTags[pwr::getUpperCaseString(tag)] |= plugins;
    }
}

// Qualifies the tags of setNotMeasuredTags: a tag in both lost no time, the slice merely falls
// between its readings. Both need the same upper-case form for the lookup to match.
void FeatureOutcomes::setNoReadingInWindowTags(const std::set<std::string>& tags) {
    m_noReadingTags.clear();
    for (const std::string& tag : tags) {
        m_noReadingTags.insert(pwr::getUpperCaseString(tag));
    }
}

void FeatureOutcomes::setTablesLeftOut(const std::map<std::string, std::set<std::string>>& containers) {
    m_tablesLeftOut.clear();
    for (const auto& [tag, names] : containers) {
        m_tablesLeftOut[pwr::getUpperCaseString(tag)].insert(names.begin(), names.end());
    }
}

// Sets both maps in one call because measuredNothing weighs one against the other: an unknown-only
// tag counts as no measurement only while the feature owns no tag with a data point.
void FeatureOutcomes::setUnknownOnlyTags(const std::map<std::string, std::bitset<256>>& tags,
                                         const std::map<std::string, std::bitset<256>>& pointTags) {
    m_unknownOnlyTags.clear();
    m_pointTags.clear();
    for (const auto& [tag, plugins] : tags) {
        m_unknownOnlyTags[pwr::getUpperCaseString(tag)] |= plugins;
    }
    for (const auto& [tag, plugins] : pointTags) {
        m_pointTags[pwr::getUpperCaseString(tag)] |= plugins;
    }
}

void FeatureOutcomes::setCountedTags(const std::map<std::string, std::bitset<256>>& tags) {
    m_countedTags.clear();
    for (const auto& [tag, plugins] : tags) {
        m_countedTags[pwr::getUpperCaseString(tag)] |= plugins;
    }
}

void FeatureOutcomes::setUnknownOnlyContainers(const std::map<std::string, std::set<std::string>>& containers) {
    m_unknownOnlyContainers.clear();
    for (const auto& [tag, names] : containers) {
        m_unknownOnlyContainers[pwr::getUpperCaseString(tag)].insert(names.begin(), names.end());
    }
}

bool FeatureOutcomes::anyFeatureOwns(const std::string& upperTag) const {
    return std::any_of(m_features.begin(), m_features.end(),
                       [this, &upperTag](const auto& feature) { return ownsTag(feature.first, upperTag); });
}

std::bitset<256> FeatureOutcomes::pluginsOf(const std::string& name) const {
    std::bitset<256> plugins;
    const auto keys = m_features.find(name);
    if (keys != m_features.end()) {
        for (const uint16_t key : keys->second) {
            plugins.set(key >> 8);
        }
    }
    return plugins;
}

// Joins the plug-ins of tags that no feature owns. Such a container can be tied to a feature only
// through the plug-in that fed it, while an owned tag speaks for its owner.
std::bitset<256> FeatureOutcomes::unownedPlugins(const std::map<std::string, std::bitset<256>>& upperTags) const {
    std::bitset<256> plugins;
    for (const auto& [tag, fed] : upperTags) {
        if (!anyFeatureOwns(tag)) {
            plugins |= fed;
        }
    }
    return plugins;
}

bool FeatureOutcomes::ownsAnyTag(const std::string& name,
                                 const std::map<std::string, std::bitset<256>>& upperTags) const {
    return std::any_of(upperTags.begin(), upperTags.end(),
                       [this, &name](const auto& tag) { return ownsTag(name, tag.first); });
}

bool FeatureOutcomes::ownsAnyTag(const std::string& name, const std::set<std::string>& upperTags) const {
    return std::any_of(upperTags.begin(), upperTags.end(),
                       [this, &name](const std::string& tag) { return ownsTag(name, tag); });
}

// True when nothing the feature reported is a measurement of the run. The first test that applies
// decides: a plug-in in m_withoutSamples or a counted table gives false, then the feature's own
// tags are judged, and last the unowned tags of its plug-ins. For example, a feature that owns an
// unknown-only tag and no point tag gives true; with one point tag of its own it gives false.
bool FeatureOutcomes::measuredNothing(const std::string& name) const {
    const auto own = m_features.find(name);
    if (own != m_features.end() && std::any_of(own->second.begin(), own->second.end(), [this](uint16_t key) {
            return m_withoutSamples.test(key >> 8);
        })) {
        return false;
    }
    // A table of its own that counts readings of the run is a report, whatever else of it
    // measured no time.
    if (ownsAnyTag(name, m_countedTags)) {
        return false;
    }
    if (ownsAnyTag(name, m_unknownOnlyTags)) {
        return !ownsAnyTag(name, m_pointTags);
    }
    // A container of its own measured no time (it left out its tables) and none of its
    // containers delivered a data point: what else it wrote (set-up values, static rows) is no
    // measurement of the run.
    if (ownsAnyTag(name, m_notMeasuredTags)) {
        return !ownsAnyTag(name, m_pointTags);
    }
    // A feature that owns no container of its own (one collected through another feature's
    // configuration) is judged by the containers of its plug-ins that no feature of the result
    // owns, as its tables and its notes of time not measured are: it measured nothing when such
    // a container measured no time and none delivered a data point.
    if (ownsAnyTag(name, m_pointTags)) {
        return false;
    }
    // If plug-in 3 feeds an unowned tag that measured no time and no unowned point tag, a feature
    // on plug-in 3 measured nothing; one unowned point tag fed by 3 turns that to false.
    const std::bitset<256> plugins = pluginsOf(name);
    if ((plugins & unownedPlugins(m_countedTags)).any()) {
        return false;
    }
    return ((plugins & unownedPlugins(m_unknownOnlyTags)).any() || (plugins & unownedPlugins(m_notMeasuredTags)).any()) &&
           (plugins & unownedPlugins(m_pointTags)).none();
}

// For a feature without messages of its own: true when none of the features it was collected
// through measured anything. Those without messages are passed over, and any keeps the answer
// false when that leaves none to judge.
bool FeatureOutcomes::measuredNothingThrough(const std::string& name) const {
    const auto recorded = m_recorded.find(name);
    if (m_features.count(name) != 0 || recorded == m_recorded.end() || recorded->second.empty()) {
        return false;
    }
    bool any = false;
    for (const std::string& other : recorded->second) {
        if (m_features.count(other) == 0) {
            continue;
        }
        if (!measuredNothing(other)) {
            return false;
        }
        any = true;
    }
    return any;
}

bool FeatureOutcomes::showsUnknownOnly(const std::string& name) const {
    if (ownsAnyTag(name, m_unknownOnlyTags)) {
        return true;
    }
    return (pluginsOf(name) & unownedPlugins(m_unknownOnlyTags)).any();
}

// The 256 keys of a plug-in lie side by side because its id is the high byte: plug-in 3 covers 768
// to 1023.
bool FeatureOutcomes::anyArrivedOnPlugin(uint8_t sid) const {
    const std::size_t first = std::size_t{sid} << 8;
    for (std::size_t metric = 0; metric < 256; ++metric) {
        if (m_arrived[first + metric] != 0) {
            return true;
        }
    }
    return false;
}

// A feature owns the tag equal to its name, whatever the case of the name, and those given through
// addFeatureTag. upperTag must already be in upper case, or a match is missed.
bool FeatureOutcomes::ownsTag(const std::string& name, const std::string& upperTag) const {
    if (pwr::getUpperCaseString(name) == upperTag) {
        return true;
    }
    const auto tags = m_tagsOf.find(name);
    return tags != m_tagsOf.end() && tags->second.count(upperTag) != 0;
}

// Maps each feature without a report to one reason. Features with messages are judged first: by
// the log, by their own tags, by a stated plug-in reason, then by the samples and reports of their
// plug-ins. Requested features of a cut result and refused ones follow. Those collected through
// others come last, because they borrow the reasons found before.
std::map<std::string, std::string> FeatureOutcomes::missingReports() const {
    std::vector<int> featuresOnPlugin(256, 0);
    for (const auto& [name, keys] : m_features) {
        // The set counts a feature once per plug-in, however many metrics it has there. A count of
        // 1 later marks a plug-in that is not shared.
        std::bitset<256> plugins;
        for (const uint16_t key : keys) {
            plugins.set(key >> 8);
        }
        for (std::size_t sid = 0; sid < plugins.size(); ++sid) {
            featuresOnPlugin[sid] += plugins.test(sid) ? 1 : 0;
        }
    }
    // What reported by plug-in: without a tag, or under a tag that no feature of the result owns.
    std::bitset<256> byPlugin = m_delivered;
    for (const auto& [tag, plugins] : m_deliveredTags) {
        // The init capture is needed because a lambda cannot capture a structured binding by name
        // before C++20.
        const bool owned = std::any_of(m_features.begin(), m_features.end(), [this, &tag = tag](const auto& feature) {
            return ownsTag(feature.first, tag);
        });
        if (!owned) {
            byPlugin |= plugins;
        }
    }
    // The plug-ins of containers that measured no time under a tag no feature owns.
    std::bitset<256> notMeasuredByPlugin;
    // Of those, the plug-ins of containers that lost time (not merely a slice between readings).
    std::bitset<256> timeLostByPlugin;
    for (const auto& [tag, plugins] : m_notMeasuredTags) {
        const bool owned = std::any_of(m_features.begin(), m_features.end(), [this, &tag = tag](const auto& feature) {
            return ownsTag(feature.first, tag);
        });
        if (!owned) {
            notMeasuredByPlugin |= plugins;
            // One container that lost time is enough to rule out the milder slice reason for its
            // plug-ins.
            if (m_noReadingTags.count(tag) == 0) {
                timeLostByPlugin |= plugins;
            }
        }
    }
    std::map<std::string, std::string> missing;
    for (const auto& [name, keys] : m_features) {
        // A feature in m_inLog is settled here without a look at tables or samples: it is missing
        // only when the slice lacks the collection's ends.
        if (m_inLog.count(name) != 0) {
            if (m_windowWithoutEnds) {
                missing[name] = std::string("the result slice holds no reading of it (its values are read at the "
                                            "collection's begin and end)");
            }
            continue;
        }
        const bool reportedByTag =
            std::any_of(m_deliveredTags.begin(), m_deliveredTags.end(),
                        [this, &name = name](const auto& delivered) { return ownsTag(name, delivered.first); });
        if (reportedByTag) {
            continue;
        }
        const auto stated = m_pluginReasons.find(name);
        if (stated != m_pluginReasons.end()) {
            missing[name] = stated->second;
            continue;
        }
        // Its own container measured no time: what its plug-in reported otherwise is not its.
        const bool ownNotMeasured =
            std::any_of(m_notMeasuredTags.begin(), m_notMeasuredTags.end(),
                        [this, &name = name](const auto& tag) { return ownsTag(name, tag.first); });
        if (ownNotMeasured) {
            // Where the slice merely holds none of its readings, the line says so.
            const bool noReading =
                std::all_of(m_notMeasuredTags.begin(), m_notMeasuredTags.end(), [this, &name = name](const auto& tag) {
                    // Tags of other features pass this test, and ownNotMeasured ensures that at
                    // least one tag is its own. One own tag that lost time changes the reason for
                    // the whole feature.
                    return !ownsTag(name, tag.first) || m_noReadingTags.count(tag.first) != 0;
                });
            missing[name] = noReading ? std::string("the result slice holds no reading of it") + kNoReadingTail
                                      : std::string(kNotMeasuredReason);
            continue;
        }
        // A feature collected through several plug-ins is judged by those it does not share.
        const auto firstSid = static_cast<uint8_t>(keys.front() >> 8);
        const bool onePlugin = std::all_of(keys.begin(), keys.end(),
                                           [firstSid](uint16_t key) { return (key >> 8) == firstSid; });
        std::vector<uint16_t> own;
        for (const uint16_t key : keys) {
            // With plug-in 3 shared and plug-in 4 its own, only the keys of 4 are judged, since
            // what came through 3 may belong to another feature. When all are shared, the step
            // below falls back to every key.
            if (onePlugin || featuresOnPlugin[key >> 8] == 1) {
                own.push_back(key);
            }
        }
        if (own.empty()) {
            own = keys;
        }
        bool arrived = false;
        bool accepted = false;
        bool unread = false;
        bool reported = false;
        bool notPrepared = false;
        bool reset = false;
        bool outside = false;
        bool notMeasured = false;
        bool timeLost = false;
        for (const uint16_t key : own) {
            const auto sid = static_cast<uint8_t>(key >> 8);
            outside = outside || m_outside[key] != 0;
            arrived = arrived || m_arrived[key] != 0;
            accepted = accepted || m_accepted[key] != 0;
            unread = unread || m_leftOut[key] != 0;
            notPrepared = notPrepared || m_notPrepared[sid] != 0;
            reset = reset || m_resetOnPlugin[sid] != 0;
            notMeasured = notMeasured || notMeasuredByPlugin.test(sid);
            timeLost = timeLost || timeLostByPlugin.test(sid);
            // A report known only by plug-in is credited to a key when data arrived for it, or
            // when nothing arrived on the plug-in at all. If plug-in 3 reported and only key
            // 0x0305 arrived, a feature with key 0x0306 alone gets no credit.
            reported = reported || (byPlugin.test(sid) && (m_arrived[key] != 0 || !anyArrivedOnPlugin(sid)));
        }
        if (reported) {
            continue;
        }
        const auto notLoaded = std::find_if(own.begin(), own.end(), [this](uint16_t key) {
            return m_notLoaded.count(static_cast<uint8_t>(key >> 8)) != 0;
        });
        const bool logMissing =
            std::any_of(own.begin(), own.end(), [this](uint16_t key) { return m_logMissing.test(key >> 8); });
        // The first cause that matches is the one named. A missing log and a plug-in that is not
        // loaded or not prepared come before the causes drawn from samples, because they explain
        // an absence of samples as well.
        if (logMissing) {
            missing[name] = kLogMissingReason;
        } else if (notLoaded != own.end()) {
            missing[name] = "the plug-in that reads it (UUID " + m_notLoaded.at(static_cast<uint8_t>(*notLoaded >> 8)) +
                            ") is not loaded: no plug-in library of this installation offers it";
        } else if (notPrepared) {
            missing[name] = "its plug-in could not prepare its reports";
        } else if (!arrived && outside) {
            missing[name] = "its data lies outside the result slice";
        } else if (!arrived && !m_metadataCut.empty() && !m_readInPart) {
            // The records that name the data logs come after every message's metadata: a cut
            // loses them first. (A reader that knows what it read finds the logs by the result's
            // name, and names what it could not read: the feature's metadata is whole.)
            missing[name] = missingMetadataReason();
        } else if (!arrived && !m_samplesLogLacking.empty() &&
                   std::any_of(own.begin(), own.end(), [this](uint16_t key) { return m_eventKeys[key] == 0; })) {
            // Its samples lay in the hardware log, which the reader's line names once.
            missing[name] = "the log of its samples is lost (" + m_samplesLogLacking + ")";
        } else if (!arrived) {
            const auto hint = m_noDataHints.find(name);
            const bool hinted = hint != m_noDataHints.end() && !hint->second.empty();
            const auto leftOut = m_notCollected.find(name);
            missing[name] = "no data was collected for it during the run";
            // The collector's own statement goes before a loss and before a hint. In a result read
            // in part a hint is used only when the events are whole, since otherwise the events it
            // looks for may be among the losses.
            if (leftOut != m_notCollected.end()) {
                missing[name] += ": " + leftOut->second;
            } else if (m_readInPart && !(hinted && m_eventsWhole)) {
                // Whatever was collected for it is in the part of the result that was lost, and
                // the line on the result's losses names that part.
                missing[name] = "none of its data is in what could be read of the result, which is incomplete (its "
                                "losses are named above)";
            } else if (hinted) {
                // (A hint names why the traced events it looks for did not happen: also in a
                // result read in part, when its losses cost none of them.)
                missing[name] += ": " + hint->second;
            }
        } else if (!accepted && unread) {
            missing[name] = "every sample collected for it read all ones (no reading; the words are named above)";
        } else if (!accepted) {
            missing[name] = "every sample collected for it was refused";
        } else if (notMeasured && !timeLost && !unread && m_unreadSampleWords.count(name) == 0 &&
                   !(reset && m_runSlept)) {
            // The slice is blamed only if nothing else could have cost the interval: no lost time,
            // no word left out, and no reset in a run that slept.
            missing[name] = std::string("the result slice holds no reading of it") + kNoReadingTail;
        } else if (notMeasured || unread || m_unreadSampleWords.count(name) != 0 || (reset && m_runSlept)) {
            // Its samples were taken, yet none measured an interval: each was left out (a word
            // read all ones), or the baseline after one left out or after a sleep.
            missing[name] = kNotMeasuredReason;
        } else if (reset) {
            missing[name] =
                "its samples were discarded around a reset during the run (a sleep, a resume or a counter "
                "restart)";
        } else {
            missing[name] = "its samples gave no table";
            const auto hint = m_noDataHints.find(name);
            if (hint != m_noDataHints.end() && !hint->second.empty()) {
                missing[name] += ": " + hint->second;
            }
        }
    }
    // A result cut before its features record: the features the command line asked for that
    // the metadata kept nothing of.
    if (!m_metadataCut.empty() && m_recorded.empty()) {
        for (const std::string& name : m_requested) {
            if (m_features.count(name) == 0 && m_inLog.count(name) == 0) {
                missing[name] = missingMetadataReason();
            }
        }
    }
    // A refused feature has no messages: its refusal is its reason.
    for (const auto& [name, reason] : m_refused) {
        missing[name] = "it could not be collected: " +
                        (reason.empty() ? std::string("it was refused when the collection was set up") : reason);
    }
    // The recorded features without messages in the metadata: collected through others, or
    // described in the part of the metadata that was lost.
    for (const auto& [name, through] : m_recorded) {
        if (m_features.count(name) != 0 || m_inLog.count(name) != 0 || m_refused.count(name) != 0) {
            continue;
        }
        if (through.empty()) {
            missing[name] = missingMetadataReason();
            continue;
        }
        std::string reason;
        bool reported = false;
        // One other feature that reported is enough to leave this one out of the map. If a is
        // missing and b reported, nothing is written; if both are missing, the reason of the first
        // in the list is taken; if neither is known, the metadata is blamed.
        for (const std::string& other : through) {
            const auto said = missing.find(other);
            if (said != missing.end()) {
                reason = reason.empty() ? said->second : reason;
            } else if (m_features.count(other) != 0 || m_inLog.count(other) != 0) {
                reported = true;
            }
        }
        if (!reported) {
            missing[name] = reason.empty() ? missingMetadataReason() : reason;
        }
    }
    return missing;
}

// Tells, for features that are not missing, what part of them has no measured time. Container
// names come from tables left out and from tables that show only Unknown beside others that
// measured. Where the feature measured nothing and no container can be named, the line speaks of
// the feature as a whole.
std::map<std::string, std::string> FeatureOutcomes::partialReports() const {
    const std::map<std::string, std::string> missing = missingReports();
    std::map<std::string, std::string> partial;
    for (const auto& [name, keys] : m_features) {
        if (missing.count(name) != 0 || m_inLog.count(name) != 0) {
            continue;
        }
        std::set<std::string> containers;
        // Cleared by the first container that lost time, so the slice wording is used only when it
        // fits all the containers listed.
        bool noReading = true;
        for (const auto& [tag, names] : m_tablesLeftOut) {
            if (ownsTag(name, tag)) {
                containers.insert(names.begin(), names.end());
                noReading = noReading && m_noReadingTags.count(tag) != 0;
            }
        }
        // Its residency tables that show all their time as Unknown, beside tables that hold a
        // count: each such table says so in the feature's one line.
        if (!measuredNothing(name)) {
            for (const auto& [tag, names] : m_unknownOnlyContainers) {
                if (ownsTag(name, tag)) {
                    containers.insert(names.begin(), names.end());
                    noReading = false;
                }
            }
        }
        if (containers.empty() && measuredNothing(name)) {
            // Its residencies show the time as Unknown, or its containers had no table to leave
            // out: the same cause as a feature without tables, said the same way.
            if (showsUnknownOnly(name)) {
                partial[name] = std::string("gave no report of measured time: ") + kNotMeasuredReason +
                                "; its tables show that time as Unknown";
            } else {
                // all_of also holds when the feature owns no such tag at all, so ownsAnyTag is
                // tested as well before the slice is blamed.
                const bool onlyNoReading = std::all_of(
                    m_notMeasuredTags.begin(), m_notMeasuredTags.end(), [this, &name = name](const auto& tag) {
                        return !ownsTag(name, tag.first) || m_noReadingTags.count(tag.first) != 0;
                    });
                partial[name] = std::string("gave no report of measured time: ") +
                                (onlyNoReading && ownsAnyTag(name, m_notMeasuredTags)
                                     ? std::string("the result slice holds no reading of it") + kNoReadingTail
                                     : std::string(kNotMeasuredReason));
            }
            continue;
        }
        if (containers.empty()) {
            continue;
        }
        std::string list;
        // The set puts the names in order and drops one that came from both sources.
        for (const std::string& container : containers) {
            list += (list.empty() ? "" : ", ") + container;
        }
        const char* them = containers.size() == 1 ? "it" : "them";
        partial[name] = "gave no report of " + list + ": " +
                        (noReading ? std::string("the result slice holds no reading of ") + them + kNoReadingTail
                                   : std::string("every sample collected for ") + them +
                                         " fell in time not measured (a sleep, or samples left out)");
    }
    // A feature collected through others' messages measured nothing when none of them did: it
    // says so as they do.
    for (const auto& [name, through] : m_recorded) {
        if (m_features.count(name) != 0 || missing.count(name) != 0 || m_inLog.count(name) != 0 ||
            m_refused.count(name) != 0 || !measuredNothingThrough(name)) {
            continue;
        }
        for (const std::string& other : through) {
            const auto said = partial.find(other);
            if (said != partial.end()) {
                partial[name] = said->second;
                break;
            }
        }
    }
    return partial;
}

// Writes one error line per feature, in name order, and returns how many it wrote. Features in
// m_saidAtSetUp and those whose event log is missing are neither written nor counted.
std::size_t FeatureOutcomes::sayMissingReports() const {
    std::map<std::string, std::string> lines;
    for (const auto& [name, reason] : missingReports()) {
        lines[name] = "gave no report: " + reason;
    }
    for (const auto& [name, line] : partialReports()) {
        lines.emplace(name, line);
    }
    std::size_t said = 0;
    for (const auto& [name, line] : lines) {
        // This compares whole text, so the prefix here and the one added to the missing reports
        // above must change together. A feature that borrowed the reason from another is left out
        // too.
        if (m_saidAtSetUp.count(name) != 0 || line == std::string("gave no report: ") + kLogMissingReason) {
            continue;
        }
        PW_ERROR("ERROR: Feature %s %s.\n", printableName(name).c_str(), line.c_str());
        ++said;
    }
    return said;
}

// True when no known feature gave a measured report, whether its tables are missing or hold
// nothing measured. With no names the answer is false, although all_of would be true for an empty
// set. Features in m_inLog count as reported unless missingReports names them.
bool FeatureOutcomes::noneReported() const {
    std::set<std::string> names;
    for (const auto& [name, keys] : m_features) {
        names.insert(name);
    }
    for (const auto& [name, through] : m_recorded) {
        names.insert(name);
    }
    for (const auto& [name, reason] : m_refused) {
        names.insert(name);
    }
    // The same condition as in missingReports, so the names added here are ones it can give a
    // reason for.
    if (!m_metadataCut.empty() && m_recorded.empty()) {
        names.insert(m_requested.begin(), m_requested.end());
    }
    const std::map<std::string, std::string> missing = missingReports();
    return !names.empty() && std::all_of(names.begin(), names.end(), [this, &missing](const std::string& name) {
               return missing.count(name) != 0 ||
                      (m_inLog.count(name) == 0 && (measuredNothing(name) || measuredNothingThrough(name)));
           });
}

// Turns a logged line into a clause that can follow a colon: "ERROR: Cannot open it." with its
// newline becomes "Cannot open it".
std::string FeatureOutcomes::reasonOfLine(const std::string& line) {
    std::string reason = line;
    // Each prefix is tried once in this order, so "ERROR: WARNING: x" loses both, while "WARNING:
    // ERROR: x" keeps "ERROR: x".
    for (const char* level : {"FATAL: ", "ERROR: ", "WARNING: ", "NOTE: ", "INFO: "}) {
        if (reason.rfind(level, 0) == 0) {
            reason.erase(0, std::string(level).size());
        }
    }
    // The empty test has to come first, since back() is undefined on an empty string. A line of
    // nothing but these characters ends empty.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ' || reason.back() == '.' ||
                               reason.back() == '!')) {
        reason.pop_back();
    }
    return reason;
}

// Searches from the last line back, so the latest one that names the feature wins; an empty string
// means none did. The name counts after the word "feature", or directly before a colon or a space.
std::string FeatureOutcomes::reasonNaming(const std::vector<std::string>& lines, const std::string& feature) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->find("feature " + feature) != std::string::npos || it->find(feature + ":") != std::string::npos ||
            it->find(feature + " ") != std::string::npos) {
            return reasonOfLine(*it);
        }
    }
    return std::string();
}
