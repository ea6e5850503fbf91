// The plug-in's slots, its collection set-up and the metadata that turns register messages
// into data handlers.
#include "plugins/platform/standby/connected_standby.h"

#include <cstring>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "plugins/core/instance_check.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/standby/connected_standby_impl.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {

constexpr const char* kLogTag = "connected-standby";
// The constructor registers these two feature names and initializeCollection() compares the
// requested feature with them, so both sides have to share the constants.
constexpr const char* kTraceFeature = "enable-pvtrace";
constexpr const char* kFeature = "connected-standby";
// Compared character for character, with -MASK, -BIT or -MAPPING appended, against the second part
// of a metadata key. The spelling is part of the match: a key spelled otherwise leaves the LTR
// settings unfilled.
constexpr const char* kLtrScaleKey = "PLAFTORM-LTR-CS-VR-CURRENT-CFG";

}  // namespace

// ---------------------------------------------------------------------------------------
// The plug-in's slots

ConnectedStandby::ConnectedStandby() : MetricPlugin(kConnectedStandbyUuid) {
    setTakesUnreadWords();
    auto* trace = new pwr::MetricPluginCapability(kTraceFeature, "Enable Connected Standby Trace",
                                                  "CONNECTED-STANDBY", 0);
    trace->setHidden();
    addCapability(trace);
    // The feature is registered once under each prefix, and both capabilities carry the same hints
    // for a collection without data.
    for (const char* prefix : {"CONNECTED-STANDBY", "OS-CONNECTED-STANDBY"}) {
        auto* capability = new pwr::MetricPluginCapability(kFeature, "Connected Standby analysis", prefix, 0);
        capability->setNoDataHint("connected standby was not entered (-z enters it for the collection)");
        capability->addNoDataHintForOptions(
            {"--continuous-collection"},
            "connected standby was not entered (-z enters it only for a collection that is not continuous)");
        capability->addNoDataHintForOptions(
            {"-z", "--auto-connected-standby"},
            "connected standby was not entered, though -z asked for it (its entry failed or was cut short)");
        addCapability(capability);
    }
}

ConnectedStandby::~ConnectedStandby() {
    delete m_impl;
}

// The old object is dropped here but no new one is made; impl() does that on demand. Pointers
// obtained earlier from implementation() or handlerOf() are invalid after this call.
void ConnectedStandby::beginRun_i(pwr::RunPhase phase) {
    delete m_impl;
    m_impl = nullptr;
    if (phase != pwr::RunPhase::kCollection) {
        clearConnectedStandbyNotes();
    }
}

// Creates the object on first use. initializeCollection() and processMetadata() come through here,
// while initReports(), process() and finalizeReports() need an object that already exists and
// return 1 without one. One of the first two therefore has to run after beginRun_i() and before
// the other three.
ConnectedStandby::Impl& ConnectedStandby::impl() {
    if (m_impl == nullptr) {
        m_impl = new Impl(getSID());
    }
    return *m_impl;
}

int ConnectedStandby::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                           std::vector<pwr::Metadata*>& metadata,
                                           const std::string& featureName, const pwr::OptionPairs& options,
                                           const pwr::SystemMetadata&) {
    return impl().initializeCollection(messages, metadata, featureName, options);
}

int ConnectedStandby::processMetadata(const pwr::Metadata* metadata) {
    return impl().processMetadata(metadata);
}

int ConnectedStandby::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!instanceOrWarn(m_impl, "ConnectedStandby::initReports")) {
        return 1;
    }
    return m_impl->initReports(system);
}

int ConnectedStandby::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    // The instance is checked before the message, so a null message gives 1 without an instance
    // and 0 with one.
    if (!instanceOrWarn(m_impl, "ConnectedStandby::process")) {
        return 1;
    }
    if (message == nullptr) {
        return 0;
    }
    PW_LOG_TAG(
        PW_LOG_LEVEL_INFO, kLogTag,
        "INFO: CONNECTED-STANDBY process msg TSC = %llu, cpuidx = %d, SID = %d, plugin ID = %d, metric ID = "
        "%d, msg ID = %d\n",
        static_cast<unsigned long long>(message->tsc), message->cpuidx, getSID(), message->plugin_id,
        message->metric_id, message->msg_id);
    return m_impl->process(*message);
}

int ConnectedStandby::finalizeReports() {
    if (!instanceOrWarn(m_impl, "ConnectedStandby::finalizeReports")) {
        return 1;
    }
    return m_impl->finalizeReports();
}

// ---------------------------------------------------------------------------------------
// Collection set-up

ConnectedStandby::Impl::Impl(int pluginId) : m_pluginId(pluginId), m_sessions(1) {
    // The list begins with one record marked as outside any session, so code that looks at the
    // last record finds one even before the first session.
    m_sessions.front().outside = 1;
}

ConnectedStandby::Impl::~Impl() = default;

// Appends records to the caller's metadata list: a collector record for the analysis feature, and
// the options as metric metadata, the record type that addMetricMetadata() reads. Nothing here
// deletes them; the list holds the pointers afterwards.
int ConnectedStandby::Impl::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                                 std::vector<pwr::Metadata*>& metadata,
                                                 const std::string& featureName,
                                                 const pwr::OptionPairs& options) {
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG: ConnectedStandby::initializeCollection() for %s\n",
               featureName.c_str());
    if (featureName == kTraceFeature && g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->setPvTraceEnable();
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG:  \t setPvTraceEnable()\n");
    }
    if (featureName == kFeature) {
        if (g_pluginEnvironment != nullptr) {
            g_pluginEnvironment->setCsFeatureEnabled();
        }
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG:  \t setCsFeatureEnabled()\n");
        // The collector record names this plug-in by id, as text, together with metric 0, the same
        // pair the option records below are built with.
        auto* collector = new pwr::CollectorMetadata("PVTRACE");
        collector->addValue("PLUGIN_ID", std::to_string(m_pluginId));
        collector->addValue("METRIC_ID", "0");
        metadata.push_back(collector);
    }
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kLogTag) << 4 << "INFO"
                                                      << ": " << key << " => " << value << std::endl;
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG:  \t initValue(%s -> %s)\n", key.c_str(),
                   value.c_str());
        // One record is made per option, whichever feature was requested, so two options add two
        // records of one pair each.
        auto* values = new pwr::MetricMetadata(m_pluginId, 0);
        values->addValue(key, value);
        metadata.push_back(values);
    }
    // The messages are read for the log alone; the list is left as it came.
    for (const pwr::InputMsg* message : messages) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG:  \t msg(name:%s)(fullname:%s) (%d, %d, %d)\n",
                   message->getName().c_str(), message->getFullName().c_str(), message->getPluginID(),
                   message->getMetricID(), message->getMsgID());
    }
    for (const pwr::Metadata* record : metadata) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG:  \t metric MetaData(pluginID:%d, type=%d,)\n",
                   record->getPluginID(), static_cast<int>(record->getType()));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Metadata

int ConnectedStandby::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 0;
    }
    // The type tag picks the branch and the cast confirms it. A record of another type, or one
    // whose class does not fit its tag, is passed over and still returns 0.
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        if (const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata)) {
            addMessageMetadata(*message);
        }
    } else if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        if (const auto* values = dynamic_cast<const pwr::MetricMetadata*>(metadata)) {
            addMetricMetadata(*values);
        }
    }
    return 0;
}

// Stores the message's name and register names under its id and builds a handler if the name is
// one of the three known here. Other messages keep their names but have no handler, so handlerOf()
// returns null for them.
void ConnectedStandby::Impl::addMessageMetadata(const pwr::MsgMetadata& message) {
    const int id = message.getMsgID();
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag,
               "DEBUG: ConnectedStandby::processMetadata() get msg(%s) with msgid(%d)\n",
               message.getMsgName().c_str(), id);
    MessageInfo info;
    info.name = message.getMsgName();
    bool has32BitRegister = false;
    for (const pwr::OperationMetadata* operation : message.getMetaValues()) {
        if (operation == nullptr) {
            continue;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG: \t\t\t operations(%s) msgTag(%s) name(%s) size(%d)\n",
                   operation->getOperation().c_str(), operation->getOrgMsgTag().c_str(),
                   operation->getName().c_str(), static_cast<int>(operation->getSize()));
        const pwr::Tokenizer tokens(operation->getName(), " _");
        const std::vector<std::string>& parts = tokens.get_all_tokens();
        // The second part of the operation's name is taken as the register; a name that does not
        // split is kept whole. Null operations were skipped above, so positions in this list count
        // the remaining ones.
        info.registers.push_back(parts.size() >= 2 ? parts[1] : operation->getName());
        has32BitRegister = has32BitRegister || operation->getSize() == 4;
    }
    // A single 4-byte operation lowers the maximum to 4294967295 for the whole message, even if
    // its other operations are 8 bytes wide. Without one the full 64-bit range applies.
    const uint64_t counterMaximum = has32BitRegister ? 0xFFFFFFFFull : ~uint64_t{0};
    std::unique_ptr<CsDataHandler> handler;
    if (info.name == "PKGC-CS" || info.name == "PCH-SLPS0-CS") {
        // The scale is looked up at this moment, and 0 is used when none is known. The metric
        // metadata with the scale therefore has to be processed before the message's record: a
        // value arriving later does not reach a residency handler already built.
        const auto scale = m_scales.find(info.name);
        handler = std::make_unique<DeltaResidencyHandler>(
            info.registers, scale != m_scales.end() ? scale->second : 0.0f, counterMaximum, info.name);
    } else if (info.name == "PLATFORM-LTR-CS") {
        handler = std::make_unique<LtrHandler>(info.registers, m_ltrSettings);
    }
    if (handler != nullptr) {
        // The handlers share one record of unread registers, and the message id passed along tells
        // their entries apart.
        handler->shareUnreadWords(m_unread, static_cast<uint32_t>(id));
        handler->setWindow(m_window);
    }
    // Moved only now, because the choice of handler above still reads the name and the registers,
    // and a moved-from object no longer holds them dependably.
    m_messages[id] = std::move(info);
    // A later record for the id replaces the handler, and the earlier one goes with it.
    if (handler != nullptr) {
        m_handlers[id] = std::move(handler);
    } else {
        // A record whose name has no handler also removes one left by an earlier record with the
        // same id, so m_handlers stays in step with m_messages.
        m_handlers.erase(id);
    }
}

// Keys are split at underscores: the second part is the tag and the third, where needed, selects
// an entry. For a key X_PKGC-CS-SCALE_VALUE the tag is PKGC-CS-SCALE, and the scale is filed under
// PKGC-CS. Keys that fit no pattern are ignored, and a repeated key overwrites the earlier value.
void ConnectedStandby::Impl::addMetricMetadata(const pwr::MetricMetadata& values) {
    for (const auto& [key, value] : values.getValues()) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG: Got MetricMetadata %s -> %s\n", key.c_str(),
                   value.c_str());
        const pwr::Tokenizer tokens(key, "_");
        const std::vector<std::string>& parts = tokens.get_all_tokens();
        if (parts.size() < 2) {
            continue;
        }
        const std::string& tag = parts[1];
        const std::string ltr = kLtrScaleKey;
        if (tag == ltr + "-MASK") {
            m_ltrSettings["MASK"] = pwr::stringToNumber<uint64_t>(value, true);
        } else if (tag == ltr + "-BIT") {
            m_ltrSettings["BIT"] = pwr::stringToNumber<uint64_t>(value, true);
        } else if (parts.size() >= 3 && tag == ltr + "-MAPPING") {
            // Mappings share the map with MASK and BIT, each under the third part of its key: a
            // key ending in -MAPPING_3 fills the entry "3".
            m_ltrSettings[parts[2]] = pwr::stringToNumber<uint64_t>(value, true);
        } else if (parts.size() >= 3 && parts[2] == "VALUE" && tag.find("-SCALE") != std::string::npos) {
            // Cutting at the first -SCALE leaves the message name, which is what
            // addMessageMetadata() looks up. A tag that begins with -SCALE would give an empty
            // name.
            const std::string name = tag.substr(0, tag.find("-SCALE"));
            // This marker asks for the environment's clock-to-TSC ratio in place of a number.
            // Without an environment the scale becomes 0, as it does in the other branch.
            if (value == "@TSC") {
                m_scales[name] =
                    g_pluginEnvironment != nullptr ? g_pluginEnvironment->getDefaultClockToTSCRatio() : 0.0f;
                PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG: Got %s scale to use %f (TSC)\n", name.c_str(),
                           static_cast<double>(m_scales[name]));
            } else {
                const float clockMHz =
                    g_pluginEnvironment != nullptr ? g_pluginEnvironment->getDefaultClockMHz() : 0.0f;
                // A plain number is multiplied by the default clock in MHz: a value of 0.5 with a
                // 24 MHz clock gives a scale of 12.
                m_scales[name] = static_cast<float>(pwr::stringToNumber<double>(value)) * clockMHz;
                PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLogTag, "DEBUG: Got %s scale to use %f\n", name.c_str(),
                           static_cast<double>(m_scales[name]));
            }
        }
    }
}

// The pointer is borrowed: it stays valid until a later record for the same id replaces or removes
// the handler, or the object is destroyed.
const CsDataHandler* ConnectedStandby::Impl::handlerOf(int messageId) const {
    const auto found = m_handlers.find(messageId);
    return found != m_handlers.end() ? found->second.get() : nullptr;
}

// ---------------------------------------------------------------------------------------
// Messages

int ConnectedStandby::Impl::process(const pv_driver_msg& message) {
    // A null payload counts as length 0, whatever length the message states, so the event is never
    // built from a null pointer with a non-zero size.
    const std::size_t length = message.payload != nullptr ? message.payload_len : 0;
    const os_traced::KernelEvent event(message.payload, length);
    // Whether there is a record is asked first, so the provider and the event id are read only
    // from a payload that holds one.
    if (event.hasRecord() && event.provider() == kTraceDriverGuid) {
        const uint16_t id = event.eventId();
        if (id == 5011) {
            // For the trace driver's events the id decides: 5011 is a device state, 5006 to 5010
            // are moments. Any other id, such as 5012, is dropped here and does not reach the OS
            // analysis.
            analyseDeviceState(message.payload, length);
        } else if (id >= 5006 && id <= 5010) {
            analyseMoment(id, message.payload, length);
        }
        return 0;
    }
    // Events of other providers end up here, and so do payloads without a record. The analyses
    // return nothing, so this function reports 0 whatever they made of the message.
    analyseOsEvent(message.payload, length);
    return 0;
}
