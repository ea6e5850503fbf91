// The frame of a feature-table metric plug-in: one capability per row of a static table, one
// worker object (instance) per feature that is requested or that has metadata, and every
// MetricPlugin call dispatched to the instance of the metric id concerned.
//
// A plug-in derives from FeatureTablePlugin<Traits>, where Traits gives:
//   using Instance = ...;                        the worker class
//   static constexpr const char* kClassName;     "AggrTelemBW", for qualified message texts
//   static constexpr const char* kComponentName; its log tag ("aggr-telem-bw")
//   static constexpr bool kForwardsReset;        reset goes to every instance (else Plugin::reset)
//   static const FeatureTable& table();
//   static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
//   static void logInvalidMetricId(int metricId);           addFeatureInstance, id not in the table
//   static void logAddFailedInInit(const std::string& feature);
//   static void logAddFailedInMetadata(int metricId);
//   static void logInitReportsFailed(int metricId);
//   static void logInvalidInstance();                       process, an entry without instance
//   static void configureCapability(pwr::MetricPluginCapability*);  optional: requirements, settings;
//                                      a hook of any other signature does not compile
// The Instance offers initReports, finalizeReports, process, initializeCollection,
// processMetadata (and reset when kForwardsReset) with the plug-in's arguments, 0 for success;
// one that offers storedValueFault() (and name()) has its feature give no table while that is
// not empty.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "feature_table/feature_table_entry.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/plugin_capability.h"
#include "runtime/logging.h"

namespace feature_table {

// Adds one capability per row to the plug-in, in metric id order, and records each row's
// metric id under its name.
void addCapabilities(const FeatureTable& table, const std::function<void(pwr::MetricPluginCapability*)>& add,
                     std::map<std::string, int>& featureIds);

// "<class>::<method>", made only when a message is written.
std::string qualifiedName(const char* className, const char* method);

// The messages every feature-table plug-in writes in the same words.
void logMetricIdNotFound(const char* className, const char* component, const std::string& feature);
void logUnknownMetadataType(const char* component);
void logNoInstanceForMessage(const char* className, const char* component, int metricId);
// A worker's exception, caught by the slot that called it.
void logWorkerException(const char* className, const char* component, const char* slot, const char* what);

// Runs one call of a worker for a slot: its result, or 1 after logging an exception it threw.
template <class Call>
int guarded(const char* className, const char* component, const char* slot, Call call) {
    try {
        return call();
    } catch (const std::exception& error) {
        logWorkerException(className, component, slot, error.what());
    } catch (...) {
        logWorkerException(className, component, slot, "unknown exception");
    }
    return 1;
}

}  // namespace feature_table

template <class Traits>
class FeatureTablePlugin : public MetricPlugin {
  public:
    using Instance = typename Traits::Instance;

    // The instance for a metric id: made from the table row when there is none yet. 1 when
    // the id is in no row.
    int addFeatureInstance(int metricId) {
        const FeatureTable& table = Traits::table();
        const auto row = table.find(metricId);
        if (row == table.end()) {
            Traits::logInvalidMetricId(metricId);
            return 1;
        }
        if (m_featureInstances.count(metricId) != 0) {
            return 0;
        }
        m_featureInstances[metricId] = Traits::makeInstance(getSID(), metricId, row->second);
        return 0;
    }

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override {
        const auto id = m_featureIds.find(featureName);
        if (id == m_featureIds.end()) {
            feature_table::logMetricIdNotFound(Traits::kClassName, Traits::kComponentName, featureName);
            return 1;
        }
        if (addFeatureInstance(id->second) != 0) {
            Traits::logAddFailedInInit(featureName);
            return 1;
        }
        Instance* instance = m_featureInstances[id->second].get();
        const int result = guard("initializeCollection", [&] {
            return instance->initializeCollection(messages, metadata, featureName, options, system);
        });
        if (result == 1) {
            m_featureInstances.erase(id->second);
        }
        return result;
    }

    int processMetadata(const pwr::Metadata* metadata) override {
        if (metadata == nullptr) {
            feature_table::logUnknownMetadataType(Traits::kComponentName);
            return 1;
        }
        int metricId = 0;
        if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
            metricId = static_cast<const pwr::MsgMetadata*>(metadata)->getMetricID();
        } else if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
            metricId = static_cast<const pwr::MetricMetadata*>(metadata)->getMetricID();
        } else {
            feature_table::logUnknownMetadataType(Traits::kComponentName);
            return 1;
        }
        if (addFeatureInstance(metricId) != 0) {
            Traits::logAddFailedInMetadata(metricId);
            return 1;
        }
        Instance* instance = m_featureInstances[metricId].get();
        return guard("processMetadata", [&] { return instance->processMetadata(metadata); });
    }

    // Every instance is called, in metric id order, even after one failed.
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override {
        int result = 0;
        for (auto& entry : m_featureInstances) {
            Instance* instance = entry.second.get();
            if (instance != nullptr &&
                guard("initReports", [&] { return instance->initReports(stream, system); }) == 1) {
                Traits::logInitReportsFailed(entry.first);
                result = 1;
            }
        }
        // A worker that checks the set-up values a result keeps names the one it could not take:
        // its feature gives no table, and that value is the reason said.
        if constexpr (requires(const Instance& instance) { instance.storedValueFault(); }) {
            for (const auto& entry : m_featureInstances) {
                const Instance* instance = entry.second.get();
                if (instance != nullptr && !instance->storedValueFault().empty()) {
                    setNoTableReason(instance->name(),
                                     instance->storedValueFault() + "; the feature cannot be decoded without it");
                }
            }
        }
        return result;
    }

    int finalizeReports() override {
        int result = 0;
        for (auto& entry : m_featureInstances) {
            Instance* instance = entry.second.get();
            if (instance != nullptr && guard("finalizeReports", [&] { return instance->finalizeReports(); }) == 1) {
                result = 1;
            }
        }
        return result;
    }

    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override {
        if (message == nullptr) {
            return 0;
        }
        const auto entry = m_featureInstances.find(message->metric_id);
        if (entry == m_featureInstances.end()) {
            feature_table::logNoInstanceForMessage(Traits::kClassName, Traits::kComponentName, message->metric_id);
            return 1;
        }
        if (entry->second == nullptr) {
            Traits::logInvalidInstance();
            return 1;
        }
        Instance* instance = entry->second.get();
        return guard("process", [&] { return instance->process(system, message); });
    }

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override {
        if constexpr (!Traits::kForwardsReset) {
            return Plugin::reset(reason, timestamp, system);
        } else {
            ResetReturnCode result = 0;
            for (auto& entry : m_featureInstances) {
                Instance* instance = entry.second.get();
                if (instance != nullptr && guard("reset", [&] {
                        return instance->reset(static_cast<uint8_t>(reason), timestamp, system);
                    }) == 1) {
                    result = 1;
                }
            }
            return result;
        }
    }

    // The instance of a metric id, or none.
    Instance* featureInstance(int metricId) const {
        const auto entry = m_featureInstances.find(metricId);
        return entry == m_featureInstances.end() ? nullptr : entry->second.get();
    }

  protected:
    explicit FeatureTablePlugin(const std::string& uuid) : MetricPlugin(uuid) {
        // Each instance reads the words of its own entities and leaves out what was not read.
        setTakesUnreadWords();
        feature_table::addCapabilities(
            Traits::table(),
            [this](pwr::MetricPluginCapability* capability) {
                // A plug-in whose capabilities carry requirements or settings names them in
                // Traits::configureCapability. Only the presence of the name is tested: the
                // call itself is made with the capability's own type, so that a hook declared
                // with another parameter fails to build instead of being passed over.
                if constexpr (requires { &Traits::configureCapability; }) {
                    Traits::configureCapability(capability);
                }
                addCapability(capability);
            },
            m_featureIds);
    }
    // A run starts with no worker: each feature's worker is made again by the run that asks
    // for it, from its own configuration or metadata.
    void beginRun_i(pwr::RunPhase) override { m_featureInstances.clear(); }

  private:
    template <class Call>
    static int guard(const char* slot, Call call) {
        return feature_table::guarded(Traits::kClassName, Traits::kComponentName, slot, call);
    }

    std::map<int, std::unique_ptr<Instance>> m_featureInstances;  // metric id -> the feature's worker
    std::map<std::string, int> m_featureIds;                      // feature name -> metric id
};
