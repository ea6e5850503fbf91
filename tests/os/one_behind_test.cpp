// A stream taken one behind: which record of a series of stamps is the one left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "os/one_behind.h"

namespace {

using pwr::os::OneBehindStream;

struct OneBehindCase {
    const char* name;
    std::vector<uint64_t> stamps;     // of one stream, in the order it holds them
    std::vector<std::size_t> leftOut;  // the indexes of the records left out
};

class OneBehindTest : public testing::TestWithParam<OneBehindCase> {};

TEST_P(OneBehindTest, TheRecordOutOfOrderWithBothNeighboursIsTheOneLeftOut) {
    const OneBehindCase& c = GetParam();
    OneBehindStream stream;
    std::vector<std::size_t> leftOut;
    std::vector<uint64_t> put;
    const auto note = [&](OneBehindStream::Verdict verdict, std::size_t held) {
        if (verdict == OneBehindStream::Verdict::kLeftOut) {
            leftOut.push_back(held);
        } else if (verdict == OneBehindStream::Verdict::kPut) {
            put.push_back(stream.stamp());
            EXPECT_EQ(stream.lastPut(), *std::max_element(put.begin(), put.end())) << "after record " << held;
        }
    };
    EXPECT_EQ(stream.settleBefore(5), OneBehindStream::Verdict::kNone) << "nothing held yet";
    for (std::size_t i = 0; i < c.stamps.size(); ++i) {
        if (i != 0) {
            note(stream.settleBefore(c.stamps[i]), i - 1);
        }
        stream.hold(c.stamps[i]);
        EXPECT_TRUE(stream.holds());
    }
    if (!c.stamps.empty()) {
        note(stream.settleAtEnd(), c.stamps.size() - 1);
    }
    EXPECT_FALSE(stream.holds());
    EXPECT_EQ(stream.settleAtEnd(), OneBehindStream::Verdict::kNone) << "settled once";
    EXPECT_EQ(leftOut, c.leftOut);
    EXPECT_EQ(put.size() + leftOut.size(), c.stamps.size()) << "every record is put or left out";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneBehindTest,
    testing::Values(OneBehindCase{"empty", {}, {}},
                    OneBehindCase{"in_order", {10, 20, 30, 40}, {}},
                    OneBehindCase{"one_stamped_later_than_both", {10, 20, 90, 30, 40}, {2}},
                    OneBehindCase{"one_stamped_earlier_than_both", {10, 20, 5, 30, 40}, {2}},
                    OneBehindCase{"one_stamped_zero", {10, 20, 0, 30, 40}, {2}},
                    // Neither of two in a row lies out of order with both its neighbours: the
                    // stream keeps them, and an ordering reader takes them as a step back.
                    OneBehindCase{"two_later_in_a_row", {10, 20, 90, 95, 30, 40}, {}},
                    // Of two stamped earlier in a row, the first follows the record after the
                    // last put one; the second lies out of order with both.
                    OneBehindCase{"two_earlier_in_a_row", {10, 20, 5, 6, 30, 40}, {3}},
                    OneBehindCase{"the_first_stamped_later", {90, 10, 20, 30}, {0}},
                    OneBehindCase{"the_first_in_order", {10, 20, 30}, {}},
                    // The last has no neighbour after it: kept, whatever its stamp.
                    OneBehindCase{"the_last_stamped_earlier", {10, 20, 30, 5}, {}},
                    OneBehindCase{"the_last_but_one_stamped_later", {10, 20, 99, 30}, {2}},
                    OneBehindCase{"a_single_record", {7}, {}},
                    OneBehindCase{"equal_stamps", {10, 20, 20, 20, 30}, {}},
                    OneBehindCase{"equal_to_the_next", {10, 30, 30, 40}, {}},
                    OneBehindCase{"earlier_than_the_put_equal_to_the_next", {10, 20, 30, 15, 30, 40}, {3}},
                    // Either of a pair could be the stray: the first, stamped after the one that
                    // follows it, is the one left out.
                    OneBehindCase{"either_of_a_pair", {10, 20, 15, 20, 30}, {1}},
                    // After a record left out, the next is held to the stamp put before it.
                    OneBehindCase{"strays_apart", {10, 90, 20, 30, 5, 40, 50}, {1, 4}},
                    // The stream steps back for good: the record before the step is not a stray.
                    OneBehindCase{"a_step_back_for_good", {100, 110, 120, 10, 20, 30}, {}}),
    [](const testing::TestParamInfo<OneBehindCase>& info) { return std::string(info.param.name); });

}  // namespace
