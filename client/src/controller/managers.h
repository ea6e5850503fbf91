// The plug-in managers: each keeps the registered plug-ins of one kind under their ids
// (SIDs, counted per manager from 1) and contributes the help entries of its plug-ins. The
// controller creates one manager per kind: metric (metric_manager.h), collector, result-file,
// writer (writer_manager.h) and topology.
#pragma once
#include <deque>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/plugin.h"
#include "framework/plugin_capability.h"
#include "framework/result_file_plugin.h"
#include "framework/system_metadata.h"
#include "framework/topology_plugin.h"

namespace pwr {
class PVConfigFileParser;
}

// True for a UUID text "xxxxxxxx-xxxx-Vxxx-Nxxx-xxxxxxxxxxxx" of hexadecimal digits with
// version V 1 to 5 and variant N one of 8, 9, a, b (lower case), or for the nil UUID. A
// text that is not five groups also gets "ERROR: invalid UUID format for %s\n" on standard
// error.
bool isValidUUID(const std::string& text);

// The system's text for the calling thread's last error, empty when there is none. One
// buffer for the process: the text stays valid until the next call.
const char* getLastErrorText();

// The capabilities of the plug-ins that hold on the system, plug-ins in SID order.
std::vector<pwr::PluginCapability*> suitedCapabilities(const std::map<int, Plugin*>& plugins,
                                                       const pwr::SystemMetadata& metadata);

class Manager {
  public:
    Manager() = default;
    virtual ~Manager() = default;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Gives the plug-in the next SID and keeps it. A plug-in whose UUID is not valid is not
    // registered: the FATAL line "invalid UUID ... specified!" and -1. Else 0.
    virtual int registerPlugin(Plugin* plugin);
    // Empties the entry of the plug-in's SID; the SID is not handed out again. -1 for a
    // plug-in that this manager does not hold.
    virtual int unregisterPlugin(Plugin* plugin);
    // Writes the help entries of the plug-ins; the base writes nothing. The JSON help, when
    // given, receives the same entries.
    virtual void printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                            const pwr::SystemMetadata& metadata, const std::string& platformName,
                            bool showHidden, nlohmann::json* jsonHelp);
    // Hands the parameters given on the command line for switches (features, output formats)
    // to the plug-ins of those switches; the base does nothing.
    virtual void setCommandlineParams(const std::map<std::string, std::string>& params);
    // Hands an option to every plug-in, in SID order.
    virtual void broadcastOption(const std::string& option);

    // Appends the registered plug-ins in SID order, keeping what out holds.
    void getPlugins(std::deque<Plugin*>& out) const;

  protected:
    // The shared form of setCommandlineParams: for each (switch, parameter), in switch
    // order, every plug-in in SID order with a capability of that name or group (an empty
    // switch: any capability) receives the parameter.
    void setCommandlineParamsForSwitches(const std::map<std::string, std::string>& params);

    int lastSid = 0;
    std::map<int, Plugin*> plugins;
};

// The collector plug-ins. The help numbers them and lists their capabilities.
class CollectorManager : public Manager {
  public:
    void printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                    const pwr::SystemMetadata& metadata, const std::string& platformName, bool showHidden,
                    nlohmann::json* jsonHelp) override;

    // Appends the registered collectors in SID order, up to the first emptied entry.
    void getCollectorPlugins(std::vector<CollectorPlugin*>& out) const;
};

// The result-file plug-ins. The help lists the file types they read, by version. A plug-in
// is chosen by the extension of a path (the text after its last ".", compared exactly) and
// by a required version: the highest plug-in version not above it (result_file_manager.cpp).
class ResultFileManager : public Manager {
  public:
    void printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                    const pwr::SystemMetadata& metadata, const std::string& platformName, bool showHidden,
                    nlohmann::json* jsonHelp) override;

    // The version of a ".pv2" file: true for a file whose 8-byte header word has bit 63
    // set, with version its low 32 bits; false, with a warning, for a file that cannot be
    // opened, is shorter than 8 bytes or has the older format.
    static bool readHeader(const std::string& path, uint32_t& version);
    // Reads a result file through the plug-in for its extension and version (the file's
    // own for ".pv2", else the program's): that plug-in's result, or -1 when no version or
    // no plug-in could be found.
    int openResultFile(const std::string& path, pwr::SystemMetadata& metadata, std::vector<pwr::Metadata*>& list,
                       pwr::PVBuffer& store);
    // Write the result file of a collection (from its temporary section files) or of the
    // records in a buffer, through the plug-in for the extension and the application
    // version of the metadata: the plug-in's result, or -1 when none fits.
    int writeResultFile(const std::string& path, const pwr::SystemMetadata& metadata,
                        const std::vector<pwr::Metadata*>& list, const std::vector<std::string>& sectionFiles);
    int writeContinuousResult(const std::string& path, const pwr::SystemMetadata& metadata,
                              const std::vector<pwr::Metadata*>& list, pwr::PVBuffer& store);
    // The plug-in with the highest version not above requiredVersion among those with a
    // capability named extension that suits the metadata; null when there is none.
    ResultFilePlugin* getPluginFor(const std::string& extension, uint32_t requiredVersion,
                                   const pwr::SystemMetadata& metadata) const;
    // Adds the extension of every capability that suits the metadata.
    void getSupportedExtensions(std::set<std::string>& extensions, const pwr::SystemMetadata& metadata) const;
};

// The topology plug-ins. The help lists their capabilities.
class TopologyManager : public Manager {
  public:
    // The plug-in of the first capability suited to the system whose requirements all hold,
    // else of the first suited capability; null when none is suited.
    TopologyPlugin* getTopologyPlugin(const pwr::SystemMetadata& metadata) const;
    void printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                    const pwr::SystemMetadata& metadata, const std::string& platformName, bool showHidden,
                    nlohmann::json* jsonHelp) override;
};
