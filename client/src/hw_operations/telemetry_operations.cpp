/*
 * Sets up the keys and default sizes of the remaining hardware operations, and overrides the base
 * class where one of them needs a rule of its own. Settings arrive through set, which asks
 * canSetCategory before storing. ConfigDB uses that to keep its two locators apart, aggregated
 * telemetry changes the tag of its record, and telemetry items refuse a size.
 */
#include "hw_operations/telemetry_operations.h"

#include "framework/pmt_helpers.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kTelemSizeWarning = "WARNING: Invalid operation ignored: set size of telemetry data..";

}  // namespace

CONFIGDBOperation::CONFIGDBOperation() : HWOperation("CONFIGDB", 4) {
    addCategories();
}

void CONFIGDBOperation::addCategories() {
    addCategory("ADDRESS");
    addCategory("PORT");
    addCategory("OFFSET");
}

// PORT and OFFSET can be set together in either order, but one of them alone is enough to shut out
// ADDRESS. Setting the same locator again is accepted.
bool CONFIGDBOperation::canSetCategory(const std::string& key) const {
    if (hasKey("ADDRESS") && (key == "PORT" || key == "OFFSET")) {
        return false;
    }
    if ((hasKey("PORT") || hasKey("OFFSET")) && key == "ADDRESS") {
        return false;
    }
    return true;
}

NIVMOROperation::NIVMOROperation() : HWOperation("NIVMOR", 72) {
    addCategory("CONFIG-FILE-NAME");
    addCategory("VERSION");
}

AggrTelemOperation::AggrTelemOperation() : HWOperation("AGGR-TELEM", 16) {
    for (const char* key : {"COUNTER-NAME", "SAMPLE-ID", "ENDPOINT-ID", "GUID"}) {
        addCategory(key);
    }
}

// Without a counter name the base tags the record with the address, which reads 0 here because the
// constructor registers no ADDRESS.
pwr::OperationMetadata* AggrTelemOperation::getOperationMetadata() const {
    std::string counter;
    if (getValue("COUNTER-NAME", counter)) {
        return createMetadata(counter);
    }
    return HWOperation::getOperationMetadata();
}

void AggrTelemOperation::setEndpointId(uint16_t id) {
    set("ENDPOINT-ID", pwr::toString(static_cast<unsigned int>(id)));
}

void AggrTelemOperation::setGuid(uint32_t guid) {
    set("GUID", pwr::toString(guid));
}

TelemOperation::TelemOperation() : HWOperation("TELEM", 8) {
    addCategory("UNIT");
    addCategory("ID");
}

// SIZE is caught before the base sees it, because the base constructor registers that key and
// would store it.
int TelemOperation::set(const std::string& key, const std::string& value) {
    if (key == "SIZE") {
        PW_WARNING("%s", kTelemSizeWarning);
        return -1;
    }
    return HWOperation::set(key, value);
}

// Unlike the base version, which answers 0 in any case, this one lets the caller see the refusal.
int TelemOperation::setSize(int) {
    PW_WARNING("%s", kTelemSizeWarning);
    return -1;
}

IOCTLOperation::IOCTLOperation() : HWOperation("IOCTL", 8) {
    addCategory("NUMBER");
    addCategory("TYPE");
    addCategory("INPUT_PARAM");
}

// Keys of both mailbox kinds are registered side by side, and nothing here makes them exclude each
// other.
MailboxOperation::MailboxOperation() : HWOperation("MAILBOX", 4) {
    for (const char* key : {"BUS", "DEVICE", "FUNCTION", "BAR-OFFSET", "ADDR-MASK", "MSR-TYPE", "INTERFACE-OFFSET",
                            "DATA-OFFSET", "COMMAND", "COMMAND-MASK", "RUN-BUSY-BIT", "VALUE"}) {
        addCategory(key);
    }
}

bool MailboxOperation::isValidCommand_i(pwr::PVOpCommand command) const {
    return isReadOrWriteCommand(command);
}
