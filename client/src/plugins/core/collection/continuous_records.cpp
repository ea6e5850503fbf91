/*
 * Keeps records in one lazily made buffer until the engine fetches them, together with the start
 * and stop of the interval they cover. A collection begins with a restart, appends records, marks
 * the interval's end and then hands over, which moves the buffer's stores out and makes the stop
 * the next start. A failed append sets a flag that the next hand-over answers by dropping the
 * interval.
 */
#include "plugins/core/collection/continuous_records.h"

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/plugin.h"
#include "runtime/clock_source.h"

ContinuousRecords::~ContinuousRecords() {
    delete m_pending;
}

void ContinuousRecords::restart(uint64_t timestamp, uint64_t timeNs) {
    delete m_pending;
    m_pending = nullptr;
    m_failed = false;
    m_startTimestamp = m_stopTimestamp = timestamp;
    m_startTimeNs = m_stopTimeNs = timeNs;
}

pwr::PVBuffer* ContinuousRecords::pending() {
    if (m_pending == nullptr) {
        // One store: the records arrive in time order, whatever their CPU.
        m_pending = new pwr::PVBuffer(new pwr::PVExtensibleBackingStore(), 1);
    }
    return m_pending;
}

int ContinuousRecords::append(const pv_driver_msg_wire* record) {
    if (pending()->put_msg(record, record->cpuidx) != 0) {
        m_failed = true;
        return -1;
    }
    return 0;
}

int ContinuousRecords::append(const pv_driver_msg_wire& header, const uint8_t* payload) {
    pv_driver_msg message{header.tsc,
                          header.cpuidx,
                          header.plugin_id,
                          header.metric_id,
                          header.msg_id,
                          header.payload_len,
                          const_cast<uint8_t*>(payload)};
    if (pending()->put_msg(&message, header.cpuidx) != 0) {
        m_failed = true;
        return -1;
    }
    return 0;
}

void ContinuousRecords::discard() {
    delete m_pending;
    m_pending = nullptr;
    m_failed = false;
}

void ContinuousRecords::markIntervalEnd(uint64_t timestamp, uint64_t timeNs) {
    m_stopTimestamp = timestamp;
    m_stopTimeNs = timeNs;
}

bool ContinuousRecords::handOver(pwr::PVBuffer& buffer, CollectionData& data) {
    if (m_failed) {
        // The interval's records are incomplete: they go, with their store file.
        delete m_pending;
        m_pending = nullptr;
        m_failed = false;
        // The start stays where it was: after a failed 100 to 200, a next hand-over with stop 300
        // describes 100 to 300.
        return false;
    }
    // Without records the buffer stays untouched, but the interval is still described and true
    // returned.
    if (m_pending != nullptr) {
        buffer.takeStores(*m_pending);
        // Only the emptied shell goes; the next append makes a new buffer.
        delete m_pending;
        m_pending = nullptr;
    }
    data = CollectionData(m_startTimestamp, m_stopTimestamp, m_startTimeNs, m_stopTimeNs, 0, 0,
                          pwr::getPVAClockUUID(), "");
    m_startTimestamp = m_stopTimestamp;
    m_startTimeNs = m_stopTimeNs;
    return true;
}
