// Rows of the table of damaged configuration values kept in every test run: for each kind of
// value, the first value of that kind the demo machine's features read, with one junk variant,
// the variants taken in turn so that each appears; and the list, map and two-key bit range rows. The whole table is config_table_test.cpp
// (make test-config).
#include <map>
#include <ostream>
#include <string>

#include "config_table/config_table.h"

namespace config_rows {

struct KindRow {
    std::string name;
    pwr::test::ConfigRow row;
};

void PrintTo(const KindRow& row, std::ostream* out) {
    *out << row.row.constant.lineKey() << "=" << row.row.junk.value;
}

std::vector<KindRow> kindRows() {
    std::vector<KindRow> rows;
    std::map<pwr::ConfigValueKind, bool> taken;
    std::size_t turn = 0;
    for (const pwr::test::ShippedConstant& constant : pwr::test::shippedConstants()) {
        if (constant.kind == pwr::ConfigValueKind::Text || taken[constant.kind] ||
            pwr::test::machineOfPlatform(constant.platform) != "demo.json") {
            continue;
        }
        const std::vector<pwr::test::JunkVariant> variants = pwr::test::junkVariants(constant.kind, constant.value);
        const pwr::test::JunkVariant& junk = variants[turn++ % variants.size()];
        taken[constant.kind] = true;
        std::string name = std::string(pwr::test::kindName(constant.kind)) + "_" + junk.name;
        for (char& c : name) {
            c = c == '-' ? '_' : c;
        }
        rows.push_back(KindRow{name, pwr::test::ConfigRow{constant, junk}});
    }
    return rows;
}

class ConfigRows : public pwr::test::ConfigTableTest, public ::testing::WithParamInterface<KindRow> {};

TEST_P(ConfigRows, TheJunkValueRefusesItsFeatureAlone) {
    std::vector<std::string> failures;
    ASSERT_TRUE(checkRow(GetParam().row, failures)) << "no feature of the machine reads "
                                                    << GetParam().row.constant.lineKey();
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

std::string kindRowName(const ::testing::TestParamInfo<KindRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConfigRows, ::testing::ValuesIn(kindRows()), kindRowName);

// The list, map and two-key bit range rows, one run each (one test, so that each machine's
// setting and controls are made once).
class ListAndRangeRows : public pwr::test::ConfigTableTest {};

TEST_F(ListAndRangeRows, EachRefusesItsFeatureAloneAsTheDumpDoes) {
    const std::vector<pwr::test::ConfigRow> rows = pwr::test::listAndRangeRows();
    ASSERT_EQ(rows.size(), 6u) << "a row's key is gone from the shipped configuration";
    std::vector<std::string> failures;
    for (const pwr::test::ConfigRow& row : rows) {
        if (!checkRow(row, failures)) {
            failures.push_back("no feature of the machine reads " + row.constant.lineKey());
        }
    }
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

}  // namespace config_rows
