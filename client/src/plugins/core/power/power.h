// Package and DRAM power: the energy-status counters of every package (or die) and of the
// DRAM of every package, read at every poll, turned into energy deltas in millijoules and
// fed to two sampled-delta containers, whose summaries give energy totals and average
// power; and a one-off table of the package power limits PL1 and PL2 in watts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

namespace pwr {
class DataElement;
class Metric;
class TNode;
}  // namespace pwr

// One energy container with one data element per topology node: "Package Power" (one
// element per die, or per package without dies) or "DRAM Power" (one per package).
class PowerSample {
  public:
    // Throws the C string "Invalid name passed to PowerSample constructor" for any other name.
    PowerSample(const std::string& name, const pwr::SystemMetadata& system,
                const std::vector<const pwr::TNode*>& nodes);
    ~PowerSample();
    PowerSample(const PowerSample&) = delete;
    PowerSample& operator=(const PowerSample&) = delete;

    pwr::Metric* metric() const { return m_metric; }
    std::size_t elementCount() const { return m_elements.size(); }
    // The element of a node position; null beyond the last.
    pwr::DataElement* element(std::size_t position) const {
        return position < m_elements.size() ? m_elements[position] : nullptr;
    }

  private:
    pwr::Metric* m_metric = nullptr;
    std::vector<pwr::DataElement*> m_elements;
};

class Power : public MetricPlugin {
  public:
    class Impl;

    Power();
    ~Power() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

  protected:
    // A fresh implementation object: the run starts without containers, baselines or tables.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    Impl* m_impl = nullptr;
};
