// The plug-in managers: the UUID check, plug-in ids, parameters for switches and the
// help entries of the collector, result-file and topology managers.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/framework/test_plugins.h"
#include "common/framework/test_topology_plugin.h"
#include "controller/managers.h"
#include "framework/plugin_capability.h"
#include "support/test_support.h"

namespace {

// A plug-in whose capabilities the test gives, which remembers its parameter.
class ParamPlugin : public pwr::test::TestMetricPlugin {
  public:
    explicit ParamPlugin(const std::string& uuid) : TestMetricPlugin(uuid) {}
    ParamPlugin& with(const std::string& name, const std::string& group = "") {
        auto* capability = new pwr::MetricPluginCapability(name, name + " description", "PREFIX", 0);
        if (!group.empty()) {
            capability->addGroupName(group);
        }
        add(capability);
        return *this;
    }
};

// Has nothing to list until with() adds a capability, so a test can also register a collector that
// has none. The help prints capabilities in the order they were added.
class CapabilityCollector : public pwr::test::TestCollectorPlugin {
  public:
    explicit CapabilityCollector(const std::string& uuid) : TestCollectorPlugin(uuid) {}
    void with(const std::string& name, const std::string& description) {
        addCapability(new pwr::PluginCapability(name, description, false));
    }
};

// Makes distinct UUIDs that pass the check: uuid(1) ends in 4f01 and uuid(12) in 4f12. n must be
// from 0 to 99, since a third digit would make the text 37 characters long.
std::string uuid(int n) {
    return "5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4f" + std::string(n < 10 ? "0" : "") + std::to_string(n);
}

TEST(ManagersTest, UUIDTextsAreChecked) {
    struct Case {
        const char* text;
        bool valid;
        // Whether the format message is expected on stderr. Of the rejected texts here, only the
        // one with the wrong number of groups gives it; the others fail silently.
        bool formatMessage;
    };
    // The all-zero UUID passes although its version digit is 0, while version 0 in an otherwise
    // ordinary UUID is refused.
    const Case cases[] = {
        {"00000000-0000-0000-0000-000000000000", true, false},
        {"c5988c50-993a-11e5-a837-0800200c9a66", true, false},
        {"c5988c50-993a-11e5-A837-0800200c9a66", false, false},   // variant in upper case
        {"C5988C50-993A-11E5-a837-0800200C9A66", true, false},    // other letters in upper case
        {"c5988c50-993a-01e5-a837-0800200c9a66", false, false},   // version 0
        {"c5988c50-993a-61e5-a837-0800200c9a66", false, false},   // version 6
        {"-c5988c50-993a-11e5-a837-0800200c9a66", false, false},  // 37 characters
        {"c5988c50-993a-11e5-a837-0800200c9a6g", false, false},   // not hexadecimal
        {"c5988c50-993a-11e5-a8370800200c9a66", false, true},     // four groups
    };
    for (const Case& c : cases) {
        // The capture spans a single call, so a message can't be counted for the wrong row.
        testing::internal::CaptureStderr();
        EXPECT_EQ(isValidUUID(c.text), c.valid) << c.text;
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(message,
                  c.formatMessage ? "ERROR: invalid UUID format for " + std::string(c.text) + "\n" : "")
            << c.text;
    }
}

TEST(ManagersTest, PluginsGetIdsInRegistrationOrderThatAreNeverReused) {
    pwr::test::ScopedEnvironment env;
    Manager manager;
    // Expected ids: a gets 1, b gets 2, the refused plug-in keeps -1 and uses up no number, and c
    // gets 3 even though b has left by then.
    ParamPlugin a(uuid(1)), b(uuid(2)), c(uuid(3)), refused("nope");
    EXPECT_EQ(manager.registerPlugin(&a), 0);
    EXPECT_EQ(manager.registerPlugin(&b), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(manager.registerPlugin(&refused), -1);  // no exception: the plug-in is left out
    // Ends the capture and drops its text; the logged error is what gets compared below.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused.getSID(), -1);
    EXPECT_EQ(env.errors().text(), "0FATAL: FATAL: invalid UUID nope specified!\n");
    EXPECT_EQ(manager.unregisterPlugin(&b), 0);
    EXPECT_EQ(manager.unregisterPlugin(&refused), -1);
    EXPECT_EQ(manager.registerPlugin(&c), 0);
    EXPECT_EQ(a.getSID(), 1);
    EXPECT_EQ(c.getSID(), 3);
    // Starts with an entry already in the list to show that getPlugins appends to it and doesn't
    // clear it. The rest follows in registration order, without b.
    std::deque<Plugin*> plugins = {&refused};
    manager.getPlugins(plugins);
    EXPECT_EQ(plugins, (std::deque<Plugin*>{&refused, &a, &c}));
}

TEST(ManagersTest, TheCollectorListNumbersEveryCollector) {
    CollectorManager manager;
    // The second collector has no capabilities. It prints no line but still takes up index 1, so
    // the third is shown as [2]. These numbers count from 0 and are not the plug-in ids, which
    // start at 1.
    CapabilityCollector first(uuid(1)), bare(uuid(2)), third(uuid(3));
    first.with("MSR", "Model-specific registers");
    first.with("PCI", "PCI configuration space");
    third.with("CONSTANT", "Constant values");
    for (CapabilityCollector* collector : {&first, &bare, &third}) {
        manager.registerPlugin(collector);
    }
    std::ostringstream out;
    manager.printUsage(out, nullptr, pwr::SystemMetadata(), "", false, nullptr);
    // Names are right-aligned in a column of 20 after the index: 17 blanks and MSR, or 12 blanks
    // and CONSTANT. A collector's further capabilities leave the index out, and 40 blanks put PCI
    // at the same right edge, column 43.
    EXPECT_EQ(out.str(), std::string(19, ' ') + "[0]:" + std::string(17, ' ') +
                             "MSR\tModel-specific registers\n" + std::string(40, ' ') +
                             "PCI\tPCI configuration space\n" + std::string(19, ' ') +
                             "[2]:" + std::string(12, ' ') + "CONSTANT\tConstant values\n");
    std::vector<CollectorPlugin*> collectors;
    // The collector without capabilities is missing from the help but not from this list.
    manager.getCollectorPlugins(collectors);
    EXPECT_EQ(collectors.size(), 3u);
}

// The help names the file versions each reader is chosen for: its own version and up, below
// the next reader of the same extension.
TEST(ManagersTest, ResultFileReadersAreListedByVersion) {
    ResultFileManager manager;
    pwr::test::TestMetricPlugin readers(uuid(1));
    // Added out of version order on purpose: the help is expected to sort by version, giving
    // 2.0.0, 2.1.5 and then 3.0.0.
    readers.add(new pwr::ResultFilePluginCapability("pv2", 3, 0, 0));
    readers.add(new pwr::ResultFilePluginCapability("etl", 2, 1, 5));
    readers.add(new pwr::ResultFilePluginCapability("pv2", 2, 0, 0));
    manager.registerPlugin(&readers);
    std::ostringstream out;
    manager.printUsage(out, nullptr, pwr::SystemMetadata(), "", false, nullptr);
    const std::string text = out.str();
    const std::size_t pv2 = text.find("Read PVA files with version >= 2.0.0 and < 3.0.0\n");
    // The lines don't name the extension, so the versions tell them apart. The line end in each
    // search text matters as well: it proves that no upper bound follows 2.1.5 or 3.0.0. The etl
    // reader has no later reader of its own extension, and the pv2 reader at 3.0.0 doesn't limit
    // it.
    const std::size_t etl = text.find("Read PVA files with version >= 2.1.5\n");
    const std::size_t pv2Last = text.find("Read PVA files with version >= 3.0.0\n");
    ASSERT_NE(pv2, std::string::npos) << text;
    ASSERT_NE(etl, std::string::npos) << text;
    ASSERT_NE(pv2Last, std::string::npos) << text;
    EXPECT_LT(pv2, etl);
    EXPECT_LT(etl, pv2Last);
    // The upper bound is exclusive: a 3.0.0 file belongs to the later pv2 reader alone.
    EXPECT_EQ(text.find("<="), std::string::npos) << text;
}

TEST(ManagersTest, HiddenTopologyProvidersAreListedOnlyWhenAsked) {
    TopologyManager manager;
    pwr::test::TestMetricPlugin providers(uuid(1));
    providers.add(new pwr::PluginCapability("cpuid", "CPUID topology", false));
    auto* hidden = new pwr::PluginCapability("os", "OS topology", false);
    hidden->setHidden();
    providers.add(hidden);
    manager.registerPlugin(&providers);
    std::ostringstream shown;
    // The fifth argument is the only difference between the two calls: false leaves hidden
    // capabilities out, true lists them too.
    manager.printUsage(shown, nullptr, pwr::SystemMetadata(), "", false, nullptr);
    EXPECT_NE(shown.str().find("CPUID topology"), std::string::npos);
    EXPECT_EQ(shown.str().find("OS topology"), std::string::npos);
    std::ostringstream all;
    manager.printUsage(all, nullptr, pwr::SystemMetadata(), "", true, nullptr);
    EXPECT_NE(all.str().find("OS topology"), std::string::npos);
}

// The first capability whose requirements all hold wins over earlier ones without
// requirements; without such a one, the first suited capability's plug-in is chosen.
TEST(ManagersTest, TheTopologyPluginIsTheExactMatchElseTheFirstSuited) {
    struct Provider {
        const char* name;
        const char* osRequired;  // null: no requirement
    };
    struct Case {
        std::vector<Provider> providers;
        int chosen;  // index into providers, -1 none
        const char* debug;
    };
    // The count in the first line covers suited providers only. With Windows 7 required on a
    // Windows 10 system, two providers are registered but one is counted, and the choice falls on
    // index 1. If none is suited, the result is null and neither line is logged.
    const Case cases[] = {
        {{{"plain", nullptr}}, 0, "INFO: OK, there are 1 top providers!\n"},
        {{{"plain", nullptr}, {"exact", "Windows 10"}},
         1,
         "INFO: OK, there are 2 top providers!\nDEBUG: OK, retrieved exact match: exact\n"},
        {{{"elsewhere", "Windows 7"}, {"plain", nullptr}}, 1, "INFO: OK, there are 1 top providers!\n"},
        {{{"elsewhere", "Windows 7"}}, -1, ""},
        {{}, -1, ""},
    };
    pwr::SystemMetadata metadata;
    metadata.osName = "Windows 10";
    for (const Case& c : cases) {
        pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_INFO);
        TopologyManager manager;
        // The manager is given raw pointers. Holding the plug-ins by unique_ptr keeps their
        // addresses unchanged when the vector grows.
        std::vector<std::unique_ptr<pwr::test::TestTopologyPlugin>> plugins;
        for (const Provider& provider : c.providers) {
            // The vector's size before the insertion serves as the number, so every plug-in of a
            // case has its own UUID, starting with uuid(0).
            plugins.push_back(
                std::make_unique<pwr::test::TestTopologyPlugin>(uuid(static_cast<int>(plugins.size()))));
            auto* capability = new pwr::PluginCapability(provider.name, "", true);
            if (provider.osRequired != nullptr) {
                capability->addPluginRequirement(
                    new pwr::OSNamePluginRequirement(provider.osRequired, false));
            }
            plugins.back()->add(capability);
            manager.registerPlugin(plugins.back().get());
        }
        // Drops whatever registration logged, so that the text examined comes from
        // getTopologyPlugin alone.
        env.debug().clear();
        TopologyPlugin* chosen = manager.getTopologyPlugin(metadata);
        EXPECT_EQ(chosen, c.chosen < 0 ? nullptr : plugins[static_cast<std::size_t>(c.chosen)].get())
            << c.providers.size();
        // The manager's own lines; the suitability checks log theirs too.
        const std::string& text = env.debug().text();
        std::string messages;
        // Takes the first line of each kind, with its line end, in the order the expected text has
        // them. Lines from the suitability checks are passed over.
        for (const char* start : {"INFO: OK, there", "DEBUG: OK, retrieved"}) {
            const std::size_t at = text.find(start);
            if (at != std::string::npos) {
                messages += text.substr(at, text.find('\n', at) + 1 - at);
            }
        }
        // Without providers there is nothing to check for suitability, so the log must be
        // completely empty. For a provider that is merely unsuited, only the manager's own two
        // lines have to be absent.
        if (c.providers.empty()) {
            EXPECT_EQ(text, "");
        }
        EXPECT_EQ(messages, c.debug) << c.providers.size();
    }
}

}  // namespace
