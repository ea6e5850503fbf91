/*
 * Passes a notice to the debug logger, if there is one, and then to the message queue; without a
 * plug-in environment the text is dropped.
 */
#include "plugins/platform/link/user_notice.h"

#include "framework/plugin_environment.h"
#include "runtime/logging.h"

void noteForUser(const std::string& text) {
    if (g_pluginEnvironment == nullptr) {
        return;
    }
    if (pwr::Logger* logger = g_pluginEnvironment->getDebugLogger()) {
        logger->log(PW_LOG_LEVEL_FATAL, (text + "\n").c_str());
    }
    g_pluginEnvironment->queueMessage(text.c_str());
}

void CollectionNotices::give(const std::string& text) {
    if (m_given.insert(text).second) {
        noteForUser(text);
    }
}
