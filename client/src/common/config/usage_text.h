// The content of the help output: the program's static option tables, the printing of
// one option group as text, the JSON help export, and the two updates that fill the
// valid arguments of two feature sub-options from the identified platform.
#pragma once
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/option.h"

namespace pwr::usage {

using OptionTable = std::map<std::string, std::vector<Option>>;

class UsageText {
  public:
    explicit UsageText(const std::string& groupName = "General Options") : m_groupName(groupName) {}

    const std::string& getGroupName() const { return m_groupName; }

    // Adds every option of every group to a JSON object (null becomes one), groups in
    // ascending name order, each under a member named by the group.
    static void formatJson(nlohmann::json& target);
    // Adds the sub-options of an individual feature under target[feature]["options"];
    // nothing when the feature's whole name has no entry in the sub-option table.
    static void appendArgsJson(nlohmann::json& target, const Option& option);
    // Gives the IP list sub-option of a feature ("lat-limit-ip" of pch-ip-lat-limit, "tcss-ip"
    // of tcss-pm-dbg) the IP names the configuration defines for it, in their order: what the
    // feature can select. Calling again replaces the names given before; no names leave the
    // shipped list.
    static void setConfiguredIps(const std::string& feature, const std::vector<std::string>& names);
    // Gives the interval sub-option of a feature ("pch-int" of pch-ip-active) the default its
    // configuration sets, in milliseconds: the interval the feature's set-up takes when the
    // option is not given. Without one (empty), the set-up leaves the collection's polling
    // interval, which the help says instead.
    static void setConfiguredInterval(const std::string& feature, const std::string& option,
                                      const std::string& milliseconds);
    static const OptionTable& getIndividualFeatureOptions();

    // The advanced debugging options, printed only when hidden options are asked for.
    // Writes one line per entry; entries for collection only are left out unless the
    // platform is known. pluginKinds are the plug-in kind names accepted by
    // "--list-plugins".
    static void printAdvancedDebugOptions(std::ostream& out, bool platformKnown,
                                          const std::vector<std::string>& pluginKinds);

    // Group title -> options, in display order.
    static const OptionTable optionGroups;
  private:
    // Feature switch -> the sub-options given with "--option" (level 3).
    static OptionTable individualFeatureOptions;

    std::string m_groupName;
};

// Prints the group: its title and ":", then one line per option. Nothing for a title
// that is not a group.
std::ostream& operator<<(std::ostream& out, const UsageText& usage);

}  // namespace pwr::usage
