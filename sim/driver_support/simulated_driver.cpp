/*
 * Keeps the text log of one simulated driver and looks up its build date in the active machine
 * model. The constructor opens the log, the event methods each turn an open, a close or a request
 * into one line, and writeLine puts it in the file under the log lock. When no log file could be
 * opened, the same calls still work and write nothing.
 */
#include "driver_support/simulated_driver.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "os/env.h"
#include "os/machine_model.h"
#include "os/registry.h"

namespace pwr::sim {

namespace {

constexpr uint32_t kLoggedInputBytes = 128;

std::string hexCode(uint32_t code) {
    // The text needs 11 bytes with its terminator: "0x", eight digits and the null, so 0x1F
    // becomes 0x0000001F.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", code);
    return text;
}

}  // namespace

SimulatedDriver::SimulatedDriver(const char* serviceName) : m_serviceName(serviceName) {
    const std::string dir = os::stateDirectory();
    if (!dir.empty()) {
        std::error_code ec;
        // The error code overload does not throw; if the directory cannot be made, fopen returns
        // null and logging stays off.
        std::filesystem::create_directories(dir, ec);
        const std::string path = dir + os::kPathSeparator + m_serviceName + ".requests.log";
        m_log = std::fopen(path.c_str(), "a");
    }
    writeLine("load pid=" + std::to_string(::getpid()));
}

SimulatedDriver::~SimulatedDriver() {
    // Must come before fclose, since writeLine still uses the open file.
    writeLine("unload");
    if (m_log != nullptr) {
        std::fclose(m_log);
    }
}

std::string SimulatedDriver::buildDate(const char* fallback) const {
    if (const os::MachineModel* machine = os::activeMachineModel()) {
        const os::ModelDriver* settings = machine->driver(m_serviceName);
        if (settings != nullptr && !settings->buildDate.empty()) {
            return settings->buildDate;
        }
    }
    return fallback;
}

void SimulatedDriver::logOpen(const char* relativeName, uint32_t status) {
    writeLine(std::string("open \"") + relativeName + "\" status=" + std::to_string(status));
}

void SimulatedDriver::logClose() {
    writeLine("close");
}

void SimulatedDriver::logRequest(const Request& request, uint32_t status) {
    static const char kDigits[] = "0123456789abcdef";
    std::string line = "request " + hexCode(request.code) + " in=" + std::to_string(request.inputSize) +
                       " out=" + std::to_string(request.outputSize) + " status=" + std::to_string(status) +
                       " returned=" + std::to_string(request.bytesReturned) + " input=";
    // Only the input dump is capped: a 200-byte input is logged as in=200 followed by 256 hex
    // digits.
    const uint32_t shown = std::min(request.inputSize, kLoggedInputBytes);
    for (uint32_t i = 0; i < shown; ++i) {
        // High half first, so the byte 0x3F is written as "3f".
        line.push_back(kDigits[request.input[i] >> 4]);
        line.push_back(kDigits[request.input[i] & 0xF]);
    }
    writeLine(line);
}

void SimulatedDriver::writeLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_logLock);
    if (m_log != nullptr) {
        std::fprintf(m_log, "%s\n", line.c_str());
        std::fflush(m_log);
    }
}

}  // namespace pwr::sim
