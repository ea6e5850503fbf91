// A collection of the simulated driver: the configuration it was given, the start, polls
// and stop that sample its records, and where the samples go.
//
// A sample pass reads the performance counter once and reads every register of the pass
// at that instant, so that counter deltas and timestamp deltas agree. For each CPU it
// takes one sample of every record that has the pass's trigger and selects that CPU:
// each read descriptor gives `size` bytes, each write descriptor is applied.
//
// In timed mode the samples of one CPU form batches, written as events 7001 (BEGIN),
// 7002 (POLL) and 7003 (END) of the driver's provider:
//
//   batch:  u32 high and u32 low half of the performance counter, u16 CPU, u16 0,
//           u32 bytes of sample records that follow, the sample records
//   sample: u8 plug-in id, u8 0, u8 metric id, u8 0, u8 message id, u8 0, u16 n,
//           n 32-bit words of payload (the read bytes, zero-padded to whole words)
//
// A batch holds at most 65,535 bytes; more samples go to the next event.
//
// In continuous mode the samples are kept as wire records (u64 performance counter,
// u16 CPU, u8 plug-in id, u8 metric id, u8 message id, u16 payload length, the read
// bytes) until a read takes them; at most kMaxPendingBytes wait, later ones are dropped.
//
// In low-overhead and continuous modes a timer samples the POLL records at the blob's
// interval (none for an interval of 0); in plain timed mode each poll request does.
//
// At a stop the driver's log gets "collection samples=<taken> dropped=<n> lost-events=<n>".
//
// The first sampled read of each source is logged: "sample <collector> <source> size=<n>".
// A source the model makes read all ones one sample in N (SampleFaults) reads so in the
// samples; at the stop, before the "collection" line, the log gets "all-ones <collector>
// <source> size=<n> samples=<k> of=<m>" for each source that did: k of its m sampling
// instants read all ones.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/trace_provider.h"
#include "pavritdrv/collection_config.h"
#include "pavritdrv/register_access.h"
#include "pavritdrv/sample_faults.h"

namespace pwr::sim {

inline constexpr os::Guid kCollectionDriverProvider = {
    0xe4383c64, 0x17ab, 0x455d, {0x81, 0x26, 0x63, 0xa0, 0xd2, 0x8e, 0x9f, 0xa3}};
inline constexpr uint16_t kBeginEvent = 7001;
inline constexpr uint16_t kPollEvent = 7002;
inline constexpr uint16_t kEndEvent = 7003;

class Collection {
  public:
    static constexpr uint32_t kMaxPendingBytes = 64u << 20;
    static constexpr uint32_t kBatchHeadBytes = 16;
    static constexpr uint32_t kSampleHeadBytes = 8;
    static constexpr uint32_t kWireHeadBytes = 15;

    Collection(RegisterAccess& registers, const CollectorTable& collectors, SimulatedDriver& log,
               SampleFaults faults = SampleFaults());
    ~Collection();
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    // Registers for samples and immediate accesses; take the lock around their use.
    RegisterAccess& registers() { return m_registers; }
    std::mutex& lock() { return m_lock; }

    // A new configuration; an empty one clears it. 0, 87 for a blob that is not one,
    // 31 while collecting.
    uint32_t configure(const uint8_t* blob, uint32_t size, bool continuous, uint32_t perTickSize);
    void setPollingMode(bool on);
    // 0; 31 without a configuration or while collecting.
    uint32_t start();
    // Samples the POLL records when no timer does.
    void poll();
    // Ends a collection with the END samples; nothing when none runs.
    void stop();
    // Moves the whole wire records that fit into `size` bytes; returns their length.
    uint32_t takeContinuous(uint8_t* out, uint32_t size);

  private:
    void sample(uint8_t trigger, uint16_t eventId);
    void sampleCpu(uint32_t cpu, uint8_t trigger, uint16_t eventId, uint64_t now);
    // Reads and writes a record's descriptors; the read bytes go to `payload`.
    void takeSample(const CollectionRecord& record, uint32_t cpu, uint64_t now, uint8_t* payload);
    void flushBatch(uint16_t eventId);
    // At a stop: a line for each source that read all ones in the collection.
    void logAllOnes();
    void runTimer(uint32_t intervalMs);
    void stopTimer();

    RegisterAccess& m_registers;
    const CollectorTable& m_collectors;
    SimulatedDriver& m_log;
    SampleFaults m_faults;
    std::mutex m_lock;
    std::optional<CollectionConfig> m_config;
    bool m_continuous = false;
    uint32_t m_perTickSize = 0;
    bool m_pollingMode = false;
    bool m_running = false;

    os::ProviderHandle m_provider = 0;
    std::vector<uint8_t> m_batch;  // the batch being filled
    uint32_t m_batchBytes = 0;
    std::vector<uint8_t> m_payload;  // one record's read bytes
    std::vector<uint8_t> m_pending;  // continuous wire records not yet read
    uint64_t m_samples = 0;
    uint64_t m_dropped = 0;
    uint64_t m_lostEvents = 0;

    std::thread m_timer;
    std::condition_variable m_timerWake;
    bool m_timerStop = false;
};

}  // namespace pwr::sim
