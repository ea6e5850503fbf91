/*
 * Answers questions about the machine from the active machine model when there is one. Firmware
 * tables, the version record and display devices have no other source, so without a model they end
 * in a "not found" or "no more items" error, while processor counts and relations fall back to
 * sysconf and sysfs. For relations, both sources feed addProcessor, which groups processors under
 * a key of topology ids and builds the group masks of each record.
 */
#include "os/system.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <tuple>

#include "os/error.h"
#include "os/machine_model.h"

namespace pwr::os {

namespace {

// The online CPUs of the host from a sysfs list such as "0-3,6,8-9".
std::vector<uint32_t> onlineHostCpus() {
    // An empty result means failure to the caller. The sample list above gives 0, 1, 2, 3, 6, 8,
    // 9.
    std::vector<uint32_t> cpus;
    std::ifstream in("/sys/devices/system/cpu/online");
    std::string list;
    if (!std::getline(in, list)) {
        return cpus;
    }
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t end = list.find(',', pos);
        if (end == std::string::npos) {
            end = list.size();
        }
        const std::string item = list.substr(pos, end - pos);
        unsigned long first = 0;
        unsigned long last = 0;
        char dash = 0;
        const int n = std::sscanf(item.c_str(), "%lu%c%lu", &first, &dash, &last);
        if (n == 1) {
            // A single number such as "6" is a range of one.
            last = first;
        } else if (n != 3 || dash != '-' || last < first || last - first > 65536) {
            // One malformed item discards the whole list, so that a partial set of CPUs is never
            // taken for the full one. The limit on the range keeps a nonsensical item from filling
            // memory.
            return {};
        }
        for (unsigned long cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(static_cast<uint32_t>(cpu));
        }
        pos = end + 1;
    }
    return cpus;
}

// False when the file cannot be opened or does not start with a number; out is meaningful only
// after true.
bool readSysfsNumber(uint32_t cpu, const char* name, long& out) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + name);
    return static_cast<bool>(in >> out);
}

// Sets the processor's bit in the mask of its group, adding that mask on first use: processor 70
// is bit 6 of group 1.
void addToRecord(ProcessorRelationRecord& record, uint32_t processor) {
    const auto group = static_cast<uint16_t>(processor / kProcessorsPerGroup);
    const uint64_t bit = uint64_t{1} << (processor % kProcessorsPerGroup);
    for (auto& mask : record.groupMasks) {
        if (mask.group == group) {
            mask.mask |= bit;
            return;
        }
    }
    record.groupMasks.push_back(GroupAffinity{bit, group});
}

// Records in the order their first processor appears; key -> record index.
using RelationKey = std::tuple<long, long, long, long>;
void addProcessor(std::map<RelationKey, std::size_t>& index, std::vector<ProcessorRelationRecord>& out,
                  std::vector<uint32_t>& threads, const RelationKey& key, uint32_t processor) {
    auto it = index.find(key);
    if (it == index.end()) {
        // The index is out.size() before the append, which is where the new record lands. The
        // thread counter is appended with it, so out and threads stay parallel.
        it = index.emplace(key, out.size()).first;
        out.emplace_back();
        threads.push_back(0);
    }
    addToRecord(out[it->second], processor);
    ++threads[it->second];
}

}  // namespace

uint32_t getSystemFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t bufferSize) {
    const MachineModel* machine = activeMachineModel();
    const ModelFirmwareTable* table =
        machine != nullptr ? machine->firmwareTable(provider, tableId) : nullptr;
    if (table == nullptr) {
        setLastError(kErrorFileNotFound);
        return 0;
    }
    const auto size = static_cast<uint32_t>(table->bytes.size());
    if (buffer != nullptr && bufferSize >= size) {
        std::memcpy(buffer, table->bytes.data(), size);
    } else {
        // The size is returned here too, so the caller tells a copy from a refusal by comparing
        // the result with bufferSize, or by the last error.
        setLastError(kErrorInsufficientBuffer);
    }
    return size;
}

bool getVersionInfo(OsVersionInfo& out) {
    const MachineModel* machine = activeMachineModel();
    if (machine == nullptr || !machine->osVersion().has_value()) {
        out = OsVersionInfo{};
        setLastError(kErrorFileNotFound);
        return false;
    }
    out = *machine->osVersion();
    return true;
}

bool enumDisplayDevice(const std::string& device, uint32_t index, DisplayDevice& out) {
    const MachineModel* machine = activeMachineModel();
    if (machine != nullptr) {
        const auto& adapters = machine->displays();
        if (device.empty()) {
            if (index < adapters.size()) {
                out = adapters[index].adapter;
                return true;
            }
        } else {
            // A name match with too few monitors does not end the search; it runs on and falls
            // through to the error below, which ends a caller's enumeration.
            for (const auto& adapter : adapters) {
                if (adapter.adapter.deviceName == device && index < adapter.monitors.size()) {
                    out = adapter.monitors[index];
                    return true;
                }
            }
        }
    }
    setLastError(kErrorNoMoreItems);
    return false;
}

uint32_t activeProcessorCount() {
    if (const MachineModel* machine = activeMachineModel()) {
        return machine->processorCount();
    }
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; the result is at least 1 on this path, so callers can divide by
    // it or size arrays with it.
    return count > 0 ? static_cast<uint32_t>(count) : 1;
}

bool getProcessorRelations(ProcessorRelation relation, std::vector<ProcessorRelationRecord>& out) {
    out.clear();
    std::map<RelationKey, std::size_t> index;
    std::vector<uint32_t> threads;
    if (const MachineModel* machine = activeMachineModel()) {
        const auto& cpus = machine->processors();
        for (uint32_t i = 0; i < cpus.size(); ++i) {
            const ModelProcessor& cpu = cpus[i];
            // A core id alone is not enough for a key: core 0 of package 0 and core 0 of package 1
            // must become two records. A package key leaves the other parts 0, so all its cores
            // fall into one record.
            const RelationKey key = relation == ProcessorRelation::Package
                                        ? RelationKey{cpu.package, 0, 0, 0}
                                        : RelationKey{cpu.package, cpu.die, cpu.module, cpu.core};
            addProcessor(index, out, threads, key, i);
        }
    } else {
        const std::vector<uint32_t> cpus = onlineHostCpus();
        if (cpus.empty()) {
            setLastError(kErrorNotSupported);
            return false;
        }
        for (uint32_t cpu : cpus) {
            long package = 0;
            long core = 0;
            if (!readSysfsNumber(cpu, "physical_package_id", package) ||
                !readSysfsNumber(cpu, "core_id", core)) {
                // Records built from earlier CPUs are dropped, so a failure leaves out empty.
                out.clear();
                setLastError(kErrorNotSupported);
                return false;
            }
            const RelationKey key = relation == ProcessorRelation::Package ? RelationKey{package, 0, 0, 0}
                                                                           : RelationKey{package, 0, 0, core};
            addProcessor(index, out, threads, key, cpu);
        }
    }
    if (relation == ProcessorRelation::Core) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            // With processors 0 and 4 on one core, the count is 2, the mask 0x11 and the flag is
            // set. Package records keep flags 0.
            out[i].flags = threads[i] > 1 ? kProcessorRelationSmt : 0;
        }
    }
    return true;
}

}  // namespace pwr::os
