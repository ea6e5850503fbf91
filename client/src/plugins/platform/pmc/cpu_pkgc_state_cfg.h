// Package C-state configuration: the fields of the package C-state configuration-control and
// power-control registers (read once, handed over as INIT values) as one text block, and the
// interrupt response time (IRT) of each package C-state, sampled during the run as text with
// its minimum and maximum.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/set_up_reading.h"
#include "plugins/platform/pmc/single_capability_plugin.h"
#include "runtime/status_codes_not_named.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataElement;
class EntityHandle;
class Metric;
class MetricMetadata;
class MsgMetadata;
class TableMessage;
}  // namespace pwr

inline constexpr const char* kCPUPkgCStateCfgUuid = "41fc060b-fada-4685-a09f-cf25161964a7";

// The latency of a field that holds no IRT.
inline constexpr uint64_t kNoIrt = ~uint64_t{0};

// The latency in ns of a 16-bit IRT field (bit 15 valid, bits 12-10 unit, bits 9-0 value);
// kNoIrt when the field is not valid, 0 for a unit beyond 5.
uint64_t decodeIrt(uint16_t field);

class CPUPkgCStateCfg : public SingleCapabilityPlugin {
  public:
    class Impl;

    CPUPkgCStateCfg();

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
    void logInitPair(const std::string& key, const std::string& value) const override;
};

class CPUPkgCStateCfg::Impl : public SingleCapabilityImpl {
  public:
    explicit Impl(int pluginSid);
    ~Impl() override;

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Without samples nothing is written; otherwise the text block, the min/max table (unless
    // suppressed) and the container's own summary.
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

    // False when no register of the text was read at set-up (nothing written).
    bool writeConfigurationText();
    int writeMinMaxTable();

  private:
    // One IRT register: an operation of an input message, with the extremes of its latency.
    struct Counter {
        int messageId;
        std::size_t operation;
        std::string name;
        const pwr::EntityHandle* entity = nullptr;
        uint64_t minimum = 0;
        uint64_t maximum = 0;
        bool seen = false;
        // A value was read, in the run's window or not: a run that took none in it says so.
        bool read = false;
    };
    // Per operation of a message, the index of its counter; -1 for a register-value operation.
    using MessageLayout = std::vector<int>;

    int readConstants(const pwr::MetricMetadata& metadata);
    int readCounters(const pwr::MsgMetadata& metadata);
    static void appendLatencyText(uint64_t latency, std::string& text);

    bool m_suppressMinMax = false;
    pwr::Metric* m_container = nullptr;
    pwr::DataElement* m_element = nullptr;
    std::unique_ptr<pwr::TableMessage> m_minMaxTable;
    pwr::SetUpReading m_configControl;  // the registers read at set-up, as read
    pwr::SetUpReading m_powerControl;
    // The registers the result holds no number of, said when the reports are set up.
    std::vector<std::string> m_registerFaults;
    std::vector<Counter> m_counters;             // in metadata order
    pwr::UnreadWords m_unread{"cpu-pkgc-cfg"};   // by counter index: the registers said to read all ones
    std::map<int, MessageLayout> m_messages;     // by message id
    std::vector<std::string> m_fieldNames;       // in the order of their starting bits
    std::map<std::string, std::array<uint32_t, 2>> m_fieldLayout;  // starting bit, mask
    std::map<uint32_t, std::string> m_maxPkgCStateNames;
    std::map<uint32_t, std::string> m_pkgCStateLimitNames;
    pwr::StatusCodesNotNamed m_codesNotNamed{"cpu-pkgc-cfg"};  // the maps' fields, by map
    std::string m_text;  // the sample value being set, reused
};
