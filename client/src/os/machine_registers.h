// The registers of the simulated machine while a driver uses them: each instance of each
// register of the model (model_registers.h) with its current state. Reads give a
// register's value at a performance-counter time, so that every register read for one
// sample agrees with the clock reading that stamps it; writes set an instance's value
// (a counter goes on from it) and may open or close the gates of counters.
//
// Not thread-safe: the owner serialises reads and writes.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "os/machine_model.h"
#include "os/model_registers.h"

namespace pwr::os {

class MachineRegisters {
  public:
    // The state of every register at the machine's boot, performance-counter time
    // `bootCounter`: counters read their start values then and count from it.
    explicit MachineRegisters(const MachineModel& model, uint64_t bootCounter = 0);

    static constexpr uint32_t kNoSuchRegister = 2;
    static constexpr uint32_t kAccessDenied = 5;

    // The register's value for the instance that holds `processor`, at performance-counter
    // time `counterTime` (ticks of queryPerformanceCounter). A sequence moves on by one.
    // 0, kAccessDenied for a denied register, kNoSuchRegister for one the model lacks.
    uint32_t read(RegisterKind kind, uint64_t key, uint32_t processor, uint64_t counterTime, uint64_t& value);

    // A register looked up once, for callers that read it again and again (a mapped
    // register): null when the model lacks it; valid as long as this object. read() with a
    // handle answers as read() with the kind and key it was resolved from.
    using RegisterHandle = const void*;
    RegisterHandle resolve(RegisterKind kind, uint64_t key);
    uint32_t read(RegisterHandle reg, uint32_t processor, uint64_t counterTime, uint64_t& value);

    // Sets the bits of `mask` to those of `value` in the instance that holds `processor`;
    // `previous` receives the value before. 0, kAccessDenied for a register that is denied
    // or not writable, kNoSuchRegister for one the model lacks.
    uint32_t write(RegisterKind kind, uint64_t key, uint32_t processor, uint64_t counterTime, uint64_t value,
                   uint64_t mask, uint64_t& previous);

    // Bytes of the configuration space of a PCI function at performance-counter time
    // `counterTime` (a dword that is a register gives its generator's value, a sequence moving
    // on); false when the machine has no such function or the bytes lie outside its
    // configuration space.
    bool readPci(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t size,
                 uint8_t* out, uint64_t counterTime = 0);
    // Changes the bits of `mask` in `size` bytes (at most 8) of a configuration space; false
    // also when they reach a register dword that is not writable.
    bool writePci(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t size,
                  uint64_t value, uint64_t mask, uint64_t& previous, uint64_t counterTime = 0);
    // The function and offset of configuration space that an MMIO address of a window of the
    // model reaches; false outside every window.
    bool pciWindowTarget(uint64_t address, uint32_t& bus, uint32_t& device, uint32_t& function,
                         uint32_t& offset) const;
    // Reads `size` bytes at an MMIO address of a window of the model: configuration space seen
    // through memory, all ones for a function the machine lacks. False (nothing read) outside
    // every window.
    bool readPciWindow(uint64_t address, uint32_t size, uint8_t* out, uint64_t counterTime = 0);
    // Whether the machine has that PCI function.
    bool hasPci(uint32_t bus, uint32_t device, uint32_t function) const;

    uint32_t processorCount() const { return m_instances.processorCount(); }

  private:
    struct InstanceState {
        const ModelGenerator* generator = nullptr;
        bool fixed = false;  // a constant or a written value: `base` holds it
        uint64_t base = 0;   // counter: its value at `since`
        uint64_t since = 0;  // counter: the performance-counter time of `base`; steps: the boot
        uint64_t boot = 0;   // counter: the performance-counter time of the boot (its rate steps start there)
        bool running = true;
        // counter: the performance-counter time it reads 0 at and counts on from; 0: none
        uint64_t resetAt = 0;
        uint32_t next = 0;  // sequence: the index of the next value
        std::vector<InstanceState> fields;  // a register of fields: the state of each field
    };
    struct RegisterState {
        const ModelRegister* model = nullptr;
        std::vector<InstanceState> instances;
    };
    struct PciRegisterState {
        const ModelPciRegister* model = nullptr;
        InstanceState state;
    };
    struct PciFunction {
        uint32_t bus, device, function;
        std::vector<uint8_t> configSpace;
        std::map<uint32_t, PciRegisterState> registers;  // by dword offset
    };

    RegisterState* find(RegisterKind kind, uint64_t key);
    InstanceState& instanceFor(RegisterState& reg, uint32_t processor);
    static void initState(InstanceState& state, const ModelGenerator& generator, uint64_t bootCounter);
    static unsigned __int128 countedTo(const ModelCounter& counter, uint64_t ticks);
    static uint64_t valueAt(const InstanceState& state, uint64_t counterTime);
    // The value of a steps generator's step at that time.
    static uint64_t stepAt(const InstanceState& state, uint64_t counterTime);
    // The value now, without moving a sequence on (peek) or moving it on (take).
    static uint64_t peek(const InstanceState& state, uint64_t counterTime);
    static uint64_t take(InstanceState& state, uint64_t counterTime);
    static void setValue(InstanceState& state, uint64_t value, uint64_t counterTime);
    static void setRunning(InstanceState& state, bool open, uint64_t counterTime);
    bool gateOpen(const RegisterState& reg, uint32_t thread, uint64_t counterTime);
    void updateGates(uint64_t counterTime);
    PciFunction* findPci(uint32_t bus, uint32_t device, uint32_t function);
    // The aligned dword at `offset` of the function.
    uint32_t pciDword(PciFunction& f, uint32_t offset, uint64_t counterTime);

    RegisterInstances m_instances;
    std::map<uint64_t, RegisterState> m_registers[kRegisterKindCount];
    std::vector<uint64_t> m_gatedMsrs;  // MSRs whose counters have gates
    std::vector<PciFunction> m_pci;
    std::vector<ModelPciWindow> m_pciWindows;
};

}  // namespace pwr::os
