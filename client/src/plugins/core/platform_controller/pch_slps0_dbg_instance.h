// The worker of one SLP_S0 debug feature (pch-slps0-dbg and its SoC and IOE twins). At
// collection set-up it finds the PCH's PWRM base through the SSRAM, switches SSRAM reads on
// for the run when the configuration asks, and asks for the configured debug registers at
// every sample. In post-processing each register bit becomes the state of one IP entity
// ("In State" when set) in one of two sampled-value metrics, blocking reasons (DBG0-DBG2)
// and wakeup reasons (WAKE1, WAKE2), whose ever-observed summaries are the report.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "feature_table/ever_observed_accumulator.h"
#include "framework/plugin.h"
#include "runtime/unread_words.h"

class WriterStream;

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class InputMsg;
class Metadata;
class Metric;
struct SystemMetadata;
}  // namespace pwr

class PCHSlpS0DbgInstance {
  public:
    // Bit maps 0-2 belong to DBG0-DBG2, 3 and 4 to WAKE1 and WAKE2.
    static constexpr std::size_t kRegisterCount = 5;
    using BitMap = std::map<std::string, int>;  // IP name -> bit number

    PCHSlpS0DbgInstance(int pluginId, int metricId, const std::string& name, const std::string& title,
                        const std::string& tag);
    virtual ~PCHSlpS0DbgInstance();
    PCHSlpS0DbgInstance(const PCHSlpS0DbgInstance&) = delete;
    PCHSlpS0DbgInstance& operator=(const PCHSlpS0DbgInstance&) = delete;

    // 0 with the metric metadata (and, with an SSRAM base, the register message) appended;
    // 1 when SSRAM reads cannot be switched on or the SSRAM or PWRM base cannot be read.
    // A register changed before the failure is put back at once.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    // Both metrics are finalised; 1 when either fails.
    int finalizeReports();
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);

    // Reading access for the tests.
    const std::map<std::string, uint32_t>& registerPositions() const { return m_registerPositions; }
    const std::array<BitMap, kRegisterCount>& bitMaps() const { return m_bitMaps; }
    pwr::Metric* blockingMetric() const { return m_blockingMetric.get(); }
    pwr::Metric* wakeupMetric() const { return m_wakeupMetric.get(); }

  private:
    // Feeds the bits of one register value into the metric; false (logged) on a failure.
    bool feedRegister(uint64_t timestamp, uint32_t value, const BitMap& bits,
                      const std::map<std::string, const pwr::EntityHandle*>& entities, pwr::Metric& metric,
                      bool wakeup);

    int m_pluginId;
    int m_metricId;
    std::unique_ptr<pwr::Metric> m_blockingMetric;
    std::unique_ptr<pwr::Metric> m_wakeupMetric;
    std::unique_ptr<pwr::DataElement> m_element;
    std::map<std::string, const pwr::EntityHandle*> m_blockingEntities;
    std::map<std::string, const pwr::EntityHandle*> m_wakeupEntities;
    std::map<std::string, uint32_t> m_registerPositions;  // "DBG0" ... "WAKE2" -> value index
    std::array<BitMap, kRegisterCount> m_bitMaps;
    std::map<int, const pwr::DataDescriptor*> m_stateDescriptors;  // 0 "Not In State", 1 "In State"
    std::unique_ptr<EverObservedAccumulator> m_blockingSummary;
    std::unique_ptr<EverObservedAccumulator> m_wakeupSummary;
    std::string m_name;
    std::string m_title;
    std::string m_tag;
    // By register index (kRegisterCount: the PWRMBASE pointer): the words said to read all ones.
    pwr::UnreadWords m_unread;
};
