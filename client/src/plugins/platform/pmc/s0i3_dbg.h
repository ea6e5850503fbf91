// S0i3 debug: the reasons that kept the system out of S0i3 (blocking, exit and wake-up
// reasons), counted by the power-management controller in fields of 64-bit status words.
// Each input message reads one status word; its name is the group (the reason table) and the
// constants give each reason's field. The plug-in keeps its state itself, per run.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "plugins/core/pending_reset.h"
#include "runtime/counter_outrun.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
}  // namespace pwr

inline constexpr const char* kS0i3DbgUuid = "1f446cfc-649a-44a7-b57d-4864572d4523";

// One counter inside a status word.
struct S0i3DbgReason {
    std::string name;
    uint32_t startingBit = 0;
    uint64_t mask = 0;  // its low 32 bits apply
    const pwr::DataDescriptor* descriptor = nullptr;

    // The reason's count in the word.
    uint32_t fieldValue(uint64_t word) const {
        return static_cast<uint32_t>((word >> (startingBit % 64)) & (mask & 0xFFFFFFFFu));
    }
};

// One reason table: the reasons of one status word and the container of their counts.
class S0i3DbgGroup {
  public:
    explicit S0i3DbgGroup(const std::string& name) : m_name(name) {}
    ~S0i3DbgGroup();
    S0i3DbgGroup(const S0i3DbgGroup&) = delete;
    S0i3DbgGroup& operator=(const S0i3DbgGroup&) = delete;

    // The reason of that name, made when absent.
    S0i3DbgReason& getReason(const std::string& name);
    void initialize(const pwr::SystemMetadata& system);
    // Records the increase of every reason since the previous word; the first word, and a
    // word in which a count went down, only set the baseline. A count that went down was reset:
    // the interval up to that word is not measured, said once per group.
    void process(uint64_t tsc, uint64_t word);
    // After a reset of reason 0: the word is the baseline and the next counts run from the TSC.
    void restartAt(uint64_t tsc, uint64_t word);
    void finalize();

    const std::string& name() const { return m_name; }
    const pwr::Metric* container() const { return m_container; }

  private:
    std::string m_name;
    std::map<std::string, std::unique_ptr<S0i3DbgReason>> m_reasons;
    bool m_firstSample = true;
    uint64_t m_previous = 0;
    uint64_t m_resetTsc = 0;
    pwr::Metric* m_container = nullptr;
    pwr::DataElement* m_element = nullptr;
    pwr::CounterOutrun m_resets{"s0i3-sstate-dbg"};
    double m_ticksPerMs = 0.0;
    uint64_t m_lastTsc = 0;  // of the last word processed
};

class S0i3Dbg : public MetricPlugin {
  public:
    S0i3Dbg();
    ~S0i3Dbg() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int finalizeReports() override;

    // The group of that name; null when there is none (for tests).
    const S0i3DbgGroup* group(const std::string& name) const;

  protected:
    // Each run starts without groups.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    void readKey(const std::string& key, const std::string& value);

    PendingReset m_pendingReset;
    std::map<int, std::string> m_messageGroups;  // by message id
    // Why a value the result holds is none the collection would have taken; the feature gives
    // no table then.
    std::string m_storedValueFault;
    std::map<std::string, std::unique_ptr<S0i3DbgGroup>> m_groups;
};
