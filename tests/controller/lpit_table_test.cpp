/*
 * Checks the text that formatLpitTable makes from the raw bytes of an ACPI LPIT table, where the
 * descriptors come first and the header last. demoTable fetches the simulated machine's table
 * through the firmware call, and the expected text is joined from constants shared by the tests.
 * The malformed and foreign-type inputs are copies of that table, cut, lengthened or patched with
 * putU32.
 */
#include "controller/lpit_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "os/scoped_machine_model.h"
#include "os/system.h"
#include "runtime/system_info.h"

namespace {

constexpr const char* kRule = "-------------------------------------------------------\n";
// Has no line end of its own: when the header follows, the line feed that kHeader starts with
// finishes this line.
constexpr const char* kMalformed = "Could not retrieve LPIT descriptor data.";

// The demo machine's LPIT: package C10 counted by an MSR, and SLP_S0 counted in memory.
std::vector<uint8_t> demoTable() {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    // A null buffer of size 0 asks for the table's size alone; the second call then fills a buffer
    // of that size. The machine model has to stay in scope for both.
    const uint32_t size =
        pwr::os::getSystemFirmwareTable(pwr::SysFirmwareTable::ACPI, pwr::SysFirmwareTable::LPIT, nullptr, 0);
    std::vector<uint8_t> table(size);
    pwr::os::getSystemFirmwareTable(pwr::SysFirmwareTable::ACPI, pwr::SysFirmwareTable::LPIT, table.data(),
                                    size);
    return table;
}

// Both demo descriptors share the flags, trigger, residency and latency, so the id, counter and
// frequency are all that a caller gives.
std::string descriptorBlock(int id, const char* counter, const char* frequency) {
    return std::string(kRule) + "LPI Descriptor " + std::to_string(id) + "\n" + kRule +
           "Flags : 0x0\n"
           "Entry Trigger : {0x7f, 1, 2, 0x0, 0x60}\n"
           "Residency (ms) : 30000\n"
           "Latency (ms) : 3000\n"
           "Residency Counter : " +
           counter + "\nCounter Frequency : " + frequency + "\n";
}

const std::string kPackageC10 = descriptorBlock(0, "{0x7f, 64, 0, 0x0, 0x632}", "0");
const std::string kSlpS0 = descriptorBlock(1, "{0x0, 32, 0, 0x3, 0xfe00193c}", "10000");
const std::string kHeader = std::string("\n") + kRule + "LPIT Header\n" + kRule +
                            "Signature : LPIT\n"
                            "Length (bytes) : 148\n"
                            "Revision : 1\n"
                            "Checksum : 0x42\n"
                            "OEM Id : PVSIM \n"
                            "OEM Table Id : PVDEMO  \n"
                            "OEM Revision : 1\n"
                            "Creator Id : PVSM\n"
                            "Creator Revision : 0x20240101";

// Overwrites four bytes in place without a bounds check, so offset + 4 must lie within the table.
// In a descriptor the type is at offset 0 and the length at offset 4.
void putU32(std::vector<uint8_t>& table, std::size_t offset, uint32_t value) {
    std::memcpy(table.data() + offset, &value, sizeof(value));
}

TEST(LpitTable, TwoDescriptorsThenTheHeaderWithoutAFinalLineEnd) {
    const std::vector<uint8_t> table = demoTable();
    // A header of 36 bytes and two descriptors of 56 each.
    ASSERT_EQ(table.size(), 148u);
    EXPECT_EQ(formatLpitTable(table), kPackageC10 + kSlpS0 + kHeader);
}

// Each descriptor is checked against the bytes that are there before any field is read; one
// that cannot be read ends the descriptors with the failure line, and the whole header follows.
TEST(LpitTable, MalformedDescriptorsEndWithTheFailureLineAndTheHeaderFollows) {
    const std::vector<uint8_t> demo = demoTable();
    // 36 + 56 = 92, where the second descriptor starts. Each case holds its own copy of the table,
    // so a patch doesn't carry over to the next one.
    const std::size_t second = kLpitHeaderBytes + kLpitDescriptorBytes;
    struct Case {
        const char* what;
        std::vector<uint8_t> table;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"shorter than its header", std::vector<uint8_t>(demo.begin(), demo.begin() + 20), kMalformed});
    // The header text still says 148 bytes here, though 147 are given: the length printed is the
    // header's field, not the size of the vector.
    cases.push_back({"the second descriptor cut", std::vector<uint8_t>(demo.begin(), demo.end() - 1),
                     kPackageC10 + kMalformed + kHeader});
    cases.push_back({"four bytes after the last descriptor", demo, kPackageC10 + kSlpS0 + kMalformed + kHeader});
    // Four bytes are too few for the type and length fields, which take eight.
    cases.back().table.insert(cases.back().table.end(), 4, 0);
    cases.push_back({"a length past the table", demo, kPackageC10 + kMalformed + kHeader});
    // 56 bytes are left from offset 92, so a length of 57 runs one byte past the end.
    putU32(cases.back().table, second + 4, 57);
    cases.push_back({"a native descriptor shorter than its fields", demo, kPackageC10 + kMalformed + kHeader});
    putU32(cases.back().table, second + 4, 40);
    cases.push_back({"a length below the type and length fields", demo, kMalformed + kHeader});
    // Stepping on by a length of 0 would never leave this descriptor. As it is the first one, no
    // block comes before the failure line.
    putU32(cases.back().table, kLpitHeaderBytes + 4, 0);
    for (const Case& c : cases) {
        EXPECT_EQ(formatLpitTable(c.table), c.expected) << c.what;
    }
}

TEST(LpitTable, ADescriptorOfAnotherTypeIsSkippedByItsLength) {
    std::vector<uint8_t> table = demoTable();
    putU32(table, kLpitHeaderBytes, 1);  // the first descriptor becomes type 1
    // The second block keeps its number 1: skipping a descriptor doesn't renumber those after it.
    EXPECT_EQ(formatLpitTable(table),
              "LPI Descriptor of unknown type 1 (56 bytes) skipped\n" + kSlpS0 + kHeader);

    // A shorter descriptor of another type is fine as long as it lies within the table.
    std::vector<uint8_t> shorter = table;
    // The table is now 36 + 12 = 48 bytes, and the descriptor's length of 12 ends exactly there.
    // The minimum of 56 bytes holds for native descriptors only.
    shorter.resize(kLpitHeaderBytes + 12);
    putU32(shorter, kLpitHeaderBytes, 7);
    putU32(shorter, kLpitHeaderBytes + 4, 12);
    EXPECT_EQ(formatLpitTable(shorter), "LPI Descriptor of unknown type 7 (12 bytes) skipped\n" + kHeader);
}

TEST(LpitTable, CharacterFieldsEndAtTheirWidthOrAtANulByte) {
    const std::vector<uint8_t> demo = demoTable();
    std::vector<uint8_t> table(demo.begin(), demo.begin() + kLpitHeaderBytes);
    std::memcpy(table.data() + 10, "ABCDEF", 6);     // OEM id filling its width
    std::memcpy(table.data() + 16, "TAB\0LEID", 8);  // OEM table id with a NUL inside
    // Just four bytes are copied. The revision bytes behind them aren't NUL, so a read that ran
    // past the field's width would show up before the line end.
    std::memcpy(table.data() + 28, "CRTRXXXX", 4);   // creator id, followed by the revision
    const std::string text = formatLpitTable(table);
    EXPECT_NE(text.find("OEM Id : ABCDEF\n"), std::string::npos) << text;
    EXPECT_NE(text.find("OEM Table Id : TAB\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Creator Id : CRTR\n"), std::string::npos) << text;
}

}  // namespace
