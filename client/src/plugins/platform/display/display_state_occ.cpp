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
    return m_impl->process(message, message != nullptr && pwr::liesInRun(system, message->tsc));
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

bool DisplayStateOcc::Impl::handOverDeltas(uint64_t timestamp, const uint32_t* values, const bool* unread,
                                           const bool* held, bool measured) {
    for (std::size_t k = 0; k < m_counterNames.size(); ++k) {
        if (held[k]) {
            if (!measured) {
                // The container takes this sample as its baseline: the entries counted at the
                // counter's next reading span the time since it.
                if (!feed(k, timestamp, 0, 0)) {
                    return false;
                }
                m_baselineTsc[k] = timestamp;
            } else if (m_baselineTsc[k] == 0) {
                // The entries since its last value read are counted at its next reading; they
                // span the time since that value's sample.
                m_baselineTsc[k] = m_lastSampleTsc;
            }
            continue;
        }
        if (unread[k]) {
            // Its next value read is only its new baseline; the other counters count on.
            m_previousUnread[k] = true;
            m_carried[k] = 0;
            continue;
        }
        if (m_previousUnread[k]) {
            // The first value read, or the first after one left out, is only the counter's
            // baseline.
            m_previous[k] = values[k];
            m_previousUnread[k] = false;
            m_baselineTsc[k] = timestamp;
            continue;
        }
        const uint64_t baseline = m_baselineTsc[k];
        m_baselineTsc[k] = 0;
        // A counter below its last value wrapped once when its advance across the wrap is under
        // half its range, and counts that advance; further below, it was cleared (the display
        // powered down) and contributes nothing for the interval. One that passed through its
        // top on the way (it read all ones) counts the parts of its advance that lie in measured
        // time; in a sample the container takes as its baseline, the part measured before it is
        // carried into the next interval.
        const bool acrossTop = m_acrossTop[k];
        m_acrossTop[k] = false;
        const uint32_t last = m_previous[k];
        const uint32_t advance = values[k] - last;
        uint64_t delta = values[k] >= last || advance <= UINT32_MAX / 2 ? uint64_t{advance} : 0;
        m_previous[k] = values[k];
        if (acrossTop) {
            delta = m_throughTop[k].counted(values[k], last, UINT32_MAX, measured);
        }
        if (measured) {
            delta += m_carried[k];
            m_carried[k] = 0;
        } else if (acrossTop) {
            // The container takes this sample as its baseline: the climb measured before it is
            // counted in the next interval.
            m_carried[k] += static_cast<uint32_t>(delta);
            delta = 0;
        }
        if (!feed(k, timestamp, delta, baseline)) {
            return false;
        }
    }
    return true;
}

bool DisplayStateOcc::Impl::feed(std::size_t k, uint64_t timestamp, uint64_t delta, uint64_t baseline) {
    if (m_metric == nullptr || m_element == nullptr || k >= m_descriptors.size() || m_descriptors[k] == nullptr) {
        return true;
    }
    m_element->setDescriptor(m_descriptors[k]);
    if (m_element->setValue(delta) != 0) {
        PW_ERROR("ERROR: display metric plugin couldn't set value for Data Element at TSC %llu!\n",
                 static_cast<unsigned long long>(timestamp));
        return false;
    }
    // After a baseline the entries span the time since it, not the time before it.
    const uint64_t span = baseline != 0 && timestamp > baseline ? timestamp - baseline : 0;
    if (m_metric->setData(timestamp, *m_element, span) != 0) {
        PW_ERROR("ERROR: display state metric plugin couldn't set data at TSC %llu!\n",
                 static_cast<unsigned long long>(timestamp));
        return false;
    }
    return true;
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
    // Values pair with the names by position: a sample of another length cannot be read.
    if (count != m_counterNames.size() || count > kRegisterCount) {
        PW_WARNING("WARNING: Display state sample at TSC %llu holds %zu values, %zu expected; ignored\n",
                   static_cast<unsigned long long>(timestamp), count, m_counterNames.size());
        // Every counter's next value read is only its new baseline; a counter held at all ones
        // is not continued: it was no reading.
        m_previousUnread.fill(true);
        for (std::size_t k = 0; k < kRegisterCount; ++k) {
            if (m_throughTop[k].held() && k < m_counterNames.size() && !m_unread.said(k)) {
                m_unread.say(k, [&] { return "register " + m_counterNames[k]; });
            }
            m_throughTop[k].clear();
            m_acrossTop[k] = false;
        }
        return 1;
    }
    // A value of all ones was not read (no counter or enable word holds it): that register
    // is left out of this sample; the others are taken.
    // An entry counter fills its word: its all ones may be its top, which its next reading tells.
    std::array<uint32_t, kRegisterCount> values{};
    std::array<bool, kRegisterCount> unread{};
    std::array<bool, kRegisterCount> held{};
    bool anyUnread = false;
    // The first sample, and those taken while the machine slept, are only baselines; the
    // container takes the first one after the resume as one too. Entries count only in the
    // intervals of the others.
    const uint8_t reason = m_pendingReset.take(timestamp);
    const bool baselineOnly = !m_havePrevious || reason == 1 || reason == 2;
    const bool measured = !baselineOnly && reason != 0;
    for (std::size_t k = 0; k < count; ++k) {
        values[k] = display::wordAt(message->payload, 4 * k);
        unread[k] = pwr::readsAllOnes(values[k]);
        bool afterUnread = false;
        if (m_isCounter[k]) {
            using Reading = pwr::CounterThroughTop::Reading;
            const Reading reading =
                m_throughTop[k].take(unread[k], values[k], m_previous[k], m_havePrevious && !m_previousUnread[k],
                                     UINT32_MAX, measured);
            held[k] = reading == Reading::kHeld;
            m_acrossTop[k] = reading == Reading::kAcrossTop;
            if (held[k]) {
                unread[k] = false;
            } else if (reading == Reading::kAfterUnread) {
                // The all ones held was no reading: this value is only the counter's baseline.
                m_previousUnread[k] = true;
                afterUnread = true;
            }
        }
        if (unread[k] || afterUnread) {
            if (!anyUnread) {
                noteUnreadValue(timestamp);
            }
            if (!m_unread.said(k)) {
                m_unread.say(k, [&] { return "register " + m_counterNames[k]; });
            }
            anyUnread = true;
        }
    }
    // The first one after the resume is taken as any other: the container takes its deltas as
    // its new baselines.
    if (baselineOnly) {
        for (std::size_t k = 0; k < count; ++k) {
            if (held[k]) {
                // At its top: the last value read stays its reference, and its next reading
                // tells what it counts.
                continue;
            }
            // Past its top: the climb to it, if measured, is carried into the next interval.
            m_carried[k] = m_acrossTop[k] ? m_throughTop[k].counted(values[k], m_previous[k], UINT32_MAX, false) : 0;
            m_previous[k] = values[k];
            m_previousUnread[k] = unread[k];
            m_acrossTop[k] = false;
        }
        m_baselineTsc.fill(0);
        m_havePrevious = true;
        m_lastSampleTsc = timestamp;
        return anyUnread ? 1 : 0;
    }
    const bool handed = handOverDeltas(timestamp, values.data(), unread.data(), held.data(), measured);
    m_lastSampleTsc = timestamp;
    if (!handed) {
        return 1;
    }
    // The samples around a slice are its baselines and the closers of its last intervals:
    // only its own count.
    for (std::size_t k = 0; k < count && inRun; ++k) {
        if (m_counterNames[k] == "ENABLE" && !unread[k]) {
            countEnabling(values[k]);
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
    // A counter still at all ones when the run ends was never continued: no reading.
    for (std::size_t k = 0; k < m_counterNames.size() && k < kRegisterCount; ++k) {
        if (m_throughTop[k].held() && !m_unread.said(k)) {
            m_unread.say(k, [&] { return "register " + m_counterNames[k]; });
        }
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
