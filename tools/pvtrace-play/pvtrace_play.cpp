// pvtrace-play [-t SECONDS] -o FILE
//
// Plays the trace driver through one connected standby of the machine model, as a
// collection with the connected-standby analysis drives it: installs and starts the
// driver's service (when it is not running), records the driver's main provider in a
// session writing FILE, sends the set-divisor request (2800.0), the trace form of three
// CS-IR sections (PC8 and PC10; PCH-SLPS0; XHCI, AGGREGATE-SUBSYSTEM, VR-CURRENT-CFG and
// CPPM-MISC-CFG) and start, enters connected standby for SECONDS (default 4), sends stop
// and stops the session. A service it installed is removed again. Exits with 1 when a step
// fails (naming it), 2 for a wrong command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/com.h"
#include "os/connected_standby.h"
#include "os/device_io.h"
#include "os/env.h"
#include "os/error.h"
#include "os/service.h"
#include "os/trace_session.h"
#include "trace_blob.h"

#include "../tool_help.h"

namespace {

// This name serves as the service's key, its display name and the stem of the driver file, so the
// installed file must be pvtracedrv.sys.
constexpr const char* kService = "pvtracedrv";
constexpr const char* kDevicePath = "\\\\.\\pvtracedrv\\pvtrace-play";
constexpr const char* kSessionName = "pvtrace-play";
constexpr uint32_t kConfigure = 0x9C402400, kStart = 0x9C402404, kStop = 0x9C402408, kSetDivisor = 0x9C40243C;
constexpr pwr::os::Guid kMainProvider = {0x83E4E697, 0x5B98, 0x48FF, {0xA2, 0x43, 0x03, 0x36, 0x9B, 0xE1, 0xB3, 0x47}};
// Only bit 63 is set; Session::start passes it as the keyword when it enables the provider.
constexpr uint64_t kMainKeyword = 0x8000000000000000ull;
// Bits 1, 2 and 3 together, 2 + 4 + 8 = 14; the three sections carry the same mask.
constexpr uint64_t kTriggers = (1u << 1) | (1u << 2) | (1u << 3);
constexpr uint16_t kPluginId = 0x31;

// The result is false in every case, so callers can write "return fail(...)" or "call ||
// fail(...)" and report and give up in one expression.
bool fail(const char* step, uint32_t error) {
    std::fprintf(stderr, "pvtrace-play: %s failed: error %u\n", step, error);
    return false;
}

std::vector<uint8_t> csIrBlob() {
    using namespace pvtrace::blob;
    // Each entry pairs a register to read with the name it is reported under. The sections share
    // triggers and plugin id and differ in their fourth value, which runs 1, 2, 3.
    return Blob({
        Section{kTriggers, kPluginId, 1, 1, {{Msr(0x630), "PC8"}, {Msr(0x632), "PC10"}}},
        Section{kTriggers, kPluginId, 1, 2, {{Mmio(0xFE00193C), "PCH-SLPS0"}}},
        Section{kTriggers,
                kPluginId,
                1,
                3,
                {{Mmio(0xFE001B70), "XHCI"},
                 {Mmio(0xFE001B20), "AGGREGATE-SUBSYSTEM"},
                 {Mmio(0xFE001B2C), "VR-CURRENT-CFG"},
                 {Mmio(0xFE001B28), "CPPM-MISC-CFG"}}},
    });
}

// The driver's service running, installed from beside this program when there is none.
bool startService(bool& installed) {
    // Set to true only after a successful install, so main removes a service this run created and
    // leaves one that was already there.
    installed = false;
    pwr::os::ServiceManager* manager = pwr::os::openServiceManager();
    if (manager == nullptr) {
        return fail("opening the service manager", pwr::os::getLastError());
    }
    pwr::os::Service* service = pwr::os::openService(manager, kService);
    if (service == nullptr) {
        std::string path = pwr::os::programPath();
        // Cuts the program's path after its last separator and appends the driver's file name.
        // Without a separator rfind gives npos, npos + 1 wraps to 0, and the bare file name is
        // left.
        path = path.substr(0, path.rfind(pwr::os::kPathSeparator) + 1) + kService + ".sys";
        service = pwr::os::createKernelDriverService(manager, kService, kService, pwr::os::ServiceStartType::Demand,
                                                     path);
        if (service == nullptr) {
            // The error is read before the manager is closed, because a later call may replace the
            // last error.
            const uint32_t error = pwr::os::getLastError();
            pwr::os::closeServiceManager(manager);
            return fail("installing the driver's service", error);
        }
        installed = true;
    }
    // 1056 is the Win32 code for a service that is already running, which counts as success here.
    const bool started = pwr::os::startService(service) || pwr::os::getLastError() == 1056;
    const uint32_t error = pwr::os::getLastError();
    pwr::os::closeService(service);
    pwr::os::closeServiceManager(manager);
    return started || fail("starting the driver's service", error);
}

// Removal is best effort: a step that fails is skipped silently and does not change the exit
// status. The service is stopped before it is deleted, since Windows keeps a deleted service until
// it has stopped and its handles are closed.
void removeService() {
    if (pwr::os::ServiceManager* manager = pwr::os::openServiceManager()) {
        if (pwr::os::Service* service = pwr::os::openService(manager, kService)) {
            pwr::os::stopService(service);
            pwr::os::deleteService(service);
            pwr::os::closeService(service);
        }
        pwr::os::closeServiceManager(manager);
    }
}

// A session that records the driver's main provider into the file.
class Session {
  public:
    explicit Session(const std::string& file) {
        // One block holds the properties, then room for the session name and the file name, each
        // with its terminator. For the file "a.etl" that is the structure plus 13 plus 6 bytes.
        const std::size_t size = sizeof(pwr::os::TraceProperties) + std::strlen(kSessionName) + 1 + file.size() + 1;
        m_block.assign(size, 0);
        pwr::os::TraceProperties& p = properties();
        p.wnode.bufferSize = static_cast<uint32_t>(size);
        p.wnode.clientContext = pwr::os::kClientContextPerformanceCounter;
        p.wnode.flags = pwr::os::kWnodeFlagTracedGuid;
        p.bufferSize = 64;
        p.minimumBuffers = 4;
        p.maximumBuffers = 64;
        p.logFileMode = pwr::os::kLogFileModeSequential;
        p.loggerNameOffset = sizeof(pwr::os::TraceProperties);
        // The file name begins right after the 13 bytes kept for the session name. Only the file
        // name is copied in here; the session name is handed to startTrace as an argument.
        p.logFileNameOffset = static_cast<uint32_t>(sizeof(pwr::os::TraceProperties) + std::strlen(kSessionName) + 1);
        std::memcpy(m_block.data() + p.logFileNameOffset, file.c_str(), file.size() + 1);
    }
    uint32_t start() {
        uint32_t status = pwr::os::startTrace(m_handle, kSessionName, &properties());
        // When enabling fails the session is already running; the handle stays set, so the
        // destructor still stops it.
        if (status == 0) {
            status = pwr::os::enableTrace(m_handle, kMainProvider, pwr::os::kEventControlEnableProvider, 0,
                                          kMainKeyword, 0, 0);
        }
        return status;
    }
    uint32_t stop() {
        // A zero handle means nothing is running. This lets play stop the session itself and the
        // destructor call stop again without harm.
        if (m_handle == 0) {
            return 0;
        }
        const uint32_t status = pwr::os::controlTrace(m_handle, nullptr, &properties(), pwr::os::kTraceControlStop);
        m_handle = 0;
        return status;
    }
    ~Session() { stop(); }

  private:
    pwr::os::TraceProperties& properties() { return *reinterpret_cast<pwr::os::TraceProperties*>(m_block.data()); }
    std::vector<uint8_t> m_block;
    pwr::os::TraceHandle m_handle = 0;
};

bool send(pwr::os::DeviceHandle device, const char* step, uint32_t code, const void* input, uint32_t size) {
    return pwr::os::deviceIoControl(device, code, input, size, nullptr, 0, nullptr) ||
           fail(step, pwr::os::getLastError());
}

// The session starts before the device is opened, so that what the provider writes from the first
// request on can be recorded. On an early return the Session destructor ends the recording.
bool play(uint32_t seconds, const std::string& output) {
    Session session(output);
    uint32_t status = session.start();
    if (status != 0) {
        return fail("starting the session", status);
    }
    const pwr::os::DeviceHandle device = pwr::os::openDevice(kDevicePath);
    if (device == pwr::os::kInvalidDeviceHandle) {
        return fail("opening the driver's device", pwr::os::getLastError());
    }
    const float divisor = 2800.0f;
    const std::vector<uint8_t> blob = csIrBlob();
    // The chain ends at the first request that fails, so start is sent only to a configured
    // driver, and ok means that start succeeded.
    bool ok = send(device, "set divisor", kSetDivisor, &divisor, sizeof(divisor)) &&
              send(device, "configure", kConfigure, blob.data(), static_cast<uint32_t>(blob.size())) &&
              send(device, "start", kStart, nullptr, 0);
    if (ok) {
        pwr::os::coInitializeEx(true);
        // Main limits seconds to 3600, so the product is at most 3600000 and fits 32 bits; the
        // default 4 gives 4000.
        const pwr::os::HResult result = pwr::os::requestConnectedStandby(seconds * 1000u);
        pwr::os::coUninitialize();
        if (!pwr::os::succeeded(result)) {
            ok = fail("connected standby", static_cast<uint32_t>(result));
        }
        // The send stands before "&& ok" so that a started driver is told to stop even when
        // standby failed.
        ok = send(device, "stop", kStop, nullptr, 0) && ok;
    }
    pwr::os::closeDevice(device);
    // Stopped explicitly because the destructor would drop the status.
    status = session.stop();
    return (status == 0 || fail("stopping the session", status)) && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (pwr::tools::printToolHelpWhenAsked(argc, argv, "pvtrace-play [-t SECONDS] -o FILE",
                                           "Plays the trace driver through one connected standby of the machine model (PAVRIT_MACHINE), recording its provider into FILE.")) {
        return 0;
    }
    uint32_t seconds = 4;
    std::string output;
    int option;
    while ((option = ::getopt(argc, argv, "t:o:")) != -1) {
        if (option == 't') {
            char* end = nullptr;
            const unsigned long value = std::strtoul(optarg, &end, 10);
            // Rejects text without digits, trailing characters as in "4x", zero and more than an
            // hour. Setting option to '?' leads to the same usage exit that getopt's own errors
            // take.
            if (end == optarg || *end != '\0' || value == 0 || value > 3600) {
                option = '?';
            } else {
                seconds = static_cast<uint32_t>(value);
            }
        } else if (option == 'o') {
            output = optarg;
        }
        if (option == '?') {
            std::fprintf(stderr, "usage: pvtrace-play [-t SECONDS] -o FILE\n");
            return 2;
        }
    }
    // An output file is required, and operands left after the options are refused.
    if (output.empty() || optind != argc) {
        std::fprintf(stderr, "usage: pvtrace-play [-t SECONDS] -o FILE\n");
        return 2;
    }
    bool installed = false;
    if (!startService(installed)) {
        return 1;
    }
    const bool played = play(seconds, output);
    // Runs whether or not play succeeded, after play has closed the device and ended its session.
    if (installed) {
        removeService();
    }
    return played ? 0 : 1;
}
