/*
 * Carries one invocation of the program from start-up to tear-down. runController initialises the
 * controller, hands the arguments to run and destroys the controller on the way out. run lets
 * processCommandLine read the options, open the driver and carry out a one-off action or prepare a
 * run; the answer 0 means go on, 2 means done, and other values end in failure. It then configures
 * the controller, collects if features were asked for, and post-processes if there is anything to
 * do. One metadata and one options object pass through these steps, which build on what earlier
 * ones filled in, so their order matters.
 */
#include "app/application.h"

#include <map>
#include <string>
#include <vector>

#include "controller/build_info.h"
#include "controller/collection_driver.h"
#include "controller/console_loggers.h"
#include "controller/controller.h"
#include "controller/fatal_exit.h"
#include "controller/immediate_requests.h"
#include "controller/informational_actions.h"
#include "controller/managers.h"
#include "controller/metric_manager.h"
#include "controller/trace_driver.h"
#include "controller/writer_manager.h"
#include "framework/plugin_environment.h"
#include "os/env.h"
#include "os/machine_model.h"
#include "os/power.h"
#include "runtime/etw_session.h"
#include "runtime/logging.h"
#include "runtime/output_write_failure.h"
#include "runtime/run_losses.h"
#include "runtime/system_info.h"

namespace {

// The driver code's exit status for a collection driver that cannot be opened.
constexpr int kExitDriverNotOpened = 11;

// Runs the action when it goes out of scope, whichever way the scope is left.
template <typename Action>
class ScopeGuard {
  public:
    explicit ScopeGuard(Action action) : m_action(std::move(action)) {}
    // Destructors are noexcept by default, so an exception that leaves the action would end the
    // program.
    ~ScopeGuard() { m_action(); }
    // A copy would run the action a second time.
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

  private:
    Action m_action;
};

// "name:parameter" entries of the list become "name"; the parameters go into the map
// under their names (a later one replaces an earlier one).
void splitParameters(std::vector<std::string>& entries, std::map<std::string, std::string>& params,
                     const char* kind) {
    for (std::string& entry : entries) {
        // The first colon splits, so "a:b:c" becomes the name "a" with the parameter "b:c", and
        // "a:" gives an empty parameter. An entry without a colon stays as it is and gets no place
        // in the map.
        const std::size_t colon = entry.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string name = entry.substr(0, colon);
        const std::string parameter = entry.substr(colon + 1);
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << kind << " " << name << " has command line param: " << parameter << std::endl;
        params[name] = parameter;
        entry = name;
    }
}

void logParameters(const std::map<std::string, std::string>& params, const char* kind) {
    for (const auto& [name, parameter] : params) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << kind << " " << name << " has cmdline params " << parameter << std::endl;
    }
}

// The host facts a collection records: its command line, the program's version, and the
// virtualisation settings.
void recordHostFacts(pwr::SystemMetadata& metadata, int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // A non-zero status means the text was shortened, which earns a warning but does not stop the
    // run. The byte count sums the arguments alone, without separators.
    if (metadata.setCommandLine(arguments) != 0) {
        std::size_t bytes = 0;
        for (const std::string& argument : arguments) {
            bytes += argument.size();
        }
        PW_ERROR("WARNING: the command line (%zu arguments, %zu bytes) is longer than a result keeps: it is stored "
                 "shortened, with a note where arguments are cut or left out\n",
                 arguments.size(), bytes);
    }
    pv_driver_version_info version;
    if (pwr::getFileVersion(pwr::stringToWstring(pwr::os::programPath()).c_str(), version)) {
        // Packs the version into one number: 2.5.7 becomes (2 * 256 + 5) * 256 + 7 = 132359, or
        // 0x20507. The parts stay apart only while minor and build are below 256.
        metadata.appVersion = (uint32_t{version.major} * 256 + version.minor) * 256 + version.build;
    } else {
        PW_WARNING("ERROR retrieving application version info!\n");
    }
    // Without the firmware's virtualisation a hypervisor holds it.
    metadata.hyperVEnabled = pwr::os::isVirtualizationFirmwareEnabled() ? 0 : 1;
    // The two settings inside are looked up only under a hypervisor and otherwise keep the values
    // they had; hvciEnabled below is set either way.
    if (metadata.hyperVEnabled != 0) {
        metadata.vsmEnabled = isVbsEnabled() ? 1 : 0;
        metadata.vtioEnabled =
            pwr::SysFirmwareTable::Size(pwr::SysFirmwareTable::ACPI, pwr::SysFirmwareTable::SDEV) != 0 ? 1
                                                                                                       : 0;
    }
    metadata.hvciEnabled = isHvciEnabled() ? 1 : 0;
    buildinfo::recordVersionTexts(metadata);
}

}  // namespace

Application& Application::instance() {
    static Application application;
    return application;
}

// Translates the outcome for run: 0 from ActionRun means go on, 2 means the action was carried out
// and the program is done, -1 means it failed. Whatever non-zero status a helper returns ends up
// as -1.
int Application::carryOutAction(int action, pwr::SystemMetadata& metadata, const RunOptions& options,
                                const std::string& systemDescription, bool showHiddenOptions) {
    int status = 0;
    switch (action) {
        case ActionRun:
            return 0;
        case ActionHelp:
            status = printHelp(metadata, options, showHiddenOptions, false);
            break;
        case ActionExportHelp:
            status = printHelp(metadata, options, showHiddenOptions, true);
            break;
        case ActionVersion:
            status = printVersion(metadata);
            break;
        case ActionListPlugins:
            status = listPlugins(metadata, options.listPluginKinds, showHiddenOptions);
            break;
        case ActionPrintFms:
            status = printFms(metadata);
            break;
        case ActionInfo:
            status = printLpitInfo();
            break;
        case ActionSystemInfo:
            writeToDataOutput("%s\n", systemDescription.c_str());
            break;
        case ActionEnableTrace:
            checkTraceDriverVersion();
            status = enableTraceDriver() ? 0 : -1;
            break;
        case ActionDisableTrace:
            if (!disableTraceDriver()) {
                PW_WARNING("WARNING: Unregistering of pvtrace driver failed\n");
                status = -1;
            }
            break;
        case ActionImmediateRead:
            status = runImmediateReads(*Controller::instance()->getCollectorManager(), options.immediateReads,
                                       metadata);
            break;
        case ActionImmediateWrite:
            status = runImmediateWrites(*Controller::instance()->getCollectorManager(), options.immediateWrites,
                                        metadata);
            break;
        default:
            PW_ERROR("ERROR: unknown action %d\n", action);
            status = -1;
            break;
    }
    return status == 0 ? 2 : -1;
}

int Application::processCommandLine(pwr::SystemMetadata& metadata, RunOptions& options,
                                    std::vector<std::string>& configFiles,
                                    std::vector<std::string>& outputConfigFiles, int argc, char** argv) {
    std::map<std::string, std::string> metricParams;
    std::map<std::string, std::string> formatParams;
    const int action = parseOptions(argc, argv, options, logStream);
    if (action == -1) {
        PW_WARNING("WARNING: ERROR parsing input args\n");
        return -1;
    }
    const bool showHiddenOptions = options.showHiddenOptions;
    if (!options.inputMode) {
        if (pwr::os::activeMachineModel() == nullptr) {
            // On this platform the collection driver is the machine model's.
            PW_FATAL(
                "FATAL: the collection driver pavritdrv cannot be opened: no machine model is active.\n");
            stopForDriverFailure(kExitDriverNotOpened);
        }
        // The driver opens before the options are checked, so the error returns below leave it
        // open; the guard in run releases it.
        openCollectionDriver(getControllerEvents(), metadata, switchConsoleControlHandler);
    }
    // Entries lose their parameters here, before checkOptions and the later steps see the lists,
    // so those work with plain names such as "a" instead of "a:b".
    splitParameters(options.features, metricParams, "metric");
    splitParameters(options.outputFormats, formatParams, "outputFormat");
    logParameters(metricParams, "Metric");
    logParameters(formatParams, "OutputFormat");
    if (checkOptions(options) != 0) {
        PW_WARNING("WARNING: command line params didn't pass basic sanities\n");
        return -1;
    }
    // Facts of this machine go into the metadata only when it is about to collect; in input mode
    // this step adds none.
    if (!options.features.empty() && !options.inputMode) {
        recordHostFacts(metadata, argc, argv);
    }
    Controller& controller = *Controller::instance();
    controller.getMetricManager()->setCommandlineParams(metricParams);
    controller.getWriterManager()->setCommandlineParams(formatParams);
    if (controller.getConfigFileLists(outputConfigFiles, configFiles, options.configFiles) != 0) {
        PW_WARNING("WARNING: ERROR getting config file details!\n");
        return -1;
    }
    if (action == ActionGetOutputFile) {
        // The copy is the whole invocation: nothing is configured or post-processed after it.
        return copyFileToDataOutput(options.inputPath) == 0 ? 2 : -1;
    }
    // With features, the configuration files must pass the check. Without them a plain run goes
    // straight on, while other actions, such as help, still have the configuration parsed before
    // they are carried out.
    if (!options.features.empty()) {
        if (controller.checkConfigFiles(configFiles) != 0) {
            return -1;
        }
    } else if (action == ActionRun) {
        return 0;
    }
    std::string systemDescription;
    if (controller.parseConfiguration(systemDescription, metadata, configFiles, !options.features.empty(),
                                      &options.emulatedIds) != 0) {
        return -1;
    }
    return carryOutAction(action, metadata, options, systemDescription, showHiddenOptions);
}

int Application::run(int argc, char** argv) {
    // metadata and options are declared before the guard, because locals are destroyed in reverse
    // order and the guard reads options as it runs.
    pwr::SystemMetadata metadata;
    RunOptions options;
    std::vector<std::string> configFiles;
    std::vector<std::string> outputConfigFiles;
    // The driver is released on every way out, also when processing failed before it was
    // opened (nothing to release then) or an exception leaves the run.
    const ScopeGuard closeDriver([&options] {
        // inputMode is read on leaving, not when the guard is made, so it holds what the command
        // line set.
        if (!options.inputMode) {
            closeCollectionDriver(switchConsoleControlHandler);
        }
    });

    const int processed = processCommandLine(metadata, options, configFiles, outputConfigFiles, argc, argv);
    if (processed == 2) {
        return 0;
    }
    if (processed != 0) {
        PW_WARNING("WARNING: ERROR parsing CLI args collection!\n");
        return -1;
    }
    Controller& controller = *Controller::instance();
    if (controller.configure(metadata, options) != 0) {
        PW_WARNING("WARNING: ERROR configuring pavrit!\n");
        return -1;
    }
    // Both records are emptied after configuration, so the losses judged at the end come from the
    // collection or later steps alone.
    pwr::clearRunLosses();
    pwr::clearOutputWriteFailure();
    if (!options.features.empty()) {
        const int collected = controller.runCollection(metadata, controller.getCollectionFilePath(), configFiles,
                                                       options, controller.getResultFilePrefix(), outputConfigFiles);
        // A collection that failed after its result was stored merges its logs all the same:
        // the merged file is finished (or its failure said) before the program ends.
        if (!options.continuousCollection) {
            EtwSession::waitForMergeComplete();
        }
        // runCollection reports success as 1, unlike the other steps here, which use 0; a status
        // of 0 therefore counts as a failure.
        if (collected != 1) {
            PW_FATAL("ERROR running collection\n");
            PW_WARNING("WARNING: ERROR running collection!\n");
            return -1;
        }
    }
    // All four have to be empty: one feature, output format, prefix or input path is enough to go
    // on to post-processing, unless an option below rules it out.
    const bool nothingToProcess = options.features.empty() && options.outputFormats.empty() &&
                                  options.outputPrefix.empty() && options.inputPath.empty();
    if (nothingToProcess || options.noPostProcessing || options.continuousCollection) {
        // Each loss was said where it happened; the closing line sums them up for the data
        // the collection wrote, and the status tells that it lost data.
        if (!options.features.empty()) {
            // A collection that ran to its end still returns -1 if its data is incomplete, so the
            // caller can tell by the status.
            return Controller::sayDataIncomplete(controller.getResultFilePrefix()) ? -1 : 0;
        }
        return pwr::runLosses().empty() ? 0 : -1;
    }
    // Reached after a collection in this run as well as when only input or output options were
    // given.
    if (controller.postProcess(options, outputConfigFiles) != 0) {
        PW_WARNING("WARNING: ERROR post processing data!\n");
        return -1;
    }
    return 0;
}

int runController(int argc, char** argv) {
    Controller& controller = *Controller::instance();
    // The tear-down runs also after a failed start-up and when an exception leaves the run.
    const ScopeGuard destroy([&controller] {
        // A failing tear-down is only warned about; the status already chosen by the return stays.
        if (controller.destroy() != 0) {
            PW_WARNING("WARNING: ERROR destroying controller!\n");
        }
    });
    if (controller.init() != 0) {
        PW_WARNING("WARNING: ERROR initializing controller!\n");
        return -1;
    }
    if (Application::instance().run(argc, argv) != 0) {
        PW_WARNING("WARNING: ERROR parsing arguments!\n");
        return -1;
    }
    return 0;
}
