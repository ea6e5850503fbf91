// Whole-program runs on the demo machine that cannot give the user everything asked for: each
// says why at the default verbosity, once, and leaves the machine as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

class RefusalReasonsDemoTest : public pwr::test::DemoMachineTest {
  protected:
    std::string console() const { return file("run.out") + file("run.err"); }
};

std::size_t refusalReasonsOccurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST_F(RefusalReasonsDemoTest, EachRunSaysWhyOnceAtTheDefaultVerbosity) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* folderInTheWay;  // made before the run where a file is to be written
        int status;
        const char* said;       // once on the console
        const char* notSaid;    // nowhere on the console
        bool traceDriverInstalled;
    };
    const Case cases[] = {
        {"enable-pvtrace with another feature", "-f enable-pvtrace -f pkg-pwr -t 1 -o out/run", nullptr, 255,
         "ERROR: enable-pvtrace cannot be used with other features (pkg-pwr) since pvtrace registration requires "
         "system reboot; nothing was collected and the pvtrace driver was not installed.\n",
         "Unknown feature name", false},
        // Alone, it installs the trace driver, which is what it is for.
        {"enable-pvtrace alone", "-f enable-pvtrace -t 1 -o out/run", nullptr, 255,
         "WARNING: pvtrace option cannot be used with collection option since pvtrace registration requires "
         "system reboot.\n",
         "Unknown feature name", true},
        // A dry run lists what would be read and installs nothing.
        {"a dry run of connected-standby", "--dry-run -f connected-standby -t 1 -o out/run", nullptr, 0,
         "TRACEPOINT: \"CS-IR-SEPARATE\" => ", "Unknown feature name", false},
        {"two PMC IP features that share the hardware", "-f pmc-ip-d3-res -f pmc-ip-d3-occ -t 1 -o out/run",
         nullptr, -1,
         "ERROR: Only one of the following metrics can be collected at a time due to hardware limitations: "
         "pmc-ip-d3-res, pmc-ip-d3-occ.\n",
         "pmc-ip-pg-res", false},
        {"tcss-ip without value", "-f pkg-pwr --option tcss-ip -t 1 -o out/run", nullptr, 0,
         "ERROR: IP list is missing for --option tcss-ip.\n", "Unknown feature name", false},
        {"an analysis file that cannot be written", "-f os-cpu-cstate -t 1 -o out/run",
         "out/run_WakeupAnalysis.csv", 0,
         "ERROR: cannot write out/run_WakeupAnalysis.csv: Is a directory; the Wakeup Analysis report is not "
         "written\n",
         "Unknown feature name", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir + "/state");
        std::filesystem::remove_all(m_dir + "/out");
        if (c.folderInTheWay != nullptr) {
            std::filesystem::create_directories(m_dir + "/" + c.folderInTheWay);
        }
        const int status = pavrit(c.arguments);
        if (c.status != -1) {
            EXPECT_EQ(status, c.status) << console();
        }
        const std::string printed = console();
        EXPECT_EQ(refusalReasonsOccurrences(printed, c.said), 1u) << printed;
        EXPECT_EQ(printed.find(c.notSaid), std::string::npos) << printed;
        EXPECT_EQ(file("state/services.json").find("pvtracedrv") != std::string::npos, c.traceDriverInstalled)
            << file("state/services.json");
    }
}

}  // namespace
