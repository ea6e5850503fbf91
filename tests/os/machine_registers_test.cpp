/*
 * Tests the simulated machine's registers through the public calls of MachineRegisters: MSRs,
 * MMIO, telemetry samples and PCI configuration space. A case builds JSON, writes it to a
 * temporary file, loads it as a MachineModel and reads or writes registers at chosen
 * performance-counter times, so results follow from the time passed in and not from a real clock.
 * The exception is a sequence, which moves on with each read, so the order of reads matters there.
 * The first tests use a small four-thread model; the DemoRatesTest fixture loads the demo machine
 * and checks that its registers agree with each other.
 */
#include "os/machine_registers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "os/clock.h"
#include "os/scoped_machine_model.h"

namespace {

using nlohmann::json;
using pwr::os::MachineModel;
using pwr::os::MachineRegisters;
using pwr::os::RegisterKind;

// Ticks in one second. A tick is 100 ns, so this is 10,000,000, and times below are written as
// whole fractions of it: 25 * kSecond / 10 is 2.5 s. The multiplication comes first so that
// integer division loses nothing.
constexpr uint64_t kSecond = pwr::os::kPerformanceFrequency;

// Two cores of two threads in one package, a TSC of 1 GHz, and the registers of each case.
json smallModel(const json& sections) {
    // Processor n of this list sits on core n / 2, so 0 and 1 share core 0, and 2 and 3 share core
    // 1. The cases rely on that layout when they choose a processor, and the budget cases rely on
    // the TSC frequency of 1000000000.
    json model = json::parse(R"({
      "format": 1,
      "cpu": {"vendor": "PavritSimCPU", "maxLeaf": "0x1b", "family": 6, "model": "0x8c", "stepping": 1,
              "processors": [{"package": 0, "core": 0, "apicId": 0}, {"package": 0, "core": 0, "apicId": 1},
                             {"package": 0, "core": 1, "apicId": 2}, {"package": 0, "core": 1, "apicId": 3}]},
      "tsc": {"frequencyHz": 1000000000},
      "pciDevices": [{"bus": 0, "device": 31, "function": 2, "vendorId": "0x1ab2", "deviceId": "0xa0a1",
                      "description": "SSRAM"}]
    })");
    // A section replaces the whole top-level key and is not merged into it. A case that gives its
    // own "pciDevices" therefore loses the device at 0:31.2.
    for (const auto& item : sections.items()) {
        model[item.key()] = item.value();
    }
    return model;
}

// Goes through a file because MachineModel::load takes a path. The temporary stream dies at the
// end of its statement, which flushes and closes the file before the model is read back. A refused
// model comes back as null with the reason in error.
std::unique_ptr<MachineModel> load(const json& model, std::string& error) {
    const std::string path = pwr::test::makeTempDir("registers") + "/model.json";
    std::ofstream(path) << model.dump();
    return MachineModel::load(path, error);
}

// The check here is an EXPECT, since the ASSERT macros return without a value and so need a void
// function. The caller still gets the null pointer and must ASSERT on it before building
// MachineRegisters from it.
std::unique_ptr<MachineModel> loadOrFail(const json& model) {
    std::string error;
    auto loaded = load(model, error);
    EXPECT_NE(loaded, nullptr) << error;
    return loaded;
}

// A failed read is recorded as a test failure but does not stop the caller, which goes on with
// whatever value holds. The address is printed in hexadecimal to match the keys of the model.
uint64_t readMsr(MachineRegisters& r, uint64_t address, uint32_t cpu, uint64_t time) {
    uint64_t value = 0;
    EXPECT_EQ(r.read(RegisterKind::Msr, address, cpu, time, value), 0u) << std::hex << address;
    return value;
}

// An MSR read by a processor at a performance-counter time, and the value it must give.
struct MsrCase {
    const char* name;
    uint64_t address;
    // Index of the reading processor. It selects the register's instance by scope: processors 2
    // and 3 reach the same core instance but different thread instances.
    uint32_t cpu;
    // An absolute performance-counter time. For a machine built with a boot time, the case has to
    // add that boot itself.
    uint64_t time;
    uint64_t expected;
};

// Takes the array by reference so that N is deduced and the table needs no separate length. Cases
// run in table order, and a failure names its case and lets the rest run.
template <std::size_t N>
void expectMsrs(MachineRegisters& r, const MsrCase (&cases)[N]) {
    for (const auto& c : cases) {
        EXPECT_EQ(readMsr(r, c.address, c.cpu, c.time), c.expected) << c.name;
    }
}

TEST(MachineRegistersTest, GeneratorsGiveTheirValuesAtAPerformanceCounterTime) {
    const auto model = loadOrFail(smallModel(json::parse(R"({"msrs": {
        "0x10": {"scope": "thread", "counter": {"ratePerSecond": 1000000000}},
        "0x17": {"scope": "package", "value": "0x0004000000000000"},
        "0x611": {"scope": "package", "counter": {"ratePerSecond": 245760, "start": "0xffff0000", "width": 32}},
        "0x19c": {"scope": "core", "value": 7, "perInstance": {"0": {"sequence": [45, 40, 35]}}},
        "0x660": {"scope": "core", "counter": {"ratePerSecond": 300, "start": 5},
                  "perInstance": {"1": {"counter": {"ratePerSecond": 700}}}},
        "0x1f0": {"scope": "module", "value": 1, "perInstance": {"1": {"value": 2}}},
        "0x1f1": {"scope": "soc", "value": 3},
        "0x1f2": {"scope": "thread", "value": 4, "perInstance": {"2": {"value": 5}}}
    }})")));
    ASSERT_NE(model, nullptr);
    MachineRegisters r(*model);
    // The energy counter gains 245760 / 10 = 24576 in 0.1 s. After 1 s it has used the 65536
    // counts left below 2^32 and reads 245760 - 65536 = 180224. Core 0 of 0x660 reads 5 + 2 x 300
    // = 605, while core 1 reads 2 x 700 = 1400 and not 1405: a perInstance entry replaces the
    // whole generator, so the start of 5 is not inherited.
    const MsrCase cases[] = {
        {"tsc at 0", 0x10, 0, 0, 0},
        {"tsc at 2.5 s", 0x10, 3, 25 * kSecond / 10, 2'500'000'000},
        {"tsc floors 1 tick of 100 ns", 0x10, 1, 1, 100},
        {"a constant", 0x17, 2, 99 * kSecond, 0x0004000000000000},
        {"energy before the wrap", 0x611, 0, kSecond / 10, 0xFFFF0000 + 24576},
        {"energy wraps at 32 bits", 0x611, 3, kSecond, (0xFFFF0000ull + 245760) & 0xFFFFFFFF},
        {"core 0 counts from its start", 0x660, 1, 2 * kSecond, 605},
        {"core 1 has its own rate", 0x660, 2, 2 * kSecond, 1400},
        {"core 1's threads share it", 0x660, 3, 2 * kSecond, 1400},
        {"another core of a sequence", 0x19c, 2, 0, 7},
        {"without modules a module is a core", 0x1f0, 1, 0, 1},
        {"the second core's module", 0x1f0, 3, 0, 2},
        {"one instance for the machine", 0x1f1, 3, 0, 3},
        {"a thread of its own", 0x1f2, 2, 0, 5},
        {"its sibling", 0x1f2, 3, 0, 4},
    };
    // The table leaves core 0's sequence in 0x19c unread, reading only core 1's constant. A case
    // added for core 0 would move the sequence on and shift the readout expected below.
    expectMsrs(r, cases);
    // A sequence is replayed one value per read of its instance, whichever thread reads.
    std::vector<uint64_t> readout;
    // Processors 0 and 1 take turns on core 0. Four reads of three values also show the return to
    // the first one.
    for (uint32_t cpu : {0u, 1u, 0u, 1u}) {
        readout.push_back(readMsr(r, 0x19c, cpu, 0));
    }
    EXPECT_EQ(readout, (std::vector<uint64_t>{45, 40, 35, 45}));
}

// A register resolved once reads as by its kind and key: the same instance (a sequence moves
// on whichever way it is read), and a register the model lacks is reported so.
TEST(MachineRegistersTest, AResolvedRegisterReadsAsItsKindAndKey) {
    const auto model = loadOrFail(smallModel(json::parse(R"({"msrs": {
        "0x19c": {"scope": "core", "sequence": [45, 40, 35]},
        "0x10": {"scope": "thread", "counter": {"ratePerSecond": 1000000000}}
    }})")));
    ASSERT_NE(model, nullptr);
    MachineRegisters r(*model);
    // A handle names the register and not one instance of it: the processor is still passed with
    // each read, and the scope picks the instance from it.
    const MachineRegisters::RegisterHandle sequence = r.resolve(RegisterKind::Msr, 0x19c);
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(r.resolve(RegisterKind::Msr, 0x19c), sequence);
    std::vector<uint64_t> readout;
    // Even rounds read by handle on processor 1, odd rounds by key on processor 0. Both are
    // threads of core 0, so the rounds share one position: 45 by handle, 40 by key, 35 by handle,
    // 45 by key. Separate positions would give 45, 45, 40, 40.
    for (int i = 0; i < 4; ++i) {
        uint64_t value = 0;
        EXPECT_EQ(i % 2 == 0 ? r.read(sequence, 1, 0, value) : r.read(RegisterKind::Msr, 0x19c, 0, 0, value), 0u);
        readout.push_back(value);
    }
    EXPECT_EQ(readout, (std::vector<uint64_t>{45, 40, 35, 45}));
    uint64_t value = 0;
    EXPECT_EQ(r.read(r.resolve(RegisterKind::Msr, 0x10), 2, 3 * kSecond, value), 0u);
    EXPECT_EQ(value, 3'000'000'000u);
    EXPECT_EQ(r.resolve(RegisterKind::Msr, 0x11), nullptr);
    // A null handle is a valid argument to read and yields a status, so a caller may resolve first
    // and leave the check to the read.
    EXPECT_EQ(r.read(r.resolve(RegisterKind::Msr, 0x11), 0, 0, value), MachineRegisters::kNoSuchRegister);
    // Keys belong to their kind: 0x19c exists among the MSRs of this model, but not as an MMIO
    // address.
    EXPECT_EQ(r.resolve(RegisterKind::Mmio, 0x19c), nullptr);
}

// Counters advance by rate x elapsed ticks / frequency exactly, whether or not the product
// fits 64 bits (reads take a 64-bit path when it does).
TEST(MachineRegistersTest, CountersAdvanceExactlyAtAnyRateAndTime) {
    // The fixed seed makes each run use the same times, so a failure can be repeated.
    std::mt19937_64 random(53);
    // The rates run from 1 to just above 2^63, so that products fall on both sides of 64 bits. At
    // 840000000 per second the product outgrows 64 bits after about 2.2 x 10^10 ticks, some 36
    // minutes.
    for (uint64_t rate : {uint64_t{1}, uint64_t{2000}, uint64_t{840000000}, uint64_t{1} << 40,
                          (uint64_t{1} << 63) + 12345}) {
        const auto model = loadOrFail(smallModel(json::parse(
            R"({"msrs": {"0x10": {"scope": "package", "counter": {"ratePerSecond": )" + std::to_string(rate) +
            "}}}}")));
        ASSERT_NE(model, nullptr);
        MachineRegisters r(*model);
        for (int i = 0; i < 200; ++i) {
            // Shifting by 0 to 63 bits spreads the times over all magnitudes. Unshifted 64-bit
            // numbers would nearly all be huge and would hardly try the small products.
            const uint64_t ticks = random() >> (random() % 64);
            // The product of two 64-bit numbers fits 128 bits, so this reference value has no
            // rounding other than the final floor. The cast keeps the low 64 bits, which is how a
            // counter without a width wraps.
            const auto expected = static_cast<uint64_t>(static_cast<unsigned __int128>(rate) * ticks / 10'000'000);
            ASSERT_EQ(readMsr(r, 0x10, 0, ticks), expected) << rate << " x " << ticks;
        }
    }
}

// A machine booted at 7 s of the performance counter: its counters read their start values
// then (and before), and one placed a second's count below its wrap wraps a second later.
TEST(MachineRegistersTest, CountersStartAtTheMachinesBoot) {
    const auto model = loadOrFail(smallModel(json::parse(R"({"msrs": {
        "0x10": {"scope": "thread", "counter": {"ratePerSecond": 1000000000}},
        "0x611": {"scope": "package", "counter": {"ratePerSecond": 245760, "start": "0xfffc4000", "width": 32}},
        "0x38d": {"scope": "thread", "value": 0, "perInstance": {"1": {"value": 1}}},
        "0x30b": {"scope": "thread", "counter": {"ratePerSecond": 1000, "start": 9}, "gate": [{"msr": "0x38d", "bits": 1}]}
    }})")));
    ASSERT_NE(model, nullptr);
    // Counters measure from the boot passed to the constructor. Without that argument, as in the
    // tests above, they measure from time 0.
    const uint64_t boot = 7 * kSecond;
    MachineRegisters r(*model, boot);
    // The energy counter starts 0x3C000 = 245760 counts below 2^32, exactly one second at its
    // rate. One tick earlier it has gained 245759.97, floored to 245759, which gives 0xFFFFFFFF. A
    // time before the boot counts as no time elapsed; a plain unsigned subtraction would give a
    // huge count instead. Processor 1 has its gate open, so it reads 9 + 2 x 1000 = 2009.
    const MsrCase cases[] = {
        {"tsc before the boot", 0x10, 0, kSecond, 0},
        {"tsc at the boot", 0x10, 0, boot, 0},
        {"tsc 1.5 s after", 0x10, 2, boot + 15 * kSecond / 10, 1'500'000'000},
        {"energy at the boot", 0x611, 0, boot, 0xFFFC4000},
        {"energy a tick before its wrap", 0x611, 0, boot + kSecond - 1, 0xFFFFFFFF},
        {"energy wraps a second after the boot", 0x611, 0, boot + kSecond, 0},
        {"a closed gate keeps the start", 0x30b, 0, boot + 2 * kSecond, 9},
        {"an open gate counts from the boot", 0x30b, 1, boot + 2 * kSecond, 2009},
    };
    expectMsrs(r, cases);
}

// Steps hold each value for its time from the boot, in turn and again from the first: every
// processor reading at one instant sees the same value, however often it has been read.
TEST(MachineRegistersTest, StepsHoldEachValueForItsTimeFromTheBoot) {
    const auto model = loadOrFail(smallModel(json::parse(R"({
        "mmio": {"0x1000": {"steps": [{"value": 150, "ms": 500}, {"value": "0x1f4", "ms": 300}, {"value": 900, "ms": 200}],
                            "writable": true},
                 "0x2000": {"fields": [{"lsb": 0, "msb": 3, "steps": [{"value": "0x12", "ms": 1}, {"value": 3, "ms": 1}]}]}},
        "msrs": {"0x19c": {"scope": "core", "value": 7, "perInstance": {"1": {"steps": [{"value": 1, "ms": 10}]}}}}
    })")));
    ASSERT_NE(model, nullptr);
    const uint64_t boot = 3 * kSecond;
    const uint64_t ms = kSecond / 1000;
    MachineRegisters r(*model, boot);
    struct Case {
        const char* name;
        uint64_t time;
        uint64_t expected;
    };
    // The three steps last 500 + 300 + 200 = 1000 ms, so the value depends on the time since the
    // boot modulo 1000 ms. A step includes its first tick and excludes its end: 150 holds up to
    // the tick before 500 ms. For the later cycle, 7650 ms leaves 650 ms, which falls in the
    // second step, written as 0x1f4 = 500. Before the boot the first step holds.
    const Case cases[] = {
        {"before the boot", boot - kSecond, 150},
        {"at the boot", boot, 150},
        {"a tick before the second step", boot + 500 * ms - 1, 150},
        {"the second step", boot + 500 * ms, 500},
        {"the third step", boot + 800 * ms, 900},
        {"the last tick of the cycle", boot + 1000 * ms - 1, 900},
        {"the first step again", boot + 1000 * ms, 150},
        {"a later cycle", boot + 7 * kSecond + 650 * ms, 500},
    };
    for (const Case& c : cases) {
        // Processor 0 reads again after processor 3 to show that reading does not move steps on,
        // as it would a sequence.
        for (uint32_t cpu : {0u, 3u, 0u}) {
            uint64_t value = 0;
            ASSERT_EQ(r.read(RegisterKind::Mmio, 0x1000, cpu, c.time, value), 0u);
            EXPECT_EQ(value, c.expected) << c.name << " on processor " << cpu;
        }
    }
    // A field keeps its own bits of each value.
    uint64_t value = 0;
    // The field has 4 bits, so its first step of 0x12 reads as 0x2.
    ASSERT_EQ(r.read(RegisterKind::Mmio, 0x2000, 0, boot, value), 0u);
    EXPECT_EQ(value, 0x2u);
    ASSERT_EQ(r.read(RegisterKind::Mmio, 0x2000, 0, boot + ms, value), 0u);
    EXPECT_EQ(value, 0x3u);
    EXPECT_EQ(readMsr(r, 0x19c, 0, boot), 7u);
    // Processor 2 is on core 1, whose single step of 10 ms repeats without end: 25 ms lies in the
    // third cycle and still reads 1.
    EXPECT_EQ(readMsr(r, 0x19c, 2, boot + 25 * ms), 1u);
    // A written value stays.
    uint64_t previous = 0;
    // The previous value is what the steps gave at the time of the write, 500 at 600 ms. At 1000
    // ms the steps would be back at 150, so reading 42 there shows that the write has replaced
    // them.
    ASSERT_EQ(r.write(RegisterKind::Mmio, 0x1000, 0, boot + 600 * ms, 42, UINT64_MAX, previous), 0u);
    EXPECT_EQ(previous, 500u);
    ASSERT_EQ(r.read(RegisterKind::Mmio, 0x1000, 0, boot + 1000 * ms, value), 0u);
    EXPECT_EQ(value, 42u);
}

TEST(MachineRegistersTest, WritesSetAnInstanceAndCountersGoOnFromThem) {
    const auto model = loadOrFail(smallModel(json::parse(R"({
      "msrs": {
        "0x38d": {"scope": "thread", "value": 0, "writable": true, "perInstance": {"3": {"value": "0x700"}}},
        "0x38f": {"scope": "thread", "value": 0, "writable": true, "perInstance": {"3": {"value": "0x400000000"}}},
        "0x30b": {"scope": "thread", "counter": {"ratePerSecond": 1000, "width": 48},
                  "gate": [{"msr": "0x38d", "bits": "0x700"}, {"msr": "0x38f", "bits": "0x400000000"}]},
        "0xe7": {"scope": "core", "counter": {"ratePerSecond": 100}, "writable": true},
        "0x17": {"scope": "package", "value": 1},
        "0x3a": {"scope": "package", "value": 1, "denied": true, "writable": true}
      },
      "mmio": {"0xfe00193c": {"value": "0x11223344", "writable": true}}
    })")));
    ASSERT_NE(model, nullptr);
    MachineRegisters r(*model);
    uint64_t previous = 0;
    uint64_t value = 0;

    // Only thread 3 has its gate open from the start.
    EXPECT_EQ(readMsr(r, 0x30b, 3, 2 * kSecond), 2000u);
    EXPECT_EQ(readMsr(r, 0x30b, 0, 2 * kSecond), 0u);
    // Opening thread 0's gate at 2 s: it counts from then; closing one bit stops it again.
    ASSERT_EQ(r.write(RegisterKind::Msr, 0x38d, 0, 2 * kSecond, 0x700, ~0ull, previous), 0u);
    EXPECT_EQ(readMsr(r, 0x30b, 0, 3 * kSecond), 0u) << "one gate register is not enough";
    // The second gate register completes the gate at 3 s, so counting begins here and not at the
    // write made at 2 s. At 4 s the count is 1000.
    ASSERT_EQ(r.write(RegisterKind::Msr, 0x38f, 0, 3 * kSecond, 0x400000000, ~0ull, previous), 0u);
    EXPECT_EQ(readMsr(r, 0x30b, 0, 4 * kSecond), 1000u);
    // 0x300 lacks one of the three bits in 0x700, which is enough to close the gate. The counter
    // ran from 3 s to 5 s, so it holds 2000 at 9 s.
    ASSERT_EQ(r.write(RegisterKind::Msr, 0x38d, 0, 5 * kSecond, 0x300, ~0ull, previous), 0u);
    EXPECT_EQ(previous, 0x700u);
    EXPECT_EQ(readMsr(r, 0x30b, 0, 9 * kSecond), 2000u);
    EXPECT_EQ(readMsr(r, 0x30b, 1, 9 * kSecond), 0u) << "the other threads keep their gates";

    // A counter written goes on from the value written, in the instance written.
    ASSERT_EQ(r.write(RegisterKind::Msr, 0xe7, 1, kSecond, 5000, ~0ull, previous), 0u);
    EXPECT_EQ(previous, 100u);
    EXPECT_EQ(readMsr(r, 0xe7, 0, 2 * kSecond), 5100u);
    EXPECT_EQ(readMsr(r, 0xe7, 2, 2 * kSecond), 200u);

    // A masked write changes only the bits of the mask.
    ASSERT_EQ(r.write(RegisterKind::Mmio, 0xfe00193c, 0, 0, 0xAABB, 0xFF00, previous), 0u);
    ASSERT_EQ(r.read(RegisterKind::Mmio, 0xfe00193c, 0, 0, value), 0u);
    EXPECT_EQ(value, 0x1122AA44u);

    struct Refusal {
        const char* name;
        RegisterKind kind;
        uint64_t key;
        uint32_t status;
    };
    // Status 5 is for a register that exists but may not be written, and 2 for one the model
    // lacks. "denied" wins over "writable": 0x3a has both and refuses the write, and its read
    // below fails with 5 too. The last row uses an MMIO key under another kind and so finds
    // nothing.
    const Refusal refusals[] = {
        {"not writable", RegisterKind::Msr, 0x17, 5},
        {"denied", RegisterKind::Msr, 0x3a, 5},
        {"not in the model", RegisterKind::Msr, 0x99, 2},
        {"another kind's key", RegisterKind::ConfigDb, 0xfe00193c, 2},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(r.write(c.kind, c.key, 0, 0, 1, ~0ull, previous), c.status) << c.name;
    }
    EXPECT_EQ(r.read(RegisterKind::Msr, 0x3a, 0, 0, value), 5u);
    EXPECT_EQ(r.read(RegisterKind::Msr, 0x99, 0, 0, value), 2u);
    // The refused write of 1 left nothing to see here, since the register already held 1; the
    // status above is what proves the refusal.
    EXPECT_EQ(readMsr(r, 0x17, 0, 0), 1u);

    // PCI writes change the configuration space under their mask.
    uint8_t bytes[4] = {};
    // Arguments after the offset are the size in bytes, the value, the mask and the old value.
    // Unlike the register calls, the PCI calls report success as a bool.
    ASSERT_TRUE(r.writePci(0, 31, 2, 0x40, 4, 0x2, 0x2, previous));
    ASSERT_TRUE(r.readPci(0, 31, 2, 0x40, 4, bytes));
    EXPECT_EQ(bytes[0], 0x2);
    // Function 3 is not in the model, so there is nothing to read.
    EXPECT_FALSE(r.readPci(0, 31, 3, 0, 4, bytes));
    // Four bytes from 0xFE would end at 0x102, beyond the 256 bytes of standard configuration
    // space.
    EXPECT_FALSE(r.readPci(0, 31, 2, 0xFE, 4, bytes));
}

// A register of fields is worth its fields' values, each cut to its width and moved to its
// bits: a constant, a replayed list and a counter that wraps within its 24 bits.
TEST(MachineRegistersTest, RegistersOfFieldsJoinTheirFields) {
    const auto model = loadOrFail(smallModel(json::parse(R"({"mmio": {"0x100": {"writable": true, "fields": [
        {"lsb": 0, "msb": 7, "value": "0x1ff"},
        {"lsb": 8, "msb": 15, "sequence": [1, "0x102"]},
        {"lsb": 32, "msb": 55, "counter": {"ratePerSecond": 32, "start": "0xfffff0"}}
    ]}}})")));
    ASSERT_NE(model, nullptr);
    MachineRegisters r(*model);
    // Each call moves the sequence field on by one, so the three checks below depend on their
    // order, even where they pass the same time.
    const auto read = [&r](uint64_t time) {
        uint64_t value = 0;
        EXPECT_EQ(r.read(RegisterKind::Mmio, 0x100, 0, time, value), 0u);
        return value;
    };
    // The constant 0x1ff is cut to 0xFF, and the list's 0x102 to 0x02 on the second read. The
    // counter field is bits 32 to 55, 24 bits: 0xFFFFF0 + 32 is 0x1000010, which wraps to 0x10
    // after one second.
    EXPECT_EQ(read(0), 0xFFull | 1ull << 8 | 0xFFFFF0ull << 32);
    EXPECT_EQ(read(kSecond), 0xFFull | 2ull << 8 | 0x10ull << 32) << "the counter wraps at 24 bits";
    EXPECT_EQ(read(kSecond), 0xFFull | 1ull << 8 | 0x10ull << 32) << "the list starts again";
    // A write gives each field its own bits; the counter goes on from its part.
    uint64_t previous = 0;
    // The old value is itself a read of the register: the list had just given 1, so the write sees
    // its 2. The new value splits into 0x07, 0x0A and, from bit 32, 5. One second later the
    // counter field reads 5 + 32 = 37 = 0x25, while the other two keep what was written.
    ASSERT_EQ(r.write(RegisterKind::Mmio, 0x100, 0, kSecond, 0x0000000500000A07ull, ~0ull, previous), 0u);
    EXPECT_EQ(previous, 0xFFull | 2ull << 8 | 0x10ull << 32);
    EXPECT_EQ(read(2 * kSecond), 0x07ull | 0x0Aull << 8 | 0x25ull << 32);
}

// A counter reset at its instant reads 0 then and counts on from there, as the hardware's
// counter does: a closed gate still holds it, a width still wraps it, a field keeps to its bits,
// and a value written after the reset is where it goes on from.
TEST(MachineRegistersTest, ACounterResetReadsZeroAtItsInstantAndCountsOn) {
    const auto model = loadOrFail(smallModel(json::parse(R"({
      "msrs": {
        "0x38d": {"scope": "thread", "value": 0, "writable": true, "perInstance": {"1": {"value": 1}}},
        "0x30b": {"scope": "thread", "counter": {"ratePerSecond": 1000, "start": 500000, "resetAtMs": 1500},
                  "gate": [{"msr": "0x38d", "bits": 1}]},
        "0x611": {"scope": "package", "counter": {"ratePerSecond": 100, "start": 200, "width": 8, "resetAtMs": 1000},
                  "writable": true}
      },
      "mmio": {"0x100": {"fields": [{"lsb": 0, "msb": 7, "value": "0xab"},
                                    {"lsb": 8, "msb": 23, "counter": {"ratePerSecond": 10, "start": "0xfff0", "resetAtMs": 2000}}]}}
    })")));
    ASSERT_NE(model, nullptr);
    const uint64_t boot = 7 * kSecond;
    const uint64_t ms = kSecond / 1000;
    MachineRegisters r(*model, boot);
    uint64_t previous = 0;
    // Thread 0's gate opens 1 s after the boot; thread 2's at 2 s, after the reset; thread 3's never.
    ASSERT_EQ(r.write(RegisterKind::Msr, 0x38d, 0, boot + kSecond, 1, ~0ull, previous), 0u);
    ASSERT_EQ(r.write(RegisterKind::Msr, 0x38d, 2, boot + 2 * kSecond, 1, ~0ull, previous), 0u);
    // Thread 1 gains 1499 on its start of 500000, drops to 0 at 1500 ms and has 2500 at 4 s.
    // Thread 0 has run since 1 s, so it gains only 499 before the reset but has the full 1500 ms
    // behind it at 3 s. Thread 3 shows that the reset clears the count even behind a closed gate.
    // The 8-bit counter wraps on both sides: 299 reads as 43 and 300 as 44.
    const MsrCase gated[] = {
        {"an open gate counts from the start", 0x30b, 1, boot + 1499 * ms, 501499},
        {"an open gate at the reset", 0x30b, 1, boot + 1500 * ms, 0},
        {"an open gate after the reset", 0x30b, 1, boot + 4 * kSecond, 2500},
        {"a gate opened before the reset counts up to it", 0x30b, 0, boot + 1499 * ms, 500499},
        {"and on from 0 after it", 0x30b, 0, boot + 3 * kSecond, 1500},
        {"a gate opened after the reset counts from 0", 0x30b, 2, boot + 3 * kSecond, 1000},
        {"a closed gate holds the start before the reset", 0x30b, 3, boot + kSecond, 500000},
        {"and 0 after it", 0x30b, 3, boot + 5 * kSecond, 0},
        {"the width before the reset", 0x611, 0, boot + 999 * ms, (200 + 99) % 256},
        {"the width after it", 0x611, 0, boot + 4 * kSecond, 300 % 256},
    };
    expectMsrs(r, gated);
    // A write after the reset goes on from the value written, with no reset after it.
    ASSERT_EQ(r.write(RegisterKind::Msr, 0x611, 0, boot + 5 * kSecond, 7, ~0ull, previous), 0u);
    EXPECT_EQ(readMsr(r, 0x611, 0, boot + 6 * kSecond), 107u);
    const auto field = [&r](uint64_t time) {
        uint64_t value = 0;
        EXPECT_EQ(r.read(RegisterKind::Mmio, 0x100, 0, time, value), 0u);
        return value;
    };
    // At 1500 ms the 16-bit field has gained 15 and stands at 0xffff, its highest value. At 2000
    // ms it is 0 through the reset, and half a second later it has counted 5.
    EXPECT_EQ(field(boot + 1500 * ms), 0xab | uint64_t{0xfff0 + 15} << 8);
    EXPECT_EQ(field(boot + 2000 * ms), 0xabu) << "the field reset, the other kept";
    EXPECT_EQ(field(boot + 2500 * ms), 0xab | uint64_t{5} << 8);
}

// A counter with rate steps advances at each step's rate for its time from the boot, then at its
// own rate; a write or a reset goes on from the value written or 0 at the rate then in force.
TEST(MachineRegistersTest, ACounterWithRateStepsChangesItsRateAtEachStep) {
    const auto model = loadOrFail(smallModel(json::parse(R"({
      "msrs": {
        "0xe8": {"scope": "thread", "counter": {"ratePerSecond": 1000, "rateSteps": [{"ratePerSecond": 4000, "ms": 1500}]},
                 "writable": true},
        "0xe7": {"scope": "thread", "counter": {"ratePerSecond": 10, "start": 5,
                 "rateSteps": [{"ratePerSecond": 100, "ms": 1000}, {"ratePerSecond": 0, "ms": 500}], "resetAtMs": 1200}}
      }
    })")));
    ASSERT_NE(model, nullptr);
    const uint64_t boot = 3 * kSecond;
    const uint64_t ms = kSecond / 1000;
    MachineRegisters r(*model, boot);
    // Rate steps do not repeat as value steps do. 0xe8 gains 1.5 s x 4000 = 6000 in its step, then
    // 1000 in the next second. 0xe7 reads 5 + 100 = 105 once the rate is 0. Its reset at 1200 ms
    // falls inside that step, so it stays at 0 until 1500 ms and then gains 10 in the second up to
    // 2500 ms.
    const MsrCase cases[] = {
        {"inside the first step", 0xe8, 0, boot + 1000 * ms, 4000},
        {"at the step's end", 0xe8, 1, boot + 1500 * ms, 6000},
        {"past every step, at the counter's own rate", 0xe8, 2, boot + 2500 * ms, 7000},
        {"a step of rate 0 holds the count", 0xe7, 0, boot + 1100 * ms, 105},
        {"a reset in a step counts on from 0 at the step's rate", 0xe7, 0, boot + 1400 * ms, 0},
        {"and at the counter's rate after the steps", 0xe7, 0, boot + 2500 * ms, 10},
    };
    expectMsrs(r, cases);
    uint64_t previous = 0;
    // Half a second of the step is left after this write, worth 2000, followed by half a second at
    // 1000 per second, worth 500. The written 100 thus becomes 2600.
    ASSERT_EQ(r.write(RegisterKind::Msr, 0xe8, 3, boot + 1000 * ms, 100, ~0ull, previous), 0u);
    EXPECT_EQ(readMsr(r, 0xe8, 3, boot + 2000 * ms), 100u + 2000 + 500) << "a written value counts on across the step";
}

TEST(MachineRegistersTest, MalformedRegistersAreRefusedNamingTheField) {
    struct Case {
        const char* name;
        const char* sections;
        // Where the error must point: the path to the offending entry, or for a budget the
        // beginning of its message.
        const char* field;
    };
    // The JSON of these cases is well formed, so the refusal has to come from the model's own
    // checks. Some sit just past a limit: 4294967296 is 2^32 ms, 256 needs a ninth bit, and
    // instance 2 does not exist with cores 0 and 1. In the first budget case processor 3 has
    // 600000000 + 400000001, one more than the TSC's 1000000000, while the others have 900000000.
    // The second one exceeds it only during a rate step, which shows that steps are counted too.
    const Case cases[] = {
        {"unknown scope", R"({"msrs": {"0x10": {"scope": "die", "value": 0}}})", "msrs.0x10.scope"},
        {"no scope", R"({"msrs": {"0x10": {"value": 0}}})", "msrs.0x10"},
        {"two generators", R"({"msrs": {"0x10": {"scope": "thread", "value": 0, "sequence": [1]}}})",
         "msrs.0x10"},
        {"no generator", R"({"msrs": {"0x10": {"scope": "thread"}}})", "msrs.0x10"},
        {"empty sequence", R"({"msrs": {"0x10": {"scope": "thread", "sequence": []}}})",
         "msrs.0x10.sequence"},
        {"no steps", R"({"mmio": {"0x10": {"steps": []}}})", "mmio.0x10.steps"},
        {"a step of 0 ms", R"({"mmio": {"0x10": {"steps": [{"value": 1, "ms": 5}, {"value": 2, "ms": 0}]}}})",
         "mmio.0x10.steps[1].ms"},
        {"a step without its time", R"({"mmio": {"0x10": {"steps": [{"value": 1}]}}})", "mmio.0x10.steps[0]"},
        {"a step past 2^32 ms", R"({"mmio": {"0x10": {"steps": [{"value": 1, "ms": 4294967296}]}}})",
         "mmio.0x10.steps[0].ms"},
        {"a misspelt step", R"({"mmio": {"0x10": {"steps": [{"value": 1, "ms": 1, "msec": 2}]}}})",
         "mmio.0x10.steps[0]"},
        {"steps and a sequence", R"({"mmio": {"0x10": {"steps": [{"value": 1, "ms": 1}], "sequence": [1]}}})",
         "mmio.0x10"},
        {"instance past the cores",
         R"({"msrs": {"0x10": {"scope": "core", "value": 0, "perInstance": {"2": {"value": 1}}}}})",
         "msrs.0x10.perInstance.2"},
        {"a reset at the boot",
         R"({"msrs": {"0x10": {"scope": "soc", "counter": {"ratePerSecond": 1, "resetAtMs": 0}}}})",
         "msrs.0x10.counter.resetAtMs"},
        {"a reset past 2^32 ms",
         R"({"mmio": {"0x10": {"counter": {"ratePerSecond": 1, "resetAtMs": 4294967296}}}})",
         "mmio.0x10.counter.resetAtMs"},
        {"a reset before the boot",
         R"({"mmio": {"0x10": {"fields": [{"lsb": 0, "msb": 7, "counter": {"ratePerSecond": 1, "resetAtMs": -5}}]}}})",
         "mmio.0x10.fields[0].counter.resetAtMs"},
        {"a rate step of 0 ms",
         R"({"mmio": {"0x10": {"counter": {"ratePerSecond": 1, "rateSteps": [{"ratePerSecond": 2, "ms": 0}]}}}})",
         "mmio.0x10.counter.rateSteps[0].ms"},
        {"a rate step without its rate",
         R"({"mmio": {"0x10": {"counter": {"ratePerSecond": 1, "rateSteps": [{"ms": 5}]}}}})",
         "mmio.0x10.counter.rateSteps[0]"},
        {"width 0", R"({"msrs": {"0x10": {"scope": "soc", "counter": {"ratePerSecond": 1, "width": 0}}}})",
         "msrs.0x10.counter.width"},
        {"start past the width",
         R"({"msrs": {"0x10": {"scope": "soc", "counter": {"ratePerSecond": 1, "width": 8, "start": 256}}}})",
         "msrs.0x10.counter.start"},
        {"misspelt field", R"({"msrs": {"0x10": {"scope": "soc", "value": 0, "writeable": true}}})",
         "msrs.0x10"},
        {"gate on a core register",
         R"({"msrs": {"0x1": {"scope": "thread", "value": 0}, "0x10": {"scope": "core", "counter": {"ratePerSecond": 1}, "gate": [{"msr": "0x1", "bits": 1}]}}})",
         "msrs.0x10.gate"},
        {"gate on a missing MSR",
         R"({"msrs": {"0x10": {"scope": "thread", "counter": {"ratePerSecond": 1}, "gate": [{"msr": "0x1", "bits": 1}]}}})",
         "msrs.0x10.gate"},
        {"scope outside msrs", R"({"mmio": {"0x10": {"scope": "soc", "value": 0}}})", "mmio.0x10"},
        {"telemetry unit", R"({"telem": {"gt:5": {"value": 0}}})", "telem.gt:5"},
        {"ipc key", R"({"ipc": {"0xa1": {"value": 0}}})", "ipc.0xa1"},
        {"a driver name without its id", R"({"drivers": {"pavritdrv": {"collectors": [{"name": "MSR"}]}}})",
         "drivers.pavritdrv.collectors[0]"},
        {"overlapping fields",
         R"({"mmio": {"0x10": {"fields": [{"lsb": 0, "msb": 7, "value": 1}, {"lsb": 4, "msb": 9, "value": 1}]}}})",
         "mmio.0x10.fields[1]"},
        {"field msb below lsb", R"({"mmio": {"0x10": {"fields": [{"lsb": 8, "msb": 7, "value": 1}]}}})",
         "mmio.0x10.fields[0].msb"},
        {"field past bit 63", R"({"mmio": {"0x10": {"fields": [{"lsb": 8, "msb": 64, "value": 1}]}}})",
         "mmio.0x10.fields[0].msb"},
        {"fields of a field",
         R"({"mmio": {"0x10": {"fields": [{"lsb": 0, "msb": 7, "fields": [{"lsb": 0, "msb": 1, "value": 1}]}]}}})",
         "mmio.0x10.fields[0]"},
        {"no fields", R"({"mmio": {"0x10": {"fields": []}}})", "mmio.0x10.fields"},
        {"fields and a value", R"({"mmio": {"0x10": {"value": 1, "fields": [{"lsb": 0, "msb": 7, "value": 1}]}}})",
         "mmio.0x10"},
        {"budget above the TSC",
         R"({"msrs": {"0x660": {"scope": "core", "counter": {"ratePerSecond": 600000000, "budget": "c"}},
                      "0xe7": {"scope": "thread", "counter": {"ratePerSecond": 300000000, "budget": "c"},
                               "perInstance": {"3": {"counter": {"ratePerSecond": 400000001, "budget": "c"}}}}}})",
         "budget \"c\": its counters add up to more than tsc.frequencyHz (1000000000) per second on "
         "processor 3"},
        {"a rate step above the budget",
         R"({"msrs": {"0x660": {"scope": "core", "counter": {"ratePerSecond": 600000000, "budget": "c"}},
                      "0xe7": {"scope": "thread", "counter": {"ratePerSecond": 300000000, "budget": "c",
                               "rateSteps": [{"ratePerSecond": 400000001, "ms": 10}]}}}})",
         "budget \"c\": its counters add up to more than tsc.frequencyHz (1000000000) per second on "
         "processor 0"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(load(smallModel(json::parse(c.sections)), error), nullptr) << c.name;
        // The field must directly follow a closing quote, a colon and a space, so a mention
        // elsewhere in the message does not count. The match is by prefix: "msrs.0x10" also
        // accepts an error about "msrs.0x10.scope".
        EXPECT_NE(error.find(std::string("\": ") + c.field), std::string::npos) << c.name << ": " << error;
    }
}

// The demo machine's registers, per second, as the reports divide them.
class DemoRatesTest : public ::testing::Test {
  protected:
    // Runs anew for each test, so replayed sequences begin at their first value in each. A failed
    // ASSERT here keeps the test body from running with null pointers.
    void SetUp() override {
        std::string error;
        m_model = MachineModel::load(pwr::test::demoMachine(), error);
        ASSERT_NE(m_model, nullptr) << error;
        m_registers = std::make_unique<MachineRegisters>(*m_model);
    }
    // How much a register advances in one second on a CPU.
    double rate(RegisterKind kind, uint64_t key, uint32_t cpu) {
        uint64_t before = 0;
        uint64_t after = 0;
        EXPECT_EQ(m_registers->read(kind, key, cpu, 10 * kSecond, before), 0u);
        EXPECT_EQ(m_registers->read(kind, key, cpu, 11 * kSecond, after), 0u);
        return static_cast<double>(after - before);
    }
    // Turns a counter of base-clock cycles into the fraction of time it was running, from 0 to 1.
    double msrShare(uint64_t address, uint32_t cpu) { return rate(RegisterKind::Msr, address, cpu) / kBase; }

    // The clock at which the residency counters are measured, 2.8 GHz. It is not the rate of the
    // time-stamp counter in MSR 0x10, which advances 2,803,200,000 a second on this machine, so
    // shares must not be divided by that.
    static constexpr double kBase = 2'800'000'000.0;
    std::unique_ptr<MachineModel> m_model;
    // Built from *m_model and declared after it, so it is destroyed first. Keep this order.
    std::unique_ptr<MachineRegisters> m_registers;
};

TEST_F(DemoRatesTest, RatesAgreeAcrossScopes) {
    const double packageC6 = msrShare(0x3F9, 0);
    const double packageC10 = msrShare(0x632, 0);
    for (uint32_t cpu = 0; cpu < 8; ++cpu) {
        // Idle states and active time must fill each core's second exactly; core 0 has 0.25 + 0.50
        // + 0 + 0.25.
        const double c1 = msrShare(0x660, cpu), c6 = msrShare(0x3FD, cpu), c7 = msrShare(0x3FE, cpu);
        const double active = msrShare(0xE7, cpu);
        EXPECT_NEAR(c1 + c6 + c7 + active, 1.0, 1e-9) << "cpu " << cpu;
        // The package can be in a deep state only while each core is in C6 or C7. Core 0 meets the
        // limit exactly, 0.20 + 0.30 against 0.50, which is why the comparison needs its small
        // tolerance.
        EXPECT_LE(packageC6 + packageC10, c6 + c7 + 1e-9) << "cpu " << cpu;
        EXPECT_LE(active, 1.0 - (msrShare(0x60D, cpu) + packageC6 + packageC10) + 1e-9) << "cpu " << cpu;
        // The 100 MHz residencies count the core's C1 and C6.
        EXPECT_NEAR(rate(RegisterKind::Msr, 0x6A0, cpu) / 100e6, c1, 1e-9) << "cpu " << cpu;
        EXPECT_NEAR(rate(RegisterKind::Msr, 0x6A1, cpu) / 100e6, c6, 1e-9) << "cpu " << cpu;
    }
    // Counts 100 us steps, 10,000 to the second, so a share of 0.2 is 2000 steps.
    const double slpS0 = rate(RegisterKind::Mmio, 0xFE00193C, 0) / 10'000.0;
    EXPECT_DOUBLE_EQ(slpS0, 0.2);
    EXPECT_LE(slpS0, packageC10);
    // PS_ON# is held only inside SLP_S0: counted at 4 x the RTC clock of 8 MHz, 10 %.
    const double psOn = rate(RegisterKind::Mmio, 0xFE001B80, 0) / 32'000'000.0;
    EXPECT_DOUBLE_EQ(psOn, 0.1);
    EXPECT_LE(psOn, slpS0);
    // The PMC's own SLP-S0 time counts as the SLP_S0 counter; the PMC and IP counters are
    // 100 us steps per second (XHCI 25 %, SATA 5 %, eight USB2 front ends 160 %, audio 10 %).
    EXPECT_DOUBLE_EQ(rate(RegisterKind::Mmio, 0xFE001940, 0), rate(RegisterKind::Mmio, 0xFE00193C, 0));
    // Address and expected rate share one array of doubles. A double holds integers up to 2^53
    // exactly, so casting the address back loses nothing.
    const double pmc[][2] = {{0xFE001944, 5000}, {0xFE001950, 2500}, {0xFE001954, 500},
                             {0xFE001958, 16000}, {0xFE001960, 1000}};
    for (const auto& counter : pmc) {
        EXPECT_DOUBLE_EQ(rate(RegisterKind::Mmio, static_cast<uint64_t>(counter[0]), 0), counter[1]);
    }
    // The parts of the package must not use more than the whole: 9 W + 2 W against 15 W. A joule
    // is 16384 counts, so 245760 counts a second are 15 W.
    const double package = rate(RegisterKind::Msr, 0x611, 0), cores = rate(RegisterKind::Msr, 0x639, 0),
                 graphics = rate(RegisterKind::Msr, 0x641, 0);
    EXPECT_LE(cores + graphics, package);
    EXPECT_DOUBLE_EQ(package / 16384.0, 15.0);
}

// The OS activity the kernel logger records agrees with the registers: the threads of core
// k run together for its MPERF share of each cycle, and some core runs for MSR 0x659's share.
TEST_F(DemoRatesTest, OsActivityAgreesWithTheRegisters) {
    // Asserted because the optional is dereferenced in the next statement.
    ASSERT_TRUE(m_model->osActivity().has_value());
    const auto& processors = m_model->osActivity()->processors;
    // The count is asserted because the loop indexes this list by processor number.
    ASSERT_EQ(processors.size(), 8u);
    uint64_t period = 0;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& cpu : processors) {
        period = cpu.periodUs;
        EXPECT_EQ(cpu.periodUs, processors[0].periodUs) << "cpu " << cpu.cpu;
        // Both threads of a core are busy in the same span.
        const auto& sibling = processors[cpu.cpu ^ 1];
        // The sibling is found by flipping the lowest bit of the processor number, which pairs 0
        // with 1 and 2 with 3. This needs the list to be in order of processor number.
        EXPECT_EQ(cpu.phaseUs, sibling.phaseUs) << "cpu " << cpu.cpu;
        EXPECT_EQ(cpu.busyUs, sibling.busyUs) << "cpu " << cpu.cpu;
        EXPECT_DOUBLE_EQ(static_cast<double>(cpu.busyUs) / cpu.periodUs, msrShare(0xE7, cpu.cpu)) << "cpu " << cpu.cpu;
        spans.emplace_back(cpu.phaseUs, cpu.phaseUs + cpu.busyUs);
    }
    // Sorting by start lets one pass measure the union of the spans.
    std::sort(spans.begin(), spans.end());
    uint64_t covered = 0;
    uint64_t end = 0;
    for (const auto& [from, to] : spans) {
        // A span may not run past the end of the cycle, since the sum below does not carry a
        // remainder over to its beginning.
        ASSERT_LE(to, period);
        // Adds only the part of a span beyond what is already covered: 0-25 followed by 10-30 adds
        // 25 and then 5. The second thread of a core repeats its sibling's span and adds 0. The
        // comparison comes first because the unsigned subtraction would otherwise wrap for a span
        // that lies inside the covered part.
        covered += to > std::max(from, end) ? to - std::max(from, end) : 0;
        end = std::max(end, to);
    }
    EXPECT_DOUBLE_EQ(static_cast<double>(covered) / period, msrShare(0x659, 0));
}

// The display engine's registers behind the integrated graphics BAR: the share of each step
// over one cycle, and the same value for every processor at one instant.
TEST_F(DemoRatesTest, DemoDisplayRegistersHoldTheDocumentedValues) {
    uint8_t bar[8] = {};
    ASSERT_TRUE(m_registers->readPci(0, 2, 0, 0x10, 8, bar));
    uint64_t barValue = 0;
    std::memcpy(&barValue, bar, sizeof(barValue));
    // The low four bits of a memory BAR are flags, here 4 for a 64-bit address. The base itself is
    // therefore 0x6000000000, which the reads below add to each offset.
    EXPECT_EQ(barValue, 0x6000000004u);
    constexpr uint64_t kDisplayBase = 0x6000000000;
    struct Steps {
        uint64_t offset;
        // How many of the 1000 one-millisecond samples must show each value.
        std::map<uint64_t, int> msPerValue;
    };
    const Steps steps[] = {
        {0x7000C, {{0x04640437, 600}, {0x057D0437, 400}}},
        {0x60940, {{0x80000000, 500}, {0x68000000, 300}, {0x04000000, 200}}},
        {0xC8258, {{150, 500}, {500, 300}, {900, 200}}},
    };
    for (const Steps& s : steps) {
        std::map<uint64_t, int> counted;
        // One sample per millisecond over a whole second counts each step's length exactly. Each
        // list of lengths adds up to 1000 ms, so the moment at which sampling begins does not
        // matter.
        for (uint64_t ms = 0; ms < 1000; ++ms) {
            const uint64_t time = 5 * kSecond + ms * kSecond / 1000;
            uint64_t first = 0;
            uint64_t other = 0;
            ASSERT_EQ(m_registers->read(RegisterKind::Mmio, kDisplayBase + s.offset, 0, time, first), 0u);
            ASSERT_EQ(m_registers->read(RegisterKind::Mmio, kDisplayBase + s.offset, 5, time, other), 0u);
            EXPECT_EQ(first, other);
            ++counted[first];
        }
        // Comparing whole maps also fails on a value that is not listed, or on a listed one that
        // was never read.
        EXPECT_EQ(counted, s.msPerValue) << std::hex << s.offset;
    }
    const double perSecond[][2] = {{0x8F000, 20}, {0x8F004, 5}};
    for (const auto& p : perSecond) {
        EXPECT_DOUBLE_EQ(rate(RegisterKind::Mmio, kDisplayBase + static_cast<uint64_t>(p[0]), 0), p[1]);
    }
}

TEST_F(DemoRatesTest, DemoRegistersHoldTheDocumentedValues) {
    // These tables are indexed by core, hence cpu / 2. The frequencies are in MHz.
    const double frequencies[] = {3500, 2800, 2000, 800};
    const double active[] = {0.25, 0.20, 0.10, 0.05};
    const double c1[] = {0.25, 0.10, 0.05, 0.05}, c6[] = {0.50, 0.50, 0.60, 0.45},
                 c7[] = {0, 0.20, 0.25, 0.45};
    for (uint32_t cpu = 0; cpu < 8; ++cpu) {
        const uint32_t core = cpu / 2;
        EXPECT_DOUBLE_EQ(msrShare(0xE7, cpu), active[core]) << "cpu " << cpu;
        // The two registers advance in the ratio of the actual to the base frequency: core 0 gives
        // 3500 / 2800 = 1.25.
        EXPECT_DOUBLE_EQ(rate(RegisterKind::Msr, 0xE8, cpu) / rate(RegisterKind::Msr, 0xE7, cpu),
                         frequencies[core] / 2800)
            << "cpu " << cpu;
        EXPECT_DOUBLE_EQ(msrShare(0x660, cpu), c1[core]) << "cpu " << cpu;
        EXPECT_DOUBLE_EQ(msrShare(0x3FD, cpu), c6[core]) << "cpu " << cpu;
        EXPECT_DOUBLE_EQ(msrShare(0x3FE, cpu), c7[core]) << "cpu " << cpu;
        EXPECT_DOUBLE_EQ(rate(RegisterKind::Msr, 0x10, cpu), 2'803'200'000.0) << "cpu " << cpu;
        // Reference cycles count on CPU 7 only, whose controls are set.
        EXPECT_DOUBLE_EQ(msrShare(0x30B, cpu), cpu == 7 ? active[core] : 0.0) << "cpu " << cpu;
    }
    EXPECT_DOUBLE_EQ(msrShare(0x60D, 0), 0.10);
    EXPECT_DOUBLE_EQ(msrShare(0x3F9, 0), 0.20);
    EXPECT_DOUBLE_EQ(msrShare(0x632, 0), 0.30);
    struct Constant {
        uint64_t address;
        uint64_t value;
    };
    const Constant constants[] = {
        {0x17, 0x0004000000000000},  {0xCE, 0x80000001C00}, {0x1AD, 0x24262828}, {0x606, 0xA0E03},
        {0x610, 0x0000820000DC80E0}, {0x1A2, 0x05640000},    {0x38D, 0},          {0x38F, 0}};
    // Read on processor 3, where 0x38D and 0x38F are 0. Processor 7 has its own values for both,
    // checked next, and they go with the reference cycles that it alone counts.
    for (const auto& c : constants) {
        EXPECT_EQ(readMsr(*m_registers, c.address, 3, 0), c.value) << std::hex << c.address;
    }
    EXPECT_EQ(readMsr(*m_registers, 0x38D, 7, 0), 0x700u);
    EXPECT_EQ(readMsr(*m_registers, 0x38F, 7, 0), 1ull << 34);
    const double watts[][2] = {{0x611, 15}, {0x639, 9}, {0x641, 2}, {0x619, 2}};
    for (const auto& w : watts) {
        EXPECT_DOUBLE_EQ(rate(RegisterKind::Msr, static_cast<uint64_t>(w[0]), 0) / 16384.0, w[1]);
    }
    // At time 0 the counter shows its start, 65536 counts below 2^32.
    EXPECT_EQ(readMsr(*m_registers, 0x611, 0, 0), 0xFFFF0000u);
    // The SoC aggregator's counters: SoC energy (4 W of the package's 15), package C2 and C10
    // entrances, and the I/O requests of 64 bytes split into reads and writes.
    const auto sample = [](uint16_t id) { return pwr::os::sampleKey(0x1a067102, 0, id); };
    // Sample 3 is left out on purpose of this table's rates: it is replayed, and a read here would
    // shift the temperatures expected further down.
    const double perSecond[][2] = {{2, 65536}, {4, 300}, {5, 100}, {6, 4'000'000}, {7, 1'000'000}};
    for (const auto& p : perSecond) {
        EXPECT_DOUBLE_EQ(rate(RegisterKind::Sample, sample(static_cast<uint16_t>(p[0])), 0), p[1]) << p[0];
    }
    // 65536 counts a second at 16384 to the joule are 4 W.
    EXPECT_DOUBLE_EQ(rate(RegisterKind::Sample, sample(2), 0) / 16384.0, 4.0);
    EXPECT_DOUBLE_EQ(rate(RegisterKind::Sample, sample(6), 0) + rate(RegisterKind::Sample, sample(7), 0),
                     rate(RegisterKind::Mmio, 0xFEDC5054, 0));
    uint64_t energy = 0;
    EXPECT_EQ(m_registers->read(RegisterKind::Sample, sample(2), 0, 0, energy), 0u);
    EXPECT_EQ(energy, 0xFFFF0000u);
    // Three values are replayed, and the fourth read returns to the first.
    for (uint64_t degrees : {48, 52, 56, 48}) {
        uint64_t value = 0;
        EXPECT_EQ(m_registers->read(RegisterKind::Sample, sample(3), 0, 0, value), 0u);
        EXPECT_EQ(value, degrees);
    }
    // Core 0's thermal readout replays 45, 40, 35 (bits 22-16) under the valid bit.
    for (uint64_t readout : {45, 40, 35, 45}) {
        // 45 << 16 is 0x2D0000, so the first read gives 0x802D0000. Processor 1 is used because
        // the readout belongs to the core and either thread moves it on.
        EXPECT_EQ(readMsr(*m_registers, 0x19C, 1, 0), 0x80000000 | readout << 16);
    }
}

// The demo aggregator's samples of the residency, memory-controller and value features: per
// second in crystal clocks (38.4 MHz) or DCLK cycles, field by field; replayed readings.
TEST_F(DemoRatesTest, DemoTelemetrySamplesHoldTheDocumentedValues) {
    const auto sample = [](uint16_t id) { return pwr::os::sampleKey(0x1a067102, 0, id); };
    // Measures over 0.1 s and scales by 10, because narrow fields wrap within a second. Core 3's
    // 24-bit field gains 3,456,000 in that time, below its range of 16,777,216, so at most one
    // wrap can occur, and masking the difference corrects it.
    const auto fieldRate = [&](uint16_t id, unsigned lsb, unsigned width) {
        uint64_t before = 0;
        uint64_t after = 0;
        EXPECT_EQ(m_registers->read(RegisterKind::Sample, sample(id), 0, 10 * kSecond, before), 0u);
        EXPECT_EQ(m_registers->read(RegisterKind::Sample, sample(id), 0, 10 * kSecond + kSecond / 10, after), 0u);
        // A shift by 64 would be undefined for a 64-bit value, so the full width gets its own
        // branch.
        const uint64_t mask = width >= 64 ? ~0ull : (1ull << width) - 1;
        return static_cast<double>((((after >> lsb) & mask) - ((before >> lsb) & mask)) & mask) * 10;
    };
    const double c1[] = {9'600'000, 3'840'000, 1'920'000, 1'920'000};
    // At 38.4 MHz these are shares of 0.50, 0.70, 0.85 and 0.90, equal to the C6 and C7 shares of
    // the core MSRs added together. The C1 rates above are likewise 0.25, 0.10, 0.05 and 0.05.
    const double c6[] = {19'200'000, 26'880'000, 32'640'000, 34'560'000};
    for (uint16_t core = 0; core < 4; ++core) {
        EXPECT_DOUBLE_EQ(fieldRate(8 + core, 0, 32), c1[core]) << "core " << core;
        EXPECT_DOUBLE_EQ(fieldRate(8 + core, 32, core == 3 ? 24 : 32), c6[core]) << "core " << core;
    }
    // Core 3's C6 field is 24 bits wide: it wraps every 0.49 s.
    uint64_t value = 0;
    ASSERT_EQ(m_registers->read(RegisterKind::Sample, sample(11), 0, kSecond, value), 0u);
    // 34,560,000 less two wraps of 16,777,216 leaves 1,005,568. Shifting without a mask also
    // checks that the bits above the field are 0.
    EXPECT_EQ(value >> 32, 34'560'000ull % (1ull << 24));
    EXPECT_DOUBLE_EQ(fieldRate(12, 0, 64), 1'600'000'000.0);
    EXPECT_DOUBLE_EQ(fieldRate(13, 0, 32), 640'000'000.0);
    EXPECT_DOUBLE_EQ(fieldRate(13, 32, 32), 160'000'000.0);
    // Each list holds two values, and the third read shows the return to the first. These samples
    // must not be read earlier in the test.
    const std::pair<uint16_t, std::vector<uint64_t>> replayed[] = {
        {19, {0x20108040, 0x60108040, 0x20108040}}, {20, {24, 32, 24}}, {21, {8192, 6144, 8192}}};
    for (const auto& [id, values] : replayed) {
        for (uint64_t expected : values) {
            ASSERT_EQ(m_registers->read(RegisterKind::Sample, sample(id), 0, 0, value), 0u);
            EXPECT_EQ(value, expected) << "sample " << id;
        }
    }
}

}  // namespace

namespace {

// Copies the bytes as they lie, so on a little-endian host the byte at the lowest offset becomes
// the low byte. Offset 0 thus gives the device id in the upper half and the vendor id in the lower
// one: 0x282A1AB2.
uint32_t pciDword(MachineRegisters& r, uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    uint8_t bytes[4] = {};
    EXPECT_TRUE(r.readPci(bus, device, function, offset, 4, bytes)) << std::hex << offset;
    uint32_t value = 0;
    std::memcpy(&value, bytes, 4);
    return value;
}

// Configuration dwords that are registers: a replayed list, a writable constant, and a dword
// another one chooses; one at 0x100 or above gives the function 4 KiB. A window maps memory
// onto configuration space.
TEST(MachineRegistersTest, PciRegistersAndConfigurationWindows) {
    const auto model = loadOrFail(smallModel(json::parse(R"({
      "pciWindows": [{"base": "0xC0000000", "firstBus": 0, "buses": 256}],
      "pciDevices": [{"bus": 0, "device": 17, "function": 0, "vendorId": "0x1ab2", "deviceId": "0x282a",
                      "description": "RAID",
                      "registers": {"0x328": {"sequence": [1, 2]},
                                    "0xFC0": {"value": 0, "writable": true},
                                    "0x100": {"selectedBy": {"offset": "0xFC0",
                                                             "values": {"0": "0x0A541AB2", "2": "0x0A551AB2"}}}}}]
    })")));
    ASSERT_NE(model, nullptr);
    MachineRegisters r(*model);
    EXPECT_EQ(pciDword(r, 0, 17, 0, 0), 0x282A1AB2u) << "the standard header stays";
    EXPECT_EQ(pciDword(r, 0, 17, 0, 0x328), 1u);
    EXPECT_EQ(pciDword(r, 0, 17, 0, 0x328), 2u);
    // The last dword of the 4 KiB. No register is listed there, yet it reads as 0 and does not
    // fail.
    EXPECT_EQ(pciDword(r, 0, 17, 0, 0xFFC), 0u) << "4 KiB of configuration space";
    EXPECT_EQ(pciDword(r, 0, 17, 0, 0x100), 0x0A541AB2u);
    uint64_t previous = 0;
    // The mask of 3 limits the write to the two lowest bits of the selector. The value 1 has no
    // entry in "values", so the chosen dword reads as all ones; 2 has one and brings up the other
    // answer. The choice is made anew at each read.
    ASSERT_TRUE(r.writePci(0, 17, 0, 0xFC0, 4, 1, 3, previous));
    EXPECT_EQ(pciDword(r, 0, 17, 0, 0x100), 0xFFFFFFFFu) << "a selector value without an answer";
    ASSERT_TRUE(r.writePci(0, 17, 0, 0xFC0, 4, 2, 3, previous));
    EXPECT_EQ(previous, 1u);
    EXPECT_EQ(pciDword(r, 0, 17, 0, 0x100), 0x0A551AB2u);
    EXPECT_FALSE(r.writePci(0, 17, 0, 0x328, 4, 0, ~0ull, previous)) << "not writable";
    EXPECT_FALSE(r.writePci(0, 17, 0, 0x100, 4, 0, ~0ull, previous)) << "a chosen dword";

    uint32_t bus = 0, device = 0, function = 0, offset = 0;
    // An address in the window is the base plus bus << 20, device << 15, function << 12 and the
    // offset. 17 << 15 with 0x328 therefore names device 17, function 0, register 0x328.
    ASSERT_TRUE(r.pciWindowTarget(0xC0000000 + (17u << 15) + 0x328, bus, device, function, offset));
    EXPECT_EQ(std::vector<uint32_t>({bus, device, function, offset}), std::vector<uint32_t>({0, 17, 0, 0x328}));
    ASSERT_TRUE(r.pciWindowTarget(0xC0000000 + (2u << 20 | 4u << 12) + 8, bus, device, function, offset));
    EXPECT_EQ(std::vector<uint32_t>({bus, device, function, offset}), std::vector<uint32_t>({2, 0, 4, 8}));
    // 256 buses of 1 MiB take up 0x10000000 bytes, so this is the first address past the window.
    EXPECT_FALSE(r.pciWindowTarget(0xD0000000, bus, device, function, offset));
    // The window only decodes addresses: it gave a target for 2:0.4 above, though the model has no
    // such function.
    EXPECT_FALSE(r.hasPci(2, 0, 4));
}

TEST(MachineRegistersTest, BadPciRegistersAndWindowsAreRefused) {
    // In order: buses 200 to 299 run past the last bus number, 255; a base that is not aligned; a
    // register offset that is not a multiple of 4; and a dword that names itself as its selector.
    const char* cases[] = {
        R"({"pciWindows": [{"base": "0xC0000000", "firstBus": 200, "buses": 100}]})",
        R"({"pciWindows": [{"base": "0xC0000100", "firstBus": 0, "buses": 1}]})",
        R"({"pciDevices": [{"bus": 0, "device": 1, "function": 0, "vendorId": 1, "deviceId": 2, "description": "x",
                            "registers": {"0x42": {"value": 1}}}]})",
        R"({"pciDevices": [{"bus": 0, "device": 1, "function": 0, "vendorId": 1, "deviceId": 2, "description": "x",
                            "registers": {"0x40": {"selectedBy": {"offset": "0x40", "values": {}}}}}]})",
    };
    for (const char* c : cases) {
        std::string error;
        EXPECT_EQ(load(smallModel(json::parse(c)), error), nullptr) << c;
        // Only the presence of a message is required here, not what it points to.
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
