// The summary CSV writer ("sum"): every summary table of the run in one file, container by
// container in the order of the output configuration, each column padded to its widest
// cell. With the output base "console" the tables are printed on standard output too.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "plugins/writers/text_writer.h"

namespace pwr {
class TableMessage;
}

class SummaryWriter : public TextWriter {
  public:
    SummaryWriter();

    int openOutput(const std::string& outputBase, bool continuous) override;
    int closeOutput() override;

  private:
    int writeMessage(const pwr::TextMessage& message) override;
    int writeMessage(const pwr::TableMessage& message) override;
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override;

    void noteContainer(uint32_t containerId);
    // The head of a new spool (title, header rows, notes) and the value row of a delivery
    // that carries values; 1 when a cell could not be read.
    int writeTable(TextTableSpool& spool, bool created, const pwr::TableMessage& table);
    void writeHead(TextTableSpool& spool, const pwr::TableMessage& table);
    int writeValues(TextTableSpool& spool, const pwr::TableMessage& table);

    bool m_console = false;
    std::vector<uint32_t> m_containerOrder;
    std::set<uint32_t> m_knownContainers;
    TextTableFile::TagMap m_tags;
    std::string m_cell;
};
