// Writers whose formats this build does not produce yet. They are listed like every writer,
// so that the catalogue and the help stay complete, but opening their output fails with a
// message that says so.
#pragma once
#include <set>
#include <string>

#include "framework/plugin.h"
#include "framework/plugin_capability.h"

class PendingWriter : public WriterPlugin {
  public:
    // Refuses with "ERROR: The output format <name> is not available yet in this build\n".
    int openOutput(const std::string& outputBase, bool continuous) override;
    int closeOutput() override;

  protected:
    PendingWriter(const std::string& uuid, const std::set<pwr::TableClass>& tables, const std::string& name,
                  const std::string& help, const std::string& suffix, bool continuous, bool hidden);

  private:
    std::string m_name;
};

class ZelvoWriter : public PendingWriter {
  public:
    ZelvoWriter();
};
