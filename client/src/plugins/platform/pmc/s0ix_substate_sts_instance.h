// The worker of one S0ix substate status feature: reads the PMC's status registers in its
// PWRM register window, and records for every IP block mapped to one of their bits whether
// it was "In State" (bit set) at each sample. The summary tells whether it ever was.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "feature_table/ever_observed_accumulator.h"
#include "framework/plugin_requirement.h"
#include "metrics/metric.h"
#include "runtime/unread_words.h"

class WriterStream;
struct pv_driver_msg;

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class InputMsg;
class Metadata;
class MetricMetadata;
class MsgMetadata;
struct SystemMetadata;
}  // namespace pwr

class S0ixSubstateStsInstance {
  public:
    static constexpr uint8_t kNoReset = 5;

    S0ixSubstateStsInstance(int pluginId, int metricId, const std::string& name, const std::string& title,
                            const std::string& tag);
    ~S0ixSubstateStsInstance();
    S0ixSubstateStsInstance(const S0ixSubstateStsInstance&) = delete;
    S0ixSubstateStsInstance& operator=(const S0ixSubstateStsInstance&) = delete;
    // The feature's name, and why a value the result holds is none the collection would have
    // taken (empty while every one is usable): the feature gives no table without it.
    const std::string& name() const { return m_name; }
    const std::string& storedValueFault() const { return m_storedValueFault; }

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int processMetricMetadata(const pwr::MetricMetadata& metadata);
    int processMsgMetadata(const pwr::MsgMetadata& metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int finalizeReports();
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    int reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata& system);

    // Register index -> (entity name -> bit), the register indices in order of first mention.
    const std::map<int, std::map<std::string, uint32_t>>& bitMaps() const { return m_bitMaps; }
    const EverObservedAccumulator* summary() const { return m_summary.get(); }

  private:
    int m_pluginId;
    int m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_tag;

    std::unique_ptr<pwr::Metric> m_metric;
    std::unique_ptr<EverObservedAccumulator> m_summary;
    std::unique_ptr<pwr::DataElement> m_element;
    std::map<int, std::string> m_operationNames;  // position -> register, for the log
    // Per register index, the entities of its bit map in name order, with their bits.
    struct Entity {
        const pwr::EntityHandle* handle;
        uint32_t bit;
    };
    std::vector<std::vector<Entity>> m_entityGroups;
    std::map<std::string, int> m_registerIndex;
    // Per entity group: its register's name.
    std::vector<std::string> m_groupRegisters;
    pwr::UnreadWords m_unread;  // by entity group: the registers said to read all ones
    // Why a value the result holds is none the collection would have taken; the feature gives
    // no table then.
    std::string m_storedValueFault;
    int m_nextIndex = 0;
    std::map<int, std::map<std::string, uint32_t>> m_bitMaps;
    const pwr::DataDescriptor* m_states[2] = {nullptr, nullptr};  // "Not In State", "In State"

    uint64_t m_resetTsc = 0;
    uint8_t m_resetReason = kNoReset;
};
