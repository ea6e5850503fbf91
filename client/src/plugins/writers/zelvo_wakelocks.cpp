// Wakelock records: each held interval of a kernel or user wakelock becomes a lock record at
// the time it was taken and an unlock record at the time it was released; a user wakelock's
// package gets a package-name record the first time its uid is seen.
#include <cstring>

#include "metrics/metric.h"
#include "runtime/pw_utils.h"
#include "plugins/writers/zelvo_log.h"
#include "plugins/writers/zelvo_writer.h"
#include "runtime/attribute_managers.h"
#include "runtime/data_handle.h"
#include "runtime/process_manager.h"

namespace {

constexpr std::size_t kMaxName = 80;  // with its terminating zero

// The position in each table is the number stored in the record, so the order matters. The names
// themselves are used for debug messages.
const char* const kLockKinds[] = {"wakeLock", "wakeUnlock", "wakeLockTimeout", "wakeLockInitial",
                                  "wakeUnlockAll"};
const char* const kFlags[] = {"wakePartial", "wakeFull", "wakeScreenDim", "wakeScreenBright",
                              "wakeProximityScreenOff"};

const char* lockKindName(uint8_t kind) {
    // A number past the end of the table gives "unknown": 1 is "wakeUnlock", 5 is already outside.
    return kind < std::size(kLockKinds) ? kLockKinds[kind] : "unknown";
}

const char* flagName(uint8_t flag) {
    return flag < std::size(kFlags) ? kFlags[flag] : "unknown";
}


// Returns the value's handle if it has the wanted type, otherwise null. Callers cast the result to
// the concrete class without a further check, so the type they pass must belong to the class they
// cast to.
const pwr::DataHandle* handleOf(const pwr::Data& value, pwr::DataHandleType type) {
    const pwr::DataHandle* handle = nullptr;
    if (value.getType() != pwr::DataType::HANDLE || value.toHandle(handle) != 0 || handle == nullptr ||
        handle->getHandleType() != type) {
        return nullptr;
    }
    return handle;
}

}  // namespace

// Unpacks a data point that must hold exactly one element with an entity, and passes it on as one
// held interval ending at the point's timestamp.
int ZelvoWriter::writeWakelockMetric(const pwr::Metric& metric) {
    const pwr::Metric::DataPoint& point = metric.getData();
    if (point.elements.size() != 1 || point.elements[0] == nullptr ||
        point.elements[0]->getEntity() == nullptr) {
        ZW_WARNING("Invalid wakelock Sample.\n");
        return 1;
    }
    const pwr::DataElement& element = *point.elements[0];
    const pwr::Data* value = element.getValue();
    if (value != nullptr && value->getType() == pwr::DataType::HANDLE) {
        const pwr::DataHandle* handle = nullptr;
        // An element in the state "Released" covers time in which the lock was not held. It
        // succeeds without writing anything; an element without a handle value is treated as held.
        if (value->toHandle(handle) == 0 && handle != nullptr && handle->getName() == "Released") {
            return 0;
        }
    }
    const pwr::EntityHandle& entity = *element.getEntity();
    // The entity goes in twice: once for its name and sample key, and once as the list of
    // attributes that describe the lock.
    return writeWakelockSample(metric.getId(), metric.getLegacyMetricType(), entity, point.timestamp,
                               element.getDuration(), entity);
}

// Turns one held interval into two records. sampleTsc is the release and the lock lies duration
// before it. The attributes are read completely before either record is written, because they
// decide the kinds, the flag and the ids that both records carry.
int ZelvoWriter::writeWakelockSample(uint32_t metricId, uint8_t legacyTableClass,
                                     const pwr::EntityHandle& entity, uint64_t sampleTsc, uint64_t duration,
                                     const pwr::AttributeValueManager& values) {
    // The key is taken under kWakelockKeys and not under the metric's id, so the order of samples
    // is tracked per entity across the wakelock metrics.
    SampleKey& key = getSampleKey(kWakelockKeys, entity);
    ZW_DEBUG("Processing wakelock.'%s' TSC: %llu\n", key.text.c_str(), pwr::asULL(sampleTsc));
    const uint64_t originalTsc = sampleTsc;
    sampleTsc = placeSampleTsc(sampleTsc, key);
    if (checkSampleTsc(sampleTsc, key, originalTsc) != 0) {
        ZW_WARNING("Invalid TSC value.'%s' TSC: %llu\n", key.text.c_str(), pwr::asULL(sampleTsc));
        return 1;
    }
    // Values for attributes that do not appear: a plain "wakeLock" and "wakeUnlock" pair, flag
    // "wakeFull", and zero for the ids and the expiry.
    uint8_t lockKind = 0;
    uint8_t unlockKind = 1;
    uint8_t flag = 1;
    int32_t pid = 0;
    int32_t tid = 0;
    uint32_t packageUid = 0;
    uint64_t expiryTsc = 0;
    // Computed from the placed time, so a shifted release moves the lock by the same amount. A
    // release at 1000 with duration 300 gives 700; a duration of 1200 gives 0, where the unsigned
    // subtraction would have wrapped round.
    const uint64_t lockTsc = sampleTsc >= duration ? sampleTsc - duration : 0;

    for (const auto& [attribute, value] : values) {
        if (attribute == nullptr) {
            // A null attribute ends the list; entries after it are not read.
            break;
        }
        switch (static_cast<int>(attribute->getAttributeType())) {
            case 3: {
                const auto* process =
                    static_cast<const pwr::Process*>(handleOf(value, pwr::DataHandleType::Process));
                if (process == nullptr) {
                    ZW_WARNING("Failed to get wakelock data handle for process attribute. TSC: %llu\n",
                               pwr::asULL(sampleTsc));
                    return 1;
                }
                pid = process->getPid();
                // The process is handled before the lock records that carry its pid are written,
                // and a failure here gives up the whole sample.
                if (handleProcess(*process, true) != 0) {
                    ZW_WARNING("Failed to handle process information. TSC: %llu\n", pwr::asULL(sampleTsc));
                    return 1;
                }
                // A process cannot have taken a lock before it started. A start equal to the lock
                // time passes; a start at 800 for a lock at 700 is refused.
                if (process->getStartTime() > lockTsc) {
                    ZW_WARNING(
                        "Invalid wakelock locking process start time for wakelock: '%s'. Process pid: %d. "
                        "Process start TSC: %llu > Wakelock lock TSC: %llu!\n",
                        key.text.c_str(), pid, pwr::asULL(process->getStartTime()), pwr::asULL(lockTsc));
                    return 1;
                }
                break;
            }
            case 4: {
                const auto* thread =
                    static_cast<const pwr::Thread*>(handleOf(value, pwr::DataHandleType::Thread));
                if (thread == nullptr) {
                    ZW_WARNING("Failed to get wakelock data for thread attribute handle. TSC: %llu\n",
                               pwr::asULL(sampleTsc));
                    return 1;
                }
                tid = thread->getTid();
                if (handleThread(*thread, true) != 0) {
                    ZW_WARNING("Failed to handle thread information. TSC: %llu\n", pwr::asULL(sampleTsc));
                    return 1;
                }
                break;
            }
            case 5: {
                const auto* pair = static_cast<const pwr::NameValuePair*>(
                    handleOf(value, pwr::DataHandleType::NameValuePair));
                if (pair == nullptr) {
                    ZW_WARNING("Failed to get wakelock data handle for info attribute. TSC: %llu\n",
                               pwr::asULL(sampleTsc));
                    return 1;
                }
                ZW_DEBUG("Wakelock info. Type: %s, name: %s, idType: %s,id: %d. TSC: %llu\n",
                         attribute->getName().c_str(), pair->getInfoName().c_str(),
                         pair->getValueDesc().c_str(), static_cast<int>(pair->getValue()), pwr::asULL(sampleTsc));
                // Three kinds of information share this attribute type and are told apart by the
                // attribute's name. Other names are logged and otherwise ignored.
                const std::string& name = attribute->getName();
                if (name == "APK") {
                    packageUid = pair->getValue();
                    // Called while the attributes are still being read, so the package's record is
                    // stored ahead of the lock records that refer to its uid. A name conflict ends
                    // the sample with an error.
                    if (writeApkMetadata(sampleTsc, packageUid, pair->getInfoName(), metricId) != 0) {
                        ZW_WARNING("Unable to write APK metadata sample. '%s' current TSC: %llu\n",
                                   pair->getInfoName().c_str(), pwr::asULL(sampleTsc));
                        return 1;
                    }
                } else if (name == "User Wakelock Flag") {
                    flag = static_cast<uint8_t>(pair->getValue());
                } else if (name == "Wakelock Mask") {
                    // The mask replaces the default kinds: 2 makes the lock a "wakeLockTimeout", 3
                    // a "wakeLockInitial", 4 makes the unlock a "wakeUnlockAll", and 7 combines 3
                    // and 4. Other values keep the plain pair.
                    switch (pair->getValue()) {
                        case 2:
                            lockKind = 2;
                            // A lock with a timeout is taken to expire at its release. The expiry
                            // reaches the kernel records; the user records are not given it.
                            expiryTsc = sampleTsc;
                            break;
                        case 3:
                            lockKind = 3;
                            break;
                        case 4:
                            unlockKind = 4;
                            break;
                        case 7:
                            lockKind = 3;
                            unlockKind = 4;
                            break;
                        default:
                            break;
                    }
                }
                break;
            }
            default:
                break;
        }
    }

    const std::string& name = entity.getName();
    // Class 14 is a kernel wakelock and 15 a user one; another class writes no lock record. The
    // lock goes out before the unlock, and if the unlock fails the lock has already been handed to
    // the store.
    if (legacyTableClass == 14) {
        ZW_DEBUG("Processing kernel wakelock.'%s' TSC: %llu\n", key.text.c_str(), pwr::asULL(sampleTsc));
        if (writeKernelWakelockRecord(lockTsc, name, pid, tid, expiryTsc, lockKind, metricId) != 0) {
            ZW_WARNING("Failed to write lock state for wakelock '%s' TSC: %llu\n", key.text.c_str(),
                       pwr::asULL(sampleTsc));
            return 1;
        }
        if (writeKernelWakelockRecord(sampleTsc, name, pid, tid, expiryTsc, unlockKind, metricId) != 0) {
            ZW_WARNING("Failed to write unlock state for wakelock '%s' TSC: %llu\n", key.text.c_str(),
                       pwr::asULL(sampleTsc));
            return 1;
        }
    } else if (legacyTableClass == 15) {
        ZW_DEBUG("Processing user wakelock.'%s' TSC: %llu\n", key.text.c_str(), pwr::asULL(sampleTsc));
        if (writeUserWakelockRecord(lockTsc, name, packageUid, pid, tid, lockKind, flag, metricId) != 0) {
            ZW_WARNING("Failed to write lock state for user wakelock '%s' TSC: %llu\n", key.text.c_str(),
                       pwr::asULL(sampleTsc));
            return 1;
        }
        if (writeUserWakelockRecord(sampleTsc, name, packageUid, pid, tid, unlockKind, flag, metricId) != 0) {
            ZW_WARNING("Failed to write unlock state for user wakelock '%s' TSC: %llu\n", key.text.c_str(),
                       pwr::asULL(sampleTsc));
            return 1;
        }
    }
    m_recordWritten = true;
    return 0;
}

// Builds the record field by field in the shared buffer m_record and hands it to the store. The
// order and width of the fields are the format, so each call below has to stay in its place.
int ZelvoWriter::writeKernelWakelockRecord(uint64_t tsc, const std::string& name, int32_t pid, int32_t tid,
                                           uint64_t expiryTsc, uint8_t kind, uint64_t metricId) {
    ZW_DEBUG(
        "Processing kernel wakelock. name:'%s', type:'%s', expires: '%llu', pid:'%d', tid:'%d'. TSC: %llu\n",
        name.c_str(), lockKindName(kind), pwr::asULL(expiryTsc), pid, tid, pwr::asULL(tsc));
    // The length includes the terminating zero, which is stored too. A name of 79 characters gives
    // 80 and fits; one of 80 characters is refused before the buffer is touched.
    const std::size_t length = std::strlen(name.c_str()) + 1;
    if (length > kMaxName) {
        ZW_WARNING("Kernel wakelock name too long, TSC: %llu\n", pwr::asULL(tsc));
        return 1;
    }
    m_record.clear();
    m_record.u32(0x02400018);
    m_record.u32(static_cast<uint32_t>(tid));
    m_record.u32(static_cast<uint32_t>(pid));
    m_record.u64(tsc);
    // The size counts from this field to the end: two 16-bit fields, the kind (1), the expiry (8)
    // and the name's length (2) make 15, plus the name. For "abc" the length is 4 and the size 19.
    // It must be changed along with the fields.
    m_record.u16(length + 15);
    m_record.u16(0x40);
    m_record.u8(kind);
    m_record.u64(expiryTsc);
    m_record.u16(length);
    m_record.bytes(name.c_str(), length);
    return writeToStore(metricId, m_record.data(), m_record.size());
}

// Has the same head as the kernel record but carries the flag and the package's uid in place of
// the expiry.
int ZelvoWriter::writeUserWakelockRecord(uint64_t tsc, const std::string& name, uint32_t packageUid,
                                         int32_t pid, int32_t tid, uint8_t kind, uint8_t flag,
                                         uint64_t metricId) {
    // The package name is needed for the message alone, so the search is skipped when debug output
    // is off. A uid without a known package is logged with an empty name.
    if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
        const auto package = m_packageNames.find(packageUid);
        ZW_DEBUG(
            "Processing user wakelock. name:'%s', type:'%s', flag:'%s'. uid:'%s:%d', pid:'%d', tid:'%d'. "
            "TSC: "
            "%llu\n",
            name.c_str(), lockKindName(kind), flagName(flag),
            package != m_packageNames.end() ? package->second.c_str() : "", static_cast<int>(packageUid), pid,
            tid, pwr::asULL(tsc));
    }
    const std::size_t length = std::strlen(name.c_str()) + 1;
    if (length > kMaxName) {
        ZW_WARNING("User wakelock name too long, TSC: %llu\n", pwr::asULL(tsc));
        return 1;
    }
    m_record.clear();
    m_record.u32(0x02400018);
    m_record.u32(static_cast<uint32_t>(tid));
    m_record.u32(static_cast<uint32_t>(pid));
    m_record.u64(tsc);
    // Counted as in the kernel record: two 16-bit fields (4), kind and flag (2), two 32-bit fields
    // (8) and the name's length (2) make 16, plus the name.
    m_record.u16(length + 16);
    m_record.u16(0x43);
    m_record.u8(kind);
    m_record.u8(flag);
    m_record.u32(packageUid);
    m_record.u32(0);
    m_record.u16(length);
    m_record.bytes(name.c_str(), length);
    return writeToStore(metricId, m_record.data(), m_record.size());
}

// Writes the link between a uid and its package name once. Seeing the same pair again succeeds
// without a record; another name for a known uid is an error, and the first name is kept.
int ZelvoWriter::writeApkMetadata(uint64_t tsc, uint32_t packageUid, const std::string& packageName,
                                  uint64_t metricId) {
    const auto known = m_packageNames.find(packageUid);
    if (known != m_packageNames.end()) {
        if (known->second == packageName) {
            ZW_DEBUG("APK metadata already written.'%s':'%d'. TSC: %llu\n", packageName.c_str(),
                     static_cast<int>(packageUid), pwr::asULL(tsc));
            return 0;
        }
        ZW_WARNING(
            "APK name conflict! Previously processed APK name '%s' for uid '%d' does not match current APK "
            "name '%s' with same uid. TSC: %llu\n",
            known->second.c_str(), static_cast<int>(packageUid), packageName.c_str(), pwr::asULL(tsc));
        return 1;
    }
    ZW_DEBUG("Writing APK metadata.'%s':'%d'. TSC: %llu\n", packageName.c_str(), static_cast<int>(packageUid),
             pwr::asULL(tsc));
    m_packageNames.emplace(packageUid, packageName);
    const std::size_t length = std::strlen(packageName.c_str()) + 1;
    if (length > kMaxName) {
        ZW_WARNING("User wakelock package name too long, TSC: %llu\n", pwr::asULL(tsc));
        return 1;
    }
    m_record.clear();
    m_record.u32(0x02400010);
    m_record.u64(tsc);
    // Two 16-bit fields (4), the uid (4) and the name's length (2) make 10, plus the name with its
    // zero. This record has no tid or pid in front of the time, unlike the lock records.
    m_record.u16(length + 10);
    m_record.u16(0x44);
    m_record.u32(packageUid);
    m_record.u16(length);
    m_record.bytes(packageName.c_str(), length);
    return writeToStore(metricId, m_record.data(), m_record.size());
}
