/*
 * Registers what the collector offers and holds the state its other methods share. The constructor
 * adds a capability per table row, plus the aggregator one, and a prototype per hardware
 * operation, giving each a requirement. The run's times, the dry-run listing, the continuous data,
 * the helper thread and the clock live at process level behind static accessors that return
 * references, so the command methods read and replace them in place. Driver calls and the version
 * query go to the one process-wide driver connection.
 */
#include "plugins/core/collection/kernel_collector.h"

#include "framework/plugin_capability.h"
#include "hw_operations/register_operations.h"
#include "hw_operations/telemetry_operations.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/collection/driver_connection.h"
#include "plugins/core/tracing/hw_session.h"
#include "plugins/core/collection/kernel_collector_requirements.h"
#include "plugins/core/collection/pmt_discovery.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kUUID = "6a2e7531-4d66-11e4-916c-0800200c9a66";

struct CapabilityRow {
    const char* name;
    const char* description;
};

// AGGR-TELEM has no row here: it carries an AggrTelemRequirement instead of the common one, so the
// constructor adds it separately.
constexpr CapabilityRow kCapabilities[] = {
    {"MSR", "Allow plugins to perform MSR reads"},
    {"PCI", "Allow plugins to perform PCI reads"},
    {"IPC", "Allow plugins to perform IPC reads"},
    {"MMIO", "Allow plugins to perform MMIO reads"},
    {"CONFIGDB", "Allow plugins to perform CONFIGDB reads"},
    {"TRACE-ARGS", "Allow plugins to retrieve tracepoint arguments"},
    {"NIVMOR", "Allow plugins to retrieve core and uncore bandwidth and self-refresh-residency information"},
    {"TELEM", "Allow plugins to retrieve telemetry-provided information"},
    {"IOCTL", "Allow IOCTL calls"},
    {"TRACE-OPS", "Allow plugins to request the PVA driver to perform operations during tracepoints"},
    {"PCH-MAILBOX", "Allow plugins to perform PCH MailBox reads"},
    {"MAILBOX", "Allow plugins to perform MailBox reads"},
};

// The process-wide state of the library's collector.
CollectionTimes g_collectionTimes;
DryRunListing g_dryRunListing;
std::vector<uint8_t> g_continuousData;
pwr::PVThread* g_helperThread = nullptr;
pwr::PVClockSource* g_collectionClock = nullptr;

}  // namespace

// The pointer itself is returned by reference: beginCollection replaces the thread through it, and
// finalizeCollector sets it back to null after the join.
pwr::PVThread*& PVKernelCollector::helperThread() {
    return g_helperThread;
}

pwr::PVClockSource*& PVKernelCollector::collectionClock() {
    return g_collectionClock;
}

CollectionTimes& PVKernelCollector::collectionTimes() {
    return g_collectionTimes;
}

DryRunListing& PVKernelCollector::dryRunListing() {
    return g_dryRunListing;
}

std::vector<uint8_t>& PVKernelCollector::continuousData() {
    return g_continuousData;
}

PVKernelCollector::PVKernelCollector() : CollectorPlugin(kUUID) {
    for (const CapabilityRow& row : kCapabilities) {
        auto* capability = new pwr::PluginCapability(row.name, row.description, true);
        capability->addPluginRequirement(new PVKernelCollectorRequirement(""));
        addCapability(capability);
    }
    auto* aggregated = new pwr::PluginCapability(
        "AGGR-TELEM", "Allow plugins to perform Aggregator Telemetry reads from PMT and TA driver", true);
    aggregated->addPluginRequirement(new AggrTelemRequirement(false));
    addCapability(aggregated);

    HWOperation* prototypes[] = {new MSROperation(),       new PCIOperation(),      new MMIOOperation(),
                                 new IPCOperation(),       new CONFIGDBOperation(), new NIVMOROperation(),
                                 new TelemOperation(),     new IOCTLOperation(),    new PCHMailboxOperation(),
                                 new MailboxOperation()};
    for (HWOperation* prototype : prototypes) {
        auto& requirement = prototypeRequirements.emplace_back(
            std::make_unique<PVKernelCollectorRequirement>(prototype->getOperation()));
        // The prototype gets a raw pointer while prototypeRequirements keeps ownership. Growing
        // the vector moves the unique_ptrs and not the objects they point to, so pointers handed
        // out in earlier rounds stay valid.
        prototype->addRequirement(requirement.get());
        addOperation(prototype);
    }
    auto* aggregatedPrototype = new AggrTelemOperation();
    auto& requirement = prototypeRequirements.emplace_back(std::make_unique<AggrTelemRequirement>(true));
    aggregatedPrototype->addRequirement(requirement.get());
    addOperation(aggregatedPrototype);
}

PVKernelCollector::~PVKernelCollector() {
    freePMTAggregatorList();
    // The thread was built with a collector as its actor, so it goes with the collector; the null
    // keeps a later delete through helperThread() harmless.
    delete g_helperThread;
    g_helperThread = nullptr;
    delete hwSession;
}

int PVKernelCollector::sendIoctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize) {
    return DriverConnection::instance().sendIoctl(code, in, inSize, out, outSize);
}

uint64_t PVKernelCollector::getDriverVersion() {
    return DriverConnection::instance().getDriverVersion();
}

// Without a collection clock the answer is false and out keeps its old content.
bool PVKernelCollector::getClockUuid(std::string& out) {
    if (g_collectionClock == nullptr) {
        return false;
    }
    out = g_collectionClock->uuid;
    return true;
}

int PVKernelCollector::action(int, uint32_t, const uint8_t*, int* result) {
    if (result != nullptr) {
        *result = 0;
    }
    return 1;
}

void PVKernelCollector::getVersion(std::vector<std::pair<std::string, std::string>>& versions) {
    const uint64_t version = getDriverVersion();
    // Zero means that no version could be had; versions then gets no entry at all.
    if (version == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: no driver version available\n");
        return;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: OK, got version = %llu\n",
               static_cast<unsigned long long>(version));
    // The version packs 16 bits of major, 8 of minor and 8 of build: 0x00030A05 gives 3, 10 and 5,
    // shown as "3.10.5". Bits above the 32nd are ignored.
    const uint64_t major = (version >> 16) & 0xFFFF;
    const uint64_t minor = (version >> 8) & 0xFF;
    const uint64_t build = version & 0xFF;
    versions.emplace_back("pavritdrv ver",
                          std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build));
}
