// The collection set-up of LPSSLTR: configuration values, the device check against the PCI
// device list, the base-address reads, the message of the feature and the metadata that
// post-processing reads back.
#include <cstdio>
#include <set>

#include "config/input_msg.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "hw_operations/register_operations.h"
#include "pci_devices/pci_device_list.h"
#include "plugins/platform/link/link_messages.h"
#include "plugins/platform/link/lpss_ltr_impl.h"
#include "runtime/base_address.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/tokenizer.h"
#include "runtime/unread_words.h"

namespace {

// Set-up parses the configuration and checks the devices while this is set.
bool g_setupPending = true;

const std::string kLtrFeature = "lpss-ltr";
constexpr const char* kRequestMarker = "MMIO-REQUEST";
constexpr const char* kNoDevicesText = "WARNING: No LPSS devices found on this system";


// The request name of a key: the text between "MMIO-REQUEST-" and "_VALUE" (or the key's
// end); empty when the key has no "MMIO-REQUEST-".
std::string requestName(const std::string& key) {
    // With the trailing dash in the marker, a key such as LPSS-LTR_MMIO-REQUEST-FOO_VALUE gives
    // FOO, while a key that ends at MMIO-REQUEST gives an empty name, which applyConfiguration
    // skips with a warning.
    const std::string marker = std::string(kRequestMarker) + "-";
    const std::size_t start = key.find(marker);
    if (start == std::string::npos) {
        return std::string();
    }
    const std::size_t from = start + marker.size();
    // The search starts behind the marker, so a "_VALUE" earlier in the key cannot cut the name
    // short.
    const std::size_t end = key.find("_VALUE", from);
    return key.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// bus:device:function of a configured device; false unless the value holds three numbers.
bool parseLocation(const std::string& value, LpssDeviceLocation& location) {
    const pwr::Tokenizer tokenizer(value, ":");
    const std::vector<std::string>& parts = tokenizer.get_all_tokens();
    // The numbers are gathered here first, so location stays untouched when a part fails to parse.
    // "0:21:3" gives bus 0, device 21, function 3; "0:21" is refused for its count of parts.
    uint16_t numbers[3] = {0, 0, 0};
    if (parts.size() != 3) {
        return false;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (!pwr::tryStringToNumber<uint16_t>(parts[i], numbers[i])) {
            return false;
        }
    }
    location = LpssDeviceLocation{numbers[0], numbers[1], numbers[2]};
    return true;
}

std::string locationText(const LpssDeviceLocation& location) {
    return formatBDF(location.bus, location.device, location.function);
}

}  // namespace

// The flag belongs to the process and not to an Impl, so beginRun_i can set it while no object
// exists.
void LPSSLTR::Impl::setSetupPending(bool pending) {
    g_setupPending = pending;
}

bool LPSSLTR::Impl::isSetupPending() {
    return g_setupPending;
}

// Sorts the options by substrings of their keys, the first match winning; a key that matches none
// is only logged. Requests and devices are appended in the order of the options, repeated ones
// included, so the caller empties both lists beforehand. Each accepted request also goes into the
// metadata record, with its value as configured.
void LPSSLTR::Impl::applyConfiguration(const pwr::OptionPairs& options, pwr::MetricMetadata& requests) {
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "INIT VALUE key: " << key << ", Value: " << value << std::endl;
        if (pwr::StringOps::contains(key, "LPSS-LTR_BASEADDR-OFFSET")) {
            m_baseAddressOffset = pwr::stringToNumber<uint32_t>(value);
            PW_INFO("INFO: Base address offset = 0x%x\n", m_baseAddressOffset);
        } else if (pwr::StringOps::contains(key, "LPSS-LTR_BASEADDR-MASK")) {
            m_baseAddressMask = pwr::stringToNumber<uint32_t>(value);
            PW_INFO("INFO: Base address mask = 0x%llx\n", static_cast<unsigned long long>(m_baseAddressMask));
        } else if (pwr::StringOps::contains(key, kRequestMarker)) {
            const std::string name = requestName(key);
            if (name.empty()) {
                PW_WARNING("WARNING: LPSS LTR request %s names no register (MMIO-REQUEST-<name>); skipped\n",
                           key.c_str());
                continue;
            }
            m_requests.push_back(LpssMmioRequest{name, static_cast<uint32_t>(pwr::extract_number_i(value))});
            requests.addValue(name, value);
        } else if (pwr::StringOps::contains(key, "LPSS-LTR_DEV")) {
            LpssDeviceLocation location;
            if (!parseLocation(value, location)) {
                PW_WARNING("WARNING: LPSS LTR device %s=%s is not bus:device:function; skipped\n", key.c_str(),
                           value.c_str());
                continue;
            }
            m_deviceLocations.push_back(location);
        }
    }
}

// Reduces m_deviceLocations to the configured devices that are on the PCI list and have a usable
// base address, and records their names and locations. Returns 1, with the set-up still pending,
// only when the PCI list cannot be enumerated; finding none of the devices still returns 0.
int LPSSLTR::Impl::checkDevices(std::vector<pwr::Metadata*>& metadata) {
    // A reference to the shared list: it is enumerated only while empty, and a later call uses
    // what is already there.
    std::deque<PCIDeviceNode>& devices = getPCIDeviceList();
    if (devices.empty() && enumeratePCIDevices(devices) != 0) {
        PW_WARNING("WARNING: Unable to enumerate PCIe devices\n");
        return 1;
    }
    auto* record = new pwr::MetricMetadata(m_pluginSid, 0);
    std::vector<LpssDeviceLocation> present;
    std::set<std::string> names;
    for (const LpssDeviceLocation& location : m_deviceLocations) {
        const PCIDeviceNode* node = nullptr;
        for (const PCIDeviceNode& candidate : devices) {
            if (candidate.busNumber == location.bus && candidate.deviceNumber == location.device &&
                candidate.functionNumber == location.function) {
                node = &candidate;
                break;
            }
        }
        // A configured device that this system does not have is dropped without a message, so one
        // configuration can name devices of several platforms.
        if (node == nullptr) {
            continue;
        }
        std::string name = node->deviceName.empty() ? node->getShortName() : node->deviceName;
        if (baseAddressUnread(location, name)) {
            continue;
        }
        // Devices are told apart by name afterwards: a repeated name carries its location.
        if (!names.insert(name).second) {
            // The first device of a name keeps it plain; the next one gets its location appended,
            // so the two do not share a key in the record.
            name += " (" + locationText(location) + ")";
            names.insert(name);
        }
        record->addValue(name, locationText(location));
        present.push_back(location);
    }
    m_deviceLocations = present;
    metadata.push_back(record);
    // Cleared even when no device is left, so later features of the same collection go straight to
    // the no-devices branch of initializeCollection and do not check again.
    setSetupPending(false);
    return 0;
}

// Reads the configured offset of the device's configuration space at once, during set-up. Callers
// take 0 as success and use value only then.
int LPSSLTR::Impl::readBaseAddress(const LpssDeviceLocation& location, uint32_t& value) const {
    PCIOperation read;
    read.setBus(location.bus);
    read.setDevice(location.device);
    read.setFunction(location.function);
    read.setOffset(static_cast<int>(m_baseAddressOffset));
    return read.immediateRead(value);
}

// True when the device has to be left out. checkDevices asks this before recording the device, so
// a bad base address costs one device and not the whole feature.
bool LPSSLTR::Impl::baseAddressUnread(const LpssDeviceLocation& location, const std::string& name) {
    uint32_t value = 0;
    // A base that cannot be read, reads all ones or locates nothing: the device is left out.
    const int read = readBaseAddress(location, value);
    if (read == 0 && pwr::baseLocates(value, m_baseAddressMask)) {
        return false;
    }
    // Packs the location into one number: 1:21:3 becomes 0x100150003. The parts were parsed as
    // 16-bit numbers, so they cannot overlap.
    const uint64_t key =
        (uint64_t{location.bus} << 32) | (uint64_t{location.device} << 16) | location.function;
    // Only the error line depends on the mark; the device is left out whether or not the line is
    // printed.
    if (m_unread.mark(key)) {
        char where[48];
        std::snprintf(where, sizeof where, "PCI %u:%u.%u offset 0x%x", static_cast<unsigned>(location.bus),
                      static_cast<unsigned>(location.device), static_cast<unsigned>(location.function),
                      m_baseAddressOffset);
        PW_ERROR("ERROR: %s\n", pwr::baseLocatesNothingLine(m_unread.feature(), "address register of " + name, where,
                                                            read == 0 && !pwr::readsAllOnes(value), value,
                                                            read == 0 || read == kImmediateNoReading,
                                                            "the device is left out")
                                    .c_str());
    }
    return true;
}

int LPSSLTR::Impl::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                        std::vector<pwr::Metadata*>& metadata, const std::string& featureName,
                                        const pwr::OptionPairs& options) {
    // The first feature set up in a collection parses the configuration and checks the devices;
    // the following ones reuse both lists. A failed attempt leaves the flag set, so the next
    // feature tries again, and the lists are cleared first to keep its entries from doubling.
    if (isSetupPending()) {
        m_requests.clear();
        m_deviceLocations.clear();
        m_unread.setFeature(featureName);
        auto* requests = new pwr::MetricMetadata(m_pluginSid, 1);
        applyConfiguration(options, *requests);
        metadata.push_back(requests);
        if (m_requests.empty()) {
            PW_WARNING("WARNING: WARNING : The PavritConfig.txt does not have any entries for configuring the lpss "
                       "ltr plugin metric.\n");
            return 1;
        }
        if (checkDevices(metadata) != 0) {
            return 1;
        }
    }
    if (m_deviceLocations.empty()) {
        // The warning goes to the debug log and the message queue once per object, though each
        // feature set up without devices comes through here and returns 1.
        if (g_pluginEnvironment != nullptr && !m_noDevicesSaid) {
            m_noDevicesSaid = true;
            if (pwr::Logger* logger = g_pluginEnvironment->getDebugLogger()) {
                logger->log(PW_LOG_LEVEL_WARNING, (std::string(kNoDevicesText) + "\n").c_str());
            }
            g_pluginEnvironment->queueMessage(kNoDevicesText);
        }
        return 1;
    }
    return buildMessage(messages, metadata, featureName);
}

// Builds the one message of a feature: a read of every requested register on every remaining
// device. The message is held by a unique_ptr until it is complete, so an early return frees it
// and messages gets no partial one.
int LPSSLTR::Impl::buildMessage(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                const std::string& featureName) {
    std::unique_ptr<pwr::InputMsg> message;
    if (featureName == kLtrFeature) {
        message = newLinkMessage("lpss-COUNTS", m_pluginSid, 1, kCountsMessage, false);
        // Only lpss-ltr adds this record; the connected-standby features send a message without
        // it. The ids 0, 1 and 2 tell this plug-in's records of devices, requests and enabled
        // report apart.
        auto* enabled = new pwr::MetricMetadata(m_pluginSid, 2);
        enabled->addValue("REPORT-ENABLED", "1");
        metadata.push_back(enabled);
    } else if (featureName == "connected-standby" || featureName == "enable-pvtrace") {
        message = newLinkMessage("lpss-CS-COUNTS", m_pluginSid, 1, kConnectedStandbyMessage, true);
    } else {
        PW_ERROR("ERROR: Unknown metric switch %s\n", featureName.c_str());
        return 1;
    }
    for (const LpssDeviceLocation& location : m_deviceLocations) {
        uint32_t value = 0;
        // The base address is read anew, since checkDevices keeps only the locations. A failure
        // here ends the whole feature, unlike in checkDevices, where it drops the single device.
        if (readBaseAddress(location, value) != 0) {
            PW_WARNING("WARNING: couldn't retrieve an MMIO base address from PCI B/D/F/O = %u.%u.%u.%u!\n",
                       location.bus, location.device, location.function, m_baseAddressOffset);
            return 1;
        }
        // A mask of 0 means the value is used as read. With a mask of 0xFFFFF000, a value of
        // 0xFE001004 gives the base 0xFE001000, and a request at offset 0x214 then reads address
        // 0xFE001214.
        const uint32_t base = m_baseAddressMask != 0 ? value & m_baseAddressMask : value;
        if (base == 0) {
            PW_WARNING("WARNING: LPSS Bar Address read is 0 \n");
            return 1;
        }
        PW_DEBUG("DEBUG: base addr after READ & MASK = 0x%llx\n", static_cast<unsigned long long>(base));
        // The reads are added device by device, and within a device in the order of m_requests:
        // two devices and three requests make six reads. The devices come in the order in which
        // checkDevices recorded them.
        for (const LpssMmioRequest& request : m_requests) {
            addMMIOReadOperation(*message, static_cast<uint32_t>(base + request.offset));
        }
    }
    messages.push_back(message.release());
    return 0;
}
