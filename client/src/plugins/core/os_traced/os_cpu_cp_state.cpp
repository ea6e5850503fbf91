// The plug-in's slots and its collection-time preparation: the MWAIT-hint options and the
// ACPI C-state information of the processor power-management checker, as metadata.
#include "plugins/core/os_traced/os_cpu_cp_state.h"

#include <cstring>
#include <new>

#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "os/dynlib.h"
#include "os/error.h"
#include "plugins/core/instance_check.h"
#include "plugins/core/os_traced/os_cpu_cp_state_impl.h"
#include "plugins/core/os_traced/wakeup_analysis.h"
#include "plugins/core/os_traced/wakeup_analysis_stream.h"
#include "plugins/core/tracing/symbol_resolver.h"
#include "runtime/logging.h"
#include "runtime/system_info.h"

namespace {

constexpr const char* kUUID = "17cfc310-d18b-11e6-9598-0800200c9a66";
// These names select the branch in initializeCollection and are also the values written into the
// collected marks.
const std::string kCStateFeature = "os-cpu-cstate";
const std::string kPStateFeature = "os-cpu-pstate";

// Each capability ends up in three groups: the one passed in, "cpu-os" and "cpu". The metric ids 1
// and 2 passed by the constructor are the ones the metadata records carry, so they have to change
// together.
pwr::MetricPluginCapability* newCapability(const std::string& name, const char* description, const char* prefix,
                                           uint8_t metricId, const char* group) {
    auto* capability = new pwr::MetricPluginCapability(name, description, prefix, metricId, group);
    capability->addGroupName("cpu-os");
    capability->addGroupName("cpu");
    return capability;
}

// The GetCStateInfo buffer: a count and at most 64 entries of six words.
constexpr std::size_t kCStateInfoEntries = 64;
constexpr std::size_t kCStateInfoWords = 6;
constexpr std::size_t kCStateInfoBytes = 4 + kCStateInfoEntries * kCStateInfoWords * 4;
// 4 bytes of count plus 64 entries of 24 bytes each. The check keeps a change of one constant from
// silently resizing the buffer handed to the library.
static_assert(kCStateInfoBytes == 1540);

// Copies the bytes, so the offset needs no alignment. The caller must keep offset + 4 within the
// buffer, as no length is checked here.
uint32_t readWord(const uint8_t* buffer, std::size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, buffer + offset, sizeof(value));
    return value;
}

}  // namespace

OsCpuCPState::OsCpuCPState() : MetricPlugin(kUUID) {
    // The OS trace session they read is not kept in a continuous collection: such a
    // collection refuses them by name.
    for (pwr::MetricPluginCapability* capability :
         {newCapability(kCStateFeature,
                        "CPU C-state (Package, Core, Thread) Cx residency (OS requested) and wakeup analysis",
                        "OS-CPU-CSTATE", 1, "cpu-cstate"),
          newCapability(kPStateFeature, "CPU P-state residency (OS requested)", "OS-CPU-PSTATE", 2, "cpu-pstate")}) {
        capability->setOrResetContinuousCollectionSupport(false);
        addCapability(capability);
    }
}

OsCpuCPState::~OsCpuCPState() {
    delete m_impl;
}

// Creates the object on first use and returns the same one until beginRun_i drops it. A failed
// allocation yields null instead of throwing, which is why callers test the result before using
// it.
OsCpuCPState::Impl* OsCpuCPState::ensureImpl() {
    if (m_impl == nullptr) {
        m_impl = new (std::nothrow) Impl(getSID());
    }
    return m_impl;
}

void OsCpuCPState::beginRun_i(pwr::RunPhase) {
    delete m_impl;
    // Without this, ensureImpl would hand out the deleted object, and the destructor would delete
    // it a second time.
    m_impl = nullptr;
    WakeupAnalysis::discard();
    closeWakeupAnalysisStream();
}

// Creates the object only when there is none, so what processMetadata has already stored in it
// survives a reset.
Plugin::ResetReturnCode OsCpuCPState::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    ensureImpl();
    return 0;
}

int OsCpuCPState::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // Tests the pointer without creating an object, as do finalizeReports and process: an earlier
    // reset, processMetadata or initializeCollection must have made one in this run, else the call
    // warns and returns 1.
    if (!instanceOrWarn(m_impl, "OsCpuCPState::initReports")) {
        return 1;
    }
    return m_impl->initReports(system);
}

int OsCpuCPState::finalizeReports() {
    if (!instanceOrWarn(m_impl, "OsCpuCPState::finalizeReports")) {
        return 1;
    }
    // The reports are finalized before the file is finished, since they still write to it. Their
    // result is kept aside and returned, so a failure to finish the file does not change the
    // return code.
    const int finalized = m_impl->finalizeReports();
    // Every table of the analysis is written: its file takes its name (a failure is said there).
    finishWakeupAnalysisFile();
    return finalized;
}

int OsCpuCPState::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (!instanceOrWarn(m_impl, "OsCpuCPState::process")) {
        return 1;
    }
    return m_impl->process(system, message);
}

int OsCpuCPState::processMetadata(const pwr::Metadata* metadata) {
    // Creates the object if needed, so metadata may arrive before the first reset.
    if (!instanceOrWarn(ensureImpl(), "OsCpuCPState::processMetadata")) {
        return 1;
    }
    return m_impl->processMetadata(metadata);
}

// Prepares a feature by appending metadata records only; no input message is added. Any name other
// than the two features is an error and returns 1.
int OsCpuCPState::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                       const std::string& featureName, const pwr::OptionPairs& options,
                                       const pwr::SystemMetadata&) {
    if (!instanceOrWarn(ensureImpl(), "OsCpuCPState::initializeCollection")) {
        return 1;
    }
    if (featureName == kCStateFeature) {
        // First, so that the hint and ACPI records that follow are read as they always were.
        m_impl->addCollectedMark(kCStateFeature, 1, metadata);
        // The result is not used: when the library cannot be loaded, the feature is still
        // collected, with its mark and any MWAIT hints.
        m_impl->addAcpiCStateInfo(options, metadata);
        return 0;
    }
    if (featureName == kPStateFeature) {
        m_impl->addCollectedMark(kPStateFeature, 2, metadata);
        return 0;
    }
    PW_ERROR("ERROR: ERROR: unknown metric switch %s passed to os cpu c/p state metric plugin!\n",
             featureName.c_str());
    return 1;
}

// ---------------------------------------------------------------------------------------
// Collection time

void OsCpuCPState::Impl::copyMwaitHintOptions(const pwr::OptionPairs& options,
                                              std::vector<pwr::Metadata*>& metadata) const {
    for (const auto& [key, value] : options) {
        PW_DEBUG("DEBUG: key is %s, value is %s\n", key.c_str(), value.c_str());
        // Matches the text anywhere in the key, so keys with a prefix or suffix around it are
        // taken too. Each matching option gets a record of its own, with key and value unchanged.
        if (key.find("MWAIT-HINT") != std::string::npos) {
            auto* record = new pwr::MetricMetadata(m_sid, 1);
            record->addValue(key, value);
            metadata.push_back(record);
        }
    }
}

void OsCpuCPState::Impl::addCollectedMark(const std::string& featureName, uint8_t metricId,
                                          std::vector<pwr::Metadata*>& metadata) const {
    // The reports of a feature do not depend on the events or the options it happened to get:
    // a run without frequency changes, or on a platform without MWAIT hints, still has them.
    auto* record = new pwr::MetricMetadata(m_sid, metricId);
    // The feature name is the value under a fixed key, so a reader can tell this record from the
    // hint and ACPI records, which may share its metric id.
    record->addValue(kCollectedFeatureKey, featureName);
    metadata.push_back(record);
}

// Returns false when the library or its function is not found, and true otherwise, even if no
// C-state was reported.
bool OsCpuCPState::Impl::addAcpiCStateInfo(const pwr::OptionPairs& options,
                                           std::vector<pwr::Metadata*>& metadata) const {
    // Done before the library is touched, so the hints are in the metadata even when a later step
    // returns early.
    copyMwaitHintOptions(options, metadata);
    // The file name is appended as it is, so a directory that is not empty must end with its
    // separator.
    const std::string directory = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getPavritDirectory() : "";
    pwr::os::ModuleHandle module = pwr::os::loadLibrary(directory + "ppmchk.dll");
    if (module == nullptr) {
        PW_WARNING("WARNING: Unable to get ACPI C-state mapping info because LoadLibrary() failed. (%s)\n",
                   pwr::formatErrorMessageWithoutLineEnd(pwr::os::getLastError()).c_str());
        return false;
    }
    using GetCStateInfoFunction = uint32_t (*)(void*);
    // The cast is unchecked: the function type declared above must match what the library exports,
    // one pointer to the buffer and a 32-bit result.
    auto* getCStateInfo = reinterpret_cast<GetCStateInfoFunction>(pwr::os::getProcAddress(module, "GetCStateInfo"));
    if (getCStateInfo == nullptr) {
        PW_WARNING("WARNING: Unable to get ACPI C-state mapping info because GetProcAddress() failed. (%s)\n",
                   pwr::formatErrorMessageWithoutLineEnd(pwr::os::getLastError()).c_str());
        return false;
    }
    // Zeroed so that a call which writes nothing reads as a count of 0 and adds no record.
    alignas(8) uint8_t buffer[kCStateInfoBytes] = {};
    getCStateInfo(buffer);
    const uint32_t reported = readWord(buffer, 0);
    // The buffer holds 64 entries: a larger count reads no further.
    const std::size_t count = reported < kCStateInfoEntries ? reported : kCStateInfoEntries;
    if (reported > kCStateInfoEntries) {
        PW_WARNING("WARNING: GetCStateInfo reported %u ACPI C-states; the first %zu are used.\n", reported,
                   kCStateInfoEntries);
    }
    // An empty table adds no record at all. Otherwise one record takes all the entries, each added
    // under the same key in buffer order.
    if (count != 0) {
        auto* record = new pwr::MetricMetadata(m_sid, 1);
        for (std::size_t i = 0; i < count; ++i) {
            std::string value;
            for (std::size_t w = 0; w < kCStateInfoWords; ++w) {
                // Skips the 4-byte count, then steps by words: entry 1, word 2 lies at 4 + (1 * 6
                // + 2) * 4 = 36. The value becomes six decimal numbers, each with a space before
                // it, so the text also starts with a space.
                value += " " + std::to_string(readWord(buffer, 4 + (i * kCStateInfoWords + w) * 4));
            }
            record->addValue("ACPI-CSTATE-INFO", value);
        }
        metadata.push_back(record);
    }
    return true;
}
