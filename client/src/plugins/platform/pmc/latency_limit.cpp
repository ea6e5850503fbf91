/*
 * Selects the PCH IPs whose memory latency limiting is counted and turns the counters into a
 * residency per IP. At the start of a collection the names are checked, packed into one control
 * word and written to a register, and the constants and names go out as metadata. Post-processing
 * reads them back through processMetadata, makes the entities in initReports and hands each
 * sample's counter increase to the container in process, in that order. The slot number ties the
 * steps together: it is the place in the IP list, in the starting bits, in the payload and in the
 * entity list.
 */
#include "plugins/platform/pmc/latency_limit.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "framework/device.h"
#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_requirement.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

const std::string kLatencyLimitFeature = "pch-ip-lat-limit";
const std::string kOption = "lat-limit-ip";


// The text after the key's last "_"; the whole key without one.
std::string lastPart(const std::string& key) {
    const std::size_t underscore = key.rfind('_');
    return underscore == std::string::npos ? key : key.substr(underscore + 1);
}


}  // namespace

// Serves twice: as the whole list when no option was given, and to fill the slots an option leaves
// free. The order decides the slots.
const std::vector<std::string> LatencyLimit::s_defaultIpList = {"SPA", "SPB", "SPC"};

// Adds one capability per entry of the device map, all under the same feature name, each with a
// requirement for its own PCH code. The raw pointers are handed over, so nothing here frees them.
LatencyLimit::LatencyLimit() : SingleCapabilityPlugin(kLatencyLimitUuid, "LatencyLimit") {
    for (const auto& [code, name] : pwr::Device::getDeviceMap()) {
        auto capability = std::make_unique<pwr::MetricPluginCapability>(
            kLatencyLimitFeature, "Amount of time each PCH IP is limiting the memory LTR request to CPU", "LAT-LIM-RES",
            0);
        capability->addPluginRequirement(new pwr::PCHPluginRequirement(code, false));
        capability->addGroupName("pch-all");
        addCapability(capability.release());
    }
}

std::unique_ptr<SingleCapabilityImpl> LatencyLimit::makeImpl(int pluginSid) {
    return std::make_unique<Impl>(pluginSid);
}

// During collection the flag is left alone, so the missing list is not reported again if the same
// empty option is broadcast once more.
void LatencyLimit::beginRun_i(pwr::RunPhase phase) {
    if (phase != pwr::RunPhase::kCollection) {
        // The options were broadcast before this post-processing began, or the run has
        // ended: the next invocation's are new.
        m_missingIpReported = false;
    }
    SingleCapabilityPlugin::beginRun_i(phase);
}

// Splits at the first "=", so "lat-limit-ip=spa,spb" gives the names SPA and SPB; upper case is
// needed because the codes are looked up by exact name. The first option with a value wins: later
// ones are ignored until initializeCollection has emptied the list. Without an "=" the whole text
// is the name and the value counts as missing.
void LatencyLimit::handleBroadcastOption(const std::string& option) {
    const std::size_t equals = option.find('=');
    const std::string name = option.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : option.substr(equals + 1);
    if (name != kOption || !m_optionList.empty()) {
        return;
    }
    if (value.empty()) {
        if (!m_missingIpReported) {
            m_missingIpReported = true;
            PW_ERROR("ERROR: IP list is missing for --option lat-limit-ip.\n");
        }
        return;
    }
    const pwr::Tokenizer names(value, ",");
    for (const std::string& ip : names.get_all_tokens()) {
        m_optionList.push_back(pwr::getUpperCaseString(ip));
    }
}

// Hands the broadcast names to the Impl, which checks them, and turns a standard exception into
// the return value of warnException. The cast holds because makeImpl creates this Impl.
int LatencyLimit::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                       const std::string&, const pwr::OptionPairs& options,
                                       const pwr::SystemMetadata&) {
    try {
        auto& impl = static_cast<Impl&>(ensureImpl());
        if (impl.ipList().empty()) {
            impl.ipList() = m_optionList;
        }
        m_optionList.clear();  // the next run takes an option of its own
        return impl.initializeCollection(metadata, options);
    } catch (const std::exception& error) {
        return warnException("initializeCollection", error.what());
    }
}

LatencyLimit::Impl::~Impl() {
    delete m_container;
    delete m_limitingElement;
}

// Takes the set-up values that the control word needs. A key containing "CTL-DEV" gives the code
// of the IP named in its last part, so a last part of SPA with value 3 sets the code of SPA to 3.
// Of the "LAT-LIM-CTL" keys, one that contains IP1 and ends in STARTING-BIT gives the bit position
// of slot 1, and one that ends in ADDRESS gives the register's offset. Other keys are passed over.
void LatencyLimit::Impl::applyInitKey(const std::string& key, const std::string& value) {
    const std::string last = lastPart(key);
    if (pwr::StringOps::contains(key, "CTL-DEV")) {
        m_ipCodes[last] = pwr::stringToNumber<uint32_t>(value);
    } else if (pwr::StringOps::contains(key, "LAT-LIM-CTL")) {
        if (last == "STARTING-BIT") {
            for (uint32_t slot = 0; slot < kSlots; ++slot) {
                if (pwr::StringOps::contains(key, ("IP" + std::to_string(slot)).c_str())) {
                    m_slotBits[slot] = pwr::stringToNumber<uint32_t>(value);
                }
            }
        } else if (last == "ADDRESS") {
            m_controlAddress = pwr::stringToNumber<uint32_t>(value);
        }
    }
}

// Brings the IP list to its final form before anything is written. The option's names are refused
// when there are too many, when one has no code or when one is given twice; the defaults are not
// checked here. Free slots are then filled from the defaults in their order: SPC alone becomes
// SPC, SPA, SPB.
int LatencyLimit::Impl::validateIpList() {
    if (m_ipList.empty()) {
        m_ipList = LatencyLimit::s_defaultIpList;
        return 0;
    }
    if (m_ipList.size() > kSlots) {
        PW_ERROR("ERROR: Too many IP values specified for --option lat-limit-ip. Only 3 values allowed.\n");
        return 1;
    }
    for (const std::string& ip : m_ipList) {
        if (m_ipCodes.count(ip) == 0) {
            PW_ERROR("ERROR: Unknown IP value (%s) specified for --option lat-limit-ip.\n", ip.c_str());
            return 1;
        }
        if (std::count(m_ipList.begin(), m_ipList.end(), ip) > 1) {
            PW_ERROR("ERROR: Duplicate IP value (%s) specified for --option lat-limit-ip.\n", ip.c_str());
            return 1;
        }
    }
    for (const std::string& ip : LatencyLimit::s_defaultIpList) {
        // The size is tested on each pass because the list grows inside the loop; a default the
        // user already named is not added twice.
        if (m_ipList.size() < kSlots && std::find(m_ipList.begin(), m_ipList.end(), ip) == m_ipList.end()) {
            m_ipList.push_back(ip);
        }
    }
    return 0;
}

// Combines the slots into one word. Example: code 0x03 in a slot that starts at bit 8 gives 0x63
// << 8 = 0x6300. A name without a code leaves the bits of its slot at 0, and `% 32` keeps the
// shift within the word, where it is defined.
uint32_t LatencyLimit::Impl::controlValue() {
    uint32_t value = 0;
    for (uint32_t slot = 0; slot < kSlots && slot < m_ipList.size(); ++slot) {
        const auto code = m_ipCodes.find(m_ipList[slot]);
        if (code != m_ipCodes.end()) {
            value |= (code->second | 0x60u) << (m_slotBits[slot] % 32);
        }
    }
    return value;
}

// The register is not read first: the four bytes are replaced as a whole, and bits that no slot
// sets are written as 0. A failed write makes initializeCollection fail.
int LatencyLimit::Impl::writeLatencyLimitControl() {
    const uint32_t value = controlValue();
    MMIOOperation operation(m_controlAddress);
    operation.setSize(4);
    operation.set("VALUE", value);
    // Written once for the run, never put back: the register keeps the IPs of the last run.
    if (pwr::Operation::dispatchWrite(&operation, "ANY") != 0) {
        PW_WARNING("WARNING: MMIO write value failed for offset = %llu and writeval = %llu\n",
                   static_cast<unsigned long long>(m_controlAddress), static_cast<unsigned long long>(value));
        return 1;
    }
    return 0;
}

// All keys are applied before the list is checked, because the check needs every code and the
// write needs the starting bits and the address, in whatever order the options come. No metadata
// is added until the write has succeeded.
int LatencyLimit::Impl::initializeCollection(std::vector<pwr::Metadata*>& metadata,
                                             const pwr::OptionPairs& options) {
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << key << " => " << value << std::endl;
        applyInitKey(key, value);
    }
    if (validateIpList() != 0 || writeLatencyLimitControl() != 0) {
        return 1;
    }
    // The options are passed on unchanged; this is how processMetadata later gets the scale and
    // the mask. The vector receives raw pointers, so the records are no longer owned here.
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << key << " => " << value << std::endl;
        auto record = std::make_unique<pwr::MetricMetadata>(pluginSid(), 0);
        record->addValue(key, value);
        metadata.push_back(record.release());
    }
    // Records the final list, defaults included, so that post-processing names each counter after
    // the IP its slot was set to. The first name goes out under the key ENTITY-LIST_0.
    for (std::size_t slot = 0; slot < m_ipList.size(); ++slot) {
        auto record = std::make_unique<pwr::MetricMetadata>(pluginSid(), -1);
        record->addValue("ENTITY-LIST_" + std::to_string(slot), m_ipList[slot]);
        metadata.push_back(record.release());
    }
    return 0;
}

// Keeps the scale, the mask and the IP names. A scale or mask that cannot be read is skipped and
// the other entries are still taken. Message descriptions are only logged: process relies on the
// fixed order of the slots and not on the operation names.
int LatencyLimit::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata&>(*metadata).getValues()) {
            const bool number =
                pwr::StringOps::contains(key, "CALC-SCALE") || pwr::StringOps::contains(key, "CALC-MASK");
            if (number && !pwr::readStoredConstant(key, value, storedValueFault())) {
                continue;
            }
            if (pwr::StringOps::contains(key, "CALC-SCALE")) {
                m_scale = pwr::stringToNumber<float>(value);
                PW_INFO("INFO: CALC-SCALE = %g)\n", static_cast<double>(m_scale));
            } else if (pwr::StringOps::contains(key, "CALC-MASK")) {
                m_counterMask = pwr::stringToNumber<uint64_t>(value);
                PW_INFO("INFO: CALC-MASK = %u)\n", static_cast<unsigned>(m_counterMask & 0xFFFFFFFFu));
            } else if (pwr::StringOps::contains(key, "ENTITY-LIST")) {
                const std::size_t underscore = key.find('_');
                if (underscore != std::string::npos) {
                    // The slot is the number after the first "_", so ENTITY-LIST_2 names slot 2.
                    const int slot = pwr::stringToNumber<int>(key.substr(underscore + 1));
                    m_entityNames[slot] = value;
                    PW_DEBUG("DEBUG: ipName = %s\n", m_entityNames[slot].c_str());
                }
            }
        }
    } else if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        unsigned i = 0;
        for (const pwr::OperationMetadata* operation :
             static_cast<const pwr::MsgMetadata&>(*metadata).getMetaValues()) {
            const pwr::Tokenizer tokens(operation != nullptr ? operation->getName() : std::string(), "_");
            const std::string name = tokens.get_all_tokens().size() >= 2 ? tokens.get_all_tokens()[1] : "";
            PW_INFO("INFO: Counter ( %u = %s)\n", i, name.c_str());
            ++i;
        }
    }
    return 0;
}

int LatencyLimit::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (m_container != nullptr) {
        return 0;
    }
    // MHz times 1000 is ticks per millisecond: a 24 MHz clock gives 24000.
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    m_container = new pwr::Metric("PCH IP Latency Limit", pwr::Metric::SampledResidency, "LAT-LIMIT",
                                  pwr::getUpperCaseString(kLatencyLimitFeature), system, pwr::Quantity::time());
    // process uses a position in m_entities as the counter's slot, so the names have to come out
    // in slot order.
    for (const auto& [slot, name] : m_entityNames) {
        m_entities.push_back(
            pwr::EntityHandle::create(pwr::Description(name, ""), pwr::EntityHandle::getSystemHandle()));
    }
    m_container->setEntityGroupInfo(pwr::FieldDescription("IP", ""));
    // Without an IP name there is nothing to record samples under.
    if (m_entities.empty()) {
        return 0;
    }
    m_limitingElement = new pwr::DataElement(
        m_entities.front(), pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Limiting LTR", "")));
    return 0;
}

// Stores one value for one IP. A single element serves all slots, so the entity has to be set
// before each value. The two texts are format strings with different arguments: the first takes
// the TSC alone, the second the container's name and then the TSC.
int LatencyLimit::Impl::record(pwr::DataElement& element, std::size_t slot, uint64_t value, uint64_t t,
                               uint64_t duration, const char* valueWarning, const char* dataWarning) {
    element.setEntity(m_entities[slot]);
    if (element.setValue(value) != 0) {
        PW_WARNING(valueWarning, static_cast<unsigned long long>(t));
        return 1;
    }
    if (m_container->setData(t, element, duration) != 0) {
        PW_WARNING(dataWarning, m_container->getName().c_str(), static_cast<unsigned long long>(t));
        return 1;
    }
    return 0;
}

// The first sample only fills m_previous; from the second on, each usable one gives every named
// slot its increase since the sample before. A payload with more counters than slots is accepted
// and the excess ignored.
int LatencyLimit::Impl::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    if (message->metric_id != 0) {
        PW_WARNING("WARNING: Expected metric ID of %d, got %d!\n", 0, static_cast<int>(message->metric_id));
        return 1;
    }
    const uint64_t t = message->tsc;
    // The samples taken while the machine slept are passed over; the first after it is taken as
    // any other (the container takes the one whose interval holds the sleep as a new baseline).
    const uint8_t reason = pendingReset().take(t);
    const bool usable = reason == 0 || reason > 2;
    const std::size_t n = message->payload != nullptr ? message->payload_len / sizeof(uint32_t) : 0;
    if (n < kSlots) {
        PW_WARNING("WARNING: latency limit sample at TSC %llu holds %zu counters, %zu expected; ignored\n",
                   static_cast<unsigned long long>(t), n, kSlots);
        return 1;
    }
    if (m_limitingElement == nullptr) {
        return 0;  // no IP to record under
    }
    uint32_t current[kSlots];
    std::memcpy(current, message->payload, sizeof current);
    if (!m_previous.empty() && usable) {
        // Measured from the last usable sample, not from the last one received. With usable
        // samples at 1000 and 9000 and one passed over at 5000, the duration is 8000, while the
        // counters are compared with those read at 5000.
        const uint64_t duration = t - m_previousTsc;
        for (std::size_t i = 0; i < kSlots && i < m_entities.size(); ++i) {
            if (recordSlot(i, current[i], t, duration) != 0) {
                return 1;
            }
        }
        // The container measures an interval from its previous data only once it holds
        // some: until then each sample hands its own duration.
        m_firstDelta = false;
    }
    // Runs for samples that are passed over too, and for the first one, so a counter that never
    // gave a reading is still reported, once per slot.
    for (std::size_t i = 0; i < kSlots && i < m_entities.size(); ++i) {
        if (pwr::readsAllOnes(current[i]) && !m_unread.said(i)) {
            m_unread.say(i, [&] { return "latency limit counter of " + m_entities[i]->getName(); });
        }
    }
    // Kept even when a counter reads all ones: recordSlot recognises from this stored value that
    // the reading before was missing.
    m_previous.assign(current, current + kSlots);
    if (usable) {
        m_previousTsc = t;
    }
    return 0;
}

// A counter that reads all ones was not read: the IP's time up to this sample is not measured,
// and its next reading is only the new baseline. Before the IP's first residency there is
// nothing to leave out: that residency then gives its interval.
int LatencyLimit::Impl::recordSlot(std::size_t slot, uint32_t current, uint64_t t, uint64_t duration) {
    // `delivered` says that the container already holds data of this IP; from then on gaps are
    // told to the container. Until then a gap only sets `resumes`, which makes the IP's first
    // residency bring its own duration.
    SlotState& state = m_slotStates[slot];
    const bool unreadNow = pwr::readsAllOnes(current);
    // Narrowed to 32 bits so that all ones is judged at the same width as the current reading.
    const bool unreadBefore = pwr::readsAllOnes(static_cast<uint32_t>(m_previous[slot]));
    if (unreadNow || (unreadBefore && !state.delivered)) {
        if (unreadNow && state.delivered) {
            m_container->setNotMeasured(t, m_entities[slot]);
        } else {
            state.resumes = true;
        }
        return 0;
    }
    const pwr::CounterWidth width(pwr::CounterWidth::widthOfMask(m_counterMask), static_cast<double>(m_scale));
    // Has to come before the difference is taken: there a smaller reading counts as a wrap, and a
    // reset would turn into a large residency that the clamp cuts to the full interval.
    if (!unreadBefore && width.stepsBackReset(current, m_previous[slot], duration)) {
        // Stepped back further than it can count in the interval: the counter was reset (a
        // residency that outgrows its interval is clamped below). The IP's interval is not
        // measured, and this reading is its new baseline.
        m_resets.sayReset(
            slot, [&] { return "latency limit counter of " + m_entities[slot]->getName(); }, m_previous[slot],
            current, duration, m_ticksPerMs);
        if (state.delivered) {
            m_limitingElement->setEntity(m_entities[slot]);
            m_container->setBaseline(t, *m_limitingElement);
        } else {
            state.resumes = true;
        }
        return 0;
    }
    uint64_t r = 0;
    if (!unreadBefore) {
        const uint64_t cur = current;
        const uint64_t prev = m_previous[slot];
        // A smaller reading means the counter wrapped once at its mask. Example with mask
        // 0xFFFFFFFF: from 0xFFFFFFF0 to 0x10 is 16 + 15 + 1 = 32 counts. The sum is done in 64
        // bits, so it does not overflow for a 32-bit mask.
        const uint64_t delta = cur >= prev ? cur - prev : cur + m_counterMask - prev + 1;
        r = pwr::scaledTicksSingle(delta, m_scale);
        // An IP cannot limit for longer than the interval lasted: 1050 ticks in an interval of
        // 1000 are recorded as 1000, with a warning.
        if (r > duration) {
            PW_WARNING(
                "WARNING: Residency of latency limit = %llu TSC ticks, but actual sample duration = "
                "%llu TSC ticks.\n",
                static_cast<unsigned long long>(r), static_cast<unsigned long long>(duration));
            r = duration;
        }
    }
    // After a counter not read this sample is only the new baseline: the container takes it as
    // such, whatever it holds.
    const uint64_t given = !unreadBefore && (m_firstDelta || state.resumes) ? duration : 0;
    // For an IP's first residency, samples at 1000 and 3000 hand over a duration of 2000; later
    // ones hand over 0 and the container measures from the data it holds.
    if (record(*m_limitingElement, slot, r, t, given,
               "WARNING: Residency metric plugin couldn't set value for data element at TSC %llu!\n",
               "WARNING: Residency metric plugin couldn't set data for %s at TSC %llu!\n") != 0) {
        return 1;
    }
    // Reached only when the container took the value, so a failed record leaves the slot's state
    // as it was.
    state.delivered = true;
    state.resumes = false;
    return 0;
}

// Does nothing without a container, as when initReports never ran. A container that received no
// samples, for instance because no IP was named, is not an error.
int LatencyLimit::Impl::finalizeReports() {
    if (m_container != nullptr && m_container->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: Latency Limit metric plugin could not finalize the Container\n");
        return 1;
    }
    return 0;
}
