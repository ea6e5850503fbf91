// The kernel-driver collector: it executes hardware operations (MSR, PCI, MMIO, IPC,
// ConfigDB, mailbox, telemetry, IOCTL and counter-library operations) through the
// collection driver, and traces through the trace driver.
//
// A timed collection: configure (each input message becomes a record of the configuration
// blob, every MSR read is probed once, the blob goes to the driver), begin (the hardware
// session starts recording, polling mode on, the driver starts), polls, end (driver stopped,
// polling mode off, session ended), finalise. The samples reach the result through the
// hardware session's event log. A continuous collection instead reads the driver's data at
// every tick, and once more after the stop, and hands its records to the caller's message
// buffer.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/plugin.h"
#include "framework/plugin_requirement.h"
#include "plugins/core/collection/config_blob.h"
#include "plugins/core/collection/end_checkpoint.h"
#include "runtime/pv_thread.h"

class HWOperation;
class HwSession;
namespace pwr {
class CollectorMetadata;
}
class IOCTLOperation;

// The timestamps (ticks of the collection clock) and wall times (ns since 1970) of a run.
struct CollectionTimes {
    uint64_t previousTimestamp = 0;
    uint64_t startTimestamp = 0;
    uint64_t stopTimestamp = 0;
    uint64_t previousTimeNs = 0;
    uint64_t startTimeNs = 0;
    uint64_t stopTimeNs = 0;
};

// What a dry run lists: capability -> trigger text -> operation texts.
using DryRunListing = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

class PVKernelCollector : public CollectorPlugin, public DriverInterface, public pwr::PVThreadActor {
  public:
    static constexpr uint32_t kStartCommand = 1;
    static constexpr uint32_t kStopCommand = 2;

    PVKernelCollector();
    ~PVKernelCollector() override;

    void getVersion(std::vector<std::pair<std::string, std::string>>& versions) override;
    int configureCollector(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                           std::vector<pwr::Metadata*>& metadata, const std::string& workingDirectory,
                           const std::string& outputPath, bool lowOverhead,
                           const std::vector<pwr::PVClockSource*>& clocks, const DryRunMap& dryRun,
                           uint32_t pollingIntervalMs) override;
    int beginCollection() override;
    int endCollection() override;
    int pollCollection() override;
    int continuousCollectionTick() override;
    bool getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) override;
    int finalizeCollector(CollectionData& data) override;
    bool canCollectMessage(const pwr::InputMsg* message) override { return true; }
    int doImmediateRead(const pwr::InputMsg* message,
                        std::vector<std::pair<std::string, std::string>>& results) override;
    int doImmediateRead(pwr::Operation* operation, const pwr::EntityHandle* entity) override;
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;
    int doImmediateWrite(const pwr::InputMsg* message) override;
    int doImmediateWrite(pwr::Operation* operation, const std::string& cpu) override;
    bool doesSupportLowOverhead() const override { return true; }
    // Every MSR read is probed when the collector is configured.
    bool mayRefuseFeaturesWhenConfigured() const override { return true; }

    // The process-wide driver connection answers these.
    int sendIoctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize) override;
    uint64_t getDriverVersion() override;
    bool getClockUuid(std::string& out) override;

    // The helper thread's actor: every command ends the thread at once.
    int action(int command, uint32_t payloadLength, const uint8_t* payload, int* result) override;

    // Message phase.
    // -1 when the message cannot be collected; an operation that cannot be set up then names
    // itself in setUpFailure, when given.
    int addMessage(const pwr::InputMsg& message, const std::vector<int16_t>& coreThreads,
                   std::string* setUpFailure = nullptr);
    int listMessage(const pwr::InputMsg& message, const DryRunMap& dryRun);
    // Driver phase.
    void appendMessageRecord(std::vector<uint8_t>& blob, const std::vector<uint8_t>& record,
                             const pwr::SystemMetadata& system) const;
    uint64_t computePerTickSize(const std::vector<uint8_t>& blob, uint32_t pollingInterval, uint32_t quantum,
                                const pwr::SystemMetadata& system) const;
    // Reads the record's MSRs once before the collection. A record none of whose MSRs can be
    // read is not collected (false, its feature refused and said once); one some of whose
    // MSRs cannot be read is collected whole, those reading all ones in its samples.
    bool probeMSRs(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                   const MessageRecord& record);
    int sendConfiguration(const std::vector<MessageRecord>& configs, const pwr::SystemMetadata& system,
                          const std::string& outputPath, uint32_t pollingInterval);
    // Start (1) and stop (2) of the drivers around the hardware session: 0 or -1.
    int sendCommand(int command);
    // Reads the driver's continuous data since its last read into continuousData, after what
    // is there (append) or in its place: the bytes read, or -1.
    int64_t readContinuousData(bool append);
    // Hands the records of the last continuous read to the buffer.
    void splitContinuousData(pwr::PVBuffer& buffer, std::size_t& leftover, std::size_t size);

    // Immediate accesses.
    int doImmediateDescriptorRead_i(const pwr::InputMsg& message, const IODescriptor& descriptor, void* out,
                                    std::size_t length);
    int doImmediateOperationRead_i(const pwr::InputMsg* message, HWOperation* operation);
    int doImmediateOperationWrite_i(const pwr::InputMsg* message, HWOperation* operation);
    int doImmediateIOCTL_i(const IOCTLOperation& operation, std::vector<uint8_t>& output);

    const std::vector<MessageListEntry>& getMessageList() const { return messageList; }
    const EndCheckpoint& getEndCheckpoint() const { return endCheckpoint; }
    uint64_t getPerTickSize() const { return perTickSize; }
    bool isContinuous() const { return continuousMode; }

    // Process-wide state of the library's collector.
    static CollectionTimes& collectionTimes();
    static DryRunListing& dryRunListing();
    static std::vector<uint8_t>& continuousData();
    static pwr::PVThread*& helperThread();
    static pwr::PVClockSource*& collectionClock();

  private:
    int readDescriptor(const std::string& cpu, const IODescriptor& descriptor, void* out, std::size_t length);
    int readOperation(const pwr::InputMsg* message, HWOperation* operation, const std::string& cpu);
    int writeOperation(const pwr::InputMsg* message, HWOperation* operation, const std::string& cpu);
    int runDriverPhase(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                       std::vector<pwr::Metadata*>& metadata, const std::string& outputPath,
                       uint32_t pollingInterval);
    void printDryRunListing() const;
    int configureTraceDriver(const std::vector<MessageRecord>& configs, const pwr::SystemMetadata& system);
    int startDrivers();
    int stopDrivers();
    // Ends the hardware session; hwLogWritten tells whether its log took every event.
    void endHwSession();
    void takeTimes(uint64_t& timestamp, uint64_t& timeNs) const;
    // Forgets what an earlier configuration in this process left.
    void resetForConfiguration();

    // Sets up the end checkpoint of a timed collection from the records sent to the driver,
    // and names in the data-file record the features whose end readings it cannot keep.
    void setUpEndCheckpoint(const std::vector<MessageRecord>& configs, pwr::CollectorMetadata& dataFile);

    std::vector<MessageListEntry> messageList;
    std::string outputPath;
    std::string workingDirectory;
    EndCheckpoint endCheckpoint;
    // False when the hardware session's log could not take every event at its end: the END
    // samples may be lost, and the end checkpoint stands for them.
    bool hwLogWritten = true;
    // The end checkpoint kept as the collector's section of the result; empty when deleted.
    std::string keptCheckpoint;
    bool lowOverheadMode = false;
    bool continuousMode = false;
    uint64_t perTickSize = 0;
    HwSession* hwSession = nullptr;
    // The requirements of the operation prototypes (operations do not own theirs).
    std::vector<std::unique_ptr<pwr::PluginRequirement>> prototypeRequirements;
};

// "<keyword>::=> key = value, ..." with ", SIZE = <size>" when SIZE is not set.
std::string describeOperation(const HWOperation& operation);
// The text of a read value by its size; false for a size without a text.
bool resultToText(const std::vector<uint8_t>& bytes, uint32_t size, std::string& text);
