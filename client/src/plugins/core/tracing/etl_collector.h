// The ETL collector: "ETW" operations of the collection configuration name an event
// provider (or the kernel logger, "NT Kernel Logger"), a keyword mask and event ids. The
// collector records the providers in the extra session and the kernel keywords in the OS
// session, runs both with the collection, and describes in collector metadata which events
// go to which message ("ETW") and which logs exist ("DATA-FILE").
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/operation.h"
#include "framework/plugin.h"
#include "framework/plugin_requirement.h"
#include "os/guid.h"

class ExtraSession;
class OsSession;

class ETLOperation : public pwr::Operation {
  public:
    ETLOperation();
    ETLOperation(const ETLOperation&) = default;
    ~ETLOperation() override = default;

    // PROVIDER-NAME (the first one stays), PROVIDER-KEYWORD (ORed), PROVIDER-EVENTID
    // (appended): 0; any other key: 1.
    int set(const std::string& key, const std::string& value) override;
    pwr::OperationMetadata* getOperationMetadata() const override;
    pwr::Operation* clone() const override { return new ETLOperation(*this); }

    std::string providerName;
    uint32_t keyword = 0;
    std::vector<uint32_t> eventIds;
};

// Any system can run ETW sessions.
class EtlRequirement : public pwr::PluginRequirement {
  public:
    EtlRequirement() : pwr::PluginRequirement("EtlRequirement", false) {}

  protected:
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata&, const pwr::OptionPairs&) const override {
        return true;
    }
};

class EtlCollector : public CollectorPlugin {
  public:
    EtlCollector();
    // Deletes both sessions.
    ~EtlCollector() override;

    // 1 when a session was set up, 0 when none (a continuous run, no operation, or only
    // providers that do not resolve). Sessions of an earlier configuration are replaced.
    int configureCollector(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                           std::vector<pwr::Metadata*>& metadata, const std::string& workingDirectory,
                           const std::string& outputPath, bool lowOverhead,
                           const std::vector<pwr::PVClockSource*>& clocks, const DryRunMap& dryRun,
                           uint32_t pollingIntervalMs) override;
    // 0 when at least one session began (ended); 1 otherwise.
    int beginCollection() override;
    int endCollection() override;
    int pollCollection() override { return 0; }
    int finalizeCollector(CollectionData& data) override;
    int doImmediateRead(const pwr::InputMsg*, std::vector<std::pair<std::string, std::string>>&) override {
        return 0;
    }
    bool doesSupportLowOverhead() const override { return true; }

    ExtraSession* extraSession = nullptr;
    OsSession* osSession = nullptr;

  private:
    void deleteSessions();

    std::unique_ptr<EtlRequirement> m_requirement;
    uint64_t m_startTimestamp = 0;
    uint64_t m_stopTimestamp = 0;
    uint64_t m_startTimeNs = 0;
    uint64_t m_stopTimeNs = 0;
};

// The GUID of a provider by name; false, after a warning, when none has the name.
bool lookupProviderGuid(const std::u16string& wideName, pwr::os::Guid& guid);
