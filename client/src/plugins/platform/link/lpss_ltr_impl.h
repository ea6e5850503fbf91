// The implementation object behind the LPSSLTR plug-in's slots: the collection set-up
// (lpss_ltr_collection.cpp) and the post-processing (lpss_ltr_reports.cpp).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/metadata.h"
#include "plugins/platform/link/latency_accumulator.h"
#include "plugins/platform/link/lpss_ltr.h"
#include "plugins/platform/link/ltr_min_max_table.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

struct LpssDeviceLocation {
    uint16_t bus = 0;
    uint16_t device = 0;
    uint16_t function = 0;
};

struct LpssMmioRequest {
    std::string name;
    uint32_t offset = 0;
};

class LPSSLTR::Impl {
  public:
    // Message ids of the two messages.
    static constexpr int kCountsMessage = 0;
    static constexpr int kConnectedStandbyMessage = 1;
    // Latencies at or below this are noted for the connected-standby analysis.
    static constexpr uint64_t kConnectedStandbyThresholdNs = 3000;

    explicit Impl(int pluginSid) : m_pluginSid(pluginSid), m_unread("lpss-ltr") {}
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const pv_driver_msg* message);
    int finalizeReports();
    int pushMinMaxTable(int type);

    // Whether the next set-up parses the configuration and checks the devices (once per
    // collection in this library).
    static void setSetupPending(bool pending);
    static bool isSetupPending();

  private:
    // One device in name order, as post-processing reads its words.
    struct DeviceSlot {
        const pwr::EntityHandle* entity;
        uint32_t firstWord;  // its position in the device metadata times the request count
        uint32_t ordinal;    // its place in name order
    };

    // Set-up steps.
    void applyConfiguration(const pwr::OptionPairs& options, pwr::MetricMetadata& requests);
    int checkDevices(std::vector<pwr::Metadata*>& metadata);
    int buildMessage(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                     const std::string& featureName);

    // The word of the named request for a device whose words start at `first`: all ones for a
    // request the metadata does not list.
    uint32_t requestWord(const uint32_t* words, uint32_t first, int position) const {
        return position >= 0 ? words[first + static_cast<uint32_t>(position)] : 0xFFFFFFFFu;
    }
    // The LTR word of a device: the software register when the mode selects it or no hardware
    // register is listed, else the hardware register. False, with the word said once, when the
    // mode or the chosen register reads all ones: the device's sample holds no reading and is
    // left out.
    bool ltrWord(const uint32_t* words, const DeviceSlot& device, uint32_t& word, bool connectedStandby);
    // The device's base address word, read from its configuration space.
    int readBaseAddress(const LpssDeviceLocation& location, uint32_t& value) const;
    // Whether a present device's base address reads all ones; said once, the device is then
    // left out of the collection.
    bool baseAddressUnread(const LpssDeviceLocation& location, const std::string& name);
    void noteLowLatencies(const DeviceSlot& device, uint64_t timestamp, const uint64_t latency[2]) const;

    int m_pluginSid;
    uint32_t m_reportsEnabled = 0;
    pwr::DataElement* m_element = nullptr;
    std::unique_ptr<LtrMinMaxTable> m_minMax;
    pwr::Metric* m_containers[2] = {nullptr, nullptr};
    // The containers' latency accumulators, which outlive them (a container does not own them).
    std::unique_ptr<LatencyAccumulator> m_accumulators[2];
    std::map<std::string, int> m_requestPositions;
    uint32_t m_requestCount = 0;
    std::map<std::string, const pwr::EntityHandle*> m_deviceEntities;
    std::vector<LpssDeviceLocation> m_deviceLocations;
    std::map<std::string, std::pair<std::string, int>> m_deviceTexts;  // name -> (b:d:f, position)
    std::vector<LpssMmioRequest> m_requests;
    uint32_t m_baseAddressOffset = 0;
    uint32_t m_baseAddressMask = 0;
    // That no device was found is said once per collection, whatever the capabilities asked.
    bool m_noDevicesSaid = false;
    // Base addresses and register words that read all ones, each said once.
    pwr::UnreadWords m_unread;

    // Post-processing: the devices in name order, the positions of the three registers read,
    // and the sample's words.
    std::vector<DeviceSlot> m_slots;
    int m_modePosition = -1;
    int m_softwarePosition = -1;
    int m_hardwarePosition = -1;
    uint32_t m_wordsNeeded = 0;  // the words a sample must hold for every device's registers
    std::vector<uint32_t> m_words;
    std::string m_text;  // the value text being set
};
