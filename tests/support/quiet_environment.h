// A plug-in environment whose loggers drop everything, for fuzz targets and benchmarks that
// run the code without a test main. Header-only: those programs do not link the test support.
#pragma once
#include "framework/plugin_environment.h"
#include "runtime/logging.h"

namespace pwr::test {

// Installs the environment for the rest of the process; at INFO every message is formatted.
inline void installQuietEnvironment(PWLogLevel verbosity) {
    static pwr::NullLogger logger;
    static PluginEnvironment environment;
    environment.setVerbosity(verbosity);
    environment.setErrorLogger(&logger);
    environment.setDebugLogger(&logger);
    environment.setNullLogger(&logger);
    g_pluginEnvironment = &environment;
}

}  // namespace pwr::test
