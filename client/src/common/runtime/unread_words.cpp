#include "runtime/unread_words.h"

#include <algorithm>

#include "runtime/logging.h"

namespace pwr {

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
    if (isLogEnabled(PW_LOG_LEVEL_ERROR, m_feature.c_str())) {
        logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: %s: The %s reads all ones (no reading); %s\n", m_feature.c_str(),
                     what, consequence);
    }
    return true;
}

}  // namespace pwr
