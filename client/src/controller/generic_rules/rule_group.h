// A group (a "REPORT" rule of the generic metric plug-in) gathers rule elements into one
// metric container. Its tokens say which elements belong to it (GROUP), how their values
// are read (SEMANTIC: COUNTER and RESIDENCY report differences, VALUE and UVALUE the
// values), the quantity they carry and how the report is titled.
//
// Every element that a group reports gets, for this group, a value handler and a data
// element of its own, so that two groups naming one element neither share its differences
// nor its layout. A RESIDENCY group may have one element that reads no message (the
// inferred element): its messages then come in cycles of one message per key (the messages
// of one poll), and at the end of each cycle the inferred element receives the time the
// measured states left over. The first cycle only takes the counters' baselines; a key that
// reports twice before the others (a message lost) drops the cycle and takes baselines again.
// A message left out (its register not read) is no reading of its elements: the time up to
// it is not measured, and the next reading of every stream it holds up is only a new
// baseline. Once the container has the group's data, it takes those readings as baselines
// itself; before that, the group's differences start again.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "controller/generic_rules/rule_element.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
struct SystemMetadata;
}  // namespace pwr

// The token table of groups. Groups derive from it; on its own it is the prototype that
// the collection-start checks ask for allowed values, required tokens and dependencies.
class GroupTokens : public TokenHolder {
  public:
    GroupTokens();
};

// The process-wide prototype group, made on first use.
const GroupTokens& prototypeGroup();

// The QuantityType number of a quantity name: "COUNT" 8, "RATE" 9, "TIME" 1, "FREQUENCY" 2,
// "DATA" 3, "BANDWIDTH" 4, "POWER" 5, "ENERGY" 6, "TEMPERATURE" 7, "VOLTAGE" 10,
// "CURRENT" 11, "OPERATIONS" 12, "THROUGHPUT" 13, anything else 0.
int quantityTypeForName(const std::string& name);

class Group : public GroupTokens {
  public:
    // The key under which an element that reads no message is added.
    static constexpr int64_t kInferredKey = -1;

    // The group's entity, named after it, is made under the system entity. The tables
    // must outlive the group.
    Group(const std::string& name, RuleTables& tables);
    ~Group() override;

    // Applies one token: 0, or 1 when it is refused (with a message).
    int setToken(const std::string& key, const std::string& value);
    // Lays out the element's data for this group and, for a message key, gives it a handler
    // of the group's kind. 0, or -1 for an element without messages that the group cannot
    // infer.
    int addElement(Element* element, int64_t key);
    // Creates the metric container; false (with a message) without a table name or without
    // any element.
    bool createMetric(const pwr::SystemMetadata& system, const std::string& sourceName);
    // Finalises the container, or notes that no data came. False when the container fails.
    bool finalize();

    // Evaluates the elements that the key feeds and pushes their values; false at the first
    // element that fails.
    bool handleMessage(uint64_t tsc, int64_t key);
    // The key's message of tsc was left out: its elements have no reading there.
    void leaveOut(uint64_t tsc, int64_t key);
    // The factor of the residency values: the group's TSC-SCALING-FACTOR rule, else 1.0.
    double getTscScalingFactor();

    const std::string& getName() const { return m_name; }
    const std::set<std::string>& getElementNames() const { return m_elementNames; }
    int getHandlerKind() const { return m_handlerKind; }
    bool isResidency() const { return m_residency; }
    void setTscFrequency(float megahertz) { m_tscFrequency = megahertz; }
    float getTscFrequency() const { return m_tscFrequency; }
    const pwr::EntityHandle* getEntity() const { return m_entity; }
    pwr::Metric* getMetric() const { return m_metric.get(); }
    const Element* getInferredElement() const {
        return m_inferred != nullptr ? m_inferred->element : nullptr;
    }
    // The data element that the group pushes for the element, null when it has none.
    const pwr::DataElement* getDataElement(const std::string& elementName) const;
    // The number of keys in the group, the inferred element's included.
    std::size_t getKeyCount() const { return m_elementsByKey.size(); }
    // The finite set of a VALUE or UVALUE group, by value.
    const std::map<double, const pwr::DataDescriptor*>& getFiniteSet() const { return m_finiteSet; }

  private:
    // What the group keeps for one of its elements.
    struct Member {
        Element* element = nullptr;
        Handler* handler = nullptr;  // owned by the element; null for the inferred element
        std::unique_ptr<pwr::DataElement> data;
        // The time of a difference's first reading, which only sets the baseline: the first
        // difference reported covers the time since then. 0 once it has been used.
        uint64_t baselineTsc = 0;
        bool saidWentBack = false;  // a decrease of its counter was said
        bool saidNotANumber = false;  // a value that is no number was said
        bool saidNoValue = false;     // a sample without a value (nop) was said
    };

    int setSemantic(const std::string& value);
    // The member of the element, made and laid out on first use.
    Member& memberFor(Element* element);
    const pwr::DataDescriptor* descriptorNamed(const std::string& name) const;
    void buildLegend();
    void buildFiniteSet();

    // The elements a key feeds, and the timestamp of the key's previous message.
    struct KeyEntry {
        std::vector<Member*> members;
        uint64_t lastTsc = 0;
        bool inCycle = false;  // the key has reported in the running residency cycle
    };

    // One value of an element, stored and, outside residency cycles, pushed. keyLastTsc is
    // the timestamp of the previous message of the value's key (0 for none).
    bool handleValue(Member& member, uint64_t tsc, uint64_t keyLastTsc, double value, bool debug);
    // Why a member's interval is not measured: its counter went back, its value is no number
    // (NaN), or its rule gives no value for the sample (nop). Said once per member and cause.
    enum class Unmeasured { CounterWentBack, NotANumber, NoValue };
    struct UnmeasuredCause;
    static const UnmeasuredCause kUnmeasuredCauses[];
    void intervalNotMeasured(Member& member, uint64_t tsc, Unmeasured why);
    // Stores the value as UINT; a negative value becomes 0 with a warning.
    void storeUnsigned(Member& member, double value);
    void storeFiniteSetValue(Member& member, double value);
    // A residency cycle: the key's message counted in it, and the cycle completed (or its
    // baselines taken) once every key has reported.
    void countInCycle(KeyEntry& entry, uint64_t tsc);
    void completeCycle(uint64_t tsc);
    // Drops the running cycle, whose readings do not all belong to one poll: every state
    // takes its baseline again.
    void dropCycle(uint64_t tsc);
    // Ends a cycle that cannot be reported (a message of it lost or left out): the time up to
    // tsc is not measured and the next cycle is only a baseline of every state. The
    // container takes it so once it holds a cycle of the group; before that the group's
    // differences start again, from the next readings on.
    void abandonCycle(uint64_t tsc);
    std::size_t messageKeyCount() const;

    RuleTables& m_tables;
    std::string m_name;
    std::map<int64_t, KeyEntry> m_elementsByKey;
    std::map<std::string, std::unique_ptr<Member>> m_members;
    Member* m_inferred = nullptr;
    std::set<std::string> m_elementNames;
    uint64_t m_firstTsc = 0;
    uint64_t m_lastTsc = 0;
    float m_tscFrequency = 0.0F;
    int m_handlerKind = 3;
    std::unique_ptr<ResHandler> m_resHandler;
    std::size_t m_keysInCycle = 0;
    bool m_cycleHasBaseline = false;  // a reading of the running cycle only set a baseline
    bool m_cycleHasHole = false;      // a message of the running cycle was left out
    bool m_cycleWentBack = false;     // a counter of the running cycle went back: not measured
    bool m_cycleReported = false;     // a cycle went to the container
    std::unique_ptr<pwr::Metric> m_metric;
    const pwr::EntityHandle* m_entity = nullptr;
    bool m_residency = false;
    bool m_unsigned = false;
    double m_tscScalingFactor = 1.0;
    std::string m_tscScalingRule;  // the TSC-SCALING-FACTOR rule as the configuration writes it
    bool m_tscScalingFactorComputed = false;
    std::map<double, const pwr::DataDescriptor*> m_finiteSet;
    bool m_valueSemantic = false;  // SEMANTIC is VALUE or UVALUE
    bool m_warnedNoContainer = false;
    bool m_saidDroppedCycle = false;  // a broken residency cycle was said
    std::string m_featureName;        // the feature whose messages feed the group
};
