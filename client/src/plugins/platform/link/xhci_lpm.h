// USB link power: how long the link of every connected port behind an XHCI host controller
// spends in each link state (U0 to U3 and the other PORTSC states), with a table of each
// controller's and device's speed, link-power support, timeouts and exit latencies
// (xhci-lpm). The connected-standby options read the same ports at the connected-standby
// tracepoint and note every device found in U0. The plug-in finds its ports itself at
// set-up (the USB enumeration), builds its own register reads and saves what
// post-processing needs as metadata; the state names and table titles come from the
// configuration.
#pragma once
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "plugins/platform/link/link_state_common.h"
#include "plugins/platform/link/xhci_device_info.h"
#include "runtime/status_codes_not_named.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class InputMsg;
class Metric;
class TableMessage;
}  // namespace pwr

inline constexpr const char* kXhciLpmUuid = "05b4e780-df48-11e6-9598-0800200c9a66";

// Display names of the device list's records by position, read from the metadata.
extern std::map<int, std::string> xhciDeviceNames;
// The enumeration and the set-up metadata are still to be done in this collection.
extern bool xhciSetupPending;
// Keys naming a link state ("...DESC<n>..._STRING") and a capability-table column
// ("...CCOL<n>..._STRING").
extern const std::regex kXhciStatePattern;
extern const std::regex kXhciColumnPattern;


class XHCILPM : public LinkStateCommon, public MetricPlugin {
  public:
    static constexpr int kStateNameCount = 14;
    static constexpr int kColumnCount = 10;
    // The highest state id with a configured name; the metric adds "Unknown" for the time not
    // measured in a run with some.
    static constexpr int kHighestState = 16;
    // A port whose capability word or PORTSC reads all ones was not read: no state for that
    // sample, which is left out.
    static constexpr int kUnreadState = -1;

    XHCILPM();
    ~XHCILPM() override;

    // 0: every message is processed; the metric takes the sample after a sleep as a new
    // baseline only, and shows the time across the sleep as Unknown.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // The state id of a port from its capability word and PORTSC.
    static int decodeState(uint32_t capabilityWord, uint32_t portsc);

    // What the metadata and the configuration gave, for tests.
    uint32_t getTotalReads() const { return totalReads; }
    uint32_t getReportEnabled() const { return reportEnabled; }
    const std::string& getStateName(int index) const { return stateNames[index]; }
    const std::string& getColumnTitle(int index) const { return columnTitles[index]; }
    const std::string& getMetricContainerName() const { return metricContainerName; }
    const std::string& getOutputConfigTag() const { return outputConfigTag; }
    const std::string& getTableTitle() const { return tableTitle; }
    const std::string& getTableLegend() const { return tableLegend; }
    const std::vector<pwr::EntityHandle*>& getPortEntities() const { return portEntities; }

  protected:
    // A collection starts with its set-up pending and empty device list; a post-processing
    // also without the report objects, entities and names of an earlier one.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    // The configuration string a key names; false when the key names none. `unexpected` is
    // set for a key of the state or column form that names no known number.
    bool applyConfigurationString(const std::string& key, const std::string& value, bool& unexpected);
    static bool isConfigurationKey(const std::string& key);
    void dropReports();

    // Set-up (xhci_lpm_collection.cpp).
    int setUpDevices(std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& options,
                     const std::string& featureName);
    int buildMessage(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                     const std::string& featureName);
    int readDeviceListRecord(const pwr::MetricMetadata& record);

    // Reports (xhci_lpm_reports.cpp).
    bool initializeXHCILPMTable(const pwr::SystemMetadata& system);
    void buildCapabilityTable();
    void fillCapabilityRow(const XhciDeviceInfo& record, const std::string& name);
    // The port's sample of that timestamp was left out: only its own interval is not measured.
    void leaveOutPort(uint64_t timestamp, std::size_t port);
    int setPortState(uint64_t timestamp, std::size_t port, int state);
    // Says once the word of a port's sample that read all ones: its controller's capability
    // word when that is the one, else the port's PORTSC.
    void sayUnreadPort(std::size_t port, uint32_t capabilityWord, bool connectedStandby);

    uint32_t reportEnabled = 0;
    uint32_t totalReads = 0;
    pwr::Metric* metric = nullptr;
    std::map<int, const pwr::DataDescriptor*> stateDescriptors;
    pwr::DataElement* dataElement = nullptr;
    pwr::TableMessage* capabilityTable = nullptr;
    std::vector<pwr::EntityHandle*> portEntities;
    std::vector<std::size_t> portPositions;  // per port entity: its record's position in devList
    // Per record of devList: the name it is shown under, told apart from like-named ports.
    std::vector<std::string> shownNames;
    // The words some sample read as all ones, each said once: a PORTSC (keyed by its controller
    // and offset, as ports may share one) and a controller's capability word.
    pwr::UnreadWords unreadWords{"xhci-lpm"};
    // The link states no state id names, each said once.
    pwr::StatusCodesNotNamed codesNotNamed{"xhci-lpm"};
    std::string metricContainerName;
    std::string outputConfigTag;
    std::string stateNames[kStateNameCount];
    std::string tableTitle;
    std::string tableLegend;
    std::string columnTitles[kColumnCount];
    // The state descriptors by state id 0 to 16 (null where there is none), for the samples.
    const pwr::DataDescriptor* stateById[kHighestState + 1] = {};
};
