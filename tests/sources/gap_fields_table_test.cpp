// The table of telemetry fields that read all ones one sample in three: for each group of
// telemetry features of the demo and discrete-graphics machines, and each group of the other
// shipped models (tests/sources/model_groups.h) that reads a telemetry record, every field the shipped
// configuration reads in each record the group's samples read (tests/sources/gap_fields.h)
// reads all ones at every third sample in a run of its own, the record's GUID and other bits
// as read, judged against the group's control runs by the gaps table's oracle
// (tests/sources/gap_table.h): the field's entity shows the gaps as Unknown or leaves them
// out, every other entity and field is as in the control, and the loss is one ERROR line.
// Slow (two runs per row): labelled "fields", run by `make test-fields`, not by `make test`.
#include <algorithm>
#include <chrono>
#include <string>

#include "sources/gap_fields.h"

namespace gap_fields_table {

using Group = pwr::test::GapGroup;

// Every telemetry group of the gaps table whose records hold a field narrower than the value
// (the package C-state residency and the tiles' RC6 residency read whole values only: the gaps
// table's rows). The latency tolerance groups (soc-ltr, dgfx-soc-ltr) are not listed: all ones
// is a value of their fields ("No LTR"), so they have no field to damage; the gaps table damages
// their whole samples. Nor are the discrete-graphics status groups: their fields hold codes that
// the states decode, the top code too (tests/sources/bases_and_codes_table_test.cpp).
const std::vector<Group> kGroups = {
    {"demo.json", "-f soc-core-cstate-res"},
    {"demo.json", "-f core-util"},
    {"demo.json", "-f memss-pstate -f memss-volt"},
    {"demo.json", "-f mem-state"},
    {"demo.json", "-f cpu-pkgc-dbg"},
    {"demo.json", "-f soc-pwr -f io-bw -f pmt-current"},
    {"dgfx.json", "-f hw-dgfx-pstate"},
    {"dgfx.json", "-f dgfx-current"},
    {"dgfx.json", "-f dgfx-pwr-limit"},
    {"dgfx.json", "-f dgfx-pwr -f dgfx-tile-temp"},
};

class GapFieldsTable : public pwr::test::GapTest, public ::testing::WithParamInterface<Group> {};

TEST_P(GapFieldsTable, EveryFieldOfEveryRecordTheGroupReads) {
    const Group& group = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const auto& base = baseline(group.machine, group.features);
    const std::vector<pwr::test::GapRow> rows = pwr::test::fieldRows(
        group.machine, group.features, base.first.requests, pwr::test::telemetryFieldLayout(pwr::test::sourceDir()));
    if (rows.empty() && std::find(kGroups.begin(), kGroups.end(), group) == kGroups.end()) {
        GTEST_SKIP() << group.features << " reads no telemetry record with fields";
    }
    ASSERT_FALSE(rows.empty()) << group.features << " reads no telemetry field\n" << base.first.requests;
    checkGroupRows(group, rows, start);
}

std::string groupName(const ::testing::TestParamInfo<Group>& info) {
    return pwr::test::gapGroupName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Groups, GapFieldsTable, ::testing::ValuesIn(pwr::test::listedAndDerivedGroups(kGroups)),
                         groupName);

}  // namespace gap_fields_table
