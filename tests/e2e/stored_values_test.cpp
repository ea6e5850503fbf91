// Values a result keeps from its collection's set-up, read back by -i: each is checked as the
// collection checked its register. A stored value the register could not have given (a TjMax
// of 0 or of 999 degrees, a power unit or limit that is no number, an energy unit of 0) costs
// only what needs it, said in one line naming the feature and the value; every other table is
// the undamaged result's.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace stored_values {

using pwr::test::findTable;

// The stored pair: a two-byte length and the key, then a two-byte length and the value.
struct StoredCase {
    const char* name;
    const char* key;
    const char* value;  // the same length as the stored one: the record keeps its size
    const char* lostTable;
    const char* keptTable;
    const char* feature;  // named in the line that says the loss
};

const StoredCase kCases[] = {
    {"TjMaxBeyondItsField", "CORE-TEMP_TJMAX-VAL_MSR", "999", "Temperature Summary - Sampled: Min/Max/Avg",
     "Package Limits Summary", "core-temp"},
    {"TjMaxZero", "CORE-TEMP_TJMAX-VAL_MSR", "000", "Temperature Summary - Sampled: Min/Max/Avg",
     "Package Limits Summary", "core-temp"},
    {"TjMaxNoNumber", "CORE-TEMP_TJMAX-VAL_MSR", "1x0", "Temperature Summary - Sampled: Min/Max/Avg",
     "Package Limits Summary", "core-temp"},
    {"PowerUnitNoNumber", "POWER-UNIT-VAL", "x", "Package Limits Summary",
     "Temperature Summary - Sampled: Min/Max/Avg", "pkg-pwr"},
    {"PowerLimitNoNumber", "PL2-LIMIT-VALUE", "5x2", "Package Limits Summary",
     "Temperature Summary - Sampled: Min/Max/Avg", "pkg-pwr"},
    {"EnergyUnitZero", "PKG-PWR_PKG-EU_MSR", "000000", "Package Power Summary: Average Rate and Total",
     "Temperature Summary - Sampled: Min/Max/Avg", "pkg-pwr"},
    {"EnergyUnitNoNumber", "PKG-PWR_PKG-EU_MSR", "65x947", "Package Power Summary: Average Rate and Total",
     "Temperature Summary - Sampled: Min/Max/Avg", "pkg-pwr"},
};

void PrintTo(const StoredCase& c, std::ostream* out) {
    *out << c.name;
}

class StoredValuesTest : public pwr::test::DemoMachineTest, public ::testing::WithParamInterface<StoredCase> {
  protected:
    // Sets the stored value of `key` in the result's metadata log; false when the key is not
    // found once or its value has another length.
    bool changeStoredValue(const std::string& path, const std::string& key, const std::string& value) {
        std::string bytes = pwr::test::fileText(path);
        const std::size_t at = bytes.find(key);
        if (at == std::string::npos || bytes.find(key, at + 1) != std::string::npos || at < 2) {
            return false;
        }
        const std::size_t lengthAt = at + key.size();
        if (lengthAt + 2 > bytes.size()) {
            return false;
        }
        const auto length = static_cast<std::size_t>(static_cast<uint8_t>(bytes[lengthAt]) |
                                                     (static_cast<uint8_t>(bytes[lengthAt + 1]) << 8));
        if (length != value.size() || lengthAt + 2 + length > bytes.size()) {
            return false;
        }
        bytes.replace(lengthAt + 2, length, value);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return true;
    }
};

TEST_P(StoredValuesTest, AValueTheRegisterCouldNotGiveCostsOnlyWhatNeedsIt) {
    const StoredCase& c = GetParam();
    ASSERT_EQ(pavrit("-f core-temp -f pkg-pwr -t 1 -o out/x"), 0) << file("run.out") << file("run.err");
    ASSERT_EQ(pavrit("-i out/x -o out/control"), 0) << file("run.out") << file("run.err");
    const std::string control = file("out/control.csv");
    ASSERT_FALSE(findTable(control, c.lostTable).list.empty()) << control;
    ASSERT_FALSE(findTable(control, c.keptTable).list.empty()) << control;

    ASSERT_TRUE(changeStoredValue(m_dir + "/out/x_infoSession.etl", c.key, c.value)) << c.key;
    pavrit("-i out/x -o out/damaged");
    const std::string damaged = file("out/damaged.csv");
    const std::string console = file("run.out") + file("run.err");
    EXPECT_TRUE(findTable(damaged, c.lostTable).list.empty()) << damaged;
    EXPECT_EQ(findTable(damaged, c.keptTable).list, findTable(control, c.keptTable).list) << damaged;
    // One line names the feature and the value the result holds.
    const std::string said = std::string(c.key) + " = \"" + c.value + "\"";
    const std::string saidBare = std::string(c.key) + " the result holds (\"" + c.value + "\")";
    int lines = 0;
    std::istringstream stream(console);
    for (std::string line; std::getline(stream, line);) {
        if (line.find(c.feature) != std::string::npos &&
            (line.find(said) != std::string::npos || line.find(saidBare) != std::string::npos)) {
            ++lines;
        }
    }
    EXPECT_EQ(lines, 1) << console;
}

INSTANTIATE_TEST_SUITE_P(Values, StoredValuesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StoredCase>& info) { return info.param.name; });

}  // namespace stored_values
