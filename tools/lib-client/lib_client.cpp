// An example client of libPavrit: it lists the machine and the continuous features, runs a
// continuous collection of two features, printing every description and data point it
// receives with a summary of them, then a timed collection of the first feature with the
// summary report, and shuts the library down. Any failed call ends it with status 1.
//
//   pavrit-lib-client [-w <working directory>]
#include <pavrit/api.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../tool_help.h"

namespace {

constexpr const char* kDefaultWorkingDirectory = "lib-work";
// The value feature of run 1 (also the feature of run 2) and the residency feature of run 1.
constexpr const char* kValueFeature = "display-rr";
constexpr const char* kResidencyFeature = "pch-ivr-state";

// toupper is undefined for negative values other than EOF, which a plain char may hold, hence the
// cast to unsigned char.
std::string upperCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The separator is added only once there is text, so empty items at the front leave no trace: ""
// and "a" give "a".
std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

// Fifteen significant digits print 0.1 as 0.1, where seventeen would show its rounding error; two
// values that differ only beyond them print alike.
std::string numberText(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.15g", value);
    return text;
}

// What run 1 receives: every point is printed, and the checks of the run are gathered.
class Receiver : public ClientCallback {
  public:
    // onData compares these names exactly with those of the descriptions, which it expects in
    // upper case, while the library is asked for the lower-case ones: display-rr is matched as
    // DISPLAY-RR.
    Receiver(std::string valueFeature, std::string residencyFeature)
        : valueFeature(upperCase(std::move(valueFeature))), residencyFeature(upperCase(std::move(residencyFeature))) {}

    // Log text goes to standard error as it comes, with no line end added, which leaves standard
    // output to the results.
    void onLog(int, const char* text) override { std::fputs(text, stderr); }

    // Copies the ids, numbers and texts it gathers and keeps no pointer into the bundle, so
    // nothing here depends on the bundle once the call returns. The fields have no lock; runClient
    // reads them only after stopCollection has returned.
    void onData(const pwr::lib::DataBundle* bundle) override {
        ++bundles;
        for (const pwr::lib::MetricData* point : bundle->getMetricData()) {
            ++points;
            const pwr::lib::DataDescription* description = bundle->getDataDescription(point);
            // A point without a description clears the flag but is still counted and printed
            // below, and its series is still checked.
            if (description == nullptr) {
                everyPointDescribed = false;
            } else {
                // insert reports true only for an id not seen before, so a description is printed
                // once, ahead of its first point, however many bundles follow.
                if (described.insert(point->getId()).second) {
                    std::printf("description %d: %s | %s | %s | %s | %s | %s\n", point->getId(),
                                description->getFeatureName().c_str(), description->getMetricName().c_str(),
                                description->getQuantity().c_str(), description->getUnits().c_str(),
                                description->getType().c_str(), joined(description->getStates(), ", ").c_str());
                }
                if (description->getFeatureName() == valueFeature) {
                    values.insert(point->getValue());
                }
                if (description->getFeatureName() == residencyFeature) {
                    descriptors.insert(point->getDescriptor());
                }
            }
            std::printf("point %d %s | %s | %llu | %s | %s\n", point->getId(), point->getEntity().c_str(),
                        point->getDescriptor().c_str(), static_cast<unsigned long long>(point->getTimestamp()),
                        numberText(point->getDuration()).c_str(), numberText(point->getValue()).c_str());
            // Each series of a container (entity and descriptor) moves forward in time.
            uint64_t& last = lastTimestamp[{point->getId(), point->getEntity(), point->getDescriptor()}];
            // A new map entry starts at 0, which stands for a series without an earlier point.
            // Equal times fail as well: 10, 20, 20 clears the flag at the third point.
            if (last != 0 && point->getTimestamp() <= last) {
                timestampsGrow = false;
            }
            last = point->getTimestamp();
        }
    }

    std::string valueFeature;
    std::string residencyFeature;
    int bundles = 0;
    long points = 0;
    std::set<int> described;
    // Being sets, these keep each distinct value or descriptor once and in ascending order, so the
    // summary does not depend on how often or in what order they arrived.
    std::set<double> values;
    std::set<std::string> descriptors;
    std::map<std::tuple<int, std::string, std::string>, uint64_t> lastTimestamp;
    // Both flags start true and are only ever cleared, so a run without points reports yes for
    // both; the point count tells that case apart.
    bool everyPointDescribed = true;
    bool timestampsGrow = true;
};

// Run 2 only logs.
class Logger : public ClientCallback {
  public:
    void onLog(int, const char* text) override { std::fputs(text, stderr); }
    void onData(const pwr::lib::DataBundle*) override {}
};

// Only -1 counts as a failure; other results pass. The failed step is named on standard error
// here, so callers just have to give up.
bool check(long long status, const char* step) {
    if (status == -1) {
        std::fprintf(stderr, "pavrit-lib-client: %s failed\n", step);
        return false;
    }
    return true;
}

// The Info parts of a record array, null-terminated.
template <typename Record>
std::vector<const Info*> infoList(const Record** records) {
    // The records are converted one at a time because an array of pointers to a derived type
    // cannot be used as an array of pointers to its base. A null array gives a list holding just
    // the terminator, so its size is 1.
    std::vector<const Info*> list;
    for (; records != nullptr && *records != nullptr; ++records) {
        list.push_back(*records);
    }
    list.push_back(nullptr);
    return list;
}

// One collection: its features, its output format and its timing.
struct Run {
    const char* label;
    std::vector<const char*> features;  // null-terminated
    const char* format;
    bool continuous;
    uint64_t samplingMs;
    uint64_t callbackMs;
    // runClient waits one second longer than this before it stops the collection.
    uint64_t seconds;
};

// Finds the run's records, configures the collection and starts it; false, with a message,
// when a record is missing or a call fails.
bool startRun(APIHandle* handle, CollectionInfo* info, const Run& run) {
    const char* formatNames[] = {run.format, nullptr};
    const FeatureInfo** featureRecords = nullptr;
    const OutputformatInfo** formatRecords = nullptr;
    // The array is const only because run is a const reference; the cast drops that to fit the
    // call's parameter.
    if (!check(handle->getFeatureOptions(const_cast<const char**>(run.features.data()), &featureRecords,
                                         run.continuous),
               "getFeatureOptions") ||
        !check(handle->getOutputFormatOptions(formatNames, &formatRecords, run.continuous),
               "getOutputFormatOptions")) {
        return false;
    }
    std::vector<const Info*> features = infoList(featureRecords);
    std::vector<const Info*> formats = infoList(formatRecords);
    // Both sides count the terminating null: run 1 names two features, so three entries are
    // expected, and the single format makes two. A shorter list means that something asked for was
    // not found.
    if (features.size() != run.features.size() || formats.size() != 2) {
        std::fprintf(stderr, "pavrit-lib-client: %s: not every feature and output format is available\n", run.label);
        return false;
    }
    // These vectors are local, so the pointers stored in info are good only until this function
    // returns. A later run must set them again before it configures, as each call of startRun
    // does.
    info->setFeatures(features.data());
    info->setOutputFormats(formats.data());
    info->setSamplingInterval(run.samplingMs);
    info->setCallbackInterval(run.callbackMs);
    info->setCollectionTime(run.seconds);
    info->setContinuous(run.continuous);
    // The collection is started only when its configuration succeeded.
    return check(handle->configureCollection(info), "configureCollection") &&
           check(handle->startCollection(), "startCollection");
}

void sleepSeconds(int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

int runClient(const std::string& workingDirectory, const std::string& valueFeature,
              const std::string& residencyFeature) {
    APIHandle* handle = getAPIHandle();
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
    handle->getAPIVersion(&major, &minor, &patch);
    std::printf("API version: %u.%u.%u\n", major, minor, patch);
    // Standard output is fully buffered when it goes to a file or a pipe; flushing after each
    // stage keeps it roughly in step with the log on standard error.
    std::fflush(stdout);

    // The library is given this object's address, so it must live as long as callbacks can come;
    // at function scope it lasts beyond shutdown.
    Receiver receiver(valueFeature, residencyFeature);
    if (!check(handle->initialize("", workingDirectory.c_str(), true), "initialize") ||
        !check(handle->setClientCallback(&receiver), "setClientCallback")) {
        return 1;
    }
    const SystemInfo* system = nullptr;
    if (!check(handle->getSystemInfo(&system), "getSystemInfo")) {
        return 1;
    }
    std::printf("FMS: %s\nPlatform name: %s\nOS version: %s\n", system->getFMS(), system->getPlatformName(),
                system->getOSVersion());
    const FeatureInfo** continuous = nullptr;
    if (!check(handle->getAllFeatureOptions(&continuous, true), "getAllFeatureOptions")) {
        return 1;
    }
    std::vector<std::string> names;
    for (const FeatureInfo** feature = continuous; *feature != nullptr; ++feature) {
        names.emplace_back((*feature)->getName());
    }
    // Sorted so that the printed line does not depend on the order the library lists the features
    // in.
    std::sort(names.begin(), names.end());
    std::printf("continuous features: %s\n", joined(names, ", ").c_str());
    std::fflush(stdout);

    // Run 1: both features, continuously, delivered to the receiver.
    CollectionInfo* info = handle->createCollectionInfo();
    // Samples every 100 ms and asks for a callback every 500 ms, for 3 seconds. The name pointers
    // belong to the parameters' strings, which outlive the run.
    const Run run1{"run 1", {valueFeature.c_str(), residencyFeature.c_str(), nullptr}, "lib", true, 100, 500, 3};
    if (!startRun(handle, info, run1)) {
        return 1;
    }
    // Four seconds for a run of three; the state is then printed before and after stopCollection,
    // so the two can be compared.
    sleepSeconds(4);
    std::printf("run 1: state %d\n", handle->getCollectionState());
    std::fflush(stdout);
    if (!check(handle->stopCollection(), "stopCollection")) {
        return 1;
    }
    std::printf("run 1: state %d\n", handle->getCollectionState());
    std::printf("run 1: %d bundles, %ld points\n", receiver.bundles, receiver.points);
    std::vector<std::string> values;
    for (double value : receiver.values) {
        values.push_back(numberText(value));
    }
    std::printf("run 1: %s values: %s\n", receiver.valueFeature.c_str(), joined(values, " ").c_str());
    std::printf("run 1: %s descriptors: %s\n", receiver.residencyFeature.c_str(),
                joined(std::vector<std::string>(receiver.descriptors.begin(), receiver.descriptors.end()), " ")
                    .c_str());
    std::printf("run 1: every point described: %s\n", receiver.everyPointDescribed ? "yes" : "no");
    std::printf("run 1: timestamps grow: %s\n", receiver.timestampsGrow ? "yes" : "no");
    std::fflush(stdout);
    // Run 2 configures the same handle again, so the first collection is reset before that.
    if (!check(handle->resetCollection(), "resetCollection")) {
        return 1;
    }

    // Run 2: the first feature, timed, with the summary report.
    Logger logger;
    // The zero intervals replace the 100 and 500 that run 1 left in info, which both runs share.
    const Run run2{"run 2", {valueFeature.c_str(), nullptr}, "sum", false, 0, 0, 2};
    // The callback is switched before the start, so nothing of run 2 is sent to the receiver.
    if (!check(handle->setClientCallback(&logger), "setClientCallback") || !startRun(handle, info, run2)) {
        return 1;
    }
    sleepSeconds(3);
    if (!check(handle->stopCollection(), "stopCollection") ||
        !check(handle->resetCollection(), "resetCollection")) {
        return 1;
    }
    std::printf("run 2: done\n");
    std::fflush(stdout);
    // Comes last, after the reset and while the receiver and the logger still exist.
    handle->shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Help is answered before the library is touched.
    if (pwr::tools::printToolHelpWhenAsked(argc, argv, "pavrit-lib-client [-w <working directory>]",
                                           "An example client of libPavrit: lists the machine and the continuous features, runs a continuous collection of two features and a timed collection of the first, printing what it receives.")) {
        return 0;
    }
    std::string workingDirectory = kDefaultWorkingDirectory;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // The bound also guards argv[++i]: a final -w without a directory falls through to the
        // usage message. When -w is repeated, the last one wins.
        if (option == "-w" && i + 1 < argc) {
            workingDirectory = argv[++i];
        } else {
            std::fprintf(stderr, "usage: pavrit-lib-client [-w <working directory>]\n");
            return 1;
        }
    }
    return runClient(workingDirectory, kValueFeature, kResidencyFeature);
}
