/*
 * Runs the slots of a plug-in through shared guards before they reach its implementation object. A
 * std::exception from the guarded calls becomes a logged warning and the result 1, so it does not
 * leave the slot. On the collection side the options are written out as metadata records; on the
 * report side processMetadata() feeds the object, and initReports(), process() and
 * finalizeReports() use it. A stored value found unusable turns these last three into successful
 * no-ops, and initReports() records the reason.
 */
#include "plugins/platform/pmc/single_capability_plugin.h"

#include <exception>

#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "plugins/core/core_log_tags.h"
#include "runtime/logging.h"

// Only the pointer to the class name is kept, so the text must outlive the plug-in, as a string
// literal does.
SingleCapabilityPlugin::SingleCapabilityPlugin(const std::string& uuid, const char* className)
    : MetricPlugin(uuid), m_className(className) {
    // Each feature reads the words of its own entities and leaves out what was not read.
    setTakesUnreadWords();
}

SingleCapabilityPlugin::~SingleCapabilityPlugin() = default;

// Dropping the object also drops its decoded metadata, its pending reset and its stored value
// fault, so nothing of one run reaches the next.
void SingleCapabilityPlugin::beginRun_i(pwr::RunPhase) { m_impl.reset(); }

// makeImpl() is pure virtual and can't be called from this class's constructor, so the object is
// made on first use. makeImpl() must not return null, because the result is dereferenced at once.
SingleCapabilityImpl& SingleCapabilityPlugin::ensureImpl() {
    if (m_impl == nullptr) {
        m_impl = makeImpl(getSID());
    }
    return *m_impl;
}

// Returns the failure code so that a slot can log and leave in one statement.
int SingleCapabilityPlugin::warnInvalidInstance(const char* slot) const {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kNullTrackerLogTag,
               "WARNING: %s::%s Invalid instance. Metadata may be missing or corrupted.\n", m_className, slot);
    return 1;
}

int SingleCapabilityPlugin::warnException(const char* slot, const char* what) const {
    PW_WARNING("WARNING: %s::%s failed: %s\n", m_className, slot, what);
    return 1;
}

void SingleCapabilityPlugin::logInitPair(const std::string& key, const std::string& value) const {
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << key << " => " << value << std::endl;
}

// Writes each option as a metadata record of its own under metric id 0, so three options give
// three records. No input messages are added. If an exception ends the loop, the records already
// added stay in the list.
int SingleCapabilityPlugin::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                 const std::string&, const pwr::OptionPairs& options,
                                                 const pwr::SystemMetadata&) {
    try {
        const SingleCapabilityImpl& impl = ensureImpl();
        for (const auto& [key, value] : options) {
            logInitPair(key, value);
            // The unique_ptr frees the record if addValue() throws; release() then leaves the
            // plain pointer in the list as the one that owns it.
            auto record = std::make_unique<pwr::MetricMetadata>(impl.pluginSid(), 0);
            record->addValue(key, value);
            metadata.push_back(record.release());
        }
        return 0;
    } catch (const std::exception& error) {
        return warnException("initializeCollection", error.what());
    }
}

// Null metadata fails with 1 and does not create the object.
int SingleCapabilityPlugin::processMetadata(const pwr::Metadata* metadata) {
    try {
        return metadata != nullptr ? ensureImpl().processMetadata(metadata) : 1;
    } catch (const std::exception& error) {
        return warnException("processMetadata", error.what());
    }
}

Plugin::ResetReturnCode SingleCapabilityPlugin::reset(ResetReason reason, uint64_t timestamp,
                                                      const pwr::SystemMetadata&) {
    try {
        // The reset is only noted here; the implementation finds it through pendingReset() when it
        // handles a message.
        ensureImpl().pendingReset().record(static_cast<uint8_t>(reason), timestamp);
        return 0;
    } catch (const std::exception& error) {
        return warnException("reset", error.what());
    }
}

int SingleCapabilityPlugin::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    if (m_impl == nullptr) {
        return warnInvalidInstance("initReports");
    }
    if (!m_impl->storedValueFault().empty()) {
        // The collection would have refused such a value: nothing of the feature is decoded.
        std::vector<pwr::PluginCapability*> capabilities;
        getAllCapabilities(capabilities);
        // The reason is filed under the name of the first capability, so with no capability it is
        // left out. The slot still returns 0.
        if (!capabilities.empty() && capabilities.front() != nullptr) {
            setNoTableReason(capabilities.front()->getName(),
                             m_impl->storedValueFault() + "; the feature cannot be decoded without it");
        }
        return 0;
    }
    try {
        return m_impl->initReports(stream, system);
    } catch (const std::exception& error) {
        return warnException("initReports", error.what());
    }
}

int SingleCapabilityPlugin::finalizeReports() {
    if (m_impl == nullptr) {
        return warnInvalidInstance("finalizeReports");
    }
    // initReports() did not reach the implementation in this case, so there are no reports to
    // finalize.
    if (!m_impl->storedValueFault().empty()) {
        return 0;
    }
    try {
        return m_impl->finalizeReports();
    } catch (const std::exception& error) {
        return warnException("finalizeReports", error.what());
    }
}

int SingleCapabilityPlugin::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (m_impl == nullptr) {
        return warnInvalidInstance("process");
    }
    // Returns 0 without a warning, because initReports() has already given the reason and a
    // message here would repeat for each sample.
    if (!m_impl->storedValueFault().empty()) {
        return 0;
    }
    try {
        return m_impl->process(system, message);
    } catch (const std::exception& error) {
        return warnException("process", error.what());
    }
}
