// The worker of one package C-state debug feature: from metadata the counters a sample
// carries and the bit fields (IPs) of each; from every two consecutive samples each IP's
// count, fed to the container of its reason category (one sampled-delta container per
// category). Entities and descriptors are made when an endpoint's record first needs them.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "feature_table/device_entity.h"
#include "feature_table/unread_records.h"
#include "framework/plugin_requirement.h"
#include "framework/pmt_helpers.h"
#include "framework/telemetry_fields.h"
#include "metrics/metric.h"
#include "plugins/platform/telemetry/telemetry_record.h"
#include "runtime/counter_outrun.h"
#include "runtime/held_counter_samples.h"
#include "runtime/logging.h"

class WriterStream;
struct pv_driver_msg;

namespace pwr {
class Attribute;
class DataElement;
class InputMsg;
class Metadata;
class MetricMetadata;
struct SystemMetadata;
}  // namespace pwr

inline constexpr std::size_t kPkgCDbgCategories = 19;

class AggrTelemPkgCDbgInstance {
  public:
    AggrTelemPkgCDbgInstance(int pluginSid, int metricId, std::string name, std::string title);
    ~AggrTelemPkgCDbgInstance();
    AggrTelemPkgCDbgInstance(const AggrTelemPkgCDbgInstance&) = delete;
    AggrTelemPkgCDbgInstance& operator=(const AggrTelemPkgCDbgInstance&) = delete;

    // One metadata record with the feature's pairs (also without any); always 0.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    // The 19 containers; always 0.
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    // Every container that received data is finalized; 1 after the warnings when any failed.
    int finalizeReports();
    // A reason below 5 is kept for the sample it comes with; 5 or more: a warning and 1.
    int reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata& system);
    // The feature's name, and why a value the result holds is none the collection would have
    // taken (empty while every one is usable): the feature gives no table without it.
    const std::string& name() const { return m_name; }
    const std::string& storedValueFault() const { return m_storedValueFault; }

    // The entities, descriptors and elements of every IP of every counter for an endpoint's
    // records at `endpointIndex`. 0, or 1 after a message.
    int initDescriptors(uint32_t guid, uint16_t endpointId, uint16_t pciLocation, uint16_t endpointIndex);
    // The IP name without as many leading "-" tokens as the category key has; the whole name,
    // with an error, when it has fewer than three tokens.
    std::string calculateIpShortName(const std::string& ipName, const std::string& categoryKey) const;

    const pwr::Metric* container(std::size_t category) const { return m_containers[category].get(); }

  private:
    // One IP of one counter at one endpoint index, worked out once.
    struct Slot {
        std::string element;  // the IP name, "_<index>" from index 1 on
        uint8_t msb = 0;
        uint8_t lsb = 0;
        int category = 0;
        pwr::DataElement* data = nullptr;  // null until the endpoint's descriptors are made
        // A field read as all ones waits for its next reading (it may be the counter's top):
        // the last value read before it, and the record that read so.
        uint64_t last = 0;
        uint64_t heldRaw = 0;
        uint32_t heldGuid = 0;
    };
    // A field of a sample as the samples on their way to the containers number it: counter c's
    // record i's IP j. Its slot, and where it was read, for the line of a field held to the end.
    struct Component {
        Slot* slot = nullptr;
        uint16_t counter = 0;
        uint16_t ip = 0;
        uint16_t endpointId = 0;
    };
    struct CounterLayout {
        const std::vector<pwr::IP>* ips = nullptr;
        std::size_t firstSlot = 0;
    };

    bool logEnabled(PWLogLevel level) const;
    int readPairs(const pwr::MetricMetadata& record);
    void buildLayout();
    std::vector<Slot>& slotsOf(uint16_t endpointId, uint16_t index);
    void keepBaseline(const uint8_t* payload, std::size_t bytes, uint64_t timestamp);
    // The slot's counter was read at `tsc` after a reading left out: only its new baseline.
    void rebase(const Slot& slot, uint64_t tsc);
    // The samples' fields for `perCounter` records of each counter: a sample of another layout
    // first gives the samples that wait.
    void useComponents(std::size_t perCounter);
    std::size_t componentOf(const CounterLayout& counter, std::size_t i, std::size_t j) const {
        return m_perCounter * counter.firstSlot + i * counter.ips->size() + j;
    }
    // Judges the field of `slot` (IP j of counter c, the samples' `component`) in `record`, read
    // after `before`: notes it in the sample being taken (its new baseline, or held at all
    // ones). Sets `delta` and returns true when it counts in this interval.
    bool judge(Slot& slot, std::size_t component, std::size_t c, std::size_t j, uint64_t before,
               const telemetry::Record& record, uint64_t& delta);
    // A sample that is only a baseline (the counters' reset, a sleep): its fields are judged so
    // that a wrap's parts in measured time are kept, and nothing is fed.
    void judgeNotMeasured(const uint8_t* payload, std::size_t records, std::size_t perCounter);
    // Gives the containers one sample (see pwr::HeldCounterSamples); 0, or 1 on a failure.
    int feedRow(const pwr::HeldCounterSamples::Row& row);
    // A field held at all ones when the wait ends without a reading that continues it: said.
    void sayHeld(std::size_t component);
    // Ends the wait: the fields still held were no reading; the samples waiting are given.
    int giveUpWait();

    int m_pluginSid;
    int m_metricId;
    std::string m_name;
    std::string m_title;
    // Why a value the result holds is none the collection would have taken.
    std::string m_storedValueFault;
    uint64_t m_resetTimestamp = 0;
    uint8_t m_resetReason = 5;

    std::array<std::unique_ptr<pwr::Metric>, kPkgCDbgCategories> m_containers;
    std::array<std::vector<pwr::Metric::EntityDescCombo>, kPkgCDbgCategories> m_combinations;
    DeviceEntityTree m_devices;
    std::map<uint16_t, std::map<std::string, std::unique_ptr<pwr::DataElement>>> m_elements;
    std::vector<std::unique_ptr<pwr::DataElement>> m_retired;  // replaced elements
    std::vector<std::string> m_orderedCounters;
    pwr::IPMap m_bitRanges;
    std::vector<uint8_t> m_previous;  // the records of the previous sample
    uint64_t m_previousTimestamp = 0;
    const pwr::Attribute* m_descriptionAttribute;
    telemetry::UnreadRecords m_unread;
    pwr::UnreadFields m_unreadFields;
    // The counters said reset (by component), the time of the baseline payload and of the
    // sample being judged, and the timestamp ticks per millisecond.
    pwr::CounterOutrun m_resets;
    uint64_t m_previousTsc = 0;
    uint64_t m_sampleTsc = 0;
    double m_ticksPerMs = 0.0;

    bool m_layoutValid = false;
    std::vector<CounterLayout> m_layout;
    std::size_t m_slotCount = 0;
    std::unordered_map<uint32_t, std::vector<Slot>> m_slots;  // (endpoint id << 16 | index) -> slots
    // The samples on their way to the containers; they wait while a field is held at all ones.
    pwr::HeldCounterSamples m_samples;
    std::vector<Component> m_components;
    std::size_t m_perCounter = 0;
};
