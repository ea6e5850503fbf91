// PCH IP latency limit: how long each of up to three IP blocks of the PCH limits the memory
// latency tolerance request to the CPU. The collection set-up programs the PCH's latency-limit
// control register for the chosen IPs (option lat-limit-ip, default SPA, SPB, SPC); the
// collector reads one limit-residency counter per IP slot, whose deltas become the residency
// of "Limiting LTR" per IP.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/platform/pmc/single_capability_plugin.h"
#include "runtime/counter_outrun.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

inline constexpr const char* kLatencyLimitUuid = "00a94f5f-b2ea-4434-8476-9935d8dddd70";

class LatencyLimit : public SingleCapabilityPlugin {
  public:
    class Impl;

    static const std::vector<std::string> s_defaultIpList;

    LatencyLimit();

    // Takes the first "lat-limit-ip=<IP>,..." of a run; the set-up hands it to the run.
    void handleBroadcastOption(const std::string& option) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // The IP names of the option, until a set-up takes them (for tests).
    const std::vector<std::string>& optionList() const { return m_optionList; }

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    // Options are broadcast before the run-state hook drops the implementation object, so the
    // list is kept here until the set-up copies it.
    std::vector<std::string> m_optionList;
    // A "lat-limit-ip" without value was reported. The options reach the plug-in again for
    // the post-processing of the same invocation; one option is reported once.
    bool m_missingIpReported = false;
};

class LatencyLimit::Impl : public SingleCapabilityImpl {
  public:
    static constexpr std::size_t kSlots = 3;

    explicit Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {}
    ~Impl() override;

    // Applies the INIT keys, checks the IP list, writes the control register once and hands
    // the keys and the IP names on as metadata; 1 when the list or the write fails.
    int initializeCollection(std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& options);
    int validateIpList();
    // The control register's value for the IP list: per slot, the IP's code with 0x60 at the
    // slot's starting bit.
    uint32_t controlValue();
    int writeLatencyLimitControl();

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

    std::vector<std::string>& ipList() { return m_ipList; }

  private:
    void applyInitKey(const std::string& key, const std::string& value);
    // Hands the value to the container with the duration it gives (0: the container's own).
    int record(pwr::DataElement& element, std::size_t slot, uint64_t value, uint64_t t, uint64_t duration,
               const char* valueWarning, const char* dataWarning);
    // The slot's residency of the interval that ends at `t`; 1 when the container refused it.
    int recordSlot(std::size_t slot, uint32_t current, uint64_t t, uint64_t duration);

    // What the container knows of a slot's IP.
    struct SlotState {
        bool delivered = false;  // it has a residency (its time is measured from its last point)
        bool resumes = false;    // a sample was left out before its first residency, which gives its interval
    };

    pwr::Metric* m_container = nullptr;
    uint64_t m_previousTsc = 0;
    uint64_t m_counterMask = 0;
    float m_scale = 0;
    bool m_firstDelta = true;
    uint64_t m_controlAddress = 0;
    pwr::DataElement* m_limitingElement = nullptr;
    std::vector<const pwr::EntityHandle*> m_entities;  // by slot
    std::map<std::string, uint32_t> m_ipCodes;
    std::map<uint32_t, uint32_t> m_slotBits;
    std::vector<uint64_t> m_previous;
    SlotState m_slotStates[kSlots];
    pwr::UnreadWords m_unread{"pch-ip-lat-limit"};  // by slot: the counters said to read all ones
    pwr::CounterOutrun m_resets{"pch-ip-lat-limit"};  // by slot: the counters said reset
    double m_ticksPerMs = 0.0;
    std::map<int, std::string> m_entityNames;  // by slot
    std::vector<std::string> m_ipList;
};
