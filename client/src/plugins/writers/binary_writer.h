// The "bin" writer: the samples of every metric container in the .pvbin record format, for
// programs that read the system's output through its library. A file is a sequence of
// records [u16 payload size][u8 kind][payload], little-endian, grouped by kind: strings (0),
// one system record (1), handles (2), container metadata (3) and samples (4). Strings and
// handles are stored once and named by 16-bit indices from 1; a container is described
// once per process. After a recording one file <base>.pvbin is written at the close; in a
// continuous collection every flush writes <base>_<n>.pvbin, n from 0, with what was
// produced since the previous file, and the close writes what came after the last flush.
#pragma once
#include <memory>
#include <string>

#include "framework/plugin.h"

class BinaryWriter : public WriterPlugin {
  public:
    class Impl;

    BinaryWriter();
    ~BinaryWriter() override;

    int openOutput(const std::string& outputBase, bool continuous) override;
    int closeOutput() override;
    bool flushContinuousResults(const pwr::SystemMetadata& system) override;

    int writeMessage(const pwr::Metric& metric) override;
    int writeMessage(const pwr::SystemMessage& message) override;

  private:
    std::unique_ptr<Impl> m_impl;
};
