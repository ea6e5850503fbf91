// Discrete-graphics package C-state status: per configured C-state list, the state whose
// value a bit field of the aggregated-telemetry value holds, sample by sample.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <deque>
#include <vector>

#include "plugins/internal/aggr_telem_status_plugin.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
}  // namespace pwr

inline constexpr const char* kAggrTelemPkgCstateStatusUuid = "6af5cf1b-e7cc-4fcd-a489-f01c7fabcd8b";

// One C-state list: a status field and the names of its values.
struct CStateListEntry {
    static constexpr uint64_t kNone = ~uint64_t{0};

    std::string name;  // the list name in upper case
    uint32_t lsb = 0;
    uint32_t msb = 0;
    std::map<uint64_t, std::string> states;
    std::map<uint64_t, const pwr::DataDescriptor*> stateDescriptors;  // filled by initReports
    uint64_t notC0 = kNone;  // the value named "Not-C0", or kNone
    std::string title;
};

class AggrTelemPkgCstateStatus : public AggrTelemStatusPlugin {
  public:
    class Impl;

    AggrTelemPkgCstateStatus();

    // A sample at a reset timestamp is consumed by the reset.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
};

class AggrTelemPkgCstateStatus::Impl : public SingleCapabilityImpl {
  public:
    explicit Impl(int pluginSid);
    ~Impl() override;

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

    const std::deque<CStateListEntry>& entries() const { return m_entries; }
    const std::vector<std::unique_ptr<pwr::Metric>>& metrics() const { return m_metrics; }

  private:
    telemetry::UnreadRecords m_unread{"dgfx-pkg-cstate-status"};
    pwr::UnreadWords m_allOnes{"dgfx-pkg-cstate-status"};
    pwr::UnreadFields m_unreadFields{"dgfx-pkg-cstate-status"};
    StatusCodesNotNamed m_codesNotNamed{"dgfx-pkg-cstate-status"};
    CStateListEntry* entryNamed(const std::string& upperName);
    CStateListEntry* entryAddressedBy(const std::string& key, const char* marker);

    std::vector<std::unique_ptr<pwr::DataElement>> m_elements;  // per list, in list id order
    std::vector<std::unique_ptr<pwr::Metric>> m_metrics;        // per list, in list id order
    std::vector<uint8_t> m_given;                               // per list: a state was given to its metric
    std::vector<CStateListEntry*> m_listEntries;                // per list, its entry (initReports)
    std::map<uint64_t, std::string> m_listNames;                // list id -> name as configured
    // A deque: the report set-up keeps pointers to entries, and a later list may be added.
    std::deque<CStateListEntry> m_entries;
    bool m_listParsed = false;
};
