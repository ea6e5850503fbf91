#include "plugins/core/power/big_core_bw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metric_enabled_requirement.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/instance_check.h"
#include "runtime/counter_outrun.h"
#include "runtime/counter_width.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/unread_words.h"

namespace {

const pwr::CounterWidth kCounter32(32, 0.0);

constexpr const char* kUUID = "a3db7c21-6d2e-431b-8aa7-51c7fea834e2";
constexpr const char* kFeature = "ddr-bw";
constexpr const char* kRequestsKey = "PW_MEM_BW_REQUESTS";
constexpr const char* kCountersKey = "PW_MEM_BW_COUNTERS";
constexpr uint64_t kDefaultScale = 64;  // bytes per count: one cache line
constexpr const char* kRequestsNote =
    "Note: A partial request increments the request count. However partial requests occurring on the same "
    "cache "
    "line are combined into a single transfer.\nTherefore the bandwidth shown (#Requests * (scaleFactor) / "
    "time) "
    "may be higher than actual bandwidth (#Requests includes every read & write request).";


// The counter a request, actual or scale-factor key names: the text after its prefix, up
// to "_VALUE"; empty without a prefix.
std::string counterName(const std::string& key) {
    for (const char* prefix : {"MMIO-REQUEST-", "MMIO-ACTUAL-", "SCALE-FACTOR-"}) {
        const std::size_t at = key.find(prefix);
        if (at == std::string::npos) {
            continue;
        }
        const std::size_t start = at + std::strlen(prefix);
        const std::size_t end = key.find("_VALUE");
        if (end == std::string::npos || end < start) {
            return key.substr(start);
        }
        return key.substr(start, end - start);
    }
    return std::string();
}

// The event a counter reports under; empty when its name says nothing known.
std::string descriptorName(const std::string& counter, const std::string& scale) {
    if (pwr::StringOps::contains(counter, "REQUEST")) {
        return counter;
    }
    if (pwr::StringOps::contains(counter, "READS-ACTUAL")) {
        return "Read" + scale;
    }
    if (pwr::StringOps::contains(counter, "WRITES-ACTUAL")) {
        return "Write" + scale;
    }
    if (pwr::StringOps::contains(counter, "READS") || pwr::StringOps::contains(counter, "WRITES")) {
        return counter;
    }
    return std::string();
}

uint32_t readU32(const uint8_t* bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

struct Counter {
    std::string name;
    uint32_t offset;
};

}  // namespace

class BigCoreBW::Impl {
  public:
    explicit Impl(int32_t sid) : sid(sid) {}
    ~Impl() {
        deleteElements();
        delete requestsMetric;
        delete accessTypeMetric;
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const pwr::OptionPairs& initValues);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const pv_driver_msg* message);
    int finalizeReports();

  private:
    pwr::Metric* newMetric(const char* name, const char* tag, const pwr::SystemMetadata& system) const;
    // The container of the counter at the position: the requests come first.
    pwr::Metric* metricOf(std::size_t counter) const {
        return counter < requestCounterCount ? requestsMetric : accessTypeMetric;
    }
    int record(uint64_t timestamp, uint64_t duration);
    void deleteElements() {
        for (pwr::DataElement* element : elements) {
            delete element;
        }
        elements.clear();
    }

    const pwr::EntityHandle* ddrEntity = nullptr;
    std::vector<std::string> counters;
    std::vector<uint32_t> previousValues;
    pwr::Metric* requestsMetric = nullptr;
    pwr::Metric* accessTypeMetric = nullptr;
    std::vector<pwr::DataElement*> elements;
    int32_t sid;
    uint64_t resetPointTsc = 0;
    uint64_t requestCounterCount = 0;
    uint64_t counterCount = 0;
    std::unordered_map<std::string, uint64_t> scaleFactors;

    // Fixed by initReports for the run, so that a message allocates and looks up nothing:
    // how many counters a message can carry (the metadata's count, bounded by the names
    // known), each counter's bytes per count, and per counter whether its previous value
    // is known and the delta of the current message.
    std::size_t usableCount = 0;
    std::vector<uint64_t> scales;
    std::vector<uint8_t> previousKnown;
    std::vector<uint32_t> deltas;
    std::vector<uint8_t> hasDelta;
    // By counter position: the counters said to read all ones, which no counter value is
    // taken to be here (the word is not read).
    pwr::UnreadWords unread{kFeature};
    // The counters said reset, by position.
    pwr::CounterOutrun resets{kFeature};
    double ticksPerMs = 0.0;
    // Per counter: its reference is a reading taken after a word that was not read, at
    // referenceTsc; its next delta spans from there, not from the counter's last point.
    std::vector<uint8_t> reseeded;
    std::vector<uint64_t> referenceTsc;
    std::vector<uint64_t> spans;  // per counter: the span of its delta in this message; 0: shared
    bool shortPayloadWarned = false;
    // Raw counter values of every message to the standard error stream; read from the
    // environment when the reports are prepared.
    bool reportTransactions = false;
};

int BigCoreBW::Impl::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                          std::vector<pwr::Metadata*>& metadata,
                                          const pwr::OptionPairs& initValues) {
    auto* record = new pwr::MetricMetadata(sid, 1);
    uint64_t baseAddress = 0;
    uint64_t baseAddressMask = 0;
    std::vector<Counter> list;
    uint64_t requests = 0;
    uint64_t all = 0;
    for (const auto& [key, value] : initValues) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "INIT VALUE key: " << key << ", Value: " << value << std::endl;
        if (pwr::StringOps::contains(key, "DDR-BW_MMIO-BASEADDR")) {
            baseAddress = pwr::stringToNumber<uint64_t>(value);
            PW_INFO("INFO: Base address = %llu (0x%llx)\n", static_cast<unsigned long long>(baseAddress),
                    static_cast<unsigned long long>(baseAddress));
        } else if (pwr::StringOps::contains(key, "DDR-BW_BASEADDR-MASK")) {
            baseAddressMask = pwr::stringToNumber<uint64_t>(value);
            PW_INFO("INFO: Base address mask = 0x%llx\n", static_cast<unsigned long long>(baseAddressMask));
        } else if (pwr::StringOps::contains(key, "DDR-BW_MMIO-REQUEST") || pwr::StringOps::contains(key, "DDR-BW_MMIO-ACTUAL")) {
            const std::string name = counterName(key);
            record->addValue(name, value);
            list.push_back({name, static_cast<uint32_t>(pwr::extract_number_i(value))});
            if (pwr::StringOps::contains(key, "DDR-BW_MMIO-REQUEST")) {
                ++requests;
            }
            ++all;
        } else if (pwr::StringOps::contains(key, "SCALE-FACTOR")) {
            record->addValue(key, value);
        }
    }
    record->addValue(kRequestsKey, pwr::toString(requests));
    record->addValue(kCountersKey, pwr::toString(all));
    if (list.empty()) {
        PW_WARNING(
            "WARNING: The PavritConfig.txt does not have any entries for configuring the ddr-bw plugin "
            "metric.\n");
        delete record;
        return 0;
    }
    auto* message = new pwr::InputMsg("DDRBW-COUNTS", sid, 1, 0);
    for (const char* trigger : {"BEGIN", "END", "POLL"}) {
        message->addReadTrigger(trigger);
    }
    message->setCPUString("ANY");
    for (const Counter& counter : list) {
        auto* operation = new MMIOOperation((baseAddress & baseAddressMask) + counter.offset);
        operation->setSize(4);
        message->addOperation(operation);
    }
    messages.push_back(message);
    metadata.push_back(record);
    return 0;
}

int BigCoreBW::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr || metadata->getType() != pwr::Metadata::METRIC_METADATA || !counters.empty()) {
        return 0;
    }
    for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
        if (pwr::StringOps::contains(key, kRequestsKey)) {
            requestCounterCount = pwr::extract_number_i(value);
        } else if (pwr::StringOps::contains(key, kCountersKey)) {
            counterCount = pwr::extract_number_i(value);
        } else if (pwr::StringOps::contains(key, "SCALE-FACTOR")) {
            scaleFactors[counterName(key)] = pwr::extract_number_i(value);
        } else {
            counters.push_back(key);
        }
    }
    return 0;
}

pwr::Metric* BigCoreBW::Impl::newMetric(const char* name, const char* tag,
                                        const pwr::SystemMetadata& system) const {
    auto* metric = new pwr::Metric(name, pwr::Metric::SampledDelta, tag, pwr::getUpperCaseString(kFeature),
                                   system, pwr::Quantity::data());
    metric->setEntityGroupInfo(pwr::FieldDescription("Device", ""));
    metric->setDescriptorGroupInfo(pwr::FieldDescription("Event", ""));
    return metric;
}

int BigCoreBW::Impl::initReports(const pwr::SystemMetadata& system) {
    ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    reportTransactions = pwr::check_env("PW_DO_REPORT_BANDWIDTH_TRANSACTIONS");
    if (requestsMetric != nullptr) {
        return 0;
    }
    requestsMetric =
        newMetric("DDR Bandwidth Requests by Component", "BIGCORE-DDR-BW-REQUESTS-DELTA", system);
    requestsMetric->setPreMetricTextInfo(kRequestsNote);
    ddrEntity = pwr::EntityHandle::create("DDR", pwr::EntityHandle::getSystemHandle());
    accessTypeMetric = newMetric("DDR Bandwidth by Access Type", "BIGCORE-DDR-BW-DELTA", system);
    accessTypeMetric->setLegacyMetricType(12);

    // A message carries as many counters as the metadata counts, and only named ones count.
    usableCount = static_cast<std::size_t>(std::min<uint64_t>(counterCount, counters.size()));
    if (usableCount != counters.size() || usableCount != counterCount) {
        PW_WARNING("WARNING: big_core_bw metric plugin has %zu counter names for %llu counters; using %zu\n",
                   counters.size(), static_cast<unsigned long long>(counterCount), usableCount);
    }
    previousValues.assign(usableCount, 0);
    previousKnown.assign(usableCount, 0);
    deltas.assign(usableCount, 0);
    hasDelta.assign(usableCount, 0);
    reseeded.assign(usableCount, 0);
    referenceTsc.assign(usableCount, 0);
    spans.assign(usableCount, 0);
    scales.assign(usableCount, kDefaultScale);
    for (std::size_t i = 0; i < usableCount; ++i) {
        const auto found = scaleFactors.find(counters[i]);
        if (found != scaleFactors.end()) {
            scales[i] = found->second;
        }
    }
    for (std::size_t i = 0; i < usableCount; ++i) {
        const std::string name = descriptorName(counters[i], pwr::toString(scales[i]));
        if (name.empty()) {
            PW_WARNING("WARNING: big_core_bw metric plugin could not find any counter description\n");
            return 1;
        }
        const pwr::DataDescriptor* descriptor =
            pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
        elements.push_back(new pwr::DataElement(ddrEntity, descriptor));
    }
    return 0;
}

int BigCoreBW::Impl::record(uint64_t timestamp, uint64_t duration) {
    const std::size_t described = std::min(elements.size(), usableCount);
    for (std::size_t i = 0; i < described; ++i) {
        if (hasDelta[i] == 0) {
            continue;
        }
        pwr::DataElement& element = *elements[i];
        if (element.setValue(uint64_t{deltas[i]} * scales[i]) != 0) {
            PW_WARNING(
                "WARNING: big_core_bw metric plugin couldn't set value for Data Element at TSC %llu!\n",
                static_cast<unsigned long long>(timestamp));
            return 1;
        }
        pwr::Metric* metric = metricOf(i);
        if (metric->setData(timestamp, element, spans[i] != 0 ? spans[i] : duration) != 0) {
            PW_WARNING(
                "WARNING: big_core_bw metric plugin couldn't set data for Summary Container at TSC %llu!\n",
                static_cast<unsigned long long>(timestamp));
            return 1;
        }
    }
    return 0;
}

int BigCoreBW::Impl::process(const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const std::size_t words = message->payload == nullptr ? 0 : message->payload_len / sizeof(uint32_t);
    const std::size_t count = std::min(usableCount, words);
    if (count < usableCount && !shortPayloadWarned) {
        PW_WARNING(
            "WARNING: big_core_bw metric plugin received %zu counter values for %zu counters at TSC %llu; "
            "the missing ones are skipped\n",
            words, usableCount, static_cast<unsigned long long>(message->tsc));
        shortPayloadWarned = true;
    }
    if (reportTransactions) {
        std::fprintf(stderr, "At TSC = %llu: \n", static_cast<unsigned long long>(message->tsc));
        for (std::size_t j = 0; j < count; ++j) {
            std::fprintf(stderr, "\t[%u] ==> %lu\n", static_cast<unsigned>(j),
                         static_cast<unsigned long>(readU32(message->payload + j * sizeof(uint32_t))));
        }
    }
    bool anyDelta = false;
    bool seeded = false;  // a counter read for the first time
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t value = readU32(message->payload + i * sizeof(uint32_t));
        // A word reading all ones was not read: the counter gets nothing from this sample,
        // and its next reading is only a new reference. Its container counts the time since
        // its last value as not measured, and says so beside its table.
        if (pwr::readsAllOnes(value)) {
            hasDelta[i] = 0;
            previousKnown[i] = 0;
            if (!unread.said(i) && i < counters.size()) {
                unread.say(i, [&] { return "counter " + counters[i]; });
            }
            reseeded[i] = 1;
            if (i < elements.size()) {
                metricOf(i)->setNotMeasured(message->tsc, *elements[i]);
            }
            continue;
        }
        if (previousKnown[i] == 0 && reseeded[i] != 0 && i < elements.size()) {
            // The new reference: the time since the counter's last value was not measured.
            metricOf(i)->setBaseline(message->tsc, *elements[i]);
        }
        hasDelta[i] = previousKnown[i];
        // A counter read again after a word that was not read counts from that reading.
        spans[i] = previousKnown[i] != 0 && reseeded[i] != 0 ? message->tsc - referenceTsc[i] : 0;
        if (previousKnown[i] != 0) {
            reseeded[i] = 0;
        }
        seeded = seeded || previousKnown[i] == 0;
        if (previousKnown[i] != 0 && kCounter32.isReset(value, previousValues[i], 0)) {
            // Stepped back further than a wrap explains: the counter was reset. Its interval is
            // not measured, and this reading is its new reference.
            if (i < counters.size()) {
                resets.sayReset(
                    i, [&] { return "counter " + counters[i]; }, previousValues[i], value,
                    message->tsc - referenceTsc[i], ticksPerMs);
            }
            if (i < elements.size()) {
                metricOf(i)->setBaseline(message->tsc, *elements[i]);
            }
            hasDelta[i] = 0;
            previousValues[i] = value;
            referenceTsc[i] = message->tsc;
            continue;
        }
        if (previousKnown[i] != 0) {
            const uint32_t previous = previousValues[i];
            if (value < previous) {
                PW_LOG_TAG(
                    PW_LOG_LEVEL_INFO, kDdrBwLogTag,
                    "INFO: Bandwidth counters appear to have counted backwards?! prev value = %u, current "
                    "value = %u\n",
                    previous, value);
            }
            // A wrap counts on from zero (modulo the counters' 32 bits); the counters' rate is
            // not known, so no interval is too long for them.
            deltas[i] = static_cast<uint32_t>(kCounter32.delta(value, previous));
            anyDelta = true;
        }
        previousValues[i] = value;
        previousKnown[i] = 1;
        referenceTsc[i] = message->tsc;
    }
    // Counters the payload lacks have no delta in this message.
    std::fill(hasDelta.begin() + static_cast<std::ptrdiff_t>(count), hasDelta.end(), uint8_t{0});
    // A sample whose interval holds a sleep is recorded as every other: the containers take it
    // as only a new baseline.
    if (!anyDelta) {
        // The first reading only seeds the counters: the next recorded sample spans the time
        // since it, not the time before it, whose counts are unknown.
        if (seeded && resetPointTsc == 0) {
            resetPointTsc = message->tsc;
        }
        return 0;
    }
    const uint64_t duration = resetPointTsc != 0 ? message->tsc - resetPointTsc : 0;
    if (record(message->tsc, duration) != 0) {
        return 1;
    }
    resetPointTsc = 0;
    return 0;
}

int BigCoreBW::Impl::finalizeReports() {
    // Each container is closed whatever the other gives.
    int result = 0;
    if (requestsMetric != nullptr && requestsMetric->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: big_core_bw metric plugin could not finalize Request Summary Container\n");
        result = 1;
    }
    if (accessTypeMetric != nullptr && accessTypeMetric->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: big_core_bw metric plugin could not finalize Actual Summary Container\n");
        result = 1;
    }
    deleteElements();
    return result;
}

BigCoreBW::BigCoreBW() : MetricPlugin(kUUID) {
    setTakesUnreadWords();
    auto* capability =
        new pwr::MetricPluginCapability(kFeature, "DDR memory bandwidth statistics", "DDR-BW", 1);
    for (const char* group : {"sys", "bw-all"}) {
        capability->addGroupName(group);
    }
    capability->addPluginRequirement(new pwr::MetricEnabledRequirement());
    capability->disableDynamicCheck();
    addCapability(capability);
}

BigCoreBW::~BigCoreBW() {
    delete m_impl;
}

BigCoreBW::Impl& BigCoreBW::impl() {
    if (m_impl == nullptr) {
        m_impl = new Impl(getSID());
    }
    return *m_impl;
}

void BigCoreBW::beginRun_i(pwr::RunPhase) {
    delete m_impl;
    m_impl = nullptr;
}

Plugin::ResetReturnCode BigCoreBW::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    // The message is kept: the containers take a sample whose interval holds a sleep as only
    // a new baseline.
    return 0;
}

int BigCoreBW::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                    std::vector<pwr::Metadata*>& metadata, const std::string&,
                                    const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    return impl().initializeCollection(messages, metadata, options);
}

int BigCoreBW::processMetadata(const pwr::Metadata* metadata) {
    return impl().processMetadata(metadata);
}

int BigCoreBW::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!instanceOrWarn(m_impl, "BigCoreBW::initReports")) {
        return 1;
    }
    return m_impl->initReports(system);
}

int BigCoreBW::finalizeReports() {
    if (!instanceOrWarn(m_impl, "BigCoreBW::finalizeReports")) {
        return 1;
    }
    return m_impl->finalizeReports();
}

int BigCoreBW::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (!instanceOrWarn(m_impl, "BigCoreBW::process")) {
        return 1;
    }
    return m_impl->process(message);
}
