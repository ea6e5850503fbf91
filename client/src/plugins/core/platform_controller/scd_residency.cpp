/*
 * Collects two hardware samples around a run and turns the second into D0i0 and D0i3 residencies
 * for each device present. At set-up the configuration is resolved against the SCU version into
 * addresses and counts, which become a BEGIN message, an END message and one metadata record. In
 * post-processing that record must arrive before initReports, which builds the metric and its
 * elements from it; process then takes the first sample as time origin and splits the time up to
 * the next one. The plug-in's slots forward to one Impl, which holds all state between these calls
 * and is replaced at every new run.
 */
#include "plugins/core/platform_controller/scd_residency.h"

#include <cstring>
#include <iterator>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/instance_check.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

// Shared by the capability and both input messages, so what is collected carries the same metric
// id as the capability that asked for it.
constexpr uint8_t kMetricId = 1;


std::vector<std::string> tokens(const std::string& text, const char* delimiters) {
    return pwr::Tokenizer(text, delimiters).get_all_tokens();
}

// An IPC command of the word: bits 0-7 the command, bits 12-15 the sub-command.
IPCOperation* commandOperation(uint64_t address, uint32_t word, int size) {
    // Example: the word 0x2045 gives command 0x45 and sub-command 2; bits 8-11 and those from 16
    // up are dropped. The operation is allocated here and the caller must see to its ownership:
    // createMessages adds it to a message or holds it in a unique_ptr.
    auto* operation = new IPCOperation();
    operation->setAddress(address);
    operation->setCommand(static_cast<uint16_t>(word & 0xFF));
    operation->setSubCommand(static_cast<uint16_t>((word >> 12) & 0xF));
    operation->setSize(size);
    return operation;
}

// "LSS-" and the device number, padded to the digits of the device count.
std::string deviceName(uint32_t device, uint32_t deviceCount) {
    // The width follows the device count, not the device, so the names of one platform have equal
    // length and sort by number: with 40 devices, device 7 becomes "LSS-07"; with 8 devices it is
    // "LSS-7".
    const int width = deviceCount < 10 ? 1 : deviceCount < 100 ? 2 : 3;
    std::string number = std::to_string(device);
    if (static_cast<int>(number.size()) < width) {
        number.insert(0, static_cast<std::size_t>(width) - number.size(), '0');
    }
    return "LSS-" + number;
}

// The index counts 32-bit counters, not bytes: index 122 starts at byte 488. Copying with memcpy
// needs no alignment of the payload. There is no bounds check here, so process compares the
// payload length with the full dump size before its first call.
uint32_t readCounter(const pv_driver_msg& message, std::size_t index) {
    uint32_t value = 0;
    std::memcpy(&value, message.payload + index * 4, sizeof(value));
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The plug-in's slots

SCDResidency::SCDResidency() : MetricPlugin("c8a9ac70-152e-11e5-b939-0800200c9a66"), m_impl(std::make_unique<Impl>()) {
    auto* capability = new pwr::MetricPluginCapability("sc-dstate", "Measure South Complex D0ix State Residency",
                                                       "SC-DSTATE", kMetricId, "device");
    capability->addGroupName("sys");
    addCapability(capability);
}

SCDResidency::~SCDResidency() = default;

// A fresh Impl drops the addresses, device map, metric and time origin of the run before. If it
// were kept, initReports would find the old metric and build nothing, and process would measure
// from the old run's timestamp.
void SCDResidency::beginRun_i(pwr::RunPhase) {
    m_impl = std::make_unique<Impl>();
}

// Like the other slots that forward to the Impl, this one returns 1 when there is none, the same
// value the Impl's own methods use for failure.
int SCDResidency::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    return instanceOrWarn(m_impl.get(), "SCDResidency::initReports") ? m_impl->initReports(system) : 1;
}

int SCDResidency::finalizeReports() {
    return instanceOrWarn(m_impl.get(), "SCDResidency::finalizeReports") ? m_impl->finalizeReports() : 1;
}

int SCDResidency::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    return instanceOrWarn(m_impl.get(), "SCDResidency::process") ? m_impl->process(message) : 1;
}

int SCDResidency::processMetadata(const pwr::Metadata* metadata) {
    return instanceOrWarn(m_impl.get(), "SCDResidency::processMetadata") ? m_impl->processMetadata(metadata) : 1;
}

int SCDResidency::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                       const std::string&, const pwr::OptionPairs& options,
                                       const pwr::SystemMetadata& system) {
    if (!instanceOrWarn(m_impl.get(), "SCDResidency::initializeCollection")) {
        return 1;
    }
    // Must come before the set-up: createMessages stamps this id on both input messages and on the
    // metadata record.
    m_impl->setPluginSid(getSID());
    return m_impl->initializeCollection(messages, metadata, options, system);
}

// ---------------------------------------------------------------------------------------
// Collection set-up

SCDResidency::Impl::Impl() = default;
SCDResidency::Impl::~Impl() = default;

// Reads a flat list "version,value,version,value", each version being "major-minor", into a map
// ordered by version. An odd number of items, a malformed version or a value that is not numeric
// ends the parse with false; pairs read before the bad one stay in the map, so callers must give
// up the set-up on false.
bool SCDResidency::Impl::parseVersionPairs(const std::string& text, VersionMap& out) {
    const std::vector<std::string> items = tokens(text, ",");
    if (items.size() % 2 != 0) {
        PW_WARNING(
            "WARNING: Invalid number of tokens %zu returned (MUST be even) -- cannot initialize an SC D-state "
            "collection!\n",
            items.size());
        return false;
    }
    for (std::size_t i = 0; i < items.size(); i += 2) {
        const std::string& version = items[i];
        const std::string& value = items[i + 1];
        const std::vector<std::string> parts = tokens(version, "-");
        if (parts.size() != 2 || !pwr::isNumber(parts[0]) || !pwr::isNumber(parts[1])) {
            PW_WARNING("WARNING: invalid SCU ver %s encoded in config file!\n", version.c_str());
            return false;
        }
        if (!pwr::isNumber(value)) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "expect numeric SCU address: " << value << " is NOT a number!"
                                              << std::endl;
            return false;
        }
        const uint32_t major = pwr::stringToNumber<uint32_t>(parts[0], true);
        const uint32_t minor = pwr::stringToNumber<uint32_t>(parts[1], true);
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "adding pair: " << version << " => " << value << std::endl;
        // The major number goes above the low eight bits so that the map's key order is version
        // order: major 2, minor 5 gives 0x205, which sorts after 0x1FF. With emplace, a version
        // listed twice keeps its first value.
        out.emplace(((major & 0xFF) << 8) | minor, pwr::stringToNumber<uint64_t>(value));
    }
    return true;
}

// Gives the value of the greatest key strictly below the version, or 0 if there is none, which
// callers read as "not found". With keys 0x100 and 0x200, version 0x201 takes the value of 0x200,
// version 0x200 that of 0x100, and version 0x100 gets 0. An empty map gives 0 too, since
// lower_bound then equals begin.
uint64_t SCDResidency::Impl::resolve(const VersionMap& map, uint32_t scuVersion) {
    const auto above = map.lower_bound(scuVersion);  // the first key not below the version
    return above == map.begin() ? 0 : std::prev(above)->second;
}

// Fills the members from the configuration's options. A key needs only to contain one of the names
// below, and the first branch that matches takes it; other keys are ignored. False means a
// malformed list or legacy map. A missing option is not noticed here: initializeCollection finds
// it by testing the values for zero.
bool SCDResidency::Impl::extractConfig(const pwr::OptionPairs& options) {
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "SC-dres got key = " << key << ", value = " << value << std::endl;
        if (pwr::StringOps::contains(key, "SCU-VER-ADDRESS")) {
            if (!parseVersionPairs(value, m_counterAddresses)) {
                return false;
            }
        } else if (pwr::StringOps::contains(key, "SCU-MAP-ADDRESS")) {
            if (!parseVersionPairs(value, m_mapAddresses)) {
                return false;
            }
        } else if (pwr::StringOps::contains(key, "SCU-MAP-LEGACY")) {
            const std::vector<std::string> halves = tokens(value, ",");
            if (halves.size() != 2 || !pwr::isNumber(halves[0]) || !pwr::isNumber(halves[1])) {
                PW_WARNING("WARNING: invalid SCU LEGACY map high,low values supplied: %s\n", value.c_str());
                return false;
            }
            // The first number is the high half: "1,2" gives 0x100000002. This map serves when no
            // map address fits the SCU version; otherwise createMessages overwrites it with the
            // one read from the hardware.
            m_deviceMap = (pwr::stringToNumber<uint64_t>(halves[0]) << 32) | pwr::stringToNumber<uint64_t>(halves[1]);
            PW_DEBUG("DEBUG: OK, legacy map = 0x%llx\n", static_cast<unsigned long long>(m_deviceMap));
        } else if (pwr::StringOps::contains(key, "SCU-DEV-COUNT")) {
            m_deviceCount = pwr::stringToNumber<uint32_t>(value);
            PW_DEBUG("DEBUG: OK, max possible dev count = %u\n", m_deviceCount);
        } else if (pwr::StringOps::contains(key, "SCU-D0IX-COUNT")) {
            if (!parseVersionPairs(value, m_d0ixCounts)) {
                return false;
            }
        } else if (pwr::StringOps::contains(key, "SCU-START-CMD")) {
            m_startCommand = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "SCU-STOP-CMD")) {
            m_stopCommand = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "SCU-DUMP-CMD")) {
            m_dumpCommand = pwr::stringToNumber<uint32_t>(value);
        }
    }
    return true;
}

// Works in a fixed order: parse the options, resolve the version-dependent values, check that they
// suffice, and only then create messages. Thus a configuration that fails these checks returns 1
// with both output lists untouched.
int SCDResidency::Impl::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                             std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& options,
                                             const pwr::SystemMetadata& system) {
    const uint32_t scu = system.scuVersion;
    bool found = extractConfig(options);
    if (found) {
        m_counterAddress = resolve(m_counterAddresses, scu);
        if (m_counterAddress == 0) {
            PW_WARNING("WARNING: couldn't retrieve a valid SC-Dstate address for SCU version 0x%x\n", scu);
            found = false;
        } else {
            PW_DEBUG("DEBUG: OK, got scuVerAddress 0x%lx for SCU ver 0x%x\n",
                     static_cast<unsigned long>(m_counterAddress), scu);
        }
    }
    if (found) {
        m_mapAddress = resolve(m_mapAddresses, scu);
        // Not fatal, unlike a missing counter address: the device map may have come from the
        // options instead. The check further down fails only if there is neither an address nor a
        // map.
        if (m_mapAddress == 0) {
            PW_DEBUG("DEBUG: DEBUG: couldn't retrieve a valid SC-Dstate MAP address for SCU version 0x%x, assuming "
                     "LEGACY!\n",
                     scu);
        } else {
            PW_DEBUG("DEBUG: OK, got scuMapAddress 0x%lx for SCU ver 0x%x\n", static_cast<unsigned long>(m_mapAddress),
                     scu);
        }
        // The D0ix count uses the same version lookup as the addresses, so it may differ between
        // SCU versions. It must not be 0: process takes the last block at count minus one.
        m_d0ixCount = static_cast<uint32_t>(resolve(m_d0ixCounts, scu));
        if (m_d0ixCount == 0) {
            PW_WARNING("WARNING: couldn't retrieve a valid D0iX count for SCU ver 0x%x\n", scu);
            found = false;
        } else {
            PW_DEBUG("DEBUG: OK, got D0iX count = %u for SCU ver 0x%x\n", m_d0ixCount, scu);
        }
    }
    if (!found) {
        PW_WARNING("WARNING: couldn't extract required values -- CANNOT initialize an SC D-state collection!\n");
        return 1;
    }
    PW_DEBUG("DEBUG: startCmd = %u, stopCmd = %u, dumpCmd = %u, scuVerAddress = %llu,             scuMapAddress = "
             "%llu, devMap = %llu\n",
             m_startCommand, m_stopCommand, m_dumpCommand, static_cast<unsigned long long>(m_counterAddress),
             static_cast<unsigned long long>(m_mapAddress), static_cast<unsigned long long>(m_deviceMap));
    if (m_deviceCount == 0 || m_d0ixCount == 0 || m_counterAddress == 0 || m_startCommand == 0 ||
        m_stopCommand == 0 || m_dumpCommand == 0) {
        PW_WARNING("WARNING: don't have enough information to collect sc-dstate on this platform!\n");
        return 1;
    }
    if (m_mapAddress == 0 && m_deviceMap == 0) {
        PW_WARNING("WARNING: require either a device map, or an address to retrieve device map for SC devices!\n");
        return 1;
    }
    // Has to precede createMessages, which narrows the dump size to int and asks the hardware for
    // that many bytes.
    if (!dumpFitsASample()) {
        return 1;
    }
    return createMessages(messages, metadata);
}

// Checks the size of one dump: blocks times devices times four bytes. With 40 devices a block
// takes 160 bytes, so 409 blocks (65,440 bytes) fit and 410 (65,600) do not. The product is formed
// in 64 bits; in 32 bits, 65,536 blocks of 65,536 devices would wrap to 0 and pass.
bool SCDResidency::Impl::dumpFitsASample() const {
    // A sample's payload holds at most 65,535 bytes.
    if (uint64_t{m_d0ixCount} * m_deviceCount * 4 <= 0xFFFF) {
        return true;
    }
    PW_WARNING("WARNING: an SC D-state dump of %u devices in %u D0ix blocks does not fit a sample!\n", m_deviceCount,
               m_d0ixCount);
    return false;
}

// Creates the START message for the beginning of the collection and the dump message for its end,
// settles the device map, and records what post-processing needs. The two messages give process
// its two samples, the origin and the dump.
int SCDResidency::Impl::createMessages(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata) {
    const int size = static_cast<int>(uint64_t{m_d0ixCount} * m_deviceCount * 4);
    auto* start = new pwr::InputMsg("SC-DSTATE-START", m_pluginSid, kMetricId, 0);
    start->addReadTrigger("BEGIN");
    // The stop command is added ahead of the start command; the other way round, stop would be the
    // last command in the BEGIN message.
    start->addOperation(commandOperation(m_counterAddress, m_stopCommand, size));
    start->addOperation(commandOperation(m_counterAddress, m_startCommand, size));
    PW_DEBUG("DEBUG: creating message of size %zu\n", start->getOperationCount());
    messages.push_back(start);
    auto* dump = new pwr::InputMsg("SC-DSTATE-STOP-POLL", m_pluginSid, kMetricId, 1);
    dump->addReadTrigger("END");
    dump->addOperation(commandOperation(m_counterAddress, m_dumpCommand, size));
    PW_DEBUG("DEBUG: creating message of size %zu\n", dump->getOperationCount());
    messages.push_back(dump);
    if (m_mapAddress != 0) {
        PW_DEBUG("DEBUG: Reading IPC for SCU LSS MAP!\n");
        // This operation belongs to no message: it is run at once, during set-up, and freed on
        // leaving the block. It asks for 8 bytes because the device map is a 64-bit value.
        std::unique_ptr<IPCOperation> map(commandOperation(m_mapAddress, m_stopCommand, 8));
        uint64_t value = 0;
        if (map->immediateRead(value) != 0) {
            PW_WARNING("WARNING: couldn't read device map for SC D-states!\n");
            PW_WARNING("WARNING: could initialize an SC D-state collection!\n");
            return 1;
        }
        m_deviceMap = value;
        PW_DEBUG("DEBUG: dev map = 0x%llx\n", static_cast<unsigned long long>(m_deviceMap));
    }
    // Also catches a read that succeeded but returned an empty map: with no device there would be
    // nothing to report.
    if (m_deviceMap == 0) {
        PW_WARNING("WARNING: couldn't retrieve a device map for SC D-states!\n");
        return 1;
    }
    // The keys must match those compared in processMetadata, which is how the counts and the map
    // reach post-processing. The numbers are written in decimal.
    auto* record = new pwr::MetricMetadata(m_pluginSid, -1);
    record->addValue("DEV-COUNT", std::to_string(m_deviceCount));
    record->addValue("DEV-MAP", std::to_string(m_deviceMap));
    record->addValue("D0IX-COUNT", std::to_string(m_d0ixCount));
    metadata.push_back(record);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Post-processing

int SCDResidency::Impl::processMetadata(const pwr::Metadata* metadata) {
    // A null record or one of another type is not an error: it is passed over with 0 and the
    // members stay as they are.
    if (metadata == nullptr || metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
        if (key == "DEV-COUNT") {
            m_deviceCount = pwr::stringToNumber<uint32_t>(value);
            PW_DEBUG("DEBUG: OK, retrieved max dev count = %u\n", m_deviceCount);
        } else if (key == "DEV-MAP") {
            m_deviceMap = pwr::stringToNumber<uint64_t>(value);
            PW_DEBUG("DEBUG: OK, retrieved dev map = 0x%llx\n", static_cast<unsigned long long>(m_deviceMap));
        } else if (key == "D0IX-COUNT") {
            m_d0ixCount = pwr::stringToNumber<uint32_t>(value);
            PW_DEBUG("DEBUG: OK, retreived d0ix count = %u\n", m_d0ixCount);
        } else {
            PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "unknown metadata key = " << key << ", value = " << value
                                                << " received in SC-DSTATE plugin!" << std::endl;
        }
    }
    if (m_deviceMap == 0 || m_deviceCount == 0 || m_d0ixCount == 0) {
        PW_WARNING("WARNING: couldn't retrieve required values for post-processing SC D-states! dev map = 0x%llx, dev "
                   "count = %u, d0ix count = %u\n",
                   static_cast<unsigned long long>(m_deviceMap), m_deviceCount, m_d0ixCount);
        return 1;
    }
    // The size is checked again because the counts now come from the record rather than from this
    // run's configuration.
    if (!dumpFitsASample()) {
        // A device count of 0 makes initReports build no metric, and without a metric process
        // returns at once, so the later calls do no harm after this failure.
        m_deviceCount = 0;  // nothing to report: no dump of this size can be read
        return 1;
    }
    // This count serves the debug output only; initReports asks isPresent again for each device.
    uint32_t present = 0;
    for (uint32_t device = 0; device < m_deviceCount; ++device) {
        if (isPresent(device)) {
            ++present;
            PW_DEBUG("DEBUG: LSS %u IS present on this platform!\n", device);
        } else {
            PW_DEBUG("DEBUG: LSS %u is NOT present on this platform!\n", device);
        }
    }
    PW_DEBUG("DEBUG: There are %u lss present out of a max of %u!\n", present, m_deviceCount);
    return 0;
}

// Builds the metric, an entity for each present device and two elements per entity. A second call
// finds the metric already there and returns 0 without building anything twice.
int SCDResidency::Impl::initReports(const pwr::SystemMetadata& system) {
    // Without a device map and counts (no usable metadata) there is nothing to report.
    if (m_scD0iXMetric != nullptr || m_deviceMap == 0 || m_deviceCount == 0 || m_d0ixCount == 0) {
        return 0;
    }
    const pwr::EntityHandle* southComplex =
        pwr::EntityHandle::create("South Complex", "", pwr::EntityHandle::getSystemHandle());
    m_scD0iXMetric = std::make_unique<pwr::Metric>("South Complex D0ix State ", pwr::Metric::SampledResidency,
                                                   "SC-DSTATE-RESIDENCY", "sc-dstate", system, pwr::Quantity::time());
    m_scD0iXMetric->setLegacyMetricType(7);
    // Indexed by device number, with null left for absent devices; process relies on these nulls
    // to skip them.
    m_entities.assign(m_deviceCount, nullptr);
    for (uint32_t device = 0; device < m_deviceCount; ++device) {
        if (isPresent(device)) {
            m_entities[device] = pwr::EntityHandle::create(deviceName(device, m_deviceCount), "", southComplex);
        }
    }
    m_descriptors = {pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("D0i0", "")),
                     pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("D0i3", ""))};
    // The order matters: D0i0 then D0i3 for each present device, in rising device number. The
    // elements are created in the same order, and process finds them by position. With devices 0
    // and 2 present, elements 0 and 1 belong to device 0, and 2 and 3 to device 2.
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    for (const pwr::EntityHandle* entity : m_entities) {
        if (entity != nullptr) {
            combinations.push_back({entity, m_descriptors[0]});
            combinations.push_back({entity, m_descriptors[1]});
        }
    }
    if (m_scD0iXMetric->setEntityDescriptorCombinations(combinations) != 0) {
        PW_WARNING("WARNING: Could not set the entity and descriptor combinations\n");
        return 1;
    }
    m_scD0iXMetric->setEntityGroupInfo(pwr::FieldDescription("Device", ""));
    m_scD0iXMetric->setDescriptorGroupInfo(pwr::FieldDescription("D0ix State", ""));
    for (const pwr::Metric::EntityDescCombo& combination : combinations) {
        m_elements.push_back(std::make_unique<pwr::DataElement>(combination.entity, combination.descriptor));
    }
    return 0;
}

// The first sample only sets the time origin. Each later one is a dump whose counters are used as
// proportions of the time since the sample before, not as times themselves. Without a metric,
// samples are ignored with 0.
int SCDResidency::Impl::process(const pv_driver_msg* message) {
    if (message == nullptr || m_scD0iXMetric == nullptr) {
        return 0;
    }
    // A timestamp of 0 means that no sample has been seen yet. The payload of this first sample is
    // not looked at, so it may be empty.
    if (m_previousTimestamp == 0) {
        m_previousTimestamp = message->tsc;  // the start: the origin of the residencies
        return 0;
    }
    // The dump holds D0ix count blocks of device count counters.
    const uint64_t needed = uint64_t{m_d0ixCount} * m_deviceCount * 4;
    // Returning here leaves the previous timestamp unchanged, so the next complete dump covers the
    // time of the rejected one as well.
    if (message->payload == nullptr || message->payload_len < needed) {
        PW_WARNING("WARNING: SC D-state dump of %u bytes at TSC %llu is shorter than the %llu expected\n",
                   static_cast<unsigned>(message->payload_len), static_cast<unsigned long long>(message->tsc),
                   static_cast<unsigned long long>(needed));
        return 1;
    }
    const uint64_t duration = message->tsc - m_previousTimestamp;
    PW_DEBUG("DEBUG: DEBUG: duration = %llu\n", static_cast<unsigned long long>(duration));
    // Index of the first counter of the last block. With 4 blocks of 40 devices it is 120, so the
    // third present device (k = 2) has its D0i0 counter at 2 and its D0i3 counter at 122. Blocks
    // in between are not read.
    const std::size_t lastBlock = std::size_t{m_d0ixCount - 1} * m_deviceCount;
    std::size_t k = 0;
    for (uint32_t device = 0; device < m_deviceCount; ++device) {
        if (m_entities[device] == nullptr) {
            // Leaves k alone: k counts present devices only, and it selects both the counter
            // within a block and the pair of elements, whereas the block length still spans the
            // full device count.
            continue;
        }
        const uint32_t d0i0 = readCounter(*message, k);
        const uint32_t d0i3 = readCounter(*message, lastBlock + k);
        // Added as doubles because the sum of two 32-bit counters can exceed 32 bits.
        const double total = static_cast<double>(d0i0) + static_cast<double>(d0i3);
        // Two zero counters tell nothing: both residencies are 0.
        const uint64_t d0i0Res = total > 0 ? static_cast<uint64_t>(d0i0 / total * static_cast<double>(duration)) : 0;
        const uint64_t d0i3Res = total > 0 ? static_cast<uint64_t>(d0i3 / total * static_cast<double>(duration)) : 0;
        PW_DEBUG("DEBUG: LSS-%zu: D0i0 = %u, D0i3 = %u, d0i0Res = %llu, d0i3Res = %llu\n", std::size_t{device}, d0i0,
                 d0i3, static_cast<unsigned long long>(d0i0Res), static_cast<unsigned long long>(d0i3Res));
        pwr::DataElement& d0i0Element = *m_elements[2 * k];
        pwr::DataElement& d0i3Element = *m_elements[2 * k + 1];
        d0i0Element.setValue(d0i0Res);
        d0i3Element.setValue(d0i3Res);
        // The first dump hands over its interval explicitly; later ones pass 0.
        const uint64_t fed = m_firstMessage ? duration : 0;
        if (m_scD0iXMetric->setData(message->tsc, d0i0Element, fed) != 0) {
            PW_WARNING(m_firstMessage ? "WARNING: Could not set data and duration for the first D0i0 message\n"
                                      : "WARNING: Could not set data for current D0i0 message\n");
            return 1;
        }
        if (m_scD0iXMetric->setData(message->tsc, d0i3Element, fed) != 0) {
            PW_WARNING(m_firstMessage ? "WARNING: Could not set data and duration for the first D0i3 message\n"
                                      : "WARNING: Could not set data for current D0i3 message\n");
            return 1;
        }
        ++k;
    }
    m_previousTimestamp = message->tsc;
    // Cleared only after the loop, so that every present device's two elements get the explicit
    // duration in the first dump. A failed setData returns earlier and leaves both this flag and
    // the previous timestamp as they were.
    m_firstMessage = false;
    return 0;
}

// Does nothing to a metric that was never built and still returns 0. No sample may be processed
// afterwards: the metric remains set while the elements that process indexes are gone.
int SCDResidency::Impl::finalizeReports() {
    if (m_scD0iXMetric != nullptr && m_scD0iXMetric->finalize() != 0) {
        PW_WARNING("WARNING: Could not finalize m_scD0iXMetric\n");
        return 1;
    }
    m_elements.clear();
    return 0;
}
