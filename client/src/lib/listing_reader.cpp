/*
 * Reads the option listing by walking nested JSON objects, where a table at each level picks the
 * handler for a member by its key. Features are reached through Collection Options, --feature and
 * options; output formats through Post-processing Options, --result and options. The handlers get
 * their records from the record table and enter them in the target maps under the record's own
 * name. The system description takes a separate path: parseSystemDescription splits it into
 * labelled values, and fillSystemRecord stores those with a known label.
 */
#include "lib/listing_reader.h"

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

namespace pwr::lib {

namespace {

using Json = nlohmann::json;
using Handler = std::function<void(ListingTargets&, const Json&)>;
using DispatchTable = std::unordered_map<std::string, Handler>;

constexpr const char* kDefaultKey = "__default__";

// Walks the value's members (an object's in key order, an array's elements, a scalar as
// itself) and hands each member that is an object to the handler of its key, or to the
// default handler. Reading the key of an array element fails as the JSON library says.
void dispatch(ListingTargets& targets, const Json& value, const DispatchTable& table) {
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it->is_object()) {
            continue;
        }
        // The key is read only after the object test, so an array of plain values is skipped
        // without a fault, while an array holding an object throws here.
        auto handler = table.find(it.key());
        if (handler == table.end()) {
            handler = table.find(kDefaultKey);
        }
        if (handler != table.end()) {
            handler->second(targets, *it);
        }
    }
}

// A member's text; absent members leave it empty, members of another type fail.
std::string member(const Json& entry, const char* name) {
    std::string text;
    if (entry.is_object()) {
        const auto found = entry.find(name);
        if (found != entry.end()) {
            text = found->get<std::string>();
        }
    }
    return text;
}

void dropEntry(ListingTargets&, const Json& entry) {
    // The texts are thrown away, but reading them still checks them: a name or description that is
    // not a string fails the listing.
    member(entry, "name");
    member(entry, "description");
}

void readFeatureList(ListingTargets& targets, const Json& options) {
    std::vector<_FeatureInfo*> groups;
    FeatureMap singles;
    for (auto it = options.begin(); it != options.end(); ++it) {
        const bool isGroups = it.key() == "feature groups";
        if (!isGroups && it.key() != "individual features") {
            continue;
        }
        for (const Json& entry : *it) {
            // Both lists draw on the same table, so a name found in both gives one record. Keys
            // come in sorted order and "feature groups" precedes "individual features", so a new
            // record takes the group's description.
            _FeatureInfo* record = targets.table.getFeature(member(entry, "name"), member(entry, "description"));
            if (isGroups) {
                groups.push_back(record);
            } else {
                singles.emplace(record->getName(), record);
            }
        }
    }
    // A group wins over a single feature of the same name.
    for (_FeatureInfo* group : groups) {
        targets.features.emplace(group->getName(), group);
    }
    for (const auto& [name, record] : singles) {
        targets.features.emplace(name, record);
    }
}

void readOutputFormat(ListingTargets& targets, const Json& entry) {
    _OutputformatInfo* record =
        targets.table.getOutputFormat(member(entry, "name"), member(entry, "description"));
    // Without this test absent notes would be stored as an empty text, and getNotes would answer
    // that instead of "<N/A>".
    if (entry.contains("notes")) {
        record->store(kNotesKey, member(entry, "notes"));
    }
    targets.outputFormats.emplace(record->getName(), record);
}

void readOutputFormatList(ListingTargets& targets, const Json& options) {
    static const DispatchTable table{{kDefaultKey, readOutputFormat}};
    dispatch(targets, options, table);
}

void readFeatureOption(ListingTargets& targets, const Json& option) {
    static const DispatchTable table{{"options", readFeatureList}};
    dispatch(targets, option, table);
}

void readResultOption(ListingTargets& targets, const Json& option) {
    static const DispatchTable table{{"options", readOutputFormatList}};
    dispatch(targets, option, table);
}

void readCollectionOptions(ListingTargets& targets, const Json& options) {
    static const DispatchTable table{{"--feature", readFeatureOption}, {kDefaultKey, dropEntry}};
    dispatch(targets, options, table);
}

void readGeneralOptions(ListingTargets& targets, const Json& options) {
    static const DispatchTable table{{kDefaultKey, dropEntry}};
    dispatch(targets, options, table);
}

void readPostProcessingOptions(ListingTargets& targets, const Json& options) {
    static const DispatchTable table{{"--result", readResultOption}, {kDefaultKey, dropEntry}};
    dispatch(targets, options, table);
}

// The members of a label or value without the spaces around them.
std::string trimSpaces(const std::string& text, std::size_t begin, std::size_t end) {
    while (begin < end && text[begin] == ' ') {
        ++begin;
    }
    while (end > begin && text[end - 1] == ' ') {
        --end;
    }
    return text.substr(begin, end - begin);
}

struct SystemLabel {
    int key;
    const char* label;
};
// The keys must agree with the numbers the getters of _SystemInfo use. A label has to match the
// trimmed text before the colon exactly, case included.
constexpr SystemLabel kSystemLabels[] = {
    {101, "FMS"},
    {102, "Platform name"},
    {103, "Host name"},
    {104, "OS name"},
    {105, "OS type"},
    {106, "OS version"},
    {107, "Bus freq (MHz)"},
    {108, "Base operating freq (MHz)"},
    {109, "LFM freq (MHz)"},
    {110, "HFM freq (MHz)"},
    {111, "App version"},
    {112, "Driver version"},
};

}  // namespace

void readOptionListing(const std::string& text, ListingTargets& targets) {
    // Emptied before parsing, so a text that is not JSON leaves both maps empty. A fault met
    // later, during the walk, can leave entries from the parts already read, and their records
    // stay in the table.
    targets.features.clear();
    targets.outputFormats.clear();
    const Json listing = Json::parse(text);
    static const DispatchTable table{{"Collection Options", readCollectionOptions},
                                     {"General Options", readGeneralOptions},
                                     {"Post-processing Options", readPostProcessingOptions}};
    dispatch(targets, listing, table);
}

int readOptionListing(const std::string& text, ListingTargets& targets, std::string& error) {
    try {
        readOptionListing(text, targets);
        return 0;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown fault";
    }
    return -1;
}

void parseSystemDescription(const std::string& text, std::map<std::string, std::string>& values) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        // The first colon splits the line, so a value may hold further colons. In "OS name: Linux"
        // followed by a newline, end is 14 and colon is 7, which gives "OS name" and "Linux". A
        // colon on a later line, or npos, is not below end, and the line is skipped.
        const std::size_t colon = text.find(':', begin);
        if (colon < end) {
            std::string label = trimSpaces(text, begin, colon);
            std::string value = trimSpaces(text, colon + 1, end);
            if (!label.empty() && !value.empty()) {
                values.emplace(std::move(label), std::move(value));
            }
        }
        begin = end + 1;
    }
}

void fillSystemRecord(const std::map<std::string, std::string>& values, _SystemInfo& record) {
    for (const SystemLabel& entry : kSystemLabels) {
        const auto found = values.find(entry.label);
        if (found != values.end()) {
            // A text already present is kept, so filling the record again adds missing values but
            // changes none.
            record.store(entry.key, found->second);
        }
    }
}

}  // namespace pwr::lib
