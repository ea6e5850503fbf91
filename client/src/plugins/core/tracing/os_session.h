// The OS event session: the kernel logger ("NT Kernel Logger"). It records the kernel's
// event groups that the kernel keywords of the configuration select into
// "<name>_osSession.etl", and replays that log into an ordinary and a rundown buffer.
//
// The groups are chosen through the kernel logger's eight system flag words: begin ORs
// into the words the logger runs with
//
//   always          word 0 |= 0x00000007
//   keyword 1       word 0 |= 0x00000870, word 2 |= 0x00468000
//   keyword 2       word 2 |= 0x00008000, word 4 |= 0x00008000
//   keyword 4       word 0 |= 0x06020F7F, word 2 |= 0x00468000, word 4 |= 0x03028000
//
// and keeps the other words as the logger had them.
#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "runtime/etw_session.h"

namespace pwr {
class PVBuffer;
}

class OsSession : public EtwSession {
  public:
    // The run's ETL file name, the buffers the replay fills (null while recording) and
    // the number of hardware threads (0 while recording; it changes nothing).
    OsSession(const std::string& etlFileName, pwr::PVBuffer* messageBuffer, pwr::PVBuffer* rundownBuffer,
              uint32_t cpuCount);
    ~OsSession() override;

    // The kernel logger's own properties: 2 to 2048 buffers of 1024 KB, the system-logger
    // mode, the system trace control GUID.
    bool setEventTraceProperties() override;
    // Starts the kernel logger (replacing one that runs) and applies the group masks:
    // false when either fails.
    bool begin() override;
    // Stops the kernel logger: false when it was never started or stopping fails.
    bool end() override;
    pwr::os::TraceLogFile setLogfileCallback() override;

    // The group masks of the kernel keywords, ORed into the eight words.
    static void applyKernelKeywords(const std::set<uint32_t>& keywords, uint32_t (&words)[8]);

    std::set<uint32_t> kernelKeywords;
};
