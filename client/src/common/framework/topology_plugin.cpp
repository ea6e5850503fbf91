/*
 * Supplies topology plug-ins with a uuid-forwarding constructor and a closing step that succeeds
 * without work.
 */
#include "framework/topology_plugin.h"

TopologyPlugin::TopologyPlugin(const std::string& uuid) : Plugin(uuid) {}

int TopologyPlugin::updateTopology(pwr::SystemMetadata&, uint64_t, std::deque<pwr::PVClockSync>&) {
    return 0;
}
