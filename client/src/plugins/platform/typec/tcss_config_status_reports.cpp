// The reports of the Type-C configuration status: the nine port-field reports with their
// total-observed summaries, the GPP_B11 pad and command-register events, the power-management
// state, and at the end the firmware notes and the device-enable table.
#include "framework/system_metadata.h"
#include "plugins/platform/typec/tcss_config_status_metric.h"
#include "plugins/platform/typec/total_observed_accumulator.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

// Every metric built by makeMetric gets this same tag beside its own, so all reports of the
// feature share it.
constexpr const char* kFeatureTag = "TCSS-CFG-STATUS";

// One row per port field; the position of a row in kPortReports is the field number.
struct PortReport {
    const char* title;
    const char* tag;
    const char* valueColumn;
};

// The row order is a contract: initPortStatusReports uses the same index for m_metrics,
// m_portValueNames and m_portDescriptors, so moving a row would put its title over another field's
// values. A missing row would still compile and leave null strings.
constexpr PortReport kPortReports[kPortFieldCount] = {
    {"TypeC Subsystem Config Status", "TCSS-PORT-STATUS", "Port Status"},
    {"TypeC Subsystem Port Command", "TCSS-PORT-CMD", "Port Command"},
    {"TypeC Subsystem Firmware Activity Type", "TCSS-FW-ACTIVITY", "FW Activity Type"},
    {"TypeC Subsystem Port Upstream Facing Status", "TCSS-UFP-STATUS", "Upstream Facing Port"},
    {"TypeC Subsystem Port High Speed Lane Orientation", "TCSS-HSL-ORI", "HS Lane Orientation"},
    {"TypeC Subsystem Port DHPD Status", "TCSS-DHPD-STATUS", "DHPD Status"},
    {"TypeC Subsystem Port DHPD Pending Status", "TCSS-DHPD-PENDING-STATUS", "DHPD Pending Status"},
    {"TypeC Subsystem Port Mode Type", "TCSS-MODE-TYPE", "Mode Type"},
    {"TypeC Subsystem Port AUX Orientation", "TCSS-AUX-ORI", "AUX Orientation"},
};

// The index k of a name selects the slots 2 * k and 2 * k + 1 of m_commandAttributes, so a new
// name belongs at the position its field number has.
constexpr const char* kCommandAttributeNames[kCommandFieldCount] = {
    "Group", "Opcode", "Params", "Mode Type", "Data", "USB3 Port", "USB2 Port", "Stage"};


const pwr::Attribute* attributeNamed(const std::string& name) {
    return pwr::Attribute::create(name, nullptr, pwr::AttributeType::Custom);
}

pwr::EntityHandle* registerEntity(const std::string& tag) {
    return pwr::EntityHandle::create("TCSS (offset " + tag + ")", pwr::EntityHandle::getSystemHandle());
}

}  // namespace

std::unique_ptr<pwr::Metric> TCSSConfigStatusMetric::makeMetric(const std::string& title,
                                                                 pwr::Metric::MetricType type,
                                                                 const std::string& tag,
                                                                 const pwr::SystemMetadata& system) const {
    return std::make_unique<pwr::Metric>(title, type, tag, kFeatureTag, system, nullptr);
}

// Fills the metric slots that finalizeReports later walks: 0 to 8 for the port fields, 9 and 10
// for the command registers, 11 for the pad interrupt, and m_pmMetric apart from them. The Unknown
// descriptor must exist first, because the port reports put it into their finite sets. The steps
// return nothing: one that stops early logs a warning, and the result is still 0.
int TCSSConfigStatusMetric::initReports(const pwr::SystemMetadata& system) {
    m_unknownDescriptor = pwr::DataDescriptor::createNamed("Unknown");
    initPortStatusReports(system);
    initInterruptReport(system);
    initCommandReports(system);
    initPmReport(system);
    return 0;
}

// Creates the port entities, then for each field a metric with its permitted values, columns and
// accumulator, then the data elements, and last the decode records. An early return inside the
// field loop leaves the later fields without a metric and skips both the per-port elements and
// resolvePortDecode.
void TCSSConfigStatusMetric::initPortStatusReports(const pwr::SystemMetadata& system) {
    // The loop below asks for the names of each field from 0 to kPortFieldCount - 1, so any other
    // number of entries stops here, before an entity or metric exists.
    if (m_portValueNames.size() != static_cast<std::size_t>(kPortFieldCount)) {
        PW_WARNING("WARNING: Invalid report count received for TCSS Config Metric!\n");
        return;
    }
    // Elements are found by the position of the port in m_portEntities, which is the iteration
    // order of m_portTags and need not equal the port number.
    for (const auto& [port, tag] : m_portTags) {
        m_portEntities.push_back(pwr::EntityHandle::create(
            "Port " + std::to_string(port) + " (offset " + tag + ")", pwr::EntityHandle::getSystemHandle()));
    }
    pwr::FieldDescription portColumn("IOM Port", "");
    // A single attribute serves all the port metrics, since they are all given this same
    // portColumn.
    m_rawValueAttributes[kIomPortStatus] = attributeNamed("Raw Value");
    portColumn.addAttribute(m_rawValueAttributes[kIomPortStatus]);
    for (int a = 0; a < kPortFieldCount; ++a) {
        const PortReport& report = kPortReports[a];
        m_metrics[a] = makeMetric(report.title, pwr::Metric::SampledValue, report.tag, system);
        pwr::Metric& metric = *m_metrics[a];
        std::vector<const pwr::DataDescriptor*> finiteSet;
        // Field 0 is a set of named bits, each of which is either in state or not, so its values
        // are two fixed descriptors. The other fields hold one number with a name per value, and
        // Unknown is added to what they may report.
        if (a >= 1) {
            for (const auto& [name, value] : m_portValueNames[a]) {
                const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::createNamed(name);
                // If two names carry the same value, the later one takes the map entry, while both
                // stay in the finite set.
                m_portDescriptors[a][static_cast<uint32_t>(value)] = descriptor;
                finiteSet.push_back(descriptor);
            }
            finiteSet.push_back(m_unknownDescriptor);
        } else {
            m_notInStateDescriptor = m_portDescriptors[0][0] = pwr::DataDescriptor::createNamed("Not In State");
            m_inStateDescriptor = m_portDescriptors[0][1] = pwr::DataDescriptor::createNamed("In State");
            finiteSet = {m_portDescriptors[0][0], m_portDescriptors[0][1]};
        }
        if (metric.setFiniteSetValues(finiteSet) != 0) {
            PW_WARNING("WARNING: Couldn't populate finite set of values for %s metric!\n", report.title);
            return;
        }
        if (a == 0) {
            const NamedValues& bits = m_portValueNames[0];
            std::vector<std::unique_ptr<pwr::DataElement>>& elements = m_portElements[0];
            // Field 0 needs an element for each pair of port and bit, not just one per port.
            elements.resize(m_portEntities.size() * bits.size());
            std::vector<pwr::Metric::EntityDescCombo> combinations;
            for (std::size_t p = 0; p < m_portEntities.size(); ++p) {
                for (std::size_t b = 0; b < bits.size(); ++b) {
                    const pwr::DataDescriptor* bitDescriptor = pwr::DataDescriptor::createNamed(bits[b].first);
                    // Elements lie port by port: with 4 bits, bit 2 of the port at position 1 is
                    // element 1 * 4 + 2 = 6. Code that looks up an element must use the same
                    // formula.
                    elements[p * bits.size() + b] = std::make_unique<pwr::DataElement>(m_portEntities[p], bitDescriptor);
                    combinations.push_back({m_portEntities[p], bitDescriptor});
                }
            }
            // Unlike the other set-up failures in this loop, this one is only logged at debug
            // level and the report goes on.
            if (metric.setEntityDescriptorCombinations(combinations) != 0) {
                PW_DEBUG("DEBUG: Inside %s, could not set the entity and descriptor combinations.\n",
                         "TCSSConfigStatusMetric::initPortStatusReports");
            }
        }
        metric.setTraceSampleEntityAttr(true);
        metric.setEntityGroupInfo(portColumn);
        if (metric.setValueGroupInfo(pwr::FieldDescription(report.valueColumn, "")) != 0) {
            PW_WARNING("WARNING: Couldn't set value group info for for %s metric!\n", report.title);
            return;
        }
        // The worker keeps the accumulator; its metric only uses it.
        auto* accumulator = new TotalObservedAccumulator();
        // The accumulator enters m_ownedAccumulators only after the metric has accepted it. Until
        // then this function holds the sole owning pointer, hence the delete on refusal.
        if (metric.addAccumulator(accumulator) != 0) {
            delete accumulator;
            PW_WARNING("WARNING: TCSS Cfg Status metric plugin couldn't add accumulator!\n");
            return;
        }
        m_ownedAccumulators.emplace_back(accumulator);
    }
    // Adds one element without a descriptor per port to every field. For field 0 they follow the
    // bit elements: with 2 ports and 4 bits, 0 to 7 are the bit elements and 8 and 9 the port
    // ones.
    for (const auto& [field, names] : m_portValueNames) {
        for (const pwr::EntityHandle* entity : m_portEntities) {
            m_portElements[field].push_back(std::make_unique<pwr::DataElement>(entity, nullptr));
        }
    }
    // Runs last because the records copy the descriptors and point at the metrics and element
    // lists filled above.
    resolvePortDecode();
}

// Flattens the per-field maps into one record per field, so that decoding a sample needs no map
// search for small values. The records borrow the metric, the elements and the names, so those
// members must outlive them, and replacing a metric calls for another run; the clear at the start
// makes that possible.
void TCSSConfigStatusMetric::resolvePortDecode() {
    constexpr uint32_t kDenseValues = 256;
    m_portDecode.clear();
    for (auto& [field, names] : m_portValueNames) {
        // The range test has to come before the index into m_metrics. A field whose metric was
        // never created gets no record.
        if (field < 0 || field >= kPortFieldCount || m_metrics[field] == nullptr) {
            continue;
        }
        PortDecode decode;
        decode.field = field;
        decode.metric = m_metrics[field].get();
        decode.elements = &m_portElements[field];
        decode.names = &names;
        std::map<std::string, uint32_t>& layout = m_portFieldLayouts[field];
        // A key that the layout lacks is inserted and reads as 0.
        decode.startBit = layout["STARTBIT"];
        decode.mask = layout["MASK"];
        if (field != 0) {
            // Values past the dense table are looked up in the map.
            const uint32_t dense = decode.mask < kDenseValues ? decode.mask + 1 : kDenseValues;
            // The table covers each value the mask can yield, up to 256: mask 0x7 gives 8 slots,
            // mask 0xFFF gives 256. Comparing before adding 1 also keeps a mask of all ones from
            // wrapping to 0 slots.
            decode.byValue.assign(dense, nullptr);
            for (const auto& [value, descriptor] : m_portDescriptors[field]) {
                // Larger values stay only in m_portDescriptors, and a slot whose value has no name
                // remains null.
                if (value < dense) {
                    decode.byValue[value] = descriptor;
                }
            }
        }
        m_portDecode.push_back(std::move(decode));
    }
}

void TCSSConfigStatusMetric::initInterruptReport(const pwr::SystemMetadata& system) {
    pwr::FieldDescription entityColumn("TCSS", "");
    pwr::FieldDescription valueColumn("Raw Value", "");
    m_metrics[11] = makeMetric("TypeC Subsystem GPP_B11 / PMALERT Interrupt", pwr::Metric::TracedEvent,
                               "INTERRUPT-B11", system);
    m_interruptElement = std::make_unique<pwr::DataElement>(registerEntity(m_registerTags[kInterruptB11]), nullptr);
    for (const auto& [value, name] : m_nameMaps[kInterruptB11]) {
        const pwr::Attribute* attribute = attributeNamed(name);
        // Keyed by the class of the name, not by the value from the name map, so a decoder can ask
        // for a field without comparing strings.
        m_interruptAttributes[classifyFirmwareField(name)] = attribute;
        valueColumn.addAttribute(attribute);
    }
    m_metrics[11]->setEntityGroupInfo(entityColumn);
    if (m_metrics[11]->setValueGroupInfo(valueColumn) != 0) {
        PW_WARNING("WARNING: couldn't set value group info for tcss-cfg-status metric!\n");
    }
}

// Builds the two command-register reports with the same eight attribute columns. A failure on the
// first register returns before the second one has a metric or an element.
void TCSSConfigStatusMetric::initCommandReports(const pwr::SystemMetadata& system) {
    static const char* const kTitles[2] = {"TypeC Subsystem PCH Request FIFO Last Entry",
                                           "TypeC Subsystem IOM Firmware Current Task"};
    static const char* const kTags[2] = {"PCH-REQ-FIFO-LAST-ENTRY", "IOM-FW-CURRENT-TASK"};
    for (int position = 0; position < 2; ++position) {
        pwr::EntityHandle* entity = registerEntity(m_commandRegisters[static_cast<uint32_t>(position)].tag);
        m_metrics[9 + position] = makeMetric(kTitles[position], pwr::Metric::TracedEvent, kTags[position], system);
        m_commandElements[position] = std::make_unique<pwr::DataElement>(entity, nullptr);
        pwr::FieldDescription valueColumn("Raw Value", "");
        for (int k = 0; k < kCommandFieldCount; ++k) {
            // The two registers interleave in one array: even slots belong to position 0, odd ones
            // to position 1. Params, k = 2, of position 1 is therefore slot 2 * 2 + 1 = 5.
            m_commandAttributes[2 * k + position] = attributeNamed(kCommandAttributeNames[k]);
            valueColumn.addAttribute(m_commandAttributes[2 * k + position]);
        }
        if (m_metrics[9 + position]->setValueGroupInfo(valueColumn) != 0) {
            PW_WARNING("WARNING: couldn't set value group info for tcss-cfg-status metric!\n");
            return;
        }
    }
}

// The state is the sampled value, taken from the named states, while the raw register value
// travels as an attribute of the entity column.
void TCSSConfigStatusMetric::initPmReport(const pwr::SystemMetadata& system) {
    pwr::FieldDescription entityColumn("TCSS", "");
    m_rawValueAttributes[kIomPmStatus] = attributeNamed("Raw Value");
    entityColumn.addAttribute(m_rawValueAttributes[kIomPmStatus]);
    m_pmEntity = registerEntity(m_registerTags[kIomPmStatus]);
    m_pmMetric = makeMetric("TypeC Subsystem PM Status", pwr::Metric::SampledValue, "IOM-PM-STATUS", system);
    m_pmElement = std::make_unique<pwr::DataElement>(m_pmEntity, nullptr);
    std::vector<const pwr::DataDescriptor*> finiteSet;
    for (const auto& [value, name] : m_nameMaps[kIomPmStatus]) {
        m_pmDescriptors[value] = pwr::DataDescriptor::createNamed(name);
        finiteSet.push_back(m_pmDescriptors[value]);
    }
    m_pmMetric->setEntityGroupInfo(entityColumn);
    if (m_pmMetric->setFiniteSetValues(finiteSet) != 0) {
        PW_WARNING("WARNING: Couldn't populate finite set of values for  tcss-cfg-status metric!\n");
        return;
    }
    if (m_pmMetric->setValueGroupInfo(pwr::FieldDescription("TCx State", "")) != 0) {
        PW_WARNING("WARNING: couldn't set value group info for tcss-cfg-status metric!\n");
        return;
    }
    // These two settings are reached only when the finite set and the value column were both
    // accepted.
    m_pmMetric->setTraceSampleEntityAttr(true);
    m_pmMetric->setSuppressEntityInfoInSummary(true);
}

// Reports a word that could not be read once per message id and position; the early test also
// spares building the text on repeats.
void TCSSConfigStatusMetric::sayUnread(int id, std::size_t position) {
    // The id fills the upper 32 bits and the position the lower ones: id 10, position 2 gives
    // 0xA00000002. The cast to 32 bits keeps a negative id from spreading its sign over the key.
    const uint64_t key = (uint64_t{static_cast<uint32_t>(id)} << 32) | position;
    if (m_unreadWords.said(key)) {
        return;
    }
    std::string word;
    switch (id) {
        case 5:
            word = "firmware information register " + std::to_string(position);
            break;
        case 6:
            word = "pad register";
            break;
        case 7:
            word = "power management status register";
            break;
        case 10:
            word = "status register of port " + std::to_string(position);
            break;
        case 15:
            word = "command register " + std::to_string(position);
            break;
        default:
            word = "word " + std::to_string(position) + " of message " + std::to_string(id);
            break;
    }
    m_unreadWords.say(key, word);
}

// The order matters: the firmware notes are written first, then the accumulators are told that
// sampling has ended, and only then are the metrics finalized.
int TCSSConfigStatusMetric::finalizeReports() {
    if (m_metrics[0] != nullptr) {
        for (uint32_t i = 0; i < m_firmwareValues.size(); ++i) {
            writeFirmwareInfo(i);
        }
    }
    // The samples are over: what the containers settle at their end is no observation.
    for (const std::unique_ptr<TotalObservedAccumulator>& accumulator : m_ownedAccumulators) {
        accumulator->endSamples();
    }
    // Twelve numbered slots plus the power-management metric at index 12. Null entries are reports
    // that were never created and are passed over.
    pwr::Metric* order[13];
    for (int i = 0; i < 12; ++i) {
        order[i] = m_metrics[i].get();
    }
    order[12] = m_pmMetric.get();
    for (pwr::Metric* metric : order) {
        // The first metric that fails ends the loop, so those after it stay unfinalized and the
        // caller gets 1.
        if (metric != nullptr && metric->finalizeUnlessEmpty() != 0) {
            PW_WARNING("WARNING: TCSS Cfg Status metric plugin could not finalize the Summary Container\n");
            return 1;
        }
    }
    return 0;
}
