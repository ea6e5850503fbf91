// What one flush of the library writer hands to the client: the bundle, a view of each
// buffered data point, and a view of the run's system description. All of it lives only
// during the client's onData.
#pragma once
#include <map>
#include <memory>
#include <vector>

#include "continuous_writer/continuous_writer.h"
#include "pavrit/api.h"

namespace pwr {
struct SystemMetadata;
}

namespace pwr::lib {

// A view of one buffered data point.
class MetricData_i : public MetricData {
  public:
    explicit MetricData_i(const ContinuousWriter::Sample* sample) : sample(sample) {}
    int getId() const override { return static_cast<int>(sample->metricId); }
    const std::string& getEntity() const override { return sample->name; }
    const std::string& getDescriptor() const override { return sample->descriptor; }
    uint64_t getTimestamp() const override { return sample->timestamp; }
    double getDuration() const override { return sample->duration; }
    double getValue() const override { return sample->value; }

  private:
    const ContinuousWriter::Sample* sample;
};

// A view of the run's system description.
class Metadata_i : public pwr::lib::Metadata {
  public:
    explicit Metadata_i(const pwr::SystemMetadata* system) : system(system) {}
    uint32_t getPlatformId() const override;
    std::string getPlatformName() const override;
    std::string getCPUName() const override;
    std::string getCPUNativeName() const override;
    std::string getPCHName() const override;
    std::string getHostName() const override;
    uint64_t getNumPackages() const override;
    uint64_t getNumModules() const override;
    uint64_t getNumCores() const override;
    uint64_t getNumThreads() const override;
    float getHFMFrequency() const override;
    float getLFMFrequency() const override;
    float getCPUFrequency() const override;
    float getBusFrequency() const override;
    std::string getOSName() const override;
    std::string getOSType() const override;
    std::string getOSVersion() const override;
    float getClockFrequency() const override;
    std::string getIOEName() const override;

  private:
    const pwr::SystemMetadata* system;
};

using DescriptionMap = std::map<int, std::unique_ptr<DataDescription>>;

class DataBundle_i : public DataBundle {
  public:
    // The points are the views of one flush, in the order of the writer's sample list.
    DataBundle_i(const pwr::SystemMetadata* system, const std::vector<MetricData_i>& points,
                 const DescriptionMap& descriptions)
        : system(system), points(points), descriptions(descriptions), metadata(system) {}

    uint64_t getStartTSC() const override;
    uint64_t getStopTSC() const override;
    double getDurationSec() const override;
    const pwr::lib::Metadata* getMetadata() const override { return &metadata; }
    std::list<const MetricData*> getMetricData() const override;
    const DataDescription* getDataDescription(const MetricData* data) const override;

  private:
    const pwr::SystemMetadata* system;
    const std::vector<MetricData_i>& points;
    const DescriptionMap& descriptions;
    Metadata_i metadata;
};

}  // namespace pwr::lib
