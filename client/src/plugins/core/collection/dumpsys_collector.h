// The collector of DUMPSYS operations: it accepts the messages whose commands are on its
// list of allowed commands ("power") and registers them under their triggers. It runs no
// command and writes no record: its section holds only the descriptor, and the collection's
// start and stop times travel in the collection data.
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

// "CMD" stores the command; any other key changes nothing.
class DUMPSYSOperation : public SingleValueOperation {
  public:
    DUMPSYSOperation() : SingleValueOperation("DUMPSYS", "CMD") {}
    pwr::OperationMetadata* getOperationMetadata() const override;
    pwr::Operation* clone() const override { return new DUMPSYSOperation(*this); }
    const std::string& getCommand() const { return value(); }
};

class DUMPSYSOperationMetadata : public pwr::OperationMetadata {
  public:
    explicit DUMPSYSOperationMetadata(const std::string& command)
        : pwr::OperationMetadata(command, "DUMPSYS", 0) {}
};

class PVDumpsysCollector : public CollectorPlugin {
  public:
    static constexpr int kTriggerKinds = SectionCollectorFrame::kTriggerKinds;

    // A registered message: its ids and its accepted commands, in operation order.
    struct MessageElement {
        pv_driver_msg message{};
        std::vector<std::string> commands;
    };

    PVDumpsysCollector();

    // 1 with messages registered and the section open, 0 without any, -1 when the section
    // cannot be made. Every call starts from empty lists of names and triggers.
    int configureCollector(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                           std::vector<pwr::Metadata*>& metadata, const std::string& workingDirectory,
                           const std::string& outputPath, bool lowOverhead,
                           const std::vector<pwr::PVClockSource*>& clocks, const DryRunMap& dryRun,
                           uint32_t pollingIntervalMs) override;
    int beginCollection() override;
    int endCollection() override;
    int pollCollection() override;
    // A tick is a poll; it hands over no record, only the interval's times.
    int continuousCollectionTick() override;
    bool getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) override;
    int finalizeCollector(CollectionData& data) override;
    int doImmediateRead(const pwr::InputMsg* message,
                        std::vector<std::pair<std::string, std::string>>& results) override;
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;

    const std::map<int, std::vector<MessageElement>>& getTriggerElements() const { return m_triggerElements; }

  private:
    void addMessage(const pwr::InputMsg* message);

    std::vector<std::string> m_allowedDumpsysCommands{"power"};
    std::map<int, std::vector<MessageElement>> m_triggerElements;
    SectionCollectorFrame m_frame;
};
