// The worker of "tcss-pm-dbg": per watched IP of the Type-C subsystem, the number of power
// management requests, their average latency tolerance and the latency-tolerance limit.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/plugin_requirement.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/latency_accumulator.h"
#include "runtime/counter_through_top.h"
#include "runtime/held_sample_feeds.h"
#include "runtime/unread_words.h"

namespace pwr {
class EntityHandle;
class InputMsg;
class Metadata;
struct SystemMetadata;
}  // namespace pwr

class TCSSIPPMStatusMetric {
  public:
    static constexpr int kMetricId = 2;
    static constexpr int kKindCount = 4;

    explicit TCSSIPPMStatusMetric(int pluginId) : m_pluginId(pluginId) {}

    // Collection set-up (type_c_telem_setup.cpp). `setUpDone` is the process-wide flag: the
    // selection and the select write run until one set-up has succeeded. 1 on failure, with
    // nothing written and nothing scheduled.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const pwr::OptionPairs& options, uint64_t registerBase, bool& setUpDone);
    // The known-IP map of these options (the "TCSS-IP-MAP" keys).
    static std::map<std::string, uint32_t> knownIps(const pwr::OptionPairs& options);
    // The IOM_TELEM_CONFIG value that selects the three IPs: the three select fields of `read`
    // replaced (each up to the next start bit, the last 4 bits wide), the other bits kept.
    uint32_t composeSelect(uint32_t read) const;

    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const pv_driver_msg* message);
    int finalizeReports();

    // The first "tcss-ip" option's list (upper case); later ones are ignored.
    void requestIps(const std::vector<std::string>& names) {
        if (m_requestedIps.empty()) {
            m_requestedIps = names;
        }
    }
    const std::vector<std::string>& requestedIps() const { return m_requestedIps; }
    const std::vector<std::string>& selectedIps() const { return m_selectedIps; }
    const pwr::Metric* metric(int kind) const { return kind >= 0 && kind < kKindCount ? m_metrics[kind].get() : nullptr; }
    static int fieldKind(const std::string& name);

  private:
    int m_pluginId;
    std::unique_ptr<LatencyAccumulator> m_latency[2];  // kinds 1 and 2; their metrics use them
    std::unique_ptr<pwr::Metric> m_metrics[kKindCount];
    std::map<int, std::string> m_ipNames;
    std::map<int, const pwr::EntityHandle*> m_ipEntities;
    std::unique_ptr<pwr::DataElement> m_elements[kKindCount];
    std::map<uint32_t, int> m_fieldKindMap;
    std::vector<int> m_fieldKinds;  // by field position, from m_fieldKindMap at initReports
    std::map<uint8_t, std::vector<uint32_t>> m_previousValues;
    std::vector<uint32_t> m_current;  // scratch of process
    std::vector<uint8_t> m_fed;       // by field position: 1 once a measured delta was given
    // The kind of the field at a position (a position without one counts as kind 0).
    int kindAt(std::size_t p) const { return p < m_fieldKinds.size() ? m_fieldKinds[p] : 0; }
    // By field position: a request count's or accumulated latency's all ones waiting for its
    // next reading; and, scratch of process, whether it is held in this sample (first or
    // still), whether the all ones held before was no reading, or whether it passed its top.
    std::vector<pwr::CounterThroughTop> m_throughTop;
    static constexpr uint8_t kFirstHeld = 1;
    static constexpr uint8_t kStillHeld = 2;
    std::vector<uint8_t> m_heldNow;
    std::vector<uint8_t> m_afterUnread;
    std::vector<uint8_t> m_acrossTop;
    // By IP slot, scratch of process: its request count's all ones held was no reading.
    uint8_t m_requestsAfterUnread[3] = {};
    // The deltas of the samples since a counter was first held at all ones, one component per
    // field: they wait for the reading that tells whether it was the counter's top, and reach
    // the containers in order. A component's baseline slot carries what it does: its time since
    // the last value given was not measured, and/or the sample is its new baseline.
    pwr::HeldSampleFeeds m_feeds;
    std::size_t m_feedComponents = 0;
    static constexpr uint64_t kNotMeasured = 1;
    static constexpr uint64_t kRebase = 2;
    // By IP slot: the request count given for the sample being given (its TSC), which that
    // sample's average latency divides; and the position of its request count (SIZE_MAX when
    // none).
    uint64_t m_rowRequests[3] = {};
    uint64_t m_rowRequestsTsc[3] = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    std::size_t m_requestsPosition[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    uint64_t m_lastTsc = 0;  // of the last sample of the counters' message
    // Gives a sample of the counters' message to the containers, or to the wait while a counter
    // is held at its top.
    int feedSample(uint64_t tsc, std::size_t n, const std::vector<uint32_t>& previous);
    int flush();
    // One field's part of a sample: its delta, or (`baseline`) what its baseline slot says.
    int give(uint64_t tsc, std::size_t p, uint64_t value, bool baseline);
    // Ends a wait that has grown as long as it may (its counters held were not read).
    int giveUpWait(uint64_t tsc);
    // Says the field at p not read, and its time (with its IP's average latency's, for a
    // request count) up to tsc not measured.
    void notMeasuredSince(std::size_t p, uint64_t tsc);
    // Judges each counter's reading (m_throughTop), and keeps the last value read of one held.
    void judgeCounters(std::size_t n, const std::vector<uint32_t>& previous);
    // Says once that the field at `position` (of `kind`, for IP slot `ip`) reads all ones.
    void sayUnread(std::size_t position, int kind, std::size_t ip);
    // The unread words' keys of the sample's fields, beside the set-up's register addresses.
    static constexpr uint64_t kWordKeyBase = uint64_t{1} << 48;
    bool m_warnedUnreported = false;
    bool m_warnedLength = false;

    // Set-up.
    uint64_t m_IomTelemConfigRegoffset = 0;
    uint32_t m_iomTelemConfigInitVal = 0;
    // The set-up's words that read all ones, each said once.
    pwr::UnreadWords m_unreadWords{"tcss-pm-dbg"};
    std::map<std::string, uint32_t> m_knownIps;
    uint32_t m_selectStartBits[3] = {};
    uint32_t m_demotionStartBit = 0;
    uint32_t m_demotionMask = 0;
    std::map<std::string, uint32_t> m_demotionCauses;
    std::vector<std::string> m_requestedIps;
    std::vector<std::string> m_selectedIps;
};

// The IP selection of "tcss-pm-dbg": the requested names (or the default list) completed to
// three with the defaults; false after an ERROR naming the option and the value.
bool selectTcssIps(const std::vector<std::string>& requested, const std::map<std::string, uint32_t>& known,
                   std::vector<std::string>& selected);
