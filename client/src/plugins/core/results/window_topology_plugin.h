// The OS topology plug-in: builds the CPU topology from the collection driver's numbering
// of the CPUs (processor group and number of every CPU index), the operating system's
// enumeration of cores and packages, and the processors' own CPUID view (for the hardware
// feedback mapping), and tells the driver the result, learning from it the native model
// id and core type of every processor.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/topology_plugin.h"
#include "os/system.h"
#include "os/thread.h"
#include "plugins/core/results/cpuid_topology.h"

// The collection driver's requests: the processor numbers of the CPU indexes (N x 4 bytes
// out), and the topology record (the same 28 + 20 x N bytes in and out).
inline constexpr uint32_t IOCTL_PROCESSOR_GROUP_TOPOLOGY = 0x9C402418;
inline constexpr uint32_t IOCTL_CPU_TOPOLOGY = 0x9C40241C;

// One CPU index of the topology record, 20 bytes.
struct pv_cpu_topology_entry {
    static constexpr uint32_t kFirstOfCore = 1u << 0;
    static constexpr uint32_t kFirstOfReservedWord = 1u << 1;
    static constexpr uint32_t kFirstOfPackage = 1u << 2;
    static constexpr uint32_t kFirstCpu = 1u << 3;

    uint32_t coreIndex = 0;     // ordinal of its core in the OS's core enumeration
    uint32_t reserved = 0;      // always 0
    uint32_t packageIndex = 0;  // ordinal of its package in the OS's package enumeration
    uint32_t flags = 0;
    uint32_t nativeModelAndCoreType = 0;  // from the driver: core type << 24 | native model id; 0 none
};
static_assert(sizeof(pv_cpu_topology_entry) == 20, "a topology entry is 20 bytes");

// The topology record of IOCTL_CPU_TOPOLOGY: a 28-byte head (packages, 0, cores,
// processors, 12 reserved bytes) and one entry per CPU index.
struct pv_cpu_topology {
    static constexpr uint32_t kHeadBytes = 28;

    uint32_t numPackages = 0;
    uint32_t numCores = 0;
    std::vector<pv_cpu_topology_entry> entries;

    // The record as the driver takes it, little-endian.
    std::vector<uint8_t> toBytes() const;
    // Takes the native model ids from the driver's answer, which has the size of toBytes.
    void readNativeModelIds(const std::vector<uint8_t>& answer);
};

// (processor group, number within the group) -> CPU index.
using ProcessorIndexMap = std::map<std::pair<uint16_t, uint8_t>, uint32_t>;

class WindowTopologyPlugin : public TopologyPlugin {
  public:
    class Impl;

    WindowTopologyPlugin();
    ~WindowTopologyPlugin() override;

    // The FATAL line "ERROR retrieving CPU Topology" and 1 when the build fails, else 0.
    int buildTopology(pwr::SystemMetadata& metadata, uint64_t coresPerModule) override;

  private:
    Impl* impl;
};

class WindowTopologyPlugin::Impl : public CPUIDTopology {
  public:
    // 0, or 1 with the metadata's topology untouched.
    int buildTopology(pwr::SystemMetadata& metadata, uint64_t coresPerModule);

    // The driver's processor numbers as a map; false (with the FATAL line of a failed
    // request) when the bytes it returned are not one number per processor.
    static bool mapProcessorNumbers(const std::vector<pwr::os::ProcessorNumber>& numbers,
                                    uint32_t bytesReturned, ProcessorIndexMap& map);
    // Numbers the OS's cores (or packages) in order and stores the number in the entries of
    // their processors (a core by its first group mask, a package by all of them), and sets
    // the count. False when a processor of the enumeration maps to no CPU index, or a CPU
    // index belongs to no core (package).
    static bool assignCores(const std::vector<pwr::os::ProcessorRelationRecord>& cores,
                            const ProcessorIndexMap& map, pv_cpu_topology& topology);
    static bool assignPackages(const std::vector<pwr::os::ProcessorRelationRecord>& packages,
                               const ProcessorIndexMap& map, pv_cpu_topology& topology);
    // Marks the first CPU index of every core and package, and CPU index 0.
    static void setFlags(pv_cpu_topology& topology);
    // The topology text (six numbers per CPU index) of the record. On a hybrid platform the
    // driver's native model ids are given per core (the first one of the core's processors
    // that is not 0); otherwise, and when the driver gave none, -1.
    static std::string topologyText(const pv_cpu_topology& topology, bool hybrid);
};
