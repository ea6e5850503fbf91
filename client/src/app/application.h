// The top of the pavrit program: one invocation from the command line to its one action
// or its run, between the controller's start-up and tear-down.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "controller/run_options.h"
#include "framework/system_metadata.h"

class Application {
  public:
    static Application& instance();

    // One invocation: 0 when it succeeded, -1 when it failed.
    int run(int argc, char** argv);
    // Parses the command line, connects to the collection driver, identifies the platform
    // and carries out an action: -1 on failure, 0 when the invocation goes on to the run,
    // 2 when an action was carried out and the invocation ends there.
    int processCommandLine(pwr::SystemMetadata& metadata, RunOptions& options,
                           std::vector<std::string>& configFiles, std::vector<std::string>& outputConfigFiles,
                           int argc, char** argv);

    // The standard output reopened by "--log"; null until then.
    FILE* logStream = nullptr;

  private:
    Application() = default;
    // The one action after the platform is known: 2 when it was carried out, -1 on failure.
    int carryOutAction(int action, pwr::SystemMetadata& metadata, const RunOptions& options,
                       const std::string& systemDescription, bool showHiddenOptions);
};

// The controller's start-up, the invocation and the tear-down: 0 or -1. The tear-down
// runs on every path.
int runController(int argc, char** argv);
// runController inside the guard against exceptions: 0, -1, or the exit status of a
// fatal stop of the driver code.
int runGuarded(int argc, char** argv);
