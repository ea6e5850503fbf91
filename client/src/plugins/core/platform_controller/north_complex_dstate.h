// North-complex D-states (nc-dstate): at every sample the values of the north complex's
// power-management registers (read through ConfigDB by the configuration's message), from
// which the D0ix state of each device is inferred and fed into the sampled-value metric
// "North Complex D0ix State". Device names, bit positions, shifts and the numbers of devices
// and states all come from the feature's configuration keys.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config_limits.h"
#include "framework/plugin.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

class NorthComplexDstate : public MetricPlugin {
  public:
    // Above them a device count or index, and a state count, are refused.
    static constexpr uint32_t kMaxCount = pwr::config_limits::kNorthComplexDevices;
    static constexpr uint32_t kMaxStates = pwr::config_limits::kNorthComplexD0ixStates;

    NorthComplexDstate();
    ~NorthComplexDstate() override;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    // -1 when a device's state cannot be inferred or is out of range (devices before it stay fed).
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    // Metric metadata: the configuration keys; message metadata: the register positions and
    // the value width. -1 for other records.
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // The state of the device in the sample, or -1 (with a warning) when it has none.
    int inferDstate(uint32_t device, const pv_driver_msg& message);

    // Reading access for the tests.
    uint32_t deviceCount() const { return m_run.deviceCount; }
    uint32_t stateCount() const { return m_run.stateCount; }
    uint32_t stateWidth() const { return m_run.stateWidth; }
    uint64_t valueWidth() const { return m_run.valueWidth; }
    const std::vector<std::string>& deviceNames() const { return m_run.deviceNames; }
    const std::vector<uint32_t>& deviceBits() const { return m_run.deviceBits; }
    pwr::Metric* metric() const { return m_run.metric.get(); }

  protected:
    // A run starts with nothing configured.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    struct Register {
        uint32_t position;
        uint32_t shift;
    };
    // Everything one run learns and builds.
    struct RunState {
        uint32_t vedPosition = 0;
        uint32_t pwrgtPosition = 0;
        uint32_t ispPosition = 0;
        uint32_t dspPosition = 0;
        uint32_t gunitPosition = 0;
        std::unique_ptr<pwr::Metric> metric;
        std::unique_ptr<pwr::DataElement> element;
        std::vector<const pwr::EntityHandle*> entities;  // by device; null for an unnamed one
        uint32_t stateCount = 0;
        uint32_t deviceCount = 0;
        uint32_t ispShift = 0;
        uint32_t vedShift = 0;
        uint32_t dspShift = 0;
        uint32_t gunShift = 0;
        uint32_t stateWidth = 0;
        uint64_t valueWidth = 0;
        std::map<int, const pwr::DataDescriptor*> stateDescriptors;
        std::vector<uint32_t> deviceBits;
        std::vector<std::string> deviceNames;
        // Devices past the bit-position list: their register and shift. Built at the first
        // inference of the run.
        bool extraDevicesBuilt = false;
        std::map<uint32_t, Register> extraDevices;
        std::vector<std::string> wordNames;            // by position in the sample
        pwr::UnreadWords unread{"nc-dstate"};          // by position: the registers said unread
    };

    // 0 when the value is stored; 1 (with the invalid-size warning) for one above kMaxCount (kMaxStates).
    int applyKey(const std::string& key, const std::string& value);
    // The value at the position of the sample; false when the payload does not hold it.
    bool valueAt(const pv_driver_msg& message, uint32_t position, uint64_t& value) const;
    // The position in the sample of the device's register and the shift of its state; false
    // for a device past every list.
    bool registerOf(uint32_t device, uint32_t& position, uint64_t& shift);

    RunState m_run;
};
