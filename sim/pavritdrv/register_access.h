// Reading and writing the machine's registers as a descriptor names them: the key of its
// collector's fields in the machine model, the instance of the CPU it runs on, and the
// time of the sample it belongs to. Every write is logged.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "driver_support/simulated_driver.h"
#include "os/machine_registers.h"
#include "pavritdrv/collection_config.h"

namespace pwr::sim {

// The model's register that a descriptor of a register collector reads (MSR, MMIO, IPC,
// CONFIGDB, MAILBOX, PCH-MAILBOX, TELEM, PMT): its kind and key. False for the others.
bool registerKey(const Descriptor& descriptor, os::RegisterKind& kind, uint64_t& key);

// The source a descriptor reads as the request log names it, after its collector's name:
// "0xFE050128" for a register, "0:23:0+0x24" for a configuration dword, "guid=0xFDC76193
// endpoint=2 sample=1" for a telemetry sample. False for a collector that reads no source.
bool describeSource(const Descriptor& descriptor, char* where, std::size_t size);

class RegisterAccess {
  public:
    // Without a machine model there are no registers: every access fails with 31 and a
    // sampled register reads as zeros (all ones for an MMIO word).
    RegisterAccess(const os::MachineModel* machine, SimulatedDriver& log);

    uint32_t processorCount() const { return m_processors; }

    // Puts `descriptor.size` bytes (at most 8) of the register into `out`, the value's
    // low bytes first (a PCI read takes the configuration-space bytes, all ones for a
    // function the machine lacks). A telemetry sample of 16 bytes is the sample record
    // {u32 GUID, u16 PCI location of its endpoint, u16 endpoint id, u64 value}. 0; 5 for a
    // denied register; 31 for one the machine lacks; 87 for a collector that reads nothing.
    uint32_t read(const Descriptor& descriptor, uint32_t processor, uint64_t counterTime, uint8_t* out);

    // The first read of every source (register, MMIO word, configuration word, telemetry
    // sample) is logged once: "read KIND WHERE size=N status=S".

    // Logs the first sampled read of each source: "sample KIND WHERE size=N". A collection
    // calls it for every read of its samples.
    void noteSampled(const Descriptor& descriptor);

    // Applies the descriptor's value (under its value mask for MMIO and PCI) on one CPU.
    // 0; 5 for a register that is denied or not writable; 31 for one the machine lacks;
    // 87 for a collector that writes nothing.
    uint32_t write(const Descriptor& descriptor, uint32_t processor, uint64_t counterTime);

  private:
    // The PCI location of a telemetry endpoint, as a sample record carries it.
    struct EndpointLocation {
        uint32_t guid;
        uint16_t endpointId;
        uint16_t location;
    };

    uint32_t registerStatus(uint32_t status) const;
    uint32_t readSource(const Descriptor& descriptor, uint32_t processor, uint64_t counterTime, uint8_t* out);
    // The collector, size and key (a PCI read: bus, device, function and offset) of a source.
    using SourceIdentity = std::tuple<uint16_t, uint16_t, uint64_t>;

    // Whether the source is not in `seen` yet (it is then added); false for a collector that
    // reads no source.
    bool firstTime(std::set<SourceIdentity>& seen, const Descriptor& d);
    void logFirstRead(const Descriptor& d, uint32_t status);
    uint16_t endpointLocation(uint32_t guid, uint16_t endpointId) const;

    std::unique_ptr<os::MachineRegisters> m_registers;
    std::vector<EndpointLocation> m_endpointLocations;
    uint32_t m_processors = 0;
    SimulatedDriver& m_log;
    std::mutex m_readLock;
    std::set<SourceIdentity> m_readSources;     // sources read
    std::set<SourceIdentity> m_sampledSources;  // sources read in samples
};

}  // namespace pwr::sim
