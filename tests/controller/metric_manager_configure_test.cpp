// Feature configuration: which capabilities a collection configures, the telemetry
// counter places, the dry run, the FINI messages and their finalisation, and the
// capabilities that the configuration files give the generic plug-in.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "common/config/config_test_support.h"
#include "config/input_msg.h"
#include "config/pv_config_file_parser.h"
#include "controller/metric_manager.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "support/test_support.h"

namespace {

using pwr::test::TestMetricPlugin;

// ZETA: foo-states and bar-power (group soc), the hidden hibernation, and features whose
// messages read telemetry counters: tele-over (29 distinct PUNIT IDs), tele-full (28),
// tele-overlap (3 of tele-full's), tele-small (two IDs and one of them again), tele-pmc
// (29 distinct PMC IDs), lower-pmc (the unit written "pmc") and tele-undo (29 PUNIT IDs and
// a FINI message).
std::string configuration(const std::string& fooHelp = "Foo residencies") {
    std::string text =
        "ALL_FOO_CAPABILITY_COMMAND-LINE_VALUE=foo-states\n"
        "ALL_FOO_CAPABILITY_HELP-STRING_VALUE=" +
        fooHelp +
        "\n"
        "ALL_FOO_CAPABILITY_GROUP_VALUE=soc\n"
        "ALL_BAR_CAPABILITY_COMMAND-LINE_VALUE=bar-power\n"
        "ALL_BAR_CAPABILITY_GROUP_VALUE=soc\n"
        "ALL_HIB_CAPABILITY_COMMAND-LINE_VALUE=hibernation\n"
        "ALL_HIB_CAPABILITY_HIDDEN_VALUE=TRUE\n"
        "ZETA_MODEL_FMS_CONSTANT_VALUE=200.17\n"
        "ZETA_FOO_RESIDENCY_MSG_READ-WHEN=BEGIN,END\n"
        "ZETA_FOO_RESIDENCY_COUNTER_INDEX=3\n"
        "ZETA_FOO_LEVEL_MSG_READ-WHEN=POLL\n"
        "ZETA_FOO_LEVEL_COUNTER_INDEX=4\n"
        "ZETA_FOO_FAIL_MSG_READ-WHEN=FINI\n"
        "ZETA_FOO_FAIL_CONSTANT_LOST=1\n"
        "ZETA_FOO_GOOD_MSG_READ-WHEN=FINI\n"
        "ZETA_FOO_GOOD_CONSTANT_STATE=done\n"
        "ZETA_BAR_POWER_MSG_READ-WHEN=END\n"
        "ZETA_BAR_POWER_COUNTER_INDEX=5\n"
        "ZETA_HIB_STATE_MSG_READ-WHEN=BEGIN\n"
        "ZETA_HIB_STATE_COUNTER_INDEX=6\n";
    const auto telemetry = [&text](const std::string& prefix, const std::string& feature,
                                   const std::string& unit, const std::vector<int>& ids) {
        text += "ALL_" + prefix + "_CAPABILITY_COMMAND-LINE_VALUE=" + feature + "\n";
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::string message = "ZETA_" + prefix + "_T" + std::to_string(i);
            text += message + "_MSG_READ-WHEN=POLL\n";
            text += message + "_TELEM_UNIT=" + unit + "\n";
            text += message + "_TELEM_ID=" + std::to_string(ids[i]) + "\n";
        }
    };
    std::vector<int> upTo29(29);
    for (int i = 0; i < 29; ++i) {
        upTo29[i] = i;
    }
    telemetry("OVER", "tele-over", "PUNIT", upTo29);
    telemetry("FULL", "tele-full", "PUNIT", std::vector<int>(upTo29.begin(), upTo29.end() - 1));
    telemetry("OVERLAP", "tele-overlap", "PUNIT", {0, 1, 2});
    telemetry("SMALL", "tele-small", "PUNIT", {100, 101, 100});
    telemetry("PMC", "tele-pmc", "PMC", upTo29);
    telemetry("LOWER", "lower-pmc", "pmc", {7});
    telemetry("UNDO", "tele-undo", "PUNIT", upTo29);
    text += "ZETA_UNDO_PUTBACK_MSG_READ-WHEN=FINI\nZETA_UNDO_PUTBACK_CONSTANT_STATE=back\n";
    return text;
}

// Runs CONSTANT, COUNTER and TELEM messages at once; a message named FAIL fails.
class ImmediateCollector : public pwr::test::TestCollectorPlugin {
  public:
    ImmediateCollector() : TestCollectorPlugin("core") {
        offer(new pwr::CONSTANTOperation());
        offer(new pwr::test::TestOperation("COUNTER", {"INDEX"}));
        offer(new pwr::test::TestOperation("TELEM", {"UNIT", "ID"}));
        offer(new pwr::test::TestOperation("MSR", {"ADDRESS", "TYPE"}));
    }
    using TestCollectorPlugin::doImmediateRead;
    int doImmediateRead(const pwr::InputMsg* message,
                        std::vector<std::pair<std::string, std::string>>& results) override {
        if (message->getName().find("FAIL") != std::string::npos) {
            return -1;
        }
        return TestCollectorPlugin::doImmediateRead(message, results);
    }
};

class MetricManagerConfigureTest : public ::testing::Test {
  protected:
    MetricManagerConfigureTest() : m_generic(new TestMetricPlugin("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4c01")) {
        parse(configuration());
        m_system.platformName = "FMS=ZETA";
        m_manager.setGenericPlugin(m_generic);
        m_manager.registerPlugin(m_generic);
    }
    ~MetricManagerConfigureTest() override {
        deleteMessages();
        for (pwr::Metadata* record : m_metadata) {
            delete record;
        }
        parser()->destroy();
    }

    static pwr::PVConfigFileParser* parser() { return pwr::PVConfigFileParser::instance(); }
    void parse(const std::string& text) {
        parser()->destroy();
        const std::string path = pwr::test::makeTempDir("metric-configure") + "/config.txt";
        std::ofstream(path) << text;
        ASSERT_EQ(parser()->parse({path}, {&m_collector}, m_system), 0);
    }
    // The collection messages belong to the caller, as they do to the controller.
    void deleteMessages() {
        for (pwr::InputMsg* message : m_messages) {
            delete message;
        }
        m_messages.clear();
    }
    int configure(const std::vector<std::string>& features, const std::vector<std::string>& dryRun = {}) {
        deleteMessages();
        m_dryRun.clear();
        return m_manager.configureFeatures(m_messages, m_metadata, m_polling, m_dryRun, dryRun, features,
                                           m_system, parser());
    }
    // The names of the collection messages, sorted.
    std::vector<std::string> messageNames() const {
        std::vector<std::string> names;
        for (const pwr::InputMsg* message : m_messages) {
            names.push_back(message->getName());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    pwr::test::ScopedEnvironment m_env{PW_LOG_LEVEL_WARNING};
    ImmediateCollector m_collector;
    pwr::SystemMetadata m_system;
    TestMetricPlugin* m_generic;  // owned by the manager
    // A test's own plug-in, registered with the manager and outliving it.
    std::unique_ptr<TestMetricPlugin> m_plugin;
    MetricManager m_manager;
    std::vector<pwr::InputMsg*> m_messages;
    std::vector<pwr::Metadata*> m_metadata;
    bool m_polling = false;
    MetricManager::DryRunNames m_dryRun;
};

TEST_F(MetricManagerConfigureTest, AGroupNameSelectsItsMembersAndFiniMessagesAreKeptForFinalisation) {
    EXPECT_EQ(configure({"soc"}), 0);
    EXPECT_EQ(messageNames(), (std::vector<std::string>{"LEVEL", "POWER", "RESIDENCY"}));
    EXPECT_TRUE(m_polling);
    // The record of the collection's features comes first, then each message's metadata.
    ASSERT_FALSE(m_metadata.empty());
    const auto* recorded = dynamic_cast<const pwr::CollectorMetadata*>(m_metadata.front());
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->getName(), pwr::kFeaturesRecordName);
    EXPECT_EQ(recorded->getValues(), (pwr::MetadataValues{{"bar-power", ""}, {"foo-states", ""}}));
    std::vector<std::string> features;
    for (const pwr::Metadata* record : m_metadata) {
        if (record->getType() == pwr::Metadata::MSG_METADATA) {
            features.push_back(static_cast<const pwr::MsgMetadata*>(record)->getCapName());
        }
    }
    std::sort(features.begin(), features.end());
    EXPECT_EQ(features, (std::vector<std::string>{"bar-power", "foo-states", "foo-states"}));

    ASSERT_EQ(m_manager.getFinalizationMessages().size(), 1u);
    const auto& [capability, fini] = *m_manager.getFinalizationMessages().begin();
    EXPECT_EQ(capability->getName(), "foo-states");
    EXPECT_EQ(fini.size(), 2u);

    // The failing FINI message is reported; the other's values reach finalizeCollection.
    m_generic->calls.clear();
    EXPECT_EQ(m_manager.finalize(m_system), 0);
    EXPECT_EQ(m_generic->calls,
              (std::vector<std::string>{"finalizeCollection foo-states FOO_GOOD_STATE=done"}));
    EXPECT_NE(m_env.debug().text().find("WARNING: couldn't finalize message FAIL\n"), std::string::npos);

    // A second finalisation has nothing left to run.
    m_env.env().addCondLogTagForDebugLogging("metric-manager");
    m_env.debug().clear();
    m_generic->calls.clear();
    EXPECT_EQ(m_manager.finalize(m_system), 0);
    EXPECT_TRUE(m_generic->calls.empty());
    EXPECT_EQ(m_env.debug().text(), "INFO: there are 0 finalization messages\nINFO: MM::finalization done\n");
}

TEST_F(MetricManagerConfigureTest, TheCallerOwnsTheMessagesItReceivesAndTheConfigurationKeepsItsOwn) {
    ASSERT_EQ(configure({"soc"}), 0);
    std::vector<pwr::InputMsg*> configured;
    ASSERT_EQ(parser()->getMessagesFor(configured, "FMS=ZETA", "FOO", {"POLL"}, pwr::COLLECTION_TYPE_NORMAL), 0);
    ASSERT_FALSE(configured.empty());
    for (const pwr::InputMsg* message : m_messages) {
        EXPECT_EQ(std::find(configured.begin(), configured.end(), message), configured.end()) << message->getName();
    }
    // A second configuration after the first one's messages were deleted gets them again.
    ASSERT_EQ(configure({"soc"}), 0);
    EXPECT_EQ(messageNames(), (std::vector<std::string>{"LEVEL", "POWER", "RESIDENCY"}));
}

TEST_F(MetricManagerConfigureTest, HibernationAloneConfiguresNothing) {
    EXPECT_EQ(configure({"hibernation"}), -1);
    EXPECT_EQ(messageNames(), std::vector<std::string>{"STATE"});
    EXPECT_NE(m_env.debug().text().find("WARNING: No message to collect configured successfully.\n"),
              std::string::npos);
    // The user is told why at the default verbosity.
    EXPECT_EQ(m_env.errors().text(),
              "ERROR: Cannot collect feature: hibernation: it is collected only beside other features, to note a "
              "sleep or hibernation during their collection; name a feature to collect\n");
    m_env.debug().clear();
    m_env.errors().clear();
    EXPECT_EQ(configure({"hibernation", "bar-power"}), 0);
    EXPECT_EQ(m_env.errors().text(), "");
}

// The shipped configuration has no stand-in for hibernation: a plug-in offers it.
TEST_F(MetricManagerConfigureTest, TheShippedConfigurationLeavesHibernationToItsPlugIn) {
    std::ifstream shipped(pwr::test::sourceDir() + "/data/configs/PavritConfig.txt");
    for (std::string line; std::getline(shipped, line);) {
        EXPECT_NE(line.rfind("ALL_HIBERNATION_", 0), 0u) << line;
    }
}

// Two capabilities of one plug-in with one prefix and metric id share their messages: each
// is collected once, and both capabilities count as configured. Messages of other prefixes
// with the same ids are not collected again either, with a warning naming both.
TEST_F(MetricManagerConfigureTest, MessagesWithIdsAlreadyCollectedAreSkipped) {
    parse(configuration() +
          "ZETA_SYS_STATE_MSG_READ-WHEN=BEGIN\n"
          "ZETA_SYS_STATE_COUNTER_INDEX=7\n"
          "ZETA_OTHER_LEVEL_MSG_READ-WHEN=BEGIN\n"
          "ZETA_OTHER_LEVEL_COUNTER_INDEX=8\n");
    m_plugin = std::make_unique<TestMetricPlugin>("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4c02");
    TestMetricPlugin* plugin = m_plugin.get();
    plugin->add(new pwr::MetricPluginCapability("sys-residency", "residency", "SYS", 0));
    auto* hidden = new pwr::MetricPluginCapability("sys-trace", "trace", "SYS", 0);
    hidden->setHidden();
    plugin->add(hidden);
    plugin->add(new pwr::MetricPluginCapability("other", "other", "OTHER", 0));
    m_manager.registerPlugin(plugin);
    m_env.env().addCondLogTagForDebugLogging("metric-manager");

    // Candidates are configured in the order of their addresses: whichever comes first keeps
    // the message.
    EXPECT_EQ(configure({"sys-trace", "sys-residency"}), 0);
    EXPECT_EQ(messageNames(), std::vector<std::string>{"STATE"});
    std::size_t described = 0;
    for (const pwr::Metadata* record : m_metadata) {
        described += record->getType() == pwr::Metadata::MSG_METADATA ? 1 : 0;
    }
    EXPECT_EQ(described, 1u);
    const std::string skipped = m_env.debug().text();
    EXPECT_NE(skipped.find("DEBUG: message ZETA_SYS_STATE of sys-trace is already collected\n") != std::string::npos,
              skipped.find("DEBUG: message ZETA_SYS_STATE of sys-residency is already collected\n") !=
                  std::string::npos)
        << skipped;

    m_env.debug().clear();
    EXPECT_EQ(configure({"sys-residency", "other"}), 0);
    const std::string refused = m_env.debug().text();
    if (messageNames() == std::vector<std::string>{"STATE"}) {
        EXPECT_NE(refused.find("WARNING: message ZETA_OTHER_LEVEL of other has the ids of message "
                               "ZETA_SYS_STATE and is not collected\n"),
                  std::string::npos)
            << refused;
    } else {
        EXPECT_EQ(messageNames(), std::vector<std::string>{"LEVEL"});
        EXPECT_NE(refused.find("WARNING: message ZETA_SYS_STATE of sys-residency has the ids of message "
                               "ZETA_OTHER_LEVEL and is not collected\n"),
                  std::string::npos)
            << refused;
    }
}

// The front end adds hibernation to every collection; a configuration that offers nothing
// by that name gets the same error as for any other unknown name.
TEST_F(MetricManagerConfigureTest, HibernationThatNothingOffersIsAnUnknownName) {
    parse(
        "ALL_BAR_CAPABILITY_COMMAND-LINE_VALUE=bar-power\n"
        "ZETA_MODEL_FMS_CONSTANT_VALUE=200.17\n"
        "ZETA_BAR_POWER_MSG_READ-WHEN=END\n"
        "ZETA_BAR_POWER_COUNTER_INDEX=5\n");
    EXPECT_EQ(configure({"hibernation", "bar-power", "nothing"}), 0);
    EXPECT_EQ(m_env.errors().text(),
              "ERROR: Unknown feature name \"hibernation\" specified \n"
              "ERROR: Unknown feature name \"nothing\" specified \n");
}

TEST_F(MetricManagerConfigureTest, TheDryRunNamesTheMessagesOfItsCapabilities) {
    EXPECT_EQ(configure({"soc"}, {"ALL"}), 0);
    std::set<std::string> named;
    for (const auto& [key, name] : m_dryRun) {
        named.insert(name);
    }
    EXPECT_EQ(m_dryRun.size(), 3u);
    EXPECT_EQ(named, (std::set<std::string>{"bar-power", "foo-states"}));

    EXPECT_EQ(configure({"foo-states", "tele-small"}, {"soc"}), 0);
    EXPECT_EQ(m_dryRun.size(), 2u);
    for (const auto& [key, name] : m_dryRun) {
        EXPECT_EQ(name, "foo-states");
    }

    EXPECT_EQ(configure({"foo-states"}, {"nothing"}), -1);
    EXPECT_NE(m_env.debug().text().find(
                  "WARNING: Told to do a dry run, but no valid dry-run metric switches specified?!\n"),
              std::string::npos);
}

// Each unit has 28 places for distinct IDs. A capability that needs a 29th is refused, at
// every verbosity, and leaves no ID behind; an ID already counted costs nothing.
TEST_F(MetricManagerConfigureTest, TelemetryCountersHaveTwentyEightPlacesPerUnit) {
    struct Case {
        std::vector<std::string> features;
        int result;
        std::set<std::string> punit;
        std::set<std::string> pmc;
        std::vector<std::string> refused;
    };
    std::set<std::string> all28;
    for (int i = 0; i < 28; ++i) {
        all28.insert(std::to_string(i));
    }
    const Case cases[] = {
        {{"tele-over", "tele-small"}, 0, {"100", "101"}, {}, {"tele-over"}},
        {{"tele-full", "tele-overlap"}, 0, all28, {}, {}},
        {{"tele-pmc", "tele-small"}, 0, {"100", "101"}, {}, {"tele-pmc"}},
        {{"tele-over"}, -1, {}, {}, {"tele-over"}},
    };
    for (const Case& c : cases) {
        pwr::test::ScopedEnvironment quiet(PW_LOG_LEVEL_FATAL);
        EXPECT_EQ(configure(c.features), c.result);
        EXPECT_EQ(m_manager.getPunitSlots(), c.punit);
        EXPECT_EQ(m_manager.getPmcSlots(), c.pmc);
        std::string notes;
        for (const std::string& feature : c.refused) {
            notes += "Warning: Exceeded hardware telemetry counter limitation. Will not collect metric \"" +
                     feature + "\"\n";
        }
        EXPECT_EQ(quiet.debug().text(), notes);
    }
}

// Where two features cannot both be collected (together they need more telemetry places than a
// unit has), the one named first is kept, whichever order the capabilities lie in memory; and
// every feature's messages follow the order of the command line.
TEST_F(MetricManagerConfigureTest, OfTwoFeaturesThatCannotGoTogetherTheOneNamedFirstIsKept) {
    const struct {
        std::vector<std::string> features;
        std::string refused;
        std::vector<std::string> order;  // the features of the messages' records, in turn
    } cases[] = {
        {{"tele-full", "tele-small"}, "tele-small", {"tele-full"}},
        {{"tele-small", "tele-full"}, "tele-full", {"tele-small"}},
        {{"foo-states", "bar-power"}, "", {"foo-states", "bar-power"}},
        {{"bar-power", "foo-states"}, "", {"bar-power", "foo-states"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.features.front());
        pwr::test::ScopedEnvironment quiet(PW_LOG_LEVEL_FATAL);
        for (pwr::Metadata* record : m_metadata) {
            delete record;
        }
        m_metadata.clear();
        EXPECT_EQ(configure(c.features), 0);
        EXPECT_EQ(quiet.debug().text(),
                  c.refused.empty() ? std::string()
                                    : "Warning: Exceeded hardware telemetry counter limitation. Will not collect "
                                      "metric \"" + c.refused + "\"\n");
        std::vector<std::string> order;
        for (const pwr::Metadata* record : m_metadata) {
            if (record->getType() == pwr::Metadata::MSG_METADATA) {
                const std::string& name = static_cast<const pwr::MsgMetadata*>(record)->getCapName();
                if (order.empty() || order.back() != name) {
                    order.push_back(name);
                }
            }
        }
        EXPECT_EQ(order, c.order);
    }
}

// A capability refused after its set-up ran never reaches finalize: its FINI messages, which
// put back what set-up changed, run at once.
TEST_F(MetricManagerConfigureTest, ARefusedCapabilityRunsItsFiniMessagesAtOnce) {
    pwr::test::ScopedEnvironment quiet(PW_LOG_LEVEL_FATAL);
    m_collector.calls.clear();
    EXPECT_EQ(configure({"tele-undo", "foo-states"}), 0);
    EXPECT_EQ(std::count(m_collector.calls.begin(), m_collector.calls.end(), "read message PUTBACK"), 1);
    ASSERT_EQ(m_manager.getFinalizationMessages().size(), 1u);
    EXPECT_EQ(m_manager.getFinalizationMessages().begin()->first->getName(), "foo-states");
}

TEST_F(MetricManagerConfigureTest, ATelemetryUnitInLowerCaseIsPassedOverWithAWarning) {
    EXPECT_EQ(configure({"lower-pmc"}), 0);
    EXPECT_NE(m_env.debug().text().find("WARNING: telem without a valid unit?!\n"), std::string::npos);
    EXPECT_TRUE(m_manager.getPmcSlots().empty());
}

// Resolving again keeps the capabilities made for the configuration and takes the
// configuration's current texts.
TEST_F(MetricManagerConfigureTest, EachConfigurationCapabilityIsAddedToTheGenericPluginOnce) {
    MetricManager::CandidateSet candidates;
    m_manager.resolveFeature(candidates, parser(), m_system, m_system.platformName, "foo-states");
    std::vector<pwr::PluginCapability*> first;
    m_generic->getAllCapabilities(first);
    ASSERT_EQ(candidates.size(), 1u);
    pwr::MetricPluginCapability* foo = *candidates.begin();

    parse(configuration("Foo residencies, read again"));
    MetricManager::CandidateSet again;
    m_manager.resolveFeature(again, parser(), m_system, m_system.platformName, "foo-states");
    std::ostringstream help;
    m_manager.printUsage(help, parser(), m_system, m_system.platformName, false, nullptr);
    std::vector<pwr::PluginCapability*> later;
    m_generic->getAllCapabilities(later);
    EXPECT_EQ(later, first);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(*again.begin(), foo);
    EXPECT_EQ(foo->getDescription(), "Foo residencies, read again");
}

}  // namespace

namespace {

// Counts its set-ups and the help's probes of them; a failing set-up warns, as set-ups do,
// below the default verbosity.
class SetUpCountingPlugin : public TestMetricPlugin {
  public:
    using TestMetricPlugin::TestMetricPlugin;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& feature, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override {
        ++setUps;
        if (fails) {
            PW_WARNING("WARNING: the widget register reads 0\n");
            return 1;
        }
        return TestMetricPlugin::initializeCollection(messages, metadata, feature, options, system);
    }
    PVDynamicHelpType getDynamicHelpDisplayType(const std::string& feature, const pwr::OptionPairs& options,
                                                const pwr::SystemMetadata& system) override {
        ++probes;
        return MetricPlugin::getDynamicHelpDisplayType(feature, options, system);
    }
    int setUps = 0;
    int probes = 0;
    bool fails = false;
};

}  // namespace

// A feature whose collection reads only constants is offered by the help once a probe of its
// set-up has shown something to collect. A collection does not probe: the set-up runs once,
// and a refusal names the feature with the set-up's own reason, never as an unknown name. A
// group leaves such a member out, as the help does.
TEST_F(MetricManagerConfigureTest, ACollectionRunsEachSetUpOnceAndNamesItsRefusal) {
    parse(configuration() +
          "ZETA_WIDGET_SETTING_MSG_READ-WHEN=INIT\n"
          "ZETA_WIDGET_SETTING_CONSTANT_VALUE=1\n");
    auto owned = std::make_unique<SetUpCountingPlugin>("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4c03");
    SetUpCountingPlugin* plugin = owned.get();
    m_plugin = std::move(owned);
    auto* widget = new pwr::MetricPluginCapability("widget", "widget states", "WIDGET", 0);
    widget->addGroupName("gadgets");
    plugin->add(widget);
    m_manager.registerPlugin(plugin);
    const struct {
        const char* name;
        std::vector<std::string> features;
        bool fails;
        int offered;  // messages the set-up offers when it does not fail
        int result;
        std::string errors;
    } cases[] = {
        {"collected", {"widget"}, false, 1, 0, ""},
        {"refused by its set-up", {"widget"}, true, 0, -1,
         "WARNING: the widget register reads 0\n1ERROR: Cannot collect feature: widget\n"},
        {"nothing to collect", {"widget"}, false, 0, -1,
         "ERROR: widget: its set-up found nothing to collect on this system.\n1ERROR: Cannot collect feature: "
         "widget\n"},
        {"a group leaves it out", {"gadgets", "bar-power"}, true, 0, 0, ""},
        {"a name the program does not have", {"gizmo", "bar-power"}, false, 1, 0,
         "ERROR: Unknown feature name \"gizmo\" specified \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pwr::test::ScopedEnvironment quiet(PW_LOG_LEVEL_ERROR);
        plugin->setUps = 0;
        plugin->probes = 0;
        plugin->fails = c.fails;
        plugin->messagesToOffer = c.offered;
        EXPECT_EQ(configure(c.features), c.result);
        const bool named = c.features.front() == "widget" || c.features.front() == "gadgets";
        EXPECT_EQ(plugin->setUps, named ? 1 : 0);
        EXPECT_EQ(plugin->probes, 0);
        EXPECT_EQ(quiet.errors().text(), c.errors);
        for (pwr::Metadata* record : m_metadata) {
            delete record;
        }
        m_metadata.clear();
    }
    // The help still probes.
    std::ostringstream help;
    plugin->fails = false;
    plugin->messagesToOffer = 1;
    m_manager.printUsage(help, parser(), m_system, m_system.platformName, false, nullptr);
    EXPECT_EQ(plugin->probes, 1);
    EXPECT_NE(help.str().find("widget"), std::string::npos) << help.str();
}
