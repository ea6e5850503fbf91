/*
 * Hands a line of text to the debug logger and, for user notes, also to the environment's message
 * queue; without an environment both calls do nothing, without a logger only the logging is
 * dropped.
 */
#include "plugins/platform/display/display_support.h"

#include "framework/plugin_environment.h"
#include "runtime/logging.h"

namespace display {

void writeToDebugLogger(const std::string& text) {
    pwr::Logger* logger = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getDebugLogger() : nullptr;
    if (logger != nullptr) {
        logger->log(PW_LOG_LEVEL_FATAL, (text + "\n").c_str());
    }
}

void giveUserNote(const std::string& text) {
    writeToDebugLogger(text);
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->queueMessage(text.c_str());
    }
}

}  // namespace display
