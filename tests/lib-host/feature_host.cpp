// A host of libPavrit that collects the features it is given, timed, into the summary report
// in "work", as a program embedding the library would: it prints every line the library logs
// (one a line, on standard output: what initialize says of the features it lists, then a line
// "feature host: collecting", then what the collection says) and ends with the status the command line's program gives
// for the same collection: 0 when the collection and its processing succeeded, 255 when
// stopCollection says they failed (or a call before it was refused). A feature the library
// does not list is handed on by its name all the same, as a host that knows it would, so that
// the collection refuses it as the command line does.
// It uses the library's public header only.
//
//   pavrit-feature-host <seconds> <feature>...
#include <pavrit/api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class PrintingHost : public ClientCallback {
  public:
    void onLog(int, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex);
        std::string line = text != nullptr ? text : "";
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    void onData(const pwr::lib::DataBundle*) override {}

  private:
    std::mutex mutex;
};

// A feature named only: what a host hands the library for a feature it knows by name.
class NamedFeature : public FeatureInfo {
  public:
    explicit NamedFeature(std::string name) : name(std::move(name)) {}
    int getId() const override { return 0; }
    const char* getName() const override { return name.c_str(); }
    const char* getDescription() const override { return ""; }
    bool isContinuous() const override { return false; }
    bool hasNotes() const override { return false; }

  private:
    std::string name;
};

constexpr const char* kCollecting = "feature host: collecting";

int refused(const char* call) {
    std::fprintf(stderr, "feature host: %s failed\n", call);
    return 255;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pavrit-feature-host <seconds> <feature>...\n");
        return 2;
    }
    const uint64_t seconds = std::strtoull(argv[1], nullptr, 10);
    APIHandle* handle = getAPIHandle();
    static PrintingHost client;
    if (handle->initialize("", "work", true) != 0) {
        return refused("initialize");
    }
    if (handle->setClientCallback(&client) != 0) {
        return refused("setClientCallback");
    }
    // What initialize said of the features it lists is above this line; the collection's lines follow.
    std::printf("%s\n", kCollecting);
    std::fflush(stdout);
    std::vector<NamedFeature> unlisted;
    unlisted.reserve(argc);
    std::vector<const Info*> features;
    for (int i = 2; i < argc; ++i) {
        const char* names[] = {argv[i], nullptr};
        const FeatureInfo** records = nullptr;
        if (handle->getFeatureOptions(names, &records, false) == 0 && records != nullptr && records[0] != nullptr) {
            features.push_back(records[0]);
        } else {
            unlisted.emplace_back(argv[i]);
            features.push_back(&unlisted.back());
        }
    }
    features.push_back(nullptr);
    const char* formatNames[] = {"sum", nullptr};
    const OutputformatInfo** formats = nullptr;
    if (handle->getOutputFormatOptions(formatNames, &formats, false) != 0 || formats == nullptr ||
        formats[0] == nullptr) {
        return refused("getOutputFormatOptions");
    }
    const Info* formatList[] = {formats[0], nullptr};
    CollectionInfo* info = handle->createCollectionInfo();
    info->setFeatures(features.data());
    info->setOutputFormats(formatList);
    info->setSamplingInterval(100);
    info->setCallbackInterval(500);
    info->setContinuous(false);
    info->setCollectionTime(seconds);
    if (handle->configureCollection(info) != 0) {
        return refused("configureCollection");
    }
    if (handle->startCollection() != 0) {
        handle->shutdown();
        return refused("startCollection");
    }
    // The timed collection ends by itself; stopCollection then waits for its processing.
    std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::milliseconds(1500));
    const int stopped = handle->stopCollection();
    handle->shutdown();
    return stopped == 0 ? 0 : 255;
}
