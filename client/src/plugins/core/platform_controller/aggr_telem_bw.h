// Memory, fabric and I/O bandwidth read from aggregated telemetry counters, reported as data
// volumes per interval. One feature per row of the table; each requested feature gets a
// delta worker that does not take a smaller reading for a wrap.
#pragma once
#include <memory>

#include "plugins/core/platform_controller/aggr_telem_delta_plugin.h"

class AggrTelemBWInstance : public AggrTelemDeltaInstance {
  public:
    AggrTelemBWInstance(int pluginSid, int metricId, const std::string& name, const std::string& title,
                        const std::string& tag);

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;

    // Forgets that the note on backward steps was given: a new post-processing gives it again.
    static void renewRunFlags();
    unsigned backwardsCount() const { return m_backwardsCount; }

  protected:
    // A smaller reading is a step backwards, not a wrap: it adds 0 and is counted.
    uint64_t computeDelta(uint64_t current, uint64_t previous, uint64_t width) override;
    // Bytes are whole: the value is stored as an unsigned integer.
    int setDataValue(pwr::DataElement& element, double value, uint64_t duration, uint64_t timestamp) override;

  private:
    unsigned m_backwardsCount = 0;
};

struct AggrTelemBWTraits : AggrTelemDeltaTraits<AggrTelemBWTraits, true> {
    using Instance = AggrTelemBWInstance;
    static constexpr const char* kClassName = "AggrTelemBW";
    static constexpr const char* kComponentName = "aggr-telem-bw";

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
};

class AggrTelemBW : public FeatureTablePlugin<AggrTelemBWTraits> {
  public:
    AggrTelemBW();

  protected:
    void beginRun_i(pwr::RunPhase phase) override;
};
