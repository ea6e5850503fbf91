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
#include "runtime/counter_through_top.h"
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
    // `inRun`: the sample lies in the run's time (see pwr::liesInRun); the enabling is counted
    // of such samples only.
    int process(const pv_driver_msg* message, bool inRun);
    int finalizeReports();
    // The note printed before the container's tables.
    std::string summaryText() const;

  private:
    // Notes a sample holding 0xFFFFFFFF: the notice once per run, the warning every time.
    void noteUnreadValue(uint64_t timestamp);
    // Hands over the entries of each counter read since its last value read; false on a
    // failure. A counter without a value read before (none yet, or its last one left out)
    // takes this one as its baseline and hands over nothing; the one after it counts from this
    // sample's time. A sample left out costs a counter its own interval and the next, and no
    // other counter any. An entry counter holding all ones hands over nothing until its next
    // reading tells whether it passed through its top (`held`); one that did counts the parts of
    // its advance that lie in measured time, over the time since its last value read.
    // `measured`: whether the sample's interval is measured (not the first after a resume,
    // which the container takes as its baseline).
    bool handOverDeltas(uint64_t timestamp, const uint32_t* values, const bool* unread, const bool* held,
                        bool measured);
    // Gives the container counter k's entries at the sample, spanning the time since `baseline`
    // (0: since the counter's last sample); false on a failure.
    bool feed(std::size_t k, uint64_t timestamp, uint64_t delta, uint64_t baseline);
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
    // By position: no value to count from (none read yet, or the last one left out), and the
    // timestamp of the sample whose value became the counter's baseline.
    std::array<bool, kRegisterCount> m_previousUnread{};
    std::array<uint64_t, kRegisterCount> m_baselineTsc{};
    // By position: whether the register is an entry counter (its all ones may be a value), and
    // its reading of all ones waiting for the next.
    std::array<bool, kRegisterCount> m_isCounter{};
    std::array<pwr::CounterThroughTop, kRegisterCount> m_throughTop{};
    // By position: the counter's next delta is counted across its wrap (it passed its top).
    std::array<bool, kRegisterCount> m_acrossTop{};
    // By position: entries measured before a sample the container takes as its baseline (the
    // climb of a counter seen past its top only there), counted in the counter's next interval.
    std::array<uint32_t, kRegisterCount> m_carried{};
    // The timestamp of the last sample taken.
    uint64_t m_lastSampleTsc = 0;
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
