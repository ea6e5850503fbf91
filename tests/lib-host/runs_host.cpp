// A host of libPavrit that runs several collections of the same features in one process, as a
// program that collects again and again would: each letter of the plan is one collection, "t"
// timed into the summary report, "c" continuous into the format "lib". For each run it prints,
// one a line and each prefixed "run <n>: ":
//   - every line the library logs during the run;
//   - for a continuous run, each container its points described (feature | metric | type |
//     states), the number of points that begin before the run did, and whether any came;
//   - for a timed run, where its summary report was moved ("run<n>.csv" in the current
//     directory), so that the next run does not overwrite it;
//   - stopCollection's result.
// With --heap, it prints after each run the bytes the process holds in its heap ("heap <n>:
// <bytes>"), as the allocator counts them (the sanitizer's allocator under it). The library is
// shut down last.
// It uses the library's public header only.
//
//   pavrit-runs-host [--heap] <plan> <milliseconds> <feature>...
#include <malloc.h>
#include <pavrit/api.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

class RunRecorder : public ClientCallback {
  public:
    void onLog(int, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex);
        std::string line = text != nullptr ? text : "";
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        std::printf("run %d: %s\n", run, line.c_str());
        std::fflush(stdout);
    }
    void onData(const pwr::lib::DataBundle* bundle) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (runStart == 0) {
            runStart = bundle->getStartTSC();
        }
        const double ticksPerUs = bundle->getMetadata() != nullptr ? bundle->getMetadata()->getClockFrequency() : 0.0;
        for (const pwr::lib::MetricData* point : bundle->getMetricData()) {
            ++points;
            if (const pwr::lib::DataDescription* description = bundle->getDataDescription(point)) {
                std::string text = description->getFeatureName() + " | " + description->getMetricName() + " | " +
                                   description->getType() + " |";
                for (const std::string& state : description->getStates()) {
                    text += " " + state;
                }
                described.insert(text);
            }
            // A point's span ends at its stamp; one that begins before the run (by more than a
            // millisecond) holds time of an earlier run.
            const double span = point->getDuration() * ticksPerUs;
            const double begin = static_cast<double>(point->getTimestamp()) - span;
            if (begin + 1000.0 * ticksPerUs < static_cast<double>(runStart)) {
                ++early;
            }
        }
    }

    // Starts the count of run n.
    void startRun(int n) {
        std::lock_guard<std::mutex> lock(mutex);
        run = n;
        runStart = 0;
        points = 0;
        early = 0;
        described.clear();
    }
    void printDeliveries() {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& text : described) {
            std::printf("run %d: described %s\n", run, text.c_str());
        }
        std::printf("run %d: points that begin before the run: %ld\n", run, early);
        std::printf("run %d: points delivered: %s\n", run, points > 0 ? "yes" : "no");
    }

  private:
    std::mutex mutex;
    int run = 0;
    uint64_t runStart = 0;
    long points = 0;
    long early = 0;
    std::set<std::string> described;
};

// A feature named only: what a host hands the library for a feature it knows by name.
class NamedFeature : public FeatureInfo {
  public:
    explicit NamedFeature(std::string name) : name(std::move(name)) {}
    int getId() const override { return 0; }
    const char* getName() const override { return name.c_str(); }
    const char* getDescription() const override { return ""; }
    bool isContinuous() const override { return true; }
    bool hasNotes() const override { return false; }

  private:
    std::string name;
};

int refused(const char* call) {
    std::fprintf(stderr, "runs host: %s failed\n", call);
    return 2;
}

size_t heapInUse() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) {
        return __sanitizer_get_current_allocated_bytes();
    }
    return mallinfo2().uordblks;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool heap = argc > 1 && std::strcmp(argv[1], "--heap") == 0;
    if (heap) {
        ++first;
    }
    if (argc - first < 3) {
        std::fprintf(stderr, "usage: pavrit-runs-host [--heap] <plan> <milliseconds> <feature>...\n");
        return 2;
    }
    const std::string plan = argv[first];
    const uint64_t milliseconds = std::strtoull(argv[first + 1], nullptr, 10);
    APIHandle* handle = getAPIHandle();
    static RunRecorder client;
    if (handle->initialize("", "work", true) != 0) {
        return refused("initialize");
    }
    std::vector<NamedFeature> unlisted;
    unlisted.reserve(argc);
    std::vector<const Info*> timedFeatures;
    std::vector<const Info*> continuousFeatures;
    for (int i = first + 2; i < argc; ++i) {
        for (const bool continuous : {false, true}) {
            const char* names[] = {argv[i], nullptr};
            const FeatureInfo** records = nullptr;
            std::vector<const Info*>& list = continuous ? continuousFeatures : timedFeatures;
            if (handle->getFeatureOptions(names, &records, continuous) == 0 && records != nullptr &&
                records[0] != nullptr) {
                list.push_back(records[0]);
            } else {
                if (unlisted.empty() || unlisted.back().getName() != std::string(argv[i])) {
                    unlisted.emplace_back(argv[i]);
                }
                list.push_back(&unlisted.back());
            }
        }
    }
    timedFeatures.push_back(nullptr);
    continuousFeatures.push_back(nullptr);
    const OutputformatInfo** timedFormats = nullptr;
    const OutputformatInfo** continuousFormats = nullptr;
    const char* timedName[] = {"sum", nullptr};
    const char* continuousName[] = {"lib", nullptr};
    if (handle->getOutputFormatOptions(timedName, &timedFormats, false) != 0 || timedFormats[0] == nullptr ||
        handle->getOutputFormatOptions(continuousName, &continuousFormats, true) != 0 ||
        continuousFormats[0] == nullptr) {
        return refused("getOutputFormatOptions");
    }
    const Info* timedFormat[] = {timedFormats[0], nullptr};
    const Info* continuousFormat[] = {continuousFormats[0], nullptr};
    CollectionInfo* info = handle->createCollectionInfo();
    for (std::size_t n = 1; n <= plan.size(); ++n) {
        const bool continuous = plan[n - 1] == 'c';
        client.startRun(static_cast<int>(n));
        // The end of a collection forgets the callback as receiver of data.
        if (handle->setClientCallback(&client) != 0) {
            return refused("setClientCallback");
        }
        info->setFeatures(continuous ? continuousFeatures.data() : timedFeatures.data());
        info->setOutputFormats(continuous ? continuousFormat : timedFormat);
        info->setSamplingInterval(100);
        info->setCallbackInterval(500);
        info->setContinuous(continuous);
        info->setCollectionTime(continuous ? 0 : (milliseconds + 999) / 1000);
        int stopped = -1;
        if (handle->configureCollection(info) == 0 && handle->startCollection() == 0) {
            // A timed collection ends by itself; stopCollection then waits for its processing.
            const uint64_t wait = continuous ? milliseconds : (milliseconds + 999) / 1000 * 1000 + 1500;
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            stopped = handle->stopCollection();
        }
        if (continuous) {
            client.printDeliveries();
        } else {
            const std::string moved = "run" + std::to_string(n) + ".csv";
            std::printf("run %zu: report %s\n", n,
                        std::rename("PavritOutput.csv", moved.c_str()) == 0 ? moved.c_str() : "none");
        }
        std::printf("run %zu: stopCollection %d\n", n, stopped);
        if (heap) {
            std::printf("heap %zu: %zu\n", n, heapInUse());
        }
        std::fflush(stdout);
        if (handle->resetCollection() != 0) {
            return refused("resetCollection");
        }
    }
    handle->shutdown();
    return 0;
}
