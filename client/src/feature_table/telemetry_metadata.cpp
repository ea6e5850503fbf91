/*
 * Splits configuration pairs and metadata records into counter names, IP bit ranges and attribute
 * fields, and tests a sample before a worker decodes it. The functions keep no state: results go
 * into the caller's containers and strings. readIpDefinition fills the IP map that
 * checkAttributeNames searches, so IP keys have to be read before attribute names are checked.
 */
#include "feature_table/telemetry_metadata.h"

#include "framework/driver_interface.h"
#include "framework/metadata.h"

namespace telemetry {

pwr::MetricMetadata* makeInitRecord(int pluginSid, int metricId, const pwr::OptionPairs& options) {
    if (options.empty()) {
        return nullptr;
    }
    // The caller gets the raw pointer and nothing here keeps it. The mask turns metric id 0x112
    // into 0x12.
    auto* record = new pwr::MetricMetadata(pluginSid, metricId & 0xFF);
    for (const auto& [key, value] : options) {
        record->addValue(key, value);
    }
    return record;
}

void appendCounters(const pwr::MsgMetadata& record, std::vector<std::string>& counters) {
    for (const pwr::OperationMetadata* operation : record.getMetaValues()) {
        // A null operation still adds an empty name, so that each later counter keeps the position
        // of its operation in the record.
        counters.push_back(operation != nullptr ? pwr::getCounterNameFromMsgTag(operation->getName())
                                                : std::string());
    }
}

int readIpDefinition(const std::string& key, const std::string& value, const std::string& component,
                     pwr::IPMap& ips, std::string& counter, std::string& ip) {
    // Both output strings are overwritten before any check, so they change even when 1 is
    // returned.
    counter = pwr::getCounterNameFromInitValue(key, "_", "COUNTER");
    ip = pwr::getIPNameFromInitValue(key, "_", "COUNTER");
    if (counter.empty() || ip.empty()) {
        if (pwr::isLogEnabled(PW_LOG_LEVEL_WARNING, component.c_str())) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: One or both of counter and IP names not found\n");
        }
        return 1;
    }
    // Tested before the map is touched: a key with a bad range leaves no empty list behind for its
    // counter.
    if (!pwr::isMaskValid(value, ":")) {
        if (pwr::isLogEnabled(PW_LOG_LEVEL_WARNING, component.c_str())) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Couldn't retrieve a mask for IP %s\n", ip.c_str());
        }
        return 1;
    }
    // The first IP of a counter creates its list. Reading the same key twice appends a second
    // entry, as duplicates are not looked for.
    ips[counter].emplace_back(ip, pwr::retrieveMsbFromMask(value), pwr::retrieveLsbFromMask(value));
    if (pwr::isLogEnabled(PW_LOG_LEVEL_INFO, component.c_str())) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: key = %s, counter name = %s, ip name = %s\n", key.c_str(),
                          counter.c_str(), ip.c_str());
    }
    return 0;
}

std::string attributeField(const std::string& key, const char* word, std::size_t suffixLength) {
    const std::size_t underscore = key.rfind('_');
    if (underscore == std::string::npos) {
        return "";
    }
    const std::string last = key.substr(underscore + 1);
    if (last.find(word) == std::string::npos) {
        return "";
    }
    // With a suffix length of 13, "X_IP1-SCALE-FACTOR" has the last part "IP1-SCALE-FACTOR" of 16
    // characters, which leaves "IP1". A part exactly as long as the suffix gives an empty field.
    return last.size() < suffixLength ? last : last.substr(0, last.size() - suffixLength);
}

bool sampleCanBeRead(const pv_driver_msg& message, bool hasCounters, const std::string& component) {
    // Comes before the counter test, so a sample that fails both is logged as an empty payload.
    if (message.payload_len == 0 || message.payload == nullptr) {
        if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG, component.c_str())) {
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: The message payload is empty.\n");
        }
        return false;
    }
    if (!hasCounters) {
        if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG, component.c_str())) {
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: The list of ordered counters is empty.\n");
        }
        return false;
    }
    return true;
}

}  // namespace telemetry
