// Register operations: memory-mapped registers, PCI configuration registers, the PCH
// mailbox and SCU IPC commands; and enableSSRAMRead, which switches SSRAM reads on for one
// collection.
#pragma once
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hw_operations/hw_operation.h"

namespace pwr {
class InputMsg;
}

// A memory-mapped register, located either by ADDRESS or by a PCI BAR (BUS, DEVICE,
// FUNCTION, BAR-OFFSET, ADDR-MASK, ADDR-OFFSET), never by both. Default size 4.
class MMIOOperation : public HWOperation {
  public:
    explicit MMIOOperation(uint64_t address);
    MMIOOperation();
    MMIOOperation(const MMIOOperation&) = default;

    Operation* clone() const override { return new MMIOOperation(*this); }
    // Whether any BAR-location key has a value.
    bool hasLocationKey() const;
    // GBE parses (as a signed number) to 1.
    bool isGbe() const;

  protected:
    // ADDRESS and the BAR-location keys exclude each other.
    bool canSetCategory(const std::string& key) const override;
    bool isValidCommand_i(pwr::PVOpCommand command) const override;

  private:
    void addLocationKeys();
    void addCategories();

    std::set<std::string> locationKeys;
};

// A PCI configuration register: BUS, DEVICE, FUNCTION, OFFSET, VALUE, VALUE-MASK. Default
// size 4.
class PCIOperation : public HWOperation {
  public:
    PCIOperation();
    PCIOperation(const PCIOperation&) = default;

    Operation* clone() const override { return new PCIOperation(*this); }
    // Each sets its key to the argument as unsigned 32-bit decimal text.
    void setBus(int bus);
    void setDevice(int device);
    void setFunction(int function);
    void setOffset(int offset);

  protected:
    bool isValidCommand_i(pwr::PVOpCommand command) const override;
};

// The PCH mailbox: the PCI device and BAR that locate it, the offsets of its three
// registers and the mailbox address. Read only; default size 4.
class PCHMailboxOperation : public HWOperation {
  public:
    PCHMailboxOperation();
    PCHMailboxOperation(const PCHMailboxOperation&) = default;
    Operation* clone() const override { return new PCHMailboxOperation(*this); }
};

// An SCU IPC command: ADDRESS, COMMAND, SUB-COMMAND. Read only; default size 4.
class IPCOperation : public HWOperation {
  public:
    IPCOperation();
    IPCOperation(const IPCOperation&) = default;
    Operation* clone() const override { return new IPCOperation(*this); }
    int setAddress(uint64_t address);
    void setCommand(uint16_t command);
    void setSubCommand(uint16_t subCommand);
};

// Sets the mask bits of the SSRAM device's PCI register that the five entries (MASK, BUS,
// DEVICE, FUNCTION, OFFSET) name, and appends to the messages the "SSRAMReadRegRestore"
// message that writes the old value back at FINI. True when the bits are set (or were set
// already, in which case nothing is written or appended); false with a warning otherwise.
bool enableSSRAMRead(std::vector<pwr::InputMsg*>& messages,
                     const std::vector<std::pair<std::string, std::string>>& entries, int pluginId, int metricId);

// Runs at once the restore (write) messages appended behind position `from`, in list order
// as their FINI triggers would, and drops every message behind it: for a set-up that fails
// after a register write, whose FINI would never run.
void restorePmcWritesNow(std::vector<pwr::InputMsg*>& messages, std::size_t from, const char* tag);

// Reads the SSRAM version word at the base: false, after one ERROR line that names the feature
// (tag), the word's address and the cause, when the read fails (nothing answers there), the
// word reads all ones (no SSRAM behind the base: gone or powered down) or is 0 (the firmware
// provides no SSRAM for the device).
bool checkSsramVersion(uint64_t ssramBase, const char* tag);

// Reads the PWRM base pointer that the SSRAM holds at ssramBase + offset (8 bytes) into
// `pointer`, whose address bits are those of `mask`. False, after one ERROR line that names the
// feature and the pointer's address and says that it locates nothing (it cannot be read, reads
// all ones, or its address bits are all 0 or all 1), when there is no base to read the
// feature's `what` ("counters", "registers") at.
bool readPwrmBasePointer(uint64_t ssramBase, uint64_t offset, uint64_t mask, const char* feature, const char* what,
                         uint64_t& pointer);
