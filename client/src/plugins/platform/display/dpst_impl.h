// The implementation object behind the DPST plug-in's slots: the collection set-up
// (dpst_collection.cpp) and the samples and report (dpst.cpp).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/display/dpst.h"
#include "plugins/platform/link/histogram_accumulator.h"
#include "runtime/unread_words.h"

namespace pwr {
class EntityHandle;
}

// One south backlight, as post-processing knows it.
struct BacklightInfo {
    std::string sblName;  // "SBL " and the index
    uint32_t freqValue = 0;
    uint32_t dutyValue = 0;
    bool unread = false;  // the current sample's duty word read all ones (not read)
};

// One south backlight, as the collection set-up reads it from the configuration.
struct sblMetaData {
    int32_t ctlValue = 0;
    uint32_t dutyOffset = 0;
    uint32_t freqValue = 0;
    int32_t sblIndex = 0;

    // Index 1 or 2, control enabled (bit 31, not all ones), a duty offset, a usable frequency;
    // the first check that fails is logged.
    bool isValidBacklight() const;
};

class DPST::Impl {
  public:
    explicit Impl(int pluginId) : m_pluginId(pluginId) {}

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const pwr::OptionPairs& options);
    int processMetadata(const pwr::Metadata* metadata);
    void reset(uint8_t reason, uint64_t timestamp) {
        m_resetTsc = timestamp;
        m_resetReason = reason;
    }
    int initReports(const pwr::SystemMetadata& system);
    // `inRun`: the sample was taken in the run's time (see pwr::RunWindow); only such samples
    // count among the invalid ones the report notes.
    int process(const pv_driver_msg* message, bool inRun);
    int finalizeReports();

    // Replaces the display settings text with that of one "DISPLAY-INFO" pair; false when the
    // key is not one or the value does not hold four ':'-separated texts.
    bool addActiveDisplayInfoToPreMetricText(const std::string& key, const std::string& value);
    void DebugPrintSBLInfo() const;
    // The note printed before the container's tables.
    std::string preMetricText() const;

    const std::map<int, BacklightInfo>& backlights() const { return m_backlights; }
    // The enabled backlights whose frequency register read 0 at set-up (each left out), by
    // index, with the set-up value's name.
    const std::vector<std::pair<int, std::string>>& zeroFrequencyKeys() const { return m_zeroFrequencyKeys; }
    // The set-up found no backlight to report (its note said so).
    bool noActiveBacklight() const { return m_noActiveBacklight; }
    bool enabled() const { return m_enabled; }
    bool legacyFormat() const { return m_legacyFormat; }
    const pwr::Metric* metric() const { return m_metric.get(); }

  private:
    // One "DISPLAY-INFO<n>" pair per active display.
    static void addDisplayInfoMetadata(pwr::MetricMetadata& metadata);
    void createInputMsg(std::vector<pwr::InputMsg*>& messages, const std::map<uint32_t, uint32_t>& readMap,
                        uint64_t maskedBase) const;
    // The duty cycle of a backlight in percent, counting the samples it corrects.
    double dutyPercent(const BacklightInfo& backlight, bool inRun);
    // The backlight's sample of that timestamp was left out: the time since its last one is
    // not measured.
    void leaveOut(int index, uint64_t timestamp);

    int m_pluginId;
    std::unique_ptr<pwr::Metric> m_metric;
    std::unique_ptr<HistogramAccumulator> m_histogram;  // the container's, kept here
    std::unique_ptr<pwr::DataElement> m_element;
    std::map<int, const pwr::EntityHandle*> m_entities;
    std::map<int, BacklightInfo> m_backlights;
    bool m_enabled = false;
    bool m_legacyFormat = false;
    uint32_t m_zeroFrequencyCount = 0;
    uint32_t m_over100Count = 0;
    pwr::UnreadWords m_unread{"dpst"};  // duty words read all ones, by backlight index
    std::string m_displayText;
    std::vector<std::pair<int, std::string>> m_zeroFrequencyKeys;
    bool m_noActiveBacklight = false;
    uint64_t m_resetTsc = 0;
    uint8_t m_resetReason = 5;
};
