// Platform identification and the configuration files of a run: the controller's side of
// platform_identification.h, arch_details.h and config_files.h, which it hands its clocks,
// managers, specifier objects and flags.
#include <deque>

#include "controller/arch_details.h"
#include "controller/config_files.h"
#include "controller/controller.h"
#include "controller/managers.h"
#include "controller/metric_manager.h"
#include "controller/platform_identification.h"
#include "framework/plugin_environment.h"

namespace {

// The immediate reads of the specifiers go to the collector plug-in that performs the
// operation, through the collector manager.
class CollectorManagerReader : public ImmediateReader {
  public:
    explicit CollectorManagerReader(CollectorManager* manager) : m_manager(manager) {}
    // A missing manager gives the same kind of result as a failed read, -1 with results left
    // untouched, so callers need no separate null check. Otherwise the manager's return code
    // passes through unchanged.
    int doImmediateRead(Results& results, const std::string& operation, const Settings& settings,
                        const pwr::SystemMetadata& metadata) override {
        return m_manager != nullptr ? m_manager->doImmediateRead(results, operation, settings, metadata) : -1;
    }

  private:
    // Not owned: the reader only borrows the controller's manager, so it must not outlive it. Null
    // is accepted.
    CollectorManager* m_manager;
};

// The topology plug-in is chosen when the details build the topology, for the platform
// identified by then.
ArchDetailsContext archDetailsContext(const TopologyManager* topologyManager, uint64_t& coresPerModule) {
    // Without a plug-in environment the driver handle becomes the invalid-handle constant, so the
    // context is still built and the handle field has a defined value.
    void* driver = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getPavritDrvHandle()
                                                  : PluginEnvironment::kInvalidHandle;
    TopologyBuilder build;
    TopologyBuilder buildServed;
    // With no topology manager both builders stay default-constructed, which differs from a
    // builder that runs and returns -1 because no plug-in matches.
    if (topologyManager != nullptr) {
        // The lambda copies the manager pointer, not a reference to this function's parameter, so
        // it stays usable after the return as long as the manager itself exists. The lookup runs
        // at each call, so it sees the metadata as it is then, not as it was when the context was
        // made.
        build = [topologyManager](pwr::SystemMetadata& metadata, uint64_t cores) {
            TopologyPlugin* plugin = topologyManager->getTopologyPlugin(metadata);
            if (plugin == nullptr) {
                logMissingTopologyPlugin(metadata);
                return -1;
            }
            return plugin->buildTopology(metadata, cores);
        };
        // Same lookup and same -1 as the builder above, but a platform with no topology plug-in is
        // not logged here.
        buildServed = [topologyManager](pwr::SystemMetadata& metadata, uint64_t cores) {
            TopologyPlugin* plugin = topologyManager->getTopologyPlugin(metadata);
            return plugin != nullptr ? plugin->buildTopology(metadata, cores) : -1;
        };
    }
    return ArchDetailsContext{build, driver, coresPerModule, buildServed};
}

}  // namespace

int Controller::identifyPlatform(pwr::SystemMetadata& metadata, std::list<Specifier*>& specifiers,
                                 const EmulatedPlatformIds& emulatedIds) {
    // The reader is a local that the context is built from, so it has to be declared first, and
    // nothing may keep it once this call returns.
    CollectorManagerReader reader(collectorManager);
    IdentificationContext context{reader, defaultClock, systemClocks, syncClocks, specifierObjects};
    // The leading :: is required: inside the member function the plain name would find the member,
    // which hides the free function.
    return ::identifyPlatform(context, metadata, specifiers, emulatedIds);
}

int Controller::getArchDetails(const pwr::PVConfigFileParser& parser, pwr::SystemMetadata& metadata) {
    ArchDetailsContext context = archDetailsContext(topologyManager, coresPerModule);
    return ::getArchDetails(parser, metadata, context);
}

int Controller::getConfigFileLists(std::vector<std::string>& outputConfigFiles,
                                   std::vector<std::string>& configFiles,
                                   std::vector<std::string>& requestedPaths) {
    std::deque<Plugin*> plugins;
    metricManager->getPlugins(plugins);
    std::vector<std::string> metricConfigFiles;
    for (const Plugin* plugin : plugins) {
        // The manager's list is typed as general plug-ins. The cast gives null for one that is not
        // a metric plug-in, which is skipped, so the names keep the list's order and may be fewer
        // than the plug-ins.
        if (const auto* metric = dynamic_cast<const MetricPlugin*>(plugin)) {
            metricConfigFiles.push_back(metric->getConfigFileName());
        }
    }
    return ::getConfigFileLists(outputConfigFiles, configFiles, requestedPaths, baseDirectory,
                                metricConfigFiles);
}

int Controller::checkConfigFiles(const std::vector<std::string>& configFiles) {
    return ::checkConfigFiles(configFiles, baseDirectory);
}

// Identification and architecture details are prepared together here, from the same members that
// the separate calls use. The emulated ids come as a pointer, unlike in identifyPlatform, and are
// handed on unchecked, null included.
int Controller::parseConfiguration(std::string& systemDescription, pwr::SystemMetadata& metadata,
                                   const std::vector<std::string>& configFiles, bool collecting,
                                   const EmulatedPlatformIds* emulatedIds) {
    std::vector<CollectorPlugin*> collectors;
    collectorManager->getCollectorPlugins(collectors);
    CollectorManagerReader reader(collectorManager);
    IdentificationContext identification{reader, defaultClock, systemClocks, syncClocks, specifierObjects};
    ArchDetailsContext archDetails = archDetailsContext(topologyManager, coresPerModule);
    ConfigurationContext context{collectors, identification, archDetails, specifierFlags};
    return ::parseConfiguration(context, systemDescription, metadata, configFiles, collecting, emulatedIds);
}
