// The static part of the link-power report: the root ports' and end points' link-power
// capabilities, the root ports' CLKREQ numbers and the DMI settings, all from the registry.
#include <cstdio>

#include "metrics/metric.h"
#include "plugins/platform/link/pcie_device_registry.h"
#include "plugins/platform/link/pcie_lpm_report.h"
#include "runtime/logging.h"
#include "runtime/table_message.h"

namespace {

// The position in this list is the column number used below: 0 to 2 identify the device, 3 to 6
// hold L0s and L1, 7 to 15 the L1 substates. A new or moved column changes these ranges in
// buildCapabilityTable and the order in both flag functions.
constexpr const char* kCapabilityColumns[] = {
    "Device Name (Root Port - End Point)",
    "RP BDF",
    "CR:RP #",
    "L0s Cap",
    "L0s Ena",
    "L1 Cap",
    "L1 Ena",
    "L1 Substates",
    "PM L1.1 Cap",
    "PM L1.1 Ena",
    "PM L1.2 Cap",
    "PM L1.2 Ena",
    "ASPM L1.1 Cap",
    "ASPM L1.1 Ena",
    "ASPM L1.2 Cap",
    "ASPM L1.2 Ena",
};

// Columns 3 to 15 of one side (root port or end point) of a record.
struct LinkFlags {
    // values[i] belongs to column i + 3, so values[4], "L1 Substates", is column 7.
    uint8_t values[13];
};

// The order must be that of kCapabilityColumns from "L0s Cap" on, since values and columns are
// matched by position alone.
LinkFlags rootPortFlags(const PCIeDeviceRecord& r) {
    return {{r.m_RpCapL0s, r.m_RpL0sEnabled, r.m_RpCapL1, r.m_RpL1Enabled, r.m_RpL1SubStCap, r.m_RpPmL11Cap,
             r.m_RpPmL11Enabled, r.m_RpPmL12Cap, r.m_RpPmL12Enabled, r.m_RpAspmL11Cap, r.m_RpAspmL11Enabled,
             r.m_RpAspmL12Cap, r.m_RpAspmL12Enabled}};
}

LinkFlags endPointFlags(const PCIeDeviceRecord& r) {
    return {{r.m_EpCapL0s, r.m_EpL0Enabled, r.m_EpCapL1, r.m_EpL1Enabled, r.m_EpL1SubStCap, r.m_EpPmL11Cap,
             r.m_EpPmL11Enabled, r.m_EpPmL12Cap, r.m_EpPmL12Enabled, r.m_EpAspmL11Cap, r.m_EpAspmL11Enabled,
             r.m_EpAspmL12Cap, r.m_EpAspmL12Enabled}};
}

void addStringColumns(pwr::TableMessage& table, const char* const* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        table.addField(names[i], pwr::DataType::STRING, false);
    }
    table.createTable();
}

// "Undefined(0x...)" for a register that read all ones.
std::string undefinedText(uint64_t value) {
    char text[40];
    std::snprintf(text, sizeof(text), "Undefined(0x%llx)", static_cast<unsigned long long>(value));
    return text;
}

std::string clkreqText(uint32_t value, uint32_t maxClkreq) {
    // With a limit of 15, a field of 15 prints "15" and a field of 31 prints "N/A".
    return value > maxClkreq ? std::string("N/A") : std::to_string(value);
}

// A start bit that was not configured (-1) reads the field from bit 0.
uint32_t startBitShift(int32_t startBit) {
    // The remainder keeps the shift below the 64 bits of the value, as a larger shift would be
    // undefined: 66 becomes 2.
    return startBit < 0 ? 0 : static_cast<uint32_t>(startBit) % 64;
}

}  // namespace

// With `which` 1 the table shows the end points, with 0 the root ports. It is registered once
// before the loop and again after each filled row, so each device in the registry gives one row.
void PCIeLpmReport::buildCapabilityTable(uint32_t which) {
    pwr::TableMessage& table = *m_CapabilityTables[static_cast<int>(which)];
    addStringColumns(table, kCapabilityColumns, std::size(kCapabilityColumns));
    m_StateMetric->addStaticTableRowInfo(&table);
    const PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    for (uint32_t i = 0; i < registry.deviceList.size(); ++i) {
        const PCIeDeviceRecord& record = registry.deviceList[i];
        const bool endPoint = which == 1;
        const LinkFlags flags = endPoint ? endPointFlags(record) : rootPortFlags(record);
        // An absent end point has no capability to show (its registers would read all ones).
        const bool present = !endPoint || record.m_EpCapStructOffset != 0;
        const bool substates = endPoint ? record.m_EpL1SubStates : record.m_RpL1SubStates;
        table.setFieldValue(0, registry.getLongName(i, endPoint));
        table.setFieldValue(1, registry.getRootPortBDFText(i));
        table.setFieldValue(2, registry.getCycleRouterText(i));
        for (uint32_t column = 3; column < 16; ++column) {
            // Columns 3 to 6 need only a present device; 7 to 15 also need the substates flag of
            // the same side. A root port without that flag shows its L0s and L1 columns but "N/A"
            // from "L1 Substates" on.
            const bool shown = present && (column < 7 || substates);
            // A flag of a word that read all ones (2) was not read.
            const uint8_t flag = flags.values[column - 3];
            table.setFieldValue(column, shown && flag != 2 ? yesNoText(flag != 0) : std::string("N/A"));
        }
        m_StateMetric->addStaticTableRowInfo(&table);
    }
}

void PCIeLpmReport::buildClkreqTable() {
    static constexpr const char* kColumns[] = {"Root Port", "CLKREQ #"};
    pwr::TableMessage& table = *m_ClkreqTable;
    addStringColumns(table, kColumns, std::size(kColumns));
    m_StateMetric->addStaticTableRowInfo(&table);
    const PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    // A register the run did not read, or that read all ones, maps no port: its rows say "N/A".
    const auto registerValue = [&registry](const std::string& name, bool& read) {
        const auto found = registry.mmioRegisters.find(name);
        read = found != registry.mmioRegisters.end() && found->second != 0xFFFFFFFFull;
        return read ? found->second : uint64_t{0};
    };
    // Ports are numbered by counting from 1 over the register names in map order and each
    // register's bits in their stored order, so the order of the bits decides which port a row
    // names.
    uint64_t port = 0;
    for (const auto& [name, bits] : registry.portBitMap) {
        for (const uint64_t bit : bits) {
            ++port;
            // The ignored number is skipped without using up a bit: with ignorePort 3, the first
            // three bits belong to ports 1, 2 and 4. As counting starts at 1, ignorePort 0 skips
            // none.
            if (port == registry.ignorePort) {
                ++port;
            }
            bool read = false;
            // bitShift serves as a mask here, not as a shift count. With a register of 0x5400, bit
            // 10 and bitShift 0x1F the field is 0x15, so the row shows 21 if maxClkreq is at least
            // 21.
            const uint32_t value = static_cast<uint32_t>(registerValue(name, read) >> (bit % 64)) & registry.bitShift;
            table.setFieldValue(0, std::to_string(port));
            table.setFieldValue(1, read ? clkreqText(value, registry.maxClkreq) : std::string("N/A"));
            m_StateMetric->addStaticTableRowInfo(&table);
        }
    }
    // Only registers that also have an entry in gbeBitMap give a GBE row, and GDRCREM must in
    // addition have its enable bit set. A GDRCREM that read all ones passes that test and gets
    // "N/A".
    for (const auto& [name, raw] : registry.mmioRegisters) {
        const auto gbeBit = registry.gbeBitMap.find(name);
        if (gbeBit == registry.gbeBitMap.end()) {
            continue;
        }
        if (name == "GDRCREM" && (raw >> (registry.gbeClkreqEnable % 64) & 1) == 0) {
            PW_WARNING("WARNING: GBE CLKREQ mapping not enabled !\n");
            continue;
        }
        PW_WARNING("WARNING: GBE CLKREQ mapping found !\n");
        const uint32_t value = static_cast<uint32_t>(raw >> (gbeBit->second % 64)) & registry.bitShift;
        table.setFieldValue(0, std::string("GBE"));
        table.setFieldValue(1, raw != 0xFFFFFFFFull ? clkreqText(value, registry.maxClkreq) : std::string("N/A"));
        m_StateMetric->addStaticTableRowInfo(&table);
    }
}

// The field is two bits wide, so the index stays within the four texts: 0xC00 with start bit 10
// gives 3, "L0s and L1 Supported". All ones is tested on the whole value before the shift, as it
// would otherwise look like 3 too.
std::string PCIeLpmReport::getDmiCapabilityText() const {
    static constexpr const char* kCapabilities[] = {"No ASPM Support", "L0s Supported", "L1 Supported",
                                                    "L0s and L1 Supported"};
    const PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    const uint64_t value = registry.dmiCapValue;
    const uint32_t shift = startBitShift(registry.dmiCapStartBit);
    return std::string("Direct Media Interface (DMI): Capabilities\n") + std::string(38, '-') + "\n" +
           "DMI Capability: " + (value == 0xFFFFFFFFull ? undefinedText(value) : kCapabilities[(value >> shift) & 3]);
}

// Decodes as getDmiCapabilityText does, with its own value and start bit, but adds no heading.
std::string PCIeLpmReport::getDmiStatusText() const {
    static constexpr const char* kStates[] = {"Disabled", "L0s Entry Enabled", "L1 Entry Enabled",
                                              "L0s and L1 Entry Enabled"};
    const PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    const uint64_t value = registry.dmiStsValue;
    const uint32_t shift = startBitShift(registry.dmiStsStartBit);
    return "DMI Entry Enabled Status: " + (value == 0xFFFFFFFFull ? undefinedText(value) : kStates[(value >> shift) & 3]);
}
