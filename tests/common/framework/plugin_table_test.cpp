// Building a library's plug-in array from its table: the first row first, then table order;
// a constructor that throws leaves nothing built.
#include "framework/plugin_table.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "support/test_support.h"

namespace {

// Plug-ins of a test table that note when they are built and destroyed.
std::vector<std::string>* g_events = nullptr;

// Each N gives a type of its own, so every table row can name a different builder while the events
// still tell the plug-ins apart by number.
template <int N>
class NotedPlugin : public MetricPlugin {
  public:
    NotedPlugin() : MetricPlugin("noted-" + std::to_string(N)) {
        // The throw comes before the event is noted, and C++ runs no destructor for an object
        // whose constructor body threw. Number 99 therefore appears in the events neither as built
        // nor as destroyed.
        if (N == 99) {
            throw std::runtime_error("no room for the tables");
        }
        g_events->push_back("build " + std::to_string(N));
    }
    ~NotedPlugin() override { g_events->push_back("destroy " + std::to_string(N)); }
    int initReports(WriterStream*, const pwr::SystemMetadata&) override { return 0; }
    int finalizeReports() override { return 0; }
    int process(const pwr::SystemMetadata&, const pv_driver_msg*) override { return 0; }
};

struct TableCase {
    const char* name;
    std::vector<PluginTableRow> rows;
    // An index into rows, counted from zero and including rows that have no builder.
    std::size_t firstRow;
    std::vector<std::string> builtAndDestroyed;  // the events of building and destroying
    std::vector<std::string> uuids;              // the array; none when null is returned
    bool returnsNull;
    bool nullEnvironment = false;  // createPlugins handed null: the environment in force stays
};

class PluginTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(PluginTableTest, BuildsFirstRowThenTableOrder) {
    const TableCase& c = GetParam();
    // The level must let warnings through, because the null-environment case is recognised by the
    // text of its warning.
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    std::vector<std::string> events;
    // The plug-ins write through this pointer from constructors and destructors alike, so it has
    // to be set before the array is built and may be cleared once the array has been deleted.
    g_events = &events;
    PluginArray* array =
        buildPluginArray(c.nullEnvironment ? nullptr : &env.env(), c.rows.data(), c.rows.size(), c.firstRow);
    // The scope has already put its environment in force, so this holds both when that environment
    // is passed and when null leaves it untouched.
    EXPECT_EQ(g_pluginEnvironment, &env.env());
    EXPECT_EQ(
        env.debug().text().find("WARNING: createPlugins: no plug-in environment given") != std::string::npos,
        c.nullEnvironment)
        << env.debug().text();
    // A constructor's exception does not reach the caller: it becomes a null array and an error
    // naming the table row's class, here Thrower, with the exception's text.
    if (c.returnsNull) {
        EXPECT_EQ(array, nullptr);
        EXPECT_NE(
            env.errors().text().find("ERROR: building the plug-in Thrower failed: no room for the tables"),
            std::string::npos)
            << env.errors().text();
    } else {
        ASSERT_NE(array, nullptr);
        std::vector<std::string> uuids;
        for (int i = 0; i < array->count; ++i) {
            uuids.push_back(array->plugins[i]->getUUID());
        }
        EXPECT_EQ(uuids, c.uuids);
        // Deletion must precede the comparison of events below, since the expected list includes
        // the destroy entries.
        pwr::deletePluginArray(array);
    }
    EXPECT_EQ(events, c.builtAndDestroyed);
    g_events = nullptr;
}

// In the first case firstRow 2 builds C first, then A and D, while Missing has no builder and is
// passed over. The array still follows the table, giving 1, 3, 4, and deletion follows the array.
// In the second case C and A exist when Thrower fails, so they are destroyed in the order they
// were built, 3 then 1, and D is not reached. A table with nothing to build yields an empty array,
// which is different from the null of a failure.
INSTANTIATE_TEST_SUITE_P(
    Tables, PluginTableTest,
    ::testing::Values(TableCase{"FirstRowLeadsRowsWithoutClassSkipped",
                                {{"A", "noted-1", &buildPlugin<NotedPlugin<1>>},
                                 {"Missing", "x", nullptr},
                                 {"C", "noted-3", &buildPlugin<NotedPlugin<3>>},
                                 {"D", "noted-4", &buildPlugin<NotedPlugin<4>>}},
                                2,
                                {"build 3", "build 1", "build 4", "destroy 1", "destroy 3", "destroy 4"},
                                {"noted-1", "noted-3", "noted-4"},
                                false},
                      TableCase{"ThrowingConstructorDestroysWhatWasBuilt",
                                {{"A", "noted-1", &buildPlugin<NotedPlugin<1>>},
                                 {"Thrower", "noted-99", &buildPlugin<NotedPlugin<99>>},
                                 {"C", "noted-3", &buildPlugin<NotedPlugin<3>>},
                                 {"D", "noted-4", &buildPlugin<NotedPlugin<4>>}},
                                2,
                                {"build 3", "build 1", "destroy 3", "destroy 1"},
                                {},
                                true},
                      TableCase{
                          "NoBuildableRowGivesEmptyArray", {{"Missing", "x", nullptr}}, 0, {}, {}, false},
                      TableCase{"NullEnvironmentKeepsTheOneInForce",
                                {{"A", "noted-1", &buildPlugin<NotedPlugin<1>>}},
                                0,
                                {"build 1", "destroy 1"},
                                {"noted-1"},
                                false,
                                true}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

}  // namespace
