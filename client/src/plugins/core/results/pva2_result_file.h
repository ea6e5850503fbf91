// The result-file plug-in of the ".pv2" format, the program's own result file:
//
//   header word     uint64: the application version (major << 16 | minor << 8 | revision)
//                   with bit 63 set
//   system section  descriptor (sorting 2, no clock) + one serialised system metadata
//   metadata        descriptor (sorting 2, no clock) + the serialised metadata records
//   collector       zero or more: descriptor + wire-form driver-message records
//   sections
//
// After a collection the collectors' temporary section files are appended whole; a result
// written from a buffer holds one collector section of all its records in timestamp order.
// Reading loads every collector section into per-CPU stores handed to the caller's buffer;
// a file cut short gives its whole records and says, at the default verbosity and in the
// reports, that the result is incomplete.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/result_file_plugin.h"

class ResultLoss;

// Reads the records of a collector's temporary section file that was never finished, its
// collection having been killed: the body after the room kept for the descriptor, up to its
// last whole record, sorted as `sorting` says, into the buffer's stores. A record cut short
// at the end is noted in `loss`. 0 (also for a file without records), or -1 when the file
// cannot be read, noted in `loss`. `finished` tells whether the file carries its
// descriptor after all: its collector reached the end of the collection, whose end could
// then not be written into the result (a full disk).
int readUnfinishedSection(const std::string& path, uint16_t sorting, const pwr::SystemMetadata& system,
                          pwr::PVBuffer& buffer, ResultLoss& loss, bool& finished);
// The same for a small section whose records are all taken after the run began (the end
// checkpoint's latest readings): a record stamped before `notBefore` (a timestamp of 0, say)
// would stretch the run to it, and is left out and counted in `loss`. A file larger than
// kCheckedSectionBytes is read as any other.
inline constexpr uint64_t kCheckedSectionBytes = uint64_t{1} << 20;
int readUnfinishedSection(const std::string& path, uint16_t sorting, const pwr::SystemMetadata& system,
                          pwr::PVBuffer& buffer, ResultLoss& loss, bool& finished,
                          uint64_t notBefore);

class PVA2ResultFile : public ResultFilePlugin {
  public:
    // The plug-in with its capability "pv2", version 2.0.0.
    PVA2ResultFile();

    int readResultFile(const std::string& path, uint32_t version, pwr::SystemMetadata& system,
                       std::vector<pwr::Metadata*>& metadata, pwr::PVBuffer& buffer) override;
    // The same, noting what could not be read in `loss` instead of saying it: a file cut
    // short keeps every whole record before the cut.
    int readResultFile(const std::string& path, uint32_t version, pwr::SystemMetadata& system,
                       std::vector<pwr::Metadata*>& metadata, pwr::PVBuffer& buffer, ResultLoss& loss);
    int writeContinuousResult(const std::string& path, const pwr::SystemMetadata& system,
                              const std::vector<pwr::Metadata*>& metadata, pwr::PVBuffer& buffer) override;
    int writeResultFile(const std::string& path, const pwr::SystemMetadata& system,
                        const std::vector<pwr::Metadata*>& metadata,
                        const std::vector<std::string>& sectionFiles) override;
};
