/*
 * Formats the panel record for the debug log and keeps the change counts from which the LRR
 * versions of a collection are named. The tracker gets its baseline from setInitial, update then
 * compares each sample with that baseline and moves it on, and getVersions reads the counts at the
 * end. The printing methods return at once unless the display tag logs at debug level, so a call
 * per sample costs little, and none of them changes a count.
 */
#include "plugins/platform/display/display_info.h"

#include "plugins/platform/display/display_support.h"
#include "runtime/logging.h"

namespace {

// Indexed by LRRTracker::Name, so the order here has to follow that enum.
constexpr const char* kTrackedNames[LRRTracker::kNameCount] = {"HTotal", "LinkM", "LinkN", "VLimits", "VTotal"};
constexpr const char* kLrrVersionNames[] = {"1.0", "2.0", "2.5"};

bool debugEnabled() {
    return pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag);
}

}  // namespace

std::string DisplayInfo::getResolution() const {
    // setTiming stores a non-zero field plus 1 and leaves 0 as 0, so a 0 here means the size was
    // not set rather than a size of one pixel.
    if (timings[HActive] == 0 || timings[VActive] == 0) {
        return "unavailable";
    }
    return std::to_string(timings[HActive]) + " x " + std::to_string(timings[VActive]);
}

void DisplayInfo::print() const {
    if (!debugEnabled()) {
        return;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Display Type: %s\n", typeText());
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Pixel Clock: %lf MHz\n", pixelClockMHz);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Link Rate: %d MHz\n", static_cast<int>(linkRate));
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Resolution: %s\n", getResolution().c_str());
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Link M: %d, 0x%x\n", static_cast<int>(linkM), linkM);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Link N: %d, 0x%x\n", static_cast<int>(linkN), linkN);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: HTotal: %d, 0x%x\n", static_cast<int>(timings[HTotal]), timings[HTotal]);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: VTotal: %d, 0x%x\n", static_cast<int>(timings[VTotal]), timings[VTotal]);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: VRR Active: %d\n", vrrEnabled ? 1 : 0);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Min Refresh: %lf Hz\n", minRefresh);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Max Refresh: %lf Hz\n", maxRefresh);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: VMin VTotal: %d, 0x%x\n", static_cast<int>(timings[VrrVMin]), timings[VrrVMin]);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: VMax VTotal: %d, 0x%x\n", static_cast<int>(timings[VrrVMax]), timings[VrrVMax]);
}

void DisplayInfo::printLinkAndTotals() const {
    if (!debugEnabled()) {
        return;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: m: %d, 0x%x\n", static_cast<int>(linkM), linkM);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: n: %d, 0x%x\n", static_cast<int>(linkN), linkN);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: hTotal: %d, 0x%x\n", static_cast<int>(timings[HTotal]), timings[HTotal]);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: vTotal: %d, 0x%x\n", static_cast<int>(timings[VTotal]), timings[VTotal]);
}

void LRRTracker::setInitial(uint32_t m, uint32_t n, uint32_t hTotal, uint32_t vTotal) {
    // VLimits gets no baseline, as update judges it within one sample. Counts and unknown flags
    // are not cleared here, so a new run needs a new tracker.
    m_previous[kLinkM] = static_cast<int32_t>(m);
    m_previous[kLinkN] = static_cast<int32_t>(n);
    m_previous[kHTotal] = static_cast<int32_t>(hTotal);
    m_previous[kVTotal] = static_cast<int32_t>(vTotal);
}

void LRRTracker::update(uint32_t m, uint32_t n, uint32_t hTotal, uint32_t vTotal, uint32_t vrrMin,
                        uint32_t vrrMax) {
    // Each value carries its name, so the order of these entries is free. The VRR limits are
    // missing because they are tested separately below.
    const struct {
        Name name;
        uint32_t value;
    } current[] = {{kHTotal, hTotal}, {kLinkM, m}, {kLinkN, n}, {kVTotal, vTotal}};
    for (const auto& [name, value] : current) {
        const auto signedValue = static_cast<int32_t>(value);
        // After forgetInitial the first non-zero value becomes the baseline uncounted: with an
        // unknown baseline, 2200, 2200, 2250 gives one change, not two.
        if (value != 0 && m_unknown[name]) {
            m_previous[name] = signedValue;
            m_unknown[name] = false;
        } else if (value != 0 && signedValue != m_previous[name]) {
            // The baseline follows each change, so going from 1125 to 1350 and back counts 2. A
            // value of 0 reaches neither branch and leaves the baseline alone.
            m_previous[name] = signedValue;
            ++m_changeCount[name];
        }
    }
    // This counts samples, not changes: ten samples pinned to the same total add 10. Callers
    // without limits pass 0 for both, which adds nothing.
    if (vrrMin != 0 && vrrMin == vrrMax) {
        ++m_changeCount[kVLimits];
    }
}

std::string LRRTracker::getVersions() const {
    std::string versions;
    // M moving while HTotal stays put changes the pixel rate at unchanged line timing. A change of
    // HTotal suggests a new display mode, so it rules out this version and the last one.
    if (m_changeCount[kLinkM] != 0 && m_changeCount[kHTotal] == 0) {
        versions += std::string(" ") + kLrrVersionNames[0];
    }
    if (m_changeCount[kVLimits] != 0) {
        versions += std::string(" ") + kLrrVersionNames[1];
    }
    // DisplayRR::process passes the pinned limit as vTotal, so pinned samples can raise this count
    // too and a collection may show 2.0 and 2.5 together.
    if (m_changeCount[kVTotal] != 0 && m_changeCount[kHTotal] == 0) {
        versions += std::string(" ") + kLrrVersionNames[2];
    }
    return versions;
}

void LRRTracker::printPrevious() const {
    if (!debugEnabled()) {
        return;
    }
    for (uint8_t name = 0; name < kNameCount; ++name) {
        if (name != kVLimits) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: LRR Tracker: Previous[%s] = %d, 0x%x\n", kTrackedNames[name], m_previous[name],
                  static_cast<uint32_t>(m_previous[name]));
        }
    }
}

void LRRTracker::printChangeCounts() const {
    if (!debugEnabled()) {
        return;
    }
    for (uint8_t name = 0; name < kNameCount; ++name) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: LRR Tracker ChangeCount[%s] = %d\n", kTrackedNames[name], m_changeCount[name]);
    }
}

void LRRTracker::sanityCheck() const {
    if (!debugEnabled()) {
        return;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: LRRTracker Sanity Check Begin:\n");
    // Logged alone: a change of N has no effect on the versions that getVersions names.
    if (m_changeCount[kLinkN] != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Unexpected Link N changes detected. This value is not expected to change\n");
    }
    if (m_changeCount[kHTotal] != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: H Total change detected. Did the display mode change during collection?\n");
    }
    printChangeCounts();
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: LRRTracker Sanity Check End:\n\n");
}
