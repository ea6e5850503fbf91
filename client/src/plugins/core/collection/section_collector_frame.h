// The bookkeeping shared by the collectors that keep one temporary section: the names of the
// messages taken (each name once), the trigger-mask debug lines, the collection's start and
// stop times, and finishing the section into the collection data. In a continuous
// collection no section is kept: the records wait for the engine's next hand-over.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "plugins/core/collection/continuous_records.h"
#include "plugins/core/collection/tmp_section_file.h"

namespace pwr {
class InputMsg;
class PVBuffer;
}

class SectionCollectorFrame {
  public:
    static constexpr int kTriggerKinds = 5;

    // Forgets the names taken.
    void clearMessageNames() { m_messageNames.clear(); }
    // Notes the message's name: true, or false with an ERROR line when that name was taken
    // already.
    bool takeMessageName(const pwr::InputMsg* message);

    // The debug lines of a trigger mask: maskText and the mask, then for each trigger kind
    // its bit, and bitText with the kind for the bits that are set.
    static void logTriggerMask(const char* maskText, const char* bitText, uint8_t mask);

    // Opens the section of a timed collection; a continuous one keeps its records for the
    // hand-overs instead. 0, or -1 when the section cannot be made.
    int open(const std::string& workingDirectory, const char* sectionName, bool continuous);
    bool isContinuous() const { return m_continuous; }

    // Notes the collection's start (or stop) timestamp and wall-clock time.
    void markStart();
    void markStop();
    // Notes the end of a continuous tick: the pending records' interval ends now.
    void markTick();
    // Hands the records of a continuous collection kept since the last call to the buffer.
    bool handOver(pwr::PVBuffer& buffer, CollectionData& data) { return m_records.handOver(buffer, data); }
    ContinuousRecords& records() { return m_records; }

    // Writes the descriptor of an open section. When that fails: a warning naming the
    // section as "tmp <sectionKind> collection section", the section discarded, and false.
    bool finishSection(const char* sectionKind);
    // Ends a collection: records never handed over go, an open section is written out and
    // `data` describes the collection. False when the section could not be written.
    bool finish(CollectionData& data, const char* sectionKind);
    // The collection data of the section with the start and stop times (no file in a
    // continuous collection).
    CollectionData collectionData() const;

    TmpSectionFile& section() { return m_section; }

  private:
    std::vector<std::string> m_messageNames;
    TmpSectionFile m_section;
    ContinuousRecords m_records;
    bool m_continuous = false;
    uint64_t m_startTimestamp = 0;
    uint64_t m_stopTimestamp = 0;
    uint64_t m_startTimeNs = 0;
    uint64_t m_stopTimeNs = 0;
};
