// The link-power report of the PCIe plug-in: the link state of each sampled root port and of
// the GBE controller ("PCIe LPM"), whether each port's data link is active ("PCIe Link
// Active"), and the static capability, CLKREQ mapping and DMI notes of the platform. Samples of
// the connected-standby message only leave a note for each port found in an active state.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/system_metadata.h"
#include "runtime/unread_words.h"

class WriterStream;
namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
class TableMessage;
}  // namespace pwr

// The values of the metric "PCIe LPM".
enum PCIeLinkState : int {
    kLinkL0 = 0,
    kLinkL0s = 1,
    kLinkL0sTx = 2,
    kLinkL0sRx = 3,
    kLinkL1 = 4,
    kLinkL11 = 5,
    kLinkL12 = 6,
    kLinkL2 = 7,
    kLinkL3 = 8,
    kLinkDown = 9,
    kLinkRetrain = 10,
    kLinkOther = 11,
};

// The values of the metric "PCIe Link Active".
enum PCIeLinkActivity : int {
    kLinkActive = 0,
    kLinkInactive = 1,
};

// The state a link-state register word gives: the 4-bit field at `linkStateBit` through the
// code table of the encoding (0, or any other value), and for L1 the substate byte five bits
// above it.
PCIeLinkState pcieLinkStateOf(uint32_t word, uint32_t linkStateBit, uint8_t linkStateEncoding);

class PCIeLpmReport {
  public:
    PCIeLpmReport() = default;
    ~PCIeLpmReport();
    PCIeLpmReport(const PCIeLpmReport&) = delete;
    PCIeLpmReport& operator=(const PCIeLpmReport&) = delete;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& metadata, bool reportEnabled);
    // True on failure.
    bool initLpmTable();
    int finalizeReports();
    // A port (or GBE function) whose word reads all ones is left out of the sample: its metric
    // is told so.
    int process(const pwr::SystemMetadata& metadata, const pv_driver_msg* message, int expectedBytes);

    // The static tables and notes (pcie_capability_tables.cpp).
    void buildClkreqTable();
    std::string getDmiCapabilityText() const;
    std::string getDmiStatusText() const;
    void buildCapabilityTable(uint32_t which);

    uint16_t getGbeIntervalMs() const { return m_GbeIntervalMs; }
    void setGbeIntervalMs(uint16_t intervalMs) { m_GbeIntervalMs = intervalMs; }
    bool isReportEnabled() const { return m_ReportEnabled; }

  private:
    int processGbe(const pv_driver_msg& message);
    int setState(uint64_t timestamp, const pwr::EntityHandle* entity, int state, bool gbe);
    const pwr::DataDescriptor* stateDescriptor(int state) const;
    // Says once each CLKREQ mapping register the port bit map names but the run did not read.
    void sayMissingClkreqRegisters();
    // Says once that the port's word reads all ones (status: its link status word).
    void sayUnread(std::size_t port, bool status, bool connectedStandby);

    pwr::Metric* m_StateMetric = nullptr;
    pwr::Metric* m_LinkActiveMetric = nullptr;
    pwr::DataElement* m_DataElement = nullptr;  // of the GBE samples
    // The element of each root port in each metric, which holds the port's state or activity
    // at the last sample: the ports are one sampling point of each metric.
    std::vector<pwr::DataElement*> m_StateElements;
    std::vector<pwr::DataElement*> m_ActiveElements;
    std::map<int, const pwr::DataDescriptor*> m_StateDescriptors;
    std::map<int, const pwr::DataDescriptor*> m_LinkDescriptors;
    std::vector<pwr::EntityHandle*> m_DeviceEntities;
    std::vector<pwr::EntityHandle*> m_GbeEntities;
    std::map<int, pwr::TableMessage*> m_CapabilityTables;
    pwr::TableMessage* m_ClkreqTable = nullptr;
    bool m_ReportEnabled = false;
    uint16_t m_GbeIntervalMs = 0;

    // Where each port's word A lies, and the words a sample holds; set at initReports.
    std::vector<uint32_t> m_WordA;
    uint32_t m_WordCount = 0;
    // The elements of the ports read at the current sample, in their order: a port whose word
    // reads all ones is left out of the sample.
    std::vector<pwr::DataElement*> m_PointStates;
    std::vector<pwr::DataElement*> m_PointActive;
    // The ports' words that read all ones (key 2 * port, plus 1 for the link status word).
    pwr::UnreadWords m_Unread{"pcie-lpm"};
    // The descriptors by state, for the per-sample path.
    const pwr::DataDescriptor* m_States[kLinkOther + 1] = {};
    const pwr::DataDescriptor* m_Activities[kLinkInactive + 1] = {};
};
