/*
 * Reads a status register for each of two PSR versions and turns every sampled word into states on
 * three tracks: residency, live and link. initializeCollection creates one read message per
 * version, and the message ID is the version number by which processMetadata, process and the
 * tracks find each other. The groups that processMetadata builds must exist before initReports
 * sets up their tracks, and process then feeds them until finalizeReports decides which tables to
 * print. A sample that cannot be used still reaches the tracks, as time not measured, so that it
 * is not added to a state.
 */
#include "plugins/platform/display/panel_self_refresh.h"

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "hw_operations/register_operations.h"
#include "plugins/platform/display/display_support.h"
#include "runtime/logging.h"
#include "runtime/status_codes_not_named.h"
#include "runtime/unread_words.h"

namespace {

constexpr const char* kPanelSelfRefreshSetUp = "PanelSelfRefresh::initializeCollection";
// The status word of each version, as the loss of a reading names it.
constexpr const char* kStatusWords[3] = {"PSR0 status word", "PSR1 status word", "PSR2 status word"};

}  // namespace

PanelSelfRefresh::PanelSelfRefresh() : MetricPlugin(kPanelSelfRefreshUuid) {
    setTakesUnreadWords();
    auto* capability = new pwr::MetricPluginCapability("panel-srr", "Panel Self-Refresh Rate residency",
                                                       "PANEL-SRR", 0, "display");
    capability->addGroupName("device");
    capability->addGroupName("sys");
    capability->disableDynamicCheck();
    addCapability(capability);
    // The control words tell whether an eDP panel is there: all ones is no panel, which the
    // set-up says in a note of its own.
    setJudgesUnreadSetUpValue(kPanelSrrLogTag, "SRD-CTL");
    // Both names are the option keys that initializeCollection passes to setUpReading, so they
    // have to change together.
    setJudgesUnreadSetUpValue(kPanelSrrLogTag, "PSR2-CTL");
}

PanelSelfRefresh::~PanelSelfRefresh() = default;

// The groups come back through processMetadata. Without an entry in m_lastTsc, the first sample of
// each version searches for display-off events from timestamp 0.
void PanelSelfRefresh::beginRun_i(pwr::RunPhase) {
    m_groups.clear();
    m_lastTsc.clear();
    m_unread.clear();
    m_codesNotNamed.clear();
}

// Only the return value depends on the reason: 0 for RESET_FROM_STATE_1 and 1 for the others. The
// tracks and m_lastTsc stay as they are, so the next processed sample looks for display-off events
// since the last one processed before the reset.
Plugin::ResetReturnCode PanelSelfRefresh::reset(ResetReason reason, uint64_t, const pwr::SystemMetadata&) {
    return reason == RESET_FROM_STATE_1 ? 0 : 1;
}

// Returns 0 once both read messages are queued. It returns 1, with no message added, for an
// unknown option, a control word of all ones, or a masked base of 0. All of these checks come
// before the first push_back, so the caller never gets half a set.
int PanelSelfRefresh::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>&,
                                           const std::string&, const pwr::OptionPairs& options,
                                           const pwr::SystemMetadata&) {
    uint64_t base = 0;
    uint64_t mask = 0;
    uint32_t statusOffsets[2] = {0, 0};
    for (const auto& [key, value] : options) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPanelSrrLogTag, "INFO: %s: metadata: %s:%s\n", kPanelSelfRefreshSetUp, key.c_str(),
                   value.c_str());
        if (display::contains(key, "MMIO-BASEADDR")) {
            base = pwr::stringToNumber<uint64_t>(value, false);
        } else if (display::contains(key, "BASEADDR-MASK")) {
            mask = pwr::stringToNumber<uint64_t>(value, false);
        } else if (display::contains(key, "SRD-CTL") || display::contains(key, "PSR2-CTL")) {
            continue;  // read below, with whether they were read
        } else if (display::contains(key, "SRD-STATUS")) {
            statusOffsets[0] = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "PSR2-STATUS")) {
            statusOffsets[1] = pwr::stringToNumber<uint32_t>(value);
        } else {
            PW_ERROR("ERROR: %s: the configuration entry %s is none the feature knows; the feature is not "
                     "collected\n",
                     kPanelSrrLogTag, key.c_str());
            return 1;
        }
    }
    // A control word of all ones: no eDP panel answers. One that cannot be read tells nothing
    // of the panel: the status words alone tell what is collected, and the word is named.
    const pwr::SetUpReading controls[2] = {setUpReading(options, "SRD-CTL").allOnesIsNoReading(32),
                                           setUpReading(options, "PSR2-CTL").allOnesIsNoReading(32)};
    // One control word of all ones is enough to stop the set-up. With no options at all this check
    // and the loop below are skipped, and the zero base address ends the set-up instead.
    if (!options.empty() && (controls[0].verdict() == pwr::SetUpReading::Verdict::AllOnes ||
                             controls[1].verdict() == pwr::SetUpReading::Verdict::AllOnes)) {
        display::giveUserNote("NOTE: eDP not detected. Panel self-refresh is not supported on this system");
        return 1;
    }
    for (int version = 0; version < 2 && !options.empty(); ++version) {
        if (!controls[version].wasRead()) {
            PW_ERROR("ERROR: %s: The PSR%d control word (%s) %s; whether an eDP panel is present is told by its "
                     "status word alone\n",
                     kPanelSrrLogTag, version + 1, version == 0 ? "SRD-CTL" : "PSR2-CTL", controls[version].why());
        }
    }
    // The base and the mask both start at 0, so leaving out either option gives 0 here and is
    // handled like an absent device.
    const uint64_t maskedBase = base & mask;
    if (maskedBase == 0) {
        PW_DEBUG("DEBUG: %s: Invalid base address. Is Vexel Integrated Graphics present and enabled?\n", kPanelSelfRefreshSetUp);
        display::giveUserNote("Note: eDP not detected. Panel self-refresh is not supported on this system");
        return 1;
    }
    // The version is also the message ID, which comes back as getMsgID in processMetadata and as
    // msg_id in process. The offsets array counts from 0, hence version - 1: SRD-STATUS serves
    // version 1 and PSR2-STATUS version 2.
    for (int version = 1; version <= 2; ++version) {
        auto* message = new pwr::InputMsg("PSR" + pwr::toString(version) + "_PANEL-SRR_READ", getSID(), 0, version);
        for (const char* trigger : {"BEGIN", "END", "POLL", "TRACEPOINT"}) {
            message->addReadTrigger(trigger);
        }
        message->addTracepointName("DISPLAY-ON");
        message->setCPUString("ANY");
        message->addOperation(new MMIOOperation(maskedBase + statusOffsets[version - 1]));
        messages.push_back(message);
    }
    return 0;
}

// Metadata of another type is accepted and ignored with 0, while a null pointer or a message ID
// other than 1 or 2 gives 1. The type has to be checked before the cast to MsgMetadata.
int PanelSelfRefresh::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    if (metadata->getType() != pwr::Metadata::MSG_METADATA) {
        return 0;
    }
    const int version = static_cast<const pwr::MsgMetadata*>(metadata)->getMsgID();
    if (version != 1 && version != 2) {
        return 1;
    }
    PSRGroup group;
    group.residencyTrack = std::make_unique<PSRState>(version);
    // The live track has to be added first, because processStatus takes the front of otherTracks
    // as the live track when it judges the residency code.
    group.otherTracks.push_back(std::make_unique<PSRLiveState>(version));
    group.otherTracks.push_back(std::make_unique<PSRLinkState>(version));
    m_groups.push_back(std::move(group));
    return 0;
}

int PanelSelfRefresh::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // The results of initialize are not passed on. A track whose first set-up fails has no data
    // element, so its flush records nothing while the other tracks go on.
    for (PSRGroup& group : m_groups) {
        group.residencyTrack->initialize(system);
        for (const auto& track : group.otherTracks) {
            track->initialize(system);
        }
    }
    return 0;
}

bool PanelSelfRefresh::displayWasOff(uint64_t from, uint64_t to) {
    if (g_pluginEnvironment == nullptr) {
        return false;
    }
    const std::map<uint64_t, uint32_t>& events = g_pluginEnvironment->getSystemStateEvents();
    // Both ends count: for 100 to 200, an event with code 0 at 100 or at 200 makes this true, and
    // events with other codes are passed over. If `from` is later than `to`, the loop ends at once
    // and the result is false.
    for (auto it = events.lower_bound(from); it != events.end() && it->first <= to; ++it) {
        if (it->second == 0) {
            return true;
        }
    }
    return false;
}

void PanelSelfRefresh::processStatus(uint8_t version, uint32_t status, uint64_t timestamp, bool displayOff) {
    for (PSRGroup& group : m_groups) {
        if (group.residencyTrack->version() != version) {
            continue;
        }
        // When the display was off, the status word is not decoded at all, so no PSR state is
        // taken from it and no unnamed code is reported.
        if (displayOff) {
            group.residencyTrack->flushDisplayOff(timestamp);
            for (const auto& track : group.otherTracks) {
                track->flushDisplayOff(timestamp);
            }
            continue;
        }
        // The residency track reads the live state's bits: a code the live list does not name
        // is no state of either, and its sample's time is not measured in both tables.
        PSRBase* residency = group.residencyTrack.get();
        PSRBase* live = group.otherTracks.empty() ? nullptr : group.otherTracks.front().get();
        // PSRState answers "Display On (Not PSR)" for any code outside its own list, so it cannot
        // tell an unknown code by itself. For example, PSR2 status 0xB0000000 gives code 11, which
        // the live list lacks. Without this test that time would count as display on in the
        // residency table.
        if (live != nullptr && live->namesStatesOfBits(*residency) &&
            live->getStateDescriptor(live->extractState(status)) == nullptr) {
            residency->setNotMeasured(timestamp);
        } else {
            residency->flush(timestamp, residency->getStateDescriptor(residency->extractState(status)));
        }
        // The index is needed for the key under which an unnamed code is reported. With two
        // tracks, version 1 uses keys 2 and 3 and version 2 uses 4 and 5, so no two tracks share a
        // key.
        for (std::size_t k = 0; k < group.otherTracks.size(); ++k) {
            PSRBase* track = group.otherTracks[k].get();
            const uint32_t state = track->extractState(status);
            const pwr::DataDescriptor* descriptor = track->getStateDescriptor(state);
            if (descriptor == nullptr) {
                // A state the track's list does not name is no reading of it: its time is not
                // measured, and the code is said once per track.
                m_codesNotNamed.say(uint64_t{version} * group.otherTracks.size() + k, state, track->fieldName(), "list",
                                    "its time is not measured (Unknown)", [track] { return track->namedCodes(); });
                track->setNotMeasured(timestamp);
                continue;
            }
            track->flush(timestamp, descriptor);
        }
    }
}

// All tracks of the version are marked together, so their tables leave out the same time. A
// version without a group changes nothing.
void PanelSelfRefresh::leaveOut(uint8_t version, uint64_t timestamp) {
    for (PSRGroup& group : m_groups) {
        if (group.residencyTrack->version() != version) {
            continue;
        }
        group.residencyTrack->setNotMeasured(timestamp);
        for (const auto& track : group.otherTracks) {
            track->setNotMeasured(timestamp);
        }
    }
}

int PanelSelfRefresh::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    // The upper bound also keeps the ID inside kStatusWords, which has three entries. ID 0 passes,
    // but processMetadata makes no group for it, so its words reach no track.
    if (message == nullptr || message->msg_id >= 3) {
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kPanelSrrLogTag,
               "DEBUG: %s: msg TSC = %llu, cpuidx = %d, sid = %d, plugin ID = %d, metric ID = %d, msg ID = %d\n",
               "PanelSelfRefresh::process", static_cast<unsigned long long>(message->tsc),
               static_cast<int>(message->cpuidx), getSID(), static_cast<int>(message->plugin_id),
               static_cast<int>(message->metric_id), static_cast<int>(message->msg_id));
    const uint8_t version = message->msg_id;
    const uint64_t timestamp = message->tsc;
    const auto last = m_lastTsc.find(version);
    const uint64_t previous = last == m_lastTsc.end() ? 0 : last->second;
    // The earlier timestamp must be fetched before this overwrites it. It is updated even for
    // samples left out below, so the next display-off search starts from this sample.
    m_lastTsc[version] = timestamp;
    if (message->payload == nullptr || message->payload_len < 4) {
        leaveOut(version, timestamp);  // no status word
        return 0;
    }
    // Worked out once per message, because all words in the payload share its timestamp.
    const bool displayOff = displayWasOff(previous, timestamp);
    // Only whole words are read: a payload of 10 bytes gives the words at offsets 0 and 4, and the
    // last two bytes are ignored.
    for (std::size_t offset = 0; offset + 4 <= message->payload_len; offset += 4) {
        const uint32_t status = display::wordAt(message->payload, offset);
        // A status word of all ones was not read (no state sets every bit): no state from it,
        // and the time since the version's last sample is not measured.
        if (pwr::readsAllOnes(status)) {
            // This comes before the display-off handling, so an unread word is left out even if
            // the display was off. Decoded as PSR1, all ones would give code 7, which counts as
            // PSR residency.
            m_unread.say(version, kStatusWords[version]);
            leaveOut(version, timestamp);
            continue;
        }
        processStatus(version, status, timestamp, displayOff);
    }
    return 0;
}

int PanelSelfRefresh::finalizeReports() {
    if (m_groups.empty()) {
        return 0;
    }
    bool detectedVersion[256] = {};
    bool anyDetected = false;
    // Detection needs its own pass, since what is printed for one version depends on whether any
    // version was detected.
    for (const PSRGroup& group : m_groups) {
        if (group.residencyTrack->detected()) {
            detectedVersion[group.residencyTrack->version()] = true;
            anyDetected = true;
        }
    }
    for (PSRGroup& group : m_groups) {
        const uint8_t version = group.residencyTrack->version();
        const std::string psr = "PSR" + pwr::toString(static_cast<unsigned>(version));
        // With nothing detected, each version gets only its residency table, marked "Not
        // Detected". Otherwise only detected versions are finalized: if PSR2 alone was seen, PSR1
        // gets no table.
        if (!anyDetected) {
            // The text has to be appended before finalizeReport, which is where it is handed to
            // the metric.
            group.residencyTrack->appendPreMetricText(psr + " Not Detected");
            group.residencyTrack->finalizeReport();
        } else if (detectedVersion[version]) {
            group.residencyTrack->appendPreMetricText(psr + " Detected");
            group.residencyTrack->finalizeReport();
            for (const auto& track : group.otherTracks) {
                track->finalizeReport();
            }
        }
    }
    return 0;
}
