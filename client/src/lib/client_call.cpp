#include "lib/client_call.h"

#include <cstring>

#include "runtime/logging.h"

namespace pwr::lib {

namespace {

thread_local int t_clientCallDepth = 0;

bool startsWith(const char* text, const char* word) {
    return std::strncmp(text, word, std::strlen(word)) == 0;
}

}  // namespace

ClientCallScope::ClientCallScope() {
    ++t_clientCallDepth;
}

ClientCallScope::~ClientCallScope() {
    --t_clientCallDepth;
}

bool ClientCallScope::active() {
    return t_clientCallDepth > 0;
}

int consoleTextLevel(const char* text) {
    if (startsWith(text, "FATAL")) {
        return PW_LOG_LEVEL_FATAL;
    }
    if (startsWith(text, "ERROR")) {
        return PW_LOG_LEVEL_ERROR;
    }
    if (startsWith(text, "WARNING")) {
        return PW_LOG_LEVEL_WARNING;
    }
    return PW_LOG_LEVEL_INFO;
}

}  // namespace pwr::lib
