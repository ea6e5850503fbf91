// SataLPM's post-processing: the link-state metric with one entity per port, the capability
// table, and the connected-standby notes of ports found Active.
#include <cstring>
#include <iterator>

#include "framework/driver_interface.h"
#include "framework/pmt_helpers.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/sata_lpm.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/table_message.h"

namespace {

// Turns the port and disk lists and the sampled status words into a link-state metric, a
// capability table and standby notes. initReports creates the metric and table when reporting is
// on; initializeSATALPMTable makes the entities and the data element in either case. process then
// converts a message's words into samples or notes, and finalizeReports closes the metric. Word i,
// port i and disk entity i belong together, so the entities must come from the same port list that
// process walks.
constexpr const char* kSataLpmReportsTag = "sata-lpm";
constexpr const char* kUnknownDisk = "Unknown disk name";
constexpr uint8_t kActive = 0;

// The states by code; the metric adds "Unknown" for the time not measured in a run with some.
constexpr const char* kStateNames[] = {"Active", "Partial",       "Slumber", "DevSlp",
                                       "Other",  "Uninitialized", "Off"};
// The state code of each PxSSTS.IPM value.
constexpr uint8_t kCodeOfIpm[16] = {6, 0, 1, 4, 4, 4, 2, 4, 3, 4, 4, 4, 4, 4, 4, 5};

constexpr const char* kAbbreviations =
    "Abbreviations defined: Capable (Cap); Enabled (Ena); Power Management (PM); Host Initiated PM (HIPM); Device "
    "Initiated PM (DIPM); Aggressive Link PM (ALPM) \n"
    "Aggressive Slumber / Partial(ASP); External SATA Port(ESP); Hot Plug Capable Port(HPCP)";
constexpr const char* kD3Note =
    "Note: When a SATA device enters the D3 device state its LPM state becomes invalid (0xFFFF). Samples of "
    "this value are left out of the residency.";
// The order is a contract with buildCapabilityTable, which fills cells by a running column number:
// a name added or moved here needs the same change in the fill order there. A full row has 15
// cells.
constexpr const char* kColumns[] = {"Disk Name",   "Controller Name", "Controller BDF", "Port",     "HIPM",
                                    "DIPM",        "DIPM Ena",        "DevSlp Cap",     "DevSlp Ena ", "ALPM Cap",
                                    "ALPM Ena",    "ASP",             "ESP",            "HPCP",     "DevSlp Port Ena"};


}  // namespace

void SataLPM::dropReports() {
    // Pointers are nulled after their delete, so a second call deletes nothing twice and the null
    // checks in process and finalizeReports see that the reports are gone. The descriptor and
    // entity containers are cleared without deleting what they point to. Clearing the entities
    // matters for a rebuild, because initializeSATALPMTable appends to that list.
    delete m_CapabilityTable;
    m_CapabilityTable = nullptr;
    delete m_Metric;
    m_Metric = nullptr;
    delete m_DataElement;
    m_DataElement = nullptr;
    m_StateDescriptors.clear();
    m_DiskEntities.clear();
}

std::string SataLPM::getControllerBDF(std::size_t portIndex) const {
    const SataPortInfo& port = m_Ports[portIndex];
    return std::to_string(port.bus) + "/" + std::to_string(port.device) + "/" + std::to_string(port.function);
}

std::unique_ptr<SataDiskSummary> SataLPM::findDiskSummary(uint32_t bus, uint32_t device, uint32_t function,
                                                          uint32_t port, bool byLocationOnly, bool underVmd) const {
    // The first matching disk wins. The port is compared only when both flags are false: behind
    // VMD, or when just the controller is wanted, bus, device and function decide alone. No match
    // gives null, which callers must handle.
    for (const SataDiskInfo& disk : m_Disks) {
        if (disk.parentBus != bus || disk.parentDevice != device || disk.parentFunction != function ||
            (!byLocationOnly && !underVmd && disk.port != port)) {
            continue;
        }
        auto summary = std::make_unique<SataDiskSummary>();
        summary->bus = static_cast<int32_t>(disk.parentBus);
        summary->device = static_cast<int32_t>(disk.parentDevice);
        summary->function = static_cast<int32_t>(disk.parentFunction);
        summary->port = static_cast<int32_t>(disk.port);
        summary->controllerName = disk.controllerName;
        summary->diskName = disk.diskName;
        // The flags are single bits of the capability word; bit 1 is not used here. For 0x15
        // (binary 010101) bits 0, 2 and 4 are set: HIPM and DIPM are 1, DIPM enabled is 0, DevSlp
        // capable is 1 and DevSlp enabled is 0.
        summary->hipm = static_cast<uint8_t>(disk.capabilities & 1u);
        summary->dipm = static_cast<uint8_t>(disk.capabilities >> 2 & 1u);
        summary->dipmEnabled = static_cast<uint8_t>(disk.capabilities >> 3 & 1u);
        summary->mediaPresent = disk.mediaPresent ? 1 : 0;
        summary->devSlpCapable = static_cast<uint8_t>(disk.capabilities >> 4 & 1u);
        summary->devSlpEnabled = static_cast<uint8_t>(disk.capabilities >> 5 & 1u);
        return summary;
    }
    return nullptr;
}

void SataLPM::setYesNoCell(uint32_t& column, bool flag) {
    // The column is taken by reference and moved on by one, so the sequence of calls decides which
    // column a flag lands in.
    m_CapabilityTable->setFieldValue(column++, std::string(flag ? "Yes" : "No"));
}

int SataLPM::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // With reporting off there is no metric or table, but the entities and the data element are
    // still made: process needs them before it can write connected-standby notes.
    if (m_ReportEnabled == 0) {
        return initializeSATALPMTable(system) ? 0 : 1;
    }
    m_CapabilityTable = new pwr::TableMessage("SATA LPM Summary: Capabilities ", nullptr);
    m_Metric = new pwr::Metric("SATA LPM", pwr::Metric::SampledValue, "SATA-LPM-STATES",
                               pwr::getUpperCaseString("sata-lpm"), system, nullptr);
    m_Metric->setPreMetricTextInfo(kAbbreviations);
    m_Metric->setPreMetricTextInfo(kD3Note);
    if (m_Metric->setEntityGroupInfo(pwr::FieldDescription("Disk Name", "")) != 0) {
        PW_WARNING("WARNING: sata lpm metric plugin couldn't set entity group info!\n");
        return 1;
    }
    if (m_Metric->setValueGroupInfo(pwr::FieldDescription("Device State", "")) != 0) {
        PW_WARNING("WARNING: sata lpm metric plugin couldn't set value group info!\n");
        return 1;
    }
    buildCapabilityTable();
    return initializeSATALPMTable(system) ? 0 : 1;
}

bool SataLPM::initializeSATALPMTable(const pwr::SystemMetadata&) {
    for (uint8_t code = 0; code < std::size(kStateNames); ++code) {
        // Descriptors already present are kept, so running this again creates none twice. The
        // codes are the indexes of kStateNames, the same numbers kCodeOfIpm yields, which lets
        // process find a descriptor for any IPM value.
        if (m_StateDescriptors.count(code) == 0) {
            m_StateDescriptors[code] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(kStateNames[code], ""));
        }
    }
    if (m_Metric != nullptr) {
        std::vector<const pwr::DataDescriptor*> values;
        for (const auto& [code, descriptor] : m_StateDescriptors) {
            values.push_back(descriptor);
        }
        m_Metric->setFiniteSetValues(values);
    }
    const pwr::Attribute* rootPort = pwr::Attribute::create("Root Port", nullptr, static_cast<pwr::AttributeType>(0));
    for (std::size_t i = 0; i < m_Ports.size(); ++i) {
        const SataPortInfo& port = m_Ports[i];
        const std::unique_ptr<SataDiskSummary> summary =
            findDiskSummary(port.bus, port.device, port.function, port.port, false, port.underVmd);
        const std::string location = getControllerBDF(i);
        // A port without a matching disk still gets an entity, so that the entity index stays
        // equal to the port index. The location and port number keep such names apart: port 2 of
        // 0/23/0 becomes "Unknown disk name(0/23/0)(2)".
        const std::string name = (summary != nullptr ? summary->diskName : std::string(kUnknownDisk)) + "(" +
                                 location + ")(" + std::to_string(port.port) + ")";
        pwr::EntityHandle* entity =
            pwr::EntityHandle::create(pwr::Description(name, name), pwr::EntityHandle::getSystemHandle());
        entity->addAttributeValue(rootPort, pwr::Data(location));
        m_DiskEntities.push_back(entity);
    }
    if (m_DiskEntities.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, "null-tracker", "WARNING: %s Invalid instance. Metadata may be missing or corrupted.\n",
                   "SataLPM::initializeSATALPMTable");
        return false;
    }
    m_DataElement = new pwr::DataElement(m_DiskEntities.front(), nullptr);
    return true;
}

void SataLPM::buildCapabilityTable() {
    for (const char* column : kColumns) {
        m_CapabilityTable->addField(column, pwr::DataType::STRING, false);
    }
    m_CapabilityTable->createTable();
    m_Metric->addStaticTableRowInfo(m_CapabilityTable);
    for (std::size_t i = 0; i < m_Ports.size(); ++i) {
        const SataPortInfo& port = m_Ports[i];
        const std::unique_ptr<SataDiskSummary> summary =
            findDiskSummary(port.bus, port.device, port.function, port.port, false, port.underVmd);
        uint32_t column = 0;
        if (summary != nullptr) {
            m_CapabilityTable->setFieldValue(column++, summary->diskName);
            m_CapabilityTable->setFieldValue(column++, summary->controllerName);
        } else {
            // Second lookup by controller alone: another disk on the same controller can still
            // supply the controller's name when this port has no disk of its own.
            const std::unique_ptr<SataDiskSummary> controller =
                findDiskSummary(port.bus, port.device, port.function, port.port, true, port.underVmd);
            m_CapabilityTable->setFieldValue(column++, std::string(kUnknownDisk));
            m_CapabilityTable->setFieldValue(
                column++, controller != nullptr ? controller->controllerName : std::string("Unknown controller name"));
        }
        m_CapabilityTable->setFieldValue(column++, getControllerBDF(i));
        m_CapabilityTable->setFieldValue(column++, std::to_string(port.port));
        if (summary != nullptr) {
            for (const uint8_t flag : {summary->hipm, summary->dipm, summary->dipmEnabled, summary->devSlpCapable,
                                       summary->devSlpEnabled}) {
                setYesNoCell(column, flag == 1);
            }
        } else {
            // No disk means no known flags: the five disk columns are passed over without a Yes or
            // No, and the column number still advances so that ALPM Cap stays in its place.
            for (int k = 0; k < 5; ++k) {
                m_CapabilityTable->setData(column++);
            }
        }
        setYesNoCell(column, port.capSalp != 0);
        // The ALPM columns depend on one another: enabled is filled in only when the port is
        // capable, and ASP only when it is capable and enabled. For a capable port with alpe 0 the
        // cells are Yes, No and one without a value.
        if (port.capSalp != 0) {
            setYesNoCell(column, port.alpe != 0);
        } else {
            m_CapabilityTable->setData(column++);
        }
        if (port.capSalp != 0 && port.alpe != 0) {
            m_CapabilityTable->setFieldValue(column++, std::string(port.asp != 0 ? "Slumber" : "Partial"));
        } else {
            m_CapabilityTable->setData(column++);
        }
        setYesNoCell(column, port.capEsp != 0);
        setYesNoCell(column, port.capHpcp != 0);
        setYesNoCell(column, (port.pxDevSlp >> 1 & 1u) != 0);
        m_Metric->addStaticTableRowInfo(m_CapabilityTable);
    }
}

int SataLPM::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 1;
    }
    const uint64_t t = message->tsc;
    // Whole 32-bit words in the payload; leftover bytes are dropped, so a length of 10 counts as
    // 2. A missing payload counts as 0, and the checks below return before the copy in that case.
    const uint32_t held = message->payload != nullptr ? message->payload_len / 4u : 0;
    if (held != m_TotalReads) {
        PW_WARNING("WARNING: sata-lpm needed %d counters but received %d counters\n", static_cast<int>(m_TotalReads),
                   static_cast<int>(held));
        return 1;
    }
    if (m_Ports.empty()) {
        return 0;
    }
    // Damaged metadata can give more ports than words, or samples the reports cannot take.
    if (m_Ports.size() > held || m_DiskEntities.size() < m_Ports.size() || m_DataElement == nullptr) {
        PW_WARNING("WARNING: sata-lpm sample at TSC %llu: %zu ports but %u counters and %zu entities; ignored\n",
                   static_cast<unsigned long long>(t), m_Ports.size(), held, m_DiskEntities.size());
        return 1;
    }
    const bool state = message->msg_id == kStateMessage;
    if (state && m_Metric == nullptr) {
        PW_WARNING("WARNING: sata-lpm state sample at TSC %llu without its metric (metadata missing); ignored\n",
                   static_cast<unsigned long long>(t));
        return 1;
    }
    m_Values.resize(held);
    std::memcpy(m_Values.data(), message->payload, std::size_t{held} * 4u);
    for (std::size_t i = 0; i < m_Ports.size(); ++i) {
        // A status word of all ones was not read (the controller is gone or powered down):
        // it is no state, and the port is left out of this sample.
        if (pwr::readsAllOnes(m_Values[i])) {
            // Said once per port index. The feature is set first because the same tracker serves
            // both message kinds, and the text must name the one whose reading was lost.
            if (!m_Unread.said(i)) {
                m_Unread.setFeature(state ? kSataLpmReportsTag : kConnectedStandbyFeature);
                m_Unread.say(
                    i, [&] { return "PxSSTS register of " + m_DiskEntities[i]->getName(); },
                    state ? pwr::UnreadWords::kSamplesLeftOut : kConnectedStandbyReadingsLeftOut);
            }
            if (state) {
                // The port's state is read whole in each sample: only this sample's interval is
                // not measured.
                m_DataElement->setEntity(m_DiskEntities[i]);
                m_Metric->setBaseline(t, *m_DataElement);
            }
            continue;
        }
        // IPM is bits 8 to 11, and the mask keeps the index within the 16 entries of kCodeOfIpm. A
        // word of 0x0623 gives 6, code 2, Slumber; 0x0123 gives 1, code 0, Active.
        const uint32_t ipm = (m_Values[i] >> 8) & 0xF;
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataLpmReportsTag, "DEBUG: linkval is %d\n", static_cast<int>(ipm));
        const uint8_t code = kCodeOfIpm[ipm];
        if (state) {
            // One data element is shared by the ports, so its entity has to be set before the
            // value, and both before setData.
            m_DataElement->setEntity(m_DiskEntities[i]);
            if (m_DataElement->setValue(*m_StateDescriptors[code]) != 0) {
                PW_WARNING("WARNING: SATA LPM metric plugin couldn't set value for Data Element at TSC %llu!\n",
                           static_cast<unsigned long long>(t));
                // A failure here ends the whole message: ports already handled keep their samples,
                // and the ones after this port are not sampled.
                return 1;
            }
            if (m_Metric->setData(t, *m_DataElement, 0) != 0) {
                PW_WARNING("WARNING: SATA LPM metric plugin couldn't set data for SATA LPM Container at TSC %llu!\n",
                           static_cast<unsigned long long>(t));
                return 1;
            }
        } else if (message->msg_id == kConnectedStandbyMessage && code == kActive) {
            addConnectedStandbyNote(t, "SATA device " + m_DiskEntities[i]->getName() + " in active state");
        }
    }
    return 0;
}

int SataLPM::finalizeReports() {
    // Reporting off, no metric or no samples counts as success, so finalize is not run on an empty
    // metric.
    if (m_ReportEnabled == 0 || m_Metric == nullptr || m_Metric->isEmpty()) {
        return 0;
    }
    if (m_Metric->finalize() != 0) {
        PW_WARNING("WARNING: sata lpm metric plugin could not finalize Summary Container\n");
        return 1;
    }
    return 0;
}
