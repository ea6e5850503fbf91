// The embedding library as a client meets it: libPavrit loaded with dlopen, on the demo
// machine, in a working directory of the case's own (the library writes "PavritHelp.json"
// and its reports into the current directory).
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pavrit/api.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/machine_model.h"
#include "support/scoped_directory.h"
#include "support/test_support.h"

namespace pwr::test {

// Keeps the log lines and a summary of the deliveries; onLog may come from any thread.
class RecordingCallback : public ClientCallback {
  public:
    void onLog(int level, const char* text) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.emplace_back(level, text);
        }
        if (throwOnLog) {
            throw std::runtime_error("client fault in onLog");
        }
    }
    void onData(const pwr::lib::DataBundle* bundle) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++bundles;
        for (const pwr::lib::MetricData* point : bundle->getMetricData()) {
            ++points;
            sentIds.insert(point->getId());
            if (const pwr::lib::DataDescription* description = bundle->getDataDescription(point)) {
                describedIds.insert(point->getId());
                descriptions.insert(description->getFeatureName() + " | " + description->getMetricName() + " | " +
                                    description->getType());
                if (description->getFeatureName() == valueFeature) {
                    values.insert(point->getValue());
                }
            }
        }
        if (throwOnData) {
            throw std::runtime_error("client fault in onData");
        }
    }
    // Whether a line containing the text arrived, at the level when one is given.
    bool logged(const std::string& text, int level = -1) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [lineLevel, line] : lines) {
            if (line.find(text) != std::string::npos && (level < 0 || lineLevel == level)) {
                return true;
            }
        }
        return false;
    }

    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    int bundles = 0;
    long points = 0;
    std::set<int> sentIds;
    std::set<int> describedIds;
    std::set<std::string> descriptions;
    std::string valueFeature = "HW-IGFX-PSTATE";
    std::set<double> values;
    bool throwOnLog = false;
    bool throwOnData = false;
};

class LibraryTest : public ::testing::Test {
  protected:
    // A continuous feature of the demo machine with a fixed cycle of values, and a second one.
    static constexpr const char* kValueFeature = "hw-igfx-pstate";
    static constexpr const char* kResidencyFeature = "hw-igfx-cstate";

    void SetUp() override {
        here = std::make_unique<ScopedWorkingDirectory>("pavrit-lib");
        ::setenv("PAVRIT_MACHINE", (sourceDir() + "/sim/machines/demo.json").c_str(), 1);
        ::setenv("PAVRIT_STATE_DIR", (here->path() + "/state").c_str(), 1);
        ::unsetenv("PAVRIT_BASE_DIR");
        ::unsetenv("PW_DO_DEBUG_OUTPUT");
        ASSERT_TRUE(pwr::os::reloadMachineModel()) << pwr::os::machineModelError();
        module = ::dlopen((binDir() + "/libPavrit.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << ::dlerror();
        auto get = reinterpret_cast<GetAPIHandleFn>(::dlsym(module, "getAPIHandle"));
        ASSERT_NE(get, nullptr);
        handle = get();
        ASSERT_NE(handle, nullptr);
    }

    // A client shuts the library down last.
    void TearDown() override {
        if (initialized) {
            // A case's own callback objects are gone by now.
            handle->setClientCallback(&callback);
            handle->shutdown();
        }
    }

    // Initialises with a working directory below the case's directory and sets the callback.
    void initialize() {
        ASSERT_EQ(handle->initialize("", "work", true), 0);
        initialized = true;
        ASSERT_EQ(handle->setClientCallback(&callback), 0);
    }

    // The result of an operation and what it printed on standard error.
    template <typename Operation>
    std::pair<long long, std::string> withStderr(Operation operation) {
        ::testing::internal::CaptureStderr();
        const long long result = operation();
        return {result, ::testing::internal::GetCapturedStderr()};
    }

    const FeatureInfo* feature(const char* name, bool continuousOnly = true) {
        const char* names[] = {name, nullptr};
        const FeatureInfo** records = nullptr;
        EXPECT_EQ(handle->getFeatureOptions(names, &records, continuousOnly), 0);
        return records != nullptr ? records[0] : nullptr;
    }
    const OutputformatInfo* format(const char* name, bool continuousOnly = false) {
        const char* names[] = {name, nullptr};
        const OutputformatInfo** records = nullptr;
        EXPECT_EQ(handle->getOutputFormatOptions(names, &records, continuousOnly), 0);
        return records != nullptr ? records[0] : nullptr;
    }

    // Configures a collection of the features into the format; continuous when asked.
    long long configure(const std::vector<const char*>& featureNames, const char* formatName, bool continuous,
                        uint64_t seconds, uint64_t samplingMs = 100, uint64_t callbackMs = 500) {
        featureList.clear();
        for (const char* name : featureNames) {
            const FeatureInfo* record = feature(name, continuous);
            EXPECT_NE(record, nullptr) << name;
            featureList.push_back(record);
        }
        featureList.push_back(nullptr);
        formatList = {format(formatName, continuous), nullptr};
        EXPECT_NE(formatList[0], nullptr) << formatName;
        info = info != nullptr ? info : handle->createCollectionInfo();
        info->setFeatures(featureList.data());
        info->setOutputFormats(formatList.data());
        info->setCollectionTime(seconds);
        info->setSamplingInterval(samplingMs);
        info->setCallbackInterval(callbackMs);
        info->setContinuous(continuous);
        return handle->configureCollection(info);
    }

    // A continuous collection of the value feature for the time, to the end.
    void collectContinuously(uint64_t seconds) {
        ASSERT_EQ(configure({kValueFeature}, "lib", true, seconds), 0);
        ASSERT_EQ(handle->startCollection(), 0);
        std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::milliseconds(700));
        ASSERT_EQ(handle->getCollectionState(), 2);
        ASSERT_EQ(handle->stopCollection(), 0);
        ASSERT_EQ(handle->resetCollection(), 0);
    }

    std::unique_ptr<ScopedWorkingDirectory> here;
    void* module = nullptr;
    APIHandle* handle = nullptr;
    bool initialized = false;  // shut down when the case ends
    RecordingCallback callback;
    CollectionInfo* info = nullptr;
    std::vector<const Info*> featureList;
    std::vector<const Info*> formatList;
};

}  // namespace pwr::test
