/*
 * Keeps plug-ins registered under numeric ids, prints their help entries and picks the topology
 * plug-in to use. Registration checks the UUID and fills the plugins map; unregistering only nulls
 * an entry, so code that walks the map has to expect null pointers. The help and selection code
 * asks the plug-ins for the capabilities that suit the system metadata and works on that list. The
 * map holds plain pointers that Manager does not delete, so a plug-in must stay alive while it is
 * registered.
 */
#include "controller/managers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <utility>

#include "config/option.h"
#include "framework/plugin_capability.h"
#include "os/error.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kNilUUID = "00000000-0000-0000-0000-000000000000";
constexpr std::size_t kUUIDLength = 36;
constexpr std::size_t kUUIDGroupLengths[] = {8, 4, 4, 4, 12};
constexpr std::size_t kManagersErrorTextBytes = 1024;
constexpr pwr::usage::TabLevel kEntryLevel = 2;

std::string versionText(uint32_t version) {
    // The major part is everything above bit 15, minor and patch are one byte each: 0x00020A03
    // becomes "2.10.3".
    return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
           std::to_string(version & 0xFF);
}

}  // namespace

std::vector<pwr::PluginCapability*> suitedCapabilities(const std::map<int, Plugin*>& plugins,
                                                       const pwr::SystemMetadata& metadata) {
    std::vector<pwr::PluginCapability*> capabilities;
    for (const auto& [sid, plugin] : plugins) {
        if (plugin != nullptr) {
            // The same vector goes to each plug-in in turn, so the result gathers the capabilities
            // of them all in SID order.
            plugin->getAllCapabilities(capabilities, metadata);
        }
    }
    return capabilities;
}

bool isValidUUID(const std::string& text) {
    // Accepted up front because its version and variant digits are 0, which the checks at the end
    // refuse.
    if (text.size() == kUUIDLength && text == kNilUUID) {
        return true;
    }
    std::vector<std::string> groups;
    std::string group;
    for (char c : text) {
        if (c == '-') {
            // Empty groups are dropped, so doubled, leading or trailing hyphens go unnoticed here;
            // the length checks below catch them.
            if (!group.empty()) {
                groups.push_back(group);
                group.clear();
            }
        } else {
            group += c;
        }
    }
    if (!group.empty()) {
        groups.push_back(group);
    }
    if (groups.size() != 5) {
        std::fprintf(stderr, "ERROR: invalid UUID format for %s\n", text.c_str());
        return false;
    }
    // Five groups of 8, 4, 4, 4 and 12 digits make 32 characters, leaving exactly 4 for hyphens.
    // Together with the group lengths this proves there is one hyphen between neighbours and none
    // at the ends.
    if (text.size() != kUUIDLength) {
        return false;
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].size() != kUUIDGroupLengths[i]) {
            return false;
        }
        for (char c : groups[i]) {
            // The cast matters because isxdigit is undefined for negative values, which a plain
            // char above 0x7F can have.
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
                return false;
            }
        }
    }
    // Both groups are known to hold 4 digits by now, so index 0 exists. Groups "4abc" and "9def"
    // pass; "6abc" fails on the version and "cdef" on the variant.
    const char version = groups[2][0];
    const char variant = groups[3][0];
    return version >= '1' && version <= '5' &&
           (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

const char* getLastErrorText() {
    static char buffer[kManagersErrorTextBytes];
    // Cleared first, so that the text of an earlier call does not come back when there is no error
    // now.
    buffer[0] = '\0';
    const uint32_t code = pwr::os::getLastError();
    if (code != 0) {
        pw_strncpy(buffer, pwr::os::errorText(code).c_str(), sizeof(buffer));
    }
    return buffer;
}

// ---- Manager -------------------------------------------------------------------------------

int Manager::registerPlugin(Plugin* plugin) {
    if (plugin == nullptr) {
        return -1;
    }
    // Tested before the counter moves, so a refused plug-in uses up no SID.
    if (!isValidUUID(plugin->getUUID())) {
        PW_LOG_STREAM(PW_LOG_LEVEL_FATAL)
            << "FATAL: invalid UUID " << plugin->getUUID() << " specified!" << std::endl;
        return -1;
    }
    ++lastSid;
    // The plug-in has to carry its SID, because unregisterPlugin finds the entry through getSID.
    plugin->setSID(lastSid);
    plugins[lastSid] = plugin;
    return 0;
}

int Manager::unregisterPlugin(Plugin* plugin) {
    if (plugin == nullptr) {
        return -1;
    }
    const auto found = plugins.find(plugin->getSID());
    // SIDs are counted per manager, so a plug-in of another manager can have the same number;
    // comparing the pointer keeps it from emptying a foreign entry. It also makes a second
    // unregistering return -1.
    if (found == plugins.end() || found->second != plugin) {
        return -1;
    }
    // The entry stays as null instead of being erased, which keeps the positions that the
    // collector help prints.
    found->second = nullptr;
    return 0;
}

void Manager::printUsage(std::ostream&, const pwr::PVConfigFileParser*, const pwr::SystemMetadata&,
                         const std::string&, bool, nlohmann::json*) {}

void Manager::setCommandlineParams(const std::map<std::string, std::string>&) {}

void Manager::broadcastOption(const std::string& option) {
    for (const auto& [sid, plugin] : plugins) {
        if (plugin != nullptr) {
            plugin->handleBroadcastOption(option);
        }
    }
}

void Manager::getPlugins(std::deque<Plugin*>& out) const {
    for (const auto& [sid, plugin] : plugins) {
        if (plugin != nullptr) {
            out.push_back(plugin);
        }
    }
}

void Manager::setCommandlineParamsForSwitches(const std::map<std::string, std::string>& params) {
    for (const auto& [switchName, parameter] : params) {
        for (const auto& [sid, plugin] : plugins) {
            if (plugin == nullptr) {
                continue;
            }
            // Made anew for each pair of switch and plug-in, so a non-empty list means that this
            // plug-in matches this switch. The plug-in gets the parameter once per matching
            // switch, however many of its capabilities match.
            std::vector<pwr::PluginCapability*> matching;
            plugin->getAllCapabilities(matching, switchName);
            if (!matching.empty()) {
                plugin->setCommandlineParams(parameter);
            }
        }
    }
}

// ---- CollectorManager ----------------------------------------------------------------------

void CollectorManager::printUsage(std::ostream& out, const pwr::PVConfigFileParser*,
                                  const pwr::SystemMetadata& metadata, const std::string&, bool,
                                  nlohmann::json*) {
    int number = 0;
    for (const auto& [sid, plugin] : plugins) {
        // Counted before the tests below, so emptied and unsuited plug-ins still use a number.
        // With SIDs 1 to 3 and the second emptied, the help shows [0] and [2].
        const int index = number++;
        if (plugin == nullptr) {
            continue;
        }
        std::vector<pwr::PluginCapability*> capabilities;
        plugin->getAllCapabilities(capabilities, metadata);
        if (capabilities.empty()) {
            continue;
        }
        out << std::setw(20) << "[" << index << "]:";
        bool first = true;
        for (const pwr::PluginCapability* capability : capabilities) {
            // Keeps the names in one column. The entry's start takes 20 columns for "[" and 3 for
            // a one-digit index with "]:", so the first name, 20 wide, ends at column 43, as do
            // the names on the lines below it.
            out << std::setw(first ? 20 : 43) << capability->getName() << "\t" << capability->getDescription()
                << "\n";
            first = false;
        }
    }
}

void CollectorManager::getCollectorPlugins(std::vector<CollectorPlugin*>& out) const {
    for (const auto& [sid, plugin] : plugins) {
        if (plugin == nullptr) {
            // Ends the list, whereas getPlugins skips such an entry: with SIDs 1 to 3 and the
            // second emptied, only the first collector is returned.
            return;
        }
        // The cast is unchecked and registerPlugin does not test the kind, so only CollectorPlugin
        // objects may be registered with this manager.
        out.push_back(static_cast<CollectorPlugin*>(plugin));
    }
}

// ---- ResultFileManager ---------------------------------------------------------------------

void ResultFileManager::printUsage(std::ostream& out, const pwr::PVConfigFileParser*,
                                   const pwr::SystemMetadata& metadata, const std::string&, bool,
                                   nlohmann::json*) {
    std::vector<pwr::ResultFilePluginCapability*> readers;
    for (pwr::PluginCapability* capability : suitedCapabilities(plugins, metadata)) {
        if (auto* reader = dynamic_cast<pwr::ResultFilePluginCapability*>(capability)) {
            readers.push_back(reader);
        }
    }
    // Ascending order lets the loop below take the first higher version it meets as the upper
    // limit. Being stable, the sort leaves readers of equal version in SID order.
    std::stable_sort(readers.begin(), readers.end(),
                     [](const pwr::ResultFilePluginCapability* a, const pwr::ResultFilePluginCapability* b) {
                         return a->getVersion() < b->getVersion();
                     });
    // A reader is chosen for the files whose header version is at or above its own version
    // and below that of the next reader of the same extension (getPluginFor): the program
    // writes its own release version into the files, which lies above every reader's.
    for (std::size_t i = 0; i < readers.size(); ++i) {
        std::string description = "Read PVA files with version >= " + versionText(readers[i]->getVersion());
        for (std::size_t next = i + 1; next < readers.size(); ++next) {
            // Only a strictly higher version of the same name sets a limit. Readers 1.0.0 and
            // 2.0.0 of one extension print ">= 1.0.0 and < 2.0.0" and ">= 2.0.0"; two readers of
            // equal version do not limit each other.
            if (readers[next]->getName() == readers[i]->getName() &&
                readers[next]->getVersion() > readers[i]->getVersion()) {
                description += " and < " + versionText(readers[next]->getVersion());
                break;
            }
        }
        const pwr::usage::Option option(readers[i]->getName(), description, kEntryLevel, false);
        printOption(out, option) << "\n";
    }
}

// ---- TopologyManager -----------------------------------------------------------------------

TopologyPlugin* TopologyManager::getTopologyPlugin(const pwr::SystemMetadata& metadata) const {
    const std::vector<pwr::PluginCapability*> capabilities = suitedCapabilities(plugins, metadata);
    if (capabilities.empty()) {
        return nullptr;
    }
    PW_INFO("INFO: OK, there are %zu top providers!\n", capabilities.size());
    // The fallback when no capability has all its requirements met; the list is not empty here, so
    // front() is valid.
    const pwr::PluginCapability* chosen = capabilities.front();
    for (const pwr::PluginCapability* capability : capabilities) {
        if (capability->isCapabilitySuitableFor(metadata, pwr::OptionPairs()) ==
            pwr::PLUGIN_REQUIREMENT_ALL_MET) {
            PW_DEBUG("DEBUG: OK, retrieved exact match: %s\n", capability->getName().c_str());
            chosen = capability;
            break;
        }
    }
    // Gives null when the owner is not a TopologyPlugin, so a caller has to expect null even when
    // capabilities were found.
    return dynamic_cast<TopologyPlugin*>(chosen->getOwner());
}

void TopologyManager::printUsage(std::ostream& out, const pwr::PVConfigFileParser*,
                                 const pwr::SystemMetadata& metadata, const std::string&, bool showHidden,
                                 nlohmann::json*) {
    for (const pwr::PluginCapability* capability : suitedCapabilities(plugins, metadata)) {
        if (capability->isHidden() && !showHidden) {
            continue;
        }
        const pwr::usage::Option option(capability->getName(), capability->getDescription(), kEntryLevel,
                                        false);
        printOption(out, option) << "\n";
    }
}
