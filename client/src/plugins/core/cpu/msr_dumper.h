// The register dump: prints, one line per value, the raw values that the collectors
// recorded for the messages configured for the feature "dump-msr" (model-specific
// registers, and the path/value pairs of constant or traced records). It builds no
// messages, containers or reports.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

class MSRDumper : public MetricPlugin {
  public:
    MSRDumper();
    ~MSRDumper() override = default;

    void handleBroadcastOption(const std::string& option) override;
    // Every message is a value or an event of its own, with nothing to re-base: a reset
    // never consumes it.
    ResetReturnCode reset(ResetReason, uint64_t, const pwr::SystemMetadata&) override { return 0; }
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

  protected:
    void notifyCommandlineParamsSet_i() override;
    // Forgets the operations of an earlier run's messages.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    // What a value line needs of one operation of a message.
    struct DumpedOperation {
        bool known = false;  // false: the stored operation record could not be read
        std::string name;
        std::string keyword;
        std::string address;  // "0x" and the register's address, for a register
    };

    // Prints the values of the operations at their positions; 0, or -1 when a path/value
    // list cannot be decoded.
    int dumpValues(const std::vector<DumpedOperation>& operations, const pv_driver_msg& message) const;

    // Says, at the end of the data, each register of a message that gave no value.
    void sayNotRead() const;

    // The operations of each message, by message id, in payload order.
    std::map<int, std::vector<DumpedOperation>> m_operations;
    // The messages that gave a value.
    std::set<int> m_messagesRead;
};
