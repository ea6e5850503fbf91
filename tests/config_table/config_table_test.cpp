// The whole table of damaged configuration values (config_table.h): every value of the shipped
// configuration that a plug-in reads, with each junk variant of its kind, one run per row, a
// test per feature prefix of each platform. Slow: labelled "config-table", run by
// `make test-config`, not by `make test` (config_rows_test.cpp keeps a row of each kind).
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "config_table/config_table.h"

namespace config_table {

struct PrefixGroup {
    std::string platform;
    std::string prefix;
};

void PrintTo(const PrefixGroup& group, std::ostream* out) {
    *out << group.platform << "_" << group.prefix;
}

std::vector<PrefixGroup> prefixGroups() {
    std::vector<PrefixGroup> groups;
    std::set<std::pair<std::string, std::string>> seen;
    for (const pwr::test::ShippedConstant& constant : pwr::test::shippedConstants()) {
        if (constant.kind != pwr::ConfigValueKind::Text && seen.emplace(constant.platform, constant.prefix).second) {
            groups.push_back(PrefixGroup{constant.platform, constant.prefix});
        }
    }
    return groups;
}

class ConfigTable : public pwr::test::ConfigTableTest, public ::testing::WithParamInterface<PrefixGroup> {};

TEST_P(ConfigTable, EveryJunkValueRefusesItsFeatureAlone) {
    const PrefixGroup& group = GetParam();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> failures;
    int rows = 0;
    int run = 0;
    for (const pwr::test::ConfigRow& row : pwr::test::rowsOfPrefix(group.platform, group.prefix)) {
        ++rows;
        run += checkRow(row, failures) ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
    // A prefix no machine offers a feature for has nothing to run: said, not failed.
    std::printf("%s_%s: %d rows, %d run, in %.1f s\n", group.platform.c_str(), group.prefix.c_str(), rows, run,
                seconds);
}

std::string groupName(const ::testing::TestParamInfo<PrefixGroup>& info) {
    std::string name = info.param.platform + "_" + info.param.prefix;
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Prefixes, ConfigTable, ::testing::ValuesIn(prefixGroups()), groupName);

}  // namespace config_table
