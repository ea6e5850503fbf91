// The core concurrency accumulator: attached to a Core-level traced C-state container, it
// keeps the state transitions of every core in a spill-to-disk store per core and, when the
// container ends, merges them in time order to measure how long exactly k cores were
// active at once, for every k from 0 to the number of cores. It writes the table
// "CPU Core Concurrency" (with a caller's suffix) and a footer with the total active time.
//
// Each data element must name the core entity, hold as value the handle of the state of the
// interval that ends at the data point's timestamp ("Unknown" when it cannot be told), and
// carry that interval's length in ticks as its duration.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "buffer/pv_buffer_provider.h"
#include "metrics/accumulator.h"

namespace pwr {
class Data;
class EntityHandle;
}  // namespace pwr

// One transition of a core, stored as raw bytes and read back within the same run.
struct ConcurrencyEvent {
    enum Kind : int32_t {
        IDLE_ENTER = 0,  // the interval was spent in an active state: the core goes idle now
        IDLE_EXIT = 1,   // any other state: the core becomes active now
        RESET = 2,       // the state "Unknown": the interval is excluded
        INVALID = 3,     // the value is not a handle
    };
    int32_t kind;
    uint64_t timestamp;  // end of the interval
    uint64_t duration;   // length of the interval in timestamp ticks
};

class CPUConcurrencyAccumulator : public pwr::Accumulator {
  public:
    // An empty active-state name never matches.
    CPUConcurrencyAccumulator(const std::string& titleSuffix, const std::string& activeState,
                              const std::string& secondActiveState);
    ~CPUConcurrencyAccumulator() override;

    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    int finalize(const pwr::Metric* metric) override;
    int processMessage(const pwr::Metric* metric) override;

    // The kind of an element's value.
    int32_t classifyEvent(const pwr::Data* value) const;

  private:
    using Stores = std::map<const pwr::EntityHandle*, std::unique_ptr<pwr::PVBufferProvider>>;
    using ActiveMap = std::map<const pwr::EntityHandle*, bool>;

    static int countActive(const ActiveMap& active);
    int merge(std::map<int, uint64_t>& buckets, uint64_t& excluded);
    bool pushConcurrencyTable(const pwr::Metric* metric, const std::map<int, uint64_t>& buckets,
                              uint64_t excluded);

    Stores m_stores;
    std::string m_titleSuffix;
    std::string m_activeStateName;
    std::string m_secondActiveStateName;
    double m_clockMHz = 0.0;
    bool m_warnedUnknownEntity = false;
};
