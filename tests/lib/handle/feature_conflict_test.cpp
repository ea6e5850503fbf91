// Features that cannot be collected together are refused by the library as by the command line:
// a host's collection, timed or continuous, of the package C-state debug counters beside the
// thermal and voltage regulator telemetry collects the first and refuses the two others, each
// with the conflict as its reason.
#include <chrono>
#include <string>
#include <thread>

#include "lib/handle/library_fixture.h"

namespace pwr::test {
namespace {

constexpr const char* kConflict =
    "Unable to collect vr-pwr-state, edram-state, comp-max-temp, or cpu-pkgc-dbg together due to HW limitation.";

TEST_F(LibraryTest, FeaturesThatCannotRunTogetherAreRefusedAsOnTheCommandLine) {
    initialize();
    struct Run {
        const char* format;
        bool continuous;
    };
    for (const Run& run : {Run{"sum", false}, Run{"lib", true}}) {
        SCOPED_TRACE(run.continuous ? "continuous" : "timed");
        RecordingCallback said;
        ASSERT_EQ(handle->setClientCallback(&said), 0);
        ASSERT_EQ(configure({"cpu-pkgc-dbg", "comp-max-temp", "vr-pwr-state"}, run.format, run.continuous, 2), 0);
        ASSERT_EQ(handle->startCollection(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2700));
        handle->stopCollection();
        std::string log;
        for (const auto& [level, line] : said.lines) {
            log += line;
        }
        EXPECT_TRUE(said.logged(kConflict)) << log;
        for (const char* refused : {"comp-max-temp", "vr-pwr-state"}) {
            EXPECT_TRUE(said.logged("Cannot collect feature: " + std::string(refused) + ": " + kConflict)) << log;
        }
        EXPECT_FALSE(said.logged("Cannot collect feature: cpu-pkgc-dbg")) << log;
        ASSERT_EQ(handle->resetCollection(), 0);
        ASSERT_EQ(handle->setClientCallback(&callback), 0);
    }
}

}  // namespace
}  // namespace pwr::test
