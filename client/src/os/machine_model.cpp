/*
 * Turns a JSON machine description into an in-memory model and makes that model answer for the
 * machine's CPUID, TSC and file globbing. Loading first merges a derived document with its base
 * documents, then reads the result section by section into one MachineModel; a bad value throws
 * FieldError, which becomes an error text that names the file and the field. Later sections depend
 * on earlier ones, so the reading order matters. The loaded model is published through an atomic
 * pointer that the override callbacks read without a lock, while loads themselves are serialized
 * by a mutex. Models that were active are kept, because other threads may still hold pointers into
 * them.
 */
#include "os/machine_model.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include "os/clock.h"
#include "os/connected_standby_model.h"
#include "os/env.h"
#include "os/files.h"
#include "os/machine_boot.h"
#include "os/model_reader.h"
#include "os/usb_model_reader.h"
#include "os/os_activity_model.h"
#include "os/readable_file_model.h"
#include "os/storage_model_reader.h"
#include "os/symbols_model.h"
#include "os/thread.h"

namespace pwr::os {

using model::FieldError;
using model::fieldPath;
using model::indexPath;
using model::Json;

namespace {

// The limit holds for each file on its own: a derived model and each of its bases may have up to
// 16 MiB.
constexpr std::size_t kMaxModelBytes = 16u << 20;
constexpr int kMaxNesting = 32;
constexpr std::size_t kMaxProcessors = 1024;
constexpr std::size_t kMaxTextLength = 1024;
constexpr std::size_t kMaxTableBytes = 1u << 20;
constexpr std::size_t kMaxPciDevices = 256;
constexpr std::size_t kPciConfigBytes = 4096;
constexpr std::size_t kMaxAggregators = 256;
constexpr uint32_t kLeafTopology = 0xB;
constexpr uint32_t kLeafExtendedTopology = 0x1F;
constexpr uint32_t kLeafHybrid = 0x1A;
constexpr uint32_t kLeafPower = 6;
// CPUID leaves from here up are looked up whatever "maxLeaf" says; the zeros for leaves that are
// too high apply only below this number.
constexpr uint32_t kFirstHypervisorLeaf = 0x40000000;

// The numbers are the level types that CPUID leaf 0x1F reports in ECX bits 15 to 8, so they go
// into the answer unchanged. Type 0 marks the end of the levels there, which lets readLevels use 0
// for a name it did not find.
struct LevelName {
    const char* name;
    uint8_t type;
};
constexpr LevelName kLevelNames[] = {{"smt", 1}, {"core", 2}, {"module", 3}, {"tile", 4}, {"die", 5}};

// A four-character name as a number: big-endian for providers, little-endian for table ids.
uint32_t fourCharacters(const std::string& text, bool bigEndian) {
    // The text must hold at least four characters, as the loop indexes them without a check.
    // "ACPI" read big-endian gives 0x41435049; "FACP" read little-endian gives 0x50434146, the
    // value those four bytes have when loaded as a 32-bit number on a little-endian machine.
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<uint8_t>(text[static_cast<std::size_t>(i)]);
        value |= static_cast<uint32_t>(c) << (bigEndian ? 8 * (3 - i) : 8 * i);
    }
    return value;
}

// Accepts an id either as text or as a plain number, so ids with unprintable bytes can be written
// too. A number is taken as it is: bigEndian affects only the text form.
uint32_t readFourCharacterId(const Json& value, const std::string& path, bool bigEndian) {
    if (value.is_string()) {
        const std::string text = model::readString(value, path, 4);
        // A shorter text must stop here, because fourCharacters reads exactly four characters.
        if (text.size() != 4) {
            throw FieldError(path, "expected four characters");
        }
        return fourCharacters(text, bigEndian);
    }
    return static_cast<uint32_t>(model::readUnsigned(value, path, UINT32_MAX));
}

// Serves both adapters and their monitors. The check for unknown members is left to the caller,
// since an adapter may also have "monitors" and a monitor may not.
DisplayDevice readDisplayDevice(const Json& value, const std::string& path) {
    DisplayDevice device;
    device.deviceName = model::readString(model::requiredMember(value, path, "deviceName"),
                                          fieldPath(path, "deviceName"), kMaxTextLength);
    device.deviceString = model::readString(model::requiredMember(value, path, "deviceString"),
                                            fieldPath(path, "deviceString"), kMaxTextLength);
    device.stateFlags = static_cast<uint32_t>(model::readUnsigned(
        model::requiredMember(value, path, "stateFlags"), fieldPath(path, "stateFlags"), UINT32_MAX));
    if (const Json* id = model::optionalMember(value, "deviceId")) {
        device.deviceId = model::readString(*id, fieldPath(path, "deviceId"), kMaxTextLength);
    }
    if (const Json* key = model::optionalMember(value, "deviceKey")) {
        device.deviceKey = model::readString(*key, fieldPath(path, "deviceKey"), kMaxTextLength);
    }
    return device;
}

// Parses exactly four decimal parts in one pass: digits build up a number, and a dot or the end of
// the text closes the part. "10.0.22621.1" gives 10, 0, 22621 and 1.
FileVersion readVersionText(const Json& value, const std::string& path) {
    const std::string text = model::readString(value, path, 64);
    uint16_t parts[4] = {0, 0, 0, 0};
    std::size_t part = 0;
    uint32_t number = 0;
    bool digits = false;
    // The loop runs one step past the last character so that the end of the text closes the last
    // part just as a dot does. The end is tested first, so text[i] is not compared at that step.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            // No digits since the last dot means an empty part, as in "1..2" or an empty text. The
            // test of part comes before the write below, so a fifth part throws instead of writing
            // past the array.
            if (!digits || part >= 4) {
                throw FieldError(path, "expected a version \"major.minor.build.revision\"");
            }
            parts[part++] = static_cast<uint16_t>(number);
            number = 0;
            digits = false;
        } else if (text[i] >= '0' && text[i] <= '9') {
            number = number * 10 + static_cast<uint32_t>(text[i] - '0');
            digits = true;
            // Checking after each digit also keeps the 32-bit number from wrapping: it is at most
            // 65535 before a digit is added, so it never passes 655359, however many digits
            // follow.
            if (number > UINT16_MAX) {
                throw FieldError(path, "version part above 65535");
            }
        } else {
            throw FieldError(path, "expected a version \"major.minor.build.revision\"");
        }
    }
    // Catches texts with too few parts, such as "10.0"; too many are caught in the loop.
    if (part != 4) {
        throw FieldError(path, "expected a version \"major.minor.build.revision\"");
    }
    return FileVersion{parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace

// Reads a document into a model; every problem throws FieldError.
struct MachineModelReader {
    // The model is filled in place, so after a throw it holds whatever was read up to then.
    // MachineModel::load drops it in that case and nobody sees a half-read model.
    MachineModel& m;

    // The order of the steps is a dependency order. The CPU section gives the processors from
    // which the register instances are made; PCI devices, register sections and telemetry samples
    // need those instances; storage and USB look up PCI devices; OS activity needs the processor
    // count and the images. Keep a section after those it reads from when adding or moving one.
    void read(const Json& doc) {
        if (!doc.is_object()) {
            throw FieldError("(document)", "expected an object");
        }
        // Sections this reader does not know belong to other parts of the simulation.
        const uint64_t format =
            model::readUnsigned(model::requiredMember(doc, "", "format"), "format", UINT32_MAX);
        // Tested before the other sections, so that a document of another format is refused for
        // its format and not for some member that differs.
        if (format != 1) {
            throw FieldError("format", "unsupported format " + std::to_string(format) + " (expected 1)");
        }
        if (const Json* name = model::optionalMember(doc, "name")) {
            m.m_name = model::readString(*name, "name", kMaxTextLength);
        }
        if (const Json* description = model::optionalMember(doc, "description")) {
            // The text is read only to check it; the model does not keep it.
            model::readString(*description, "description", 16 * kMaxTextLength);
        }
        readCpu(model::requiredMember(doc, "", "cpu"), "cpu");
        readTsc(model::requiredMember(doc, "", "tsc"), "tsc");
        // Must follow readCpu, which fills m_processors, and come before everything that is handed
        // m_instances.
        m.m_instances = RegisterInstances(m.m_processors);
        model::readRegisterSections(doc, m.m_instances, m.m_registers);
        if (const Json* tables = model::optionalMember(doc, "firmwareTables")) {
            readFirmwareTables(*tables, "firmwareTables");
        }
        if (const Json* os = model::optionalMember(doc, "os")) {
            readOs(*os, "os");
        }
        if (const Json* registry = model::optionalMember(doc, "registry")) {
            readRegistry(*registry, "registry");
        }
        if (const Json* displays = model::optionalMember(doc, "displays")) {
            readDisplays(*displays, "displays");
        }
        if (const Json* versions = model::optionalMember(doc, "fileVersions")) {
            readFileVersions(*versions, "fileVersions");
        }
        if (const Json* devices = model::optionalMember(doc, "pciDevices")) {
            readPciDevices(*devices, "pciDevices");
        }
        if (const Json* windows = model::optionalMember(doc, "pciWindows")) {
            readPciWindows(*windows, "pciWindows");
        }
        if (const Json* telemetry = model::optionalMember(doc, "telemetry")) {
            readTelemetry(*telemetry, "telemetry");
        }
        if (const Json* drivers = model::optionalMember(doc, "drivers")) {
            readDrivers(*drivers, "drivers");
        }
        if (const Json* power = model::optionalMember(doc, "power")) {
            readPower(*power, "power");
        }
        if (const Json* standby = model::optionalMember(doc, "connectedStandby")) {
            m.m_connectedStandby = model::readConnectedStandby(*standby, "connectedStandby");
        }
        if (const Json* files = model::optionalMember(doc, "files")) {
            m.m_files = model::readModelFiles(*files, "files");
        }
        if (const Json* images = model::optionalMember(doc, "images")) {
            m.m_images = model::readModelImages(*images, "images");
        }
        if (const Json* activity = model::optionalMember(doc, "osActivity")) {
            // Takes m_images as just read, so "images" has to be handled first. Without that
            // section the activity is read against whatever the new model starts with.
            m.m_osActivity = model::readOsActivity(*activity, "osActivity", m.processorCount(), m.m_images);
        }
        if (const Json* drivers = model::optionalMember(doc, "signedDrivers")) {
            readSignedDrivers(*drivers, "signedDrivers");
        }
        if (const Json* storage = model::optionalMember(doc, "storage")) {
            m.m_storageDrives = model::readStorage(*storage, "storage", m.m_pciDevices);
        }
        if (const Json* usb = model::optionalMember(doc, "usb")) {
            readUsb(*usb, "usb");
        }
        // Runs after telemetry as well as the register sections, because aggregator samples are
        // handed the same m_registers; it also needs the TSC frequency.
        model::checkRegisterBudgets(m.m_registers, m.m_instances, m.m_tscFrequencyHz);
        // Built from the whole model, so it has to come after every section has been read.
        m.m_deviceTree = buildDeviceTree(m);
    }

    // A controller that is no PCI function of the model is never found.
    void readUsb(const Json& usb, const std::string& path) { m.m_usb = model::readUsb(usb, path, m.m_pciDevices); }

    // The list is built aside and moved into the model at the end. Ids and classes are converted
    // to UTF-16 here, once, and not at each query.
    void readSignedDrivers(const Json& drivers, const std::string& path) {
        constexpr std::size_t kMaxSignedDrivers = 4096;
        model::expectArray(drivers, path, kMaxSignedDrivers);
        std::vector<SignedDriver> list;
        for (std::size_t i = 0; i < drivers.size(); ++i) {
            const std::string at = indexPath(path, i);
            model::expectObject(drivers[i], at, {"deviceId", "deviceClass"});
            SignedDriver driver;
            driver.deviceId = model::utf16(model::readString(model::requiredMember(drivers[i], at, "deviceId"),
                                                             fieldPath(at, "deviceId"), kMaxTextLength));
            const Json& deviceClass = model::requiredMember(drivers[i], at, "deviceClass");
            // "deviceClass" is asked for as a required member but may be null; null leaves the
            // driver's class at its default, which keeps it apart from a class given as an empty
            // text.
            if (!deviceClass.is_null()) {
                driver.deviceClass =
                    model::utf16(model::readString(deviceClass, fieldPath(at, "deviceClass"), kMaxTextLength));
            }
            list.push_back(std::move(driver));
        }
        m.m_signedDrivers = std::move(list);
    }

    // A "power" section sets m_power even when it has no "aoac": the capabilities then are the
    // defaults.
    void readPower(const Json& power, const std::string& path) {
        model::expectObject(power, path, {"aoac", "idleStates"});
        SystemPowerCapabilities capabilities;
        if (const Json* aoAc = model::optionalMember(power, "aoac")) {
            // The switch is written as the number 0 or 1, with 1 as the upper limit.
            capabilities.aoAc = model::readUnsigned(*aoAc, fieldPath(path, "aoac"), 1) == 1;
        }
        m.m_power = capabilities;
        if (const Json* states = model::optionalMember(power, "idleStates")) {
            readIdleStates(*states, fieldPath(path, "idleStates"));
        }
    }

    void readIdleStates(const Json& states, const std::string& path) {
        constexpr std::size_t kMaxIdleStates = 64;
        model::expectArray(states, path, kMaxIdleStates);
        for (std::size_t i = 0; i < states.size(); ++i) {
            const std::string statePath = indexPath(path, i);
            const Json& state = states[i];
            model::expectObject(state, statePath, {"acpiState", "mwaitHint", "latencyUs", "powerMw"});
            // Each of the four members is required and may use all 32 bits. The braces below
            // evaluate from left to right, so the first faulty member in that order is the one
            // reported.
            auto word = [&](const char* key) {
                return static_cast<uint32_t>(model::readUnsigned(model::requiredMember(state, statePath, key),
                                                                 fieldPath(statePath, key), 0xFFFFFFFF));
            };
            m.m_idleStates.push_back({word("acpiState"), word("mwaitHint"), word("latencyUs"), word("powerMw")});
        }
    }

    // Checks the identity of the processor, reads the topology and the processors, then builds
    // leaves 0 and 1 from them. The explicit "leaves" come last, since they need the finished
    // signature and must know which leaves are derived.
    void readCpu(const Json& cpu, const std::string& path) {
        model::expectObject(
            cpu, path,
            {"vendor", "maxLeaf", "family", "model", "stepping", "leaves", "topologyLevels", "processors"});
        const std::string vendorPath = fieldPath(path, "vendor");
        const std::string vendor =
            model::readString(model::requiredMember(cpu, path, "vendor"), vendorPath, 12);
        // Exactly twelve characters are needed because three registers carry four each. Bytes of
        // 0x80 and above fail on either kind of char: as negative values they are below 0x20, as
        // positive ones above 0x7E.
        if (vendor.size() != 12 ||
            std::any_of(vendor.begin(), vendor.end(), [](char c) { return c < 0x20 || c > 0x7E; })) {
            throw FieldError(vendorPath, "expected twelve ASCII characters");
        }
        // The limit of 0xFFFF keeps the highest basic leaf far below the hypervisor range, so the
        // two ranges compared in cpuid cannot overlap.
        m.m_maxLeaf = static_cast<uint32_t>(model::readUnsigned(model::requiredMember(cpu, path, "maxLeaf"),
                                                                fieldPath(path, "maxLeaf"), 0xFFFF));
        // The largest family the signature can hold: 15 in the four-bit base field plus 255 in the
        // eight-bit extended field, so 270.
        const auto family = static_cast<uint32_t>(model::readUnsigned(
            model::requiredMember(cpu, path, "family"), fieldPath(path, "family"), 0xF + 0xFF));
        const auto cpuModel = static_cast<uint32_t>(
            model::readUnsigned(model::requiredMember(cpu, path, "model"), fieldPath(path, "model"), 0xFF));
        const auto stepping = static_cast<uint32_t>(model::readUnsigned(
            model::requiredMember(cpu, path, "stepping"), fieldPath(path, "stepping"), 0xF));
        if (family == 0) {
            throw FieldError(fieldPath(path, "family"), "family 0 is not a processor family");
        }
        if (cpuModel > 0xF && family != 6 && family != 0xF) {
            throw FieldError(fieldPath(path, "model"), "models above 15 exist only for families 6 and 15");
        }

        // Levels come before processors, because readProcessors checks every APIC id against the
        // shift of the last level.
        if (const Json* levels = model::optionalMember(cpu, "topologyLevels")) {
            readLevels(*levels, fieldPath(path, "topologyLevels"));
        }
        readProcessors(model::requiredMember(cpu, path, "processors"), fieldPath(path, "processors"));

        // Leaf 0: highest basic leaf and vendor; leaf 1 EAX: the processor signature.
        CpuidResult leaf0;
        leaf0.eax = m.m_maxLeaf;
        // CPUID returns the vendor text in the order EBX, EDX, ECX, not in register order. For
        // "ABCDEFGHIJKL", EBX holds "ABCD" (0x44434241), EDX "EFGH" and ECX "IJKL".
        leaf0.ebx = fourCharacters(vendor.substr(0, 4), false);
        leaf0.edx = fourCharacters(vendor.substr(4, 4), false);
        leaf0.ecx = fourCharacters(vendor.substr(8, 4), false);
        m.m_leaves[{0, kAnySubleaf}] = leaf0;
        // Families above 15 are split: the base field stays at 15 and the extended field holds the
        // rest. Family 0x11 gives base 0xF and extended 2.
        const uint32_t baseFamily = family > 0xF ? 0xF : family;
        const uint32_t extendedFamily = family > 0xF ? family - 0xF : 0;
        // The model is split as well, low four bits at bit 4 and high four bits at bit 16. Family
        // 6, model 0x97, stepping 2 gives 0x2 | 0x70 | 0x600 | 0x90000 = 0x90672.
        const uint32_t signature =
            stepping | (cpuModel & 0xF) << 4 | baseFamily << 8 | (cpuModel >> 4) << 16 | extendedFamily << 20;
        // This entry stands when the document gives no leaf 1. A given leaf 1 replaces it with the
        // same EAX and its own EBX, ECX and EDX.
        m.m_leaves[{1, kAnySubleaf}] = CpuidResult{signature, 0, 0, 0};

        if (const Json* leaves = model::optionalMember(cpu, "leaves")) {
            readLeaves(*leaves, fieldPath(path, "leaves"), signature);
        }
    }

    // Reads the topology levels from the innermost outwards. A shift is the number of low APIC id
    // bits to drop to get the id of the next level up, so two processors share a level when their
    // ids agree after the shift.
    void readLevels(const Json& levels, const std::string& path) {
        model::expectArray(levels, path, 5);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const std::string at = indexPath(path, i);
            model::expectObject(levels[i], at, {"type", "shift"});
            const std::string typeName =
                model::readString(model::requiredMember(levels[i], at, "type"), fieldPath(at, "type"), 16);
            ModelTopologyLevel level;
            for (const auto& known : kLevelNames) {
                if (typeName == known.name) {
                    level.type = known.type;
                }
            }
            if (level.type == 0) {
                throw FieldError(fieldPath(at, "type"),
                                 "expected \"smt\", \"core\", \"module\", \"tile\" or \"die\"");
            }
            // At most 31, because a 32-bit APIC id is shifted by this value and a shift by 32
            // would be undefined.
            level.shift = static_cast<uint8_t>(model::readUnsigned(
                model::requiredMember(levels[i], at, "shift"), fieldPath(at, "shift"), 31));
            if (i == 0 && level.type != 1) {
                throw FieldError(at, "the first level must be \"smt\"");
            }
            // Both must grow strictly. Shifts of 1 and 7 for "smt" and "core" are accepted, 1 and
            // 1 are not; a repeated type is refused by the same test. Levels may be skipped, so
            // "die" can follow "core" directly.
            if (i > 0 && (level.type <= m.m_levels.back().type || level.shift <= m.m_levels.back().shift)) {
                throw FieldError(at, "levels must follow in order with growing types and shifts");
            }
            m.m_levels.push_back(level);
        }
        // An empty list ends here too: a model without levels leaves the member out. Leaf 0xB
        // relies on this, as it takes its two levels from the first and the last entry.
        if (m.m_levels.size() < 2) {
            throw FieldError(path, "expected at least the \"smt\" and \"core\" levels");
        }
    }

    void readProcessors(const Json& list, const std::string& path) {
        model::expectArray(list, path, kMaxProcessors);
        // At least one processor is a rule that other code leans on: readLeaves takes the first
        // one, and cpuid falls back to it for a processor number out of range.
        if (list.empty()) {
            throw FieldError(path, "a machine needs at least one processor");
        }
        std::set<uint32_t> apicIds;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string at = indexPath(path, i);
            const Json& item = list[i];
            model::expectObject(
                item, at,
                {"package", "die", "module", "core", "apicId", "coreType", "nativeModelId", "hfiIndex"});
            ModelProcessor cpu;
            cpu.package = static_cast<uint32_t>(model::readUnsigned(
                model::requiredMember(item, at, "package"), fieldPath(at, "package"), 32767));
            cpu.core = static_cast<uint32_t>(
                model::readUnsigned(model::requiredMember(item, at, "core"), fieldPath(at, "core"), 32767));
            if (const Json* die = model::optionalMember(item, "die")) {
                // Die and module may be -1, written out in the document, as well as a number from
                // 0 up; package and core have no such value.
                cpu.die = static_cast<int32_t>(model::readSigned(*die, fieldPath(at, "die"), -1, 32767));
            }
            if (const Json* module = model::optionalMember(item, "module")) {
                cpu.module =
                    static_cast<int32_t>(model::readSigned(*module, fieldPath(at, "module"), -1, 32767));
            }
            cpu.apicId = static_cast<uint32_t>(model::readUnsigned(model::requiredMember(item, at, "apicId"),
                                                                   fieldPath(at, "apicId"), UINT32_MAX));
            // APIC ids tell processors apart in the topology leaves, and processorsSharing counts
            // by them, so a repeated id would give wrong counts.
            if (!apicIds.insert(cpu.apicId).second) {
                throw FieldError(fieldPath(at, "apicId"), "the same id as an earlier processor");
            }
            // Dropping the bits of the outermost level must leave the package number. With a last
            // shift of 7, APIC id 130 gives 130 >> 7 = 1, so "package" has to be 1. Without levels
            // there is no shift to check against.
            if (!m.m_levels.empty() && (cpu.apicId >> m.m_levels.back().shift) != cpu.package) {
                throw FieldError(fieldPath(at, "apicId"),
                                 "its package bits (above shift " + std::to_string(m.m_levels.back().shift) +
                                     ") do not give package " + std::to_string(cpu.package));
            }
            if (const Json* type = model::optionalMember(item, "coreType")) {
                cpu.coreType =
                    static_cast<uint8_t>(model::readUnsigned(*type, fieldPath(at, "coreType"), 0xFF));
            }
            if (const Json* native = model::optionalMember(item, "nativeModelId")) {
                // The native model id is reported only together with the core type in leaf 0x1A,
                // so alone it would never be seen.
                if (!cpu.coreType.has_value()) {
                    throw FieldError(fieldPath(at, "nativeModelId"), "given without \"coreType\"");
                }
                // Limited to 24 bits, because the core type takes the top byte of the same
                // register.
                cpu.nativeModelId = static_cast<uint32_t>(
                    model::readUnsigned(*native, fieldPath(at, "nativeModelId"), 0xFFFFFF));
            }
            if (const Json* hfi = model::optionalMember(item, "hfiIndex")) {
                cpu.hfiIndex =
                    static_cast<uint16_t>(model::readUnsigned(*hfi, fieldPath(at, "hfiIndex"), 0xFFFF));
            }
            // Either all processors have a core type or none has. readLeaves depends on it: it
            // looks at the first processor alone to decide whether the machine is hybrid.
            if (i > 0 && cpu.coreType.has_value() != m.m_processors.front().coreType.has_value()) {
                throw FieldError(fieldPath(at, "coreType"),
                                 "give a core type for every processor or for none");
            }
            m.m_processors.push_back(cpu);
        }
    }

    // Takes the leaves as the document gives them and refuses those that are derived from other
    // members, so that no value has two sources. It needs the levels and the processors read
    // before.
    void readLeaves(const Json& leaves, const std::string& path, uint32_t signature) {
        if (!leaves.is_object()) {
            throw FieldError(path, "expected an object of leaves");
        }
        if (leaves.size() > 256) {
            throw FieldError(path, "more than 256 leaves");
        }
        const bool hybrid = m.m_processors.front().coreType.has_value();
        // Remembers for each leaf in which form it came first: true for one entry that covers
        // every sub-leaf, false for entries per sub-leaf.
        std::map<uint32_t, bool> givenForEverySubleaf;  // leaf -> one entry for every sub-leaf
        for (const auto& item : leaves.items()) {
            const std::string at = fieldPath(path, item.key());
            uint32_t leaf = 0;
            uint32_t subleaf = kAnySubleaf;
            parseLeafKey(item.key(), at, leaf, subleaf);
            if (leaf == 0) {
                throw FieldError(at, "leaf 0 comes from \"maxLeaf\" and \"vendor\"");
            }
            // Only refused when levels are given. Without them, processorLeaf leaves these two
            // leaves alone and the entries of the document are returned as they stand.
            if ((leaf == kLeafTopology || leaf == kLeafExtendedTopology) && !m.m_levels.empty()) {
                throw FieldError(at, "this leaf comes from \"topologyLevels\" and the processors");
            }
            if (leaf == kLeafHybrid && hybrid) {
                throw FieldError(at, "this leaf comes from the processors' core types");
            }
            const Json& regs = item.value();
            model::expectArray(regs, at, 4);
            if (regs.size() != 4) {
                throw FieldError(at, "expected four registers [eax, ebx, ecx, edx]");
            }
            CpuidResult r;
            r.eax = static_cast<uint32_t>(model::readUnsigned(regs[0], indexPath(at, 0), UINT32_MAX));
            r.ebx = static_cast<uint32_t>(model::readUnsigned(regs[1], indexPath(at, 1), UINT32_MAX));
            r.ecx = static_cast<uint32_t>(model::readUnsigned(regs[2], indexPath(at, 2), UINT32_MAX));
            r.edx = static_cast<uint32_t>(model::readUnsigned(regs[3], indexPath(at, 3), UINT32_MAX));
            if (leaf == 1) {
                // EAX has to be written as 0 so that a signature that contradicts family, model
                // and stepping is reported and not silently replaced. Leaf 1 has no sub-leaves,
                // hence the plain form only.
                if (subleaf != kAnySubleaf || r.eax != 0) {
                    throw FieldError(
                        at,
                        "give leaf 1 as \"0x1\" with EAX 0; its EAX comes from family, model and stepping");
                }
                r.eax = signature;
            }
            // The two forms cannot be mixed for one leaf, because cpuid looks for the entry for
            // every sub-leaf first and would never reach the others. "0x4:0" then "0x4:1" passes:
            // emplace finds the leaf, but the stored form is false and the new one names a
            // sub-leaf. "0x4" before or after "0x4:1" throws.
            const auto form = givenForEverySubleaf.emplace(leaf, subleaf == kAnySubleaf);
            if (!form.second && (form.first->second || subleaf == kAnySubleaf)) {
                throw FieldError(at, "the leaf is given more than once");
            }
            m.m_leaves[{leaf, subleaf}] = r;
        }
    }

    // Splits a key at its first colon: "0x7:1" gives leaf 7 and sub-leaf 1. Without a colon,
    // substr takes the whole key and subleaf keeps the value the caller set, which is kAnySubleaf.
    static void parseLeafKey(const std::string& key, const std::string& path, uint32_t& leaf,
                             uint32_t& subleaf) {
        const std::size_t colon = key.find(':');
        uint64_t value = 0;
        if (!parseNumberText(key.substr(0, colon), value) || value > UINT32_MAX) {
            throw FieldError(path, "a leaf is named \"0x7\" (every sub-leaf) or \"0x7:1\" (sub-leaf 1)");
        }
        leaf = static_cast<uint32_t>(value);
        if (colon != std::string::npos) {
            // The value of kAnySubleaf itself is refused, since it would turn a named sub-leaf
            // into an entry for every sub-leaf. The same test keeps the number within 32 bits for
            // the cast below.
            if (!parseNumberText(key.substr(colon + 1), value) || value >= kAnySubleaf) {
                throw FieldError(path, "a leaf is named \"0x7\" (every sub-leaf) or \"0x7:1\" (sub-leaf 1)");
            }
            subleaf = static_cast<uint32_t>(value);
        }
    }

    // Wraps the text in a JSON string so that keys follow the same number syntax as values read by
    // readUnsigned. The FieldError is swallowed because the caller has a better message, with the
    // path of the key.
    static bool parseNumberText(const std::string& text, uint64_t& out) {
        try {
            out = model::readUnsigned(Json(text), "", UINT64_MAX);
            return true;
        } catch (const FieldError&) {
            return false;
        }
    }

    void readTsc(const Json& tsc, const std::string& path) {
        model::expectObject(tsc, path, {"frequencyHz"});
        // The upper limit of 20 GHz matters to tscTicksAt: whole seconds times the frequency stay
        // within 64 bits for about 922 million seconds, some 29 years of running.
        m.m_tscFrequencyHz = model::readUnsigned(model::requiredMember(tsc, path, "frequencyHz"),
                                                 fieldPath(path, "frequencyHz"), 20'000'000'000ull);
        if (m.m_tscFrequencyHz == 0) {
            throw FieldError(fieldPath(path, "frequencyHz"), "a TSC frequency of 0");
        }
    }

    void readFirmwareTables(const Json& tables, const std::string& path) {
        model::expectArray(tables, path, 64);
        for (std::size_t i = 0; i < tables.size(); ++i) {
            const std::string at = indexPath(path, i);
            model::expectObject(tables[i], at, {"provider", "table", "bytes"});
            ModelFirmwareTable table;
            // The provider is read big-endian and the table id little-endian, so the same four
            // letters give different numbers in the two members.
            table.provider = readFourCharacterId(model::requiredMember(tables[i], at, "provider"),
                                                 fieldPath(at, "provider"), true);
            table.id = readFourCharacterId(model::requiredMember(tables[i], at, "table"),
                                           fieldPath(at, "table"), false);
            table.bytes = model::readHexBytes(model::requiredMember(tables[i], at, "bytes"),
                                              fieldPath(at, "bytes"), kMaxTableBytes);
            // Asks the model itself, which holds the earlier entries by now. firmwareTable returns
            // the first match, so a second table with the same pair could never be reached.
            if (m.firmwareTable(table.provider, table.id) != nullptr) {
                throw FieldError(at, "the same provider and table as an earlier entry");
            }
            m.m_firmwareTables.push_back(std::move(table));
        }
    }

    void readOs(const Json& os, const std::string& path) {
        model::expectObject(os, path,
                            {"majorVersion", "minorVersion", "buildNumber", "platformId", "csdVersion",
                             "servicePackMajor", "servicePackMinor", "suiteMask", "productType"});
        OsVersionInfo info;
        const auto number = [&](const char* key, uint64_t maximum) {
            return model::readUnsigned(model::requiredMember(os, path, key), fieldPath(path, key), maximum);
        };
        // Returns the fallback when the member is absent; a member that is present is checked
        // against its maximum like a required one.
        const auto optionalNumber = [&](const char* key, uint64_t maximum, uint64_t fallback) {
            const Json* v = model::optionalMember(os, key);
            return v == nullptr ? fallback : model::readUnsigned(*v, fieldPath(path, key), maximum);
        };
        info.majorVersion = static_cast<uint32_t>(number("majorVersion", UINT32_MAX));
        info.minorVersion = static_cast<uint32_t>(number("minorVersion", UINT32_MAX));
        info.buildNumber = static_cast<uint32_t>(number("buildNumber", UINT32_MAX));
        // The limit of 3 and the test for 0 below leave the values 1, 2 and 3.
        info.productType = static_cast<uint8_t>(number("productType", 3));
        if (info.productType == 0) {
            throw FieldError(fieldPath(path, "productType"), "expected 1 (workstation), 2 or 3");
        }
        info.platformId = static_cast<uint32_t>(optionalNumber("platformId", UINT32_MAX, 2));
        info.servicePackMajor = static_cast<uint16_t>(optionalNumber("servicePackMajor", 0xFFFF, 0));
        info.servicePackMinor = static_cast<uint16_t>(optionalNumber("servicePackMinor", 0xFFFF, 0));
        info.suiteMask = static_cast<uint16_t>(optionalNumber("suiteMask", 0xFFFF, 0));
        if (const Json* csd = model::optionalMember(os, "csdVersion")) {
            info.csdVersion = model::readString(*csd, fieldPath(path, "csdVersion"), 127);
        }
        m.m_osVersion = info;
    }

    // Builds a map of keys to maps of values, both under case-folded names. registryValue folds
    // its arguments in the same way, so both sides must keep using foldCase.
    void readRegistry(const Json& registry, const std::string& path) {
        if (!registry.is_object() || registry.size() > 4096) {
            throw FieldError(path, "expected an object of at most 4096 keys");
        }
        for (const auto& key : registry.items()) {
            const std::string keyPath = fieldPath(path, key.key());
            if (!key.value().is_object() || key.value().size() > 4096) {
                throw FieldError(keyPath, "expected an object of at most 4096 values");
            }
            // JSON tells "Software" and "SOFTWARE" apart, but after folding they are one key.
            // try_emplace then adds nothing and reports it, so the second is refused and not
            // merged into the first.
            const auto [entry, added] = m.m_registry.try_emplace(model::foldCase(key.key()));
            if (!added) {
                throw FieldError(keyPath, "the same key as an earlier one (keys ignore case)");
            }
            auto& values = entry->second;
            for (const auto& value : key.value().items()) {
                const std::string valuePath = fieldPath(keyPath, value.key());
                if (!values
                         .emplace(model::foldCase(value.key()),
                                  model::readRegistryValue(value.value(), valuePath))
                         .second) {
                    throw FieldError(valuePath, "the same value name as an earlier one (names ignore case)");
                }
            }
        }
    }

    void readDisplays(const Json& displays, const std::string& path) {
        model::expectArray(displays, path, 16);
        for (std::size_t i = 0; i < displays.size(); ++i) {
            const std::string at = indexPath(path, i);
            model::expectObject(
                displays[i], at,
                {"deviceName", "deviceString", "stateFlags", "deviceId", "deviceKey", "monitors"});
            ModelDisplayAdapter adapter;
            adapter.adapter = readDisplayDevice(displays[i], at);
            if (const Json* monitors = model::optionalMember(displays[i], "monitors")) {
                const std::string monitorsPath = fieldPath(at, "monitors");
                model::expectArray(*monitors, monitorsPath, 16);
                for (std::size_t j = 0; j < monitors->size(); ++j) {
                    const std::string monitorPath = indexPath(monitorsPath, j);
                    model::expectObject(
                        (*monitors)[j], monitorPath,
                        {"deviceName", "deviceString", "stateFlags", "deviceId", "deviceKey"});
                    // The monitors keep their order in the document, and so do the adapters.
                    adapter.monitors.push_back(readDisplayDevice((*monitors)[j], monitorPath));
                }
            }
            m.m_displays.push_back(std::move(adapter));
        }
    }

    void readFileVersions(const Json& versions, const std::string& path) {
        if (!versions.is_object() || versions.size() > 256) {
            throw FieldError(path, "expected an object of at most 256 file names");
        }
        for (const auto& item : versions.items()) {
            const std::string at = fieldPath(path, item.key());
            // Versions are looked up by the bare file name, so a name with a directory would never
            // match. Unlike registry keys, these names are stored and compared with their case.
            if (item.key().empty() || item.key().find('/') != std::string::npos) {
                throw FieldError(at, "expected a file name without directory");
            }
            m.m_fileVersions[item.key()] = readVersionText(item.value(), at);
        }
    }

    // Reads each function's ids first, since the location check, the instance id and the generated
    // configuration header are all made from them. Storage and USB later look up their controllers
    // in the list built here.
    void readPciDevices(const Json& devices, const std::string& path) {
        model::expectArray(devices, path, kMaxPciDevices);
        std::set<uint32_t> locations;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const std::string at = indexPath(path, i);
            const Json& item = devices[i];
            model::expectObject(
                item, at,
                {"bus", "device", "function", "vendorId", "deviceId", "classCode", "subsystemId",
                 "revisionId", "description", "hardwareId", "configSpace", "missing", "registers", "service",
                 "driverKey"});
            const auto number = [&](const char* key, uint64_t maximum) {
                return model::readUnsigned(model::requiredMember(item, at, key), fieldPath(at, key), maximum);
            };
            // An absent optional number becomes 0, which then also shows in the ids and in the
            // generated header.
            const auto optionalNumber = [&](const char* key, uint64_t maximum) {
                const Json* v = model::optionalMember(item, key);
                return v == nullptr ? 0 : model::readUnsigned(*v, fieldPath(at, key), maximum);
            };
            ModelPciDevice device;
            device.bus = static_cast<uint8_t>(number("bus", 0xFF));
            device.device = static_cast<uint8_t>(number("device", 31));
            device.function = static_cast<uint8_t>(number("function", 7));
            device.vendorId = static_cast<uint16_t>(number("vendorId", 0xFFFF));
            device.deviceId = static_cast<uint16_t>(number("deviceId", 0xFFFF));
            device.classCode = static_cast<uint32_t>(optionalNumber("classCode", 0xFFFFFF));
            device.subsystemId = static_cast<uint32_t>(optionalNumber("subsystemId", UINT32_MAX));
            device.revisionId = static_cast<uint8_t>(optionalNumber("revisionId", 0xFF));
            device.description = model::readString(model::requiredMember(item, at, "description"),
                                                   fieldPath(at, "description"), kMaxTextLength);
            // Packs the location in the usual PCI form: eight bits of bus, five of device, three
            // of function. Bus 1, device 31, function 3 gives 0x100 | 0xF8 | 0x3 = 0x1FB. The
            // limits of 31 and 7 above keep the fields from running into each other.
            const uint32_t location =
                uint32_t{device.bus} << 8 | uint32_t{device.device} << 3 | device.function;
            if (!locations.insert(location).second) {
                throw FieldError(at, "the same bus, device and function as an earlier device");
            }
            char standardId[64];
            std::snprintf(standardId, sizeof(standardId), "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X",
                          device.vendorId, device.deviceId, device.subsystemId, device.revisionId);
            char instance[32];
            // The bus and the packed device and function make the instance id unique, even for two
            // devices with equal ids. Device 31, function 3 on bus 0 ends in "&0&FB".
            std::snprintf(instance, sizeof(instance), "\\3&11583659&%X&%02X", device.bus,
                          uint32_t{device.device} << 3 | device.function);
            device.instanceId = std::string(standardId) + instance;
            device.hardwareId = standardId;
            // A given hardware id replaces only this field; the instance id is still made from the
            // numeric ids.
            if (const Json* id = model::optionalMember(item, "hardwareId")) {
                device.hardwareId = model::readString(*id, fieldPath(at, "hardwareId"), kMaxTextLength);
            }
            if (const Json* space = model::optionalMember(item, "configSpace")) {
                // Given bytes are taken as they are: the ids in the members above are not written
                // into them.
                device.configSpace =
                    model::readHexBytes(*space, fieldPath(at, "configSpace"), kPciConfigBytes);
            } else {
                // Has to come after the ids are set, because the header is made from them.
                device.configSpace = standardConfigHeader(device);
            }
            if (const Json* service = model::optionalMember(item, "service")) {
                device.service = model::readString(*service, fieldPath(at, "service"), kMaxTextLength);
            }
            if (const Json* key = model::optionalMember(item, "driverKey")) {
                device.driverKey = model::readString(*key, fieldPath(at, "driverKey"), kMaxTextLength);
            }
            if (const Json* missing = model::optionalMember(item, "missing")) {
                readMissingProperties(*missing, fieldPath(at, "missing"), device);
            }
            if (const Json* registers = model::optionalMember(item, "registers")) {
                device.registers = model::readPciRegisters(*registers, fieldPath(at, "registers"), m.m_instances);
                // The registers are ordered by offset, so the last one tells how much space is
                // needed. Offsets from 0x100 up lie in the extended space, beyond the first 256
                // bytes.
                const bool extended = !device.registers.empty() && device.registers.rbegin()->first >= 0x100;
                // The space only grows, filled with zeros. With 64 bytes given, a register at 0x40
                // extends it to 256 bytes and one at 0x150 to 4096; a space that is already large
                // enough stays as it is.
                if (device.configSpace.size() < (extended ? kPciConfigBytes : 256)) {
                    device.configSpace.resize(extended ? kPciConfigBytes : 256, 0);
                }
                for (const auto& [offset, reg] : device.registers) {
                    // A selected register needs a selector that can be read: either another
                    // modelled register at that offset, or four bytes inside the configuration
                    // space. Checked after the resize, so the final size counts.
                    if (reg.selected && device.registers.count(reg.selectorOffset) == 0 &&
                        reg.selectorOffset + 4 > device.configSpace.size()) {
                        throw FieldError(fieldPath(at, "registers"), "a selector outside the configuration space");
                    }
                }
            }
            m.m_pciDevices.push_back(std::move(device));
        }
    }

    void readPciWindows(const Json& windows, const std::string& path) {
        model::expectArray(windows, path, 16);
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const std::string at = indexPath(path, i);
            model::expectObject(windows[i], at, {"base", "firstBus", "buses"});
            ModelPciWindow window;
            // Each bus takes 1 MiB of a memory-mapped configuration window (32 devices of 8
            // functions with 4 KiB each), so 256 buses take 256 MiB. The limit keeps base plus any
            // offset in the window from wrapping.
            window.base = model::readUnsigned(model::requiredMember(windows[i], at, "base"), fieldPath(at, "base"),
                                              UINT64_MAX - (256ull << 20));
            window.firstBus = static_cast<uint32_t>(model::readUnsigned(
                model::requiredMember(windows[i], at, "firstBus"), fieldPath(at, "firstBus"), 255));
            window.buses = static_cast<uint32_t>(
                model::readUnsigned(model::requiredMember(windows[i], at, "buses"), fieldPath(at, "buses"), 256));
            // The last bus is firstBus + buses - 1 and must not pass 255: 128 buses from bus 128
            // fit, 129 do not. The sum cannot wrap, as both numbers are small by their limits.
            if (window.buses == 0 || window.firstBus + window.buses > 256 || window.base % 4096 != 0) {
                throw FieldError(at, "expected a 4 KiB-aligned base and 1 to 256 buses from firstBus up to bus 255");
            }
            m.m_pciWindows.push_back(window);
        }
    }

    // A configuration header that carries the device's ids; the rest reads as zeros.
    static std::vector<uint8_t> standardConfigHeader(const ModelPciDevice& device) {
        std::vector<uint8_t> space(256, 0);
        // Writes the low bytes of a value in little-endian order, as the configuration space
        // stores them. A class code of 0x038000 becomes 00 80 03 at offsets 9 to 11.
        const auto put = [&](std::size_t offset, uint32_t value, int bytes) {
            for (int b = 0; b < bytes; ++b) {
                space[offset + static_cast<std::size_t>(b)] = static_cast<uint8_t>(value >> (8 * b));
            }
        };
        put(0x00, device.vendorId, 2);
        put(0x02, device.deviceId, 2);
        put(0x08, device.revisionId, 1);
        put(0x09, device.classCode, 3);
        // The 32-bit subsystem id covers two standard 16-bit fields: its low half lands in the
        // subsystem vendor id at 0x2C, its high half in the subsystem id at 0x2E.
        put(0x2C, device.subsystemId, 4);
        return space;
    }

    static void readMissingProperties(const Json& missing, const std::string& path, ModelPciDevice& device) {
        // Ties a name in the document to the flag it clears, so a new property needs one more row
        // here, besides the text of the error below.
        struct Property {
            const char* name;
            bool ModelPciDevice::*flag;
        };
        static const Property kProperties[] = {{"devNode", &ModelPciDevice::hasNode},
                                               {"description", &ModelPciDevice::hasDescription},
                                               {"hardwareId", &ModelPciDevice::hasHardwareId},
                                               {"busNumber", &ModelPciDevice::hasBusNumber},
                                               {"address", &ModelPciDevice::hasAddress}};
        // The list may have as many entries as there are properties. Naming one twice just clears
        // its flag again.
        model::expectArray(missing, path, std::size(kProperties));
        for (std::size_t i = 0; i < missing.size(); ++i) {
            const std::string name = model::readString(missing[i], indexPath(path, i), 16);
            bool known = false;
            for (const auto& property : kProperties) {
                if (name == property.name) {
                    device.*property.flag = false;
                    known = true;
                }
            }
            if (!known) {
                throw FieldError(indexPath(path, i),
                                 "expected \"devNode\", \"description\", \"hardwareId\", \"busNumber\" or "
                                 "\"address\"");
            }
        }
    }

    void readTelemetry(const Json& telemetry, const std::string& path) {
        model::expectObject(telemetry, path, {"aggregators", "bars"});
        if (const Json* aggregators = model::optionalMember(telemetry, "aggregators")) {
            const std::string listPath = fieldPath(path, "aggregators");
            model::expectArray(*aggregators, listPath, kMaxAggregators);
            for (std::size_t i = 0; i < aggregators->size(); ++i) {
                const std::string at = indexPath(listPath, i);
                const Json& item = (*aggregators)[i];
                model::expectObject(item, at,
                                    {"guid", "endpointId", "pciId", "startAddress", "size", "collectionType",
                                     "samples"});
                const auto number = [&](const char* key, uint64_t maximum) {
                    return model::readUnsigned(model::requiredMember(item, at, key), fieldPath(at, key),
                                               maximum);
                };
                ModelTelemetryAggregator aggregator;
                aggregator.guid = static_cast<uint32_t>(number("guid", UINT32_MAX));
                aggregator.endpointId = static_cast<uint16_t>(number("endpointId", 0xFFFF));
                aggregator.pciId = static_cast<uint16_t>(number("pciId", 0xFFFF));
                aggregator.startAddress = number("startAddress", UINT64_MAX);
                aggregator.size = static_cast<uint32_t>(number("size", UINT32_MAX));
                aggregator.collectionType = static_cast<uint16_t>(number("collectionType", 0xFFFF));
                // An endpoint id names one aggregator, even where the guids differ. The scan is
                // linear, which is fine for at most 256 entries.
                for (const auto& earlier : m.m_aggregators) {
                    if (earlier.endpointId == aggregator.endpointId) {
                        throw FieldError(fieldPath(at, "endpointId"),
                                         "the same endpoint as an earlier aggregator");
                    }
                }
                if (const Json* samples = model::optionalMember(item, "samples")) {
                    // The samples go into m_registers, the store that the register sections use,
                    // under this aggregator's guid and endpoint. That is why the budgets are
                    // checked only after telemetry.
                    model::readAggregatorSamples(*samples, fieldPath(at, "samples"), aggregator.guid,
                                                 aggregator.endpointId, m.m_instances, m.m_registers);
                }
                m.m_aggregators.push_back(aggregator);
            }
        }
        if (const Json* bars = model::optionalMember(telemetry, "bars")) {
            const std::string at = fieldPath(path, "bars");
            model::expectObject(*bars, at, {"mchBar", "ipc1Bar", "ssramBar"});
            // Once "bars" is given, all three addresses are asked for and each must be other than
            // 0; a machine without them leaves out the whole member.
            const auto address = [&](const char* key) {
                const uint64_t value = model::readUnsigned(model::requiredMember(*bars, at, key),
                                                           fieldPath(at, key), UINT64_MAX);
                if (value == 0) {
                    throw FieldError(fieldPath(at, key), "an address of 0");
                }
                return value;
            };
            m.m_telemetryBars =
                ModelTelemetryBars{address("mchBar"), address("ipc1Bar"), address("ssramBar")};
        }
    }

    void readDrivers(const Json& drivers, const std::string& path) {
        if (!drivers.is_object() || drivers.size() > 16) {
            throw FieldError(path, "expected an object of at most 16 driver names");
        }
        for (const auto& item : drivers.items()) {
            const std::string at = fieldPath(path, item.key());
            model::expectObject(item.value(), at, {"buildDate", "refuse", "collectors"});
            ModelDriver driver;
            if (const Json* date = model::optionalMember(item.value(), "buildDate")) {
                driver.buildDate = model::readString(*date, fieldPath(at, "buildDate"), 255);
            }
            if (const Json* refuse = model::optionalMember(item.value(), "refuse")) {
                const std::string refusePath = fieldPath(at, "refuse");
                model::expectArray(*refuse, refusePath, 64);
                for (std::size_t i = 0; i < refuse->size(); ++i) {
                    // These are request codes kept as plain numbers, in the order of the document.
                    driver.refusedRequests.push_back(static_cast<uint32_t>(
                        model::readUnsigned((*refuse)[i], indexPath(refusePath, i), UINT32_MAX)));
                }
            }
            if (const Json* collectors = model::optionalMember(item.value(), "collectors")) {
                driver.collectors = readDriverNames(*collectors, fieldPath(at, "collectors"));
            }
            // Driver names are stored with their case, and MachineModel::driver compares them
            // exactly.
            m.m_drivers[item.key()] = std::move(driver);
        }
    }

    // At most 256 {"id", "name", "kind" (default 2)}, names of at most 200 bytes.
    static std::vector<ModelDriverName> readDriverNames(const Json& list, const std::string& path) {
        model::expectArray(list, path, 256);
        std::vector<ModelDriverName> names;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string at = indexPath(path, i);
            model::expectObject(list[i], at, {"id", "name", "kind"});
            ModelDriverName entry;
            entry.id = static_cast<uint16_t>(
                model::readUnsigned(model::requiredMember(list[i], at, "id"), fieldPath(at, "id"), 0xFFFF));
            entry.name = model::readString(model::requiredMember(list[i], at, "name"), fieldPath(at, "name"), 200);
            if (const Json* kind = model::optionalMember(list[i], "kind")) {
                entry.kind = static_cast<uint16_t>(model::readUnsigned(*kind, fieldPath(at, "kind"), 0xFFFF));
            }
            names.push_back(entry);
        }
        return names;
    }

    // Gives the reader the model's own marker, so that the keys written into m_leaves here match
    // the ones cpuid looks up.
    static constexpr uint32_t kAnySubleaf = MachineModel::kAnySubleaf;
};

namespace {

constexpr std::size_t kMaxBaseDepth = 4;
constexpr std::size_t kMaxPatchOperations = 65536;

// Resolves symbolic links and "." or ".." so that two spellings of one file compare equal in the
// check for cycles. When the path cannot be resolved, it is returned unchanged, and a missing file
// is then reported by the read that follows.
std::string canonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// A derived model names a "base" model (a path relative to its own file) and a "patch" (JSON
// patch operations applied to the base in order); its "name" and "description", when given,
// replace the base's. The base may be derived itself, at most kMaxBaseDepth models deep.
// chain holds the canonical paths of the models being read, the outermost first.
Json resolveDerivedModel(Json doc, const std::string& path, std::vector<std::string>& chain) {
    // A document that is no object is returned as it is, and MachineModelReader::read reports it.
    // The recursion ends here too, at the first model without a "base".
    if (!doc.is_object() || model::optionalMember(doc, "base") == nullptr) {
        if (doc.is_object() && model::optionalMember(doc, "patch") != nullptr) {
            throw FieldError("patch", "a patch needs a \"base\" model to apply to");
        }
        return doc;
    }
    // A derived model may hold only these four members. A section such as "cpu" written beside
    // "base" is an error and not ignored; changes to the base have to go through "patch".
    model::expectObject(doc, "", {"base", "patch", "name", "description"});
    const std::string baseText = model::readString(doc["base"], "base", kMaxTextLength);
    if (baseText.empty()) {
        throw FieldError("base", "expected the path of a model file");
    }
    // The base is found relative to the directory of the file that names it: "/m/a/x.json" with
    // base "../b.json" gives "/m/a/../b.json". An absolute base is used as it is, and so is a
    // relative one when the path has no slash.
    const std::size_t slash = path.rfind('/');
    const std::string basePath =
        baseText[0] == '/' || slash == std::string::npos ? baseText : path.substr(0, slash + 1) + baseText;
    // The chain starts with the outermost model, so its size is 1 there and 5 in the fourth base.
    // The fourth base is still read, but if it names a base itself, 5 > 4 throws.
    if (chain.size() > kMaxBaseDepth) {
        throw FieldError("base", "models are derived more than " + std::to_string(kMaxBaseDepth) + " deep");
    }
    const std::string canonical = canonicalPath(basePath);
    if (std::find(chain.begin(), chain.end(), canonical) != chain.end()) {
        throw FieldError("base", "\"" + basePath + "\" is derived from itself");
    }
    std::string text;
    std::string reason;
    if (!model::readTextFile(basePath, kMaxModelBytes, text, reason)) {
        throw FieldError("base", "machine model \"" + basePath + "\": cannot read the file: " + reason);
    }
    Json result;
    // The base is in the chain only while it is being resolved. When resolving throws, the entry
    // stays, which does no harm: the exception ends the whole load, and the chain goes with it.
    chain.push_back(canonical);
    try {
        result = resolveDerivedModel(model::parseDocument(text, kMaxNesting), basePath, chain);
    } catch (const FieldError& e) {
        // Each level puts its own file name in front, so the final text shows the way from the
        // outer model to the faulty one.
        throw FieldError("base", "machine model \"" + basePath + "\": " + e.what());
    }
    chain.pop_back();
    if (const Json* patch = model::optionalMember(doc, "patch")) {
        model::expectArray(*patch, "patch", kMaxPatchOperations);
        for (std::size_t i = 0; i < patch->size(); ++i) {
            try {
                // Operations are applied one at a time so that an error can name the one that
                // failed, as the exception does not tell its index. Each sees the result of those
                // before it, and one that fails ends the load.
                result = result.patch(Json::array({(*patch)[i]}));
            } catch (const Json::exception& e) {
                throw FieldError(indexPath("patch", i), e.what());
            }
        }
    }
    // Applied after the patch, so a name given beside "base" also wins over one that the patch
    // sets.
    for (const char* key : {"name", "description"}) {
        if (const Json* value = model::optionalMember(doc, key)) {
            result[key] = *value;
        }
    }
    return result;
}

}  // namespace

// Returns null and sets error on failure; on success error is emptied, so a caller may pass the
// same string again. The model is not made active here, which is the job of loadFromEnvironment.
std::unique_ptr<MachineModel> MachineModel::load(const std::string& path, std::string& error) {
    const std::string prefix = "machine model \"" + path + "\": ";
    std::string text;
    std::string reason;
    if (!model::readTextFile(path, kMaxModelBytes, text, reason)) {
        error = prefix + "cannot read the file: " + reason;
        return nullptr;
    }
    std::unique_ptr<MachineModel> result(new MachineModel());
    result->m_path = path;
    try {
        // The chain begins with this file, so that a base that leads back to it is recognized.
        std::vector<std::string> chain{canonicalPath(path)};
        // Only the merged document is read into the model. A base is therefore not checked on its
        // own here: it may lack a required section as long as the patch adds it.
        MachineModelReader{*result}.read(resolveDerivedModel(model::parseDocument(text, kMaxNesting), path, chain));
    } catch (const std::exception& e) {
        // Catches every standard exception, not only FieldError, so errors of the JSON library or
        // failed allocations also end as an error text.
        error = prefix + e.what();
        return nullptr;
    }
    error.clear();
    return result;
}

CpuidResult MachineModel::cpuid(uint32_t processor, uint32_t leaf, uint32_t subleaf) const {
    // With a "maxLeaf" of 0x20, leaf 0x21 reads as zeros even if the document gives it. Hypervisor
    // leaves and the extended ones from 0x80000000 up pass this test.
    if (leaf > m_maxLeaf && leaf < kFirstHypervisorLeaf) {
        return CpuidResult{};
    }
    CpuidResult base;
    // The entry for every sub-leaf is tried first; readLeaves makes sure that a leaf with such an
    // entry has no others. A leaf found in neither form starts from zeros, and processorLeaf may
    // still fill it, as it does for the topology leaves.
    auto it = m_leaves.find({leaf, kAnySubleaf});
    if (it == m_leaves.end()) {
        it = m_leaves.find({leaf, subleaf});
    }
    if (it != m_leaves.end()) {
        base = it->second;
    }
    // A processor number beyond the model gets the answer of the first processor, for instance
    // when the host has more processors than the model.
    const ModelProcessor& cpu = m_processors[processor < m_processors.size() ? processor : 0];
    return processorLeaf(cpu, leaf, subleaf, base);
}

// Puts the parts that differ between processors over the shared answer. A leaf that matches no
// case, or whose data the model lacks, is returned unchanged.
CpuidResult MachineModel::processorLeaf(const ModelProcessor& cpu, uint32_t leaf, uint32_t subleaf,
                                        CpuidResult base) const {
    if (leaf == 1) {
        // The top byte of EBX holds the initial APIC id, which has only eight bits: APIC id 0x112
        // shows as 0x12 here. The full id is in EDX of the topology leaves.
        base.ebx = (base.ebx & 0x00FFFFFF) | (cpu.apicId & 0xFF) << 24;
    } else if (leaf == kLeafPower && cpu.hfiIndex.has_value()) {
        // Bits 31 to 16 of EDX carry this processor's row in the hardware feedback table; the
        // lower half stays as the document gives it.
        base.edx = (base.edx & 0xFFFF) | static_cast<uint32_t>(*cpu.hfiIndex) << 16;
    } else if (leaf == kLeafHybrid && cpu.coreType.has_value()) {
        // Only sub-leaf 0 has content, the others read as zeros. Core type 0x40 with native model
        // id 1 gives EAX 0x40000001.
        base = CpuidResult{};
        if (subleaf == 0) {
            base.eax = static_cast<uint32_t>(*cpu.coreType) << 24 | cpu.nativeModelId;
        }
    } else if ((leaf == kLeafTopology || leaf == kLeafExtendedTopology) && !m_levels.empty()) {
        // Leaf 0xB knows only the SMT and core levels; its core level reaches the package.
        ModelTopologyLevel level;
        bool valid = false;
        if (leaf == kLeafExtendedTopology && subleaf < m_levels.size()) {
            level = m_levels[subleaf];
            valid = true;
        } else if (leaf == kLeafTopology && subleaf < 2) {
            // With levels "smt" 1, "core" 3 and "die" 7, sub-leaf 1 of leaf 0xB reports type 2
            // with shift 7, while leaf 0x1F reports 3 for the core and has 7 in sub-leaf 2.
            // Software that knows only leaf 0xB thus still finds the right package id.
            level = subleaf == 0 ? m_levels.front() : ModelTopologyLevel{2, m_levels.back().shift};
            valid = true;
        }
        base = CpuidResult{};
        // A sub-leaf past the last level still returns its own number and the APIC id, but with
        // level type 0, EAX 0 and EBX 0. Software that walks the sub-leaves stops at that.
        base.ecx = subleaf & 0xFF;
        base.edx = cpu.apicId;
        if (valid) {
            base.eax = level.shift;
            base.ebx = processorsSharing(cpu, level.shift) & 0xFFFF;
            base.ecx |= static_cast<uint32_t>(level.type) << 8;
        }
    }
    return base;
}

// Counts the processors whose APIC ids agree with this one's above the shift, itself included, so
// the result is at least 1 for a processor of the model. With ids 0 to 3 and a shift of 1,
// processor 2 shares with 3 and gets 2.
uint32_t MachineModel::processorsSharing(const ModelProcessor& cpu, uint8_t shift) const {
    uint32_t count = 0;
    for (const auto& other : m_processors) {
        count += (other.apicId >> shift) == (cpu.apicId >> shift) ? 1 : 0;
    }
    return count;
}

// The pointer leads into the model's own list and lives as long as the model. It would not survive
// another table being added, so readFirmwareTables only compares it with null.
const ModelFirmwareTable* MachineModel::firmwareTable(uint32_t provider, uint32_t id) const {
    for (const auto& table : m_firmwareTables) {
        if (table.provider == provider && table.id == id) {
            return &table;
        }
    }
    return nullptr;
}

// Returns null both for a missing key and for a missing value; a caller that needs to tell them
// apart cannot do so here.
const RegistryValue* MachineModel::registryValue(const std::string& keyPath,
                                                 const std::string& valueName) const {
    auto key = m_registry.find(model::foldCase(keyPath));
    if (key == m_registry.end()) {
        return nullptr;
    }
    auto value = key->second.find(model::foldCase(valueName));
    return value == key->second.end() ? nullptr : &value->second;
}

const FileVersion* MachineModel::fileVersion(const std::string& fileName) const {
    auto it = m_fileVersions.find(fileName);
    return it == m_fileVersions.end() ? nullptr : &it->second;
}

const ModelDriver* MachineModel::driver(const std::string& name) const {
    auto it = m_drivers.find(name);
    return it == m_drivers.end() ? nullptr : &it->second;
}

namespace detail {

// Splits the time so that only the part below a second needs the wide product, and nanoseconds is
// expected to be below one billion. 2 s and 500,000,000 ns at 3 GHz give 6,000,000,000 +
// 1,500,000,000 ticks; a fraction of a tick is dropped.
uint64_t tscTicksAt(uint64_t seconds, uint64_t nanoseconds, uint64_t hz) {
    // Below a second, nanoseconds times 20 GHz passes 64 bits: the product takes 128.
    const auto fraction = static_cast<unsigned __int128>(nanoseconds) * hz / 1'000'000'000u;
    return seconds * hz + static_cast<uint64_t>(fraction);
}

}  // namespace detail

// --- The active model ------------------------------------------------------------------

namespace {

// Held for a whole load, so two reloads cannot mix their overrides. The callbacks do not take it,
// since CPUID and TSC reads must not wait for a file to be parsed.
std::mutex g_loadLock;
// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// fully read model behind it.
std::atomic<const MachineModel*> g_active{nullptr};
std::atomic<uint64_t> g_tscFrequencyHz{0};
bool g_overridesInstalled = false;  // guarded by g_loadLock
std::string g_loadError;            // guarded by g_loadLock

// Every model ever made active stays alive: a thread may still be answering from it.
std::vector<std::unique_ptr<MachineModel>>& loadedModels() {
    // Created on first use, because the first load runs during static initialization, and never
    // deleted, so the models are still there while the process ends. The callers hold g_loadLock.
    static auto* models = new std::vector<std::unique_ptr<MachineModel>>();
    return *models;
}

bool modelCpuid(uint32_t leaf, uint32_t subleaf, CpuidResult& out) {
    const MachineModel* active = g_active.load(std::memory_order_acquire);
    // False says that no model answered. It can happen while a model is being removed: g_active is
    // cleared before the override itself.
    if (active == nullptr) {
        return false;
    }
    // Answers for the processor the calling thread is on now, so a thread that wants one
    // processor's leaves must be pinned to it.
    out = active->cpuid(currentProcessor(), leaf, subleaf);
    return true;
}

// Only the model's files exist while it is active.
bool modelGlob(const std::string& pattern, std::vector<std::string>& out) {
    const MachineModel* active = g_active.load(std::memory_order_acquire);
    if (active == nullptr) {
        return false;
    }
    model::expandModelGlob(active->files(), pattern, out);
    return true;
}

// The model's TSC advances at its frequency with the monotonic clock, from 0 at the
// machine's boot.
uint64_t modelTsc() {
    const uint64_t boot = lastMachineBootNs();  // first: the first read may boot the machine
    const uint64_t now = monotonicTimeNs();
    // A boot instant later than now counts as no time passed; the unsigned difference would
    // otherwise wrap to a huge TSC value.
    const uint64_t since = now > boot ? now - boot : 0;
    return detail::tscTicksAt(since / 1'000'000'000u, since % 1'000'000'000u,
                              g_tscFrequencyHz.load(std::memory_order_relaxed));
}

// Loads the model the environment names and makes it active, or removes the active one when the
// variable is unset or empty or the load fails. A failed reload thus does not keep the former
// model. Returns false only when there is an error text, so running without a model counts as
// success.
bool loadFromEnvironment(bool reportToStderr) {
    std::lock_guard<std::mutex> lock(g_loadLock);
    const std::string path = getEnv("PAVRIT_MACHINE").value_or("");
    std::unique_ptr<MachineModel> loaded;
    g_loadError.clear();
    // The new model may go with another state directory, so the boot instant is looked up again at
    // the next read.
    forgetMachineBoot();
    if (!path.empty()) {
        loaded = MachineModel::load(path, g_loadError);
        if (loaded == nullptr && reportToStderr) {
            std::fprintf(stderr, "%s\n", g_loadError.c_str());
        }
    }
    if (loaded != nullptr) {
        // Frequency and pointer are set before the overrides go in, so that the first call through
        // an override already finds both.
        g_tscFrequencyHz.store(loaded->tscFrequencyHz(), std::memory_order_relaxed);
        g_active.store(loaded.get(), std::memory_order_release);
        setCpuidOverride(modelCpuid);
        setGlobOverride(modelGlob);
        setTscOverride(TscOverride{modelTsc, loaded->tscFrequencyHz()});
        g_overridesInstalled = true;
        // Moving the unique_ptr does not move the model, so the pointer stored in g_active stays
        // right.
        loadedModels().push_back(std::move(loaded));
    } else {
        g_active.store(nullptr, std::memory_order_release);
        // The overrides are cleared only if a load here installed them, so a process that never
        // had a model leaves the override hooks untouched.
        if (g_overridesInstalled) {
            setCpuidOverride(nullptr);
            setGlobOverride(nullptr);
            clearTscOverride();
            g_overridesInstalled = false;
        }
    }
    return g_loadError.empty();
}

// The model is read when libPVOS is loaded, before anyone can ask for CPUID or the TSC.
[[maybe_unused]] const bool g_initialLoad = loadFromEnvironment(true);

}  // namespace

// Null when no model is active. A pointer once returned stays usable after a reload, but then
// describes the former machine, so ask again for the current one.
const MachineModel* activeMachineModel() {
    return g_active.load(std::memory_order_acquire);
}

// Reads the environment variable and the files anew. Nothing is printed here, unlike at the first
// load; the reason for a false result comes from machineModelError.
bool reloadMachineModel() {
    return loadFromEnvironment(false);
}

std::string machineModelError() {
    // The lock is needed because a reload rewrites the text; the caller gets a copy made while it
    // is held. The text is empty after a load without errors.
    std::lock_guard<std::mutex> lock(g_loadLock);
    return g_loadError;
}

}  // namespace pwr::os
