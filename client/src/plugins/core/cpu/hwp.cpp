/*
 * Samples the hardware P-state (HWP) registers of the CPUs and turns their bit fields into one
 * metric per field, with a value for each thread. On the collection side one message is built with
 * a read operation per register, and initial values and settings go out as metadata. On the
 * reporting side that metadata supplies the bit positions, mask, unit and payload positions. It
 * has to be in before the reports are initialized, because that is when the mode is decided and
 * the metrics are built. Each sample is then decoded and recorded, and a register that reads all
 * ones is left out instead of being reported.
 */
#include "plugins/core/cpu/hwp.h"

#include <cstring>
#include <map>
#include <string>

#include "config/input_msg.h"
#include "framework/cpuid_requirement.h"
#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "hw_operations/hw_operation.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/collection/descriptor_builders.h"
#include "plugins/core/instance_check.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/unread_words.h"

namespace {

constexpr const char* kUUID = "52477340-fa2f-11e6-9598-0800200c9a66";
constexpr const char* kFeature = "hw-cpu-hwp";
constexpr const char* kCapabilitiesRegister = "IA32-HWP-CAPABILITIES";
constexpr const char* kRequestRegister = "IA32-HWP-REQUEST";
constexpr const char* kPackageRequestRegister = "IA32-HWP-REQUEST-PKG";
constexpr const char* kNotEnabled =
    "WARNING: Hardware Controlled Performance(HWP) is not enabled on this system";
constexpr uint32_t kPackageControlAvailable = 0x800;  // CPUID.06H:EAX bit 11


// Bit numbers count modulo 64, so an unset -1 addresses bit 63.
unsigned bitPosition(int32_t bit) {
    // The mask keeps the result within 0 to 63, since shifting a 64-bit word by 64 or more is
    // undefined: 16 stays 16, 64 becomes 0.
    return static_cast<unsigned>(bit) & 63u;
}

// The register a "COUNTER-IA32-HWP-" key names: from "IA32-HWP-" up to "_VALUE".
std::string registerName(const std::string& key) {
    // The key must contain "IA32-HWP-": otherwise start is npos and substr throws. The one caller
    // gets here only for keys that matched the longer "COUNTER-IA32-HWP-". For
    // "COUNTER-IA32-HWP-REQUEST_VALUE" start is 8 and end is 24, which gives "IA32-HWP-REQUEST".
    const std::size_t start = key.find("IA32-HWP-");
    const std::size_t end = key.find("_VALUE");
    // Without a "_VALUE" after the name, the whole rest of the key is the name.
    if (end == std::string::npos || end < start) {
        return key.substr(start);
    }
    return key.substr(start, end - start);
}

// Copies eight bytes in the machine's own byte order; memcpy is used because a payload pointer
// need not be aligned for a uint64_t. The caller must have made sure that eight bytes are there.
uint64_t readU64(const uint8_t* bytes) {
    uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// An immediate read of the register on any CPU: true and its value, or false.
bool readOnce(MSROperation& operation, uint64_t& value) {
    if (pwr::Operation::dispatchRead(&operation, "ANY") != 0) {
        return false;
    }
    const std::vector<uint8_t>* buffer = operation.getResultBuffer();
    // A read that reports success may still have no buffer or a short one, and readU64 checks no
    // length itself.
    if (buffer == nullptr || buffer->size() < sizeof(uint64_t)) {
        return false;
    }
    value = readU64(buffer->data());
    return true;
}

// Printed whatever the verbosity, and again at the end of the run.
void reportNotEnabled() {
    // Without a plug-in environment nothing is said at all, not even in the log.
    if (g_pluginEnvironment == nullptr) {
        return;
    }
    writeToDebugLogger("%s\n", kNotEnabled);
    g_pluginEnvironment->queueMessage(kNotEnabled);
}

}  // namespace

// Holds all the state of one run, for collecting and for reporting. HWP deletes it when a run
// begins and makes a fresh one on demand, so nothing here has to be reset by hand.
class HWP::Impl {
  public:
    explicit Impl(int32_t sid) : sid(sid) {}
    ~Impl() {
        for (pwr::Metric* metric : metrics) {
            delete metric;
        }
        for (pwr::DataElement* element : elements) {
            delete element;
        }
    }
    // The metrics and elements are owned through raw pointers, so a copy would delete them a
    // second time.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const pwr::OptionPairs& initValues);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int process(const pv_driver_msg* message);
    int finalizeReports();

  private:
    // When ok is false the request could not be resolved, and value must not be used:
    // decodeRequest still fills it from the thread's own register.
    struct Request {
        bool ok;
        uint64_t value;
    };

    // Adds the register of a "COUNTER-IA32-HWP-" key to the message and records its
    // initial value; the package request register only where the processor has it.
    void addCounter(pwr::InputMsg& message, std::vector<pwr::Metadata*>& metadata, const std::string& key,
                    const std::string& value);
    void readDecoding(const pwr::MetricMetadata& record);
    void readOperationPositions(const pwr::MsgMetadata& message);
    void buildMetric(const std::string& field, const std::vector<const pwr::TNode*>& threads,
                     const pwr::SystemMetadata& system);
    uint64_t decodeField(uint64_t word, int32_t startingBit) const;
    Request decodeRequest(uint64_t request, uint64_t package, bool packageAvailable) const;
    // Says once per register, at the default verbosity, that it read all ones.
    void sayUnread(const char* name);
    // Hands the value of metric i for the message's CPU over; 0, 1 on a failure, or 2 when
    // the CPU has no thread entity (nothing recorded).
    int record(std::size_t i, const pv_driver_msg& message, uint64_t value);
    // The message's sample of the metrics [first, last) was left out: their time of the
    // message's CPU up to it is not measured.
    void leaveOut(std::size_t first, std::size_t last, const pv_driver_msg& message);

    // These three vectors run in parallel: index i is the same metric in each, and buildMetric
    // appends to all of them together. The inner map goes from a thread's ID, which is matched
    // with the CPU number of a message, to its entity.
    std::vector<std::map<int32_t, pwr::EntityHandle*>> entityMaps;
    std::vector<pwr::Metric*> metrics;
    std::vector<pwr::DataElement*> elements;
    int32_t sid;
    // Field name to starting bit. The map is sorted, so the metrics come out in name order
    // whatever order the settings arrive in, and a repeated field keeps its last bit.
    std::map<std::string, int32_t> capabilityFieldBits;
    // Until its setting arrives the mask is 0, and every field decodes to 0.
    uint64_t performanceMask = 0;
    int32_t performanceUnit = 1;
    int32_t packageControlBit = -1;
    // Set in initReports when the initial request decodes to 0. It stays false when that value is
    // unknown, so the request metric is then built if its field is known.
    bool autonomous = false;
    std::string requestFieldName;
    int32_t requestFieldBit = -1;
    // Register name to its index among the eight-byte words of the payload. It is not cleared
    // between message records: a later record adds names or overwrites the positions of those it
    // repeats.
    std::map<std::string, int32_t> operationIndex;

    // The initial register values, kept for the whole run: the mode is decided once every
    // setting is known, and the package request may come in a record of its own.
    bool initialRequestKnown = false;
    // Meaningful only while initialRequestKnown is set, since 0 is itself a valid reading that
    // selects autonomous mode. The package value and its flag work the same way.
    uint64_t initialRequest = 0;
    bool initialPackageRequestKnown = false;
    uint64_t initialPackageRequest = 0;
    // The starting bits of the capability metrics, in metric order, and where the request
    // metric sits (-1: none).
    std::vector<int32_t> capabilityBits;
    // The request metric is built last, so the capability metrics take the indexes from 0 up to
    // capabilityBits.size() and this one follows them.
    int requestMetric = -1;
    pwr::UnreadWords unread{"hw-cpu-hwp"};  // the registers said to read all ones, by name
    bool requestWithoutMetricWarned = false;
    // Payload positions of the three registers (-1: not in the message).
    int32_t capabilitiesPosition = -1;
    int32_t requestPosition = -1;
    int32_t packageRequestPosition = -1;
};

void HWP::Impl::addCounter(pwr::InputMsg& message, std::vector<pwr::Metadata*>& metadata,
                           const std::string& key, const std::string& value) {
    // This test has to be on the longer package name: the plain request key is a prefix of it and
    // must not be held to the CPUID check.
    if (pwr::StringOps::contains(key, "COUNTER-IA32-HWP-REQUEST-PKG")) {
        uint32_t eax = 0;
        pwr::getCpuid(6, &eax, nullptr, nullptr, nullptr);
        // Returning here keeps the register out of the message. The other registers are
        // unaffected, because the reporting side looks payload positions up by name and not by a
        // fixed order.
        if ((eax & kPackageControlAvailable) == 0) {
            PW_WARNING(
                "WARNING: Hardware Controlled Performance (HWP) package level control is not available.\n");
            return;
        }
    }
    const auto address = pwr::stringToNumber<uint64_t>(value);
    const std::string name = registerName(key);
    auto* operation = new MSROperation(address);
    operation->setName(name);
    operation->setType("THREAD");
    uint64_t initial = 0;
    // A trial read whose value becomes the initial one. If it fails, only the echo is missing: the
    // operation is still added below, and sampling goes on.
    if (readOnce(*operation, initial)) {
        auto* echo = new pwr::MetricMetadata(sid, 0);
        // The register name is the key under which readDecoding recognizes the initial value of
        // the request and the package request. The echo of the capabilities register matches none
        // of its tests and is ignored there.
        echo->addValue(name, pwr::toString(initial));
        metadata.push_back(echo);
    } else {
        PW_WARNING("WARNING: reading addr 0x%llx on ANY cpu!\n", static_cast<unsigned long long>(address));
    }
    message.addOperation(operation);
    PW_DEBUG("DEBUG: Add %s msr(0x%llx) to read at BEGIN, END, POLL from ALL CPU.\n", name.c_str(),
             static_cast<unsigned long long>(address));
}

int HWP::Impl::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                    std::vector<pwr::Metadata*>& metadata,
                                    const pwr::OptionPairs& initValues) {
    auto* message = new pwr::InputMsg("HWP-COUNTERS", sid, 0, 1);
    for (const char* trigger : {"BEGIN", "END", "POLL"}) {
        message->addReadTrigger(trigger);
    }
    message->setCPUString("ALL");
    // The registers enter the message in the order of these settings, which also fixes their order
    // in the payload.
    for (const auto& [key, value] : initValues) {
        if (pwr::StringOps::contains(key, "IA32-PM-ENABLE")) {
            const auto enable = pwr::stringToNumber<uint64_t>(value);
            PW_DEBUG("DEBUG: HWP IA32_PM_ENABLE=0x%llx\n", static_cast<unsigned long long>(enable));
            // Recorded before the bit is tested, so the metadata says that HWP is off even when
            // the collection stops here.
            metadata.push_back(new pwr::OperationMetadata("HWP_ENABLE", pwr::toString(enable & 1), 0));
            // Bit 0 is the enable bit. When it is clear the message is dropped before it was
            // handed over, and the nonzero return reports the failure. Without any IA32-PM-ENABLE
            // setting the collection goes ahead.
            if ((enable & 1) == 0) {
                reportNotEnabled();
                delete message;
                return 1;
            }
        } else if (pwr::StringOps::contains(key, "COUNTER-IA32-HWP-")) {
            addCounter(*message, metadata, key, value);
        } else {
            // Any other setting is passed on unchanged under its own key; the decoding settings
            // read by readDecoding are of this kind.
            auto* echo = new pwr::MetricMetadata(sid, 0);
            echo->addValue(key, value);
            metadata.push_back(echo);
        }
    }
    messages.push_back(message);
    return 0;
}

// Sorts each key by the text it contains, and the first matching test wins. Keys that match none
// are ignored, so records meant for other uses do no harm. Settings may be spread over several
// records, since each one only updates its own field.
void HWP::Impl::readDecoding(const pwr::MetricMetadata& record) {
    for (const auto& [key, value] : record.getValues()) {
        if (pwr::StringOps::contains(key, "Performance-STARTING-BIT")) {
            const std::size_t dash = key.find('-');
            const std::size_t end = key.find("-STARTING-BIT");
            const std::string prefix = key.substr(0, dash);
            // "HWP_REQUEST-Desired_Performance-STARTING-BIT" has its first dash at 11 and the
            // suffix at 31, which gives the prefix "HWP_REQUEST" and the field
            // "Desired_Performance". For a bare "Performance-STARTING-BIT" both positions are 11
            // and the field is empty; initReports builds no metric for it.
            const std::string field = end > dash ? key.substr(dash + 1, end - dash - 1) : std::string();
            const auto bit = pwr::stringToNumber<int32_t>(value);
            if (prefix == "HWP_REQUEST") {
                // There is room for one request field only: a later one replaces it. Any other
                // prefix counts as a capability.
                requestFieldName = field;
                requestFieldBit = bit;
            } else {
                capabilityFieldBits[field] = bit;
            }
            PW_DEBUG("DEBUG: Got %s decoding info - starting bit = %d\n", field.c_str(), bit);
        } else if (pwr::StringOps::contains(key, "PERFORMANCE-MASK")) {
            performanceMask = pwr::stringToNumber<uint64_t>(value);
            PW_DEBUG("DEBUG: Got performance mask = 0x%llx\n",
                     static_cast<unsigned long long>(performanceMask));
        } else if (pwr::StringOps::contains(key, "PERFORMANCE-UNIT")) {
            performanceUnit = pwr::stringToNumber<int32_t>(value);
            PW_DEBUG("DEBUG: Got performance unit = %d\n", performanceUnit);
        } else if (pwr::StringOps::contains(key, "PKG-CTRL-BIT")) {
            packageControlBit = pwr::stringToNumber<int32_t>(value);
            PW_DEBUG("DEBUG: Got pkg control bit = %d\n", packageControlBit);
        } else if (pwr::StringOps::contains(key, kRequestRegister)) {
            const auto initial = pwr::stringToNumber<uint64_t>(value);
            // The request name is contained in the package request name, so the outer test matches
            // both and this one has to tell them apart.
            if (pwr::StringOps::contains(key, kPackageRequestRegister)) {
                initialPackageRequest = initial;
                initialPackageRequestKnown = true;
            } else {
                initialRequest = initial;
                initialRequestKnown = true;
            }
            PW_DEBUG("DEBUG: Got initial %s value = 0x%llx\n", key.c_str(),
                     static_cast<unsigned long long>(initial));
        }
    }
}

void HWP::Impl::readOperationPositions(const pwr::MsgMetadata& message) {
    int32_t position = 0;
    for (const pwr::OperationMetadata* operation : message.getMetaValues()) {
        if (operation != nullptr) {
            operationIndex[operation->getName()] = position;
        }
        // A null entry still takes up a word of the payload, so it must be counted or the
        // registers after it would be read from the wrong place.
        ++position;
    }
    // Looked up once here rather than by name for every message.
    const auto positionOf = [this](const char* name) {
        const auto found = operationIndex.find(name);
        return found == operationIndex.end() ? -1 : found->second;
    };
    capabilitiesPosition = positionOf(kCapabilitiesRegister);
    requestPosition = positionOf(kRequestRegister);
    packageRequestPosition = positionOf(kPackageRequestRegister);
}

int HWP::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 0;
    }
    // The type decides which class the record really is, so it must be checked before the cast.
    // Other types are skipped and, like null, count as success.
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        readDecoding(*static_cast<const pwr::MetricMetadata*>(metadata));
    } else if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        readOperationPositions(*static_cast<const pwr::MsgMetadata*>(metadata));
    }
    return 0;
}

uint64_t HWP::Impl::decodeField(uint64_t word, int32_t startingBit) const {
    // The unit is signed; the product wraps as unsigned arithmetic rather than overflowing.
    const uint64_t field = (word >> bitPosition(startingBit)) & performanceMask;
    return static_cast<uint64_t>(static_cast<int64_t>(performanceUnit)) * field;
}

void HWP::Impl::sayUnread(const char* name) {
    // The names are the register name constants: each is its own key.
    const auto key = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(name));
    if (!unread.said(key)) {
        unread.say(
            key, [&] { return std::string("register ") + name; }, "its samples that read so are left out");
    }
}

// The control bit in the thread's request chooses which register holds the effective field. With a
// control bit of 42, a field bit of 16, a mask of 0xFF and a unit of 1, a request with bit 42 set
// takes its value from the package word: 0x1E0000 gives 30. If bit 42 is clear, the package word
// is not looked at.
HWP::Impl::Request HWP::Impl::decodeRequest(uint64_t request, uint64_t package, bool packageAvailable) const {
    Request decoded{true, 0};
    uint64_t source = request;
    if (((request >> bitPosition(packageControlBit)) & 1) != 0) {
        if (packageAvailable) {
            source = package;
        } else {
            PW_WARNING("WARNING: Package_Control bit for %s set but cannot find %s data.\n", kRequestRegister,
                       kPackageRequestRegister);
            // The thread's own field does not apply once it hands over, so the caller has to
            // discard the result.
            decoded.ok = false;
        }
    }
    decoded.value = decodeField(source, requestFieldBit);
    return decoded;
}

void HWP::Impl::buildMetric(const std::string& field, const std::vector<const pwr::TNode*>& threads,
                            const pwr::SystemMetadata& system) {
    auto* metric = new pwr::Metric("HWP Capabilities - " + field, pwr::Metric::SampledValue,
                                   "HWP-CAPABILITIES-" + pwr::getUpperCaseString(field),
                                   pwr::getUpperCaseString(kFeature), system, nullptr);
    std::map<int32_t, pwr::EntityHandle*> entities;
    for (const pwr::TNode* thread : threads) {
        entities[thread->getID()] =
            pwr::EntityHandle::create(pwr::Description("CPU/" + thread->getFullyQualifiedName(), ""),
                                      pwr::EntityHandle::getSystemHandle());
    }
    const auto first = entities.find(0);
    // The element starts with the entity of thread 0, or null if there is none. That is only a
    // starting point: record sets the right entity before each value. The lookup is done before
    // the map is moved away below.
    elements.push_back(new pwr::DataElement(first == entities.end() ? nullptr : first->second, nullptr));
    entityMaps.push_back(std::move(entities));
    metric->setEntityGroupInfo(pwr::FieldDescription("Thread", ""));
    metrics.push_back(metric);
}

// Runs in a fixed order: an unread initial request is ruled out, then the mode is decided, then
// the metrics are built, because the mode says whether the request gets a metric at all.
int HWP::Impl::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    std::vector<const pwr::TNode*> threads;
    system.getCPUTopology().getAllThreads(threads);
    // A request register that reads all ones was not read: it decides no mode, and its
    // samples are left out as they come.
    if (initialRequestKnown && initialRequest == ~uint64_t{0}) {
        initialRequestKnown = false;
        sayUnread(kRequestRegister);
    }
    if (initialRequestKnown) {
        // An all-ones package value counts as none.
        const bool packageAvailable = initialPackageRequestKnown && initialPackageRequest != ~uint64_t{0};
        // A request that hands over to a package request not read decides no mode.
        const Request initial = decodeRequest(initialRequest, initialPackageRequest, packageAvailable);
        if (initial.ok) {
            // A request field of 0 names no performance level and leaves the choice to the
            // hardware.
            autonomous = initial.value == 0;
        }
    }
    // A repeated call keeps the existing metrics; building again would duplicate them and upset
    // the indexes in capabilityBits and requestMetric.
    if (metrics.empty()) {
        for (const auto& [field, bit] : capabilityFieldBits) {
            if (!field.empty()) {
                buildMetric(field, threads, system);
                // Pushed only for fields that got a metric, so that entry i here belongs to metric
                // i.
                capabilityBits.push_back(bit);
            }
        }
        if (!autonomous && !requestFieldName.empty()) {
            // The index is taken before buildMetric appends, when the size is still the place the
            // new metric will get.
            requestMetric = static_cast<int>(metrics.size());
            buildMetric(requestFieldName, threads, system);
        }
    }
    if (stream != nullptr) {
        stream->pushTextMessage(
            std::string("Note: Hardware Controlled Performance (HWP) States is enabled in ") +
            (autonomous ? "autonomous" : "OS Guided") + " mode.");
    }
    return 0;
}

int HWP::Impl::record(std::size_t i, const pv_driver_msg& message, uint64_t value) {
    const auto entity = entityMaps[i].find(message.cpuidx);
    if (entity == entityMaps[i].end()) {
        PW_WARNING("WARNING: hwp metric plugin found no thread for CPU %u; sample at TSC %llu skipped!\n",
                   static_cast<unsigned>(message.cpuidx), static_cast<unsigned long long>(message.tsc));
        return 2;
    }
    pwr::DataElement& element = *elements[i];
    // One element per metric serves all CPUs in turn, so the entity has to be set before the value
    // and both before setData.
    element.setEntity(entity->second);
    if (element.setValue(value) != 0) {
        PW_WARNING("WARNING: hwp reason metric plugin couldn't set value for Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(message.tsc));
        return 1;
    }
    if (metrics[i]->setData(message.tsc, element, 0) != 0) {
        PW_WARNING("WARNING: hwp reason metric plugin couldn't set data for %s at TSC %llu!\n",
                   metrics[i]->getName().c_str(), static_cast<unsigned long long>(message.tsc));
        return 1;
    }
    return 0;
}

// The registers are read whole in each sample: a field left out costs only this sample's
// interval, and the thread's next sample measures its own.
void HWP::Impl::leaveOut(std::size_t first, std::size_t last, const pv_driver_msg& message) {
    // A CPU without a thread entity is passed over silently here, where record would warn.
    for (std::size_t i = first; i < last && i < metrics.size() && i < elements.size(); ++i) {
        const auto entity = entityMaps[i].find(message.cpuidx);
        if (entity != entityMaps[i].end()) {
            elements[i]->setEntity(entity->second);
            metrics[i]->setBaseline(message.tsc, *elements[i]);
        }
    }
}

int HWP::Impl::process(const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    // Counts whole words only: 24 bytes give 3, and 20 bytes give 2 with the rest ignored. A null
    // payload gives 0, so every position check below fails and nothing is read.
    const int32_t count = message->payload == nullptr ? 0 : message->payload_len / sizeof(uint64_t);
    // Checks no bounds itself: the position must already be known to be at least 0 and below
    // count.
    const auto valueAt = [message](int32_t position) {
        return readU64(message->payload + static_cast<std::size_t>(position) * sizeof(uint64_t));
    };
    // A register that reads all ones was not read: its fields are no reading.
    const auto read = [this, &valueAt](int32_t position, const char* name) {
        if (valueAt(position) != ~uint64_t{0}) {
            return true;
        }
        sayUnread(name);
        return false;
    };
    // A capabilities register that is missing from the message or lies past the payload is
    // skipped, and the request is still handled below.
    if (capabilitiesPosition >= 0 && capabilitiesPosition < count) {
        if (!read(capabilitiesPosition, kCapabilitiesRegister)) {
            leaveOut(0, capabilityBits.size(), *message);
        } else {
            const uint64_t capabilities = valueAt(capabilitiesPosition);
            for (std::size_t i = 0; i < capabilityBits.size(); ++i) {
                const int status = record(i, *message, decodeField(capabilities, capabilityBits[i]));
                if (status == 1) {
                    return 1;
                }
                // All the entity maps are built from the same thread list, so a CPU missing from
                // one is missing from the others. Stopping here gives one warning for the sample
                // instead of one per metric.
                if (status == 2) {
                    return 0;
                }
            }
        }
    }
    // In autonomous mode the request register is not examined at all, not even for all ones.
    if (autonomous || requestPosition < 0 || requestPosition >= count) {
        return 0;
    }
    // A request not read leaves the sample of the request metric out.
    const auto leaveOutRequest = [this, message] {
        if (requestMetric >= 0) {
            const auto metric = static_cast<std::size_t>(requestMetric);
            leaveOut(metric, metric + 1, *message);
        }
        return 0;
    };
    if (!read(requestPosition, kRequestRegister)) {
        return leaveOutRequest();
    }
    // The package request passes the check the thread request passes, where the thread's
    // request hands over to it: one that reads all ones leaves the sample out.
    const uint64_t threadRequest = valueAt(requestPosition);
    const bool packageInSample = packageRequestPosition >= 0 && packageRequestPosition < count;
    const bool handsOver = ((threadRequest >> bitPosition(packageControlBit)) & 1) != 0;
    // The order of the tests matters: the bounds must hold before the word is read, and an unread
    // package register is reported only when the thread's request depends on it.
    const bool packageUnread = handsOver && packageInSample && !read(packageRequestPosition, kPackageRequestRegister);
    // A package word that is present but unread skips decodeRequest, whose warning would say that
    // the data is missing. If the register is not in the sample at all, decodeRequest gives that
    // warning and returns ok as false. Both ways end in leaving the sample out.
    const Request request = packageUnread ? Request{false, 0}
                                          : decodeRequest(threadRequest,
                                                          packageInSample ? valueAt(packageRequestPosition) : 0,
                                                          packageInSample);
    if (!request.ok) {
        return leaveOutRequest();
    }
    // Reached when no request field was named in the settings. The warning comes once per run, not
    // with every sample.
    if (requestMetric < 0) {
        if (!requestWithoutMetricWarned) {
            PW_WARNING(
                "WARNING: hwp metric plugin has no decoding of the %s register; its values are not "
                "reported!\n",
                kRequestRegister);
            requestWithoutMetricWarned = true;
        }
        return 0;
    }
    // A CPU without a thread entity (status 2) was already warned about and is no failure of the
    // plug-in.
    return record(static_cast<std::size_t>(requestMetric), *message, request.value) == 1 ? 1 : 0;
}

int HWP::Impl::finalizeReports() {
    for (pwr::Metric* metric : metrics) {
        // One table that fails to finalize gives a warning and does not keep the others from being
        // finalized; the method returns 0 either way.
        if (metric->finalizeUnlessEmpty() != 0) {
            PW_WARNING("WARNING: hwp metric plugin couldn't finalize %s table!\n", metric->getName().c_str());
        }
    }
    for (const pwr::Metric* metric : metrics) {
        PW_DEBUG("DEBUG: %s table finalized\n", metric->getName().c_str());
    }
    return 0;
}

HWP::HWP() : MetricPlugin(kUUID) {
    // All-ones words are wanted here because process sorts them out register by register: one
    // unread register must not cost the readings of the others in the same sample.
    setTakesUnreadWords();
    auto* capability = new pwr::MetricPluginCapability(
        kFeature, "Hardware-Controlled Performance (HWP) capabilities", "HWP", 0);
    for (const char* group : {"cpu-pstate", "cpu-hw", "cpu", "sys"}) {
        capability->addGroupName(group);
    }
    // 0x80 is bit 7, which in EAX of CPUID leaf 6 tells that the processor supports HWP.
    capability->addPluginRequirement(new pwr::CPUIDRequirement(6, 0, 0x80, 0x80));
    addCapability(capability);
}

HWP::~HWP() {
    delete m_impl;
}

// Makes the object on first use. Only initializeCollection and processMetadata go through here;
// the reporting methods use m_impl directly, so without earlier metadata they warn and return 1
// instead of working on an empty object.
HWP::Impl& HWP::impl() {
    if (m_impl == nullptr) {
        m_impl = new Impl(getSID());
    }
    return *m_impl;
}

void HWP::beginRun_i(pwr::RunPhase) {
    delete m_impl;
    // Must be cleared after the delete: impl() creates a new object only when the pointer is null,
    // and the destructor would otherwise delete the old one again.
    m_impl = nullptr;
}

Plugin::ResetReturnCode HWP::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    // The message is kept: the containers take a sample whose interval holds a sleep as only
    // a new baseline of its CPU.
    return 0;
}

int HWP::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                              const std::string&, const pwr::OptionPairs& options,
                              const pwr::SystemMetadata&) {
    return impl().initializeCollection(messages, metadata, options);
}

int HWP::processMetadata(const pwr::Metadata* metadata) {
    return impl().processMetadata(metadata);
}

int HWP::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    if (!instanceOrWarn(m_impl, "HWP::initReports")) {
        return 1;
    }
    return m_impl->initReports(stream, system);
}

int HWP::finalizeReports() {
    if (!instanceOrWarn(m_impl, "HWP::finalizeReports")) {
        return 1;
    }
    return m_impl->finalizeReports();
}

int HWP::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (!instanceOrWarn(m_impl, "HWP::process")) {
        return 1;
    }
    return m_impl->process(message);
}
