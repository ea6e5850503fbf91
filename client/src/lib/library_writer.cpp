/*
 * Turns buffered samples and container metadata into a bundle for the client's onData. Metrics
 * pass through processMetric, and a system message sets the system metadata;
 * flushContinuousResults then adds new descriptions, wraps the samples in views and makes the
 * call. Descriptions build up from flush to flush, while the samples and pending metadata are
 * emptied each time. closeOutput ends the run by dropping the descriptions and the callback.
 */
#include "lib/library_writer.h"

#include "framework/plugin_capability.h"
#include "lib/client_call.h"
#include "runtime/logging.h"
#include "runtime/writer_message.h"

namespace {

constexpr const char* kLibraryWriterTag = "continuous_writer";

// The text of a key's first value, or empty.
std::string firstText(const ContinuousWriter::Metadata& node, const char* key) {
    const ContinuousWriter::Metadata::ValueList* values = node.find(key);
    if (values == nullptr || values->empty() || values->front() == nullptr) {
        return {};
    }
    return values->front()->value;
}

}  // namespace

LibraryWriter::DataDescriptionImpl::DataDescriptionImpl(const std::string& metricName,
                                                        const ContinuousWriter::Metadata& metadata)
    : featureName(metadata.name), metricName(metricName), type(firstText(metadata, "Type")) {
    // The name and units sit one level down, in the child node of the first Quantity value;
    // without that child both stay empty.
    const ContinuousWriter::Metadata::ValueList* quantities = metadata.find("Quantity");
    if (quantities != nullptr && !quantities->empty() && quantities->front() != nullptr &&
        quantities->front()->child != nullptr) {
        quantity = firstText(*quantities->front()->child, "Name");
        units = firstText(*quantities->front()->child, "Units");
    }
    if (const ContinuousWriter::Metadata::ValueList* values = metadata.find("States")) {
        for (const auto& value : *values) {
            if (value != nullptr) {
                states.push_back(value->value);
            }
        }
    }
}

LibraryWriter::LibraryWriter() : WriterPlugin(kUUID), ContinuousWriter("") {
    auto* capability = new pwr::WriterPluginCapability(
        {}, "lib", "Write data continuous trace information back to library interface", "", true);
    capability->setHidden();
    addCapability(capability);
}

LibraryWriter::~LibraryWriter() = default;

// Nothing is opened, since the output goes to the callback.
int LibraryWriter::openOutput(const std::string&, bool) {
    return 0;
}

int LibraryWriter::closeOutput() {
    descriptions.clear();
    callback.store(nullptr, std::memory_order_release);
    return 0;
}

int LibraryWriter::writeMessage(const pwr::Metric& metric) {
    return processMetric(metric);
}

int LibraryWriter::writeMessage(const pwr::SystemMessage& message) {
    const pwr::SystemMetadata* system = message.getSystemMetadata();
    if (system == nullptr) {
        return 0;
    }
    setSystemMetadata(*system);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLibraryWriterTag, "INFO: wrote system message\n");
    return 0;
}

bool LibraryWriter::flushContinuousResults(const pwr::SystemMetadata& system) {
    ClientCallback* client = callback.load(std::memory_order_acquire);
    if (client != nullptr) {
        for (const auto& [name, metadata] : metadataByName) {
            if (metadata != nullptr) {
                // Keyed by container id and kept after this flush, because metadataByName is
                // emptied below and later bundles are given the same map.
                descriptions[metadata->id] = std::make_unique<DataDescriptionImpl>(name, *metadata);
            }
        }
        points.clear();
        points.reserve(samples.size());
        for (const ContinuousWriter::Sample& sample : samples) {
            points.emplace_back(&sample);
        }
        const pwr::lib::DataBundle_i bundle(&system, points, descriptions);
        try {
            const pwr::lib::ClientCallScope inClient;
            client->onData(&bundle);
        } catch (...) {
            // A throwing client is logged and the flush goes on, so its samples are dropped rather
            // than sent again.
            PW_ERROR("ERROR: Sending data to library writer plugin callback");
        }
        // The views point into samples, so they go before samples is emptied; clear keeps the
        // capacity for the next flush.
        points.clear();
    }
    metadataByName.clear();
    samples.clear();
    return true;
}
