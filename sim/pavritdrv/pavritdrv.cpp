// The simulated collection driver: a stand-in for the outside driver that pavrit installs
// as the service "pavritdrv" and opens as "\\.\pavritdrv". It answers the requests of the
// front end: the event set-up, the build date, the telemetry register areas, the processor
// numbering and topology, and the cleanup before the handle closes. Every request is logged
// (driver_support).
#include <cstring>
#include <optional>

#include "driver_support/simulated_driver.h"
#include "os/file_version.h"
#include "os/kernel_driver.h"
#include "os/machine_model.h"
#include "os/system.h"
#include "os/thread.h"

PAVRIT_FILE_VERSION(3, 4, 0, 12);

namespace {

using pwr::sim::Request;
using pwr::sim::SimulatedDriver;

constexpr const char* kDeviceName = "pavritdrv";
constexpr const char* kDefaultBuildDate = "Jan 15 2024 09:30:00";

struct PavritDriver {
    SimulatedDriver base{kDeviceName};
    std::optional<pwr::os::ModelTelemetryBars> expectedBars;
    uint64_t events[4] = {};         // the program's stop, exit-standby, counter-reset and hot-key events
    uint64_t telemetryBars[3] = {};  // MCH, IPC1 and SSRAM areas

    uint32_t open(const char* relativeName) { return 0; }
    uint32_t handle(Request& request);
};

// The four event handles of the program, 32 bytes.
uint32_t setUpEvents(PavritDriver& driver, Request& request) {
    if (request.inputSize != sizeof(driver.events)) {
        return SimulatedDriver::kInvalidParameter;
    }
    std::memcpy(driver.events, request.input, sizeof(driver.events));
    return 0;
}

// The build date as text, without a terminating zero.
uint32_t getBuildDate(PavritDriver& driver, Request& request) {
    const std::string date = driver.base.buildDate(kDefaultBuildDate);
    if (request.outputSize < date.size()) {
        return SimulatedDriver::kBufferTooSmall;
    }
    std::memcpy(request.output, date.data(), date.size());
    request.bytesReturned = static_cast<uint32_t>(date.size());
    return 0;
}

// Three 64-bit addresses, each given (non-zero), and the machine's own when the model
// names them.
uint32_t setTelemetryBars(PavritDriver& driver, Request& request) {
    uint64_t bars[3];
    if (request.inputSize != sizeof(bars)) {
        return SimulatedDriver::kInvalidParameter;
    }
    std::memcpy(bars, request.input, sizeof(bars));
    if (bars[0] == 0 || bars[1] == 0 || bars[2] == 0) {
        return SimulatedDriver::kInvalidParameter;
    }
    if (driver.expectedBars &&
        (bars[0] != driver.expectedBars->mchBar || bars[1] != driver.expectedBars->ipc1Bar ||
         bars[2] != driver.expectedBars->ssramBar)) {
        return SimulatedDriver::kInvalidParameter;
    }
    std::memcpy(driver.telemetryBars, bars, sizeof(bars));
    return 0;
}

// The processors of the machine: the model's, else the host's.
uint32_t processorCount() {
    const pwr::os::MachineModel* machine = pwr::os::activeMachineModel();
    return machine != nullptr ? machine->processorCount() : pwr::os::activeProcessorCount();
}

// The group and number of every CPU index, 4 bytes each (u16 group, byte number, reserved
// byte): processor i is number i % 64 of group i / 64.
uint32_t getProcessorNumbers(PavritDriver& driver, Request& request) {
    const uint32_t count = processorCount();
    if (request.outputSize != count * sizeof(pwr::os::ProcessorNumber)) {
        return SimulatedDriver::kInvalidParameter;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const pwr::os::ProcessorNumber number{static_cast<uint16_t>(i / pwr::os::kProcessorsPerGroup),
                                              static_cast<uint8_t>(i % pwr::os::kProcessorsPerGroup), 0};
        std::memcpy(request.output + i * sizeof(number), &number, sizeof(number));
    }
    request.bytesReturned = request.outputSize;
    return 0;
}

// The topology record, 28 bytes and 20 per CPU index, in and out: the answer is the record
// with the word at 16 of every entry set to the processor's core type << 24 | native
// model id (0 when the machine has no core types).
uint32_t setCpuTopology(PavritDriver& driver, Request& request) {
    constexpr uint32_t kHeadBytes = 28;
    constexpr uint32_t kEntryBytes = 20;
    constexpr uint32_t kNativeModelOffset = 16;
    const uint32_t count = processorCount();
    const uint32_t size = kHeadBytes + kEntryBytes * count;
    if (request.inputSize != size || request.outputSize != size) {
        return SimulatedDriver::kInvalidParameter;
    }
    std::memmove(request.output, request.input, size);
    const pwr::os::MachineModel* machine = pwr::os::activeMachineModel();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t word = 0;
        if (machine != nullptr && machine->processors()[i].coreType) {
            const pwr::os::ModelProcessor& cpu = machine->processors()[i];
            word = static_cast<uint32_t>(*cpu.coreType) << 24 | cpu.nativeModelId;
        }
        std::memcpy(request.output + kHeadBytes + kEntryBytes * i + kNativeModelOffset, &word, sizeof(word));
    }
    request.bytesReturned = size;
    return 0;
}

// Ends what a collection left: the event handles are forgotten.
uint32_t cleanUp(PavritDriver& driver, Request& request) {
    std::memset(driver.events, 0, sizeof(driver.events));
    return 0;
}

// The requests this driver answers; the later protocol adds its rows here.
constexpr pwr::sim::RequestHandler<PavritDriver> kHandlers[] = {
    {0x9C402418, getProcessorNumbers},
    {0x9C40241C, setCpuTopology},
    {0x9C402428, cleanUp},
    {0x9C40242C, setUpEvents},
    {0x9C402438, setTelemetryBars},
    {0x9C40244C, getBuildDate},
};

uint32_t PavritDriver::handle(Request& request) {
    return base.dispatch(*this, kHandlers, request);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t pavritDriverEntry(PvDriverObject* object) {
    auto* driver = new PavritDriver();
    if (const pwr::os::MachineModel* machine = pwr::os::activeMachineModel()) {
        driver->expectedBars = machine->telemetryBars();
    }
    pwr::sim::registerDevice(object, driver, kDeviceName);
    return 0;
}

extern "C" __attribute__((visibility("default"))) void pavritDriverUnload(PvDriverObject* object) {
    delete static_cast<PavritDriver*>(object->context);
}
