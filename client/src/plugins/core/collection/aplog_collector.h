// The collector of APLOG operations: it follows an application log ("/logs/aplog", else
// "/data/logs/aplog") and notes the timestamp text of its newest line at the start, at every
// poll and at the end. It writes no record: its section holds only the descriptor, and the
// collection's start and stop times travel in the collection data.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "plugins/core/collection/section_collector_frame.h"
#include "plugins/core/collection/single_value_operation.h"

// "FILTER" stores the filter; any other key changes nothing.
class APLOGOperation : public SingleValueOperation {
  public:
    APLOGOperation() : SingleValueOperation("APLOG", "FILTER") {}
    pwr::OperationMetadata* getOperationMetadata() const override;
    pwr::Operation* clone() const override { return new APLOGOperation(*this); }
    const std::string& getFilter() const { return value(); }
};

class APLOGOperationMetadata : public pwr::OperationMetadata {
  public:
    explicit APLOGOperationMetadata(const std::string& filter) : pwr::OperationMetadata(filter, "APLOG", 0) {}
};

class PVAplogCollector : public CollectorPlugin {
  public:
    static constexpr int kTriggerKinds = SectionCollectorFrame::kTriggerKinds;
    static constexpr std::size_t kTimestampChars = 18;

    // A registered message: its ids, and the timestamp texts read at polls by the time
    // they were read.
    struct MessageElement {
        pv_driver_msg message{};
        std::map<uint64_t, std::string> texts;
    };

    PVAplogCollector();

    // 1 with the log found and the section open, 0 without any registered message, -1 when
    // neither log can be opened or the section cannot be made. Every call starts from empty
    // lists of names and triggers.
    int configureCollector(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                           std::vector<pwr::Metadata*>& metadata, const std::string& workingDirectory,
                           const std::string& outputPath, bool lowOverhead,
                           const std::vector<pwr::PVClockSource*>& clocks, const DryRunMap& dryRun,
                           uint32_t pollingIntervalMs) override;
    int beginCollection() override;
    int endCollection() override;
    // 1 when the log cannot be read.
    int pollCollection() override;
    // A tick is a poll; it hands over no record, only the interval's times.
    int continuousCollectionTick() override;
    bool getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) override;
    int finalizeCollector(CollectionData& data) override;
    int doImmediateRead(const pwr::InputMsg* message,
                        std::vector<std::pair<std::string, std::string>>& results) override;

    // The first 18 characters of the newest line of the log that has at least 18: true, or
    // false with a warning.
    bool readLastTimestamp(std::string& text) const;

    const std::string& getLogPath() const { return m_logPath; }
    const std::string& getBeginLine() const { return m_beginLine; }
    const std::string& getEndLine() const { return m_endLine; }
    const std::map<int, std::vector<MessageElement>>& getTriggerElements() const { return m_triggerElements; }

  private:
    void addMessage(const pwr::InputMsg* message);

    std::map<int, std::vector<MessageElement>> m_triggerElements;
    SectionCollectorFrame m_frame;
    std::string m_beginLine;
    std::string m_endLine;
    bool m_logOpened = false;
    std::string m_logPath = "/logs/aplog";
};
