// The extra event session: it records the providers the configuration's ETL operations
// name into "<name>_extraSession.etl", and replays that log into a message buffer.
#pragma once
#include <string>

#include "runtime/etw_session.h"

namespace pwr {
class PVBuffer;
}

class ExtraSession : public EtwSession {
  public:
    // The run's ETL file name and the buffer the replay fills (null while recording).
    ExtraSession(const std::string& etlFileName, pwr::PVBuffer* messageBuffer);
    ~ExtraSession() override = default;

    pwr::os::TraceLogFile setLogfileCallback() override;
};
