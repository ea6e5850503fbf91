/*
 * Checks how a capability decides whether it suits a system from the requirements attached to it,
 * and how each requirement reads the system metadata. Stub requirements with fixed answers share a
 * counter, which shows where a capability or a group stops asking, and a stub driver supplies a
 * packed version. Several tests compare the exact log text and the queued messages. Notices are
 * remembered across environments, so the tests that expect them reset that memory between runs.
 * The remaining tests cover selection by name, FMS ranges, attribute bits and read triggers.
 */
#include "framework/plugin_capability.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/plugin_requirement.h"
#include "framework/system_metadata.h"
#include "support/test_support.h"

namespace {

using pwr::FMS;
using pwr::PluginRequirement;
using pwr::SystemMetadata;
using pwr::test::ScopedEnvironment;

// A requirement with a chosen answer that counts how often it is asked.
class CountingRequirement : public PluginRequirement {
  public:
    // The counter is held by reference and shared by all the requirements of a case, so it must
    // outlive them; the tests declare it before the capability or group.
    CountingRequirement(bool holds, int& asked)
        : PluginRequirement("COUNTING", false), m_holds(holds), m_asked(asked) {}

  protected:
    // Counting works in a const method because m_asked is a reference: the int it refers to is not
    // const.
    bool isPluginRequirementSatisfied_i(const SystemMetadata&, const pwr::OptionPairs&) const override {
        ++m_asked;
        return m_holds;
    }

  private:
    bool m_holds;
    int& m_asked;
};

// The version is the one answer that matters here; the ioctl and clock calls return fixed values
// to complete the interface.
class DriverStub : public DriverInterface {
  public:
    explicit DriverStub(uint64_t version) : m_version(version) {}
    int sendIoctl(uint32_t, const void*, uint32_t, void*, uint32_t) override { return 0; }
    uint64_t getDriverVersion() override { return m_version; }
    bool getClockUuid(std::string&) override { return false; }

  private:
    uint64_t m_version;
};

// Puts the major number from bit 32 up, the minor in bits 16 to 31 and the revision in the low 16
// bits, so 2.5.1 is 0x200050001. Plain integer comparison then orders versions, provided minor and
// revision stay below 65536; a larger one would spill into its neighbour.
uint64_t packedDriverVersion(uint64_t major, uint64_t minor, uint64_t revision) {
    return (major << 32) | (minor << 16) | revision;
}

// Starts from default metadata, so a case differs from the default system just in what its
// function sets.
SystemMetadata systemWith(const std::function<void(SystemMetadata&)>& set) {
    SystemMetadata system;
    set(system);
    return system;
}

TEST(PluginCapabilityTest, TheResultCountsRequirementsAndStopsAtTheFirstFailure) {
    struct Case {
        std::vector<bool> holds;
        pwr::PluginRequirementResult expected;
        int asked;
    } cases[] = {
        {{}, pwr::PLUGIN_REQUIREMENT_NO_REQUIREMENTS, 0},
        {{true, true}, pwr::PLUGIN_REQUIREMENT_ALL_MET, 2},
        {{false, true}, pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE, 1},
        {{true, false}, pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE, 2},
    };
    // With {false, true} the first answer settles the result and the second requirement is not
    // asked, hence a count of 1. An empty list has its own result, distinct from all requirements
    // being met.
    for (const Case& c : cases) {
        int asked = 0;
        pwr::PluginCapability capability("cpu-c-state", "C-states", true);
        for (bool holds : c.holds) {
            // The requirement is handed over and not deleted here, unlike the standalone ones
            // below, which a unique_ptr holds.
            capability.addPluginRequirement(new CountingRequirement(holds, asked));
        }
        EXPECT_EQ(capability.isCapabilitySuitableFor(SystemMetadata(), {}), c.expected);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(PluginCapabilityTest, EvaluationLogsEachStepAtDebug) {
    ScopedEnvironment scope(PW_LOG_LEVEL_DEBUG);
    int asked = 0;
    pwr::PluginCapability capability("cpu-c-state", "C-states", true);
    capability.addPluginRequirement(new CountingRequirement(true, asked));
    capability.isCapabilitySuitableFor(SystemMetadata(), {});
    // The text is matched exactly, including the two spaces after "for". The result is logged as
    // its number, so renumbering the result enum would change the last line.
    EXPECT_EQ(scope.debug().text(),
              "DEBUG: Requirement met: 1\n"
              "DEBUG: set PASSED for  cpu-c-state, C-states\n"
              "DEBUG: C-states has result = 2\n");
}

TEST(PluginCapabilityTest, AContinuousRunOffersOnlyCapabilitiesThatSupportIt) {
    // A nonzero quantum is what makes the run continuous for these checks.
    const SystemMetadata continuous = systemWith([](SystemMetadata& s) { s.continuousQuantum = 5000; });
    pwr::WriterPluginCapability writer({0}, "csv", "CSV", ".csv", false);
    pwr::MetricPluginCapability metric("cpu-c-state", "C-states", "CPU-C-STATE", 1);
    // The writer has no requirements, so the continuous run alone rejects it; the same object on
    // default metadata gives the no-requirements result.
    EXPECT_EQ(writer.isCapabilitySuitableFor(continuous, {}), pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE);
    EXPECT_EQ(writer.isCapabilitySuitableFor(SystemMetadata(), {}), pwr::PLUGIN_REQUIREMENT_NO_REQUIREMENTS);
    EXPECT_EQ(metric.isCapabilitySuitableFor(continuous, {}), pwr::PLUGIN_REQUIREMENT_NO_REQUIREMENTS);
    pwr::ResultFilePluginCapability resultFile("pv2", 2, 0, 0);
    EXPECT_FALSE(resultFile.doesSupportContinuousCollection());
    // The major number 2 lands from bit 16 up: 2 << 16 is 0x020000.
    EXPECT_EQ(resultFile.getVersion(), 0x020000u);
}

TEST(PluginCapabilityTest, ACapabilityIsSelectedByItsNameOrAnyGroup) {
    pwr::MetricPluginCapability capability("display-state", "Display", "DISPLAY-STATE", 4, "display");
    capability.addGroupName("sys");
    // The constructor already put the capability in this group, so adding it again must not create
    // a second entry; the final count is 2, "display" and "sys".
    capability.addGroupName("display");
    EXPECT_TRUE(capability == "display-state");
    // The == operator looks at the name alone, while equals also accepts a group name. Both
    // compare case, so the title "Display" selects nothing.
    EXPECT_FALSE(capability == "display");
    for (const char* name : {"display-state", "display", "sys"}) {
        EXPECT_TRUE(capability.equals(name)) << name;
    }
    EXPECT_FALSE(capability.equals("Display"));
    EXPECT_EQ(capability.getGroupNames().size(), 2u);
}

// Each kind of requirement, on the system value it tests.
TEST(PluginRequirementTest, EachKindTestsItsSystemValue) {
    // Each case builds its own requirement and sets one system value. The PCH rows show a
    // substring match: "QRCX" contains "QRC", so the negated requirement fails, and an empty name
    // matches even an empty platform name.
    struct Case {
        const char* what;
        std::function<PluginRequirement*()> make;
        std::function<void(SystemMetadata&)> system;
        bool expected;
    } cases[] = {
        {"PCH QRC negated, other generation", [] { return new pwr::PCHPluginRequirement("QRC", true); },
         [](SystemMetadata& s) { s.platformName = "PCH=QRA,CPU=ZETA"; }, true},
        {"PCH QRC negated, inside a longer name", [] { return new pwr::PCHPluginRequirement("QRC", true); },
         [](SystemMetadata& s) { s.platformName = "PCH=QRCX"; }, false},
        {"PCH empty name", [] { return new pwr::PCHPluginRequirement("", false); },
         [](SystemMetadata& s) { s.platformName = ""; }, true},
        {"FMS stepping 0, system stepping 3",
         [] {
             // A required stepping of 0 accepts every stepping, here 3.
             return new pwr::FMSPluginRequirement(FMS{6, 0x8C, 0}, false);
         },
         [](SystemMetadata& s) {
             s.fms = FMS{6, 0x8C, 3};
         },
         true},
        {"FMS stepping 1, system stepping 2",
         [] {
             return new pwr::FMSPluginRequirement(FMS{6, 0x8C, 1}, false);
         },
         [](SystemMetadata& s) {
             s.fms = FMS{6, 0x8C, 2};
         },
         false},
        {"FMS stepping 1, system stepping 0",
         [] {
             // The wildcard works from the system's side too: stepping 0 there satisfies a
             // required 1, whereas 2 above does not.
             return new pwr::FMSPluginRequirement(FMS{6, 0x8C, 1}, false);
         },
         [](SystemMetadata& s) {
             s.fms = FMS{6, 0x8C, 0};
         },
         true},
        {"FMS other model",
         [] {
             // Stepping 0 does not loosen the model, so 0x8D fails against 0x8C.
             return new pwr::FMSPluginRequirement(FMS{6, 0x8C, 0}, false);
         },
         [](SystemMetadata& s) {
             s.fms = FMS{6, 0x8D, 0};
         },
         false},
        {"SCU equal", [] { return new pwr::SCUPluginRequirement(0x30, false); },
         [](SystemMetadata& s) { s.scuVersion = 0x30; }, true},
        {"SCU negated", [] { return new pwr::SCUPluginRequirement(0x30, true); },
         [](SystemMetadata& s) { s.scuVersion = 0x30; }, false},
        {"OS exact", [] { return new pwr::OSNamePluginRequirement("Windows 11", false); },
         [](SystemMetadata& s) { s.osName = "Windows 11"; }, true},
        {"OS longer name", [] { return new pwr::OSNamePluginRequirement("Windows 11", false); },
         [](SystemMetadata& s) { s.osName = "Windows 11 Pro"; }, false},
        {"IGFX present", [] { return new pwr::IGFXPresentPluginRequirement(); },
         [](SystemMetadata& s) { s.iGfxDeviceID = 0x9A49; }, true},
        {"VTIO off", [] { return new pwr::VTIODisablePluginRequirement("psr"); },
         [](SystemMetadata& s) { s.vtioEnabled = 0; }, true},
    };
    for (const Case& c : cases) {
        // No capability takes this requirement over, so the test must free it.
        std::unique_ptr<PluginRequirement> requirement(c.make());
        EXPECT_EQ(requirement->isPluginRequirementSatisfied(systemWith(c.system), {}), c.expected) << c.what;
    }
}

TEST(PluginRequirementTest, AGroupStopsAtTheFirstMemberThatDecides) {
    // Mode true needs every member and stops at the first false; mode false needs one and stops at
    // the first true. So {true, false, true} asks two members in mode true, and {false, true,
    // false} asks two in mode false. An empty group is satisfied in both modes.
    struct Case {
        bool mode;
        std::vector<bool> members;
        bool expected;
        int asked;
    } cases[] = {
        {true, {true, false, true}, false, 2},
        {false, {false, true, false}, true, 2},
        {true, {}, true, 0},
        {false, {}, true, 0},
        {true, {true, true}, true, 2},
        {false, {false, false}, false, 2},
    };
    for (const Case& c : cases) {
        int asked = 0;
        pwr::PluginRequirementGroup group(c.mode);
        for (bool holds : c.members) {
            EXPECT_TRUE(group.addPluginRequirement(new CountingRequirement(holds, asked)));
        }
        EXPECT_EQ(group.isPluginRequirementSatisfied(SystemMetadata(), {}), c.expected) << c.mode;
        EXPECT_EQ(asked, c.asked) << c.mode;
    }
}

TEST(PluginRequirementTest, ANegativeRequirementLogsTheInvertedResult) {
    ScopedEnvironment scope(PW_LOG_LEVEL_DEBUG);
    // The default system's SCU version is not 1, so the plain test fails and negation turns it
    // into success. The logged 1 is the value after the inversion.
    pwr::SCUPluginRequirement requirement(1, true);
    EXPECT_TRUE(requirement.isPluginRequirementSatisfied(SystemMetadata(), {}));
    EXPECT_EQ(scope.debug().text(), "DEBUG: Negative Requirement met: 1\n");
}

// The notices of disabled features are printed and queued once per run.
class RequirementNoticeTest : public ::testing::Test {
  protected:
    // Resetting before and after keeps notices given by other tests from silencing these, and
    // these from silencing later ones.
    void SetUp() override { PluginRequirement::resetProcessNotices(); }
    void TearDown() override { PluginRequirement::resetProcessNotices(); }
};

TEST_F(RequirementNoticeTest, EnhancedSignInSecurityDisablesEachFeatureWithOneNoticePerRun) {
    const SystemMetadata system = systemWith([](SystemMetadata& s) { s.vtioEnabled = 1; });
    const std::string notice = "NOTE: psr has been disabled due to Enhanced Sign-in Security being enabled.";
    for (int run = 0; run < 2; ++run) {
        ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);  // printed whatever the verbosity
        pwr::MetricPluginCapability first("psr", "Panel self refresh", "PSR", 1);
        pwr::MetricPluginCapability second("psr-residency", "PSR residency", "PSR", 2);
        // Both capabilities name the same feature, "psr", so two rejections must yield a single
        // notice.
        first.addPluginRequirement(new pwr::VTIODisablePluginRequirement("psr"));
        second.addPluginRequirement(new pwr::VTIODisablePluginRequirement("psr"));
        EXPECT_EQ(first.isCapabilitySuitableFor(system, {}), pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE);
        EXPECT_EQ(second.isCapabilitySuitableFor(system, {}), pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE);
        EXPECT_EQ(scope.debug().text(), notice + "\n") << run;
        // The queued message has no newline, unlike the printed one. The environment is new in
        // each round, so one entry is expected both times.
        EXPECT_EQ(scope.env().getQueuedMessages(), std::deque<std::string>{notice}) << run;
        PluginRequirement::resetProcessNotices();  // as the next run starts
    }
}

TEST_F(RequirementNoticeTest, AMissingIntegratedGraphicsDeviceIsNoticedOncePerRun) {
    ScopedEnvironment scope;
    const std::string notice =
        "An integrated graphics device is not detected. Integrated graphics related metrics are disabled.";
    pwr::IGFXPresentPluginRequirement requirement;
    EXPECT_FALSE(requirement.isPluginRequirementSatisfied(SystemMetadata(), {}));
    EXPECT_FALSE(requirement.isPluginRequirementSatisfied(SystemMetadata(), {}));
    EXPECT_EQ(scope.debug().text(), notice + "\n");
    EXPECT_EQ(scope.env().getQueuedMessages().size(), 1u);
    // Forgets that the notice was given but leaves the queue alone, so the next failure brings the
    // queue from 1 to 2.
    PluginRequirement::resetProcessNotices();
    requirement.isPluginRequirementSatisfied(SystemMetadata(), {});
    EXPECT_EQ(scope.env().getQueuedMessages().size(), 2u);
}

TEST(PluginRequirementTest, TheDriverMustReportAtLeastTheMinimumVersion) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    const uint64_t minimum = packedDriverVersion(2, 5, 1);
    // The revision 9 exceeds the minimum's 1, but the lower minor number decides, so 2.4.9 is too
    // old.
    DriverStub older(packedDriverVersion(2, 4, 9));
    DriverStub exact(minimum);
    EXPECT_FALSE(pwr::DriverRequirement(minimum, &older).isPluginRequirementSatisfied(SystemMetadata(), {}));
    EXPECT_EQ(scope.debug().text(),
              "WARNING: Driver version 2.4.9 found, minimum driver required is 2.5.1\n");
    EXPECT_TRUE(pwr::DriverRequirement(minimum, &exact).isPluginRequirementSatisfied(SystemMetadata(), {}));
    // Without a driver there is no version to compare, and the requirement fails.
    EXPECT_FALSE(pwr::DriverRequirement(minimum, nullptr).isPluginRequirementSatisfied(SystemMetadata(), {}));

    // At this verbosity an INFO line would not appear by itself; the tag lets it through. The
    // buffer is cleared next because it still holds the earlier warning.
    scope.env().setVerbosity(PW_LOG_LEVEL_ERROR);
    scope.env().addCondLogTagForDebugLogging("DRIVERREQ");
    scope.debug().clear();
    pwr::DriverRequirement(minimum, &exact).isPluginRequirementSatisfied(SystemMetadata(), {});
    // The version is logged as the packed integer, not in dotted form: 2.5.1 reads 8590262273.
    EXPECT_EQ(scope.debug().text(),
              "INFO: DriverRequirement requirement has driver version = " + std::to_string(minimum) + "\n");
}

TEST(MetricPluginCapabilityTest, AnAllZeroFMSIncludesEveryProcessor) {
    pwr::MetricPluginCapability any("cpu-c-state", "C-states", "CPU-C-STATE", 1);
    // A single FMS serves as both ends of the range, so the models on either side, 0x99 and 0x9B,
    // are refused while stepping 0 admits any stepping of 0x9A.
    pwr::MetricPluginCapability one("gfx", "Graphics", "GFX", 2, FMS{6, 0x9A, 0});
    for (const FMS& fms : {FMS{6, 0x9A, 3}, FMS{6, 0x8C, 1}, FMS{25, 1, 0}}) {
        EXPECT_TRUE(any.doesRangeInclude(fms));
    }
    EXPECT_TRUE(one.doesRangeInclude(FMS{6, 0x9A, 3}));
    EXPECT_FALSE(one.doesRangeInclude(FMS{6, 0x9B, 0}));
    EXPECT_FALSE(one.doesRangeInclude(FMS{6, 0x99, 0}));
    EXPECT_EQ(one.getFMSRange().second.model, 0x9A);
}

TEST(MetricPluginCapabilityTest, ARangeIncludesByValueAndByTheSteppingWildcard) {
    pwr::MetricPluginCapability capability("c", "C", "C", 1);
    capability.setFMSRange(FMS{6, 0x8C, 1}, FMS{6, 0x8D, 3});
    struct Case {
        FMS fms;
        bool included;
    } cases[] = {{{6, 0x8C, 5}, true}, {{6, 0x8D, 0}, true},  {{6, 0x8D, 4}, false},
                 {{6, 0x8C, 1}, true}, {{6, 0x8B, 9}, false}, {{7, 0x8C, 2}, false}};
    // Family, model and stepping are compared in that order, not each against its own bounds: 0x8C
    // stepping 5 is included although 5 exceeds the upper stepping 3, because its model is below
    // 0x8D. Stepping 4 of 0x8D is past the end, and family 7 is above the range whatever its
    // model.
    for (const Case& c : cases) {
        EXPECT_EQ(capability.doesRangeInclude(c.fms), c.included)
            << int(c.fms.model) << "." << int(c.fms.stepping);
    }
}

TEST(MetricPluginCapabilityTest, SubclassAttributeBitsAreEightToSixtyThree) {
    // The using declarations make the inherited attribute methods callable from the test.
    struct Probe : pwr::MetricPluginCapability {
        Probe() : MetricPluginCapability("c", "C", "C", 1) {}
        using PluginCapability::getAttributes_i;
        using PluginCapability::setAttribute_i;
    } capability;
    // Taken first so that the checks hold whatever bits the constructor sets.
    const uint64_t before = capability.getAttributes_i();
    // 7 and 64 lie just outside the accepted bits; a refused call must leave the attributes
    // unchanged.
    EXPECT_FALSE(capability.setAttribute_i(7));
    EXPECT_FALSE(capability.setAttribute_i(64));
    EXPECT_EQ(capability.getAttributes_i(), before);
    EXPECT_TRUE(capability.setAttribute_i(63));
    // The one must be 64 bits wide, since shifting a plain int by 63 is undefined.
    EXPECT_EQ(capability.getAttributes_i(), before | (uint64_t{1} << 63));

    capability.setDependent();
    capability.disableDynamicCheck();
    EXPECT_TRUE(capability.isDependent());
    // Setting the other flags must not turn this one on.
    EXPECT_FALSE(capability.isNoCollect());
    EXPECT_FALSE(capability.shouldCheckBeforeDisplaying());
    capability.setHidden();
    EXPECT_TRUE(capability.isHidden());
    EXPECT_TRUE(capability.doesSupportContinuousCollection());
}

TEST(MetricPluginCapabilityTest, TheReadTriggerInterfaceWarnsThatItIsDeprecated) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    pwr::MetricPluginCapability capability("c", "C", "C", 1);
    capability.addReadTrigger(POLL).addReadTrigger(END);
    // Reading the triggers warns as well, so two additions and this call give the three lines
    // expected below; the log must be compared after it.
    EXPECT_EQ(capability.getReadTriggers(), uint32_t{POLL | END});
    EXPECT_EQ(scope.debug().text(),
              "WARNING: DEPRECATED API!\nWARNING: DEPRECATED API!\nWARNING: DEPRECATED API!\n");
}

}  // namespace
