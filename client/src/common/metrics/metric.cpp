#include "metrics/metric.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "config/writer_interface_config_file_parser.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metrics/accumulator.h"
#include "metrics/metric_internal.h"
#include "metrics/sampled_residency_accumulator.h"
#include "metrics/summary_list.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace pwr {

namespace {

// Metric container ids are drawn from the counter that numbers writer messages, so that
// no container id equals a message id.
class ContainerIdDraw final : public WriterMessage {
  public:
    MessageType getMessageType() const override { return MessageType::MetricContainerInfo; }
};

uint32_t nextMetricContainerId() {
    return ContainerIdDraw().getMessageId();
}

// The containers set up and not finalized yet, of every run of the process (kept for the
// process's life: containers may outlive the statics' destruction order).
struct OpenContainers {
    std::mutex mutex;
    std::vector<Metric*> containers;
};

OpenContainers& openContainers() {
    static auto* const open = new OpenContainers;
    return *open;
}

}  // namespace

Metric::Metric(const std::string& name, MetricType type, const std::string& metricContainerTag,
               const std::string& featureSwitchTag, const SystemMetadata& metadata, const Quantity* quantity)
    : m_name(name),
      m_quantity(quantity),
      m_metadata(&metadata),
      m_window(metadata),
      m_type(type),
      m_traced(type == TracedValueTransition || type == TracedEvent),
      m_metricContainerTag(metricContainerTag),
      m_featureSwitchTag(featureSwitchTag) {
    if (type > TracedEvent) {
        PW_ERROR("ERROR: %s: Invalid Metric type %d\n", "pwr::Metric::Metric", static_cast<int>(type));
        m_setUpFailure = "Invalid Metric type";
        return;
    }
    init_i();
}

Metric::~Metric() {
    closeOpen_i();
    // Accumulators added by the caller stay the caller's.
    delete m_builtInAccumulator;
}

void Metric::closeOpen_i() {
    if (!m_open) {
        return;
    }
    OpenContainers& open = openContainers();
    const std::lock_guard<std::mutex> lock(open.mutex);
    std::erase(open.containers, this);
    m_open = false;
}

int Metric::settleLeftOpen(const WriterStream* stream, int plugin) {
    if (stream == nullptr) {
        return 0;
    }
    std::vector<Metric*> due;
    std::vector<Metric*> holding;
    {
        OpenContainers& open = openContainers();
        const std::lock_guard<std::mutex> lock(open.mutex);
        for (Metric* container : open.containers) {
            // (A container of an earlier run its plug-in still keeps reports elsewhere.)
            if (container->m_writerStream != stream || container->m_gapSource != g_pluginEnvironment ||
                (plugin >= 0 && container->m_creatorPlugin != plugin)) {
                continue;
            }
            if (container->m_empty && container->runMeasuredNoTime()) {
                due.push_back(container);
            } else if (!container->m_dataPoint.elements.empty()) {
                holding.push_back(container);
            }
        }
    }
    // A container its plug-in leaves without summary still delivers the point it was gathering,
    // as finalize would: its over-time data ends where its samples do (in a slice, with the
    // part up to the stop of the interval that straddles it), not at its last sample but one.
    for (Metric* container : holding) {
        container->pushToStream_i(isLogEnabled(PW_LOG_LEVEL_DEBUG));
    }
    for (Metric* container : due) {
        // Its plug-in, when it was made while one reported, is the one it says its feature for.
        if (container->m_creatorPlugin >= 0 &&
            container->m_creatorPlugin < static_cast<int>(container->m_contributors.size())) {
            container->addContributor_i(container->m_creatorPlugin);
        }
        container->closeOpen_i();
        container->noteContributor_i();
        // Only what finalize says of it: a table its plug-in had set up (its rows named, their
        // values to come from that finalisation) is not written from what it never filled in.
        container->sayNotMeasured_i();
    }
    return static_cast<int>(due.size());
}

void Metric::init_i() {
    m_id = nextMetricContainerId();
    // The machine's sleeps are those of the environment the container reports in.
    m_gapSource = g_pluginEnvironment;
    m_gapStamp = m_gapSource != nullptr ? m_gapSource->getGapStamp() : &kNoGapSourceStamp;
    refreshGaps_i();
    m_writerStream = g_pluginEnvironment != nullptr
                         ? static_cast<WriterStream*>(g_pluginEnvironment->getWriterStream())
                         : nullptr;
    // A container that cannot work refuses its data (setData and finalize fail) rather than
    // throwing across the library boundary.
    if (m_writerStream == nullptr) {
        m_setUpFailure = "Writer stream is not initialized";
        PW_ERROR("ERROR: %s: %s\n", "pwr::Metric::Metric", m_setUpFailure);
        return;
    }
    m_outputConfigParser = WriterInterfaceConfigFileParser::instance();
    std::deque<std::string> tableOrder;
    if (!m_outputConfigParser->getTableOrderForMetric(tableOrder, m_metricContainerTag, m_featureSwitchTag)) {
        PW_WARNING(
            "WARNING: Output config table entries not present for the feature-switch-tag and "
            "metric-container-tag combo: '%s_%s'. Add table entries specific to Metric container type.\n",
            m_featureSwitchTag.c_str(), m_metricContainerTag.c_str());
        tableOrder.clear();
    }
    if (m_type == SampledResidency && m_quantity != Quantity::time()) {
        m_setUpFailure = "Quantity for MetricType::SampledResidency metric must be pwr::Quantity::time()";
        PW_ERROR("ERROR: %s: %s\n", "pwr::Metric::Metric", m_setUpFailure);
        return;
    }
    m_builtInAccumulator = createBuiltInAccumulator(m_type, tableOrder, *m_outputConfigParser,
                                                    m_metricContainerTag, m_featureSwitchTag);
    m_accumulators.push_back(m_builtInAccumulator);
    m_creatorPlugin = m_writerStream->getReportingPlugin();
    OpenContainers& open = openContainers();
    const std::lock_guard<std::mutex> lock(open.mutex);
    open.containers.push_back(this);
    m_open = true;
}

// ---------------------------------------------------------------------------------------
// Set-up

int Metric::setValueGroupInfo(const FieldDescription& description) {
    m_valueGroup = Field::create(description);
    return 0;
}

int Metric::setEntityGroupInfo(const FieldDescription& description) {
    m_entityGroup = Field::create(description);
    return 0;
}

int Metric::setDescriptorGroupInfo(const FieldDescription& description) {
    m_descriptorGroup = Field::create(description);
    return 0;
}

int Metric::setLegacyMetricType(RealTableClass type) {
    if (type > 17) {
        return 1;
    }
    m_legacyMetricType = type;
    return 0;
}

bool Metric::checkFiniteSetValues_i(DataType type) const {
    if (m_type != SampledValue && m_type != TracedValueTransition) {
        PW_WARNING(
            "WARNING: %s: Finite set of possible values can be provided only for MetricType::SampledValue or "
            "MetricType::TracedValueTransition metric types.\n",
            m_name.c_str());
        return false;
    }
    if (!m_finiteSetValues.empty() && m_finiteSetValues.front().getType() != type) {
        PW_WARNING(
            "WARNING: The data type of the finite set of possible valuesdoes not match what was provided "
            "previously\n");
        return false;
    }
    return true;
}

int Metric::setFiniteSetValues(const std::vector<const DataDescriptor*>& values) {
    if (std::find(values.begin(), values.end(), nullptr) != values.end()) {
        PW_WARNING("WARNING: %s: Please provide a valid pointer to DataDescriptor object.\n", m_name.c_str());
        return 1;
    }
    if (values.empty()) {
        return 0;
    }
    if (!checkFiniteSetValues_i(DataType::HANDLE)) {
        return 1;
    }
    for (const DataDescriptor* descriptor : values) {
        m_finiteSetValues.emplace_back(*descriptor);
    }
    return 0;
}

int Metric::setEntityDescriptorCombinations(const std::vector<EntityDescCombo>& combinations) {
    for (const EntityDescCombo& combination : combinations) {
        if (combination.entity == nullptr) {
            PW_WARNING("WARNING: %s: Entity is required when setting entity-descriptor combinations.\n",
                       m_name.c_str());
            return 1;
        }
        listEntity_i(combination.entity);
        if (std::find(m_descriptorList.begin(), m_descriptorList.end(), combination.descriptor) ==
            m_descriptorList.end()) {
            m_descriptorList.push_back(combination.descriptor);
        }
    }
    // The combinations are those of every call: a plug-in that announces its entities or
    // states a few at a time (each state with its first value) keeps the earlier ones.
    for (const EntityDescCombo& combination : combinations) {
        const bool known = std::any_of(m_combinations.begin(), m_combinations.end(), [&](const EntityDescCombo& c) {
            return c.entity == combination.entity && c.descriptor == combination.descriptor;
        });
        if (!known) {
            m_combinations.push_back(combination);
        }
    }
    return 0;
}

int Metric::replaceEntityDescriptorCombinations(const std::vector<EntityDescCombo>& combinations) {
    if (!m_empty || !m_pairStates.empty() || !m_accumulatorsNotInitialised) {
        return 1;
    }
    m_descriptorList.clear();
    m_combinations.clear();
    return setEntityDescriptorCombinations(combinations);
}

void Metric::leaveOutEntitiesWithoutData() {
    std::unordered_set<uint64_t> given;
    for (const PairState& pair : m_pairStates) {
        if (pair.entityHandle != nullptr) {
            given.insert(pair.entityHandle->getId());
        }
    }
    std::vector<EntityDescCombo> kept;
    kept.reserve(m_combinations.size());
    for (const EntityDescCombo& combination : m_combinations) {
        if (combination.entity != nullptr && given.count(combination.entity->getId()) != 0) {
            kept.push_back(combination);
        }
    }
    if (kept.size() != m_combinations.size()) {
        m_combinations = std::move(kept);
    }
}

int Metric::setPreMetricTextInfo(const std::string& text) {
    if (!m_textNotes) {
        m_textNotes = std::make_unique<TextNotes>();
    }
    return m_textNotes->addPreTableNote(text);
}

int Metric::setPostMetricTextInfo(const std::string& text) {
    if (!m_textNotes) {
        m_textNotes = std::make_unique<TextNotes>();
    }
    return m_textNotes->addPostTableNote(text);
}

int Metric::setTimelineTableToDisplay(TimelineTableType type) {
    if (m_type != SampledResidency) {
        PW_WARNING(
            "WARNING: Warning: Timeline output table selection is only valid for "
            "MetricType::SampledResidency type metrics.\nThis request will be ignored.");
        return 0;
    }
    MetricContainerInfoMessage info;
    info.setMetricFeatureTag(m_featureSwitchTag);
    info.setMetricContainerId(m_id);
    info.setTimelineTableToDisplay(type);
    if (m_writerStream != nullptr) {
        m_writerStream->pushMessage(info);
    }
    return 0;
}

int Metric::addStaticTableRowInfo(TableMessage* message) {
    if (m_writerStream == nullptr) {
        return 0;
    }
    message->setMetricContainerId(m_id);
    MetricContainerInfoMessage info;
    info.setMetricFeatureTag(m_featureSwitchTag);
    info.setMetricContainerId(m_id);
    info.addStaticTableRowInfo(message);
    m_writerStream->pushMessage(info);
    m_hasStaticRows = true;
    if (m_headerAwaitsStaticRows) {
        m_headerAwaitsStaticRows = false;
        pushContainerHeader_i();
        noteContributorsDelivered_i();
    }
    return 0;
}

int Metric::addAccumulator(Accumulator* accumulator) {
    if (accumulator == nullptr) {
        PW_WARNING("WARNING: trying to add a NULL accumulator to Metric container %s?!\n", m_name.c_str());
        return 1;
    }
    if (m_setUpFailure != nullptr) {
        PW_WARNING(
            "WARNING: trying to add an accumulator to Metric container %s, which could not be set up "
            "(%s)?!\n",
            m_name.c_str(), m_setUpFailure);
        return 1;
    }
    if (!m_empty) {
        PW_WARNING("WARNING: trying to add an accumulator to Metric container %s after setting data?!\n",
                   m_name.c_str());
        return 1;
    }
    m_accumulators.push_back(accumulator);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Feeding

Metric::EntityState& Metric::listEntity_i(const EntityHandle* entity) {
    EntityState*& stored = m_entityStates[entity->getId()];
    if (stored == nullptr) {
        stored = &m_entityStateStore.emplace_back();
    }
    EntityState& state = *stored;
    if (!state.listed) {
        state.entity = entity;
        state.listed = true;
        m_entityList.push_back(entity);
    }
    return state;
}

Metric::PairState& Metric::lookUpPairState_i(std::size_t position, const EntityHandle* entity,
                                             const DataDescriptor* descriptor) {
    const auto [found, isNew] =
        m_pairs.try_emplace(PairKey{entity->getId(), descriptor != nullptr ? descriptor->getId() : 0},
                            static_cast<uint32_t>(m_pairStates.size()));
    if (isNew) {
        PairState& created = m_pairStates.emplace_back();
        created.entity = &listEntity_i(entity);
        created.number = found->second;
        created.entityHandle = entity;
        created.descriptorHandle = descriptor;
        if (m_gapSource != nullptr) {
            created.message = m_gapSource->getMessageReadings().current();
            if (created.entity->message == 0) {
                created.entity->message = created.message;
            }
        }
    }
    PairState* pair = &m_pairStates[found->second];
    m_pairCache.remember(position, entity, descriptor, pair);
    return *pair;
}

int Metric::refuse_i(const char* format, const DataElement& element, uint64_t a, uint64_t b) const {
    PW_WARNING(format, m_name.c_str(), static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
               element.getEntity()->getQualifiedName().c_str(),
               metricDescriptorName(element.getDescriptor()));
    return 1;
}

int Metric::refuseElement_i(const DataElement& element, uint64_t timestamp) const {
    if (m_setUpFailure != nullptr) {
        if (m_type > TracedEvent) {
            PW_WARNING("WARNING: %s: Invalid Metric type %d\n", m_name.c_str(), static_cast<int>(m_type));
        } else {
            PW_WARNING("WARNING: %s: Metric container could not be set up (%s). Data discarded.\n",
                       m_name.c_str(), m_setUpFailure);
        }
    } else if (timestamp == 0) {
        PW_WARNING("WARNING: %s: Please provide a valid non-zero timestamp.\n", m_name.c_str());
    } else if (element.getEntity() == nullptr) {
        PW_WARNING("WARNING: %s: Please provide an entity in the DataElement object.\n", m_name.c_str());
    } else if (element.getValue() == nullptr) {  // which warns of its own
        PW_WARNING("WARNING: %s: Please set the value aka measurement in the DataElement object.\n",
                   m_name.c_str());
    } else if (element.getDescriptor() == nullptr) {
        PW_WARNING(
            "WARNING: %s: Descriptor is required for MetricType::SampledResidency type. Please provide "
            "one.\n",
            m_name.c_str());
    } else {
        PW_WARNING(
            "WARNING: %s: MetricType::SampledResidency type requires values to be given in clock ticks "
            "as pw_u64_t data type.\n",
            m_name.c_str());
    }
    return 1;
}

void Metric::logReceived_i(uint64_t timestamp, const DataElement& element, uint64_t duration,
                           uint64_t previous) const {
    PW_INFO(
        "INFO: setData: Received valid data with timestamp=%llu, Entity=%s, Descriptor=%s, "
        "duration=%llu, previous timestamp=%llu \n",
        static_cast<unsigned long long>(timestamp), element.getEntity()->getQualifiedName().c_str(),
        metricDescriptorName(element.getDescriptor()), static_cast<unsigned long long>(duration),
        static_cast<unsigned long long>(previous));
}

void Metric::logDuration_i(const DataElement& element) const {
    if (isTraced_i()) {
        PW_INFO(
            "INFO: %s: Valid duration since the last transition point for entity=%s descriptor=%s is set "
            "as %llu \n",
            m_name.c_str(), element.getEntity()->getQualifiedName().c_str(),
            metricDescriptorName(element.getDescriptor()),
            static_cast<unsigned long long>(element.getDuration()));
    } else {
        PW_DEBUG(
            "DEBUG: %s: Valid duration since last sampling point for entity=%sdescriptor=%s is set as "
            "%llu \n",
            m_name.c_str(), element.getEntity()->getQualifiedName().c_str(),
            metricDescriptorName(element.getDescriptor()),
            static_cast<unsigned long long>(element.getDuration()));
    }
}

void Metric::logSampled_i(bool newPoint) const {
    if (newPoint) {
        PW_DEBUG(
            "DEBUG: %s: New timestamp provided for sampled metric. Pushing buffered data to the writer "
            "stream.\n",
            m_name.c_str());
    } else {
        PW_DEBUG("DEBUG: %s: Saving data to the buffered data vector.\n", m_name.c_str());
    }
}

uint64_t Metric::coveredForLongDuration_i(const DataElement& element, uint64_t sinceEntity) const {
    const std::string name = element.getEntity()->getQualifiedName();
    PW_WARNING(
        "WARNING: %s: Duration provided for MetricType::SampledResidency is greater than the time "
        "elapsed since last sampling point for entity=%s. Resetting duration to be the time since "
        "the last sampling point for %s.\n",
        m_name.c_str(), name.c_str(), name.c_str());
    return sinceEntity;
}

// ---------------------------------------------------------------------------------------
// Finalisation

bool Metric::runMeasuredNoTime() const {
    return !m_measuresSleeps && m_gapSource != nullptr && m_gapSource->runWhollyAsleep();
}

int Metric::finalize() {
    closeOpen_i();
    sayLostEndOfLog_i();
    if (m_empty && runMeasuredNoTime()) {
        noteContributor_i();
        return finalizeWithoutMeasuredTime_i();
    }
    if (m_empty && !m_hasStaticRows) {
        PW_WARNING("WARNING: No data was provided for metric %s\n", m_name.c_str());
        return 1;
    }
    if (m_empty) {
        // Its static tables (set-up values, a run that ended before its first sample) need no
        // data point: the header sends them; its accumulators have nothing to report.
        noteContributor_i();
        pushContainerHeader_i();
        noteContributorsDelivered_i();
        return 0;
    }
    if (!isTraced_i()) {
        PW_DEBUG("DEBUG: Pushing data to writer stream\n");
        if (!m_dataPoint.elements.empty()) {
            pushToStream_i(isLogEnabled(PW_LOG_LEVEL_DEBUG));
        }
        if (!sleepsCurrent_i()) {
            refreshGaps_i();
        }
        settleTrailingGaps_i();
        // A sampled entity that was never given data had no reading in the whole run (its
        // source could not be read, or read all ones, in every sample): it is left out of the
        // tables, never shown at 0. Its plug-in's reading layer has said which word it lost.
        leaveOutEntitiesWithoutData();
        // A residency's time not measured is its Unknown state: its table says it. Values of
        // which none was read in the run's window (a slice within one poll) give no table.
        if ((m_lastReportingPlugin == -2 || !m_readInWindow) && m_type != SampledResidency) {
            return finalizeWithoutMeasuredTime_i();
        }
        // (The points taken at the begin readings, if any, tell only the values in force there.)
        if (!m_measuredPoint && m_tookTimeNotMeasured) {
            m_writerStream->noteUnknownOnlyTag(m_featureSwitchTag, m_contributors);
            if (std::any_of(m_accumulators.begin(), m_accumulators.end(),
                            [](const Accumulator* accumulator) { return accumulator->showsTime(); })) {
                m_writerStream->noteUnknownOnlyContainer(m_featureSwitchTag, m_name);
            }
        }
        if (m_type == SampledDelta && !m_pairTicksNotMeasured.empty()) {
            sayDeltaTimeNotMeasured_i();
        }
        saySleepsNotKnown_i();
        if (m_type == SampledResidency) {
            sayRecordsLost_i();
            if (m_anyOutsideReadings) {
                sayResidencyReadingsNotMeasured_i();
            }
        }
    } else if (runMeasuredNoTime()) [[unlikely]] {
        // A run wholly inside a sleep (a slice of it) measured nothing: no count of its events
        // can be told, not even 0, and its states are Unknown throughout, which its feature's
        // line says as a sampled container's does.
        if (m_type == TracedEvent) {
            noteContributor_i();
            return finalizeWithoutMeasuredTime_i();
        }
        m_writerStream->noteUnknownOnlyTag(m_featureSwitchTag, m_contributors);
    }
    if (m_clampedResidencies != 0) {
        PW_WARNING(
            "WARNING: %s: %llu residencies exceeded the duration since the last sampling point by at most "
            "1%% and were counted as the whole duration.\n",
            m_name.c_str(), static_cast<unsigned long long>(m_clampedResidencies));
    }
    pushContainerHeader_i();

    // Tables need what initialize takes (the clock frequency above all), even when no
    // data point could be delivered.
    initializeAccumulators_i();
    int result = 0;
    // The summary tables belong to the container's feature.
    m_writerStream->setReportingTag(&m_featureSwitchTag);
    for (Accumulator* accumulator : m_accumulators) {
        if (accumulator->finalize(this) != 0) {
            PW_WARNING("WARNING: Metric container %s couldn't finalize an accumulator!\n", m_name.c_str());
            result = 1;
        }
    }
    m_writerStream->setReportingTag(nullptr);
    noteCountedReadings_i();
    if (m_type == SampledResidency) {
        sayResidenciesOverrun_i();
        sayResidenciesRefused_i();
    }
    noteContributorsDelivered_i();
    return result;
}

int Metric::finalizeWithoutMeasuredTime_i() {
    sayNotMeasured_i();
    if (m_hasStaticRows) {
        pushContainerHeader_i();
        noteContributorsDelivered_i();
    } else {
        m_headerAwaitsStaticRows = true;
    }
    return 0;
}

// The container's header: its name, tags and notes (the static tables go with it).
void Metric::pushContainerHeader_i() {
    MetricContainerInfoMessage info;
    info.setMetricFeatureTag(m_featureSwitchTag);
    info.setMetricContainerId(m_id);
    info.setTextInfo(m_textNotes.get());
    info.setContainerHeader(m_name);
    info.setMetricContainerTag(m_metricContainerTag);
    m_writerStream->pushMessage(info);
}

// Its tables count readings of the run's window (values, samples, events): a report of the run
// for every plug-in that gave it data, whatever time it measured.
void Metric::noteCountedReadings_i() {
    // A run wholly inside a sleep (a slice of it) read nothing: what its tables count is only the
    // state in force, no reading of the run.
    if (!m_readInWindow || runMeasuredNoTime() || std::none_of(m_accumulators.begin(), m_accumulators.end(), [](const Accumulator* accumulator) {
            return accumulator->countsReadings();
        })) {
        return;
    }
    for (std::size_t sid = 0; sid < m_contributors.size(); ++sid) {
        if (m_contributors.test(sid)) {
            m_writerStream->noteCountedPoints(m_featureSwitchTag, static_cast<int>(sid));
        }
    }
}

// A shared container reports for every plug-in that gave it data.
void Metric::noteContributorsDelivered_i() {
    for (std::size_t sid = 0; sid < m_contributors.size(); ++sid) {
        if (m_contributors.test(sid)) {
            m_writerStream->noteDeliveredTag(m_featureSwitchTag, static_cast<int>(sid));
        }
    }
}

}  // namespace pwr
