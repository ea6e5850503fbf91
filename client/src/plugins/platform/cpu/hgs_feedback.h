// Hardware feedback for hybrid scheduling (feature "hgs-feedback"): the table in memory in
// which the processor ranks every logical processor's performance (PERF) and energy
// efficiency (EE) per scheduling class, read at every poll and reported as sampled values
// per logical processor, class and capability.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "framework/plugin_requirement.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

inline constexpr const char* kHGSFeedbackUuid = "411b63ed-1d3d-41d7-9cdd-74deac92b386";

// The per-run state of the feature: class count, container and one data element per
// (thread id, class, capability).
class HGSFeedbackState {
  public:
    explicit HGSFeedbackState(int32_t pluginId) : pluginId(pluginId) {}
    ~HGSFeedbackState();
    HGSFeedbackState(const HGSFeedbackState&) = delete;
    HGSFeedbackState& operator=(const HGSFeedbackState&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    // Finishes the container when it holds data; 1 when that fails.
    int finalizeReports();
    void reset(uint8_t reason, uint64_t timestamp) {
        resetTimestamp = timestamp;
        resetReason = reason;
    }

    uint32_t getClassCount() const { return classCount; }
    const pwr::Metric* getContainer() const { return container; }

  private:
    // A logical processor that is reported: its thread id and its row of the table.
    struct ReportedThread {
        int32_t threadId;
        uint16_t row;
    };

    int32_t pluginId;
    int32_t highestThreadId = 0;
    pwr::Metric* container = nullptr;
    uint32_t classCount = 1;
    std::map<int32_t, const pwr::EntityHandle*> threadEntities;
    std::vector<pwr::DataElement*> dataElements;
    uint64_t resetTimestamp = 0;
    uint8_t resetReason = 5;
    // The thread entities that have a row in the feedback-index mapping, in thread id order.
    std::vector<ReportedThread> reportedThreads;
    // The rows said to read all ones.
    pwr::UnreadWords unreadRows{"hgs-feedback"};
};

// Offers the feature where the processor supports the feedback for hybrid scheduling, it is
// enabled and the table pointer is valid.
class HGSFeedbackValidRequirement : public pwr::PluginRequirement {
  public:
    HGSFeedbackValidRequirement(const std::string& name, bool negative) : PluginRequirement(name, negative) {}

  protected:
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                        const pwr::OptionPairs& values) const override;
};

// The message that reads the feedback table at the begin, every poll and the end, on one CPU.
pwr::InputMsg* makeFeedbackInputMsg(const std::string& name, int pluginId);

class HGSFeedback : public MetricPlugin {
  public:
    HGSFeedback();
    ~HGSFeedback() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    const HGSFeedbackState* getState() const { return m_state.get(); }

  protected:
    // Each run starts without state: the next call makes it anew.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    HGSFeedbackState& state();

    std::unique_ptr<HGSFeedbackState> m_state;
};
