/*
 * Turns sampled PCIe link words into two metrics, the link state and link activity of each device,
 * and into notes about links found active in connected standby. initReports comes first: it builds
 * the metrics, tables, entities and data elements that process relies on. process then checks each
 * message, decodes its words through pcieLinkStateOf and submits one data point per metric, while
 * GBE messages go through processGbe to the state metric alone. A word of all ones counts as not
 * read: it is reported through m_Unread and kept out of the metrics. finalizeReports closes both
 * metrics at the end.
 */
#include "plugins/platform/link/pcie_lpm_report.h"

#include <span>

#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "pci_devices/pci_device_list.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/pcie_device_registry.h"
#include "plugins/platform/link/pcie_report_common.h"
#include "plugins/platform/link/user_notice.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/table_message.h"

namespace {

constexpr const char* kPcieLpmReportTag = "link-state-common";

// The values of the two metrics; each adds "Unknown" for the time not measured in a run with some.
constexpr const char* kStateNames[] = {"L0",   "L0s", "L0s Tx", "L0s Rx", "L1",      "L1.1",
                                       "L1.2", "L2",  "L3",     "Down",   "Retrain", "Other"};
// Indexed by the activity constants, so the order must follow kLinkActive and kLinkInactive.
constexpr const char* kActivityNames[] = {"Active", "Inactive"};
// The keys of the CLKREQ mapping registers that read all ones, above those of the ports' words.
constexpr uint64_t kClkreqKeys = uint64_t{1} << 62;
// The keys of the CLKREQ mapping registers the run did not read.
constexpr uint64_t kMissingClkreqKeys = uint64_t{3} << 61;
// The keys of the GBE functions' words.
constexpr uint64_t kGbeKeys = uint64_t{1} << 61;

// Link-state codes by the 4-bit field, for encoding 0 and for the others.
constexpr uint8_t kLinkStateCodeTables[2][16] = {
    {8, 9, 10, 4, 5, 6, 10, 0, 1, 2, 3, 10, 10, 10, 10, 10},
    {8, 9, 10, 4, 10, 5, 10, 0, 1, 2, 3, 10, 10, 10, 10, 10},
};


}  // namespace

// Decodes a link word in two steps: the 4-bit field at linkStateBit selects a code from the table
// of the encoding, and code 4, the L1 family, is split further by an 8-bit substate. With
// linkStateBit 24 and encoding 0, the word 0x07000000 has field 7, which maps to code 0 and so to
// kLinkL0.
PCIeLinkState pcieLinkStateOf(uint32_t word, uint32_t linkStateBit, uint8_t linkStateEncoding) {
    // The modulo keeps the shift below 32, as a larger one is undefined for a 32-bit word. A field
    // that starts above bit 28 does not wrap round: its missing upper bits read as 0.
    const uint32_t field = (word >> (linkStateBit % 32)) & 0xF;
    // The tables differ at two field values: 4 is L2 for encoding 0 but "other" for the rest, and
    // 5 is L3 for encoding 0 but L2 for the rest.
    const uint8_t code = kLinkStateCodeTables[linkStateEncoding != 0 ? 1 : 0][field];
    switch (code) {
        case 0:
            return kLinkL0;
        case 1:
            return kLinkL0s;
        case 2:
            return kLinkL0sTx;
        case 3:
            return kLinkL0sRx;
        case 4: {
            // The substate starts five bits above the state field, and that start wraps at bit 32.
            // With linkStateBit 27 it begins at bit 0, so the word 0x1800003D has field 3, code 4
            // and substate 61, which is kLinkL11.
            const uint32_t substate = (word >> ((linkStateBit + 5) % 32)) & 0xFF;
            if (substate == 61 || substate == 62) {
                return kLinkL11;
            }
            if (substate == 63 || substate == 64) {
                return kLinkL12;
            }
            return kLinkL1;
        }
        case 5:
            return kLinkL2;
        case 6:
            return kLinkL3;
        case 8:
            return kLinkDown;
        case 9:
            return kLinkRetrain;
        // Takes code 10, which the tables give to the field values without a state of their own.
        default:
            return kLinkOther;
    }
}

// Releases what initReports and initLpmTable made with new. m_PointStates and m_PointActive hold
// pointers to the same elements, so they must not be deleted through those lists as well. The
// entities and descriptors came from create and are not deleted here.
PCIeLpmReport::~PCIeLpmReport() {
    delete m_StateMetric;
    delete m_LinkActiveMetric;
    delete m_DataElement;
    for (const std::vector<pwr::DataElement*>* elements : {&m_StateElements, &m_ActiveElements}) {
        for (pwr::DataElement* element : *elements) {
            delete element;
        }
    }
    for (auto& [which, table] : m_CapabilityTables) {
        delete table;
    }
    delete m_ClkreqTable;
}

// Metrics, tables, entities and elements are created only where there are none yet, so a repeated
// call keeps the existing ones. With reporting off the metrics and tables are skipped, but
// initLpmTable still runs, because the connected standby branch of process needs the entities and
// word indexes.
int PCIeLpmReport::initReports(WriterStream*, const pwr::SystemMetadata& metadata, bool reportEnabled) {
    m_ReportEnabled = reportEnabled;
    const PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    if (m_ReportEnabled) {
        const std::string feature = pwr::getUpperCaseString("pcie-lpm");
        if (m_StateMetric == nullptr) {
            m_StateMetric =
                new pwr::Metric("PCIe LPM", pwr::Metric::SampledValue, "PCIE-LPM-STATE", feature, metadata, nullptr);
        }
        if (m_LinkActiveMetric == nullptr) {
            m_LinkActiveMetric = new pwr::Metric("PCIe Link Active", pwr::Metric::SampledValue, "PCIE-LINK-ACTIVE",
                                                 feature, metadata, nullptr);
        }
        m_StateMetric->setPreMetricTextInfo(
            "Abbreviations defined: Capable (Cap); Enabled (Ena); Active State Power Management (ASPM); Cycle "
            "Router (CR); Root Port (RP)");
        m_StateMetric->setPreMetricTextInfo(
            "Note: When a device enters the D3 device state its LPM state becomes invalid (0xFFFF). Samples of "
            "this value are left out of the residency.");
        // Stands outside the check below, so that missing registers are named even when
        // mmioRegisters is empty.
        sayMissingClkreqRegisters();
        if (!registry.mmioRegisters.empty() && m_ClkreqTable == nullptr) {
            // Created before it is known whether a register was readable; the pointer then keeps
            // this block from running a second time.
            m_ClkreqTable = new pwr::TableMessage("Root Port vs CLKREQ Mapping: Capabilities", nullptr);
            bool anyRead = false;
            uint64_t index = 0;
            for (const auto& entry : registry.mmioRegisters) {
                // Named references, not a structured binding: the lambda below uses the name.
                const auto& name = entry.first;
                const auto& value = entry.second;
                anyRead = anyRead || value != 0xFFFFFFFFull;
                // A register of all ones holds no mapping: its fields would read as the
                // largest number.
                if (value == 0xFFFFFFFFull) {
                    m_Unread.say(
                        kClkreqKeys + index, [&] { return "CLKREQ mapping register " + name; },
                        "its ports are left out of the CLKREQ mapping");
                }
                // Counts readable and unreadable registers alike, so that a register's key depends
                // only on its position in the map.
                ++index;
            }
            // One readable register is enough for the table; the warning is for the case where
            // each of them read all ones.
            if (anyRead) {
                m_StateMetric->setPreMetricTextInfo("Maximum CLKREQ # defined by spec: " +
                                                    std::to_string(registry.maxClkreq));
                buildClkreqTable();
            } else {
                noteForUser(
                    "WARNING: Root Port vs CLKREQ Mapping is not available on this platform (0xFFFFFFFF values read "
                    "by all the counters)");
            }
        }
        m_StateMetric->setPreMetricTextInfo(
            "For short collection durations the accuracy of the GbE Lx state residency becomes very low. GbE link "
            "states can only be captured at 1 second intervals (or greater) without significant impact to PC10 "
            "residency.");
        if (registry.dmiCapValue != 0) {
            m_StateMetric->setPreMetricTextInfo(getDmiCapabilityText());
            // The status text is added only beside a capability text: a non-zero status with a
            // zero capability stays unmentioned.
            if (registry.dmiStsValue != 0) {
                m_StateMetric->setPreMetricTextInfo(getDmiStatusText());
            }
        }
        if (m_CapabilityTables.empty()) {
            // Key 0 is the root port table and key 1 the end point table; the same numbers are
            // passed to buildCapabilityTable, which runs once both entries exist.
            m_CapabilityTables[0] = new pwr::TableMessage("PCIe LPM Summary: Capabilities for Root Port", nullptr);
            m_CapabilityTables[1] = new pwr::TableMessage("PCIe LPM Summary: Capabilities for End Point", nullptr);
            buildCapabilityTable(0);
            buildCapabilityTable(1);
        }
    }
    // True means failure here, the reverse of what the name suggests.
    if (initLpmTable()) {
        PW_WARNING("WARNING: Unable to initialize LPM table\n");
        return 1;
    }
    return 0;
}

// Returns true on failure. It prepares what process looks up by position: m_DeviceEntities,
// m_StateElements, m_ActiveElements and m_WordA are all indexed by device number, in step with
// deviceList, and m_GbeEntities is in step with gbeList.
bool PCIeLpmReport::initLpmTable() {
    // kStateNames is indexed by the state constant, so a new state needs its name at the matching
    // place in that array.
    for (int state = kLinkL0; state <= kLinkOther; ++state) {
        m_StateDescriptors[state] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(kStateNames[state], ""));
        // A second reference to the same descriptor, which process and setState use to get from a
        // state number to its value.
        m_States[state] = m_StateDescriptors[state];
    }
    for (int activity = kLinkActive; activity <= kLinkInactive; ++activity) {
        m_LinkDescriptors[activity] =
            pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(kActivityNames[activity], ""));
        m_Activities[activity] = m_LinkDescriptors[activity];
    }
    // The metrics exist only when reporting is on, so their set-up must stay inside this check.
    if (m_ReportEnabled) {
        const pwr::FieldDescription entityGroup("Device Name (Root Port - End Point)", "");
        std::vector<const pwr::DataDescriptor*> states;
        for (const auto& [index, descriptor] : m_StateDescriptors) {
            states.push_back(descriptor);
        }
        m_StateMetric->setFiniteSetValues(states);
        if (m_StateMetric->setValueGroupInfo(pwr::FieldDescription("State", "")) != 0) {
            PW_WARNING("WARNING: couldn't set value group info for pcie lpm summary metric !\n");
            return true;
        }
        if (m_StateMetric->setEntityGroupInfo(entityGroup) != 0) {
            PW_WARNING("WARNING: couldn't set entity group info for pcie lpm summary metric !\n");
            return true;
        }
        std::vector<const pwr::DataDescriptor*> activities;
        for (const auto& [index, descriptor] : m_LinkDescriptors) {
            activities.push_back(descriptor);
        }
        m_LinkActiveMetric->setFiniteSetValues(activities);
        if (m_LinkActiveMetric->setValueGroupInfo(pwr::FieldDescription("State", "")) != 0) {
            PW_WARNING("WARNING: couldn't set value group info for pcie link active metric !\n");
            return true;
        }
        if (m_LinkActiveMetric->setEntityGroupInfo(entityGroup) != 0) {
            PW_WARNING("WARNING: couldn't set entity group info for pcie link active summary metric !\n");
            return true;
        }
    }
    const PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    if (m_DeviceEntities.empty()) {
        createPCIeDeviceEntities(m_DeviceEntities);
        for (const pwr::EntityHandle* entity : m_DeviceEntities) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPcieLpmReportTag, "INFO: In Init Reports : longName = %s\n", entity->getName().c_str());
        }
        const pwr::EntityHandle* system = pwr::EntityHandle::getSystemHandle();
        for (const PCIeDeviceRecord& record : registry.gbeList) {
            const std::string bdf = formatBDF(record.m_RpBus, record.m_RpDevice, record.m_RpFunction);
            const auto found = g_pcieDeviceNames.find(bdf);
            const std::string text =
                (found != g_pcieDeviceNames.end() ? found->second : std::string("Unknown GBE device name")) + "(" +
                bdf + ")";
            // One entity is added for each record, even one without a known name, so that
            // m_GbeEntities[i] matches word i in processGbe.
            m_GbeEntities.push_back(pwr::EntityHandle::create(pwr::Description(text, text), system));
        }
    }
    // m_WordA[d] is the index of the state word of device d, and its status word follows directly.
    // m_WordCount is the number of words a payload must hold before process reads from it.
    m_WordA = pcieWordAIndexes(registry.deviceList, m_WordCount);
    // GBE samples need the element too when no root port is sampled.
    if (m_DataElement == nullptr && (!m_DeviceEntities.empty() || !m_GbeEntities.empty())) {
        // This one element is shared: setState and processGbe point it at the entity in hand, so
        // the entity given here is only a starting value.
        m_DataElement = new pwr::DataElement(
            !m_DeviceEntities.empty() ? m_DeviceEntities.front() : m_GbeEntities.front(), nullptr);
    }
    // Starts at the number of elements already present, so a repeated call adds only the missing
    // ones. Each device needs elements of its own, because one data point carries the elements of
    // several devices at the same time.
    for (std::size_t d = m_StateElements.size(); d < m_DeviceEntities.size(); ++d) {
        m_StateElements.push_back(new pwr::DataElement(m_DeviceEntities[d], nullptr));
        m_ActiveElements.push_back(new pwr::DataElement(m_DeviceEntities[d], nullptr));
    }
    // Room for each device up front, so that process need not grow the lists while it handles
    // samples.
    m_PointStates.reserve(m_StateElements.size());
    m_PointActive.reserve(m_ActiveElements.size());
    return false;
}

// Stops at the first failure: when the state metric cannot be finalized, the activity metric is
// not attempted. With reporting off there is nothing to close, and that counts as success.
int PCIeLpmReport::finalizeReports() {
    if (!m_ReportEnabled) {
        return 0;
    }
    if (m_StateMetric != nullptr && m_StateMetric->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: pcie lpm metric plugin could not finalize Summary Container\n");
        return 1;
    }
    if (m_LinkActiveMetric != nullptr && m_LinkActiveMetric->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: pcie lpm metric plugin could not finalize Active Summary Container\n");
        return 1;
    }
    return 0;
}

// Names the registers that portBitMap lists but mmioRegisters lacks, which is a different case
// from a register that was read as all ones.
void PCIeLpmReport::sayMissingClkreqRegisters() {
    const PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    uint64_t index = 0;
    for (const auto& [name, bits] : registry.portBitMap) {
        // The index advances for each listed register, found or not, so a register keeps its key
        // from call to call while the map is unchanged.
        const uint64_t key = kMissingClkreqKeys + index++;
        // The order matters: mark is reached only for a register that is really absent, so one
        // that was read leaves no mark.
        if (registry.mmioRegisters.count(name) != 0 || !m_Unread.mark(key)) {
            continue;
        }
        if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, "pcie-lpm")) {
            pwr::logFormatted(PW_LOG_LEVEL_ERROR,
                              "ERROR: pcie-lpm: The CLKREQ mapping register %s cannot be read; its ports are left out "
                              "of the CLKREQ mapping\n",
                              name.c_str());
        }
    }
}

void PCIeLpmReport::sayUnread(std::size_t port, bool status, bool connectedStandby) {
    // Each port has two keys, even for the state word and odd for the status word: port 3 uses 6
    // and 7. They stay far below kGbeKeys, which starts at 2 to the power of 61.
    const uint64_t key = 2 * static_cast<uint64_t>(port) + (status ? 1 : 0);
    // Leaves early for a key already reported, so a port that stays unreadable does not have its
    // name built again in each sample.
    if (m_Unread.said(key)) {
        return;
    }
    const std::string name = port < m_DeviceEntities.size() ? m_DeviceEntities[port]->getName() : std::to_string(port);
    m_Unread.setFeature(connectedStandby ? kConnectedStandbyFeature : "pcie-lpm");
    m_Unread.say(
        key, [&] { return (status ? "link status register of " : "link state register of ") + name; },
        connectedStandby ? kConnectedStandbyReadingsLeftOut : pwr::UnreadWords::kSamplesLeftOut);
}

// The state is not range-checked; it must be one of kLinkL0 to kLinkOther.
const pwr::DataDescriptor* PCIeLpmReport::stateDescriptor(int state) const {
    return m_States[state];
}

// Submits one state through the shared m_DataElement, which must exist. Entity and value are set
// and handed over within the call, so nothing may rely on what the element held before. The gbe
// flag selects only the wording of the warnings.
int PCIeLpmReport::setState(uint64_t timestamp, const pwr::EntityHandle* entity, int state, bool gbe) {
    m_DataElement->setEntity(entity);
    if (m_DataElement->setValue(*m_States[state]) != 0) {
        PW_WARNING(gbe ? "WARNING: PCIe LPM metric plugin couldn't set value for GBE Data Element at TSC %llu!\n"
                       : "WARNING: PCIe LPM metric plugin couldn't set value for Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    if (m_StateMetric->setData(timestamp, *m_DataElement, 0) != 0) {
        PW_WARNING(gbe ? "WARNING: PCIe LPM metric plugin couldn't set data for GBE Container at TSC %llu!\n"
                       : "WARNING: PCIe LPM metric plugin couldn't set data for PCIe LPM Container at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

// Expects one 32-bit word per gbeList record, in list order. Without GBE records the message is
// accepted and ignored.
int PCIeLpmReport::processGbe(const pv_driver_msg& message) {
    const std::vector<PCIeDeviceRecord>& gbeList = getPCIeDeviceRegistry().gbeList;
    if (gbeList.empty()) {
        return 0;
    }
    // A null payload counts as zero words and is turned down by the next check. The division drops
    // a partial word: 7 bytes count as one.
    const uint32_t words = message.payload != nullptr ? message.payload_len / 4u : 0u;
    // The metric is null when reporting was never on, so GBE samples are refused then as well.
    // Surplus words are accepted.
    if (words < gbeList.size() || m_GbeEntities.size() < gbeList.size() || m_StateMetric == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPcieLpmReportTag, "WARNING: PCIe LPM needed %zu bytes but received %u bytes\n",
                   gbeList.size() * 4, static_cast<unsigned>(message.payload_len));
        return 1;
    }
    for (uint32_t i = 0; i < gbeList.size(); ++i) {
        const uint32_t word = pcieWordAt(message.payload, i);
        // A zero word yields neither a state nor a new baseline, unlike a word of all ones, which
        // moves the baseline.
        if (word == 0) {
            continue;
        }
        // A word of all ones was not read: no state of the GBE link.
        if (pwr::readsAllOnes(word)) {
            if (!m_Unread.said(kGbeKeys + i)) {
                m_Unread.say(kGbeKeys + i,
                             [&] { return "link state register of " + m_GbeEntities[i]->getName(); });
            }
            // Read whole in each sample: only this sample's interval is not measured.
            m_DataElement->setEntity(m_GbeEntities[i]);
            m_StateMetric->setBaseline(message.tsc, *m_DataElement);
            continue;
        }
        // Only the low four bits count, and there are just two outcomes: 0x14 ends in 4 and is L0,
        // while 0x13 is L1.
        const int state = (word & 0xF) == 4 ? kLinkL0 : kLinkL1;
        if (setState(message.tsc, m_GbeEntities[i], state, true) != 0) {
            return 1;
        }
    }
    return 0;
}

// Returns 0 for a message that was handled or does not concern this report, and 1 for one that is
// null, of the wrong size or could not be stored. Connected standby messages lead to notes, read
// messages to metric samples.
int PCIeLpmReport::process(const pwr::SystemMetadata&, const pv_driver_msg* message, int expectedBytes) {
    if (message == nullptr) {
        return 1;
    }
    const uint64_t timestamp = message->tsc;
    // Only the regular read message must match the expected size exactly; the other kinds are
    // measured further down against the words they need.
    if (message->msg_id == kPcieReadMessageId && message->payload_len != expectedBytes) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPcieLpmReportTag, "WARNING: PCIe LPM needed %d bytes but received %u bytes\n",
                   expectedBytes, static_cast<unsigned>(message->payload_len));
        return 1;
    }
    if (message->msg_id == kPcieGbeMessageId) {
        return processGbe(*message);
    }
    if (message->msg_id != kPcieReadMessageId && message->msg_id != kPcieCsMessageId) {
        return 0;
    }
    // No sampled root port means nothing to decode, which is not an error.
    if (m_WordA.empty()) {
        return 0;
    }
    const bool connectedStandby = message->msg_id == kPcieCsMessageId;
    // Protects the loop below, which indexes both the payload and m_DeviceEntities without checks
    // of its own.
    if (message->payload == nullptr || message->payload_len / 4u < m_WordCount ||
        m_DeviceEntities.size() < m_WordA.size()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPcieLpmReportTag, "WARNING: PCIe LPM needed %u bytes but received %u bytes\n",
                   m_WordCount * 4, static_cast<unsigned>(message->payload_len));
        return 1;
    }
    // The metrics may be null with reporting off, so regular samples end here; connected standby
    // goes on because it only writes notes.
    if (!connectedStandby && !m_ReportEnabled) {
        return 0;
    }
    const std::vector<PCIeDeviceRecord>& devices = getPCIeDeviceRegistry().deviceList;
    // Both lists still hold the pointers of the previous sample; without clearing, a port not read
    // this time would be submitted again with its old value.
    m_PointStates.clear();
    m_PointActive.clear();
    for (std::size_t d = 0; d < m_WordA.size(); ++d) {
        const PCIeDeviceRecord& record = devices[d];
        const uint32_t wordA = pcieWordAt(message->payload, m_WordA[d]);
        const uint32_t wordB = pcieWordAt(message->payload, m_WordA[d] + 1);
        // A word of all ones was not read (the port is gone or powered down): it is no state,
        // and the port is left out of this sample of the metric the word feeds.
        const bool stateRead = !pwr::readsAllOnes(wordA);
        const bool statusRead = !pwr::readsAllOnes(wordB);
        if (!stateRead) {
            sayUnread(d, false, connectedStandby);
        }
        // An unread word is decoded too, but the result is used only behind stateRead.
        const int state = pcieLinkStateOf(wordA, record.m_RpLinkStateBit, record.m_LinkStateEnc);
        const pwr::EntityHandle* entity = m_DeviceEntities[d];
        if (connectedStandby) {
            // Relies on the order of the state constants: L0, L0s, L0s Tx and L0s Rx come before
            // L1 and count as active. Down, Retrain and Other come later and cause no note.
            if (stateRead && state < kLinkL1) {
                PW_INFO("INFO: Got %s : %s\n", entity->getName().c_str(), kStateNames[state]);
                addConnectedStandbyNote(timestamp,
                                        entity->getName() + " in active state (" + kStateNames[state] + ")");
            }
            // Skips the status word and both metrics, which take no samples from connected standby
            // messages.
            continue;
        }
        // The link's state and status are read whole in each sample: a word not read costs only
        // this sample's interval.
        if (!stateRead) {
            m_StateMetric->setBaseline(timestamp, *m_StateElements[d]);
        }
        if (!statusRead) {
            sayUnread(d, true, false);
            m_LinkActiveMetric->setBaseline(timestamp, *m_ActiveElements[d]);
        }
        // State and status are judged separately, so a port with one unreadable word still
        // contributes the other to its metric.
        if (stateRead) {
            if (m_StateElements[d]->setValue(*m_States[state]) != 0) {
                PW_WARNING("WARNING: PCIe LPM metric plugin couldn't set value for Data Element at TSC %llu!\n",
                           static_cast<unsigned long long>(timestamp));
                return 1;
            }
            m_PointStates.push_back(m_StateElements[d]);
        }
        if (statusRead) {
            // Bit 29 of the status word tells whether the link is active: 0x20000000 gives Active,
            // 0 gives Inactive.
            const int activity = (wordB & (1u << 29)) != 0 ? kLinkActive : kLinkInactive;
            if (m_ActiveElements[d]->setValue(*m_Activities[activity]) != 0) {
                PW_WARNING("WARNING: PCIe LPM metric plugin couldn't set value for Active Data Element at TSC %llu!\n",
                           static_cast<unsigned long long>(timestamp));
                return 1;
            }
            m_PointActive.push_back(m_ActiveElements[d]);
        }
    }
    if (connectedStandby) {
        return 0;
    }
    // The ports read in this message go in as one data point with a common timestamp. An empty
    // list means that no port was readable; it is skipped and not treated as a failure.
    if (!m_PointStates.empty() && m_StateMetric->setDataPoint(timestamp, m_PointStates) != 0) {
        PW_WARNING("WARNING: PCIe LPM metric plugin couldn't set data for PCIe LPM Container at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    // Reached only once the state metric has taken its point, so a failure there also costs this
    // sample's activity.
    if (!m_PointActive.empty() && m_LinkActiveMetric->setDataPoint(timestamp, m_PointActive) != 0) {
        PW_WARNING("WARNING: PCIe LPM metric plugin couldn't set data for PCIe LPM Active Container at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}
