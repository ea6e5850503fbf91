#include "runtime/unread_words.h"

#include <algorithm>
#include <mutex>

#include "runtime/logging.h"

namespace pwr {

namespace {

// While a run's samples are processed: the features that said a word (see
// UnreadWords::startKeepingSampleWords). A word is said once, so this costs nothing per sample.
std::mutex g_sampleWordsMutex;
bool g_keepingSampleWords = false;
std::set<std::string> g_sampleWordFeatures;
// The features with a register the operating system denies (see noteDeniedRegister).
std::set<std::string> g_deniedFeatures;

}  // namespace

void UnreadWords::noteDeniedRegister(const std::string& feature) {
    const std::lock_guard<std::mutex> lock(g_sampleWordsMutex);
    g_deniedFeatures.insert(feature);
}

void UnreadWords::clearDeniedRegisters() {
    const std::lock_guard<std::mutex> lock(g_sampleWordsMutex);
    g_deniedFeatures.clear();
}

std::set<std::string> UnreadWords::deniedRegisterFeatures() {
    const std::lock_guard<std::mutex> lock(g_sampleWordsMutex);
    return g_deniedFeatures;
}

void UnreadWords::startKeepingSampleWords() {
    const std::lock_guard<std::mutex> lock(g_sampleWordsMutex);
    g_sampleWordFeatures.clear();
    g_keepingSampleWords = true;
}

std::set<std::string> UnreadWords::stopKeepingSampleWords() {
    const std::lock_guard<std::mutex> lock(g_sampleWordsMutex);
    g_keepingSampleWords = false;
    return std::move(g_sampleWordFeatures);
}

bool UnreadWords::said(uint64_t key) const {
    return std::find(m_said.begin(), m_said.end(), key) != m_said.end();
}

bool UnreadWords::mark(uint64_t key) {
    if (said(key)) {
        return false;
    }
    m_said.push_back(key);
    return true;
}

bool UnreadWords::say(uint64_t key, const char* what, const char* consequence) {
    if (!mark(key)) {
        return false;
    }
    bool denied = false;
    {
        const std::lock_guard<std::mutex> lock(g_sampleWordsMutex);
        if (g_keepingSampleWords) {
            g_sampleWordFeatures.insert(m_feature);
        }
        denied = g_deniedFeatures.count(m_feature) != 0;
    }
    if (isLogEnabled(PW_LOG_LEVEL_ERROR, m_feature.c_str())) {
        logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: %s: The %s %s; %s\n", m_feature.c_str(), what,
                     denied ? "gives no reading" : "reads all ones (no reading)", consequence);
    }
    return true;
}

}  // namespace pwr
