// The report tables of a PCH activity feature. Each table wraps one metric container (the
// residency and count tables) or, for the mod-PHY lane assignment, one static table written
// into another table's container. Tables are units too, found by their NAME and METHOD.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config_limits.h"
#include "metrics/metric.h"
#include "plugins/core/platform_controller/pch_units.h"

namespace pwr {
class Attribute;
class DataElement;
class TableMessage;
struct SystemMetadata;
}  // namespace pwr

// What a component's METHOD asks for.
enum MethodType : int {
    METHOD_DIFF = 0,
    METHOD_INSTANCE = 1,
    METHOD_STATIC = 2,
    METHOD_SLP_S0 = 3,
    METHOD_WALLTIME_SLP_S0 = 4,
};

// The method of a METHOD text ("DIFF", "INSTANCE", "STATIC", "SLP-S0", "WALLTIME-SLP-S0"); false
// for any other text.
bool methodTypeOf(const std::string& text, int& method);

// The largest lane index + 1 a mod-PHY stream writes; one value for the library, set from a
// feature's metadata and back to 16 at the start of every run.
// The lanes are read by the registers of one driver message, which holds at most 65535
// operations: no lane table can describe more lanes than that.
inline constexpr uint64_t kMaxLaneLimit = pwr::config_limits::kModPhyLanes;
uint64_t laneLimit();
void setLaneLimit(uint64_t limit);
void resetLaneLimit();

class OutTable {
  public:
    virtual ~OutTable();
    virtual void initialize(const pwr::SystemMetadata& system) = 0;
    virtual int setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) = 0;
    virtual int setElement(uint64_t timestamp, pwr::DataElement* element) = 0;
    // The entity's sample of that timestamp was left out: its time since its last sample is not
    // measured, and its next element is only a new baseline.
    void setNotMeasured(uint64_t timestamp, const pwr::EntityHandle* entity) {
        if (m_metric != nullptr) {
            m_metric->setNotMeasured(timestamp, entity);
        }
    }
    // The element's sample of that timestamp was left out, and its value is read whole in each
    // sample: only the time since its last sample is not measured, and its next element
    // measures its own interval.
    void setBaseline(uint64_t timestamp, pwr::DataElement& element) {
        if (m_metric != nullptr) {
            m_metric->setBaseline(timestamp, element);
        }
    }
    void setName(const std::string& name) { m_name = name; }
    virtual void finalize() = 0;
    virtual void release() {}

    pwr::Metric* metric() const { return m_metric; }
    const std::string& name() const { return m_name; }

    std::string m_containerTag;
    std::string m_note;
    std::string m_featureTag;

  protected:
    pwr::Metric* m_metric = nullptr;
    std::string m_name;
};

// Residency of a group of components in two (or three) states.
class DiffOutTable : public OutTable, public Unit {
  public:
    DiffOutTable(const std::string& name, UnitProperty* property);
    ~DiffOutTable() override;

    void initialize(const pwr::SystemMetadata& system) override;
    int setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) override;
    int setElement(uint64_t timestamp, pwr::DataElement* element) override;
    void finalize() override;

    // The entity attribute "Description", made once per table.
    const pwr::Attribute* descriptionAttribute();

    bool m_describeEntities = false;
    std::vector<pwr::Metric::EntityDescCombo> m_combinations;
    // Entities that count several devices together, with their count.
    std::vector<std::pair<const pwr::EntityHandle*, uint32_t>> m_aggregatedEntities;
    std::string m_entityColumnTitle;
    std::string m_stateColumnTitle;
    int m_timelineTableType = 0;

  private:
    const pwr::Attribute* m_descriptionAttribute = nullptr;
};

// Counts of a register word, as sampled values.
class InstOutTable : public OutTable, public Unit {
  public:
    InstOutTable() = default;
    ~InstOutTable() override;

    void initialize(const pwr::SystemMetadata& system) override;
    int setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) override;
    int setElement(uint64_t timestamp, pwr::DataElement* element) override;
    void finalize() override;
};

using LaneFunctionNames = std::map<uint32_t, std::string>;
using LaneRateNames = std::map<std::pair<uint32_t, uint32_t>, std::string>;

// The function and rate of every mod-PHY lane, written as a static table at the end.
class ModphyOutTable : public OutTable, public Unit {
  public:
    ModphyOutTable(const std::string& name, const LaneFunctionNames& functions, const LaneRateNames& rates,
                   UnitProperty* property);
    ~ModphyOutTable() override;

    void initialize(const pwr::SystemMetadata& system) override;
    int setElement(uint64_t, pwr::DataElement*, uint64_t) override { return 0; }
    int setElement(uint64_t, pwr::DataElement*) override { return 0; }
    void finalize() override;
    void release() override;

    // Borrows the metric of another table; never deleted here.
    void borrowMetric(pwr::Metric* metric) { m_metric = metric; }
    // Stores a lane's function or rate code (indexes at or above the lane limit are ignored).
    void setLane(uint32_t index, bool function, uint32_t code);
    // A lane's function or rate word read all ones (it was not read): a lane with a word that
    // no sample read has no known assignment and is left out of the table.
    void setLaneUnread(uint32_t index, bool function);

    std::vector<uint32_t> m_laneFunctions;
    std::vector<uint32_t> m_laneRates;
    uint32_t m_laneCount = 0;

  private:
    void writeLaneTable();
    void sizeLanes(uint64_t limit);

    // Per lane, the words read (kFunctionWord, kRateWord) and those that read all ones.
    static constexpr uint8_t kFunctionWord = 1;
    static constexpr uint8_t kRateWord = 2;
    std::vector<uint8_t> m_laneWordsRead;
    std::vector<uint8_t> m_laneWordsUnread;

    pwr::TableMessage* m_tableMessage = nullptr;
    LaneFunctionNames m_functionNames;
    LaneRateNames m_rateNames;
};
