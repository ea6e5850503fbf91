/*
 * Turns free-running counters into time shares by subtracting the previous sample's words and
 * scaling the differences to timestamp ticks. processMetadata has to run before the samples, since
 * it records which payload word holds which counter, and so does initReports, which creates the
 * container and the one element that process reuses for its values. reset only leaves a timestamp
 * and a reason behind; process picks them up when the sample with that very timestamp arrives.
 * Once past its entry checks, process makes the words of a sample the baseline of the next one.
 */
#include "plugins/core/graphics/graphics_concurrency.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/plugin_requirement.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/core_log_tags.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

constexpr const char* kUUID = "b4320210-0b68-11e7-9598-0800200c9a66";
constexpr const char* kBoth = "GT-IA-OVERLAP-ANY";
constexpr const char* kCpu = "IA-C0-ANY";
constexpr const char* kGpu = "GT-C0-ANY";
// Must equal the length of m_current and m_delta, which are indexed up to it.
constexpr uint32_t kWords = 3;


// The names hold hyphens but no underscore, so splitting an operation name at "_" leaves them
// whole for this exact comparison.
bool isCounterName(const std::string& part) {
    return part == kBoth || part == kCpu || part == kGpu;
}

}  // namespace

CPUGPUConcurrency::CPUGPUConcurrency() : MetricPlugin(kUUID) {
    auto* capability = new pwr::MetricPluginCapability(
        "cpu-igpu-concurrency", "Concurrency of CPU and integrated GPU activity", "CPU-GPU-CONCURRENCY", 0);
    for (const char* group : {"cpu-hw", "cpu", "gfx-hw", "igfx", "gfx", "sys"}) {
        capability->addGroupName(group);
    }
    auto* requirements = new pwr::PluginRequirementGroup(true);
    requirements->addPluginRequirement(new pwr::IGFXPresentPluginRequirement(false));
    capability->addPluginRequirement(requirements);
    addCapability(capability);
}

// The plug-in owns the container and the element; the descriptor and entity pointers are not freed
// here.
CPUGPUConcurrency::~CPUGPUConcurrency() {
    delete m_container;
    delete m_element;
}

void CPUGPUConcurrency::beginRun_i(pwr::RunPhase) {
    delete m_container;
    m_container = nullptr;
    delete m_element;
    m_element = nullptr;
    m_prevCounters.clear();
    m_prevTsc = 0;
    m_counterIndex.clear();
    // kAbsent is larger than any word count, so a counter without metadata fails the range test in
    // scaled() and reads as 0.
    std::fill(std::begin(m_counterWord), std::end(m_counterWord), kAbsent);
    m_descriptors.clear();
    m_resetTsc = 0;
    // 5 stands for no pending reset: process starts from the same value and gives it no special
    // treatment, unlike 0, 1 and 2.
    m_resetReason = 5;
    m_neitherDescriptor = nullptr;
    m_unknownDescriptor = nullptr;
    m_firstSample = true;
    std::fill(std::begin(m_current), std::end(m_current), 0);
    std::fill(std::begin(m_delta), std::end(m_delta), 0);
    m_bothDescriptor = nullptr;
    m_cpuDescriptor = nullptr;
    m_gpuDescriptor = nullptr;
    m_packageCpu = -1;
    m_packageEntity = nullptr;
}

// A second call before the matching sample arrives replaces the first.
Plugin::ResetReturnCode CPUGPUConcurrency::reset(ResetReason reason, uint64_t timestamp,
                                                 const pwr::SystemMetadata&) {
    m_resetTsc = timestamp;
    m_resetReason = static_cast<uint8_t>(reason);
    return 0;
}

int CPUGPUConcurrency::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&,
                                            const std::string&, const pwr::OptionPairs&,
                                            const pwr::SystemMetadata&) {
    return 0;
}

// The place of an operation in the message is taken as the place of its word in the payload. The
// map gathers entries over calls, so metadata of another message does not erase counters found
// earlier.
int CPUGPUConcurrency::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr || metadata->getType() != pwr::Metadata::MSG_METADATA) {
        return 0;
    }
    const auto* message = static_cast<const pwr::MsgMetadata*>(metadata);
    PW_LOG(PW_LOG_LEVEL_INFO,
           "INFO: : dumping CPU iGPU Conncurrency METADATA values: msgID = %d, metricID = %d\n",
           message->getMsgID(), message->getMetricID());
    uint32_t position = 0;
    for (const pwr::OperationMetadata* operation : message->getMetaValues()) {
        if (operation != nullptr) {
            // Operation names are prefix_tag_keyword: the counter is the part that names one.
            const pwr::Tokenizer parts(operation->getName(), "_");
            for (const std::string& part : parts.get_all_tokens()) {
                if (isCounterName(part)) {
                    m_counterIndex[part] = position;
                    break;
                }
            }
        }
        // Counted for null and unrelated operations too, because they hold a place as well: with a
        // counter first, a null second and another counter third, the two counters get words 0 and
        // 2.
        ++position;
    }
    // The samples read the words by counter, without a lookup by name.
    const char* const names[kCounters] = {kBoth, kCpu, kGpu};
    for (int counter = 0; counter < kCounters; ++counter) {
        const auto found = m_counterIndex.find(names[counter]);
        m_counterWord[counter] = found == m_counterIndex.end() ? kAbsent : found->second;
    }
    return 0;
}

int CPUGPUConcurrency::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (m_container == nullptr) {
        m_container = new pwr::Metric("CPU-iGPU Concurrency", pwr::Metric::SampledResidency,
                                      "CPU-GPU-CONCURRENCY-RESIDENCY", "CPU-IGPU-CONCURRENCY", system,
                                      pwr::Quantity::time());
    }
    m_container->setDescriptorGroupInfo(pwr::FieldDescription("Concurrency", ""));
    m_container->setEntityGroupInfo(pwr::FieldDescription("Package ID", ""));
    m_bothDescriptor = m_descriptors[kBoth] = pwr::DataDescriptor::createNamed("Both");
    m_cpuDescriptor = m_descriptors[kCpu] = pwr::DataDescriptor::createNamed("CPU Only");
    m_gpuDescriptor = m_descriptors[kGpu] = pwr::DataDescriptor::createNamed("iGPU Only");
    m_neitherDescriptor = pwr::DataDescriptor::createNamed("Neither");
    // Without a reset the descriptor stays null, and process skips the value that goes with it.
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->checkResetOccurred()) {
        m_unknownDescriptor = pwr::DataDescriptor::createNamed("Unknown");
    }
    if (m_element == nullptr) {
        // The entity and the null descriptor are placeholders; process sets both before it hands
        // over a value.
        m_element = new pwr::DataElement(pwr::EntityHandle::getSystemHandle(), nullptr);
    }
    return 0;
}

int CPUGPUConcurrency::finalizeReports() {
    if (m_container == nullptr) {
        return 0;
    }
    // An empty container still finalizes in a run wholly inside a sleep: it says it measured no time.
    if (m_container->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: CPU iGPU Concurrency metric plugin could not finalize Container\n");
        return 1;
    }
    return 0;
}

int CPUGPUConcurrency::setElementData(uint64_t value, uint64_t timestamp, uint64_t interval) {
    if (m_element->setValue(value) != 0) {
        PW_WARNING("WARNING: Concurrency metric plugin couldn't set value for Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    // The interval is given until a first sample has been taken, as the container has no earlier
    // point to count from. Later calls pass 0.
    if (m_container->setData(timestamp, *m_element, m_firstSample ? interval : 0) != 0) {
        PW_WARNING(
            "WARNING: Concurrency metric plugin metric plugin couldn't set data for the container at TSC "
            "%llu!\n",
            static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

uint64_t CPUGPUConcurrency::scaled(Counter counter, uint32_t wordCount, float ratio) const {
    const uint32_t word = m_counterWord[counter];
    // Covers a counter that the metadata did not name as well as one whose word lies past the end
    // of a short payload.
    if (word >= wordCount) {
        return 0;
    }
    // Adding 0.5 before the cast rounds to the nearest tick: a delta of 3 at ratio 0.5 gives 1.5,
    // then 2.0, and so 2.
    return static_cast<uint64_t>(static_cast<double>(static_cast<float>(m_delta[word]) * ratio) + 0.5);
}

int CPUGPUConcurrency::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    if (m_container == nullptr || m_element == nullptr) {
        return 1;
    }
    // Only the words the payload holds are read; the others count as absent.
    const uint32_t wordCount = message->payload == nullptr
                                   ? 0u
                                   : std::min<uint32_t>(message->payload_len / sizeof(uint64_t), kWords);
    for (uint32_t i = 0; i < kWords; ++i) {
        m_current[i] = 0;
        if (i < wordCount) {
            // Copied bytewise, so the payload needs no particular alignment.
            std::memcpy(&m_current[i], message->payload + i * sizeof(uint64_t), sizeof(uint64_t));
        }
    }
    // A sample with a counter that read all ones never gets here: the sample is left out where
    // samples pass, and the container takes the next one as a new baseline only, its interval
    // Unknown.
    const uint64_t tsc = message->tsc;
    uint8_t reason = 5;
    // The reset applies to one sample and is cleared as soon as it is used. A sample with any
    // other timestamp leaves it pending.
    if (tsc == m_resetTsc) {
        reason = m_resetReason;
        m_resetTsc = 0;
        m_resetReason = 5;
    }
    // Reasons 1 and 2 make the sample a baseline only. Reason 0 still counts, but its whole
    // interval goes to "Unknown" below.
    const bool counted = reason != 1 && reason != 2;
    // The first sample has nothing to be compared with, so it yields no values.
    if (m_prevCounters.empty()) {
        m_prevCounters.assign(m_current, m_current + kWords);
        if (counted) {
            m_prevTsc = tsc;
        }
        return 0;
    }
    // The package handle is looked up again only when the processor index changes.
    if (message->cpuidx != m_packageCpu || m_packageEntity == nullptr) {
        m_packageEntity = pwr::EntityHandle::getCPUPackageHandle(message->cpuidx);
        m_packageCpu = message->cpuidx;
    }
    m_element->setEntity(m_packageEntity);
    if (!counted) {
        // The sample spans the sleep: it is only the counters' and the interval's new baseline,
        // so the next interval is measured whole and no time before it goes to a state.
        m_firstSample = false;
        std::copy(m_current, m_current + kWords, m_prevCounters.begin());
        m_prevTsc = tsc;
        return m_container->setBaseline(tsc, *m_element);
    }
    const uint64_t interval = tsc - m_prevTsc;
    for (uint32_t i = 0; i < kWords; ++i) {
        // Unsigned subtraction keeps the difference right across a wrap of the 64-bit counter; the
        // warning is given in that case too.
        m_delta[i] = m_current[i] - m_prevCounters[i];
        if (m_current[i] < m_prevCounters[i]) {
            PW_WARNING(
                "WARNING: Concurrency counters appear to have counted backwards?! prev value greater than "
                "current "
                "value\n");
        }
    }
    const float ratio =
        g_pluginEnvironment != nullptr ? g_pluginEnvironment->getDefaultClockToTSCRatio() : 1.0f;
    uint64_t both = 0;
    uint64_t cpuOnly = 0;
    uint64_t gpuOnly = 0;
    uint64_t neither = 0;
    if (reason != 0) {
        both = scaled(kBothCounter, wordCount, ratio);
        const uint64_t cpu = scaled(kCpuCounter, wordCount, ratio);
        const uint64_t gpu = scaled(kGpuCounter, wordCount, ratio);
        // Time with both active is contained in the CPU counter and in the GPU counter, so it is
        // taken out of each. With cpu 700, gpu 400, both 300 and an interval of 1000, this gives
        // CPU only 400, GPU only 100 and neither 200. The clamps keep a counter slightly below
        // "both" from wrapping to a huge value.
        cpuOnly = cpu > both ? cpu - both : 0;
        gpuOnly = gpu > both ? gpu - both : 0;
        const uint64_t sum = cpuOnly + gpuOnly + both;
        neither = sum > interval ? 0 : interval - sum;
    }
    // Takes the excess from "both" first, then GPU only, then CPU only. With both 100, GPU only
    // 600, CPU only 500 and an interval of 1000, the excess of 200 empties "both"; the next pass
    // takes the remaining 100 from GPU only. A pass either removes the whole excess or empties one
    // share, so the loop ends.
    while (cpuOnly + gpuOnly + both > interval) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuGpuConcurrencyLogTag,
                   "INFO: cpu+igpu+both is greater than tsc delta, pruning!\n");
        const uint64_t excess = cpuOnly + gpuOnly + both - interval;
        uint64_t* value = both != 0 ? &both : gpuOnly != 0 ? &gpuOnly : &cpuOnly;
        *value -= std::min(*value, excess);
    }
    const struct {
        const pwr::DataDescriptor* descriptor;
        uint64_t value;
    } values[] = {{m_bothDescriptor, both},
                  {m_cpuDescriptor, cpuOnly},
                  {m_gpuDescriptor, gpuOnly},
                  {m_neitherDescriptor, neither},
                  {m_unknownDescriptor, reason == 0 ? interval : 0}};
    int status = 0;
    for (const auto& entry : values) {
        if (entry.descriptor == nullptr) {
            continue;
        }
        // One element serves all the shares, so its descriptor must be switched before its value
        // is set.
        m_element->setDescriptor(entry.descriptor);
        if (setElementData(entry.value, tsc, interval) != 0) {
            status = 1;
            break;
        }
    }
    // A sample the container refused still is the counters' and the interval's new baseline:
    // it costs its own interval only. Until one is taken, each tells the interval it covers.
    m_firstSample = m_firstSample && status != 0;
    std::copy(m_current, m_current + kWords, m_prevCounters.begin());
    m_prevTsc = tsc;
    return status;
}
