// The topology plug-in base: a plug-in that builds the CPU topology of the system into the
// system metadata (which logical processor belongs to which core, module, die and package)
// and tells the collection driver how the processors are grouped. The controller asks the
// topology manager for one before a collection and again when a timed collection ends.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "framework/plugin.h"
#include "runtime/clock_source.h"

namespace pwr {
struct SystemMetadata;
}

class TopologyPlugin : public Plugin {
  public:
    // 7. Builds the metadata's CPU topology tree and hands it to the collection driver; a
    // non-zero coresPerModule groups the cores into modules. 0 on success.
    virtual int buildTopology(pwr::SystemMetadata& metadata, uint64_t coresPerModule) = 0;
    // 8. The topology step at the end of a timed collection; the default does nothing and
    // returns 0.
    virtual int updateTopology(pwr::SystemMetadata& metadata, uint64_t coresPerModule,
                               std::deque<pwr::PVClockSync>& clockSyncs);

  protected:
    explicit TopologyPlugin(const std::string& uuid);
};
