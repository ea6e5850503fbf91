// The worker of "tcss-state": residency and entry counts of the Type-C subsystem's TCx states
// from its free-running 32-bit counters, the state without a counter of its own (inferred)
// taking the rest of each interval, and TCCold taking every interval that its status shows. A
// sample with a word the reports use reading all ones is left out (the containers show its
// interval as Unknown); the sample after it, and one whose interval holds a sleep, is only the
// counters' new baseline. A counter's all ones may be its top: it waits for the next reading,
// which continues it (a value) or not (no reading: only that counter's report loses the two
// intervals).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/plugin_requirement.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/counter_outrun.h"
#include "runtime/counter_through_top.h"
#include "runtime/counter_width.h"
#include "runtime/held_sample_feeds.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataDescriptor;
class InputMsg;
class Metadata;
struct SystemMetadata;
}  // namespace pwr

class TCSSTCxStateMetric {
  public:
    static constexpr int kMetricId = 1;

    explicit TCSSTCxStateMetric(int pluginId) : m_pluginId(pluginId) {}

    // Collection set-up (type_c_telem_setup.cpp): passes the "-METADATA" pairs on, and clears
    // the telemetry-enable bit of IOM_TELEM_CONFIG at base + offset, scheduling the old value's
    // write-back at FINI. A register that cannot be read counts as 0 (nothing is written); 1
    // when the write fails.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const pwr::OptionPairs& options, uint64_t registerBase);

    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const pv_driver_msg* message);
    int finalizeReports();

    double calcScale() const { return m_calcScale; }
    // Why a value the result holds is none the collection would have taken (the first such);
    // empty while every one is usable. The feature gives no table without it.
    const std::string& storedValueFault() const { return m_storedValueFault; }
    uint32_t calcMask() const { return m_calcMask; }
    const pwr::Metric* residencyMetric() const { return m_residency.get(); }
    const pwr::Metric* entryMetric() const { return m_entries.get(); }
    uint32_t telemEnableBit() const { return m_telemEnableBit; }
    uint64_t telemConfigOffset() const { return m_IomTelemConfigRegoffset; }
    uint32_t telemConfigInitialValue() const { return m_iomTelemConfigInitVal; }

    // The wrapped difference of a 32-bit counter under the mask.
    static uint32_t wrappedDelta(uint32_t current, uint32_t previous, uint32_t mask) {
        return current >= previous ? current - previous : current + (mask - previous) + 1u;
    }
    // Parts of a field name STATE-MIDDLE-KIND: the state and the kind.
    static std::string stateOf(const std::string& name);
    static std::string kindOf(const std::string& name);

  private:
    struct Field {
        bool residency = false;  // kind "RES"
        bool count = false;      // kind "COUNT"
        const pwr::DataDescriptor* state = nullptr;
    };

    int pushResidency(uint64_t tsc, uint64_t duration, pwr::DataElement& element);
    // What an interval gives the residencies: their values; nothing, while a residency counter
    // is held at its top; its time as not measured, when a residency counter was not read; or
    // only their new baseline, after a residency counter that was not read.
    enum class ResidencyPart : uint8_t { kPush, kHold, kLeaveOut, kRebase };
    // The residencies and entry counts of the interval from the previous sample to this one;
    // with `baseline`, zeros that only give the containers their new baseline.
    // With `outrun`, the residency counters could not measure the interval: the residencies
    // take this sample as their new baseline, and only the entry counts are given.
    int pushInterval(uint64_t tsc, bool baseline, bool outrun = false, ResidencyPart part = ResidencyPart::kPush);
    // Whether the residency counters may have passed their whole range since the previous
    // sample (said once).
    bool residencyOutrun(uint64_t tsc);
    // Whether the report reads the word at position j (a residency or count, or the TCCold status).
    bool reportUses(std::size_t j) const;
    // Whether word j is an entry counter alone (no residency, not the TCCold status).
    bool isCountOnly(std::size_t j) const;
    // Whether word j is a residency counter.
    bool isResidency(std::size_t j) const;
    // Tells the residencies that their time up to tsc was not measured.
    void leaveOutResidency(uint64_t tsc);
    // What a sample gives the entry counts: the sample left out (its time not measured), only
    // their new baseline (its interval holds time not measured), or its interval's counts.
    enum class EntryRow : uint8_t { kLeftOut, kBaseline, kInterval };
    // Gives the entry counts of the sample at tsc (`counts`: its interval counts entries) to
    // the container, or, while an entry counter is held at its top, to the wait behind it.
    int feedEntries(uint64_t tsc, EntryRow kind, bool counts);
    int flushEntries();
    // One entry count of a sample: a delta, or (`baseline`) a new baseline after an all ones
    // that was no reading; position m_fields.size() is the sample left out.
    int giveEntry(uint64_t tsc, std::size_t j, uint64_t delta, bool baseline);
    // Ends a wait that has grown as long as it may (its counters held were not read).
    int giveUpEntryWait(uint64_t tsc);
    // Whether the machine slept since the previous sample.
    bool sleptSince(uint64_t tsc) const;

    int m_pluginId;
    uint32_t m_calcMask = 0;
    // Held in double precision: 2400 MHz over 19.2 MHz is 125 ticks exactly, not 124.99999.
    double m_calcScale = 0.0;
    std::string m_storedValueFault;
    std::string m_inferredName;
    std::string m_tccoldName;
    std::unique_ptr<pwr::Metric> m_residency;
    std::unique_ptr<pwr::Metric> m_entries;
    uint64_t m_previousTsc = 0;
    // The sample the residencies' values are from: the previous one, or an earlier one while a
    // residency counter is held at its top.
    uint64_t m_residencyFromTsc = 0;
    // The residencies have data: until then each interval gives its length explicitly.
    bool m_fed = false;
    // The previous sample was left out: this one is only a new baseline.
    bool m_afterLeftOut = false;
    // The previous sample's residencies were left out: this one is only their new baseline.
    bool m_residencyAfterLeftOut = false;
    std::unique_ptr<pwr::DataElement> m_residencyElement;
    std::unique_ptr<pwr::DataElement> m_entryElement;
    std::map<int, std::string> m_fieldNames;
    std::vector<Field> m_fields;  // by field index
    const pwr::DataDescriptor* m_inferredDescriptor = nullptr;
    const pwr::DataDescriptor* m_tccoldDescriptor = nullptr;
    std::vector<uint32_t> m_previousValues;
    std::vector<uint32_t> m_current;  // scratch of process
    // By position: an entry counter's all ones waiting for its next reading, and (scratch of
    // process) whether its count of this interval is left out: held, or its value only a
    // new baseline after an all ones that was no reading.
    std::vector<pwr::CounterThroughTop> m_throughTop;
    std::vector<uint8_t> m_noCount;
    // By position, scratch of process: the counter passed its top in this interval, and counts
    // its advance from the top (0 where the interval does not count); the counter read all ones
    // for the first time since its last value.
    std::vector<uint8_t> m_acrossTop;
    std::vector<uint64_t> m_acrossTopCount;
    std::vector<uint8_t> m_firstHeld;
    // The entry counts of the samples since an entry counter was first held at all ones, one
    // component per field and one for a sample left out: they wait for the reading that tells
    // whether it was the counter's top, and reach the container in order.
    pwr::HeldSampleFeeds m_entryFeeds;
    // By position, scratch of process: the all ones held was no reading, and this value is
    // only the count's new baseline.
    std::vector<uint8_t> m_rebase;
    int m_tccoldIndex = -1;  // none until a field "TCCold-STS" is described
    bool m_warnedLength = false;
    // The fields whose counter some sample read as all ones (not read), keyed by field index,
    // each said once.
    pwr::UnreadWords m_unreadWords{"tcss-state"};
    // Says once that the counter of field j reads all ones.
    void sayUnread(std::size_t j);
    // Says once that the counter of field j was reset (CounterWidth::isReset) over `interval`
    // ticks: from its previous value to its current one.
    void sayReset(std::size_t j, uint64_t interval);
    // The inferred state and the counted states, in report order: they are given to the
    // residency report at the first interval measured, so that a run without one lists none
    // of them at 0 %.
    // The counters' width (CALC-MASK) and the residency counters' clock (CALC-SCALE), from
    // initReports on.
    pwr::CounterWidth m_width{32, 0.0};
    // The entry counters' width: their rate is not known.
    pwr::CounterWidth m_countWidth{32, 0.0};
    double m_ticksPerMs = 0.0;
    pwr::CounterOutrun m_outrun{"tcss-state"};
    std::vector<pwr::Metric::EntityDescCombo> m_toAnnounce;
    std::vector<uint8_t> m_announced;
    void announceAll();

    uint64_t m_IomTelemConfigRegoffset = 0;
    uint32_t m_iomTelemConfigInitVal = 0;
    uint32_t m_telemEnableBit = 0;
};
