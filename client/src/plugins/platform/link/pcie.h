// PCI Express links: how long each root port's link spends in each power state and whether
// it is active (pcie-lpm), and the latency tolerance each port's device requests (pcie-ltr).
// The plug-in finds its devices itself at set-up (LinkStateCommon), builds its own register
// reads, saves what post-processing needs as metadata, and hands the samples to its two
// report objects.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "plugins/platform/link/link_state_common.h"

class MMIOOperation;
class PCIeLpmReport;
class PCIeLtrReport;
namespace pwr {
class InputMsg;
class MetricMetadata;
}  // namespace pwr

inline constexpr const char* kPcieUuid = "1f89f8a8-ca2c-40cd-8467-a36f72bb78b9";

// What a metric metadata record of the plug-in carries, in the place of its metric id.
enum PCIeMetadataKind : int {
    kPcieDeviceNames = 0,
    kPcieDeviceLists = 1,
    kPcieReportEnabled = 2,
    kPcieMmioRegisters = 3,
    kPciePortBitMap = 4,
    kPcieGbeBitMap = 5,
};

// Set once the device discovery of a collection has completed.
extern bool g_pcieDevicesReady;

class PCIe : public MetricPlugin, public LinkStateCommon {
  public:
    static constexpr uint8_t kLpmMetricId = 9;
    static constexpr uint8_t kLtrMetricId = 1;

    PCIe();
    ~PCIe() override;

    void handleBroadcastOption(const std::string& option) override;
    // 0: every message is processed; the metrics take the sample after a sleep as a new
    // baseline only, and show the time across the sleep as Unknown.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // What the set-up gathered, for tests and post-processing in the same run.
    int32_t totalReadsLpm() const { return m_TotalReadsLpm; }
    int32_t totalReadsLtr() const { return m_TotalReadsLtr; }
    uint16_t gbeIntervalMs() const { return m_GbeIntervalMs; }
    const PCIeLpmReport* getLpmReport() const { return m_LpmReport; }
    const PCIeLtrReport* getLtrReport() const { return m_LtrReport; }

  protected:
    // A collection starts with discovery pending, empty lists and without the settings of an
    // earlier run; a post-processing also without the report objects, the registry and the
    // device names of an earlier one.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    PCIeLpmReport& lpmReport();
    PCIeLtrReport& ltrReport();
    void clearRunState();

    // Set-up (pcie_collection.cpp).
    bool discoverDevices(const pwr::OptionPairs& options, std::vector<pwr::InputMsg*>& messages,
                         std::vector<pwr::Metadata*>& metadata);
    bool enableVmdController(const std::string& bus, const std::string& device, const std::string& function,
                             std::vector<pwr::InputMsg*>& messages);
    void addDeviceNames(std::vector<pwr::Metadata*>& metadata);
    void readLinkPowerKeys(const pwr::OptionPairs& options);
    // The writes a device's reads need first, added to the message and done once now; the
    // value each register held before the collection's first write to it goes into `restore`,
    // which puts it back at the end.
    bool addDeviceWrites(pwr::InputMsg& message, pwr::InputMsg& restore, const PCIeDeviceRecord& record,
                         int32_t& total);
    // Saves the register's value into `restore` (at the collection's first write to it), then
    // adds the write: true when the write failed.
    bool addRestoredMmioWrite(pwr::InputMsg& message, pwr::InputMsg& restore, uint64_t address, uint64_t value,
                              uint64_t mask);
    // A message of FINI writes, empty: pushed after the read message's writes, when it has any.
    std::unique_ptr<pwr::InputMsg> newRestoreMessage(uint8_t metricId) const;
    bool buildLinkPowerMessages(bool optionMode, std::vector<pwr::InputMsg*>& messages,
                                std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& options);
    bool buildLatencyMessage(bool optionMode, std::vector<pwr::InputMsg*>& messages,
                             std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& options);
    bool buildGbeMessage(pwr::InputMsg& message);
    void sendGbeInterval(uint16_t intervalMs);
    void writeSetupMetadata(std::vector<pwr::Metadata*>& metadata) const;

    // Metadata (pcie_metadata.cpp).
    int readDeviceLists(const pwr::MetricMetadata& record);

    PCIeLpmReport* m_LpmReport = nullptr;
    PCIeLtrReport* m_LtrReport = nullptr;
    bool m_LpmReportEnabled = false;
    bool m_LtrReportEnabled = false;
    std::map<std::string, uint64_t> m_MmioRegisters;
    std::map<std::string, std::vector<uint64_t>> m_PortBitMap;
    std::map<std::string, uint64_t> m_GbeBitMap;
    uint64_t m_DmiCapValue = 0;
    uint64_t m_DmiStsValue = 0;
    int32_t m_DmiCapStartBit = -1;
    int32_t m_DmiStsStartBit = -1;
    uint32_t m_BitShift = 0;
    uint32_t m_MaxClkreq = 0;
    uint32_t m_IgnorePort = 0;
    // The registers whose value before the collection is saved for their restore.
    std::set<uint64_t> m_SavedRegisters;
    // Of those, the registers whose read gave no reading: they are never written.
    std::set<uint64_t> m_UnreadRegisters;
    uint32_t m_GbeClkreqEnable = 0;
    uint16_t m_GbeIntervalMs = 0;
    int32_t m_TotalReadsLpm = 0;
    int32_t m_TotalReadsLtr = 0;
    // The option messages are built once per collection (at the first option call).
    bool m_OptionMessagesBuilt = false;
};
