// The over-time CSV writer with metadata file ("qdx-csv"): the over-time data in a layout
// for a downstream tool. Sampled metrics give one wide table per container and view, traced
// metrics per-entity tables with an entity column, each titled on two lines with its units.
// Tables of a metric with a feature tag go into a file named after the tag, the others
// into one common file; <base>_meta_qdx.csv lists each metric's possible values and
// (entity, descriptor) combinations. Everything is written when the output is closed.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "plugins/writers/int_writer_v2.h"
#include "runtime/data.h"

class QdxTextWriter : public IntWriterV2 {
  public:
    QdxTextWriter();

    int openOutput(const std::string& outputBase, bool continuous) override;
    int closeOutput() override;

    // Fills the metadata of the metric's name the first time there is something to record.
    int processMetaData(const pwr::Metric& metric);
    // Writes <base>_meta_qdx.csv; 0, or 1 when it cannot be written.
    int writeMetadataFile();
    // The part of a data file's name that a feature tag gives: lower case, a leading "pmt-"
    // removed, and every character other than a letter, a digit, "-" or "_" made "_".
    static std::string tagFileName(const std::string& tag);

  protected:
    int writeSampledMetric(const pwr::Metric& metric, uint64_t tableKey, int valueMode,
                           const pwr::Quantity* quantity, const std::string& titleSuffix,
                           const std::string& defaultText) override;
    int writeTracedMetric(const pwr::Metric& metric) override;

  private:
    int writeMessage(const pwr::TextMessage& message) override;

    // The table under the keys, made when it is new; records the tag as the group's.
    TableState* getColumnStore(const std::string& title, uint64_t groupKey, const std::string& featureTag,
                               uint64_t tableKey, const std::string& defaultText);
    // Opens a data file and writes the collected text into it; null, with a warning, on failure.
    FILE* openDataFile(const std::string& path);

    std::string m_baseName;
    std::string m_collectedText;
    std::map<uint64_t, std::string> m_featureTags;
    std::map<std::string, std::vector<pwr::Data>> m_metadata;
    // The data files being written at the close whose first failed write is known, and its error.
    std::map<FILE*, int> m_writeErrors;
};
