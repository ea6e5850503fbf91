// The base of the result-file plug-ins: a plug-in that writes a run's result file after a
// collection and reads one back for post-processing. Each announces
// pwr::ResultFilePluginCapability records: the file extension it serves (without the dot)
// and the highest format version it reads. The result-file manager picks the plug-in by
// extension and version and calls the three operations below.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/plugin.h"

class ResultFilePlugin : public Plugin {
  public:
    // 7. Reads the file at path, written by a program of the given version (major << 16 |
    // minor << 8 | revision): fills the system metadata, appends the metadata records (the
    // caller owns them) and puts the recorded messages into the buffer. 0, or -1 on failure.
    virtual int readResultFile(const std::string& path, uint32_t version, pwr::SystemMetadata& system,
                               std::vector<pwr::Metadata*>& metadata, pwr::PVBuffer& buffer) = 0;
    // 8. Writes the records held by the buffer as one result file; the base writes nothing
    // and returns 0.
    virtual int writeContinuousResult(const std::string& path, const pwr::SystemMetadata& system,
                                      const std::vector<pwr::Metadata*>& metadata, pwr::PVBuffer& buffer);
    // 9. Writes the result file of a finished collection from the collectors' temporary
    // section files; the base writes nothing and returns 0.
    virtual int writeResultFile(const std::string& path, const pwr::SystemMetadata& system,
                                const std::vector<pwr::Metadata*>& metadata,
                                const std::vector<std::string>& sectionFiles);
    // 10. Records what is known of a collection as it starts (the system metadata and the
    // metadata list), so that a collection that never ends leaves a result that can be
    // read up to where it stopped; writeResultFile completes it. The base writes nothing
    // and returns 0.
    virtual int writeResultStart(const std::string& path, const pwr::SystemMetadata& system,
                                 const std::vector<pwr::Metadata*>& metadata);
    // Removes what writeResultStart wrote, for a collection that never began (its program
    // could not be launched). The base has nothing to remove.
    virtual void discardResultStart(const std::string& path);

  protected:
    explicit ResultFilePlugin(const std::string& uuid);
};
