// The metric manager: which features this platform can collect, as the help lists them,
// and the parameters given for features on the command line.
#include "controller/metric_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/config/config_test_support.h"
#include "config/pv_config_file_parser.h"
#include "framework/plugin_capability.h"
#include "support/test_support.h"

namespace {

using pwr::MetricPluginCapability;

// ZETA has the prefixes FOO and PLG with counters, and BAR with constants only; the
// configuration offers the features foo-states (group soc) and bar-limits.
constexpr const char* kConfiguration = R"(ALL_FOO_CAPABILITY_COMMAND-LINE_VALUE=foo-states
ALL_FOO_CAPABILITY_HELP-STRING_VALUE=Foo residencies
ALL_FOO_CAPABILITY_GROUP_VALUE=soc
ALL_BAR_CAPABILITY_COMMAND-LINE_VALUE=bar-limits
ALL_BAR_CAPABILITY_HELP-STRING_VALUE=Bar limits
ZETA_MODEL_FMS_CONSTANT_VALUE=200.17
ZETA_FOO_RESIDENCY_MSG_READ-WHEN=BEGIN,END
ZETA_FOO_RESIDENCY_COUNTER_INDEX=3
ZETA_PLG_STATE_MSG_READ-WHEN=POLL
ZETA_PLG_STATE_COUNTER_INDEX=4
ZETA_BAR_LIMITS_CONSTANT_MAX=100
)";

// Lets a test add a capability in one call and adjust it through the returned pointer, so setters
// such as setHidden() run when the capability is already in the plug-in.
class FeaturePlugin : public pwr::test::TestMetricPlugin {
  public:
    explicit FeaturePlugin(const std::string& uuid) : TestMetricPlugin(uuid) {}
    MetricPluginCapability* with(const std::string& name, const std::string& prefix,
                                 const std::string& description = "") {
        // An empty description becomes the name plus " help", so plg-state gets "plg-state help",
        // the same text the second plug-in passes for its entry of that name.
        auto* capability =
            new MetricPluginCapability(name, description.empty() ? name + " help" : description, prefix, 0);
        add(capability);
        return capability;
    }
};

class MetricManagerTest : public ::testing::Test {
  protected:
    MetricManagerTest()
        : m_generic(new FeaturePlugin("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4f01")),
          m_plugin("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4f02"),
          m_showing("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4f03") {
        const std::string path = pwr::test::makeTempDir("metric-manager") + "/config.txt";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before parse() reads it.
        std::ofstream(path) << kConfiguration;
        EXPECT_EQ(parser()->parse({path}, m_collectors.all(), m_collectors.system), 0);
        m_metadata.fms = {6, 0x8c, 1};

        // The PLG entries differ in one property each. The hidden and dependent ones still
        // resolve; the one whose requirement is false drops out, as does plg-missing, whose prefix
        // NOPE does not occur in the configuration.
        m_plugin.with("plg-state", "PLG");
        m_plugin.with("plg-hidden", "PLG")->setHidden();
        m_plugin.with("plg-dependent", "PLG")->setDependent();
        m_plugin.with("plg-missing", "NOPE");
        m_plugin.with("plg-unmet", "PLG")->addPluginRequirement(new pwr::test::FixedRequirement(false));
        m_plugin.with("bar-quiet", "BAR");  // only constants, and its plug-in offers no message
        // bar-shown has the same constants-only prefix as bar-quiet; the message its plug-in
        // offers is what makes it collectable.
        m_showing.messagesToOffer = 1;
        m_showing.with("bar-shown", "BAR");
        m_showing.with("plg-state", "FOO", "plg-state help");  // the same entry from another plug-in
        // No line here adds foo-states: it comes from the ALL_FOO entries of the configuration.
        // bar-limits is described there in the same way, but BAR has no counters, so the tests
        // expect it to stay out.
        m_manager.setGenericPlugin(m_generic);
        for (Plugin* plugin : std::initializer_list<Plugin*>{m_generic, &m_plugin, &m_showing}) {
            m_manager.registerPlugin(plugin);
        }
    }
    // The parser is reached through instance() rather than owned by the fixture, so it is
    // destroyed here to keep this configuration out of the next test.
    ~MetricManagerTest() override { parser()->destroy(); }

    static pwr::PVConfigFileParser* parser() { return pwr::PVConfigFileParser::instance(); }
    // Returns the resolved capabilities as name@prefix, which keeps apart two entries that share a
    // name, such as plg-state@FOO and plg-state@PLG. The return code of resolveFeature() is not
    // looked at here.
    std::vector<std::string> resolve(const std::string& feature) {
        MetricManager::CandidateSet candidates;
        m_manager.resolveFeature(candidates, parser(), m_metadata, "FMS=ZETA", feature);
        std::vector<std::string> names;
        for (const MetricPluginCapability* capability : candidates) {
            names.push_back(capability->getName() + "@" + capability->getConfigFilePrefix());
        }
        // Sorting makes the comparison independent of the iteration order of the candidate set.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first, so it is in place before the constructor body parses and registers, and is
    // torn down after the other members.
    pwr::test::ScopedEnvironment m_env;
    pwr::test::TestCollectors m_collectors;
    pwr::SystemMetadata m_metadata;
    FeaturePlugin* m_generic;  // owned by the manager
    FeaturePlugin m_plugin;
    FeaturePlugin m_showing;
    // Declared last, so it is destroyed first, while the two plug-ins registered by address still
    // exist.
    MetricManager m_manager;
};

TEST_F(MetricManagerTest, AFeatureIsOfferedWhenThePlatformCanCollectIt) {
    // An empty feature name asks for everything collectable, hidden and dependent entries
    // included.
    EXPECT_EQ(resolve(""), (std::vector<std::string>{"bar-shown@BAR", "foo-states@FOO", "plg-dependent@PLG",
                                                     "plg-hidden@PLG", "plg-state@FOO", "plg-state@PLG"}));
    // A group name resolves to its members: soc is the group of foo-states.
    EXPECT_EQ(resolve("soc"), (std::vector<std::string>{"foo-states@FOO"}));
    // Asking for a feature by name does not bypass the platform check.
    EXPECT_EQ(resolve("plg-missing"), std::vector<std::string>{});
    MetricManager::CandidateSet candidates;
    // A null parser counts as success with nothing found. The same set is passed to the next call,
    // so the one check for emptiness covers both.
    EXPECT_EQ(m_manager.resolveFeature(candidates, nullptr, m_metadata, "FMS=ZETA", ""), 0);
    // After this, parser() yields an instance that has parsed nothing, which must behave like the
    // null parser.
    parser()->destroy();
    EXPECT_EQ(m_manager.resolveFeature(candidates, parser(), m_metadata, "FMS=ZETA", ""), 0);
    EXPECT_TRUE(candidates.empty());
    EXPECT_EQ(m_env.errors().text(), "");
}

TEST_F(MetricManagerTest, TheHelpListsGroupsThenFeaturesInNameOrder) {
    std::ostringstream out;
    nlohmann::json help;
    m_manager.printUsage(out, parser(), m_metadata, "FMS=ZETA", false, &help);
    const std::string text = out.str();
    // rfind() with position 0 tests for a prefix: the group section must open the text.
    EXPECT_EQ(text.rfind("\n\tFeature Group:\n\t\tsoc", 0), 0u);
    const std::size_t features = text.find("\n\n\tIndividual Features: \n");
    // Fatal on failure, because the searches below start from this offset.
    ASSERT_NE(features, std::string::npos);
    std::vector<std::string> listed;
    for (const char* name :
         {"bar-shown", "foo-states", "plg-state", "plg-hidden", "plg-dependent", "bar-quiet"}) {
        // The two tabs tie the match to the start of an entry, so a name inside a description does
        // not count, and starting at the offset skips the group section.
        const std::size_t at = text.find("\t\t" + std::string(name), features);
        if (at != std::string::npos) {
            listed.push_back(name);
            EXPECT_EQ(text.find("\t\t" + std::string(name), at + 1), std::string::npos) << name << " twice";
        }
    }
    // The names are collected in the order of the loop, not of the text, so this checks presence;
    // the positions are compared separately below. plg-state appears once although two plug-ins
    // have it.
    EXPECT_EQ(listed, (std::vector<std::string>{"bar-shown", "foo-states", "plg-state"}));
    EXPECT_LT(text.find("bar-shown", features), text.find("foo-states", features));
    const nlohmann::json& options = help["Collection Options"]["--feature"]["options"];
    EXPECT_TRUE(options["feature groups"].contains("soc"));
    EXPECT_EQ(options["feature groups"]["soc"]["description"], "foo-states");
    EXPECT_TRUE(options["individual features"].contains("plg-state"));

    std::ostringstream hidden;
    // The flag brings in hidden features but not dependent ones, and the JSON output may be null.
    m_manager.printUsage(hidden, parser(), m_metadata, "FMS=ZETA", true, nullptr);
    EXPECT_NE(hidden.str().find("\t\tplg-hidden"), std::string::npos);
    EXPECT_EQ(hidden.str().find("plg-dependent"), std::string::npos);
}

TEST_F(MetricManagerTest, WithoutAConfigurationTheHelpHasNoFeature) {
    std::ostringstream out;
    m_manager.printUsage(out, nullptr, m_metadata, "", false, nullptr);
    // The features heading is printed even with nothing to list, while the group heading is left
    // out.
    EXPECT_EQ(out.str(), "\n\n\tIndividual Features: \n");
}

// A parameter given for a feature or group name reaches every plug-in with a capability
// of that name or group; a later switch overwrites an earlier one in a plug-in matching both.
TEST(MetricManagerParametersTest, ParametersReachThePluginsOfTheirSwitch) {
    MetricManager manager;
    FeaturePlugin cpu("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4f01"), gfx("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4f02"),
        other("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4f03");
    // The switch "cpu" is the group name here, not the capability name, so this plug-in is reached
    // through its group.
    cpu.with("cpu-c-state", "CPU")->addGroupName("cpu");
    gfx.with("gfx-state", "GFX")->addGroupName("sys");
    gfx.with("gfx-freq", "GFX");
    other.with("disk", "DISK");
    for (FeaturePlugin* plugin : {&cpu, &gfx, &other}) {
        manager.registerPlugin(plugin);
    }
    // The second plug-in matches twice: gfx-freq gives it "2" by name, then sys gives it "3"
    // through the group of gfx-state, and "3" remains. The third matches no switch and keeps an
    // empty string.
    manager.setCommandlineParams({{"cpu", "1"}, {"gfx-freq", "2"}, {"sys", "3"}});
    EXPECT_EQ(cpu.getCommandlineParams(), "1");
    EXPECT_EQ(gfx.getCommandlineParams(), "3");
    EXPECT_EQ(other.getCommandlineParams(), "");
}

}  // namespace
