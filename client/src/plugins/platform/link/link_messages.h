// The register-read messages the link plug-ins (PCIe, SATA, USB) hand to the collection.
#pragma once
#include <cstdint>
#include <memory>

namespace pwr {
class InputMsg;
}  // namespace pwr

// A message read on any processor: at the start, at every poll and at the end of the
// collection, or (tracepoint) only at the connected-standby tracepoint.
std::unique_ptr<pwr::InputMsg> newLinkMessage(const char* name, int sid, int metricId, int msgId, bool tracepoint);

// Appends a 4-byte MMIO read of the address.
void addMMIOReadOperation(pwr::InputMsg& message, uint64_t address);
