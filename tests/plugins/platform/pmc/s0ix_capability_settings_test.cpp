// The requirements and settings every capability of the S0ix substate plug-ins and the
// platform LTR carries: whether the feature is offered with its METRIC-ENABLED value and with
// Enhanced Sign-in Security on, and whether the help's probe runs its set-up.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "plugins/platform/pmc/platform_ltr.h"
#include "plugins/platform/pmc/s0ix_substate_dbg.h"
#include "plugins/platform/pmc/s0ix_substate_req.h"
#include "plugins/platform/pmc/s0ix_substate_res.h"
#include "plugins/platform/pmc/s0ix_substate_sts.h"

namespace {

// The three verdicts the table uses; NOT_SUITABLE is the only one by which a row expects a
// capability to be refused.
constexpr pwr::PluginRequirementResult kRefused = pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE;
constexpr pwr::PluginRequirementResult kNone = pwr::PLUGIN_REQUIREMENT_NO_REQUIREMENTS;
constexpr pwr::PluginRequirementResult kMet = pwr::PLUGIN_REQUIREMENT_ALL_MET;

// One row holds for every capability of its plug-in. The last four fields are the expected answers
// of the four isCapabilitySuitableFor calls in the test, in the same order.
struct SettingsCase {
    const char* plugin;
    std::vector<std::string> features;  // the capabilities, in metric id order
    bool probed;                         // the help's probe runs the set-up (dynamic check on)
    pwr::PluginRequirementResult enabled;     // METRIC-ENABLED=TRUE
    pwr::PluginRequirementResult disabled;    // METRIC-ENABLED=FALSE
    pwr::PluginRequirementResult unset;       // no METRIC-ENABLED key
    pwr::PluginRequirementResult secureLogon;  // METRIC-ENABLED=TRUE, Enhanced Sign-in Security on
};

// A name that matches none of the four comparisons gives PlatformLTR, so a new plug-in needs its
// own branch here as well as its row in the table.
std::unique_ptr<Plugin> makeSettingsPlugin(const std::string& name) {
    if (name == "S0ixSubstateReq") {
        return std::make_unique<S0ixSubstateReq>();
    }
    if (name == "S0ixSubstateRes") {
        return std::make_unique<S0ixSubstateRes>();
    }
    if (name == "S0ixSubstateSts") {
        return std::make_unique<S0ixSubstateSts>();
    }
    if (name == "S0ixSubstateDbg") {
        return std::make_unique<S0ixSubstateDbg>();
    }
    return std::make_unique<PlatformLTR>();
}

TEST(S0ixCapabilitySettingsTest, EachCapabilityCarriesItsPluginsRequirementsAndSettings) {
    // The rows differ where it matters: Req and Dbg are refused with Enhanced Sign-in Security on,
    // Res and Sts are not, and Dbg alone of these four does without METRIC-ENABLED=TRUE.
    const SettingsCase cases[] = {
        {"S0ixSubstateReq", {"s0ix-subs-req", "soc-s0ix-subs-req", "ioe-s0ix-subs-req"}, false, kMet, kRefused,
         kRefused, kRefused},
        {"S0ixSubstateRes", {"s0ix-subs-res", "soc-s0ix-subs-res", "ioe-s0ix-subs-res"}, false, kMet, kRefused,
         kRefused, kMet},
        {"S0ixSubstateSts", {"s0ix-subs-status", "soc-s0ix-subs-status", "ioe-s0ix-subs-status", "ext-s0ix-subs-status"}, true, kMet,
         kRefused, kRefused, kMet},
        {"S0ixSubstateDbg", {"s0ix-subs-dbg", "soc-s0ix-subs-dbg", "ioe-s0ix-subs-dbg"}, false, kMet, kMet, kMet,
         kRefused},
        {"PlatformLTR", {}, true, kNone, kNone, kNone, kNone},
    };
    for (const SettingsCase& c : cases) {
        const std::unique_ptr<Plugin> plugin = makeSettingsPlugin(c.plugin);
        std::vector<pwr::PluginCapability*> capabilities;
        plugin->getAllCapabilities(capabilities);
        // With an empty list the loop below would check nothing and the row would pass.
        ASSERT_FALSE(capabilities.empty()) << c.plugin;
        // The PlatformLTR row lists no names, so its capabilities are checked for their settings
        // only, whatever their number.
        if (!c.features.empty()) {
            // This must end the test on a mismatch, because the loop indexes features with the
            // capability's position.
            ASSERT_EQ(capabilities.size(), c.features.size()) << c.plugin;
        }
        for (std::size_t i = 0; i < capabilities.size(); ++i) {
            auto* capability = dynamic_cast<pwr::MetricPluginCapability*>(capabilities[i]);
            ASSERT_NE(capability, nullptr) << c.plugin;
            const std::string name = capability->getName();
            if (!c.features.empty()) {
                EXPECT_EQ(name, c.features[i]) << c.plugin;
            }
            EXPECT_EQ(capability->shouldCheckBeforeDisplaying(), c.probed) << name;
            // A fresh record for each capability keeps the vtioEnabled set further down from
            // reaching the next one's first three calls.
            pwr::SystemMetadata system;
            EXPECT_EQ(capability->isCapabilitySuitableFor(system, {{"X_ON_METRIC-ENABLED", "TRUE"}}), c.enabled)
                << name;
            EXPECT_EQ(capability->isCapabilitySuitableFor(system, {{"X_ON_METRIC-ENABLED", "FALSE"}}), c.disabled)
                << name;
            EXPECT_EQ(capability->isCapabilitySuitableFor(system, {}), c.unset) << name;
            // METRIC-ENABLED stays TRUE here, so a result that differs from the first call's comes
            // from this flag alone.
            system.vtioEnabled = 1;
            EXPECT_EQ(capability->isCapabilitySuitableFor(system, {{"X_ON_METRIC-ENABLED", "TRUE"}}), c.secureLogon)
                << name;
        }
    }
}

}  // namespace
