// The other hardware operations: ConfigDB registers, counters of the bandwidth-counter
// library, aggregated (PMT) telemetry, telemetry items, caller-defined driver requests and
// CPU or PCI mailboxes.
#pragma once
#include <string>

#include "hw_operations/hw_operation.h"

// A ConfigDB register, by ADDRESS or by PORT and OFFSET, never both. Default size 4.
class CONFIGDBOperation : public HWOperation {
  public:
    CONFIGDBOperation();
    CONFIGDBOperation(const CONFIGDBOperation&) = default;
    Operation* clone() const override { return new CONFIGDBOperation(*this); }

  protected:
    bool canSetCategory(const std::string& key) const override;

  private:
    void addCategories();
};

// A counter of the bandwidth-counter library: CONFIG-FILE-NAME, VERSION. Default size 72.
class NIVMOROperation : public HWOperation {
  public:
    NIVMOROperation();
    NIVMOROperation(const NIVMOROperation&) = default;
    Operation* clone() const override { return new NIVMOROperation(*this); }
    // False (out untouched) while CONFIG-FILE-NAME is unset.
    bool getConfigFileName(std::string& out) const { return getValue("CONFIG-FILE-NAME", out); }
};

// One sample of a telemetry endpoint: COUNTER-NAME or SAMPLE-ID, ENDPOINT-ID, GUID. Default
// size 16.
class AggrTelemOperation : public HWOperation {
  public:
    AggrTelemOperation();
    AggrTelemOperation(const AggrTelemOperation&) = default;
    Operation* clone() const override { return new AggrTelemOperation(*this); }
    // Tagged with the counter name when one is set.
    pwr::OperationMetadata* getOperationMetadata() const override;
    void setEndpointId(uint16_t id);
    void setGuid(uint32_t guid);
};

// A telemetry item: UNIT (PUNIT or PMC) and ID. Its size is always 8.
class TelemOperation : public HWOperation {
  public:
    TelemOperation();
    TelemOperation(const TelemOperation&) = default;
    Operation* clone() const override { return new TelemOperation(*this); }
    // SIZE is refused with a warning.
    int set(const std::string& key, const std::string& value) override;
    using pwr::Operation::set;
    int setSize(int size) override;
    uint32_t getSize() const override { return 8; }
};

// A driver request of its own: NUMBER (the code), TYPE (R, W or RW), INPUT_PARAM (comma-
// separated numbers). Default size 8.
class IOCTLOperation : public HWOperation {
  public:
    IOCTLOperation();
    IOCTLOperation(const IOCTLOperation&) = default;
    Operation* clone() const override { return new IOCTLOperation(*this); }
};

// A mailbox of two MSRs (MSR-TYPE non-zero) or of two registers behind a PCI BAR. Default
// size 4; read and write.
class MailboxOperation : public HWOperation {
  public:
    MailboxOperation();
    MailboxOperation(const MailboxOperation&) = default;
    Operation* clone() const override { return new MailboxOperation(*this); }

  protected:
    bool isValidCommand_i(pwr::PVOpCommand command) const override;
};
