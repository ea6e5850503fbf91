/*
 * Brings the process-wide controller up and down. Start-up settles the base directory, builds the
 * managers and events, then turns each library file under the plug-in directory into a descriptor,
 * asks it for its plug-ins and passes each to the manager matching its dynamic type. Tear-down
 * walks the same chain backwards, because plug-in code lives in the libraries: plug-ins leave
 * their managers and go back to their library before it is unloaded. The event handles are shared
 * through a file-level array, which the console handler reads without needing a controller. The
 * plug-in environment must be set before start-up, which dereferences it unchecked.
 */
#include "controller/controller.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "config/pv_config_file_parser.h"
#include "controller/generic_metric_plugin.h"
#include "controller/managers.h"
#include "controller/metric_manager.h"
#include "controller/writer_manager.h"
#include "framework/plugin_environment.h"
#include "framework/result_file_plugin.h"
#include "metrics/thermal_sample_handler.h"
#include "os/console.h"
#include "os/dynlib.h"
#include "os/env.h"
#include "os/named_event.h"
#include "os/process_limits.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/unique_id.h"

namespace {

constexpr const char* kControllerTag = "controller";
constexpr std::size_t kMaxBaseDirectoryBytes = 1024;
constexpr int kMaxStdio = 2048;
constexpr const char* kPluginDirectory = "plugins";
constexpr const char* kPluginSuffix = ".so";

// One row per event; a row's position is its ControllerEvent value, since createEvents uses the
// same index for this table and for g_events.
struct EventDefinition {
    const char* name;
    bool manualReset;
};
constexpr EventDefinition kEventDefinitions[kControllerEventCount] = {
    {"PavritStopEvent", true},
    {"PavritExitCSEvent", false},
    {"PavritCounterResetEvent", false},
    {"PavritStopHotKeyEvent", false},
};

// Filled by createEvents and nulled by closeEvents. It belongs to the process rather than to the
// controller object, so the console handler can test an entry at any stage of the controller's
// life.
void* g_events[kControllerEventCount] = {};

std::mutex g_instanceLock;
Controller* g_instance = nullptr;

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix. For "libx.so" and ".so" the comparison starts at 7 - 3 = 4.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// ---- Named events and the console handler ------------------------------------------------

void* const* getControllerEvents() {
    // The array itself stays put for the life of the process, but its entries change with init and
    // destroy, so callers should read an entry when they need it instead of keeping a copy of the
    // handle.
    return g_events;
}

bool consoleControlHandler(uint32_t controlType) {
    switch (controlType) {
        case pwr::os::kCtrlCEvent:
        case pwr::os::kCtrlBreakEvent:
        case pwr::os::kCtrlCloseEvent:
            // The entry is null outside an initialised run; the control is then still reported as
            // handled, with no event to set.
            if (g_events[kStopEvent] != nullptr) {
                static_cast<pwr::os::Event*>(g_events[kStopEvent])->set();
            }
            return true;
        default:
            return false;
    }
}

bool switchConsoleControlHandler(bool install) {
    return pwr::os::setConsoleCtrlHandler(consoleControlHandler, install);
}

// ---- Plug-in library files --------------------------------------------------------------

int findFiles(std::vector<std::string>& out, const std::string& directory, bool recurse,
              const std::string& suffix) {
    if (directory.empty()) {
        return 0;
    }
    std::string base = directory;
    if (base.back() != pwr::os::kPathSeparator) {
        base += pwr::os::kPathSeparator;
    }
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(base, error);
    // A missing or unreadable directory counts as holding no files, so a caller cannot tell it
    // from an empty one by the result.
    if (error) {
        return 0;
    }
    for (const std::filesystem::directory_entry& entry : entries) {
        names.push_back(entry.path().filename().string());
    }
    // Name order, so that loading order and plug-in ids do not depend on the file system.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = base + name;
        // Directories are tested before the suffix, so a directory whose name ends in the suffix
        // is never listed as a file.
        if (pwr::isDir(path)) {
            if (!recurse) {
                continue;
            }
            if (findFiles(out, path + pwr::os::kPathSeparator, recurse, suffix) != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kControllerTag, "WARNING: couldn't recurse into directory %s\n",
                           (path + pwr::os::kPathSeparator).c_str());
                return -1;
            }
        } else if (suffix.empty() || endsWith(name, suffix)) {
            out.push_back(path);
        }
    }
    return 0;
}

// Function pointers, plug-ins and the array obtained from the library must be out of use by now,
// since their code goes with the module. The module is still set after a load that failed on a
// symbol, and it is released here too.
PluginLibDescriptor::~PluginLibDescriptor() {
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kControllerTag, "INFO: Destroying %s!\n", path.c_str());
    if (module != nullptr) {
        pwr::os::freeLibrary(module);
    }
    module = nullptr;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kControllerTag, "INFO: OK: unloaded %s\n", path.c_str());
}

int PluginLibDescriptor::load() {
    getLastErrorText();
    module = pwr::os::loadLibrary(path);
    if (module == nullptr) {
        std::fprintf(stderr, "dlopen error: %s (%s)\n", getLastErrorText(), pwr::os::loadError().c_str());
        return -1;
    }
    getLastErrorText();
    createPlugins = reinterpret_cast<CreatePluginsFn>(pwr::os::getProcAddress(module, "createPlugins"));
    destroyPlugins = reinterpret_cast<DestroyPluginsFn>(pwr::os::getProcAddress(module, "destroyPlugins"));
    if (createPlugins == nullptr || destroyPlugins == nullptr) {
        std::fprintf(stderr, "dlsym error: %s (%s lacks %s)\n", getLastErrorText(), path.c_str(),
                     createPlugins == nullptr ? "createPlugins" : "destroyPlugins");
        // Both pointers are cleared together, so a descriptor offers either the complete create
        // and destroy pair or neither; plug-ins can then not be created without a way to give them
        // back.
        createPlugins = nullptr;
        destroyPlugins = nullptr;
        return -1;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kControllerTag, "INFO: OK: loaded %s\n", path.c_str());
    return 0;
}

// ---- The controller ---------------------------------------------------------------------

Controller* Controller::instance() {
    // The lock covers creation and lookup only. The returned pointer is not counted, so it must
    // not be used once releaseInstance has run.
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (g_instance == nullptr) {
        g_instance = new Controller();
    }
    return g_instance;
}

void Controller::releaseInstance() {
    // The lock is held through the destructor and thus through the whole of destroy. It is not
    // recursive, so nothing that tear-down calls may call instance() or releaseInstance() on this
    // thread.
    std::lock_guard<std::mutex> lock(g_instanceLock);
    delete g_instance;
    g_instance = nullptr;
}

Controller::~Controller() {
    destroy();
}

// Starts from the environment's directory and lets PAVRIT_BASE_DIR replace it. The variable is
// read in two steps, first its size and then its value, so the limit is checked before a buffer is
// allocated.
int Controller::settleBaseDirectory() {
    baseDirectory = g_pluginEnvironment->getPavritDirectory();
    size_t size = 0;
    pwr::pw_getenv(&size, nullptr, 0, "PAVRIT_BASE_DIR");
    if (size > 0) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Found PAVRIT_BASE_DIR env. variable" << std::endl;
        if (size > kMaxBaseDirectoryBytes) {
            PW_FATAL(
                "FATAL: path to Pavrit base directory is too large (%u bytes); MUST be a MAX of %u bytes!\n",
                static_cast<unsigned>(size), static_cast<unsigned>(kMaxBaseDirectoryBytes));
            return -1;
        }
        std::vector<char> value(size);
        pwr::pw_getenv(&size, value.data(), value.size(), "PAVRIT_BASE_DIR");
        // Copies up to the first NUL, so the size reported above has to leave room for the
        // terminator.
        baseDirectory.assign(value.data());
    }
    if (baseDirectory.empty()) {
        PW_FATAL("FATAL: empty Pavrit base directory specified?!\n");
        return -1;
    }
    // Later code appends names directly to the base directory, so it must end in a separator:
    // "/opt/pavrit" becomes "/opt/pavrit/", and the plug-in path is then "/opt/pavrit/plugins".
    // Either slash is accepted as already ending it.
    if (baseDirectory.back() != '/' && baseDirectory.back() != '\\') {
        baseDirectory += "/";
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Using Pavrit base dir = " << baseDirectory << std::endl;
    return 0;
}

void Controller::createEvents() {
    for (int i = 0; i < kControllerEventCount; ++i) {
        if (g_events[i] == nullptr) {
            g_events[i] =
                pwr::os::createNamedEvent(kEventDefinitions[i].name, kEventDefinitions[i].manualReset, false);
        }
    }
}

void Controller::closeEvents() {
    for (void*& event : g_events) {
        if (event != nullptr) {
            pwr::os::closeNamedEvent(static_cast<pwr::os::Event*>(event));
            event = nullptr;
        }
    }
}

void Controller::deleteManagers() {
    // The environment holds a bare pointer to the topology manager. It is cleared before the
    // delete so that it does not dangle, and only when it is this controller's manager, so one set
    // by someone else stays.
    if (g_pluginEnvironment != nullptr && topologyManager != nullptr &&
        g_pluginEnvironment->getTopologyManager() == topologyManager) {
        g_pluginEnvironment->setTopologyManager(nullptr);
    }
    delete topologyManager;
    topologyManager = nullptr;
    delete writerManager;
    writerManager = nullptr;
    delete resultFileManager;
    resultFileManager = nullptr;
    delete collectorManager;
    collectorManager = nullptr;
    delete metricManager;
    metricManager = nullptr;
}

int Controller::init() {
    // A controller that ran before starts afresh.
    destroy();
    pwr::UniqueId::initialize();
    if (settleBaseDirectory() != 0) {
        return -1;
    }
    // Set before anything below is created, because destroy does nothing without it. A later
    // failure can therefore return at once and leave the partly built state for destroy to
    // release.
    initialized = true;
    savedMaxStdio = pwr::os::getMaxOpenFiles();
    // The limit is only ever raised: 1024 becomes 2048 and destroy puts 1024 back, while 4096 is
    // left alone. A negative value skips both the raise and the restore.
    if (savedMaxStdio >= 0 && savedMaxStdio < kMaxStdio) {
        pwr::os::setMaxOpenFiles(kMaxStdio);
    }

    metricManager = new MetricManager();
    // The built-in rule-driven metric plug-in is the metric manager's first plug-in.
    auto* generic = new GenericMetricPlugin();
    metricManager->setGenericPlugin(generic);
    metricManager->registerPlugin(generic);
    collectorManager = new CollectorManager();
    createEvents();
    resultFileManager = new ResultFileManager();
    writerManager = new WriterManager();
    topologyManager = new TopologyManager();

    std::vector<std::string> paths;
    findPluginLibraries(paths);
    if (loadPluginLibraries(pluginLibraries, paths) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kControllerTag,
                   "WARNING: could NOT load one or more dynamic plugin libraries!\n");
    }
    const int registered = registerPlugins(pluginLibraries);
    // Only a refused plug-in stops the start-up here. The -1 for a null array or null entry gets a
    // warning, and init goes on with the plug-ins registered so far.
    if (registered == kPluginRefused) {
        return -1;
    }
    if (registered != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kControllerTag, "WARNING: could NOT register one or more dynamic plugins!\n");
    }
    // Runs last because it has to see the plug-ins of all managers together, the built-in one
    // included.
    return checkDuplicateUUIDs();
}

void Controller::getAllPlugins(std::deque<Plugin*>& out) const {
    const Manager* managers[] = {metricManager, collectorManager, resultFileManager, writerManager,
                                 topologyManager};
    for (const Manager* manager : managers) {
        // A manager may be null before init or after destroy; it then contributes nothing.
        if (manager != nullptr) {
            manager->getPlugins(out);
        }
    }
}

int Controller::checkDuplicateUUIDs() const {
    std::deque<Plugin*> all;
    getAllPlugins(all);
    std::set<std::string> seen;
    for (const Plugin* plugin : all) {
        // The insertion reports false when the UUID is already in the set, so the second holder of
        // a UUID is the one that triggers the failure.
        if (!seen.insert(plugin->getUUID()).second) {
            PW_LOG_STREAM(PW_LOG_LEVEL_FATAL)
                << "FATAL: duplicate UUID " << plugin->getUUID() << " found!" << std::endl;
            return -1;
        }
    }
    return 0;
}

void Controller::findPluginLibraries(std::vector<std::string>& paths) {
    const std::string directory = baseDirectory + kPluginDirectory;
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << "Base dir = " << baseDirectory << ", Using plugins dir path: " << directory << std::endl;
    if (findFiles(paths, directory, false, kPluginSuffix) != 0) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "couldn't retrieve Pavrit libraries from directory " << directory << std::endl;
    }
}

int Controller::loadPluginLibraries(std::vector<PluginLibDescriptor*>& libraries,
                                    const std::vector<std::string>& paths) {
    // Drops the pointers without deleting the descriptors, so the list must not be the sole owner
    // of any on entry. In init it is empty, as destroy has deleted and cleared them.
    libraries.clear();
    int result = 0;
    for (const std::string& path : paths) {
        // The smart pointer owns the descriptor until it is stored, so a library that fails to
        // load is destroyed, and its module released, on the continue below.
        auto descriptor = std::make_unique<PluginLibDescriptor>(path);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kControllerTag, "INFO: Created %s\n", path.c_str());
        if (descriptor->load() != 0) {
            // Only this library is left out; the others still load.
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kControllerTag, "WARNING: ERROR loading plugin library: %s\n",
                       path.c_str());
            result = -1;
            continue;
        }
        libraries.push_back(descriptor.release());
    }
    return result;
}

int Controller::registerPlugins(std::vector<PluginLibDescriptor*>& libraries) {
    for (PluginLibDescriptor* library : libraries) {
        if (library->createPlugins != nullptr) {
            // The array is kept in the descriptor before its entries are checked, so that
            // unregisterPlugins can give it back even when registration stops halfway through it.
            library->plugins = library->createPlugins(g_pluginEnvironment);
        }
        if (library->plugins == nullptr) {
            PW_FATAL("FATAL: creating plugin in lib %s\n", library->path.c_str());
            return -1;
        }
        for (int i = 0; i < library->plugins->count; ++i) {
            Plugin* plugin = library->plugins->plugins[i];
            if (plugin == nullptr) {
                PW_FATAL("FATAL: NULL plugin returned from lib %s\n", library->path.c_str());
                return -1;
            }
            const int status = registerPlugin(plugin);
            if (status == kPluginRefused) {
                return kPluginRefused;
            }
            // This is the -1 for a plug-in with no matching manager. The loop carries on and the
            // function can still return 0, so init does not learn of it from the status.
            if (status != 0) {
                PW_FATAL("FATAL: couldn't register plugin!\n");
            }
        }
    }
    return 0;
}

void Controller::unregisterPlugins(std::vector<PluginLibDescriptor*>& libraries) {
    for (PluginLibDescriptor* library : libraries) {
        if (library == nullptr) {
            continue;
        }
        if (library->plugins == nullptr) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kControllerTag, "WARNING: NULL list of plugin lib descriptors?!\n");
        } else {
            for (int i = 0; i < library->plugins->count; ++i) {
                Plugin* plugin = library->plugins->plugins[i];
                // A plug-in that was never registered (null, of no known kind, or refused)
                // has nothing to take back.
                if (plugin == nullptr || plugin->getSID() < 0) {
                    continue;
                }
                if (unregisterPlugin(plugin) != 0) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kControllerTag, "WARNING: couldn't unregister a plugin!\n");
                }
            }
        }
        // The array goes back only after the loop above, which still reads the plug-ins. Clearing
        // the pointer afterwards keeps a second call from returning the same array twice.
        if (library->plugins != nullptr && library->destroyPlugins != nullptr) {
            library->destroyPlugins(library->plugins);
        }
        library->plugins = nullptr;
    }
}

Manager* Controller::managerOfKind(Plugin* plugin, const char* action) const {
    if (plugin == nullptr) {
        // Both actions report a null plug-in alike.
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kControllerTag, "WARNING: plugin ptr is NULL -- CANNOT register it!\n");
        return nullptr;
    }
    // The tests run in a fixed order and the first match wins, so a plug-in deriving from several
    // kinds goes to one manager only. Registering and unregistering share this choice and
    // therefore reach the same manager.
    if (dynamic_cast<MetricPlugin*>(plugin) != nullptr) {
        return metricManager;
    }
    if (dynamic_cast<CollectorPlugin*>(plugin) != nullptr) {
        return collectorManager;
    }
    if (dynamic_cast<WriterPlugin*>(plugin) != nullptr) {
        return writerManager;
    }
    if (dynamic_cast<TopologyPlugin*>(plugin) != nullptr) {
        return topologyManager;
    }
    if (dynamic_cast<ResultFilePlugin*>(plugin) != nullptr) {
        return resultFileManager;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kControllerTag, "WARNING: unknown plugin type for plugin %s -- CANNOT %s it!\n",
               plugin->getUUID().c_str(), action);
    return nullptr;
}

int Controller::registerPlugin(Plugin* plugin) {
    Manager* manager = managerOfKind(plugin, "register");
    if (manager == nullptr) {
        return -1;
    }
    // Any non-zero status of the manager becomes kPluginRefused, which keeps it distinct from the
    // -1 above for a plug-in that no manager took.
    return manager->registerPlugin(plugin) == 0 ? 0 : kPluginRefused;
}

int Controller::unregisterPlugin(Plugin* plugin) {
    Manager* manager = managerOfKind(plugin, "unregister");
    return manager != nullptr ? manager->unregisterPlugin(plugin) : -1;
}

int Controller::destroy() {
    if (!initialized) {
        return 0;
    }
    if (savedMaxStdio > 0) {
        pwr::os::setMaxOpenFiles(savedMaxStdio);
    }
    savedMaxStdio = -1;
    pwr::ThermalSampleHandler::freeInstance();
    pwr::PVConfigFileParser::instance()->destroy();
    // Message metadata holds operation metadata made by the plug-in libraries: it goes
    // before they are unloaded.
    releaseMetadataList();
    unregisterPlugins(pluginLibraries);
    // The writer stream goes before the writers' libraries are unloaded.
    deleteManagers();
    for (PluginLibDescriptor* library : pluginLibraries) {
        delete library;
    }
    pluginLibraries.clear();
    // Must come before the clock sources are freed, while the pointer can still be compared; a
    // default clock set by someone else is left in place.
    if (g_pluginEnvironment != nullptr && defaultClock != nullptr &&
        g_pluginEnvironment->getDefaultClock() == defaultClock) {
        g_pluginEnvironment->setDefaultClock(nullptr);
    }
    pwr::freePVSystemClockSources(systemClocks);
    systemClocks.clear();
    // This list also receives clocks handed out by collector plug-ins during runCollection, and
    // those plug-ins are gone by now, so its entries are dropped without being touched.
    syncClocks.clear();
    clockSyncs.clear();
    defaultClock = nullptr;
    collectionFilePath.clear();
    resultFilePrefix.clear();
    // All bits set is the same starting value as in a newly constructed controller, so a later
    // init does not inherit the previous run's figure.
    coresPerModule = ~uint64_t{0};
    specifierFlags = 0;
    specifierObjects.clear();
    pwr::UniqueId::destroy();
    closeEvents();
    initialized = false;
    return 0;
}
