/*
 * Turns the statements of the configuration files into maps and lists held in one State object,
 * which the queries then copy from. parse() makes a fresh State and readFile() feeds it one
 * tokenized statement at a time. platformSub() clears the per-statement fields and passes the
 * tokens down through the platform, feature and container rules, which build the storage key piece
 * by piece. A rule that fails returns false up the chain, and that ends the parse with -1. Queries
 * rebuild the same key with the platform "ALL", so they depend on how the rules spell it.
 */
#include "config/writer_interface_config_file_parser.h"

#include <algorithm>
#include <iterator>

#include "config/config_line.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace pwr {

namespace {

// Positions in the token vector of a statement: five name parts, then the value. The rules index
// by these without looking at the vector's size, so the reader has to deliver six entries for each
// statement.
enum Token { kPlatformToken = 0, kFeatureToken, kContainerToken, kTableTypeToken, kKeyToken, kValueToken };

// The platform that the queries look under.
const char* const kQueryPlatform = "ALL";

// The settings a table may have, compared exactly and with case. A key that is not listed here
// fails its statement, so a new setting has to be added here before a file can use it.
const char* const kTableKeys[] = {"TABLE",           "TITLE",  "TRANSPOSE",  "PRE-TABLE-TEXT",
                                  "POST-TABLE-TEXT", "STATES", "ATTRIBUTES", "SUPPRESS-TOTAL"};

bool isTableKey(const std::string& key) {
    return std::find(std::begin(kTableKeys), std::end(kTableKeys), key) != std::end(kTableKeys);
}

// Each rule on the way up reports its own name, so one bad statement leaves a trail from the
// inside out. An unknown table key gives "tagSub", "metricRule", "platformSub".
void warnRuleFailed(const char* rule) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kOutputConfigParserTag, "WARNING: ERROR calling function \"%s\"\n",
               rule);
}

// Appends the items of a comma-separated list to out. An item that is empty after
// trimming fails the list; the items before it stay appended. A trailing comma is
// accepted.
bool appendListItems(std::string value, std::vector<std::string>& out) {
    // The list is taken by value because getNextToken consumes it from the front. "a,b," appends a
    // and b and succeeds; "a,,b" appends a and then fails; an empty value appends nothing and
    // succeeds.
    std::string item;
    while (!value.empty()) {
        getNextToken(item, value, ',', false);
        trimConfigLine(item);
        if (item.empty()) {
            return false;
        }
        out.push_back(item);
    }
    return true;
}

// A consistency warning: its heading, each feature followed by ", ", then the ending;
// nothing for an empty list. Each piece is its own WARNING message.
void warnFeatureList(const char* heading, const std::vector<std::string>& features, const char* ending) {
    if (features.empty()) {
        return;
    }
    PW_WARNING("%s", heading);
    for (const std::string& feature : features) {
        PW_WARNING("%s, ", feature.c_str());
    }
    PW_WARNING("%s", ending);
}

// Has to spell the key just as metricRule() builds it, or lookups miss what was stored: feature
// "F1" and container "C1" give "ALL_F1_C1".
std::string storageKeyFor(const std::string& featureTag, const std::string& containerTag) {
    return std::string(kQueryPlatform) + "_" + featureTag + "_" + containerTag;
}

// Replaces out with the items; false, out untouched, when there is no list.
bool copyList(std::deque<std::string>& out, const std::vector<std::string>* items) {
    if (items == nullptr) {
        return false;
    }
    out.assign(items->begin(), items->end());
    return true;
}

// The result points into the map, so it is good only while the entry lives; the queries copy from
// it at once. Null means no entry, which differs from an entry with an empty list.
const std::vector<std::string>* findList(const std::map<std::string, std::vector<std::string>>& lists,
                                         const std::string& key) {
    auto it = lists.find(key);
    return it != lists.end() ? &it->second : nullptr;
}

}  // namespace

// Holds both the working fields of the current statement and the results of all files read.
// Keeping them in one object lets parse() and destroy() drop everything in one step.
struct WriterInterfaceConfigFileParser::State {
    // Fields of the statement being parsed, cleared before each one.
    std::string platform;
    // The platform part is split at its last "-": "A-B-C" has the head "A-B" and the tail "C".
    // Without a "-" the tail stays empty.
    std::string platformHead;
    std::string platformTail;
    std::string featureTag;
    std::string containerTag;
    std::string tableType;
    std::string key;
    // Grows as the rules descend: the platform, then "_" and the feature, then "_" and the
    // container. It indexes tableSettings and tableOrder once the container has been added.
    std::string storageKey;

    // Storage key -> table type -> settings.
    std::map<std::string, std::map<std::string, TableInfo>> tableSettings;
    // Storage key -> table types, each once, in the order of their first setting.
    std::map<std::string, std::vector<std::string>> tableOrder;
    // Feature tag -> container tags, in file order, repeats kept.
    std::map<std::string, std::vector<std::string>> metricOrder;
    // Features in the order requested; further order statements, also from later files, append to
    // it and repeats are kept.
    std::vector<std::string> featureOrder;
    // A feature's tag each time one of its containers gets its first setting.
    std::vector<std::string> featurePrefixes;

    // The file being read, and whether it has been reported for naming a platform the
    // queries never look under.
    std::string currentFile;
    bool otherPlatformReported = false;

    int readFile(const std::string& path);
    bool platformSub(std::vector<std::string>& tokens);
    bool platformRule(std::vector<std::string>& tokens);
    bool platformHeadRule(std::string& platformToken);
    bool featureOrderRule(std::vector<std::string>& tokens);
    bool featureOrderValue(std::string& value);
    bool metricRule(std::vector<std::string>& tokens);
    bool metricOrderRule(std::vector<std::string>& tokens);
    bool metricOrderValue(std::string& value);
    bool tagSub(std::vector<std::string>& tokens);
    void storeTableSetting(std::string& value);
    void reportOtherPlatform();

    void logDump() const;
    void checkConsistency() const;
};

int WriterInterfaceConfigFileParser::State::readFile(const std::string& path) {
    currentFile = path;
    otherPlatformReported = false;
    // A rejected statement becomes -1 for the reader, which makes parse() give up on this file and
    // on those after it.
    return readConfigStatements(
        path, [this](std::vector<std::string>& tokens) { return platformSub(tokens) ? 0 : -1; });
}

bool WriterInterfaceConfigFileParser::State::platformSub(std::vector<std::string>& tokens) {
    // Some fields are set only on some paths: an order statement has no container and a platform
    // without "-" has no tail. Without the clearing they would keep values from the statement
    // before.
    platform.clear();
    platformHead.clear();
    platformTail.clear();
    featureTag.clear();
    containerTag.clear();
    tableType.clear();
    key.clear();
    storageKey.clear();
    if (!platformRule(tokens)) {
        return false;
    }
    // "OUTPUT-ORDER" is a reserved word in the feature position and selects the report-wide order;
    // any other text there is taken as a feature tag.
    const bool accepted =
        tokens[kFeatureToken] == "OUTPUT-ORDER" ? featureOrderRule(tokens) : metricRule(tokens);
    if (!accepted) {
        warnRuleFailed("platformSub");
    }
    return accepted;
}

// Splits the platform token in place: platformHeadRule() removes the head from it, and what is
// left, if anything, is the tail.
bool WriterInterfaceConfigFileParser::State::platformRule(std::vector<std::string>& tokens) {
    std::string& platformToken = tokens[kPlatformToken];
    if (!platformHeadRule(platformToken)) {
        warnRuleFailed("platformRule");
        return false;
    }
    if (!platformToken.empty()) {
        // What followed the last "-" is the tail.
        platformTail = platformToken;
        // The head alone was stored as the platform; with a tail the full name is put together
        // again, so "A-B" is keyed as "A-B" and not as "A".
        platform = platformHead + "-" + platformTail;
    }
    // The start of the key, to which metricRule() adds the feature and the container.
    storageKey = platform;
    return true;
}

// Sets platform to the head for now; platformRule() replaces it when a tail follows. An empty head
// fails the statement.
bool WriterInterfaceConfigFileParser::State::platformHeadRule(std::string& platformToken) {
    std::string head;
    getNextToken(head, platformToken, '-', true);
    if (head.empty()) {
        warnRuleFailed("platformHead");
        return false;
    }
    platformHead = head;
    platform = head;
    return true;
}

bool WriterInterfaceConfigFileParser::State::featureOrderRule(std::vector<std::string>& tokens) {
    // The fixed words are tested before the value, so a misspelt statement adds nothing to the
    // feature order. The platform plays no part in how this list is stored.
    if (tokens[kContainerToken] != "TAG" || tokens[kTableTypeToken] != "FEATURE" ||
        tokens[kKeyToken] != "ORDER" || !featureOrderValue(tokens[kValueToken])) {
        warnRuleFailed("featureOrderRule");
        return false;
    }
    return true;
}

bool WriterInterfaceConfigFileParser::State::featureOrderValue(std::string& value) {
    trimConfigLine(value);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag, "INFO: Prefix %s, value %s\n", featureTag.c_str(),
               value.c_str());
    // Items before a faulty one are already in featureOrder when this fails; they are not taken
    // back.
    if (!appendListItems(value, featureOrder)) {
        warnRuleFailed("featureOrderValue");
        return false;
    }
    return true;
}

bool WriterInterfaceConfigFileParser::State::metricRule(std::vector<std::string>& tokens) {
    // The feature-switch tag.
    featureTag = tokens[kFeatureToken];
    storageKey += "_" + featureTag;

    bool accepted = false;
    const std::string& container = tokens[kContainerToken];
    // "TAG" in the container position is reserved for the order of the feature's containers. Any
    // other non-empty text names a container whose table is being set.
    if (container == "TAG") {
        accepted = metricOrderRule(tokens);
    } else if (container.empty()) {
        warnRuleFailed("tag");
    } else {
        containerTag = container;
        storageKey += "_" + containerTag;
        accepted = tagSub(tokens);
    }
    if (!accepted) {
        warnRuleFailed("metricRule");
    }
    return accepted;
}

bool WriterInterfaceConfigFileParser::State::metricOrderRule(std::vector<std::string>& tokens) {
    if (tokens[kTableTypeToken] != "TABLE" || tokens[kKeyToken] != "ORDER" ||
        !metricOrderValue(tokens[kValueToken])) {
        warnRuleFailed("metricOrderRule");
        return false;
    }
    return true;
}

bool WriterInterfaceConfigFileParser::State::metricOrderValue(std::string& value) {
    trimConfigLine(value);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag, "INFO: Feature prefix %s, value %s\n",
               featureTag.c_str(), value.c_str());
    // The subscript creates the feature's entry if it is new, so even an empty list leaves an
    // entry that getMetricOrderForFeature() finds. A second statement for the feature appends to
    // the first.
    if (!appendListItems(value, metricOrder[featureTag])) {
        warnRuleFailed("metricOrderValue");
        return false;
    }
    return true;
}

bool WriterInterfaceConfigFileParser::State::tagSub(std::vector<std::string>& tokens) {
    tableType = tokens[kTableTypeToken];
    key = tokens[kKeyToken];
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag, "INFO: key %s, table-type %s, value %s\n",
               storageKey.c_str(), tableType.c_str(), key.c_str());
    // Checked before anything is stored, so an unknown key leaves no empty container or table
    // behind. The table type is not checked and is taken as written.
    if (!isTableKey(key)) {
        warnRuleFailed("tagSub");
        return false;
    }
    storeTableSetting(tokens[kValueToken]);
    return true;
}

// Stores a setting under storage key, table type and key; the first value given wins. It also
// keeps tableOrder and featurePrefixes in step with tableSettings, which is why settings should
// enter through here.
void WriterInterfaceConfigFileParser::State::storeTableSetting(std::string& value) {
    trimConfigLine(value);
    // Such a setting is still stored, under its own platform's key, where a lookup built by
    // storageKeyFor() does not reach it.
    if (platform != kQueryPlatform) {
        reportOtherPlatform();
    }
    auto container = tableSettings.find(storageKey);
    // The first setting of a container also records its feature. Two containers of feature F1
    // therefore put "F1" into featurePrefixes twice, while more settings of the same container add
    // nothing.
    if (container == tableSettings.end()) {
        container = tableSettings.emplace(storageKey, std::map<std::string, TableInfo>{}).first;
        featurePrefixes.push_back(featureTag);
    }
    auto table = container->second.find(tableType);
    // A table type enters tableOrder only here, at its first setting, so the display order follows
    // the files: settings for T2, T1, T2 give T2, T1.
    if (table == container->second.end()) {
        container->second[tableType].setKeyValuePair(key, value);
        tableOrder[storageKey].push_back(tableType);
        return;
    }
    // A repeated key is not an error: the earlier value stays, parsing goes on, and files listed
    // earlier take precedence over later ones.
    if (table->second.isKeySet(key)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kOutputConfigParserTag,
                   "WARNING: Config table info (%s) entry already present for metric table %s for metric "
                   "container %s\n",
                   key.c_str(), tableType.c_str(), storageKey.c_str());
        return;
    }
    table->second.setKeyValuePair(key, value);
}

// Speaks up once per file, however many lines name another platform; readFile() resets the flag.
// The message names the first such platform met.
void WriterInterfaceConfigFileParser::State::reportOtherPlatform() {
    if (otherPlatformReported) {
        return;
    }
    otherPlatformReported = true;
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kOutputConfigParserTag,
               "WARNING: Output config file %s names platform %s; table settings are only used for platform "
               "%s, so its lines for other platforms are ignored\n",
               currentFile.c_str(), platform.c_str(), kQueryPlatform);
}

void WriterInterfaceConfigFileParser::State::logDump() const {
    // Spares the walk over all the tables when none of the lines would be written.
    if (!isLogEnabled(PW_LOG_LEVEL_INFO, kOutputConfigParserTag)) {
        return;
    }
    for (const auto& [storage, tables] : tableSettings) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag, "INFO: curr Key: %s\n", storage.c_str());
        for (const auto& [type, info] : tables) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag, "INFO: \tcurr Table: %s\n", type.c_str());
            for (const auto& [name, text] : info) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag,
                           "INFO: \t\tcurr Table-Info: %s, value: %s\n", name.c_str(), text.c_str());
            }
        }
    }
    if (!metricOrder.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag, "INFO: Metric order per Feature:\n");
    }
    for (const auto& [feature, containers] : metricOrder) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag, "INFO: curr Feature: %s\n", feature.c_str());
        for (const std::string& container : containers) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag, "INFO: \tcurr Metric: %s\n",
                       container.c_str());
        }
    }
    if (!featureOrder.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag, "INFO: Feature order:\n");
        for (const std::string& feature : featureOrder) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag, "INFO: \tcurr Feature: %s\n",
                       feature.c_str());
        }
    }
}

// Compares the features in the feature order with those that have a container order, in both
// directions. It only warns and changes nothing, and it stays silent unless both a feature order
// and some table setting were read.
void WriterInterfaceConfigFileParser::State::checkConsistency() const {
    if (featureOrder.empty() || featurePrefixes.empty() || !isLogEnabled(PW_LOG_LEVEL_WARNING)) {
        return;
    }
    // std::set_difference needs sorted ranges, so a copy is sorted and featureOrder keeps the
    // requested order. The feature names taken from metricOrder are already ascending, being map
    // keys.
    std::vector<std::string> ordered = featureOrder;
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::string> withMetricOrder;
    for (const auto& entry : metricOrder) {
        withMetricOrder.push_back(entry.first);
    }

    // With the order b, a, c and container orders for a, b, d, this list gets c and the second one
    // below gets d.
    std::vector<std::string> missingMetricOrder;
    std::set_difference(ordered.begin(), ordered.end(), withMetricOrder.begin(), withMetricOrder.end(),
                        std::back_inserter(missingMetricOrder));
    warnFeatureList(
        "\nWARNING: Output Config: Ordering requested for the following features, but corresponding metric "
        "container ordering entries (ALL_<FEATURE-SWITCH-TAG>_TAG_TABLE_ORDER) missing:\n",
        missingMetricOrder, "\n");

    std::vector<std::string> missingFeatureOrder;
    std::set_difference(withMetricOrder.begin(), withMetricOrder.end(), ordered.begin(), ordered.end(),
                        std::back_inserter(missingFeatureOrder));
    warnFeatureList(
        "\nWARNING: Output Config: Metric container table entries present for the following feature, "
        "but feature ordering not explicitly requested. Missing feature switch tags in "
        "'ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=<FEATURE-SWITCH-TAG>,...'. (This may be acceptable for "
        "metrics that don't need to be in specific order):\n",
        missingFeatureOrder, "\n\n");
}

// Defined here and not in the header because unique_ptr needs the complete State to delete it.
WriterInterfaceConfigFileParser::WriterInterfaceConfigFileParser() = default;
WriterInterfaceConfigFileParser::~WriterInterfaceConfigFileParser() = default;

// The single instance is built at the first call and lives until the program ends; destroy() frees
// only its state.
WriterInterfaceConfigFileParser* WriterInterfaceConfigFileParser::instance() {
    static WriterInterfaceConfigFileParser parser;
    return &parser;
}

int WriterInterfaceConfigFileParser::parse(const std::vector<std::string>& files,
                                           const SystemMetadata& metadata) {
    // The old state goes before any file is read, so a failed parse does not bring the earlier
    // configuration back. No files at all gives an empty state and 0.
    m_state = std::make_unique<State>();
    for (const std::string& path : files) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kOutputConfigParserTag, "INFO: Path is: %s\n", path.c_str());
        // The first failure skips the dump and the consistency check, which run only over a
        // complete configuration.
        if (m_state->readFile(path) != 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_FATAL) << "ERROR parsing config file " << path << "!" << std::endl;
            return -1;
        }
    }
    m_state->logDump();
    m_state->checkConsistency();
    return 0;
}

void WriterInterfaceConfigFileParser::destroy() {
    // May be called repeatedly or before parse(); the queries test the pointer first.
    m_state.reset();
}

bool WriterInterfaceConfigFileParser::getTableInfoFor(TableInfo& out, const std::string& containerTag,
                                                      const std::string& featureTag,
                                                      const std::string& tableType) const {
    if (!m_state) {
        return false;
    }
    auto container = m_state->tableSettings.find(storageKeyFor(featureTag, containerTag));
    if (container == m_state->tableSettings.end()) {
        return false;
    }
    auto table = container->second.find(tableType);
    if (table == container->second.end()) {
        return false;
    }
    // Copied, so the caller's settings outlive a later parse() or destroy().
    out = table->second;
    return true;
}

bool WriterInterfaceConfigFileParser::getTableOrderForMetric(std::deque<std::string>& out,
                                                             const std::string& containerTag,
                                                             const std::string& featureTag) const {
    if (!m_state) {
        return false;
    }
    // The order is kept apart from the settings because the settings map sorts its table types by
    // name.
    return copyList(out, findList(m_state->tableOrder, storageKeyFor(featureTag, containerTag)));
}

bool WriterInterfaceConfigFileParser::getMetricOrderForFeature(std::deque<std::string>& out,
                                                               const std::string& featureTag) const {
    if (!m_state) {
        return false;
    }
    return copyList(out, findList(m_state->metricOrder, featureTag));
}

bool WriterInterfaceConfigFileParser::getFeatureOrder(std::deque<std::string>& out) const {
    // The list always exists within a state, so emptiness stands for "not given" here, unlike the
    // map lookups above, where a missing entry does.
    if (!m_state || m_state->featureOrder.empty()) {
        return false;
    }
    return copyList(out, &m_state->featureOrder);
}

bool WriterInterfaceConfigFileParser::getAllFeaturePrefixes(std::deque<std::string>& out) const {
    if (!m_state || m_state->featurePrefixes.empty()) {
        return false;
    }
    return copyList(out, &m_state->featurePrefixes);
}

}  // namespace pwr
