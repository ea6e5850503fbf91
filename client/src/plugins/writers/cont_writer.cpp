/*
 * Writes everything gathered since the previous flush to a numbered JSON file and then empties the
 * containers for the next interval. Each flush builds a tree of system facts, enters it beside the
 * other metadata, and writes two arrays: Metadata, whose nodes writeValues expands recursively,
 * and Data, with one object per sample. A sample refers to its description by ID. The file is
 * created and finished by the output file helpers, and their outcome is the return value.
 */
#include "plugins/writers/cont_writer.h"

#include <cerrno>
#include <memory>

#include "framework/system_metadata.h"
#include "plugins/writers/json_file_output.h"
#include "plugins/writers/output_file.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {
const char* const kContWriterTag = "jsonwriter";
}

void ContWriter::writeValues(JsonFileOutput& out, const Metadata& node) {
    for (const auto& [key, list] : node.values) {
        // A key written without a value would make the JSON invalid, so an empty list is skipped
        // before its key.
        if (list.empty()) {
            continue;
        }
        out.key(key);
        // The shape depends on the count: one value a gives "K":"a", while a and b give
        // "K":["a","b"]. Readers have to accept both.
        if (list.size() > 1) {
            out.writer().StartArray();
        }
        for (const std::shared_ptr<Metadata::Data>& value : list) {
            if (value->child != nullptr) {
                out.writer().StartObject();
                // Only the values of a nested node are written, not its name or id. The recursion
                // ends at nodes without children, so the tree must hold no cycle.
                writeValues(out, *value->child);
                out.writer().EndObject();
            } else {
                out.string(value->value);
            }
        }
        if (list.size() > 1) {
            out.writer().EndArray();
        }
    }
}

bool ContWriter::flushContinuousResults(const pwr::SystemMetadata& system) {
    auto root = std::make_shared<Metadata>("", -1);
    auto platform = std::make_shared<Metadata>("", -1);
    platform->addValue("Platform ID", system.platformID);
    platform->addValue("Plaform Name", system.platformName);
    platform->addValue("CPU Name", system.getFormattedCPUCodeName());
    platform->addValue("CPU Native Name", system.getCPUNativeModelName(system.fms.model));
    platform->addValue("PCH Name", system.getFormattedPCHDeviceName(system.platformName, "PCH"));
    platform->addValue("IOE Name", system.getFormattedPCHDeviceName(system.platformName, "IOE"));
    platform->addValue("Host Name", system.hostName);
    const pwr::TopTree& topology = system.getCPUTopology();
    platform->addValue("Num Packages", topology.getNumPackages());
    platform->addValue("Num Modules", topology.getNumModules());
    platform->addValue("Num Cores", topology.getNumCores());
    platform->addValue("Num Threads", topology.getNumThreads());
    platform->addValue("HFM Frequency MHz", system.hfmFreqMHz);
    platform->addValue("LFM Frequency MHz", system.lfmFreqMHz);
    platform->addValue("CPU Frequency MHz", system.baseFreqMHz);
    platform->addValue("Bus Frequency MHz", system.busFreqMHz);
    root->addValue("Platform", platform);
    auto os = std::make_shared<Metadata>("", -1);
    os->addValue("OS Name", system.osName);
    os->addValue("OS Type", system.osType);
    os->addValue("OS Version", system.osVersion);
    root->addValue("OS", os);
    auto collection = std::make_shared<Metadata>("", -1);
    collection->addValue("Collection Start Timestamp", system.startTSC);
    collection->addValue("Collection Stop Timestamp", system.stopTSC);
    collection->addValue("Collection Duration", system.getCollectionDurationSec());
    root->addValue("Pavrit", collection);
    // Entered before the file is written and removed by the clear at the end, so each flush
    // describes the system with the values passed to it.
    metadataByName.emplace("SystemMetadata", root);

    const std::string path = baseName + "_" + std::to_string(m_flushCount) + ".pvjson";
    // Advanced before the file is opened, so a failed flush uses up its number: if file 3 cannot
    // be created, the next flush writes file 4.
    ++m_flushCount;
    bool written = false;
    std::FILE* file = nullptr;
    if (createOutputFile(file, path)) {
        int writeError = 0;
        {
            // The inner scope destroys the JSON output before finishOutputFile takes over the FILE
            // it writes to; writeError carries the result out.
            auto out = std::make_unique<JsonFileOutput>(file);
            out->writer().StartObject();
            out->key("Metadata");
            out->writer().StartArray();
            for (const auto& [name, node] : orderedMetadata()) {
                out->writer().StartObject();
                out->key("FeatureName");
                out->string(node->name);
                out->key("Name");
                out->string(*name);
                out->key("ID");
                out->writer().Int(node->id);
                writeValues(*out, *node);
                out->writer().EndObject();
            }
            out->writer().EndArray();
            out->key("Data");
            out->writer().StartArray();
            for (const Sample& sample : samples) {
                out->writer().StartObject();
                out->key("ID");
                // Written as a signed 32-bit number, the same form as the ID of the metadata
                // nodes, so that the two can be matched.
                out->writer().Int(static_cast<int32_t>(sample.metricId));
                out->key("Entity");
                out->string(sample.name);
                out->key("Descriptor");
                out->string(sample.descriptor);
                out->key("Timestamp");
                out->writer().Uint64(sample.timestamp);
                out->key("Duration");
                out->number(sample.duration);
                out->key("Value");
                out->number(sample.value);
                out->writer().EndObject();
            }
            out->writer().EndArray();
            out->writer().EndObject();
            // Flushed before error() is read, so that a failure in the last buffered piece is
            // counted too.
            out->flush();
            writeError = out->error();
        }
        written = finishOutputFile(file, path, writeError);
    } else {
        PW_ERROR("ERROR: Could not write %s\n", path.c_str());
    }
    // Both containers are emptied whether or not the file was written: a failed interval is not
    // carried into the next file, and memory does not grow across flushes.
    metadataByName.clear();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kContWriterTag, "INFO: data size = %zu\n", samples.size());
    samples.clear();
    return written;
}
