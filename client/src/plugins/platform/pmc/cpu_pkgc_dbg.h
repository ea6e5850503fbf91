// Package C-state debug: how often each blocking and wake reason of package C-state entry and
// exit occurred, from 32-bit event counters that the configuration's input messages read. The
// constants give the counters' masks, descriptions and the grouping of counters into tables;
// each table is one delta container.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/platform/pmc/single_capability_plugin.h"
#include "runtime/counter_outrun.h"
#include "runtime/held_counter_samples.h"
#include "runtime/unread_words.h"

namespace pwr {
class Attribute;
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

inline constexpr const char* kCPUPkgCDbgUuid = "0557b2e0-152b-11e7-9598-0800200c9a66";

class CPUPkgCDbg : public SingleCapabilityPlugin {
  public:
    class Impl;

    CPUPkgCDbg();

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
};

class CPUPkgCDbg::Impl : public SingleCapabilityImpl {
  public:
    explicit Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {}
    ~Impl() override;

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

  private:
    struct TableSpec {
        bool hideZero = false;
        std::vector<uint16_t> counterIds;
    };
    struct CounterInfo {
        uint16_t position;
        std::string abbreviation;
        std::string description;
    };
    // One table row as process feeds it: the counter's payload position (-1: no operation
    // names it) and its descriptor (null until made, for a hide-zero table).
    struct Row {
        uint16_t counterId;
        int position;
        const pwr::DataDescriptor* descriptor;
        bool fed = false;        // an increase was given to the table
        bool noReading = false;  // the counter read all ones in some sample
    };
    struct Table {
        std::string name;
        bool hideZero;
        pwr::Metric* container;
        pwr::DataElement* element;
        std::vector<Row> rows;
    };
    // What one input message keeps, by message id.
    struct Message {
        std::string name;
        std::map<uint16_t, CounterInfo> counters;  // by counter id
        std::vector<uint32_t> previous;
        // By payload position: the counter gave a reading in the last sample.
        std::vector<uint8_t> read;
        // The samples on their way to the tables, by payload position; they wait while a
        // counter is held at all ones.
        pwr::HeldCounterSamples samples;
        uint64_t restartBase = 0;
        uint64_t lastTsc = 0;
        std::vector<Table*> tables;  // since initReports
    };

    static const char* abbreviationAt(const Message& message, std::size_t position);
    int readConstants(const pwr::MetricMetadata& metadata);
    int readCounters(const pwr::MsgMetadata& metadata);
    const pwr::DataDescriptor* makeDescriptor(uint16_t counterId, const CounterInfo* info);
    // Gives one sample of the message to its tables (see pwr::HeldCounterSamples).
    int feedRow(const Message& message, const pwr::HeldCounterSamples::Row& row);
    int feed(Table& table, const Message& message, const pwr::HeldCounterSamples::Row& row);
    // Tells the table's containers that the sample at `t` is each fed row's new baseline.
    int rebase(Table& table, const Message& message, uint64_t t);
    // The counter at `position` of the message read all ones in this sample (said once).
    void noReading(Message& state, int messageId, std::size_t position);

    std::map<std::string, uint32_t> m_masks;                                   // by message name
    std::map<std::string, std::map<uint16_t, std::string>> m_descriptions;     // by message name
    std::map<std::string, std::map<std::string, TableSpec>> m_tableSpecs;      // message -> table
    std::map<int, Message> m_messages;                                         // by message id
    std::vector<std::unique_ptr<Table>> m_tables;                              // in name order per message
    const pwr::EntityHandle* m_entity = nullptr;
    const pwr::Attribute* m_counterIdAttribute = nullptr;
    const pwr::Attribute* m_descriptionAttribute = nullptr;
    pwr::UnreadWords m_unread{"cpu-pkgc-dbg"};  // by message id << 16 | payload position
    pwr::CounterOutrun m_outrun{"cpu-pkgc-dbg"};  // counters reset, keyed as m_unread
};
