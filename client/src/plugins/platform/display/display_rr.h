// Display refresh rate of the eDP panel: how long it ran at each rate, from the link M/N
// ratio, the link clock and the frame's totals, read at every poll; and the panel's mode
// (resolution, link rate, low-refresh-rate versions, VRR limits) as the report's note.
// Time not measured (a sleep, a sample that gave no rate) is the container's to account for:
// a sample left out is said to it, and the first sample after either is its new baseline.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "plugins/platform/display/display_info.h"
#include "runtime/unread_words.h"

class HistogramAccumulator;

namespace pwr {
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

inline constexpr const char* kDisplayRRUuid = "a982a560-9db8-11e9-a2a3-2a2ae2dbcce4";

class DisplayRR : public MetricPlugin {
  public:
    DisplayRR();
    ~DisplayRR() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // (M / N) x link clock / (horizontal total x vertical total), rounded to whole hertz; 0.0
    // with a warning when an input is 0 or the link clock is 0 or not finite.
    double computeRefreshRate(uint32_t m, uint32_t n, uint32_t hTotal, uint32_t vTotal) const;
    // The link clock in Hz: the raw DDI clock (kHz) for "GEN13", else the link rate (MHz)
    // times the divider factor.
    static double linkClockHz(const std::string& version, uint32_t linkRate, double dividerFactor,
                              uint32_t ddiClockRaw);

    const DisplayInfo* display() const;
    const LRRTracker& tracker() const { return *m_tracker; }
    double linkClock() const { return m_linkClockHz; }
    // The note printed before the container's tables.
    std::string preMetricText() const;

  protected:
    // No displays, counts, container or pending reset of an earlier run.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    // Stores the rate at the timestamp; 1 when the container refuses it.
    int storeRate(uint64_t timestamp, double rate);
    // The sample of that timestamp gave no rate: the time since the last one is not measured.
    void leaveOut(uint64_t timestamp);

    std::unique_ptr<pwr::Metric> m_metric;
    std::unique_ptr<HistogramAccumulator> m_histogram;  // the container's, kept by the plug-in
    std::unique_ptr<pwr::DataElement> m_element;
    const pwr::EntityHandle* m_entity = nullptr;
    std::map<uint8_t, DisplayInfo> m_displays;
    uint64_t m_resetTsc = 0;
    uint8_t m_resetReason = 5;
    std::unique_ptr<LRRTracker> m_tracker;
    double m_linkClockHz = 0.0;
    uint32_t m_ddiClockRaw = 0;
    std::string m_version;
    // The timestamp of the last sample taken: the reads of every processor at one poll give
    // one sample each, and only the first of a timestamp is taken.
    uint64_t m_lastTsc = 0;
    bool m_sampleTaken = false;
    // Words read all ones (not read): the sampled registers by their row (their set-up
    // readings too), then the set-up words of no row.
    pwr::UnreadWords m_unread{"display-rr"};
    bool m_resolutionUnread = false;  // a set-up total read all ones: no resolution line
};
