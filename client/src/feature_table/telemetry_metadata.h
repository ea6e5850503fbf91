// What the telemetry workers (delta and value) read alike: the metadata record of a
// feature's configuration pairs, the counters of a message metadata record, IP definition
// keys, the check of attribute names against the IPs, and the first checks of a sample.
// Every message is written when the verbosity reaches its level or debug logging is on for
// the worker's component tag.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "framework/plugin_requirement.h"
#include "framework/pmt_helpers.h"
#include "runtime/logging.h"

struct pv_driver_msg;

namespace pwr {
class MetricMetadata;
class MsgMetadata;
}  // namespace pwr

namespace telemetry {

// The record of the configuration pairs, in order, for the plug-in and metric id (low 8
// bits); null when there are none.
pwr::MetricMetadata* makeInitRecord(int pluginSid, int metricId, const pwr::OptionPairs& options);

// Appends the counter name of every operation of the record (the second "_"-separated
// token of its name), in order.
void appendCounters(const pwr::MsgMetadata& record, std::vector<std::string>& counters);

// A key that defines an IP: its counter (from "COUNTER" to the next "_") and IP name (the
// middle of three "_"-separated tokens, before "-COUNTER"), and the value's bit range
// "msb:lsb". 0 with the IP appended to its counter's list; 1 after a warning when a name or
// the range cannot be read.
int readIpDefinition(const std::string& key, const std::string& value, const std::string& component,
                     pwr::IPMap& ips, std::string& counter, std::string& ip);

// The field an attribute key names: the part after the key's last "_", without the
// attribute's suffix of `suffixLength` characters ("_SCALE-FACTOR" is 13) or whole when it is
// shorter. Empty when the key has no "_" or that part does not contain `word`.
std::string attributeField(const std::string& key, const char* word, std::size_t suffixLength);

// Logs the ERROR `format` (one "%s") for each key of the map that names no IP of any counter.
template <class Map>
void checkAttributeNames(const Map& attributes, const pwr::IPMap& ips, const std::string& component,
                         const char* format) {
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, component.c_str())) {
        return;
    }
    for (const auto& entry : attributes) {
        if (!pwr::checkAttributeIpName(entry.first, ips)) {
            pwr::logFormatted(PW_LOG_LEVEL_ERROR, format, entry.first.c_str());
        }
    }
}

// False, after a DEBUG line, when the sample has no payload or the worker knows no counter.
bool sampleCanBeRead(const pv_driver_msg& message, bool hasCounters, const std::string& component);

}  // namespace telemetry
