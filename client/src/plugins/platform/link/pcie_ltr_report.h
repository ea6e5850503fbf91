// The latency-tolerance report of the PCIe plug-in: per sampled root port the snoop and
// no-snoop latency its device requests, as two metrics with latency histograms, Min/Max
// tables and a table of the ports' LTR capabilities and overrides. Samples of the
// connected-standby message only leave a note for each latency at or below 3000 ns.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/system_metadata.h"
#include "plugins/platform/link/latency_accumulator.h"
#include "plugins/platform/link/ltr_min_max_table.h"
#include "plugins/platform/link/pcie_device_record.h"
#include "runtime/unread_words.h"

class WriterStream;
namespace pwr {
class DataElement;
class EntityHandle;
class Metric;
class TableMessage;
}  // namespace pwr

// The snoop (type 0) and no-snoop (type 1) latencies, in nanoseconds, a port's words give: from
// word A when the port reports its own (its snoop override is not forced and bit 4 of word B is
// set) or is a PEG port, else from its override values; kNoLtrRequirement for a field without
// its requirement bit.
// False when the words that hold the latencies read all ones (no reading).
bool pcieLatencies(const PCIeDeviceRecord& record, uint32_t wordA, uint32_t wordB, uint64_t latency[2]);

class PCIeLtrReport {
  public:
    static constexpr uint64_t kConnectedStandbyThresholdNs = 3000;

    PCIeLtrReport() = default;
    ~PCIeLtrReport();
    PCIeLtrReport(const PCIeLtrReport&) = delete;
    PCIeLtrReport& operator=(const PCIeLtrReport&) = delete;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& metadata, bool reportEnabled);
    int initLtrTable();
    void buildCapabilityTable();
    void buildMinMaxTable(uint32_t type);
    int finalizeReports();
    // A port whose words read all ones has the value "Unknown" at that sample; a sample taken
    // while the machine slept gives no extreme to the Min/Max tables.
    int process(const pwr::SystemMetadata& metadata, const pv_driver_msg* message, int expectedBytes);

    bool isReportEnabled() const { return m_ReportEnabled; }

  private:
    void noteLowLatencies(uint64_t timestamp, const pwr::EntityHandle& entity, const uint64_t latency[2]) const;
    // Says once per port that its LTR register reads all ones.
    void sayUnread(std::size_t device, bool connectedStandby);

    pwr::Metric* m_Metrics[2] = {nullptr, nullptr};
    // Per latency type, the element of each port, which holds the port's value text at the
    // last sample: the ports of a type are one sampling point of the type's metric.
    std::vector<pwr::DataElement*> m_Elements[2];
    std::vector<pwr::EntityHandle*> m_DeviceEntities;
    pwr::TableMessage* m_CapabilityTable = nullptr;
    pwr::TableMessage* m_MinMaxTables[2] = {nullptr, nullptr};
    LtrMinMaxTable* m_MinMax = nullptr;
    bool m_ReportEnabled = false;

    // The metrics' accumulators, which the metrics do not own.
    std::unique_ptr<LatencyAccumulator> m_Accumulators[2];
    std::vector<uint32_t> m_WordA;
    uint32_t m_WordCount = 0;
    // The value text of each port and type, kept with the latency it shows: a port asks the
    // same latency sample after sample, so the text is built only when it changes.
    struct LatencyText {
        uint64_t latency = 0;
        bool set = false;
        std::string text;
    };
    std::vector<LatencyText> m_Texts;  // 2 per port
    std::string m_UnknownText = "Unknown";
    pwr::UnreadWords m_Unread{"pcie-ltr"};  // per port: its LTR register read all ones
};
