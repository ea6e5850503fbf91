// The worker of one S0ix substate debug feature. At collection set-up it finds the PMC's
// debug counter blocks through the SSRAM, switches the blocker counting on for the run (put
// back at the end) and reads every configured counter at BEGIN, END and POLL. In
// post-processing each counter's delta between two samples, in milliseconds times CALC-SCALE,
// is the time its reason was blocking (or breaking) S0ix substate entry; one sampled
// residency container per message type, "BLOCK" and "BREAK".
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin_requirement.h"
#include "metrics/metric.h"
#include "runtime/counter_outrun.h"
#include "runtime/counter_through_top.h"
#include "runtime/counter_width.h"
#include "runtime/unread_words.h"

class WriterStream;
struct pv_driver_msg;

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class InputMsg;
class Metadata;
struct SystemMetadata;
}  // namespace pwr

// One debug counter: where its value lies in its register and how it is reported.
struct EntityInfo {
    const pwr::EntityHandle* handle = nullptr;
    uint8_t msb = 0;
    uint8_t lsb = 0;
    std::string displayName;
    bool invert = false;  // the counter counts the time the reason does not hold
    // The counter's field width and its clock (a count is CALC-SCALE milliseconds), from
    // initReports on.
    pwr::CounterWidth width;
};

// The counters, reports and running state of one message type.
struct MessageTypeInfo {
    MessageTypeInfo();
    ~MessageTypeInfo();
    MessageTypeInfo(const MessageTypeInfo&) = delete;
    MessageTypeInfo& operator=(const MessageTypeInfo&) = delete;

    std::unique_ptr<pwr::Metric> metric;
    std::vector<const pwr::DataDescriptor*> descriptors;          // one per state, in state order
    std::vector<std::unique_ptr<pwr::DataElement>> elements;      // one per state, in state order
    std::vector<std::string> registerOrder;                       // operation names, payload order
    std::map<std::string, EntityInfo> entities;                   // "BLOCK-<value>" -> counter
    std::vector<const EntityInfo*> ordered;                       // by payload position, from initReports
    bool firstInterval = true;
    uint64_t lastTsc = 0;
    std::vector<uint32_t> previous;   // by payload position: the counter's last reading
    std::vector<uint64_t> previousTsc;  // by payload position: when it was read; 0 none yet
    std::vector<uint8_t> resetUnread;   // by payload position: a reset came with an unread word
    std::vector<uint8_t> given;         // by payload position: the counter's entity had values
    std::vector<uint8_t> afterHole;     // by payload position: a word was left out since its values
    // By payload position: a word of all ones after a value is held until the next reading
    // tells whether the counter passed its top (a value) or the word was not read; heldSince
    // is the first sample held (0: none).
    std::vector<pwr::CounterThroughTop> throughTop;
    std::vector<uint64_t> heldSince;
    // By payload position, scratch of process: what the held word's next reading was judged
    // (a CounterThroughTop::Reading plus 1; 0: not judged before the sample's own pass).
    std::vector<uint8_t> judged;
    uint64_t priorTsc = 0;  // the sample before lastTsc; 0 none
};

class S0ixSubstateDbgInstance {
  public:
    static constexpr uint8_t kNoReset = 5;
    // Message ids and names of the two counter messages, and of the blocker-enable restore.
    static constexpr int kBlock = 0;
    static constexpr int kBreak = 1;
    static constexpr int kEnableBlockerMessageId = 2;
    static constexpr const char* kTypeNames[2] = {"BLOCK", "BREAK"};
    static constexpr const char* kKindNames[2] = {"Blocking", "Breaking"};

    S0ixSubstateDbgInstance(int pluginId, int metricId, const std::string& name, const std::string& title,
                            const std::string& tag);
    virtual ~S0ixSubstateDbgInstance();
    S0ixSubstateDbgInstance(const S0ixSubstateDbgInstance&) = delete;
    S0ixSubstateDbgInstance& operator=(const S0ixSubstateDbgInstance&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    // Every container is finalised; 1 when any failed.
    int finalizeReports();
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    // Keeps the reset for the sample of its timestamp; a reason above 4 is refused (1).
    int reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata& system);

    // One entity definition (key "<prefix>_<Type>[-Inv]:<component>:<reason>", value
    // "<offset>[:msb:lsb]"): false, with a warning, when refused.
    bool parseEntityInformation(const std::string& key, const std::string& value);
    // The bit range of a definition's value: "offset:msb:lsb", else 31 and 0.
    static void getEntityBits(const std::string& value, uint8_t& msb, uint8_t& lsb);
    // Counter milliseconds times CALC-SCALE as timestamp ticks at the clock in MHz.
    uint64_t toClockTicks(uint64_t counterDelta, double clockMHz) const;

    // The feature's name, and why a value the result holds is none the collection would have
    // taken (empty while every one is usable): the feature gives no table without it.
    const std::string& name() const { return m_name; }
    const std::string& storedValueFault() const { return m_storedValueFault; }

    // Reading access for the tests.
    uint64_t calcScale() const { return m_calcScale; }
    const MessageTypeInfo* messageType(int index) const { return m_types[index].get(); }

  private:
    MessageTypeInfo& typeInfo(int index);
    int setDataForContainer(MessageTypeInfo& info, pwr::DataElement& element, uint64_t value, uint64_t timestamp,
                            uint64_t duration);
    // Counter `i` of `info` read all ones at `timestamp` and it was no reading: said once; once
    // its entity has values, its time up to there is not measured and its next reading is only
    // a new baseline.
    void leaveOutUnread(int type, MessageTypeInfo& info, std::size_t i, uint64_t timestamp);
    // Counter `i` of `info`, held at its top in the last sample, reads on past it in this one
    // (`payload`): its climb to the top is given to the last sample before anything of this one,
    // and the top becomes its last value. Judges every held word; 1 when a value is refused.
    int giveClimbs(MessageTypeInfo& info, const uint8_t* payload, std::size_t words, double clockMHz);
    // The blocking (or breaking) time of `counterDelta` counts of `entity` over `tscDelta`
    // ticks, and the rest, into `values` (the third, Unknown, 0).
    void shareInterval(const EntityInfo& entity, uint64_t counterDelta, uint64_t tscDelta, double clockMHz,
                       uint64_t (&values)[3]) const;
    // Gives `values` of counter `i`'s entity at `timestamp`; 1 when refused.
    int give(MessageTypeInfo& info, std::size_t i, const uint64_t (&values)[3], uint64_t timestamp,
             uint64_t duration);
    void debugDumpMetricEntityMap() const;

    int m_pluginId;
    int m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_tag;

    uint64_t m_calcScale = 0;
    // Why a value the result holds is none the collection would have taken; the feature gives
    // no table then.
    std::string m_storedValueFault;
    uint64_t m_resetTsc = 0;
    uint8_t m_resetReason = kNoReset;
    std::array<std::unique_ptr<MessageTypeInfo>, 2> m_types;  // "BLOCK", "BREAK"; made on first use
    pwr::UnreadWords m_unread;  // by type << 32 | payload position: the counters said to read all ones
    pwr::CounterOutrun m_outrun;  // by type << 32 | payload position: the counters said to be outrun
    double m_ticksPerMs = 0.0;
};
