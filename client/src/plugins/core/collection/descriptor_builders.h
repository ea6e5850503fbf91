// The builders of I/O descriptors, one per hardware operation kind, and their helpers.
// Each reads the operation's keys, fills the descriptor and returns 0, or fails with its
// warning (-1; 1 for the mailbox builder). Only the builders that locate a register behind
// a PCI BAR touch hardware, through an immediate PCI read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/pmt_helpers.h"
#include "hw_operations/hw_operation.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/collection/io_descriptor.h"
#include "runtime/logging.h"

class MSROperation;
class MMIOOperation;
class PCIOperation;
class IPCOperation;
class CONFIGDBOperation;
class NIVMOROperation;
class AggrTelemOperation;
class TelemOperation;
class IOCTLOperation;
class PCHMailboxOperation;
class MailboxOperation;

// A trace-point operation: its name names the trace point. Read only.
class TPOperation : public HWOperation {
  public:
    explicit TPOperation(const std::string& name) : HWOperation("TRACE-OPS", 8) { setName(name); }
    TPOperation(const TPOperation&) = default;
    Operation* clone() const override { return new TPOperation(*this); }
};

int buildMSRDescriptor(PVKernelCollector* collector, const MSROperation& operation, IODescriptor& descriptor);
int buildMMIODescriptor(PVKernelCollector* collector, const MMIOOperation& operation,
                        IODescriptor& descriptor);
int buildPCIDescriptor(PVKernelCollector* collector, const PCIOperation& operation, IODescriptor& descriptor);
int buildIPCDescriptor(PVKernelCollector* collector, const IPCOperation& operation, IODescriptor& descriptor);
int buildCONFIGDBDescriptor(PVKernelCollector* collector, const CONFIGDBOperation& operation,
                            IODescriptor& descriptor);
int buildAggrTelemDescriptor(PVKernelCollector* collector, const AggrTelemOperation& operation,
                             IODescriptor& descriptor);
// A collection configured anew tells its user again about a missing telemetry description
// (the first one met); within a configuration it is told once.
void resetMissingDescriptionNotice();
int buildTelemDescriptor(PVKernelCollector* collector, const TelemOperation& operation,
                         IODescriptor& descriptor);
int buildNivmorDescriptor(PVKernelCollector* collector, const NIVMOROperation& operation,
                          IODescriptor& descriptor);
int buildPCHMailboxDescriptor(PVKernelCollector* collector, const PCHMailboxOperation& operation,
                              IODescriptor& descriptor);
int buildMailboxDescriptor(PVKernelCollector* collector, const MailboxOperation& operation,
                           IODescriptor& descriptor);
int buildTracepointDescriptor(PVKernelCollector* collector, const TPOperation& operation,
                              IODescriptor& descriptor);

// The base address that a PCI BAR holds (two dword reads for a 64-bit mask, unless the BAR at
// 0:2.0 offset 0x10 says it is 32-bit), masked when the mask is not 0; empty when a read fails
// (a dword that reads all ones is no reading) or the base is 0 or every bit of the mask: such a
// base locates nothing (runtime/base_address.h), said once per configuration with its PCI
// location, and no word behind it is read or written.
std::optional<uint64_t> retrieveMMIOBaseAddress(uint32_t bus, uint32_t device, uint32_t function,
                                                uint32_t barOffset, uint64_t mask);
// A collection configured anew says again which bases locate nothing (once each within it).
void resetUnlocatedBaseNotices();

// The telemetry ID key: a number, optionally an operator (% * + /) and a scaling value,
// each number 0..65535 in C base-0 notation. 0 with the fields filled, or -1.
int parseTelemId(const std::string& text, IODescriptor& descriptor);
// One number of the ID key; *end moves past it and the blanks after it.
int parseTelemValue(const char* text, const char** end, uint32_t& value);

// The driver collector a trace point is served by; false for a name outside the table.
bool getTracepointCollectorName(const TPOperation& operation, std::string& collectorName);

// The request of an IOCTL operation: its code, the direction flags (the caller clears them
// first) and the 64-bit input values. 0, or -1 with an error.
int getIOCTLParams(const IOCTLOperation& operation, uint32_t& number, bool& input,
                   std::vector<uint64_t>& inputValues, bool& output);

// Writes the formatted text to the environment's debug logger whatever the verbosity.
void writeToDebugLogger(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define KC_LOG(level, ...) PW_LOG_TAG(level, kKernelCollectorLogTag, __VA_ARGS__)
