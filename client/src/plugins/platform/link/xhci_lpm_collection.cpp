// The collection set-up of XHCILPM: the configuration strings, the USB enumeration once per
// collection, the port register reads of each feature, and the metadata that
// post-processing reads back.
#include <memory>
#include <sstream>

#include "config/input_msg.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "plugins/platform/link/link_messages.h"
#include "plugins/platform/link/usb_enumeration.h"
#include "plugins/platform/link/user_notice.h"
#include "plugins/platform/link/xhci_lpm.h"
#include "runtime/base_address.h"
#include "runtime/logging.h"
#include "runtime/unread_words.h"

namespace {

constexpr const char* kXhciLpmCollectionFeature = "xhci-lpm";

bool isOptionFeature(const std::string& featureName) {
    return featureName == "connected-standby" || featureName == "enable-pvtrace";
}

// One configuration dword of the function; false when the read failed.
bool readConfigDword(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t& value) {
    PCIOperation read;
    read.setBus(static_cast<int>(bus));
    read.setDevice(static_cast<int>(device));
    read.setFunction(static_cast<int>(function));
    read.setOffset(static_cast<int>(offset));
    return read.immediateRead(value) == 0;
}

// The controller's 64-bit register base from BAR0 and BAR1; false when either read failed or
// read all ones (not read), or the base is 0 (the controller has no register space to read).
bool readRegisterBase(const XhciDeviceInfo& record, uint64_t& base) {
    uint32_t low = 0;
    uint32_t high = 0;
    if (!readConfigDword(record.m_bus, record.m_device, record.m_function, 0x10, low) ||
        !readConfigDword(record.m_bus, record.m_device, record.m_function, 0x14, high) ||
        pwr::readsAllOnes(high) || !pwr::baseLocates((uint64_t{high} << 32) | low, kXhciBaseMask)) {
        return false;
    }
    // The high half is widened to 64 bits before the shift, as shifting a 32-bit value by 32 is
    // undefined. With low 0xA0000004 and high 0x60 the word is 0x60A0000004 before the mask is
    // applied.
    base = ((uint64_t{high} << 32) | low) & kXhciBaseMask;
    return true;
}

}  // namespace

// Called with one feature at a time: the first whose set-up succeeds does it for the others too,
// and each then gets a message of its own built from the shared device list.
int XHCILPM::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                  const std::string& featureName, const pwr::OptionPairs& options,
                                  const pwr::SystemMetadata& system) {
    if (system.vtioEnabled != 0) {
        PW_ERROR("ERROR: This feature should have been rejected by registration for VTIODisablePluginRequirement\n");
        return 1;
    }
    int result = 0;
    if (xhciSetupPending) {
        result = setUpDevices(metadata, options, featureName);
    }
    if (result == 0) {
        result = buildMessage(messages, metadata, featureName);
    }
    // An option feature gives 2 even when result is 1, so for it a failed set-up shows only in
    // that no message was added.
    return isOptionFeature(featureName) ? 2 : result;
}

int XHCILPM::setUpDevices(std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& options,
                          const std::string& featureName) {
    // Shares metric ID 1 with the device list, so readDeviceListRecord reads both. That method
    // clears the device list on entry, so this record has to come first: read after the list, it
    // would wipe the devices.
    auto* strings = new pwr::MetricMetadata(getSID(), 1);
    for (const auto& [key, value] : options) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kXhciLpmCollectionFeature, "INFO: Key = %s, Val = %s\n", key.c_str(), value.c_str());
        // readDeviceListRecord stops at a key it does not know, so unrelated options are kept out
        // here.
        if (isConfigurationKey(key)) {
            strings->addValue(key, value);
        }
    }
    metadata.push_back(strings);

    // A set-up that failed at the device checks leaves its records: discovery starts afresh.
    devList().clear();
    LinkStateCommon common;
    common.m_LinkFeature = featureName;
    // A failure here only warns; whether set-up goes on depends on what devList() holds
    // afterwards.
    if (common.enumerateHostControllers() != 0) {
        PW_WARNING("WARNING: Failed to enumerate host controllers.\n");
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmCollectionFeature, "WARNING: %s: Failed to enumerate host controllers.\n", kXhciLpmCollectionFeature);
    }
    const std::vector<XhciDeviceInfo>& devices = devList();
    // Connected standby only looks at the devices there are: none changes nothing for it. A
    // controller word that read all ones has said already why the devices are missing.
    if (devices.empty()) {
        if (!isOptionFeature(featureName) && LinkStateCommon::hostControllerWordsUnread() == 0) {
            m_Notices.give("WARNING: No xhci devices found on this system.");
        }
        return 1;
    }
    bool anyPort = false;
    for (const XhciDeviceInfo& record : devices) {
        anyPort = anyPort || record.m_isXHCIController == 0;
    }
    if (!anyPort) {
        if (!isOptionFeature(featureName)) {
            m_Notices.give("WARNING: No xhci devices found. Only XHCI controller present on this system");
        }
        return 1;
    }

    // Two words for each hub or device, the same test and count as in buildMessage. With one
    // controller and three devices it is 6, and process refuses a sample whose payload does not
    // give 6 words.
    totalReads = 0;
    auto* list = new pwr::MetricMetadata(getSID(), 1);
    for (const XhciDeviceInfo& record : devices) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kXhciLpmCollectionFeature, "INFO: devList: %u.%u.%u\n", record.m_bus, record.m_device,
                   record.m_function);
        std::ostringstream text;
        writeXhciDeviceInfo(record, text);
        // The key repeats for each device. The order matters: post-processing finds names by
        // position, so the records have to come back in the order used here.
        list->addValue("XHCI-LIST", text.str());
        if (record.m_isHuborDevice != 0) {
            totalReads += 2;
        }
    }
    list->addValue("TOTAL-READS", std::to_string(totalReads));
    metadata.push_back(list);

    // Names go under metric ID 0, keyed by list position: the third record's name has the key "2",
    // which displayName looks up.
    auto* names = new pwr::MetricMetadata(getSID(), 0);
    for (std::size_t position = 0; position < devices.size(); ++position) {
        names->addValue(std::to_string(position), devices[position].m_name);
    }
    metadata.push_back(names);
    xhciSetupPending = false;
    return 0;
}

int XHCILPM::buildMessage(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                          const std::string& featureName) {
    // Held here until the register bases are all read; a failure on the way frees the message, and
    // the caller gets none.
    std::unique_ptr<pwr::InputMsg> message;
    if (featureName == kXhciLpmCollectionFeature) {
        message = newLinkMessage("XHCI_LPM_READ", getSID(), 1, 0, false);
        // Without this flag initReports makes no metric or table, so a collection of option
        // features alone gives only the standby notes.
        auto* enabled = new pwr::MetricMetadata(getSID(), 2);
        enabled->addValue("REPORT-ENABLED", std::to_string(1));
        metadata.push_back(enabled);
    } else if (isOptionFeature(featureName)) {
        message = newLinkMessage("XHCI_CS_LPM_READ", getSID(), 1, 1, true);
    } else {
        PW_ERROR("ERROR: Unknown metric switch %s\n", featureName.c_str());
        return 1;
    }
    for (XhciDeviceInfo& record : devList()) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kXhciLpmCollectionFeature, "INFO: XHCI device names : %s\n", record.m_name);
        // initializeXHCILPMTable skips the same records, which keeps the reads and the port
        // entities in step.
        if (record.m_isHuborDevice == 0) {
            continue;
        }
        uint64_t base = 0;
        // One unreadable controller fails the whole message, since dropping its reads would leave
        // fewer words than totalReads and shift the ports after it.
        if (!readRegisterBase(record, base)) {
            PW_WARNING("WARNING: %s: cannot read the register base of the XHCI controller %u/%u/%u; feature not "
                       "set up\n",
                       featureName.c_str(), record.m_bus, record.m_device, record.m_function);
            return 1;
        }
        record.m_mmioBase = base;
        // process takes words 2n and 2n+1 for port n, capability word first, so the third port (n
        // = 2) owns words 4 and 5. These two reads must stay together and in this order.
        addMMIOReadOperation(*message, base);
        addMMIOReadOperation(*message, base + record.m_portRegisterOffset);
    }
    messages.push_back(message.release());
    return 0;
}

// Restores what set-up saved, by metric ID: 0 the names, 1 the strings and the device list, 2 the
// report flag. It has to run before initReports, which builds the entities and titles from these
// values. Metadata of other types is passed over with 0.
int XHCILPM::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    if (metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    const auto& record = static_cast<const pwr::MetricMetadata&>(*metadata);
    switch (record.getMetricID()) {
        case 0:
            for (const auto& [key, value] : record.getValues()) {
                PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "META: [" << key << "] ==> " << value << std::endl;
                // A key of "2" fills xhciDeviceNames[2]; a repeated position takes the last value.
                xhciDeviceNames[pwr::stringToNumber<int32_t>(key)] = value.substr(0, xhciTextLength(value));
            }
            return 0;
        case 1:
            return readDeviceListRecord(record);
        case 2:
            for (const auto& [key, value] : record.getValues()) {
                if (key != "REPORT-ENABLED") {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmCollectionFeature, "WARNING: %s: invalid key received %s\n", kXhciLpmCollectionFeature,
                               key.c_str());
                    return 1;
                }
                reportEnabled = pwr::stringToNumber<uint32_t>(value);
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kXhciLpmCollectionFeature, "INFO: report enabled = %s\n",
                           reportEnabled != 0 ? "true" : "false");
            }
            return 0;
        default:
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmCollectionFeature, "WARNING: %s: invalid metric ID received %d\n", kXhciLpmCollectionFeature,
                       record.getMetricID());
            return 1;
    }
}

// Called for the strings and for the device list alike, telling the entries apart by key. An error
// returns at once and keeps what the earlier entries set.
int XHCILPM::readDeviceListRecord(const pwr::MetricMetadata& record) {
    devList().clear();
    for (const auto& [key, value] : record.getValues()) {
        if (key == "XHCI-LIST") {
            XhciDeviceInfo device;
            readXhciDeviceInfo(device, value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kXhciLpmCollectionFeature, "INFO: retrieved B/D/F = %u.%u.%u\n", device.m_bus,
                       device.m_device, device.m_function);
            devList().push_back(device);
            continue;
        }
        if (key == "TOTAL-READS") {
            totalReads = pwr::stringToNumber<uint32_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kXhciLpmCollectionFeature, "INFO: retrieved # total reads = %u\n", totalReads);
            continue;
        }
        // Accepted and ignored, where an unknown key would end the read with 1.
        if (key == "CAP-TABLE") {
            continue;
        }
        bool unexpected = false;
        if (applyConfigurationString(key, value, unexpected)) {
            continue;
        }
        // A state or column number outside the known range, such as DESC15, costs only that
        // string; the rest of the record is still read.
        if (unexpected) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmCollectionFeature, "WARNING: Unexpected string constant found in meta-data.\n");
            continue;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmCollectionFeature, "WARNING: %s: invalid key received %s\n", kXhciLpmCollectionFeature, key.c_str());
        return 1;
    }
    return 0;
}
