// One SLP_S0 configuration feature: every configured bit of the CPPMVRIC1-3 registers as a
// row of the enabler or disqualifier report, valued by the bit in each sample.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_requirement.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/unread_words.h"

class WriterStream;
namespace pwr {
class InputMsg;
}  // namespace pwr

class SLPS0ConfigInstance {
  public:
    static constexpr int kRegisters = 3;  // CPPMVRIC1 to CPPMVRIC3

    SLPS0ConfigInstance(int pluginId, int metricId, const std::string& name, const std::string& title,
                        const std::string& reportTag, const std::string& note);
    ~SLPS0ConfigInstance();
    SLPS0ConfigInstance(const SLPS0ConfigInstance&) = delete;
    SLPS0ConfigInstance& operator=(const SLPS0ConfigInstance&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int finalizeReports();
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    int reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata& system);

    const pwr::Metric* disqualifierMetric() const { return m_disqualifierMetric.get(); }
    const pwr::Metric* enablerMetric() const { return m_enablerMetric.get(); }

  private:
    // The bits of one kind (enablers or disqualifiers) of one register.
    struct BitList {
        std::vector<std::string> names;                  // in arrival order, repeats kept
        std::unordered_map<std::string, uint32_t> bits;  // name -> bit number (the last given)
        std::vector<uint32_t> resolved;                  // per name, its bit number (initReports)
    };
    struct Register {
        BitList disqualifiers;
        BitList enablers;
        std::vector<const pwr::EntityHandle*> entities;  // the disqualifiers', then the enablers'
        bool given = false;  // its bits were given to the metrics
    };

    int deliver(pwr::Metric& metric, const pwr::DataDescriptor* value, const pwr::EntityHandle* entity,
                uint64_t timestamp, uint64_t duration);
    // The register's sample was left out: the time of its bits' entities up to it is not measured.
    void leaveOut(const Register& reg, uint64_t timestamp);

    int m_pluginId;
    int m_metricId;
    std::string m_name;  // the feature name, also the log tag
    std::string m_title;
    std::string m_reportTag;
    std::string m_note;
    std::unique_ptr<pwr::Metric> m_disqualifierMetric;
    std::unique_ptr<pwr::Metric> m_enablerMetric;
    std::unique_ptr<pwr::DataElement> m_element;  // shared by every bit
    std::array<Register, kRegisters> m_registers;
    std::map<std::string, int> m_registerIndex;  // register name -> payload word index
    uint64_t m_resetTsc = 0;
    uint8_t m_resetReason = 5;
    std::array<const pwr::DataDescriptor*, 2> m_disqualifierValues{};  // by bit value
    std::array<const pwr::DataDescriptor*, 2> m_enablerValues{};
    bool m_shortPayloadWarned = false;
    pwr::UnreadWords m_unread;  // by register: the registers said to read all ones (not read)
};
