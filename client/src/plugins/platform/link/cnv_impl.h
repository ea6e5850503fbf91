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
#include "runtime/counter_outrun.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

class CNV::ActiveImpl {
  public:
    explicit ActiveImpl(int pluginSid) : m_pluginSid(pluginSid), m_unread("cnv-active"), m_resets("cnv-active") {}
    ~ActiveImpl();
    ActiveImpl(const ActiveImpl&) = delete;
    ActiveImpl& operator=(const ActiveImpl&) = delete;

    // The component names from the operations of the message; 0, or 1 when a name was skipped.
    int learnNames(const pwr::MsgMetadata& message);
    // CALC-SCALE and CALC-MASK; 0.
    int readSettings(const pwr::MetricMetadata& metadata);
    int initReports(const pwr::SystemMetadata& system);
    // One sample of counters; 0, or 1 when refused. A sample taken after a sleep is only the
    // counters' new baseline (the container shows the time across the sleep as Unknown).
    int process(const pv_driver_msg& message);
    // Finalises the container when it holds data; 0, or 1 when that fails.
    int finalize();

  private:
    // The residencies of the interval since the previous sample; 0, or 1 when refused.
    int measure(uint64_t timestamp);
    // Component i's sample at the timestamp was left out; its next reading is only a new
    // baseline.
    void leaveOut(uint64_t timestamp, std::size_t i);

    int m_pluginSid;
    pwr::Metric* m_container = nullptr;
    uint64_t m_counterMask = 0;
    float m_scale = 0;
    pwr::DataElement* m_activeElement = nullptr;
    std::map<int, std::string> m_names;
    std::vector<uint64_t> m_previousCounters;
    uint64_t m_previousTimestamp = 0;
    // By component position; null where the position has no name.
    std::vector<const pwr::EntityHandle*> m_entities;
    std::vector<uint64_t> m_counters;  // the sample being processed
    // By component position: whether its previous counter was read (0: it was left out), and
    // whether the container has data of it.
    std::vector<uint8_t> m_previousRead;
    std::vector<uint8_t> m_fed;
    pwr::UnreadWords m_unread;  // counters that read all ones, each said once
    // The counters' range and clock (from initReports on), and the counters said reset.
    pwr::CounterWidth m_width;
    double m_ticksPerMs = 0.0;
    pwr::CounterOutrun m_resets;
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
    // One sample of LTR registers; 0, or 1 when refused. A register that reads all ones has
    // the value "Unknown"; a sample taken while the machine slept gives no extreme to the
    // Min/Max tables.
    int process(const pv_driver_msg& message);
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
