// The over-time trace writer ("int"): every data point of every metric as rows of
// over-time tables in <output>_trace.csv. Each row carries a sample number, the time since
// the start of the collection and the sample's duration; residencies and deltas are also
// shown as times, percentages and rates. Sampled metrics get one table per container,
// entity and view; traced metrics one table per container, entity and descriptor, with a
// row per traced element.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/plugin.h"
#include "plugins/writers/column_store.h"
#include "runtime/formatter.h"
#include "runtime/writer_message.h"

namespace pwr {
class DataElement;
class DataDescriptor;
class Quantity;
}  // namespace pwr

// One table of the over-time writers.
struct TableState {
    std::unique_ptr<ColumnStore> store;
    uint64_t sampleCounter = 0;
    bool headerMade = false;
    // Sampled layout.
    uint16_t sampleColumn = 0;
    uint16_t timeColumn = 0;
    uint16_t durationColumn = 0;
    std::unordered_map<uint64_t, uint16_t> valueColumns;
    std::unordered_map<uint64_t, uint16_t> attributeColumns;
    // (value column key, column) of the elements of a row, by their position in it.
    std::vector<std::pair<uint64_t, uint16_t>> columnHints;
    // Traced layout.
    uint16_t tracedSampleColumn = 0;
    uint16_t tracedTimeColumn = 0;
    uint16_t tracedEntityColumn = 0;
    uint16_t tracedStateColumn = 0;
    uint16_t tracedValueColumn = 0;
    uint16_t tracedDurationColumn = 0;
    std::unordered_map<uint64_t, uint16_t> tracedAttributeColumns;
};

class IntWriterV2 : public WriterPlugin {
  public:
    // How a view shows an element's value.
    enum ValueMode : int {
        kRawValue = 0,
        kRate = 1,
        kPercentage = 2,
        kMicroseconds = 3,
    };
    enum TickUnit : int {
        kMilliseconds = 0,
        kMicrosecondUnit = 1,
    };

    IntWriterV2();
    ~IntWriterV2() override;

    int openOutput(const std::string& outputBase, bool continuous) override;
    int closeOutput() override;

    static uint64_t combineIds(uint64_t first, uint64_t second);
    // Ticks of the collection clock as milliseconds or microseconds with two decimals;
    // false (out untouched) when the clock frequency is not known.
    bool formatTicks(uint64_t ticks, int unit, std::string& out) const;

  protected:
    IntWriterV2(const std::string& uuid, const std::string& name, const std::string& help,
                const std::string& capabilitySuffix, const std::string& fileSuffix, bool hidden);

    // 17 and 18.
    virtual int writeSampledMetric(const pwr::Metric& metric, uint64_t tableKey, int valueMode,
                                   const pwr::Quantity* quantity, const std::string& titleSuffix,
                                   const std::string& defaultText);
    virtual int writeTracedMetric(const pwr::Metric& metric);

    int writeMessage(const pwr::MetricContainerInfoMessage& message) override;
    int writeMessage(const pwr::Metric& metric) override;
    int writeMessage(const pwr::SystemMessage& message) override;
    int writeMessage(const pwr::TextMessage& message) override;

    // The views of the metric's data point, by its type.
    int writeMetric(const pwr::Metric& metric);
    // The table under the keys, or null.
    TableState* findTable(uint64_t groupKey, uint64_t tableKey);
    // The table under the keys, made with the title and default cell text when it is new.
    TableState* getColumnStore(const std::string& title, uint64_t groupKey, uint64_t tableKey,
                               const std::string& defaultText);
    // Forgets everything of the previous run.
    void resetRun();

    // The units suffix of a view's value columns.
    static std::string unitsSuffix(int valueMode, const pwr::Quantity* quantity);
    // The cell of an element's value in a view. False, with the mode's warning, when the
    // mode does not apply to the value; true with `useDefault` set when the value cannot be
    // computed (no clock frequency, a zero duration).
    bool valueCell(const pwr::Metric& metric, const pwr::DataElement& element, int valueMode, std::string& out,
                   bool& useDefault);
    // The column of the key, added with the title `makeTitle` gives when it is new; -1 when
    // the table takes no more columns.
    template <class MakeTitle>
    int columnOf(TableState& table, std::unordered_map<uint64_t, uint16_t>& columns, uint64_t key,
                 MakeTitle makeTitle) {
        const auto found = columns.find(key);
        if (found != columns.end()) {
            return found->second;
        }
        const int column = table.store->addColumn(makeTitle());
        if (column >= 0) {
            columns.emplace(key, static_cast<uint16_t>(column));
        }
        return column;
    }
    // Header and row of one traced element in its table; with `entityColumn` the table has
    // an entity column after the time. 0, or 1 when an additional attribute does not
    // resolve (the row is then dropped).
    int writeTracedElement(const pwr::Metric& metric, const pwr::DataElement& element, TableState& table,
                           uint64_t timestamp, bool entityColumn);
    // The time cell of a row: the raw timestamp, or the time since the start in the unit.
    void timeCell(uint64_t timestamp, int unit, const std::string& defaultText, std::string& out) const;
    void setCell(TableState& table, int column, std::string_view text);

    std::string m_suffix;
    std::string m_path;
    FILE* m_out = nullptr;
    double m_clockMHz = 0.0;
    uint64_t m_startTimestamp = 0;
    std::map<uint64_t, std::map<uint64_t, TableState>> m_tables;
    // The same tables by (group key, table key), for the per-record lookups.
    struct KeyPairHash {
        std::size_t operator()(const std::pair<uint64_t, uint64_t>& keys) const {
            return std::hash<uint64_t>()(keys.first * 0x9E3779B97F4A7C15ull ^ keys.second);
        }
    };
    std::unordered_map<std::pair<uint64_t, uint64_t>, TableState*, KeyPairHash> m_tableIndex;
    bool m_rawTimestamps = false;
    bool m_residencyTicks = false;
    std::map<uint32_t, pwr::TimelineTableType> m_timelineTypes;

    // Scratch of the per-record paths, reused.
    std::string m_cell;
    std::string m_time;
    std::string m_duration;
    std::vector<uint64_t> m_rowEntities;
    std::vector<TableState*> m_touched;
    pwr::RealFormatter m_twoDecimals{0, 2};
};
