// The continuous writer of the "json" format: one numbered file per flush,
// <base>_<n>.pvjson with n from 0, holding the metadata of the containers first seen since
// the last flush, a description of the system and every sample buffered since then.
#pragma once
#include <cstdio>
#include <string>

#include "continuous_writer/continuous_writer.h"

class JsonFileOutput;

class ContWriter : public ContinuousWriter {
  public:
    explicit ContWriter(const std::string& baseName) : ContinuousWriter(baseName) {}

    // Writes the next numbered file and empties both buffers; false, with a message, when
    // the file could not be created or written whole.
    bool flushContinuousResults(const pwr::SystemMetadata& system) override;

    // The number the next file gets.
    int getFlushCount() const { return m_flushCount; }

  private:
    static void writeValues(JsonFileOutput& out, const Metadata& node);

    int m_flushCount = 0;
};
