/*
 * Takes one collection from its opening to the data that describes it. A timed collection writes
 * to a temporary section file, while a continuous one keeps its records in memory for hand-overs,
 * and the flag set on opening selects the path from then on. The calls belong in the order open,
 * start mark, stop mark, finish, because finishing copies the stored times into the result.
 */
#include "plugins/core/collection/section_collector_frame.h"

#include <algorithm>
#include <cerrno>

#include "config/input_msg.h"
#include "plugins/core/collection/section_descriptor.h"
#include "plugins/core/collection/wall_clock.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {
constexpr std::size_t kErrorTextBytes = 256;
}  // namespace

// The name is stored only when it is accepted, so a refused duplicate leaves the list as it was.
bool SectionCollectorFrame::takeMessageName(const pwr::InputMsg* message) {
    if (std::find(m_messageNames.begin(), m_messageNames.end(), message->getName()) != m_messageNames.end()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: adding multiple messages with the same name ("
                                          << message->getName() << ")?!" << std::endl;
        return false;
    }
    m_messageNames.push_back(message->getName());
    return true;
}

void SectionCollectorFrame::logTriggerMask(const char* maskText, const char* bitText, uint8_t mask) {
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << maskText << static_cast<int>(mask) << std::endl;
    for (int kind = 0; kind < kTriggerKinds; ++kind) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "i = " << kind << ", MASK = " << (1 << kind) << std::endl;
        if ((mask & (1u << kind)) != 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << bitText << kind << " is SET!" << std::endl;
        }
    }
}

int SectionCollectorFrame::open(const std::string& workingDirectory, const char* sectionName, bool continuous) {
    // Drops a section left by an earlier collection, also when the new one is continuous and opens
    // none.
    m_section.discard();
    m_continuous = continuous;
    if (continuous) {
        // The times are placeholders until markStart restarts the records with real ones.
        m_records.restart(0, 0);
        return 0;
    }
    return m_section.open(workingDirectory, sectionName);
}

void SectionCollectorFrame::markStart() {
    m_startTimestamp = pwr::getPVATimestamp();
    m_startTimeNs = getWallClockNanoseconds();
    m_records.restart(m_startTimestamp, m_startTimeNs);
}

void SectionCollectorFrame::markStop() {
    m_stopTimestamp = pwr::getPVATimestamp();
    m_stopTimeNs = getWallClockNanoseconds();
    m_records.markIntervalEnd(m_stopTimestamp, m_stopTimeNs);
}

// Moves only the end of the pending records' interval; the stop times that collectionData reports
// change in markStop alone.
void SectionCollectorFrame::markTick() {
    m_records.markIntervalEnd(pwr::getPVATimestamp(), getWallClockNanoseconds());
}

bool SectionCollectorFrame::finishSection(const char* sectionKind) {
    // Without an open section there is nothing to write, which counts as success; continuous
    // collections pass through here.
    if (!m_section.isOpen()) {
        return true;
    }
    const int result = m_section.finish(SortedPerCpu, pwr::getPVAClockUUID());
    if (result == 0) {
        return true;
    }
    // Saved at once, since later library calls may overwrite errno.
    const int errnum = errno;
    char text[kErrorTextBytes];
    pwr::pw_strerror(errnum, text, sizeof(text));
    if (result == 1) {
        PW_WARNING("WARNING: Error seeking back to head of tmp %s collection section: errnum=%d: %s\n",
                   sectionKind, errnum, text);
    } else {
        PW_WARNING(
            "WARNING: Error writing collection descriptor to tmp %s collection section: errnum=%d: %s\n",
            sectionKind, errnum, text);
    }
    m_section.discard();
    return false;
}

bool SectionCollectorFrame::finish(CollectionData& data, const char* sectionKind) {
    // Emptied first, so a failed finish does not leave the previous collection's data with the
    // caller.
    data.reset();
    m_records.discard();
    if (!finishSection(sectionKind)) {
        return false;
    }
    data = collectionData();
    return true;
}

CollectionData SectionCollectorFrame::collectionData() const {
    return CollectionData(m_startTimestamp, m_stopTimestamp, m_startTimeNs, m_stopTimeNs, 0, 0,
                          pwr::getPVAClockUUID(), m_continuous ? std::string() : m_section.path());
}
