// Where one die's requirement block lies in SSRAM, as the configuration gives it.
#pragma once
#include <cstdint>
#include <string>

class TelemetryBlockInfo {
  public:
    virtual ~TelemetryBlockInfo() = default;

    // False, after an ERROR naming the field, when a field is missing (0 or empty).
    bool validateTelemetryBlockInformation() const;
    uint64_t mmioAddress() const { return (baseAddress & baseAddressMask) + baseOffset; }

    uint64_t baseAddress = 0;
    uint64_t baseAddressMask = 0;
    uint64_t baseOffset = 0;
    uint32_t size = 0;  // DWORDs
    std::string telemetryId;
};
