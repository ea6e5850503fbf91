/*
 * Parses the text of immediate hardware requests and runs them one after another through the
 * collector manager. Both run functions hand a request to parseAndLogRequest, which splits it with
 * parseImmediateRequest and logs the parts, and then pass the operation name and parameters to the
 * manager. These are made anew for each request, so nothing carries over to the next one. A
 * failure is remembered in the return value while the loop goes on.
 */
#include "controller/immediate_requests.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "controller/managers.h"
#include "hw_operations/hw_operation.h"
#include "runtime/logging.h"

namespace {

// Splits at the first '=', so a later one stays in the value: MASK=a=b gives the key MASK and the
// value a=b.
bool parseItem(const std::string& item, std::map<std::string, std::string>& params) {
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos) {
        PW_WARNING("WARNING: invalid syntax for immediate IO param!\n");
        return false;
    }
    const std::string key = item.substr(0, equals);
    const std::string value = item.substr(equals + 1);
    if (key.empty() || value.empty()) {
        PW_WARNING("WARNING: invalid symtax for immediate IO param!\n");
        return false;
    }
    params[key] = value;
    return true;
}

void logRequest(const std::string& request, const std::string& operation,
                const std::map<std::string, std::string>& params) {
    PW_INFO("INFO: Immediate I/O requested: %s\n", request.c_str());
    PW_INFO("INFO: OK, op = %s\n", operation.c_str());
    for (const auto& [key, value] : params) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << key << " => " << value << std::endl;
    }
}

}  // namespace

// The map is added to, not cleared, and a bad item leaves the earlier ones in it. Callers
// therefore pass an empty map and ignore its content when the result is false.
bool parseImmediateRequest(const std::string& request, std::string& operation,
                           std::map<std::string, std::string>& params) {
    if (request.empty()) {
        return false;
    }
    const std::size_t colon = request.find(':');
    // Without a colon the position is npos and substr takes the whole request, which is then an
    // operation without parameters.
    operation = request.substr(0, colon);
    if (colon == std::string::npos) {
        return true;
    }
    const std::string items = request.substr(colon + 1);
    std::size_t begin = 0;
    // For the items "A=1,B=2" the first pass finds the comma at 3, parses "A=1" and moves begin to
    // 4; the second finds no comma, parses "B=2" and ends. An empty item, as after a trailing
    // comma or a bare colon, still reaches parseItem and fails there because it has no '='.
    for (;;) {
        const std::size_t comma = items.find(',', begin);
        if (!parseItem(items.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin),
                       params)) {
            return false;
        }
        if (comma == std::string::npos) {
            return true;
        }
        begin = comma + 1;
    }
}

namespace {

// Parses one request of the given kind ("read" or "write") and logs it; false after the
// syntax error has been reported.
bool parseAndLogRequest(const std::string& request, const char* kind, std::string& operation,
                        std::map<std::string, std::string>& params) {
    if (!parseImmediateRequest(request, operation, params)) {
        PW_ERROR("ERROR: invalid syntax for immediate %s operation %s!\n", kind, request.c_str());
        return false;
    }
    logRequest(request, operation, params);
    return true;
}

}  // namespace

int runImmediateReads(CollectorManager& manager, const std::vector<std::string>& requests,
                      const pwr::SystemMetadata& metadata) {
    // Once set to -1 the result stays so, since a later success does not set it back.
    int result = 0;
    for (const std::string& request : requests) {
        std::string operation;
        std::map<std::string, std::string> params;
        if (!parseAndLogRequest(request, "read", operation, params)) {
            result = -1;
            continue;
        }
        CollectorManager::ImmediateResults results;
        // The special code for a reading of all ones only selects a clearer message; like the
        // other non-zero codes it counts as a failure, and no values are printed.
        if (const int read = manager.doImmediateRead(results, operation, params, metadata); read != 0) {
            if (read == kImmediateNoReading) {
                // The read was made; what it gave is no value.
                PW_ERROR("ERROR: immediate read operation %s read all ones for the register's width: no reading "
                         "(the register is absent, or its device is gone or powered down)!\n",
                         request.c_str());
            } else {
                PW_ERROR("ERROR: couldn't perform immediate read operation %s!\n", request.c_str());
            }
            result = -1;
            continue;
        }
        for (const auto& [name, value] : results) {
            // The text is parsed as decimal and shown both as given and as 16 hex digits: 255
            // prints as 255 (0x00000000000000ff).
            const uint64_t number = std::strtoull(value.c_str(), nullptr, 10);
            std::fprintf(stderr, "%s ==> %s (0x%016" PRIx64 ")\n", name.c_str(), value.c_str(), number);
        }
        // Flushed after each request, so its results are out before the next operation touches the
        // hardware.
        std::fflush(stderr);
    }
    return result;
}

int runImmediateWrites(CollectorManager& manager, const std::vector<std::string>& requests,
                       const pwr::SystemMetadata& metadata) {
    int result = 0;
    for (const std::string& request : requests) {
        std::string operation;
        std::map<std::string, std::string> params;
        if (!parseAndLogRequest(request, "write", operation, params)) {
            result = -1;
            continue;
        }
        if (manager.doImmediateWrite(operation, params, metadata) != 0) {
            PW_ERROR("ERROR: couldn't perform immediate write operation %s!\n", request.c_str());
            result = -1;
            continue;
        }
        // Logged per request, so a run that returns -1 can still contain writes that took effect.
        PW_INFO("INFO: OK, successfully executed write op %s\n", request.c_str());
    }
    return result;
}
