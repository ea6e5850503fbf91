#include "plugins/platform/display/display_state_occ.h"

#include <cinttypes>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/records_before_slice.h"
#include "framework/writer_stream.h"
#include "hw_operations/register_operations.h"
#include "plugins/core/instance_check.h"
#include "plugins/platform/display/display_state_occ_impl.h"
#include "plugins/platform/display/display_support.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/unread_words.h"

namespace {

constexpr const char* kDisplayStateOccFeature = "display-state";
constexpr uint32_t kInvalidValue = 0xFFFFFFFF;
constexpr const char* kInvalidValueText = "WARNING: Ignoring 0xFFFFFFFF values from display state feature";
constexpr const char* kNoDisplayError =
    "ERROR: Display state data is invalid. This will occur if there is no display attached or if display is turned "
    "off.\n";

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The register a DMC-OCC name gives, or kRegisterCount for any other name.
DisplayStateOcc::Impl::Register registerNamed(const std::string& name) {
    for (uint8_t r = 0; r < DisplayStateOcc::Impl::kRegisterCount; ++r) {
        if (name == DisplayStateOcc::Impl::kRegisterNames[r]) {
            return static_cast<DisplayStateOcc::Impl::Register>(r);
        }
    }
    return DisplayStateOcc::Impl::kRegisterCount;
}

bool isEntryCounter(const std::string& name) {
    return name == "DC5" || name == "DC6" || name == "DC6V";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The plug-in's slots

DisplayStateOcc::DisplayStateOcc() : MetricPlugin(kDisplayStateOccUuid) {
    setTakesUnreadWords();
    auto* capability =
        new pwr::MetricPluginCapability(kDisplayStateOccFeature, "Display state (DC5, DC6) entry counts", "DISPLAY-STATE", 0, "display");
    capability->addGroupName("device");
    capability->addGroupName("sys");
    capability->disableDynamicCheck();
    addCapability(capability);
}

DisplayStateOcc::~DisplayStateOcc() {
    delete m_impl;
}

void DisplayStateOcc::beginRun_i(pwr::RunPhase) {
    delete m_impl;
    m_impl = nullptr;
}

DisplayStateOcc::Impl& DisplayStateOcc::impl() {
    if (m_impl == nullptr) {
        m_impl = new Impl(getSID());
    }
    return *m_impl;
}

int DisplayStateOcc::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                          std::vector<pwr::Metadata*>& metadata, const std::string&,
                                          const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    return impl().initializeCollection(messages, metadata, options);
}

int DisplayStateOcc::processMetadata(const pwr::Metadata* metadata) {
    return impl().processMetadata(metadata);
}

Plugin::ResetReturnCode DisplayStateOcc::reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    impl().reset(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

int DisplayStateOcc::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    if (!instanceOrWarn(m_impl, "DisplayStateOcc::initReports")) {
        return 1;
    }
    return m_impl->initReports(stream, system);
}

int DisplayStateOcc::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (!instanceOrWarn(m_impl, "DisplayStateOcc::process")) {
        return 1;
    }
    return m_impl->process(message, message != nullptr && pwr::RunWindow(system).contains(message->tsc));
}

int DisplayStateOcc::finalizeReports() {
    if (!instanceOrWarn(m_impl, "DisplayStateOcc::finalizeReports")) {
        return 1;
    }
    return m_impl->finalizeReports();
}

// ---------------------------------------------------------------------------------------
// Collection set-up

int DisplayStateOcc::Impl::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                                std::vector<pwr::Metadata*>& metadata,
                                                const pwr::OptionPairs& options) {
    int64_t bus = -1;
    int64_t device = -1;
    int64_t function = -1;
    uint32_t capability = kInvalidValue;
    uint32_t barOffset = 0;
    uint64_t addressMask = 0;
    uint32_t offsets[kRegisterCount] = {};
    for (const auto& [key, value] : options) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDisplayStateLogTag, "DEBUG: %s, INIT VALUE key: %s, Value: %s\n",
                   "DisplayStateOcc::Impl::initializeCollection", key.c_str(), value.c_str());
        if (display::contains(key, "_DISPLAY-CAP_") && display::contains(key, "MMIO")) {
            capability = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "_DMC-OCC-")) {
            const std::vector<std::string> tokens = split(key, '_');
            if (tokens.size() < 2) {
                PW_WARNING("WARNING: Invalid display state register entry in config file.");
                return 1;
            }
            const std::vector<std::string> parts = split(tokens[1], '-');
            if (parts.size() >= 3) {
                const Register named = registerNamed(parts[2]);
                if (named != kRegisterCount) {
                    offsets[named] = pwr::stringToNumber<uint32_t>(value);
                }
            }
        } else if (display::contains(key, "_MMIO-BUS_")) {
            bus = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "_MMIO-DEVICE_")) {
            device = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "_MMIO-FUNCTION_")) {
            function = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "_MMIO-BAR-OFFSET_")) {
            barOffset = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "_MMIO-ADDR-MASK_")) {
            addressMask = pwr::stringToNumber<uint64_t>(value, false);
        }
    }
    // Without the enable register's offset the read would land at the start of the BAR
    // window, and its value would be taken for the enable register.
    if (barOffset == 0 || addressMask == 0 || offsets[kEnable] == 0) {
        PW_ERROR(
            "ERROR: Unable to retrive base offset, base address mask, or display state register offset.\n");
        return 1;
    }
    if (bus == -1 || device == -1 || function == -1) {
        if (capability == kInvalidValue) {
            PW_ERROR("%s", kNoDisplayError);
        } else {
            PW_ERROR("ERROR: Invalid bus, device, function.\n");
        }
        return 1;
    }
    if (capability == kInvalidValue) {
        PW_ERROR("%s", kNoDisplayError);
        return 1;
    }
    auto* message = new pwr::InputMsg("DISPLAY_STATE_READ", m_pluginId, 0, 10);
    for (const char* trigger : {"BEGIN", "END", "POLL", "TRACEPOINT"}) {
        message->addReadTrigger(trigger);
    }
    message->addTracepointName("DISPLAY-ON");
    message->setCPUString("ANY");
    auto* record = new pwr::MetricMetadata(m_pluginId, -1);
    record->addValue("DISPLAY_CAP", pwr::toString(capability));
    // The reads, and the names that tell post-processing which value is which, follow one
    // fixed order; the enable register is always read.
    for (uint8_t r = 0; r < kRegisterCount; ++r) {
        if (offsets[r] == 0) {
            continue;
        }
        auto* operation = new MMIOOperation();
        operation->set("BUS", pwr::toString(static_cast<uint32_t>(bus)));
        operation->set("DEVICE", pwr::toString(static_cast<uint32_t>(device)));
        operation->set("FUNCTION", pwr::toString(static_cast<uint32_t>(function)));
        operation->set("BAR-OFFSET", pwr::toString(barOffset));
        operation->set("ADDR-MASK", pwr::toString(addressMask));
        operation->set("ADDR-OFFSET", pwr::toString(offsets[r]));
        message->addOperation(operation);
        record->addValue("DISPLAY_COUNTERS", kRegisterNames[r]);
    }
    messages.push_back(message);
    metadata.push_back(record);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Post-processing

int DisplayStateOcc::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr || metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
        PW_DEBUG("DEBUG: Key %s Value %s\n", key.c_str(), value.c_str());
        if (display::contains(key, "DISPLAY_CAP")) {
            m_capability = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "DISPLAY_COUNTERS")) {
            m_counterNames.push_back(value);
        }
        if (display::contains(value, "DC6V")) {
            ++m_dc6vCount;
        }
    }
    return 0;
}

int DisplayStateOcc::Impl::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    if (m_metric != nullptr) {
        return 0;
    }
    m_stream = stream;
    const pwr::Quantity* occurrence =
        pwr::Quantity::create(pwr::QuantityType::Count, "Occurrence", "Count", nullptr, 1.0);
    m_metric = std::make_unique<pwr::Metric>("Display State Entry", pwr::Metric::SampledDelta,
                                             "SAMPLED-DISPLAY-STATE", pwr::getUpperCaseString(kDisplayStateOccFeature), system,
                                             occurrence);
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Display State", ""));
    m_display = pwr::EntityHandle::create("Display", pwr::EntityHandle::getSystemHandle());
    m_descriptors.clear();
    for (std::size_t k = 0; k < m_counterNames.size(); ++k) {
        const std::string& name = m_counterNames[k];
        m_descriptors.push_back(isEntryCounter(name) ? pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""))
                                                     : nullptr);
        if (k < kRegisterCount) {
            m_isCounter[k] = isEntryCounter(name);
        }
    }
    m_element = std::make_unique<pwr::DataElement>(m_display, nullptr);
    return 0;
}

void DisplayStateOcc::Impl::noteUnreadValue(uint64_t timestamp) {
    if (!m_invalidNoticeGiven) {
        if (m_stream != nullptr) {
            m_stream->pushTextMessage(kInvalidValueText);
        }
        display::writeToDebugLogger(kInvalidValueText);
        m_invalidNoticeGiven = true;
    }
    PW_WARNING("WARNING: %s at TSC %llu!\n", kInvalidValueText, static_cast<unsigned long long>(timestamp));
}

bool DisplayStateOcc::Impl::feedRow(const pwr::HeldCounterSamples::Row& row) {
    for (std::size_t k = 0; k < m_counterNames.size() && k < kRegisterCount; ++k) {
        const pwr::HeldSampleFeeds::Slot slot = row.resume ? pwr::HeldSampleFeeds::kBaseline : row.slot(k);
        if (slot == pwr::HeldSampleFeeds::kFeed && !feed(k, row.timestamp(), row.value(k))) {
            return false;
        }
        // At a resume the sample is every counter's new baseline; a counter's first value read
        // after one left out is only its own. Either way the container learns that the time
        // since the counter's last value given was not measured.
        if (slot == pwr::HeldSampleFeeds::kBaseline) {
            if (!rebase(k, row.timestamp())) {
                return false;
            }
            m_baselineTsc[k] = row.timestamp();
        }
    }
    return true;
}

bool DisplayStateOcc::Impl::feed(std::size_t k, uint64_t timestamp, uint64_t delta) {
    if (m_metric == nullptr || m_element == nullptr || k >= m_descriptors.size() || m_descriptors[k] == nullptr) {
        return true;
    }
    m_element->setDescriptor(m_descriptors[k]);
    if (m_element->setValue(delta) != 0) {
        PW_ERROR("ERROR: display metric plugin couldn't set value for Data Element at TSC %llu!\n",
                 static_cast<unsigned long long>(timestamp));
        return false;
    }
    const uint64_t baseline = m_baselineTsc[k];
    m_baselineTsc[k] = 0;
    // After a baseline the entries span the time since it, not the time before it.
    const uint64_t span = baseline != 0 && timestamp > baseline ? timestamp - baseline : 0;
    if (m_metric->setData(timestamp, *m_element, span) != 0) {
        PW_ERROR("ERROR: display state metric plugin couldn't set data at TSC %llu!\n",
                 static_cast<unsigned long long>(timestamp));
        return false;
    }
    return true;
}

bool DisplayStateOcc::Impl::rebase(std::size_t k, uint64_t timestamp) {
    if (m_metric == nullptr || m_element == nullptr || k >= m_descriptors.size() || m_descriptors[k] == nullptr) {
        return true;
    }
    m_element->setDescriptor(m_descriptors[k]);
    if (m_metric->setBaseline(timestamp, *m_element) != 0) {
        PW_ERROR("ERROR: display state metric plugin couldn't set a baseline at TSC %llu!\n",
                 static_cast<unsigned long long>(timestamp));
        return false;
    }
    return true;
}

void DisplayStateOcc::Impl::sayUnread(std::size_t k) {
    if (k < m_counterNames.size() && !m_unread.said(k)) {
        m_unread.say(k, [&] { return "register " + m_counterNames[k]; });
    }
}

void DisplayStateOcc::Impl::countEnabling(uint32_t enableValue) {
    switch (enableValue & 3) {
        case 1:
            ++m_dcxCount;
            ++m_dc5Count;
            break;
        case 2:
            ++m_dcxCount;
            ++m_dc6Count;
            break;
        case 3:
            ++m_dcxCount;
            ++m_dc6vCount;
            break;
        default:
            break;
    }
}

int DisplayStateOcc::Impl::process(const pv_driver_msg* message, bool inRun) {
    if (message == nullptr) {
        return 0;
    }
    const uint64_t timestamp = message->tsc;
    const std::size_t count = message->payload != nullptr ? message->payload_len / 4u : 0;
    const auto feedRow = [this](const pwr::HeldCounterSamples::Row& row) { return this->feedRow(row) ? 0 : 1; };
    // A counter held at all ones is no reading when the wait is given up; its next value read is
    // only its new baseline.
    const auto unreadHeld = [this](std::size_t k) {
        m_previousUnread[k] = true;
        sayUnread(k);
    };
    if (m_samples.components() != m_counterNames.size()) {
        m_samples.setComponents(m_counterNames.size());
    }
    // Values pair with the names by position: a sample of another length cannot be read.
    if (count != m_counterNames.size() || count > kRegisterCount) {
        PW_WARNING("WARNING: Display state sample at TSC %llu holds %zu values, %zu expected; ignored\n",
                   static_cast<unsigned long long>(timestamp), count, m_counterNames.size());
        // Every counter's next value read is only its new baseline; a counter held at all ones
        // is not continued: it was no reading.
        m_samples.giveUp(feedRow, unreadHeld);
        m_previousUnread.fill(true);
        return 1;
    }
    // The first sample, and those taken while the machine slept, are only baselines; the
    // first one after the resume is every counter's new baseline in the container. Entries
    // count only in the intervals of the others.
    const uint8_t reason = m_pendingReset.take(timestamp);
    const bool baselineOnly = !m_havePrevious || reason == 1 || reason == 2;
    using Kind = pwr::HeldCounterSamples::Kind;
    const Kind kind = baselineOnly ? Kind::kNothing : (reason == 0 ? Kind::kBaseline : Kind::kMeasured);
    m_samples.begin(timestamp, 0, kind);
    // A value of all ones was not read (no counter or enable word holds it): that register
    // is left out of this sample; the others are taken.
    // An entry counter fills its word: its all ones may be its top, which its next reading tells.
    bool anyUnread = false;
    std::array<bool, kRegisterCount> unread{};
    for (std::size_t k = 0; k < count; ++k) {
        const uint32_t value = display::wordAt(message->payload, 4 * k);
        unread[k] = pwr::readsAllOnes(value);
        using Reading = pwr::CounterThroughTop::Reading;
        Reading reading = Reading::kValue;
        if (m_isCounter[k]) {
            reading = m_samples.take(k, unread[k], value, m_previous[k], m_havePrevious && !m_previousUnread[k],
                                     UINT32_MAX);
            if (reading == Reading::kHeld) {
                // At its top, or not read: the last value read stays its reference, and its
                // next reading tells what the samples meanwhile count.
                continue;
            }
        }
        if (unread[k] || reading == Reading::kAfterUnread) {
            if (!anyUnread) {
                noteUnreadValue(timestamp);
            }
            sayUnread(k);
            anyUnread = true;
        }
        if (unread[k]) {
            // Its next value read is only its new baseline; the other counters count on.
            m_previousUnread[k] = true;
            continue;
        }
        if (baselineOnly) {
            m_previous[k] = value;
            m_previousUnread[k] = false;
            continue;
        }
        if (m_previousUnread[k] || reading == Reading::kAfterUnread) {
            // The first value read, or the first after one left out, is only the counter's
            // baseline.
            m_previous[k] = value;
            m_previousUnread[k] = false;
            m_samples.rebase(k);
            continue;
        }
        // A counter below its last value wrapped once when its advance across the wrap is under
        // half its range, and counts that advance; further below, it was cleared (the display
        // powered down) and contributes nothing for the interval. One that passed through its
        // top on the way (it read all ones) counts its advance from the top here; its climb to
        // the top went to the sample that first read all ones.
        const uint32_t last = m_previous[k];
        const uint32_t advance = value - last;
        uint64_t delta = value >= last || advance <= UINT32_MAX / 2 ? uint64_t{advance} : 0;
        if (reading == Reading::kAcrossTop) {
            delta = pwr::HeldCounterSamples::fromTop(value, UINT32_MAX);
        }
        m_previous[k] = value;
        m_samples.give(k, delta);
    }
    m_havePrevious = true;
    if (m_samples.end(feedRow, unreadHeld) != 0) {
        return 1;
    }
    // The samples around a slice are its baselines and the closers of its last intervals:
    // only its own count. The first sample after a resume is only a baseline for the
    // enabling too: it counts nothing.
    for (std::size_t k = 0; k < count && inRun && kind == Kind::kMeasured; ++k) {
        if (m_counterNames[k] == "ENABLE" && !unread[k]) {
            countEnabling(display::wordAt(message->payload, 4 * k));
        }
    }
    return anyUnread ? 1 : 0;
}

std::string DisplayStateOcc::Impl::summaryText() const {
    std::string text = "Dynamic Display State Enabling\n";
    text += std::string(38, '-') + "\n";
    text += "Up to DC5 or DC6 enabled (sampled count): " + std::to_string(m_dcxCount) + "\n";
    text += "Up to DC5 enabled (sampled count): " + std::to_string(m_dc5Count) + "\n";
    text += "Up to DC6 (including DC5) enabled (sampled count): " + std::to_string(m_dc6Count) + "\n";
    if (m_dc6vCount != -1) {
        text += "Up to DC6v enabled (sampled count): " + std::to_string(m_dc6vCount) + "\n";
    }
    text += std::string("DCx Clock-Off(DCxCO) state allowed by software: ") +
            ((m_capability & (1u << 30)) != 0 ? "Allow" : "Do not allow") + "\n";
    return text;
}

int DisplayStateOcc::Impl::finalizeReports() {
    // A counter still at all ones when the run ends was never continued: no reading; the samples
    // that waited for it are given, and its time since its last value, up to the last sample,
    // was not measured.
    if (m_samples.finish([this](const pwr::HeldCounterSamples::Row& row) { return feedRow(row) ? 0 : 1; },
                         [this](std::size_t k) { sayUnread(k); },
                         [this](std::size_t k, uint64_t latest) {
                             if (m_metric != nullptr && m_element != nullptr && k < m_descriptors.size() &&
                                 m_descriptors[k] != nullptr) {
                                 m_element->setDescriptor(m_descriptors[k]);
                                 m_metric->setNotMeasured(latest, *m_element);
                             }
                         }) != 0) {
        return 1;
    }
    if (m_metric == nullptr || m_metric->isEmpty()) {
        return 0;
    }
    m_metric->setPreMetricTextInfo(summaryText());
    if (m_metric->finalize() != 0) {
        PW_ERROR("ERROR: Display State plugin could not finalize the Container\n");
        return 1;
    }
    return 0;
}
