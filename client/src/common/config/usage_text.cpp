/*
 * Holds the texts and option tables of the command-line help and renders them as plain text or
 * JSON. Two tables are built at static initialization: the option groups, which stay fixed, and
 * the sub-options of individual features, which the setConfigured methods adjust to the
 * configuration. These methods start from a separate pristine copy of the shipped sub-options, so
 * repeated calls do not pile up. Output reads the tables as they are at that moment, so
 * adjustments must be made before the help is printed or exported to show up in it.
 */
#include "config/usage_text.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "runtime/logging.h"

namespace pwr::usage {

namespace {

constexpr TabLevel kGroupLevel = 1;
constexpr TabLevel kSubOptionLevel = 3;

// One option of a group: name, description, abbreviation, arg, arg_type, arg_units,
// arg_default. Group options have no valid args or notes and are never individual
// features.
Option groupOption(const std::string& name, const std::string& description, const std::string& abbreviation,
                   const std::string& arg = "", const std::string& argType = "",
                   const std::string& argUnits = "", const std::string& argDefault = "") {
    return Option(name, description, abbreviation, arg, argType, argUnits, argDefault, {}, "", kGroupLevel,
                  false);
}

// Builds the groups that the text and JSON output share. The group names are lookup keys as well
// as headings: operator<< finds a group by the exact name, so renaming one here without changing
// what getGroupName returns makes that group print nothing. An empty abbreviation stands for an
// option without a short form.
OptionTable buildOptionGroups() {
    std::vector<Option> general = {
        groupOption("--help", "Display text describing options and usage", "-h"),
        groupOption("--version", "Display tool version info", "-v"),
        groupOption("--log", "Save console output to the specified file", "-l", "<filename>", "filename"),
        groupOption("--config", "Specify alternative configuration file or path", "-c", "<path>", "path"),
        groupOption("--enable-alts", "Enable alternative key for terminating collection [ALT+S]", ""),
        groupOption("--info", "Display LPIT system settings", ""),
        groupOption("--convert-to-pv2", "Convert an ETL result file to the PV2 format for debugging", ""),
        groupOption("--enable-pvtrace", "Enable Connected Standby Trace", ""),
        groupOption("--disable-pvtrace", "Disable Connected Standby Trace", ""),
        groupOption("--print-fms", "Display CPU ID as Family.Model.Stepping", ""),
    };
    std::vector<Option> postProcessing = {
        groupOption("--no-post-processing",
                    "Do not automatically summarize data and do not generate any reports at the end of "
                    "collection.  Use options --input and --result to generate reports from the "
                    "intermediate files at a later time.",
                    ""),
        groupOption(
            "--input",
            "Specify the collection name (with full path) of an existing collection to generate reports",
            "-i", "<collection-name>", "filename"),
        groupOption("--output", "Specify output collection name [default \"PavritOutput\"]", "-o",
                    "<collection-name>", "filename"),
        groupOption("--result", "Specify output file format from list below", "-r", "<format>", "file format",
                    "", "sum"),
    };
    std::vector<Option> collection = {
        groupOption("--feature",
                    "Specify data to collect using Individual Feature or Feature Group name listed below",
                    "-f", "<feature>"),
        groupOption("--max-detail", "Collect over-time data for every feature specified", "-m"),
        groupOption("--interval", "Change minimum time between collection points [default 100 ms]", "-n",
                    "<milliseconds>", "time", "milliseconds", "100"),
        groupOption("--output", "Specify output file name prefix [default \"PavritOutput\"]", "-o",
                    "<filename>", "filename", "", "PavritOutput"),
        groupOption("--program",
                    "Specify executable to be started prior to collection, all characters following "
                    "executable name are given it as arguments",
                    "-p", "<executable>", "executable"),
        groupOption("--startdelay", "Time to wait before starting collection", "-s", "<seconds>", "time",
                    "seconds"),
        groupOption("--time", "Collection duration (if omitted will collect until Ctrl-C entered)", "-t",
                    "<seconds>", "time", "seconds"),
        groupOption("--auto-connected-standby",
                    "Automatically enter Connected Standby for the duration of the collection", "-z"),
        groupOption("--program-delay", "Time to wait before starting a program specified by \"-p\" option",
                    "", "<seconds>", "time", "seconds"),
        groupOption("--polling", "Collect data at timed intervals rather than context switch points", ""),
    };
    return OptionTable{{"General Options", general},
                       {"Post-processing Options", postProcessing},
                       {"Collection Options", collection}};
}

// Shared by the two sub-options that set a wait time, gbe-int and pch-int.
constexpr const char* kLowPowerNote = "interval values < default may reduce entry to low power states.";

// The sub-option tables as shipped. The valid-argument updates start from these. A
// sub-option and its value form one command-line word (--option lat-limit-ip=SPA,SPC),
// so list arguments are shown without blanks.
OptionTable buildIndividualFeatureOptions() {
    // The arguments are positional, in the order groupOption passes them: name, description,
    // abbreviation, arg, its type, units and default, then valid arguments, notes, tab level and
    // the individual-feature flag. Many neighbours are strings, so swapping two of them still
    // compiles.
    std::vector<Option> pcieLpm = {
        Option("gbe-int", "Wait time (milliseconds) between collecting GbE counters. [default 1000]", "",
               "<interval>", "time", "milliseconds", "1000", {}, kLowPowerNote, kSubOptionLevel, false),
    };
    // Order matters within a feature. setConfiguredIps replaces the valid arguments of the first
    // sub-option, here pch-lvl, and setConfiguredInterval pairs live and shipped entries by index.
    std::vector<Option> pchIpActive = {
        Option("pch-lvl", "Specify additional groups of PCH IPs [default 1]", "", "<arg,arg,...>", "level",
               "", "", {"1", "2", "3a", "3b", "3c", "3d", "4", "5"}, "", kSubOptionLevel, false),
        Option("pch-int", "Wait time (milliseconds) between collecting PCH activity counters. [default 5000]",
               "", "<interval>", "time", "milliseconds", "5000", {}, kLowPowerNote, kSubOptionLevel, false),
    };
    // The sub-option whose valid arguments depend on the configuration has to stay first in its
    // list, because resetValidArgs works on front() without looking at the name.
    std::vector<Option> pchIpLatLimit = {
        Option("lat-limit-ip", "Specify three PCH IPs to monitor [default SPA, SPB, SPC]", "",
               "<arg,arg,arg>", "IP", "", "", {"SPA", "SPB", "SPC"}, "", kSubOptionLevel, false),
    };
    std::vector<Option> acpiDstate = {
        Option("no-device-filter", "Display all devices (turn off filtering)", "", "", "", "", "", {}, "",
               kSubOptionLevel, false),
    };
    std::vector<Option> tcssPmDbg = {
        Option("tcss-ip", "Specify three IPs to monitor [default PCIE0, PCIE1, FLK0]", "", "<arg,arg,arg>",
               "IP", "", "", {"PCIE0", "PCIE1", "FLK0"}, "", kSubOptionLevel, false),
    };
    return OptionTable{{"pcie-lpm", pcieLpm},
                       {"pch-ip-active", pchIpActive},
                       {"pch-ip-lat-limit", pchIpLatLimit},
                       {"acpi-dstate", acpiDstate},
                       {"tcss-pm-dbg", tcssPmDbg}};
}

const OptionTable& defaultIndividualFeatureOptions() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and the table can be used even while other static objects are being initialized. Being
    // const, it cannot pick up the changes made to the live table.
    static const OptionTable defaults = buildIndividualFeatureOptions();
    return defaults;
}

// Sets the first sub-option of a feature to its shipped state, with the names as its valid
// arguments when there are any.
void resetValidArgs(OptionTable& table, const std::string& feature, const std::vector<std::string>& names) {
    auto entry = table.find(feature);
    auto defaults = defaultIndividualFeatureOptions().find(feature);
    // An unknown feature, or one without sub-options, is passed over silently. The emptiness
    // checks are also needed because front() on an empty vector is undefined.
    if (entry == table.end() || entry->second.empty() ||
        defaults == defaultIndividualFeatureOptions().end() || defaults->second.empty()) {
        return;
    }
    Option& subOption = entry->second.front();
    // The whole shipped option is copied back first, so names from an earlier call do not linger,
    // and an empty list restores the shipped arguments: for pch-ip-lat-limit, SPA, SPB and SPC.
    // The copy also discards a default that setConfiguredInterval gave this same sub-option.
    subOption = defaults->second.front();
    if (!names.empty()) {
        subOption.setValidArgs(names);
    }
}

// One line of the advanced debugging options.
struct AdvancedLine {
    // Number of tab characters written before the text.
    unsigned tabs;
    // Points to a string literal, which lets the whole table be constexpr. A line with
    // listsPluginKinds ends in a blank, since the first name follows it directly.
    const char* text;
    bool collectionOnly;    // shown only when the platform is known
    bool listsPluginKinds;  // followed by the plug-in kind names and "ALL"
};

// Every option named here is one the command line accepts, written as it accepts it:
// an argument is the next word, never attached with '='.
constexpr AdvancedLine kAdvancedLines[] = {
    {1, "-d, --debug-level <debug level>", false, false},
    {1, "Valid debug levels: ", false, false},
    {2, "0\tPrints fatal logs", false, false},
    {2, "1\tPrints fatal + error logs", false, false},
    {2, "2\tPrints fatal + error + warning logs", false, false},
    {2, "3\tPrints fatal + error + warning + debug logs", false, false},
    {2, "4\tPrints fatal + error + warning + debug + info logs", false, false},
    {1, "--debug-statements <prefix string>", false, false},
    {1, "--dump-orig-samples", false, false},
    {1, "--dump-orig-timeline", false, false},
    {1, "--dry-run", true, false},
    {1, "--no-post-processing", true, false},
    {1, "--read <operation specifier>", true, false},
    {1, "--write <operation specifier>", true, false},
    {2, "Where <operation specifier> is of form: operation-name[:key-value-list]?", true, false},
    {2, "And key-value-list is of form: key=value[,key-value-list]", true, false},
    {2, "See the list of collector plugins for a complete list of valid operation names", true, false},
    {1, "--list-plugins [comma-separated list of plugin types]", false, false},
    {2, "Where valid plugin types are: ", false, true},
    {1, "--force-fms <family>.<model>[.<stepping>]", false, false},
    {2, "Where [.<stepping>] is optional, defaults to 0", false, false},
    {1, "--force-pch <numeric model (0x####)>", false, false},
    {1, "--force-pmt <actual-guid1>=<spoofed-guid1>[,<actual-guid2>=<spoofed-guid2>,...]", false, false},
    {2, "Where for each GUID pair, <actual-guid1> is retrieved from hardware,", false, false},
    {2, "and <spoofed-guid1> is the one to use present in the config file", false, false},
    {1, "--force-ioe <numeric model (0x####)> ", false, false},
    {1, "--result-slice-range <Range start timestamp>,<Range stop timestamp> ", false, false},
    {1, "--show-hidden-options", false, false},
    {1, "--option pch-count-always", false, false},
    {2,
     "Option for 'pch-ip-active' to enable PCH Activity counters to increment if the IP is active regardless "
     "of "
     "PCx state",
     false, false},
};

// The JSON object member of a group or feature, or null (with a warning) when the
// target or an existing member is not an object.
nlohmann::json* objectMember(nlohmann::json& target, const std::string& name) {
    // Null is let through because indexing a null JSON value with a key turns it into an object;
    // doing the same to a string, number or array would throw.
    if (!target.is_null() && !target.is_object()) {
        PW_WARNING("WARNING: JSON help needs an object to add %s to, not a %s\n", name.c_str(),
                   target.type_name());
        return nullptr;
    }
    // Indexing adds an absent name with a null value, so a new member passes the next check and
    // can be filled by the caller. The pointer returned below refers into target and is valid
    // while that member exists.
    nlohmann::json& member = target[name];
    if (!member.is_null() && !member.is_object()) {
        PW_WARNING("WARNING: JSON help member %s already holds a %s\n", name.c_str(), member.type_name());
        return nullptr;
    }
    return &member;
}

}  // namespace

// Const, so the groups can be read from anywhere without regard to the setConfigured calls.
const OptionTable UsageText::optionGroups = buildOptionGroups();

// The live table, a second build apart from defaultIndividualFeatureOptions. The setConfigured
// methods change its options in place, without any locking, so they must not run while another
// thread reads it.
OptionTable UsageText::individualFeatureOptions = buildIndividualFeatureOptions();

const OptionTable& UsageText::getIndividualFeatureOptions() {
    // A reference to the live table, not a snapshot: a caller that keeps it sees later
    // setConfigured changes.
    return individualFeatureOptions;
}

void UsageText::formatJson(nlohmann::json& target) {
    // Tested once up front; otherwise objectMember would refuse the same target and warn again for
    // each group.
    if (!target.is_null() && !target.is_object()) {
        PW_WARNING("WARNING: JSON help needs an object to add the option groups to, not a %s\n",
                   target.type_name());
        return;
    }
    for (const auto& [group, options] : optionGroups) {
        // Skipped before objectMember is called, which would leave a null member behind for a
        // group with nothing to say.
        if (options.empty()) {
            continue;
        }
        nlohmann::json* member = objectMember(target, group);
        // One occupied name costs just that group; the remaining ones are still written.
        if (member == nullptr) {
            continue;
        }
        for (const Option& option : options) {
            option.formatJson(*member);
        }
    }
}

// Writes the sub-options of a feature under target[name]["options"]: for pcie-lpm, gbe-int goes
// into target["pcie-lpm"]["options"]. The option passed in serves for its name alone; the
// sub-options come from the live table, with configured values included.
void UsageText::appendArgsJson(nlohmann::json& target, const Option& option) {
    const std::string name = option.getName();
    auto entry = individualFeatureOptions.find(name);
    // Leaving before objectMember is called keeps a feature without sub-options from gaining an
    // empty member.
    if (entry == individualFeatureOptions.end()) {
        return;
    }
    nlohmann::json* feature = objectMember(target, name);
    // The second lookup depends on the first, so a feature member that is not an object ends the
    // work after one warning. A feature member just added as null becomes an object when "options"
    // is put into it.
    nlohmann::json* options = feature != nullptr ? objectMember(*feature, "options") : nullptr;
    if (options == nullptr) {
        return;
    }
    for (const Option& subOption : entry->second) {
        subOption.formatJson(*options);
    }
}

// Makes the configured names the valid arguments of the feature's first sub-option; an empty list
// brings back the shipped ones.
void UsageText::setConfiguredIps(const std::string& feature, const std::vector<std::string>& names) {
    resetValidArgs(individualFeatureOptions, feature, names);
}

// Sets the default wait time shown for one sub-option of a feature, for example pch-int of
// pch-ip-active. An unknown feature or option changes nothing and gives no message.
void UsageText::setConfiguredInterval(const std::string& feature, const std::string& option,
                                      const std::string& milliseconds) {
    auto entry = individualFeatureOptions.find(feature);
    auto defaults = defaultIndividualFeatureOptions().find(feature);
    if (entry == individualFeatureOptions.end() || defaults == defaultIndividualFeatureOptions().end()) {
        return;
    }
    // Index i has to mean the same sub-option in both tables, which holds because one builder
    // makes both and updates replace entries in place. Both sizes are tested so that neither
    // vector is overrun.
    for (std::size_t i = 0; i < entry->second.size() && i < defaults->second.size(); ++i) {
        Option& subOption = entry->second[i];
        if (subOption.getName() != option) {
            continue;
        }
        // Starts again from the shipped option, so earlier changes to this sub-option are dropped,
        // including valid arguments set by setConfiguredIps. If both methods address the same
        // sub-option, the later call wins.
        subOption = defaults->second[i];
        // The first argument is the value, the second the wording for it: "2000" is passed as
        // both, while an empty text goes with words that point to the polling interval.
        subOption.setDefault(milliseconds, milliseconds.empty() ? "the polling interval (-n)" : milliseconds);
    }
}

void UsageText::printAdvancedDebugOptions(std::ostream& out, bool platformKnown,
                                          const std::vector<std::string>& pluginKinds) {
    // Composed in a stream of its own and written with one insertion, so formatting flags set on
    // out do not affect the single pieces.
    std::ostringstream text;
    for (const AdvancedLine& line : kAdvancedLines) {
        // With an unknown platform, the lines marked collectionOnly, such as "--dry-run" and
        // "--read", are left out along with their explanations.
        if (line.collectionOnly && !platformKnown) {
            continue;
        }
        text << std::string(line.tabs, '\t') << line.text;
        if (line.listsPluginKinds) {
            // Each kind brings its own blank, so kinds "a" and "b" give "a b ALL", and an empty
            // list gives just "ALL".
            for (const std::string& kind : pluginKinds) {
                text << kind << " ";
            }
            text << "ALL";
        }
        text << "\n";
    }
    out << text.str();
}

std::ostream& operator<<(std::ostream& out, const UsageText& usage) {
    auto group = UsageText::optionGroups.find(usage.getGroupName());
    // An unknown group name prints nothing, not even a heading, and leaves the stream's state as
    // it was.
    if (group == UsageText::optionGroups.end()) {
        return out;
    }
    std::ostringstream text;
    text << group->first << ":\n";
    for (const Option& option : group->second) {
        // printOption returns the stream it wrote to, so the line break lands right after the
        // option's text.
        printOption(text, option) << "\n";
    }
    out << text.str();
    return out;
}

}  // namespace pwr::usage
