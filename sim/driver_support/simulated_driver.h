// What the simulated drivers share: the request log, the machine model's settings for a
// driver, and the dispatch of a request through a driver's table of handlers.
//
// Every driver writes one line per event to "<service>.requests.log" in the state
// directory, appended and flushed at once, so that tests and a finished run can read
// the order of what the driver was asked:
//
//   load pid=<pid>
//   open "<relative name>" status=<n>
//   request 0x<code> in=<bytes> out=<bytes> status=<n> returned=<bytes> input=<hex of the first 128 bytes>
//   close
//   unload
//
// A driver adds lines of its own (register writes, for example) with writeLine.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "os/kernel_driver.h"

namespace pwr::sim {

// One I/O control request as the driver sees it.
struct Request {
    uint32_t code;
    const uint8_t* input;
    uint32_t inputSize;
    uint8_t* output;
    uint32_t outputSize;
    uint32_t bytesReturned;
};

inline Request makeRequest(uint32_t code, const void* input, uint32_t inputSize, void* output,
                           uint32_t outputSize) {
    return Request{
        code, static_cast<const uint8_t*>(input), inputSize, static_cast<uint8_t*>(output), outputSize, 0};
}

// A row of a driver's dispatch table.
template <typename Driver>
struct RequestHandler {
    uint32_t code;
    uint32_t (*handle)(Driver& driver, Request& request);
};

class SimulatedDriver {
  public:
    explicit SimulatedDriver(const char* serviceName);
    ~SimulatedDriver();
    SimulatedDriver(const SimulatedDriver&) = delete;
    SimulatedDriver& operator=(const SimulatedDriver&) = delete;

    const std::string& serviceName() const { return m_serviceName; }
    // The machine model's build date for this driver, or the fallback.
    std::string buildDate(const char* fallback) const;

    void logOpen(const char* relativeName, uint32_t status);
    void logClose();

    // Runs a request: the table's handler answers, and a code without one fails with 1.
    // (Codes the machine model refuses never reach the driver: device I/O answers them.)
    template <typename Driver, std::size_t N>
    uint32_t dispatch(Driver& driver, const RequestHandler<Driver> (&table)[N], Request& request) {
        uint32_t status = kInvalidFunction;
        for (const auto& row : table) {
            if (row.code == request.code) {
                status = row.handle(driver, request);
                break;
            }
        }
        if (status != 0) {
            request.bytesReturned = 0;
        }
        logRequest(request, status);
        return status;
    }

    static constexpr uint32_t kInvalidFunction = 1;    // a request the driver does not know
    static constexpr uint32_t kGeneralFailure = 31;    // the driver refused the request
    static constexpr uint32_t kInvalidParameter = 87;  // the buffers are not what the request takes
    static constexpr uint32_t kBufferTooSmall = 122;

    // Appends one line to the log; safe from any thread.
    void writeLine(const std::string& line);
    void logRequest(const Request& request, uint32_t status);

  private:
    std::string m_serviceName;
    std::FILE* m_log = nullptr;
    std::mutex m_logLock;
};

// Fills in the device of a driver object for a driver that holds a SimulatedDriver `base`
// and answers `uint32_t open(const char* relativeName)` and `uint32_t handle(Request&)`.
// Opens, closes and requests are logged.
template <typename Driver>
void registerDevice(PvDriverObject* object, Driver* driver, const char* deviceName) {
    object->deviceName = deviceName;
    object->context = driver;
    object->create = [](void* context, const char* relativeName, void**) -> uint32_t {
        auto& self = *static_cast<Driver*>(context);
        const uint32_t status = self.open(relativeName);
        self.base.logOpen(relativeName, status);
        return status;
    };
    object->close = [](void* context, void*) { static_cast<Driver*>(context)->base.logClose(); };
    object->control = [](void* context, void*, uint32_t code, const void* input, uint32_t inputSize,
                         void* output, uint32_t outputSize, uint32_t* bytesReturned) -> uint32_t {
        Request request = makeRequest(code, input, inputSize, output, outputSize);
        const uint32_t status = static_cast<Driver*>(context)->handle(request);
        *bytesReturned = request.bytesReturned;
        return status;
    };
}

}  // namespace pwr::sim
