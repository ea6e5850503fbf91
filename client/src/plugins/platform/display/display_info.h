// The display refresh-rate plug-in's record of the panel (type, link, timings, VRR) and its
// tracker of link M/N and total changes, which names the low-refresh-rate (LRR) versions a
// collection showed.
#pragma once
#include <array>
#include <cstdint>
#include <string>

enum TimingKey : uint8_t { HActive = 0, VActive = 1, HTotal = 2, VTotal = 3, VrrVMax = 4, VrrVMin = 5 };

struct DisplayInfo {
    uint8_t displayType = 1;  // 0: an embedded DisplayPort panel
    double pixelClockMHz = 0;
    uint32_t linkRate = 0;
    uint32_t linkM = 0;
    uint32_t linkN = 0;
    double minRefresh = 0;
    double maxRefresh = 0;
    bool vrrEnabled = false;
    std::array<uint32_t, 6> timings{};  // by TimingKey; 0 means not set

    // Stores the register field as a count (field + 1; a field of 0 stays 0) and returns it.
    uint32_t setTiming(TimingKey key, uint32_t field) {
        timings[key] = field != 0 ? field + 1 : 0;
        return timings[key];
    }
    // "1920 x 1080", or "unavailable" when either size is 0.
    std::string getResolution() const;
    // "eDP" for an embedded DisplayPort panel, else empty.
    const char* typeText() const { return displayType == 0 ? "eDP" : ""; }
    void print() const;
    void printLinkAndTotals() const;
};

class LRRTracker {
  public:
    // The tracked names, in byte order.
    enum Name : uint8_t { kHTotal, kLinkM, kLinkN, kVLimits, kVTotal, kNameCount };

    virtual ~LRRTracker() = default;

    void setInitial(uint32_t m, uint32_t n, uint32_t hTotal, uint32_t vTotal);
    // The initial value of the name was not read: its next non-zero value is only its
    // baseline, not a change.
    void forgetInitial(Name name) { m_unknown[name] = true; }
    // Counts each non-zero value that differs from the previous one, and every sample whose
    // VRR limits are pinned to one non-zero total.
    void update(uint32_t m, uint32_t n, uint32_t hTotal, uint32_t vTotal, uint32_t vrrMin, uint32_t vrrMax);
    // " 1.0", " 2.0", " 2.5" as the counts show them, joined; empty when none.
    std::string getVersions() const;
    void sanityCheck() const;
    void printPrevious() const;
    void printChangeCounts() const;

    int32_t changeCount(Name name) const { return m_changeCount[name]; }

  private:
    std::array<int32_t, kNameCount> m_previous{};  // VLimits has no previous value
    std::array<int32_t, kNameCount> m_changeCount{};
    std::array<bool, kNameCount> m_unknown{};  // no previous value to compare with
};
