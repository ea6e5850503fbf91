/*
 * Defines which text settings each register access accepts, and builds the SSRAM set-up steps on
 * those operations. Constructors register the keys; later set calls fill them, and for
 * memory-mapped registers the first locator given shuts out the other kind. The free functions
 * create an operation, read it at once and judge the answer. A changed PCI register leaves a
 * restore message in the caller's list, which either runs at FINI or is run early by
 * restorePmcWritesNow when the set-up fails.
 */
#include "hw_operations/register_operations.h"

#include <cstdio>

#include "config/input_msg.h"
#include "framework/pmt_helpers.h"
#include "runtime/logging.h"
#include "runtime/base_address.h"
#include "runtime/unread_words.h"

// The base constructor has already given ADDRESS a value, so an operation built this way refuses
// the BAR-location keys from the start.
MMIOOperation::MMIOOperation(uint64_t address) : HWOperation("MMIO", address, 4) {
    addLocationKeys();
}

// Neither locator has a value yet: the first one set decides which kind the operation keeps.
MMIOOperation::MMIOOperation() : HWOperation("MMIO", 4) {
    addLocationKeys();
}

// The set must be filled before addCategories runs, because that registers the location keys by
// walking it.
void MMIOOperation::addLocationKeys() {
    for (const char* key : {"BUS", "DEVICE", "FUNCTION", "BAR-OFFSET", "ADDR-MASK", "ADDR-OFFSET"}) {
        locationKeys.insert(key);
    }
    addCategories();
}

void MMIOOperation::addCategories() {
    for (const char* key : {"ADDRESS", "VALUE", "GBE", "VALUE-MASK"}) {
        addCategory(key);
    }
    for (const std::string& key : locationKeys) {
        addCategory(key);
    }
}

bool MMIOOperation::hasLocationKey() const {
    for (const std::string& key : locationKeys) {
        if (hasKey(key)) {
            return true;
        }
    }
    return false;
}

// Looks at which keys hold values, not at which are registered. After BUS is set, DEVICE or a new
// BUS is still accepted but ADDRESS is refused; after ADDRESS is set, it can be replaced but BUS
// is refused. Keys outside both groups, such as VALUE, pass here.
bool MMIOOperation::canSetCategory(const std::string& key) const {
    if (hasKey("ADDRESS") && locationKeys.count(key) != 0) {
        return false;
    }
    if (hasLocationKey() && key == "ADDRESS") {
        return false;
    }
    return true;
}

bool MMIOOperation::isGbe() const {
    std::string text;
    if (!getValue("GBE", text)) {
        return false;
    }
    return pwr::stringToNumber<int>(text) == 1;
}

bool MMIOOperation::isValidCommand_i(pwr::PVOpCommand command) const {
    return isReadOrWriteCommand(command);
}

PCIOperation::PCIOperation() : HWOperation("PCI", 4) {
    for (const char* key : {"BUS", "DEVICE", "FUNCTION", "OFFSET", "VALUE", "VALUE-MASK"}) {
        addCategory(key);
    }
}

// The cast makes a negative argument wrap: -1 is stored as "4294967295".
void PCIOperation::setBus(int bus) {
    set("BUS", pwr::toString(static_cast<uint32_t>(bus)));
}

void PCIOperation::setDevice(int device) {
    set("DEVICE", pwr::toString(static_cast<uint32_t>(device)));
}

void PCIOperation::setFunction(int function) {
    set("FUNCTION", pwr::toString(static_cast<uint32_t>(function)));
}

void PCIOperation::setOffset(int offset) {
    set("OFFSET", pwr::toString(static_cast<uint32_t>(offset)));
}

bool PCIOperation::isValidCommand_i(pwr::PVOpCommand command) const {
    return isReadOrWriteCommand(command);
}

PCHMailboxOperation::PCHMailboxOperation() : HWOperation("PCH-MAILBOX", 4) {
    for (const char* key : {"BUS", "DEVICE", "FUNCTION", "BAR-OFFSET", "ADDR-MASK", "MTPMC-ADDR-OFFSET",
                            "MSG-FULL-STS-ADDR-OFFSET", "MFPMC-ADDR-OFFSET", "ADDRESS"}) {
        addCategory(key);
    }
}

IPCOperation::IPCOperation() : HWOperation("IPC", 4) {
    for (const char* key : {"ADDRESS", "COMMAND", "SUB-COMMAND"}) {
        addCategory(key);
    }
}

// Answers 0 whatever set returned, so the result says nothing about whether the address was
// stored.
int IPCOperation::setAddress(uint64_t address) {
    set("ADDRESS", pwr::toString(address));
    return 0;
}

void IPCOperation::setCommand(uint16_t command) {
    set("COMMAND", pwr::toString(static_cast<unsigned int>(command)));
}

void IPCOperation::setSubCommand(uint16_t subCommand) {
    set("SUB-COMMAND", pwr::toString(static_cast<unsigned int>(subCommand)));
}

// Reads the register first and writes only when a mask bit is missing, so that the old value is
// known before anything changes. The caller's list grows only after a successful write.
bool enableSSRAMRead(std::vector<pwr::InputMsg*>& messages,
                     const std::vector<std::pair<std::string, std::string>>& entries, int pluginId, int metricId) {
    static constexpr const char* kName = "enableSSRAMRead";
    if (entries.size() != 5) {
        PW_WARNING("WARNING: %s: Unexpected number of SSRAM enable entries in config.\n", kName);
        return false;
    }
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
    uint32_t offset = 0;
    uint32_t mask = 0;
    for (const auto& [key, value] : entries) {
        const uint32_t number = pwr::stringToNumber<uint32_t>(value);
        // Keys are matched by substring and the first match wins, so a key holding both MASK and
        // OFFSET is taken as the mask. Entry order does not matter.
        if (key.find("MASK") != std::string::npos) {
            mask = number;
        } else if (key.find("BUS") != std::string::npos) {
            bus = number;
        } else if (key.find("DEVICE") != std::string::npos) {
            device = number;
        } else if (key.find("FUNCTION") != std::string::npos) {
            function = number;
        } else if (key.find("OFFSET") != std::string::npos) {
            offset = number;
        } else {
            PW_WARNING("WARNING: %s: Unexpected SSRAM enable entry in config.\n", kName);
            return false;
        }
    }
    auto* operation = new PCIOperation();
    operation->setBus(static_cast<int>(bus));
    operation->setDevice(static_cast<int>(device));
    operation->setFunction(static_cast<int>(function));
    operation->setOffset(static_cast<int>(offset));
    uint32_t current = 0;
    if (operation->immediateRead(current) != 0) {
        PW_WARNING("WARNING: %s: Could not read SSRAM enable register.\n", kName);
        delete operation;
        return false;
    }
    // With current 0x1 and mask 0x4 the OR gives 0x5, which differs, so a write follows. With
    // current 0x5 it stays 0x5 and there is nothing to change or restore.
    if ((current | mask) == current) {
        delete operation;
        return true;
    }
    // The bits already set are written back along with the mask, so the rest of the register keeps
    // its value.
    operation->set("VALUE", pwr::toString(current | mask));
    if (operation->write(std::string("ANY")) != 0) {
        PW_WARNING("WARNING: %s: SSRAM reads could not be enabled.\n", kName);
        delete operation;
        return false;
    }
    // The same operation is reused with the old value, so the restore goes to exactly the register
    // that was changed. From here it belongs with the restore message and is no longer deleted in
    // this function.
    operation->set("VALUE", pwr::toString(current));
    auto* restore = new pwr::InputMsg("SSRAMReadRegRestore", pluginId, metricId, 0);
    restore->addOperation(operation);
    restore->addWriteTrigger("FINI");
    messages.push_back(restore);
    return true;
}

// `from` is the list's size before the set-up began and must not exceed the current size, or the
// final resize would append null pointers.
void restorePmcWritesNow(std::vector<pwr::InputMsg*>& messages, std::size_t from, const char* tag) {
    // In list order, as the FINI triggers would have run them; a read message (a counter
    // message made before the failure) is only dropped.
    for (std::size_t i = from; i < messages.size(); ++i) {
        pwr::InputMsg::Results ignored;
        // A failed restore is logged and the loop goes on, so one bad register does not keep the
        // later ones from being put back.
        if (messages[i]->getCommand() == pwr::PV_OP_WRITE && messages[i]->execute(ignored) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: couldn't put back the register it changed\n",
                       messages[i]->getName().c_str());
        }
        delete messages[i];
    }
    // The messages behind `from` are deleted by now; this removes their dangling pointers.
    messages.resize(from);
}

bool checkSsramVersion(uint64_t ssramBase, const char* tag) {
    MMIOOperation version(ssramBase);
    version.setSize(8);
    uint64_t versionWord = 0;
    const int read = version.immediateRead(versionWord);
    const char* cause = nullptr;
    // This test must come before the general failure test, since kImmediateNoReading is also
    // non-zero. The second half covers all ones handed over as a value.
    if (read == kImmediateNoReading || (read == 0 && versionWord == ~uint64_t{0})) {
        cause = "reads all ones (no reading): no SSRAM answers at that base, it is gone or powered down";
    } else if (read != 0) {
        cause = "cannot be read on this system: no SSRAM answers at that base";
    } else if (versionWord == 0) {
        cause = "is 0: the firmware provides no SSRAM for this device (a firmware that does is needed for this "
                "feature)";
    } else {
        return true;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, tag, "ERROR: %s: The SSRAM version word at 0x%llx %s; the feature is not collected\n",
               tag, static_cast<unsigned long long>(ssramBase), cause);
    return false;
}

bool readPwrmBasePointer(uint64_t ssramBase, uint64_t offset, uint64_t mask, const char* feature, const char* what,
                         uint64_t& pointer) {
    MMIOOperation word(ssramBase + offset);
    word.setSize(8);
    // On failure the pointer may hold 0 or an unusable word, so callers must go by the return
    // value.
    pointer = 0;
    const int read = word.immediateRead(pointer);
    if (read == 0 && pwr::baseLocates(pointer, mask)) {
        return true;
    }
    // A pointer whose low word reads all ones was not read (the SSRAM is gone or powered down).
    const bool allOnes = read == kImmediateNoReading || (read == 0 && pwr::readsAllOnes(static_cast<uint32_t>(pointer)));
    // Three 16-digit addresses and the text around them take 85 characters, so the line fits
    // uncut.
    char where[128];
    std::snprintf(where, sizeof where, "MMIO 0x%llx, offset 0x%llx of the SSRAM at 0x%llx",
                  static_cast<unsigned long long>(ssramBase + offset), static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(ssramBase));
    // The fourth argument is true only for a word that was read and is not all ones, but whose
    // address bits locate nothing.
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, feature, "ERROR: %s\n",
               pwr::baseLocatesNothingLine(feature, "PWRMBASE", where, read == 0 && !allOnes, pointer, allOnes,
                                           std::string("its ") + what + " cannot be located and the feature is not "
                                                                        "collected")
                   .c_str());
    return false;
}
