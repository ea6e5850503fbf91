// The entry of pavrit: the plug-in environment with the console loggers, the guard against
// exceptions, and the controller's bracket around the invocation.
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

#include "app/application.h"
#include "controller/build_info.h"
#include "controller/controller.h"
#include "controller/fatal_exit.h"
#include "framework/plugin_environment.h"
#include "os/file_version.h"
#include "os/files.h"
#include "os/machine_model.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/unique_id.h"

PAVRIT_FILE_VERSION(buildinfo::kVersionMajor, buildinfo::kVersionMinor, buildinfo::kVersionPatch, 0);

namespace {

pwr::StdoutLogger g_debugLogger;
pwr::StdoutLogger g_dataOutput;
pwr::StderrLogger g_errorLogger;
pwr::NullLogger g_nullLogger;

std::thread::id g_mainThread;

// A fatal stop of the driver code on the main thread: unwinds the run, so that the
// controller's tear-down and the release of the drivers still happen, and becomes the exit
// status.
struct FatalStop {
    int exitCode;
};

// The exit statuses of the driver code for a driver that cannot be installed or opened.
bool isDriverFailure(int exitCode) {
    return exitCode == 11 || exitCode == 36 || exitCode == 73 || exitCode == 74;
}

void onFatalExit(int exitCode) {
    if (isDriverFailure(exitCode) && pwr::os::activeMachineModel() == nullptr) {
        std::fprintf(stderr,
                     "ERROR: this build of pavrit reaches a collection driver only on a machine model: set "
                     "PAVRIT_MACHINE to a model file (for instance sim/machines/demo.json).\n");
    }
    if (std::this_thread::get_id() == g_mainThread) {
        throw FatalStop{exitCode};
    }
}

}  // namespace

int runGuarded(int argc, char** argv) {
    int result = -1;
    try {
        Application::instance();
        result = runController(argc, argv);
    } catch (const FatalStop& stop) {
        result = stop.exitCode;
    } catch (const std::exception& exception) {
        PW_ERROR("Pavrit exception caught: %s\n", exception.what());
        result = -1;
    } catch (...) {
        std::perror("Pavrit exception caught");
        result = -1;
    }
    if (g_pluginEnvironment != nullptr) {
        delete g_pluginEnvironment;
        g_pluginEnvironment = nullptr;
    }
    return result;
}

int main(int argc, char** argv) {
    // A reader that goes away early (pavrit -h | head -1) must not end the program in the
    // middle of its work: the tear-down that closes and unloads the drivers has to run. A
    // write to the closed pipe then fails, and a failed console write is not an error.
    // A program that pavrit launches should get the default disposition back.
    std::signal(SIGPIPE, SIG_IGN);
    // A post-processing into every format holds a file open per large table store: the
    // hard limit of open files is taken where the soft one is lower.
    pwr::os::raiseOpenFileLimit();
    g_mainThread = std::this_thread::get_id();
    Controller::instance();
    pwr::UniqueId::initialize();
    g_pluginEnvironment = new PluginEnvironment();
    g_pluginEnvironment->setDebugLogger(&g_debugLogger);
    g_pluginEnvironment->setErrorLogger(&g_errorLogger);
    g_pluginEnvironment->setNullLogger(&g_nullLogger);
    if (pwr::check_env("PW_DO_DEBUG_OUTPUT")) {
        g_pluginEnvironment->setVerbosity(PW_LOG_LEVEL_INFO);
        PW_INFO(
            "INFO: set log level to PW_LOG_LEVEL_INFO because env var PW_DO_DEBUG_OUTPUT was set to \"Y\" or "
            "\"y\"!\n");
    }
    g_pluginEnvironment->setDataOutputHandle(&g_dataOutput);
    g_pluginEnvironment->setFileOutputHandle(nullptr);
    g_pluginEnvironment->setPavritDirectory();
    pwr::setFatalExitHandler(onFatalExit);
    const int result = runGuarded(argc, argv);
    Controller::releaseInstance();
    return result;
}
