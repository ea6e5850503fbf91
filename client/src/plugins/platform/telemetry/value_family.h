// What the feature-table plug-ins of the telemetry value family (values, P-states, voltages,
// memory-controller states) log in the same words, as the frame's Traits functions. A
// plug-in's traits derive from ValueFamilyTraits<its traits>, which reads kClassName and
// kComponentName from it, and replace what they word otherwise.
#pragma once
#include <string>

namespace value_family {

void logNonExistentMetricId(const char* component);
void logAddFailedInInit(const char* className, const char* component, const std::string& feature);
void logUnknownMetricId(const char* component);
void logInvalidInstance(const char* className, const char* component);

}  // namespace value_family

template <class Traits>
struct ValueFamilyTraits {
    static void logInvalidMetricId(int) { value_family::logNonExistentMetricId(Traits::kComponentName); }
    static void logAddFailedInInit(const std::string& feature) {
        value_family::logAddFailedInInit(Traits::kClassName, Traits::kComponentName, feature);
    }
    static void logAddFailedInMetadata(int) { value_family::logUnknownMetricId(Traits::kComponentName); }
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance() {
        value_family::logInvalidInstance(Traits::kClassName, Traits::kComponentName);
    }
};
