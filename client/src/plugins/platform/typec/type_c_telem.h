// Type-C subsystem telemetry: "tcss-state" (TCx state residency and entries) and the hidden
// "tcss-pm-dbg" (per-IP power-management requests and latency tolerance of the three IPs that
// the option tcss-ip selects). One worker per feature, selected by the metric id.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/plugin.h"
#include "plugins/platform/typec/tcss_ip_pm_status_metric.h"
#include "plugins/platform/typec/tcss_tcx_state_metric.h"

inline constexpr const char* kTypeCTelemUuid = "9f632668-40cc-4fc6-a206-42e99dea6a84";

class TypeCTelem : public MetricPlugin {
  public:
    using RegisterList = std::vector<std::pair<std::string, uint64_t>>;
    using MessageIdList = std::vector<std::pair<std::string, uint32_t>>;

    TypeCTelem();
    ~TypeCTelem() override;

    void handleBroadcastOption(const std::string& option) override;
    // 0: every message is processed; the containers take the one after a sleep as a new
    // baseline only.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;
    // Answers from the INIT values alone: a non-zero register base and, for tcss-pm-dbg, a
    // valid IP selection. Reads and writes no register and leaves the run's values alone.
    PVDynamicHelpType getDynamicHelpDisplayType(const std::string& featureName, const pwr::OptionPairs& options,
                                                const pwr::SystemMetadata& system) override;

    // The MMIO reads of the registers, by message id; 1 when a register's address is 0.
    int initializeTCSSMessage(const RegisterList& registers, const MessageIdList& messageIds,
                              std::map<uint32_t, std::vector<pwr::Operation*>>& operations) const;

    const TCSSTCxStateMetric* tcxWorker() const { return run() != nullptr ? run()->tcx.get() : nullptr; }
    const TCSSIPPMStatusMetric* pmWorker() const { return run() != nullptr ? run()->pm.get() : nullptr; }
    uint64_t registerBase() const { return run() != nullptr ? run()->registerBase : 0; }
    bool pmSetUpDone() const { return run() != nullptr && run()->pmSetUpDone; }
    // The first "tcss-ip" option's list of this run (upper case); later ones are ignored.
    const std::vector<std::string>& requestedIps() const { return m_requestedIps; }

  protected:
    // The options of a run end with it: a post-processing's and an ended run's are the next
    // invocation's.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    // What one run holds: the workers, and the values that every set-up of one collection
    // shares. It lies in the framework's run slot, which every run begins and ends without.
    struct Run : pwr::RunState {
        std::unique_ptr<TCSSTCxStateMetric> tcx;
        std::unique_ptr<TCSSIPPMStatusMetric> pm;
        uint64_t registerBase = 0;
        uint64_t registerMask = 0;
        bool pmSetUpDone = false;
    };
    const Run* run() const { return madeRunState<Run>(); }
    TCSSTCxStateMetric& tcx();
    TCSSIPPMStatusMetric& pm();

    // The options broadcast before the run, which its set-up reads.
    std::vector<std::string> m_requestedIps;
    // A "tcss-ip" without value was reported. The options reach the plug-in again for the
    // post-processing of the same invocation; one option is reported once.
    bool m_missingIpReported = false;
};
