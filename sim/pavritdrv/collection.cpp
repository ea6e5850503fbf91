/*
 * Runs a collection from configure through start, polls and stop, turning register reads into
 * trace events or pending wire records. start, poll, the timer thread and stop call sample with
 * m_lock held; it goes through the CPUs with sampleCpu, which has takeSample fill m_payload and
 * then copies that into m_batch or m_pending. The lock also covers the configuration, the counters
 * and these shared buffers, so the private sampling methods expect it to be held already.
 * configure must have accepted at least one record before start succeeds, and takeContinuous
 * drains m_pending, which the next start clears.
 */
#include "pavritdrv/collection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "os/clock.h"

namespace pwr::sim {

namespace {

constexpr uint32_t kCollectionGeneralFailure = 31;
constexpr uint32_t kCollectionInvalidParameter = 87;
constexpr uint32_t kMaxBatchBytes = os::kMaxUserDataLength;
constexpr uint8_t kEventLevel = 4;

// Copies through memcpy because some targets are unaligned, such as the payload length at byte 13
// of a wire head.
template <typename T>
void put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof(T));
}

// What a sampled word that cannot be read is filled with.
uint8_t failedReadFill(Collector kind) {
    // A collector without a case here gets 0xFF, so a new kind whose words are not registers has
    // to be added to the zero group.
    switch (kind) {
        case Collector::Pmt:
        case Collector::Wakelock:
        case Collector::Wakeup:
        case Collector::ProcName:
            return 0;
        default:
            return 0xFF;
    }
}

}  // namespace

Collection::Collection(RegisterAccess& registers, const CollectorTable& collectors, SimulatedDriver& log,
                       SampleFaults faults)
    : m_registers(registers),
      m_collectors(collectors),
      m_log(log),
      m_faults(std::move(faults)),
      m_batch(kMaxBatchBytes) {
    os::registerProvider(kCollectionDriverProvider, m_provider);
}

Collection::~Collection() {
    // The timer thread uses the provider and the members, so it has to be joined before either
    // goes away. No END samples are taken here; only stop does that.
    stopTimer();
    os::unregisterProvider(m_provider);
}

uint32_t Collection::configure(const uint8_t* blob, uint32_t size, bool continuous, uint32_t perTickSize) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_running) {
        return kCollectionGeneralFailure;
    }
    // Parsed into a local, so a rejected blob leaves the earlier configuration usable.
    CollectionConfig config;
    if (parseCollectionConfig(blob, size, m_registers.processorCount(), m_collectors, config) != 0) {
        return kCollectionInvalidParameter;
    }
    m_continuous = continuous;
    m_perTickSize = perTickSize;
    if (config.records.empty()) {
        m_config.reset();
        return 0;
    }
    // m_payload is shared by all records and sized for the largest one, because takeSample writes
    // into it without a bounds check of its own.
    uint32_t largest = 1;
    for (const auto& record : config.records) {
        largest = std::max(largest, record.readBytes);
    }
    m_payload.assign(largest + 4, 0);
    if (continuous) {
        // Reserves four ticks' worth, held between 1 MiB and 64 MiB: a per-tick size of 1,000,000
        // reserves 4,000,000 bytes, and 100 reserves 1 MiB. The 4ull keeps the product from
        // wrapping in 32 bits.
        m_pending.reserve(
            std::min<uint64_t>(kMaxPendingBytes, std::max<uint64_t>(1u << 20, 4ull * perTickSize)));
    }
    m_config = std::move(config);
    return 0;
}

void Collection::setPollingMode(bool on) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pollingMode = on;
}

uint32_t Collection::start() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_config || m_running) {
        return kCollectionGeneralFailure;
    }
    m_running = true;
    // Wire records of the previous collection that nobody has read are discarded here.
    m_pending.clear();
    m_samples = 0;
    m_dropped = 0;
    m_lostEvents = 0;
    m_faults.restart();
    // The BEGIN pass runs before the timer thread exists and under the lock, so it comes ahead of
    // the first POLL pass.
    sample(kTriggerBegin, kBeginEvent);
    const uint32_t interval = m_config->intervalMs();
    if ((m_continuous || m_config->lowOverhead()) && interval > 0) {
        // The previous stop left the flag set; without this reset the new thread would end at its
        // first wait.
        m_timerStop = false;
        m_timer = std::thread([this, interval] { runTimer(interval); });
    }
    return 0;
}

void Collection::poll() {
    std::lock_guard<std::mutex> lock(m_lock);
    // With a timer mode configured the request is ignored, so POLL records are not sampled twice.
    if (m_running && !m_continuous && !m_config->lowOverhead()) {
        sample(kTriggerPoll, kPollEvent);
    }
}

void Collection::stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_running) {
            return;
        }
        // Cleared before the lock is released, so that a poll or a second stop arriving meanwhile
        // returns without sampling.
        m_running = false;
    }
    // Called without the lock: stopTimer takes it itself, and the join would deadlock if the timer
    // thread were waiting for it. Once joined, no POLL pass can follow the END pass.
    stopTimer();
    std::lock_guard<std::mutex> lock(m_lock);
    // In continuous mode the END samples join m_pending and can still be read after the stop.
    sample(kTriggerEnd, kEndEvent);
    logAllOnes();
    m_log.writeLine("collection samples=" + std::to_string(m_samples) +
                    " dropped=" + std::to_string(m_dropped) + " lost-events=" + std::to_string(m_lostEvents));
}

uint32_t Collection::takeContinuous(uint8_t* out, uint32_t size) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::size_t used = 0;
    // Only finds how many whole records fit, then copies them in one go. With two pending records
    // of 23 bytes and a size of 40, the first is moved and the second stays for the next call. A
    // size too small for the first record returns 0 and removes nothing.
    while (m_pending.size() - used >= kWireHeadBytes) {
        uint16_t payload = 0;
        std::memcpy(&payload, m_pending.data() + used + 13, sizeof(payload));
        const std::size_t length = kWireHeadBytes + payload;
        if (used + length > size) {
            break;
        }
        used += length;
    }
    std::memcpy(out, m_pending.data(), used);
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
    return static_cast<uint32_t>(used);
}

void Collection::sample(uint8_t trigger, uint16_t eventId) {
    const uint64_t now = os::queryPerformanceCounter();
    for (uint32_t cpu = 0; cpu < m_registers.processorCount(); ++cpu) {
        sampleCpu(cpu, trigger, eventId, now);
    }
}

void Collection::sampleCpu(uint32_t cpu, uint8_t trigger, uint16_t eventId, uint64_t now) {
    // The head is written once per CPU and pass. Its byte count at offset 12 is filled in by
    // flushBatch, and later batches of the same CPU reuse the rest.
    put<uint32_t>(m_batch.data(), static_cast<uint32_t>(now >> 32));
    put<uint32_t>(m_batch.data() + 4, static_cast<uint32_t>(now));
    put<uint16_t>(m_batch.data() + 8, static_cast<uint16_t>(cpu));
    put<uint16_t>(m_batch.data() + 10, 0);
    m_batchBytes = kBatchHeadBytes;
    for (const CollectionRecord& record : m_config->records) {
        if ((record.triggers & trigger) == 0 || !record.selects(cpu)) {
            continue;
        }
        // Done before any size check, so a dropped sample has still had its writes applied and
        // counts in m_samples as well as in m_dropped.
        takeSample(record, cpu, now, m_payload.data());
        ++m_samples;
        if (m_continuous) {
            const std::size_t length = kWireHeadBytes + record.readBytes;
            // The wire head holds the payload length in 16 bits, so a longer record cannot be
            // described and is dropped.
            if (record.readBytes > 0xFFFF || m_pending.size() + length > kMaxPendingBytes) {
                ++m_dropped;
                continue;
            }
            uint8_t head[kWireHeadBytes];
            put<uint64_t>(head, now);
            put<uint16_t>(head + 8, static_cast<uint16_t>(cpu));
            head[10] = static_cast<uint8_t>(record.pluginId);
            head[11] = static_cast<uint8_t>(record.metricId);
            head[12] = static_cast<uint8_t>(record.msgId);
            put<uint16_t>(head + 13, static_cast<uint16_t>(record.readBytes));
            m_pending.insert(m_pending.end(), head, head + kWireHeadBytes);
            m_pending.insert(m_pending.end(), m_payload.data(), m_payload.data() + record.readBytes);
            continue;
        }
        // Rounds up to whole words: 5 read bytes give 2 words, a length of 8 + 8 = 16, and 3 bytes
        // of zero padding.
        const uint32_t words = (record.readBytes + 3) / 4;
        const uint32_t length = kSampleHeadBytes + 4 * words;
        // A sample that would not fit even into an empty batch is dropped, as flushing could not
        // make room. This bound also keeps the word count within its 16-bit field.
        if (length > kMaxBatchBytes - kBatchHeadBytes) {
            ++m_dropped;
            continue;
        }
        if (m_batchBytes + length > kMaxBatchBytes) {
            flushBatch(eventId);
        }
        uint8_t* at = m_batch.data() + m_batchBytes;
        const uint8_t head[kSampleHeadBytes] = {
            static_cast<uint8_t>(record.pluginId), 0,
            static_cast<uint8_t>(record.metricId), 0,
            static_cast<uint8_t>(record.msgId),    0,
            static_cast<uint8_t>(words),           static_cast<uint8_t>(words >> 8)};
        std::memcpy(at, head, kSampleHeadBytes);
        std::memcpy(at + kSampleHeadBytes, m_payload.data(), record.readBytes);
        std::memset(at + kSampleHeadBytes + record.readBytes, 0, 4 * words - record.readBytes);
        m_batchBytes += length;
    }
    // A CPU with no matching records sends no event.
    if (!m_continuous && m_batchBytes > kBatchHeadBytes) {
        flushBatch(eventId);
    }
}

void Collection::takeSample(const CollectionRecord& record, uint32_t cpu, uint64_t now, uint8_t* payload) {
    uint32_t offset = 0;
    for (const Descriptor& d : record.descriptors) {
        // A write's bytes are the register read after it. When either fails, a register
        // word (MSR, MMIO, PCI, message bus, telemetry counter, mailbox) reads all ones, as
        // a read that no device answers does on the machine; a telemetry record reads zeros
        // (its GUID 0 says it was not read), as do the words that are no register.
        const bool failed = (d.isWrite() && m_registers.write(d, cpu, now) != 0) ||
                            m_registers.read(d, cpu, now, payload + offset) != 0;
        m_registers.noteSampled(d);
        // Asked for failed reads too, before the outcome is looked at; a real failure then takes
        // precedence over the injected one.
        const bool hit = m_faults.hits(d, now);
        if (failed) {
            std::memset(payload + offset, failedReadFill(d.kind), d.size);
        } else if (hit) {
            m_faults.fill(d, payload + offset);
        }
        // Advances by the full size even on failure, so later descriptors keep their place in the
        // payload.
        offset += d.size;
    }
}

void Collection::logAllOnes() {
    m_faults.forEachHit([this](const Descriptor& d, uint64_t allOnes, uint64_t instants) {
        char where[96];
        if (!describeSource(d, where, sizeof(where))) {
            return;
        }
        char line[224];
        std::snprintf(line, sizeof(line), "all-ones %s %s size=%u samples=%llu of=%llu", collectorName(d.kind), where,
                      static_cast<unsigned>(d.size), static_cast<unsigned long long>(allOnes),
                      static_cast<unsigned long long>(instants));
        m_log.writeLine(line);
    });
}

void Collection::flushBatch(uint16_t eventId) {
    put<uint32_t>(m_batch.data() + 12, m_batchBytes - kBatchHeadBytes);
    os::EventDescriptor descriptor;
    descriptor.id = eventId;
    descriptor.level = kEventLevel;
    os::EventDataDescriptor data;
    data.ptr = reinterpret_cast<uint64_t>(m_batch.data());
    data.size = m_batchBytes;
    if (os::writeEvent(m_provider, descriptor, 1, &data) != 0) {
        // A refused event is counted and not retried, since the batch is reset either way.
        ++m_lostEvents;
    }
    m_batchBytes = kBatchHeadBytes;
}

void Collection::runTimer(uint32_t intervalMs) {
    const auto interval = std::chrono::milliseconds(intervalMs);
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock<std::mutex> lock(m_lock);
    // The wait releases m_lock while it sleeps and holds it again on return, which is what sample
    // needs.
    while (!m_timerWake.wait_until(lock, next, [this] { return m_timerStop; })) {
        sample(kTriggerPoll, kPollEvent);
        next += interval;
        const auto now = std::chrono::steady_clock::now();
        // With a 10 ms interval, a tick due at 10 that finishes at 25 would be next due at 20, so
        // the next one is set to 35.
        if (next <= now) {
            next = now + interval;  // a late tick is not made up for
        }
    }
}

void Collection::stopTimer() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Set under the lock so the timer thread cannot miss the wake-up between testing the flag
        // and going to sleep.
        m_timerStop = true;
    }
    m_timerWake.notify_all();
    if (m_timer.joinable()) {
        m_timer.join();
    }
}

}  // namespace pwr::sim
