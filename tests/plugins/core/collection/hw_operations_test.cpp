// The hardware operations: keys each kind accepts, sizes, scopes, metadata tags, commands,
// and enableSSRAMRead's write and restore message.
#include <gtest/gtest.h>

#include <memory>

#include "config/input_msg.h"
#include "hw_operations/register_operations.h"
#include "hw_operations/telemetry_operations.h"
#include "plugins/core/kernel_driver_fake.h"

namespace {

using pwr::test::KernelDriverFixture;

// Logs at debug level, because the tests also look for lines below a warning, such as the one
// about a key set twice.
class HWOperationTest : public ::testing::Test {
  protected:
    pwr::test::ScopedEnvironment m_env{PW_LOG_LEVEL_DEBUG};
};

// A value that is no number still replaces the old one: getSize then gives 0, not the 16 set
// before, and a debug line tells of it. The metadata falls back to the default of 8, so the two
// sizes differ from then on.
TEST_F(HWOperationTest, SizeReadsTheKeyOrFallsBackToTheDefault) {
    MSROperation msr;
    EXPECT_EQ(msr.getSize(), 8u);
    msr.set("SIZE", "0x10");
    EXPECT_EQ(msr.getSize(), 16u);
    msr.set("SIZE", "many");
    EXPECT_EQ(msr.getSize(), 0u);
    EXPECT_NE(m_env.debug().text().find("Failed to extract numeric value of many"), std::string::npos);
    std::unique_ptr<pwr::OperationMetadata> metadata(msr.getOperationMetadata());
    EXPECT_EQ(metadata->getSize(), 8u);  // a size of 0 records the default
}

// The address is kept as decimal text and turned into hexadecimal only for the tag: 416 = 256 +
// 160 = 0x1a0. Without an address the tag is 0x0, the same as for address 0.
TEST_F(HWOperationTest, MetadataIsTaggedWithTheAddressInHexadecimal) {
    MSROperation withAddress(416);
    EXPECT_EQ(withAddress.getValue("ADDRESS"), "416");
    std::unique_ptr<pwr::OperationMetadata> tagged(withAddress.getOperationMetadata());
    EXPECT_EQ(tagged->getOrgMsgTag(), "0x1a0");
    EXPECT_EQ(tagged->getOperation(), "MSR");
    MSROperation without;
    std::unique_ptr<pwr::OperationMetadata> untagged(without.getOperationMetadata());
    EXPECT_EQ(untagged->getOrgMsgTag(), "0x0");
}

TEST_F(HWOperationTest, ASecondSetReplacesTheValueWithOneDebugLine) {
    PCIOperation pci;
    ASSERT_EQ(pci.set("BUS", "1"), 0);
    ASSERT_EQ(pci.set("BUS", "2"), 0);
    EXPECT_EQ(pci.getValue("BUS"), "2");
    const std::string& text = m_env.debug().text();
    const std::string line = "DEBUG: Key BUS has already been set for PCI\n";
    ASSERT_NE(text.find(line), std::string::npos);
    // Searches again from one character past the first hit, so a second copy of the line fails the
    // test.
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
}

// Without a TYPE the scope is 5. A refused word is not stored, so hasKey stays false after it.
TEST_F(HWOperationTest, MsrScopeWordsAreUpperCase) {
    MSROperation msr;
    EXPECT_EQ(msr.getScopeType(), 5);
    EXPECT_EQ(msr.set("TYPE", "thread"), -1);
    EXPECT_FALSE(msr.hasKey("TYPE"));
    EXPECT_EQ(msr.set("TYPE", "PACKAGE"), 0);
    EXPECT_EQ(msr.getScopeType(), 3);
}

TEST_F(HWOperationTest, EveryKindRefusesAKeyItNeverRegistered) {
    std::vector<std::unique_ptr<HWOperation>> family;
    family.emplace_back(new MSROperation());
    family.emplace_back(new MMIOOperation());
    family.emplace_back(new PCIOperation());
    family.emplace_back(new PCHMailboxOperation());
    family.emplace_back(new IPCOperation());
    family.emplace_back(new CONFIGDBOperation());
    family.emplace_back(new NIVMOROperation());
    family.emplace_back(new AggrTelemOperation());
    family.emplace_back(new TelemOperation());
    family.emplace_back(new IOCTLOperation());
    family.emplace_back(new MailboxOperation());
    for (const auto& operation : family) {
        // Cleared for each kind, since the warning of the kind before would otherwise satisfy the
        // search.
        m_env.debug().clear();
        EXPECT_EQ(operation->set("COLOUR", "1"), -1) << operation->getOperation();
        EXPECT_NE(m_env.debug().text().find("WARNING: Key COLOUR is invalid!\n"), std::string::npos);
        std::unique_ptr<pwr::Operation> clone(operation->clone());
        EXPECT_EQ(clone->getOperation(), operation->getOperation());
        EXPECT_EQ(static_cast<HWOperation*>(clone.get())->getSize(), operation->getSize());
    }
}

TEST_F(HWOperationTest, CommandsByKind) {
    struct Case {
        std::unique_ptr<HWOperation> operation;
        bool writes;
    };
    // A plain array lets each case be built in place; the unique_ptr member rules out the copies
    // that filling a vector from an initializer list would need.
    Case cases[] = {{std::make_unique<MSROperation>(), true},       {std::make_unique<MMIOOperation>(), true},
                    {std::make_unique<PCIOperation>(), true},       {std::make_unique<MailboxOperation>(), true},
                    {std::make_unique<PCHMailboxOperation>(), false}, {std::make_unique<IOCTLOperation>(), false},
                    {std::make_unique<TelemOperation>(), false}};
    for (const Case& c : cases) {
        EXPECT_TRUE(c.operation->isValidCommand(pwr::PV_OP_READ)) << c.operation->getOperation();
        EXPECT_EQ(c.operation->isValidCommand(pwr::PV_OP_WRITE), c.writes) << c.operation->getOperation();
    }
}

// Whichever way of locating the register is used first locks out the other. More keys of the same
// way (DEVICE after BUS, a second ADDRESS) and keys that locate nothing (VALUE, VALUE-MASK) are
// still accepted. An address given to the constructor counts like an ADDRESS that was set.
TEST_F(HWOperationTest, MmioAddressAndBarLocationExcludeEachOther) {
    MMIOOperation byBar;
    ASSERT_EQ(byBar.set("BUS", "0"), 0);
    EXPECT_EQ(byBar.set("ADDRESS", "0x1000"), -1);
    EXPECT_EQ(byBar.set("DEVICE", "2"), 0);
    MMIOOperation byAddress;
    ASSERT_EQ(byAddress.set("ADDRESS", "0x1000"), 0);
    EXPECT_EQ(byAddress.set("BAR-OFFSET", "0x10"), -1);
    EXPECT_EQ(byAddress.set("VALUE", "1"), 0);
    EXPECT_EQ(byAddress.set("VALUE-MASK", "1"), 0);
    EXPECT_EQ(byAddress.set("ADDRESS", "0x2000"), 0);
    MMIOOperation built(0x3000);
    EXPECT_EQ(built.set("FUNCTION", "0"), -1);
}

// The value is compared as a number, so 1 and 0x1 both hold, while another nonzero number such as
// 2 does not. A null value stands for a GBE key that is never set.
TEST_F(HWOperationTest, GbeHoldsForOneOnly) {
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"0x1", true}, {"2", false}, {nullptr, false}};
    for (const auto& [value, gbe] : cases) {
        MMIOOperation mmio(0x1000);
        if (value != nullptr) {
            mmio.set("GBE", value);
        }
        EXPECT_EQ(mmio.isGbe(), gbe) << (value != nullptr ? value : "absent");
    }
}

TEST_F(HWOperationTest, PciSettersWriteUnsignedDecimal) {
    PCIOperation pci;
    // As a 32-bit unsigned number, -1 is 2^32 - 1 = 4294967295, and that is the text stored.
    pci.setBus(-1);
    EXPECT_EQ(pci.getValue("BUS"), "4294967295");
}

// The same kind of rule as for MMIO: ADDRESS shuts out PORT and OFFSET, while PORT shuts out
// ADDRESS but goes together with OFFSET.
TEST_F(HWOperationTest, ConfigdbAddressAndPortExcludeEachOther) {
    CONFIGDBOperation byAddress;
    ASSERT_EQ(byAddress.set("ADDRESS", "0x10"), 0);
    EXPECT_EQ(byAddress.set("PORT", "1"), -1);
    EXPECT_EQ(byAddress.set("OFFSET", "1"), -1);
    CONFIGDBOperation byPort;
    ASSERT_EQ(byPort.set("PORT", "1"), 0);
    EXPECT_EQ(byPort.set("ADDRESS", "0x10"), -1);
    EXPECT_EQ(byPort.set("OFFSET", "2"), 0);
}

// Both the key and setSize are refused, so neither way changes the 8 bytes; the other keys still
// work.
TEST_F(HWOperationTest, TelemetrySizeIsFixedAtEight) {
    TelemOperation telem;
    EXPECT_EQ(telem.set("SIZE", "4"), -1);
    EXPECT_EQ(telem.setSize(4), -1);
    EXPECT_NE(m_env.debug().text().find("WARNING: Invalid operation ignored: set size of telemetry data.."),
              std::string::npos);
    EXPECT_EQ(telem.getSize(), 8u);
    EXPECT_EQ(telem.set("UNIT", "PMC"), 0);
    EXPECT_EQ(telem.set("ID", "3"), 0);
}

TEST_F(HWOperationTest, AggregatedTelemetryTagsItsMetadataWithTheCounterName) {
    AggrTelemOperation named;
    named.set("COUNTER-NAME", "PKG_ENERGY");
    std::unique_ptr<pwr::OperationMetadata> metadata(named.getOperationMetadata());
    EXPECT_EQ(metadata->getOrgMsgTag(), "PKG_ENERGY");
    EXPECT_EQ(metadata->getSize(), 16u);
    AggrTelemOperation unnamed;
    std::unique_ptr<pwr::OperationMetadata> plain(unnamed.getOperationMetadata());
    EXPECT_EQ(plain->getOrgMsgTag(), "0x0");
    unnamed.setEndpointId(65535);
    // The setters store decimal text, also for a GUID given in hexadecimal: 0x1A2B = 4096 + 2560 +
    // 32 + 11 = 6699.
    unnamed.setGuid(0x1A2B);
    EXPECT_EQ(unnamed.getValue("ENDPOINT-ID"), "65535");
    EXPECT_EQ(unnamed.getValue("GUID"), "6699");
}

// The result alone tells whether there is a name; on false the caller's string keeps its old
// content.
TEST_F(HWOperationTest, NivmorConfigFileNameIsUntouchedWhileUnset) {
    NIVMOROperation nivmor;
    std::string name = "kept";
    EXPECT_FALSE(nivmor.getConfigFileName(name));
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(nivmor.getSize(), 72u);
}

// enableSSRAMRead through the kernel collector and the fake driver.
class SSRAMReadTest : public KernelDriverFixture {
  protected:
    using Entries = std::vector<std::pair<std::string, std::string>>;
    // The order matters to the tests, which drop the last entry or replace entries 0 and 4 by
    // index.
    static Entries entries() {
        return {{"SSRAM-BUS", "0"}, {"SSRAM-DEVICE", "0x14"}, {"SSRAM-FUNCTION", "2"}, {"SSRAM-OFFSET", "0x4"},
                {"SSRAM-MASK", "0x2"}};
    }
    // enableSSRAMRead appends the restore message as a raw pointer, so the fixture owns whatever
    // it finds in the vector.
    ~SSRAMReadTest() override {
        for (pwr::InputMsg* message : messages) {
            delete message;
        }
    }
    std::vector<pwr::InputMsg*> messages;
};

// The register holds 0x5 and the mask is 0x2, so 0x5 | 0x2 = 0x7 is written and 0x5 is kept for
// the restore.
TEST_F(SSRAMReadTest, WritesTheBitsAndQueuesTheRestore) {
    driver.immediateValue = 0x5;
    ASSERT_TRUE(enableSSRAMRead(messages, entries(), 21, 3));
    // One read, then the write of old | mask with an all-ones value mask.
    const auto immediates = driver.requestsOf(ioctl::kImmediate);
    ASSERT_EQ(immediates.size(), 2u);
    EXPECT_EQ(immediates[0].outputSize, 4u);
    // The descriptor starts 29 bytes into the request. For PCI it has the device at 10, the offset
    // at 18 and the value at 42.
    IODescriptor write;
    std::memcpy(write.bytes, immediates[1].input.data() + 29, IODescriptor::kSize);
    EXPECT_EQ(immediates[1].outputSize, 0u);
    EXPECT_EQ(write.getAccess(), 1u);
    EXPECT_EQ(write.get64(42), 0x7u);
    EXPECT_EQ(write.get32(10), 0x14u);
    EXPECT_EQ(write.get32(18), 0x4u);
    ASSERT_EQ(messages.size(), 1u);
    pwr::InputMsg* restore = messages[0];
    EXPECT_EQ(restore->getName(), "SSRAMReadRegRestore");
    EXPECT_EQ(restore->getPluginID(), 21);
    EXPECT_EQ(restore->getMetricID(), 3);
    EXPECT_EQ(restore->getCommand(), pwr::PV_OP_WRITE);
    EXPECT_EQ(restore->getTriggers().count("FINI"), 1u);
    // Running the restore writes the old value back.
    pwr::InputMsg::Results results;
    // The restore goes through the same collector and driver, so it shows up as the third
    // immediate request.
    ASSERT_EQ(collector.doImmediateWrite(restore), 0);
    const auto after = driver.requestsOf(ioctl::kImmediate);
    ASSERT_EQ(after.size(), 3u);
    IODescriptor restored;
    std::memcpy(restored.bytes, after[2].input.data() + 29, IODescriptor::kSize);
    EXPECT_EQ(restored.get64(42), 0x5u);
}

// 0x3 & 0x2 already equals the mask, so there is nothing to write and no old value to restore;
// this still counts as success.
TEST_F(SSRAMReadTest, BitsAlreadySetWriteNothing) {
    driver.immediateValue = 0x3;
    ASSERT_TRUE(enableSSRAMRead(messages, entries(), 21, 3));
    EXPECT_EQ(driver.requestsOf(ioctl::kImmediate).size(), 1u);
    EXPECT_TRUE(messages.empty());
}

TEST_F(SSRAMReadTest, EntriesAreCountedAndClassified) {
    Entries four = entries();
    four.pop_back();
    EXPECT_FALSE(enableSSRAMRead(messages, four, 1, 1));
    Entries six = entries();
    six.push_back({"SSRAM-BUS", "1"});
    EXPECT_FALSE(enableSSRAMRead(messages, six, 1, 1));
    EXPECT_NE(warnings().find("WARNING: enableSSRAMRead: Unexpected number of SSRAM enable entries in config.\n"),
              std::string::npos);
    Entries odd = entries();
    // There are still five entries, so the count passes and the unknown word is what causes the
    // refusal.
    odd[0] = {"VALUE", "1"};
    EXPECT_FALSE(enableSSRAMRead(messages, odd, 1, 1));
    EXPECT_NE(warnings().find("WARNING: enableSSRAMRead: Unexpected SSRAM enable entry in config.\n"),
              std::string::npos);
    // VALUE-MASK is the mask: MASK is tested before the other words.
    Entries valueMask = entries();
    valueMask[4] = {"VALUE-MASK", "0x8"};
    driver.immediateValue = 0;
    ASSERT_TRUE(enableSSRAMRead(messages, valueMask, 1, 1));
    IODescriptor write;
    std::memcpy(write.bytes, driver.requestsOf(ioctl::kImmediate).back().input.data() + 29, IODescriptor::kSize);
    EXPECT_EQ(write.get64(42), 0x8u);
    EXPECT_TRUE(driver.requestsOf(ioctl::kConfig).empty());
}

// After a failed read the old value is unknown, so no restore may be queued: it would write a
// made-up value at FINI.
TEST_F(SSRAMReadTest, AFailedReadLeavesTheRegister) {
    driver.failures[ioctl::kImmediate] = 31;
    EXPECT_FALSE(enableSSRAMRead(messages, entries(), 1, 1));
    EXPECT_NE(warnings().find("WARNING: enableSSRAMRead: Could not read SSRAM enable register.\n"), std::string::npos);
    EXPECT_TRUE(messages.empty());
}

}  // namespace
