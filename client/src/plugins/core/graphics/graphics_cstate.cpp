// The C-state side of the integrated graphics plug-in: the message of residency counter
// reads, the parameters echoed for post-processing, and the residency and slice containers.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/graphics/graphics_state.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"
#include "runtime/tokenizer.h"

namespace {

// A counter word equal to one of these patterns is taken as not read, not as a count. A pattern
// added here must have the high half of each byte set, or the quick test in unreadable() turns it
// away before it is compared.
constexpr uint32_t kUnreadable[] = {0xFFFFFFFFu, 0xF7F7F7F7u, 0xF2F2F2F2u};
// The slice count of a sample whose slice word was not read (it reads all ones, which no
// slice state gives): the slice report gets nothing from that sample.
constexpr uint32_t kSlicesUnread = 0xFFFFFFFFu;
// Enough for any index readParameters can form: the bit mask is cut to 8 bits, so the index is at
// most 255. The limit also bounds how far configuration values can grow the map.
constexpr std::size_t kMaxMapEntries = 256;
// Shared by all instances, so the note appears once until resetResidencyNote() clears the flag.
bool g_residencyNoteShown = false;


// 0x12345678 masked gives 0x10305070 and is a count at once. 0xF1F1F1F1 passes the mask but equals
// none of the patterns, so it is a count as well.
bool unreadable(uint32_t word) {
    // Every marker has the high half of each byte set: nearly every count fails that one test.
    if ((word & 0xF0F0F0F0u) != 0xF0F0F0F0u) {
        return false;
    }
    return word == kUnreadable[0] || word == kUnreadable[1] || word == kUnreadable[2];
}

// The models on which readParameters reports absent GPU clock parameters as an error; on others it
// takes their absence as normal.
bool configDbPlatform(const pwr::SystemMetadata& system) {
    const uint8_t model = system.fms.model;
    return system.fms.family == 6 && (model == 0x5A || model == 0x4A || model == 0x37 || model == 0x4C);
}

// Chooses how counts become time. On these two models a count is a tick of the GPU clock, so that
// clock must be known; elsewhere a count is a step of the scaling factor in microseconds. Both
// models are among those of configDbPlatform.
bool countsClockTicks(const pwr::SystemMetadata& system) {
    return system.fms.family == 6 && (system.fms.model == 0x37 || system.fms.model == 0x4C);
}



// The added comma closes the last item, so "A,B" yields "A" and "B" without a special case after
// the loop. An empty value yields one empty name, and "A," yields "A" and an empty one. Items are
// appended to what out already holds.
void appendCommaList(const std::string& value, std::vector<std::string>& out) {
    const std::string text = value + ",";
    std::size_t start = 0;
    for (std::size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

// The order of these entries, not their names, ties a read to its counter; the name serves the
// log.
struct CounterOffset {
    std::string name;
    uint32_t offset;
};

}  // namespace

GraphicsCStateInstance::GraphicsCStateInstance(int pluginId) : m_pluginId(pluginId) {}

// The elements are held by raw pointer and freed here unless finalizeReports has done so. It
// empties the list afterwards, so nothing is deleted twice. The slice elements free themselves
// through their unique_ptr.
GraphicsCStateInstance::~GraphicsCStateInstance() {
    for (pwr::DataElement* element : m_cStateElements) {
        delete element;
    }
    delete m_gfxCStateMetric;
    delete m_gfxSliceMetric;
}

void GraphicsCStateInstance::resetResidencyNote() {
    g_residencyNoteShown = false;
}

// Sorts the configured values into those needed to build the reads and those passed on to
// post-processing, checks them, and then builds one message. Returns 0 with the message appended
// to inputMsgs, or 1 when the feature cannot be collected, in which case no message is added.
int GraphicsCStateInstance::initializeCollection(std::vector<pwr::InputMsg*>& inputMsgs,
                                                 std::vector<pwr::Metadata*>& metadatas,
                                                 const pwr::OptionPairs& initValues) {
    auto* echo = new pwr::MetricMetadata(m_pluginId, 1);
    uint64_t base = 0;
    uint64_t mask = 0;
    uint32_t counterRange = 0;
    uint32_t packetSize = 0;
    uint32_t sliceOffset = 0;
    uint8_t cStates = 0;
    uint8_t ips = 0;
    std::vector<CounterOffset> offsets;
    std::vector<std::string> cStateNames;
    std::vector<std::string> ipNames;
    for (const auto& [key, value] : initValues) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: INIT: %s \t %s\n", key.c_str(),
                   value.c_str());
        // Keys are passed on unless a branch below claims them for this phase alone. That includes
        // keys no branch knows, such as the GPUFREQ ones, which readParameters needs later;
        // addresses, offsets and the packet size stay here because they only shape the reads.
        bool echoed = true;
        if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_MMIO-BASEADDR")) {
            base = pwr::stringToNumber<uint64_t>(value);
            echoed = false;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Base address = %llu\n",
                       static_cast<unsigned long long>(base));
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_MMIO-COUNTER-RANGE")) {
            counterRange = static_cast<uint32_t>(pwr::extract_number_i(value));
            echoed = false;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Counter Range Control = %u\n",
                       counterRange);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_MMIO-PKT-SIZE")) {
            packetSize = static_cast<uint32_t>(pwr::extract_number_i(value));
            echoed = false;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: MMIO Packet Size = %u\n", packetSize);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_CSTATE-COUNTS")) {
            cStates = static_cast<uint8_t>(pwr::extract_number_i(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: iGFX CState Counts = %u\n", cStates);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_IP-COUNTS")) {
            ips = static_cast<uint8_t>(pwr::extract_number_i(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: iGFX CState IP counts = %u\n", ips);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_RC6-SCALING-FACTOR")) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: iGFX CState Scaling Factor = %lf\n",
                       std::atof(value.c_str()));
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_BASEADDR-MASK")) {
            mask = pwr::stringToNumber<uint64_t>(value);
            echoed = false;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Base address mask = %llu\n",
                       static_cast<unsigned long long>(mask));
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_IP-STRING-NAMES")) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: GFX IP strings = %s\n", value.c_str());
            appendCommaList(value, ipNames);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_STRING-NAMES")) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: iGFX C-state strings = %s\n",
                       value.c_str());
            appendCommaList(value, cStateNames);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_MMIO-SLICE-CONCURRENCY")) {
            // Kept to 16 bits. 0 means that no slice word is read, and the message then ends with
            // the range word.
            sliceOffset = pwr::stringToNumber<uint16_t>(value);
            echoed = false;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: sliceConcurrerncy = %u\n",
                       sliceOffset);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_SLICE-CONCURRENCY-MASK")) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Slice Concurrency Mask = %llu\n",
                       static_cast<unsigned long long>(pwr::stringToNumber<uint16_t>(value) & 0xFFu));
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_SLICE-CONCURRENCY-BITS")) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Slice Concurrency Bits = %s\n",
                       value.c_str());
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_MMIO-OFFSET")) {
            echoed = false;
            const char* prefix = "HW-IGFX-CSTATE_MMIO-OFFSET-";
            const std::size_t found = key.find(prefix);
            // Cuts the counter's name out of the key for the log:
            // "HW-IGFX-CSTATE_MMIO-OFFSET-C6-GT_VALUE" gives "C6-GT", at most 14 characters. A key
            // without the dash after OFFSET has no such prefix; pos then is the end of the key and
            // the name is empty. The std::min calls keep substr from starting past the end, which
            // would throw.
            const std::size_t pos = found == std::string::npos ? key.size() : found + std::strlen(prefix);
            const std::size_t end = key.find("_VALUE", pos);
            const std::size_t length =
                (end == std::string::npos ? key.size() : end) - std::min(pos, key.size());
            const std::string name = key.substr(std::min(pos, key.size()), std::min<std::size_t>(length, 14));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: pos = %d, pos2 = %d, %s => %s \n",
                       static_cast<int>(pos), static_cast<int>(length), key.c_str(), name.c_str());
            const auto offset = static_cast<uint32_t>(pwr::extract_number_i(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: %s offset = %u\n", name.c_str(),
                       offset);
            offsets.push_back({name, offset});
        }
        if (echoed) {
            echo->addValue(key, value);
        }
    }
    // Every counter is named by its C-state and its IP: a count the names do not match names
    // no counter right, and the feature is refused with the two keys.
    const auto namesMatch = [](const char* countKey, uint8_t count, const char* namesKey,
                               const std::vector<std::string>& names) {
        // A count of 0 or a missing list passes here, as there is nothing to compare. A count of 3
        // with the names "C0,C6" fails, because 2 names cannot label 3 states.
        if (count == 0 || names.empty() || names.size() == count) {
            return true;
        }
        PW_ERROR("ERROR: hw-igfx-cstate: %s=%u but %s names %zu; the feature is not collected.\n", countKey,
                 static_cast<unsigned>(count), namesKey, names.size());
        return false;
    };
    if (!namesMatch("CSTATE-COUNTS", cStates, "STRING-NAMES", cStateNames) ||
        !namesMatch("IP-COUNTS", ips, "IP-STRING-NAMES", ipNames)) {
        // The metadata has not been handed over yet, so it is still this method's to free.
        delete echo;
        return 1;
    }
    // Metadata without values is dropped. Otherwise it moves to the caller's list here, and the
    // refusals further down must not delete it.
    if (echo->getValues().empty()) {
        delete echo;
    } else {
        metadatas.push_back(echo);
    }
    // One counter per pair of C-state and IP block: 3 states and 2 blocks make 6. The product is
    // kept in 8 bits; readParameters forms it the same way and checkLayout refuses a layout whose
    // product did not fit.
    const uint8_t counters = cStates != 0 && ips != 0 ? static_cast<uint8_t>(cStates * ips) : 0;
    bool complete = true;
    for (const CounterOffset& entry : offsets) {
        // An offset of 0 counts as a value that was not supplied. One such entry is enough to
        // refuse the feature.
        complete = complete && entry.offset != 0;
    }
    // Every counter needs an offset of its own.
    complete = complete && offsets.size() >= counters;
    // A base of 32 one bits means the graphics device gave no address. It is tested before the
    // general check so that the log names this cause instead of blaming the configuration.
    if (base == 0xFFFFFFFFu) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: iGFX C-states is not available on this system.\n");
        return 1;
    }
    if (!complete || base == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: iGRAPHICS-CSTATE: Required init values were not received\n");
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: iGRAPHICS-CSTATE: Verify CState, IPState counters are correctly ordered in "
                   "configuration file\n");
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: Feature hw-igfx-cstate cannot be collected -- verify graphics subsystem is "
                   "present and configured correctly!\n");
        return 1;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
               "INFO: iGRAPHICS-CSTATE: Received all the required init values\n");
    // The mask removes the bits of the base value that are not part of the address: base
    // 0xF0000001 with mask 0xFFFFF000 gives region 0xF0000000, to which each offset is added.
    const uint64_t region = base & mask;
    auto* message = new pwr::InputMsg("GRAPHICS-STATE");
    message->setPluginID(m_pluginId);
    message->setMetricID(1);
    // The sample taken at BEGIN is the baseline that the first measured interval starts from, and
    // the one at END closes the last interval.
    for (const char* trigger : {"BEGIN", "END", "POLL"}) {
        message->addReadTrigger(trigger);
    }
    message->setCPUString("ANY");
    auto addRead = [&](uint32_t offset) {
        auto* operation = new MMIOOperation(region + offset);
        operation->setSize(static_cast<int>(packetSize));
        message->addOperation(operation);
    };
    // The order of these reads is the payload layout that process() relies on: the counters block
    // by block, then the range word, then the slice word if there is one. With 2 states and 2
    // blocks the counters are words 0 to 3, the range is word 4 and the slices are word 5. Offsets
    // beyond the number of counters are not read.
    for (uint8_t n = 0; n < counters; ++n) {
        addRead(offsets[n].offset);
    }
    addRead(counterRange);
    if (sliceOffset != 0) {
        addRead(sliceOffset);
    }
    inputMsgs.push_back(message);
    return 0;
}

// Parses the echoed values into members and derives the counter count and the GPU clock from them.
// Names and slice codes are appended, so their lists must be empty when this starts. Returns true
// when a model that needs the GPU clock parameters did not get them all; createContainers goes on
// in either case.
bool GraphicsCStateInstance::readParameters(const pwr::SystemMetadata& system) {
    // The fuse word that selects the GPU clock: 0 is a reading (the first entry of the map), all
    // ones is none.
    uint32_t configDb = 0;
    bool configDbRead = false;
    std::size_t mapEntry = 0;
    for (const auto& [key, value] : m_initValues) {
        if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_GPUFREQ_CONFIGDB")) {
            configDbRead = pwr::SetUpReading::ofText(value).allOnesIsNoReading(32).get(configDb);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: iGPU frequency ConfigDB= %u\n",
                       configDb);
        } else if (pwr::StringOps::contains(key, "GPUFREQ-MAP-ENTRY")) {
            if (mapEntry >= kMaxMapEntries) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                           "WARNING: iGPU frequency map holds at most %u entries; ignoring %s\n",
                           static_cast<unsigned>(kMaxMapEntries), key.c_str());
                continue;
            }
            // The first configured entry drops what the map held, so configured and earlier
            // frequencies do not mix. If no entry is configured, the earlier contents stay in use.
            if (mapEntry == 0) {
                m_gpuFreqMap.clear();
            }
            m_gpuFreqMap.resize(mapEntry + 1);
            m_gpuFreqMap[mapEntry] = std::atof(value.c_str());
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                       "INFO: iGPUFREQ configdb to frequency map is %d = %lf\n", static_cast<int>(mapEntry),
                       m_gpuFreqMap[mapEntry]);
            ++mapEntry;
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_GPUFREQ-BIT-MASK")) {
            m_gpuFreqBitMask = static_cast<uint8_t>(pwr::extract_number_i(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                       "INFO: iGPUFREQ ConfigDB bit mask to be used is %u\n", m_gpuFreqBitMask);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_GPUFREQ-BIT-SHIFT")) {
            m_gpuFreqBitShift = static_cast<uint8_t>(pwr::extract_number_i(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                       "INFO: iGPUFREQ ConfigDB bit shift to be used is %u\n", m_gpuFreqBitShift);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_RANGE-OFFSET-BIT")) {
            m_rangeOffsetBit = static_cast<uint8_t>(pwr::extract_number_i(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                       "INFO: Counter range offset bit to be used is %u\n", m_rangeOffsetBit);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_CSTATE-COUNTS")) {
            m_cStateCount = static_cast<uint8_t>(pwr::extract_number_i(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: iGFX CState Counts = %u\n",
                       m_cStateCount);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_IP-COUNTS")) {
            m_ipCount = static_cast<uint8_t>(pwr::extract_number_i(value));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: iGFX CState IP counts = %u\n",
                       m_ipCount);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_RC6-SCALING-FACTOR")) {
            gfxCStateScalingFactor = static_cast<float>(std::atof(value.c_str()));
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: iGFX CState Scaling Factor = %lf\n",
                       static_cast<double>(gfxCStateScalingFactor));
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_IP-STRING-NAMES")) {
            appendCommaList(value, m_ipNames);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_STRING-NAMES")) {
            appendCommaList(value, m_cStateNames);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_SLICE-CONCURRENCY-MASK")) {
            m_sliceMask = pwr::stringToNumber<uint16_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                       "INFO: Slice Concurrency mask to be used is %u\n", m_sliceMask);
        } else if (pwr::StringOps::contains(key, "HW-IGFX-CSTATE_SLICE-CONCURRENCY-BITS")) {
            const pwr::Tokenizer tokens(value, ",");
            for (const std::string& token : tokens.get_all_tokens()) {
                // The position in this list is the number of active slices. With "0,1,3,7", the
                // code 3 sits at position 2 and means two slices.
                m_sliceBits.push_back(pwr::stringToNumber<uint16_t>(token));
            }
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Unrecognized metadata value: %s\n",
                       key.c_str());
        }
    }
    if (m_cStateCount != 0 && m_ipCount != 0) {
        m_counterCount = static_cast<uint8_t>(m_cStateCount * m_ipCount);
    }
    // A mask, shift or bit number of 0 counts as not supplied, and a fuse word that was not read
    // rules out the lookup. An actual reading of 0 does not, which is why configDbRead is tested
    // instead of the word.
    if (m_gpuFreqBitMask != 0 && m_gpuFreqBitShift != 0 && m_rangeOffsetBit != 0 && configDbRead &&
        !m_gpuFreqMap.empty()) {
        // A shift past the word leaves no field: index 0.
        const uint32_t index =
            m_gpuFreqBitShift < 32 ? (configDb >> m_gpuFreqBitShift) & m_gpuFreqBitMask : 0u;
        // As an example, a fuse word of 0x14 with shift 2 and mask 7 gives index 5, the sixth map
        // entry. An index past the map leaves the GPU clock as it was.
        if (index >= m_gpuFreqMap.size()) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                       "WARNING: Clock frequency bits are invalid. Bit mask used = %u\n", index);
        } else {
            m_gpuClockMHz = static_cast<float>(m_gpuFreqMap[index]);
        }
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kGraphicsStateLogTag, "DEBUG: GPU Clock frequency =%f MHz\n",
                   static_cast<double>(m_gpuClockMHz));
        return false;
    }
    if (configDbPlatform(system)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: Required init values for collecting iGPU CSTATE data were not received\n");
        // Said at the default verbosity: without the GPU clock no counter of clock ticks is
        // measured, and the tables are left without the residencies.
        if (!configDbRead) {
            PW_ERROR("ERROR: hw-igfx-cstate: The GPU clock's fuse word (GPUFREQ ConfigDB) was not read; the "
                     "integrated graphics C-state and slice concurrency intervals are not measured (Unknown)\n");
        }
        return true;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
               "INFO: OK: Required init values for collecting iGPU CSTATE data were received for QRX/QRY \n");
    return false;
}

// Decides once whether samples can be interpreted at all; process() ignores each sample when this
// fails. The loops there index counters and names by block and state and divide by the clock
// without further tests, so a condition they rely on belongs here. The first fault found is the
// one logged.
bool GraphicsCStateInstance::checkLayout() {
    const char* fault = nullptr;
    if (m_ipNames.size() < m_ipCount || m_cStateNames.size() < m_cStateCount) {
        fault = "fewer names than IP blocks or C-states";
    } else if (!m_sliceBits.empty() && m_ipNames.empty()) {
        fault = "slice bits without IP block names";
    } else if (m_ipCount != 0 && m_counterCount == 0) {
        // The counter count is the product cut to 8 bits: 16 states and 16 blocks make 256, stored
        // as 0, and are caught here. 16 states and 17 blocks make 272, stored as 16, and are
        // caught by the comparison below.
        fault = "no counters for the IP blocks";
    } else if (m_counterCount != static_cast<unsigned>(m_cStateCount) * m_ipCount) {
        // Written as a negated "greater than" so that a scaling factor that is not a number fails
        // too.
        fault = "more counters than the message can hold";
    } else if (m_maxNonTurboMHz <= 0.0f || !(gfxCStateScalingFactor > 0.0f)) {
        fault = "no timestamp clock or no counter period";
    } else if (m_counterCount != 0 && m_ipCount == 0) {
        fault = "no IP blocks";
    }
    if (fault != nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: HW-IGFX-CSTATE: parameters unusable (%s); its samples are ignored\n", fault);
        return false;
    }
    return true;
}

// Sets up everything that process() fills. The parameters and the timestamp clock must be in place
// before checkLayout looks at them, and the block and state lists before the elements are made
// from them. Containers that exist already are kept, while the per-sample arrays and counts are
// started afresh.
int GraphicsCStateInstance::createContainers(const pwr::SystemMetadata& system,
                                             const pwr::EntityHandle* iGpu) {
    m_systemMetadata = &system;
    readParameters(system);
    m_maxNonTurboMHz = system.pvaClockFreqMHz;
    // Samples shorter than this are too coarse for the residency check in process(), which then
    // caps the sum instead of raising the warning note.
    m_minSampleMs = m_maxNonTurboMHz >= 1000.0f ? 1.0f : 20.0f;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag, "INFO: Max non turbo frequency in MHz = %f\n",
               static_cast<double>(m_maxNonTurboMHz));
    m_layoutUsable = checkLayout();
    if (m_gfxCStateMetric == nullptr) {
        m_gfxCStateMetric =
            new pwr::Metric("Integrated Graphics C-State ", pwr::Metric::SampledResidency,
                            "IGFX-CSTATE-RESIDENCY", "HW-IGFX-CSTATE", system, pwr::Quantity::time());
        m_gfxCStateMetric->setLegacyMetricType(4);
        // Bounded by the names as well as the count, because this also runs for a layout that
        // checkLayout has refused and that may have fewer names than blocks.
        for (uint8_t ip = 0; ip < m_ipCount && ip < m_ipNames.size(); ++ip) {
            m_ipEntities.push_back(pwr::EntityHandle::create(m_ipNames[ip], iGpu));
        }
        for (uint8_t state = 0; state < m_cStateCount && state < m_cStateNames.size(); ++state) {
            m_cStateDescriptors.push_back(pwr::DataDescriptor::createNamed(m_cStateNames[state]));
        }
        std::vector<pwr::Metric::EntityDescCombo> combinations;
        // The order of this list becomes the order of m_cStateElements: state s of block b is at b
        // * m_cStateCount + s. With 2 blocks of 3 states these are places 0 to 5, and the
        // "Unknown" elements of the two blocks follow at 6 and 7. handOverStates_i finds them by
        // this arithmetic.
        for (const pwr::EntityHandle* entity : m_ipEntities) {
            for (const pwr::DataDescriptor* descriptor : m_cStateDescriptors) {
                combinations.push_back({entity, descriptor});
            }
        }
        m_resetOccurred = resetOccurredInRun();
        if (m_resetOccurred) {
            m_unknownDescriptor = pwr::DataDescriptor::createNamed("Unknown");
            for (const pwr::EntityHandle* entity : m_ipEntities) {
                combinations.push_back({entity, m_unknownDescriptor});
            }
        }
        // Each block's combinations are given to the container with its first values, so that
        // a block whose counters are never read has no column of zeros.
        m_blockCombinations.assign(m_ipEntities.size(), {});
        for (const auto& combination : combinations) {
            for (std::size_t ip = 0; ip < m_ipEntities.size(); ++ip) {
                if (combination.entity == m_ipEntities[ip]) {
                    m_blockCombinations[ip].push_back(combination);
                }
            }
        }
        m_gfxCStateMetric->setEntityGroupInfo(pwr::FieldDescription("Integrated Graphics IP blocks", ""));
        m_gfxCStateMetric->setDescriptorGroupInfo(pwr::FieldDescription("C-State", ""));
        for (const auto& combination : combinations) {
            m_cStateElements.push_back(new pwr::DataElement(combination.entity, combination.descriptor));
        }
    }
    // The slice report needs both a list of slice codes and a block to attach its rows to. Without
    // this container the other methods skip the slice part.
    if (!m_sliceBits.empty() && m_gfxSliceMetric == nullptr && !m_ipEntities.empty()) {
        m_gfxSliceMetric = new pwr::Metric("Integrated Graphics Slice Concurrency ",
                                           pwr::Metric::SampledResidency, "GT-SLICE-CONCURRENCY-RESIDENCY",
                                           "HW-IGFX-CSTATE", system, pwr::Quantity::time());
        m_gfxSliceMetric->setEntityGroupInfo(pwr::FieldDescription("Integrated Graphics IP blocks", ""));
        m_gfxSliceMetric->setDescriptorGroupInfo(pwr::FieldDescription("# Active Slices", ""));
        m_gfxSliceMetric->setPreMetricTextInfo(
            "Note: 0 slice active time includes both time when GT is powered off (RC6 or not yet booted) and "
            "GT "
            "is in RC0 but no slices are active.");
        m_sliceDescriptors[0] = pwr::DataDescriptor::createNamed("0");
        // The slice report may have unmeasured time even without a reset, for example from an
        // unread slice word, so it needs this descriptor in any case.
        if (m_unknownDescriptor == nullptr) {
            m_unknownDescriptor = pwr::DataDescriptor::createNamed("Unknown");
        }
    }
    if (m_gfxSliceMetric != nullptr) {
        // One entry per slice count the slice bits can name.
        m_sliceDescriptorOf.resize(std::max<std::size_t>(m_sliceBits.size(), 1), nullptr);
        m_sliceDescriptorOf[0] = m_sliceDescriptors[0];
        prepareSliceElements_i();
    }
    // Room for the counters, the range word and one more; process() fills the first two kinds.
    const std::size_t words = m_counterCount + 2u;
    m_current.assign(words, 0);
    m_residencies.assign(m_counterCount, 0);
    m_sums.assign(m_ipCount, 0);
    // The arrays from here on are indexed by IP block. A block starts as not valid, not measured
    // and not announced, so its first good interval is recognised as the first.
    m_blockValid.assign(m_ipCount, 0);
    m_blockGap.assign(m_ipCount, kNoGap);
    m_blockMeasured.assign(m_ipCount, 0);
    m_blockAnnounced.assign(m_blockCombinations.size(), 0);
    m_blockLastSample.assign(m_ipCount, 0);
    m_validSamples = 0;
    m_unread.clear();
    m_resets.clear();
    return 0;
}

// Puts the warning above the residency table and into the log. The log level is the fatal one, but
// collection and report go on.
void GraphicsCStateInstance::addResidencyWarningNote() {
    if (g_residencyNoteShown) {
        return;
    }
    g_residencyNoteShown = true;
    const std::string text =
        std::string(
            "Warning: Total residency read from counters is greater than total collection. This indicates "
            "the data being reported for ") +
        "Integrated Graphics C-States" + " may be incorrect (possibly due to incorrect hardware counters).\n";
    if (m_gfxCStateMetric != nullptr) {
        m_gfxCStateMetric->setPreMetricTextInfo(text);
    }
    PW_LOG(PW_LOG_LEVEL_FATAL, "%s", text.c_str());
}

// Converts the sample's length back into counter ticks, the inverse of counterResidency_i, so that
// both numbers can be compared in the log. At a 2000 MHz timestamp clock and a factor of 1.28, a
// sample of 2000000 ticks lasts 1000 microseconds, or 781 counter steps.
void GraphicsCStateInstance::warnLongResidency_i(uint32_t i, uint64_t r, uint64_t delta, uint64_t duration,
                                                 bool clockTicks) const {
    // The sample's length in GPU ticks.
    const uint64_t gpuTicks =
        clockTicks ? pwr::truncatedTicks(static_cast<float>(duration) * m_gpuClockMHz / m_maxNonTurboMHz)
                   : pwr::truncatedTicks(static_cast<float>(duration) / (gfxCStateScalingFactor * m_maxNonTurboMHz));
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
               "WARNING: Residency counter for iGPU C-state deltaIpCxCycles[%u] = %llu TSC ticks or %u iGPU "
               "ticks, but actual sample duration = %llu TSC ticks or %llu GPU ticks. Is the iGPU C-state "
               "clock tick correct?\n",
               i, static_cast<unsigned long long>(r), static_cast<unsigned>(delta),
               static_cast<unsigned long long>(duration), static_cast<unsigned long long>(gpuTicks));
}

// Converts one counter's advance into timestamp ticks. With a 2000 MHz timestamp clock, 400 ticks
// of a 400 MHz GPU clock give 2000, and 100 steps of a 1.28 microsecond factor give 256000. A
// result longer than the sample is logged but returned as it is; the caller does the capping.
inline uint64_t GraphicsCStateInstance::counterResidency_i(uint32_t i, uint32_t cur, uint32_t prev,
                                                           uint64_t duration, bool convert,
                                                           bool clockTicks) const {
    // One wrap of the 32-bit counter is counted modulo 2^32.
    const uint64_t delta = static_cast<uint32_t>(cur - prev);
    // From 0xFFFFFFFB to 5 the counter advanced by 10, although its value fell. Resets have been
    // sorted out by the caller before this point, so a fall is taken as a wrap.
    if (cur < prev) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: HW-IGFX-CSTATE: Counter %d over-flowed\n", static_cast<int>(i));
    }
    if (!convert) {
        return 0;
    }
    const uint64_t r =
        clockTicks
            ? pwr::truncatedTicks(static_cast<float>(delta) * m_maxNonTurboMHz / m_gpuClockMHz)
            : pwr::truncatedTicks(static_cast<float>(delta) * m_maxNonTurboMHz * gfxCStateScalingFactor);
    if (r > duration) {
        warnLongResidency_i(i, r, delta, duration, clockTicks);
    }
    return r;
}

// Takes one sample through fixed stages: read the words, settle slice count and counter range,
// judge and measure each IP block, hand over the valid blocks, then tell the containers about the
// gaps. Block results pass between the stages in m_residencies, m_sums, m_blockValid and
// m_blockGap. It returns 0 on all paths; trouble is logged and costs the sample or the block.
int GraphicsCStateInstance::process(const pwr::SystemMetadata& system, const pv_driver_msg* msg) {
    // The sample's INFO lines are tested for once.
    const bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag);
    if (info) {
        pwr::logFormatted(
            PW_LOG_LEVEL_INFO,
            "INFO: HW-IGFX-CSTATE process msg TSC = %llu, cpuidx = %d, SID = %d, plugin ID = %d, "
            "metric ID = %d, msg ID = %d\n",
            static_cast<unsigned long long>(msg->tsc), msg->cpuidx, m_pluginId, msg->plugin_id,
            msg->metric_id, msg->msg_id);
    }
    const uint32_t n = m_counterCount;
    const uint32_t c = m_cStateCount;
    const uint32_t p = m_ipCount;
    // The bytes the sample must hold: 6 counters, the range word and a slice word need 8 words, or
    // 32 bytes. A shorter payload is ignored whole, before any word is read.
    const std::size_t needed = (n + 1u + (m_sliceBits.empty() ? 0u : 1u)) * sizeof(uint32_t);
    if (!m_layoutUsable || msg->payload == nullptr || msg->payload_len < needed) {
        if (!m_refusalWarned) {
            m_refusalWarned = true;
            PW_LOG_TAG(
                PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                "WARNING: HW-IGFX-CSTATE: sample of %u bytes cannot be read with %u counters; ignoring such "
                "samples\n",
                static_cast<unsigned>(msg->payload_len), n);
        }
        return 0;
    }
    const uint64_t tsc = msg->tsc;
    // Word by word: a copy of a few words whose count is known only here is otherwise made
    // with a string instruction whose start-up costs more than the copy.
    uint32_t* const current = m_current.data();
    // Runs up to and including n, because the word behind the counters is the range word.
    for (uint32_t i = 0; i <= n; ++i) {
        std::memcpy(&current[i], msg->payload + i * sizeof(uint32_t), sizeof(uint32_t));
    }
    uint32_t activeSlices = 0;
    if (!m_sliceBits.empty()) {
        uint32_t word = 0;
        std::memcpy(&word, msg->payload + (n + 1u) * sizeof(uint32_t), sizeof(word));
        const uint32_t s = m_sliceMask & word;
        // The raw word is tested, not the masked field: a field of all ones can be a listed code,
        // such as 7 under mask 7.
        bool matched = pwr::readsAllOnes(word);
        if (matched) {
            activeSlices = kSlicesUnread;
            if (!m_unread.said(kSliceWord) && m_gfxSliceMetric != nullptr) {
                m_unread.say(kSliceWord, "slice concurrency word",
                             "the samples that read so are left out of the slice concurrency report");
            }
        }
        // The place of the first matching code is the slice count. The unread mark ends the loop
        // before it starts. A field of 0 that is not listed falls through with the count still at
        // 0.
        for (std::size_t k = 0; k < m_sliceBits.size() && activeSlices != kSlicesUnread; ++k) {
            if (m_sliceBits[k] == s) {
                activeSlices = static_cast<uint32_t>(k);
                matched = true;
                break;
            }
        }
        if (!matched && s != 0) {
            // A code the list does not name (a slice fused off, another layout) is no slice count:
            // its interval is not measured, never counted as 0 slices.
            activeSlices = kSlicesUnread;
            if (!m_saidUnlistedSlices && m_gfxSliceMetric != nullptr) {
                m_saidUnlistedSlices = true;
                PW_ERROR("ERROR: hw-igfx-cstate: The slice concurrency field reads %u, a code its list does not "
                         "name (SLICE-CONCURRENCY-BITS); the samples that read such a code are left out of "
                         "the slice concurrency report (not measured, Unknown)\n",
                         s);
            }
        }
        if (info) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Number of slices active: %d\n",
                              static_cast<int>(activeSlices));
        }
    }
    const bool clockTicks = countsClockTicks(system);
    // The counter range is decided by the first sample that reads its word: one that reads all
    // ones says nothing of it, and the intervals up to the reading that does are not measured.
    if (clockTicks && !m_rangeKnown && !unreadable(m_current[n])) {
        m_rangeKnown = true;
        if (m_rangeOffsetBit < 32 && ((m_current[n] >> m_rangeOffsetBit) & 1u) != 0) {
            // The factor is 1/256: with the range bit set, one count stands for 256 GPU clocks, so
            // a 400 MHz clock counts as 1.5625 MHz. m_rangeKnown, set just before, keeps this from
            // being applied a second time.
            m_gpuClockMHz *= 0.00390625f;
        }
    }
    const bool rangeUnknown = clockTicks && !m_rangeKnown;
    if (rangeUnknown) {
        m_unread.say(kRangeWord, "counter range word",
                     "no interval is measured until a sample reads it");
    }
    // The first usable sample only gives the starting words and time. The copy holds the counters
    // and the range word, which is all process() writes into either buffer, so the two can trade
    // places after each later sample.
    if (m_prevCounters.empty()) {
        m_prevCounters.assign(m_current.begin(), m_current.begin() + n + 1);
        m_prevTsc = tsc;
        return 0;
    }
    const uint64_t duration = tsc - m_prevTsc;
    const bool gpuKnown = system.iGfxDeviceID != 0;
    // A counting clock of the GPU must be known where the counters count its ticks.
    const bool clockUsable = !clockTicks || m_gpuClockMHz > 0.0f;
    if (!gpuKnown) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                   "INFO: iGFX CState not supported for this processor\n");
    }
    if (info) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Value for gfxCStateScalingFactor %lf\n",
                          static_cast<double>(gfxCStateScalingFactor));
    }
    const bool convert = gpuKnown && clockUsable;
    // The counters' clock in timestamp ticks per count: GPU clocks, or steps of the scaling
    // factor's microseconds.
    const pwr::CounterWidth width(32, clockTicks ? (m_gpuClockMHz > 0.0f ? m_maxNonTurboMHz / m_gpuClockMHz : 0.0f)
                                                 : m_maxNonTurboMHz * gfxCStateScalingFactor);

    // A sample of no length covers nothing: it only advances the counter words. One whose
    // interval holds a sleep is only a new baseline of the containers.
    const bool measurable = duration != 0;
    // Each IP block on its own. A block whose counters all read all ones is powered down: its
    // deepest state for the interval, once it was ever measured. One with some counters read
    // so and others read gave no reading: its interval is not measured, and its next reading
    // (which has nothing to count from) is only its new baseline. The other blocks keep their
    // numbers.
    bool valid = false;
    // Fills the block results that the later stages read. A sample of no length skips this loop,
    // so the arrays still hold an older sample's results; nothing uses them then, because valid
    // stays false and the gap loop makes the same test.
    for (uint32_t ip = 0; ip < p && measurable; ++ip) {
        uint32_t unread = 0;
        bool previousUnread = false;
        for (uint32_t state = 0; state < c; ++state) {
            unread += unreadable(m_current[ip * c + state]) ? 1u : 0u;
            // One unread word in the previous sample is enough to spoil the difference for the
            // block, even if all its counters can be read now.
            previousUnread = previousUnread || unreadable(m_prevCounters[ip * c + state]);
        }
        const bool gated = unread == c && !rangeUnknown;
        // With 3 counters: one unread now gives kLeftOut; all read now but one unread before gives
        // kRebased; all read both times gives kNoGap. Three unread words also give kNoGap, since
        // the block is then gated, unless the counter range is still unknown, which leaves the
        // block out.
        m_blockGap[ip] = rangeUnknown || (unread != 0 && !gated) ? kLeftOut
                         : unread == 0 && previousUnread ? kRebased
                                                         : kNoGap;
        if (m_blockGap[ip] == kLeftOut && m_blockMeasured[ip] != 0) {
            // A block never measured is said at the end, once.
            sayUnreadCounters_i(ip);
        }
        // The loop leaves out state 0, whose time is not taken from its counter but from what the
        // other states leave over.
        if (m_blockGap[ip] == kNoGap && unread == 0 && convert) {
            // A step back: a reset or (rarely) a wrap, told apart out of line.
            for (uint32_t state = 1; state < c; ++state) {
                if (width.stepsBack(m_current[ip * c + state], m_prevCounters[ip * c + state])) {
                    m_blockGap[ip] = blockReset_i(ip, m_prevTsc, tsc, width);
                    break;
                }
            }
        }
        // A gated block that was never measured is neither valid nor a gap, so the containers hear
        // nothing of it. finalizeReports names such a block if others gave data.
        const bool blockValid = gated ? m_blockMeasured[ip] != 0 : m_blockGap[ip] == kNoGap;
        // The block's non-C0 residencies so far.
        uint64_t sum = 0;
        for (uint32_t state = 0; state < c; ++state) {
            // Counter i is C-state i % c of IP block i / c: a usable layout has c * p counters.
            const uint32_t i = ip * c + state;
            uint64_t r = 0;
            m_residencies[i] = 0;
            if (!blockValid) {
                continue;
            }
            if (gated) {
                // The last C-state in the list is taken as the deepest, so the configured order of
                // the states matters.
                r = state == c - 1 ? duration : 0;
            } else {
                // Called for state 0 too, but just for its warnings: the value is dropped right
                // below.
                r = counterResidency_i(i, m_current[i], m_prevCounters[i], duration, convert, clockTicks);
            }
            if (state == 0) {
                continue;
            }
            // With a duration of 1000, a sum of 700 and a new residency of 320, the total is 102
            // percent and the residency is cut to 300. At 105 percent or more in a long enough
            // sample the values stay as read and the note is raised, because such an excess is
            // more than rounding.
            if (sum + r > duration) {
                const double percent = static_cast<double>(sum + r) / static_cast<double>(duration) * 100.0;
                const float durationMs = static_cast<float>(duration) / (m_maxNonTurboMHz * 1000.0f);
                if (percent < 105.0 || m_minSampleMs > durationMs) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                               "WARNING: Sum of residencies of non-C0 iGPU C-states = %llu TSC ticks which is "
                               "less than 2%% of the sample duration = %llu TSC ticks or the sample duration is "
                               "too small. Capping the total non - C0 residencies to the sample duration.\n",
                               static_cast<unsigned long long>(sum + r), static_cast<unsigned long long>(duration));
                    // This cannot go below zero. A sum beyond the duration comes only from a
                    // sample that passed both limits, and the total can then only grow, so the
                    // same sample does not return to this branch.
                    r = duration - sum;
                } else {
                    addResidencyWarningNote();
                }
            }
            sum += r;
            m_residencies[i] = r;
        }
        m_sums[ip] = sum;
        m_blockValid[ip] = blockValid ? 1 : 0;
        valid = valid || blockValid;
    }
    if (valid) {
        // A valid sample is data seen, whatever the containers make of one block's values.
        m_dataSeen = true;
        uint64_t lastC0 = 0;
        for (uint32_t ip = 0; ip < p; ++ip) {
            if (m_blockValid[ip] == 0) {
                continue;
            }
            // State 0 gets the rest of the interval, or 0 when the other states already exceed it.
            const uint64_t c0 = duration > m_sums[ip] ? duration - m_sums[ip] : 0;
            if (m_sums[ip] > duration) {
                PW_LOG_TAG(
                    PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                    "WARNING: Sum of residencies of non-C0 iGPU C-states = %llu TSC ticks, but actual sample "
                    "duration = %llu TSC ticks.\n",
                    static_cast<unsigned long long>(m_sums[ip]), static_cast<unsigned long long>(duration));
            }
            m_residencies[ip * c] = c0;
            // Ends up as the state 0 time of the last valid block. The slices use it only when the
            // last block itself is valid, which sliceGap_i checks, so it is then that block's own
            // value.
            lastC0 = c0;
        }
        // Must be raised before the handover and the per-block number stored after it.
        // handOverStates_i compares the two: a block last seen in sample 4 is consecutive in
        // sample 5, but has missed one when it returns in sample 6.
        ++m_validSamples;
        handOver(tsc, duration, m_residencies.data(), activeSlices, lastC0);
        // Marked only after the handover, because handOverStates_i reads a 0 here as the block's
        // first interval and gives its length explicitly.
        for (uint32_t ip = 0; ip < p; ++ip) {
            if (m_blockValid[ip] != 0) {
                m_blockMeasured[ip] = 1;
                m_blockLastSample[ip] = m_validSamples;
            }
        }
        m_firstSample = false;
    }
    for (uint32_t ip = 0; ip < p && measurable; ++ip) {
        const auto gap = static_cast<BlockGap>(m_blockGap[ip]);
        // Valid blocks went through handOver already. This covers the rest, so that a block with a
        // gap does not carry the missing time into its next interval.
        if (m_blockValid[ip] == 0 && gap != kNoGap && tellGap_i(ip, tsc, gap, activeSlices) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                       "WARNING: Could not set data for current message\n");
        }
    }
    // The words just read become the previous ones, at their own time; the other buffer takes
    // the next sample.
    m_prevCounters.swap(m_current);
    m_prevTsc = tsc;
    return 0;
}

// Reports the unread counters of one block, each once per run of the record in m_unread. The name
// is passed as a function and so is not built when the message has been given before.
void GraphicsCStateInstance::sayUnreadCounters_i(uint32_t ip) {
    for (uint32_t state = 0; state < m_cStateCount; ++state) {
        const uint32_t i = ip * m_cStateCount + state;
        if (unreadable(m_current[i]) && !m_unread.said(kCounterWords + i)) {
            m_unread.say(kCounterWords + i, [&] { return counterName_i(i); });
        }
    }
}

// Looks through the states of a block in which some counter fell. kNoGap means that no fall was
// judged a reset, and counterResidency_i then counts it as a wrap; kRebased means the interval
// cannot be measured and the sample is a new start. A sleep within the interval explains the fall,
// so the method returns without a message.
GraphicsCStateInstance::BlockGap GraphicsCStateInstance::blockReset_i(uint32_t ip, uint64_t from,
                                                                      uint64_t tsc,
                                                                      const pwr::CounterWidth& width) {
    const uint64_t duration = tsc - from;
    BlockGap gap = kNoGap;
    for (uint32_t state = 1; state < m_cStateCount; ++state) {
        const uint32_t i = ip * m_cStateCount + state;
        if (!width.stepsBackReset(m_current[i], m_prevCounters[i], duration)) {
            continue;
        }
        // Counters that start again after a sleep are no fault: the container takes the
        // sample as a new baseline.
        if (g_pluginEnvironment != nullptr && g_pluginEnvironment->getTicksAsleep(from, tsc) != 0) {
            return kRebased;
        }
        // The loop goes on after a reset so that the other counters of the block are reported too.
        gap = kRebased;
        m_resets.sayReset(i, [&] { return counterName_i(i); }, m_prevCounters[i], m_current[i], duration,
                          static_cast<double>(m_maxNonTurboMHz) * 1000.0);
    }
    return gap;
}

// Undoes the counter numbering: with 3 states, counter 4 is block 1, state 1. Where a name is
// missing its number stands in. The state count must not be 0, which holds for any counter that
// exists.
std::string GraphicsCStateInstance::counterName_i(uint32_t i) const {
    const uint32_t ip = i / m_cStateCount;
    const uint32_t state = i % m_cStateCount;
    const std::string block = ip < m_ipNames.size() ? m_ipNames[ip] : std::to_string(ip);
    const std::string name = state < m_cStateNames.size() ? m_cStateNames[state] : std::to_string(state);
    return block + " " + name + " residency counter";
}

// Tells whether the slices have a value in this interval. Their busy time is the state 0 time of
// the last IP block, so that block's gap becomes theirs, and an unread slice word leaves them out
// whatever the block says.
GraphicsCStateInstance::BlockGap GraphicsCStateInstance::sliceGap_i(uint32_t activeSlices) const {
    const uint32_t last = m_ipCount - 1u;
    // With no blocks, last has wrapped to a huge index; this test returns before it is used.
    if (activeSlices == kSlicesUnread || m_ipCount == 0) {
        return kLeftOut;
    }
    if (m_blockValid[last] != 0) {
        return kNoGap;
    }
    return m_blockGap[last] == kRebased ? kRebased : kLeftOut;
}

// Passes one block's gap to both containers: kRebased makes the sample a new baseline, any other
// gap marks the time as not measured. The results are joined with "|=", so a refusal by the first
// container does not keep the second from being told.
int GraphicsCStateInstance::tellGap_i(uint32_t ip, uint64_t tsc, BlockGap gap, uint32_t activeSlices) {
    int result = 0;
    const std::size_t first = std::size_t{ip} * m_cStateCount;
    // The block's first element stands for the whole block here, since a gap concerns the entity
    // and not one state.
    pwr::DataElement* state = first < m_cStateElements.size() ? m_cStateElements[first] : nullptr;
    if (m_gfxCStateMetric != nullptr && state != nullptr) {
        result |= gap == kRebased ? m_gfxCStateMetric->setBaseline(tsc, *state)
                                  : m_gfxCStateMetric->setNotMeasured(tsc, state->getEntity());
    }
    if (m_gfxSliceMetric != nullptr && ip < m_ipEntities.size()) {
        pwr::DataElement* idle = m_sliceElements[ip * sliceStride_i()].get();
        // The slices read a new baseline too unless their own source was not read.
        const bool rebased = gap == kRebased && idle != nullptr && sliceGap_i(activeSlices) != kLeftOut;
        result |= rebased ? m_gfxSliceMetric->setBaseline(tsc, *idle)
                          : m_gfxSliceMetric->setNotMeasured(tsc, m_ipEntities[ip]);
    }
    return result;
}

// Declares a block's columns to the container when its first values are about to come; later calls
// for the block do nothing. If block 1 is announced first and block 0 later, the second call
// passes block 0's combinations followed by block 1's.
void GraphicsCStateInstance::announceBlock_i(uint32_t ip) {
    if (ip < m_blockAnnounced.size() && m_blockAnnounced[ip] == 0 && ip < m_blockCombinations.size()) {
        m_blockAnnounced[ip] = 1;
        // The container's combinations are those of every block announced so far, in block
        // order: a block announced later adds its own to the others'.
        std::vector<pwr::Metric::EntityDescCombo> announced;
        for (std::size_t block = 0; block < m_blockCombinations.size(); ++block) {
            if (m_blockAnnounced[block] != 0) {
                announced.insert(announced.end(), m_blockCombinations[block].begin(),
                                 m_blockCombinations[block].end());
            }
        }
        m_gfxCStateMetric->setEntityDescriptorCombinations(announced);
    }
}

void GraphicsCStateInstance::handOver(uint64_t tsc, uint64_t duration, const uint64_t* residencies,
                                      uint32_t activeSlices, uint64_t lastC0) {
    // A block whose values a container refuses loses this sample there (the container drops
    // the block's point and starts its next interval at it); the other blocks keep theirs.
    for (uint32_t ip = 0; ip < m_ipCount; ++ip) {
        if (m_blockValid[ip] == 0) {
            continue;
        }
        // Has to precede the values, so that the container knows the block's combinations when
        // they arrive.
        announceBlock_i(ip);
        const int states = handOverStates_i(ip, tsc, duration, residencies);
        // The slices take the last block's C0: without that block's reading they have none.
        const BlockGap sliceGap = sliceGap_i(activeSlices);
        int slices = 0;
        // States and slices are judged apart: the slices can have a gap in an interval in which
        // this block's states are measured.
        if (sliceGap == kNoGap) {
            slices = handOverSlices_i(ip, tsc, duration, activeSlices, lastC0);
        } else if (m_gfxSliceMetric != nullptr) {
            // The block's slices have no reading in this interval: its time is not measured
            // there, and their next sample is only a new baseline; or the last block's counters
            // read only a new baseline, and so do the slices.
            pwr::DataElement* idle = m_sliceElements[ip * sliceStride_i()].get();
            slices = sliceGap == kRebased && idle != nullptr ? m_gfxSliceMetric->setBaseline(tsc, *idle)
                                                             : m_gfxSliceMetric->setNotMeasured(tsc, m_ipEntities[ip]);
        }
        if (states != 0 || slices != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                       "WARNING: Could not set data for current message\n");
        }
    }
}

// Gives the container one value per state for this block. The first refusal ends the block's
// handover with 1, and the states after it are not offered.
int GraphicsCStateInstance::handOverStates_i(uint32_t ip, uint64_t tsc, uint64_t duration,
                                             const uint64_t* residencies) {
    const uint32_t c = m_cStateCount;
    // A block measured for the first time, or again after samples that could not measure it,
    // gives its interval: the container would count it from the block's last point.
    const uint64_t given = m_blockMeasured[ip] == 0 || m_blockLastSample[ip] + 1 != m_validSamples ? duration : 0;
    for (uint32_t state = 0; state < c; ++state) {
        pwr::DataElement& element = *m_cStateElements[ip * c + state];
        const uint64_t value = residencies[ip * c + state];
        if (element.setValue(value) != 0 || m_gfxCStateMetric->setData(tsc, element, given) != 0) {
            return 1;
        }
    }
    // After a reset in the run, "Unknown" is a column of its own and gets a plain 0 for each
    // measured interval. Its elements lie behind those of all states, one per block.
    if (m_resetOccurred) {
        pwr::DataElement& element = *m_cStateElements[m_ipCount * c + ip];
        // The state the container gives the time it did not measure, listed with the others.
        if (element.setValue(uint64_t{0}) != 0 || m_gfxCStateMetric->setData(tsc, element, given) != 0) {
            return 1;
        }
    }
    return 0;
}

// Splits the interval in two: the busy time goes to the current slice count and the rest to "0".
// With a duration of 1000, a busy time of 600 and 2 slices, "2" gets 600 and "0" gets 400; with no
// active slice, "0" gets all 1000.
int GraphicsCStateInstance::handOverSlices_i(uint32_t ip, uint64_t tsc, uint64_t duration, uint32_t activeSlices,
                                             uint64_t lastC0) {
    if (m_gfxSliceMetric == nullptr) {
        return 0;
    }
    // The IP block's elements: one per slice count, then "Unknown".
    const std::size_t stride = sliceStride_i();
    // This pointer stays good while a new count is added below: addSliceElements_i fills slots
    // that exist already and does not resize the list.
    const std::unique_ptr<pwr::DataElement>* elements = &m_sliceElements[ip * stride];
    uint64_t busy = 0;
    if (activeSlices != 0) {
        // activeSlices indexes the slice bits; each count's descriptor is made when first met.
        const pwr::DataDescriptor*& descriptor = m_sliceDescriptorOf[activeSlices];
        if (descriptor == nullptr) {
            descriptor = pwr::DataDescriptor::createNamed(pwr::toString(activeSlices));
            m_sliceDescriptors.emplace(activeSlices, descriptor);
            // Must run before the element is used, because its slot is empty until the count is
            // first met.
            addSliceElements_i(activeSlices);
        }
        pwr::DataElement& slice = *elements[activeSlices];
        busy = lastC0;
        if (slice.setValue(lastC0) != 0 || m_gfxSliceMetric->setData(tsc, slice, duration) != 0) {
            return 1;
        }
    }
    pwr::DataElement& slice = *elements[0];
    const uint64_t idle = busy > duration ? 0 : duration - busy;
    return slice.setValue(idle) != 0 || m_gfxSliceMetric->setData(tsc, slice, duration) != 0 ? 1 : 0;
}

// Lays out a grid with one row per IP block: a slot for each slice count, then one for "Unknown".
// With 4 slice codes the counts take slots 0 to 3 and "Unknown" takes slot 4. Slots of counts not
// yet met stay null. The descriptor list must have its final size first, since the row length
// follows from it.
void GraphicsCStateInstance::prepareSliceElements_i() {
    const std::size_t counts = m_sliceDescriptorOf.size();
    m_sliceElements.clear();
    m_sliceElements.resize(m_ipEntities.size() * sliceStride_i());
    for (std::size_t ip = 0; ip < m_ipEntities.size(); ++ip) {
        m_sliceElements[ip * sliceStride_i() + counts] =
            std::make_unique<pwr::DataElement>(m_ipEntities[ip], m_unknownDescriptor);
    }
    for (std::size_t count = 0; count < counts; ++count) {
        if (m_sliceDescriptorOf[count] != nullptr) {
            addSliceElements_i(static_cast<uint32_t>(count));
        }
    }
}

// Fills one column for all blocks at once, so a count first met on one block is ready for the
// others. The descriptor for the count has to be set beforehand.
void GraphicsCStateInstance::addSliceElements_i(uint32_t count) {
    for (std::size_t ip = 0; ip < m_ipEntities.size(); ++ip) {
        m_sliceElements[ip * sliceStride_i() + count] =
            std::make_unique<pwr::DataElement>(m_ipEntities[ip], m_sliceDescriptorOf[count]);
    }
}

int GraphicsCStateInstance::finalizeReports() {
    // Every container is closed and every element freed, whatever failed before.
    int result = 0;
    if (m_gfxCStateMetric != nullptr) {
        // Blocks are named here only if another gave data. When none did, the whole GPU is treated
        // as inactive further down, and naming single blocks would contradict that.
        for (uint32_t ip = 0; m_dataSeen && ip < m_blockMeasured.size() && ip < m_ipNames.size(); ++ip) {
            if (m_blockMeasured[ip] == 0 && pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, kGraphicsStateLogTag)) {
                pwr::logFormatted(PW_LOG_LEVEL_ERROR,
                                  "ERROR: hw-igfx-cstate: The C-state counters of %s cannot be read; %s is left out "
                                  "of the report\n",
                                  m_ipNames[ip].c_str(), m_ipNames[ip].c_str());
            }
        }
        // A GPU whose counter range was never read was not measured, not inactive: its time is
        // said as not read, not given to its deepest state.
        const bool rangeNeverRead = !m_rangeKnown && m_unread.said(kRangeWord);
        // Without any valid sample, the whole collection is credited to the deepest state. This
        // needs a usable layout, since the elements are found by block and state.
        if (!m_dataSeen && m_systemMetadata != nullptr && m_layoutUsable && !rangeNeverRead) {
            const uint64_t stop = m_systemMetadata->stopTSC;
            // The length of the whole collection in timestamp ticks. It serves both as the value
            // of the deepest state and as the interval of the single data point placed at the stop
            // time.
            const uint64_t d = stop - m_systemMetadata->startTSC;
            const uint32_t c = m_cStateCount;
            for (uint32_t ip = 0; ip < m_ipCount; ++ip) {
                announceBlock_i(ip);
                for (uint32_t state = 0; state < c; ++state) {
                    pwr::DataElement& element = *m_cStateElements[ip * c + state];
                    // With 3 states the third gets the full length and the first two get 0, so the
                    // row still adds up to the collection.
                    if (element.setValue(state == c - 1 ? d : uint64_t{0}) != 0 ||
                        m_gfxCStateMetric->setData(stop, element, d) != 0) {
                        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                                   "WARNING: Could not set data for current message\n");
                        result = 1;
                    }
                }
            }
            // The note is an extra; failing to send it must not keep the containers from being
            // closed.
            try {
                pwr::HeaderTextMessage note;
                note.setMessage(
                    "\nNote: Integrated GPU was inactive during the entire collection. No valid integrated "
                    "graphics "
                    "cstate values were collected.");
            } catch (...) {
                PW_WARNING("WARNING: couldn't send a header text to the writers!\n");
            }
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kGraphicsStateLogTag,
                       "INFO: Integrated GPU was inactive the entire collection. No valid integrated "
                       "graphics cstate "
                       "values were collected.\n");
        }
        if (m_gfxCStateMetric->finalize() != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                       "WARNING: Could not finalize m_gfxCStateMetric\n");
            result = 1;
        }
    }
    // Closed separately, so a failure of the first container does not leave this one open; either
    // failure makes the result 1.
    if (m_gfxSliceMetric != nullptr && m_gfxSliceMetric->finalize() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGraphicsStateLogTag,
                   "WARNING: Could not finalize m_gfxSliceMetric\n");
        result = 1;
    }
    for (pwr::DataElement* element : m_cStateElements) {
        delete element;
    }
    // The pointers just freed must go, or the destructor would delete them again.
    m_cStateElements.clear();
    return result;
}
