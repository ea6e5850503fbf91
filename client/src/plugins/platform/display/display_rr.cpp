/*
 * Works out an embedded panel's refresh rate as link clock * M / N / (HTotal * VTotal) and reports
 * it as sampled values with a histogram. Set-up turns configured offsets into register reads and
 * sends the values read at the start along as metadata. In post-processing the metadata must come
 * first, as it creates the display record, the link clock and the tracker's baseline that each
 * sample needs; rates are stored once initReports has made the container. A register word of all
 * ones, or a link value or total of 0, counts as no reading and its sample is left out. The text
 * lines are put together at the end from the record and the tracker's counts.
 */
#include "plugins/platform/display/display_rr.h"

#include <cmath>
#include <sstream>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "hw_operations/register_operations.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/display/display_support.h"
#include "plugins/platform/display/dpll_config.h"
#include "plugins/platform/link/histogram_accumulator.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

const std::string kReportTag = pwr::getUpperCaseString(kDisplayRRLogTag);
constexpr std::size_t kRegisterCount = 6;
// The index in this table, in kRegisterWords and in Row is the same number, and process finds a
// sampled word at byte row * 4. Changing the order means changing all three together.
constexpr const char* kOffsetKeys[kRegisterCount] = {"LINKM1-EDP-OFFSET",   "LINKN1-EDP-OFFSET",
                                                     "HTOTAL-EDP-OFFSET",   "VTOTAL-EDP-OFFSET",
                                                     "VRR-VMIN-EDP-OFFSET", "VRR-VMAX-EDP-OFFSET"};

constexpr const char* kRegisterWords[kRegisterCount] = {"register LINKM1", "register LINKN1", "register HTOTAL",
                                                        "register VTOTAL", "register VRR-VMIN", "register VRR-VMAX"};
// The values also serve as keys in m_unread, which is why the start-only words below continue the
// numbering from 6 instead of reusing a row.
enum Row : uint64_t { kLinkMRow, kLinkNRow, kHTotalRow, kVTotalRow, kVMinRow, kVMaxRow };
// The words read only at the start, past the rows of the sampled registers.
constexpr uint64_t kVrrStatusWord = kRegisterCount;
constexpr uint64_t kDdiClockWord = kRegisterCount + 1;
constexpr uint64_t kDpllWord = kRegisterCount + 2;
constexpr const char* kLeftOutFeature = "no refresh rate can be worked out, and display-rr is left out";

// The register offset row of a key: 0 to 5, or -1.
int offsetRow(const std::string& key) {
    // The first name found in the key decides the row; -1 sends the key on to the other tests in
    // initializeCollection.
    for (std::size_t row = 0; row < kRegisterCount; ++row) {
        if (display::contains(key, kOffsetKeys[row])) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

}  // namespace

DisplayRR::DisplayRR() : MetricPlugin(kDisplayRRUuid), m_tracker(std::make_unique<LRRTracker>()) {
    setTakesUnreadWords();
    auto* capability = new pwr::MetricPluginCapability(kDisplayRRLogTag, "Display refresh rate information",
                                                       kReportTag, 0, "display");
    addCapability(capability);
    // The VRR words read at set-up feed the VRR lines alone: the refresh rates are collected
    // without them.
    setOptionalSetUpValue(kDisplayRRLogTag, "VRR-STATUS-EDP-VALUE", "the VRR lines of the report");
    setOptionalSetUpValue(kDisplayRRLogTag, "VMAX-EDP-VALUE", "the VRR minimum refresh rate");
    setOptionalSetUpValue(kDisplayRRLogTag, "VMIN-EDP-VALUE", "the VRR maximum refresh rate");
}

DisplayRR::~DisplayRR() = default;

void DisplayRR::beginRun_i(pwr::RunPhase) {
    // The container goes before the histogram, because it was given a bare pointer to that
    // accumulator in initReports.
    m_metric.reset();
    m_histogram.reset();
    m_element.reset();
    m_entity = nullptr;
    m_displays.clear();
    m_resetTsc = 0;
    // 5 is the value process uses when no reset belongs to a sample, so it has to agree with the
    // default there.
    m_resetReason = 5;
    // The tracker has no way to clear its counts or unknown flags, so a new one keeps an earlier
    // run's changes out of this run's LRR versions.
    m_tracker = std::make_unique<LRRTracker>();
    m_linkClockHz = 0.0;
    m_ddiClockRaw = 0;
    m_version.clear();
    m_lastTsc = 0;
    // Needed beside m_lastTsc: with the time at 0 alone, a first sample stamped 0 would pass for a
    // repeat and be dropped.
    m_sampleTaken = false;
    m_unread.clear();
    m_resolutionUnread = false;
}

Plugin::ResetReturnCode DisplayRR::reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    // The reset is only noted here; it takes effect when process meets a sample with the same
    // timestamp.
    m_resetTsc = timestamp;
    m_resetReason = static_cast<uint8_t>(reason);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Collection set-up

int DisplayRR::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                    const std::string&, const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    // Owned here until every check has passed, so a refusal on the way frees the record and leaves
    // both output vectors untouched.
    auto record = std::make_unique<pwr::MetricMetadata>(getSID(), 0);
    // Keyed by row so that the reads below are added in row order, whatever order the options come
    // in.
    std::map<int, uint32_t> registers;
    std::string version;
    uint32_t linkRate = 0;
    uint32_t ddiOffset = 0;
    uint32_t cfgcr0 = 0;
    uint32_t cfgcr1 = 0;
    uint64_t base = 0;
    uint64_t mask = 0;
    double dividerFactor = 0.0;
    bool ctrl1Unread = false;
    for (const auto& [key, value] : options) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: key: %s, value: %s\n", key.c_str(), value.c_str());
        if (const int row = offsetRow(key); row >= 0) {
            registers[row] = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "DDI-CLK-OFFSET")) {
            ddiOffset = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "MMIO-BASEADDR")) {
            base = pwr::stringToNumber<uint64_t>(value, false);
        } else if (display::contains(key, "BASEADDR-MASK")) {
            mask = pwr::stringToNumber<uint64_t>(value, false);
        } else if (display::contains(key, "HTOTAL-EDP-VALUE")) {
            // A horizontal total register of 0 means no embedded panel is driven. A word of all
            // ones passes here and is sorted out in processMetadata.
            if (pwr::stringToNumber<uint32_t>(value) == 0) {
                // The feature is refused for it: said at the default verbosity.
                PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kDisplayRRLogTag, "INFO: No embeded display port (eDP) display detected\n");
                return 1;
            }
            record->addValue(key, value);
        } else if (display::contains(key, "DPLL-CTRL1")) {
            const uint32_t ctrl1 = pwr::stringToNumber<uint32_t>(value);
            // Only noted for now: the two configuration words may still come later in the options
            // and replace this source of the link rate.
            ctrl1Unread = pwr::readsAllOnes(ctrl1);
            linkRate = linkRateFromCtrl1(ctrl1);
        } else if (display::contains(key, "DPLL0-CFGCR0")) {
            cfgcr0 = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "DPLL0-CFGCR1")) {
            cfgcr1 = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "VERSION")) {
            version = value;
            // An empty version is not refused. The set-up goes on along the path of the
            // generations other than GEN13 and takes the clock from the link rate.
            if (version.empty()) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kDisplayRRLogTag, "WARNING: Warning: No Version provided in config file");
            } else {
                record->addValue(key, value);
            }
        } else if (display::contains(key, "DPLL-DIV")) {
            const uint32_t divider = pwr::stringToNumber<uint32_t>(value);
            // Kept as a factor to multiply by: a divider of 10 gives 0.1. A divider of 0 gives
            // 1.0, which avoids the division and leaves the rate undivided.
            dividerFactor = divider != 0 ? 1.0 / divider : 1.0;
        } else {
            // Keys without a test above, such as the link M/N and VRR values, travel unchanged and
            // are decoded in processMetadata.
            record->addValue(key, value);
        }
    }
    // The mask is applied to the base before an offset is added, so that it cannot cut bits from
    // the offset.
    const uint64_t maskedBase = base & mask;
    uint32_t ddiClockRaw = 0;
    // The clock is read once, during set-up, and reaches post-processing as metadata. It is read
    // for every version, but a failed read refuses the feature for GEN13 alone, as the others do
    // not use it.
    MMIOOperation ddiClock(maskedBase + ddiOffset);
    ddiClock.setSize(4);
    if (ddiClock.immediateRead(ddiClockRaw) != 0) {
        // No reading: the word is all ones, as the hardware answers for one that is gone.
        ddiClockRaw = UINT32_MAX;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDisplayRRLogTag, "INFO: DDI clock is %d \n", static_cast<int>(ddiClockRaw));
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDisplayRRLogTag, "INFO: Version is %s \n", version.c_str());
    // A clock word of all ones was not read: every rate would come from it.
    if (version == "GEN13" && pwr::readsAllOnes(ddiClockRaw)) {
        m_unread.say(kDdiClockWord, "DDI clock register", kLeftOutFeature);
        return 1;
    }
    record->addValue("DDI-CLK-RAW-VALUE", pwr::toString(ddiClockRaw));
    // What goes under this key is the factor, not the divider of the option with the same name;
    // processMetadata reads it back as a double.
    record->addValue("DPLL-DIV", pwr::toString(dividerFactor));
    // When both words are non-zero their link rate replaces the one from DPLL-CTRL1. If either is
    // 0, the earlier rate stands, and then it matters whether that word was read.
    if (cfgcr0 != 0 && cfgcr1 != 0) {
        if (version != "GEN13" && (pwr::readsAllOnes(cfgcr0) || pwr::readsAllOnes(cfgcr1))) {
            m_unread.say(kDpllWord, "DPLL configuration register", kLeftOutFeature);
            return 1;
        }
        linkRate = DpllConfig(cfgcr0, cfgcr1).m_linkRate;
    } else if (version != "GEN13" && ctrl1Unread) {
        m_unread.say(kDpllWord, "DPLL control register", kLeftOutFeature);
        return 1;
    }
    // Each generation needs its own source: a GEN13 link rate of 0 is no obstacle, nor is a DDI
    // clock of 0 on the others.
    const bool haveClock = version == "GEN13" ? ddiClockRaw != 0 : linkRate != 0;
    if (!haveClock) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDisplayRRLogTag,
                   "INFO: WARNING: Could not retrieve display link rate for display-rr. linkRate= %d, version= %s, "
                   "ddiclk= %d\n",
                   static_cast<int>(linkRate), version.c_str(), static_cast<int>(ddiClockRaw));
        return 1;
    }
    record->addValue("DPLL0-CFGCR0", pwr::toString(cfgcr0));
    record->addValue("DPLL0-CFGCR1", pwr::toString(cfgcr1));
    record->addValue("LINK-RATE", pwr::toString(linkRate));
    // Ownership passes to the list here, after the last point at which the feature can be refused.
    metadata.push_back(record.release());

    auto* message = new pwr::InputMsg(kReportTag, getSID(), 0, 0);
    for (const char* trigger : {"BEGIN", "END", "POLL"}) {
        message->addReadTrigger(trigger);
    }
    // Every processor answers each trigger with the same registers; process keeps the first answer
    // of a timestamp and drops the rest.
    message->setCPUString("ALL");
    // The map yields ascending rows, which gives the payload its word order. The words carry no
    // label, so process relies on position alone.
    for (const auto& [row, offset] : registers) {
        auto* operation = new MMIOOperation(maskedBase + offset);
        // Four bytes per register match the steps of 4 with which process walks the payload.
        operation->setSize(4);
        message->addOperation(operation);
    }
    messages.push_back(message);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Arithmetic

double DisplayRR::linkClockHz(const std::string& version, uint32_t linkRate, double dividerFactor,
                              uint32_t ddiClockRaw) {
    // A raw value of 540000 gives 540,000,000 Hz. The link rate and the divider play no part in
    // this case.
    if (version == "GEN13") {
        // The raw value counts kHz; 64 bits hold its product whole.
        return static_cast<double>(uint64_t{ddiClockRaw} * 1000);
    }
    // The rate is in MHz: 5400 with a divider of 10 gives 5400 * 0.1 * 1000000 = 540,000,000 Hz.
    // Without a DPLL-DIV option the factor is 0 and so is the clock, which computeRefreshRate
    // answers with 0.
    return static_cast<double>(linkRate) * dividerFactor * 1000000.0;
}

double DisplayRR::computeRefreshRate(uint32_t m, uint32_t n, uint32_t hTotal, uint32_t vTotal) const {
    // The result 0.0 stands for no rate, and process leaves such a sample out. The test also keeps
    // the divisions below from a zero divisor.
    if (m == 0 || n == 0 || hTotal == 0 || vTotal == 0 || m_linkClockHz == 0.0 || !std::isfinite(m_linkClockHz)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kDisplayRRLogTag,
                   "WARNING: Warning: Invalid refresh rate calculated.  At least one parameter was 0.");
        return 0.0;
    }
    // With M 275, N 1000 and a clock of 540 MHz the pixel rate is 148,500,000 per second; divided
    // by 2200 * 1125 = 2,475,000 pixels per frame, that is 60 Hz. The result is rounded to whole
    // Hz, so 59.94 becomes 60. The totals are multiplied in 64 bits because a VRR total of up to
    // 1,048,576 lines times 16,384 pixels does not fit in 32.
    const double ratio = static_cast<double>(m) / static_cast<double>(n);
    const double rate =
        std::round(ratio * m_linkClockHz / static_cast<double>(uint64_t{hTotal} * uint64_t{vTotal}));
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: refreshRate: %lf\n", rate);
    return rate;
}

// ---------------------------------------------------------------------------------------
// Post-processing

const DisplayInfo* DisplayRR::display() const {
    // Key 0 is the one entry this class makes; before the metadata has been processed there is
    // none and the answer is null.
    const auto found = m_displays.find(0);
    return found == m_displays.end() ? nullptr : &found->second;
}

int DisplayRR::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    // Metadata of other kinds is passed over without an error; only a null pointer is one.
    if (metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    // This creates the entry if it is missing. Its presence is what process tests before it takes
    // samples.
    DisplayInfo& info = m_displays[0];
    uint32_t m = 0;
    uint32_t n = 0;
    uint32_t hTotal = 0;
    uint32_t vTotal = 0;
    uint32_t vrrMaxTotal = 0;
    uint32_t vrrMinTotal = 0;
    double dividerFactor = 0.0;
    // A word read at the start that reads all ones was not read: what it describes is left
    // out (said once), never taken from its bits.
    std::array<bool, kRegisterCount> unread{};
    // Returning true stops the condition that called it, so no field is decoded from the word and
    // the totals stay 0. The row is the key process uses for the same register, so what was said
    // here is not repeated for every sample.
    const auto unreadWord = [this, &unread](uint32_t word, Row row, const char* consequence) {
        if (!pwr::readsAllOnes(word)) {
            return false;
        }
        unread[row] = true;
        m_unread.say(row, kRegisterWords[row], consequence);
        return true;
    };
    // A total or a link value of 0 cannot be right either (the rate divides by it, or is 0):
    // no reading, said naming the register.
    const auto zeroWord = [this, &unread](uint32_t field, Row row, const char* consequence) {
        if (field != 0) {
            return false;
        }
        unread[row] = true;
        if (m_unread.mark(row)) {
            PW_ERROR("ERROR: %s: The %s reads 0, which it cannot hold (no reading); %s\n", kDisplayRRLogTag,
                     kRegisterWords[row], consequence);
        }
        return true;
    };
    constexpr const char* kResolutionLost = "the resolution and the samples that read so are left out of the report";
    constexpr const char* kLimitsLost = "the VRR limits and the samples that read so are left out of the report";
    // The keys may come in any order, so the loop just collects; whatever combines several values
    // waits until it has ended.
    for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Metadata - key: %s, value: %s\n", key.c_str(),
                   value.c_str());
        if (display::contains(key, "LINK-RATE")) {
            info.linkRate = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "HTOTAL-EDP-VALUE")) {
            // The low 14 bits hold the active width and bits 16 to 29 the total, each less 1:
            // 0x0897077F gives 1919 and 2199, stored as 1920 and 2200.
            const uint32_t word = pwr::stringToNumber<uint32_t>(value);
            // Set before the word is checked, so a panel whose register was not read is still
            // named eDP in the report.
            info.displayType = 0;
            if (!unreadWord(word, kHTotalRow, kResolutionLost) &&
                !zeroWord((word >> 16) & 0x3FFF, kHTotalRow, kResolutionLost)) {
                info.setTiming(HActive, word & 0x3FFF);
                hTotal = info.setTiming(HTotal, (word >> 16) & 0x3FFF);
            }
        } else if (display::contains(key, "VTOTAL-EDP-VALUE")) {
            // Laid out like the horizontal word but with 13-bit fields: 0x04640437 gives 1079 and
            // 1124, stored as 1080 and 1125.
            const uint32_t word = pwr::stringToNumber<uint32_t>(value);
            if (!unreadWord(word, kVTotalRow, kResolutionLost) &&
                !zeroWord((word >> 16) & 0x1FFF, kVTotalRow, kResolutionLost)) {
                info.setTiming(VActive, word & 0x1FFF);
                vTotal = info.setTiming(VTotal, (word >> 16) & 0x1FFF);
            }
        } else if (display::contains(key, "LINKM1-EDP-VALUE")) {
            const uint32_t word = pwr::stringToNumber<uint32_t>(value);
            if (!unreadWord(word, kLinkMRow, kLimitsLost) && !zeroWord(word & 0xFFFFFF, kLinkMRow, kLimitsLost)) {
                // Link values are the low 24 bits taken as they are; unlike the totals they get no
                // 1 added.
                m = info.linkM = word & 0xFFFFFF;
            }
        } else if (display::contains(key, "LINKN1-EDP-VALUE")) {
            const uint32_t word = pwr::stringToNumber<uint32_t>(value);
            if (!unreadWord(word, kLinkNRow, kLimitsLost) && !zeroWord(word & 0xFFFFFF, kLinkNRow, kLimitsLost)) {
                n = info.linkN = word & 0xFFFFFF;
            }
        } else if (display::contains(key, "VMAX-EDP-VALUE")) {
            // A field of 0 is accepted for both VRR limits, unlike for the totals: it stays 0 and
            // means there is no limit to report.
            const uint32_t word = pwr::stringToNumber<uint32_t>(value);
            if (!unreadWord(word, kVMaxRow,
                            "the VRR minimum refresh rate and the samples that read so are left out of the report")) {
                vrrMaxTotal = info.setTiming(VrrVMax, word & 0xFFFFF);
            }
        } else if (display::contains(key, "VMIN-EDP-VALUE")) {
            const uint32_t word = pwr::stringToNumber<uint32_t>(value);
            if (!unreadWord(word, kVMinRow,
                            "the VRR maximum refresh rate and the samples that read so are left out of the report")) {
                vrrMinTotal = info.setTiming(VrrVMin, word & 0xFFFF);
            }
        } else if (display::contains(key, "VRR-STATUS-EDP-VALUE")) {
            const uint32_t word = pwr::stringToNumber<uint32_t>(value);
            if (pwr::readsAllOnes(word)) {
                m_unread.say(kVrrStatusWord, "VRR status register", "the VRR lines are left out of the report");
            } else {
                info.vrrEnabled = ((word >> 27) & 1) != 0;
            }
        } else if (display::contains(key, "DDI-CLK-RAW-VALUE")) {
            m_ddiClockRaw = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "DPLL-DIV")) {
            dividerFactor = pwr::stringToNumber<double>(value);
        } else if (display::contains(key, "VERSION")) {
            m_version = value;
        }
    }
    // Kept for preMetricText, which uses it to tell a panel that was not read from a record that
    // describes no panel.
    m_resolutionUnread = unread[kHTotalRow] || unread[kVTotalRow];
    const bool linkUnread = unread[kLinkMRow] || unread[kLinkNRow];
    // Needs the version, link rate, factor and raw clock together, hence its place after the loop.
    // Every later sample is worked out with this one clock.
    m_linkClockHz = linkClockHz(m_version, info.linkRate, dividerFactor, m_ddiClockRaw);
    const double rate = m_resolutionUnread || linkUnread ? 0.0 : computeRefreshRate(m, n, hTotal, vTotal);
    // Totals of 2200 and 1125 at 60 Hz give 148.5 MHz. As the rate is already rounded to whole Hz,
    // this figure is no finer than that.
    info.pixelClockMHz = static_cast<double>(uint64_t{hTotal} * uint64_t{vTotal}) * rate / 1000000.0;
    if (info.vrrEnabled) {
        // The larger total gives the lower rate; a limit from a word not read is none (NaN).
        const double none = std::nan("");
        // The limits need M, N and the horizontal total but not the vertical one, so they can
        // still be given when VTOTAL was not read. At a pixel rate of 148.5 MHz and 2200 pixels
        // per line, a largest total of 1350 gives a minimum of 50 Hz.
        const bool common = linkUnread || unread[kHTotalRow];
        // A limit whose word the set-up went without (its total 0) is none too.
        info.minRefresh =
            common || unread[kVMaxRow] || vrrMaxTotal == 0 ? none : computeRefreshRate(m, n, hTotal, vrrMaxTotal);
        info.maxRefresh =
            common || unread[kVMinRow] || vrrMinTotal == 0 ? none : computeRefreshRate(m, n, hTotal, vrrMinTotal);
    }
    // Words that were not read go in as 0 and are then marked unknown. Without the mark the first
    // good sample would count as a change, and a false HTotal change would hide LRR versions 1.0
    // and 2.5.
    m_tracker->setInitial(m, n, hTotal, vTotal);
    const std::pair<Row, LRRTracker::Name> tracked[] = {{kLinkMRow, LRRTracker::kLinkM},
                                                        {kLinkNRow, LRRTracker::kLinkN},
                                                        {kHTotalRow, LRRTracker::kHTotal},
                                                        {kVTotalRow, LRRTracker::kVTotal}};
    for (const auto& [row, name] : tracked) {
        if (unread[row]) {
            m_tracker->forgetInitial(name);
        }
    }
    for (const auto& [key, record] : m_displays) {
        record.print();
    }
    return 0;
}

int DisplayRR::storeRate(uint64_t timestamp, double rate) {
    // Before initReports has made the container a rate is dropped quietly, which is not an error.
    if (m_metric == nullptr || m_element == nullptr) {
        return 0;
    }
    m_element->setValue(rate);
    // The same element is refilled for each sample, so its value has to be set just before this
    // call.
    if (m_metric->setData(timestamp, *m_element, 0) != 0) {
        PW_WARNING("WARNING: display-rr metric plugin couldn't set data: %llu\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

void DisplayRR::leaveOut(uint64_t timestamp) {
    // Each sample reads the registers whole: the next one needs no reading before it, so only
    // this sample's interval is not measured.
    if (m_metric != nullptr && m_element != nullptr) {
        m_metric->setBaseline(timestamp, *m_element);
    }
}

int DisplayRR::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const uint64_t timestamp = message->tsc;
    // Every processor's read of one poll: the first is the sample, the others repeat it.
    if (m_sampleTaken && timestamp == m_lastTsc) {
        return 0;
    }
    // Noted before any check, so that when a sample is left out, the other processors' copies of
    // it are dropped as well.
    m_sampleTaken = true;
    m_lastTsc = timestamp;
    uint8_t reason = 5;
    // A reset belongs to the sample with its exact timestamp and is used up by it; later samples
    // go back to the default reason.
    if (timestamp == m_resetTsc) {
        reason = m_resetReason;
        m_resetTsc = 0;
        m_resetReason = 5;
    }
    // A sample taken while the machine slept says nothing of the display. The first one after
    // the resume is read as any other: the container takes it as its new baseline, and the
    // sleep is not measured (the histogram counts no rate for it).
    if (reason == 1 || reason == 2) {
        return 0;
    }
    const auto found = m_displays.find(0);
    if (found == m_displays.end()) {
        return 0;  // no metadata describes the display
    }
    DisplayInfo& info = found->second;
    // A missing payload counts as length 0, so the length test below turns it away before a word
    // is read.
    const uint16_t length = message->payload != nullptr ? message->payload_len : 0;
    if (length != 16 && length != 24 && length != 32) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Unrecognized message size: %d\n",
                   static_cast<int>(length));
        leaveOut(timestamp);
        return 0;
    }
    const uint8_t* payload = message->payload;
    // A register word of all ones was not read: no rate from this sample, and the time since
    // the last one is not measured.
    const std::size_t used = length == 32 ? kRegisterCount : 4;
    bool unread = false;
    // The loop runs on after a hit so that each unread register gets named. With 16 or 24 bytes
    // only the first four rows are looked at; the VRR limits are taken from 32-byte payloads
    // alone.
    for (std::size_t row = 0; row < used; ++row) {
        if (pwr::readsAllOnes(display::wordAt(payload, row * 4))) {
            m_unread.say(row, kRegisterWords[row]);
            unread = true;
        }
    }
    if (unread) {
        leaveOut(timestamp);
        return 0;
    }
    // The masks have to match those in processMetadata, since the tracker compares these values
    // with the baseline set there.
    const uint32_t m = display::wordAt(payload, 0) & 0xFFFFFF;
    const uint32_t n = display::wordAt(payload, 4) & 0xFFFFFF;
    // Still the register's count less 1; setTiming adds the 1 further down, after the test for 0.
    const uint32_t hField = (display::wordAt(payload, 8) >> 16) & 0x3FFF;
    const uint32_t vField = (display::wordAt(payload, 12) >> 16) & 0x1FFF;
    // A link value or total of 0 cannot be right either (the rate divides by it, or is 0): no
    // reading, said once naming the register, and the sample is left out.
    const std::pair<Row, uint32_t> fields[] = {{kLinkMRow, m}, {kLinkNRow, n}, {kHTotalRow, hField}, {kVTotalRow, vField}};
    bool zero = false;
    // The VRR limits are not in this list, as 0 is a valid value for them.
    for (const auto& [row, field] : fields) {
        if (field == 0) {
            zero = true;
            if (m_unread.mark(row)) {
                PW_ERROR("ERROR: %s: The %s reads 0, which it cannot hold (no reading); %s\n", kDisplayRRLogTag,
                         kRegisterWords[row], pwr::UnreadWords::kSamplesLeftOut);
            }
        }
    }
    if (zero) {
        leaveOut(timestamp);
        return 0;
    }
    uint32_t vrrMinTotal = 0;
    uint32_t vrrMaxTotal = 0;
    uint32_t hTotal = 0;
    uint32_t vTotal = 0;
    if (length == 32) {
        const uint32_t minField = display::wordAt(payload, 16) & 0xFFFF;
        const uint32_t maxField = display::wordAt(payload, 20) & 0xFFFFF;
        if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag)) {
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: raw m: 0x%x\n", m);
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: raw n: 0x%x\n", n);
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: raw h: 0x%x\n", hField);
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: raw v: 0x%x\n", vField);
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: raw min: 0x%x\n", minField);
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: raw max: 0x%x\n", maxField);
        }
        // The sample overwrites totals and link values in the record but not the active sizes, so
        // the reported resolution remains the one from the metadata.
        vrrMinTotal = info.setTiming(VrrVMin, minField);
        vrrMaxTotal = info.setTiming(VrrVMax, maxField);
        info.linkM = m;
        info.linkN = n;
        hTotal = info.setTiming(HTotal, hField);
        vTotal = info.setTiming(VTotal, vField);
        // With both limits at 1350 the rate is worked out from 1350 even if VTOTAL says 1125. The
        // limit already has its 1 added, so it is stored directly and not through setTiming.
        if (vrrMinTotal != 0 && vrrMinTotal == vrrMaxTotal) {
            // Limits pinned to one total: the panel runs at that total.
            vTotal = info.timings[VTotal] = vrrMinTotal;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Msg Type 2\n");
    } else {
        // The VRR totals remain 0 on this path, so the tracker counts no pinned limits for the
        // sample.
        info.linkM = m;
        info.linkN = n;
        hTotal = info.setTiming(HTotal, hField);
        vTotal = info.setTiming(VTotal, vField);
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Msg Type 1\n");
    }
    // Runs before the rate is known, so a change is counted even if the sample then gives no rate.
    // It gets the vertical total after any pinning.
    m_tracker->update(m, n, hTotal, vTotal, vrrMinTotal, vrrMaxTotal);
    m_tracker->printPrevious();
    for (const auto& [key, record] : m_displays) {
        record.printLinkAndTotals();
    }
    const double rate = computeRefreshRate(m, n, hTotal, vTotal);
    // Besides a failed computation this catches a rate below 0.5 Hz, which rounds to 0.
    if (rate == 0.0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayRRLogTag, "DEBUG: Warning: Refresh rate is 0!\n");
        leaveOut(timestamp);
        return 0;
    }
    return storeRate(timestamp, rate);
}

// ---------------------------------------------------------------------------------------
// Report

int DisplayRR::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // A second call within a run keeps the container and the data already in it.
    if (m_metric != nullptr) {
        return 0;
    }
    m_metric = std::make_unique<pwr::Metric>("Display Refresh Rate", pwr::Metric::SampledValue,
                                             "DISPLAY-REFRESH-RATE", kReportTag, system, nullptr);
    m_entity = pwr::EntityHandle::create("eDP", pwr::EntityHandle::getSystemHandle());
    const pwr::DataDescriptor* descriptor =
        pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Refresh Rate (Hz)", ""));
    m_element = std::make_unique<pwr::DataElement>(m_entity, descriptor);
    // The container is set up for this single pair, the same entity and descriptor that m_element
    // was built from.
    if (m_metric->setEntityDescriptorCombinations({{m_entity, descriptor}}) != 0) {
        PW_WARNING(
            "WARNING: DIsplay Refresh Rate metric plugin couldn't populate entity descriptor combinations!\n");
        return 1;
    }
    m_metric->setValueGroupInfo(pwr::FieldDescription("Refresh Rate (Hz)", ""));
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Value", ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Display", ""));
    m_histogram = std::make_unique<HistogramAccumulator>(std::vector<uint32_t>{20, 24, 30, 40, 48, 50, 60, 75, 90, 120},
                                                         "%", "", "Hz", "Display");
    // m_histogram keeps ownership, so it has to stay alive until the container is finalized. A
    // failure here costs the histogram but not the rates, so the set-up goes on.
    if (m_metric->addAccumulator(m_histogram.get()) != 0) {
        PW_WARNING("WARNING: Display Refresh Rate metric plugin couldn't add histogram accumulator!\n");
    }
    return 0;
}

std::string DisplayRR::preMetricText() const {
    std::ostringstream text;
    for (const auto& [key, info] : m_displays) {
        // The text is built at the end of the run, when the tracker's counts cover all samples.
        const std::string resolution = info.getResolution();
        // A panel whose totals were not read keeps its other lines.
        if (resolution != "unavailable" || m_resolutionUnread) {
            text << info.typeText() << "\n";
            if (resolution != "unavailable") {
                text << "  Resolution: " << resolution << "\n";
            }
            text << "  Link rate: " << info.linkRate << " MHz\n";
            // Each version name begins with a space, so the label below ends at its colon.
            const std::string versions = m_tracker->getVersions();
            if (!versions.empty()) {
                text << "  LRR Version(s):" << versions << "\n";
            }
            if (info.vrrEnabled) {
                text << "  VRR Enabled \n";
                // NaN marks a limit that could not be worked out: its line is dropped while the
                // other limit and the heading stay.
                if (!std::isnan(info.minRefresh)) {
                    text << "    VRR minimum refresh rate: " << info.minRefresh << " Hz\n";
                }
                if (!std::isnan(info.maxRefresh)) {
                    text << "    VRR maximum refresh rate: " << info.maxRefresh << " Hz\n";
                }
            }
        }
        m_tracker->sanityCheck();
    }
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->checkResetOccurred()) {
        text << "\nNote: Display Refresh Rate Histogram shows the time the system slept or hibernated as Unknown";
    }
    return text.str();
}

int DisplayRR::finalizeReports() {
    if (m_metric == nullptr) {
        return 0;
    }
    // The text goes with data only; a run without a stored rate gets no panel lines.
    if (!m_metric->isEmpty()) {
        m_metric->setPreMetricTextInfo(preMetricText());
    }
    // An empty container still finalizes in a run wholly inside a sleep: it says it measured no time.
    if (m_metric->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: DisplayRR metric plugin could not finalize the Summary Container\n");
        return 1;
    }
    return 0;
}
