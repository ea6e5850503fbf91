// The metric container: how a metric plug-in reports one metric during post-processing.
// The plug-in feeds it data elements stamped with time-stamp clock ticks; the container
// checks each one, works out the duration it covers, gathers the elements of one
// sampling point (sampled types) and hands every completed data point first to the
// writers, through the writer stream, and then to its accumulators. When finalised it
// delivers the last point, announces itself to the writers in a metric-container-info
// message and lets its accumulators deliver their summary tables.
//
// The metric type, fixed at construction, decides whether elements are gathered per
// sampling point or delivered one by one, and which built-in accumulator the container
// creates; the output configuration decides which summary tables that accumulator
// builds and in which order.
//
// setData runs once per sample per element: it keeps per-entity and per-pair state in
// hash maps keyed by unique id, numbers the pairs densely for its accumulators, recycles
// its copies of the elements, tests the log verbosity once per data point, and builds no
// text unless a message is logged.
#pragma once
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <map>
#include <deque>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/data_element.h"
#include "metrics/metric_window.h"
#include "metrics/not_measured_time.h"
#include "metrics/position_cache.h"
#include "runtime/counter_width.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/writer_message.h"

class PluginEnvironment;
class WriterStream;

namespace pwr {

class Accumulator;
class FieldDescription;
class Quantity;
class TableMessage;
class WriterInterfaceConfigFileParser;
struct SystemMetadata;

// The table class writers give a metric's data; 0 to 17.
using RealTableClass = uint8_t;

class Metric {
  public:
    enum MetricType : uint8_t {
        SampledDelta = 0,
        SampledResidency = 1,
        SampledValue = 2,
        TracedValueTransition = 3,
        TracedEvent = 4,
    };

    struct EntityDescCombo {
        const EntityHandle* entity;
        const DataDescriptor* descriptor;
    };

    // The data point being delivered: its timestamp and its elements (the container's copies
    // for sampled types, the element handed over for traced ones), valid only during the
    // delivery.
    struct DataPoint {
        uint64_t timestamp = 0;
        std::vector<DataElement*> elements;
    };

    // The duration that marks a reset.
    static constexpr uint64_t kResetDuration = ~uint64_t{0};

    // For type 0 to 4 sets the container up: its id, the writer stream, the summary list
    // from the output configuration and the built-in accumulator. A type above 4, a
    // plug-in environment without writer stream and a SampledResidency metric whose
    // quantity is not time are refused with an ERROR; such a container has no built-in
    // accumulator and refuses accumulators and data.
    Metric(const std::string& name, MetricType type, const std::string& metricContainerTag,
           const std::string& featureSwitchTag, const SystemMetadata& metadata, const Quantity* quantity);
    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;
    virtual ~Metric();

    // Takes one element: 0 accepted, 1 refused (with a warning). The duration is in
    // ticks; 0 means none given, kResetDuration marks a reset. Sets the caller's element's
    // duration and analyser descriptor and keeps a copy of it.
    virtual int setData(uint64_t timestamp, DataElement& element, uint64_t duration);
    // Takes the elements of one sampling point in order, each as setData(timestamp, element,
    // duration) would, without a call per element: plug-ins that sample many entities at once
    // hand their elements over together. Stops at the first element refused: 0 when every
    // element was taken, else 1.
    int setDataPoint(uint64_t timestamp, std::span<DataElement* const> elements, uint64_t duration = 0);
    // The entity's sample of that timestamp was left out (a word that could not be read, or
    // read all ones): its time since its last sample was not measured. The time shows as
    // "Unknown" in the tables that keep time, and the entity's next element is only a new
    // baseline, whatever delta it carries. An entity that never had data stays out of the
    // tables. 0, or 1 for a null entity or a container that could not be set up.
    int setNotMeasured(uint64_t timestamp, const EntityHandle* entity);
    // The element's sample of that timestamp was left out, while the other values of its entity
    // were read: only its pair's time since its last element was not measured, and only its
    // pair's next element is a new baseline. For a residency, whose states share their
    // entity's intervals, the entity's (as above). 0, or 1 for an element without entity or a
    // container that could not be set up; a pair that never had data is left as it is.
    int setNotMeasured(uint64_t timestamp, const DataElement& element);
    // The element's entity was read at that timestamp but gives the element no value there:
    // its reading before was left out, so a delta has nothing to count from. The timestamp is
    // the new baseline of the element's pair (of its entity for a residency, whose states share
    // their intervals): the next element covers only the time since, and the time from the
    // last element up to here was not measured. A plug-in that skips such a reading says so,
    // and the sample left out costs only its own interval and the one after it. The pair (the
    // entity) is given no element of that timestamp. Sets the element's pair number, as setData
    // does. 0, or 1 for an element without entity or a container that could not be set up. A
    // pair of deltas that never had data was not measured from the run's start: its row stays,
    // with that time; a pair of another type that never had data is left as it is.
    int setBaseline(uint64_t timestamp, DataElement& element);
    // As setBaseline, for a residency entity that may never have had data (a counter that
    // could not measure any interval yet): its time from the collection's start up to the
    // timestamp was not measured, and the timestamp is its first point. 0, or 1 for an element
    // without entity or a container that could not be set up.
    int setBaselineFromStart(uint64_t timestamp, DataElement& element);
    // The metric reports the machine's sleeps themselves (its system states): the time asleep
    // is measured there, not Unknown. Samples left out still are.
    void setMeasuresSleeps() {
        m_measuresSleeps = true;
        refreshGaps_i();
    }
    // Delivers the rest and the summary tables; 1 when the metric never received data or
    // an accumulator failed. A sampled metric whose samples all fell in time not measured
    // delivers no summary table and says so to the writer stream (0); a residency metric shows
    // that time as Unknown. A metric without data in a run that measured no time (a slice
    // wholly inside a sleep) says so too, rather than report that nothing happened.
    virtual int finalize();
    virtual bool isEmpty() const { return m_empty; }
    // Whether the time of the run being processed (a collection, a slice) lies wholly in
    // sleeps: nothing was measured, so no count or total of it can be told, not even 0. Never
    // for a metric that reports the sleeps themselves.
    bool runMeasuredNoTime() const;
    // Whether a data point of the run's window reached its tables (after finalize, all of them):
    // a slice between its readings or events holds none.
    bool heldReadingInWindow() const { return m_readInWindow; }
    // What a plug-in calls at its end: finalize() unless the container never received data in a
    // run that measured time (then 0, nothing delivered). In a run wholly inside a sleep an empty
    // container still finalizes, so that its feature says it measured no time.
    int finalizeUnlessEmpty() { return isEmpty() && !runMeasuredNoTime() ? 0 : finalize(); }
    // What the metric manager calls once the plug-in reporting to the stream as `plugin` has
    // finalized its reports (-1: once every plug-in has, for the containers of any): each empty
    // container of that plug-in (created while it was reporting) that it did not finalize, in
    // a run that measured no time, tells the writer stream what finalizeUnlessEmpty would (it
    // measured no time, and leaves out its tables), so that its feature says so whichever way
    // its plug-in ends; it delivers nothing. How many did. Each other container of that plug-in
    // left unfinalized delivers the data point it was still gathering, as finalize would.
    static int settleLeftOpen(const WriterStream* stream, int plugin);
    // Announces a static table to the writers with this container's id; always 0.
    virtual int addStaticTableRowInfo(TableMessage* message);
    // The feature's table is the plug-in's own (static rows), built from the container's data
    // whose own summary is not shown: the lost end of a log cut short is told in a line under
    // it, as under tables of traced events.
    void setSummaryBuiltByPlugin() { m_summaryBuiltByPlugin = true; }

    // Set-up, before feeding data.
    int setValueGroupInfo(const FieldDescription& description);
    int setEntityGroupInfo(const FieldDescription& description);
    int setDescriptorGroupInfo(const FieldDescription& description);
    int setLegacyMetricType(RealTableClass type);
    int setFiniteSetValues(const std::vector<const DataDescriptor*>& values);
    template <class T>
    int setFiniteSetValues(const std::vector<T>& values) {
        if (values.empty()) {
            return 0;
        }
        if (!checkFiniteSetValues_i(Data(values.front()).getType())) {
            return 1;
        }
        for (const T& value : values) {
            m_finiteSetValues.emplace_back(value);
        }
        return 0;
    }
    int setEntityDescriptorCombinations(const std::vector<EntityDescCombo>& combinations);
    // Replaces the combinations and the descriptors they list (a state the plug-in found it
    // cannot measure, before the first data): 0, or 1 once the metric took data or its
    // accumulators were set up.
    int replaceEntityDescriptorCombinations(const std::vector<EntityDescCombo>& combinations);
    // Takes out of the combinations every entity that was given no data (its source was never
    // read), so that the summaries leave it out instead of showing it at 0. finalize does it
    // for every sampled metric; a plug-in may do it earlier.
    void leaveOutEntitiesWithoutData();
    int setPreMetricTextInfo(const std::string& text);
    int setPostMetricTextInfo(const std::string& text);
    int setTimelineTableToDisplay(TimelineTableType type);
    void setSuppressEntityInfoInSummary(bool suppress) { m_suppressEntityInfoInSummary = suppress; }
    void setTraceSampleEntityAttr(bool attribute) { m_traceSampleEntityAttr = attribute; }
    // The entity counts several devices together: one state's residency may then reach that
    // many times the interval (a residency table shows up to devices x 100 % for it).
    void setAggregatedEntity(const EntityHandle* entity, uint32_t devices) { m_aggregatedEntities[entity] = devices; }
    // The devices the entity counts together: 1 unless it is aggregated.
    uint32_t getAggregatedDevices(const EntityHandle* entity) const {
        const auto found = m_aggregatedEntities.find(entity);
        return found != m_aggregatedEntities.end() && found->second > 1 ? found->second : 1;
    }
    // What converts the residency counters into time-stamp clock ticks, as the configuration
    // names it (a configured clock): named in the error said when a residency table adds up to
    // more than its measured time.
    void setResidencyClock(const std::string& clock) { m_residencyClock = clock; }
    // The states of a residency table whose counters may count the same time twice (states
    // that overlap, as the hardware counts them): a table that adds up to more than its
    // measured time is then said to do so for that cause, which the text names, and as a note.
    void setStatesOverlap(const std::string& why) { m_statesOverlap = why; }
    // Appends an accumulator that the caller keeps owning; 1 with a warning for null, once
    // the metric holds data, or when the container could not be set up.
    int addAccumulator(Accumulator* accumulator);

    std::string getName() const { return m_name; }
    uint32_t getId() const { return m_id; }
    MetricType getMetricType() const { return m_type; }
    RealTableClass getLegacyMetricType() const { return m_legacyMetricType; }
    const Quantity* getQuantity() const { return m_quantity; }
    const std::string& getMetricContainerTag() const { return m_metricContainerTag; }
    const std::string& getFeatureSwitchTag() const { return m_featureSwitchTag; }
    const Field* getValueGroupInfo() const { return m_valueGroup; }
    const Field* getEntityGroupInfo() const { return m_entityGroup; }
    const Field* getDescriptorGroupInfo() const { return m_descriptorGroup; }
    const std::vector<Data>& getFiniteSetValues() const { return m_finiteSetValues; }
    const std::vector<EntityDescCombo>& getEntityDescriptorCombinations() const { return m_combinations; }
    const std::vector<const EntityHandle*>& getEntityList() const { return m_entityList; }
    const std::list<const DataDescriptor*>& getDescriptorList() const { return m_descriptorList; }
    const TextNotes* getTextInfo() const { return m_textNotes.get(); }
    const DataPoint& getData() const { return m_dataPoint; }
    bool getTraceSampleEntityAttr() const { return m_traceSampleEntityAttr; }
    bool getSuppressEntityInfoInSummary() const { return m_suppressEntityInfoInSummary; }

  private:
    // What the container keeps per entity: whether it is in the entity list, its last
    // sampling point, and the residency check of the data point being delivered.
    struct EntityState {
        const EntityHandle* entity = nullptr;
        bool listed = false;
        bool sampled = false;  // the last sampling point has been set
        uint64_t lastSamplingPoint = 0;
        uint64_t firstPoint = 0;  // the timestamp of the entity's first element
        uint64_t checkedDelivery = 0;  // the delivery whose check the three below belong to
        uint64_t referenceDuration = 0;
        uint64_t tickSum = 0;
        uint64_t intervalFrom = 0;  // the entity's last sampling point before that delivery's
        // A residency sampling point whose elements of this entity are all dropped, interval
        // included; 0 when none.
        uint64_t droppedPoint = 0;
        // The latest sample of the entity left out (setNotMeasured); 0 when none.
        uint64_t leftOut = 0;
        // A residency sampling point refused (a state longer than its interval): its interval,
        // from refusedFrom, was not measured, and the plug-in may still count its next values
        // from before it, so the entity's next point is only a new baseline, told with it. 0
        // when none is pending.
        uint64_t refusedPoint = 0;
        uint64_t refusedFrom = 0;
        // The point taken as that new baseline (every element of it is one); 0 before it.
        uint64_t rebasePoint = 0;
        // The message that first gave the entity data (see MessageReadings; 0: none known).
        uint32_t message = 0;
        // Of a residency: its time not measured before its message's first reading, a baseline,
        // and after its last reading, where the message was not read at the end.
        uint64_t beforeFirstReading = 0;
        uint64_t afterLastReading = 0;
        // Of a residency: what rounding its states' shares at a slice's edges left over, carried
        // from one state to the next, so that the shares of one interval add up to its part in
        // the window (MetricWindow::prorate).
        double shareCarry = 0;
    };
    // What the container keeps per (entity, descriptor) pair.
    struct PairState {
        uint64_t lastTimestamp = 0;  // of the last accepted element; 0 while the pair is new
        EntityState* entity = nullptr;
        uint32_t number = 0;  // from 0 up, in the order the pairs were met
        // The handles the pair was first met with, and the pair that followed it last time.
        const EntityHandle* entityHandle = nullptr;
        const DataDescriptor* descriptorHandle = nullptr;
        PairState* next = nullptr;
        // The message that first gave the pair data (see MessageReadings; 0: none known).
        uint32_t message = 0;
        // What rounding its count's share at a slice's start left over, for its share at the
        // stop (MetricWindow::prorate).
        double shareCarry = 0;
    };
    struct PairKey {
        uint64_t entityId;
        uint64_t descriptorId;
        bool operator==(const PairKey& other) const {
            return entityId == other.entityId && descriptorId == other.descriptorId;
        }
    };
    struct PairKeyHash {
        std::size_t operator()(const PairKey& key) const {
            return std::hash<uint64_t>()(key.entityId * 0x9E3779B97F4A7C15ull ^ key.descriptorId);
        }
    };

    void init_i();
    // Takes the container out of those not finalized yet.
    void closeOpen_i();
    void buildAccumulator_i();
    bool isTraced_i() const { return m_traced; }
    // The entity's state, created (and the entity listed) when it is new.
    EntityState& listEntity_i(const EntityHandle* entity);
    // The pair's state, created (and its entity listed) when it is new. Plug-ins hand the
    // pairs over in the same sequence again and again: the pair that followed the previous
    // one last time is tried first, then the position cache, inline; the pair is looked up
    // (and remembered) out of line otherwise.
    PairState& pairState_i(std::size_t position, const EntityHandle* entity,
                           const DataDescriptor* descriptor) {
        PairState* pair = m_previousPair != nullptr ? m_previousPair->next : nullptr;
        if (pair == nullptr || pair->entityHandle != entity || pair->descriptorHandle != descriptor) {
            pair = m_pairCache.find(position, entity, descriptor);
            if (pair == nullptr) {
                pair = &lookUpPairState_i(position, entity, descriptor);
            }
            if (m_previousPair != nullptr) {
                m_previousPair->next = pair;
            }
        }
        m_previousPair = pair;
        return *pair;
    }
    PairState& lookUpPairState_i(std::size_t position, const EntityHandle* entity,
                                 const DataDescriptor* descriptor);
    // setData's common case of a sampled type (no reset duration): true when it took the
    // element; false when the whole path is to take it (the element is unchanged then, and a
    // completed previous point may have been delivered).
    [[gnu::always_inline]] inline bool setSampled_i(uint64_t timestamp, DataElement& element,
                                                    uint64_t duration);
    // setData's whole path, out of line: the common case takes no frame of its size.
    [[gnu::noinline]] int setDataWhole_i(uint64_t timestamp, DataElement& element, uint64_t duration);
    // setDataPoint's common case: takes the leading elements that need only the common steps
    // of a new sampling point, and returns how many it took.
    std::size_t takePoint_i(uint64_t timestamp, std::span<DataElement* const> elements, uint64_t duration);
    int refuse_i(const char* format, const DataElement& element, uint64_t a, uint64_t b) const;
    // The warning of an element refused before its pair is looked at; 1.
    [[gnu::cold]] int refuseElement_i(const DataElement& element, uint64_t timestamp) const;
    // setData's log lines.
    [[gnu::cold]] void logReceived_i(uint64_t timestamp, const DataElement& element, uint64_t duration,
                                     uint64_t previous) const;
    [[gnu::cold]] void logDuration_i(const DataElement& element) const;
    [[gnu::cold]] void logSampled_i(bool newPoint) const;
    // A residency duration longer than the time since the entity's last sampling point: a
    // warning, and that time.
    [[gnu::cold]] uint64_t coveredForLongDuration_i(const DataElement& element, uint64_t sinceEntity) const;
    bool checkFiniteSetValues_i(DataType type) const;
    // Time not measured: the machine's sleeps and the samples plug-ins left out. An interval
    // (from, to] within the clear time learnt last holds none; only the others take the
    // closer look (crossesGap_i), which learns the clear time around them.
    bool gapsCurrent_i() const;
    // The same for the sleeps alone.
    bool sleepsCurrent_i() const;
    // While the plug-in takes the first sample after one of the same message it left out
    // (see PluginEnvironment::getUnreadHole): the entity's time since its last sample was not
    // measured.
    [[gnu::cold]] void noteUnreadHole_i(EntityState& state, uint64_t timestamp);
    [[gnu::cold]] void refreshGaps_i();
    bool mayCrossGap_i(uint64_t from, uint64_t to) const { return from < m_clearFrom || to > m_clearTo; }
    // True when the traced element at the timestamp reaches past the last record of the log its
    // events come from (see PluginEnvironment::getTracedEventsEnd).
    bool pastTracedEventsEnd_i(uint64_t timestamp) const;
    // Learns the clear time around the timestamp: between the sleeps around it, after the
    // latest sample left out.
    [[gnu::cold]] void learnClearTime_i(uint64_t timestamp);
    // True when the element is only a baseline: its interval (from, timestamp] holds a sleep,
    // or its entity had a sample left out since `from`.
    [[gnu::cold]] bool crossesGap_i(const EntityState& state, const PairState& pair, uint64_t from,
                                    uint64_t timestamp) const;
    // A delta pair that had no element yet, told that a reading of it is only a baseline (its
    // reading before was left out): the pair, its time counted from the run's start, so that a
    // row whose every sample was left out stays in its table with its time not measured. Null
    // for the other types.
    [[gnu::cold]] PairState* pairNeverMeasured_i(const EntityHandle* entity, const DataDescriptor* descriptor);
    // The latest sample left out of the pair alone (setNotMeasured of an element); 0 when none.
    uint64_t pairLeftOut_i(const PairState& pair) const {
        return pair.number < m_pairLeftOut.size() ? m_pairLeftOut[pair.number] : 0;
    }
    // A residency the container refuses (longer than its interval): the entity's interval up to
    // the timestamp was not measured, and its next point is only a new baseline (both told
    // then, or at the end), so that a plug-in that kept its values from before the refused
    // point stalls nothing; 1.
    [[gnu::cold]] int refuseResidencyPoint_i(uint64_t timestamp, EntityState& state);
    // Whether the element belongs to the point after a refused one (refuseResidencyPoint_i).
    static bool rebasesAfterRefusal_i(const EntityState& state, uint64_t timestamp) {
        return state.refusedPoint != 0 && timestamp > state.refusedPoint &&
               (state.rebasePoint == 0 || state.rebasePoint == timestamp);
    }
    // Takes the element as the new baseline of its pair (and, for residencies, of its entity)
    // and tells the accumulators that the time since `from` was not measured; 0.
    [[gnu::cold]] int takeAsBaseline_i(uint64_t timestamp, DataElement& element, PairState& pair,
                                       EntityState& state, uint64_t from);
    // An element's first interval begins at `from`, after the run's start (a slice's, or for a
    // table of deltas a collection's whose first samples a sleep made baselines only): when the
    // time between them holds a sleep, all of it is told as not measured. Without a sleep the
    // time before the first interval stays out of the time base.
    // True when it told it.
    [[gnu::cold]] bool tellLeadingSleep_i(DataElement& element, const PairState& pair, const EntityState& state,
                                          uint64_t start, uint64_t from);
    // A first interval of a residency or a delta that begins at `from`, at its message's first
    // reading, a poll after the collection's begin readings: that reading was only a baseline,
    // and the time from `start` (the collection's begin) up to it was not measured, told as
    // such.
    [[gnu::cold]] void tellBeforeFirstReading_i(DataElement& element, const PairState& pair, EntityState& state,
                                                uint64_t start, uint64_t from);
    // Whether the message (a key of MessageReadings) is not read with the collection's end
    // readings (its triggers lack the end): nothing measured its entities after its last
    // reading.
    bool notReadAtEnd_i(uint32_t message) const;
    // Half a poll in ticks (of 100 ms where the run has no poll interval).
    uint64_t halfPollTicks_i() const;
    // Whether a first interval of the message (a key of MessageReadings) that begins at `from`
    // begins after the collection's begin readings (the message is not read at the begin, or its
    // first record came more than half a poll after its plug-in's begin readings, or, where its
    // triggers are not known, `from` lies more than half a poll after the begin): its first
    // reading was then only a baseline, taken at a poll.
    bool afterBeginReadings_i(uint32_t message, uint64_t from) const;
    // Whether the data point being delivered lies at the collection's begin readings: each of
    // its elements is its message's first reading, taken there.
    bool pointAtBeginReadings_i(uint64_t timestamp) const;
    // Tells the writer stream that its tables count readings of the run's window, when they do.
    void noteCountedReadings_i();
    // Notes, once, that the container measured time of the run (see m_measuredPoint).
    void noteMeasuredPoint_i(uint64_t timestamp, int reporting);
    // The same for a point delivered while `reporting` reports, unless noted for it already;
    // once it is, m_measuredFor names it, so that the points after it ask nothing more.
    [[gnu::cold]] void noteMeasuredFor_i(uint64_t timestamp, int reporting);
    // For a pair's first element given without a duration: the time since the first record of
    // the pair's message, where that record came after the collection's begin readings and
    // before the element (its first reading, a baseline); else 0 (the element reaches back to
    // the collection's begin).
    uint64_t sinceFirstReading_i(const PairState& pair, uint64_t timestamp) const;
    // The part of a traced element's interval that was not measured, taken out of its duration
    // and told to the accumulators.
    [[gnu::cold]] uint64_t tracedNotMeasured_i(uint64_t timestamp, DataElement& element, const PairState& pair,
                                               const EntityState& state, uint64_t covered);
    // Why time was not measured where no sleep is told: a sample left out (or refused), the lost
    // end of a log cut short (whatever else the time held), the time before a message's first
    // reading (a baseline) or after its last where it was not read at the end.
    enum class Cause : uint8_t { kLeftOut, kLogLost, kBeforeFirstReading, kAfterLastReading };
    // `asleep`: the interval not measured held a sleep (else `cause` tells why); `slept`: the
    // ticks of the sleeps in the time told.
    void tellNotMeasured_i(const EntityHandle* entity, const DataElement* element, uint64_t baseline,
                           uint64_t ticks, bool asleep, uint64_t slept, Cause cause = Cause::kLeftOut);
    // A table of deltas has no state to show time not measured in: its totals cover the measured
    // time only, and a line after the table gives each entity's time not measured.
    [[gnu::cold]] void sayDeltaTimeNotMeasured_i();
    // A residency shows its time not measured as Unknown; the part of it before its message's
    // first reading or after its last is said in a line after the table, each entity's with its
    // cause.
    [[gnu::cold]] void sayResidencyReadingsNotMeasured_i();
    // At the end: the time of each entity after its last residency sample that lies in a sleep
    // or ends at a sample left out, and in a slice that the samples after its stop reach, the
    // time up to the stop of an entity none of them closed.
    void settleTrailingGaps_i();
    // A table of traced events, or one its plug-in built itself (static rows), of a plug-in whose
    // log was cut short says in a line that its figures end where the log does.
    void sayLostEndOfLog_i();
    // Whether an element stamped after a slice's stop closes its pair's interval that
    // straddles the stop (the pair's first after it: the pair measured in the slice, or a new
    // pair whose interval reaches back before the stop: a given duration that does, or none,
    // which reaches back to the collection's begin).
    [[gnu::cold]] bool closesIntervalAtStop_i(const EntityHandle* entity, const DataDescriptor* descriptor,
                                              uint64_t timestamp, uint64_t duration);
    // Appends the container's copy of the element, numbered as its pair, to the data point.
    // While a point is gathered its elements are the first copies, in order; beside each
    // copy stands the slot of its entity's state.
    [[gnu::always_inline]] void buffer_i(const DataElement& element, EntityState& state,
                                         uint32_t pairNumber) {
        const std::size_t used = m_dataPoint.elements.size();
        if (used == m_bufferedStates.size()) {
            growPool_i(element);
        } else {
            m_elementPool[used].copyFrom_i(element);
        }
        DataElement& copy = m_elementPool[used];
        copy.setPairNumber_i(pairNumber);
        m_dataPoint.elements.push_back(&copy);
        m_bufferedStates[used] = &state;
    }
    // Adds a copy of the element to the pool, and a state slot beside it.
    [[gnu::noinline]] void growPool_i(const DataElement& element);
    // Delivers the data point to the writers and the accumulators, then empties it;
    // `verbose` when debug lines are written.
    void pushToStream_i(bool verbose);
    // Notes the plug-in the writer stream names as reporting among those that gave data; a
    // comparison unless it changed.
    inline void noteContributor_i();
    [[gnu::cold]] void noteContributorChange_i(int reportingPlugin);
    // Adds the plug-in (0 to 255) to the contributors.
    void addContributor_i(int plugin);
    void noteContributorsDelivered_i();
    void pushContainerHeader_i();
    // A residency table whose states add up to more than the time measured says so once.
    void sayResidenciesOverrun_i();
    // A table built from samples of a result that lacks the log of the machine's sleeps says
    // once that it cannot tell them (see PluginEnvironment::getSleepsNotKnown).
    void saySleepsNotKnown_i();
    // A residency table that took time of its plug-in's damaged records says so once, with the
    // spans (a delta table tells it in its line of time not measured).
    void sayRecordsLost_i();
    void sayResidenciesRefused_i();
    // finalize's end for a sampled container that took samples but measured no time; 0.
    int finalizeWithoutMeasuredTime_i();
    // Tells the writer stream that the container measured no time and leaves out its tables.
    void sayNotMeasured_i();
    // Tells the writer stream that a data point of the container's feature was delivered while
    // the plug-in was reporting (-1: none).
    [[gnu::cold]] void noteDelivery_i(int reportingPlugin);
    // Takes out of the data point the elements of every entity whose residency point is
    // dropped; the other entities' elements stay. Advances the last sampling point of
    // every entity in the point, dropped or not.
    [[gnu::always_inline]] inline void checkResidencies_i(bool verbose);
    // The entity's states disagree on its interval: a warning, and its point is dropped, its
    // interval not measured.
    [[gnu::cold]] void dropForDuration_i(EntityState& state, const DataElement& element);
    // Takes the dropped entities' elements out of the data point; with `verbose`, sums the
    // kept residencies per entity for the debug line.
    void takeOutDropped_i(bool verbose);
    // Compares a residency with the interval it was measured in: 0 when it fits, 1 when it
    // exceeds it by at most 1 % (the caller counts it as the whole interval), 2 when the
    // entity's point is to be dropped.
    int checkResidencyTicks_i(uint64_t timestamp, const DataElement& element, uint64_t ticks,
                              uint64_t covered);
    void releaseDataPoint_i();
    // Initialises the accumulators until one pass succeeds for all; false while it fails.
    bool initializeAccumulators_i() {
        return !m_accumulatorsNotInitialised || initializeAccumulatorsOnce_i();
    }
    bool initializeAccumulatorsOnce_i();
    // The descriptor named after the metric, which names elements without a descriptor
    // for the outside analyser; `verbose` when debug lines are written.
    const DataDescriptor* zelvoDescriptor_i(bool verbose);
    const DataDescriptor* analyserDescriptor_i(const DataDescriptor* descriptor, bool verbose) {
        if (descriptor != nullptr) {
            return descriptor;
        }
        return m_zelvoDescriptor != nullptr && !verbose ? m_zelvoDescriptor : zelvoDescriptor_i(verbose);
    }

    std::string m_name;
    const Quantity* m_quantity;
    std::vector<Data> m_finiteSetValues;
    const Field* m_valueGroup = nullptr;
    const Field* m_entityGroup = nullptr;
    const Field* m_descriptorGroup = nullptr;
    // The pairs' states lie side by side in the order first met, at their numbers; the map
    // finds a pair's number from its ids.
    std::deque<PairState> m_pairStates;
    std::unordered_map<PairKey, uint32_t, PairKeyHash> m_pairs;
    uint64_t m_currentSamplingPoint = 0;
    uint64_t m_latestTimestamp = 0;
    std::deque<EntityState> m_entityStateStore;  // side by side, in the order first met
    std::unordered_map<uint64_t, EntityState*> m_entityStates;
    const SystemMetadata* m_metadata;
    // The time the container measures: the collection's, or a slice's window.
    MetricWindow m_window;
    uint32_t m_id = 0;
    RealTableClass m_legacyMetricType = 0;
    bool m_empty = true;
    // Rows of static tables were sent: the container reports without any data point.
    bool m_hasStaticRows = false;
    bool m_summaryBuiltByPlugin = false;
    // Finalized without measured time and without static rows: its header goes with the first
    // static row added after, so that rows its plug-in adds at its end are not left without it.
    bool m_headerAwaitsStaticRows = false;
    // The reporting plug-in last said with a delivered data point; -2 before the first.
    int m_lastReportingPlugin = -2;
    // A sample fell in time not measured (it was taken as a new baseline, or left out).
    bool m_tookTimeNotMeasured = false;
    // A data point measured time of the run: one not taken at the collection's begin readings,
    // which tell the values in force at the begin, not an interval of the run.
    bool m_measuredPoint = false;
    std::bitset<256> m_measuredBy;  // the reporting plug-ins noted with such a point
    // The reporting plug-in whose measured point is noted (see noteMeasuredFor_i); -3: none.
    int m_measuredFor = -3;
    // The plug-ins that gave the container data (said with its tables at finalisation), and
    // the last one noted.
    std::bitset<256> m_contributors;
    // A contributor was added since a point was last delivered (noteDelivery_i).
    bool m_contributorsUndelivered = false;
    int m_lastContributor = -2;
    // Why the container refuses accumulators and data (a type above 4, no writer stream, a
    // wrong quantity); null when it was set up.
    const char* m_setUpFailure = nullptr;
    std::vector<Accumulator*> m_accumulators;
    Accumulator* m_builtInAccumulator = nullptr;  // owned; the first of m_accumulators
    bool m_accumulatorsNotInitialised = true;
    std::vector<EntityDescCombo> m_combinations;
    MetricType m_type;
    bool m_traced;  // the type is traced: elements are delivered one by one
    DataPoint m_dataPoint;
    WriterStream* m_writerStream = nullptr;
    std::string m_metricContainerTag;
    std::unique_ptr<TextNotes> m_textNotes;
    WriterInterfaceConfigFileParser* m_outputConfigParser = nullptr;
    std::string m_featureSwitchTag;
    std::vector<const EntityHandle*> m_entityList;
    std::list<const DataDescriptor*> m_descriptorList;
    bool m_traceSampleEntityAttr = false;
    bool m_suppressEntityInfoInSummary = false;

    // Recycled element copies, held inline; the data point points at the first ones, and
    // beside each buffered element stands its entity's state (one slot per copy).
    std::vector<DataElement> m_elementPool;
    std::vector<EntityState*> m_bufferedStates;
    PositionCache<PairState> m_pairCache;
    PairState* m_previousPair = nullptr;  // the pair of the element handed over last
    // Whether debug lines are written, tested at the first element of each data point.
    bool m_verbose = false;
    uint64_t m_deliveries = 0;
    uint64_t m_clampedResidencies = 0;  // residencies a little longer than their interval
    // The residency points refused for a residency longer than its interval allows, the ticks
    // of their intervals, and the first one's state, residency, interval and timestamp.
    struct RefusedResidencies {
        uint64_t points = 0;
        uint64_t ticks = 0;
        std::string first;
        uint64_t firstTicks = 0;
        uint64_t firstInterval = 0;
        uint64_t firstAt = 0;
    };
    RefusedResidencies m_refusedResidencies;
    std::map<const EntityHandle*, uint32_t> m_aggregatedEntities;  // entity -> devices it counts
    // The sleeps, from the plug-in environment's state events of the version they were read at,
    // and, of a sampled container, the spans of its plug-in's damaged records (m_lostSpans): both
    // are time not measured, with every interval across them.
    NotMeasuredTime m_sleeps;
    NotMeasuredTime m_lostSpans;
    // The sleeps alone, where spans of damaged records were added to m_sleeps.
    NotMeasuredTime m_onlySleeps;
    // Time of the damaged records' spans was told as not measured (see tellNotMeasured_i).
    bool m_toldRecordsLost = false;
    const PluginEnvironment* m_gapSource = nullptr;
    // The environment's gap stamp (PluginEnvironment::getGapStamp), or a word that equals
    // m_gapVersion for ever without an environment.
    const uint64_t* m_gapStamp = &kNoGapSourceStamp;
    static constexpr uint64_t kNoGapSourceStamp = 0;
    bool m_measuresSleeps = false;
    uint64_t m_gapVersion = 0;
    // The clear time learnt last: an interval (from, to] with m_clearFrom <= from and
    // to <= m_clearTo holds no sleep and no sample left out. All time while there is neither.
    uint64_t m_clearFrom = 0;
    uint64_t m_clearTo = ~uint64_t{0};
    // The latest sample left out of any entity.
    uint64_t m_lastLeftOut = 0;
    // A residency point was refused (refuseResidencyPoint_i).
    bool m_anyRefused = false;
    // A slice's samples after its stop reached the container.
    bool m_closedAtStop = false;
    // A data point was handed to the accumulators: of values, one read in the run's window.
    bool m_readInWindow = false;
    const DataDescriptor* m_zelvoDescriptor = nullptr;
    std::string m_residencyClock;  // see setResidencyClock
    std::string m_statesOverlap;   // see setStatesOverlap
    // Of a sampled delta: each pair's ticks not measured, by pair number (grown only when time
    // was not measured), and of them the ticks of intervals that held a sleep (the rest are
    // those of samples left out).
    std::vector<uint64_t> m_pairTicksNotMeasured;
    std::vector<uint64_t> m_pairTicksAsleep;
    // Of those, the ticks the machine slept.
    std::vector<uint64_t> m_pairTicksSlept;
    // Of them, the ticks after the last record of the log its samples come from, where that log
    // ended before the run (see PluginEnvironment::getSamplesEnd), and that log's name.
    std::vector<uint64_t> m_pairTicksLogLost;
    // Of them, the ticks before the pair's message's first reading and after its last.
    std::vector<uint64_t> m_pairTicksBeforeFirst;
    std::vector<uint64_t> m_pairTicksAfterLast;
    // A residency's entity was told time before its first reading or after its last.
    bool m_anyOutsideReadings = false;
    std::string m_lostLog;
    // Whether that lost time is the lost end of a log cut short, records lost in its middle, or both.
    bool m_lostLogEnd = false;
    // Each pair's latest sample left out of it alone, by pair number (grown only when one was).
    std::vector<uint64_t> m_pairLeftOut;
    // The plug-in reporting to the writer stream when the container was made (-1: none), and
    // whether it is among the containers not finalized yet (see settleLeftOpen).
    int m_creatorPlugin = -1;
    bool m_open = false;
};

}  // namespace pwr
