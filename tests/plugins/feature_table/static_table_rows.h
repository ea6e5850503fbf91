// A recording stream that also keeps the static tables containers push (a head, then one
// delivery per row): by title, the column titles and the rows' cells in delivery order.
#pragma once
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "runtime/table_message.h"

namespace pwr::test {

class StaticTableRows : public RecordingMetricStream {
  public:
    struct Table {
        std::vector<std::string> header;
        std::vector<std::vector<std::string>> rows;
    };
    std::map<std::string, Table> staticTables;

  private:
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override {
        infos.push_back(message);
        const pwr::TableMessage* table = message.getStaticTableRowInfo();
        if (table == nullptr) {
            return 0;
        }
        std::deque<std::string> cells;
        if (table->getMessageId() != m_lastTableId) {
            m_lastTableId = table->getMessageId();
            getColumnTitles(*table, cells);
            staticTables[table->getTitle()].header.assign(cells.begin(), cells.end());
            return 0;
        }
        getRowValues(*table, cells);
        staticTables[table->getTitle()].rows.emplace_back(cells.begin(), cells.end());
        return 0;
    }

    uint32_t m_lastTableId = 0;
};

}  // namespace pwr::test
