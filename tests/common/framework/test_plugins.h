// Small plug-ins for the tests of the framework and of the configuration model: a metric
// plug-in and a collector plug-in whose answers the test sets and whose calls it reads.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/input_msg.h"
#include "config/operation.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/plugin_capability.h"

namespace pwr::test {

// The names of the capabilities, in order.
inline std::vector<std::string> capabilityNames(const std::vector<pwr::PluginCapability*>& capabilities) {
    std::vector<std::string> names;
    for (const pwr::PluginCapability* capability : capabilities) {
        names.push_back(capability->getName());
    }
    return names;
}

// Records the order of the calls it receives in `calls`: "metadata <plug-in id>",
// "initReports", "process <timestamp>@<cpu>" (a message) or "process end" (null),
// "finalizeReports" and "finalizeCollection <feature> <key>=<value>...".
class TestMetricPlugin : public MetricPlugin {
  public:
    explicit TestMetricPlugin(const std::string& uuid = "test-metric-plugin") : MetricPlugin(uuid) {}

    void add(pwr::PluginCapability* capability) { addCapability(capability); }
    void reportWithoutMessages() { setReportsWithoutMessages(); }

    int initReports(WriterStream*, const pwr::SystemMetadata&) override {
        calls.push_back("initReports");
        return initReportsResult;
    }
    int finalizeReports() override {
        calls.push_back("finalizeReports");
        return 0;
    }
    int process(const pwr::SystemMetadata&, const pv_driver_msg* message) override {
        processed.push_back(message != nullptr ? message->tsc : 0);
        calls.push_back(message != nullptr ? "process " + std::to_string(message->tsc) + "@" +
                                                 std::to_string(message->cpuidx)
                                           : std::string("process end"));
        return processResult;
    }
    // The base's answer unless processMetadataResult is set.
    int processMetadata(const pwr::Metadata* metadata) override {
        calls.push_back("metadata " + std::to_string(metadata != nullptr ? metadata->getPluginID() : -1));
        const int base = MetricPlugin::processMetadata(metadata);
        return processMetadataResult != 0 ? processMetadataResult : base;
    }
    int finalizeCollection(const std::string& feature, const pwr::OptionPairs& options,
                           const pwr::SystemMetadata&) override {
        std::string call = "finalizeCollection " + feature;
        for (const auto& [key, value] : options) {
            call += " " + key + "=" + value;
        }
        calls.push_back(call);
        return 0;
    }
    // With messagesToOffer set, appends that many new messages and as many metadata
    // records, which the caller takes over, and answers initResult; otherwise the base's
    // default.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& feature, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override {
        if (messagesToOffer < 0) {
            return MetricPlugin::initializeCollection(messages, metadata, feature, options, system);
        }
        for (int i = 0; i < messagesToOffer; ++i) {
            messages.push_back(new pwr::InputMsg(feature));
            metadata.push_back(new pwr::MetricMetadata(getSID(), i));
        }
        return initResult;
    }

    // Each run started, with the number of calls made before it.
    void beginRun_i(pwr::RunPhase phase) override { runs.emplace_back(phase, calls.size()); }

    std::vector<uint64_t> processed;
    std::vector<std::string> calls;
    std::vector<std::pair<pwr::RunPhase, std::size_t>> runs;
    int processResult = 0;
    int initReportsResult = 0;
    int processMetadataResult = 0;
    int messagesToOffer = -1;
    int initResult = 0;
};

// A metric plug-in that overrides reset and records what it is told.
class ResettingMetricPlugin : public TestMetricPlugin {
  public:
    using TestMetricPlugin::TestMetricPlugin;
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata&) override {
        resets.emplace_back(reason, timestamp);
        return resetResult;
    }

    std::vector<std::pair<ResetReason, uint64_t>> resets;
    ResetReturnCode resetResult = 0;
};

// A collector whose collection steps all succeed and do nothing; tests give it immediate
// reads and writes.
class StubCollectorPlugin : public CollectorPlugin {
  public:
    explicit StubCollectorPlugin(const std::string& uuid) : CollectorPlugin(uuid) {}

    int configureCollector(const std::vector<pwr::InputMsg*>&, const pwr::SystemMetadata&,
                           std::vector<pwr::Metadata*>&, const std::string&, const std::string&, bool,
                           const std::vector<pwr::PVClockSource*>&, const DryRunMap&, uint32_t) override {
        return 0;
    }
    int beginCollection() override { return 0; }
    int endCollection() override { return 0; }
    int pollCollection() override { return 0; }
    int finalizeCollector(CollectionData&) override { return 0; }
};

// Runs CONSTANT messages at once by appending their pairs; records the operation-level
// calls with their CPU texts.
class TestCollectorPlugin : public StubCollectorPlugin {
  public:
    explicit TestCollectorPlugin(const std::string& uuid = "test-collector-plugin")
        : StubCollectorPlugin(uuid) {}

    void offer(const pwr::Operation* operation) { addOperation(operation); }
    // Keeps a requirement that this plug-in made for its operations until it goes.
    pwr::PluginRequirement* keep(pwr::PluginRequirement* requirement) {
        requirements.emplace_back(requirement);
        return requirement;
    }

    using CollectorPlugin::doImmediateRead;
    using CollectorPlugin::doImmediateWrite;
    int doImmediateRead(const pwr::InputMsg* message,
                        std::vector<std::pair<std::string, std::string>>& results) override {
        calls.push_back("read message " + message->getName());
        for (const pwr::Operation* operation : *message) {
            if (const auto* constants = dynamic_cast<const pwr::CONSTANTOperation*>(operation)) {
                results.insert(results.end(), constants->begin(), constants->end());
            }
        }
        return 0;
    }
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override {
        calls.push_back("read " + operation->getName() + " on " + cpu);
        return operationResult;
    }
    int doImmediateWrite(const pwr::InputMsg* message) override {
        calls.push_back("write message " + message->getName());
        return 0;
    }
    int doImmediateWrite(pwr::Operation* operation, const std::string& cpu) override {
        calls.push_back("write " + operation->getName() + " on " + cpu);
        return operationResult;
    }

    std::vector<std::string> calls;
    int operationResult = 0;
    // The requirements of the offered operations; operations do not delete them.
    std::vector<std::unique_ptr<pwr::PluginRequirement>> requirements;
};

}  // namespace pwr::test
