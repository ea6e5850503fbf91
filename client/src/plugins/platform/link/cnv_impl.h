// The two parts behind the CNV plug-in's slots: cnv-active (residencies from activity
// counters) and cnv-ltr (latency tolerance per component).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "plugins/platform/link/cnv.h"
#include "plugins/platform/link/latency_accumulator.h"
#include "plugins/platform/link/ltr_min_max_table.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

class CNV::ActiveImpl {
  public:
    explicit ActiveImpl(int pluginSid) : m_pluginSid(pluginSid), m_unread("cnv-active") {}
    ~ActiveImpl();
    ActiveImpl(const ActiveImpl&) = delete;
    ActiveImpl& operator=(const ActiveImpl&) = delete;

    // The component names from the operations of the message; 0, or 1 when a name was skipped.
    int learnNames(const pwr::MsgMetadata& message);
    // CALC-SCALE and CALC-MASK; 0.
    int readSettings(const pwr::MetricMetadata& metadata);
    int initReports(const pwr::SystemMetadata& system);
    // One sample of counters with the reset reason handed on; 0, or 1 when refused.
    int process(const pv_driver_msg& message, uint8_t reason);
    // Finalises the container when it holds data; 0, or 1 when that fails.
    int finalize();

  private:
    // The Unknown element, built when a reset is first seen.
    pwr::DataElement& unknownElement();

    int m_pluginSid;
    pwr::Metric* m_container = nullptr;
    uint64_t m_counterMask = 0;
    float m_scale = 0;
    pwr::DataElement* m_activeElement = nullptr;
    std::map<int, std::string> m_names;
    std::vector<uint64_t> m_previousCounters;
    uint64_t m_previousTimestamp = 0;
    bool m_firstInterval = true;
    pwr::DataElement* m_unknownElement = nullptr;
    // By component position; null where the position has no name.
    std::vector<const pwr::EntityHandle*> m_entities;
    std::vector<uint64_t> m_counters;  // the sample being processed
    // By component position: how the component's previous counter stands. One that read all
    // ones makes the next one read only a new baseline; the interval after that baseline is
    // given its own length, since the component's last point lies before the gap.
    enum class Baseline : uint8_t { kRead, kUnread, kAfterGap };
    std::vector<Baseline> m_baselines;
    pwr::UnreadWords m_unread;  // counters that read all ones, each said once
};

class CNV::LtrImpl {
  public:
    explicit LtrImpl(int pluginSid) : m_pluginSid(pluginSid), m_unread("cnv-ltr") {}
    ~LtrImpl();
    LtrImpl(const LtrImpl&) = delete;
    LtrImpl& operator=(const LtrImpl&) = delete;

    // The components' positions from the operations of the message; 0, or 1 when a name was
    // skipped.
    int learnNames(const pwr::MsgMetadata& message);
    int initReports(const pwr::SystemMetadata& system);
    // One sample of LTR registers; 0, or 1 when refused.
    int process(const pv_driver_msg& message, uint8_t reason);
    // The Min/Max tables and the containers; 0, or 1 when a container cannot be finalised.
    int finalize();

  private:
    int pushMinMaxTable(int type);

    int m_pluginSid;
    pwr::DataElement* m_element = nullptr;
    std::unique_ptr<LtrMinMaxTable> m_minMax;
    pwr::Metric* m_containers[2] = {nullptr, nullptr};
    // The containers' latency accumulators, which outlive them (a container does not own them).
    std::unique_ptr<LatencyAccumulator> m_accumulators[2];
    // One component as the reports know it since initReports.
    struct Component {
        std::string name;
        int position;
        const pwr::EntityHandle* entity;
    };

    std::map<int, const pwr::EntityHandle*> m_entities;  // by position
    std::map<std::string, int> m_positions;              // by component name
    std::vector<Component> m_components;                 // in name order; names learnt later are not reported
    int m_highestPosition = -1;
    pwr::UnreadWords m_unread;  // registers that read all ones, each said once
};
