// A host of libPavrit that ends its process while the library still works for it: it
// initialises the library in "work", hands it a callback object that it never destroys,
// and then, by the mode it is given,
//   continuous  starts a continuous collection of pch-ivr-state and pch-ps-on,
//   timed       starts a timed collection of the same features of 30 s,
//   idle        starts nothing,
// waits 1.5 s and returns from main without stopping or shutting anything down.
// It uses the library's public header only. Status 0 when every call before the return
// succeeded; 2 for a failed call.
//
//   pavrit-exit-host continuous|timed|idle
#include <pavrit/api.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

class QuietHost : public ClientCallback {
  public:
    void onLog(int, const char*) override {}
    void onData(const pwr::lib::DataBundle*) override {}
};

int failed(const char* call) {
    std::fprintf(stderr, "exit host: %s failed\n", call);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pavrit-exit-host continuous|timed|idle\n");
        return 2;
    }
    const bool continuous = std::strcmp(argv[1], "continuous") == 0;
    const bool timed = std::strcmp(argv[1], "timed") == 0;
    APIHandle* handle = getAPIHandle();
    if (handle->initialize("", "work", true) != 0) {
        return failed("initialize");
    }
    if (handle->setClientCallback(new QuietHost()) != 0) {  // deliberately never destroyed
        return failed("setClientCallback");
    }
    if (continuous || timed) {
        const char* names[] = {"pch-ivr-state", "pch-ps-on", nullptr};
        const FeatureInfo** features = nullptr;
        if (handle->getFeatureOptions(names, &features, continuous) != 0 || features[0] == nullptr ||
            features[1] == nullptr) {
            return failed("getFeatureOptions");
        }
        const char* formatNames[] = {continuous ? "lib" : "sum", nullptr};
        const OutputformatInfo** formats = nullptr;
        if (handle->getOutputFormatOptions(formatNames, &formats, continuous) != 0 || formats[0] == nullptr) {
            return failed("getOutputFormatOptions");
        }
        static const Info* featureList[3];
        static const Info* formatList[2];
        featureList[0] = features[0];
        featureList[1] = features[1];
        formatList[0] = formats[0];
        CollectionInfo* info = handle->createCollectionInfo();
        info->setFeatures(featureList);
        info->setOutputFormats(formatList);
        info->setSamplingInterval(100);
        info->setCallbackInterval(500);
        info->setContinuous(continuous);
        if (timed) {
            info->setCollectionTime(30);
        }
        if (handle->configureCollection(info) != 0) {
            return failed("configureCollection");
        }
        if (handle->startCollection() != 0) {
            return failed("startCollection");
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return 0;
}
