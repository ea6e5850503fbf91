// A topology plug-in for the tests: its capabilities are the test's, its build records the
// cores per module it is given and answers as the test says.
#pragma once
#include <string>
#include <vector>

#include "framework/plugin_capability.h"
#include "framework/topology_plugin.h"

namespace pwr::test {

class TestTopologyPlugin : public TopologyPlugin {
  public:
    explicit TestTopologyPlugin(const std::string& uuid) : TopologyPlugin(uuid) {}

    void add(pwr::PluginCapability* capability) { addCapability(capability); }
    int buildTopology(pwr::SystemMetadata&, uint64_t coresPerModule) override {
        builds.push_back(coresPerModule);
        return buildResult;
    }

    std::vector<uint64_t> builds;
    int buildResult = 0;
};

}  // namespace pwr::test
