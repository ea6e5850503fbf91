// The raw text writer ("raw"): every data point of every metric container, unaggregated,
// in <output>.txt. Text messages are written as they arrive; at the end, one table per
// container (in ascending container id) with a "Timestamp" column and one column per
// entity and descriptor.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "framework/plugin.h"
#include "plugins/writers/column_store.h"

namespace pwr {
class DataDescriptor;
class EntityHandle;
}  // namespace pwr

class RawWriterV2 : public WriterPlugin {
  public:
    RawWriterV2();
    ~RawWriterV2() override;

    int openOutput(const std::string& outputBase, bool continuous) override;
    int closeOutput() override;

  private:
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override;
    int writeMessage(const pwr::Metric& metric) override;
    int writeMessage(const pwr::SystemMessage& message) override;
    int writeMessage(const pwr::TextMessage& message) override;

    // One row of the container's table for its data point.
    int writeRow(const pwr::Metric& metric);
    ColumnStore* getColumnStore(const pwr::Metric& metric);
    // The column of the (entity, descriptor) pair, added when it is new; -1 when the table
    // takes no more columns.
    int columnFor(ColumnStore& store, std::unordered_map<uint64_t, uint16_t>& columns,
                  const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor,
                  const std::string& unitsSuffix);

    std::string m_suffix = ".txt";
    std::string m_path;
    FILE* m_out = nullptr;
    int m_writeError = 0;  // the error of the first write to m_out that failed
    std::map<uint32_t, std::unique_ptr<ColumnStore>> m_tables;
    std::map<uint32_t, std::unordered_map<uint64_t, uint16_t>> m_columns;
    std::set<uint32_t> m_prepared;
    std::string m_cell;
};
