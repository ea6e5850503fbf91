/*
 * Keeps the live register state of a simulated machine: values are computed from the model's
 * generators and a caller-supplied counter time when a register is read, so nothing runs between
 * calls. The constructor builds one state per register instance and pointers lead back into the
 * model, which must outlive this object. Register reads go through resolve and take, which may
 * advance a sequence; writes go through peek and setValue, and an MSR write then re-evaluates the
 * gates that stop or start counters. PCI configuration space is served beside this, from plain
 * bytes overlaid with registers built on the same generators.
 */
#include "os/machine_registers.h"

#include <algorithm>
#include <cstring>

#include "os/clock.h"

namespace pwr::os {

namespace {

uint64_t widthMask(uint8_t width) {
    // A shift by 64 would be undefined, so full width is handled apart. Width 8 gives 0xFF.
    return width >= 64 ? UINT64_MAX : (uint64_t{1} << width) - 1;
}

}  // namespace

MachineRegisters::MachineRegisters(const MachineModel& model, uint64_t bootCounter)
    : m_instances(model.registerInstances()) {
    for (uint32_t k = 0; k < kRegisterKindCount; ++k) {
        for (const auto& [key, reg] : model.registers().kinds[k]) {
            RegisterState& state = m_registers[k][key];
            state.model = &reg;
            // One state per instance of the register's scope, so processors that share an instance
            // also share its value, writes and sequence position.
            state.instances.resize(m_instances.count(reg.scope));
            for (uint32_t i = 0; i < state.instances.size(); ++i) {
                initState(state.instances[i], reg.generatorOf(i), bootCounter);
            }
            if (!reg.gate.empty()) {
                // Remembered so that an MSR write revisits just the gated registers instead of the
                // whole map.
                m_gatedMsrs.push_back(key);
            }
        }
    }
    // Gates closed from the boot keep their counters at the start value.
    for (uint64_t address : m_gatedMsrs) {
        RegisterState& reg = m_registers[static_cast<uint32_t>(RegisterKind::Msr)][address];
        for (uint32_t thread = 0; thread < reg.instances.size(); ++thread) {
            InstanceState& state = reg.instances[thread];
            // This needs a second pass: a gate reads its control registers, which may come later
            // in the map than the register they gate.
            const bool open = gateOpen(reg, thread, bootCounter);
            state.running = open;
            for (InstanceState& field : state.fields) {
                field.running = open;
            }
        }
    }
    for (const auto& device : model.pciDevices()) {
        PciFunction& f = m_pci.emplace_back(PciFunction{device.bus, device.device, device.function,
                                                        device.configSpace, {}});
        for (const auto& [offset, reg] : device.registers) {
            PciRegisterState& state = f.registers[offset];
            state.model = &reg;
            // A selected register has no generator state of its own; its value is looked up
            // through its selector. Code that reaches its state must therefore check `selected`
            // first, as pciDword and writePci do.
            if (!reg.selected) {
                initState(state.state, reg.reg.generator, bootCounter);
            }
        }
    }
    m_pciWindows = model.pciWindows();
}

// Sets the starting point of one instance from its generator and recurses for a register split
// into fields, so each field counts, steps or sequences on its own. The generator is kept by
// address, not copied.
void MachineRegisters::initState(InstanceState& state, const ModelGenerator& generator, uint64_t bootCounter) {
    state.generator = &generator;
    if (generator.kind == ModelGenerator::Kind::Value) {
        state.fixed = true;
        state.base = generator.value;
    } else if (generator.kind == ModelGenerator::Kind::Counter) {
        state.base = generator.counter.start;
        state.since = bootCounter;
        // `since` moves with each write or gate change, while `boot` stays, because rate steps are
        // scheduled from the boot.
        state.boot = bootCounter;
        if (generator.counter.resets) {
            // Milliseconds become performance-counter ticks here. A resetAt of 0 is what valueAt
            // takes as no reset.
            state.resetAt = bootCounter + generator.counter.resetAtMs * (kPerformanceFrequency / 1000);
        }
    } else if (generator.kind == ModelGenerator::Kind::Steps) {
        state.since = bootCounter;
    } else if (generator.kind == ModelGenerator::Kind::Fields) {
        state.fields.resize(generator.fields.size());
        for (std::size_t f = 0; f < generator.fields.size(); ++f) {
            initState(state.fields[f], generator.fields[f].generator, bootCounter);
        }
    }
}

// Looks up without inserting, so an unknown key stays unknown and yields null.
MachineRegisters::RegisterState* MachineRegisters::find(RegisterKind kind, uint64_t key) {
    auto& map = m_registers[static_cast<uint32_t>(kind)];
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

MachineRegisters::InstanceState& MachineRegisters::instanceFor(RegisterState& reg, uint32_t processor) {
    // A processor number outside the model is answered as processor 0.
    const uint32_t cpu = processor < m_instances.processorCount() ? processor : 0;
    return reg.instances[m_instances.instanceOf(reg.model->scope, cpu)];
}

// The counter's advance from the boot to `ticks` after it, times the performance-counter
// frequency: each rate step's rate for its time, then the counter's own rate.
unsigned __int128 MachineRegisters::countedTo(const ModelCounter& counter, uint64_t ticks) {
    // The result stays multiplied by the frequency so that callers subtract two totals before
    // dividing and lose no fraction twice. With one step of 1000 per second for 10 ms and an own
    // rate of 500 per second, 30 ms stands for 10 + 10 = 20 counts.
    constexpr uint64_t kTicksPerMs = kPerformanceFrequency / 1000;
    unsigned __int128 counted = 0;
    uint64_t left = ticks;
    for (const ModelRateStep& step : counter.rateSteps) {
        const uint64_t span = std::min(left, step.ms * kTicksPerMs);
        counted += static_cast<unsigned __int128>(step.ratePerSecond) * span;
        left -= span;
        if (left == 0) {
            return counted;
        }
    }
    return counted + static_cast<unsigned __int128>(counter.ratePerSecond) * left;
}

// Computes a counter from its last fixed point: base plus the advance since then, cut to the
// counter's width. It changes nothing, so it can be called for any later time. A 32-bit counter at
// 0xFFFFFFFF that advances by 2 reads 1.
uint64_t MachineRegisters::valueAt(const InstanceState& state, uint64_t counterTime) {
    if (state.fixed) {
        return state.base;
    }
    const ModelCounter& counter = state.generator->counter;
    uint64_t value = state.base;
    uint64_t since = state.since;
    // A reset after the last change of value or gate: the counter counts on from 0 then (the
    // gate has stayed as it is since that change).
    if (state.resetAt != 0 && state.since < state.resetAt && counterTime >= state.resetAt) {
        // This applies to a stopped counter too, which then reads 0. Once a write or gate change
        // has moved `since` past the reset, the reset is not applied again.
        value = 0;
        since = state.resetAt;
    }
    if (state.running && counterTime > since && !counter.rateSteps.empty()) {
        // Taking the difference of two totals from the boot keeps the rate schedule in place after
        // a write. With 1000 per second for the first 10 ms and 500 afterwards, a counter written
        // at 5 ms has advanced by 20 - 5 = 15 at 30 ms. The subtractions are unsigned, so neither
        // time may lie before the boot.
        const unsigned __int128 advance =
            (countedTo(counter, counterTime - state.boot) - countedTo(counter, since - state.boot)) /
            kPerformanceFrequency;
        value += static_cast<uint64_t>(advance);
    } else if (state.running && counterTime > since) {
        const uint64_t elapsed = counterTime - since;
        uint64_t product = 0;
        if (!__builtin_mul_overflow(counter.ratePerSecond, elapsed, &product)) {
            value += product / kPerformanceFrequency;  // exact without 128 bits
        } else {
            // The product of rate and ticks passed 64 bits, so it is formed again in 128 bits
            // before dividing.
            const auto advance =
                static_cast<unsigned __int128>(counter.ratePerSecond) * elapsed / kPerformanceFrequency;
            value += static_cast<uint64_t>(advance);
        }
    }
    return value & widthMask(counter.width);
}

// Finds the step in force at a time, repeating the list after its last end. The ends are
// cumulative and ascending, and the last must be above 0 because it is the divisor. With ends 10
// and 30, 35 ms falls 5 ms into the second cycle and gives the first step.
uint64_t MachineRegisters::stepAt(const InstanceState& state, uint64_t counterTime) {
    constexpr uint64_t kTicksPerMs = kPerformanceFrequency / 1000;
    const ModelGenerator& generator = *state.generator;
    const uint64_t elapsed = counterTime > state.since ? counterTime - state.since : 0;
    // Every processor reading at one instant finds the same step, whatever was read before.
    const uint64_t cycle = generator.stepEndsMs.back() * kTicksPerMs;
    const uint64_t intoCycleMs = elapsed % cycle / kTicksPerMs;
    // upper_bound makes an end exclusive: exactly 10 ms with ends 10 and 30 is already the second
    // step. The remainder is below the last end, so the search cannot run off the list.
    const auto step = std::upper_bound(generator.stepEndsMs.begin(), generator.stepEndsMs.end(), intoCycleMs);
    return generator.steps[static_cast<std::size_t>(step - generator.stepEndsMs.begin())].value;
}

// Returns what a read would give without moving a sequence on. Writes, gates and selectors use it
// so that their own look at a register stays invisible to later reads.
uint64_t MachineRegisters::peek(const InstanceState& state, uint64_t counterTime) {
    if (!state.fields.empty()) {
        uint64_t value = 0;
        for (std::size_t f = 0; f < state.fields.size(); ++f) {
            // Field values are shifted and combined without masking, so each generator has to
            // yield values that fit its field.
            value |= peek(state.fields[f], counterTime) << state.generator->fields[f].lsb;
        }
        return value;
    }
    if (!state.fixed && state.generator->kind == ModelGenerator::Kind::Sequence) {
        const auto& values = state.generator->sequence;
        return values[state.next % values.size()];
    }
    if (!state.fixed && state.generator->kind == ModelGenerator::Kind::Steps) {
        return stepAt(state, counterTime);
    }
    return valueAt(state, counterTime);
}

// A read as software sees it: the peek value, after which a sequence moves to its next entry and
// wraps at the end. A sequence of 5 and 7 reads 5, 7, 5. Fields are taken one by one, so each
// advances its own sequence.
uint64_t MachineRegisters::take(InstanceState& state, uint64_t counterTime) {
    if (!state.fields.empty()) {
        uint64_t value = 0;
        for (std::size_t f = 0; f < state.fields.size(); ++f) {
            value |= take(state.fields[f], counterTime) << state.generator->fields[f].lsb;
        }
        return value;
    }
    const uint64_t value = peek(state, counterTime);
    if (!state.fixed && state.generator->kind == ModelGenerator::Kind::Sequence) {
        state.next = static_cast<uint32_t>((state.next + 1) % state.generator->sequence.size());
    }
    return value;
}

void MachineRegisters::setValue(InstanceState& state, uint64_t value, uint64_t counterTime) {
    if (!state.fields.empty()) {
        // Each field takes its own bits of the value.
        for (std::size_t f = 0; f < state.fields.size(); ++f) {
            const ModelField& field = state.generator->fields[f];
            // For a field with lsb 8 and msb 15, the value 0x1234 is shifted and masked to 0x12.
            setValue(state.fields[f], (value >> field.lsb) & widthMask(field.msb - field.lsb + 1), counterTime);
        }
        return;
    }
    if (state.generator->kind == ModelGenerator::Kind::Counter) {
        // A counter goes on counting from the written value, provided its gate is open.
        state.base = value & widthMask(state.generator->counter.width);
        state.since = counterTime;
    } else {
        // For the other kinds the written value replaces the generator: steps and sequences are
        // not consulted again.
        state.fixed = true;
        state.base = value;
    }
}

uint32_t MachineRegisters::read(RegisterKind kind, uint64_t key, uint32_t processor, uint64_t counterTime,
                                uint64_t& value) {
    return read(resolve(kind, key), processor, counterTime, value);
}

// Lets a caller look a register up once and read it many times. An unknown register gives a null
// handle, which read turns into kNoSuchRegister.
MachineRegisters::RegisterHandle MachineRegisters::resolve(RegisterKind kind, uint64_t key) {
    return find(kind, key);
}

uint32_t MachineRegisters::read(RegisterHandle handle, uint32_t processor, uint64_t counterTime, uint64_t& value) {
    // The handle is one of this object's registers (resolve), which the maps keep in place.
    auto* reg = const_cast<RegisterState*>(static_cast<const RegisterState*>(handle));
    if (reg == nullptr) {
        return kNoSuchRegister;
    }
    if (reg->model->denied) {
        // On either error `value` is left untouched.
        return kAccessDenied;
    }
    value = take(instanceFor(*reg, processor), counterTime);
    return 0;
}

// Changes just the bits set in `mask` and hands back the value before the write. With 0xA0 in the
// register, value 0xFF and mask 0x0F store 0xAF. On an error `previous` is not set.
uint32_t MachineRegisters::write(RegisterKind kind, uint64_t key, uint32_t processor, uint64_t counterTime,
                                 uint64_t value, uint64_t mask, uint64_t& previous) {
    RegisterState* reg = find(kind, key);
    if (reg == nullptr) {
        return kNoSuchRegister;
    }
    if (reg->model->denied || !reg->model->writable) {
        return kAccessDenied;
    }
    InstanceState& state = instanceFor(*reg, processor);
    previous = peek(state, counterTime);
    setValue(state, (previous & ~mask) | (value & mask), counterTime);
    if (kind == RegisterKind::Msr && !m_gatedMsrs.empty()) {
        // Has to follow setValue, since the gates are judged by the new contents. Gates look at
        // MSRs alone, so other kinds need no update.
        updateGates(counterTime);
    }
    return 0;
}

// Open only when every listed control MSR has all of its gate bits set; bits 0x3 against a value
// of 0x1 is closed. A control that is missing, or has no instance with this thread's index, closes
// the gate, and an empty list counts as open.
bool MachineRegisters::gateOpen(const RegisterState& reg, uint32_t thread, uint64_t counterTime) {
    for (const ModelGate& gate : reg.model->gate) {
        RegisterState* control = find(RegisterKind::Msr, gate.msr);
        if (control == nullptr || thread >= control->instances.size()) {
            return false;
        }
        const uint64_t value = peek(control->instances[thread], counterTime);
        if ((value & gate.bits) != gate.bits) {
            return false;
        }
    }
    return true;
}

void MachineRegisters::updateGates(uint64_t counterTime) {
    for (uint64_t address : m_gatedMsrs) {
        RegisterState& reg = m_registers[static_cast<uint32_t>(RegisterKind::Msr)][address];
        for (uint32_t thread = 0; thread < reg.instances.size(); ++thread) {
            setRunning(reg.instances[thread], gateOpen(reg, thread, counterTime), counterTime);
        }
    }
}

void MachineRegisters::setRunning(InstanceState& state, bool open, uint64_t counterTime) {
    for (InstanceState& field : state.fields) {
        setRunning(field, open, counterTime);
    }
    if (open != state.running && !state.fixed && state.generator->kind == ModelGenerator::Kind::Counter) {
        // The value must be settled while `running` still holds the old state. On closing, this
        // banks the counts up to now; on opening, it keeps the frozen value and the new `since`
        // leaves out the time spent closed.
        state.base = valueAt(state, counterTime);
        state.since = counterTime;
    }
    state.running = open;
}

MachineRegisters::PciFunction* MachineRegisters::findPci(uint32_t bus, uint32_t device, uint32_t function) {
    for (auto& f : m_pci) {
        if (f.bus == bus && f.device == device && f.function == function) {
            return &f;
        }
    }
    return nullptr;
}

// Reads one aligned dword, either from the raw bytes or from the register at that offset. The
// caller has checked the range.
uint32_t MachineRegisters::pciDword(PciFunction& f, uint32_t offset, uint64_t counterTime) {
    const auto reg = f.registers.find(offset);
    if (reg == f.registers.end()) {
        uint32_t value = 0;
        std::memcpy(&value, f.configSpace.data() + offset, 4);
        return value;
    }
    const ModelPciRegister& model = *reg->second.model;
    if (!model.selected) {
        return static_cast<uint32_t>(take(reg->second.state, counterTime));
    }
    // The selector is read without moving a sequence of its own on.
    const auto selector = f.registers.find(model.selectorOffset);
    // The selector's current value picks the entry: after 4 is written to it, the register answers
    // with the value listed for 4. A selector without a register entry is taken from the raw
    // bytes, and a value not listed reads as all ones.
    uint32_t chosen = 0;
    if (selector != f.registers.end() && !selector->second.model->selected) {
        chosen = static_cast<uint32_t>(peek(selector->second.state, counterTime));
    } else if (selector == f.registers.end()) {
        std::memcpy(&chosen, f.configSpace.data() + model.selectorOffset, 4);
    }
    const auto value = model.selectedValues.find(chosen);
    return value != model.selectedValues.end() ? value->second : 0xFFFFFFFFu;
}

bool MachineRegisters::hasPci(uint32_t bus, uint32_t device, uint32_t function) const {
    for (const auto& f : m_pci) {
        if (f.bus == bus && f.device == device && f.function == function) {
            return true;
        }
    }
    return false;
}

// False means that no window covers the address. Inside a window the read succeeds regardless,
// with all ones where no function or no configuration byte answers, as on PCI hardware.
bool MachineRegisters::readPciWindow(uint64_t address, uint32_t size, uint8_t* out, uint64_t counterTime) {
    uint32_t bus = 0, device = 0, function = 0, offset = 0;
    if (!pciWindowTarget(address, bus, device, function, offset)) {
        return false;
    }
    if (!readPci(bus, device, function, offset, size, out, counterTime)) {
        std::memset(out, 0xFF, size);
    }
    return true;
}

bool MachineRegisters::pciWindowTarget(uint64_t address, uint32_t& bus, uint32_t& device, uint32_t& function,
                                       uint32_t& offset) const {
    for (const ModelPciWindow& window : m_pciWindows) {
        // Testing against the base first keeps the unsigned subtraction from wrapping. Each bus
        // takes 1 MiB of the window.
        if (address < window.base || address - window.base >= uint64_t{window.buses} << 20) {
            continue;
        }
        const uint64_t at = address - window.base;
        // The offset splits into bus from bit 20, device in bits 19-15, function in bits 14-12 and
        // register in bits 11-0. With firstBus 0, 0x1FB004 is bus 1, device 31, function 3, offset
        // 4.
        bus = window.firstBus + static_cast<uint32_t>(at >> 20);
        device = static_cast<uint32_t>(at >> 15) & 0x1F;
        function = static_cast<uint32_t>(at >> 12) & 0x7;
        offset = static_cast<uint32_t>(at & 0xFFF);
        return true;
    }
    return false;
}

bool MachineRegisters::readPci(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                               uint32_t size, uint8_t* out, uint64_t counterTime) {
    PciFunction* f = findPci(bus, device, function);
    // Comparing the size with the room left avoids an overflow of offset + size.
    if (f == nullptr || offset > f->configSpace.size() || size > f->configSpace.size() - offset) {
        return false;
    }
    if (f->registers.empty()) {
        std::memcpy(out, f->configSpace.data() + offset, size);
        return true;
    }
    // Dword by dword, so that a register answers for its four bytes.
    for (uint32_t at = offset; at < offset + size;) {
        const uint32_t aligned = at & ~3u;
        // Each dword is fetched once however many of its bytes are wanted, so a sequence moves one
        // entry per read. Offset 2 with size 4 takes bytes 2-3 from dword 0 and bytes 4-5 from
        // dword 4.
        const uint32_t dword = pciDword(*f, aligned, counterTime);
        const uint32_t end = std::min(aligned + 4, offset + size);
        for (; at < end; ++at) {
            out[at - offset] = static_cast<uint8_t>(dword >> (8 * (at - aligned)));
        }
    }
    return true;
}

bool MachineRegisters::writePci(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                uint32_t size, uint64_t value, uint64_t mask, uint64_t& previous,
                                uint64_t counterTime) {
    PciFunction* f = findPci(bus, device, function);
    // The value travels in 64 bits, hence the limit of 8 bytes.
    if (f == nullptr || size > 8 || offset > f->configSpace.size() || size > f->configSpace.size() - offset) {
        return false;
    }
    previous = 0;
    // Every dword touched is checked before anything changes, so a refused write leaves no part of
    // itself behind.
    for (uint32_t aligned = offset & ~3u; aligned < offset + size; aligned += 4) {
        const auto reg = f->registers.find(aligned);
        if (reg != f->registers.end() && (reg->second.model->selected || !reg->second.model->reg.writable)) {
            return false;
        }
    }
    uint8_t old[8] = {};
    readPci(bus, device, function, offset, size, old, counterTime);
    std::memcpy(&previous, old, size);
    const uint64_t updated = (previous & ~mask) | (value & mask);
    for (uint32_t at = offset; at < offset + size; ++at) {
        // The lowest byte of the value goes to the lowest offset.
        const uint8_t byte = static_cast<uint8_t>(updated >> (8 * (at - offset)));
        const auto reg = f->registers.find(at & ~3u);
        if (reg == f->registers.end()) {
            f->configSpace[at] = byte;
            continue;
        }
        InstanceState& state = reg->second.state;
        const uint32_t shift = 8 * (at & 3u);
        const uint64_t current = peek(state, counterTime);
        // A single byte is merged into the register's dword, so a partial write keeps the
        // neighbouring bytes. Byte 0x12 at offset 0x41 replaces bits 15-8 of the register at 0x40.
        setValue(state, (current & ~(uint64_t{0xFF} << shift)) | (uint64_t{byte} << shift), counterTime);
    }
    return true;
}

}  // namespace pwr::os
