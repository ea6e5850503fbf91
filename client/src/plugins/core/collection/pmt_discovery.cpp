/*
 * Asks the driver how many telemetry aggregators there are, reads their list into a file-scope
 * buffer and walks it, dropping records that locate nothing, loading the XML description of a GUID
 * that has none yet and registering the rest with the plug-in environment. The size request must
 * come before the list request, because its answer sizes the buffer. The buffer stays allocated
 * after the walk until it is freed or a new discovery refills it.
 */
#include "plugins/core/collection/pmt_discovery.h"

#include <cstdio>
#include <string>
#include <vector>

#include "config/xml_parser.h"
#include "framework/plugin_environment.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/collection/driver_connection.h"
#include "plugins/core/collection/driver_replies.h"
#include "runtime/base_address.h"
#include "runtime/logging.h"

namespace {

// The list buffer of the last discovery, and whether that discovery itself loaded a description.
std::vector<uint8_t> g_aggregatorList;
bool g_discoveryLoadedXml = false;

#define PMT_LOG(level, ...) PW_LOG_TAG(level, kKernelCollectorLogTag, __VA_ARGS__)

}  // namespace

void freePMTAggregatorList() {
    // Swapping with an empty temporary releases the storage itself; clear() would only set the
    // size to 0 and keep the capacity.
    std::vector<uint8_t>().swap(g_aggregatorList);
}

// A failed request ends the discovery with -1 before any aggregator is registered. Once the walk
// has begun, an unusable record is skipped and the next one tried, so one bad aggregator does not
// cost the others.
int discoverPMTAggregators() {
    g_discoveryLoadedXml = false;
    void* handle = g_pluginEnvironment->getPavritDrvHandle();
    uint32_t expected = 0;
    if (!sendDeviceControl(handle, ioctl::kGetAggregatorSize, nullptr, 0, &expected, sizeof(expected))) {
        PMT_LOG(PW_LOG_LEVEL_WARNING, "WARNING: PW_IOCTL_GET_AGGREGATOR_SIZE failed.\n");
        return -1;
    }
    // The count is cut before it sizes the buffer: a report of 300 is logged and then treated as
    // 256.
    if (expected > kMaxPMTAggregators) {
        PMT_LOG(PW_LOG_LEVEL_WARNING, "WARNING: the driver reports %u telemetry aggregators; reading the first %u!\n",
                expected, kMaxPMTAggregators);
        expected = kMaxPMTAggregators;
    }
    // Room for one 32-bit word and then one record per expected aggregator: 3 aggregators need 4 +
    // 3 * sizeof(_pv_aggregator_info) bytes. The zero fill clears what an earlier discovery left.
    g_aggregatorList.assign(sizeof(uint32_t) + std::size_t{expected} * sizeof(_pv_aggregator_info), 0);
    if (!sendDeviceControl(handle, ioctl::kGetAggregatorBar, nullptr, 0, g_aggregatorList.data(),
                           static_cast<uint32_t>(g_aggregatorList.size()))) {
        PMT_LOG(PW_LOG_LEVEL_WARNING, "WARNING: GET_AGGREGATOR_BAR IOCTL failed.\n");
        return -1;
    }
    // Cleared only after both requests succeeded, so a failed discovery leaves the earlier notes
    // standing.
    g_pluginEnvironment->clearPMTNotLocated();
    const uint32_t count = countAggregatorRecords(g_aggregatorList.data(), g_aggregatorList.size());
    for (uint32_t i = 0; i < count; ++i) {
        const _pv_aggregator_info info = aggregatorRecord(g_aggregatorList.data(), i);
        PMT_LOG(PW_LOG_LEVEL_INFO, "INFO: Telemetry Discovery globallyUniqueId 0x%x \n", info.guid);
        PMT_LOG(PW_LOG_LEVEL_INFO, "INFO: Telemetry Discovery endpoint id 0x%x \n", info.endpointId);
        PMT_LOG(PW_LOG_LEVEL_INFO, "INFO: Telemetry Discovery pciId 0x%x \n", info.pciId);
        PMT_LOG(PW_LOG_LEVEL_INFO, "INFO: Telemetry Discovery StartAddress 0x%llx \n",
                static_cast<unsigned long long>(info.startAddress));
        PMT_LOG(PW_LOG_LEVEL_INFO, "INFO: Telemetry Discovery Size 0x%x \n", info.size);
        if (info.guid == 0) {
            PMT_LOG(PW_LOG_LEVEL_WARNING, "WARNING: Aggregate telemetry bar discovery failed.\n");
            continue;
        }
        // An aggregator whose start address is 0 or all ones locates no counters: its telemetry
        // is not offered, and nothing is read at an offset from it.
        if (!pwr::baseLocates(info.startAddress, 0)) {
            char name[96];
            std::snprintf(name, sizeof name, "StartAddress of the telemetry aggregator 0x%x (endpoint %u)", info.guid,
                          info.endpointId);
            PW_ERROR("ERROR: %s\n", pwr::baseLocatesNothingLine(std::string(), name, std::string(), true,
                                                                info.startAddress, false,
                                                                "its telemetry counters are not collected")
                                        .c_str());
            char reason[160];
            std::snprintf(reason, sizeof reason,
                          "its telemetry aggregator 0x%x (endpoint %u) is not collected: its StartAddress reads 0x%llx "
                          "and locates nothing",
                          info.guid, info.endpointId, static_cast<unsigned long long>(info.startAddress));
            g_pluginEnvironment->notePMTNotLocated(info.guid, reason);
            continue;
        }
        // A GUID that already has a parser is not loaded again and does not set the flag that
        // decides the result.
        if (g_pluginEnvironment->getPMTXMLParser(info.guid) == nullptr) {
            auto* parser = new XMLParser(info.guid);
            if (parser->isLoaded()) {
                g_discoveryLoadedXml = true;
            } else {
                PMT_LOG(PW_LOG_LEVEL_WARNING, "WARNING: Unable to load XML file with GUID %x\n", info.guid);
                delete parser;
            }
        }
        // Reached even when the XML file did not load, so an aggregator can be registered while
        // its GUID has no usable description.
        g_pluginEnvironment->addLoadedPMT(info);
    }
    if (g_discoveryLoadedXml) {
        PMT_LOG(PW_LOG_LEVEL_INFO, "INFO: Platform Monitoring Technology XML files loaded.\n");
        return 0;
    }
    PMT_LOG(PW_LOG_LEVEL_WARNING, "WARNING: couldn't load XML\n");
    PMT_LOG(PW_LOG_LEVEL_WARNING, "WARNING: Could not retrieve telemetry information\n");
    return -1;
}
