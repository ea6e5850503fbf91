// The registers of the simulated machine as its model file describes them: model-specific
// registers, memory-mapped words, IPC, configuration-bus and mailbox answers, telemetry
// items and the samples of the telemetry aggregators. Each register has a scope (how many
// instances of it the machine has), a generator per instance (a constant, a counter that
// advances with the performance counter, or a list of values replayed one per read), and
// whether it may be written or is denied. The values a register takes while a driver
// reads and writes it live in MachineRegisters (machine_registers.h); this is only the
// description, read and checked with the rest of the model.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pwr::os {

struct ModelProcessor;

// One instance per processor, core, module, package or machine. A processor reads the
// instance that holds it.
enum class RegisterScope : uint8_t { Thread = 0, Core = 1, Module = 2, Package = 3, Soc = 4 };
inline constexpr uint32_t kRegisterScopeCount = 5;

// Which instance of each scope holds each processor, and how many instances there are.
// Cores, modules and packages are numbered in the order of their first processor; a
// machine without a module level has one module per core.
class RegisterInstances {
  public:
    RegisterInstances() = default;
    explicit RegisterInstances(const std::vector<ModelProcessor>& processors);
    uint32_t instanceOf(RegisterScope scope, uint32_t processor) const {
        return m_of[static_cast<uint32_t>(scope)][processor];
    }
    uint32_t count(RegisterScope scope) const { return m_count[static_cast<uint32_t>(scope)]; }
    uint32_t processorCount() const { return static_cast<uint32_t>(m_of[0].size()); }

  private:
    std::vector<uint32_t> m_of[kRegisterScopeCount];
    uint32_t m_count[kRegisterScopeCount] = {};
};

// A counter worth (start + floor(ratePerSecond x t)) mod 2^width at performance-counter
// time t seconds. Counters of one budget must not add up to more than the TSC frequency
// in any instance. With `resets`, the counter reads 0 at `resetAtMs` after the machine's boot
// and counts on from there. With `rateSteps`, the counter advances at each step's rate for the
// step's time in turn from the boot, and at `ratePerSecond` after the last step.
struct ModelRateStep {
    uint64_t ratePerSecond = 0;
    uint64_t ms = 0;
};

struct ModelCounter {
    uint64_t ratePerSecond = 0;
    std::vector<ModelRateStep> rateSteps;
    uint64_t start = 0;
    uint8_t width = 64;
    bool resets = false;
    uint64_t resetAtMs = 0;
    std::string budget;  // empty: in no budget
};

struct ModelField;

// One value of a `steps` generator and how long it is held, in milliseconds (at least 1).
struct ModelStep {
    uint64_t value = 0;
    uint64_t ms = 0;
};

// The value of a register (or of one of its bit fields). A register of fields is worth the
// values of its fields, each moved to its bits; the reader cuts each field's generator to
// the field's width (a counter's width, constants and replayed values), so that no field
// reaches into another.
struct ModelGenerator {
    enum class Kind : uint8_t { Value, Counter, Sequence, Fields, Steps };
    Kind kind = Kind::Value;
    uint64_t value = 0;
    ModelCounter counter;
    std::vector<uint64_t> sequence;  // replayed one per read, from the start again after the last
    std::vector<ModelField> fields;  // in the order given; none overlaps another
    // Each value held for its time in turn from the machine's boot, from the first again
    // after the last; `stepEndsMs` holds the end of each step, counted from the first's start.
    std::vector<ModelStep> steps;
    std::vector<uint64_t> stepEndsMs;
};

// The bits lsb to msb of a register, with their own generator (not itself of fields).
struct ModelField {
    uint8_t lsb = 0;
    uint8_t msb = 0;
    ModelGenerator generator;
};

// The counter advances only while every bit of `bits` is set in MSR `msr` of its thread.
struct ModelGate {
    uint64_t msr = 0;
    uint64_t bits = 0;
};

struct ModelRegister {
    RegisterScope scope = RegisterScope::Soc;
    ModelGenerator generator;                        // every instance not overridden
    std::map<uint32_t, ModelGenerator> perInstance;  // instance index -> its own generator
    bool writable = false;
    bool denied = false;  // every access fails with 5
    std::vector<ModelGate> gate;

    const ModelGenerator& generatorOf(uint32_t instance) const {
        auto it = perInstance.find(instance);
        return it == perInstance.end() ? generator : it->second;
    }
};

// A configuration dword of a PCI function that behaves as a register (generator, writable),
// or whose value another dword of the function chooses: `selectedBy` names that dword's
// offset, and `selectedValues` the value read for each of its values (all ones for others).
struct ModelPciRegister {
    ModelRegister reg;
    bool selected = false;
    uint32_t selectorOffset = 0;
    std::map<uint64_t, uint32_t> selectedValues;
};

// A window of memory-mapped configuration space: base + ((bus - firstBus) << 20 | device << 15
// | function << 12) + offset is that function's configuration dword.
struct ModelPciWindow {
    uint64_t base = 0;
    uint32_t firstBus = 0;
    uint32_t buses = 0;
};

// The kinds of registers a driver reaches, each a map from its key to its register.
enum class RegisterKind : uint8_t {
    Msr = 0,         // key: address
    Mmio = 1,        // key: physical address
    Ipc = 2,         // key: command << 16 | sub-command
    ConfigDb = 3,    // key: address word
    Mailbox = 4,     // key: command
    PchMailbox = 5,  // key: mailbox address
    Telem = 6,       // key: unit << 16 | telemetry id (unit 0 PUNIT, 1 PMC)
    Sample = 7,      // key: GUID << 32 | endpoint id << 16 | sample id
};
inline constexpr uint32_t kRegisterKindCount = 8;

inline uint64_t telemKey(uint8_t unit, uint16_t id) {
    return static_cast<uint64_t>(unit) << 16 | id;
}
inline uint64_t sampleKey(uint32_t guid, uint16_t endpointId, uint16_t sampleId) {
    return static_cast<uint64_t>(guid) << 32 | static_cast<uint64_t>(endpointId) << 16 | sampleId;
}
inline uint64_t ipcKey(uint16_t command, uint16_t subCommand) {
    return static_cast<uint64_t>(command) << 16 | subCommand;
}

struct ModelRegisters {
    std::map<uint64_t, ModelRegister> kinds[kRegisterKindCount];

    const ModelRegister* find(RegisterKind kind, uint64_t key) const {
        const auto& map = kinds[static_cast<uint32_t>(kind)];
        auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    }
    std::map<uint64_t, ModelRegister>& of(RegisterKind kind) { return kinds[static_cast<uint32_t>(kind)]; }
    const std::map<uint64_t, ModelRegister>& of(RegisterKind kind) const {
        return kinds[static_cast<uint32_t>(kind)];
    }
};

}  // namespace pwr::os
