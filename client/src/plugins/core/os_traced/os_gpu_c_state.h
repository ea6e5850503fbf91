// The OS graphics C-state plug-in: how long the graphics engine was busy (at least one DMA
// packet outstanding) and idle, from the graphics kernel's packet start and stop events,
// how often it woke from idle, and the wakeup rate.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
}  // namespace pwr

class OSGPUCState : public MetricPlugin {
  public:
    OSGPUCState();
    ~OSGPUCState() override;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    // A resume consumes no message: the first packet after it is a packet like any other.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // Pushes the state that ends at the timestamp: 0 "Active", 1 "Idle".
    int setGfxState(int state, uint64_t timestamp);

    // The wakeups per second of the time measured: a sleep has no wakeups of the graphics.
    double wakeupRate() const;

    // For tests.
    uint64_t wakeupCount() const { return m_wakeupCount; }
    uint32_t outstandingPackets() const { return m_outstandingPackets; }

  protected:
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    // `inRun`: the packet lies in the run's time (see pwr::RunWindow); one before a slice's
    // start sets the state in force at it and counts no wakeup.
    int packetStart(uint64_t key, uint64_t timestamp, bool inRun);
    int packetStop(uint64_t key, uint64_t timestamp);

    std::map<int, const pwr::DataDescriptor*> m_gfxStateDescriptors;
    std::vector<uint64_t> m_pendingPackets;  // sorted; grows only past its largest size
    std::unique_ptr<pwr::Metric> m_metric;
    std::unique_ptr<pwr::DataElement> m_dataElement;
    bool m_gfxActive = false;
    uint32_t m_outstandingPackets = 0;
    uint64_t m_wakeupCount = 0;
    double m_collectionDurationSec = 0;
    // The collection's span in ticks and their clock: the wakeup rate leaves out the time
    // the machine slept.
    uint64_t m_startTsc = 0;
    uint64_t m_stopTsc = 0;
    double m_clockMHz = 0;
    bool m_missingReportsWarned = false;
};
