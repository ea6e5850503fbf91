/*
 * Carries out a collector descriptor's read or write against the machine model's registers and
 * logs what was touched. Descriptors of most collectors become a register kind and key through
 * registerKey(), while PCI ones are addressed by bus, device, function and offset and must be
 * handled before that step. A read takes its value in readSource() and then logs its source the
 * first time it is seen, whereas a write logs its result along with the previous value. The
 * constructor decides whether there are registers at all, and both access paths test m_registers
 * for null before using it. The lock covers just the two sets of sources already logged.
 */
#include "pavritdrv/register_access.h"

#include <cstdio>

#include "os/machine_boot.h"
#include "os/system.h"

namespace pwr::sim {

namespace {

constexpr uint32_t kGeneralFailure = 31;
constexpr uint32_t kRegisterAccessInvalidParameter = 87;

// A telemetry item's scaling: operator and value; a value of 0 scales nothing.
uint64_t scaleTelem(const Descriptor& d, uint64_t value) {
    const uint8_t op = d.field<uint8_t>(9);
    const uint64_t by = d.field<uint16_t>(10);
    // Leaving here first also keeps the remainder and the division below from dividing by zero.
    if (by == 0) {
        return value;
    }
    // The operator is stored as its ASCII character: '/' with 8 turns 1000 into 125. Products and
    // sums wrap at 64 bits, and an unknown operator leaves the value as read.
    switch (op) {
        case '%':
            return value % by;
        case '*':
            return value * by;
        case '+':
            return value + by;
        case '/':
            return value / by;
        default:
            return value;
    }
}

}  // namespace

// The field offsets are byte positions within the descriptor and differ by collector. On false,
// kind and key are left unset, so a caller must test the result before using them.
bool registerKey(const Descriptor& d, os::RegisterKind& kind, uint64_t& key) {
    switch (d.kind) {
        case Collector::Msr:
            kind = os::RegisterKind::Msr;
            key = d.field<uint64_t>(6);
            return true;
        case Collector::Mmio:
            kind = os::RegisterKind::Mmio;
            key = d.field<uint64_t>(10);
            return true;
        case Collector::Ipc:
            kind = os::RegisterKind::Ipc;
            key = os::ipcKey(d.field<uint16_t>(6), d.field<uint16_t>(8));
            return true;
        case Collector::ConfigDb:
            kind = os::RegisterKind::ConfigDb;
            key = d.field<uint32_t>(6);
            return true;
        case Collector::Mailbox:
            kind = os::RegisterKind::Mailbox;
            key = d.field<uint64_t>(22);
            return true;
        case Collector::PchMailbox:
            kind = os::RegisterKind::PchMailbox;
            key = d.field<uint32_t>(30);
            return true;
        case Collector::Telem:
            kind = os::RegisterKind::Telem;
            key = os::telemKey(d.field<uint8_t>(8), d.field<uint16_t>(6));
            return true;
        case Collector::Pmt:
            kind = os::RegisterKind::Sample;
            // The key takes the low 16 bits of the 32-bit sample index. firstTime() builds its
            // identity with the same cast, so the log and the register lookup agree on what one
            // source is.
            key = os::sampleKey(d.field<uint32_t>(18), d.field<uint16_t>(22),
                                static_cast<uint16_t>(d.field<uint32_t>(14)));
            return true;
        default:
            return false;
    }
}

// PCI has no register key and a telemetry sample reads better by its parts, so these two are
// formatted apart. On false nothing is written to the buffer, which a caller must then not print.
bool describeSource(const Descriptor& d, char* where, std::size_t size) {
    switch (d.kind) {
        case Collector::Pci:
            std::snprintf(where, size, "%u:%u:%u+0x%X", d.field<uint32_t>(6), d.field<uint32_t>(10),
                          d.field<uint32_t>(14), d.field<uint32_t>(18));
            return true;
        case Collector::Pmt:
            std::snprintf(where, size, "guid=0x%X endpoint=%u sample=%u", d.field<uint32_t>(18),
                          static_cast<unsigned>(d.field<uint16_t>(22)), d.field<uint32_t>(14));
            return true;
        default: {
            os::RegisterKind kind;
            uint64_t key = 0;
            if (!registerKey(d, kind, key)) {
                return false;
            }
            std::snprintf(where, size, "0x%llX", static_cast<unsigned long long>(key));
            return true;
        }
    }
}

RegisterAccess::RegisterAccess(const os::MachineModel* machine, SimulatedDriver& log) : m_log(log) {
    if (machine == nullptr) {
        // m_registers stays null on this path, and the reads and writes take that as the sign that
        // there is no model.
        m_processors = os::activeProcessorCount();
        return;
    }
    m_registers = std::make_unique<os::MachineRegisters>(*machine, os::machineBootCounter());
    m_processors = machine->processorCount();
    // An endpoint lies at the PCI function whose device id the aggregator names: bus in
    // bits 0-7, device in bits 8-12, function in bits 13-15.
    for (const auto& aggregator : machine->telemetryAggregators()) {
        uint16_t location = 0;
        for (const auto& pci : machine->pciDevices()) {
            if (pci.deviceId == aggregator.pciId) {
                // Device 23, function 1 on bus 0 gives 0x1700 | 0x2000 = 0x3700. The first device
                // with a matching id wins, and the location stays 0 if none matches.
                location =
                    static_cast<uint16_t>(pci.bus | (pci.device & 0x1F) << 8 | (pci.function & 0x7) << 13);
                break;
            }
        }
        m_endpointLocations.push_back({aggregator.guid, aggregator.endpointId, location});
    }
}

// An unknown endpoint yields 0, the same value as one whose PCI device was not found.
uint16_t RegisterAccess::endpointLocation(uint32_t guid, uint16_t endpointId) const {
    for (const auto& endpoint : m_endpointLocations) {
        if (endpoint.guid == guid && endpoint.endpointId == endpointId) {
            return endpoint.location;
        }
    }
    return 0;
}

// Translates just the model's "no such register" code; other statuses, success included, pass
// through unchanged.
uint32_t RegisterAccess::registerStatus(uint32_t status) const {
    return status == os::MachineRegisters::kNoSuchRegister ? kGeneralFailure : status;
}

uint32_t RegisterAccess::read(const Descriptor& d, uint32_t processor, uint64_t counterTime, uint8_t* out) {
    // The read comes first so that its status can go into the log line. A failed first read is
    // logged too, and later reads of that source add no line even if their status differs.
    const uint32_t status = readSource(d, processor, counterTime, out);
    logFirstRead(d, status);
    return status;
}

bool RegisterAccess::firstTime(std::set<SourceIdentity>& seen, const Descriptor& d) {
    // The source's identity, cheap to find: the line is made only the first time.
    uint64_t identity = 0;
    if (d.kind == Collector::Pci) {
        // The four parts get separate bit ranges so that they cannot overlap: 0:23:0+0x24 becomes
        // 0x17000024.
        identity = uint64_t{d.field<uint32_t>(6) & 0xFF} << 32 | uint64_t{d.field<uint32_t>(10) & 0x1F} << 24 |
                   uint64_t{d.field<uint32_t>(14) & 0x7} << 16 | (d.field<uint32_t>(18) & 0xFFFF);
    } else if (d.kind == Collector::Pmt) {
        identity = os::sampleKey(d.field<uint32_t>(18), d.field<uint16_t>(22), static_cast<uint16_t>(d.field<uint32_t>(14)));
    } else {
        os::RegisterKind kind;
        if (!registerKey(d, kind, identity)) {
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(m_readLock);
    // Lookup and insertion are one step under the lock, so of two threads meeting a new source
    // just one gets true. Collector and size belong to the identity, so the same register read
    // with another size counts as new.
    return seen.insert({static_cast<uint16_t>(d.kind), d.size, identity}).second;
}

void RegisterAccess::logFirstRead(const Descriptor& d, uint32_t status) {
    char where[96];
    // The order matters: firstTime() runs first, so repeated reads skip the text formatting.
    if (!firstTime(m_readSources, d) || !describeSource(d, where, sizeof(where))) {
        return;
    }
    char line[192];
    std::snprintf(line, sizeof(line), "read %s %s size=%u status=%u", collectorName(d.kind), where,
                  static_cast<unsigned>(d.size), status);
    m_log.writeLine(line);
}

void RegisterAccess::noteSampled(const Descriptor& d) {
    char where[96];
    // Sampled sources have their own set, so a source that was already logged as read still gets
    // its sample line.
    if (!firstTime(m_sampledSources, d) || !describeSource(d, where, sizeof(where))) {
        return;
    }
    char line[192];
    std::snprintf(line, sizeof(line), "sample %s %s size=%u", collectorName(d.kind), where,
                  static_cast<unsigned>(d.size));
    m_log.writeLine(line);
}

uint32_t RegisterAccess::readSource(const Descriptor& d, uint32_t processor, uint64_t counterTime, uint8_t* out) {
    const Collector collector = d.kind;
    if (collector == Collector::Nivmor) {
        // This collector touches no register, so it succeeds with zeros even without a machine
        // model.
        std::memset(out, 0, d.size);
        return 0;
    }
    if (collector == Collector::Pci) {
        if (m_registers == nullptr) {
            return kGeneralFailure;
        }
        if (!m_registers->readPci(d.field<uint32_t>(6), d.field<uint32_t>(10), d.field<uint32_t>(14),
                                  d.field<uint32_t>(18), d.size, out, counterTime)) {
            // An absent function is not an error here: the caller gets all ones and status 0.
            std::memset(out, 0xFF, d.size);
        }
        return 0;
    }
    // Configuration space seen through memory: an absent function reads all ones.
    if (collector == Collector::Mmio && m_registers != nullptr &&
        m_registers->readPciWindow(d.field<uint64_t>(10), d.size, out, counterTime)) {
        return 0;
    }
    // An MMIO address outside the configuration window arrives here and is looked up as an
    // ordinary register.
    os::RegisterKind kind;
    uint64_t key = 0;
    if (!registerKey(d, kind, key)) {
        // Tested before the missing model, so a collector without a key gives 87 whether or not
        // there is a model.
        return kRegisterAccessInvalidParameter;
    }
    if (m_registers == nullptr) {
        return kGeneralFailure;
    }
    uint64_t value = 0;
    const uint32_t status = m_registers->read(kind, key, processor, counterTime, value);
    if (status != 0) {
        // The output buffer is left untouched on failure.
        return registerStatus(status);
    }
    if (collector == Collector::Telem) {
        value = scaleTelem(d, value);
    }
    // Just the full record size gets the header; a sample of another size falls through to the
    // plain value below.
    if (collector == Collector::Pmt && d.size == kPmtSampleRecordBytes) {
        const uint32_t guid = d.field<uint32_t>(18);
        const uint16_t endpointId = d.field<uint16_t>(22);
        const uint16_t location = endpointLocation(guid, endpointId);
        std::memcpy(out, &guid, 4);
        std::memcpy(out + 4, &location, 2);
        std::memcpy(out + 6, &endpointId, 2);
        std::memcpy(out + 8, &value, 8);
        return 0;
    }
    // The size must be at most 8 here, as the value holds no more. With size 2, 0x11223344 is
    // stored as the bytes 44 33 on a little-endian host.
    std::memcpy(out, &value, d.size);
    return 0;
}

uint32_t RegisterAccess::write(const Descriptor& d, uint32_t processor, uint64_t counterTime) {
    const Collector collector = d.kind;
    // For other collectors the mask is all ones, so the whole value is written.
    const uint64_t mask =
        (collector == Collector::Mmio || collector == Collector::Pci) ? d.valueMask() : ~0ull;
    uint64_t previous = 0;
    uint32_t status = 0;
    char where[64];
    // A GBE-marked MMIO write starts a read that the register answers later: it succeeds and
    // leaves the register as it is.
    const bool gbe = collector == Collector::Mmio && d.field<uint8_t>(6) == 1;
    if (gbe) {
        // Handled ahead of the other branches so that no register is reached; status and previous
        // value both stay 0 in the log.
        std::snprintf(where, sizeof(where), "0x%llX", static_cast<unsigned long long>(d.field<uint64_t>(10)));
    } else if (uint32_t bus = 0, device = 0, function = 0, offset = 0;
               collector == Collector::Pci ||
               (collector == Collector::Mmio && m_registers != nullptr &&
                m_registers->pciWindowTarget(d.field<uint64_t>(10), bus, device, function, offset))) {
        // For PCI the window lookup in the condition was skipped and the four parts are still 0,
        // so they are filled from the descriptor. For MMIO, pciWindowTarget() has set them, and
        // the log still shows the address as the descriptor gave it.
        if (collector == Collector::Pci) {
            bus = d.field<uint32_t>(6);
            device = d.field<uint32_t>(10);
            function = d.field<uint32_t>(14);
            offset = d.field<uint32_t>(18);
            std::snprintf(where, sizeof(where), "%u:%u:%u+0x%X", bus, device, function, offset);
        } else {
            std::snprintf(where, sizeof(where), "0x%llX", static_cast<unsigned long long>(d.field<uint64_t>(10)));
        }
        if (m_registers == nullptr) {
            status = kGeneralFailure;
        } else if (!m_registers->writePci(bus, device, function, offset, d.size, d.value(), mask, previous,
                                          counterTime)) {
            // The same refusal is reported by how the caller addressed it: 87 for a PCI
            // descriptor, 31 for a memory address.
            status = collector == Collector::Pci ? kRegisterAccessInvalidParameter : kGeneralFailure;
        }
    } else {
        os::RegisterKind kind;
        uint64_t key = 0;
        // Having a key is not enough to be writable: IPC, CONFIGDB, PCH-MAILBOX, TELEM and PMT
        // have one for reading but are refused here, before the log line.
        if (!registerKey(d, kind, key) || (collector != Collector::Msr && collector != Collector::Mmio &&
                                           collector != Collector::Mailbox)) {
            return kRegisterAccessInvalidParameter;
        }
        std::snprintf(where, sizeof(where), "0x%llX", static_cast<unsigned long long>(key));
        status = m_registers == nullptr ? kGeneralFailure
                                        : registerStatus(m_registers->write(kind, key, processor, counterTime,
                                                                            d.value(), mask, previous));
    }
    char line[256];
    // Failed writes reach this line too, with their status. A write applied to several CPUs, one
    // call for each, leaves one line per CPU.
    std::snprintf(line, sizeof(line), "write %s %s cpu=%u value=0x%llX mask=0x%llX previous=0x%llX status=%u%s",
                  collectorName(d.kind), where, processor, static_cast<unsigned long long>(d.value()),
                  static_cast<unsigned long long>(mask), static_cast<unsigned long long>(previous), status,
                  gbe ? " gbe" : "");
    m_log.writeLine(line);
    return status;
}

}  // namespace pwr::sim
