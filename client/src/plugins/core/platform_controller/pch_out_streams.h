// The output streams of a PCH component: each turns the component's readings into the rows of
// one table. A DiffOutStream turns two successive readings of an activity counter into the time
// spent in each of two states over the interval between them, measured against the elapsed time
// or against the increase of reference components it observes. It takes counts, as the counter
// counts them (a field of `maximum` at most): a wrap, a reset or an interval longer than the
// counter can measure is told from them, each counter by its own range and clock, and only the
// increase is scaled.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/core/platform_controller/pch_observer.h"
#include "runtime/counter_outrun.h"
#include "runtime/counter_width.h"

class DiffOutTable;
class ModphyOutTable;
class OutTable;

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
}  // namespace pwr

// How a counter's share of its reference splits an interval between two states.
class ResidencyBehavior {
  public:
    virtual ~ResidencyBehavior() = default;
    // (time in the first state, time in the second state)
    virtual std::pair<uint64_t, uint64_t> computeResidency(uint64_t value, uint64_t reference,
                                                           uint64_t duration) const = 0;
};

// The counter measures the first state (active time); the second is the rest.
class ResidencyUseRefAsDivisor : public ResidencyBehavior {
  public:
    std::pair<uint64_t, uint64_t> computeResidency(uint64_t value, uint64_t reference,
                                                   uint64_t duration) const override;
};

// The counter measures the second state (time in SLP-S0); the first is the rest.
class ResidencyUseRefAsComplement : public ResidencyUseRefAsDivisor {
  public:
    std::pair<uint64_t, uint64_t> computeResidency(uint64_t value, uint64_t reference,
                                                   uint64_t duration) const override;
};

class OutStream {
  public:
    OutStream(OutTable* table, const pwr::EntityHandle* parent) : m_table(table), m_parentEntity(parent) {}
    virtual ~OutStream();
    OutStream(const OutStream&) = delete;
    OutStream& operator=(const OutStream&) = delete;

    // Whether the stream takes its component's count (the field as its counter counts, before
    // the scale) rather than the decoded value: a counter's wraps, resets and outruns are told
    // from its counts.
    virtual bool takesCounts() const { return false; }
    virtual bool flushDataElement(uint64_t timestamp, uint64_t value) = 0;
    // The first sample after a sleep.
    virtual bool flushResetDataElement(uint64_t timestamp, uint64_t value) = 0;
    // The component's word of the sample at `timestamp` read all ones (it was not read):
    // nothing is flushed; the stream's time up to it is not measured, and a stream that keeps
    // what was read notes it.
    virtual void skipUnread(uint64_t timestamp) {}

    const pwr::EntityHandle* entity() const { return m_entity; }

  protected:
    OutTable* m_table;
    const pwr::EntityHandle* m_parentEntity;
    const pwr::EntityHandle* m_entity = nullptr;
    std::vector<pwr::DataElement*> m_elements;
};

class DiffOutStream : public OutStream, public Observer {
  public:
    // An empty name makes the entity "PCH"; an aggregated count of 2 or more prefixes the
    // name with the count ("8:USB2-AFE").
    DiffOutStream(DiffOutTable* table, const pwr::EntityHandle* parent, const std::string& name,
                  const std::string& description, const std::vector<std::string>& stateNames,
                  uint32_t aggregatedCount, uint64_t maximum, double scale, float clockMhz);

    void setResidencyBehavior(ResidencyBehavior* behavior) { m_behavior.reset(behavior); }
    // A component the stream observes (update): its counter's range (the field's mask) and what
    // a count of it stands for. A component met only through update counts as the stream's own
    // counter does.
    void addReference(const std::string& componentName, uint64_t maximum, double scale);
    bool takesCounts() const override { return true; }
    // `value`: the counter's count.
    bool flushDataElement(uint64_t timestamp, uint64_t value) override;
    // As any sample: the container takes the one whose interval holds a sleep as a new
    // baseline, and shows that time as Unknown.
    bool flushResetDataElement(uint64_t timestamp, uint64_t value) override;
    void update(const std::string& componentName, uint64_t value) override;
    // Until the reference is read again this stream reports nothing: the time up to the sample
    // that was not read is not measured, and the next one that reads every reference is only
    // the stream's new baseline.
    void unread(const std::string& componentName) override;
    void skipUnread(uint64_t timestamp) override;
    // The increase from the previous count to the count, a wrap taken as such (modulo the
    // range), in the units of the scale.
    uint64_t counterDelta(uint64_t value, uint64_t previous) const;
    // The feature the stream reports for, named in the line that says an interval longer than
    // its counter can measure.
    void setFeature(const std::string& feature) { m_outrun.setFeature(feature); }
    // The counter's resets are said through `resets` under `key`, which the other streams of
    // the same counter share: once per counter, however many tables it feeds. The key is the
    // address of the component's name, the text its observers are updated with, so that a
    // reference's reset is said under the same key by every stream that observes it.
    void shareResets(pwr::CounterOutrun* resets, uint64_t key) {
        m_resets = resets;
        m_resetKey = key;
    }

  private:
    uint64_t reference(uint64_t elapsedTicks);
    // Whether the counter, or a reference, stepped back from its previous reading further than
    // it can count in `elapsed` ticks (CounterWidth::stepsBackReset); says each one that did,
    // by its own name and readings.
    bool isReset(uint64_t value, uint64_t elapsed);
    // Whether the counter and every reference can tell their advance over `elapsed` ticks; says
    // each that cannot, once.
    bool measures(uint64_t elapsed);
    void sayReset(uint64_t key, const std::string& counter, uint64_t before, uint64_t now, uint64_t elapsed);
    // The interval up to `timestamp` is not measured: the reading is the new baseline, of the
    // container too.
    void rebaseAt(uint64_t timestamp, uint64_t value);

    std::vector<const pwr::DataDescriptor*> m_states;
    float m_clockMhz;
    uint64_t m_previousTsc = 0;
    uint64_t m_previousValue = 0;
    uint64_t m_maximum;
    double m_scale;
    uint32_t m_aggregatedCount;
    bool m_first = true;  // no residency given yet (the first gives its interval)
    // A sample was left out since the last one: the next reading is only the new baseline.
    bool m_rebase = false;
    std::unique_ptr<ResidencyBehavior> m_behavior;
    // The counter's range (the mask) and its clock: a count is `scale` microseconds of active
    // time, of every device it aggregates. An interval in which it could pass its whole range
    // is not measured, whether it is measured against the elapsed time or against reference
    // counters.
    std::string m_counterName;
    pwr::CounterWidth m_width;
    double m_ticksPerMs = 0.0;
    pwr::CounterOutrun m_outrun;
    pwr::CounterOutrun* m_resets = nullptr;  // null: said through m_outrun
    uint64_t m_resetKey = 0;
    // A sample was left out at `timestamp`: the time up to it is not measured (once a residency
    // was given; before, the first residency gives its interval).
    void leaveOut(uint64_t timestamp);

    // The latest value of each observed component and its value at this stream's last
    // reported sample, in name order.
    // The name's address finds an entry without comparing texts (components keep their name).
    struct Reference {
        std::string name;
        const std::string* key;
        uint64_t current;
        uint64_t previous;
        uint64_t maximum;  // the counter's range
        double scale;      // what a count stands for
        pwr::CounterWidth width;
        bool unread = false;  // the latest sample's word was not read
        bool seen = true;     // a value was read (false: only unread so far)
    };
    // The entry of the component, inserted (with its value as both readings, of the range and
    // scale it was added with, else of the stream's own counter's) when new.
    Reference& referenceFor(const std::string& componentName, uint64_t value);
    // The ranges and scales of the components added as references, in the order added.
    struct ReferenceRange {
        std::string name;
        uint64_t maximum;
        double scale;
    };
    std::vector<ReferenceRange> m_referenceRanges;
    // The width of a counter of one device of `maximum` and `scale`, at this stream's clock.
    pwr::CounterWidth deviceWidth(uint64_t maximum, double scale) const;
    std::vector<Reference> m_references;
};

// A count, reported as it is read.
class InstOutStream : public OutStream {
  public:
    InstOutStream(OutTable* table, const pwr::EntityHandle* parent, const std::string& name);

    bool flushDataElement(uint64_t timestamp, uint64_t value) override;
    bool flushResetDataElement(uint64_t timestamp, uint64_t value) override;
    void skipUnread(uint64_t timestamp) override;

  private:
    bool m_given = false;  // a count was given to the table
};

// One lane's function or rate code, kept for the lane table.
class ModPhyOutStream : public OutStream {
  public:
    // The lane index follows "-FUNC-LANE" (a function stream) or "-RATE-LANE" (a rate stream).
    ModPhyOutStream(ModphyOutTable* table, const std::string& name);

    bool flushDataElement(uint64_t timestamp, uint64_t value) override;
    bool flushResetDataElement(uint64_t timestamp, uint64_t value) override;
    void skipUnread(uint64_t timestamp) override;

    uint32_t laneIndex() const { return m_laneIndex; }
    bool isFunction() const { return m_isFunction; }
    bool isRate() const { return m_isRate; }

  private:
    ModphyOutTable* m_modphyTable;
    uint32_t m_laneIndex = 0;
    bool m_isFunction = false;
    bool m_isRate = false;
};
