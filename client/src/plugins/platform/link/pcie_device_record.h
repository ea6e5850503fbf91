// One PCIe root port found at discovery (or a GbE or VMD-remapped function) with the end point
// behind it, and the record's text form, which carries it in the metric metadata to
// post-processing. Tri-state flags hold 0 (no), 1 (yes) or 2 (the register read all ones).
#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>

struct PCIeDeviceRecord {
    uint8_t m_RpBus = 0;
    uint8_t m_RpDevice = 0;
    uint8_t m_RpFunction = 0;
    uint64_t m_RpCapStructOffset = 0;
    uint64_t m_RpPCIeLpmStateRegOffset = 0;
    uint32_t m_RpLinkStateBit = 0;
    uint8_t m_LinkStateEnc = 0;
    uint32_t m_RpLtrRegOffset = 0;
    uint64_t m_RpPciConfigAddr = 0;
    uint8_t m_RpCapL0s = 0;
    uint8_t m_RpCapL1 = 0;
    uint8_t m_RpL0sEnabled = 0;
    uint8_t m_RpL1Enabled = 0;
    bool m_LpmReadConfigured = false;
    uint8_t m_RpLtrEnabled = 0;
    uint8_t m_RpLtrCap = 0;
    bool m_RpLtrRegValid = false;
    bool m_RpL1SubStates = false;
    uint8_t m_RpL1SubStCap = 0;
    uint8_t m_RpPmL11Cap = 0;
    uint8_t m_RpPmL12Cap = 0;
    uint8_t m_RpAspmL11Cap = 0;
    uint8_t m_RpAspmL12Cap = 0;
    uint8_t m_RpPmL11Enabled = 0;
    uint8_t m_RpPmL12Enabled = 0;
    uint8_t m_RpAspmL11Enabled = 0;
    uint8_t m_RpAspmL12Enabled = 0;
    uint8_t m_EpBus = 0;
    uint8_t m_EpDevice = 0;
    uint8_t m_EpFunction = 0;
    uint64_t m_EpPciCfgSpace = 0;
    uint32_t m_EpCapStructOffset = 0;
    uint16_t m_EpRevisionId = 0;
    uint16_t m_EpProgIf = 0;
    uint16_t m_EpSubClass = 0;
    uint16_t m_EpBaseClass = 0;
    uint8_t m_EpCapL0s = 0;
    uint8_t m_EpCapL1 = 0;
    uint8_t m_EpL0Enabled = 0;
    uint8_t m_EpL1Enabled = 0;
    uint8_t m_EpLtrEnabled = 0;
    uint8_t m_EpLtrCap = 0;
    uint16_t m_EpMaxSnoopLatency = 0;
    uint16_t m_EpMaxNoSnoopLatency = 0;
    bool m_EpL1SubStates = false;
    uint8_t m_EpL1SubStCap = 0;
    uint8_t m_EpPmL11Cap = 0;
    uint8_t m_EpPmL12Cap = 0;
    uint8_t m_EpAspmL11Cap = 0;
    uint8_t m_EpAspmL12Cap = 0;
    uint8_t m_EpPmL11Enabled = 0;
    uint8_t m_EpPmL12Enabled = 0;
    uint8_t m_EpAspmL11Enabled = 0;
    uint8_t m_EpAspmL12Enabled = 0;
    uint32_t m_RpLtrRegBit4 = 0;
    uint8_t m_IsPeg = 0;
    uint8_t m_LtrOverrideRead = 0;
    uint8_t m_SnpOverrideForceEna = 0;
    uint8_t m_NSnpOverrideForceEna = 0;
    uint8_t m_SnpOverrideEna = 0;
    uint8_t m_NSnpOverrideEna = 0;
    uint8_t m_SnpOverrideReq = 0;
    uint8_t m_NSnpOverrideReq = 0;
    uint16_t m_SnpLatOverrideValue = 0;
    uint16_t m_NSnpLatOverrideValue = 0;
    uint32_t m_Reserved = 0;
    bool m_Invalid = false;
    uint8_t m_CycleRouter = 0;
    uint16_t m_RemappedDeviceId = 0;
    uint32_t m_PegMmioOffset = 0;
    uint16_t m_RemapRootPort = 0;
    bool m_NvmeRemapCapable = false;
    bool m_VmdRemapped = false;
    uint64_t m_VmdCfgBar = 0;
    uint32_t m_PmCapOffset = 0;
    uint64_t m_VmdCtlPciConfigAddr = 0;
};

// Appends the record's 75 numbers, each as a blank and its decimal value (m_PegMmioOffset is
// not carried).
void writePCIeDeviceRecord(const PCIeDeviceRecord& record, std::ostream& out);
// Reads the numbers in the same order into the record; at the first missing or malformed
// number it stops, and that field and the later ones keep their values.
void readPCIeDeviceRecord(PCIeDeviceRecord& record, const std::string& text);
