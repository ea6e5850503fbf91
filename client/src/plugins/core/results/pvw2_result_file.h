// The result-file plug-in of the ".etl" format. A result named run.etl is not one file but
// the stem of the session logs of the run:
//
//   run_infoSession.etl    always: a marker event (the application version with bit 63
//                          set), the system metadata, then one event per metadata record
//   run_extraSession.etl, run_hwSession.etl, run_osSession.etl
//                          the logs of the sessions that ran, named by "DATA-FILE"
//                          collector metadata with the pair "ETL" = suffix
//   run_sections.pv2       the collectors' section files, as a whole ".pv2" result, named
//                          by "DATA-FILE" collector metadata with the pair "PV2" = "_sections"
//   run_Capture.etl        the merged trace for outside tools, when logs were queued
//
// Reading restores the metadata from the info log, then replays the extra, hardware and
// OS logs and reads the companion's sections, handing their stores to the caller in that
// order. The info log is first written when the collection starts, without a stop time:
// a run that was killed reads as far as its logs go, and is said to be incomplete, as is
// one whose logs were cut or whose companion is missing. While the collection runs the
// info log also names the collecting process ("DATA-FILE" pair "PID" = its id): the
// collectors' temporary section files, which carry that id in their names and reach the
// disk every second, stand in for the companion of a killed run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/result_file_plugin.h"
#include "runtime/etw_provider.h"

class PVW2ResultFile : public ResultFilePlugin {
  public:
    // The plug-in with its capability "etl", version 2.0.0.
    PVW2ResultFile();

    int readResultFile(const std::string& path, uint32_t version, pwr::SystemMetadata& system,
                       std::vector<pwr::Metadata*>& metadata, pwr::PVBuffer& buffer) override;
    int writeResultFile(const std::string& path, const pwr::SystemMetadata& system,
                        const std::vector<pwr::Metadata*>& metadata,
                        const std::vector<std::string>& sectionFiles) override;
    // Writes the info log with the start of the run and no stop time; writeResultFile
    // writes it again when the collection ends.
    int writeResultStart(const std::string& path, const pwr::SystemMetadata& system,
                         const std::vector<pwr::Metadata*>& metadata) override;
    // Removes the info log written at the start.
    void discardResultStart(const std::string& path) override;
};

// The provider of the info events.
class InfoProvider : public EtwProvider {
  public:
    InfoProvider();
    // Serializes the record and writes it as a struct event: 0, or -1.
    int writeMetadataEvent(const pwr::os::EventDescriptor& descriptor, const pwr::Metadata& metadata);
    // Why the last record could not be written, when the record itself is the cause (too
    // large for an event); empty otherwise.
    const std::string& lastFailure() const { return m_lastFailure; }

  private:
    std::string m_lastFailure;
};

// The session logs of a run, from its "DATA-FILE" collector metadata.
inline constexpr uint32_t kHwSessionLog = 1;
inline constexpr uint32_t kExtraSessionLog = 2;
inline constexpr uint32_t kOsSessionLog = 4;
inline constexpr uint32_t kSectionsCompanion = 8;
uint32_t findSessionLogs(const std::vector<pwr::Metadata*>& metadata);

// The descriptors of the info events.
pwr::os::EventDescriptor infoEventDescriptor(uint16_t id, uint8_t opcode);
inline constexpr uint16_t kMarkerEventId = 3000;
inline constexpr uint16_t kSystemMetadataEventId = 3001;
inline constexpr uint16_t kMessageMetadataEventId = 3002;

// The companion of the collectors' sections: run.etl gives run_sections.pv2. False when the
// name is not one of an ETL result.
bool sectionsCompanionName(const std::string& etlFileName, std::string& out);
