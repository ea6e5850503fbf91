// Descriptors of the PCH mailbox, the CPU or PCI mailbox and the trace points, and the
// parameters of IOCTL operations.
#include <map>

#include "hw_operations/register_operations.h"
#include "hw_operations/telemetry_operations.h"
#include "plugins/core/collection/descriptor_builders.h"
#include "plugins/core/collection/driver_connection.h"
#include "runtime/tokenizer.h"

namespace {

constexpr const char* kPCHMailboxKeysWarning =
    "WARNING: \"PCH Mailbox\" operation reqiures the followings to be set: B/D/F and BAR-OFFSET, ADDR-MASK, "
    "MTPMC-ADDR-OFFSET, MSG-FULL-STS-ADDR-OFFSET, MFPMC-ADDR-OFFSET, and ADDRESS\n";
constexpr const char* kMailboxKeysWarning =
    "WARNING: \"Mailbox\" operation reqiures the followings to be set:                  B/D/F, BAR-OFFSET, "
    "ADDR-MASK or MSR-TYPE in addition to INTERFACE-OFFSET,                  DATA-OFFSET, COMMAND, COMMAND-MASK, "
    "and RUN-BUSY-BIT.\n";

// Maps the name of a trace point operation to the driver collector that serves it; several names
// share one collector. The table is built on the first call and then reused. A name that is not in
// it gets no descriptor.
const std::map<std::string, std::string>& tracepointCollectors() {
    static const std::map<std::string, std::string> table = {
        {"IRQ", "WAKEUP"},           {"TIMER", "WAKEUP"},        {"HRTIMER", "WAKEUP"},
        {"SCHED", "WAKEUP"},         {"IPI", "WAKEUP"},          {"WORKQUEUE", "WAKEUP"},
        {"PROCESS_FORK", "PROC-NAME"}, {"PROCESS_EXIT", "PROC-NAME"}, {"WAKELOCK", "WAKELOCK"},
    };
    return table;
}

}  // namespace

// Fills a read descriptor from nine keys, all of them required. Returns 0 or -1; after -1 the
// descriptor may be partly filled and must not be sent.
int buildPCHMailboxDescriptor(PVKernelCollector*, const PCHMailboxOperation& operation, IODescriptor& descriptor) {
    uint32_t bus = 0, device = 0, function = 0, barOffset = 0, mask = 0;
    uint32_t mtpmc = 0, msgFullSts = 0, mfpmc = 0, address = 0;
    if (!operation.getValue("BUS", bus) || !operation.getValue("DEVICE", device) ||
        !operation.getValue("FUNCTION", function) || !operation.getValue("BAR-OFFSET", barOffset) ||
        !operation.getValue("ADDR-MASK", mask) || !operation.getValue("MTPMC-ADDR-OFFSET", mtpmc) ||
        !operation.getValue("MSG-FULL-STS-ADDR-OFFSET", msgFullSts) ||
        !operation.getValue("MFPMC-ADDR-OFFSET", mfpmc) || !operation.getValue("ADDRESS", address)) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "%s", kPCHMailboxKeysWarning);
        return -1;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI bus = " << bus << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI device = " << device << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI function = " << function << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI bar-offset = " << barOffset << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI bar-address mask = " << mask << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCH-Mailbox mtpmc offset = " << mtpmc << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCH-Mailbox mfpmc offset = " << mfpmc << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCH-Mailbox msg-full-sts offset = " << msgFullSts << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCH-Mailbox address = " << address << std::endl;
    // The BAR is one dword here: the mask keeps no high bits.
    const std::optional<uint64_t> read = retrieveMMIOBaseAddress(bus, device, function, barOffset, mask);
    // No value means that the base address could not be read. Going on would leave bare offsets in
    // the address fields.
    if (!read) {
        return -1;
    }
    const uint64_t base = *read;
    KC_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: base addr after MASK = 0x%llx\n", static_cast<unsigned long long>(base));
    descriptor.setSize(operation.getSize());
    const uint16_t id = DriverConnection::instance().getIdForName("PCH-MAILBOX", Collector);
    if (id == kInvalidNameId) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IO Descriptor for PCH!\n", id);
        return -1;
    }
    descriptor.setCollectorId(id);
    // The three offsets become full addresses: base 0xFE000000 with offset 0x20 gives 0xFE000020.
    // The sum is done in 64 bits, so it does not wrap at 4 GB. ADDRESS, further down, is stored as
    // given, without the base.
    descriptor.put64(6, base + mtpmc);
    descriptor.put64(22, base + mfpmc);
    descriptor.put64(14, base + msgFullSts);
    descriptor.put32(30, address);
    KC_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: mtpmc addr = 0x%llx, mfpmc addr = 0x%llx, msg-full-sts addr = 0x%llx\n",
           static_cast<unsigned long long>(base + mtpmc), static_cast<unsigned long long>(base + mfpmc),
           static_cast<unsigned long long>(base + msgFullSts));
    descriptor.setAccess(0);
    return 0;
}

// Fills the fields common to both kinds of mailbox first, then settles between MSR and PCI.
// Failure is 1 here, not -1 as in the other builders of this file, so callers should test for
// non-zero. A failure in the PCI part comes after most fields are written, so the descriptor must
// then be dropped.
int buildMailboxDescriptor(PVKernelCollector*, const MailboxOperation& operation, IODescriptor& descriptor) {
    uint64_t interfaceOffset = 0, dataOffset = 0, command = 0, commandMask = 0;
    uint32_t runBusyBit = 0;
    if (!operation.getValue("INTERFACE-OFFSET", interfaceOffset) || !operation.getValue("DATA-OFFSET", dataOffset) ||
        !operation.getValue("COMMAND", command) || !operation.getValue("COMMAND-MASK", commandMask) ||
        !operation.getValue("RUN-BUSY-BIT", runBusyBit)) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "%s", kMailboxKeysWarning);
        return 1;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Mailbox interface offset = " << interfaceOffset << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Mailbox mfpmc offset = " << dataOffset << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Mailbox command = " << command << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Mailbox command mask = " << commandMask << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Mailbox run busy bit = " << runBusyBit << std::endl;
    descriptor.setSize(operation.getSize());
    const uint16_t id = DriverConnection::instance().getIdForName("MAILBOX", Collector);
    if (id == kInvalidNameId) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IO Descriptor for Mailbox!\n",
               id);
        return 1;
    }
    descriptor.setCollectorId(id);
    // These two offsets are final for an MSR mailbox. For a PCI mailbox they are replaced at the
    // end by offset plus base address.
    descriptor.put64(6, interfaceOffset);
    descriptor.put64(14, dataOffset);
    descriptor.put64(22, command);
    descriptor.put64(30, commandMask);
    // The field is 16 bits wide, so only the low half of the key's value is kept.
    descriptor.put16(38, static_cast<uint16_t>(runBusyBit));
    uint64_t value = 0;
    // The presence of VALUE, not its content, makes the request a write: a VALUE of 0 still sets
    // access 1. Without the key the descriptor is a read.
    if (operation.getValue("VALUE", value)) {
        descriptor.setValue(value);
        descriptor.setAccess(1);
    } else {
        descriptor.setAccess(0);
    }
    uint32_t msrType = 0;
    // A missing MSR-TYPE and one of 0 both lead on to the PCI part. The field at byte 40 records
    // the choice, 1 for MSR and 0 for PCI. An MSR mailbox returns here, so it needs none of the
    // PCI keys.
    if (operation.getValue("MSR-TYPE", msrType) && msrType != 0) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Mailbox type = MSR" << std::endl;
        descriptor.put16(40, 1);
        return 0;
    }
    uint32_t bus = 0, device = 0, function = 0, barOffset = 0;
    uint64_t mask = 0;
    if (!operation.getValue("BUS", bus) || !operation.getValue("DEVICE", device) ||
        !operation.getValue("FUNCTION", function) || !operation.getValue("BAR-OFFSET", barOffset) ||
        !operation.getValue("ADDR-MASK", mask)) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "%s", kMailboxKeysWarning);
        return 1;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Mailbox type = PCI" << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI bus = " << bus << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI device = " << device << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI function = " << function << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI bar-offset = " << barOffset << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI bar-address mask = " << mask << std::endl;
    const std::optional<uint64_t> read = retrieveMMIOBaseAddress(bus, device, function, barOffset, mask);
    if (!read) {
        return 1;
    }
    uint64_t base = *read;
    KC_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: base addr after READ = 0x%llx\n", static_cast<unsigned long long>(base));
    // A mask of 0 means no masking; applying it would turn every base into 0. Otherwise a base of
    // 0xFED10001 with mask 0xFFFFF000 becomes 0xFED10000.
    if (mask != 0) {
        base &= mask;
    }
    KC_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: base addr after MASK = 0x%llx\n", static_cast<unsigned long long>(base));
    descriptor.put16(40, 0);
    // Overwrites the bare offsets stored earlier: offset 0x100 on base 0xFED10000 gives
    // 0xFED10100. This has to stay after the masking, or the low bits of the base would shift both
    // addresses.
    descriptor.put64(6, interfaceOffset + base);
    descriptor.put64(14, dataOffset + base);
    return 0;
}

// Looks the operation up by its exact name. On false, collectorName keeps what it held.
bool getTracepointCollectorName(const TPOperation& operation, std::string& collectorName) {
    const auto& table = tracepointCollectors();
    const auto it = table.find(operation.getName());
    if (it == table.end()) {
        return false;
    }
    collectorName = it->second;
    return true;
}

// A trace point descriptor carries no address: size, collector ID and read access are all that is
// set here.
int buildTracepointDescriptor(PVKernelCollector*, const TPOperation& operation, IODescriptor& descriptor) {
    std::string collectorName;
    if (!getTracepointCollectorName(operation, collectorName)) {
        return -1;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "got ID " << collectorName << " for NAME " << operation.getName()
                                      << std::endl;
    descriptor.setSize(operation.getSize());
    const uint16_t id = DriverConnection::instance().getIdForName(collectorName, Collector);
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Got collection_type = " << id << " for ID " << collectorName << std::endl;
    // The ID comes from the connected driver's table, so a name known to the map above can still
    // have no collector there.
    if (id == kInvalidNameId) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IODescriptor!\n", id);
        return -1;
    }
    descriptor.setCollectorId(id);
    descriptor.setAccess(0);
    return 0;
}

// Reads the number, direction and input values of an IOCTL operation; returns 0 or -1. The flags
// are only ever set to true and the values are appended, so the caller must pass false flags and
// an empty vector, as doImmediateIOCTL_i does. After -1 some of them may already be changed.
int getIOCTLParams(const IOCTLOperation& operation, uint32_t& number, bool& input, std::vector<uint64_t>& inputValues,
                   bool& output) {
    if (!operation.getValue("NUMBER", number)) {
        PW_ERROR("ERROR: ERROR: no/invalid ioctl number specified?!\n");
        return -1;
    }
    std::string type;
    if (!operation.getValue("TYPE", type)) {
        PW_ERROR("ERROR: ERROR: no/invalid ioctl type specified?!\n");
        return -1;
    }
    // The direction is seen from the caller: R wants output, W gives input, RW does both. The
    // match is exact, so a lower-case "r" is refused.
    if (type == "R") {
        output = true;
    } else if (type == "W") {
        input = true;
    } else if (type == "RW") {
        output = true;
        input = true;
    } else {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: invalid IOCTL type " << type << " specified!" << std::endl;
        return -1;
    }
    std::string parameters;
    // INPUT_PARAM is required only when there is input. For type R the lookup is skipped and the
    // text stays empty.
    if (input && !operation.getValue("INPUT_PARAM", parameters)) {
        PW_ERROR("ERROR: input IOCTL without an INPUT_PARAM?!\n");
        return -1;
    }
    KC_LOG(PW_LOG_LEVEL_INFO, "INFO: in_arg = %s\n", parameters.c_str());
    const pwr::Tokenizer tokens(parameters, ",");
    // The order of the list is kept, as it becomes the order of the 8-byte words sent: "16,32"
    // gives the values 16 and 32, hence 16 bytes of input.
    for (const std::string& token : tokens.get_all_tokens()) {
        const uint64_t value = pwr::stringToNumber<uint64_t>(token);
        inputValues.push_back(value);
        KC_LOG(PW_LOG_LEVEL_INFO, "INFO: pushed 0x%llx\n", static_cast<unsigned long long>(value));
    }
    return 0;
}
