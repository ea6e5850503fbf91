// The simulated collection driver's answers to the collector's requests, sent through the
// os layer's device I/O as the program sends them.
#include <gtest/gtest.h>

#include "sim/sim_driver_support.h"

namespace {

using pwr::test::Bytes;
using pwr::test::getAt;
using pwr::test::putAt;

// Sends control requests to the simulated driver and checks the status, the bytes returned and the
// lines it logs. The fixture supplies a demo machine, which some tests vary before their first
// request, and its two read helpers wrap the immediate request for a single register. Requests are
// packed little-endian bytes at fixed offsets: a 58-byte descriptor follows a 29-byte record
// header, and a configuration blob is a 4-byte head with such records behind it. The driver keeps
// state between requests, as writes change later reads and a start needs an accepted
// configuration, so the order of sends within a test matters.
constexpr uint32_t kPavritdrvTestConfig = 0x9C402400;
constexpr uint32_t kPavritdrvTestStart = 0x9C402404;
constexpr uint32_t kPavritdrvTestStop = 0x9C402408;
constexpr uint32_t kNameTable = 0x9C402420;
constexpr uint32_t kImmediate = 0x9C402424;
constexpr uint32_t kPlatformInterval = 0x9C402434;
constexpr uint32_t kLinkInterval = 0x9C402440;
constexpr uint32_t kPavritdrvTestConfigContinuous = 0x9C402450;
constexpr uint32_t kAggregatorList = 0x9C402460;
constexpr uint32_t kAggregatorCount = 0x9C402464;

class PavritDriverTest : public pwr::test::SimDriverTest {
  protected:
    // The demo machine with a register of every kind that the demo does not need.
    void useRegistersOfEveryKind() {
        // Register 0x3a exists but is denied, so a read or write of it gets 5, where an absent
        // register such as 0x99 gets 31. The descriptors built in the tests must name the same
        // keys, e.g. 0x101F4CF0 for CONFIGDB.
        useDemoVariant([](nlohmann::json& m) {
            m["msrs"]["0x3a"] = {{"scope", "package"}, {"value", 1}, {"denied", true}};
            m["telem"] = {{"punit:0x10", {{"value", 1000}}}};
            m["ipc"] = {{"0xa1:0x2", {{"value", "0x1234"}}}};
            m["configdb"] = {{"0x101f4cf0", {{"value", 5}}}};
            m["mailbox"] = {{"0x8000001d", {{"value", 42}, {"writable", true}}}};
            m["pchMailbox"] = {{"0x9", {{"value", 77}}}};
        });
    }
    // An immediate read: the driver's status and the value of the bytes it returned.
    uint32_t read(uint16_t cpu, const Bytes& d, uint64_t& value, uint32_t outputSize = 8) {
        // Zeroed so that bytes the driver does not return count as 0; 16 bytes is the largest
        // output a caller asks for.
        uint8_t out[16] = {};
        uint32_t returned = 0;
        const uint32_t status = send(kImmediate, pwr::test::immediate(cpu, d), out, outputSize, &returned);
        value = 0;
        // Only returned bytes are copied, at most 8: a 1-byte answer becomes its plain value, and
        // a refusal that returns nothing leaves 0.
        std::memcpy(&value, out, std::min<uint32_t>(returned, 8));
        if (status == 0) {
            // Offset 4 of a descriptor holds the register size. A read that succeeds returns
            // exactly that many bytes, even when the output has more room.
            EXPECT_EQ(returned, getAt<uint16_t>(d.data(), 4));
        }
        return status;
    }
    // For reads that must succeed. A failed expectation does not end the test, so the caller still
    // gets the value that came back.
    uint64_t readOk(uint16_t cpu, const Bytes& d) {
        uint64_t value = 0;
        EXPECT_EQ(read(cpu, d, value), 0u);
        return value;
    }
};

// The table is a 16-bit count and a 16-bit zero, then entries packed without padding: id, kind,
// length and name. The length includes the NUL, so "MSR" has length 4 and its entry takes 6 + 4 =
// 10 bytes.
TEST_F(PavritDriverTest, TheNameTableNamesEveryCollectorOfTheDriver) {
    // The 0xCC fill makes unwritten bytes stand out: a NUL the driver failed to write would read
    // 0xCC and not 0.
    std::vector<uint8_t> out(65536, 0xCC);
    uint32_t returned = 0;
    ASSERT_EQ(send(kNameTable, nullptr, 0, out.data(), static_cast<uint32_t>(out.size()), &returned), 0u);
    const std::vector<std::pair<uint16_t, std::string>> expected = {
        {0, "MSR"},       {1, "IPC"},        {2, "MMIO"},   {3, "PCI"},         {4, "CONFIGDB"},
        {7, "NIVMOR"},    {8, "WAKELOCK"},   {9, "WAKEUP"}, {10, "PROC-NAME"},  {11, "TELEM"},
        {12, "PCH-MAILBOX"}, {13, "MAILBOX"}, {14, "PMT"}};
    // An assertion, because the loop below walks as many entries as are expected and would run
    // into the fill if the table held fewer.
    ASSERT_EQ(getAt<uint16_t>(out.data(), 0), expected.size());
    EXPECT_EQ(getAt<uint16_t>(out.data(), 2), 0u);
    std::size_t at = 4;
    std::vector<std::pair<uint16_t, std::string>> names;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const uint16_t length = getAt<uint16_t>(out.data(), at + 4);
        EXPECT_EQ(getAt<uint16_t>(out.data(), at + 2), 2u);
        EXPECT_EQ(out[at + 6 + length - 1], 0) << "the name carries its NUL";
        names.emplace_back(getAt<uint16_t>(out.data(), at),
                           std::string(reinterpret_cast<char*>(&out[at + 6])));
        EXPECT_EQ(names.back().second.size() + 1, length);
        // The next entry starts right after this name, at any alignment. After the last one `at`
        // is the table's whole length, which the returned count must equal.
        at += 6 + length;
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(returned, at);
    // The 13 entries need 171 bytes, so 64 are too few and the request fails with 122.
    uint8_t small[64];
    EXPECT_EQ(send(kNameTable, nullptr, 0, small, sizeof(small), &returned), 122u);
}

// A model's list replaces the built-in table completely. Ids then get their meaning from the name
// given there: 7, otherwise NIVMOR, reads MSRs here, and 2, otherwise MMIO, is unknown.
TEST_F(PavritDriverTest, AModelMayGiveTheNameTableAndItsIdsNameTheCollectors) {
    useDemoVariant([](nlohmann::json& m) {
        m["drivers"]["pavritdrv"]["collectors"] = nlohmann::json::parse(
            R"([{"id": 0, "name": "MSR"}, {"id": 7, "name": "MSR"}, {"id": 1, "name": "PCI", "kind": 1},
                {"id": 3, "name": "FOO"}])");
    });
    std::vector<uint8_t> out(65536, 0xCC);
    uint32_t returned = 0;
    ASSERT_EQ(send(kNameTable, nullptr, 0, out.data(), static_cast<uint32_t>(out.size()), &returned), 0u);
    // The head: a count of 4 and the 16-bit zero. Four entries of 10 bytes bring the table to 44
    // bytes.
    Bytes expected = {4, 0, 0, 0};
    const struct {
        uint16_t id, kind;
        const char* name;
    } entries[] = {{0, 2, "MSR"}, {7, 2, "MSR"}, {1, 1, "PCI"}, {3, 2, "FOO"}};
    // Entries without a "kind" in the model are expected with kind 2, in the model's order. Each
    // is written at the current end of the buffer, so this relies on putAt growing it.
    for (const auto& e : entries) {
        const std::size_t at = expected.size();
        putAt<uint16_t>(expected, at, e.id);
        putAt<uint16_t>(expected, at + 2, e.kind);
        putAt<uint16_t>(expected, at + 4, static_cast<uint16_t>(std::strlen(e.name) + 1));
        expected.insert(expected.end(), e.name, e.name + std::strlen(e.name) + 1);
    }
    ASSERT_EQ(returned, expected.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + returned), expected);

    struct Case {
        const char* name;
        uint16_t collector;
        uint32_t status;
    };
    const Case cases[] = {
        {"the first MSR id", 0, 0},          {"the second MSR id", 7, 0},
        {"an entry of another kind", 1, 87}, {"a name the driver has no collector for", 3, 87},
        {"an id without an entry", 2, 87},
    };
    // The same MSR read is sent under each id by overwriting the collector field at offset 0, so
    // the status depends on the table alone.
    for (const auto& c : cases) {
        Bytes d = pwr::test::msrRead(0x17);
        putAt<uint16_t>(d, 0, c.collector);
        uint64_t value = 0;
        EXPECT_EQ(read(0, d, value), c.status) << c.name;
    }
}

// The list is a 32-bit count followed by rows of 22 bytes (8 + 4 + 4 + 2 + 2 + 2), which makes 4 +
// 2 * 22 = 48 bytes for two aggregators.
TEST_F(PavritDriverTest, AggregatorsAreCountedAndListedAsTheMachineHasThem) {
    uint32_t count = 0;
    ASSERT_EQ(send(kAggregatorCount, nullptr, 0, &count, sizeof(count)), 0u);
    // An assertion, because the list buffer is sized from this count and the comparison below is
    // written for two rows.
    ASSERT_EQ(count, 2u);
    Bytes list(4 + 22 * count, 0);
    uint32_t returned = 0;
    ASSERT_EQ(send(kAggregatorList, nullptr, 0, list.data(), static_cast<uint32_t>(list.size()), &returned),
              0u);
    EXPECT_EQ(returned, list.size());
    Bytes expected(4 + 44, 0);
    putAt<uint32_t>(expected, 0, 2);
    // The field types set the layout: putAt takes its width from the argument, so widening a field
    // here would overwrite the start of the next one.
    const struct {
        uint64_t start;
        uint32_t guid, size;
        uint16_t endpoint, pci, type;
    } rows[] = {{0x6013000000, 0x1a067102, 0x1000, 0, 0x9a0d, 14},
                {0x6013001000, 0x130670b2, 0x800, 1, 0x9a0d, 14}};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t at = 4 + 22 * i;
        putAt(expected, at, rows[i].start);
        putAt(expected, at + 8, rows[i].guid);
        putAt(expected, at + 12, rows[i].size);
        putAt(expected, at + 16, rows[i].endpoint);
        putAt(expected, at + 18, rows[i].pci);
        putAt(expected, at + 20, rows[i].type);
    }
    EXPECT_EQ(list, expected);
    // One byte short of the 48 the list needs, then one short of the 4 the count needs. Both are
    // refused, not cut.
    EXPECT_EQ(send(kAggregatorList, nullptr, 0, list.data(), 4 + 43, &returned), 122u);
    EXPECT_EQ(send(kAggregatorCount, nullptr, 0, list.data(), 3, &returned), 122u);
}

// Builds one descriptor per collector, then sends a table of reads that differ in CPU, register or
// size. Collectors put their register fields at different offsets, while collector id, access and
// size sit at 0, 2 and 4 in each.
TEST_F(PavritDriverTest, ImmediateReadsAnswerEachKindAsTheMachineHasIt) {
    useRegistersOfEveryKind();
    auto mmio = [](uint64_t address, uint16_t size) {
        Bytes d = pwr::test::descriptor(2, 0, size);
        putAt<uint64_t>(d, 10, address);
        return d;
    };
    auto pci = [](uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
        Bytes d = pwr::test::descriptor(3, 0, 4);
        putAt(d, 6, bus);
        putAt(d, 10, device);
        putAt(d, 14, function);
        putAt(d, 18, offset);
        return d;
    };
    // The operator is a single character at offset 9 and its operand a 16-bit number at 10. With
    // the modelled 1000, '/' by 4 gives 250 and '%' by 300 gives 100.
    auto telem = [](uint16_t id, uint8_t op, uint16_t by) {
        Bytes d = pwr::test::descriptor(11, 0, 8);
        putAt(d, 6, id);
        putAt<uint8_t>(d, 8, 0);
        putAt(d, 9, op);
        putAt(d, 10, by);
        return d;
    };
    Bytes ipc = pwr::test::descriptor(1, 0, 4);
    putAt<uint16_t>(ipc, 6, 0xa1);
    putAt<uint16_t>(ipc, 8, 0x2);
    Bytes configdb = pwr::test::descriptor(4, 0, 1);
    putAt<uint32_t>(configdb, 6, 0x101F4CF0);
    Bytes mailbox = pwr::test::descriptor(13, 0, 4);
    putAt<uint64_t>(mailbox, 22, 0x8000001d);
    Bytes pchMailbox = pwr::test::descriptor(12, 0, 4);
    putAt<uint32_t>(pchMailbox, 30, 0x9);
    Bytes pmt = pwr::test::descriptor(14, 0, 8);
    putAt<uint32_t>(pmt, 14, 0);
    // GUID and endpoint match the second aggregator in the list of the test above; a PMT read
    // finds its sample through them.
    putAt<uint32_t>(pmt, 18, 0x130670b2);
    putAt<uint16_t>(pmt, 22, 1);

    struct Case {
        const char* name;
        uint16_t cpu;
        Bytes descriptor;
        uint32_t status;
        uint64_t value;
    };
    // Absence shows in two ways: a missing PCI function succeeds with all ones, as on a real bus,
    // while a missing MSR, MMIO or telemetry register fails with 31. A request that is itself
    // unacceptable gets 87, such as a read on every CPU (0xFFFE), which would have no single
    // answer.
    const Case cases[] = {
        {"MSR on any CPU", 0xFFFF, pwr::test::msrRead(0x17), 0, 0x0004000000000000},
        {"MSR of CPU 7", 7, pwr::test::msrRead(0x38D), 0, 0x700},
        {"MSR of CPU 6", 6, pwr::test::msrRead(0x38D), 0, 0},
        {"TYPE does not choose the instance", 7, pwr::test::msrRead(0x38D, 8, 3), 0, 0x700},
        {"4 bytes of an MSR", 0, pwr::test::msrRead(0xCE, 4), 0, 0x1C00},
        {"MSR the machine lacks", 0, pwr::test::msrRead(0x99), 31, 0},
        {"denied MSR", 0, pwr::test::msrRead(0x3a), 5, 0},
        {"PCI ids", 0, pci(0, 0, 0, 0), 0, 0x9a141ab2},
        {"PCI function the machine lacks", 0, pci(0, 5, 0, 0), 0, 0xFFFFFFFF},
        {"MMIO word", 0, mmio(0xFE000000, 4), 31, 0},
        {"telemetry unscaled", 0, telem(0x10, 'X', 0), 0, 1000},
        {"telemetry divided", 0, telem(0x10, '/', 4), 0, 250},
        {"telemetry times", 0, telem(0x10, '*', 3), 0, 3000},
        {"telemetry modulo", 0, telem(0x10, '%', 300), 0, 100},
        {"telemetry scaling of 0 ignored", 0, telem(0x10, '/', 0), 0, 1000},
        {"telemetry operator unknown", 0, telem(0x10, '-', 4), 87, 0},
        {"telemetry the machine lacks", 0, telem(0x11, 'X', 0), 31, 0},
        {"IPC", 0, ipc, 0, 0x1234},
        {"a 1-byte CONFIGDB answer", 0, configdb, 0, 5},
        {"mailbox", 0, mailbox, 0, 42},
        {"PCH mailbox", 0, pchMailbox, 0, 77},
        {"read on every CPU", 0xFFFE, pwr::test::msrRead(0x17), 87, 0},
        {"CPU the machine lacks", 8, pwr::test::msrRead(0x17), 87, 0},
        {"invalid CPU text", 0xFFFD, pwr::test::msrRead(0x17), 87, 0},
        {"collector the driver lacks", 0, pwr::test::descriptor(5, 0, 8), 87, 0},
        {"a trace-point collector", 0, pwr::test::descriptor(9, 0, 8), 87, 0},
        {"size 0", 0, pwr::test::msrRead(0x17, 0), 87, 0},
        {"size 16", 0, pwr::test::msrRead(0x17, 16), 87, 0},
        {"IPC write", 0,
         [&] {
             // Access 1 turns a copy of the valid read into a write, leaving `ipc` itself usable
             // for the read case.
             Bytes d = ipc;
             putAt<uint16_t>(d, 2, 1);
             return d;
         }(),
         87, 0},
    };
    for (const auto& c : cases) {
        uint64_t value = 0;
        // The output is 16 bytes so that the "size 16" case is refused for its descriptor with 87,
        // and not for a short output with 122.
        EXPECT_EQ(read(c.cpu, c.descriptor, value, 16), c.status) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    // PMT samples of the aggregator the descriptor names.
    const uint64_t slpS0 = readOk(0, pmt);
    EXPECT_GT(slpS0, 0u);
    // Read whole, a sample is the record of its endpoint: GUID, PCI location of the
    // telemetry device (0:10.0), endpoint id, value.
    Bytes record = pmt;
    // Size 16 selects the whole record, whereas size 8 returned the value alone. The MSR collector
    // refuses 16, so the sizes allowed depend on the collector.
    putAt<uint16_t>(record, 4, 16);
    uint8_t whole[16] = {};
    uint32_t returned = 0;
    ASSERT_EQ(send(kImmediate, pwr::test::immediate(0, record), whole, sizeof(whole), &returned), 0u);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(getAt<uint32_t>(whole, 0), 0x130670b2u);
    // The device number is in the upper byte of the location: 10 << 8 is 0x0A00.
    EXPECT_EQ(getAt<uint16_t>(whole, 4), 10u << 8);
    EXPECT_EQ(getAt<uint16_t>(whole, 6), 1u);
    // The counter may have advanced since the 8-byte read, so the later sample is at least as
    // large, not equal.
    EXPECT_GE(getAt<uint64_t>(whole, 8), slpS0);
    // The MMIO residency counter, 4 bytes.
    EXPECT_GT(readOk(0, mmio(0xFE00193C, 4)), 0u);

    uint64_t value = 0;
    EXPECT_EQ(read(0, pwr::test::msrRead(0x17), value, 7), 122u) << "an output shorter than the size";
    const Bytes request = pwr::test::immediate(0, pwr::test::msrRead(0x17));
    uint8_t out[8];
    // A request must be exactly 29 + 58 = 87 bytes. The expected status happens to be 87 as well,
    // but the two numbers are unrelated.
    for (uint32_t size : {0u, 86u, 88u}) {
        Bytes sized = request;
        sized.resize(size);
        EXPECT_EQ(send(kImmediate, sized, out, sizeof(out)), 87u) << size << " bytes";
    }
    Bytes twoDescriptors = request;
    // Offset 24 of the record header is the descriptor count. An immediate request carries one
    // descriptor, so a count of 2 is refused.
    putAt<uint16_t>(twoDescriptors, 24, 2);
    EXPECT_EQ(send(kImmediate, twoDescriptors, out, sizeof(out)), 87u);
}

// Writes go to one CPU (3), to every CPU (0xFFFE) or to any CPU (0xFFFF). Refused writes are
// logged too, with their status, which the line count at the end depends on.
TEST_F(PavritDriverTest, ImmediateWritesChangeTheMachineAndAreLogged) {
    useRegistersOfEveryKind();
    // One CPU, then every CPU.
    ASSERT_EQ(send(kImmediate, pwr::test::immediate(3, pwr::test::msrWrite(0x38D, 0x700))), 0u);
    EXPECT_EQ(readOk(3, pwr::test::msrRead(0x38D)), 0x700u);
    // The register is held per CPU, so a write to CPU 3 leaves CPU 2 at 0.
    EXPECT_EQ(readOk(2, pwr::test::msrRead(0x38D)), 0u);
    ASSERT_EQ(send(kImmediate, pwr::test::immediate(0xFFFE, pwr::test::msrWrite(0x38F, 0x400000000))), 0u);
    for (uint16_t cpu = 0; cpu < 8; ++cpu) {
        EXPECT_EQ(readOk(cpu, pwr::test::msrRead(0x38F)), 0x400000000u) << cpu;
    }
    // With both controls set, reference cycles count on CPU 3 from the write on.
    const uint64_t before = readOk(3, pwr::test::msrRead(0x30B));
    EXPECT_GT(before, 0u);
    // CPU 2 received the 0x38F write but not the one to 0x38D, and the counter stays at 0 with
    // only one control set.
    EXPECT_EQ(readOk(2, pwr::test::msrRead(0x30B)), 0u);

    EXPECT_EQ(send(kImmediate, pwr::test::immediate(0, pwr::test::msrWrite(0x17, 1))), 5u) << "not writable";
    EXPECT_EQ(send(kImmediate, pwr::test::immediate(0, pwr::test::msrWrite(0x3a, 1))), 5u) << "denied";
    EXPECT_EQ(send(kImmediate, pwr::test::immediate(0, pwr::test::msrWrite(0x99, 1))), 31u) << "absent";

    // A PCI write under its mask, and the write that restores the value found.
    Bytes pciWrite = pwr::test::descriptor(3, 1, 4);
    putAt<uint32_t>(pciWrite, 6, 0);
    putAt<uint32_t>(pciWrite, 10, 31);
    putAt<uint32_t>(pciWrite, 14, 0);
    putAt<uint32_t>(pciWrite, 18, 0x40);
    // Offset 42 holds the value to write and offset 50 the mask.
    putAt<uint64_t>(pciWrite, 42, 0x2);
    putAt<uint64_t>(pciWrite, 50, 0x2);
    ASSERT_EQ(send(kImmediate, pwr::test::immediate(0xFFFF, pciWrite)), 0u);
    // The read is a copy with access set to 0, so it addresses the same register. The value and
    // mask it still carries do not affect the answer.
    Bytes pciRead = pciWrite;
    putAt<uint16_t>(pciRead, 2, 0);
    EXPECT_EQ(readOk(0, pciRead), 0x2u);
    putAt<uint64_t>(pciWrite, 42, 0);
    putAt<uint64_t>(pciWrite, 50, ~0ull);
    ASSERT_EQ(send(kImmediate, pwr::test::immediate(0xFFFF, pciWrite)), 0u);
    EXPECT_EQ(readOk(0, pciRead), 0u);

    const auto writes = pwr::test::linesStartingWith(log(), "write ");
    // 1 write to CPU 3, 8 for every CPU, 3 refused ones and 2 to PCI make 14. Index 1 is therefore
    // the first of the eight, 9 the first refusal and 12 the first PCI write.
    ASSERT_EQ(writes.size(), 14u);
    EXPECT_EQ(writes[0], "write MSR 0x38D cpu=3 value=0x700 mask=0xFFFFFFFFFFFFFFFF previous=0x0 status=0");
    EXPECT_EQ(writes[1],
              "write MSR 0x38F cpu=0 value=0x400000000 mask=0xFFFFFFFFFFFFFFFF previous=0x0 status=0");
    EXPECT_EQ(writes[9], "write MSR 0x17 cpu=0 value=0x1 mask=0xFFFFFFFFFFFFFFFF previous=0x0 status=5");
    // The request named any CPU (0xFFFF); the log shows the one that carried it out, CPU 0.
    EXPECT_EQ(writes[12], "write PCI 0:31:0+0x40 cpu=0 value=0x2 mask=0x2 previous=0x0 status=0");
    EXPECT_EQ(writes[13],
              "write PCI 0:31:0+0x40 cpu=0 value=0x0 mask=0xFFFFFFFFFFFFFFFF previous=0x2 status=0");
}

// A GBE-marked MMIO write succeeds and leaves the register as it is; memory in a configuration
// window reaches the functions' configuration space, all ones for an absent one.
TEST_F(PavritDriverTest, GbeWritesAndConfigurationWindows) {
    useDemoVariant([](nlohmann::json& m) {
        // A sequence answers successive reads with its successive values, which lets the reads
        // below show whether the write stored anything or used up a step.
        m["mmio"]["0xfe060034"] = {{"sequence", {"0x14", "0x13"}}};
        m["pciWindows"] = {{{"base", "0xC0000000"}, {"firstBus", 0}, {"buses", 256}}};
    });
    auto mmio = [](uint64_t address, uint16_t access, uint64_t value) {
        Bytes d = pwr::test::descriptor(2, access, 4);
        putAt<uint64_t>(d, 10, address);
        putAt<uint64_t>(d, 42, value);
        putAt<uint64_t>(d, 50, 0xFFFFFF);
        return d;
    };
    Bytes gbe = mmio(0xFE060034, 1, 0x250000);
    // The byte at offset 6 marks the write as GBE.
    putAt<uint8_t>(gbe, 6, 1);
    ASSERT_EQ(send(kImmediate, pwr::test::immediate(0xFFFF, gbe)), 0u);
    // The first read still gets 0x14 and the second 0x13, so the marked write neither replaced the
    // value nor advanced the sequence.
    EXPECT_EQ(readOk(0, mmio(0xFE060034, 0, 0)), 0x14u);
    EXPECT_EQ(readOk(0, mmio(0xFE060034, 0, 0)), 0x13u);
    // The 37 characters end after the first digit of the value, 0x2 of 0x250000.
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "write ").back().substr(0, 37), "write MMIO 0xFE060034 cpu=0 value=0x2");
    EXPECT_NE(pwr::test::linesStartingWith(log(), "write ").back().find(" gbe"), std::string::npos);

    // The host bridge's ids at the window's base; an absent function reads all ones.
    EXPECT_EQ(readOk(0, mmio(0xC0000000, 0, 0)) & 0xFFFF, 0x1AB2u);
    // Each bus takes 1 MB of the window, so 9 << 20 is the start of bus 9. Reading an absent
    // function succeeds with all ones, but writing to it fails with 31.
    EXPECT_EQ(readOk(0, mmio(0xC0000000 + (9u << 20), 0, 0)), 0xFFFFFFFFu);
    EXPECT_EQ(send(kImmediate, pwr::test::immediate(0xFFFF, mmio(0xC0000000 + (9u << 20), 1, 1))), 31u);
}

TEST_F(PavritDriverTest, SamplingIntervalsAreTakenWholeAndLogged) {
    // Three single bytes, then the interval as a 16-bit little-endian number: 100, 0 is 100 ms.
    const uint8_t interval[5] = {11, 2, 3, 100, 0};
    EXPECT_EQ(send(kPlatformInterval, interval, 5), 0u);
    EXPECT_EQ(send(kLinkInterval, interval, 5), 0u);
    EXPECT_EQ(send(kLinkInterval, interval, 4), 87u);
    // The comparison is exact, so the 4-byte request above must not only be refused but also leave
    // no line.
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "interval "),
              (std::vector<std::string>{"interval 0x9C402434 plugin=11 metric=2 message=3 ms=100",
                                        "interval 0x9C402440 plugin=11 metric=2 message=3 ms=100"}));
}

// A blob of two records, the second with a read and a write.
Bytes validBlob() {
    pwr::test::RecordSpec first;
    // -2 selects every CPU, the same selector as 0xFFFE in an immediate request.
    first.cpu = -2;
    first.triggers = 0x13;
    first.descriptors = {pwr::test::msrRead(0x10)};
    pwr::test::RecordSpec second;
    // The highest CPU of the machine; the first one refused is 8.
    second.cpu = 7;
    second.triggers = 0x02;
    second.descriptors = {pwr::test::msrRead(0xE7), pwr::test::msrWrite(0x38D, 0x700)};
    return pwr::test::blob(100, {first, second});
}

TEST_F(PavritDriverTest, EveryTruncatedOrOversizedBlobIsRefused) {
    const Bytes valid = validBlob();
    // The head, then a header and one descriptor, then a header and two. These 236 bytes fix the
    // offsets that the cases below spoil.
    ASSERT_EQ(valid.size(), 4u + 29 + 58 + 29 + 116);
    // Starts at 1 because an empty configuration is accepted and clears the old one. A cut at 91
    // bytes falls exactly between the records and is still refused, since the head announces two.
    for (std::size_t size = 1; size < valid.size(); ++size) {
        EXPECT_EQ(send(kPavritdrvTestConfig, valid.data(), static_cast<uint32_t>(size)), 87u) << size << " bytes";
    }
    Bytes longer = valid;
    longer.push_back(0);
    EXPECT_EQ(send(kPavritdrvTestConfig, longer), 87u) << "a byte past the last record";

    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<uint8_t> bytes;
    };
    // Start of the second record, byte 91. Within a record the CPU is at 16, the descriptor count
    // at 24 and the triggers at 26.
    const std::size_t second = 4 + 29 + 58;
    const Case cases[] = {
        {"one record more than it holds", 0, {3, 0}},
        {"one record less than it holds", 0, {1, 0}},
        {"a CPU the machine lacks", second + 16, {8, 0}},
        {"a CPU selector below -2", second + 16, {0xFD, 0xFF}},
        {"an unknown trigger", second + 26, {0x22}},
        {"more descriptors than it holds", second + 24, {3, 0}},
        {"an access that is neither read nor write", 4 + 29 + 2, {2, 0}},
        {"a collector the driver lacks", 4 + 29, {5, 0}},
        {"a register of 9 bytes", 4 + 29 + 4, {9, 0}},
    };
    // Each case spoils a fresh copy in one field, so a refusal can only come from that field.
    for (const auto& c : cases) {
        Bytes spoilt = valid;
        std::copy(c.bytes.begin(), c.bytes.end(), spoilt.begin() + static_cast<std::ptrdiff_t>(c.offset));
        EXPECT_EQ(send(kPavritdrvTestConfig, spoilt), 87u) << c.name;
    }
    // The shift binds before the OR, which gives 4194304 + 1 bytes, the first size over the limit.
    Bytes huge(4u << 20 | 1, 0);
    EXPECT_EQ(send(kPavritdrvTestConfig, huge), 87u) << "above 4 MB";

    // The continuous form: the size per tick first.
    Bytes continuous(4, 0);
    putAt<uint32_t>(continuous, 0, 2800);
    continuous.insert(continuous.end(), valid.begin(), valid.end());
    // 3 bytes cannot hold the leading size, and dropping the last byte cuts the final record; the
    // prefixed blob is checked like the plain one.
    EXPECT_EQ(send(kPavritdrvTestConfigContinuous, continuous.data(), 3), 87u);
    EXPECT_EQ(send(kPavritdrvTestConfigContinuous, continuous.data(), static_cast<uint32_t>(continuous.size() - 1)), 87u);
    EXPECT_EQ(send(kPavritdrvTestConfigContinuous, continuous), 0u);
    EXPECT_EQ(send(kPavritdrvTestConfig, valid), 0u);
}

// Walks the driver through its states: unconfigured, configured, collecting. Start gets 31 in the
// first and the last, and a configuration gets 31 while collecting.
TEST_F(PavritDriverTest, AStartNeedsAConfigurationAndAConfigurationWaitsForTheStop) {
    EXPECT_EQ(send(kPavritdrvTestStart, nullptr, 0), 31u) << "nothing configured";
    EXPECT_EQ(send(kPavritdrvTestStop, nullptr, 0), 0u) << "a stop without a start stops nothing";
    ASSERT_EQ(send(kPavritdrvTestConfig, validBlob()), 0u);
    ASSERT_EQ(send(kPavritdrvTestStart, nullptr, 0), 0u);
    EXPECT_EQ(send(kPavritdrvTestStart, nullptr, 0), 31u) << "already collecting";
    EXPECT_EQ(send(kPavritdrvTestConfig, validBlob()), 31u) << "configured while collecting";
    ASSERT_EQ(send(kPavritdrvTestStop, nullptr, 0), 0u);
    // The cleanup before the handle closes stops a collection left running.
    ASSERT_EQ(send(kPavritdrvTestStart, nullptr, 0), 0u);
    ASSERT_EQ(send(0x9C402428, nullptr, 0), 0u);
    // Two collections have run and each left one line. The refused start and the stop with nothing
    // running added none.
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "collection ").size(), 2u);
    // Starts without a new configuration: neither a stop nor the cleanup discards the accepted
    // one.
    ASSERT_EQ(send(kPavritdrvTestStart, nullptr, 0), 0u);
    ASSERT_EQ(send(kPavritdrvTestStop, nullptr, 0), 0u);
    // An empty blob clears the configuration; so does a head without records.
    ASSERT_EQ(send(kPavritdrvTestConfig, nullptr, 0), 0u);
    EXPECT_EQ(send(kPavritdrvTestStart, nullptr, 0), 31u);
    ASSERT_EQ(send(kPavritdrvTestConfig, validBlob()), 0u);
    ASSERT_EQ(send(kPavritdrvTestConfig, pwr::test::blob(100, {})), 0u);
    EXPECT_EQ(send(kPavritdrvTestStart, nullptr, 0), 31u);
    // The continuous form with its leading size and no records is accepted too, and leaves nothing
    // to start.
    Bytes sizeOnly(4, 0);
    EXPECT_EQ(send(kPavritdrvTestConfigContinuous, sizeOnly), 0u);
    EXPECT_EQ(send(kPavritdrvTestStart, nullptr, 0), 31u);
}

}  // namespace
