// The wakelock plug-in's slots: its capability, the binding of message ids from metadata,
// its containers, entities and attributes, and the routing of messages.
#include "plugins/core/os_traced/wakelock.h"

#include <cstdlib>
#include <cstring>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/records_before_slice.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kUUID = "152760f0-4d67-11e4-916c-0800200c3966";
constexpr const char* kUidEntryMarker = "UIDPKGMAP-ENTRY-";
constexpr int kKernelLegacyTable = 14;
constexpr int kUserLegacyTable = 15;
constexpr auto kWakelockAttributeType = static_cast<pwr::AttributeType>(5);

// A row of the binding table: the operation keyword and the text the message name holds.
struct BindingRow {
    // Compared for equality with the operation of a message's first meta value, whereas the name
    // text below only has to occur somewhere in the message name. Both tests are case-sensitive.
    const char* keyword;
    const char* nameHolds;  // null: any name
    Wakelock::Kind kind;
};
// The first matching row wins. The three FILE rows share a keyword and differ only in the name
// text, so a FILE row with a null name text placed above them would take their messages.
constexpr BindingRow kBindings[] = {
    {"APLOG", nullptr, Wakelock::kAplog},
    {"DUMPSYS", nullptr, Wakelock::kDumpsys},
    {"FILE", "UIDPKGMAP", Wakelock::kUidPackageMap},
    {"FILE", "PROC-NAMES", Wakelock::kProcessNames},
    {"FILE", "Wakelock-SysRead", Wakelock::kSysRead},
    {"WAKELOCK", nullptr, Wakelock::kKernelWakelock},
    {"PROCESS_EXIT", nullptr, Wakelock::kProcessExit},
    {"PROCESS_FORK", nullptr, Wakelock::kProcessFork},
};

// The order in which a message's id is compared with the bound kinds.
constexpr Wakelock::Kind kRouting[] = {Wakelock::kDumpsys,       Wakelock::kAplog,        Wakelock::kKernelWakelock,
                                       Wakelock::kSysRead,       Wakelock::kUidPackageMap, Wakelock::kProcessNames,
                                       Wakelock::kProcessFork,   Wakelock::kProcessExit};

}  // namespace

Wakelock::Wakelock() : MetricPlugin(kUUID) {
    auto* capability = new pwr::MetricPluginCapability("wakelock", "Measure wakelock residency", "WAKELOCK", 1);
    // The capability owns its requirement.
    capability->addPluginRequirement(new WakelockPluginRequirement());
    addCapability(capability);
}

Wakelock::~Wakelock() = default;

Plugin::ResetReturnCode Wakelock::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 0;
}

void Wakelock::beginRun_i(pwr::RunPhase) {
    // Ids, lists and flags belong to one post-processing.
    m_kernelWakelockTraceMsgTable.reset();
    m_userWakelockTraceMsgTable.reset();
    // A null element makes process() turn messages away until initReports() has built a new one.
    m_wakelockElement.reset();
    m_stateDescriptors.clear();
    m_clockMHz = 0;
    m_rootEntity = m_kernelEntity = m_userEntity = nullptr;
    m_aplogInitialTime = 0;
    // All ones is the largest value, so it sets no bound until process() computes the real end of
    // the run.
    m_runLast = ~uint64_t{0};
    m_sysReadColumnIndex = 0;
    m_uidPackageMap.clear();
    m_apkAttribute = m_flagAttribute = m_maskAttribute = nullptr;
    m_exitsHandledElsewhere = false;
    m_processNamesLoaded = false;
    m_uidMapLoaded = false;
    m_dumpsysSnapshots.clear();
    // This counts into the snapshot list, so it has to return to zero whenever that list is
    // emptied; a stale count would make routeFile() take new snapshots for parsed ones.
    m_dumpsysParsed = 0;
    m_messageIds.fill(0);
    // Zeroed ids alone can't mark a kind as unbound, because a message may itself carry id 0.
    // These flags make the difference.
    m_bound.fill(false);
    // The held and released lists point at elements of this list, so the three are emptied
    // together. Clearing the records alone would leave dangling pointers in the other two.
    m_records.clear();
    m_held.clear();
    m_released.clear();
    m_skipped.clear();
}

int Wakelock::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&, const std::string&,
                                   const pwr::OptionPairs&, const pwr::SystemMetadata&) {
    return 0;
}

// Takes two sorts of metadata. Message metadata binds a message id to a kind, which process()
// needs before it can route that message; metric metadata carries the uid to package entries, the
// column index and the initial log time. Other sorts are ignored with 0, and 1 is returned only
// when the declared type and the actual class disagree.
int Wakelock::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
        if (message == nullptr) {
            return 1;
        }
        PW_INFO("INFO: wakelock message id %d\n", message->getMsgID());
        // The operation of the first meta value picks the row, so a message without one can't be
        // bound and is passed over.
        if (message->getMetaValues().empty() || message->getMetaValues().front() == nullptr) {
            return 0;
        }
        const std::string& keyword = message->getMetaValues().front()->getOperation();
        const std::string& name = message->getMsgName();
        for (const BindingRow& row : kBindings) {
            if (keyword == row.keyword && (row.nameHolds == nullptr || name.find(row.nameHolds) != std::string::npos)) {
                // For example, operation "FILE" with a name holding "PROC-NAMES" fails the
                // UIDPKGMAP row and binds kProcessNames. A later message that matches the same row
                // replaces the id stored here.
                m_messageIds[row.kind] = message->getMsgID();
                m_bound[row.kind] = true;
                break;
            }
        }
        return 0;
    }
    const auto* values = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (values == nullptr) {
        return 0;
    }
    for (const auto& [key, value] : values->getValues()) {
        const std::size_t marker = key.find(kUidEntryMarker);
        if (marker != std::string::npos) {
            // The key "UIDPKGMAP-ENTRY-10057_1" leaves "10057_1" here, and the cut at the
            // underscore gives "10057". With no underscore, find() returns npos and the whole rest
            // is kept.
            std::string id = key.substr(marker + std::char_traits<char>::length(kUidEntryMarker));
            id = id.substr(0, id.find('_'));
            // Base 0 lets the prefix choose the base: "0x" reads as hexadecimal and a leading 0 as
            // octal. Text without digits gives uid 0.
            const auto uid = static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 0));
            PW_DEBUG("DEBUG: uid_pkg %lu=>%s\n", static_cast<unsigned long>(uid), value.c_str());
            // Several packages can share one uid, so values are appended rather than replaced, and
            // repeated entries stay.
            m_uidPackageMap[uid].push_back(value);
        } else if (key == "SYS_READ_COLUMN_INDEX") {
            m_sysReadColumnIndex = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (key == "APLOG_INITIAL_TIME") {
            // Base 10 is fixed here, unlike the column index above, so leading zeros don't turn
            // the time into an octal number.
            m_aplogInitialTime = std::strtoull(value.c_str(), nullptr, 10);
        }
    }
    return 0;
}

// Fills an empty slot with a configured table and leaves a filled one as it is, so a repeated call
// builds no second table. Returns 1 if the value group can't be set.
int Wakelock::createContainer(std::unique_ptr<pwr::Metric>& slot, const std::string& name, int legacyType,
                              const pwr::SystemMetadata& system) {
    if (slot != nullptr) {
        return 0;
    }
    slot = std::make_unique<pwr::Metric>(name, pwr::Metric::TracedValueTransition, "WAKELOCK-COUNT", "wakelock", system,
                                         nullptr);
    slot->setLegacyMetricType(static_cast<pwr::RealTableClass>(legacyType));
    for (const auto& [key, label] : {std::pair<int, const char*>{kAcquired, "Acquired"}, {kReleased, "Released"}}) {
        // The first table's call creates the two state descriptors and the second finds them in
        // the map, so the kernel and user tables share the same pair.
        if (m_stateDescriptors.count(key) == 0) {
            m_stateDescriptors[key] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(label, ""));
        }
    }
    slot->setFiniteSetValues({m_stateDescriptors[kAcquired], m_stateDescriptors[kReleased]});
    if (slot->setValueGroupInfo(pwr::FieldDescription("State", "")) != 0) {
        PW_WARNING("WARNING: couldn't set value group info for wakelock metric!\n");
        return 1;
    }
    slot->setEntityGroupInfo(pwr::FieldDescription("Wakelock Name", ""));
    return 0;
}

int Wakelock::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    m_clockMHz = system.pvaClockFreqMHz;
    PW_INFO("INFO: Max non turbo frequency in MHz = %f\n", static_cast<double>(m_clockMHz));
    m_exitsHandledElsewhere = false;
    if (system.maxDetail != 0) {
        for (const std::string& argument : system.commandLine) {
            // The flag ends up true if any argument equals "cpu-cstate" exactly, and only when the
            // detail level is not zero; the "or" keeps a match from being undone by later
            // arguments.
            m_exitsHandledElsewhere = m_exitsHandledElsewhere || argument == "cpu-cstate";
        }
    }
    // The root comes first because the kernel and user entities take it as their parent. A failed
    // creation is only logged, and setup goes on.
    m_rootEntity = pwr::EntityHandle::create("wakelock", nullptr);
    if (m_rootEntity == nullptr) {
        PW_WARNING("WARNING: WARNING: Entity Wakelock cannot be created !\n");
    }
    m_kernelEntity = pwr::EntityHandle::create("Kernel Wakelock", m_rootEntity);
    if (m_kernelEntity == nullptr) {
        PW_WARNING("WARNING: WARNING: Entity Kernel Wakelock cannot be created !\n");
    }
    m_userEntity = pwr::EntityHandle::create("User Wakelock", m_rootEntity);
    if (m_userEntity == nullptr) {
        PW_WARNING("WARNING: WARNING: Entity User Wakelock cannot be created !\n");
    }
    if (createContainer(m_kernelWakelockTraceMsgTable, "Kernel Wakelock Trace Table", kKernelLegacyTable, system) != 0) {
        PW_WARNING("WARNING: ERROR: Could not create kernelWakelockTraceMsgTable\n");
        return 1;
    }
    // process() also reads this pointer as the sign that reports are set up. It's made only once
    // the kernel table exists, so a failure there leaves messages rejected.
    m_wakelockElement = std::make_unique<pwr::DataElement>(pwr::EntityHandle::getSystemHandle(), nullptr);
    if (createContainer(m_userWakelockTraceMsgTable, "User Wakelock Trace Table", kUserLegacyTable, system) != 0) {
        PW_WARNING("WARNING: ERROR: Could not create userWakelockTraceMsgTable\n");
        return 1;
    }
    m_apkAttribute = pwr::Attribute::create("APK", nullptr, kWakelockAttributeType);
    m_flagAttribute = pwr::Attribute::create("User Wakelock Flag", nullptr, kWakelockAttributeType);
    m_maskAttribute = pwr::Attribute::create("Wakelock Mask", nullptr, kWakelockAttributeType);
    m_timeoutAttribute = pwr::Attribute::create("Wakelock Timeout", nullptr, kWakelockAttributeType);
    return 0;
}

// Holds snapshot parsing back until both the package map and the process names have loaded. A
// parser's failure is passed on without marking its file as loaded. Any kind other than
// kUidPackageMap counts as process names.
int Wakelock::routeFile(const pwr::SystemMetadata& system, Kind kind, int result) {
    if (result != 0) {
        return result;
    }
    (kind == kUidPackageMap ? m_uidMapLoaded : m_processNamesLoaded) = true;
    // Say one snapshot is buffered before either file. The package map sets its flag and returns
    // 0; the process names then set theirs, 0 < 1 holds, and the snapshot is parsed. With no
    // snapshot pending, a further file triggers nothing.
    if (m_uidMapLoaded && m_processNamesLoaded && m_dumpsysParsed < m_dumpsysSnapshots.size()) {
        return parseDumpsysPayload(system);
    }
    return 0;
}

// Routes one message to the handler of its bound kind and returns that handler's result. Unknown
// messages and fork records that are too short are logged and return 0, so they don't count as
// failures.
int Wakelock::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    // Set before anything else so that the final release below, too, runs with the window of this
    // system.
    m_runLast = pwr::RunWindow(system).last();
    // A null message marks the end of the stream: whatever is still held is released at the stop
    // time.
    if (message == nullptr) {
        PW_INFO("INFO: WAKELOCK: FINALIZE received!\n");
        releaseAllWakelocks(system.stopTSC);
        return 0;
    }
    PW_DEBUG("DEBUG: WAKELOCK: msg TSC = %llu, cpuidx = %d, sid = %d, plugin ID = %d, metric ID = %d,msg ID = %d \n",
             static_cast<unsigned long long>(message->tsc), message->cpuidx, getSID(), message->plugin_id,
             message->metric_id, message->msg_id);
    if (m_wakelockElement == nullptr) {
        PW_WARNING("WARNING: Unknown message received for wakelock metric processing.\n");
        return 0;
    }
    for (const Kind kind : kRouting) {
        // The bound flag is tested because an unbound kind still has id 0 and would otherwise
        // catch a message with id 0. If two kinds carry the same id, the one earlier in kRouting
        // gets the message.
        if (!m_bound[kind] || m_messageIds[kind] != message->msg_id) {
            continue;
        }
        switch (kind) {
            case kDumpsys:
                return bufferDumpsysMessage(system, *message);
            case kAplog:
                return parseAplogPayload(system, *message);
            case kKernelWakelock:
                return processKernelWakelock(*message);
            case kSysRead:
                return parseSysReadPayload(system, *message);
            case kUidPackageMap:
                // The parser runs first, as an argument, so its map is filled by the time
                // routeFile() may start on the waiting snapshots.
                return routeFile(system, kind, parseUidPackageMapPayload(*message));
            case kProcessNames:
                return routeFile(system, kind, parseProcessNamesPayload(system, *message));
            case kProcessFork: {
                // Nine bytes are two 4-byte ids and at least one byte of name. A payload of 8 is
                // counted as skipped, and the run goes on.
                if (message->payload == nullptr || message->payload_len < 9) {
                    m_skipped.count();
                    PW_WARNING("WARNING: process fork record at TSC %llu is cut short; ignored\n",
                               static_cast<unsigned long long>(message->tsc));
                    return 0;
                }
                int32_t ids[2];
                // Copied rather than read through a cast pointer, since the payload bytes need not
                // be aligned for int32_t.
                std::memcpy(ids, message->payload, sizeof(ids));
                const char* text = reinterpret_cast<const char*>(message->payload) + 8;
                // The length is bounded by the payload, so a name without a terminator isn't read
                // past its end. With a payload of 13 bytes, at most 5 characters are taken, and
                // "init" plus its zero byte gives "init".
                const std::string name(text, strnlen(text, message->payload_len - 8));
                PW_DEBUG("DEBUG: PROCESS FORK: tsc = %llu, pid = %d, tid = %d, name = %s\n",
                         static_cast<unsigned long long>(message->tsc), ids[0], ids[1], name.c_str());
                return processFork(message->tsc, ids[0], ids[1], name);
            }
            case kProcessExit:
                return processExit(*message);
            default:
                break;
        }
    }
    PW_WARNING("WARNING: Unknown message received for wakelock metric processing.\n");
    return 0;
}

int Wakelock::finalizeReports() {
    // Comes before the tables are finalized, so skipped records are reported even if one of them
    // fails and returns early.
    m_skipped.sayOnce("Wakelock metric plugin", "records", "its wakelock tables");
    // A table that was never created or got no values is passed over and doesn't count as a
    // failure. If the kernel table fails, the user table is not finalized.
    if (m_kernelWakelockTraceMsgTable != nullptr && !m_kernelWakelockTraceMsgTable->isEmpty() &&
        m_kernelWakelockTraceMsgTable->finalize() != 0) {
        PW_WARNING("WARNING: Wakelock metric plugin could not finalize Kernel Wakelock Container\n");
        return 1;
    }
    if (m_userWakelockTraceMsgTable != nullptr && !m_userWakelockTraceMsgTable->isEmpty() &&
        m_userWakelockTraceMsgTable->finalize() != 0) {
        PW_WARNING("WARNING: Wakelock metric plugin could not finalize User Wakelock Container\n");
        return 1;
    }
    return 0;
}
