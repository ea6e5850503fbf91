// cnv-ltr: the latency tolerance each connectivity component requests.
#include <algorithm>
#include <cstring>

#include "framework/driver_interface.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/cnv_impl.h"
#include "plugins/platform/link/latency_accumulator.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"

namespace {

// The value text of a decoded latency: "Unknown" when not read, "No LTR" without a requirement,
// else the nanoseconds.
std::string latencyText(uint64_t latency) {
    // The two marker values are tested before the conversion, which would otherwise print them as
    // if they were nanoseconds. A latency of 5000 gives "5000".
    if (latency == kLtrNotRead) {
        return "Unknown";
    }
    return latency == kNoLtrRequirement ? std::string("No LTR") : std::to_string(latency);
}

}  // namespace

// The containers go first: the accumulators they point to are members, destroyed only after this
// body has run.
CNV::LtrImpl::~LtrImpl() {
    delete m_containers[0];
    delete m_containers[1];
    delete m_element;
}

int CNV::LtrImpl::learnNames(const pwr::MsgMetadata& message) {
    int result = 0;
    int position = 0;
    for (const pwr::OperationMetadata* operation : message.getMetaValues()) {
        const std::string name = operation != nullptr ? cnvComponentName(operation->getName()) : std::string();
        if (name.empty()) {
            PW_WARNING("WARNING: CNV LTR operation %d of message %d has no component name; skipped\n", position,
                       message.getMsgID());
            result = 1;
        } else {
            // The position is the index of the component's register in a sample. When a name
            // occurs twice, the later position replaces the earlier one.
            m_positions[name] = position;
            PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << ", counterName(" << position << ") = " << position << std::endl;
        }
        // Counts skipped operations too, so that later names keep matching their registers: WIFI,
        // an unnamed one and BT give positions 0 and 2, and the result is 1.
        ++position;
    }
    return result;
}

int CNV::LtrImpl::initReports(const pwr::SystemMetadata& system) {
    const pwr::Quantity* quantity = pwr::Quantity::create(pwr::QuantityType::Count, "Time", "ns", nullptr, 1.0);
    const pwr::FieldDescription device("Device", "");
    for (int type = 0; type < 2; ++type) {
        // A container from an earlier call is kept together with its accumulator.
        if (m_containers[type] != nullptr) {
            continue;
        }
        // The two types reported here are entries 4 and 5 of the name table; type 0 or 1 also
        // indexes the containers, the decoded values and the Min/Max table.
        const std::string typeName = ltrTypeNames[4 + type];
        m_containers[type] = new pwr::Metric("CNV LTR " + typeName, pwr::Metric::SampledValue,
                                             pwr::getUpperCaseString("CNV-LTR-" + typeName), "CNV-LTR", system,
                                             quantity);
        m_containers[type]->setEntityGroupInfo(device);
        m_accumulators[type] = std::make_unique<LatencyAccumulator>("Device Name");
        if (m_containers[type]->addAccumulator(m_accumulators[type].get()) != 0) {
            PW_WARNING("WARNING: CNV LTR metric plugin couldn't add latency accumulator!\n");
            return 1;
        }
    }
    // Rebuilt from the learnt positions, so a repeated call does not list a component twice. The
    // map is walked in name order, which becomes the order of the summary rows.
    m_components.clear();
    for (const auto& [name, position] : m_positions) {
        m_entities[position] =
            pwr::EntityHandle::create(pwr::Description(name, name), pwr::EntityHandle::getSystemHandle());
        m_components.push_back(Component{name, position, m_entities[position]});
        // The highest position sets how many registers a sample must hold; process checks the
        // payload against it.
        m_highestPosition = std::max(m_highestPosition, position);
    }
    if (m_element == nullptr) {
        // One element serves all components and both types. The entity given here is only a start
        // value, as process sets the component's own before it records.
        m_element = new pwr::DataElement(m_entities[0], nullptr);
    }
    // A fresh table on each call, so extremes gathered before it are dropped. The run window must
    // be set before the first sample, because process asks the table whether it takes a timestamp.
    m_minMax = std::make_unique<LtrMinMaxTable>();
    m_minMax->setWindow(pwr::RunWindow(system));
    return 0;
}

int CNV::LtrImpl::process(const pv_driver_msg& message) {
    const uint64_t t = message.tsc;
    if (m_element == nullptr || m_minMax == nullptr) {
        PW_WARNING("WARNING: CNV LTR sample at TSC %llu before its reports were set up; ignored\n",
                   static_cast<unsigned long long>(t));
        return 1;
    }
    // Whole registers only: 10 bytes count as 2 words. A null payload counts as none.
    const std::size_t words = message.payload != nullptr ? message.payload_len / sizeof(uint32_t) : 0;
    // This one check covers the reads of all components below. With a highest position of 2, a
    // sample needs 3 registers, 12 bytes. Without components the position is -1; it is tested
    // before the cast, which would turn it into a huge number, and the sample then passes without
    // effect.
    if (m_highestPosition >= 0 && static_cast<std::size_t>(m_highestPosition) >= words) {
        PW_WARNING("WARNING: CNV LTR sample at TSC %llu holds %zu registers, %d expected; ignored\n",
                   static_cast<unsigned long long>(t), words, m_highestPosition + 1);
        return 1;
    }
    // Asked once per sample, so all components agree on whether this timestamp counts for the
    // extremes. The values themselves are recorded either way.
    const bool extremes = m_minMax != nullptr && m_minMax->takes(t);
    for (Component& component : m_components) {
        const int position = component.position;
        uint32_t word = 0;
        // Copied bytewise, since the payload pointer need not be aligned for a 32-bit read.
        std::memcpy(&word, message.payload + static_cast<std::size_t>(position) * sizeof(uint32_t), sizeof(word));
        uint64_t values[3] = {0, 0, 0};
        const int count = decodeLtrRegister(component.name.c_str(), word, 0, values);
        // Nothing was decoded for this component, so it gets no value at this timestamp; the
        // others go on.
        if (count == 0) {
            continue;
        }
        // Keyed by position, so a register that keeps reading all ones is reported once and not at
        // every sample.
        if (!ltrRegisterRead(word) && !m_unread.said(static_cast<uint64_t>(position))) {
            m_unread.say(
                static_cast<uint64_t>(position), [&] { return "LTR register " + component.name; },
                "its samples that read so are left out");
        }
        m_element->setEntity(component.entity);
        // Only the first two decoded values are used, one per container.
        for (int type = 0; type < 2; ++type) {
            if (extremes) {
                // The table takes the raw number, while the container below gets the text. Its row
                // is the position, not the place in the component list, and pushMinMaxTable must
                // read it back with the same pair.
                m_minMax->update(values[type], static_cast<uint32_t>(position), static_cast<uint32_t>(type));
            }
            if (m_element->setValue(latencyText(values[type])) != 0) {
                PW_WARNING("WARNING: CNV LTR metric plugin couldn't set value for Data Element at TSC %llu!\n",
                           static_cast<unsigned long long>(t));
                // Ends the whole sample; what was recorded for earlier components or types at this
                // timestamp stays.
                return 1;
            }
            if (m_containers[type]->setData(t, *m_element, 0) != 0) {
                PW_WARNING("WARNING: CNV LTR metric plugin couldn't set data for Container at TSC %llu!\n",
                           static_cast<unsigned long long>(t));
                return 1;
            }
        }
    }
    return 0;
}

// Needs a container and the Min/Max table. finalize calls it only for a container with data, and
// process records data only when the table exists.
int CNV::LtrImpl::pushMinMaxTable(int type) {
    pwr::Metric& container = *m_containers[type];
    pwr::TableMessage table("CNV LTR " + std::string(ltrTypeNames[4 + type]) + " Summary - Sampled: Min/Max",
                            nullptr);
    table.addField("Component Name", pwr::DataType::STRING, false);
    table.addField("Min LTR(ns)", pwr::DataType::STRING, false);
    table.addField("Max LTR(ns)", pwr::DataType::STRING, false);
    table.createTable();
    // Passed once before any field has a value, then once per component below with the same table
    // object, whose three fields are overwritten for each row.
    container.addStaticTableRowInfo(&table);
    // A component without samples still gets a row, with whatever text the Min/Max table gives for
    // it.
    for (const Component& component : m_components) {
        const int position = component.position;
        table.setFieldValue(0, component.name);
        table.setFieldValue(1, m_minMax->getMinText(static_cast<uint32_t>(position), static_cast<uint32_t>(type)));
        table.setFieldValue(2, m_minMax->getMaxText(static_cast<uint32_t>(position), static_cast<uint32_t>(type)));
        if (container.addStaticTableRowInfo(&table) != 0) {
            PW_WARNING("WARNING: CNV LTR metric plugin couldn't push Min Max table to writer stream!\n");
            return 1;
        }
    }
    return 0;
}

int CNV::LtrImpl::finalize() {
    for (int type = 0; type < 2; ++type) {
        pwr::Metric* container = m_containers[type];
        // A type without data is skipped whole, so it gets no summary table either.
        if (container == nullptr || container->isEmpty()) {
            continue;
        }
        // The rows belong to the container's report, so they are added before the container is
        // finalised.
        pushMinMaxTable(type);
        if (container->finalize() != 0) {
            PW_WARNING("WARNING: CNV ltr metric plugin could not finalize Container\n");
            // A failure on the first type returns before the second is finalised.
            return 1;
        }
    }
    return 0;
}
