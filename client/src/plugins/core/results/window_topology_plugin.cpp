/*
 * Builds the CPU topology and hands it to the system metadata as text. The driver's list of
 * processor numbers fixes the CPU index of each logical processor, and the operating system's core
 * and package records fill the table entry at that index. The table then goes to the driver, whose
 * answer supplies the native model ids. The order matters: the map is needed for the ordinals, the
 * ordinals for the flags, and all of them for the request. If one of these steps fails, the build
 * returns 1 before the metadata is touched.
 */
#include "plugins/core/results/window_topology_plugin.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "os/cpuid.h"
#include "os/device_io.h"
#include "plugins/core/core_log_tags.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kUUID = "8e8ef160-2db2-11e6-bdf4-0800200c9a66";
constexpr uint32_t kFeatureLeaf = 7;
constexpr uint32_t kHybridBit = 1u << 15;  // leaf 7 EDX
// Byte offset of the native model id inside one entry of the driver's answer, so it has to agree
// with the layout of pv_cpu_topology_entry.
constexpr std::size_t kNativeModelOffset = 16;

void* driverHandle() {
    // Without a plug-in environment the device calls get the invalid handle instead of a null
    // pointer being followed here.
    return g_pluginEnvironment != nullptr ? g_pluginEnvironment->getPavritDrvHandle()
                                          : PluginEnvironment::kInvalidHandle;
}

void logProcessorNumbersFailed() {
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_FATAL, kWindowTopologyLogTag)
        << "IOCTL_PROCESSOR_GROUP_TOPOLOGY failed." << std::endl;
}

// Stores the ordinal of each record into the entries of its processors, through the field
// that select picks; the masks of a record are the first one (cores) or all of them.
template <typename Select>
bool assignOrdinals(const std::vector<pwr::os::ProcessorRelationRecord>& records, bool firstMaskOnly,
                    const ProcessorIndexMap& map, pv_cpu_topology& topology, const char* what,
                    Select select) {
    // Marks which CPU indexes were reached, so that a processor missing from all the records is
    // found after the loop rather than keeping its initial ordinal unnoticed.
    std::vector<bool> assigned(topology.entries.size(), false);
    for (uint32_t ordinal = 0; ordinal < records.size(); ++ordinal) {
        const auto& masks = records[ordinal].groupMasks;
        // A core lies within a single processor group, while a package may span several, so
        // packages need all their masks.
        const std::size_t maskCount = firstMaskOnly ? std::min<std::size_t>(masks.size(), 1) : masks.size();
        for (std::size_t m = 0; m < maskCount; ++m) {
            for (uint32_t bit = 0; bit < pwr::os::kProcessorsPerGroup; ++bit) {
                // Bit n of a mask stands for processor n of that group. With record 2 holding mask
                // 0xC in group 0, processors 2 and 3 are looked up in the map, and the entries at
                // their CPU indexes get ordinal 2. The 64-bit one is needed because the bit number
                // can exceed 31.
                if ((masks[m].mask & (uint64_t{1} << bit)) == 0) {
                    continue;
                }
                const auto found = map.find({masks[m].group, static_cast<uint8_t>(bit)});
                // The operating system and the driver must agree on the set of processors; a
                // processor known only to the former fails the whole build.
                if (found == map.end() || found->second >= topology.entries.size()) {
                    PW_LOG_TAG(
                        PW_LOG_LEVEL_ERROR, kWindowTopologyLogTag,
                        "ERROR: processor %u of group %u is not among the driver's processor numbers\n", bit,
                        static_cast<unsigned>(masks[m].group));
                    return false;
                }
                select(topology.entries[found->second]) = ordinal;
                assigned[found->second] = true;
            }
        }
    }
    for (std::size_t index = 0; index < assigned.size(); ++index) {
        if (!assigned[index]) {
            PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kWindowTopologyLogTag,
                       "ERROR: CPU index %zu belongs to no %s of the operating system\n", index, what);
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- pv_cpu_topology -----------------------------------------------------------------------

std::vector<uint8_t> pv_cpu_topology::toBytes() const {
    // The head is seven 32-bit words, 28 bytes, followed directly by the entries in CPU index
    // order. readNativeModelIds() relies on the same layout.
    const uint32_t head[7] = {numPackages, 0, numCores, static_cast<uint32_t>(entries.size()), 0, 0, 0};
    static_assert(sizeof(head) == kHeadBytes, "the head is 28 bytes");
    std::vector<uint8_t> bytes(kHeadBytes + entries.size() * sizeof(pv_cpu_topology_entry));
    std::memcpy(bytes.data(), head, kHeadBytes);
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!entries.empty()) {
        std::memcpy(bytes.data() + kHeadBytes, entries.data(),
                    entries.size() * sizeof(pv_cpu_topology_entry));
    }
    return bytes;
}

// Takes only the native model id from each entry of the answer; the indexes and flags stay as they
// were computed here. Entry 0 has its id at 28 + 16 = 44, so the answer must hold at least 48
// bytes for it. Entries beyond the end of a shorter answer keep the value they had.
void pv_cpu_topology::readNativeModelIds(const std::vector<uint8_t>& answer) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = kHeadBytes + i * sizeof(pv_cpu_topology_entry) + kNativeModelOffset;
        if (at + sizeof(uint32_t) <= answer.size()) {
            std::memcpy(&entries[i].nativeModelAndCoreType, answer.data() + at, sizeof(uint32_t));
        }
    }
}

// ---- WindowTopologyPlugin ------------------------------------------------------------------

WindowTopologyPlugin::WindowTopologyPlugin() : TopologyPlugin(kUUID), impl(new Impl()) {
    addCapability(new pwr::PluginCapability("WinTopPlug", "", true));
}

// The constructor allocates impl with new, and this object is its owner.
WindowTopologyPlugin::~WindowTopologyPlugin() {
    delete impl;
}

int WindowTopologyPlugin::buildTopology(pwr::SystemMetadata& metadata, uint64_t coresPerModule) {
    // Starts as a failure, so an exception caught below is reported like a failed step and returns
    // 1.
    int status = 1;
    try {
        status = impl->buildTopology(metadata, coresPerModule);
    } catch (const std::exception& e) {
        PW_ERROR("ERROR: building the CPU topology failed: %s\n", e.what());
    }
    if (status != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_FATAL, kWindowTopologyLogTag, "FATAL: ERROR retrieving CPU Topology\n");
        return 1;
    }
    return 0;
}

// ---- WindowTopologyPlugin::Impl ------------------------------------------------------------

bool WindowTopologyPlugin::Impl::mapProcessorNumbers(const std::vector<pwr::os::ProcessorNumber>& numbers,
                                                     uint32_t bytesReturned, ProcessorIndexMap& map) {
    map.clear();
    // The driver must fill the array exactly. A shorter answer would leave trailing numbers that
    // it never wrote, and these would enter the map as real processors.
    if (bytesReturned != numbers.size() * sizeof(pwr::os::ProcessorNumber)) {
        logProcessorNumbersFailed();
        return false;
    }
    for (uint32_t index = 0; index < numbers.size(); ++index) {
        // The position in the driver's list becomes the CPU index. If a number occurs twice,
        // emplace keeps the first index; the second can then never be assigned, and
        // assignOrdinals() fails on it.
        map.emplace(std::make_pair(numbers[index].group, numbers[index].number), index);
    }
    return true;
}

bool WindowTopologyPlugin::Impl::assignCores(const std::vector<pwr::os::ProcessorRelationRecord>& cores,
                                             const ProcessorIndexMap& map, pv_cpu_topology& topology) {
    // The core ordinals run from 0 to numCores - 1, which lets topologyText() use them as vector
    // indexes.
    topology.numCores = static_cast<uint32_t>(cores.size());
    return assignOrdinals(cores, true, map, topology, "core",
                          [](pv_cpu_topology_entry& entry) -> uint32_t& { return entry.coreIndex; });
}

bool WindowTopologyPlugin::Impl::assignPackages(const std::vector<pwr::os::ProcessorRelationRecord>& packages,
                                                const ProcessorIndexMap& map, pv_cpu_topology& topology) {
    topology.numPackages = static_cast<uint32_t>(packages.size());
    return assignOrdinals(packages, false, map, topology, "package",
                          [](pv_cpu_topology_entry& entry) -> uint32_t& { return entry.packageIndex; });
}

// Marks the first entry, in CPU index order, that carries each distinct core, reserved word and
// package, so the ordinals must be assigned before. With cores 0, 0, 1, 1 in one package, entries
// 0 and 2 get kFirstOfCore, while only entry 0 gets kFirstOfPackage and kFirstCpu.
void WindowTopologyPlugin::Impl::setFlags(pv_cpu_topology& topology) {
    std::set<uint32_t> cores;
    std::set<uint32_t> reservedWords;
    std::set<uint32_t> packages;
    for (std::size_t index = 0; index < topology.entries.size(); ++index) {
        pv_cpu_topology_entry& entry = topology.entries[index];
        entry.flags = 0;
        // insert() reports true in second only when the value was not in the set yet.
        if (cores.insert(entry.coreIndex).second) {
            entry.flags |= pv_cpu_topology_entry::kFirstOfCore;
        }
        if (reservedWords.insert(entry.reserved).second) {
            entry.flags |= pv_cpu_topology_entry::kFirstOfReservedWord;
        }
        if (packages.insert(entry.packageIndex).second) {
            entry.flags |= pv_cpu_topology_entry::kFirstOfPackage;
        }
        if (index == 0) {
            entry.flags |= pv_cpu_topology_entry::kFirstCpu;
        }
    }
}

// Writes six numbers per CPU: index, package, core, native model and two fixed -1 fields, each
// followed by a space. CPU 3 in package 0 and core 1 without a known model gives "3 0 1 -1 -1 -1
// ".
std::string WindowTopologyPlugin::Impl::topologyText(const pv_cpu_topology& topology, bool hybrid) {
    std::vector<uint32_t> modelOfCore(topology.numCores, 0);
    bool modelKnown = false;
    if (hybrid) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kWindowTopologyLogTag, "INFO: CPU NativeModelID:\n");
        for (std::size_t index = 0; index < topology.entries.size(); ++index) {
            const pv_cpu_topology_entry& entry = topology.entries[index];
            const uint32_t model = entry.nativeModelAndCoreType;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kWindowTopologyLogTag, "INFO: \t LP[%d] = 0x%x\n",
                       static_cast<int>(index), model);
            // An id of 0 counts as not reported. It neither sets modelKnown nor overrides what
            // another processor of the same core told.
            if (model == 0 || entry.coreIndex >= modelOfCore.size()) {
                continue;
            }
            modelKnown = true;
            uint32_t& kept = modelOfCore[entry.coreIndex];
            // The first nonzero id of a core wins, and a different one later only causes a
            // warning. If the two processors of a core report 0 and 5, both are written with 5.
            if (kept == 0) {
                kept = model;
            } else if (kept != model) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kWindowTopologyLogTag,
                           "WARNING: CPU Native Model info for Core%d is inconsistent. (0x%x != 0x%x)",
                           static_cast<int>(entry.coreIndex), kept, model);
            }
        }
    }
    std::string text;
    for (std::size_t index = 0; index < topology.entries.size(); ++index) {
        const pv_cpu_topology_entry& entry = topology.entries[index];
        text += std::to_string(index) + " " + std::to_string(entry.packageIndex) + " " +
                std::to_string(entry.coreIndex);
        // Once any id is known, a core without one is written as 0; -1 appears when no CPU gave an
        // id or the processor is not hybrid.
        if (modelKnown && entry.coreIndex < modelOfCore.size()) {
            text += " " + std::to_string(modelOfCore[entry.coreIndex]);
        } else {
            text += " -1";
        }
        text += " -1 -1 ";
    }
    return text;
}

int WindowTopologyPlugin::Impl::buildTopology(pwr::SystemMetadata& metadata, uint64_t coresPerModule) {
    const uint32_t count = pwr::os::activeProcessorCount();
    const bool hybrid = (pwr::os::cpuid(kFeatureLeaf, 0).edx & kHybridBit) != 0;
    pv_cpu_topology topology;
    // The table, the number array and the map all cover this same count, which
    // mapProcessorNumbers() checks against the bytes the driver returned.
    topology.entries.resize(count);

    void* const driver = driverHandle();
    std::vector<pwr::os::ProcessorNumber> numbers(count);
    uint32_t returned = 0;
    if (!pwr::os::deviceIoControl(driver, IOCTL_PROCESSOR_GROUP_TOPOLOGY, nullptr, 0, numbers.data(),
                                  static_cast<uint32_t>(numbers.size() * sizeof(pwr::os::ProcessorNumber)),
                                  &returned)) {
        logProcessorNumbersFailed();
        return 1;
    }
    ProcessorIndexMap map;
    if (!mapProcessorNumbers(numbers, returned, map)) {
        return 1;
    }

    std::string cpuidText;
    std::string hgsText;
    // The cpuid topology is only logged for comparison, and its failure does not stop the build.
    // hgsText is different: it is passed to the metadata at the end.
    if (getCpuidTopology(numbers, cpuidText, hgsText) == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kWindowTopologyLogTag, "DEBUG: Topology string from cpuid: %s\n",
                   cpuidText.c_str());
    }

    std::vector<pwr::os::ProcessorRelationRecord> relations;
    if (!pwr::os::getProcessorRelations(pwr::os::ProcessorRelation::Core, relations) ||
        !assignCores(relations, map, topology)) {
        return 1;
    }
    if (!pwr::os::getProcessorRelations(pwr::os::ProcessorRelation::Package, relations) ||
        !assignPackages(relations, map, topology)) {
        return 1;
    }
    // Has to follow both assignments and precede toBytes(), because the flags are derived from the
    // ordinals and travel in the request.
    setFlags(topology);

    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_DEBUG, kWindowTopologyLogTag) << "Sending Topology Data " << std::endl;
    const std::vector<uint8_t> request = topology.toBytes();
    // The answer has the size of the request, since the driver's entries are read back at the same
    // offsets.
    std::vector<uint8_t> answer(request.size());
    if (!pwr::os::deviceIoControl(driver, IOCTL_CPU_TOPOLOGY, request.data(),
                                  static_cast<uint32_t>(request.size()), answer.data(),
                                  static_cast<uint32_t>(answer.size()), &returned)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kWindowTopologyLogTag, "WARNING: Error sending topology info\n");
        return 1;
    }
    // Must run before topologyText(), which takes the model column from these ids.
    topology.readNativeModelIds(answer);

    const std::string text = topologyText(topology, hybrid);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kWindowTopologyLogTag,
               "DEBUG: Topology string from OS APIs and native model id: %s\n", text.c_str());
    metadata.buildTopology(text, coresPerModule);
    metadata.buildHGSFeedbackMapping(hgsText);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kWindowTopologyLogTag, "INFO: OK, built topology: \n");
    metadata.getCPUTopology().dumpPackages();
    return 0;
}
