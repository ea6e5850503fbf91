/*
 * Works out the D0ix state of each north complex device from a bit field in the registers of a
 * sample and gives it to a metric. At collection the options are copied into a metadata record; in
 * post-processing that record supplies device names, counts and shifts, while the message record
 * supplies the position of each register in the payload. Both must be processed before the reports
 * are initialised, and samples arriving before a metric exists are ignored. What is learned is
 * kept in one run state, which is replaced when a run begins.
 */
#include "plugins/core/platform_controller/north_complex_dstate.h"

#include <cstdlib>
#include <cstring>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/sample_readings.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/unread_words.h"

namespace {

// Used for both the capability and the metadata record, so that the two carry the same id.
constexpr uint8_t kMetricId = 16;
constexpr const char* kDevName = "NC-DSTATE_DEVNAME";
constexpr const char* kPwrgtDevBit = "NC-DSTATE_PWRGT-DEVBIT";
constexpr const char* kNcpmsssDevBit = "NC-DSTATE_NCPMSSS-DEVBIT";

bool startsWith(const std::string& text, const char* start) {
    // Searching backwards from position 0 can match at the start alone, so the rest of the text is
    // not scanned.
    return text.rfind(start, 0) == 0;
}

// The index a key carries after its fixed part ("1" of NC-DSTATE_DEVNAME1_VALUE): the number
// up to the first character that does not belong to it (automatic base); 0 without one.
uint64_t keyIndex(const char* text) {
    return std::strtoull(text, nullptr, 0);
}

// A value as every configuration value is read (decimal, or hexadecimal after "0x"); the
// configuration's values were checked when the feature was configured. 0 without one.
uint64_t valueNumber(const std::string& text) {
    return pwr::stringToNumber<uint64_t>(text);
}

void warnInvalidSize(uint64_t value) {
    PW_WARNING("WARNING: north complex d-state plugin has invalid size %u retrieved from atoi!\n",
               static_cast<unsigned>(value));
}

// Bits needed for the states 0 .. count - 1, at least 1.
uint32_t widthOf(uint32_t count) {
    uint32_t width = 1;
    // For 4 states the width goes from 1 to 2 and stops, as 1 << 2 is not below 4; 5 states need 3
    // bits. Counts of 0 and 1 leave the minimum of 1.
    while (width < 32 && (uint64_t{1} << width) < count) {
        ++width;
    }
    return width;
}

}  // namespace

NorthComplexDstate::NorthComplexDstate() : MetricPlugin("152760f0-4d67-11e4-916c-0800200c9a69") {
    auto* capability =
        new pwr::MetricPluginCapability("nc-dstate", "Sample North Complex D-State", "NC-DSTATE", kMetricId, "device");
    // Each device's register is checked on its own: one that reads all ones leaves out that
    // device alone.
    setTakesUnreadWords();
    capability->addGroupName("sys");
    addCapability(capability);
}

NorthComplexDstate::~NorthComplexDstate() = default;

void NorthComplexDstate::beginRun_i(pwr::RunPhase) {
    // Replacing the whole state also rearms the steps that run once: taking the value width,
    // building the extra devices and making the metric.
    m_run = RunState();
}

int NorthComplexDstate::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                             const std::string&, const pwr::OptionPairs& options,
                                             const pwr::SystemMetadata&) {
    auto* record = new pwr::MetricMetadata(getSID(), kMetricId);
    // Options are copied as they are, without a check here; their numbers are interpreted by
    // applyKey when the record is read back.
    for (const auto& [key, value] : options) {
        record->addValue(key, value);
    }
    metadata.push_back(record);
    return 0;
}

// Stores one configuration value in the run state. A nonzero result means the number was out of
// range and makes the caller stop reading the record; a key that matches none of the names is
// ignored and gives 0.
int NorthComplexDstate::applyKey(const std::string& key, const std::string& value) {
    // Converted for each key, although device names use the text itself and not this number.
    const uint64_t number = valueNumber(value);
    if (key == "NC-DSTATE_MAXSS_VALUE") {
        // A refused count is not kept.
        if (number > kMaxCount) {
            warnInvalidSize(number);
            return 1;
        }
        m_run.deviceCount = static_cast<uint32_t>(number);
        PW_DEBUG("DEBUG: north_complex_device_count is %d\n", static_cast<int>(m_run.deviceCount));
    } else if (key == "NC-DSTATE_MAXD0ix_VALUE") {
        if (number > kMaxStates) {
            warnInvalidSize(number);
            return 1;
        }
        m_run.stateCount = static_cast<uint32_t>(number);
        // With a count of zero the width keeps its previous value. Process then refuses each
        // decoded state, since none can be below zero states.
        if (m_run.stateCount == 0) {
            PW_WARNING("WARNING: The North Complex Dstate count cannot be zero!\n");
        } else {
            m_run.stateWidth = widthOf(m_run.stateCount);
        }
        PW_DEBUG("DEBUG: north_complex_dstate_count is %d\n", static_cast<int>(m_run.stateCount));
    } else if (startsWith(key, kDevName)) {
        const uint64_t index = keyIndex(key.c_str() + std::strlen(kDevName));
        // The index is checked before it sizes the list, so an absurd number in a key cannot ask
        // for a huge allocation.
        if (index > kMaxCount) {
            warnInvalidSize(index);
            return 1;
        }
        m_run.deviceNames.resize(index + 1);
        m_run.deviceNames[index] = value;
        PW_DEBUG("DEBUG: north_complex_devname[%d] is %s\n", static_cast<int>(index), value.c_str());
    } else if (startsWith(key, kPwrgtDevBit) || startsWith(key, kNcpmsssDevBit)) {
        // Both spellings fill the same list. The one that matched decides how many characters to
        // skip before the index starts.
        const char* fixed = startsWith(key, kPwrgtDevBit) ? kPwrgtDevBit : kNcpmsssDevBit;
        const uint64_t index = keyIndex(key.c_str() + std::strlen(fixed));
        if (index > kMaxCount) {
            warnInvalidSize(index);
            return 1;
        }
        m_run.deviceBits.resize(index + 1, 0);
        // This is a field number and not a bit offset: registerOf multiplies it by the state
        // width.
        m_run.deviceBits[index] = static_cast<uint32_t>(number);
        PW_DEBUG("DEBUG: north_complex_devbit[%d] is %d\n", static_cast<int>(index), static_cast<int>(number));
    } else if (key == "NC-DSTATE_VEDSHIFT_VALUE") {
        // Unlike the device bits above, this shift and the three below are plain bit offsets, used
        // without multiplying by the state width.
        m_run.vedShift = static_cast<uint32_t>(number);
        PW_DEBUG("DEBUG: north_complex_ved_shift is %d\n", static_cast<int>(m_run.vedShift));
    } else if (key == "NC-DSTATE_ISPSHIFT_VALUE") {
        m_run.ispShift = static_cast<uint32_t>(number);
        PW_DEBUG("DEBUG: north_complex_isp_shift is %d\n", static_cast<int>(m_run.ispShift));
    } else if (key == "NC-DSTATE_DSPSHIFT_VALUE") {
        m_run.dspShift = static_cast<uint32_t>(number);
        PW_DEBUG("DEBUG: north_complex_dsp_shift is %d\n", static_cast<int>(m_run.dspShift));
    } else if (key == "NC-DSTATE_GUNSHIFT_VALUE") {
        m_run.gunShift = static_cast<uint32_t>(number);
        PW_DEBUG("DEBUG: north_complex_gun_shift is %d\n", static_cast<int>(m_run.gunShift));
    }
    return 0;
}

// Takes two kinds of record: the metric record with the configuration keys, and the message record
// with the layout of the payload. Null and other kinds give -1.
int NorthComplexDstate::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return -1;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
            // Values applied before a refused key stay in force, and the method still returns 0.
            if (applyKey(key, value) != 0) {
                break;  // the rest of the record is not read
            }
        }
        return 0;
    }
    if (metadata->getType() != pwr::Metadata::MSG_METADATA) {
        return -1;
    }
    // Pairs the start of an operation's name with the run state member that receives its position,
    // so a further register needs a row here and not another branch.
    static const std::pair<const char*, uint32_t RunState::*> kPositions[] = {
        {"NC-DSTATE_ISPSSPM0_CONFIGDB", &RunState::ispPosition},
        {"NC-DSTATE_PWRGT_CONFIGDB", &RunState::pwrgtPosition},
        {"NC-DSTATE_VEDSSPM0_CONFIGDB", &RunState::vedPosition},
        {"NC-DSTATE_DSPSSPM0_CONFIGDB", &RunState::dspPosition},
        {"NC-DSTATE_GUNITSSPM_CONFIGDB", &RunState::gunitPosition},
    };
    // Counts operations from 0 in message order, including those that match no row, because
    // valueAt uses the same number to find the value in the payload.
    uint32_t position = 0;
    for (const pwr::OperationMetadata* operation : static_cast<const pwr::MsgMetadata*>(metadata)->getMetaValues()) {
        for (const auto& [start, member] : kPositions) {
            if (startsWith(operation->getName(), start)) {
                m_run.*member = position;
                break;
            }
        }
        // The first nonzero size stands for the whole message; valueAt computes offsets as if the
        // values were equally wide.
        if (m_run.valueWidth == 0) {
            m_run.valueWidth = operation->getSize();
        }
        // Kept in step with the positions so that the message about an unread register can name
        // it.
        m_run.wordNames.push_back(pwr::SampleReadings::wordName(*operation));
        ++position;
    }
    PW_DEBUG("DEBUG: op size = %u\n", static_cast<unsigned>(m_run.valueWidth));
    return 0;
}

int NorthComplexDstate::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // A repeated call keeps the metric already made, together with the data it holds.
    if (m_run.metric != nullptr) {
        return 0;
    }
    // Only named devices are reported; a configuration without any makes no metric.
    std::vector<uint32_t> named;
    for (uint32_t device = 0; device < m_run.deviceCount; ++device) {
        // The name list can be shorter than the device count and can hold empty entries where an
        // index was not configured, so both are tested.
        if (device < m_run.deviceNames.size() && !m_run.deviceNames[device].empty()) {
            named.push_back(device);
        } else {
            PW_WARNING("WARNING: north complex d-state plugin: device %u has no name and is not reported\n", device);
        }
    }
    // Without a metric, process and finalizeReports have nothing to do and return early.
    if (named.empty()) {
        return 0;
    }
    const pwr::EntityHandle* northComplex =
        pwr::EntityHandle::create("North Complex", "", pwr::EntityHandle::getSystemHandle());
    m_run.metric = std::make_unique<pwr::Metric>("North Complex D0ix State", pwr::Metric::SampledValue,
                                                 "NC-D0IX-STATE", "nc-dstate", system, nullptr);
    m_run.metric->setLegacyMetricType(6);
    // Indexed by device number, not by order among the named ones. The null entries left for
    // unnamed devices are what process tests to pass over them.
    m_run.entities.assign(m_run.deviceCount, nullptr);
    for (uint32_t device : named) {
        m_run.entities[device] = pwr::EntityHandle::create(m_run.deviceNames[device], "", northComplex);
    }
    // One element serves all devices. The first named device merely gives it an entity to start
    // with; process sets the right one before each use.
    m_run.element = std::make_unique<pwr::DataElement>(m_run.entities[named.front()], nullptr);
    std::vector<const pwr::DataDescriptor*> states;
    for (uint32_t state = 0; state < m_run.stateCount; ++state) {
        const std::string name = "D0i" + std::to_string(state);
        // The key is the raw value of the bit field, so a decoded state of 2 finds D0i2 directly.
        m_run.stateDescriptors.emplace(static_cast<int>(state),
                                       pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, "")));
        states.push_back(m_run.stateDescriptors[static_cast<int>(state)]);
    }
    m_run.metric->setFiniteSetValues(states);
    return 0;
}

// Reads the value at a position of the payload, widened to 64 bits. On false the output is left
// untouched, so callers set it to zero first.
bool NorthComplexDstate::valueAt(const pv_driver_msg& message, uint32_t position, uint64_t& value) const {
    // A size other than 4, including one that was not given, is read as 8 bytes.
    const std::size_t width = m_run.valueWidth == 4 ? 4 : 8;
    // The end of the value must lie within the payload: position 2 with 4-byte values needs (2 +
    // 1) * 4 = 12 bytes. Widening the position before adding 1 keeps the sum from wrapping at 32
    // bits.
    if (message.payload == nullptr || (std::size_t{position} + 1) * width > message.payload_len) {
        return false;
    }
    if (width == 4) {
        uint32_t word = 0;
        // Copied byte by byte because the payload need not be aligned for a 32-bit read.
        std::memcpy(&word, message.payload + std::size_t{position} * 4, 4);
        value = word;
    } else {
        std::memcpy(&value, message.payload + std::size_t{position} * 8, 8);
    }
    return true;
}

// Finds the register position and bit shift of a device. Devices with a configured bit share the
// PWRGT register; the four numbers after them stand for VED, ISP, DSP and GUN, each with its own
// register. With 5 device bits, devices 0 to 4 are in PWRGT and 5 to 8 are those four, in that
// order. Higher numbers give false.
bool NorthComplexDstate::registerOf(uint32_t device, uint32_t& position, uint64_t& shift) {
    // Built at the first lookup, because the numbering starts at the size of the device bit list.
    // Metadata read after that no longer changes these entries.
    if (!m_run.extraDevicesBuilt) {
        const uint32_t k = static_cast<uint32_t>(m_run.deviceBits.size());
        m_run.extraDevices[k] = {m_run.vedPosition, m_run.vedShift};
        m_run.extraDevices[k + 1] = {m_run.ispPosition, m_run.ispShift};
        m_run.extraDevices[k + 2] = {m_run.dspPosition, m_run.dspShift};
        m_run.extraDevices[k + 3] = {m_run.gunitPosition, m_run.gunShift};
        m_run.extraDevicesBuilt = true;
    }
    if (device < m_run.deviceBits.size()) {
        position = m_run.pwrgtPosition;
        // With a state width of 2, a device bit of 3 gives a shift of 6. The product is formed in
        // 64 bits so that it cannot wrap.
        shift = uint64_t{m_run.stateWidth} * m_run.deviceBits[device];
        return true;
    }
    const auto extra = m_run.extraDevices.find(device);
    if (extra == m_run.extraDevices.end()) {
        return false;
    }
    position = extra->second.position;
    shift = extra->second.shift;
    return true;
}

// Extracts a device's state from the sample, or gives -1 when the device has no register or the
// payload is too short. For a width of 2 the mask is 3, so a value of 0xB4 shifted right by 4 is
// 0xB and yields state 3.
int NorthComplexDstate::inferDstate(uint32_t device, const pv_driver_msg& message) {
    const uint64_t mask = m_run.stateWidth >= 64 ? ~uint64_t{0} : (uint64_t{1} << m_run.stateWidth) - 1;
    uint32_t position = 0;
    uint64_t shift = 0;
    if (!registerOf(device, position, shift)) {
        PW_WARNING("WARNING: CANNOT infer nc-dstate for invalid dev %u!\n", device);
        return -1;
    }
    uint64_t value = 0;
    if (!valueAt(message, position, value)) {
        PW_WARNING("WARNING: nc-dstate sample of %u bytes holds no value %u for dev %u\n",
                   static_cast<unsigned>(message.payload_len), position, device);
        return -1;
    }
    // Shifting a 64-bit value by 64 or more is undefined in C++, so such a shift is answered with
    // 0 without being carried out.
    return shift >= 64 ? 0 : static_cast<int>((value >> shift) & mask);
}

int NorthComplexDstate::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    PW_DEBUG("DEBUG: north_complex_device_count is %d\n", static_cast<int>(m_run.deviceCount));
    if (message == nullptr) {
        PW_INFO("INFO: NORTH-COMPLEX-DSTATE: FINALIZE received!\n");
        return 0;
    }
    if (m_run.metric == nullptr) {
        return 0;
    }
    for (uint32_t device = 0; device < m_run.deviceCount; ++device) {
        // Tested first so that the five reads per device are spared when debug output is off.
        if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
            static const char* const kFormats[] = {"DEBUG: VEDSSPM0 is\t %llu\n", "DEBUG: PWRGT is\t %llu\n",
                                                   "DEBUG: ISPSSPM0 is\t %llu\n", "DEBUG: DSPSSPM0 is\t %llu\n",
                                                   "DEBUG: GUNITSSPM is\t %llu\n"};
            // Must stay in the order of the formats above, as one index picks both.
            const uint32_t positions[] = {m_run.vedPosition, m_run.pwrgtPosition, m_run.ispPosition,
                                          m_run.dspPosition, m_run.gunitPosition};
            for (std::size_t i = 0; i < 5; ++i) {
                // Starts at zero for each register, so one that lies beyond the payload is printed
                // as 0.
                uint64_t value = 0;
                valueAt(*message, positions[i], value);
                pwr::logFormatted(PW_LOG_LEVEL_DEBUG, kFormats[i], static_cast<unsigned long long>(value));
            }
        }
        // A device whose register reads all ones for its width was not read: its time up to
        // this sample is not measured (said once per register).
        uint32_t position = 0;
        uint64_t shift = 0;
        uint64_t word = 0;
        // A device without a register or without a value in the payload does not enter this
        // branch; it goes on to inferDstate, which warns about it. The 4-byte case is compared as
        // 32 bits because valueAt widened it: 0xFFFFFFFF is not all ones in 64 bits.
        if (m_run.entities[device] != nullptr && registerOf(device, position, shift) &&
            valueAt(*message, position, word) &&
            (m_run.valueWidth == 4 ? pwr::readsAllOnes(static_cast<uint32_t>(word)) : pwr::readsAllOnes(word))) {
            // Keyed by register position, so devices that share the PWRGT register share one
            // message.
            m_run.unread.say(position, [&] {
                return position < m_run.wordNames.size() ? m_run.wordNames[position] : "register of " + m_run.deviceNames[device];
            });
            // The state is read whole in each sample: only this sample's interval is not measured.
            m_run.element->setEntity(m_run.entities[device]);
            m_run.metric->setBaseline(message->tsc, *m_run.element);
            continue;
        }
        const int state = inferDstate(device, *message);
        // The range is checked before the descriptor lookup below, where an unknown state would
        // insert a null pointer into the map and then dereference it. Returning here ends the
        // sample: devices handled earlier in the loop keep their data, later ones get none.
        if (state < 0 || static_cast<uint32_t>(state) >= m_run.stateCount) {
            PW_WARNING("WARNING: Invalid dstate id %d for device %d\n", state, static_cast<int>(device));
            return -1;
        }
        if (m_run.entities[device] == nullptr) {
            continue;  // an unnamed device is not reported
        }
        // The shared element still holds the previous device's entity and state, so both are
        // replaced before the metric takes it.
        m_run.element->setEntity(m_run.entities[device]);
        m_run.element->setValue(*m_run.stateDescriptors[state]);
        m_run.metric->setData(message->tsc, *m_run.element, 0);
    }
    return 0;
}

int NorthComplexDstate::finalizeReports() {
    // Null when no device had a name. The metric itself stays in the run state until the next run
    // begins.
    if (m_run.metric != nullptr) {
        m_run.metric->finalize();
    }
    return 0;
}
