// A host of libPavrit that post-processes a stored result, as a client that reads results does:
// it initialises the library, asks for the
// summary report of every feature the result holds, names the result as its input and runs
// the post-processing to its end. Every log line goes to the standard error stream. The report
// is written where the program writes it for the same result (beside it, named after it).
// It uses the library's public header only. 0 when the post-processing succeeded, 1 when it
// failed, 2 for a failed call or a wrong command line.
//
//   pavrit-postprocess-host RESULT
#include <pavrit/api.h>

#include <cstdio>
#include <cstring>

#include "host_support.h"

namespace {

class Lines : public ClientCallback {
  public:
    void onLog(int, const char* text) override {
        const std::size_t length = std::strlen(text);
        std::fprintf(stderr, "%s%s", text, length > 0 && text[length - 1] == '\n' ? "" : "\n");
    }
    void onData(const pwr::lib::DataBundle*) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pavrit-postprocess-host RESULT\n");
        return 2;
    }
    APIHandle* handle = getAPIHandle();
    static Lines lines;
    if (handle->initialize("", "work", true) != 0) {
        return host::failed("post-processing host", "initialize");
    }
    if (handle->setClientCallback(&lines) != 0) {
        return host::failed("post-processing host", "setClientCallback");
    }
    const char* formatNames[] = {"sum", nullptr};
    const OutputformatInfo** formats = nullptr;
    if (handle->getOutputFormatOptions(formatNames, &formats, false) != 0 || formats[0] == nullptr) {
        return host::failed("post-processing host", "getOutputFormatOptions");
    }
    static const Info* formatList[2] = {formats[0], nullptr};
    CollectionInfo* info = handle->createCollectionInfo();
    info->setOutputFormats(formatList);
    info->setInputFile(argv[1]);
    if (handle->configureCollection(info) != 0) {
        return host::failed("post-processing host", "configureCollection");
    }
    if (handle->startCollection() != 0) {
        return host::failed("post-processing host", "startCollection");
    }
    const int stopped = handle->stopCollection();
    handle->shutdown();
    return stopped == 0 ? 0 : 1;
}
