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

const char* descriptorName(const DataDescriptor* descriptor) {
    return descriptor != nullptr ? descriptor->getName().c_str() : " ";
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
            container->m_contributors.set(static_cast<std::size_t>(container->m_creatorPlugin));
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
    m_combinations = combinations;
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
               element.getEntity()->getQualifiedName().c_str(), descriptorName(element.getDescriptor()));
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
        descriptorName(element.getDescriptor()), static_cast<unsigned long long>(duration),
        static_cast<unsigned long long>(previous));
}

void Metric::logDuration_i(const DataElement& element) const {
    if (isTraced_i()) {
        PW_INFO(
            "INFO: %s: Valid duration since the last transition point for entity=%s descriptor=%s is set "
            "as %llu \n",
            m_name.c_str(), element.getEntity()->getQualifiedName().c_str(),
            descriptorName(element.getDescriptor()), static_cast<unsigned long long>(element.getDuration()));
    } else {
        PW_DEBUG(
            "DEBUG: %s: Valid duration since last sampling point for entity=%sdescriptor=%s is set as "
            "%llu \n",
            m_name.c_str(), element.getEntity()->getQualifiedName().c_str(),
            descriptorName(element.getDescriptor()), static_cast<unsigned long long>(element.getDuration()));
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
// Time not measured

inline bool Metric::sleepsCurrent_i() const {
    return m_gapSource == nullptr || m_gapSource->getSystemStateVersion() == m_gapVersion;
}

inline bool Metric::gapsCurrent_i() const {
    // Without an environment the stamp is 0, as the version is.
    return *m_gapStamp == m_gapVersion;
}

void Metric::noteUnreadHole_i(EntityState& state, uint64_t timestamp) {
    const uint64_t hole = m_gapSource != nullptr ? m_gapSource->getUnreadHole() : 0;
    if (hole == 0 || m_traced || !state.sampled || hole <= state.leftOut || hole >= timestamp) {
        return;
    }
    // The plug-in's previous sample of this message was left out: the time since the
    // entity's last sample was not measured.
    state.leftOut = hole;
    m_lastLeftOut = std::max(m_lastLeftOut, hole);
    m_clearFrom = std::max(m_clearFrom, hole);
}

void Metric::refreshGaps_i() {
    const PluginEnvironment* environment = m_gapSource;
    if (environment != nullptr) {
        m_gapVersion = environment->getSystemStateVersion();
        m_sleeps.build(m_measuresSleeps ? std::map<uint64_t, uint32_t>{} : environment->getSystemStateEvents());
        // The damaged records of the log that holds the samples of the plug-in feeding it (the
        // one reporting when the container is made and when it takes data).
        const auto* stream = m_writerStream != nullptr ? m_writerStream
                                                       : static_cast<const WriterStream*>(environment->getWriterStream());
        const PluginEnvironment::LostSpans& lost =
            m_traced || m_measuresSleeps || stream == nullptr ? environment->getSamplesLost(-1)
                                                              : environment->getSamplesLost(stream->getReportingPlugin());
        m_lostSpans.build({});
        if (!lost.empty()) {
            m_lostSpans.add(lost);
            m_onlySleeps = m_sleeps;
            m_sleeps.add(lost);
        }
    } else {
        m_gapVersion = kNoGapSourceStamp;
        m_sleeps.build({});
    }
    if (m_sleeps.empty()) {
        // An interval that begins before the run's measured time is looked at closer too.
        m_clearFrom = std::max(m_lastLeftOut, m_window.from());
        m_clearTo = m_window.to();
    } else {
        // Learnt at the next element.
        m_clearFrom = ~uint64_t{0};
        m_clearTo = 0;
    }
}

void Metric::learnClearTime_i(uint64_t timestamp) {
    const NotMeasuredTime::Clear clear = m_sleeps.clearAround(timestamp);
    m_clearFrom = std::max({clear.from, m_lastLeftOut, m_window.from()});
    m_clearTo = std::min(clear.to, m_window.to());
}

bool Metric::crossesGap_i(const EntityState& state, const PairState& pair, uint64_t from,
                          uint64_t timestamp) const {
    return state.leftOut > from || pairLeftOut_i(pair) > from || m_sleeps.overlaps(from, timestamp);
}

void Metric::tellNotMeasured_i(const EntityHandle* entity, const DataElement* element, uint64_t baseline,
                               uint64_t ticks, bool asleep, uint64_t slept, Cause cause) {
    m_tookTimeNotMeasured = true;
    if (asleep && !m_lostSpans.empty()) {
        // The spans of damaged records lie among the sleeps: an interval that held no sleep of
        // the machine was lost from the log. (One that held a sleep is told as the sleep, the
        // machine's own cause, whatever the log lost in it.)
        const uint64_t from = baseline > ticks ? baseline - ticks : 0;
        const uint64_t lost = m_lostSpans.overlapTicks(from, baseline);
        if (lost != 0) {
            slept = m_onlySleeps.overlapTicks(from, baseline);
            if (slept == 0) {
                cause = Cause::kLogLost;
                m_toldRecordsLost = true;
            }
        }
    }
    const bool logLost = cause == Cause::kLogLost;
    if (logLost && m_lostLog.empty() && m_gapSource != nullptr) {
        m_lostLog = m_gapSource->getSamplesLostLog();
    }
    if (m_type == SampledDelta && element != nullptr) {
        const uint32_t pair = element->getPairNumber();
        if (pair >= m_pairTicksNotMeasured.size()) {
            m_pairTicksNotMeasured.resize(pair + 1u, 0);
            m_pairTicksAsleep.resize(pair + 1u, 0);
            m_pairTicksSlept.resize(pair + 1u, 0);
            m_pairTicksLogLost.resize(pair + 1u, 0);
            m_pairTicksBeforeFirst.resize(pair + 1u, 0);
            m_pairTicksAfterLast.resize(pair + 1u, 0);
        }
        m_pairTicksNotMeasured[pair] += ticks;
        m_pairTicksAsleep[pair] += asleep && !logLost ? ticks : 0;
        m_pairTicksSlept[pair] += logLost ? 0 : std::min(slept, ticks);
        m_pairTicksLogLost[pair] += logLost ? ticks : 0;
        m_pairTicksBeforeFirst[pair] += !asleep && cause == Cause::kBeforeFirstReading ? ticks : 0;
        m_pairTicksAfterLast[pair] += !asleep && cause == Cause::kAfterLastReading ? ticks : 0;
    }
    if (!initializeAccumulators_i()) {
        return;
    }
    for (Accumulator* accumulator : m_accumulators) {
        accumulator->notMeasured(this, entity, element, baseline, ticks);
    }
}

int Metric::takeAsBaseline_i(uint64_t timestamp, DataElement& element, PairState& pair, EntityState& state,
                             uint64_t from) {
    if (m_verbose) {
        PW_DEBUG("DEBUG: %s: %s/%s at %llu follows time not measured since %llu: only a new baseline\n",
                 m_name.c_str(), element.getEntity()->getQualifiedName().c_str(),
                 descriptorName(element.getDescriptor()), static_cast<unsigned long long>(timestamp),
                 static_cast<unsigned long long>(from));
    }
    element.setDuration_i(0);
    element.setPairNumber_i(pair.number);
    // A sleep anywhere in the whole interval costs it, also where the interval's part in a
    // slice holds none of the sleep.
    const bool asleep = m_sleeps.overlaps(from, timestamp);
    // Of an interval that began before a slice or ends after it, only the slice's part.
    from = std::max(from, m_window.from());
    const uint64_t to = std::min(timestamp, m_window.to());
    const uint64_t ticks = to > from ? to - from : 0;
    const uint64_t slept = asleep && to > from ? m_sleeps.overlapTicks(from, to) : 0;
    if (m_type == SampledResidency) {
        // The entity's states share its interval: the first of them at this point tells it.
        if (state.droppedPoint != timestamp) {
            state.droppedPoint = timestamp;
            tellNotMeasured_i(state.entity, &element, timestamp, ticks, asleep, slept);
        }
    } else {
        tellNotMeasured_i(state.entity, &element, timestamp, ticks, asleep, slept);
    }
    pair.lastTimestamp = timestamp;
    m_currentSamplingPoint = timestamp;
    m_latestTimestamp = timestamp;
    m_empty = false;
    noteContributor_i();
    return 0;
}

int Metric::refuseResidencyPoint_i(uint64_t timestamp, EntityState& state) {
    if (state.droppedPoint != timestamp) {
        // The refused interval is told with the next point's, which is only a baseline (or at
        // the end): as a sample left out is.
        state.refusedFrom = state.lastSamplingPoint;
        ++m_refusedResidencies.points;
        m_refusedResidencies.ticks += timestamp > state.lastSamplingPoint ? timestamp - state.lastSamplingPoint : 0;
    }
    state.droppedPoint = timestamp;
    state.refusedPoint = timestamp;
    state.rebasePoint = 0;
    m_anyRefused = true;
    m_currentSamplingPoint = timestamp;
    return 1;
}

bool Metric::pastTracedEventsEnd_i(uint64_t timestamp) const {
    if (m_gapSource == nullptr) {
        return false;
    }
    const uint64_t end = m_gapSource->getTracedEventsEnd();
    return end != 0 && timestamp > end;
}

uint64_t Metric::tracedNotMeasured_i(uint64_t timestamp, DataElement& element, const PairState& pair,
                                     const EntityState& state, uint64_t covered) {
    const uint64_t from = timestamp - covered;
    const uint64_t asleep = m_sleeps.overlapTicks(from, timestamp);
    uint64_t ticks = asleep;
    if (state.leftOut > from) {
        // The time up to the left-out sample is not this element's state.
        ticks = std::max(ticks, std::min(state.leftOut, timestamp) - from);
    }
    if (pastTracedEventsEnd_i(timestamp)) {
        // After the last record its log kept, no event tells the state: the state in force is
        // known up to there only.
        const uint64_t end = std::max(m_gapSource->getTracedEventsEnd(), from);
        ticks = std::min(covered, std::max(ticks, m_sleeps.overlapTicks(from, end) + (timestamp - end)));
    }
    if (ticks != 0) {
        element.setPairNumber_i(pair.number);
        tellNotMeasured_i(state.entity, &element, timestamp, ticks, asleep != 0, asleep);
    }
    return ticks;
}

bool Metric::tellLeadingSleep_i(DataElement& element, const PairState& pair, const EntityState& state,
                                uint64_t start, uint64_t from) {
    // The time before the first interval was measured by samples before the run (a slice
    // of a result) or by none, and is left out of the time base; but where the machine
    // slept in it, the interval that held the sleep was not measured, and its part in the
    // run (all of it up to the first interval) is Unknown, as it is where the run holds the
    // whole interval.
    if (m_sleeps.overlaps(start, from)) {
        element.setPairNumber_i(pair.number);
        tellNotMeasured_i(state.entity, &element, from, from - start, true, m_sleeps.overlapTicks(start, from));
        return true;
    }
    return false;
}

void Metric::tellBeforeFirstReading_i(DataElement& element, const PairState& pair, EntityState& state,
                                      uint64_t start, uint64_t from) {
    element.setPairNumber_i(pair.number);
    if (m_type == SampledResidency) {
        state.beforeFirstReading += from - start;
        m_anyOutsideReadings = true;
    }
    tellNotMeasured_i(state.entity, &element, from, from - start, false, 0, Cause::kBeforeFirstReading);
}

uint64_t Metric::halfPollTicks_i() const {
    const double ticksPerMs = static_cast<double>(m_metadata->pvaClockFreqMHz) * 1000.0;
    const uint64_t pollMs = m_metadata->pollingIntervalMs != 0 ? m_metadata->pollingIntervalMs : 100;
    return static_cast<uint64_t>(ticksPerMs * static_cast<double>(pollMs) / 2.0);
}

bool Metric::afterBeginReadings_i(uint32_t message, uint64_t from) const {
    if (m_gapSource == nullptr) {
        return false;
    }
    const MessageReadings& readings = m_gapSource->getMessageReadings();
    const uint64_t begin = m_window.collectionBegin();
    const MessageReadings::Span span = readings.spanOf(message);
    if ((span.triggers & MessageReadings::kTriggersKnown) != 0) {
        if ((span.triggers & MessageReadings::kReadAtBegin) == 0) {
            return from > begin;
        }
        // Read at the begin: its first reading is a poll's when it came more than half a poll
        // after its plug-in's begin readings (its own failed or was left out). Those may come
        // later than the collection's begin, and than other collectors', by more than half a
        // short poll.
        const uint64_t beginReadings = readings.beginReadingsOf(message);
        return span.first != 0 && beginReadings != 0 && span.first > beginReadings + halfPollTicks_i();
    }
    // Without its triggers: the readings taken at the collection's begin come together, within
    // a fraction of a poll; a first reading half a poll after the begin is one of the polls.
    const uint64_t reference = begin != 0 ? begin : readings.runFirst();
    return reference != 0 && from > reference + halfPollTicks_i();
}

bool Metric::pointAtBeginReadings_i(uint64_t timestamp) const {
    if (m_gapSource == nullptr || m_window.startsLater() || m_dataPoint.elements.empty()) {
        return false;
    }
    const MessageReadings& readings = m_gapSource->getMessageReadings();
    for (const DataElement* element : m_dataPoint.elements) {
        const uint32_t number = element->getPairNumber();
        const uint32_t message = number < m_pairStates.size() ? m_pairStates[number].message : 0;
        if (message == 0) {
            return false;
        }
        const MessageReadings::Span span = readings.spanOf(message);
        // Traced events are readings at the begin only where their message is read there.
        if (span.first != timestamp || afterBeginReadings_i(message, timestamp) ||
            (isTraced_i() && (span.triggers & MessageReadings::kReadAtBegin) == 0)) {
            return false;
        }
    }
    return true;
}

void Metric::noteMeasuredPoint_i(uint64_t timestamp, int reporting) {
    if (pointAtBeginReadings_i(timestamp)) {
        return;
    }
    m_measuredPoint = true;
    if (reporting >= 0 && reporting < static_cast<int>(m_measuredBy.size())) {
        m_measuredBy.set(static_cast<std::size_t>(reporting));
    }
    m_writerStream->noteMeasuredPoints(m_featureSwitchTag, reporting);
}

bool Metric::notReadAtEnd_i(uint32_t message) const {
    if (m_gapSource == nullptr || message == 0) {
        return false;
    }
    // Only a message whose triggers are known and lack the end (the time a poll-only message's
    // last reading comes before the stop is any part of a poll).
    const MessageReadings::Span span = m_gapSource->getMessageReadings().spanOf(message);
    return span.last != 0 && (span.triggers & MessageReadings::kTriggersKnown) != 0 &&
           (span.triggers & MessageReadings::kReadAtEnd) == 0;
}

uint64_t Metric::sinceFirstReading_i(const PairState& pair, uint64_t timestamp) const {
    if (m_gapSource == nullptr || m_window.startsLater()) {
        return 0;
    }
    const uint64_t first = m_gapSource->getMessageReadings().spanOf(pair.message).first;
    if (first == 0 || first >= timestamp || first <= m_window.collectionBegin() ||
        !afterBeginReadings_i(pair.message, first)) {
        return 0;
    }
    return timestamp - first;
}

int Metric::setNotMeasured(uint64_t timestamp, const EntityHandle* entity) {
    if (m_setUpFailure != nullptr || entity == nullptr) {
        return 1;
    }
    const auto found = m_entityStates.find(entity->getId());
    if (found == m_entityStates.end() || timestamp == 0) {
        // An entity that never had data stays out of the tables.
        return 0;
    }
    EntityState& state = *found->second;
    if (!state.sampled) {
        return 0;
    }
    state.leftOut = std::max(state.leftOut, timestamp);
    m_lastLeftOut = std::max(m_lastLeftOut, timestamp);
    m_clearFrom = std::max(m_clearFrom, timestamp);
    return 0;
}

int Metric::setNotMeasured(uint64_t timestamp, const DataElement& element) {
    const EntityHandle* entity = element.getEntity();
    if (m_setUpFailure != nullptr || entity == nullptr) {
        return 1;
    }
    if (m_type == SampledResidency) {
        return setNotMeasured(timestamp, entity);
    }
    const DataDescriptor* descriptor = element.getDescriptor();
    const auto found = m_pairs.find(PairKey{entity->getId(), descriptor != nullptr ? descriptor->getId() : 0});
    if (m_traced || timestamp == 0 || found == m_pairs.end()) {
        // A pair that never had data stays out of the tables (until a reading of it is a
        // baseline: setBaseline).
        return 0;
    }
    const PairState& pair = m_pairStates[found->second];
    if (pair.entity == nullptr || !pair.entity->sampled) {
        return 0;
    }
    if (pair.number >= m_pairLeftOut.size()) {
        m_pairLeftOut.resize(pair.number + 1u, 0);
    }
    m_pairLeftOut[pair.number] = std::max(m_pairLeftOut[pair.number], timestamp);
    m_lastLeftOut = std::max(m_lastLeftOut, timestamp);
    m_clearFrom = std::max(m_clearFrom, timestamp);
    return 0;
}

int Metric::setBaseline(uint64_t timestamp, DataElement& element) {
    const EntityHandle* entity = element.getEntity();
    if (m_setUpFailure != nullptr || entity == nullptr) {
        return 1;
    }
    const DataDescriptor* descriptor = element.getDescriptor();
    const auto found = m_pairs.find(PairKey{entity->getId(), descriptor != nullptr ? descriptor->getId() : 0});
    if (m_traced || timestamp == 0) {
        return 0;
    }
    if (!m_dataPoint.elements.empty() && m_currentSamplingPoint < timestamp) {
        // The point gathered before is complete: its residencies move their entities' points.
        m_verbose = isLogEnabled(PW_LOG_LEVEL_DEBUG);
        pushToStream_i(m_verbose);
    }
    PairState* known = found != m_pairs.end() ? &m_pairStates[found->second] : pairNeverMeasured_i(entity, descriptor);
    if (known == nullptr) {
        return 0;
    }
    PairState& pair = *known;
    EntityState& state = *pair.entity;
    const bool residency = m_type == SampledResidency;
    uint64_t from = residency ? std::max(state.lastSamplingPoint, state.droppedPoint) : pair.lastTimestamp;
    if (residency && state.refusedPoint != 0 && state.rebasePoint == 0 && timestamp > state.refusedPoint) {
        // The refused point's interval goes with this one.
        from = state.refusedFrom;
    }
    if ((!residency && from == 0) || timestamp <= from) {
        return 0;
    }
    // Of an interval that began before a slice or ends after it, only the slice's part was not
    // measured.
    const uint64_t measured = std::max(from, m_window.from());
    const uint64_t to = std::min(timestamp, m_window.to());
    if (to > measured) {
        if (!sleepsCurrent_i()) {
            refreshGaps_i();
        }
        element.setPairNumber_i(pair.number);
        tellNotMeasured_i(entity, &element, timestamp, to - measured, m_sleeps.overlaps(from, timestamp),
                          m_sleeps.overlapTicks(measured, to));
    }
    if (residency) {
        state.lastSamplingPoint = timestamp;
        state.droppedPoint = 0;
        // The plug-in re-based the entity itself.
        state.refusedPoint = 0;
        state.rebasePoint = 0;
    } else {
        pair.lastTimestamp = timestamp;
    }
    return 0;
}

Metric::PairState* Metric::pairNeverMeasured_i(const EntityHandle* entity, const DataDescriptor* descriptor) {
    if (m_type != SampledDelta) {
        return nullptr;
    }
    // (A pair's last timestamp of 0 marks it new.)
    const uint64_t start = std::max({m_metadata->startTSC, m_window.from(), uint64_t{1}});
    // Listed as setData lists a new pair; its time before its first element is the run's, not
    // measured by it, and told when its next element or the end is.
    PairState& pair = lookUpPairState_i(0, entity, descriptor);
    EntityState& state = *pair.entity;
    if (!state.sampled) {
        state.sampled = true;
        state.lastSamplingPoint = start;
        state.firstPoint = start;
    }
    pair.lastTimestamp = start;
    return &pair;
}

int Metric::setBaselineFromStart(uint64_t timestamp, DataElement& element) {
    const EntityHandle* entity = element.getEntity();
    if (m_setUpFailure != nullptr || entity == nullptr) {
        return 1;
    }
    if (m_traced || m_type != SampledResidency || timestamp == 0) {
        return setBaseline(timestamp, element);
    }
    const DataDescriptor* descriptor = element.getDescriptor();
    if (m_pairs.count(PairKey{entity->getId(), descriptor != nullptr ? descriptor->getId() : 0}) == 0) {
        if (!m_dataPoint.elements.empty() && m_currentSamplingPoint < timestamp) {
            m_verbose = isLogEnabled(PW_LOG_LEVEL_DEBUG);
            pushToStream_i(m_verbose);
        }
        // Listed as setData lists a new pair, its time counted from the collection's start.
        EntityState& state = *lookUpPairState_i(0, entity, descriptor).entity;
        if (!state.sampled) {
            state.sampled = true;
            state.lastSamplingPoint = m_metadata->startTSC;
            state.firstPoint = timestamp;
        }
    }
    return setBaseline(timestamp, element);
}

void Metric::settleTrailingGaps_i() {
    // A run that ended in a gap: the plug-in's last samples were left out, with none read
    // after them (see PluginEnvironment::getUnreadHole).
    const uint64_t trailing = m_gapSource != nullptr ? m_gapSource->getUnreadHole() : 0;
    // A killed run stops at its last record read: nothing measured an entity after its last sample.
    const bool cutAtStop =
        m_gapSource != nullptr && m_gapSource->getStopAtLastRecord() && !m_metadata->sliceStopsEarlier;
    // The log of the samples ended before the run (cut short): nothing measured an entity from
    // its last sample, at or before the log's last record, up to the stop. That time is the lost
    // end of the log, whatever it held (a sleep, samples left out).
    const uint64_t samplesEnd = m_gapSource != nullptr ? m_gapSource->getSamplesEnd() : 0;
    // A message not read at the end (read at the polls only): nothing measured its entities
    // after its last reading. (A slice that stops earlier closes its intervals at its stop;
    // a killed run's end is told above.)
    const bool readingsEnd = m_gapSource != nullptr && !cutAtStop && !m_window.stopsEarlier() &&
                             (m_type == SampledResidency || m_type == SampledDelta);
    if (m_traced || (m_sleeps.empty() && m_lastLeftOut == 0 && trailing == 0 && !m_closedAtStop &&
                     !m_anyRefused && !cutAtStop && samplesEnd == 0 && !readingsEnd)) {
        return;
    }
    if (samplesEnd != 0) {
        m_lostLog = m_gapSource->getSamplesEndLog();
        m_lostLogEnd = true;
    }
    const uint64_t stop = m_metadata->stopTSC;
    // Whether the time from `from` up to the stop is the lost end of the samples' log.
    const auto lostAfter = [samplesEnd, stop](uint64_t from) {
        return samplesEnd != 0 && from <= samplesEnd && stop > from;
    };
    // In a slice whose samples after its stop reached the container, an entity that none of
    // them closed (its next sample was left out, or lies past those the slice looked at) was
    // not measured from its last sample up to the stop.
    if (m_type != SampledResidency) {
        // Each value after its pair's last element.
        for (const PairState& pair : m_pairStates) {
            if (pair.lastTimestamp == 0 || pair.entity == nullptr) {
                continue;
            }
            const uint64_t from = std::max(pair.lastTimestamp, m_window.from());
            // (A sample left out after a slice's stop: the part up to the stop.)
            uint64_t ticks = std::min(std::max({pair.entity->leftOut, pairLeftOut_i(pair), trailing}),
                                      m_window.to());
            ticks = ticks > from ? ticks - from : 0;
            const bool asleep = stop > from && m_sleeps.overlaps(from, stop);
            const bool lost = lostAfter(from);
            Cause cause = lost ? Cause::kLogLost : Cause::kLeftOut;
            if (stop > from && (m_closedAtStop || asleep || cutAtStop || lost)) {
                ticks = stop - from;
            } else if (ticks == 0 && readingsEnd && stop > from && notReadAtEnd_i(pair.message)) [[unlikely]] {
                ticks = stop - from;
                cause = Cause::kAfterLastReading;
            }
            if (ticks != 0) {
                DataElement element(pair.entityHandle, pair.descriptorHandle);
                element.setPairNumber_i(pair.number);
                tellNotMeasured_i(pair.entityHandle, &element, from + ticks, ticks, asleep,
                                  m_sleeps.overlapTicks(from, from + ticks), cause);
            }
        }
        return;
    }
    for (EntityState& state : m_entityStateStore) {
        if (!state.sampled) {
            continue;
        }
        uint64_t from = std::max({state.lastSamplingPoint, state.droppedPoint, m_window.from()});
        // A refused point that no point after it re-based: its interval was not measured.
        const bool refused = state.refusedPoint != 0 && state.rebasePoint == 0;
        if (refused) {
            from = std::max(state.refusedFrom, m_window.from());
        }
        uint64_t ticks = 0;
        // (A sample left out after a slice's stop: the part up to the stop.)
        const uint64_t leftOut = std::min(std::max(state.leftOut, trailing), m_window.to());
        if (leftOut > from) {
            ticks = leftOut - from;
        }
        if (const uint64_t end = std::min(state.refusedPoint, m_window.to()); refused && end > from) {
            ticks = std::max(ticks, end - from);
        }
        const bool asleep = stop > from && m_sleeps.overlaps(from, stop);
        const bool lost = lostAfter(from);
        Cause cause = lost ? Cause::kLogLost : Cause::kLeftOut;
        if (stop > from && (m_closedAtStop || asleep || cutAtStop || lost)) {
            ticks = stop - from;
        } else if (ticks == 0 && readingsEnd && stop > from && notReadAtEnd_i(state.message)) [[unlikely]] {
            ticks = stop - from;
            cause = Cause::kAfterLastReading;
            state.afterLastReading += ticks;
            m_anyOutsideReadings = true;
        }
        if (ticks != 0) {
            tellNotMeasured_i(state.entity, nullptr, from + ticks, ticks, asleep,
                              m_sleeps.overlapTicks(from, from + ticks), cause);
        }
    }
}

bool Metric::setSampled_i(uint64_t timestamp, DataElement& element, uint64_t duration) {
    // Only what needs nothing but the common steps: a pair met before, handed over in the
    // order of last time, later than its last element, a given duration within the time it
    // may cover, a residency within its interval, a container holding data, no entity point
    // dropped, no debug lines. Everything else (and every refusal) is left to setData's whole
    // path, also after the previous point was delivered here.
    const EntityHandle* entity = element.getEntity();
    const DataDescriptor* descriptor = element.getDescriptor();
    PairState* pair = m_previousPair != nullptr ? m_previousPair->next : nullptr;
    const bool followed =
        pair != nullptr && pair->entityHandle == entity && pair->descriptorHandle == descriptor;
    if (!followed) {
        // As setData's lookup would find it, without remembering anything yet.
        const std::size_t gathered = m_dataPoint.elements.size();
        pair = m_pairCache.find(timestamp == m_currentSamplingPoint ? gathered : 0, entity, descriptor);
    }
    if (pair == nullptr || m_empty) {
        return false;
    }
    const Data* value = element.peekValue_i();
    const bool residency = m_type == SampledResidency;
    if (value == nullptr || (residency && (descriptor == nullptr || value->getType() != DataType::UINT))) {
        return false;
    }
    const uint64_t lastTimestamp = pair->lastTimestamp;
    if (lastTimestamp == 0 || timestamp <= lastTimestamp || duration > timestamp - lastTimestamp) {
        return false;
    }
    // A residency's interval begins at its entity's last point, which is never before its
    // pair's last element: the pair's tells whether a gap may lie in it.
    if (!gapsCurrent_i() || mayCrossGap_i(lastTimestamp, timestamp)) {
        return false;
    }
    if (timestamp != m_currentSamplingPoint || m_dataPoint.elements.empty()) {
        m_verbose = isLogEnabled(PW_LOG_LEVEL_DEBUG);
        if (m_verbose) {
            return false;
        }
        if (!m_dataPoint.elements.empty()) {
            pushToStream_i(false);
        }
    } else if (m_verbose) {
        return false;
    }
    EntityState& entityState = *pair->entity;
    if (entityState.droppedPoint != 0 || entityState.refusedPoint != 0) {
        return false;
    }
    uint64_t covered = duration != 0 ? duration : timestamp - lastTimestamp;
    if (residency) {
        const uint64_t sinceEntity = timestamp - entityState.lastSamplingPoint;
        if (duration == 0) {
            covered = sinceEntity;
        } else if (duration > sinceEntity) {
            return false;
        }
        uint64_t ticks = 0;
        value->toUInt(ticks);
        if (ticks > covered) {
            return false;
        }
    }
    if (!followed && m_previousPair != nullptr) {
        m_previousPair->next = pair;
    }
    m_previousPair = pair;
    m_latestTimestamp = timestamp;
    element.setDuration_i(covered);
    element.setZelvoDescriptor_i(analyserDescriptor_i(descriptor, false));
    buffer_i(element, entityState, pair->number);
    pair->lastTimestamp = timestamp;
    m_currentSamplingPoint = timestamp;
    return true;
}

inline void Metric::noteContributor_i() {
    if (const int reporting = m_writerStream->getReportingPlugin(); reporting != m_lastContributor) {
        noteContributorChange_i(reporting);
    }
}

int Metric::setData(uint64_t timestamp, DataElement& element, uint64_t duration) {
    // A container that could not be set up holds no pair: the short path takes none of its
    // elements, and the whole path refuses them.
    if (!m_traced && duration != kResetDuration && setSampled_i(timestamp, element, duration)) {
        return 0;
    }
    return setDataWhole_i(timestamp, element, duration);
}

int Metric::setDataWhole_i(uint64_t timestamp, DataElement& element, uint64_t duration) {
    const EntityHandle* entity = element.getEntity();
    const DataDescriptor* descriptor = element.getDescriptor();
    const Data* value = element.peekValue_i();
    const bool residency = m_type == SampledResidency;
    if (m_setUpFailure != nullptr || timestamp == 0 || entity == nullptr || value == nullptr ||
        (residency && (descriptor == nullptr || value->getType() != DataType::UINT))) {
        return refuseElement_i(element, timestamp);
    }

    if (!sleepsCurrent_i()) {
        refreshGaps_i();
    }
    const uint64_t measuredToTsc = m_window.to();
    if (timestamp > measuredToTsc && !closesIntervalAtStop_i(entity, descriptor, timestamp, duration)) [[unlikely]] {
        return 0;
    }
    // Elements usually come in the same order at every sampling point: the position
    // within the point finds the pair's state again without a lookup.
    const bool traced = isTraced_i();
    const uint64_t current = m_currentSamplingPoint;
    const std::size_t gathered = m_dataPoint.elements.size();
    const bool samePoint = !traced && timestamp == current;
    PairState& pair = pairState_i(samePoint ? gathered : 0, entity, descriptor);
    EntityState& entityState = *pair.entity;
    const uint64_t lastTimestamp = pair.lastTimestamp;
    const uint64_t measuredFromTsc = m_window.from();
    if (timestamp <= measuredFromTsc) {
        // Before a slice's start: the element is its pair's (its entity's) baseline, so that the
        // first interval in the slice is measured from it; none of its own time is the slice's.
        if (timestamp > lastTimestamp) {
            if (!traced) {
                if (!entityState.sampled) {
                    entityState.sampled = true;
                    entityState.firstPoint = timestamp;
                }
                entityState.lastSamplingPoint = std::max(entityState.lastSamplingPoint, timestamp);
                entityState.droppedPoint = 0;
            }
            pair.lastTimestamp = timestamp;
        }
        return 0;
    }
    const bool newPair = lastTimestamp == 0;
    // A pair's first element without a duration of its own covers the time from the collection's
    // begin, which lies before a slice's start: the slice takes its part of that interval.
    const uint64_t previous = newPair ? m_window.collectionBegin() : lastTimestamp;
    const bool newEntity = newPair && !entityState.sampled;
    if (newEntity) {
        // A new pair of an entity that has sampling points keeps them: its states are
        // measured over the same intervals as the entity's other states.
        entityState.lastSamplingPoint = previous;
        entityState.sampled = true;
        entityState.firstPoint = timestamp;
    }
    // The time before the entity's first point: a residency's interval is its entity's, told
    // once; each other pair met at that point has its own.
    const bool firstInterval = residency ? newEntity : newPair && entityState.firstPoint == timestamp;
    if (!gapsCurrent_i()) {
        noteUnreadHole_i(entityState, timestamp);
    }
    const bool empty = m_empty;
    if (empty) {
        m_currentSamplingPoint = timestamp;
    }
    if (m_type == TracedValueTransition && !newPair && timestamp == previous) {
        // A transition at the pair's last one covers no time: nothing to deliver. The state in
        // force is pushed at the stop, and the stop of a result cut short is its last record
        // read, which may be a transition of the same pair.
        return 0;
    }
    if (newPair ? timestamp < previous : timestamp <= previous) {
        return refuse_i(
            "WARNING: %s: Timestamps must be monotonically increasing. Previous=%llu, current=%llu for "
            "%s/%s. Data discarded.\n",
            element, previous, timestamp);
    }
    uint64_t given = duration == kResetDuration ? 0 : duration;
    // Where a traced state's period began: its entry, which the window counts only when it
    // lies in it.
    const uint64_t enteredAt = given == 0 ? previous : (given < timestamp ? timestamp - given : 0);
    if (traced && !newPair && lastTimestamp < measuredFromTsc && given > timestamp - measuredFromTsc) {
        // A state that held since before a slice's start, whose pair had an element before it:
        // its part in the slice. (A pair's first element is never given more time than the run
        // holds.)
        given = timestamp - measuredFromTsc;
    }
    if (!traced && newPair && given == 0 && duration != kResetDuration && entityState.firstPoint == timestamp) {
        // The plug-in read its source before (a reading that gave this pair nothing): its first
        // reading was a baseline, and this first interval begins there, not at the collection's
        // begin. (Every state of a residency's first point.)
        given = sinceFirstReading_i(pair, timestamp);
    }
    const uint64_t elapsed = timestamp - previous;
    if (residency && entityState.refusedPoint != 0 && entityState.rebasePoint != 0 &&
        timestamp > entityState.rebasePoint) [[unlikely]] {
        entityState.refusedPoint = 0;
        entityState.rebasePoint = 0;
    }
    // The point after a refused one is only a new baseline, whatever interval its elements
    // say they cover (a plug-in may count them from before the refused point).
    const bool rebase = residency && rebasesAfterRefusal_i(entityState, timestamp);
    // A sampled pair's first element in a slice that starts later may tell an interval that
    // began before the start, at the plug-in's last sample before it (one that gave the
    // container nothing, the first reading of its counters): the slice takes the part of it
    // after the start, below, as it does of any interval that straddles the start. (Of a slice
    // stored before its collection's begin was kept, the begin is not known.)
    const bool beganBeforeSlice =
        !traced && newPair && given > elapsed && m_window.startsLater() && previous == measuredFromTsc;
    if (given != 0 && given > elapsed && !beganBeforeSlice && !rebase) {
        return refuse_i(
            "WARNING: %s: Duration cannot be more than the elapsed time since last sampling/transition "
            "point. duration=%llu, elapsed time=%llu for %s+%s. Data discarded.\n",
            element, given, elapsed);
    }

    // One test of the verbosity for the debug and info lines of a data point: neither is
    // written below DEBUG.
    if (gathered == 0 || timestamp != current || traced) {
        m_verbose = isLogEnabled(PW_LOG_LEVEL_DEBUG);
    }
    const bool verbose = m_verbose;
    if (verbose) {
        logReceived_i(timestamp, element, duration, previous);
    }
    m_latestTimestamp = timestamp;

    if (traced) {
        // Of a period that began before a slice's start or ends after its stop (the first
        // transition after it closes the state in force there), the part in the slice.
        const uint64_t end = std::min(timestamp, measuredToTsc);
        uint64_t covered = m_window.part(timestamp - (given != 0 ? given : elapsed), end);
        if (mayCrossGap_i(end - covered, end) || pastTracedEventsEnd_i(end)) {
            covered -= tracedNotMeasured_i(end, element, pair, entityState, covered);
            learnClearTime_i(end);
        }
        element.setDuration_i(covered);
        element.setEntersInWindow_i(m_window.holdsEntry(enteredAt));
        element.setTicksOutsideWindow_i(timestamp - enteredAt - m_window.part(enteredAt, timestamp));
        if (verbose) {
            logDuration_i(element);
        }
        element.setZelvoDescriptor_i(analyserDescriptor_i(descriptor, verbose));
        // Delivered at once: the data point holds the caller's element itself, which stays as
        // it is until the delivery is over.
        element.setPairNumber_i(pair.number);
        m_dataPoint.elements.push_back(&element);
        pushToStream_i(verbose);
    } else {
        if (!empty && timestamp != current) {
            if (verbose) {
                logSampled_i(true);
            }
            if (gathered != 0) {
                pushToStream_i(verbose);
            }
        }
        if (verbose) {
            logSampled_i(false);
        }
        if (entityState.droppedPoint != 0 && entityState.droppedPoint != timestamp) {
            // The entity's dropped point took its interval with it: the next one begins there.
            entityState.lastSamplingPoint = std::max(entityState.lastSamplingPoint, entityState.droppedPoint);
            entityState.droppedPoint = 0;
        }
        if (rebase) [[unlikely]] {
            if (entityState.rebasePoint == 0) {
                entityState.rebasePoint = timestamp;
            }
            return takeAsBaseline_i(timestamp, element, pair, entityState,
                                    std::min(entityState.refusedFrom, entityState.lastSamplingPoint));
        }
        uint64_t from = residency ? entityState.lastSamplingPoint : previous;
        if (newPair && given != 0) {
            // A first element tells the interval it covers.
            from = std::max(from, timestamp - given);
        }
        // (In a collection only a table of deltas, which has no state of its own for the time
        // before its first interval, is told it.)
        const uint64_t leadFrom = std::max(previous, measuredFromTsc);
        if (firstInterval && from > leadFrom) [[unlikely]] {
            // A message first read after the collection's begin readings (a poll's baseline) is
            // told it too, whatever its type: its first interval measures from there. Without a
            // sleep, that time was not measured before the first reading, told as such where
            // intervals are measured from baselines (residencies and deltas).
            const bool baseline = !m_window.startsLater() && afterBeginReadings_i(pair.message, from);
            const bool slept = mayCrossGap_i(leadFrom, from) &&
                               (m_window.startsLater() || m_type == SampledDelta || baseline) &&
                               tellLeadingSleep_i(element, pair, entityState, leadFrom, from);
            if (!slept && baseline && (residency || m_type == SampledDelta)) {
                tellBeforeFirstReading_i(element, pair, entityState, leadFrom, from);
            }
        }
        if (mayCrossGap_i(from, timestamp)) {
            learnClearTime_i(timestamp);
            if (crossesGap_i(entityState, pair, from, timestamp)) {
                return takeAsBaseline_i(timestamp, element, pair, entityState, from);
            }
        }
        const uint64_t sinceEntity = timestamp - entityState.lastSamplingPoint;
        uint64_t covered = elapsed;
        if (given != 0) {
            covered = residency && given > sinceEntity && !beganBeforeSlice
                          ? coveredForLongDuration_i(element, sinceEntity)
                          : given;
        } else if (duration == kResetDuration) {
            PW_INFO("INFO: setting duration to zero due to reset!\n");
            covered = 0;
        } else if (residency) {
            covered = sinceEntity;
        }
        if (timestamp > measuredToTsc && timestamp - covered >= measuredToTsc) [[unlikely]] {
            // An interval that begins at or after a slice's stop (a pair given no element at the
            // first sample after it) holds none of the slice's time.
            return 0;
        }
        element.setDuration_i(covered);
        if (verbose) {
            logDuration_i(element);
        }
        int residencyCheck = 0;
        if (residency) {
            uint64_t ticks = 0;
            value->toUInt(ticks);
            // Nearly every residency fits its interval: only the others take the call.
            residencyCheck = ticks <= covered ? 0 : checkResidencyTicks_i(timestamp, element, ticks, covered);
            if (residencyCheck == 2) {
                return refuseResidencyPoint_i(timestamp, entityState);
            }
        }
        element.setZelvoDescriptor_i(analyserDescriptor_i(descriptor, verbose));
        buffer_i(element, entityState, pair.number);
        if (residencyCheck == 1) {
            m_dataPoint.elements.back()->setValue(covered);
        }
        if (timestamp - covered < measuredFromTsc || timestamp > measuredToTsc) {
            // The interval began before a slice's start (at its last sample before it), or ends
            // after its stop (at its first sample after it): the slice takes the part of it
            // between them, and that part's share of a residency or a delta.
            const uint64_t part =
                std::min(timestamp, measuredToTsc) - std::max(timestamp - covered, measuredFromTsc);
            DataElement& copy = *m_dataPoint.elements.back();
            if (m_type != SampledValue) {
                MetricWindow::prorate(copy, part, covered, MetricWindow::countsOccurrences(m_quantity), pair.shareCarry);
            }
            copy.setDuration_i(part);
        }
    }

    pair.lastTimestamp = timestamp;
    m_currentSamplingPoint = timestamp;
    m_empty = false;
    noteContributor_i();
    return 0;
}

bool Metric::closesIntervalAtStop_i(const EntityHandle* entity, const DataDescriptor* descriptor,
                                    uint64_t timestamp, uint64_t duration) {
    // After a slice's stop only the first element of a pair counts, for the part of its
    // interval up to the stop: of a pair measured in the slice, or of a new pair whose given
    // interval began before the stop (the plug-in's readings around the slice, the first of
    // which gave the container nothing). An event, or a pair or entity already past the stop,
    // is none of the slice's.
    m_closedAtStop = true;
    const uint64_t stop = m_metadata->stopTSC;
    if (m_traced) {
        // A traced state closed after the stop was in force at it: the first transition of a
        // pair after the stop closes its period there (a pair without one before, from the
        // collection's begin). An event after the stop is none of the slice's.
        if (m_type != TracedValueTransition) {
            return false;
        }
        const auto found =
            m_pairs.find(PairKey{entity->getId(), descriptor != nullptr ? descriptor->getId() : 0});
        const uint64_t last = found == m_pairs.end() ? 0 : m_pairStates[found->second].lastTimestamp;
        const bool given = duration != 0 && duration != kResetDuration;
        return last < stop && (!given || (duration < timestamp && timestamp - duration < stop));
    }
    const auto found = m_pairs.find(PairKey{entity->getId(), descriptor != nullptr ? descriptor->getId() : 0});
    if (found == m_pairs.end()) {
        const auto known = m_entityStates.find(entity->getId());
        const bool entityPast = known != m_entityStates.end() && known->second->sampled &&
                                std::max(known->second->lastSamplingPoint, known->second->droppedPoint) >= stop;
        // Without a duration of its own its interval reaches back to the collection's begin (a
        // residency's, to its entity's last point): it holds the stop, and a slice wholly in it.
        return duration != kResetDuration && (duration == 0 || duration > timestamp - stop) && !entityPast;
    }
    const PairState& pair = m_pairStates[found->second];
    return pair.lastTimestamp != 0 && pair.lastTimestamp < stop && pair.entity != nullptr &&
           std::max(pair.entity->lastSamplingPoint, pair.entity->droppedPoint) < stop;
}

void Metric::noteContributorChange_i(int reportingPlugin) {
    m_lastContributor = reportingPlugin;
    if (reportingPlugin >= 0 && reportingPlugin < static_cast<int>(m_contributors.size())) {
        m_contributors.set(static_cast<std::size_t>(reportingPlugin));
    }
}

void Metric::noteDelivery_i(int reportingPlugin) {
    m_lastReportingPlugin = reportingPlugin;
    m_writerStream->noteDeliveredPoints(m_featureSwitchTag, reportingPlugin);
    // A container several plug-ins fill (the temperatures of every sensor) delivers the data of
    // each that gave it some, whichever plug-in was reporting when its point left.
    m_deliveredContributors = m_contributors;
    for (std::size_t sid = 0; sid < m_contributors.size(); ++sid) {
        if (m_contributors.test(sid)) {
            m_writerStream->noteDeliveredPoints(m_featureSwitchTag, static_cast<int>(sid));
        }
    }
}

std::size_t Metric::takePoint_i(uint64_t timestamp, std::span<DataElement* const> elements, uint64_t duration) {
    // Only what needs nothing but the common steps, as setSampled_i takes it: a new sampling
    // point of a container holding data, each element's pair met before at its position in
    // the point, later than its last element, a given duration within the time it may cover,
    // no debug lines. Residencies are left to setData, which checks them against their
    // intervals. The leading elements that qualify are taken; the first that does not ends
    // the run, with nothing of it changed, and setData takes it and the rest.
    if (m_traced || m_type == SampledResidency || duration == kResetDuration || m_empty || elements.empty() ||
        (timestamp == m_currentSamplingPoint && !m_dataPoint.elements.empty())) {
        return 0;
    }
    // The first element decides whether the point begins here, as setSampled_i decides it.
    if (!gapsCurrent_i()) {
        return 0;
    }
    const auto takes = [&](const DataElement& element, const PairState* pair) {
        const uint64_t last = pair != nullptr ? pair->lastTimestamp : 0;
        return last != 0 && timestamp > last && duration <= timestamp - last && !mayCrossGap_i(last, timestamp) &&
               element.peekValue_i() != nullptr;
    };
    const DataElement& first = *elements.front();
    if (!takes(first, m_pairCache.find(0, first.getEntity(), first.getDescriptor()))) {
        return 0;
    }
    m_verbose = isLogEnabled(PW_LOG_LEVEL_DEBUG);
    if (m_verbose) {
        return 0;
    }
    if (!m_dataPoint.elements.empty()) {
        pushToStream_i(false);
    }
    // The point is empty: its copies are the first of the pool, which holds one for each element.
    const std::size_t count = elements.size();
    while (m_elementPool.size() < count) {
        growPool_i(*elements[m_elementPool.size()]);
    }
    std::vector<DataElement*>& point = m_dataPoint.elements;
    point.resize(count);
    // What the loop reads of the container is read once: its stores through the elements and
    // the pairs could otherwise be taken to change it.
    DataElement** copies = point.data();
    DataElement* pool = m_elementPool.data();
    EntityState** states = m_bufferedStates.data();
    std::size_t remembered = 0;
    const PositionCache<PairState>::Entry* positions = m_pairCache.positions(remembered);
    const DataDescriptor* unnamed = m_zelvoDescriptor;  // for elements without descriptor
    PairState* last = nullptr;
    std::size_t taken = 0;
    for (; taken < count; ++taken) {
        DataElement& element = *elements[taken];
        const EntityHandle* entity = element.getEntity();
        const DataDescriptor* descriptor = element.getDescriptor();
        PairState* pair = taken < remembered && positions[taken].entity == entity &&
                                  positions[taken].descriptor == descriptor
                              ? positions[taken].found
                              : m_pairCache.find(taken, entity, descriptor);
        if (!takes(element, pair)) {
            break;
        }
        if (descriptor == nullptr && unnamed == nullptr) {
            unnamed = zelvoDescriptor_i(false);
        }
        element.setDuration_i(duration != 0 ? duration : timestamp - pair->lastTimestamp);
        element.setZelvoDescriptor_i(descriptor != nullptr ? descriptor : unnamed);
        DataElement& copy = pool[taken];
        copy.copyFrom_i(element);
        copy.setPairNumber_i(pair->number);
        copies[taken] = &copy;
        states[taken] = pair->entity;
        pair->lastTimestamp = timestamp;
        last = pair;
    }
    point.resize(taken);
    m_previousPair = last;
    m_latestTimestamp = timestamp;
    m_currentSamplingPoint = timestamp;
    return taken;
}

int Metric::setDataPoint(uint64_t timestamp, std::span<DataElement* const> elements, uint64_t duration) {
    const std::size_t taken = takePoint_i(timestamp, elements, duration);
    if (taken != 0) {
        noteContributor_i();
    }
    for (std::size_t i = taken; i < elements.size(); ++i) {
        if (setData(timestamp, *elements[i], duration) != 0) {
            return 1;
        }
    }
    return 0;
}

const DataDescriptor* Metric::zelvoDescriptor_i(bool verbose) {
    if (verbose) {
        PW_DEBUG("DEBUG: %s: No descriptor provided. Creating one with the metric name for Zelvo.\n",
                 m_name.c_str());
    }
    if (m_zelvoDescriptor == nullptr) {
        m_zelvoDescriptor = DataDescriptor::create(DataDescriptorBuilder(m_name, ""));
    }
    return m_zelvoDescriptor;
}

int Metric::checkResidencyTicks_i(uint64_t timestamp, const DataElement& element, uint64_t ticks,
                                  uint64_t covered) {
    if (ticks <= covered) {
        return 0;
    }
    if (!m_aggregatedEntities.empty()) {
        const auto found = m_aggregatedEntities.find(element.getEntity());
        if (found != m_aggregatedEntities.end() && found->second > 1 &&
            (covered > UINT64_MAX / found->second || ticks <= covered * found->second)) {
            return 0;
        }
    }
    const char* warning = nullptr;
    int result = 2;
    // The step of the counters the residencies are read from: those its plug-ins read
    // (CounterSteps); 0 for residencies read from no counter of a known clock (a configured
    // rule's, a time-stamp clock counter's).
    const uint64_t step = std::max(CounterSteps::of(m_creatorPlugin), CounterSteps::of(m_lastContributor));
    if (ticks - covered <= covered / 100 + step) {
        // Residency counters are read a little after the interval is measured, so they may
        // run a tick or two past it, and a counter that advances in steps reads whole steps:
        // up to 1 % and one step over counts as the whole interval (the 1 % of the warning
        // below is that of the interval beyond the counter's step).
        result = 1;
        if (m_clampedResidencies++ == 0) {
            warning =
                "WARNING: %s: Clock ticks spent by %s in state %s=%llu exceed the duration=%llu since the "
                "last sampling point by at most 1%%; at timestamp=%llu and wherever else this happens, the "
                "residency is counted as the whole duration.\n";
        }
    } else {
        // More time in one state than the interval holds: the entity's whole point goes, its
        // interval with it, so that its residencies keep adding up to the time measured. The
        // run says so at its end (sayResidenciesRefused_i).
        warning =
            "WARNING: %s: Clock ticks spent by %s in state %s=%llu is greater than the duration=%llu since "
            "the "
            "last sampling point. Note this sample at timestamp=%llu will be discarded.\n";
        if (m_refusedResidencies.points == 0) {
            m_refusedResidencies.first = element.getEntity()->getQualifiedName();
            m_refusedResidencies.first += m_refusedResidencies.first.empty() ? "" : " ";
            m_refusedResidencies.first += descriptorName(element.getDescriptor());
            m_refusedResidencies.firstTicks = ticks;
            m_refusedResidencies.firstInterval = covered;
            m_refusedResidencies.firstAt = timestamp;
        }
    }
    if (warning != nullptr) {
        PW_WARNING(warning, m_name.c_str(), element.getEntity()->getQualifiedName().c_str(),
                   descriptorName(element.getDescriptor()), static_cast<unsigned long long>(ticks),
                   static_cast<unsigned long long>(covered), static_cast<unsigned long long>(timestamp));
    }
    return result;
}

void Metric::growPool_i(const DataElement& element) {
    const std::size_t used = m_dataPoint.elements.size();
    m_elementPool.push_back(element);
    m_bufferedStates.push_back(nullptr);
    // The pool may have moved: the point points at its copies again.
    for (std::size_t i = 0; i < used; ++i) {
        m_dataPoint.elements[i] = &m_elementPool[i];
    }
}

// ---------------------------------------------------------------------------------------
// Delivering

inline void Metric::checkResidencies_i(bool verbose) {
    ++m_deliveries;
    std::vector<DataElement*>& elements = m_dataPoint.elements;
    const std::size_t count = elements.size();
    // The states of an entity share its interval: an entity whose states disagree on it
    // has its point dropped. Every entity's next interval begins at this point, also for a
    // dropped one: its interval goes with its residencies.
    bool anyDropped = false;
    for (std::size_t i = 0; i < count; ++i) {
        const DataElement* element = elements[i];
        EntityState* state = m_bufferedStates[i];
        if (state->checkedDelivery != m_deliveries) {
            state->checkedDelivery = m_deliveries;
            state->referenceDuration = element->getDuration();
            state->tickSum = 0;
            state->intervalFrom = state->lastSamplingPoint;
        } else if (element->getDuration() != state->referenceDuration &&
                   state->droppedPoint != m_currentSamplingPoint) {
            dropForDuration_i(*state, *element);
        }
        state->lastSamplingPoint = m_currentSamplingPoint;
        anyDropped = anyDropped || state->droppedPoint == m_currentSamplingPoint;
    }
    if (anyDropped || verbose) {
        takeOutDropped_i(verbose);
    }
}

void Metric::dropForDuration_i(EntityState& state, const DataElement& element) {
    const std::string entityName = state.entity->getQualifiedName();
    PW_WARNING(
        "WARNING: %s: valid duration since the last sampling point for %s = %llu, but that provided "
        "for %s in state %s= %llu. All data provided for the previous sampling point will be "
        "discarded.\n",
        m_name.c_str(), entityName.c_str(), static_cast<unsigned long long>(state.referenceDuration),
        entityName.c_str(), descriptorName(element.getDescriptor()),
        static_cast<unsigned long long>(element.getDuration()));
    state.droppedPoint = m_currentSamplingPoint;
    // The point costs its interval, which was not measured: Unknown in its tables. Its plug-in
    // counts on from it, so the entity's next interval begins there as ever.
    const uint64_t from = std::max(state.intervalFrom, m_window.from());
    const uint64_t to = std::min(m_currentSamplingPoint, m_window.to());
    if (to > from) {
        tellNotMeasured_i(state.entity, nullptr, m_currentSamplingPoint, to - from, false, 0);
    }
}

void Metric::takeOutDropped_i(bool verbose) {
    std::vector<DataElement*>& elements = m_dataPoint.elements;
    const std::size_t count = elements.size();
    // The other entities keep their elements.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        DataElement* element = elements[i];
        EntityState* state = m_bufferedStates[i];
        if (state->droppedPoint == m_currentSamplingPoint) {
            continue;
        }
        if (verbose) {
            // The sum of the residencies only feeds the debug line below.
            uint64_t ticks = 0;
            element->peekValue_i()->toUInt(ticks);
            state->tickSum += ticks;
        }
        elements[kept] = element;
        m_bufferedStates[kept] = state;
        ++kept;
    }
    elements.resize(kept);
    if (verbose) {
        for (std::size_t i = 0; i < kept; ++i) {
            EntityState* state = m_bufferedStates[i];
            if (state->tickSum > state->referenceDuration) {
                PW_DEBUG(
                    "DEBUG: %s: For %s, sum of residencies in various states exceeds the sample duration. \n",
                    m_name.c_str(), state->entity->getQualifiedName().c_str());
                state->tickSum = 0;  // once per entity
            }
        }
    }
}

bool Metric::initializeAccumulatorsOnce_i() {
    for (Accumulator* accumulator : m_accumulators) {
        if (accumulator->initialize(this, *m_metadata) != 0) {
            PW_WARNING("WARNING: Metric container %s couldn't initialize an accumulator!\n", m_name.c_str());
            return false;
        }
    }
    m_accumulatorsNotInitialised = false;
    return true;
}

void Metric::pushToStream_i(bool verbose) {
    if (m_type == SampledResidency) {
        checkResidencies_i(verbose);
        if (m_dataPoint.elements.empty()) {
            return;
        }
    }
    const uint64_t timestamp = isTraced_i() ? m_latestTimestamp : m_currentSamplingPoint;
    // The writers see a point that closes an interval straddling a slice's stop at the stop:
    // only the part up to it is the slice's. The accumulators get its own time, which tells
    // them that the sample itself lies after the stop.
    m_dataPoint.timestamp = std::min(timestamp, m_window.to());
    if (verbose) {
        PW_DEBUG("DEBUG: %s: Pushing buffered data to writer stream\n", m_name.c_str());
    }
    // A value read after a slice's stop is none of the slice's readings: the writers see the
    // part of its interval up to the stop, but no sample, minimum, maximum or average of the
    // slice holds it, and its feature did not report by it; the accumulators are given only
    // that part's time, which the value held as it holds each interval it closes. (A count's or
    // a residency's share of that part is the slice's.)
    const bool read = m_type != SampledValue || m_window.holdsReading(timestamp);
    // Said to the stream once per plug-in that is reporting while a data point is delivered.
    if (const int reporting = m_writerStream->getReportingPlugin();
        read && (reporting != m_lastReportingPlugin || m_contributors != m_deliveredContributors)) {
        noteDelivery_i(reporting);
    }
    if (const int reporting = m_writerStream->getReportingPlugin();
        read && (!m_measuredPoint || (reporting >= 0 && reporting < static_cast<int>(m_measuredBy.size()) &&
                                      !m_measuredBy.test(static_cast<std::size_t>(reporting))))) [[unlikely]] {
        noteMeasuredPoint_i(timestamp, reporting);
    }
    m_writerStream->pushMessage(this);
    m_dataPoint.timestamp = timestamp;
    if (!read) [[unlikely]] {
        if (!m_accumulatorsNotInitialised) {
            for (Accumulator* accumulator : m_accumulators) {
                accumulator->timeUpToStop(this);
            }
        }
        releaseDataPoint_i();
        return;
    }
    m_readInWindow = true;
    if (initializeAccumulators_i()) {
        for (Accumulator* accumulator : m_accumulators) {
            if (accumulator->processMessage(this) != 0) {
                PW_WARNING("WARNING: Metric container %s reports an accumulator processMessage error!\n",
                           m_name.c_str());
                break;
            }
        }
    }
    releaseDataPoint_i();
}

void Metric::releaseDataPoint_i() {
    m_dataPoint.elements.clear();
}

bool Metric::runMeasuredNoTime() const {
    return !m_measuresSleeps && m_gapSource != nullptr && m_gapSource->runWhollyAsleep();
}

int Metric::finalize() {
    closeOpen_i();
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
    if (m_type == SampledResidency) {
        sayResidenciesOverrun_i();
        sayResidenciesRefused_i();
    }
    noteContributorsDelivered_i();
    return result;
}

// The points refused for a residency longer than its interval (checkResidencyTicks_i), said once
// at the default verbosity with the time they cost: each refused interval, and the one after it,
// whose sample is only a new baseline, are Unknown in the table.
void Metric::sayResidenciesRefused_i() {
    const RefusedResidencies& refused = m_refusedResidencies;
    if (refused.points == 0 || !isLogEnabled(PW_LOG_LEVEL_ERROR)) {
        return;
    }
    const double ticksPerMs = static_cast<double>(m_metadata->pvaClockFreqMHz) * 1000.0;
    const double ms = ticksPerMs > 0.0 ? 1.0 / ticksPerMs : 0.0;
    const uint64_t start = m_metadata->startTSC;
    const double atSeconds =
        refused.firstAt > start && ticksPerMs > 0.0 ? static_cast<double>(refused.firstAt - start) / ticksPerMs / 1000.0 : 0.0;
    PW_ERROR(
        "ERROR: %s: %llu interval%s (%.2f ms) left out of the report (not measured, Unknown), each with the "
        "interval after it: a residency longer than its interval by more than its counter's step and a "
        "reading's lag (the first: %s %.3f ms in %.3f ms, %.3f s into the collection).\n",
        m_name.c_str(), static_cast<unsigned long long>(refused.points), refused.points == 1 ? "" : "s",
        static_cast<double>(refused.ticks) * ms, refused.first.c_str(), static_cast<double>(refused.firstTicks) * ms,
        static_cast<double>(refused.firstInterval) * ms, atSeconds);
}

void Metric::sayDeltaTimeNotMeasured_i() {
    // Each row's time not measured, with its causes. An entity whose rows all lost the same time
    // (they share its samples) is named once; otherwise each row that lost time is named, so
    // that the line never blames a row whose time was measured whole.
    struct PartTime {
        std::string name;
        uint64_t ticks;
        uint64_t asleep;  // of `ticks`, in intervals that held a sleep
        uint64_t slept;   // of `asleep`, the sleeps themselves
        uint64_t lost;    // of `ticks` and not of `asleep`, after the last record of a log cut short
        uint64_t beforeFirst;  // of the rest, before the first reading of its message
        uint64_t afterLast;    // of the rest, after the last reading of a message not read at the end
    };
    const auto pairTime = [this](std::size_t number) {
        const auto of = [number](const std::vector<uint64_t>& ticks) {
            return number < ticks.size() ? ticks[number] : uint64_t{0};
        };
        const uint64_t ticks = of(m_pairTicksNotMeasured);
        const uint64_t asleep = std::min(of(m_pairTicksAsleep), ticks);
        const uint64_t slept = std::min(of(m_pairTicksSlept), asleep);
        const uint64_t lost = std::min(of(m_pairTicksLogLost), ticks - asleep);
        const uint64_t beforeFirst = std::min(of(m_pairTicksBeforeFirst), ticks - asleep - lost);
        const uint64_t afterLast = std::min(of(m_pairTicksAfterLast), ticks - asleep - lost - beforeFirst);
        return PartTime{std::string(), ticks, asleep, slept, lost, beforeFirst, afterLast};
    };
    std::vector<const EntityHandle*> entities;
    for (std::size_t number = 0; number < m_pairTicksNotMeasured.size() && number < m_pairStates.size(); ++number) {
        const EntityHandle* entity = m_pairStates[number].entityHandle;
        if (m_pairTicksNotMeasured[number] == 0 || entity == nullptr ||
            std::find(m_entityList.begin(), m_entityList.end(), entity) == m_entityList.end()) {
            continue;  // an entity left out of the tables
        }
        if (std::find(entities.begin(), entities.end(), entity) == entities.end()) {
            entities.push_back(entity);
        }
    }
    std::vector<PartTime> parts;
    for (const EntityHandle* entity : entities) {
        // An entity without a name, the table's only one, is named by the table's title.
        const std::string& entityName = entity->getName().empty() ? m_name : entity->getName();
        std::vector<std::pair<const DataDescriptor*, PartTime>> rows;
        for (std::size_t number = 0; number < m_pairStates.size(); ++number) {
            if (m_pairStates[number].entityHandle == entity) {
                rows.emplace_back(m_pairStates[number].descriptorHandle, pairTime(number));
            }
        }
        const bool alike = std::all_of(rows.begin(), rows.end(), [&rows](const auto& row) {
            return row.second.ticks == rows.front().second.ticks;
        });
        if (alike) {
            PartTime whole = rows.front().second;
            whole.name = entityName;
            parts.push_back(std::move(whole));
            continue;
        }
        for (auto& [descriptor, time] : rows) {
            if (time.ticks == 0) {
                continue;
            }
            const std::string rowName = descriptor != nullptr ? descriptor->getName() : std::string();
            time.name = entity->getName().empty() || rowName.empty()
                            ? (rowName.empty() ? entityName : rowName)
                            : entity->getName() + " " + rowName;
            parts.push_back(std::move(time));
        }
    }
    const double ticksPerMs = static_cast<double>(m_metadata->pvaClockFreqMHz) * 1000.0;
    const uint64_t start = std::max(m_metadata->startTSC, m_window.from());
    const uint64_t stop = m_metadata->stopTSC;
    if (parts.empty() || ticksPerMs <= 0.0 || stop <= start) {
        return;
    }
    const double runMs = static_cast<double>(stop - start) / ticksPerMs;
    // Each entity's time, then each cause with its own: "a sleep" is the intervals that held
    // one, of which the machine slept the part it gives as "asleep" (the sleep note's time; the
    // rest lies between the polls around it), "samples left out" the rest.
    std::string text = "Time not measured:";
    char part[256];
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const PartTime& entity = parts[i];
        const double ms = static_cast<double>(entity.ticks) / ticksPerMs;
        const std::string& name = entity.name;
        std::snprintf(part, sizeof(part), "%s%s%s %.2f ms (%.2f %% of %.2f ms):", i == 0 ? "" : ";",
                      name.empty() ? "" : " ", name.c_str(), ms, std::min(100.0, 100.0 * ms / runMs), runMs);
        text += part;
        const uint64_t leftOut = entity.ticks - entity.asleep - entity.lost - entity.beforeFirst - entity.afterLast;
        // Each cause with its time, separated by commas.
        const char* separator = " ";
        const auto cause = [&](const char* what, uint64_t ticks) {
            std::snprintf(part, sizeof(part), "%s%s %.2f ms", separator, what, static_cast<double>(ticks) / ticksPerMs);
            text += part;
            separator = ", ";
        };
        if (entity.asleep != 0) {
            cause("a sleep", entity.asleep);
            std::snprintf(part, sizeof(part), " (%.2f ms asleep)", static_cast<double>(entity.slept) / ticksPerMs);
            text += part;
        }
        if (leftOut != 0) {
            cause("samples left out", leftOut);
        }
        if (entity.lost != 0) {
            // The log's name is told after the figure: it is of any length.
            cause(!m_toldRecordsLost ? "the lost end of a log cut short"
                  : m_lostLogEnd     ? "records lost from a log (damaged, and its end cut short)"
                                     : "records lost from a log (damaged)",
                  entity.lost);
            text += m_lostLog.empty() ? std::string() : " (" + m_lostLog + ")";
        }
        if (entity.beforeFirst != 0) {
            cause("before its first reading", entity.beforeFirst);
        }
        if (entity.afterLast != 0) {
            cause("after its last reading", entity.afterLast);
        }
    }
    text += ". Totals and rates, where the table gives them, cover the measured time only.";
    setPostMetricTextInfo(text);
}

void Metric::sayRecordsLost_i() {
    if (!m_toldRecordsLost || m_gapSource == nullptr) {
        return;
    }
    const double ticksPerMs = static_cast<double>(m_metadata->pvaClockFreqMHz) * 1000.0;
    const uint64_t start = m_metadata->startTSC;
    if (ticksPerMs <= 0.0) {
        return;
    }
    std::string text = "Records lost: the damaged records of " + m_gapSource->getSamplesLostLog() + " lose";
    char part[96];
    const std::vector<NotMeasuredTime::Span>& spans = m_lostSpans.spans();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        std::snprintf(part, sizeof(part), "%s %.2f to %.2f ms", i == 0 ? "" : (i + 1 == spans.size() ? " and" : ","),
                      static_cast<double>(spans[i].begin > start ? spans[i].begin - start : 0) / ticksPerMs,
                      static_cast<double>(spans[i].end > start ? spans[i].end - start : 0) / ticksPerMs);
        text += part;
    }
    text += " of the collection: the intervals across that time are not measured (Unknown).";
    setPostMetricTextInfo(text);
}

void Metric::saySleepsNotKnown_i() {
    // Without the log of the machine's sleeps, a sample whose interval held one reads as any
    // other: the table cannot tell the sleep's time from the states it measured.
    if (m_measuresSleeps || m_gapSource == nullptr || m_gapSource->getSleepsNotKnown().empty()) {
        return;
    }
    setPostMetricTextInfo("Sleeps not known: " + m_gapSource->getSleepsNotKnown() +
                          ", and the machine's sleeps are recorded there only: the time of a sleep during the run, "
                          "if any, is counted in this table as measured, not as Unknown.");
}

void Metric::sayResidencyReadingsNotMeasured_i() {
    const double ticksPerMs = static_cast<double>(m_metadata->pvaClockFreqMHz) * 1000.0;
    if (ticksPerMs <= 0.0) {
        return;
    }
    // Each entity's time before its first reading and after its last, in the delta line's
    // style; the rest of its Unknown (a sleep, samples left out) is the table's to show.
    std::string text = "Time not measured outside its readings (Unknown in the table):";
    char part[256];
    const char* entitySeparator = " ";
    for (const EntityHandle* entity : m_entityList) {
        const auto found = m_entityStates.find(entity->getId());
        if (found == m_entityStates.end()) {
            continue;
        }
        const EntityState& state = *found->second;
        if (state.beforeFirstReading == 0 && state.afterLastReading == 0) {
            continue;
        }
        const std::string& name = entity->getName().empty() ? m_name : entity->getName();
        text += entitySeparator;
        text += name;
        entitySeparator = "; ";
        const char* separator = " ";
        if (state.beforeFirstReading != 0) {
            std::snprintf(part, sizeof(part), "%sbefore its first reading %.2f ms", separator,
                          static_cast<double>(state.beforeFirstReading) / ticksPerMs);
            text += part;
            separator = ", ";
        }
        if (state.afterLastReading != 0) {
            std::snprintf(part, sizeof(part), "%safter its last reading %.2f ms", separator,
                          static_cast<double>(state.afterLastReading) / ticksPerMs);
            text += part;
        }
    }
    text += ".";
    setPostMetricTextInfo(text);
}

// States that add up to more than the time measured cannot all be true: their counters count
// faster than the clock the residencies are divided by, most often a configured clock slower
// than the one that drives them. The table is written as it adds up; the run says so once, at
// the default verbosity, beyond the little that reading the counters at slightly different
// times may add.
void Metric::sayResidenciesOverrun_i() {
    if (m_builtInAccumulator == nullptr) {
        return;
    }
    const EntityHandle* entity = nullptr;
    const double share =
        static_cast<const SampledResidencyAccumulator*>(m_builtInAccumulator)->largestStateSum(this, entity);
    // As a single residency may run 1 % past its interval (checkResidencyTicks_i), so may a sum.
    constexpr double kReadSkew = 1.01;
    if (share <= kReadSkew || entity == nullptr) {
        return;
    }
    const std::string entityName = entity->getQualifiedName();
    const std::string of = entityName.empty() ? std::string() : " (" + entityName + ")";
    if (!m_statesOverlap.empty()) {
        PW_ERROR(
            "NOTE: %s: The residency table of feature %s sums to %.0f %% of its measured time%s: its states "
            "overlap (%s). The table is written as it sums.\n",
            m_name.c_str(), m_featureSwitchTag.c_str(), share * 100.0, of.c_str(), m_statesOverlap.c_str());
        return;
    }
    const std::string clock = m_residencyClock.empty() ? std::string("the clock they are divided by")
                                                       : "the configured clock (" + m_residencyClock + ")";
    PW_ERROR(
        "ERROR: %s: The residency table of feature %s sums to %.0f %% of its measured time%s: its "
        "counters count faster than %s. The table is written as it sums.\n",
        m_name.c_str(), m_featureSwitchTag.c_str(), share * 100.0, of.c_str(), clock.c_str());
}

// Every sample the container took fell in time not measured (it took each only as a baseline
// and delivered no data point), or it took none in a run that measured no time. A total, a
// rate, a count or a value over no time would show as 0 or blank: it delivers no summary
// table, and tells the writer stream so, for the line that says why its feature gave no
// report, or which of its tables it left out when it reported otherwise. Its static tables
// still go. (A residency container shows such time as its Unknown state and reports as ever.)
// What it tells the writer stream is all a container left unfinalized says (settleLeftOpen).
void Metric::sayNotMeasured_i() {
    PW_INFO("INFO: %s: every sample fell in time not measured; no summary table\n", m_name.c_str());
    m_writerStream->noteNotMeasuredTag(m_featureSwitchTag, m_contributors);
    const bool slept = m_gapSource != nullptr &&
                       m_gapSource->getTicksAsleep(std::max(m_window.from(), m_metadata->startTSC),
                                                   std::min(m_window.to(), m_metadata->stopTSC)) != 0;
    if (!m_tookTimeNotMeasured && !slept && (m_window.startsLater() || m_window.stopsEarlier())) {
        // No sleep and no sample left out: the slice merely lies between two of its readings.
        m_writerStream->noteNoReadingInWindowTag(m_featureSwitchTag);
    }
    if (std::any_of(m_accumulators.begin(), m_accumulators.end(),
                    [](const Accumulator* accumulator) { return accumulator != nullptr && accumulator->givesTables(); })) {
        m_writerStream->noteTablesLeftOut(m_featureSwitchTag, m_name);
    }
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

// A shared container reports for every plug-in that gave it data.
void Metric::noteContributorsDelivered_i() {
    for (std::size_t sid = 0; sid < m_contributors.size(); ++sid) {
        if (m_contributors.test(sid)) {
            m_writerStream->noteDeliveredTag(m_featureSwitchTag, static_cast<int>(sid));
        }
    }
}

}  // namespace pwr
