/*
 * Takes periodic readings on a thread of its own and rewrites a section file with the latest
 * record of each message. Messages are added and the file opened before the start, which otherwise
 * does nothing and reports success. Each round reads the due entries into a scratch record, swaps
 * in the good ones and writes the file anew. The mutex guards only the stop flag, so entries,
 * buffers and file may be touched from outside only while the thread is not running.
 */
#include "plugins/core/collection/end_checkpoint.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "os/clock.h"
#include "plugins/core/collection/section_descriptor.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kEndCheckpointSectionName = "PVKernelCollector_tmp";
constexpr uint8_t kEndCheckpointEndBit = 1u << END;
constexpr uint8_t kEndCheckpointPollBit = 1u << POLL;
constexpr int16_t kEndCheckpointAnyCpu = -1;
// The record header carries the payload length in 16 bits, so a larger payload could not be
// stated.
constexpr uint32_t kEndCheckpointMaxPayload = 0xFFFF;

}  // namespace

bool EndCheckpoint::isEligible(const MessageRecord& record) {
    if (record.endCheckpointMs == 0 || (record.triggerMask & kEndCheckpointEndBit) == 0 ||
        (record.triggerMask & kEndCheckpointPollBit) != 0 || record.tracepointMask != 0 ||
        record.notifierMask != 0 || record.cpuMask < kEndCheckpointAnyCpu || record.descriptors.empty()) {
        return false;
    }
    uint32_t bytes = 0;
    for (const IODescriptor& descriptor : record.descriptors) {
        if (descriptor.getAccess() != 0 || descriptor.getSize() == 0) {
            return false;
        }
        bytes += descriptor.getSize();
    }
    // The limit applies to the padded size: 65532 bytes pass, but 65533 round up to 65536 and are
    // refused.
    return (bytes + 3) / 4 * 4 <= kEndCheckpointMaxPayload;
}

bool EndCheckpoint::add(const MessageRecord& record) {
    if (!isEligible(record)) {
        return false;
    }
    Entry& entry = m_entries.emplace_back();
    entry.cpu = record.cpuMask == kEndCheckpointAnyCpu ? std::string("ANY") : std::to_string(record.cpuMask);
    // A message of any CPU is the driver's sample of processor 0.
    entry.cpuIndex = record.cpuMask == kEndCheckpointAnyCpu ? 0 : static_cast<uint16_t>(record.cpuMask);
    entry.pluginId = static_cast<uint8_t>(record.pluginId);
    entry.metricId = static_cast<uint8_t>(record.metricId);
    entry.msgId = static_cast<uint8_t>(record.msgId);
    entry.descriptors = record.descriptors;
    uint32_t bytes = 0;
    for (const IODescriptor& descriptor : record.descriptors) {
        bytes += descriptor.getSize();
    }
    // The driver pads each sample to whole 32-bit words; the checkpoint's records look the same.
    entry.payloadBytes = (bytes + 3) / 4 * 4;
    // Widened before multiplying: 5000 ms is 5,000,000,000 ns, which does not fit in 32 bits.
    entry.periodNs = uint64_t{record.endCheckpointMs} * 1'000'000;
    entry.record.reserve(pwr::kDriverMsgHeaderSize + entry.payloadBytes);
    return true;
}

int EndCheckpoint::open(const std::string& workingDirectory) {
    return m_file.open(workingDirectory, kEndCheckpointSectionName);
}

void EndCheckpoint::clear() {
    // The thread uses everything below without a lock, so it must have ended first.
    stop();
    m_file.discard();
    m_entries.clear();
    m_body.clear();
    m_scratch.clear();
    m_read = nullptr;
    m_writeFailed = false;
    m_fileWhole = false;
}

int EndCheckpoint::keep(std::string& path) {
    stop();
    int result = -1;
    // The tests run in order, so finish() is reached only for an open file whose last rewrite
    // succeeded and that holds a record. After a failed rewrite the file is given up.
    if (m_file.isOpen() && m_fileWhole && !m_body.empty() &&
        m_file.finish(SortedGlobally, pwr::getPVAClockUUID()) == 0) {
        path = m_file.path();
        result = 0;
    }
    clear();  // deletes a file that was not finished
    return result;
}

int EndCheckpoint::start(ReadDescriptor read) {
    // An earlier thread must be joined first: assigning to a joinable std::thread ends the
    // program, and the reader and due times change below without a lock.
    stop();
    if (m_entries.empty() || !m_file.isOpen()) {
        return 0;
    }
    m_read = std::move(read);
    const uint64_t now = pwr::os::monotonicTimeNs();
    for (Entry& entry : m_entries) {
        entry.dueNs = now + entry.periodNs;
    }
    // No thread exists at this point, so no lock is needed. Left set by an earlier stop, the flag
    // would end the new thread's loop at once.
    m_stopping = false;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        PW_WARNING("WARNING: cannot start the end checkpoint of the collection: %s\n", error.what());
        return -1;
    }
    return 0;
}

void EndCheckpoint::stop() {
    // Makes repeated calls harmless, such as clear() after keep() or the destructor after either.
    if (!m_thread.joinable()) {
        return;
    }
    {
        // Set under the lock so that the thread cannot test the flag, miss the notification and
        // then sleep out its full wait.
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void EndCheckpoint::run() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stopping) {
        uint64_t waitNs = 0;
        // Released during the readings so that stop() can set the flag meanwhile. The wait tests
        // the flag before sleeping, so a stop made during a round is seen right after it.
        lock.unlock();
        takeDue(pwr::os::monotonicTimeNs(), waitNs);
        lock.lock();
        m_wake.wait_for(lock, std::chrono::nanoseconds(waitNs), [this] { return m_stopping; });
    }
}

int EndCheckpoint::takeEntry(Entry& entry, std::vector<uint8_t>& scratch) const {
    // Zero-filling also sets the padding: descriptors of 4 and 2 bytes make an 8-byte payload
    // whose last two bytes stay 0. Building in the scratch buffer keeps the earlier record intact
    // if a later descriptor fails.
    scratch.assign(pwr::kDriverMsgHeaderSize + entry.payloadBytes, 0);
    pv_driver_msg_wire header{};
    header.tsc = pwr::getPVATimestamp();
    header.cpuidx = entry.cpuIndex;
    header.plugin_id = entry.pluginId;
    header.metric_id = entry.metricId;
    header.msg_id = entry.msgId;
    header.payload_len = static_cast<uint16_t>(entry.payloadBytes);
    std::memcpy(scratch.data(), &header, sizeof(header));
    std::size_t offset = pwr::kDriverMsgHeaderSize;
    for (const IODescriptor& descriptor : entry.descriptors) {
        if (m_read(entry.cpu, descriptor, scratch.data() + offset, descriptor.getSize()) != 0) {
            return -1;
        }
        offset += descriptor.getSize();
    }
    return 0;
}

int EndCheckpoint::takeDue(uint64_t nowNs, uint64_t& waitNs) {
    // Nothing left to read: the thread sleeps until it is stopped.
    waitNs = uint64_t{24} * 3600 * 1'000'000'000;
    bool changed = false;
    for (Entry& entry : m_entries) {
        if (entry.failed) {
            continue;
        }
        // With a period of 1 s, an entry due at 5.0 s but reached at 5.3 s is next due at 6.3 s.
        if (entry.dueNs <= nowNs) {
            // A late round is not made up for: the next one is a period after this one.
            entry.dueNs = nowNs + entry.periodNs;
            if (m_read != nullptr && takeEntry(entry, m_scratch) == 0) {
                // The swap leaves the old record's storage as the next scratch buffer, without a
                // copy.
                entry.record.swap(m_scratch);
                changed = true;
            } else {
                // The reading failed (and said why): the earlier record stays the latest one
                // known, and the message is not read again, which would repeat the failure.
                entry.failed = true;
                continue;
            }
        }
        // The due time lies after nowNs here, since a due entry was just moved on by its nonzero
        // period, so the difference cannot wrap. Entries due in 300 ms and 700 ms give a wait of
        // 300 ms.
        waitNs = std::min(waitNs, entry.dueNs - nowNs);
    }
    // A round without a new record leaves the file alone, so a failed write is tried again only
    // after the next good reading.
    return changed ? writeFile() : 0;
}

int EndCheckpoint::writeFile() {
    // The records in timestamp order, as the section's sorting promises.
    std::vector<const Entry*> order;
    order.reserve(m_entries.size());
    for (const Entry& entry : m_entries) {
        // An entry not read yet has no timestamp to sort by and is left out.
        if (!entry.record.empty()) {
            order.push_back(&entry);
        }
    }
    // Relies on the timestamp being the first eight bytes of the wire header.
    const auto timestampOf = [](const Entry* entry) {
        uint64_t tsc = 0;
        std::memcpy(&tsc, entry->record.data(), sizeof(tsc));
        return tsc;
    };
    // Sorts pointers, so the entries keep their own order; records with equal timestamps stay in
    // the order they were added.
    std::stable_sort(order.begin(), order.end(),
                     [&timestampOf](const Entry* a, const Entry* b) { return timestampOf(a) < timestampOf(b); });
    m_body.clear();
    for (const Entry* entry : order) {
        m_body.insert(m_body.end(), entry->record.begin(), entry->record.end());
    }
    // Cleared before the write, so that a failure on the way leaves keep() refusing the file.
    m_fileWhole = false;
    if (m_file.replaceRecords(m_body.data(), m_body.size()) != 0) {
        if (m_writeFailed) {
            return -1;
        }
        m_writeFailed = true;
        // Saved before the message is built, because logging can change errno.
        const int errnum = errno;
        PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "WARNING: cannot write the end checkpoint " << m_file.path()
                                            << ": errnum=" << errnum << ": " << pwr::pw_strerrorText(errnum)
                                            << "; a collection that is killed may lose its end readings" << std::endl;
        return -1;
    }
    m_fileWhole = true;
    return 0;
}
