// Reads the output configuration files, which say how the summary tables of every metric
// container are presented: which tables a container shows and in which order, each
// table's settings (TableInfo), the order of a feature's metric containers, and the order
// of the features in a report. Process-wide; parsed before post-processing and queried
// by the metric containers, the summary accumulators and the report writers.
//
// Statements (T0_T1_T2_T3_T4=V, see config_line.h):
//   <platform>_OUTPUT-ORDER_TAG_FEATURE_ORDER=<feature>,<feature>,...
//   <platform>_<feature>_TAG_TABLE_ORDER=<container>,<container>,...
//   <platform>_<feature>_<container>_<table type>_<key>=<value>
// Queries look under the platform "ALL" only.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/table_info.h"

namespace pwr {

class SystemMetadata;

class WriterInterfaceConfigFileParser {
  public:
    static WriterInterfaceConfigFileParser* instance();

    // Replaces the state with the contents of the files, read in order. -1 at the first
    // file that fails (what was stored up to its failing line stays), else 0. The
    // metadata is not consulted.
    int parse(const std::vector<std::string>& files, const SystemMetadata& metadata);
    // Frees the state; the queries then find nothing.
    void destroy();

    // The settings of a table of a container ("ALL_" + feature + "_" + container), copied
    // into out; false, out untouched, when there are none.
    bool getTableInfoFor(TableInfo& out, const std::string& containerTag, const std::string& featureTag,
                         const std::string& tableType) const;
    // The table types of a container in the order of their first settings.
    bool getTableOrderForMetric(std::deque<std::string>& out, const std::string& containerTag,
                                const std::string& featureTag) const;
    bool getMetricOrderForFeature(std::deque<std::string>& out, const std::string& featureTag) const;
    // False, out untouched, when no feature order was given.
    bool getFeatureOrder(std::deque<std::string>& out) const;
    // A feature's tag once per configured container; false when there is none.
    bool getAllFeaturePrefixes(std::deque<std::string>& out) const;

    WriterInterfaceConfigFileParser(const WriterInterfaceConfigFileParser&) = delete;
    WriterInterfaceConfigFileParser& operator=(const WriterInterfaceConfigFileParser&) = delete;

  private:
    struct State;

    WriterInterfaceConfigFileParser();
    ~WriterInterfaceConfigFileParser();

    std::unique_ptr<State> m_state;
};

}  // namespace pwr
