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
    // By field position: a request count's or accumulated latency's all ones waiting for its
    // next reading; and, scratch of process, whether it is held in this sample, or whether the
    // all ones held before was no reading.
    std::vector<pwr::CounterThroughTop> m_throughTop;
    std::vector<uint8_t> m_heldNow;
    std::vector<uint8_t> m_afterUnread;
    // By IP slot, scratch of process: its request count is held, or was no reading; its
    // accumulated latency is held.
    uint8_t m_requestsHeld[3] = {};
    uint8_t m_requestsAfterUnread[3] = {};
    uint8_t m_latencyHeld[3] = {};
    // By IP slot: the requests of the intervals its accumulated latency was held in, which its
    // next average divides by too.
    uint64_t m_ltrRequests[3] = {};
    uint64_t m_lastTsc = 0;  // of the last sample of the counters' message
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
