#include "plugins/writers/output_file.h"

#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {
const char* const kOutputFileTag = "text-writer-plugin";
}

bool createOutputFile(std::FILE*& out, const std::string& path) {
    if (out != nullptr) {
        std::fclose(out);
        out = nullptr;
    }
    if (!pwr::openFileHandle(&out, path.c_str(), "wb")) {
        out = nullptr;
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kOutputFileTag, "WARNING: Could not create %s\n", path.c_str());
        return false;
    }
    return true;
}

bool closeOutputFile(std::FILE* file) {
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    return std::fclose(file) == 0 && flushed;
}
