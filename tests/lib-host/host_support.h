// What the host programs of libPavrit share: the collection they all start, through the
// library's public header only.
#pragma once
#include <pavrit/api.h>

#include <atomic>
#include <cstdio>

namespace host {

inline int failed(const char* host, const char* call) {
    std::fprintf(stderr, "%s: %s failed\n", host, call);
    return 2;
}

// A callback object that counts the deliveries and keeps no line.
class Deliveries : public ClientCallback {
  public:
    void onLog(int, const char*) override {}
    void onData(const pwr::lib::DataBundle*) override { count.fetch_add(1); }
    std::atomic<int> count{0};
};

// Initialises the library with the working directory and hands it the callback object. 0,
// or the name of the call that failed.
inline const char* initialize(APIHandle* handle, const char* workingDirectory, ClientCallback* client) {
    if (handle->initialize("", workingDirectory, true) != 0) {
        return "initialize";
    }
    if (handle->setClientCallback(client) != 0) {
        return "setClientCallback";
    }
    return nullptr;
}

// Configures a collection of pch-ivr-state and pch-ps-on (the latter switches the SSRAM
// enable on while it collects): continuous into the format "lib" with deliveries every
// 500 ms, or timed for 30 s into the summary report. 0, or the name of the call that failed.
inline const char* configureCollection(APIHandle* handle, bool continuous) {
    const char* names[] = {"pch-ivr-state", "pch-ps-on", nullptr};
    const FeatureInfo** features = nullptr;
    if (handle->getFeatureOptions(names, &features, continuous) != 0 || features[0] == nullptr ||
        features[1] == nullptr) {
        return "getFeatureOptions";
    }
    const char* formatNames[] = {continuous ? "lib" : "sum", nullptr};
    const OutputformatInfo** formats = nullptr;
    if (handle->getOutputFormatOptions(formatNames, &formats, continuous) != 0 || formats[0] == nullptr) {
        return "getOutputFormatOptions";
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
    info->setCollectionTime(continuous ? 0 : 30);
    if (handle->configureCollection(info) != 0) {
        return "configureCollection";
    }
    return nullptr;
}

// Configures that collection and starts it.
inline const char* startCollection(APIHandle* handle, bool continuous) {
    if (const char* call = configureCollection(handle, continuous)) {
        return call;
    }
    if (handle->startCollection() != 0) {
        return "startCollection";
    }
    return nullptr;
}

}  // namespace host
