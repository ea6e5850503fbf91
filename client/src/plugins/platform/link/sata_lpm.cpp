// SataLPM: capabilities, the per-run state, the collection set-up (discovery, metadata and
// messages) and the metadata read back at post-processing.
#include "plugins/platform/link/sata_lpm.h"
#include "runtime/pw_utils.h"

#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "config/input_msg.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/link_messages.h"
#include "plugins/platform/link/user_notice.h"
#include "runtime/logging.h"

// Finds the SATA ports and disks once per collection, saves them as text in metadata records and
// asks for one register read per port; at post-processing it parses the same records back into the
// same members. Discovery runs from the first feature that initialises and its result is kept, so
// later features reuse the ports and add only their own message. The flag below stays true until
// discovery has completed, which lets a later feature try again after a failure. The text records
// have no field names: writer and reader must keep the same field order.
bool g_sataSetupPending = true;

namespace {

constexpr const char* kSataLpmTag = "sata-lpm";
constexpr const char* kFeature = "sata-lpm";
constexpr int kDiskRecord = 0;
constexpr int kPortRecord = 1;
constexpr int kReportRecord = 2;
constexpr uint32_t kPxSstsOffset = 0x128;       // from abar, port 0
constexpr uint32_t kRemappedPxSstsOffset = 0x1D8;  // below abar + 0x80 x port, for a remapped port
constexpr uint32_t kSataLpmPortStride = 0x80;

bool isConnectedStandby(const std::string& feature) {
    return feature == "connected-standby" || feature == "enable-pvtrace";
}


// Reads blank-separated unsigned numbers one after another; a missing or malformed field
// reads 0.
class FieldReader {
  public:
    // Keeps a pointer into the caller's string and copies nothing, so the string must outlive the
    // reader and stay unchanged while it is read.
    explicit FieldReader(const std::string& text) : m_at(text.c_str()) {}
    uint64_t next() {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(m_at, &end, 10);
        // No digits were consumed: the position stays where it is, so after a malformed field all
        // further calls return 0 too, not just this one.
        if (end == m_at) {
            return 0;
        }
        m_at = end;
        return value;
    }

  private:
    const char* m_at;
};

}  // namespace

// With the range flag, 0x2820 stands for 0x2820 to 0x283F; 0x2E0F stands for itself alone.
const RaidRemapControllerRow raidRemapControllerIds[7] = {
    {'A', 0x2820, true}, {'A', 0x2920, true}, {'A', 0x2A20, true}, {'B', 0x2B20, true},
    {'B', 0x2C20, true}, {'B', 0x2D20, true}, {'B', 0x2E0F, false},
};

void writeSataPortInfo(std::ostream& out, const SataPortInfo& port) {
    // The order here is the format that readPortRecord parses by position, so a change must be
    // made in both. Widening to uint64_t also matters for output: a uint8_t sent straight to a
    // stream would print as a character, not as a number.
    const uint64_t fields[] = {port.bus,      port.device,    port.function,   port.abar,    port.port,
                               port.capSlumber, port.capPartial, port.capSalp,  port.capEsp, port.capHpcp,
                               port.capSds,   port.alpe,      port.asp,        port.pxDevSlp, port.remapped,
                               port.vmdCfgAddress, port.underVmd ? 1u : 0u};
    for (const uint64_t field : fields) {
        out << ' ' << field;
    }
}

SataLPM::SataLPM() : MetricPlugin(kSataLpmUuid) {
    setTakesUnreadWords();
    auto* lpm = new pwr::MetricPluginCapability(kFeature, "SATA low power mode link state residency (e.g., DevSlp)",
                                                "SATA-LPM", kMetricId, "sata");
    lpm->addGroupName("device");
    lpm->addGroupName("sys");
    auto* trace = new pwr::MetricPluginCapability("enable-pvtrace", "Enable Connected Standby Trace", "SATA-LPM",
                                                  kMetricId);
    trace->setHidden();
    auto* standby = new pwr::MetricPluginCapability("connected-standby", "Detects SATA-LPM Link States at CS-IR",
                                                    "SATA-LPM", kMetricId, "");
    standby->setHidden();
    for (pwr::MetricPluginCapability* capability : {lpm, trace, standby}) {
        capability->disableDynamicCheck();
        addCapability(capability);
    }
}

SataLPM::~SataLPM() {
    dropReports();
}

// Empties the per-run state for both phases. readDiskRecord only appends, so without the clear
// here the disks of an earlier run would stay in the list. Setting the pending flag makes the
// first initializeCollection of a collection discover again.
void SataLPM::beginRun_i(pwr::RunPhase phase) {
    dropReports();
    m_ReportEnabled = 0;
    m_TotalReads = 0;
    m_Ports.clear();
    m_Disks.clear();
    m_Unread.clear();
    if (phase == pwr::RunPhase::kCollection) {
        g_sataSetupPending = true;
        m_DiscoveryUnread.clear();
        m_Notices.clear();
    } else {
        clearConnectedStandbyNotes();
    }
}

Plugin::ResetReturnCode SataLPM::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 0;
}

// Fills m_Ports and m_Disks and adds one port record and one disk record to the metadata. It
// returns false, with the pending flag still set and no metadata added, when initialisation fails
// or no port is found.
bool SataLPM::discover(const pwr::OptionPairs& options, std::vector<pwr::Metadata*>& metadata) {
    uint32_t vmdBus = 0;
    uint32_t vmdDevice = 0;
    uint32_t vmdFunction = 0;
    for (const auto& [key, value] : options) {
        // Keys are matched by substring, so a longer key containing the text also counts; if
        // several match, the last one wins. A location part with no option stays 0.
        if (pwr::StringOps::contains(key, "VMD-BUS")) {
            vmdBus = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "VMD-DEV")) {
            vmdDevice = pwr::stringToNumber<uint32_t>(value);
        } else if (pwr::StringOps::contains(key, "VMD-FUNC")) {
            vmdFunction = pwr::stringToNumber<uint32_t>(value);
        }
    }
    // A retry after a failed discovery starts from an empty list.
    m_Ports.clear();
    if (!initSata(vmdBus, vmdDevice, vmdFunction)) {
        PW_WARNING("WARNING: Error during Sata Initialization\n");
        return false;
    }
    if (m_Ports.empty()) {
        // Connected standby only looks at the ports there are: none changes nothing for it. A
        // word that read all ones has said already why the ports are missing.
        if (!isConnectedStandby(m_LinkFeature) && m_DiscoveryUnread.count() == 0) {
            m_Notices.give("WARNING: No sata devices found on this system");
        }
        return false;
    }
    m_TotalReads = static_cast<uint32_t>(m_Ports.size());
    // The unique_ptr owns the record while it is filled; release() then hands the raw pointer to
    // the metadata list.
    auto ports = std::make_unique<pwr::MetricMetadata>(getSID(), kPortRecord);
    for (const SataPortInfo& port : m_Ports) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSataLpmTag, "INFO: devList: %u.%u.%u.%u\n", port.bus, port.device, port.function,
                   port.port);
        // All ports share the key DEV-LIST, one entry for one port, and readPortRecord rebuilds
        // one port from each such entry.
        std::ostringstream text;
        writeSataPortInfo(text, port);
        ports->addValue("DEV-LIST", text.str());
    }
    ports->addValue("TOTAL-READS", pwr::toString(m_TotalReads));
    metadata.push_back(ports.release());

    SataDiskEnumerator enumerator;
    // Failing to find disks is not fatal: the ports can still be sampled, so an empty disk record
    // is saved and discovery succeeds.
    if (!enumerator.enumerateSataDisks()) {
        PW_WARNING("WARNING: Failed to enumerate sata disks on the system\n");
    }
    m_Disks = enumerator.disks();
    auto disks = std::make_unique<pwr::MetricMetadata>(getSID(), kDiskRecord);
    for (const SataDiskInfo& disk : m_Disks) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSataLpmTag, "INFO: diskname: %s controller name: %s\n", disk.diskName.c_str(),
                   disk.controllerName.c_str());
        // The placeholders keep both halves non-empty, because readDiskRecord rejects a key with
        // nothing before or after its last colon. A drive with neither name is saved as "Unknown
        // Disk Name:Unknown Controller Name".
        const std::string key = (disk.diskName.empty() ? "Unknown Disk Name" : disk.diskName) + ":" +
                                (disk.controllerName.empty() ? "Unknown Controller Name" : disk.controllerName);
        std::ostringstream text;
        // Only these six numbers and the two names reach post-processing. Serial number, disk type
        // and sector data are not saved, so they hold their defaults in disks restored from
        // metadata.
        text << ' ' << disk.parentBus << ' ' << disk.parentDevice << ' ' << disk.parentFunction << ' ' << disk.port
             << ' ' << disk.capabilities << ' ' << (disk.mediaPresent ? 1 : 0);
        disks->addValue(key, text.str());
    }
    metadata.push_back(disks.release());
    // Cleared only after both records are in the list, so they are added once per collection
    // however many features initialise.
    g_sataSetupPending = false;
    return true;
}

int SataLPM::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                  const std::string& featureName, const pwr::OptionPairs& options,
                                  const pwr::SystemMetadata&) {
    // Must be set before discover runs, which reads it to decide whether finding no ports deserves
    // a notice.
    m_LinkFeature = featureName;
    if (g_sataSetupPending && !discover(options, metadata)) {
        // Failed discovery gives 2 for the connected-standby features and 1 for the others, so the
        // caller can tell them apart.
        return isConnectedStandby(featureName) ? 2 : 1;
    }
    std::unique_ptr<pwr::InputMsg> message;
    if (featureName == kFeature) {
        message = newLinkMessage("SATA_LPM_READ", getSID(), kMetricId, kStateMessage, false);
        // Only the sata-lpm feature writes this record. With connected standby alone,
        // m_ReportEnabled keeps the 0 that beginRun_i gave it.
        auto* report = new pwr::MetricMetadata(getSID(), kReportRecord);
        report->addValue("REPORT-ENABLED", "1");
        metadata.push_back(report);
    } else if (isConnectedStandby(featureName)) {
        message = newLinkMessage("SATA_CS_LPM_READ", getSID(), kMetricId, kConnectedStandbyMessage, true);
    } else {
        PW_ERROR("ERROR: Unknown metric switch %s\n", featureName.c_str());
        return 1;
    }
    // Reads are added in m_Ports order, the same order in which discover wrote the DEV-LIST
    // entries; keep the two in step.
    for (const SataPortInfo& port : m_Ports) {
        const uint32_t portBase = port.abar + kSataLpmPortStride * port.port;
        // With abar 0xF0000000 and port 2, portBase is 0xF0000100. A normal port is read at
        // 0xF0000228, a remapped one at 0xEFFFFF28, which lies below abar.
        addMMIOReadOperation(*message, port.remapped != 0 ? portBase - kRemappedPxSstsOffset
                                                          : portBase + kPxSstsOffset);
    }
    messages.push_back(message.release());
    return 0;
}

int SataLPM::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    // Other metadata types are skipped as success. This check must come before the static_cast,
    // which does no checking of its own.
    if (metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    const auto& record = static_cast<const pwr::MetricMetadata&>(*metadata);
    // The metric ID here is the record number given when the record was built (0 disks, 1 ports, 2
    // report), not kMetricId.
    switch (record.getMetricID()) {
        case kDiskRecord:
            return readDiskRecord(record);
        case kPortRecord:
            return readPortRecord(record);
        case kReportRecord:
            return readReportRecord(record);
        default:
            PW_WARNING("WARNING: invalid metric ID %d received in SataLPM::%s\n", record.getMetricID(),
                       "processMetadata");
            return 1;
    }
}

int SataLPM::readDiskRecord(const pwr::MetricMetadata& record) {
    for (const auto& [key, value] : record.getValues()) {
        // The controller name never holds ":" (the disk name may): split at the last one.
        const std::size_t colon = key.rfind(':');
        // A key "A:B:Ctrl" splits into disk "A:B" and controller "Ctrl". A key with no colon, or
        // with an empty half, ends the record with 1; disks already read stay in the list.
        if (colon == std::string::npos || colon == 0 || colon + 1 == key.size()) {
            PW_WARNING("WARNING: Invalid disk/controller name received as metadata \n");
            return 1;
        }
        SataDiskInfo disk;
        disk.diskName = key.substr(0, colon);
        disk.controllerName = key.substr(colon + 1);
        FieldReader fields(value);
        // The reads must follow the order in which discover wrote them. A field missing at the end
        // reads 0, so a text without the last one gives mediaPresent false.
        disk.parentBus = static_cast<uint32_t>(fields.next());
        disk.parentDevice = static_cast<uint32_t>(fields.next());
        disk.parentFunction = static_cast<uint32_t>(fields.next());
        disk.port = static_cast<uint32_t>(fields.next());
        disk.capabilities = fields.next();
        disk.mediaPresent = fields.next() != 0;
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataLpmTag, "DEBUG: diskname: %s controller name: %s\n", disk.diskName.c_str(),
                   disk.controllerName.c_str());
        m_Disks.push_back(std::move(disk));
    }
    return 0;
}

int SataLPM::readPortRecord(const pwr::MetricMetadata& record) {
    // A second port record replaces the first, whereas disk records add up.
    m_Ports.clear();
    for (const auto& [key, value] : record.getValues()) {
        if (key == "DEV-LIST") {
            FieldReader fields(value);
            SataPortInfo port;
            port.bus = static_cast<uint8_t>(static_cast<uint32_t>(fields.next()));
            port.device = static_cast<uint8_t>(static_cast<uint32_t>(fields.next()));
            port.function = static_cast<uint8_t>(static_cast<uint32_t>(fields.next()));
            port.abar = static_cast<uint32_t>(fields.next());
            port.port = static_cast<uint32_t>(fields.next());
            // These are fields 6 to 13 of the text, in the order writeSataPortInfo emits them. The
            // array order is therefore part of the format.
            uint8_t* flags[] = {&port.capSlumber, &port.capPartial, &port.capSalp, &port.capEsp,
                                &port.capHpcp,    &port.capSds,     &port.alpe,    &port.asp};
            for (uint8_t* flag : flags) {
                *flag = static_cast<uint8_t>(static_cast<uint32_t>(fields.next()));
            }
            port.pxDevSlp = fields.next();
            port.remapped = static_cast<uint8_t>(static_cast<uint32_t>(fields.next()));
            port.vmdCfgAddress = fields.next();
            port.underVmd = fields.next() != 0;
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataLpmTag, "DEBUG: retrieved B/D/F = %u.%u.%u\n", port.bus, port.device,
                       port.function);
            m_Ports.push_back(port);
        } else if (key == "TOTAL-READS") {
            // Taken from the record as saved, not counted again from the DEV-LIST entries.
            m_TotalReads = pwr::stringToNumber<uint32_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataLpmTag, "DEBUG: retrieved # total reads = %u\n", m_TotalReads);
        } else {
            // An unknown key stops the parse with 1, leaving the ports read before it in m_Ports.
            PW_WARNING("WARNING: invalid key %s received in SataLPM::%s\n", key.c_str(), "processMetadata");
            return 1;
        }
    }
    return 0;
}

int SataLPM::readReportRecord(const pwr::MetricMetadata& record) {
    for (const auto& [key, value] : record.getValues()) {
        if (key != "REPORT-ENABLED") {
            PW_WARNING("WARNING: invalid key %s received in SataLPM::%s\n", key.c_str(), "processMetadata");
            return 1;
        }
        // Kept as a number; any value other than 0 counts as enabled in the log line below.
        m_ReportEnabled = pwr::stringToNumber<uint32_t>(value);
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataLpmTag, "DEBUG: report enabled = %s\n", m_ReportEnabled != 0 ? "true" : "false");
    }
    return 0;
}
