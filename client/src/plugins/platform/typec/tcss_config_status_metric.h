// The worker of the Type-C configuration-status plug-in: its collection set-up
// (tcss_config_status_setup.cpp), the register layouts it learns from the metadata and the
// decoders (tcss_config_status_metadata.cpp), its reports (tcss_config_status_reports.cpp) and
// the processing of samples (tcss_config_status_process.cpp). One worker serves one run.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_requirement.h"
#include "framework/records_before_slice.h"
#include "metrics/accumulator.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/typec/tcss_register_layout.h"
#include "plugins/platform/typec/total_observed_accumulator.h"
#include "runtime/data.h"
#include "runtime/table_message.h"
#include "runtime/status_codes_not_named.h"
#include "runtime/unread_words.h"

namespace pwr {
class Accumulator;
class Attribute;
class DataDescriptor;
class EntityHandle;
class InputMsg;
class Metadata;
class Operation;
struct SystemMetadata;
}  // namespace pwr

class TCSSConfigStatusMetric {
  public:
    static constexpr int kMetricId = 1;
    using NamedValues = std::vector<std::pair<std::string, uint64_t>>;
    using NamedIds = std::vector<std::pair<std::string, uint32_t>>;

    explicit TCSSConfigStatusMetric(int sid);
    ~TCSSConfigStatusMetric();
    TCSSConfigStatusMetric(const TCSSConfigStatusMetric&) = delete;
    TCSSConfigStatusMetric& operator=(const TCSSConfigStatusMetric&) = delete;

    // Collection set-up: 0, or 1 when there is no register block or a register lies at 0.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    // The MMIO reads by message id; 1 when a register's address is 0 (then nothing is built).
    int initializeTCxMessage(std::vector<pwr::InputMsg*>& messages, bool maxDetail, const NamedValues& offsets,
                             const NamedIds& messageIds, uint64_t address, uint64_t mask);

    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int finalizeReports();
    // Every sample, also around a slice: those before its start give the containers their
    // baselines, and those after its stop close the intervals that straddle it (the containers
    // keep the part up to the stop, the summaries count none of them). The events, given where
    // a value changed, and the ports' observations count every value in force at the slice's
    // start at its first sample of each message in it, as a run's first sample does; a slice
    // that holds no sample of a message has no event of it.
    int process(const pv_driver_msg* message, uint8_t reason, const pwr::RunWindow& window);

    // Decoders (also used by the tests).
    void decodeCommandValue(int kind, uint32_t raw, CommandFields& fields);
    std::string padFieldText(int field, uint32_t raw, uint32_t value) const;
    void sayPadCodeNotNamed(int field, uint32_t raw, uint32_t value);
    // Adds the text or table of the firmware-information register at this position.
    void writeFirmwareInfo(uint32_t position);
    // The text that writeFirmwareInfo makes for a register of kinds 0 to 4 (empty otherwise).
    std::string firmwareInfoText(uint32_t position);

    const pwr::Metric* metric(std::size_t index) const { return index < 12 ? m_metrics[index].get() : nullptr; }
    const pwr::Metric* pmMetric() const { return m_pmMetric.get(); }
    const std::map<int, std::map<uint32_t, std::string>>& nameMaps() const { return m_nameMaps; }
    const std::map<int, NamedValues>& portValueNames() const { return m_portValueNames; }
    // Why a value the result holds is none the collection would have taken (the first such);
    // empty while every one is usable. The feature gives no table without it.
    const std::string& storedValueFault() const { return m_storedValueFault; }

  private:
    static void buildInputMessages(int sid, std::vector<pwr::InputMsg*>& messages, bool maxDetail,
                                   std::map<uint32_t, std::vector<pwr::Operation*>>& operations);
    int processMetricMetadata(const pwr::MetadataValues& values);
    int addCommandEntry(int kind, const std::string& name, const std::string& rest, uint32_t value);
    uint32_t firmwareField(int kind, int field, uint32_t raw);
    uint32_t commandField(int kind, int field, uint32_t raw);

    void initPortStatusReports(const pwr::SystemMetadata& system);
    void initInterruptReport(const pwr::SystemMetadata& system);
    void initCommandReports(const pwr::SystemMetadata& system);
    void initPmReport(const pwr::SystemMetadata& system);
    std::unique_ptr<pwr::Metric> makeMetric(const std::string& title, pwr::Metric::MetricType type,
                                            const std::string& tag, const pwr::SystemMetadata& system) const;

    // One message's values; false after a refused value or data (the warning written). The
    // states (power management, ports) are given at every sample, `changed` marking the
    // ports' observations; the events only where `changed`.
    bool processInterrupt(uint64_t tsc, const std::vector<uint32_t>& values,
                          const std::vector<bool>& changed);
    bool processPmStatus(uint64_t tsc, const std::vector<uint32_t>& values);
    bool processPortStatus(uint64_t tsc, const std::vector<uint32_t>& values,
                           const std::vector<bool>& changed);
    // Tells the reports that word `position` of message `id` fed that its entity's sample at
    // tsc was left out (the word read all ones).
    void leaveOut(uint64_t tsc, int id, std::size_t position);
    // The PM status and a port's status are read and taken whole in each sample: only this
    // sample's interval is not measured.
    void leaveOutPmStatus(uint64_t tsc);
    void leaveOutPort(uint64_t tsc, std::size_t position);
    bool processCommands(uint64_t tsc, const std::vector<uint32_t>& values, const std::vector<bool>& changed,
                         std::vector<uint32_t>& previous, std::vector<bool>& awaiting);
    int processPass(const pv_driver_msg& header, const uint8_t* payload, bool replay, uint8_t reason);
    // Warns once per report about values that no element carries.
    void warnSkipped(int id);
    const pwr::DataDescriptor* eventDescriptor(std::map<uint32_t, const pwr::DataDescriptor*>& cache, uint32_t raw,
                                               const std::vector<std::pair<const pwr::Attribute*, std::string>>& attrs);

    int m_sid;
    std::map<uint8_t, pv_driver_msg> m_lastMessages;  // headers only: the payload is not kept
    // The port reports' accumulators, which their metrics use but do not own.
    std::vector<std::unique_ptr<TotalObservedAccumulator>> m_ownedAccumulators;
    std::unique_ptr<pwr::Metric> m_metrics[12];
    std::map<int, std::map<int, std::map<int, uint32_t>>> m_fieldLayouts;
    std::map<int, NamedValues> m_portValueNames;
    std::map<int, std::map<std::string, uint32_t>> m_portFieldLayouts;
    std::map<int, std::map<uint32_t, std::string>> m_nameMaps;
    std::map<int, std::map<int, std::map<std::string, uint32_t>>> m_commandFieldLayouts;
    std::map<int, std::map<int, std::map<uint32_t, std::string>>> m_commandValueNames;
    std::unique_ptr<pwr::DataElement> m_interruptElement;
    std::map<uint32_t, uint32_t> m_firmwareValues;
    std::map<uint32_t, std::unique_ptr<CommandGroup>> m_commandGroups;
    std::map<uint32_t, std::string> m_portTags;
    std::map<uint32_t, RegisterTag> m_firmwareRegisters;
    std::map<uint32_t, RegisterTag> m_commandRegisters;
    std::map<int, std::string> m_registerTags;
    std::vector<const pwr::EntityHandle*> m_portEntities;
    std::map<int, std::map<uint32_t, const pwr::DataDescriptor*>> m_portDescriptors;
    std::map<int, std::vector<std::unique_ptr<pwr::DataElement>>> m_portElements;
    std::unique_ptr<pwr::DataElement> m_commandElements[2];
    const pwr::DataDescriptor* m_unknownDescriptor = nullptr;
    const pwr::DataDescriptor* m_notInStateDescriptor = nullptr;  // m_portDescriptors[0][0]
    const pwr::DataDescriptor* m_inStateDescriptor = nullptr;     // m_portDescriptors[0][1]
    std::unique_ptr<pwr::Metric> m_pmMetric;
    std::unique_ptr<pwr::DataElement> m_pmElement;
    pwr::EntityHandle* m_pmEntity = nullptr;
    std::map<uint32_t, const pwr::DataDescriptor*> m_pmDescriptors;
    // Each message's last value read of each word, and the words that read all ones in the
    // message's first sample and have not been read since (their first reading is new).
    std::map<int, std::vector<uint32_t>> m_previousValues;
    std::map<int, std::vector<bool>> m_awaitingFirstReading;
    std::map<int, bool> m_firstSample;
    // Per message id: a sample at or after the window's start was met.
    std::array<bool, 256> m_reachedWindow{};
    // Per message id: a slice starts later, and its samples in the window have not yet reported
    // the events in force (its first ones may be taken asleep, and report none).
    std::array<bool, 256> m_firstThroughSleep{};
    std::unique_ptr<pwr::TableMessage> m_deviceEnableTable;
    std::map<int, const pwr::Attribute*> m_rawValueAttributes;
    const pwr::Attribute* m_commandAttributes[16] = {};
    std::map<int, const pwr::Attribute*> m_interruptAttributes;

    // The firmware-information and command registers counted by processMetadata, and the
    // version text that the IOM firmware register leaves for the IOM status register.
    uint32_t m_firmwarePosition = 0;
    uint32_t m_commandPosition = 0;
    std::string m_versionBuffer;
    std::string m_storedValueFault;
    // One event descriptor per raw value of each event report.
    std::map<uint32_t, const pwr::DataDescriptor*> m_interruptDescriptors;
    std::map<uint32_t, const pwr::DataDescriptor*> m_commandDescriptors[2];
    std::vector<bool> m_changed;    // scratch of process
    std::vector<uint32_t> m_values;  // scratch of process
    // Each port field's layout and descriptors by value, resolved once the reports exist.
    struct PortDecode {
        int field = 0;
        pwr::Metric* metric = nullptr;
        std::vector<std::unique_ptr<pwr::DataElement>>* elements = nullptr;
        const NamedValues* names = nullptr;  // field 0: the status bits
        uint32_t startBit = 0;
        uint32_t mask = 0;
        std::vector<const pwr::DataDescriptor*> byValue;  // values up to the mask; null: no name
    };
    std::vector<PortDecode> m_portDecode;  // the fields of m_portValueNames that have a report
    void resolvePortDecode();
    // The "Raw Value" texts met so far (a bounded number of them).
    const pwr::Data& rawText(uint32_t raw);
    std::unordered_map<uint32_t, pwr::Data> m_rawTexts;
    std::map<int, bool> m_skipWarned;
    // The words that some sample read as all ones (not read), keyed by message id and
    // position, each said once.
    pwr::UnreadWords m_unreadWords{"tcss-cfg-status"};
    // The PM state and port field codes their maps do not name, each said once.
    pwr::StatusCodesNotNamed m_codesNotNamed{"tcss-cfg-status"};
    void sayUnread(int id, std::size_t position);
};
