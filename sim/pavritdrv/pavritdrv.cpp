// The simulated collection driver: a stand-in for the outside driver that pavrit installs
// as the service "pavritdrv" and opens as "\\.\pavritdrv". It answers the requests of the
// front end (the event set-up, the build date, the telemetry register areas, the processor
// numbering and topology, the cleanup before the handle closes) and of the collector: its
// collector names, the telemetry aggregators, immediate register reads and writes, the
// collection configuration, start, poll and stop, and the continuous data. Every request
// and every register write is logged (driver_support).
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "driver_support/simulated_driver.h"
#include "os/clock.h"
#include "os/file_version.h"
#include "os/kernel_driver.h"
#include "os/machine_model.h"
#include "os/system.h"
#include "os/thread.h"
#include "pavritdrv/collection.h"
#include "pavritdrv/register_access.h"

PAVRIT_FILE_VERSION(3, 4, 0, 12);

namespace {

using pwr::sim::Collection;
using pwr::sim::Descriptor;
using pwr::sim::Request;
using pwr::sim::SimulatedDriver;

constexpr const char* kDeviceName = "pavritdrv";
constexpr const char* kDefaultBuildDate = "Jan 15 2024 09:30:00";

// The model's table of collector names for this driver, else the driver's own.
pwr::sim::CollectorTable collectorTable() {
    const pwr::os::MachineModel* machine = pwr::os::activeMachineModel();
    const pwr::os::ModelDriver* settings = machine != nullptr ? machine->driver(kDeviceName) : nullptr;
    if (settings == nullptr || !settings->collectors) {
        return pwr::sim::CollectorTable();
    }
    std::vector<pwr::sim::CollectorEntry> entries;
    for (const auto& name : *settings->collectors) {
        entries.push_back(pwr::sim::CollectorEntry{name.id, name.kind, name.name});
    }
    return pwr::sim::CollectorTable(std::move(entries));
}

struct PavritDriver {
    explicit PavritDriver(pwr::sim::SampleFaults faults) : collection{registers, collectors, base, std::move(faults)} {}

    SimulatedDriver base{kDeviceName};
    std::optional<pwr::os::ModelTelemetryBars> expectedBars;
    uint64_t events[4] = {};         // the program's stop, exit-standby, counter-reset and hot-key events
    uint64_t telemetryBars[3] = {};  // MCH, IPC1 and SSRAM areas
    pwr::sim::CollectorTable collectors = collectorTable();
    pwr::sim::RegisterAccess registers{pwr::os::activeMachineModel(), base};
    Collection collection;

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

// Ends what a collection left: a collection still running stops, the event handles are
// forgotten.
uint32_t cleanUp(PavritDriver& driver, Request& request) {
    driver.collection.stop();
    std::memset(driver.events, 0, sizeof(driver.events));
    return 0;
}

// The collector name table, answered in a buffer of up to 65,536 bytes: u16 count, u16 0,
// and per collector u16 id, u16 kind 2, u16 L and the L-byte name with its NUL.
uint32_t getNameTable(PavritDriver& driver, Request& request) {
    const auto& entries = driver.collectors.entries();
    uint32_t size = 4;
    for (const auto& entry : entries) {
        size += 6 + static_cast<uint32_t>(entry.name.size()) + 1;
    }
    if (request.outputSize < size) {
        return SimulatedDriver::kBufferTooSmall;
    }
    uint8_t* at = request.output;
    const uint16_t head[2] = {static_cast<uint16_t>(entries.size()), 0};
    std::memcpy(at, head, sizeof(head));
    at += sizeof(head);
    for (const auto& entry : entries) {
        const auto length = static_cast<uint16_t>(entry.name.size() + 1);
        const uint16_t fields[3] = {entry.id, entry.kind, length};
        std::memcpy(at, fields, sizeof(fields));
        std::memcpy(at + sizeof(fields), entry.name.c_str(), length);
        at += sizeof(fields) + length;
    }
    request.bytesReturned = size;
    return 0;
}

const std::vector<pwr::os::ModelTelemetryAggregator>& aggregators() {
    static const std::vector<pwr::os::ModelTelemetryAggregator> none;
    const pwr::os::MachineModel* machine = pwr::os::activeMachineModel();
    return machine != nullptr ? machine->telemetryAggregators() : none;
}

// The number of telemetry aggregators, a u32.
uint32_t getAggregatorCount(PavritDriver& driver, Request& request) {
    if (request.outputSize < sizeof(uint32_t)) {
        return SimulatedDriver::kBufferTooSmall;
    }
    const auto count = static_cast<uint32_t>(aggregators().size());
    std::memcpy(request.output, &count, sizeof(count));
    request.bytesReturned = sizeof(count);
    return 0;
}

// u32 count and a 22-byte record per aggregator: u64 start address, u32 GUID, u32 region
// size, u16 endpoint id, u16 PCI id, u16 collection type.
uint32_t getAggregatorList(PavritDriver& driver, Request& request) {
    constexpr uint32_t kRecordBytes = 22;
    const auto& list = aggregators();
    const auto count = static_cast<uint32_t>(list.size());
    const uint32_t size = 4 + kRecordBytes * count;
    if (request.outputSize < size) {
        return SimulatedDriver::kBufferTooSmall;
    }
    std::memcpy(request.output, &count, sizeof(count));
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* at = request.output + 4 + kRecordBytes * i;
        const auto& a = list[i];
        std::memcpy(at, &a.startAddress, 8);
        std::memcpy(at + 8, &a.guid, 4);
        std::memcpy(at + 12, &a.size, 4);
        std::memcpy(at + 16, &a.endpointId, 2);
        std::memcpy(at + 18, &a.pciId, 2);
        std::memcpy(at + 20, &a.collectionType, 2);
    }
    request.bytesReturned = size;
    return 0;
}

// The 87-byte request: a record head (CPU at 16, descriptor count 1 at 24) and one
// descriptor. CPU 0xFFFF is any CPU (0), 0xFFFE every CPU (writes only). A read answers
// `size` bytes; a write applies the value on each CPU.
uint32_t immediateAccess(PavritDriver& driver, Request& request) {
    constexpr uint16_t kAll = 0xFFFE;
    constexpr uint16_t kAny = 0xFFFF;
    if (request.inputSize != pwr::sim::kImmediateRequestBytes) {
        return SimulatedDriver::kInvalidParameter;
    }
    uint16_t cpu = 0;
    uint16_t count = 0;
    std::memcpy(&cpu, request.input + 16, sizeof(cpu));
    std::memcpy(&count, request.input + 24, sizeof(count));
    Descriptor d = pwr::sim::readDescriptor(request.input + pwr::sim::kRecordHeadBytes);
    auto& registers = driver.collection.registers();
    const bool cpuValid = cpu == kAny || (cpu == kAll && d.isWrite()) || cpu < registers.processorCount();
    if (count != 1 || !cpuValid || pwr::sim::checkDescriptor(d, driver.collectors) != 0) {
        return SimulatedDriver::kInvalidParameter;
    }
    const uint64_t now = pwr::os::queryPerformanceCounter();
    std::lock_guard<std::mutex> lock(driver.collection.lock());
    if (!d.isWrite()) {
        if (request.outputSize < d.size) {
            return SimulatedDriver::kBufferTooSmall;
        }
        const uint32_t status = registers.read(d, cpu == kAny ? 0 : cpu, now, request.output);
        if (status == 0) {
            request.bytesReturned = d.size;
        }
        return status;
    }
    const bool perCpu = d.kind == pwr::sim::Collector::Msr;
    if (cpu != kAll || !perCpu) {
        return registers.write(d, cpu == kAll || cpu == kAny ? 0 : cpu, now);
    }
    uint32_t result = 0;
    for (uint32_t i = 0; i < registers.processorCount(); ++i) {
        const uint32_t status = registers.write(d, i, now);
        result = result == 0 ? status : result;
    }
    return result;
}

uint32_t configure(PavritDriver& driver, Request& request) {
    return driver.collection.configure(request.input, request.inputSize, false, 0);
}

// u32 bytes per tick, then the configuration blob.
uint32_t configureContinuous(PavritDriver& driver, Request& request) {
    if (request.inputSize < sizeof(uint32_t)) {
        return SimulatedDriver::kInvalidParameter;
    }
    uint32_t perTick = 0;
    std::memcpy(&perTick, request.input, sizeof(perTick));
    return driver.collection.configure(request.input + 4, request.inputSize - 4, true, perTick);
}

uint32_t pollingModeOn(PavritDriver& driver, Request& request) {
    driver.collection.setPollingMode(true);
    return 0;
}

uint32_t pollingModeOff(PavritDriver& driver, Request& request) {
    driver.collection.setPollingMode(false);
    return 0;
}

uint32_t startCollection(PavritDriver& driver, Request& request) {
    return driver.collection.start();
}

uint32_t pollCollection(PavritDriver& driver, Request& request) {
    driver.collection.poll();
    return 0;
}

uint32_t stopCollection(PavritDriver& driver, Request& request) {
    driver.collection.stop();
    return 0;
}

// u32 n and the n bytes of whole wire records taken since the last read; the rest waits.
uint32_t readContinuous(PavritDriver& driver, Request& request) {
    if (request.outputSize < sizeof(uint32_t)) {
        return SimulatedDriver::kBufferTooSmall;
    }
    const uint32_t n = driver.collection.takeContinuous(request.output + 4, request.outputSize - 4);
    std::memcpy(request.output, &n, sizeof(n));
    request.bytesReturned = 4 + n;
    return 0;
}

// 5 bytes: plug-in, metric and message id, u16 interval in ms; kept in the log.
uint32_t setSamplingInterval(PavritDriver& driver, Request& request) {
    if (request.inputSize != 5) {
        return SimulatedDriver::kInvalidParameter;
    }
    uint16_t interval = 0;
    std::memcpy(&interval, request.input + 3, sizeof(interval));
    char line[128];
    std::snprintf(line, sizeof(line), "interval 0x%08X plugin=%u metric=%u message=%u ms=%u", request.code,
                  request.input[0], request.input[1], request.input[2], interval);
    driver.base.writeLine(line);
    return 0;
}

// The requests this driver answers.
// clang-format off
constexpr pwr::sim::RequestHandler<PavritDriver> kHandlers[] = {
    {0x9C402400, configure},
    {0x9C402404, startCollection},
    {0x9C402408, stopCollection},
    {0x9C402418, getProcessorNumbers},
    {0x9C40241C, setCpuTopology},
    {0x9C402420, getNameTable},
    {0x9C402424, immediateAccess},
    {0x9C402428, cleanUp},
    {0x9C40242C, setUpEvents},
    {0x9C402434, setSamplingInterval},
    {0x9C402438, setTelemetryBars},
    {0x9C402440, setSamplingInterval},
    {0x9C402444, pollingModeOn},
    {0x9C402448, pollingModeOff},
    {0x9C40244C, getBuildDate},
    {0x9C402450, configureContinuous},
    {0x9C402454, readContinuous},
    {0x9C402460, getAggregatorList},
    {0x9C402464, getAggregatorCount},
    {0x9C402480, pollCollection},
};
// clang-format on

uint32_t PavritDriver::handle(Request& request) {
    return base.dispatch(*this, kHandlers, request);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t pavritDriverEntry(PvDriverObject* object) {
    // A model whose sampled sources cannot be made to read all ones as it asks is not run
    // without them: the driver does not load (13, the data is invalid), and says why.
    constexpr uint32_t kInvalidData = 13;
    pwr::sim::SampleFaults faults;
    std::string error;
    if (!pwr::sim::SampleFaults::fromModel(pwr::os::activeMachineModel(), faults, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kInvalidData;
    }
    auto* driver = new PavritDriver(std::move(faults));
    if (const pwr::os::MachineModel* machine = pwr::os::activeMachineModel()) {
        driver->expectedBars = machine->telemetryBars();
    }
    pwr::sim::registerDevice(object, driver, kDeviceName);
    return 0;
}

extern "C" __attribute__((visibility("default"))) void pavritDriverUnload(PvDriverObject* object) {
    delete static_cast<PavritDriver*>(object->context);
}
