// The collector of DUMPSYS operations: it accepts the messages whose commands are on its
// list of allowed commands ("power") and registers them under their triggers. It runs no
// command and writes no record: its section holds only the descriptor, and the collection's
// start and stop times travel in the collection data.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "plugins/core/collection/single_value_operation.h"
#include "plugins/core/collection/triggered_section_collector.h"

class DUMPSYSOperationMetadata : public pwr::OperationMetadata {
  public:
    explicit DUMPSYSOperationMetadata(const std::string& command)
        : pwr::OperationMetadata(command, "DUMPSYS", 0) {}
};

// "CMD" stores the command; any other key changes nothing.
class DUMPSYSOperation : public SingleValueOperationOf<DUMPSYSOperation, DUMPSYSOperationMetadata> {
  public:
    DUMPSYSOperation() : SingleValueOperationOf("DUMPSYS", "CMD") {}
    const std::string& getCommand() const { return value(); }
};

// A registered message: its ids and its accepted commands, in operation order.
struct DumpsysMessageElement {
    pv_driver_msg message{};
    std::vector<std::string> commands;
};

class PVDumpsysCollector : public TriggeredSectionCollector<DumpsysMessageElement> {
  public:
    using MessageElement = DumpsysMessageElement;

    PVDumpsysCollector();

    int beginCollection() override;
    int endCollection() override;
    int pollCollection() override;
    using TriggeredSectionCollector::doImmediateRead;
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;

  private:
    void addMessage(const pwr::InputMsg* message) override;

    std::vector<std::string> m_allowedDumpsysCommands{"power"};
};
