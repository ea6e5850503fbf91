// The writer plug-ins: opening the writers of the run's output formats, the one writer
// stream through which every writer message travels, the flush of continuous results,
// the closing of the outputs and the "Valid Output Formats:" part of the help.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "controller/managers.h"
#include "framework/plugin_capability.h"
#include "framework/writer_stream.h"

class WriterManager : public Manager {
  public:
    WriterManager() = default;
    // Deletes the stream.
    ~WriterManager() override;

    int registerPlugin(Plugin* plugin) override { return Manager::registerPlugin(plugin); }
    void printUsage(std::ostream& out, const pwr::PVConfigFileParser* parser,
                    const pwr::SystemMetadata& metadata, const std::string& platformName, bool showHidden,
                    nlohmann::json* jsonHelp) override;
    void setCommandlineParams(const std::map<std::string, std::string>& params) override;

    // The first writer capability that answers to the format on this system, or null.
    pwr::WriterPluginCapability* getCapabilityFor(const std::string& format,
                                                  const pwr::SystemMetadata& metadata) const;

    // Opens the writers of the formats under the output path and publishes the stream with
    // the system description and the three report headers. A stream of an earlier run is
    // released first. A writer that fails to open is left out with a warning and the others
    // go on: 0 when at least one writer is active. 1 when no writer is active, or when the
    // output directory cannot be created (then the writers opened so far are closed again).
    int init(const pwr::SystemMetadata& metadata, const std::vector<std::string>& formats,
             const std::string& outputPath, bool continuous);
    // Asks every active writer to flush its continuous results; true when all succeeded.
    bool flushContinuousResults(const pwr::SystemMetadata& metadata);
    // Closes the outputs of the active writers through the stream; 0 when all succeeded, 1
    // otherwise, 0 without a stream.
    int closeOutputs();

    WriterStream* getStream() const { return stream; }
    const std::set<WriterPlugin*>& getActiveWriters() const { return activeWriters; }

    // Unpublishes and deletes the stream and forgets the active writers (closed already, or
    // never to be written again).
    void releaseStream();

  private:

    WriterStream* stream = nullptr;
    std::set<WriterPlugin*> activeWriters;
};
