// The collector of FILE operations: at each BEGIN, POLL or END trigger it reads the paths of
// its messages' operations and appends one driver-message record per file payload to its
// temporary section "PVFileCollector_tmp" (sorted per CPU; all records on CPU 0). A payload
// that fills up is closed and another started, so one firing may give several records, all
// with the firing's timestamp. In a continuous collection the records are handed to the
// engine at each tick instead, and no section is kept. It also answers immediate reads, and
// a dry run lists what it would read.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/plugin.h"
#include "plugins/core/collection/section_collector_frame.h"

class FileReader;

// The reads of one message: its record header and one target per FILE operation.
struct FileReadEntry {
    struct Target {
        std::string path;
        int32_t size = -1;
        uint8_t recursionLevel = 255;
    };
    pv_driver_msg_wire header{};
    std::vector<Target> targets;
};

class PVFileCollector : public CollectorPlugin {
  public:
    static constexpr int kTriggerKinds = SectionCollectorFrame::kTriggerKinds;

    PVFileCollector();

    // 1 with the section open, 0 with nothing to collect (or after a dry run's listing), -1
    // on failure. Every call starts from an empty plan and an empty list of names.
    int configureCollector(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                           std::vector<pwr::Metadata*>& metadata, const std::string& workingDirectory,
                           const std::string& outputPath, bool lowOverhead,
                           const std::vector<pwr::PVClockSource*>& clocks, const DryRunMap& dryRun,
                           uint32_t pollingIntervalMs) override;
    int beginCollection() override;
    int endCollection() override;
    int pollCollection() override;
    // A tick reads the POLL paths; the records go to the engine at its next hand-over.
    int continuousCollectionTick() override;
    bool getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) override;
    int finalizeCollector(CollectionData& data) override;
    bool canCollectMessage(const pwr::InputMsg* message) override;
    int doImmediateRead(const pwr::InputMsg* message,
                        std::vector<std::pair<std::string, std::string>>& results) override;
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;
    bool doesSupportLowOverhead() const override { return !m_usesPolling; }

  private:
    struct DryRunFeature {
        int pluginId = -1;
        int metricId = 0;
        std::map<std::string, std::vector<std::string>> lines;  // by trigger text
    };

    int addMessage(const pwr::InputMsg* message);
    int addDryRunMessage(const pwr::InputMsg* message, const DryRunMap& dryRun);
    void printDryRunListing() const;
    int fire(int kind);
    int collectEntry(FileReadEntry& entry);
    // Reads one path into the last payload, starting a new one while the last is full.
    void readPath(FileReader& reader, std::vector<std::vector<uint8_t>>& payloads);

    std::array<std::vector<FileReadEntry>, kTriggerKinds> m_readPlan;
    SectionCollectorFrame m_frame;
    std::map<std::string, DryRunFeature> m_dryRunListing;
    bool m_usesPolling = false;
    uint32_t m_pollingIntervalMs = 0;
};
