// Panel self-refresh residency of the eDP panel: the PSR1 (SRD) and PSR2 status registers,
// read at every poll, each sample given to the residency, live and link tracks of its version.
// Time not measured (a sleep, a status word that read all ones) is the tracks' containers' to
// account for: a sample left out is said to them, and the first sample after either is their
// new baseline.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "plugins/platform/display/psr_tracks.h"
#include "runtime/status_codes_not_named.h"
#include "runtime/unread_words.h"

inline constexpr const char* kPanelSelfRefreshUuid = "2dfa2417-f697-40aa-b69b-103d8433fffe";

// The tracks of one PSR version: the residency track, then the live and link tracks.
struct PSRGroup {
    std::unique_ptr<PSRState> residencyTrack;
    std::vector<std::unique_ptr<PSRBase>> otherTracks;
};

class PanelSelfRefresh : public MetricPlugin {
  public:
    PanelSelfRefresh();
    ~PanelSelfRefresh() override;

    // The samples taken while the machine slept are left out (consumed); the first one after
    // the resume is processed.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    const std::vector<PSRGroup>& groups() const { return m_groups; }

  protected:
    // No groups, last timestamps or words said unread of an earlier run.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    // Whether the environment holds a state-code-0 event between the two timestamps (both
    // included): the display was off.
    static bool displayWasOff(uint64_t from, uint64_t to);
    void processStatus(uint8_t version, uint32_t status, uint64_t timestamp, bool displayOff);
    // The version's sample of that timestamp was left out: its tracks did not measure the time
    // since their last sample.
    void leaveOut(uint8_t version, uint64_t timestamp);

    std::vector<PSRGroup> m_groups;
    std::map<uint8_t, uint64_t> m_lastTsc;  // by version: the last sample's timestamp
    pwr::UnreadWords m_unread{"panel-srr"};  // status words read all ones, by version
    pwr::StatusCodesNotNamed m_codesNotNamed{"panel-srr"};  // by version and track
};
