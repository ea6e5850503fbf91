// The I/O descriptors of every operation kind, byte by byte, and what the builders refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "config/xml_parser.h"
#include "hw_operations/register_operations.h"
#include "hw_operations/telemetry_operations.h"
#include "plugins/core/collection/descriptor_builders.h"
#include "plugins/core/kernel_driver_fake.h"

namespace {

using pwr::test::KernelDriverFixture;
using Settings = std::vector<std::pair<std::string, std::string>>;

// A field of the record: offset, width in bytes, value.
struct Field {
    std::size_t offset;
    int width;
    uint64_t value;
};

// Reads a field with the accessor of its width, so that neighbouring bytes do not enter the
// comparison. Widths other than 1, 2 and 4 are read as 8 bytes.
uint64_t fieldOf(const IODescriptor& descriptor, const Field& field) {
    switch (field.width) {
        case 1:
            return descriptor.bytes[field.offset];
        case 2:
            return descriptor.get16(field.offset);
        case 4:
            return descriptor.get32(field.offset);
        default:
            return descriptor.get64(field.offset);
    }
}

// An operation built from (key, value) settings.
template <typename Op>
std::function<std::unique_ptr<pwr::Operation>()> op(std::vector<std::pair<std::string, std::string>> settings) {
    // The settings are captured by copy, since the function runs after op has returned. They are
    // applied in the order given and each must be accepted, so a mistyped key fails here by name
    // and not later as a wrong descriptor.
    return [settings] {
        auto operation = std::make_unique<Op>();
        for (const auto& [key, value] : settings) {
            EXPECT_EQ(operation->set(key, value), 0) << key;
        }
        return std::unique_ptr<pwr::Operation>(std::move(operation));
    };
}

struct DescriptorCase {
    const char* what;
    std::function<std::unique_ptr<pwr::Operation>()> make;
    // Only the fields listed are compared; a case says nothing about the other bytes of its
    // record.
    std::vector<Field> fields;
};

class IODescriptorTest : public KernelDriverFixture {
  protected:
    // The collector is passed along because building can need the driver: a register behind a BAR
    // is located by reading the BAR first, and the collector ID depends on the names that the
    // driver reports.
    int build(const pwr::Operation& operation, IODescriptor& descriptor) {
        return createIODescriptor(&collector, &operation, descriptor);
    }
};

// The records start with the collector ID at 0, the access at 2 (0 read, 1 write) and the size at
// 4, two bytes each; what follows from 6 on depends on the kind. A value to write is at 42 and its
// mask at 50. No setting names the direction: giving a VALUE is what makes these operations
// writes.
TEST_F(IODescriptorTest, EachKindLaysOutItsFields) {
    // The mask that a PCI write gets when it sets none, so that every bit of the value counts.
    constexpr uint64_t kOnes = ~uint64_t{0};
    // CONFIGDB packs 0x10, port, offset and 0xF0 into one byte each: port 0x1F and offset 0x4C
    // give 0x101F4CF0. Only the low 8 bits of the port are used, so 0x11F gives the same word. A
    // telemetry ID may carry a scaling: 0x10 / 4 becomes ID 16, the operator at 9 and 4 at 10,
    // while X marks an ID without one. A leading 0 means octal, so 010 is 8.
    const DescriptorCase cases[] = {
        {"MSR read",
         op<MSROperation>({{"ADDRESS", "0x10"}, {"TYPE", "THREAD"}}),
         {{0, 2, 0}, {2, 2, 0}, {4, 2, 8}, {6, 8, 0x10}, {14, 4, 0}}},
        {"MSR write",
         op<MSROperation>({{"ADDRESS", "0x38D"}, {"TYPE", "PACKAGE"}, {"VALUE", "0x700"}, {"SIZE", "4"}}),
         {{0, 2, 0}, {2, 2, 1}, {4, 2, 4}, {6, 8, 0x38D}, {14, 4, 3}, {42, 8, 0x700}}},
        {"MMIO read by address with GbE",
         op<MMIOOperation>({{"ADDRESS", "0xFE00193C"}, {"GBE", "1"}}),
         {{0, 2, 1}, {2, 2, 0}, {4, 2, 4}, {6, 4, 1}, {10, 8, 0xFE00193C}}},
        {"MMIO write",
         op<MMIOOperation>({{"ADDRESS", "0x1000"}, {"VALUE", "5"}, {"VALUE-MASK", "0xF"}}),
         {{2, 2, 1}, {6, 4, 0}, {42, 8, 5}, {50, 8, 0xF}}},
        {"PCI write without a value mask",
         op<PCIOperation>({{"BUS", "1"}, {"DEVICE", "2"}, {"FUNCTION", "3"}, {"OFFSET", "0x40"}, {"VALUE", "9"}}),
         {{0, 2, 2}, {2, 2, 1}, {4, 2, 4}, {6, 4, 1}, {10, 4, 2}, {14, 4, 3}, {18, 4, 0x40}, {42, 8, 9},
          {50, 8, kOnes}}},
        {"PCI read of 8 bytes",
         op<PCIOperation>({{"BUS", "0"}, {"DEVICE", "0"}, {"FUNCTION", "0"}, {"OFFSET", "0"}, {"SIZE", "8"}}),
         {{2, 2, 0}, {4, 2, 8}}},
        {"IPC without an address",
         op<IPCOperation>({{"COMMAND", "0x10"}, {"SUB-COMMAND", "2"}}),
         {{0, 2, 3}, {2, 2, 0}, {4, 2, 4}, {6, 2, 0x10}, {8, 2, 2}, {10, 8, 0}}},
        {"CONFIGDB by port and offset",
         op<CONFIGDBOperation>({{"PORT", "0x1F"}, {"OFFSET", "0x4C"}}),
         {{0, 2, 4}, {4, 2, 4}, {6, 4, 0x101F4CF0}}},
        {"CONFIGDB port wider than 8 bits",
         op<CONFIGDBOperation>({{"PORT", "0x11F"}, {"OFFSET", "0x4C"}}),
         {{6, 4, 0x101F4CF0}}},
        {"CONFIGDB by address",
         op<CONFIGDBOperation>({{"ADDRESS", "0x12345678"}}),
         {{6, 4, 0x12345678}}},
        {"TELEM plain",
         op<TelemOperation>({{"UNIT", "PUNIT"}, {"ID", "0x10"}}),
         {{0, 2, 6}, {2, 2, 0}, {4, 2, 8}, {6, 2, 16}, {8, 1, 0}, {9, 1, 'X'}, {10, 2, 0}}},
        {"TELEM scaled",
         op<TelemOperation>({{"UNIT", "PMC"}, {"ID", "0x10 / 4"}}),
         {{6, 2, 16}, {8, 1, 1}, {9, 1, '/'}, {10, 2, 4}}},
        {"TELEM octal",
         op<TelemOperation>({{"UNIT", "PMC"}, {"ID", "010*3"}}),
         {{6, 2, 8}, {9, 1, '*'}, {10, 2, 3}}},
        {"NIVMOR",
         op<NIVMOROperation>({{"CONFIG-FILE-NAME", "bw.cfg"}}),
         {{0, 2, 5}, {2, 2, 0}, {4, 2, 72}}},
        {"MSR mailbox write",
         op<MailboxOperation>({{"MSR-TYPE", "1"}, {"INTERFACE-OFFSET", "0x150"}, {"DATA-OFFSET", "0x151"},
                               {"COMMAND", "0x80000029"}, {"COMMAND-MASK", "0xFF"}, {"RUN-BUSY-BIT", "31"},
                               {"VALUE", "7"}}),
         {{0, 2, 8}, {2, 2, 1}, {4, 2, 4}, {6, 8, 0x150}, {14, 8, 0x151}, {22, 8, 0x80000029}, {30, 8, 0xFF},
          {38, 2, 31}, {40, 2, 1}, {42, 8, 7}}},
    };
    for (const DescriptorCase& c : cases) {
        const auto operation = c.make();
        IODescriptor descriptor;
        // Stops at the first case that builds nothing, as its fields would have no meaning; the
        // warnings printed with it tell why it was refused.
        ASSERT_EQ(build(*operation, descriptor), 0) << c.what << "\n" << warnings();
        for (const Field& field : c.fields) {
            EXPECT_EQ(fieldOf(descriptor, field), field.value) << c.what << " at " << field.offset;
        }
    }
}

TEST_F(IODescriptorTest, TracePointsChooseTheirDriverCollector) {
    const std::pair<const char*, uint16_t> cases[] = {{"IRQ", 9}, {"WORKQUEUE", 9}, {"PROCESS_EXIT", 10}, {"WAKELOCK", 11}};
    for (const auto& [name, id] : cases) {
        IODescriptor descriptor;
        ASSERT_EQ(build(TPOperation(name), descriptor), 0) << name;
        EXPECT_EQ(descriptor.getCollectorId(), id) << name;
    }
    clearLogs();
    IODescriptor descriptor;
    // Names are case sensitive, and one that does not match is refused without a warning. The logs
    // are cleared just before, so that the check below sees this build alone.
    EXPECT_EQ(build(TPOperation("irq"), descriptor), -1);
    EXPECT_EQ(warnings(), "");
}

// A case that the builders refuse: the operation and the message it gives.
struct RefusedCase {
    const char* what;
    std::function<std::unique_ptr<pwr::Operation>()> make;
    const char* message;
    // Where this is false, the message is looked for in the error log and the debug log together.
    bool onDebugLogger = true;
};

TEST_F(IODescriptorTest, RefusedOperationsNameWhatIsMissing) {
    // The size rule for MMIO depends on the direction: a write takes 4 bytes only, so the 8
    // refused here would do for a read. A telemetry ID has to fit 16 bits, which 70000 does not,
    // and minus is no scaling operator, unlike * and /.
    const RefusedCase cases[] = {
        {"MSR at 0", op<MSROperation>({{"TYPE", "CORE"}}),
         "WARNING: no \"ADDRESS\" specified -- cannot perform MSR operations without an address!\n"},
        {"MSR without type", op<MSROperation>({{"ADDRESS", "0x10"}}), "WARNING: MSR operation requires an MSR type!\n"},
        {"MMIO write of 8", op<MMIOOperation>({{"ADDRESS", "0x1000"}, {"VALUE", "1"}, {"SIZE", "8"}}),
         "ERROR: Invalid MMIO write size = 8, expected 4\n"},
        {"MMIO read of 2", op<MMIOOperation>({{"ADDRESS", "0x1000"}, {"SIZE", "2"}}),
         "ERROR: Invalid MMIO read size = 2, expected 4 or 8\n"},
        {"PCI read of 2",
         op<PCIOperation>({{"BUS", "0"}, {"DEVICE", "0"}, {"FUNCTION", "0"}, {"OFFSET", "0"}, {"SIZE", "2"}}),
         "ERROR: Invalid PCI read size = 2, expected 4 or 8\n"},
        {"MMIO without an address", op<MMIOOperation>({}),
         "WARNING: CANNOT perform an MMIO read without a base address: either provide one or tell me how to "
         "retrieve one!\n"},
        {"MMIO with only an address offset", op<MMIOOperation>({{"ADDR-OFFSET", "0x10"}}),
         "WARNING: pci key set for MMIO operation which requires a valid \"BUS\", \"DEVICE\", \"FUNCTION\" and "
         "\"BAR-OFFSET\" value!\n"},
        {"PCI without offset", op<PCIOperation>({{"BUS", "0"}, {"DEVICE", "0"}, {"FUNCTION", "0"}}),
         "WARNING: \"PCI\" operation reqiures B/D/F/O to be set!\n"},
        {"CONFIGDB offset without a port", op<CONFIGDBOperation>({{"OFFSET", "1"}}),
         "ERROR: a valid PORT MUST be specified for CONFIGDB because NO ADDRESS was specified!", false},
        {"TELEM out of range", op<TelemOperation>({{"UNIT", "PMC"}, {"ID", "70000"}}),
         "Telem value error: value 70000 is not between 0 and 65535", false},
        {"TELEM not a number", op<TelemOperation>({{"UNIT", "PMC"}, {"ID", "abc"}}),
         "ERROR: could not parse value 'abc' (expected an integer)", false},
        {"TELEM minus", op<TelemOperation>({{"UNIT", "PMC"}, {"ID", "5-2"}}),
         "ERROR: found invalid scaling operator '-'in ID: 5", false},
        {"TELEM lower-case unit", op<TelemOperation>({{"UNIT", "pmc"}, {"ID", "5"}}),
         "UNIT not set/invalid for telemetry metric; ID = 5", false},
        {"TELEM without ID", op<TelemOperation>({{"UNIT", "PMC"}}), "       ID fetch ERROR", false},
        {"PCH mailbox without address",
         op<PCHMailboxOperation>({{"BUS", "0"}, {"DEVICE", "0x1F"}, {"FUNCTION", "2"}, {"BAR-OFFSET", "0x10"},
                                  {"ADDR-MASK", "0"}, {"MTPMC-ADDR-OFFSET", "0x10"},
                                  {"MSG-FULL-STS-ADDR-OFFSET", "0x14"}, {"MFPMC-ADDR-OFFSET", "0x18"}}),
         "WARNING: \"PCH Mailbox\" operation reqiures the followings"},
        {"PCI mailbox without bus",
         op<MailboxOperation>({{"MSR-TYPE", "0"}, {"INTERFACE-OFFSET", "0"}, {"DATA-OFFSET", "4"}, {"COMMAND", "1"},
                               {"COMMAND-MASK", "1"}, {"RUN-BUSY-BIT", "31"}}),
         "WARNING: \"Mailbox\" operation reqiures the followings to be set:                  B/D/F"},
    };
    for (const RefusedCase& c : cases) {
        // Cleared for each case, or a message left by an earlier one could satisfy the search.
        clearLogs();
        const auto operation = c.make();
        IODescriptor descriptor;
        EXPECT_NE(build(*operation, descriptor), 0) << c.what;
        const std::string text = c.onDebugLogger ? warnings() : errors() + warnings();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << "\n" << text;
    }
}

TEST_F(IODescriptorTest, TheDispatchComparesKeywordsExactly) {
    // An operation whose keyword names a kind but whose class is another.
    class Pretender : public HWOperation {
      public:
        // The keyword is free to choose while the class stays Pretender, so a builder that went by
        // the keyword alone would treat the object as a class it is not.
        explicit Pretender(const std::string& keyword) : HWOperation(keyword, 4) {}
        Operation* clone() const override { return new Pretender(*this); }
    };
    for (const char* keyword : {"MMIO", "msr", "MSR ", "IOCTL", "FILE"}) {
        clearLogs();
        IODescriptor descriptor;
        // MMIO names a kind, but the object is not of its class; msr and the keyword with a
        // trailing space match no kind at all. Each is refused without a message.
        EXPECT_EQ(build(Pretender(keyword), descriptor), -1) << keyword;
        EXPECT_EQ(warnings() + errors(), "") << keyword;
    }
    // A real IOCTL operation gets no descriptor either; getIOCTLParams takes its settings apart
    // instead.
    IOCTLOperation ioctlOperation;
    IODescriptor descriptor;
    EXPECT_EQ(build(ioctlOperation, descriptor), -1);
}

TEST_F(IODescriptorTest, AMissingDriverCollectorRefusesAllButTelemetry) {
    // The driver now reports one collector by name. The lookup for PCI finds none and gives 65535
    // (0xFFFF), which stops the build, whereas telemetry is built all the same and carries 0xFFFF
    // in its record.
    driver.nameReply = pwr::test::nameTableReply({{0, "MSR"}});
    PCIOperation pci;
    for (const char* key : {"BUS", "DEVICE", "FUNCTION", "OFFSET"}) {
        pci.set(key, "0");
    }
    IODescriptor descriptor;
    EXPECT_EQ(build(pci, descriptor), -1);
    EXPECT_NE(warnings().find("WARNING: invalid collector ID 65535 -- CANNOT create IODescriptor!\n"),
              std::string::npos);
    TelemOperation telem;
    telem.set("UNIT", "PUNIT");
    telem.set("ID", "3");
    ASSERT_EQ(build(telem, descriptor), 0);
    EXPECT_EQ(descriptor.getCollectorId(), 0xFFFF);
}

TEST_F(IODescriptorTest, TelemetryScalingOfZeroIsKeptWithAWarning) {
    TelemOperation telem;
    telem.set("UNIT", "PUNIT");
    telem.set("ID", "16/0");
    IODescriptor descriptor;
    // A divisor of 0 does not fail the build: the record carries the operator with a value of 0,
    // and the warning is the only sign of it.
    ASSERT_EQ(build(telem, descriptor), 0);
    EXPECT_EQ(descriptor.bytes[9], '/');
    EXPECT_EQ(descriptor.get16(10), 0);
    EXPECT_NE(warnings().find("Telem ID scaling value warning: Ignoring scaling value of 0 for ID: 16"),
              std::string::npos);
}

// Unlike the cases of RefusedOperationsNameWhatIsMissing, this refusal gives no message, so the
// caller has only the -1 to go by.
TEST_F(IODescriptorTest, NivmorWithoutConfigFileIsRefusedSilently) {
    NIVMOROperation nivmor;
    IODescriptor descriptor;
    EXPECT_EQ(build(nivmor, descriptor), -1);
    EXPECT_EQ(warnings() + errors(), "");
}

// Registers behind a PCI BAR: the base comes from immediate PCI reads of the BAR.
class BarDescriptorTest : public IODescriptorTest {
  protected:
    BarDescriptorTest() {
        // Answers the immediate reads in place of a register. The descriptor starts 29 bytes into
        // the request and has the PCI offset at 18: a read at barOffset gets low, a read anywhere
        // else gets high. At most 4 bytes are copied, fewer if the output is smaller.
        driver.immediate = [this](const uint8_t* request, uint32_t, uint8_t* out, uint32_t outSize) {
            IODescriptor read;
            std::memcpy(read.bytes, request + 29, IODescriptor::kSize);
            const uint32_t offset = read.get32(18);
            barReads.push_back(offset);
            const uint32_t value = offset == barOffset ? low : high;
            std::memcpy(out, &value, std::min<uint32_t>(4, outSize));
            return true;
        };
    }
    // The PCI offsets in the order they were read; they show whether the upper half of a BAR was
    // fetched.
    std::vector<uint32_t> barReads;
    uint32_t barOffset = 0x10;
    uint32_t low = 0;
    uint32_t high = 0;
};

TEST_F(BarDescriptorTest, AnMmioRegisterBehindABar) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> location;
        uint32_t low;
        std::vector<uint32_t> reads;
        uint64_t address;
    };
    // With the 64-bit mask the upper half comes from 0x14: 0x1FE001004 & 0xFFFFFFFFFFFFF000 =
    // 0x1FE001000, plus 0x40 gives 0x1FE001040. The graphics BAR goes by its own type bits:
    // 0xA0000000 has them clear, so one read is enough, while bit 2 of 0xA0000004 declares 64 bits
    // and leads to the second read. Without ADDR-MASK the low dword is used as read and
    // ADDR-OFFSET is not added.
    const Case cases[] = {
        {"no mask: low dword unmasked",
         {{"BUS", "0"}, {"DEVICE", "0x1F"}, {"FUNCTION", "2"}, {"BAR-OFFSET", "0x10"}, {"ADDR-OFFSET", "0x40"}},
         0xFE001004, {0x10}, 0xFE001004},
        {"64-bit mask elsewhere",
         {{"BUS", "0"}, {"DEVICE", "0x1F"}, {"FUNCTION", "2"}, {"BAR-OFFSET", "0x10"},
          {"ADDR-MASK", "0xFFFFFFFFFFFFF000"}, {"ADDR-OFFSET", "0x40"}},
         0xFE001004, {0x10, 0x14}, 0x1FE001040},
        {"graphics BAR declaring 32 bits",
         {{"BUS", "0"}, {"DEVICE", "2"}, {"FUNCTION", "0"}, {"BAR-OFFSET", "0x10"},
          {"ADDR-MASK", "0xFFFFFFFFFFFFF000"}, {"ADDR-OFFSET", "0"}},
         0xA0000000, {0x10}, 0xA0000000},
        {"graphics BAR declaring 64 bits",
         {{"BUS", "0"}, {"DEVICE", "2"}, {"FUNCTION", "0"}, {"BAR-OFFSET", "0x10"},
          {"ADDR-MASK", "0xFFFFFFFFFFFFF000"}, {"ADDR-OFFSET", "0"}},
         0xA0000004, {0x10, 0x14}, 0x1A0000000},
    };
    for (const Case& c : cases) {
        barReads.clear();
        low = c.low;
        // Nonzero in every case, so an upper half that is added where it does not belong shows in
        // the address.
        high = 1;
        MMIOOperation mmio;
        for (const auto& [key, value] : c.location) {
            mmio.set(key, value);
        }
        IODescriptor descriptor;
        ASSERT_EQ(build(mmio, descriptor), 0) << c.what;
        EXPECT_EQ(barReads, c.reads) << c.what;
        EXPECT_EQ(descriptor.get64(10), c.address) << c.what;
    }
    // This comes from the case without a mask; the loop does not clear the logs, so the line is
    // still there.
    EXPECT_NE(warnings().find("WARNING: MMIO mask = 0x0, offset = 0x0\n"), std::string::npos);
}

// An ADDR-MASK of 0 leaves the base as read, low bits included: 0xFE0000F3 + 0x10 = 0xFE000103,
// and likewise for 0x14 and 0x18. ADDRESS is not added to the base but passed on unchanged at 30.
TEST_F(BarDescriptorTest, ThePchMailboxAddsItsOffsetsToTheBase) {
    low = 0xFE0000F3;
    PCHMailboxOperation mailbox;
    const std::pair<const char*, const char*> settings[] = {
        {"BUS", "0"}, {"DEVICE", "0x1F"}, {"FUNCTION", "2"}, {"BAR-OFFSET", "0x10"}, {"ADDR-MASK", "0"},
        {"MTPMC-ADDR-OFFSET", "0x10"}, {"MSG-FULL-STS-ADDR-OFFSET", "0x14"}, {"MFPMC-ADDR-OFFSET", "0x18"},
        {"ADDRESS", "0x22"}};
    for (const auto& [key, value] : settings) {
        mailbox.set(key, value);
    }
    IODescriptor descriptor;
    ASSERT_EQ(build(mailbox, descriptor), 0);
    EXPECT_EQ(descriptor.getCollectorId(), 7);
    EXPECT_EQ(descriptor.get64(6), 0xFE000103u);  // unmasked base
    EXPECT_EQ(descriptor.get64(14), 0xFE000107u);
    EXPECT_EQ(descriptor.get64(22), 0xFE00010Bu);
    EXPECT_EQ(descriptor.get32(30), 0x22u);
}

// The base 0xFED00000 is added to the interface and data offsets, so 0x5DA4 becomes 0xFED05DA4.
// The command and its mask are 8-byte fields too, but they are no addresses and must stay as
// given.
TEST_F(BarDescriptorTest, APciMailboxAddsTheBaseToBothRegistersOnly) {
    low = 0xFED00000;
    MailboxOperation mailbox;
    const std::pair<const char*, const char*> settings[] = {
        {"BUS", "0"}, {"DEVICE", "0"}, {"FUNCTION", "0"}, {"BAR-OFFSET", "0x10"}, {"ADDR-MASK", "0xFFFFF000"},
        {"INTERFACE-OFFSET", "0x5DA4"}, {"DATA-OFFSET", "0x5DA0"}, {"COMMAND", "0x8000"},
        {"COMMAND-MASK", "0xFFFF"}, {"RUN-BUSY-BIT", "31"}};
    for (const auto& [key, value] : settings) {
        mailbox.set(key, value);
    }
    IODescriptor descriptor;
    ASSERT_EQ(build(mailbox, descriptor), 0);
    EXPECT_EQ(descriptor.get64(6), 0xFED05DA4u);
    EXPECT_EQ(descriptor.get64(14), 0xFED05DA0u);
    EXPECT_EQ(descriptor.get64(22), 0x8000u);
    EXPECT_EQ(descriptor.get64(30), 0xFFFFu);
    // An MSR mailbox has 1 here. With no VALUE set either, the access below is a read.
    EXPECT_EQ(descriptor.get16(40), 0);
    EXPECT_EQ(descriptor.getAccess(), 0);
}

TEST_F(BarDescriptorTest, AnUnreadableBarBuildsNothing) {
    driver.failures[ioctl::kImmediate] = 31;
    MMIOOperation mmio;
    for (const char* key : {"BUS", "DEVICE", "FUNCTION"}) {
        mmio.set(key, "0");
    }
    mmio.set("BAR-OFFSET", "0x10");
    // Forgets the bases reported so far, so the message expected below does not depend on what an
    // earlier test reported.
    resetUnlocatedBaseNotices();
    IODescriptor descriptor;
    // The build stops instead of going on with a base of 0, which would turn an offset into an
    // absolute address.
    EXPECT_EQ(build(mmio, descriptor), -1);
    EXPECT_NE(errors().find("ERROR: The base address register (PCI 0:0.0 offset 0x10) cannot be read: it locates "
                            "nothing, and nothing is read or written at an offset from it; the words located by it "
                            "are not collected\n"),
              std::string::npos)
        << errors();
}

// Aggregated telemetry: the sample ID given or looked up in the GUID's description.
class AggrTelemDescriptorTest : public IODescriptorTest {
  protected:
    // The description has to be written and the directory set before the parser is made for its
    // GUID, so the order of these steps matters. Only 0x130670b2 gets a description; 0xBAD and
    // 0xC0DE are loaded without one.
    AggrTelemDescriptorTest() {
        m_dir = pwr::test::makeTempDir("aggr");
        std::filesystem::create_directories(m_dir + "/xml_configs");
        std::ofstream(m_dir + "/xml_configs/telemetry_0x130670b2.xml")
            << "<TELEM:Aggregator xmlns:TELEM=\"t\" xmlns:TELC=\"c\">"
               "<TELEM:SampleGroup name=\"WIDE\" sampleID=\"0x12345\"><TELC:sample name=\"WIDE_SAMPLE\"/>"
               "</TELEM:SampleGroup></TELEM:Aggregator>";
        m_env.env().setPavritDirectory(m_dir + "/");
        m_parser = std::make_unique<XMLParser>(0x130670b2);
        // The last number is the collection type: 14 becomes the collector ID of the record, while
        // the 3 of 0xC0DE is refused.
        m_env.env().addLoadedPMT({0xFE000000, 0x130670b2, 0x100, 1, 0x1F, 14});
        m_env.env().addLoadedPMT({0xFE000000, 0xBAD, 0x100, 2, 0x1F, 14});
        m_env.env().addLoadedPMT({0xFE000000, 0xC0DE, 0x100, 3, 0x1F, 3});
    }
    ~AggrTelemDescriptorTest() override {
        // Members are destroyed only after this body has run, so the parser is released by hand
        // before its files are removed.
        m_parser.reset();
        std::filesystem::remove_all(m_dir);
    }
    static AggrTelemOperation aggregated(const char* guid, const Settings& settings) {
        AggrTelemOperation operation;
        operation.set("GUID", guid);
        operation.set("ENDPOINT-ID", "1");
        for (const auto& [key, value] : settings) {
            operation.set(key, value);
        }
        return operation;
    }
    std::string m_dir;
    std::unique_ptr<XMLParser> m_parser;
};

TEST_F(AggrTelemDescriptorTest, TheSampleIdIsGivenOrLookedUp) {
    IODescriptor descriptor;
    // Both given: the sample ID, without the description.
    ASSERT_EQ(build(aggregated("0xBAD", {{"SAMPLE-ID", "7"}, {"COUNTER-NAME", "ANY"}}), descriptor), 0);
    // 0xBAD has no description, so this build could succeed only because COUNTER-NAME was not
    // looked up. The record has the sample ID at 14, the GUID at 18 and the endpoint at 22.
    EXPECT_EQ(descriptor.getCollectorId(), 14);
    EXPECT_EQ(descriptor.getSize(), 16);
    EXPECT_EQ(descriptor.get32(14), 7u);
    EXPECT_EQ(descriptor.get32(18), 0xBADu);
    EXPECT_EQ(descriptor.get16(22), 1);
    // Looked up: a sample ID wider than 16 bits would read another sample; the counter is
    // left out, with the description named.
    clearLogs();
    // 0x12345 = 74565 is above the 65535 that 16 bits hold; cut to 16 bits it would be 0x2345. The
    // name belongs to the sample, while the ID comes from the group around it.
    EXPECT_EQ(build(aggregated("0x130670b2", {{"COUNTER-NAME", "WIDE_SAMPLE"}}), descriptor), -1);
    EXPECT_NE(warnings().find("WARNING: The telemetry description " + m_dir +
                              "/xml_configs/telemetry_0x130670b2.xml gives the counter \"WIDE_SAMPLE\" the unusable "
                              "sampleID \"0x12345\"; the counter is left out.\n"),
              std::string::npos)
        << warnings();
    // A counter the description lacks.
    clearLogs();
    EXPECT_EQ(build(aggregated("0x130670b2", {{"COUNTER-NAME", "NARROW"}}), descriptor), -1);
    EXPECT_NE(warnings().find("WARNING: Couldn't locate PMT counter NARROW in " + m_dir), std::string::npos);
    EXPECT_NE(warnings().find("WARNING: Metrics relying on the Platform Monitoring Technology driver are disabled "
                              "for PMT: 0x130670b2."),
              std::string::npos);
    // A collection type other than 14 or 15.
    EXPECT_EQ(build(aggregated("0xC0DE", {{"SAMPLE-ID", "1"}}), descriptor), -1);
    // SAMPLE-ID was given, so no description was needed and the collection type is what causes the
    // refusal.
    EXPECT_NE(errors().find("ERROR: Neither the TA nor the PMT drivers are present on the system\n"),
              std::string::npos);
    // Neither a counter nor a sample.
    EXPECT_EQ(build(aggregated("0xBAD", {}), descriptor), -1);
    EXPECT_NE(warnings().find("WARNING: Neither \"COUNTER-NAME\" nor \"SAMPLE-ID\" specified in AggrTelem operation\n"),
              std::string::npos);
}

TEST_F(AggrTelemDescriptorTest, AMissingDescriptionIsReportedOnce) {
    IODescriptor descriptor;
    resetMissingDescriptionNotice();  // as a new configuration does
    clearLogs();
    EXPECT_EQ(build(aggregated("0xBAD", {{"COUNTER-NAME", "X"}}), descriptor), -1);
    EXPECT_NE(errors().find("disabled for PMT: 0xbad."), std::string::npos);
    clearLogs();
    // Another GUID without a description, and still no message: the notice is given once for all
    // GUIDs, not once for each. The build is refused all the same.
    EXPECT_EQ(build(aggregated("0xC0DE", {{"COUNTER-NAME", "X"}}), descriptor), -1);
    EXPECT_EQ(errors() + warnings(), "");
    // The next configuration tells its user again.
    resetMissingDescriptionNotice();
    clearLogs();
    EXPECT_EQ(build(aggregated("0xC0DE", {{"COUNTER-NAME", "X"}}), descriptor), -1);
    EXPECT_NE(errors().find("disabled for PMT: 0xc0de."), std::string::npos);
}

TEST(IOCTLParamsTest, DirectionsAndInputValues) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
    struct Case {
        const char* type;
        const char* input;  // null: INPUT_PARAM unset
        int result;
        bool in;
        bool out;
        std::vector<uint64_t> values;
    };
    // R needs no input values. W and RW do, so a missing INPUT_PARAM is an error, and WR is
    // refused even with input. The list is split at commas and each number may be decimal or
    // hexadecimal: 1,0x20,3 gives 1, 32 and 3.
    const Case cases[] = {
        {"R", nullptr, 0, false, true, {}},
        {"W", nullptr, -1, true, false, {}},
        {"RW", nullptr, -1, true, true, {}},
        {"WR", "1", -1, false, false, {}},
        {"RW", "1,0x20,3", 0, true, true, {1, 0x20, 3}},
    };
    for (const Case& c : cases) {
        IOCTLOperation operation;
        operation.set("NUMBER", "0x9C402434");
        operation.set("TYPE", c.type);
        if (c.input != nullptr) {
            operation.set("INPUT_PARAM", c.input);
        }
        uint32_t number = 0;
        bool in = false;
        bool out = false;
        std::vector<uint64_t> values;
        EXPECT_EQ(getIOCTLParams(operation, number, in, values, out), c.result) << c.type;
        // After a failure the outputs are not looked at, so in and out of the failing rows have no
        // effect.
        if (c.result == 0) {
            EXPECT_EQ(number, 0x9C402434u);
            EXPECT_EQ(in, c.in) << c.type;
            EXPECT_EQ(out, c.out) << c.type;
            EXPECT_EQ(values, c.values) << c.type;
        }
    }
}

}  // namespace
