// Module C-state residency: each CPU module's time in its hardware C-states, from residency
// counters that one input message reads at every sample. The counters' names come from the
// message's operations ("<prefix>_Module0-C1_<type>": module Module0, state C1); the time no
// counter claims goes to the configured inferred state.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/platform/pmc/single_capability_plugin.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

inline constexpr const char* kModuleCStateUuid = "2fc22500-0f37-11e7-9598-0800200c9a66";

class ModuleCState : public SingleCapabilityPlugin {
  public:
    class Impl;

    ModuleCState();

    // Records the reset on an existing object; without one the message is consumed (2).
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
    // Also sets the library's first-interval flag again.
    void beginRun_i(pwr::RunPhase phase) override;
};

class ModuleCState::Impl : public SingleCapabilityImpl {
  public:
    explicit Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {}
    ~Impl() override;

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Finalises the container when it holds data; always 0.
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

  private:
    // One counter as the reports know it since initReports.
    struct Counter {
        pwr::DataElement* element;
        std::size_t entitySlot;  // index into m_entities
    };

    int setUpCounters(const pwr::SystemMetadata& system);
    // Says once per counter that it read all ones, when the value does.
    void sayIfUnread(std::size_t counter, uint64_t value);
    // The module's counter read all ones at `t`: its time up to then is not measured (once it
    // has residencies; before, its first residencies give their interval).
    void leaveOut(std::size_t entity, uint64_t t);
    int record(pwr::DataElement& element, const pwr::EntityHandle* entity, uint64_t value, uint64_t t,
               uint64_t duration, const char* valueWarning);

    float m_scale = 0;
    std::map<int, std::string> m_counterNames;
    std::string m_inferredName;
    pwr::Metric* m_container = nullptr;
    std::map<std::string, pwr::DataElement*> m_stateElements;  // by state name
    pwr::DataElement* m_inferredElement = nullptr;
    std::vector<Counter> m_counters;                    // by counter index; element null without a name
    std::vector<const pwr::EntityHandle*> m_entities;   // distinct, in order of their first counter
    std::vector<uint64_t> m_entitySums;                 // per entity, the sample being processed
    uint64_t m_lastTsc = 0;
    std::vector<uint64_t> m_previous;
    std::vector<uint64_t> m_current;  // the sample being processed, by counter
    // Per entity: a counter of the sample being processed was not read (or the module is not
    // measured from this sample).
    std::vector<bool> m_entityUnread;
    // Per entity: a counter of the sample before was not read; this sample is the new baseline.
    std::vector<bool> m_entityBaseline;
    // Per entity: it was given to the container (its time is measured from its last sample).
    std::vector<bool> m_entityDelivered;
    // Per entity: no residency yet; its first residencies give their interval.
    std::vector<bool> m_entityResumes;
    pwr::UnreadWords m_unread{"module-cstate"};
};
