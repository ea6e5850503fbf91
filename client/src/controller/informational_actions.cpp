/*
 * Answers requests for information: help, versions, plug-in lists, the processor's family, model
 * and stepping, the low power idle state, the LPIT table, a file's content and two registry
 * settings. Text is gathered from the controller, its managers or the operating system and goes to
 * the data output, except for the help, which goes to the console. Help, versions and plug-in
 * lists need the controller instance to exist. The copy of a file bypasses text formatting and
 * puts raw bytes into the logger behind the data output.
 */
#include "controller/informational_actions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>
#include <utility>

#include "config/pv_config_file_parser.h"
#include "controller/build_info.h"
#include "controller/console_loggers.h"
#include "controller/controller.h"
#include "controller/lpit_table.h"
#include "controller/managers.h"
#include "controller/metric_manager.h"
#include "controller/writer_manager.h"
#include "framework/plugin_environment.h"
#include "os/power.h"
#include "os/system.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/system_info.h"

namespace {

constexpr const char* kInformationalActionsTag = "controller";
constexpr uint32_t kDefaultCallbackIntervalMs = 1000;
constexpr std::size_t kCopyChunkBytes = 1000;
constexpr std::size_t kInformationalErrorTextBytes = 256;
constexpr const char* kRule = "-------------------------------------------------------\n";

// The manager that holds the plug-ins of a kind.
Manager* managerOfKind(const Controller& controller, const std::string& kind) {
    if (kind == "collector") {
        return controller.getCollectorManager();
    }
    if (kind == "metric") {
        return controller.getMetricManager();
    }
    if (kind == "resultfile") {
        return controller.getResultFileManager();
    }
    if (kind == "writer") {
        return controller.getWriterManager();
    }
    if (kind == "topology") {
        return controller.getTopologyManager();
    }
    // Null stands for an unknown kind, which listPlugins passes over without a message.
    return nullptr;
}

const char* headingOfKind(const std::string& kind) {
    if (kind == "collector") {
        return "Available collectors: ";
    }
    if (kind == "metric") {
        return "Available metrics: ";
    }
    if (kind == "resultfile") {
        return "Available result file readers: ";
    }
    if (kind == "writer") {
        return "Available output formats: ";
    }
    // The topology heading is the fallback; listPlugins asks for a heading only after
    // managerOfKind has recognised the kind, so topology is the one kind left here.
    return "Available topology providers: ";
}

// Hands raw bytes to a logger's line buffer and delivers them.
void deliverBytes(pwr::Logger& logger, const char* bytes, std::size_t count) {
    // The lock is held over all the steps so that another thread taking the same mutex cannot mix
    // its text into the buffer. The mutex is recursive, so a logger call that locks it again on
    // this thread does not block.
    std::lock_guard<std::recursive_mutex> lock(logger.mutex());
    // Flushing comes first so that pending text keeps its place ahead of the bytes.
    logger.flush();
    logger.lineBuffer().insert(logger.lineBuffer().end(), bytes, bytes + count);
    logger.output();
    // Emptied so that these bytes do not go out again with the next chunk.
    logger.lineBuffer().clear();
}

}  // namespace

int printHelp(pwr::SystemMetadata& metadata, const RunOptions& options, bool showHidden, bool json) {
    // The quantum is set before printUsage receives the metadata, and it stays set after the call.
    // It is 0 without continuous collection; with it, an interval of 250 is taken as it is and an
    // interval of 0 becomes 1000 ms.
    metadata.continuousQuantum = 0;
    if (options.continuousCollection) {
        metadata.continuousQuantum =
            options.callbackInterval != 0 ? options.callbackInterval : kDefaultCallbackIntervalMs;
    }
    std::string text;
    if (Controller::instance()->printUsage(text, metadata, showHidden, json) != 0) {
        return -1;
    }
    writeTextToConsole(text);
    return 0;
}

int printVersion(const pwr::SystemMetadata& metadata) {
    writeToDataOutput("Pavrit Application version %s", metadata.nonNumericVersion.c_str());
    writeToDataOutput(" (%s)", buildinfo::kBuildFlavour);
    writeTextToDataOutput("\n");

    std::deque<Plugin*> plugins;
    Controller::instance()->getAllPlugins(plugins);
    // The plug-ins report their versions quietly.
    const PWLogLevel saved = g_pluginEnvironment->getVerbosity();
    // The level belongs to the shared plug-in environment, so the saved one has to be put back
    // below; an early return added in between would leave logging at FATAL.
    g_pluginEnvironment->setVerbosity(PW_LOG_LEVEL_FATAL);
    std::vector<std::pair<std::string, std::string>> versions;
    for (Plugin* plugin : plugins) {
        plugin->getVersion(versions);
    }
    for (const auto& [name, version] : versions) {
        // The joined text is passed as an argument to %s, so a percent sign in a name or version
        // is not taken for a format.
        writeToDataOutput("%s\n", (name + " " + version).c_str());
    }
    g_pluginEnvironment->setVerbosity(saved);

    writeToDataOutput("Build ref = %s\n", buildinfo::buildRef());
    writeToDataOutput("Build timestamp = %s\n", buildinfo::buildDate());
    return 0;
}

int listPlugins(const pwr::SystemMetadata& metadata, const std::vector<std::string>& kinds, bool showHidden) {
    const Controller& controller = *Controller::instance();
    const bool collectionsSupported = controller.areCollectionsSupported();
    if (!collectionsSupported) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kInformationalActionsTag, "INFO: Platform doesn't support collections\n");
    }
    std::string result;
    for (const std::string& kind : kinds) {
        // Without support for collections only the metrics are left out; the other requested kinds
        // are still listed.
        if (kind == "metric" && !collectionsSupported) {
            continue;
        }
        Manager* manager = managerOfKind(controller, kind);
        if (manager == nullptr) {
            continue;
        }
        std::ostringstream text;
        manager->printUsage(text, pwr::PVConfigFileParser::instance(), metadata, metadata.platformName,
                            showHidden, nullptr);
        // A manager that prints nothing gets no heading either.
        if (!text.str().empty()) {
            result += std::string(headingOfKind(kind)) + "\n" + text.str() + "\n";
        }
    }
    // Sent in one piece after the loop, with the sections in the order of the requested kinds.
    writeTextToDataOutput(result);
    return 0;
}

std::string formatFms(const pwr::FMS& fms) {
    char text[32];
    // Family 6, model 0x8c and stepping 1 give 0x6.0x8c.0x1; snprintf keeps the text within the
    // buffer.
    std::snprintf(text, sizeof(text), "0x%x.0x%x.0x%x", static_cast<unsigned>(fms.family),
                  static_cast<unsigned>(fms.model), static_cast<unsigned>(fms.stepping));
    return text;
}

int printFms(const pwr::SystemMetadata& metadata) {
    writeToDataOutput("Target architecture FMS = %s\n", formatFms(metadata.fms).c_str());
    return 0;
}

void printS0LowPowerIdleState() {
    pwr::os::SystemPowerCapabilities capabilities;
    // A failed query is kept apart from a capability that is off, so an unknown state is not
    // printed as Not Enabled.
    const bool known = pwr::os::getSystemPowerCapabilities(capabilities);
    writeTextToDataOutput(kRule);
    writeTextToDataOutput("\n");
    if (!known) {
        writeTextToDataOutput("Could not check if S0 low power idle is enabled or not \n");
    } else if (capabilities.aoAc) {
        writeTextToDataOutput("S0 Low Power Idle (aka SLP-S0, S0ix): Enabled \n");
    } else {
        writeTextToDataOutput("S0 Low Power Idle (aka SLP-S0, S0ix): Not Enabled\n");
    }
}

void printLpitTable() {
    writeTextToDataOutput("\n");
    // The first call passes no buffer and only asks for the size, which then sizes the vector for
    // the second call.
    const uint32_t size =
        pwr::os::getSystemFirmwareTable(pwr::SysFirmwareTable::ACPI, pwr::SysFirmwareTable::LPIT, nullptr, 0);
    if (size == 0) {
        writeTextToDataOutput("LPIT table not found \n");
        return;
    }
    std::vector<uint8_t> table(size);
    const uint32_t returned = pwr::os::getSystemFirmwareTable(
        pwr::SysFirmwareTable::ACPI, pwr::SysFirmwareTable::LPIT, table.data(), size);
    // A different count means that the second call failed or that the size changed between the
    // calls. Refusing it ensures that formatLpitTable gets only a buffer that was reported as
    // completely filled.
    if (returned != size) {
        writeTextToDataOutput("LPIT could Not Be Retrieved \n");
        return;
    }
    writeTextToDataOutput(formatLpitTable(table));
}

int printLpitInfo() {
    printS0LowPowerIdleState();
    printLpitTable();
    // The result is 0 even when the state or the table could not be read, because both parts say
    // so in their printed text.
    return 0;
}

int copyFileToDataOutput(const std::string& path) {
    pwr::Logger* output =
        g_pluginEnvironment != nullptr ? g_pluginEnvironment->getDataOutputHandle() : nullptr;
    // Checked before the file is opened, so this return leaves nothing to close. The message goes
    // straight to standard error because there is no data output to carry it.
    if (output == nullptr) {
        std::fprintf(stderr, "ERROR: cannot retrieve a valid data output handle to send file to!\n");
        return -1;
    }
    // A named pipe or a device is refused (said by the open) rather than waited on.
    FILE* file = nullptr;
    std::string reason;
    if (!pwr::openRegularFileHandle(&file, path, reason)) {
        // Saved at once, since a later library call may change errno.
        const int error = errno;
        // EINVAL is taken as the refusal that the open has already reported, so no second message
        // follows; other errors are printed here with number and text.
        if (error == EINVAL) {
            return -1;
        }
        char text[kInformationalErrorTextBytes] = {};
        pwr::pw_strerror(error, text, sizeof(text));
        std::fprintf(stderr, "ERROR: cannot open output file %s: errnum=%d: %s\n", path.c_str(), error, text);
        return -1;
    }
    char chunk[kCopyChunkBytes];
    std::size_t count = 0;
    // Copies up to 1000 bytes at a time: a file of 2500 bytes goes out as 1000, 1000 and 500. The
    // length comes from the count and not from a terminator, so zero bytes pass through too.
    while ((count = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        deliverBytes(*output, chunk, count);
    }
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart. It
    // and errno are read before fclose, which ends the use of the handle and may change errno.
    // Chunks delivered before an error are not taken back.
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed) {
        char text[kInformationalErrorTextBytes] = {};
        pwr::pw_strerror(error, text, sizeof(text));
        std::fprintf(stderr, "ERROR: cannot read output file %s: errnum=%d: %s\n", path.c_str(), error, text);
        return -1;
    }
    return 0;
}

// Status 2 gives false, and status 0 gives true only for a stored value of exactly 1, so a stored
// 2 counts as not enabled. With another status the setting is unknown and the answer is true, so
// callers must not take true as proof that the flag is set.
bool isRegistryFlagEnabled(const std::string& keyPath, const std::string& valueName) {
    uint64_t value = 0;
    const long status = Registry::RegReadDword(keyPath, valueName, value);
    if (status == 2) {
        return false;
    }
    if (status == 0) {
        return value == 1;
    }
    PW_DEBUG("DEBUG: Unable to check %s enable status. Assuming enabled.\n", valueName.c_str());
    return true;
}

// Reports the registry setting and not whether the feature is running; a value that cannot be read
// can also come back as true.
bool isVbsEnabled() {
    return isRegistryFlagEnabled("SYSTEM\\CurrentControlSet\\Control\\DeviceGuard",
                                 "EnableVirtualizationBasedSecurity");
}

// Reads a key of its own, so the answer can differ from that of isVbsEnabled, and the same rule
// for unknown states applies.
bool isHvciEnabled() {
    return isRegistryFlagEnabled(
        "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard\\Scenarios\\"
        "HypervisorEnforcedCodeIntegrity",
        "Enabled");
}
