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

#include "config/operation.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "plugins/core/tmp_section_file.h"

class DUMPSYSOperation : public pwr::Operation {
  public:
    DUMPSYSOperation();
    // "CMD" stores the command (0); any other key changes nothing (1).
    int set(const std::string& key, const std::string& value) override;
    pwr::OperationMetadata* getOperationMetadata() const override;
    pwr::Operation* clone() const override { return new DUMPSYSOperation(*this); }
    const std::string& getCommand() const { return m_command; }

  private:
    std::string m_command;
};

class DUMPSYSOperationMetadata : public pwr::OperationMetadata {
  public:
    explicit DUMPSYSOperationMetadata(const std::string& command)
        : pwr::OperationMetadata(command, "DUMPSYS", 0) {}
};

class PVDumpsysCollector : public CollectorPlugin {
  public:
    static constexpr int kTriggerKinds = 5;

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
    int finalizeCollector(CollectionData& data) override;
    int doImmediateRead(const pwr::InputMsg* message,
                        std::vector<std::pair<std::string, std::string>>& results) override;
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;

    const std::map<int, std::vector<MessageElement>>& getTriggerElements() const { return m_triggerElements; }

  private:
    void addMessage(const pwr::InputMsg* message);

    std::vector<std::string> m_allowedDumpsysCommands{"power"};
    std::vector<std::string> m_messageNames;
    std::map<int, std::vector<MessageElement>> m_triggerElements;
    TmpSectionFile m_section;
    uint64_t m_startTimestamp = 0;
    uint64_t m_stopTimestamp = 0;
    uint64_t m_startTimeNs = 0;
    uint64_t m_stopTimeNs = 0;
};
