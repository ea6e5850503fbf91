// The automation summary writer ("auto"): the whole run as one line of comma-separated
// values appended to Automation_Summary.csv in the output directory, preceded by a header
// line whenever the columns differ from the file's latest header.
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "framework/plugin.h"

class AutoWriter : public WriterPlugin {
  public:
    AutoWriter();

    int openOutput(const std::string& outputBase, bool continuous) override;
    int closeOutput() override;

    // The path of the summary file for an output base: its directory part and
    // "Automation_Summary.csv".
    static std::string summaryPath(const std::string& outputBase);
    // The cell as a CSV field: quoted, with doubled quotes, when it holds "," or '"'.
    static std::string csvField(const std::string& text);

  protected:
    void getColumnTitles(const pwr::TableMessage& table, std::deque<std::string>& titles) const override;

  private:
    int writeMessage(const pwr::SystemMessage& message) override;
    int writeMessage(const pwr::TableMessage& message) override;
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override;

    // Takes the columns of one table delivery; false when its row does not fit the titles.
    bool processTable(const pwr::TableMessage& table);
    void addColumn(const std::string& name, const std::string& value);

    std::string m_outputBase;
    std::vector<std::string> m_columns;
    std::vector<std::string> m_values;
    std::deque<std::string> m_titles;
};
