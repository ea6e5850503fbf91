/*
 * Checks that a telemetry block's description is filled in: a non-empty id, and a nonzero address,
 * mask, offset and size.
 */
#include "plugins/platform/pmc/telemetry_block_info.h"

#include "runtime/logging.h"

// Stops at the first field that fails, so with address and size both 0 only the address is logged.
// The id comes first because the later messages print it. Values are compared with zero only, not
// with a range.
bool TelemetryBlockInfo::validateTelemetryBlockInformation() const {
    const char* method = "TelemetryBlockInfo::validateTelemetryBlockInformation";
    if (telemetryId.empty()) {
        PW_ERROR("ERROR: %s: Empty telemetryId\n", method);
        return false;
    }
    const char* id = telemetryId.c_str();
    if (baseAddress == 0) {
        PW_ERROR("ERROR: %s: Invalid requirements base address (0) for %s\n", method, id);
        return false;
    }
    if (baseAddressMask == 0) {
        PW_ERROR("ERROR: %s: Invalid requirements base address mask (0) for %s\n", method, id);
        return false;
    }
    if (baseOffset == 0) {
        PW_ERROR("ERROR: %s: Invalid requirements offset (0) for %s\n", method, id);
        return false;
    }
    if (size == 0) {
        PW_ERROR("ERROR: %s: Invalid requirements block size (0) for %s\n", method, id);
        return false;
    }
    return true;
}
