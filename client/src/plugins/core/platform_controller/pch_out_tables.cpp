/*
 * Fills and closes the report containers behind the PCH output streams. The residency and count
 * tables create a metric in initialize, pass elements on to it through setElement and close it in
 * finalize. The lane table instead gathers codes through setLane and setLaneUnread and writes them
 * as text rows in finalize, into a metric lent to it by another table. initialize has to come
 * before the data: without a metric setElement returns 1, and without its message the lane table
 * writes nothing. The lane limit is one value shared by all lane tables.
 */
#include "plugins/core/platform_controller/pch_out_tables.h"

#include "metrics/data_element.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"
#include "runtime/writer_message.h"

namespace {

constexpr uint64_t kDefaultLaneLimit = 16;
uint64_t g_laneLimit = kDefaultLaneLimit;

const std::pair<const char*, int> kMethodNames[] = {
    {"DIFF", METHOD_DIFF},
    {"INSTANCE", METHOD_INSTANCE},
    {"STATIC", METHOD_STATIC},
    {"SLP-S0", METHOD_SLP_S0},
    {"WALLTIME-SLP-S0", METHOD_WALLTIME_SLP_S0},
};

}  // namespace

// Matches the whole text, case included, and leaves `method` untouched when nothing matches, so a
// caller has to look at the result before using it.
bool methodTypeOf(const std::string& text, int& method) {
    for (const auto& [name, value] : kMethodNames) {
        if (text == name) {
            method = value;
            return true;
        }
    }
    return false;
}

uint64_t laneLimit() {
    return g_laneLimit;
}

// A new limit reaches a lane table at its next setLane or setLaneUnread call, which resizes the
// lane vectors to it.
void setLaneLimit(uint64_t limit) {
    g_laneLimit = limit;
}

void resetLaneLimit() {
    g_laneLimit = kDefaultLaneLimit;
}

// The metric is not deleted here because ownership differs by table: DiffOutTable and InstOutTable
// delete their own, while ModphyOutTable only borrows one.
OutTable::~OutTable() = default;

// DiffOutTable

DiffOutTable::DiffOutTable(const std::string& name, UnitProperty* property) : Unit(property) {
    // The number of METHOD_DIFF as text; it has to stay in step with the enum.
    setPropertyValue(METHOD, "0");
    setPropertyValue(NAME, name);
}

DiffOutTable::~DiffOutTable() {
    delete m_metric;
}

// Created on first use and then handed out again, so the entity column and other callers refer to
// the same attribute object.
const pwr::Attribute* DiffOutTable::descriptionAttribute() {
    if (m_descriptionAttribute == nullptr) {
        m_descriptionAttribute =
            pwr::Attribute::create("Description", nullptr, static_cast<pwr::AttributeType>(0));
    }
    return m_descriptionAttribute;
}

// The public settings (tags, note, combinations, column titles, aggregated entities) are read
// here, so they have to be filled in before the call. A repeated call drops the previous metric
// and starts a new one.
void DiffOutTable::initialize(const pwr::SystemMetadata& system) {
    delete m_metric;
    m_metric = new pwr::Metric(m_name, pwr::Metric::SampledResidency, m_containerTag, m_featureTag, system,
                               pwr::Quantity::time());
    if (!m_note.empty()) {
        m_metric->setPreMetricTextInfo(m_note);
    }
    // A refusal is only logged: the rest of the setup goes on and the metric stays in use.
    if (m_metric->setEntityDescriptorCombinations(m_combinations) != 0) {
        PW_DEBUG("DEBUG: DiffOutTable->initialize(): Could not set the entity and descriptor combinations\n");
    }
    for (const auto& [entity, devices] : m_aggregatedEntities) {
        m_metric->setAggregatedEntity(entity, devices);
    }
    pwr::FieldDescription entityColumn(m_entityColumnTitle, "");
    if (m_describeEntities) {
        entityColumn.addAttribute(descriptionAttribute());
    }
    m_metric->setEntityGroupInfo(entityColumn);
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription(m_stateColumnTitle, ""));
    m_metric->setTimelineTableToDisplay(static_cast<pwr::TimelineTableType>(m_timelineTableType));
}

// The null tests short-circuit, so a missing metric or element is reported with 1, like an element
// the metric refuses, rather than dereferenced.
int DiffOutTable::setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) {
    if (m_metric == nullptr || element == nullptr || m_metric->setData(timestamp, *element, duration) != 0) {
        PW_DEBUG(
            "DEBUG: DiffOutTable->setElement(): Could not set DataElement DiffOutTable %s, timestamp %llu, "
            "duration %llu\n",
            getPropertyValue(NAME).c_str(), static_cast<unsigned long long>(timestamp),
            static_cast<unsigned long long>(duration));
        return 1;
    }
    return 0;
}

int DiffOutTable::setElement(uint64_t timestamp, pwr::DataElement* element) {
    if (m_metric == nullptr || element == nullptr || m_metric->setData(timestamp, *element, 0) != 0) {
        PW_DEBUG("DEBUG: DiffOutTable->setElement(): Could not set DataElement for DiffOutTable %s, timestamp %llu\n",
                 getPropertyValue(NAME).c_str(), static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

// A metric without data is left unfinalized, which is not an error. Otherwise the entities without
// data have to be dropped before the metric is finalized.
void DiffOutTable::finalize() {
    if (m_metric == nullptr || m_metric->isEmpty()) {
        return;
    }
    // An entity whose counter was never read is left out, not shown at 0 % in each state.
    m_metric->leaveOutEntitiesWithoutData();
    if (m_metric->finalize() != 0) {
        PW_DEBUG("DEBUG: DiffOutTable->finalize(): Could not finalize DiffOutTable %s\n",
                 getPropertyValue(NAME).c_str());
    }
}

// InstOutTable

InstOutTable::~InstOutTable() {
    delete m_metric;
}

void InstOutTable::initialize(const pwr::SystemMetadata& system) {
    const pwr::Quantity* quantity =
        pwr::Quantity::create(pwr::QuantityType::Count, "Not Power Gated", "Count", nullptr, 1.0);
    delete m_metric;
    m_metric = new pwr::Metric(m_name, pwr::Metric::SampledValue, m_containerTag, m_featureTag, system, quantity);
}

int InstOutTable::setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) {
    if (m_metric == nullptr || element == nullptr || m_metric->setData(timestamp, *element, duration) != 0) {
        PW_DEBUG("DEBUG: InstOutTable->setElement(): Could not set DataElement for InstOutTable %s, timestamp %llu\n",
                 getPropertyValue(NAME).c_str(), static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

int InstOutTable::setElement(uint64_t timestamp, pwr::DataElement* element) {
    return setElement(timestamp, element, 0);
}

void InstOutTable::finalize() {
    if (m_metric != nullptr && m_metric->finalize() != 0) {
        PW_DEBUG("DEBUG: InstOutTable->finalize(): Could not finalize InstOutTable = %s\n",
                 getPropertyValue(NAME).c_str());
    }
}

// ModphyOutTable

ModphyOutTable::ModphyOutTable(const std::string& name, const LaneFunctionNames& functions,
                               const LaneRateNames& rates, UnitProperty* property)
    : Unit(property), m_functionNames(functions), m_rateNames(rates) {
    // The number of METHOD_STATIC as text, as in the enum.
    setPropertyValue(METHOD, "2");
    setPropertyValue(NAME, name);
}

// m_metric belongs to the table that lent it, so only the message is deleted.
ModphyOutTable::~ModphyOutTable() {
    delete m_tableMessage;
}

void ModphyOutTable::initialize(const pwr::SystemMetadata&) {
    delete m_tableMessage;
    m_tableMessage = new pwr::TableMessage("Physical Mode Lane Assignment", nullptr);
}

// Growing fills the new lanes with 0 and keeps the codes already stored; a smaller limit cuts off
// the lanes above it. The four vectors are resized together so that one test of an index against
// the limit covers them all.
void ModphyOutTable::sizeLanes(uint64_t limit) {
    m_laneFunctions.resize(limit, 0);
    m_laneRates.resize(limit, 0);
    m_laneWordsRead.resize(limit, 0);
    m_laneWordsUnread.resize(limit, 0);
}

// Keeps the latest code of a lane, each call overwriting the one before. The vectors are sized
// before the index is tested, so an index below the limit lies within them.
void ModphyOutTable::setLane(uint32_t index, bool function, uint32_t code) {
    const uint64_t limit = laneLimit();
    sizeLanes(limit);
    if (index >= limit) {
        return;
    }
    (function ? m_laneFunctions : m_laneRates)[index] = code;
    // The bits accumulate over the samples: one reading is enough to mark the word as read, even
    // if other samples of it were unread.
    m_laneWordsRead[index] |= function ? kFunctionWord : kRateWord;
    // The highest lane stored decides the number of rows: codes for lanes 0 and 5 give a count of
    // 6. Unread words do not raise it.
    m_laneCount = std::max(m_laneCount, index + 1);
}

void ModphyOutTable::setLaneUnread(uint32_t index, bool function) {
    const uint64_t limit = laneLimit();
    sizeLanes(limit);
    if (index < limit) {
        m_laneWordsUnread[index] |= function ? kFunctionWord : kRateWord;
    }
}

void ModphyOutTable::finalize() {
    if (m_tableMessage != nullptr && m_metric != nullptr) {
        writeLaneTable();
    }
}

// Forgets the borrowed metric without deleting it. After this finalize does nothing until
// initialize and borrowMetric have been called again.
void ModphyOutTable::release() {
    delete m_tableMessage;
    m_tableMessage = nullptr;
    m_metric = nullptr;
}

void ModphyOutTable::writeLaneTable() {
    m_tableMessage->addField("Lane ID", pwr::DataType::STRING, false);
    m_tableMessage->addField("Lane Function", pwr::DataType::STRING, false);
    m_tableMessage->addField("LANE Rate", pwr::DataType::STRING, false);
    m_tableMessage->createTable();
    m_metric->addStaticTableRowInfo(m_tableMessage);
    for (uint32_t lane = 0; lane < m_laneCount; ++lane) {
        // A word that read all ones in every sample gives the lane no assignment: not
        // function 0 or rate 0, so the lane is left out.
        if (lane < m_laneWordsUnread.size() && (m_laneWordsUnread[lane] & ~m_laneWordsRead[lane]) != 0) {
            // A lane whose function was read (1) but whose rate never was (unread 2) gives 2 & ~1
            // = 2 and is skipped. If both words were unread once but read in another sample, 3 &
            // ~3 = 0 keeps the lane.
            continue;
        }
        const uint32_t function = lane < m_laneFunctions.size() ? m_laneFunctions[lane] : 0;
        const uint32_t rate = lane < m_laneRates.size() ? m_laneRates[lane] : 0;
        const auto functionName = m_functionNames.find(function);
        // A rate code is looked up together with its function, since the same code can have
        // another name under another function. Function 3 with rate 1 needs the entry {3, 1}; if
        // only {2, 1} exists, the cell reads "Unknown(1)".
        const auto rateName = m_rateNames.find({function, rate});
        m_tableMessage->setFieldValue(0, "LANE" + std::to_string(lane));
        m_tableMessage->setFieldValue(1, functionName != m_functionNames.end()
                                             ? functionName->second
                                             : "Unknown(" + std::to_string(function) + ")");
        m_tableMessage->setFieldValue(2, rateName != m_rateNames.end() ? rateName->second
                                                                       : "Unknown(" + std::to_string(rate) + ")");
        m_metric->addStaticTableRowInfo(m_tableMessage);
    }
}
