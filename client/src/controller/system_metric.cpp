/*
 * Handles driver messages for two metrics, each a single object per process. SystemMetric decodes
 * a state word from the payload and records or withdraws system state events in the shared plug-in
 * environment, while VOIDMetric just logs what arrives. The report hooks do nothing, and process
 * returns 0 on every path, so an ignored message is not reported as a failure.
 */
#include "controller/system_metric.h"

#include "framework/driver_interface.h"
#include "framework/plugin_environment.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kSystemMetricTag = "metric-manager";
// Codes handed to addSystemStateEvent, distinct from the action numbers in the message: action 1
// records 4, action 3 records 5.
constexpr uint32_t kStateWorking = 1;
constexpr uint32_t kStateSleep = 4;
constexpr uint32_t kStateHibernate = 5;

}  // namespace

SystemMetric* SystemMetric::instance() {
    static SystemMetric metric;
    return &metric;
}

Plugin::ResetReturnCode SystemMetric::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 0;
}

int SystemMetric::initReports(WriterStream*, const pwr::SystemMetadata&) {
    return 0;
}

int SystemMetric::finalizeReports() {
    return 0;
}

int SystemMetric::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    // The four byte reads below rely on this length test.
    if (message->payload == nullptr || message->payload_len < 4) {
        PW_LOG_TAG(
            PW_LOG_LEVEL_WARNING, kSystemMetricTag,
            "WARNING: SystemMetric: msg TSC = %llu carries %u payload bytes, too few for a state word\n",
            static_cast<unsigned long long>(message->tsc), static_cast<unsigned>(message->payload_len));
        return 0;
    }
    const uint8_t* bytes = message->payload;
    // Put together byte by byte, lowest first, so neither alignment nor host byte order matters.
    const uint32_t word = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
                          (uint32_t{bytes[3]} << 24);
    // Bytes 02 00 01 00 give word 0x00010002: action 2, mode 1, which removes the last event.
    const int action = static_cast<int>(word & 0xFFFF);
    const int mode = static_cast<int>(word >> 16);
    PW_LOG_TAG(
        PW_LOG_LEVEL_INFO, kSystemMetricTag,
        "INFO: SystemMetric: msg TSC = %llu, cpuidx = %d, sid = %d, plugin ID = %d, metric ID = %d, msg ID "
        "= %d, action = %d, mode = %d\n",
        static_cast<unsigned long long>(message->tsc), message->cpuidx, getSID(), message->plugin_id,
        message->metric_id, message->msg_id, action, mode);
    // Tested after the log line, so messages are logged even without an environment.
    if (g_pluginEnvironment == nullptr) {
        return 0;
    }
    switch (action) {
        case 1:
            g_pluginEnvironment->addSystemStateEvent(message->tsc, kStateSleep);
            break;
        case 2:
        case 4:
            if (mode == 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSystemMetricTag, "INFO: exit WAS firmware, keeping last reset event!\n");
                g_pluginEnvironment->addSystemStateEvent(message->tsc, kStateWorking);
            } else {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSystemMetricTag,
                           "INFO: exit was NOT firmware, removing last reset event!\n");
                // Acts on the latest event, whichever it is, so messages must be processed in
                // order.
                g_pluginEnvironment->removeLastSystemStateEvent();
            }
            break;
        case 3:
            g_pluginEnvironment->addSystemStateEvent(message->tsc, kStateHibernate);
            break;
        default:
            break;
    }
    return 0;
}

VOIDMetric* VOIDMetric::instance() {
    static VOIDMetric metric;
    return &metric;
}

int VOIDMetric::initReports(WriterStream*, const pwr::SystemMetadata&) {
    return 0;
}

int VOIDMetric::finalizeReports() {
    return 0;
}

// Leaves the payload untouched, so its length does not matter.
int VOIDMetric::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    PW_INFO(
        "INFO: VOIDMetric: msg TSC = %llu, cpuidx = %d, sid = %d, plugin ID = %d, metric ID = %d, msg ID = "
        "%d\n",
        static_cast<unsigned long long>(message->tsc), message->cpuidx, getSID(), message->plugin_id,
        message->metric_id, message->msg_id);
    return 0;
}
