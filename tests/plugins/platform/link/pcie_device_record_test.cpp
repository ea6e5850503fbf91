// The text form of a PCIe device record.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/platform/link/pcie_device_record.h"

namespace {

// Checks that a PCIe device record survives being written as text and read back. The text is a row
// of 75 numbers, each after a space, and only its position tells which field a number belongs to,
// so writer and reader must keep the same order. The tests cover a new record, chosen positions, a
// full round trip and incomplete text.
std::string textOf(const PCIeDeviceRecord& record) {
    std::ostringstream out;
    writePCIeDeviceRecord(record, out);
    return out.str();
}

std::string zeros(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += " 0";
    }
    return text;
}

TEST(PCIeDeviceRecordTextTest, ANewRecordIs75Zeros) {
    EXPECT_EQ(textOf(PCIeDeviceRecord{}), zeros(75));
}

TEST(PCIeDeviceRecordTextTest, FieldsAreWrittenAsNumbersInTheirOrder) {
    PCIeDeviceRecord record;
    record.m_RpDevice = 28;
    record.m_RpFunction = 4;
    record.m_RpPciConfigAddr = 0xC00E4000;
    record.m_EpRevisionId = 0xFF;
    record.m_Invalid = true;
    record.m_VmdCtlPciConfigAddr = 0xFFFFFFFFFFFFFFFFull;
    const std::string text = textOf(record);
    EXPECT_EQ(text.rfind(" 0 28 4 ", 0), 0u);
    std::istringstream in(text);
    std::vector<std::string> numbers{std::istream_iterator<std::string>(in),
                                     std::istream_iterator<std::string>()};
    ASSERT_EQ(numbers.size(), 75u);
    EXPECT_EQ(numbers[8], "3222159360");
    EXPECT_EQ(numbers[48], "255");  // the end point's class bytes come late
    EXPECT_EQ(numbers[53], "1");
    EXPECT_EQ(numbers[74], "18446744073709551615");
}

TEST(PCIeDeviceRecordTextTest, EveryCarriedFieldReadsBack) {
    // Each byte of the record distinct, so that a field out of order shows.
    PCIeDeviceRecord record;
    auto* bytes = reinterpret_cast<uint8_t*>(&record);
    // As 7 is odd, the pattern 3, 10, 17 and so on repeats only after 256 bytes.
    for (size_t i = 0; i < sizeof(record); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    // Reading a bool whose byte is neither 0 nor 1 is undefined, so these flags get a valid value,
    // varied by address parity.
    for (bool* flag :
         {&record.m_LpmReadConfigured, &record.m_RpLtrRegValid, &record.m_RpL1SubStates,
          &record.m_EpL1SubStates, &record.m_Invalid, &record.m_NvmeRemapCapable, &record.m_VmdRemapped}) {
        *flag = (reinterpret_cast<uintptr_t>(flag) & 1) != 0;
    }
    PCIeDeviceRecord back;
    readPCIeDeviceRecord(back, textOf(record));
    // This field is not restored by the reader, so it is copied over before the texts are
    // compared.
    EXPECT_EQ(back.m_PegMmioOffset, 0u);
    back.m_PegMmioOffset = record.m_PegMmioOffset;
    EXPECT_EQ(textOf(back), textOf(record));
    // Both texts come from the same writer, which would hide a field it leaves out; these checks
    // compare the fields directly.
    EXPECT_EQ(back.m_EpBaseClass, record.m_EpBaseClass);
    EXPECT_EQ(back.m_Invalid, record.m_Invalid);
    EXPECT_EQ(back.m_RemapRootPort, record.m_RemapRootPort);
}

TEST(PCIeDeviceRecordTextTest, AShortOrDamagedTextFillsOnlyWhatItHolds) {
    struct Case {
        std::string text;
        unsigned device;
        uint64_t capOffset;
        uint32_t linkStateBit;
    };
    // Reading stops at x, so the 1 and 2 after it fill nothing; 300 becomes 300 - 256 = 44. The
    // presets 5, 9 and 77 show which fields stayed untouched.
    const Case cases[] = {
        {" 0 28 4 64", 28, 64, 77},
        {" 0 28 4 x 1 2", 28, 9, 77},
        {"", 5, 9, 77},
        {" 0 300", 44, 9, 77},  // an 8-bit field takes the low byte
    };
    for (const Case& c : cases) {
        PCIeDeviceRecord record;
        record.m_RpDevice = 5;
        record.m_RpCapStructOffset = 9;
        record.m_RpLinkStateBit = 77;
        readPCIeDeviceRecord(record, c.text);
        EXPECT_EQ(record.m_RpDevice, c.device) << c.text;
        EXPECT_EQ(record.m_RpCapStructOffset, c.capOffset) << c.text;
        EXPECT_EQ(record.m_RpLinkStateBit, c.linkStateBit) << c.text;
    }
}

}  // namespace
