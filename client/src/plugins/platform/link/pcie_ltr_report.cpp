/*
 * Turns sampled register words of each PCIe root port into a snoop and a no-snoop latency, and
 * reports them as two metrics with a capability table and a min/max table. Initialisation builds
 * the metrics and lays out, per device, its word positions, cached texts and data elements; these
 * share the device list's order, so one index serves them all. Each message then goes through
 * pcieLatencies, which picks the source of the two latencies. Read samples update the elements,
 * the extremes and both metrics, while connected-standby samples only leave notes. Finalising
 * comes last, because the min/max rows need the extremes of the whole run.
 */
#include "plugins/platform/link/pcie_ltr_report.h"

#include <charconv>
#include <span>

#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "plugins/platform/link/pcie_device_registry.h"
#include "plugins/platform/link/pcie_report_common.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"

namespace {

constexpr const char* kPcieLtrReportTag = "link-state-common";
// One heading serves the entity group, the latency accumulators and the first column of the
// tables, so they all stay in step.
constexpr const char* kEntityColumn = "Device Name (Root Port - End Point)";

// The callers here pass 0 for snoop or 1 for no-snoop, which select entries 4 and 5 of the name
// table.
const char* typeName(uint32_t type) {
    return ltrTypeNames[4 + type];
}

// "No", "Yes", or "N/A" for a register that read all ones (2).
std::string triStateText(uint8_t value) {
    return value == 0 ? "No" : value == 1 ? "Yes" : "N/A";
}

// Gives the raw 13-bit field, not nanoseconds: an enabled, requested value of 0x8864 loses its top
// bit and prints as 2148. A disabled override is "N/A" even if its request bit is set.
std::string overrideValueText(uint8_t enabled, uint8_t requested, uint16_t value) {
    if (enabled == 0) {
        return "N/A";
    }
    return requested != 0 ? std::to_string(value & 0x1FFF) : std::string("No Req");
}

// The value text of a latency: "No LTR" for no requirement, else its nanoseconds.
void latencyText(std::string& out, uint64_t latency) {
    if (latency == kNoLtrRequirement) {
        out = "No LTR";
    } else {
        // The largest 64-bit number has 20 digits, so the conversion always fits. to_chars writes
        // no terminating null, hence the assignment by range below.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof(digits), latency).ptr;
        out.assign(digits, end);
    }
}

// An override value as the 16-bit field it stands for: its 13 bits of scale and value, with
// the requirement bit only when the override is enabled and requests a latency (the value is
// stored only then). An override that is not enabled asks for nothing, whatever its request
// bit says.
uint16_t overrideField(uint16_t value, uint8_t enabled, uint8_t requested) {
    const bool requirement = enabled != 0 && requested != 0;
    // For example, 0x0864 enabled and requested becomes 0x8864; without the request it stays
    // 0x0864, with the requirement bit clear.
    return static_cast<uint16_t>((value & 0x1FFF) | (requirement ? 0x8000 : 0));
}

}  // namespace

// Fills latency[0] with the snoop and latency[1] with the no-snoop latency and returns true. On
// false the array is left untouched, so the caller must not read it. Word B matters only for a
// port that is neither PEG nor under a forced snoop override; in the other cases the source is
// settled by the record alone.
bool pcieLatencies(const PCIeDeviceRecord& record, uint32_t wordA, uint32_t wordB, uint64_t latency[2]) {
    uint16_t snoop = 0;
    uint16_t noSnoop = 0;
    // A word that reads all ones was not read (the function is gone or powered down): it
    // holds no requirement, nor says whether the port's own latencies apply.
    if (record.m_SnpOverrideForceEna == 0 && record.m_IsPeg == 0 && !ltrRegisterRead(wordB)) {
        return false;
    }
    // Bit 4 of word B selects the port's own latencies in word A. With no force flag, a word B of
    // 0x10 leads to word A and a word B of 0 to the override values. A PEG port uses word A
    // whatever its override flags say.
    if ((record.m_SnpOverrideForceEna == 0 && (wordB & 0x10) != 0) || record.m_IsPeg != 0) {
        if (!ltrRegisterRead(wordA)) {
            return false;
        }
        // The low half of word A is snoop and the high half no-snoop. The mask keeps the
        // requirement bit 15 and the 13 bits of scale and value, and drops bits 13 and 14: a half
        // of 0xE864 becomes 0x8864.
        snoop = static_cast<uint16_t>(wordA & 0x9FFF);
        noSnoop = static_cast<uint16_t>((wordA >> 16) & 0x9FFF);
    } else {
        snoop = overrideField(record.m_SnpLatOverrideValue, record.m_SnpOverrideEna, record.m_SnpOverrideReq);
        noSnoop = overrideField(record.m_NSnpLatOverrideValue, record.m_NSnpOverrideEna, record.m_NSnpOverrideReq);
    }
    latency[0] = decodeLtrValue(snoop);
    latency[1] = decodeLtrValue(noSnoop);
    return true;
}

// The metrics hold raw pointers to the accumulators. Those are members that go after this body has
// run, so they outlive the metrics deleted here.
PCIeLtrReport::~PCIeLtrReport() {
    for (const std::vector<pwr::DataElement*>& elements : m_Elements) {
        for (pwr::DataElement* element : elements) {
            delete element;
        }
    }
    delete m_CapabilityTable;
    delete m_MinMaxTables[0];
    delete m_MinMaxTables[1];
    delete m_Metrics[0];
    delete m_Metrics[1];
    delete m_MinMax;
}

// Returns 0 on success and 1 when a metric can't be set up. Objects that already exist are kept on
// a repeated call, but the min/max window is set anew from the metadata each time.
int PCIeLtrReport::initReports(WriterStream*, const pwr::SystemMetadata& metadata, bool reportEnabled) {
    m_ReportEnabled = reportEnabled;
    if (m_ReportEnabled) {
        const pwr::Quantity* quantity = pwr::Quantity::create(pwr::QuantityType::Count, "Time", "ns", nullptr, 1.0);
        if (m_CapabilityTable == nullptr) {
            m_CapabilityTable = new pwr::TableMessage("PCIe LTR Summary: Capabilities", nullptr);
        }
        if (m_MinMax == nullptr) {
            m_MinMax = new LtrMinMaxTable();
        }
        m_MinMax->setWindow(pwr::RunWindow(metadata));
        for (uint32_t t = 0; t < 2; ++t) {
            if (m_Metrics[t] != nullptr) {
                continue;
            }
            const std::string name = typeName(t);
            m_Metrics[t] = new pwr::Metric("PCIe LTR " + name, pwr::Metric::SampledValue,
                                           pwr::getUpperCaseString("PCIE-LTR-" + name),
                                           pwr::getUpperCaseString("pcie-ltr"), metadata, quantity);
            if (m_Metrics[t]->setEntityGroupInfo(pwr::FieldDescription(kEntityColumn, "")) != 0) {
                PW_WARNING("WARNING: couldn't set entity group info for pcie ltr metric !\n");
                return 1;
            }
            m_Accumulators[t] = std::make_unique<LatencyAccumulator>(kEntityColumn);
            // The metric gets a bare pointer; ownership stays with m_Accumulators, so the
            // accumulator must not be replaced while its metric is in use.
            if (m_Metrics[t]->addAccumulator(m_Accumulators[t].get()) != 0) {
                PW_WARNING("WARNING: PCIe LTR metric plugin couldn't add latency accumulator!\n");
                return 1;
            }
        }
        // Must follow the loop above, since it writes through the first metric and the table
        // without checking either for null.
        buildCapabilityTable();
    }
    // Runs even with the report disabled, because connected-standby samples still need the word
    // positions and the device entities.
    return initLtrTable();
}

int PCIeLtrReport::initLtrTable() {
    if (m_DeviceEntities.empty()) {
        createPCIeDeviceEntities(m_DeviceEntities);
        for (const pwr::EntityHandle* entity : m_DeviceEntities) {
            PW_DEBUG("DEBUG: longName = %s, pci device name = %s\n", entity->getName().c_str(),
                     entity->getName().c_str());
        }
    }
    // Also sets m_WordCount, the least number of payload words that process accepts.
    m_WordA = pcieWordAIndexes(getPCIeDeviceRegistry().deviceList, m_WordCount);
    // Two texts per device, at 2 * device + type: device 3 has its snoop text at 6 and its
    // no-snoop text at 7. Resetting them here forces the first sample to format its values.
    m_Texts.assign(m_WordA.size() * 2, LatencyText{});
    for (std::vector<pwr::DataElement*>& elements : m_Elements) {
        // Starts at the present size, so a repeated call adds only missing elements and keeps
        // element d paired with entity d.
        for (std::size_t d = elements.size(); d < m_DeviceEntities.size(); ++d) {
            elements.push_back(new pwr::DataElement(m_DeviceEntities[d], nullptr));
        }
    }
    return 0;
}

// The table hangs on the first metric alone. Column order is fixed in two places, kColumns and the
// cells array, which must be changed together.
void PCIeLtrReport::buildCapabilityTable() {
    static constexpr const char* kColumns[] = {
        kEntityColumn,         "RP BDF",
        "CR:RP #",             "Device Class",
        "RP LTR Cap",          "RP LTR Ena",
        "EP LTR Cap",          "EP LTR Ena",
        "N-Snp Override Ena",  "N-Snp Override Req",
        "N-Snp Override Force Ena", "N-Snp Lat Override Value",
        "Snp Override Ena",    "Snp Override Req",
        "Snp Override Force Ena", "Snp Lat Override Value",
    };
    m_Metrics[0]->setPreMetricTextInfo(
        "Abbreviations defined: Root Port (RP) -- End Point (EP); Capable (Cap) -- Enabled (Ena) \n"
        "No-Snoop (N-Snp) -- Snoop (Snp); No Request (No Req) -- Latency (Lat); Cycle Router (CR); Root Port (RP)");
    pwr::TableMessage& table = *m_CapabilityTable;
    for (const char* column : kColumns) {
        table.addField(column, pwr::DataType::STRING, false);
    }
    table.createTable();
    m_Metrics[0]->addStaticTableRowInfo(&table);
    const PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    for (uint32_t i = 0; i < registry.deviceList.size(); ++i) {
        const PCIeDeviceRecord& r = registry.deviceList[i];
        const std::string cells[16] = {
            registry.getLongName(i, false),
            registry.getRootPortBDFText(i),
            registry.getCycleRouterText(i),
            registry.getDeviceClassText(i),
            triStateText(r.m_RpLtrCap),
            triStateText(r.m_RpLtrEnabled),
            triStateText(r.m_EpLtrCap),
            triStateText(r.m_EpLtrEnabled),
            yesNoText(r.m_NSnpOverrideEna != 0),
            yesNoText(r.m_NSnpOverrideReq != 0),
            yesNoText(r.m_NSnpOverrideForceEna != 0),
            overrideValueText(r.m_NSnpOverrideEna, r.m_NSnpOverrideReq, r.m_NSnpLatOverrideValue),
            yesNoText(r.m_SnpOverrideEna != 0),
            yesNoText(r.m_SnpOverrideReq != 0),
            yesNoText(r.m_SnpOverrideForceEna != 0),
            overrideValueText(r.m_SnpOverrideEna, r.m_SnpOverrideReq, r.m_SnpLatOverrideValue),
        };
        for (uint32_t column = 0; column < 16; ++column) {
            // Columns 8 to 15 hold the override settings. If those registers were not read for a
            // device, all eight show "N/A", since zeros in the record would otherwise pass for a
            // real "No".
            const bool overrideColumn = column >= 8;
            table.setFieldValue(column, overrideColumn && r.m_LtrOverrideRead == 0 ? std::string("N/A") : cells[column]);
        }
        // One table object is refilled for each device, so a row must be handed over before the
        // next one overwrites its cells.
        m_Metrics[0]->addStaticTableRowInfo(&table);
    }
}

// The device index is the key for both kinds of message, so whichever kind first meets the unread
// register decides the wording, and later ones stay silent.
void PCIeLtrReport::sayUnread(std::size_t device, bool connectedStandby) {
    if (m_Unread.said(device) || device >= m_DeviceEntities.size()) {
        return;
    }
    m_Unread.setFeature(connectedStandby ? kConnectedStandbyFeature : "pcie-ltr");
    m_Unread.say(
        device, [&] { return "LTR register of " + m_DeviceEntities[device]->getName(); },
        connectedStandby ? kConnectedStandbyReadingsLeftOut : "its samples that read so are left out");
}

// Checks the two latencies independently, so one sample can leave no note, one or two for a
// device.
void PCIeLtrReport::noteLowLatencies(uint64_t timestamp, const pwr::EntityHandle& entity,
                                     const uint64_t latency[2]) const {
    for (int t = 0; t < 2; ++t) {
        if (latency[t] > kConnectedStandbyThresholdNs) {
            continue;
        }
        const std::string value = std::to_string(latency[t]);
        PW_INFO("INFO: Got %s_%s : %s ns.\n", entity.getName().c_str(), getLtrTypeName(t, 2), value.c_str());
        addConnectedStandbyNote(timestamp, entity.getName() + " " + typeName(static_cast<uint32_t>(t)) + " LTR is " +
                                               value + " ns that is below threshold " +
                                               std::to_string(kConnectedStandbyThresholdNs) + " ns");
    }
}

// Returns 1 for a malformed message or a failed store, and 0 both for a handled sample and for a
// message that isn't meant for this report.
int PCIeLtrReport::process(const pwr::SystemMetadata&, const pv_driver_msg* message, int expectedBytes) {
    if (message == nullptr) {
        return 1;
    }
    if (message->payload_len != expectedBytes) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPcieLtrReportTag, "WARNING: PCIe LTR needed %d bytes but received %u bytes\n",
                   expectedBytes, static_cast<unsigned>(message->payload_len));
        return 1;
    }
    // The words of every port must be there too, whatever the count the metadata gave.
    const uint32_t words = message->payload != nullptr ? message->payload_len / 4u : 0u;
    if (words < m_WordCount) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPcieLtrReportTag,
                   "WARNING: PCIe LTR sample holds %u words but its list of %zu devices needs %u words\n",
                   words, m_WordA.size(), m_WordCount);
        return 1;
    }
    const uint64_t timestamp = message->tsc;
    const bool counts = message->msg_id == kPcieReadMessageId;
    // Connected-standby messages pass even without metrics, as they only write notes. Read
    // messages need the metrics, which don't exist when the report was never enabled.
    if (message->msg_id != kPcieCsMessageId && (!counts || m_Metrics[0] == nullptr)) {
        return 0;
    }
    // Samples outside the run window still reach the metrics; they are only kept out of the
    // min/max table.
    const bool extremes = counts && m_MinMax != nullptr && m_MinMax->takes(timestamp);
    const std::vector<PCIeDeviceRecord>& devices = getPCIeDeviceRegistry().deviceList;
    const std::size_t ports = std::min(m_WordA.size(), m_DeviceEntities.size());
    for (std::size_t d = 0; d < ports; ++d) {
        uint64_t latency[2];
        // Word B lies directly after word A, so one stored index locates both.
        const bool read = pcieLatencies(devices[d], pcieWordAt(message->payload, m_WordA[d]),
                                        pcieWordAt(message->payload, m_WordA[d] + 1), latency);
        if (!read) {
            // No reading: no latency, neither for the table nor for connected standby.
            sayUnread(d, !counts);
            // The loop is skipped for connected standby. For a read sample the unknown text
            // replaces the previous one; otherwise the element would carry the device's last
            // latency into this data point.
            for (uint32_t t = 0; counts && t < 2; ++t) {
                if (m_Elements[t][d]->setValue(m_UnknownText) != 0) {
                    return 1;
                }
                m_Texts[2 * d + t].set = false;
            }
            continue;
        }
        if (!counts) {
            noteLowLatencies(timestamp, *m_DeviceEntities[d], latency);
            continue;
        }
        for (uint32_t t = 0; t < 2; ++t) {
            if (extremes) {
                m_MinMax->update(latency[t], static_cast<uint32_t>(d), t);
            }
            // Caches the formatted number: a device that reports 3000 ns in a hundred successive
            // samples is formatted once, though its element is still set each time.
            LatencyText& shown = m_Texts[2 * d + t];
            if (!shown.set || shown.latency != latency[t]) {
                latencyText(shown.text, latency[t]);
                shown.latency = latency[t];
                shown.set = true;
            }
            if (m_Elements[t][d]->setValue(shown.text) != 0) {
                PW_WARNING("WARNING: PCIe LTR metric plugin couldn't set value for Data Element at TSC %llu!\n",
                           static_cast<unsigned long long>(timestamp));
                return 1;
            }
        }
    }
    // Connected standby must stop here, because the metrics used below may be null.
    if (!counts) {
        return 0;
    }
    for (uint32_t t = 0; t < 2; ++t) {
        // All devices form one data point per metric, added only after every element holds its
        // value for this timestamp. A failure in the loop above therefore returns before either
        // metric gets a partial point.
        if (m_Metrics[t]->setDataPoint(timestamp, std::span(m_Elements[t].data(), ports)) != 0) {
            PW_WARNING("WARNING: PCIe LTR metric plugin couldn't set data for Container at TSC %llu!\n",
                       static_cast<unsigned long long>(timestamp));
            return 1;
        }
    }
    return 0;
}

// The row index is the same device index that process passed to the extremes, so each name meets
// its own minimum and maximum. The caller must have created the table for this type.
void PCIeLtrReport::buildMinMaxTable(uint32_t type) {
    static constexpr const char* kColumns[] = {kEntityColumn, "RP BDF", "CR:RP #", "Min LTR(ns)", "Max LTR(ns)"};
    pwr::TableMessage& table = *m_MinMaxTables[type];
    for (const char* column : kColumns) {
        table.addField(column, pwr::DataType::STRING, false);
    }
    table.createTable();
    m_Metrics[type]->addStaticTableRowInfo(&table);
    const PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    for (uint32_t i = 0; i < registry.deviceList.size(); ++i) {
        table.setFieldValue(0, registry.getLongName(i, false));
        table.setFieldValue(1, registry.getRootPortBDFText(i));
        table.setFieldValue(2, registry.getCycleRouterText(i));
        table.setFieldValue(3, m_MinMax->getMinText(i, type));
        table.setFieldValue(4, m_MinMax->getMaxText(i, type));
        m_Metrics[type]->addStaticTableRowInfo(&table);
    }
}

int PCIeLtrReport::finalizeReports() {
    if (!m_ReportEnabled) {
        return 0;
    }
    for (uint32_t t = 0; t < 2; ++t) {
        if (m_MinMaxTables[t] == nullptr) {
            m_MinMaxTables[t] =
                new pwr::TableMessage("PCIe LTR " + std::string(typeName(t)) + " Summary - Sampled: Min/Max", nullptr);
        }
        // A metric without data points gets no min/max rows and is not finalised, which still
        // counts as success.
        if (m_Metrics[t] != nullptr && !m_Metrics[t]->isEmpty()) {
            buildMinMaxTable(t);
            // Finalising follows buildMinMaxTable so that the rows are already attached to the
            // metric when it is closed.
            if (m_Metrics[t]->finalize() != 0) {
                PW_WARNING("WARNING: pcie ltr metric plugin could not finalize Container\n");
                return 1;
            }
        }
    }
    return 0;
}
