// Hardware operations: one kind of hardware access (a model-specific register, a memory-mapped
// or PCI register, a mailbox, a telemetry counter, a driver request) described by named text
// settings. Metric plug-ins build and configure them; the kernel-driver collector turns each
// into a request for the collection driver and, for an immediate read, stores the bytes it read
// in the operation's result buffer.
//
// Every value is text. Number keys are written as unsigned decimal text and read back with
// pwr::stringToNumber, which also accepts "0x"/"0X" hexadecimal.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/operation.h"
#include "framework/metadata.h"

// The record of a configured hardware operation: name, keyword, size and original tag.
class HWOperationMetadata : public pwr::OperationMetadata {
  public:
    HWOperationMetadata(const std::string& name, const std::string& operation, uint32_t size)
        : pwr::OperationMetadata(name, operation, size) {}
};

// The result of an immediate read that gave all ones for its size (no reading), told apart
// from one that failed (-1) for a caller that says the two differently; both are not 0.
inline constexpr int kImmediateNoReading = -2;
// The result of an immediate read that the operating system refused (access denied): a
// register the machine may well have, which the caller names with that cause.
inline constexpr int kImmediateDenied = -3;

class HWOperation : public pwr::Operation {
  public:
    // Registers SIZE and ADDRESS and sets ADDRESS to the address's decimal text.
    HWOperation(const std::string& keyword, uint64_t address, int defaultSize);
    // Registers SIZE only.
    HWOperation(const std::string& keyword, int defaultSize);
    HWOperation(const HWOperation&) = default;
    HWOperation& operator=(const HWOperation&) = default;
    ~HWOperation() override = default;

    // A registered key that canSetCategory accepts is stored (a second set replaces the
    // value); any other key is refused with "Key ... is invalid!" and -1.
    int set(const std::string& key, const std::string& value) override;
    using pwr::Operation::set;
    // A record tagged "0x" + the address in hexadecimal.
    pwr::OperationMetadata* getOperationMetadata() const override;

    // SIZE := the decimal text of size; 0 whatever set answered.
    virtual int setSize(int size);
    // SIZE as a 32-bit number when set, else the default size.
    virtual uint32_t getSize() const;
    int write(const pwr::EntityHandle* entity) { return pwr::Operation::dispatchWrite(this, entity); }
    int write(const std::string& cpu) { return pwr::Operation::dispatchWrite(this, cpu); }

    bool hasKey(const std::string& key) const { return values.count(key) != 0; }
    // False (out untouched) when the key is unset.
    bool getValue(const std::string& key, std::string& out) const;
    // The value, or empty text.
    std::string getValue(const std::string& key) const;
    // The value as a number (decimal, or "0x" hexadecimal); false when unset.
    bool getValue(const std::string& key, uint64_t& out) const;
    bool getValue(const std::string& key, uint32_t& out) const;
    // ADDRESS as a number; 0 when unset.
    uint64_t getAddress() const;
    int getDefaultSize() const { return defaultSize; }
    const std::map<std::string, std::string>& getValues() const { return values; }

    // An immediate read that gives all ones for the operation's size (or fails) is no reading:
    // the word is missing, or its device is gone or in D3, as the hardware answers. Only a
    // word declared to hold all ones as a value (a free-running counter passing through it)
    // gives all ones to its caller.
    void setAllOnesIsValue(bool holds) { allOnesIsValue = holds; }
    bool holdsAllOnes() const { return allOnesIsValue; }

    std::vector<uint8_t>& getResultBufferForWrite() { return resultBuffer; }
    const std::vector<uint8_t>* getResultBuffer() const override { return &resultBuffer; }
    bool getSetting(const std::string& key, std::string& value) const override { return getValue(key, value); }

  protected:
    bool isValidCommand_i(pwr::PVOpCommand command) const override;
    // A new record with the operation's name, keyword and size (the default size when the
    // size reads 0), tagged with the text.
    HWOperationMetadata* createMetadata(const std::string& tag) const;

  private:
    std::map<std::string, std::string> values;
    std::vector<uint8_t> resultBuffer;
    int defaultSize;
    bool allOnesIsValue = false;
};

// A model-specific register: ADDRESS, TYPE (the scope word THREAD, CORE, MODULE, PACKAGE or
// SOC) and, for a write, VALUE. Default size 8.
class MSROperation : public HWOperation {
  public:
    explicit MSROperation(uint64_t address);
    MSROperation();
    MSROperation(const MSROperation&) = default;

    // TYPE goes through setType; every other key through HWOperation::set.
    int set(const std::string& key, const std::string& value) override;
    using pwr::Operation::set;
    Operation* clone() const override { return new MSROperation(*this); }
    // Stores a scope word of the table (exact case); -1 without a message for any other.
    int setType(const std::string& value);
    // The scope number of TYPE (0 THREAD ... 4 SOC); 5 when unset.
    int getScopeType() const;

  protected:
    bool isValidCommand_i(pwr::PVOpCommand command) const override;

  private:
    void addCategories();
    void fillScopeTable();

    std::map<std::string, int> scopeTable;
};

// Read and write: the commands of the operations that can write.
bool isReadOrWriteCommand(pwr::PVOpCommand command);
