/*
 * Decodes PSR status words into named states and records them as sampled values, with one metric
 * per track. PSRBase holds the shared path: cut the state bits out of the word, look up the
 * descriptor, and store it in the metric with its timestamp. The derived classes choose the bit
 * field and fill the map from codes to descriptors. initialize must run before samples arrive,
 * since it creates the metric and data element without which flush and setNotMeasured do nothing.
 * For a code that is not listed, the live and link tracks return null, while the residency track
 * returns its display-on state.
 */
#include "plugins/platform/display/psr_tracks.h"

#include <iterator>
#include <vector>

#include "framework/pmt_helpers.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/display/display_support.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

// The codes are the top three bits of the PSR1 status word, so 0x40000000 >> 29 = 2 is SRDENT. All
// eight possible codes are named, so a PSR1 live lookup finds a descriptor once the table is
// built.
constexpr PSRStateName kPsr1States[] = {
    {0, "Idle", "Reset State"},
    {1, "SRDONACK", "Wait for TG/Stream to send on frame of data after SRD conditions are met"},
    {2, "SRDENT", "SRD entry with Link OFF"},
    {3, "BUFOFF", "Wait for buffer turn off"},
    {4, "BUFON", "Wait for buffer turn on"},
    {5, "AUXACK", "Wait for AUX to acknowledge on SRD exit"},
    {6, "SRDOFFACK", "Wait for TG/Stream to acknowledge the SRD VDM exit"},
    {7, "SRDENT_ON", "SRD entry with Link ON"},
};

// The field has four bits but only codes 0 to 10 are named. Codes 11 to 15 get no descriptor, and
// their time is not measured.
constexpr PSRStateName kPsr2States[] = {
    {0, "Idle", "Reset state"},
    {1, "Capture", "Send capture frame"},
    {2, "Capture_FS", "Fast sleep after capture frame is sent"},
    {3, "Sleep", "Selective Update"},
    {4, "BufOn_FW", "Turn Buffer on and Send Fast wake"},
    {5, "ML_Up", "Turn Main link up and send SR"},
    {6, "SU_Standby", "Selective update or Standby state"},
    {7, "Fast_Sleep", "Send Fast sleep"},
    {8, "Deep_Sleep", "Enter Deep sleep"},
    {9, "Buf_ON", "Turn ON IO Buffer"},
    {10, "TG_On", "Turn ON Timing Generator"},
};

// A two-bit field with three named codes: code 3 has no descriptor and is treated as not measured.
constexpr PSRStateName kLinkStates[] = {
    {0, "Full Off", "Link is fully off"},
    {1, "Full On", "Link is fully on"},
    {2, "Standby", "Link is in standby"},
};

constexpr const char* kDisplayOff = "Display Off (Pwr Gated)";
constexpr const char* kDisplayOn = "Display On (Not PSR)";

}  // namespace

// ---------------------------------------------------------------------------------------
// PSRBase

PSRBase::PSRBase(int version, const std::string& nameSuffix, const std::string& tagSuffix, bool described)
    : m_name("Panel Self-Refresh (PSR" + pwr::toString(version) + ")" + nameSuffix),
      m_fieldName("PSR" + pwr::toString(version) + (tagSuffix == "-LINK" ? " link state" : " live state")),
      m_version(static_cast<uint8_t>(version)),
      m_tag("PSR" + pwr::toString(version) + "-STATE" + tagSuffix),
      m_bitField(std::make_unique<std::pair<uint32_t, uint32_t>>(0, 0xFFFFFFFF)) {
    // describedDescriptor uses this attribute, so a track built with `described` false has to keep
    // to plainDescriptor, as PSRState does.
    if (described) {
        m_descriptionAttr = pwr::Attribute::create("Description", nullptr, pwr::AttributeType::Custom);
    }
}

PSRBase::~PSRBase() = default;

// Replaces the constructor's shift of 0 and full mask, under which the whole word would be the
// state. The mask is applied after the shift, so it is given right-aligned, such as 0x7 for bits
// 29 to 31.
void PSRBase::setBitField(const char* shift, const char* mask) {
    m_bitField->first = pwr::stringToNumber<uint32_t>(shift);
    m_bitField->second = pwr::stringToNumber<uint32_t>(mask);
}

// Limiting the shift to 0 to 31 keeps it defined for a 32-bit word. For status 0x84000000, shift
// 28 and mask 0xf give 8 (Deep_Sleep), while the link track's shift 26 and mask 0x3 give 33 & 3 =
// 1 (Full On).
uint32_t PSRBase::extractState(uint32_t status) const {
    return (status >> (m_bitField->first & 31)) & m_bitField->second;
}

const pwr::DataDescriptor* PSRBase::plainDescriptor(const char* name) {
    return pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
}

const pwr::DataDescriptor* PSRBase::describedDescriptor(const PSRStateName& state) const {
    pwr::DataDescriptorBuilder builder(state.name, "");
    builder.addAttributeValue(m_descriptionAttr, pwr::Data(std::string(state.description)));
    return pwr::DataDescriptor::create(builder);
}

// Display off is kept outside m_states because no status code stands for it, so getStateDescriptor
// cannot return it.
void PSRBase::buildFromTable(const PSRStateName* table, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        m_states[table[i].value] = describedDescriptor(table[i]);
    }
    m_displayOffDesc = plainDescriptor(kDisplayOff);
}

void PSRBase::setPossibleStates() {
    std::vector<const pwr::DataDescriptor*> values;
    for (const auto& [state, descriptor] : m_states) {
        values.push_back(descriptor);
    }
    // Added by hand because it is not in m_states. The metric's list of values should hold every
    // descriptor that a sample can carry.
    values.push_back(m_displayOffDesc);
    m_metric->setFiniteSetValues(values);
}

// Builds entries such as "0=Full Off", joined by commas, for the message about an unnamed code. A
// track with no states gives an empty text.
std::string PSRBase::namedCodes() const {
    std::string text;
    for (const auto& [state, descriptor] : m_states) {
        text += (text.empty() ? "" : ",") + std::to_string(state) + "=" +
                (descriptor != nullptr ? descriptor->getName() : std::string("?"));
    }
    return text;
}

// Null means that the track does not name the code. PanelSelfRefresh::processStatus then reports
// the code and marks the sample's time as not measured.
const pwr::DataDescriptor* PSRBase::getStateDescriptor(uint32_t state) {
    const auto found = m_states.find(state);
    return found == m_states.end() ? nullptr : found->second;
}

bool PSRBase::initialize(const pwr::SystemMetadata& system) {
    pwr::FieldDescription state("State", "");
    if (m_descriptionAttr != nullptr) {
        state.addAttribute(m_descriptionAttr);
    }
    // A repeated call keeps the existing metric, but it builds the descriptors and the data
    // element again.
    if (m_metric == nullptr) {
        m_metric = std::make_unique<pwr::Metric>(m_name, pwr::Metric::SampledValue, m_tag,
                                                 pwr::getUpperCaseString(kPanelSrrLogTag), system, nullptr);
    }
    if (m_metric->setValueGroupInfo(state) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kPanelSrrLogTag, "DEBUG: %s: couldn't set value group info for %s metric.\n",
                   "PSRBase::initialize", m_name.c_str());
        return false;
    }
    // The descriptors must exist before setPossibleStates, which hands them to the metric.
    buildStateDescriptors();
    setPossibleStates();
    const pwr::EntityHandle* entity = pwr::EntityHandle::create("PSR", pwr::EntityHandle::getSystemHandle());
    m_element = std::make_unique<pwr::DataElement>(entity, nullptr);
    return true;
}

// Returns false and records nothing for a null descriptor or before initialize has succeeded.
// processStatus does not look at the result, so a failed store shows only in the debug log.
bool PSRBase::flush(uint64_t timestamp, const pwr::DataDescriptor* descriptor) {
    if (descriptor == nullptr || m_metric == nullptr || m_element == nullptr) {
        return false;
    }
    if (m_element->setValue(*descriptor) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kPanelSrrLogTag, "DEBUG: %s: %s couldn't set value for Data Element at TSC %llu!\n",
                   "PSRBase::flush", m_name.c_str(), static_cast<unsigned long long>(timestamp));
        return false;
    }
    if (m_metric->setData(timestamp, *m_element, 0) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kPanelSrrLogTag,
                   "DEBUG: %s: %s couldn't set data with Data Element at TSC %llu!\n", "PSRBase::flush",
                   m_name.c_str(), static_cast<unsigned long long>(timestamp));
        return false;
    }
    return true;
}

void PSRBase::setNotMeasured(uint64_t timestamp) {
    // The state is read whole in each sample: the next sample needs no reading before it, so
    // only this sample's interval is not measured.
    if (m_metric != nullptr && m_element != nullptr) {
        m_metric->setBaseline(timestamp, *m_element);
    }
}

// A metric that is missing or holds no data counts as success and prints no table, so its
// pre-metric text is not used either. Otherwise the text has to be set before finalize.
bool PSRBase::finalizeReport() {
    if (m_metric == nullptr || m_metric->isEmpty()) {
        return true;
    }
    if (!m_preMetricText.empty()) {
        m_metric->setPreMetricTextInfo(m_preMetricText);
    }
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kPanelSrrLogTag, "DEBUG: %s: could't finalize %s.\n", "PSRBase::finalizeReport",
                   m_name.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The three tracks

PSRState::PSRState(int version) : PSRBase(version, "", "", false) {
    // These bit fields must match those of PSRLiveState, because processStatus lets the live list
    // decide whether a residency code is valid. Any other version keeps the default field, the
    // whole word.
    if (version == 1) {
        setBitField("29", "0x7");
    } else if (version == 2) {
        setBitField("28", "0xf");
    }
}

PSRState::~PSRState() = default;

// Codes that mean the same for residency share one descriptor, so their time falls under one
// state: 2 and 7 for PSR1, and for PSR2 3 with 6 and 7 with 8. Codes left out of the map are
// reported as display on.
void PSRState::buildStateDescriptors() {
    if (m_version == 1) {
        const pwr::DataDescriptor* psr = plainDescriptor("PSR");
        m_states[2] = psr;
        m_states[7] = psr;
    } else if (m_version == 2) {
        const pwr::DataDescriptor* update = plainDescriptor("PSR Selective Update");
        m_states[3] = update;
        m_states[6] = update;
        const pwr::DataDescriptor* deepSleep = plainDescriptor("PSR Deep Sleep");
        m_states[7] = deepSleep;
        m_states[8] = deepSleep;
    }
    m_displayOnDesc = plainDescriptor(kDisplayOn);
    m_displayOffDesc = plainDescriptor(kDisplayOff);
}

// Shared descriptors are listed once, compared by pointer. For PSR2 the four mapped codes give two
// entries, which with display on and display off makes four values.
void PSRState::setPossibleStates() {
    std::vector<const pwr::DataDescriptor*> values = {m_displayOnDesc};
    for (const auto& [state, descriptor] : m_states) {
        bool seen = false;
        for (const pwr::DataDescriptor* listed : values) {
            seen = seen || listed == descriptor;
        }
        if (!seen) {
            values.push_back(descriptor);
        }
    }
    values.push_back(m_displayOffDesc);
    m_metric->setFiniteSetValues(values);
}

// The lookup has a side effect: finding a listed code marks PSR as detected, which decides the
// tables in finalizeReports. Call it only for real samples. For PSR1, code 5 returns display on
// and leaves the mark alone, while code 2 returns PSR and sets it.
const pwr::DataDescriptor* PSRState::getStateDescriptor(uint32_t state) {
    const auto found = m_states.find(state);
    if (found == m_states.end()) {
        return m_displayOnDesc;
    }
    m_detected = true;
    return found->second;
}

PSRLiveState::PSRLiveState(int version) : PSRBase(version, " (PSR Live States)", "-LIVE", true) {
    if (version == 1) {
        setBitField("29", "0x7");
    } else if (version == 2) {
        setBitField("28", "0xf");
    }
}

void PSRLiveState::buildStateDescriptors() {
    if (m_version == 1) {
        buildFromTable(kPsr1States, std::size(kPsr1States));
    } else if (m_version == 2) {
        buildFromTable(kPsr2States, std::size(kPsr2States));
    } else {
        // Without a table for the version, only display off can be reported, and every code lookup
        // gives null.
        m_displayOffDesc = plainDescriptor(kDisplayOff);
    }
}

// Both versions use bits 26 and 27, so the field does not depend on the version. The "-LINK"
// suffix also makes the base constructor name the field "link state" instead of "live state".
PSRLinkState::PSRLinkState(int version) : PSRBase(version, " (PSR Link States)", "-LINK", true) {
    setBitField("26", "0x3");
}

void PSRLinkState::buildStateDescriptors() {
    buildFromTable(kLinkStates, std::size(kLinkStates));
}
