#include "plugins/core/results/result_loss.h"

#include "framework/plugin_environment.h"
#include "runtime/logging.h"

void ResultLoss::append(const ResultLoss& other) {
    m_causes.insert(m_causes.end(), other.m_causes.begin(), other.m_causes.end());
}

std::string ResultLoss::text() const {
    std::string text;
    for (const std::string& cause : m_causes) {
        text += (text.empty() ? "" : "; ") + cause;
    }
    return text;
}

void ResultLoss::announce(const std::string& resultPath) const {
    if (m_causes.empty()) {
        return;
    }
    const std::string line = "the result " + resultPath + " is incomplete: " + text();
    PW_ERROR("WARNING: %s\n", line.c_str());
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->queueMessage(("WARNING: " + line).c_str());
    }
}
