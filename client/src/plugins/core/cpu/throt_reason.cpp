/*
 * Sorts 64-bit register samples into one container pair for each of three domains, whose metric
 * ids 0 to 2 index the arrays here. Collection setup packs the reason-map options into metadata
 * records, and metadata processing turns those back into a table from bit to reason name. Report
 * setup builds containers and entities from that table, so the metadata has to come first: a
 * domain without names gets no containers, and its samples are accepted without effect. Samples
 * then feed the containers until they are finalized. A run's state sits in one implementation
 * object, made on first need and dropped when a run begins.
 */
#include "plugins/core/cpu/throt_reason.h"

#include <cstring>
#include <map>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/plugin_requirement.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/collection/descriptor_builders.h"
#include "plugins/core/instance_check.h"
#include "plugins/core/pending_reset.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kThrotReasonUUID = "1edf3880-f8ea-11e6-9598-0800200c9a66";
constexpr int kDomainCount = 3;
// Indexed by metric id.
const char* const kDomainNames[kDomainCount] = {"CPU", "Integrated GPU", "Ring"};
// Also indexed by metric id: initializeCollection turns a feature into its id by its position
// here. The ids given to the capabilities in the constructor have to follow the same order.
const char* const kFeatureNames[kDomainCount] = {"ia-throt-rsn", "igfx-throt-rsn", "ring-throt-rsn"};

// Guards the per-domain arrays. The ids of metadata records and messages are tested here before
// they serve as an index.
bool isDomain(int metricId) {
    return metricId >= 0 && metricId < kDomainCount;
}

// The reason named by a reason-map key: the text after its last underscore, else the whole key.
std::string reasonName(const std::string& key) {
    // "REASON-MAP_A_Thermal" gives "Thermal", so a reason whose own name holds an underscore keeps
    // only its last part. A key that ends in an underscore gives an empty name.
    const std::size_t underscore = key.rfind('_');
    return underscore == std::string::npos ? key : key.substr(underscore + 1);
}

// The first group goes to the constructor and the others are added one by one. The list must not
// be empty, because its first entry is read without a test.
pwr::MetricPluginCapability* newCapability(const char* name, const char* description, const char* prefix,
                                           uint8_t metricId, std::initializer_list<const char*> groups) {
    auto begin = groups.begin();
    auto* capability = new pwr::MetricPluginCapability(name, description, prefix, metricId, *begin);
    for (++begin; begin != groups.end(); ++begin) {
        capability->addGroupName(*begin);
    }
    return capability;
}

}  // namespace

class ThrotReason::Impl {
  public:
    explicit Impl(uint32_t pluginId) : m_pluginId(pluginId) {}
    ~Impl();
    // The destructor deletes raw pointers, so a copy would delete the same containers a second
    // time.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int initializeCollection(std::vector<pwr::Metadata*>& metadata, const std::string& feature,
                             const pwr::OptionPairs& initValues, const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const pv_driver_msg* message);
    int finalizeReports();
    // Only notes the reset. It takes effect in process, which asks for it with the timestamp of
    // the sample at hand.
    void reset(uint8_t reason, uint64_t timestamp) { m_pendingReset.record(reason, timestamp); }

  private:
    // One named bit of a domain and the entity of its reason; `filtered` once the filtered
    // container has had it.
    struct NamedBit {
        // Within 0 to 63, since processMetadata drops other values. The shift in process relies on
        // this.
        uint32_t bit;
        const pwr::EntityHandle* entity;
        bool filtered = false;
    };

    void finalize(pwr::Metric* metric, const char* prefix, int domain);

    // Filled by initReports in ascending bit order. While a domain's list is empty its containers
    // and its element are null, which is why process tests the list before it uses them.
    std::vector<NamedBit> m_bits[kDomainCount];
    pwr::Metric* m_sampled[kDomainCount] = {};
    pwr::Metric* m_filtered[kDomainCount] = {};
    // One element for each domain, pointed at the entity of one bit after another while a sample
    // is handled.
    pwr::DataElement* m_element[kDomainCount] = {};
    // The domain's last sample that reached its containers; 0 before the first.
    uint64_t m_lastSample[kDomainCount] = {};
    uint32_t m_pluginId;
    // Keyed by bit: when two reasons name the same bit, the one processed last stays.
    std::map<int32_t, std::string> m_reasonMap[kDomainCount];
    PendingReset m_pendingReset;
    // The two values, looked up once.
    const pwr::DataDescriptor* m_notReason = nullptr;
    const pwr::DataDescriptor* m_reason = nullptr;
};

// Domains that were never set up hold null pointers, on which delete does nothing.
ThrotReason::Impl::~Impl() {
    for (int domain = 0; domain < kDomainCount; ++domain) {
        delete m_sampled[domain];
        delete m_element[domain];
        delete m_filtered[domain];
    }
}

// Returns 0 only when at least one reason-map record was added. An unknown feature, graphics that
// are not there, or options without a reason map give 1.
int ThrotReason::Impl::initializeCollection(std::vector<pwr::Metadata*>& metadata, const std::string& feature,
                                            const pwr::OptionPairs& initValues,
                                            const pwr::SystemMetadata& system) {
    int metricId = 0;
    // "ring-throt-rsn" stops the search at 2. An unknown feature runs on to 3, which equals
    // kDomainCount and is refused below before a record is made.
    while (metricId < kDomainCount && feature != kFeatureNames[metricId]) {
        ++metricId;
    }
    if (metricId == 1 && system.iGfxDeviceID == 0) {
        writeToDebugLogger(
            "WARNING: feature %s cannot be collected -- verify that the integrated graphics subsystem is "
            "present and configured correctly!\n",
            feature.c_str());
        return 1;
    }
    if (metricId == kDomainCount) {
        PW_WARNING("WARNING: Got unknown switch(%s) for throt reason metric plugin.\n", feature.c_str());
        return 1;
    }
    bool appended = false;
    for (const auto& [key, value] : initValues) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << key << " => " << value << std::endl;
        if (key.find("REASON-MAP") == std::string::npos) {
            continue;
        }
        // Each matching option gets a record of its own that carries the domain as its metric id.
        // processMetadata joins the records again in m_reasonMap.
        auto* record = new pwr::MetricMetadata(static_cast<int>(m_pluginId), metricId);
        record->addValue(key, value);
        metadata.push_back(record);
        appended = true;
    }
    return appended ? 0 : 1;
}

// Fills the reason table of one domain. Null and other kinds of metadata are no error and give 0,
// while a metric id outside the three domains gives 1.
int ThrotReason::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr || metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    // The cast relies on the type test above.
    const auto* record = static_cast<const pwr::MetricMetadata*>(metadata);
    const int domain = record->getMetricID();
    if (!isDomain(domain)) {
        PW_WARNING("WARNING: throt reason metric plugin ignores metadata of unknown metric id %d\n", domain);
        return 1;
    }
    for (const auto& [key, value] : record->getValues()) {
        if (key.find("REASON-MAP") == std::string::npos) {
            continue;
        }
        const std::string name = reasonName(key);
        const int bit = pwr::stringToNumber<int>(value);
        // The register value has 64 bits, and shifting it by 64 or more is undefined in C++. An
        // entry out of range is skipped alone; the record's other entries still count.
        if (bit < 0 || bit > 63) {
            PW_WARNING(
                "WARNING: throt reason metric plugin ignores %s ThrotReason %s at bit %d, outside 0 to 63\n",
                kDomainNames[domain], name.c_str(), bit);
            continue;
        }
        m_reasonMap[domain][bit] = name;
        PW_INFO("INFO: Got %s ThrotReason (%s = bit %d)\n", kDomainNames[domain], name.c_str(), bit);
    }
    return 0;
}

int ThrotReason::Impl::initReports(const pwr::SystemMetadata& system) {
    for (int domain = 0; domain < kDomainCount; ++domain) {
        // A domain without names needs no containers. One that already has them is left as it is,
        // so a second call neither replaces the containers nor adds its bits twice.
        if (m_reasonMap[domain].empty() || m_sampled[domain] != nullptr) {
            continue;
        }
        const std::string name = kDomainNames[domain];
        // For domain 0 the tag texts are "CPU-SAMPLED-THROTTLING-REASONS" and the same behind
        // "FILTERED-", both with the switch tag "IA-THROT-RSN".
        const std::string upper = pwr::getUpperCaseString(name);
        const std::string switchTag = pwr::getUpperCaseString(kFeatureNames[domain]);
        m_filtered[domain] =
            new pwr::Metric("Filtered " + name + " Throttling Reasons", pwr::Metric::SampledValue,
                            pwr::getMetricTag("FILTERED-" + upper + "-SAMPLED-THROTTLING-REASONS"), switchTag,
                            system, nullptr);
        m_sampled[domain] = new pwr::Metric(name + " Throttling Reasons", pwr::Metric::SampledValue,
                                            pwr::getMetricTag(upper + "-SAMPLED-THROTTLING-REASONS"),
                                            switchTag, system, nullptr);
        for (const auto& [bit, reason] : m_reasonMap[domain]) {
            m_bits[domain].push_back(NamedBit{static_cast<uint32_t>(bit),
                                              pwr::EntityHandle::create(pwr::Description(reason, ""),
                                                                        pwr::EntityHandle::getSystemHandle()),
                                              false});
        }
        // Created with the first domain that has names and then shared by the others.
        if (m_reason == nullptr) {
            m_notReason = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Not Reason", ""));
            m_reason = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Reason", ""));
        }
        // Only the sampled container is told of two values: process gives the filtered one nothing
        // but "Reason".
        m_sampled[domain]->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{m_notReason, m_reason});
        // The list cannot be empty here, because domains with an empty reason map were skipped
        // above. The entity is only a first one, as process sets its own before each use.
        m_element[domain] = new pwr::DataElement(m_bits[domain].front().entity, nullptr);
    }
    return 0;
}

// Splits one sample into its named bits and feeds the domain's containers. A null message or a
// domain without names gives 0; an unknown metric id, a payload that is too short or a refused
// value gives 1.
int ThrotReason::Impl::process(const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const uint8_t reason = m_pendingReset.take(message->tsc);
    const int domain = message->metric_id;
    if (!isDomain(domain)) {
        PW_WARNING(
            "WARNING: throt reason metric plugin ignores a sample of unknown metric id %d at TSC %llu\n",
            domain, static_cast<unsigned long long>(message->tsc));
        return 1;
    }
    // At least eight bytes are needed. A longer payload is accepted, and only its first eight
    // bytes are used.
    if (message->payload == nullptr || message->payload_len < sizeof(uint64_t)) {
        PW_WARNING(
            "WARNING: throt reason metric plugin ignores a %s sample of %u payload bytes at TSC %llu\n",
            kDomainNames[domain], static_cast<unsigned>(message->payload_len),
            static_cast<unsigned long long>(message->tsc));
        return 1;
    }
    uint64_t raw = 0;
    // Copied rather than read through a cast pointer, so the payload needs no particular
    // alignment.
    std::memcpy(&raw, message->payload, sizeof(raw));
    PW_DEBUG("DEBUG: Got %s Throt Reason Sample at ts=%llu, raw=0x%llx (size = %d)\n", kDomainNames[domain],
             static_cast<unsigned long long>(message->tsc), static_cast<unsigned long long>(raw),
             static_cast<int>(message->payload_len));
    // Has to come before m_element is dereferenced, which is null for such a domain.
    if (m_bits[domain].empty()) {
        return 0;
    }
    const uint64_t t = message->tsc;
    // A sample at a resume, or one taken while the machine slept, is a new baseline: nothing
    // of it counts, yet the interval after it is measured from it, and a slice that holds no
    // other sample of the domain still has its containers say that their time was not measured.
    const bool rebaseline = reason == Plugin::RESET_FROM_STATE_1 || reason == Plugin::RESET_FROM_STATE_4 ||
                            reason == Plugin::RESET_FROM_STATE_5;
    const uint64_t duration = rebaseline ? pwr::Metric::kResetDuration : 0;
    // The filtered container holds only the samples a reason was active in. Each of its
    // elements covers its sample's own interval, as the sampled container's element of the
    // same sample does, not the time since the reason was last active: the filtered time of a
    // reason is the time the sampled container gives it as "Reason". It counts a sample
    // exactly when the sampled container does: when the sample's interval holds a sleep (a new
    // baseline of the sampled container), every reason the filtered container had becomes a
    // new baseline there too, set in this sample or not.
    const uint64_t last = m_lastSample[domain];
    // With the last sample at 1000 and this one at 1600 the interval is 600. For the first sample,
    // or one that is not later than the last, it is 0, so the unsigned subtraction cannot wrap.
    const uint64_t interval = last != 0 && t > last ? t - last : 0;
    // The time asleep is looked up only for a real interval. Without a plug-in environment the
    // interval counts as free of sleep.
    const bool slept = interval != 0 && g_pluginEnvironment != nullptr &&
                       g_pluginEnvironment->getTicksAsleep(last, t) != 0;
    pwr::DataElement& element = *m_element[domain];
    // Taken by reference, because the `filtered` mark has to last until later samples.
    for (NamedBit& named : m_bits[domain]) {
        // With raw = 0x5, bits 0 and 2 are set and bit 1 is not: 0x5 >> 2 is 1, while 0x5 >> 1 is
        // 2, whose lowest bit is 0.
        const bool set = ((raw >> named.bit) & 1) != 0;
        const bool filtered = set || (slept && named.filtered);
        element.setEntity(named.entity);
        // A re-baseline sample reaches the sampled container first, any other the filtered one.
        pwr::Metric* first = rebaseline ? m_sampled[domain] : (filtered ? m_filtered[domain] : nullptr);
        // The sampled container is one of the two in either order, so it gets every named bit. The
        // other place is null when the filtered container takes no part.
        pwr::Metric* second = rebaseline ? (filtered ? m_filtered[domain] : nullptr) : m_sampled[domain];
        // The value the element holds for this bit, so that it is set again only on a change. A
        // set bit gives both containers "Reason" and sets it once. A clear bit that goes to both
        // after a sleep needs "Reason" for one and "Not Reason" for the other, and sets it twice.
        const pwr::DataDescriptor* held = nullptr;
        for (pwr::Metric* metric : {first, second}) {
            if (metric == nullptr) {
                continue;
            }
            const bool toFiltered = metric == m_filtered[domain];
            // A reason not set in this sample reaches the filtered container only to take its
            // new baseline there.
            const pwr::DataDescriptor* value = set || toFiltered ? m_reason : m_notReason;
            if (value != held && element.setValue(*value) != 0) {
                PW_WARNING(
                    "WARNING: throt reason metric plugin couldn't set value for Data Element at TSC %llu!\n",
                    static_cast<unsigned long long>(t));
                return 1;
            }
            held = value;
            // In the example of 600 ticks, the filtered container is given 600 and the sampled one
            // 0. At a re-baseline both are given kResetDuration instead.
            const uint64_t given = toFiltered && !rebaseline ? interval : duration;
            if (metric->setData(t, element, given) != 0) {
                PW_WARNING("WARNING: throt reason metric plugin couldn't set data for %s at TSC %llu!\n",
                           metric->getName().c_str(), static_cast<unsigned long long>(t));
                return 1;
            }
            // Marked only after setData has succeeded, and not cleared again within the run: from
            // then on the reason takes part in the filtered container's new baselines.
            named.filtered = named.filtered || toFiltered;
        }
    }
    // Also moved by a re-baseline sample, so the next interval starts there and leaves out the
    // time before it.
    m_lastSample[domain] = t;
    return 0;
}

// Accepts null, which is what a domain without reason names has. A failure is only logged, so the
// remaining containers still get their turn.
void ThrotReason::Impl::finalize(pwr::Metric* metric, const char* prefix, int domain) {
    if (metric == nullptr) {
        return;
    }
    // An empty container still finalizes in a run that lies wholly in a sleep (a slice inside
    // one): it then says that it measured no time, for its feature's line.
    if (metric->isEmpty() && !metric->runMeasuredNoTime()) {
        return;
    }
    if (metric->finalize() != 0) {
        PW_WARNING("WARNING: throt reason metric plugin couldn't finalize %s%s Throttling Reason table!\n",
                   prefix, kDomainNames[domain]);
    }
    PW_DEBUG("DEBUG: %s%s Throttling Reason table finalized\n", prefix, kDomainNames[domain]);
}

int ThrotReason::Impl::finalizeReports() {
    for (int domain = 0; domain < kDomainCount; ++domain) {
        finalize(m_sampled[domain], "", domain);
        finalize(m_filtered[domain], "Filtered ", domain);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// The plug-in's slots

ThrotReason::ThrotReason() : MetricPlugin(kThrotReasonUUID) {
    addCapability(newCapability("ia-throt-rsn", "CPU Core performance throttling reasons", "IA-THROT", 0,
                                {"throt", "cpu-pstate", "cpu-hw", "cpu", "sys"}));
    auto* graphics = newCapability("igfx-throt-rsn", "Integrated Graphics performance throttling reasons",
                                   "GT-THROT", 1, {"throt", "gfx-pstate", "gfx-hw", "igfx", "gfx", "sys"});
    // Only the graphics feature depends on hardware that may be absent. initializeCollection tests
    // the device id as well.
    graphics->addPluginRequirement(new pwr::IGFXPresentPluginRequirement(false));
    addCapability(graphics);
    addCapability(newCapability("ring-throt-rsn", "Ring performance throttling reasons", "RING-THROT", 2,
                                {"throt", "sa-pstate", "sys"}));
}

// Defined here, where Impl is a complete type; the header only declares it.
ThrotReason::~ThrotReason() {
    delete m_impl;
}

// The entry for calls that may come first in a run: collection setup, metadata and resets. The
// plug-in id is read at that moment, not when the plug-in is constructed.
ThrotReason::Impl& ThrotReason::impl() {
    if (m_impl == nullptr) {
        m_impl = new Impl(static_cast<uint32_t>(getSID()));
    }
    return *m_impl;
}

// The pointer has to become null, because impl() makes a new object only then. Reason tables, last
// samples and filtered marks of the earlier run go with the old object.
void ThrotReason::beginRun_i(pwr::RunPhase) {
    delete m_impl;
    m_impl = nullptr;
}

Plugin::ResetReturnCode ThrotReason::reset(ResetReason reason, uint64_t timestamp,
                                           const pwr::SystemMetadata&) {
    impl().reset(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

// Adds metadata records only; the list of input messages is left alone.
int ThrotReason::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                      const std::string& featureName, const pwr::OptionPairs& options,
                                      const pwr::SystemMetadata& system) {
    return impl().initializeCollection(metadata, featureName, options, system);
}

int ThrotReason::processMetadata(const pwr::Metadata* metadata) {
    return impl().processMetadata(metadata);
}

// Unlike the calls that go through impl(), this one makes no object: without earlier metadata
// there is nothing to report on, and it gives 1. finalizeReports and process do the same.
int ThrotReason::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!instanceOrWarn(m_impl, "ThrotReason::initReports")) {
        return 1;
    }
    return m_impl->initReports(system);
}

int ThrotReason::finalizeReports() {
    if (!instanceOrWarn(m_impl, "ThrotReason::finalizeReports")) {
        return 1;
    }
    return m_impl->finalizeReports();
}

int ThrotReason::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (!instanceOrWarn(m_impl, "ThrotReason::process")) {
        return 1;
    }
    return m_impl->process(message);
}
