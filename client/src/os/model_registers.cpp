// Reading the register sections of a machine model (format in sim/README.md).
#include "os/model_registers.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "os/machine_model.h"
#include "os/model_reader.h"

namespace pwr::os {

// Fills m_of and m_count scope by scope. Four threads whose cores come as 0, 1, 0, 1 in one
// package give m_of {0, 1, 0, 1} and a count of 2 for cores, and {0, 0, 0, 0} and 1 for the
// package. Reordering the processors therefore renumbers the instances that "perInstance" entries
// refer to. With no processors every count stays 0, the machine scope included.
RegisterInstances::RegisterInstances(const std::vector<ModelProcessor>& processors) {
    // Instances keyed by what makes them distinct, numbered in order of first processor.
    std::map<std::vector<int64_t>, uint32_t> seen[kRegisterScopeCount];
    // Every scope gets one entry per processor, in processor order; instanceOf indexes m_of by
    // processor without a bounds check, so none may be left out.
    for (uint32_t i = 0; i < processors.size(); ++i) {
        const ModelProcessor& cpu = processors[i];
        const int64_t module = cpu.module >= 0 ? cpu.module : -1 - static_cast<int64_t>(cpu.core);
        // The lists must stand in the order of the RegisterScope values, because the index here is
        // the one that instanceOf and count use. Keys start with the package, so core 0 of package
        // 0 and core 0 of package 1 stay apart. The constant key puts every processor into one
        // machine instance.
        const std::vector<int64_t> keys[kRegisterScopeCount] = {
            {static_cast<int64_t>(i)},
            {cpu.package, cpu.die, cpu.module, cpu.core},
            {cpu.package, cpu.die, module},
            {cpu.package},
            {0},
        };
        for (uint32_t s = 0; s < kRegisterScopeCount; ++s) {
            // The count so far serves as the number for a new key. For a key seen before, emplace
            // changes nothing and hands back the existing entry with its old number, so the count
            // may grow only when something was inserted.
            auto inserted = seen[s].emplace(keys[s], m_count[s]);
            if (inserted.second) {
                ++m_count[s];
            }
            m_of[s].push_back(inserted.first->second);
        }
    }
}

namespace model {

namespace {

// Holds for each section and for the samples of each aggregator, not for the sum of them.
constexpr std::size_t kMaxRegisters = 4096;
constexpr std::size_t kMaxSequence = 4096;
constexpr std::size_t kMaxSteps = 4096;
// Bounds one step and the time of a reset, about 49.7 days. It also keeps the sum of 4096 steps
// far below the range of 64 bits, so adding up step ends cannot wrap.
constexpr uint64_t kMaxStepMs = UINT32_MAX;
constexpr std::size_t kMaxGates = 8;

struct ScopeName {
    const char* name;
    RegisterScope scope;
};
// A new scope needs its text here and in the error message of readRegister, besides its key in
// RegisterInstances.
constexpr ScopeName kScopeNames[] = {{"thread", RegisterScope::Thread},
                                     {"core", RegisterScope::Core},
                                     {"module", RegisterScope::Module},
                                     {"package", RegisterScope::Package},
                                     {"soc", RegisterScope::Soc}};

// JSON object keys are always text, so the key is wrapped as a JSON text and takes the same number
// forms and bounds as a value given as text.
uint64_t readKeyNumber(const std::string& text, const std::string& path, uint64_t maximum) {
    return readUnsigned(Json(text), path, maximum);
}

// 64 fields of one bit fill a 64-bit register, and since fields may not overlap, a longer list
// could never be valid.
constexpr std::size_t kMaxFields = 64;

// The lowest `width` bits set: 4 gives 0xF. A width of 64 has its own case because shifting a
// 64-bit number by 64 is undefined in C++.
uint64_t bitsOf(unsigned width) {
    return width >= 64 ? UINT64_MAX : (uint64_t{1} << width) - 1;
}

// Cuts a field's generator to the field's width.
void cutToWidth(ModelGenerator& generator, unsigned width) {
    // Values too wide for the field are cut, not refused: in a field of 8 bits the mask is 0xFF,
    // and 0x1FF becomes 0xFF.
    const uint64_t mask = bitsOf(width);
    generator.value &= mask;
    for (uint64_t& value : generator.sequence) {
        value &= mask;
    }
    for (ModelStep& step : generator.steps) {
        step.value &= mask;
    }
    // The width only shrinks. A counter left at the default of 64 bits wraps at the edge of its
    // field, while a 4-bit counter in an 8-bit field still wraps at 16. Rates need no cut, since
    // the counter's value is taken modulo its width.
    if (generator.counter.width > width) {
        generator.counter.width = static_cast<uint8_t>(width);
    }
    // The start was checked against the counter's own width, which may have been larger: 300 in a
    // field of 8 bits becomes 44.
    generator.counter.start &= mask;
}

// Declared ahead because readFields and readGenerator call each other. The recursion ends after
// one level, as readFields passes false for allowFields. The default argument may appear only
// here, not again at the definition.
ModelGenerator readGenerator(const Json& item, const std::string& path, bool allowFields = true);

// "fields": bit ranges of the register, each {"lsb", "msb"} and one generator.
std::vector<ModelField> readFields(const Json& fields, const std::string& path) {
    expectArray(fields, path, kMaxFields);
    if (fields.empty()) {
        throw FieldError(path, "a register of fields without fields");
    }
    std::vector<ModelField> out;
    // Mask of the register bits given out so far; bits left in no field are allowed.
    uint64_t taken = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string at = indexPath(path, i);
        expectObject(fields[i], at, {"lsb", "msb", "value", "counter", "sequence", "steps"});
        ModelField field;
        field.lsb = static_cast<uint8_t>(readUnsigned(requiredMember(fields[i], at, "lsb"), fieldPath(at, "lsb"), 63));
        field.msb = static_cast<uint8_t>(readUnsigned(requiredMember(fields[i], at, "msb"), fieldPath(at, "msb"), 63));
        // Must come before the width is computed: with msb below lsb the subtraction would give 0
        // or wrap to a huge width.
        if (field.msb < field.lsb) {
            throw FieldError(fieldPath(at, "msb"), "below lsb");
        }
        // Both ends are included, so lsb 8 and msb 15 give a width of 8 and the mask 0xFF << 8 =
        // 0xFF00. The whole register, 0 to 63, gives 64.
        const unsigned width = field.msb - field.lsb + 1u;
        const uint64_t bits = bitsOf(width) << field.lsb;
        if ((taken & bits) != 0) {
            throw FieldError(at, "bits that an earlier field holds");
        }
        taken |= bits;
        // The generator is read as if it had a whole register to itself, then cut; its values stay
        // relative to lsb and are not shifted here.
        field.generator = readGenerator(fields[i], at, false);
        cutToWidth(field.generator, width);
        out.push_back(std::move(field));
    }
    return out;
}

// Each generator member found sets the kind and adds to `given`; the count is judged only at the
// end, so a mistake inside one member is reported before a surplus of members. The caller checks
// the member names first, because unknown ones are not noticed here.
ModelGenerator readGenerator(const Json& item, const std::string& path, bool allowFields) {
    int given = 0;
    ModelGenerator generator;
    // With allowFields false a "fields" member is not counted.
    if (const Json* fields = optionalMember(item, "fields"); fields != nullptr && allowFields) {
        ++given;
        generator.kind = ModelGenerator::Kind::Fields;
        generator.fields = readFields(*fields, fieldPath(path, "fields"));
    }
    if (const Json* value = optionalMember(item, "value")) {
        ++given;
        generator.kind = ModelGenerator::Kind::Value;
        generator.value = readUnsigned(*value, fieldPath(path, "value"), UINT64_MAX);
    }
    if (const Json* counter = optionalMember(item, "counter")) {
        ++given;
        const std::string at = fieldPath(path, "counter");
        expectObject(*counter, at, {"ratePerSecond", "start", "width", "budget", "resetAtMs", "rateSteps"});
        generator.kind = ModelGenerator::Kind::Counter;
        ModelCounter& c = generator.counter;
        c.ratePerSecond = readUnsigned(requiredMember(*counter, at, "ratePerSecond"),
                                       fieldPath(at, "ratePerSecond"), UINT64_MAX);
        // The width has to be known before the start, whose upper limit depends on it. If it is
        // absent, the 64 of ModelCounter stands.
        if (const Json* width = optionalMember(*counter, "width")) {
            c.width = static_cast<uint8_t>(readUnsigned(*width, fieldPath(at, "width"), 64));
            if (c.width == 0) {
                throw FieldError(fieldPath(at, "width"), "a width of 0 bits");
            }
        }
        if (const Json* start = optionalMember(*counter, "start")) {
            // For a width of 8 the largest start is 255. The case of 64 avoids an undefined shift.
            const uint64_t limit = c.width == 64 ? UINT64_MAX : (uint64_t{1} << c.width) - 1;
            c.start = readUnsigned(*start, fieldPath(at, "start"), limit);
        }
        if (const Json* budget = optionalMember(*counter, "budget")) {
            c.budget = readString(*budget, fieldPath(at, "budget"), 64);
        }
        if (const Json* reset = optionalMember(*counter, "resetAtMs")) {
            // A separate flag records that the member was given, since resetAtMs alone is 0 both
            // by default and when unset.
            c.resets = true;
            c.resetAtMs = readUnsigned(*reset, fieldPath(at, "resetAtMs"), kMaxStepMs);
            if (c.resetAtMs == 0) {
                throw FieldError(fieldPath(at, "resetAtMs"), "a reset at the boot (give \"start\" instead)");
            }
        }
        // An empty list is accepted here, unlike for "sequence" and "steps", because ratePerSecond
        // is still there as the rate after the last step.
        if (const Json* rates = optionalMember(*counter, "rateSteps")) {
            const std::string ratesAt = fieldPath(at, "rateSteps");
            expectArray(*rates, ratesAt, kMaxSteps);
            for (std::size_t i = 0; i < rates->size(); ++i) {
                const std::string stepPath = indexPath(ratesAt, i);
                expectObject((*rates)[i], stepPath, {"ratePerSecond", "ms"});
                ModelRateStep step;
                step.ratePerSecond = readUnsigned(requiredMember((*rates)[i], stepPath, "ratePerSecond"),
                                                  fieldPath(stepPath, "ratePerSecond"), UINT64_MAX);
                step.ms = readUnsigned(requiredMember((*rates)[i], stepPath, "ms"), fieldPath(stepPath, "ms"),
                                       kMaxStepMs);
                if (step.ms == 0) {
                    throw FieldError(fieldPath(stepPath, "ms"), "a step of 0 ms");
                }
                c.rateSteps.push_back(step);
            }
        }
    }
    if (const Json* sequence = optionalMember(item, "sequence")) {
        ++given;
        const std::string at = fieldPath(path, "sequence");
        expectArray(*sequence, at, kMaxSequence);
        // Replay starts again from the first value after the last, which needs at least one value.
        if (sequence->empty()) {
            throw FieldError(at, "a sequence without values");
        }
        generator.kind = ModelGenerator::Kind::Sequence;
        for (std::size_t i = 0; i < sequence->size(); ++i) {
            generator.sequence.push_back(readUnsigned((*sequence)[i], indexPath(at, i), UINT64_MAX));
        }
    }
    if (const Json* steps = optionalMember(item, "steps")) {
        ++given;
        const std::string at = fieldPath(path, "steps");
        expectArray(*steps, at, kMaxSteps);
        if (steps->empty()) {
            throw FieldError(at, "steps without values");
        }
        generator.kind = ModelGenerator::Kind::Steps;
        uint64_t end = 0;
        for (std::size_t i = 0; i < steps->size(); ++i) {
            const std::string stepPath = indexPath(at, i);
            expectObject((*steps)[i], stepPath, {"value", "ms"});
            ModelStep step;
            step.value = readUnsigned(requiredMember((*steps)[i], stepPath, "value"), fieldPath(stepPath, "value"),
                                      UINT64_MAX);
            step.ms = readUnsigned(requiredMember((*steps)[i], stepPath, "ms"), fieldPath(stepPath, "ms"), kMaxStepMs);
            // Refusing 0 keeps the step ends strictly increasing and the length of a whole round
            // above 0.
            if (step.ms == 0) {
                throw FieldError(fieldPath(stepPath, "ms"), "a step of 0 ms");
            }
            // Running sum: steps of 100 ms and 50 ms give the ends 100 and 150. stepEndsMs stays
            // parallel to steps, and its last entry is the length of one round.
            end += step.ms;
            generator.steps.push_back(step);
            generator.stepEndsMs.push_back(end);
        }
    }
    // Catches both none and several. When several were given, the kind holds the last one read,
    // but that generator is never returned.
    if (given != 1) {
        throw FieldError(path, allowFields ? "expected exactly one of \"value\", \"counter\", \"sequence\", "
                                             "\"steps\" and \"fields\""
                                           : "expected exactly one of \"value\", \"counter\", \"sequence\" and "
                                             "\"steps\"");
    }
    return generator;
}

// One register; `scoped` for the MSRs, which have scopes, instances and gates.
ModelRegister readRegister(const Json& item, const std::string& path, bool scoped,
                           const RegisterInstances& instances) {
    // The names are checked before anything is read, so "scope", "perInstance" or "gate" on a
    // register that is not an MSR is an error and not silently dropped.
    if (scoped) {
        expectObject(item, path,
                     {"scope", "value", "counter", "sequence", "steps", "fields", "perInstance", "writable", "denied",
                      "gate"});
    } else {
        expectObject(item, path, {"value", "counter", "sequence", "steps", "fields", "writable", "denied"});
    }
    ModelRegister reg;
    // Required even when "perInstance" covers every instance, as it serves all instances without
    // an entry of their own.
    reg.generator = readGenerator(item, path);
    if (const Json* writable = optionalMember(item, "writable")) {
        if (!writable->is_boolean()) {
            throw FieldError(fieldPath(path, "writable"), "expected true or false");
        }
        reg.writable = writable->get<bool>();
    }
    if (const Json* denied = optionalMember(item, "denied")) {
        if (!denied->is_boolean()) {
            throw FieldError(fieldPath(path, "denied"), "expected true or false");
        }
        reg.denied = denied->get<bool>();
    }
    // Other kinds keep the default scope Soc, one instance for the whole machine, with no
    // overrides and no gates.
    if (!scoped) {
        return reg;
    }
    // The scope is read before "perInstance" and "gate", which both depend on it.
    const std::string scopePath = fieldPath(path, "scope");
    const std::string scopeName = readString(requiredMember(item, path, "scope"), scopePath, 16);
    bool known = false;
    for (const auto& s : kScopeNames) {
        if (scopeName == s.name) {
            reg.scope = s.scope;
            known = true;
        }
    }
    if (!known) {
        throw FieldError(scopePath, "expected \"thread\", \"core\", \"module\", \"package\" or \"soc\"");
    }
    if (const Json* perInstance = optionalMember(item, "perInstance")) {
        const std::string at = fieldPath(path, "perInstance");
        if (!perInstance->is_object()) {
            throw FieldError(at, "expected an object of instance indexes");
        }
        // Indexes follow the numbering of RegisterInstances, so on a machine with two packages a
        // register of scope "package" takes 0 and 1, and 2 is refused.
        const uint32_t count = instances.count(reg.scope);
        for (const auto& entry : perInstance->items()) {
            const std::string entryPath = fieldPath(at, entry.key());
            const uint64_t index = readKeyNumber(entry.key(), entryPath, UINT32_MAX);
            if (index >= count) {
                throw FieldError(entryPath, "the machine has " + std::to_string(count) +
                                                " instances of scope \"" + scopeName + "\"");
            }
            expectObject(entry.value(), entryPath, {"value", "counter", "sequence", "steps", "fields"});
            // An entry replaces the whole generator for its instance, nothing is merged with the
            // common one; writable, denied and gate still apply to all instances.
            reg.perInstance[static_cast<uint32_t>(index)] = readGenerator(entry.value(), entryPath);
        }
    }
    if (const Json* gate = optionalMember(item, "gate")) {
        const std::string at = fieldPath(path, "gate");
        expectArray(*gate, at, kMaxGates);
        // A gate looks at an MSR of one thread, and a register shared by several threads would
        // have no single thread to ask.
        if (reg.scope != RegisterScope::Thread) {
            throw FieldError(at, "only a register of scope \"thread\" has a gate");
        }
        for (std::size_t i = 0; i < gate->size(); ++i) {
            const std::string gatePath = indexPath(at, i);
            expectObject((*gate)[i], gatePath, {"msr", "bits"});
            ModelGate g;
            // Whether this MSR exists cannot be settled yet, as it may come later in the section;
            // readRegisterSections checks it at the end.
            g.msr = readUnsigned(requiredMember((*gate)[i], gatePath, "msr"), fieldPath(gatePath, "msr"),
                                 UINT64_MAX);
            g.bits = readUnsigned(requiredMember((*gate)[i], gatePath, "bits"), fieldPath(gatePath, "bits"),
                                  UINT64_MAX);
            // With no bits to look at, the condition would hold at every moment and the gate would
            // do nothing.
            if (g.bits == 0) {
                throw FieldError(fieldPath(gatePath, "bits"), "a gate without bits");
            }
            reg.gate.push_back(g);
        }
    }
    return reg;
}

// "command:sub-command", both 16-bit numbers.
uint64_t readIpcKey(const std::string& text, const std::string& path) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        throw FieldError(path, "expected \"command:sub-command\"");
    }
    const auto command = static_cast<uint16_t>(readKeyNumber(text.substr(0, colon), path, 0xFFFF));
    const auto sub = static_cast<uint16_t>(readKeyNumber(text.substr(colon + 1), path, 0xFFFF));
    return ipcKey(command, sub);
}

// "punit:id" or "pmc:id".
uint64_t readTelemKey(const std::string& text, const std::string& path) {
    const std::size_t colon = text.find(':');
    // Text without a colon yields an empty unit, which the next test refuses, so the id is cut out
    // only when there is a colon.
    const std::string unit = colon == std::string::npos ? "" : text.substr(0, colon);
    if (unit != "punit" && unit != "pmc") {
        throw FieldError(path, "expected \"punit:<id>\" or \"pmc:<id>\"");
    }
    const auto id = static_cast<uint16_t>(readKeyNumber(text.substr(colon + 1), path, 0xFFFF));
    // "pmc:5" gives 1 << 16 | 5 = 0x10005, and "punit:5" gives 5.
    return telemKey(unit == "pmc" ? 1 : 0, id);
}

// Ties a section's name in the document to its register kind and to the function that turns an
// entry's name into the map key. That function also sets the range of the key and throws
// FieldError for text it cannot use.
struct Section {
    const char* name;
    RegisterKind kind;
    uint64_t (*key)(const std::string& text, const std::string& path);
};

uint64_t readAddressKey(const std::string& text, const std::string& path) {
    return readKeyNumber(text, path, UINT64_MAX);
}
uint64_t readWordKey(const std::string& text, const std::string& path) {
    return readKeyNumber(text, path, UINT32_MAX);
}

// RegisterKind::Sample has no row, since samples belong to an aggregator and come in through
// readAggregatorSamples. The order of rows decides only which section's error is met first.
constexpr Section kSections[] = {
    {"msrs", RegisterKind::Msr, readAddressKey},
    {"mmio", RegisterKind::Mmio, readAddressKey},
    {"ipc", RegisterKind::Ipc, readIpcKey},
    {"configdb", RegisterKind::ConfigDb, readWordKey},
    {"mailbox", RegisterKind::Mailbox, readAddressKey},
    {"pchMailbox", RegisterKind::PchMailbox, readWordKey},
    {"telem", RegisterKind::Telem, readTelemKey},
};

void readSection(const Json& section, const std::string& path, const Section& kind,
                 const RegisterInstances& instances, ModelRegisters& out) {
    if (!section.is_object() || section.size() > kMaxRegisters) {
        throw FieldError(path,
                         "expected an object of at most " + std::to_string(kMaxRegisters) + " registers");
    }
    auto& map = out.of(kind.kind);
    for (const auto& entry : section.items()) {
        const std::string at = fieldPath(path, entry.key());
        const uint64_t key = kind.key(entry.key(), at);
        // JSON names are compared as text, but "0x10" and "16" are the same register, 16. Without
        // this test the later entry would replace the earlier one unnoticed.
        if (map.count(key) != 0) {
            throw FieldError(at, "the same register as an earlier entry");
        }
        map[key] = readRegister(entry.value(), at, kind.kind == RegisterKind::Msr, instances);
    }
}

}  // namespace

// Returns a map of its own and does not touch a ModelRegisters. Each entry is either a choice by
// another dword or an ordinary register without a scope.
std::map<uint32_t, ModelPciRegister> readPciRegisters(const Json& registers, const std::string& path,
                                                      const RegisterInstances& instances) {
    if (!registers.is_object() || registers.size() > 1024) {
        throw FieldError(path, "expected an object of at most 1024 configuration dwords");
    }
    std::map<uint32_t, ModelPciRegister> out;
    for (const auto& entry : registers.items()) {
        const std::string at = fieldPath(path, entry.key());
        // 0xFFC is the last dword of a 4096-byte configuration space, which holds the 1024 dwords
        // allowed above. "0x328" is 808, a multiple of 4; "0x32A" is 810 and is refused.
        const uint64_t offset = readKeyNumber(entry.key(), at, 0xFFC);
        if (offset % 4 != 0) {
            throw FieldError(at, "expected the offset of a dword (a multiple of 4)");
        }
        ModelPciRegister reg;
        if (const Json* selected = optionalMember(entry.value(), "selectedBy")) {
            // "selectedBy" must stand alone: a generator, "writable" or "denied" next to it is an
            // error.
            expectObject(entry.value(), at, {"selectedBy"});
            const std::string selectedPath = fieldPath(at, "selectedBy");
            expectObject(*selected, selectedPath, {"offset", "values"});
            reg.selected = true;
            reg.selectorOffset = static_cast<uint32_t>(
                readUnsigned(requiredMember(*selected, selectedPath, "offset"), fieldPath(selectedPath, "offset"), 0xFFC));
            // A dword that chose its own value would have nothing to start from. The selector is
            // not looked up among the entries, so it need not be described in `registers`.
            if (reg.selectorOffset % 4 != 0 || reg.selectorOffset == offset) {
                throw FieldError(fieldPath(selectedPath, "offset"), "expected the offset of another dword");
            }
            const Json& values = requiredMember(*selected, selectedPath, "values");
            const std::string valuesPath = fieldPath(selectedPath, "values");
            if (!values.is_object() || values.size() > 256) {
                throw FieldError(valuesPath, "expected an object of at most 256 values by the selector's value");
            }
            for (const auto& value : values.items()) {
                const std::string valuePath = fieldPath(valuesPath, value.key());
                // Selector values and results are both bounded to 32 bits, the size of a dword. An
                // empty object is accepted, and then no selector value has a result of its own.
                reg.selectedValues[readKeyNumber(value.key(), valuePath, UINT32_MAX)] =
                    static_cast<uint32_t>(readUnsigned(value.value(), valuePath, UINT32_MAX));
            }
        } else {
            reg.reg = readRegister(entry.value(), at, false, instances);
        }
        out[static_cast<uint32_t>(offset)] = std::move(reg);
    }
    return out;
}

// Absent sections are skipped and leave their maps as they were. Gates are checked only after all
// sections are in `out`, so an MSR may name one that appears after it.
void readRegisterSections(const Json& doc, const RegisterInstances& instances, ModelRegisters& out) {
    for (const auto& section : kSections) {
        if (const Json* value = optionalMember(doc, section.name)) {
            readSection(*value, section.name, section, instances, out);
        }
    }
    // Gates name MSRs of the model.
    for (const auto& [address, reg] : out.of(RegisterKind::Msr)) {
        for (const auto& g : reg.gate) {
            // The gating MSR must have one instance per thread, like the register it gates, so
            // that each thread is judged by its own copy.
            const ModelRegister* gateRegister = out.find(RegisterKind::Msr, g.msr);
            if (gateRegister == nullptr || gateRegister->scope != RegisterScope::Thread) {
                char text[32];
                // The path is rebuilt from the number, because the entry's spelling is gone by
                // now: an MSR written as "416" is reported as 0x1A0.
                std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(address));
                throw FieldError(fieldPath(fieldPath("msrs", text), "gate"),
                                 "a gate names an MSR that is not a register of scope \"thread\"");
            }
        }
    }
}

// Can be called once per aggregator; all samples share one map, and the GUID and endpoint id in
// the key keep equal sample ids apart.
void readAggregatorSamples(const Json& samples, const std::string& path, uint32_t guid, uint16_t endpointId,
                           const RegisterInstances& instances, ModelRegisters& out) {
    if (!samples.is_object() || samples.size() > kMaxRegisters) {
        throw FieldError(path, "expected an object of at most " + std::to_string(kMaxRegisters) + " samples");
    }
    auto& map = out.of(RegisterKind::Sample);
    for (const auto& entry : samples.items()) {
        const std::string at = fieldPath(path, entry.key());
        const auto id = static_cast<uint16_t>(readKeyNumber(entry.key(), at, 0xFFFF));
        // GUID 1, endpoint 2 and sample 3 give the key 0x100020003.
        map[sampleKey(guid, endpointId, id)] = readRegister(entry.value(), at, false, instances);
    }
}

// Adds up, for each processor, the counters it would see, by budget name. Budgets are shared
// across all register kinds, so this has to run after the sections and the samples have been read;
// what is added later is not counted.
void checkRegisterBudgets(const ModelRegisters& registers, const RegisterInstances& instances,
                          uint64_t tscHz) {
    // Only registers with a counter in a budget take part (a field's counter too).
    const auto inBudget = [](const ModelGenerator& g) {
        return g.kind == ModelGenerator::Kind::Counter && !g.counter.budget.empty();
    };
    const auto budgeted = [&inBudget](const ModelGenerator& g) {
        bool any = inBudget(g);
        for (const ModelField& field : g.fields) {
            any = any || inBudget(field.generator);
        }
        return any;
    };
    // Pointers into the maps of `registers`, which stay valid because the maps are not changed
    // during the check. Picking the members once spares walking every register again for each
    // processor.
    std::vector<const ModelRegister*> members;
    for (uint32_t k = 0; k < kRegisterKindCount; ++k) {
        for (const auto& [key, reg] : registers.kinds[k]) {
            // One instance with a budget is enough to make the register a member; the instances
            // without one are passed over later, when their own generator is looked at.
            bool any = budgeted(reg.generator);
            for (const auto& [instance, g] : reg.perInstance) {
                any = any || budgeted(g);
            }
            if (any) {
                members.push_back(&reg);
            }
        }
    }
    // Going by processor reaches every instance, since each was numbered from a processor it
    // holds. A register shared by several processors counts in full for each of them, but once per
    // sum.
    for (uint32_t cpu = 0; cpu < instances.processorCount() && !members.empty(); ++cpu) {
        // 128 bits, because two rates near the 64-bit limit would wrap a 64-bit sum back to a
        // small number that passes.
        std::map<std::string, unsigned __int128> sums;
        for (const ModelRegister* reg : members) {
            // Takes the override of this processor's instance if there is one, so the sums can
            // differ between processors of one machine.
            const ModelGenerator& top = reg->generatorOf(instances.instanceOf(reg->scope, cpu));
            std::vector<const ModelGenerator*> generators{&top};
            for (const ModelField& field : top.fields) {
                generators.push_back(&field.generator);
            }
            for (const ModelGenerator* g : generators) {
                if (!inBudget(*g)) {
                    continue;
                }
                // A counter whose rate changes takes its highest rate.
                uint64_t rate = g->counter.ratePerSecond;
                // With ratePerSecond 5 and a step at 9, the counter counts as 9. Peaks are added
                // even if they fall at different times, so the budget holds at every moment.
                for (const ModelRateStep& step : g->counter.rateSteps) {
                    rate = std::max(rate, step.ratePerSecond);
                }
                unsigned __int128& sum = sums[g->counter.budget];
                sum += rate;
                // Reaching the frequency exactly is allowed. At 2400000000 Hz, a thread counter of
                // 1000000000 and a core counter of 2000000000 in one budget fail on the second
                // addition. Rates are never negative, so a partial sum above the limit already
                // decides it.
                if (sum > tscHz) {
                    throw FieldError("budget \"" + g->counter.budget + "\"",
                                     "its counters add up to more than tsc.frequencyHz (" +
                                         std::to_string(tscHz) + ") per second on processor " +
                                         std::to_string(cpu));
                }
            }
        }
    }
}

}  // namespace model

}  // namespace pwr::os
