/*
 * Turns the duty words of the backlights into percentages, feeds them to a histogram per backlight
 * and puts the DPST settings above it as text. The slots forward to an implementation object that
 * set-up, metadata or reset creates. Metadata fills the map of backlights and fixes how a sample's
 * payload is laid out; initReports builds the metric and its entities from that map; process then
 * fills the metric, so the calls must come in this order. Samples with impossible values are
 * counted on the way, and finalizeReports prints those counts.
 */
#include "plugins/platform/display/dpst.h"

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/records_before_slice.h"
#include "framework/pmt_helpers.h"
#include "plugins/core/instance_check.h"
#include "plugins/platform/display/display_support.h"
#include "plugins/platform/display/dpst_impl.h"
#include "plugins/platform/link/histogram_accumulator.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/tokenizer.h"
#include "runtime/unread_words.h"

namespace {

constexpr const char* kFeature = "dpst";
constexpr const char* kMetadataSite = "DPST::Impl::processMetadata";

}  // namespace

// ---------------------------------------------------------------------------------------
// The plug-in's slots

DPST::DPST() : MetricPlugin(kDpstUuid) {
    setTakesUnreadWords();
    addCapability(new pwr::MetricPluginCapability(kFeature, "DPST settings and duty cycle percent",
                                                  pwr::getUpperCaseString(kFeature), 0, "display"));
}

DPST::~DPST() {
    delete m_impl;
}

void DPST::beginRun_i(pwr::RunPhase) {
    delete m_impl;
    // impl() creates an object only when the pointer is null, and the destructor deletes whatever
    // it holds, so the freed address must not stay here.
    m_impl = nullptr;
}

// Creates the object on first use; the plug-in owns it. The report and sample slots use m_impl
// directly instead, and return 1 when no earlier call has created it.
DPST::Impl& DPST::impl() {
    if (m_impl == nullptr) {
        m_impl = new Impl(getSID());
    }
    return *m_impl;
}

int DPST::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                               const std::string&, const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    const int result = impl().initializeCollection(messages, metadata, options);
    // A frequency register of 0 (which no backlight can run at) gave no reading: named as the
    // cause of the refusal when it left no backlight to report, else with the backlight it
    // leaves out.
    for (const auto& [index, key] : impl().zeroFrequencyKeys()) {
        const std::string source = setUpSource(key);
        const std::string value = "the set-up value " + key + (source.empty() ? "" : " (" + source + ")");
        if (result != 0) {
            // A refusal can have another cause although a zero frequency was found: with SBL 1
            // reading 0, SBL 2 valid and a masked base address of 0, the base is what stops the
            // collection, and no reason is set here.
            if (impl().noActiveBacklight()) {
                setRefusalReason(kFeature, value + " reads 0: a backlight PWM frequency of 0 cannot be right, and "
                                                   "no other backlight is active");
            }
            // On a refusal only the first key is looked at; otherwise the loop goes on and names
            // each backlight left out.
            break;
        }
        PW_ERROR("ERROR: %s: %s, the PWM frequency of SBL %d, reads 0: a backlight PWM frequency of 0 cannot be "
                 "right; the backlight is left out of the report\n",
                 kFeature, value.c_str(), index);
    }
    return result;
}

int DPST::processMetadata(const pwr::Metadata* metadata) {
    return impl().processMetadata(metadata);
}

Plugin::ResetReturnCode DPST::reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    impl().reset(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

int DPST::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!instanceOrWarn(m_impl, "DPST::initReports")) {
        return 1;
    }
    return m_impl->initReports(system);
}

int DPST::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (!instanceOrWarn(m_impl, "DPST::process")) {
        return 1;
    }
    // The run window decides only whether an impossible value is counted for the notes; the duty
    // cycle goes to the metric either way. A null message is passed on as outside the run, and
    // ends there without an error.
    return m_impl->process(message, message != nullptr && pwr::RunWindow(system).contains(message->tsc));
}

int DPST::finalizeReports() {
    if (!instanceOrWarn(m_impl, "DPST::finalizeReports")) {
        return 1;
    }
    return m_impl->finalizeReports();
}

// ---------------------------------------------------------------------------------------
// Metadata

int DPST::Impl::processMetadata(const pwr::Metadata* metadata) {
    // Null is a failure, while metadata of another type is passed over with success.
    if (metadata == nullptr) {
        return 1;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
            // The backlight is told by a digit 2 anywhere in the key, else it is 1:
            // "SBLC-PWM-FREQ2" gives SBL 2. Only the frequency branch and the log lines use the
            // index.
            const int index = key.find('2') != std::string::npos ? 2 : 1;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDpstLogTag, "INFO: %s: processMetadata: key: %s, value: %s, index: %d\n",
                       kMetadataSite, key.c_str(), value.c_str(), index);
            if (display::contains(key, "DPST_ENABLED")) {
                m_enabled = pwr::stringToNumber<uint32_t>(value) != 0;
            } else if (display::contains(key, "SBLC-PWM-FREQ")) {
                BacklightInfo& backlight = m_backlights[index];
                // The entry is replaced whole, so a repeated key also clears the duty value.
                backlight = BacklightInfo{"SBL " + std::to_string(index), 0, 0};
                backlight.freqValue = pwr::stringToNumber<uint32_t>(value);
            } else if (display::contains(key, "DISPLAY-INFO")) {
                if (!addActiveDisplayInfoToPreMetricText(key, value)) {
                    PW_ERROR("ERROR: %s: Failed to process message metadata for %s\n", kMetadataSite, key.c_str());
                    return 1;
                }
            } else {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kDpstLogTag, "WARNING: %s: Unexpected Metadata: %s, %s for index %d\n",
                           kMetadataSite, key.c_str(), value.c_str(), index);
            }
        }
        // No frequency in the metadata means that each sample brings its own, packed with the duty
        // value in one word. The single entry made here is the one process writes those words to.
        if (m_backlights.empty()) {
            m_legacyFormat = true;
            m_backlights[1] = BacklightInfo{"SBL 1", 0, 0};
        }
    }
    DebugPrintSBLInfo();
    return 0;
}

void DPST::Impl::DebugPrintSBLInfo() const {
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kDpstLogTag)) {
        return;
    }
    for (const auto& [index, backlight] : m_backlights) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: %s: register format: %s\n", "DPST::Impl::DebugPrintSBLInfo",
                          m_legacyFormat ? "legacy (pre-QRV)" : "non-legacy (QRV+)");
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: %s: name: %s, freq: %d, duty: %d\n",
                          "DPST::Impl::DebugPrintSBLInfo", backlight.sblName.c_str(),
                          static_cast<int>(backlight.freqValue), static_cast<int>(backlight.dutyValue));
    }
}

bool DPST::Impl::addActiveDisplayInfoToPreMetricText(const std::string& key, const std::string& value) {
    constexpr const char* kSite = "DPST::Impl::addActiveDisplayInfoToPreMetricText";
    if (!display::contains(key, "DISPLAY-INFO")) {
        PW_ERROR("ERROR: %s: Invalid parameter. Key must include the text \"DISPLAY-INFO\"\n", kSite);
        return false;
    }
    const pwr::Tokenizer tokenizer(value, ":");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    // The set-up writes '-' for a ':' inside the adapter and monitor names, so that a name cannot
    // add a field and fail this check.
    if (tokens.size() != 4) {
        PW_ERROR("ERROR: %s: Invalid number of ':' delimited tokens in %s. Expected %d\n", kSite, "DISPLAY-INFO", 4);
        return false;
    }
    const std::string& adapter = tokens[0];
    const std::string& monitor = tokens[1];
    const std::string& epsm = tokens[2];
    const std::string& aggressiveness = tokens[3];
    std::string text;
    std::string indent;
    // Heading and indent go together: unless both names are there, the settings stand alone at the
    // left margin.
    if (!adapter.empty() && !monitor.empty()) {
        text += "\n" + adapter + ", " + monitor + "\n";
        indent = "  ";
    }
    if (!epsm.empty()) {
        text += indent + "Enhanced Power Savings Mode (EPSM) Enabled: " + epsm + "\n";
    }
    if (!aggressiveness.empty()) {
        text += indent + "DPST Aggressiveness Level: " + aggressiveness + "\n";
    }
    m_displayText = text;
    return true;
}

// ---------------------------------------------------------------------------------------
// Samples and report

int DPST::Impl::initReports(const pwr::SystemMetadata& system) {
    // A second call keeps the metric and what it has gathered.
    if (m_metric != nullptr) {
        return 0;
    }
    m_metric = std::make_unique<pwr::Metric>("DPST - Backlight PWM Duty Cycle Percent", pwr::Metric::SampledValue,
                                             "DPST-DUTY-CYCLE", pwr::getUpperCaseString(kFeature), system, nullptr);
    m_metric->setValueGroupInfo(pwr::FieldDescription("Duty Cycle Percent", ""));
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Value", ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Backlight", ""));
    // The bounds end at 100 because dutyPercent returns nothing above it.
    m_histogram = std::make_unique<HistogramAccumulator>(std::vector<uint32_t>{20, 40, 60, 80, 100}, "%", "<=", "",
                                                         "Backlight");
    // The metric gets a bare pointer while m_histogram keeps the ownership, so the histogram must
    // stay alive as long as the metric uses it. A failure here is only warned of; the set-up goes
    // on.
    if (m_metric->addAccumulator(m_histogram.get()) != 0) {
        PW_WARNING("WARNING: DPST metric plugin couldn't add histogram accumulator!\n");
    }
    // The entities come from the backlights known at this moment, so the metadata has to be
    // processed first. A backlight added later would have no entity, and leaveOut would pass it
    // over.
    for (const auto& [index, backlight] : m_backlights) {
        m_entities[index] = pwr::EntityHandle::create(backlight.sblName, pwr::EntityHandle::getSystemHandle());
    }
    m_element = std::make_unique<pwr::DataElement>(nullptr, nullptr);
    return 0;
}

// The duty value as a share of the frequency value: 300 of 1200 gives 25.0, and 1300 of 1200 is
// cut to 100.0 and counted. Zero is tested first, since any duty above 0 would otherwise count as
// over 100 %, and 0 of 0 would give no number at all.
double DPST::Impl::dutyPercent(const BacklightInfo& backlight, bool inRun) {
    if (backlight.freqValue == 0) {
        m_zeroFrequencyCount += inRun ? 1 : 0;
        return 0.0;
    }
    if (backlight.dutyValue > backlight.freqValue) {
        m_over100Count += inRun ? 1 : 0;
        return 100.0;
    }
    return static_cast<double>(backlight.dutyValue) / static_cast<double>(backlight.freqValue) * 100.0;
}

// The duty cycle is read whole in each sample: a sample left out costs only its own interval,
// and the backlight's next sample measures its own.
void DPST::Impl::leaveOut(int index, uint64_t timestamp) {
    // Looked up with find, so that an index without an entity is passed over and not inserted.
    const auto entity = m_entities.find(index);
    if (m_metric != nullptr && m_element != nullptr && entity != m_entities.end()) {
        m_element->setEntity(entity->second);
        m_metric->setBaseline(timestamp, *m_element);
    }
}

int DPST::Impl::process(const pv_driver_msg* message, bool inRun) {
    if (message == nullptr) {
        return 0;
    }
    uint8_t reason = 5;
    // A reset belongs to the one sample that carries its timestamp; for any other the reason stays
    // 5, which here means no reset.
    if (message->tsc == m_resetTsc) {
        reason = m_resetReason;
        // Cleared before the sleep test below can return, so the reset is used up even when its
        // sample is dropped.
        m_resetTsc = 0;
        m_resetReason = 5;
    }
    // A sample taken while the machine slept says nothing of the backlight. The first one
    // after the resume is read as any other: the container takes it as its new baseline, and
    // the sleep is not measured (the histogram counts no duty cycle for it).
    if (reason == 1 || reason == 2) {
        return 0;
    }
    // With DPST off or no metric built, samples are accepted without effect.
    if (!m_enabled || m_metric == nullptr || m_element == nullptr) {
        return 0;
    }
    // A null payload counts as empty, so no word is read from it.
    const std::size_t length = message->payload != nullptr ? message->payload_len : 0;
    if (m_legacyFormat && length == 4) {
        // One word holds both values, the duty in the low half and the frequency in the high half:
        // 0x04B0012C is 300 of 1200, so 25 %. An all-ones word leaves the earlier values standing,
        // and the frequency printed in the report is that of the last word read.
        const uint32_t word = display::wordAt(message->payload, 0);
        BacklightInfo& backlight = m_backlights.begin()->second;
        backlight.unread = pwr::readsAllOnes(word);
        if (!backlight.unread) {
            backlight.dutyValue = word & 0xFFFF;
            backlight.freqValue = word >> 16;
        }
    } else if (!m_legacyFormat && length == 4 * m_backlights.size()) {
        // One whole duty word per backlight, in ascending index order, the order in which
        // createInputMsg adds the reads: with two backlights the payload is 8 bytes, SBL 1 at
        // offset 0 and SBL 2 at 4. The frequency stays the one from the metadata.
        std::size_t offset = 0;
        for (auto& [index, backlight] : m_backlights) {
            const uint32_t word = display::wordAt(message->payload, offset);
            backlight.unread = pwr::readsAllOnes(word);
            if (!backlight.unread) {
                backlight.dutyValue = word;
            }
            offset += 4;
        }
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDpstLogTag, "INFO: %s: Process::invalid message format\n",
                   "DPST::Impl::process");
        // With the wrong length no word can be matched to a backlight, so the sample is left out
        // for all of them.
        for (const auto& [index, backlight] : m_backlights) {
            leaveOut(index, message->tsc);
        }
        return 1;
    }
    for (auto& entry : m_backlights) {
        // Named references, not a structured binding: a lambda below uses the backlight.
        const auto index = entry.first;
        auto& backlight = entry.second;
        // A duty word reading all ones was not read: no duty cycle (not 100 %) for this
        // sample, and the time since the backlight's last one is not measured.
        if (backlight.unread) {
            if (!m_unread.said(static_cast<uint64_t>(index))) {
                m_unread.say(static_cast<uint64_t>(index),
                             [&] { return "backlight duty cycle word of " + backlight.sblName; });
            }
            leaveOut(index, message->tsc);
            // Only this backlight is skipped; the others in the sample are still measured.
            continue;
        }
        // The one element is reused for each backlight and sample, so entity and value must both
        // be set before it is handed over.
        m_element->setEntity(m_entities[index]);
        m_element->setValue(dutyPercent(backlight, inRun));
        if (m_metric->setData(message->tsc, *m_element, 0) != 0) {
            PW_WARNING("WARNING: %s: dpst metric plugin couldn't set data: %llu\n", "DPST::Impl::process",
                       static_cast<unsigned long long>(message->tsc));
            // The backlights after this one get neither a value nor a baseline from the sample.
            return 1;
        }
    }
    return 0;
}

std::string DPST::Impl::preMetricText() const {
    std::string text;
    // The set-up leaves out a backlight it finds with frequency 0, so these samples come chiefly
    // from the format that packs the frequency into each word.
    if (m_zeroFrequencyCount != 0) {
        text += "Invalid Backlight PWM Frequency : 0. (" + std::to_string(m_zeroFrequencyCount) + " occurrences)\n\n";
    }
    if (m_over100Count != 0) {
        text += "Invalid Backlight PWM Duty Cycle samples (% > 100) - histogram may be inaccurate. (" +
                std::to_string(m_over100Count) + " occurrences)\n\n";
    }
    text += std::string("Display Power Saving Technology (DPST) Enabled: ") + (m_enabled ? "true\n" : "false\n");
    for (const auto& [index, backlight] : m_backlights) {
        text += "South Backlight " + std::to_string(index) + " (" + backlight.sblName +
                ") PWM Frequency (Hz): " + std::to_string(backlight.freqValue) + "\n";
    }
    text += m_displayText;
    // Samples taken during sleep are dropped in process, so the histogram has no duty cycle for
    // that time; the note explains the gap.
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->checkResetOccurred()) {
        text += "\nNote: DPST Histogram shows the time the system slept or hibernated as Unknown";
    }
    return text;
}

int DPST::Impl::finalizeReports() {
    // Without a sample in the metric the settings text is not printed either, and the call still
    // succeeds.
    if (m_metric == nullptr || m_metric->isEmpty()) {
        return 0;
    }
    // Built only now because the samples change what it prints: both counts and, with packed
    // words, the frequency.
    m_metric->setPreMetricTextInfo(preMetricText());
    if (m_metric->finalize() != 0) {
        PW_WARNING("WARNING: %s: DPST metric plugin could not finalize the Summary Container\n",
                   "DPST::Impl::finalizeReports");
        return 1;
    }
    return 0;
}
