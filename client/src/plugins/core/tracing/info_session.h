// The info event session: it records the info provider's events (the run's metadata) into
// "<name>_infoSession.etl", and replays that log into a system metadata and a metadata list.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/etw_session.h"

namespace pwr {
class SystemMetadata;
class Metadata;
}  // namespace pwr

class InfoSession : public EtwSession {
  public:
    // The run's ETL file name and the targets of the replay (null and 0 for writing):
    // the system metadata to restore, the list to append to, and the version the records
    // are read under unless the log's marker names another.
    InfoSession(const std::string& etlFileName, pwr::SystemMetadata* systemMetadata,
                std::vector<pwr::Metadata*>* metadataList, uint32_t version);
    ~InfoSession() override = default;

    pwr::os::TraceLogFile setLogfileCallback() override;

    // Records into logFile in place of the run's info log (before begin): the log of a run's
    // end is written beside the one of its start and put in its place when whole.
    void recordInto(const std::string& logFile) { m_logFileName = logFile; }
};
