/*
 * Adds up the time each entity spends in each state and reports it as a percentage of the entity's
 * time, in milliseconds, or both. processMessage books ticks per entity-state key and the interval
 * once per entity, while notMeasured books lost time under a state named Unknown. Each key's sums
 * point to the sums of its entity, which all states of that entity share. In finalize, the
 * metric's combinations and the Unknown state are merged into the lists of entities and states
 * first, and then those lists are walked to lay out and fill each table.
 */
#include "metrics/sampled_residency_accumulator.h"

#include <algorithm>

#include "framework/writer_stream.h"
#include "metrics/metric.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"

using pwr::DataDescriptor;
using pwr::EntityHandle;
using pwr::Metric;

// createTable_i uses a Summary value as the index into this list, so both must keep the same
// order.
const std::vector<std::string>& SampledResidencyAccumulator::keywords() {
    static const std::vector<std::string> kKeywords = {"SAMPLE-COUNT", "RESIDENCY-PERCENTAGE",
                                                       "RESIDENCY-MILLISECOND", "RESIDENCY-COMBINED"};
    return kKeywords;
}

// Base classes are initialised before members, so the search for SampleCount still sees the full
// list that m_summaries then takes over.
SampledResidencyAccumulator::SampledResidencyAccumulator(std::list<Summary> summaries)
    : BuiltInAccumulator(std::find(summaries.begin(), summaries.end(), SampleCount) != summaries.end(), false,
                         true, true),
      m_summaries(std::move(summaries)) {}

SampledResidencyAccumulator::~SampledResidencyAccumulator() = default;

int SampledResidencyAccumulator::initialize(const Metric* metric, const pwr::SystemMetadata& metadata) {
    initializeCommon_i(metric, metadata);
    const std::list<const DataDescriptor*>& descriptors = metric->getDescriptorList();
    // The metric's own descriptors come first and fix the order of states in the tables; states
    // met later are appended behind them.
    m_states.assign(descriptors.begin(), descriptors.end());
    return 0;
}

// Books one data point and returns 1 at the first value that is not an unsigned integer. Elements
// before that one stay booked, while the ones after it reach just the sample counter.
int SampledResidencyAccumulator::processMessage(const Metric* metric) {
    if (m_summaries.empty()) {
        skipDataPoint_i(metric);
        return 0;
    }
    // One walk over the elements: the sample counter counts each one, then its residency adds up.
    const Metric::DataPoint& point = metric->getData();
    SampleCountSummarizer* const counter = m_summarizer.get();
    // The counter may be null; the residency sums are then the only thing updated.
    const bool verbose = counter != nullptr && counter->startPoint(point.timestamp);
    // The point number must rise before the loop, as it is compared with each entity's lastPoint.
    // Without the step, an entity's interval would no longer be added at later points.
    ++m_points;
    const auto end = point.elements.end();
    for (auto at = point.elements.begin(); at != end; ++at) {
        const pwr::DataElement* element = *at;
        if (counter != nullptr) {
            counter->countElement(point.timestamp, *element, verbose);
        }
        const pwr::Data* value = element->getValue();
        if (value == nullptr || value->getType() != pwr::DataType::UINT) {
            // The sample counter still counts the rest of the point.
            for (++at; counter != nullptr && at != end; ++at) {
                counter->countElement(point.timestamp, **at, verbose);
            }
            PW_WARNING(
                "WARNING: %s: MetricType::SampledResidency metric type is requiredto have values of type "
                "pw_u64_t\n",
                metric->getName().c_str());
            return 1;
        }
        // The per-pair slot is null until the pair is first met; from then on no key has to be
        // built or looked up for it.
        KeySums*& cached = pwr::entryOfPair(m_byPair, *element);
        if (cached == nullptr) {
            cached = &keySumsOf_i(*element);
        }
        KeySums& sums = *cached;
        uint64_t ticks = 0;
        value->toUInt(ticks);
        sums.residency += ticks;
        ++sums.samples;
        // Each sampling interval counts once per entity, however many states it reports.
        if (sums.entity->lastPoint != m_points) {
            // If an entity reports 200, 300 and 500 ticks for three states over one interval of
            // 1000, its duration grows by 1000, not 3000, and the shares come out as 20, 30 and 50
            // percent.
            sums.entity->lastPoint = m_points;
            sums.entity->duration += element->getDuration();
        }
    }
    return 0;
}

// Finds or makes the sums of an entity-state key and ties them to the entity's shared sums. On
// first meeting, the entity and a state not yet listed are entered for the tables; states are
// compared by pointer, not by name.
SampledResidencyAccumulator::KeySums& SampledResidencyAccumulator::keySumsOf_i(const pwr::DataElement& element) {
    const EntityHandle* entity = element.getEntity();
    const DataDescriptor* state = element.getDescriptor();
    const uint64_t key = pwr::entityDescriptorKey(entity->getId(), state != nullptr ? state->getId() : 0);
    auto found = m_keySums.find(key);
    if (found == m_keySums.end()) {
        m_entities.emplace(entity->getId(), entity);
        if (state != nullptr && std::find(m_states.begin(), m_states.end(), state) == m_states.end()) {
            m_states.push_back(state);
        }
        // The map keeps the address of the stored element, so m_keySumStore has to be a container
        // whose emplace_back leaves earlier elements where they are.
        found = m_keySums.emplace(key, &m_keySumStore.emplace_back(KeySums{0, 0, &entitySumsOf_i(entity)})).first;
    }
    return *found->second;
}

// The map lookup yields a null pointer for a new id, which is then filled from the store. Both
// data and lost time come through here, so they end up in the same sums whichever arrives first.
SampledResidencyAccumulator::EntitySums& SampledResidencyAccumulator::entitySumsOf_i(const EntityHandle* entity) {
    EntitySums*& entitySums = m_entitySums[entity->getId()];
    if (entitySums == nullptr) {
        entitySums = &m_entitySumStore.emplace_back();
    }
    return *entitySums;
}

void SampledResidencyAccumulator::notMeasured(const Metric* metric, const EntityHandle* entity,
                                              const pwr::DataElement* element, uint64_t baseline, uint64_t ticks) {
    BuiltInAccumulator::notMeasured(metric, entity, element, baseline, ticks);
    if (entity == nullptr || ticks == 0) {
        return;
    }
    // An entity that has delivered no data yet is listed too, so that its lost time gets a place
    // in the tables.
    m_entities.emplace(entity->getId(), entity);
    EntitySums& sums = entitySumsOf_i(entity);
    // An entity that counts several devices measured none of them: each device's time is
    // Unknown, beside states that may reach that many times the interval.
    sums.unknown += static_cast<double>(ticks) * metric->getAggregatedDevices(entity);
    // The duration grows by the plain interval, not by the multiple. With 1000 ticks lost and 4
    // aggregated devices, unknown grows by 4000 and duration by 1000, which makes Unknown 400
    // percent of that interval.
    sums.duration += ticks;
    m_hasUnknown = true;
}

// Returns the state that stands for lost time, or null if none was lost. A listed state named
// Unknown is reused, so the tables do not show two; otherwise one is created and appended last.
// The result is kept for later tables.
const DataDescriptor* SampledResidencyAccumulator::unknownState_i() {
    if (!m_hasUnknown) {
        return nullptr;
    }
    if (m_unknownState == nullptr) {
        for (const DataDescriptor* state : m_states) {
            if (state != nullptr && state->getName() == "Unknown") {
                m_unknownState = state;
                break;
            }
        }
        if (m_unknownState == nullptr) {
            m_unknownState = DataDescriptor::createNamed("Unknown");
            m_states.push_back(m_unknownState);
        }
    }
    return m_unknownState;
}

// Writes the summaries in list order. The upper bound keeps a value beyond ResidencyCombined from
// being used as an index into the keywords.
int SampledResidencyAccumulator::finalize(const Metric* metric) {
    for (Summary summary : m_summaries) {
        if (summary == SampleCount) {
            finalizeSampleCount_i(metric);
        } else if (summary <= ResidencyCombined) {
            createTable_i(metric, summary);
        }
    }
    return 0;
}

// Returns the highest ratio of summed state time to measured time and the entity it belongs to, or
// 0 and a null entity if no ratio is above 0. With a duration of 10000, 2 devices and 4000
// unknown, 16000 ticks were measured, and states adding up to 16000 give 1.0.
double SampledResidencyAccumulator::largestStateSum(const Metric* metric, const EntityHandle*& entity) const {
    // Keyed by the address of the entity's sums, since that is the one link from a key's sums to
    // its entity.
    std::unordered_map<const EntitySums*, double> residencies;
    for (const KeySums& sums : m_keySumStore) {
        if (sums.samples != 0) {
            residencies[sums.entity] += static_cast<double>(sums.residency);
        }
    }
    double largest = 0.0;
    entity = nullptr;
    for (const auto& [id, handle] : m_entities) {  // in ascending id: the first of equals is named
        const auto found = m_entitySums.find(id);
        if (found == m_entitySums.end() || found->second->duration == 0) {
            continue;
        }
        const EntitySums* sums = found->second;
        const auto residency = residencies.find(sums);
        // The states over the time measured: Unknown (a sleep, the time before the first
        // reading) is neither.
        const double measured =
            static_cast<double>(sums->duration) * metric->getAggregatedDevices(handle) - sums->unknown;
        // An entity whose whole time was lost has nothing to divide by and cannot take part.
        if (measured <= 0.0) {
            continue;
        }
        const double share = (residency != residencies.end() ? residency->second : 0.0) / measured;
        if (share > largest) {
            largest = share;
            entity = handle;
        }
    }
    return largest;
}

// Adds entities and states that the metric knows but no data has named, so that they still get
// their place in the tables. Entities already entered are left as they are.
void SampledResidencyAccumulator::addCombinations_i(const Metric* metric) {
    for (const Metric::EntityDescCombo& combination : metric->getEntityDescriptorCombinations()) {
        m_entities.emplace(combination.entity->getId(), combination.entity);
        if (combination.descriptor != nullptr &&
            std::find(m_states.begin(), m_states.end(), combination.descriptor) == m_states.end()) {
            m_states.push_back(combination.descriptor);
        }
    }
}

// Computes one cell for an entity and a state, as a percentage and in milliseconds. With 250000 of
// 1000000 ticks at 100 MHz, the cell holds 25 percent and 2.5 ms.
void SampledResidencyAccumulator::cellValues_i(const EntityHandle* entity, const DataDescriptor* state,
                                               bool& percentValid, double& percent, bool& timeValid,
                                               double& time) const {
    percent = 0.0;
    time = 0.0;
    // Both values start as valid zeros, so a state the entity never reported shows 0 and not an
    // empty cell. A cell stays empty just when one of the conversions below fails.
    percentValid = timeValid = true;
    double residency = 0.0;
    const EntitySums* entitySums = nullptr;
    const auto found = m_keySums.find(pwr::entityDescriptorKey(entity->getId(), state->getId()));
    if (found != m_keySums.end() && found->second->samples != 0) {
        residency = static_cast<double>(found->second->residency);
        entitySums = found->second->entity;
    }
    // The null test matters when no time was lost: there is then no Unknown state to match.
    if (state == m_unknownState && m_unknownState != nullptr) {
        // The time nothing measured is the entity's, whatever its states said.
        const auto entityFound = m_entitySums.find(entity->getId());
        // Lost time is added to whatever the entity itself reported as Unknown. An entity with
        // neither keeps its zeros.
        if (entityFound != m_entitySums.end() && (entitySums != nullptr || entityFound->second->unknown != 0.0)) {
            entitySums = entityFound->second;
            residency += entitySums->unknown;
        }
    }
    if (entitySums == nullptr) {
        return;
    }
    PW_INFO("INFO: timestamp freq=%lf residency=%llu, total duration=%llu\n", m_clockMHz,
            static_cast<unsigned long long>(residency), static_cast<unsigned long long>(entitySums->duration));
    // The divisor is the full duration, lost time included, unlike in largestStateSum, which takes
    // the lost time out first.
    percentValid = pwr::summary::ratio(residency, static_cast<double>(entitySums->duration), 100.0, percent);
    timeValid = pwr::summary::ticksToMilliseconds(residency, m_clockMHz, time);
}

// Picks the columns from the summary: the combined table has both, the other two leave out one.
void SampledResidencyAccumulator::createTable_i(const Metric* metric, Summary summary) {
    pwr::TableInfo info;
    getSummaryTableInfo(info, metric, keywords()[summary]);
    const bool percent = summary != ResidencyMillisecond;
    const bool time = summary != ResidencyPercentage;
    std::string title = pwr::summary::titleBase(info, metric) + " Summary: Residency";
    title += percent && time ? " (Percentage and Time)" : (percent ? " (Percentage)" : " (Time)");
    // Combinations go in before the Unknown state is looked up, so that an Unknown among them is
    // found and not created again. Both steps must precede the layout, which is built from the
    // finished lists.
    addCombinations_i(metric);
    unknownState_i();
    if (info.isTableTransposed()) {
        createTransposedTable_i(metric, info, title, percent, time);
    } else {
        createNormalTable_i(metric, info, title, percent, time);
    }
}

// Writes one row per state, with the chosen values repeated for each entity.
void SampledResidencyAccumulator::createNormalTable_i(const Metric* metric, const pwr::TableInfo& info,
                                                      const std::string& title, bool percent, bool time) {
    std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, newNotes_i(info));
    table->addField(pwr::summary::keyField(metric->getDescriptorGroupInfo()), pwr::DataType::HANDLE, true);
    if (percent) {
        table->addField("Residency (%)", pwr::DataType::REAL, pwr::summary::twoDecimals(), false);
    }
    if (time) {
        table->addField("Residency (msec)", pwr::DataType::REAL, pwr::summary::twoDecimals(), false);
    }
    // Time is field 2 behind the percentage and moves up to field 1 when it stands alone.
    const uint32_t timeField = percent ? 2 : 1;
    for (const auto& [id, entity] : m_entities) {
        table->addEntity(entity);
    }
    table->createTable();
    pushToWriters_i(*table);

    for (const DataDescriptor* state : m_states) {
        // The state list may hold a null from the metric's descriptor list; it is skipped here
        // because the key cell and cellValues_i dereference it.
        if (state == nullptr) {
            PW_WARNING("WARNING: MetricType::SampledResidency: Descriptor is not valid\n");
            continue;
        }
        table->setFieldValue(0, *state);
        for (const auto& [id, entity] : m_entities) {
            bool percentValid = false;
            bool timeValid = false;
            double percentValue = 0.0;
            double timeValue = 0.0;
            cellValues_i(entity, state, percentValid, percentValue, timeValid, timeValue);
            if (percent && percentValid) {
                table->setFieldValue(entity, 1, percentValue);
            }
            if (time && timeValid) {
                table->setFieldValue(entity, timeField, timeValue);
            }
        }
        pushToWriters_i(*table);
    }
}

// Writes one row per entity, with the states as columns.
void SampledResidencyAccumulator::createTransposedTable_i(const Metric* metric, const pwr::TableInfo& info,
                                                          const std::string& title, bool percent, bool time) {
    std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, newNotes_i(info));
    table->addField(pwr::summary::keyField(metric->getEntityGroupInfo()), pwr::DataType::HANDLE, false);
    // Column ids per state: percentage columns first, then time columns.
    std::vector<uint32_t> percentColumn(m_states.size(), 0);
    std::vector<uint32_t> timeColumn(m_states.size(), 0);
    // Column 0 holds the entity, so the states start at 1. With states A and B and both values
    // wanted, A (%) is 1, B (%) is 2, A (msec) is 3 and B (msec) is 4; with time alone, the two
    // time columns are 1 and 2.
    uint32_t nextColumn = 1;
    for (int pass = 0; pass < 2; ++pass) {
        const bool wanted = pass == 0 ? percent : time;
        const char* suffix = pass == 0 ? " (%)" : " (msec)";
        std::vector<uint32_t>& columns = pass == 0 ? percentColumn : timeColumn;
        for (std::size_t i = 0; wanted && i < m_states.size(); ++i) {
            // A null state gets no column and its entry stays 0, the entity's column. The fill
            // loop below must therefore skip the same states, or it would overwrite the key cell.
            if (m_states[i] == nullptr) {
                continue;
            }
            table->addField(pwr::FieldDescription(m_states[i]->getName() + suffix, ""), pwr::DataType::REAL,
                            pwr::summary::twoDecimals(), false);
            // The number has to advance exactly once per added field, since the cells are later
            // addressed by it.
            columns[i] = nextColumn++;
        }
    }
    table->createTable();
    pushToWriters_i(*table);

    for (const auto& [id, entity] : m_entities) {
        table->setFieldValue(0, *entity);
        for (std::size_t i = 0; i < m_states.size(); ++i) {
            if (m_states[i] == nullptr) {
                continue;
            }
            bool percentValid = false;
            bool timeValid = false;
            double percentValue = 0.0;
            double timeValue = 0.0;
            cellValues_i(entity, m_states[i], percentValid, percentValue, timeValid, timeValue);
            if (percent && percentValid) {
                table->setFieldValue(percentColumn[i], percentValue);
            }
            if (time && timeValid) {
                table->setFieldValue(timeColumn[i], timeValue);
            }
        }
        pushToWriters_i(*table);
    }
}
