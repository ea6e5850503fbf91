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
using IpListTable = std::map<std::string, std::vector<std::string>>;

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
    // Give the sub-options "lat-limit-ip" and "tcss-ip" their defaults followed by the
    // IP names of the identified PCH or CPU. Calling again replaces the names appended
    // before. "Unsupported" and names without an entry change nothing.
    static void updatePchDeviceInfo(const std::string& pchName);
    static void updateTcssIpInfo(const std::string& cpuCodeName);
    static const OptionTable& getIndividualFeatureOptions();

    // The advanced debugging options, printed only when hidden options are asked for.
    // Writes one line per entry; entries for collection only are left out unless the
    // platform is known. pluginKinds are the plug-in kind names accepted by
    // "--list-plugins".
    static void printAdvancedDebugOptions(std::ostream& out, bool platformKnown,
                                          const std::vector<std::string>& pluginKinds);

    // Group title -> options, in display order.
    static const OptionTable optionGroups;
    // Formatted PCH device name -> IP names valid for "lat-limit-ip".
    static const IpListTable pchIpLists;
    // Formatted CPU code name -> IP names valid for "tcss-ip".
    static const IpListTable tcssIpLists;

  private:
    // Feature switch -> the sub-options given with "--option" (level 3).
    static OptionTable individualFeatureOptions;

    std::string m_groupName;
};

// Prints the group: its title and ":", then one line per option. Nothing for a title
// that is not a group.
std::ostream& operator<<(std::ostream& out, const UsageText& usage);

}  // namespace pwr::usage
