/*
 * Holds a help entry as a map of string attributes and renders it as console text or JSON. init()
 * stores the given values and derives the alias, the normalized name and the column width from
 * them. For text, printOption() joins the indentation, the name column, the description and the
 * sub-options found in the UsageText table. The layout relies on the stream's pending field width,
 * so the order in which items are written matters.
 */
#include "config/option.h"

#include <algorithm>
#include <iomanip>

#include <nlohmann/json.hpp>

#include "config/usage_text.h"
#include "runtime/logging.h"

namespace pwr::usage {

namespace {

// Attribute keys, indexed by Option::Attribute. Constant-initialised, so the option
// tables that other translation units build at load time can use them.
constexpr const char* kAttributeKeys[Option::AttributeCount] = {
    "name",        "description", "abbreviation", "normal name", "arg",
    "arg_default", "arg_units",   "arg_type",     "notes",       "alias"};

// Name column width by tab level; levels without an entry use kDefaultNameColumnWidth.
struct LevelWidth {
    TabLevel level;
    int width;
};
constexpr LevelWidth kNameColumnWidths[] = {{1, 25}, {2, 20}, {3, 25}};
constexpr int kDefaultNameColumnWidth = 25;

int nameColumnWidthFor(TabLevel level) {
    for (const LevelWidth& entry : kNameColumnWidths) {
        if (entry.level == level) {
            return entry.width;
        }
    }
    return kDefaultNameColumnWidth;
}

}  // namespace

Option::Option(const std::string& name, const std::string& description, const std::string& abbreviation,
               const std::string& arg, const std::string& argType, const std::string& argUnits,
               const std::string& argDefault, const std::vector<std::string>& validArgs,
               const std::string& notes, const TabLevel& level, bool isIndividualFeature) {
    init(name, description, abbreviation, arg, argType, argUnits, argDefault, validArgs, notes, level,
         isIndividualFeature);
}

Option::Option(const std::string& name, const std::string& description, const TabLevel& level,
               bool isIndividualFeature) {
    init(name, description, "", "", "", "", "", {}, "", level, isIndividualFeature);
}

Option::Option(const std::string& name, const std::string& description, const TabLevel& level,
               const std::string& notes, bool isIndividualFeature) {
    init(name, description, "", "", "", "", "", {}, notes, level, isIndividualFeature);
}

const char* Option::attributeKey(Attribute attribute) {
    // AttributeCount is a count and has no key. The empty key returned for it is not one that
    // init() stores, so getAttribute() gives an empty string for it.
    if (attribute < Name || attribute >= AttributeCount) {
        return "";
    }
    return kAttributeKeys[attribute];
}

void Option::init(const std::string& name, const std::string& description, const std::string& abbreviation,
                  const std::string& arg, const std::string& argType, const std::string& argUnits,
                  const std::string& argDefault, const std::vector<std::string>& validArgs,
                  const std::string& notes, const TabLevel& level, bool isIndividualFeature) {
    m_attributes.clear();
    m_attributes[attributeKey(Name)] = name;
    m_attributes[attributeKey(Description)] = description;
    m_attributes[attributeKey(Abbreviation)] = abbreviation;
    m_attributes[attributeKey(Arg)] = arg;
    m_attributes[attributeKey(ArgType)] = argType;
    m_attributes[attributeKey(ArgUnits)] = argUnits;
    m_attributes[attributeKey(ArgDefault)] = argDefault;
    m_attributes[attributeKey(Notes)] = notes;
    m_validArgs = validArgs;
    // getAlias() and getNormalizedName() read the name back through getName(), so the name and
    // abbreviation must be in the map by now. Moved above them, both would come out empty.
    m_attributes[attributeKey(Alias)] = getAlias();
    m_attributes[attributeKey(NormalName)] = getNormalizedName();
    m_level = level;
    m_isIndividualFeature = isIndividualFeature;
    m_nameColumnWidth = nameColumnWidthFor(level);
}

void Option::setDefault(const std::string& value, const std::string& shown) {
    m_attributes[attributeKey(ArgDefault)] = value;
    std::string& description = m_attributes[attributeKey(Description)];
    // The search runs from the end, so an earlier "[default " in the text stays as it is. With
    // shown "30", "Delay [default 100]" becomes "Delay [default 30]". Without the marker or its
    // closing bracket the description is unchanged and just the stored default value changes.
    const std::size_t at = description.rfind("[default ");
    const std::size_t end = at != std::string::npos ? description.find(']', at) : std::string::npos;
    if (end != std::string::npos) {
        description.replace(at, end + 1 - at, "[default " + shown + "]");
    }
}

std::string Option::getAttribute(const Attribute& attribute) const {
    auto it = m_attributes.find(attributeKey(attribute));
    return it != m_attributes.end() ? it->second : std::string();
}

std::string Option::getName() const {
    std::string name = getAttribute(Name);
    return name.empty() ? getAttribute(Abbreviation) : name;
}

std::string Option::getAlias() const {
    // Drops inner dashes as well as leading ones: "--group-id" gives "groupid", where
    // getNormalizedName() gives "group id".
    return stripChars(getName(), {'-'});
}

std::string Option::getNormalizedName() const {
    const std::string name = getName();
    const std::size_t first = name.find_first_not_of('-');
    // An empty name or one made of dashes alone has no first character to keep. Returning here
    // also keeps npos out of the substr() arithmetic below.
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = name.find_last_not_of('-');
    // For "--group-id" first is 2 and last is 9, so 8 characters are kept: "group-id". The
    // replacement that follows then touches inner dashes alone.
    std::string normal = name.substr(first, last - first + 1);
    std::replace(normal.begin(), normal.end(), '-', ' ');
    return normal;
}

void Option::appendValidArgs(const std::vector<std::string>& args) {
    m_validArgs.insert(m_validArgs.end(), args.begin(), args.end());
}

std::string Option::getTabString() const {
    return std::string(m_level, '\t');
}

std::string Option::stripChars(const std::string& text, const std::vector<char>& chars) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (std::find(chars.begin(), chars.end(), c) == chars.end()) {
            result.push_back(c);
        }
    }
    return result;
}

void Option::formatWhitespace(std::stringstream& out) const {
    if (m_level == 3) {
        // Two tabs and a blank column; nothing stays pending for the next item.
        out << "\t\t";
        out.fill(' ');
        // The blank uses up the field width at once, which is why this layout leaves nothing
        // pending, unlike the one below.
        out << std::setw(m_nameColumnWidth) << " ";
        return;
    }
    out << getTabString();
    // The next item written is left-justified in the name column.
    out << std::setw(m_nameColumnWidth) << std::left;
}

std::string Option::getNameColumnFormat() const {
    const std::string name = getAttribute(Name);
    if (name.empty() || name[0] != '-') {
        return {};
    }
    // A dashed name without an abbreviation gets four blanks, the width of a short form such as
    // "-e" plus ", ", so long names start in the same column either way. Names without a leading
    // dash, such as group titles, get no gap.
    return getAttribute(Abbreviation).empty() ? "    " : ", ";
}

std::string Option::getFormattedDescription() const {
    std::istringstream lines(getAttribute(Description));
    std::stringstream out;
    std::string line;
    bool first = true;
    // An empty description yields no lines, so not even the leading tab is written, and a final
    // line end adds no blank row.
    while (std::getline(lines, line)) {
        if (first) {
            out << "\t" << line;
            first = false;
            continue;
        }
        out << "\n";
        formatWhitespace(out);
        // Outside level 3 the tab is the item that takes the pending width: at level 1, with width
        // 25, it is followed by 24 blanks before the text.
        out << "\t" << line;
    }
    return out.str();
}

std::string Option::formatSubOption() const {
    if (!m_isIndividualFeature) {
        return {};
    }
    const std::string name = getName();
    const auto& table = UsageText::getIndividualFeatureOptions();
    auto entry = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
        // Matches when the table key is the tail of the name, so a key "abc" fits "--abc" without
        // stripping dashes. The size test must come first, because the subtraction would wrap
        // around for a key longer than the name. The first match in table order wins, so a key
        // that is the tail of another key can take its place.
        if (name.size() >= it->first.size() &&
            name.compare(name.size() - it->first.size(), it->first.size(), it->first) == 0) {
            entry = it;
            break;
        }
    }
    if (entry == table.end()) {
        return {};
    }

    std::stringstream out;
    for (const Option& sub : entry->second) {
        out << "\n";
        sub.formatWhitespace(out);
        // Joined with + before it is streamed, so that the pending width covers the whole
        // "--option name" text and not just its first word.
        out << "--option " + sub.getName();
        const std::string arg = sub.getAttribute(Arg);
        if (!arg.empty()) {
            out << "=" << arg;
        }
        out << "; " << sub.getAttribute(Description);
        if (!sub.m_validArgs.empty()) {
            out << "\n";
            sub.formatWhitespace(out);
            out << "  Valid args: ";
            for (std::size_t i = 0; i < sub.m_validArgs.size(); ++i) {
                out << (i == 0 ? "" : ", ") << sub.m_validArgs[i];
            }
        }
        const std::string notes = sub.getAttribute(Notes);
        if (!notes.empty()) {
            out << "\n";
            sub.formatWhitespace(out);
            out << "  Note: " + notes;
        }
    }
    return out.str();
}

void Option::formatJson(nlohmann::json& target) const {
    const std::string name = getName();
    // Checked before indexing because operator[] with a string key throws on a JSON value that is
    // neither null nor an object.
    if (!target.is_null() && !target.is_object()) {
        PW_WARNING("WARNING: JSON help entry %s needs an object to be added to, not a %s\n", name.c_str(),
                   target.type_name());
        return;
    }
    // Indexing inserts a null member when the name is new, and the first assignment below turns it
    // into an object. An existing object is merged into: equal keys are overwritten and its other
    // keys stay.
    nlohmann::json& member = target[name];
    if (!member.is_null() && !member.is_object()) {
        PW_WARNING("WARNING: JSON help entry %s already holds a %s\n", name.c_str(), member.type_name());
        return;
    }
    for (const auto& [key, value] : m_attributes) {
        member[key] = value;
    }
    // String attributes are written even when empty, but this key is left out when there are no
    // valid arguments, so readers of the JSON must allow for its absence.
    if (!m_validArgs.empty()) {
        member["valid args"] = m_validArgs;
    }
}

std::ostream& printOption(std::ostream& out, const Option& option) {
    // Built in a stream of its own so that the fill, alignment and width set by formatWhitespace()
    // do not stay behind in the caller's stream.
    std::stringstream text;
    option.formatWhitespace(text);
    // The abbreviation, gap, name and argument form one string because the pending column width
    // pads a single item. "-e", ", ", "--abc" and " n" make "-e, --abc n", 11 characters, padded
    // to 25 at level 1.
    std::string nameColumn = option.getAttribute(Option::Abbreviation) + option.getNameColumnFormat() +
                             option.getAttribute(Option::Name);
    const std::string arg = option.getAttribute(Option::Arg);
    if (!arg.empty()) {
        nameColumn += " " + arg;
    }
    text << nameColumn << option.getFormattedDescription() << option.formatSubOption();
    out << text.str();
    return out;
}

}  // namespace pwr::usage
