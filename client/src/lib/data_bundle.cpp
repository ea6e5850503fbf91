/*
 * Answers the client's questions about one delivery by reading through to the system description,
 * the flush's points and the description map, none of which it owns or copies as a whole. Each
 * getter that reads the system description tests it for null first and then gives zero or an empty
 * string, so a missing description cannot be told from a zero or empty value.
 */
#include "lib/data_bundle.h"

#include "framework/system_metadata.h"

namespace pwr::lib {

uint32_t Metadata_i::getPlatformId() const {
    return system != nullptr ? system->platformID : 0;
}
std::string Metadata_i::getPlatformName() const {
    return system != nullptr ? system->platformName : std::string();
}
std::string Metadata_i::getCPUName() const {
    return system != nullptr ? system->getFormattedCPUCodeName() : std::string();
}
std::string Metadata_i::getCPUNativeName() const {
    return system != nullptr ? system->getCPUNativeModelName(system->fms.model) : std::string();
}
// Shares its lookup with getIOEName; only the device kind passed along differs.
std::string Metadata_i::getPCHName() const {
    return system != nullptr ? system->getFormattedPCHDeviceName(system->platformName, "PCH") : std::string();
}
std::string Metadata_i::getHostName() const {
    return system != nullptr ? system->hostName : std::string();
}
uint64_t Metadata_i::getNumPackages() const {
    return system != nullptr ? system->getCPUTopology().getNumPackages() : 0;
}
uint64_t Metadata_i::getNumModules() const {
    return system != nullptr ? system->getCPUTopology().getNumModules() : 0;
}
uint64_t Metadata_i::getNumCores() const {
    return system != nullptr ? system->getCPUTopology().getNumCores() : 0;
}
uint64_t Metadata_i::getNumThreads() const {
    return system != nullptr ? system->getCPUTopology().getNumThreads() : 0;
}
float Metadata_i::getHFMFrequency() const {
    return system != nullptr ? system->hfmFreqMHz : 0.0f;
}
float Metadata_i::getLFMFrequency() const {
    return system != nullptr ? system->lfmFreqMHz : 0.0f;
}
// This is the base frequency in MHz, not a current reading.
float Metadata_i::getCPUFrequency() const {
    return system != nullptr ? system->baseFreqMHz : 0.0f;
}
float Metadata_i::getBusFrequency() const {
    return system != nullptr ? system->busFreqMHz : 0.0f;
}
std::string Metadata_i::getOSName() const {
    return system != nullptr ? system->osName : std::string();
}
std::string Metadata_i::getOSType() const {
    return system != nullptr ? system->osType : std::string();
}
std::string Metadata_i::getOSVersion() const {
    return system != nullptr ? system->osVersion : std::string();
}
float Metadata_i::getClockFrequency() const {
    return system != nullptr ? system->pvaClockFreqMHz : 0.0f;
}
std::string Metadata_i::getIOEName() const {
    return system != nullptr ? system->getFormattedPCHDeviceName(system->platformName, "IOE") : std::string();
}

uint64_t DataBundle_i::getStartTSC() const {
    return system != nullptr ? system->startTSC : 0;
}

uint64_t DataBundle_i::getStopTSC() const {
    return system != nullptr ? system->stopTSC : 0;
}

double DataBundle_i::getDurationSec() const {
    return system != nullptr ? system->getCollectionDurationSec() : 0.0;
}

std::list<const MetricData*> DataBundle_i::getMetricData() const {
    std::list<const MetricData*> list;
    // The loop variable must be a reference: the address of a copy would dangle after each pass.
    // The list is new on every call, but its pointers lead into the points vector and hold only
    // while that vector is unchanged.
    for (const MetricData_i& point : points) {
        list.push_back(&point);
    }
    return list;
}

const DataDescription* DataBundle_i::getDataDescription(const MetricData* data) const {
    if (data == nullptr) {
        return nullptr;
    }
    // Descriptions are keyed by metric id, so points with the same id share one description. The
    // returned pointer still belongs to the map.
    const auto found = descriptions.find(data->getId());
    return found != descriptions.end() ? found->second.get() : nullptr;
}

}  // namespace pwr::lib
