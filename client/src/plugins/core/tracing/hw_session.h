// The hardware event session: it records the sample batches and notifications of the
// collection driver and the events of the trace driver into "<name>_hwSession.etl" while
// the kernel-driver collector collects, and replays that log into a message buffer.
#pragma once
#include <string>
#include <vector>

#include "runtime/etw_session.h"

namespace pwr {
class PVBuffer;
class Metadata;
}  // namespace pwr

class HwSession : public EtwSession {
  public:
    // The run's ETL file name (it must hold ".etl": otherwise the constructor throws) and the
    // buffer the replay fills (null while recording).
    HwSession(const std::string& etlFileName, pwr::PVBuffer* messageBuffer);
    // The same, and the ids of whole trace-driver records from the "PVTRACE" collector
    // metadata of the list (they stay as they were when the list has none).
    HwSession(const std::string& etlFileName, pwr::PVBuffer* messageBuffer,
              const std::vector<pwr::Metadata*>& metadata);
    ~HwSession() override = default;

    pwr::os::TraceLogFile setLogfileCallback() override;

    // The buffer the last constructed session replays into.
    static pwr::PVBuffer* getMessageBuffer();
};

// The providers the session records: the collection driver, then the trace driver.
inline constexpr const char* kCollectionDriverProvider = "e4383c64-17ab-455d-8126-63a0d28e9fa3";
inline constexpr const char* kTraceDriverProvider = "83E4E697-5B98-48FF-A243-03369BE1B347";
