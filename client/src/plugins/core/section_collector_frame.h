// The bookkeeping shared by the collectors that keep one temporary section: the names of the
// messages taken (each name once), the trigger-mask debug lines, the collection's start and
// stop times, and finishing the section into the collection data.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "plugins/core/tmp_section_file.h"

namespace pwr {
class InputMsg;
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

    // Notes the collection's start (or stop) timestamp and wall-clock time.
    void markStart();
    void markStop();

    // Writes the descriptor of an open section. When that fails: a warning naming the
    // section as "tmp <sectionKind> collection section", the section discarded, and false.
    bool finishSection(const char* sectionKind);
    // The collection data of the section with the start and stop times.
    CollectionData collectionData() const;

    TmpSectionFile& section() { return m_section; }

  private:
    std::vector<std::string> m_messageNames;
    TmpSectionFile m_section;
    uint64_t m_startTimestamp = 0;
    uint64_t m_stopTimestamp = 0;
    uint64_t m_startTimeNs = 0;
    uint64_t m_stopTimeNs = 0;
};
