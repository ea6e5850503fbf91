// The records of a run that an OS-traced plug-in leaves out because they are cut short or
// malformed. Each is warned of as it comes (at -d 2); their number is said once, when the
// plug-in finishes its reports, at the default verbosity: the reports lack them.
#pragma once
#include <cstdint>

#include "runtime/logging.h"
#include "runtime/pw_utils.h"

class SkippedRecords {
  public:
    // On the per-record path: a count, nothing more.
    void count() { ++m_count; }
    uint64_t total() const { return m_count; }
    void clear() { m_count = 0; }
    // "WARNING: <who> skipped <n> <what> that were cut short or malformed; they are missing
    // from <reports>." when any was skipped; the count then starts again.
    void sayOnce(const char* who, const char* what, const char* reports) {
        if (m_count == 0) {
            return;
        }
        PW_ERROR("WARNING: %s skipped %llu %s that were cut short or malformed; they are missing from %s.\n", who,
                 pwr::asULL(m_count), what, reports);
        m_count = 0;
    }

  private:
    uint64_t m_count = 0;
};
