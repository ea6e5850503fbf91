/*
 * Connects the output formats of a run with the writer plug-ins that produce them. init looks up a
 * capability for each format, opens the writer behind it and builds one stream over the writers
 * that opened; continuous flushes then go to the writers directly, while the closing goes through
 * the stream. The stream and the set of active writers belong together: releaseStream drops both,
 * and init calls it first so that a second run starts empty.
 */
#include "controller/writer_manager.h"

#include <nlohmann/json.hpp>

#include "config/option.h"
#include "framework/plugin_environment.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/writer_message.h"

namespace {
constexpr pwr::usage::TabLevel kEntryLevel = 2;
}

WriterManager::~WriterManager() {
    releaseStream();
}

// The writers are not deleted, just forgotten, since they are plug-ins that the stream merely
// uses. A second call does no harm, because deleting a null pointer does nothing.
void WriterManager::releaseStream() {
    delete stream;  // unpublishes itself from the environment and the id registry
    stream = nullptr;
    activeWriters.clear();
}

void WriterManager::setCommandlineParams(const std::map<std::string, std::string>& params) {
    setCommandlineParamsForSwitches(params);
}

// The first plug-in that offers something for the format decides. If its first capability is not a
// writer capability, the cast gives null and the plug-ins after it are not asked.
pwr::WriterPluginCapability* WriterManager::getCapabilityFor(const std::string& format,
                                                             const pwr::SystemMetadata& metadata) const {
    for (const auto& [sid, plugin] : plugins) {
        if (plugin == nullptr) {
            continue;
        }
        std::vector<pwr::PluginCapability*> capabilities;
        plugin->getCapabilitiesFor(capabilities, format, metadata);
        if (!capabilities.empty()) {
            return dynamic_cast<pwr::WriterPluginCapability*>(capabilities.front());
        }
    }
    return nullptr;
}

int WriterManager::init(const pwr::SystemMetadata& metadata, const std::vector<std::string>& formats,
                        const std::string& outputPath, bool continuous) {
    releaseStream();
    bool failed = false;
    std::set<pwr::TableClass> tableClasses;
    for (const std::string& format : formats) {
        pwr::WriterPluginCapability* capability = getCapabilityFor(format, metadata);
        // A format without a writer is passed over without a message and does not count as failed.
        // If no other format opens a writer, the run ends at the empty check below.
        if (capability == nullptr) {
            continue;
        }
        if (pwr::mkpath(outputPath) != 0) {
            PW_WARNING("WARNING: Could not create directory %s\n", outputPath.c_str());
            // Writers opened for earlier formats would otherwise keep their outputs open, as no
            // stream exists yet to close them.
            for (WriterPlugin* writer : activeWriters) {
                writer->closeOutput();
            }
            activeWriters.clear();
            return 1;
        }
        auto* writer = dynamic_cast<WriterPlugin*>(capability->getOwner());
        if (writer == nullptr || writer->openOutput(outputPath, continuous) != 0) {
            PW_WARNING("WARNING: ERROR: writer plugin for %s returned ERROR!\n", format.c_str());
            PW_ERROR("ERROR: output format %s could not be opened; it is left out of this run\n",
                     format.c_str());
            failed = true;
            continue;
        }
        // The stream gets the union of the tables that the opened writers support; a writer that
        // failed adds nothing.
        tableClasses.insert(capability->getSupportedTables().begin(), capability->getSupportedTables().end());
        // A set, so a writer that serves two of the formats is held once.
        activeWriters.insert(writer);
    }
    if (activeWriters.empty()) {
        PW_WARNING("WARNING: No writer plugins active\n");
        return 1;
    }
    // Built after the loop, when the set of writers is final.
    stream = new WriterStream(activeWriters);
    stream->m_supportedTableClasses = tableClasses;
    // Published before the first messages are made, and the system description is pushed ahead of
    // the headers.
    g_pluginEnvironment->setWriterStream(stream);
    pwr::SystemMessage message(metadata);
    stream->pushMessage(message);
    pwr::HeaderTextMessage header;
    header.setMessage(metadata.getVersionHeader(true));
    header.setMessage(metadata.getCollectionHeader());
    header.setMessage(metadata.getSystemHWHeader());
    pwr::DataHandleProvider::addStream(stream);
    // With two formats of which one fails to open, the result is still 0 and the other carries on.
    if (failed) {
        // The writers that opened carry the run; the failed ones have been named above.
        PW_WARNING("WARNING: ERROR value in %s = %d\n", "WriterManager::init", -1);
    }
    return 0;
}

bool WriterManager::flushContinuousResults(const pwr::SystemMetadata& metadata) {
    // A failure is remembered but does not end the loop, so the remaining writers still get their
    // flush. Without active writers the result is true.
    bool allFlushed = true;
    for (WriterPlugin* writer : activeWriters) {
        if (!writer->flushContinuousResults(metadata)) {
            allFlushed = false;
        }
    }
    return allFlushed;
}

int WriterManager::closeOutputs() {
    // The stream itself stays in place afterwards; releaseStream removes it.
    return stream != nullptr ? stream->flush() : 0;
}

void WriterManager::printUsage(std::ostream& out, const pwr::PVConfigFileParser*,
                               const pwr::SystemMetadata& metadata, const std::string&, bool showHidden,
                               nlohmann::json* jsonHelp) {
    out << "\t"
        << "Valid Output Formats:"
        << "\n";
    for (const auto& [sid, plugin] : plugins) {
        if (plugin == nullptr) {
            continue;
        }
        std::vector<pwr::PluginCapability*> capabilities;
        plugin->getAllCapabilities(capabilities, metadata);
        for (const pwr::PluginCapability* capability : capabilities) {
            // Hidden formats are left out of both the text and the JSON unless they are asked for.
            if (capability->isHidden() && !showHidden) {
                continue;
            }
            const auto* format = dynamic_cast<const pwr::WriterPluginCapability*>(capability);
            if (format == nullptr) {
                PW_WARNING("WARNING: Non-writer plugin capability %s in writer manager?\n",
                           capability->getName().c_str());
                continue;
            }
            const pwr::usage::Option option(format->getName(), format->getDescription(),
                                            format->getFileSuffix(), "", "", "", "", {}, "", kEntryLevel,
                                            false);
            printOption(out, option) << "\n";
            if (jsonHelp != nullptr) {
                // The JSON help is optional. Indexing with [] creates the nested objects that do
                // not exist yet, so the caller need not prepare them.
                option.formatJson((*jsonHelp)["Post-processing Options"]["--result"]["options"]);
            }
        }
    }
}
