// The implementation object behind the DisplayStateOcc plug-in's slots.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/pending_reset.h"
#include "plugins/platform/display/display_state_occ.h"
#include "runtime/held_counter_samples.h"
#include "runtime/unread_words.h"

class DisplayStateOcc::Impl {
  public:
    // The registers in the order the input message reads them.
    enum Register : uint8_t { kDC5, kDC6, kDC6v, kEnable, kDCxCO, kRegisterCount };
    static constexpr const char* kRegisterNames[kRegisterCount] = {"DC5", "DC6", "DC6V", "ENABLE", "DCxCO"};

    explicit Impl(int pluginId) : m_pluginId(pluginId) {}

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const pwr::OptionPairs& options);
    int processMetadata(const pwr::Metadata* metadata);
    void reset(uint8_t reason, uint64_t timestamp) { m_pendingReset.record(reason, timestamp); }
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    // `inRun`: the sample lies in the run's time (see pwr::RunWindow); the enabling is counted
    // of such samples only.
    int process(const pv_driver_msg* message, bool inRun);
    int finalizeReports();
    // The note printed before the container's tables.
    std::string summaryText() const;

  private:
    // Notes a sample holding 0xFFFFFFFF: the notice once per run, the warning every time.
    void noteUnreadValue(uint64_t timestamp);
    // Gives the containers one sample (see pwr::HeldCounterSamples): each counter's entries in
    // its interval, or the counter's new baseline; false on a failure.
    bool feedRow(const pwr::HeldCounterSamples::Row& row);
    // Gives the container counter k's entries at the sample, spanning the time since its last
    // baseline where one was taken since its last entries (else since its last sample); false on
    // a failure.
    bool feed(std::size_t k, uint64_t timestamp, uint64_t delta);
    // Counter k's new baseline at the sample; false on a failure.
    bool rebase(std::size_t k, uint64_t timestamp);
    // The register k read all ones that was no reading: said once.
    void sayUnread(std::size_t k);
    void countEnabling(uint32_t enableValue);

    int m_pluginId;
    std::unique_ptr<pwr::Metric> m_metric;
    std::unique_ptr<pwr::DataElement> m_element;
    const pwr::EntityHandle* m_display = nullptr;
    PendingReset m_pendingReset;
    // The registers of a sample by position, as the metadata names them in read order, and
    // the descriptor of each entry counter (null for the enable and DCxCO registers).
    std::vector<std::string> m_counterNames;
    std::vector<const pwr::DataDescriptor*> m_descriptors;
    std::array<uint32_t, kRegisterCount> m_previous{};
    // By position: no value to count from (none read yet, or the last one left out).
    std::array<bool, kRegisterCount> m_previousUnread{};
    // By position, as the samples are given: the timestamp of the sample whose value became the
    // counter's baseline, until its next entries are given; 0 when none.
    std::array<uint64_t, kRegisterCount> m_baselineTsc{};
    // By position: whether the register is an entry counter (its all ones may be a value).
    std::array<bool, kRegisterCount> m_isCounter{};
    // The samples on their way to the container, by position; they wait while an entry counter
    // is held at all ones.
    pwr::HeldCounterSamples m_samples;
    bool m_havePrevious = false;
    uint32_t m_capability = 0xFFFFFFFF;
    WriterStream* m_stream = nullptr;
    int m_dcxCount = 0;
    int m_dc5Count = 0;
    int m_dc6Count = 0;
    int m_dc6vCount = -1;  // -1: no DC6v counter configured
    bool m_invalidNoticeGiven = false;
    pwr::UnreadWords m_unread{"display-state"};
};
