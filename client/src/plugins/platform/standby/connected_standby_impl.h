// The implementation object behind the ConnectedStandby plug-in's slots: the register
// messages and their handlers, the timeline of sessions and moments, and the reports.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/records_before_slice.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/standby/connected_standby.h"
#include "plugins/platform/standby/cs_data_handlers.h"
#include "plugins/platform/standby/cs_session.h"
#include "runtime/unread_words.h"

namespace pwr {
class Attribute;
class DataDescriptor;
class TableMessage;
}  // namespace pwr

class ConnectedStandby::Impl {
  public:
    struct MessageInfo {
        std::string name;
        std::vector<std::string> registers;
    };
    // Moment totals of a kind: for 9 and 11 the start of the open period (0 when none),
    // for 10 and 12 the summed duration and the count of closed ones.
    using MomentTotals = std::map<int, std::pair<uint64_t, uint64_t>>;

    explicit Impl(int pluginId);
    ~Impl();

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const pv_driver_msg& message);
    int finalizeReports();

    // The analyses of one message's payload (a whole event record).
    void analyseOsEvent(const uint8_t* payload, std::size_t length);
    void analyseMoment(uint16_t eventId, const uint8_t* payload, std::size_t length);
    void analyseDeviceState(const uint8_t* payload, std::size_t length);
    // Writes the pending OS events at or before the timestamp, oldest first.
    void flush(uint64_t timestamp);

    const std::vector<CsSession>& sessions() const { return m_sessions; }
    const MomentTotals& momentTotals() const { return m_momentTotals; }
    const std::map<std::string, int>& issueCounts() const { return m_issueCounts; }
    const std::map<std::string, float>& scales() const { return m_scales; }
    const std::map<std::string, uint64_t>& ltrSettings() const { return m_ltrSettings; }
    const std::map<int, MessageInfo>& messages() const { return m_messages; }
    const CsDataHandler* handlerOf(int messageId) const;
    std::size_t pendingEventCount() const { return m_pending.size(); }
    const pwr::Metric* metric() const { return m_metric.get(); }

  private:
    int writeRow(int kind, const std::string& issue, const std::string& data, uint64_t timestamp);
    const pwr::DataDescriptor* rowDescriptor(int kind, const std::string& issue, const std::string& data);
    // Closes the last (outside) record at its latest time and opens a session there.
    void repair();
    // The repair when the last record is an outside record, with the warning.
    void requireSession(const char* warning);
    void addMessageMetadata(const pwr::MsgMetadata& message);
    void addMetricMetadata(const pwr::MetricMetadata& values);
    // Adds the issue to the row's text, and to the counts when `counted` (its moment lies in
    // the run's window).
    void addIssue(std::string& issueText, const std::string& issue, bool counted);
    // Closes the open display-off period or moment (its start under openKind) into the
    // duration and count of closedKind; nothing when none is open.
    void closePeriod(int openKind, int closedKind, uint64_t timestamp);
    // Where the data ends with periods that may be open: a slice's stop, the last record read
    // of a log cut short, a killed run's last record; 0 for a run that ended.
    uint64_t dataEnd_i() const;
    // The last record read of the log of the plug-in's records where that log was cut short (its
    // end is lost); 0 otherwise.
    uint64_t lostEnd_i() const;

    // Whether a slice's window sees a session or a closed period (also without any event of
    // the timeline in it).
    bool windowSeesPeriods() const;
    int buildOsTable();
    int buildHwTable();

    int m_pluginId;
    const pwr::SystemMetadata* m_system = nullptr;
    // The time the run reports (a slice's window): the periods and sessions count their part
    // in it.
    pwr::RunWindow m_window;
    std::unique_ptr<pwr::Metric> m_metric;
    std::unique_ptr<pwr::DataElement> m_element;
    std::map<std::string, const pwr::Attribute*> m_attributes;
    std::map<int, MessageInfo> m_messages;
    std::map<int, std::unique_ptr<CsDataHandler>> m_handlers;
    // The registers that read all ones, said once each.
    pwr::UnreadWords m_unread{"connected-standby"};
    MomentTotals m_momentTotals;
    std::map<std::string, int> m_issueCounts;
    std::map<std::string, float> m_scales;
    std::map<std::string, uint64_t> m_ltrSettings;
    std::vector<CsSession> m_sessions;
    // OS events waiting for their row, by timestamp; events of one timestamp in arrival order.
    std::multimap<uint64_t, int> m_pending;
    // Row descriptors by their three texts, and the scratch key and texts a row is built in.
    std::unordered_map<std::string, const pwr::DataDescriptor*> m_descriptors;
    std::string m_key;
    std::string m_dataText;
    std::string m_issueText;
    std::vector<std::string> m_dataStrings;
    std::vector<std::string> m_issueStrings;
    // The instant of the last row as analysed and as written (see writeRow; 0 before the first).
    uint64_t m_lastRowTime = 0;
    uint64_t m_lastRowWrittenTime = 0;
};
