/*
 * Decides whether a system meets a condition by testing a field of its metadata, the driver
 * version or a set of nested requirements. Callers enter through the public
 * isPluginRequirementSatisfied, which runs the kind's own _i test, applies the negation and logs
 * the outcome. A group calls that same public entry on its members, so a negated member is already
 * inverted when the group sees it. The record of printed notices is shared by the requirement
 * objects of the process until resetProcessNotices clears it.
 */
#include "framework/plugin_requirement.h"

#include <algorithm>

#include "framework/driver_interface.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace pwr {

namespace {

// Notices printed in this process: the missing integrated graphics device, and the
// features reported as disabled by enhanced sign-in security.
bool g_igfxNoticePrinted = false;
// Keyed by requirement name, so two requirements for the same feature share one entry and give one
// notice.
std::vector<std::string> g_disabledFeatures;

// Prints a notice on the debug logger whatever the verbosity, and queues it for the end
// of the run.
void printNotice(const std::string& text) {
    // Without an environment there is neither a logger nor a queue, so the notice is dropped.
    if (g_pluginEnvironment == nullptr) {
        return;
    }
    // A missing debug logger skips only the immediate print; the text is still queued below,
    // without the newline.
    if (pwr::Logger* logger = g_pluginEnvironment->getDebugLogger()) {
        logger->log(PW_LOG_LEVEL_FATAL, (text + "\n").c_str());
    }
    g_pluginEnvironment->queueMessage(text.c_str());
}

// Bits 39-32, 23-16 and 7-0 of a packed driver version.
unsigned versionPart(uint64_t version, unsigned shift) {
    // The mask keeps 8 bits of each part: 0x0000000500020001 gives 5, 2 and 1 for the shifts 32,
    // 16 and 0.
    return static_cast<unsigned>((version >> shift) & 0xFF);
}

}  // namespace

bool PluginRequirement::isPluginRequirementSatisfied(const SystemMetadata& system,
                                                     const OptionPairs& options) const {
    bool result = isPluginRequirementSatisfied_i(system, options);
    if (m_negative) {
        // Inverted before logging, so the logged value is the one the caller receives, not the raw
        // outcome of the test.
        result = !result;
        PW_DEBUG("DEBUG: Negative Requirement met: %d\n", result);
    } else {
        PW_DEBUG("DEBUG: Requirement met: %d\n", result);
    }
    return result;
}

void PluginRequirement::resetProcessNotices() {
    g_igfxNoticePrinted = false;
    g_disabledFeatures.clear();
}

bool FMSPluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                          const OptionPairs&) const {
    return fmsMatches(m_fms, system.fms);
}

bool SCUPluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                          const OptionPairs&) const {
    return system.scuVersion == m_version;
}

bool OSNamePluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                             const OptionPairs&) const {
    return system.osName == m_osName;
}

bool IGFXPresentPluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                                  const OptionPairs&) const {
    if (system.iGfxDeviceID == 0 && !g_igfxNoticePrinted) {
        g_igfxNoticePrinted = true;
        printNotice(
            "An integrated graphics device is not detected. Integrated graphics related metrics are "
            "disabled.");
    }
    return system.iGfxDeviceID != 0;
}

bool PCHPluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                          const OptionPairs&) const {
    // A substring search, case-sensitive: a short name also matches each longer platform name that
    // contains it.
    return system.platformName.find(m_pchName) != std::string::npos;
}

bool VTIODisablePluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                                  const OptionPairs&) const {
    if (system.vtioEnabled == 0) {
        return true;
    }
    const std::string& feature = getName();
    // The list is searched before printing because the same feature may be tested many times in a
    // run; the answer is false each time, whether or not the notice is printed.
    if (std::find(g_disabledFeatures.begin(), g_disabledFeatures.end(), feature) ==
        g_disabledFeatures.end()) {
        printNotice("NOTE: " + feature +
                    " has been disabled due to Enhanced Sign-in Security being enabled.");
        g_disabledFeatures.push_back(feature);
    }
    return false;
}

PluginRequirementGroup::~PluginRequirementGroup() {
    // Members are deleted through the base class, which relies on its virtual destructor. Since
    // the group owns them, a pointer may be added only once and to only one group.
    for (PluginRequirement* member : m_members) {
        delete member;
    }
}

bool PluginRequirementGroup::addPluginRequirement(PluginRequirement* requirement) {
    m_members.push_back(requirement);
    return true;
}

bool PluginRequirementGroup::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                            const OptionPairs& options) const {
    for (const PluginRequirement* member : m_members) {
        const bool result = member->isPluginRequirementSatisfied(system, options);
        // One comparison serves both modes. With mode true the first false member differs and ends
        // the loop with false; with mode false the first true member ends it with true. Later
        // members are then not evaluated, so their notices and log lines do not appear.
        if (result != m_mode) {
            return result;
        }
    }
    // Reached when no member decided: all were true in mode true, or all false in mode false, so
    // the mode itself is the answer. The empty group is handled apart because mode false would
    // otherwise give false.
    return m_members.empty() ? true : m_mode;
}

bool DriverRequirement::isPluginRequirementSatisfied_i(const SystemMetadata&, const OptionPairs&) const {
    // With no driver to ask, the requirement counts as not met.
    if (m_driver == nullptr) {
        return false;
    }
    const uint64_t version = m_driver->getDriverVersion();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, "DRIVERREQ",
               "INFO: DriverRequirement requirement has driver version = %llu\n",
               static_cast<unsigned long long>(version));
    // The packed values are compared as whole 64-bit numbers, so higher parts outweigh lower ones;
    // the bits that the message below leaves out take part too.
    if (version >= m_minimumVersion) {
        return true;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, "DRIVERREQ",
               "WARNING: Driver version %u.%u.%u found, minimum driver required is %u.%u.%u\n",
               versionPart(version, 32), versionPart(version, 16), versionPart(version, 0),
               versionPart(m_minimumVersion, 32), versionPart(m_minimumVersion, 16),
               versionPart(m_minimumVersion, 0));
    return false;
}

}  // namespace pwr
