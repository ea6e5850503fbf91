/*
 * Counts traced ACPI method calls by top-level namespace and by class of calling process. The
 * plug-in class is a thin shell around Impl, which holds everything belonging to one run:
 * beginRun_i discards it, initReports creates it again, and process and finalizeReports return 1
 * without it. For each message Impl decodes the event, drops those that are no method call, picks
 * the data element by process id and sets the namespace descriptor as its value. At the end a text
 * message stands in when no call was found in the time reported.
 */
#include "plugins/platform/acpi/acpi_calls.h"

#include <array>
#include <map>
#include <memory>
#include <string_view>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/writer_stream.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/instance_check.h"
#include "plugins/platform/acpi/acpi_method_call.h"
#include "plugins/platform/acpi/total_count_accumulator.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/entity_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

// Names the capability and, in upper case, also goes to the metric.
constexpr const char* kFeature = "device-acpi-calls";
constexpr const char* kNoCallsText =
    "Device ACPI Calls: no calls matching the configured criteria were identified during the report time "
    "period.\n";

// Positions in the process-class list.
enum ProcessClass : uint8_t { kSystem, kIdle, kOther, kProcessClassCount };

// On Windows, process id 0 is the idle process and 4 is the System process. The result indexes
// both processClasses() and m_classElements, so the enum and that list must keep the same order:
// id 4 gives position 0, "System", and id 0 gives position 1, "Idle".
ProcessClass classOf(uint32_t processId) {
    switch (processId) {
        case 0:
            return kIdle;
        case 4:
            return kSystem;
        default:
            return kOther;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// One run's report: the container, one element per process class, and the descriptor of
// every namespace met, found by its UTF-16 text.

class ACPICalls::Impl {
  public:
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int process(const pv_driver_msg& message);
    int finalizeReports();

  private:
    const pwr::DataDescriptor* namespaceDescriptor(std::u16string_view name);

    WriterStream* m_stream = nullptr;
    // The container keeps a pointer to the accumulator: it goes first.
    TotalCountAccumulator m_accumulator{ACPICalls::fixedNamespaces()};
    // Members are destroyed in reverse order of declaration. Moved above the accumulator, the
    // container would outlive the object it points to.
    std::unique_ptr<pwr::Metric> m_metric;
    std::array<std::unique_ptr<pwr::DataElement>, kProcessClassCount> m_classElements;
    // The transparent comparison lets a string view be looked up without first building a string
    // for every event.
    std::map<std::u16string, const pwr::DataDescriptor*, std::less<>> m_namespaces;
    // Kept here so its storage is reused from event to event. The path view of a MethodCall points
    // into it and holds only until the next event is decoded.
    std::u16string m_path;  // the path of the call being read
    bool m_cutPathReported = false;
};

// Creates the container and its columns once; with a container already there the call changes
// nothing.
int ACPICalls::Impl::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    if (m_metric != nullptr) {
        return 0;
    }
    m_stream = stream;
    m_metric = std::make_unique<pwr::Metric>("Device ACPI Calls", pwr::Metric::TracedEvent, "DEVICE-ACPI-CALLS",
                                             pwr::getUpperCaseString(kFeature), system, nullptr);
    // All classes share this one entity and are told apart by their descriptors alone.
    const pwr::EntityHandle* classes = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    for (std::size_t c = 0; c < kProcessClassCount; ++c) {
        const pwr::DataDescriptor* descriptor =
            pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(ACPICalls::processClasses()[c], ""));
        combinations.push_back({classes, descriptor});
        // One element per class is built up front, so process only has to change its value.
        m_classElements[c] = std::make_unique<pwr::DataElement>(classes, descriptor);
    }
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Process", ""));
    if (m_metric->setEntityDescriptorCombinations(combinations) != 0) {
        PW_WARNING("WARNING: acpi calls metric plugin couldn't populate entity descriptor combinations!\n");
        return 1;
    }
    m_metric->setValueGroupInfo(pwr::FieldDescription("ACPI NameSpace", ""));
    if (m_metric->addAccumulator(&m_accumulator) != 0) {
        PW_WARNING("WARNING: ACPI Calls metric plugin couldn't add accumulator!\n");
        return 1;
    }
    return 0;
}

// Gives the same descriptor object for the same namespace throughout a run, and converts the text
// only when the namespace is first met. An empty name, from a path without a backslash, is cached
// like the others.
const pwr::DataDescriptor* ACPICalls::Impl::namespaceDescriptor(std::u16string_view name) {
    const auto known = m_namespaces.find(name);
    if (known != m_namespaces.end()) {
        return known->second;
    }
    const pwr::DataDescriptor* descriptor =
        pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(acpi::toText(name), ""));
    m_namespaces.emplace(std::u16string(name), descriptor);
    return descriptor;
}

// Needs initReports to have run, as it uses the container and the class elements.
int ACPICalls::Impl::process(const pv_driver_msg& message) {
    const acpi::MethodCall call(message.payload, message.payload_len, m_path);
    // Too short for the fixed record means that not even the event id can be read, so this is an
    // error, unlike an event of another kind.
    if (!call.hasRecord()) {
        PW_WARNING("WARNING: ACPI Calls: the event at TSC %llu holds %u bytes, too few for its event record; "
                   "ignored\n",
                   static_cast<unsigned long long>(message.tsc), static_cast<unsigned>(message.payload_len));
        return 1;
    }
    PW_INFO("INFO: ACPI Calls: Event %lu  PID %lu \n", static_cast<unsigned long>(call.eventId()),
            static_cast<unsigned long>(call.processId()));
    // Other events in the trace are expected and are passed over with success.
    if (!call.isMethodCall()) {
        return 0;
    }
    // Warns for the first cut path of the run only; the call is still counted below.
    if (call.cut() && !m_cutPathReported) {
        // Counted as far as it goes: the namespace comes first in a path.
        PW_WARNING("WARNING: ACPI Calls: the method path of the event at TSC %llu holds %zu of the %u characters "
                   "its count gives; it is counted as it stands, and so are later cut paths\n",
                   static_cast<unsigned long long>(message.tsc), call.path().size(),
                   static_cast<unsigned>(call.declaredUnits()));
        m_cutPathReported = true;
    }
    // The name is a view into m_path, so it must be used before another event is decoded.
    const std::u16string_view name = acpi::topLevelNamespace(call.path());
    PW_INFO("INFO: ACPI Calls: aml method name: %s acpi namespace: %s\n", acpi::toText(call.path()).c_str(),
            acpi::toText(name).c_str());
    pwr::DataElement& element = *m_classElements[classOf(call.processId())];
    element.setValue(*namespaceDescriptor(name));
    // The duration is 0 because a call is recorded as an event at one moment.
    if (m_metric->setData(message.tsc, element, 0) != 0) {
        PW_WARNING("WARNING: acpi calls metric plugin couldn't set data. TSC: %llu\n",
                   static_cast<unsigned long long>(message.tsc));
        return 1;
    }
    return 0;
}

// Call after initReports, which creates the container. An empty container is not finalized: the
// run ends with success and, if time was measured, with a message that no calls were found.
int ACPICalls::Impl::finalizeReports() {
    // No call in time that was never measured is no finding: the container says so.
    if (m_metric->isEmpty() && !m_metric->runMeasuredNoTime()) {
        // Without a stream there is nowhere to write the text, and the result is still success.
        if (m_stream != nullptr) {
            m_stream->pushTextMessage(kNoCallsText);
        }
        return 0;
    }
    if (m_metric->finalize() != 0) {
        PW_WARNING("WARNING: ACPI Calls metric plugin could not finalize the Summary Container\n");
        return 1;
    }
    // Calls there were, but none in the time reported (a slice between them): that time
    // holds none, said as for a run without any.
    if (!m_metric->heldReadingInWindow() && !m_metric->runMeasuredNoTime() && m_stream != nullptr) {
        m_stream->pushTextMessage(kNoCallsText);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// The plug-in's slots

ACPICalls::ACPICalls() : MetricPlugin(kACPICallsUuid) {
    auto* capability =
        new pwr::MetricPluginCapability(kFeature, "Device ACPI calls by namespace and parent process", "ACPI-CALLS", 0);
    // The OS trace session it reads is not kept in a continuous collection.
    capability->setOrResetContinuousCollectionSupport(false);
    addCapability(capability);
    // A run without any matching call still reports that it found none.
    setReportsWithoutMessages(true);
}

ACPICalls::~ACPICalls() {
    delete m_impl;
}

// A function-local static, so the returned reference stays valid between calls. The order must
// follow ProcessClass.
const std::vector<std::string>& ACPICalls::processClasses() {
    static const std::vector<std::string> kClasses = {"System", "Idle", "Other"};
    return kClasses;
}

// Written without the leading backslash, the form in which topLevelNamespace returns names.
const std::vector<std::string>& ACPICalls::fixedNamespaces() {
    static const std::vector<std::string> kRows = {"_GPE"};
    return kRows;
}

// Clearing the pointer after the delete matters twice: initReports creates a new Impl only when it
// is null, and the destructor would otherwise delete the old one again.
void ACPICalls::beginRun_i(pwr::RunPhase) {
    delete m_impl;
    m_impl = nullptr;
}

int ACPICalls::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&, const std::string&,
                                    const pwr::OptionPairs&, const pwr::SystemMetadata&) {
    return 0;
}

int ACPICalls::processMetadata(const pwr::Metadata*) {
    return 0;
}

// The only place that creates the Impl, so it has to come before process and finalizeReports in
// each run.
int ACPICalls::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    if (m_impl == nullptr) {
        m_impl = new Impl();
    }
    return m_impl->initReports(stream, system);
}

// A null message is ignored with success, while a message that arrives before initReports is
// reported as a failure.
int ACPICalls::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    PW_INFO("INFO: INFO: ACPI-CALLS process msg TSC = %llu, cpuidx = %d, SID = %d, plugin ID = %d, metric ID = %d, "
            "msg ID = %d\n",
            static_cast<unsigned long long>(message->tsc), static_cast<int>(message->cpuidx), getSID(),
            static_cast<int>(message->plugin_id), static_cast<int>(message->metric_id),
            static_cast<int>(message->msg_id));
    if (!instanceOrWarn(m_impl, "ACPICalls::process")) {
        return 1;
    }
    return m_impl->process(*message);
}

int ACPICalls::finalizeReports() {
    if (!instanceOrWarn(m_impl, "ACPICalls::finalizeReports")) {
        return 1;
    }
    return m_impl->finalizeReports();
}
