// The writer of the output format "lib": in a continuous collection it hands each flush to
// the client's callback as a data bundle, with a description of every container the first
// time the run delivers it. Created and registered by the handle; hidden from the help.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "continuous_writer/continuous_writer.h"
#include "framework/plugin.h"
#include "lib/data_bundle.h"
#include "pavrit/api.h"

class LibraryWriter : public WriterPlugin, public ContinuousWriter {
  public:
    static constexpr const char* kUUID = "2e820d9e-2f9e-4cdb-a81d-056273a7a393";

    // The description of one container, taken from its continuous-writer metadata.
    class DataDescriptionImpl : public pwr::lib::DataDescription {
      public:
        DataDescriptionImpl(const std::string& metricName, const ContinuousWriter::Metadata& metadata);
        std::string getFeatureName() const override { return featureName; }
        std::string getMetricName() const override { return metricName; }
        std::string getQuantity() const override { return quantity; }
        std::string getUnits() const override { return units; }
        std::string getType() const override { return type; }
        std::vector<std::string> getStates() const override { return states; }

      private:
        std::string featureName;
        std::string metricName;
        std::string quantity;
        std::string units;
        std::string type;
        std::vector<std::string> states;
    };

    LibraryWriter();
    ~LibraryWriter() override;

    int openOutput(const std::string& outputPrefix, bool continuous) override;
    // Forgets the descriptions and the callback: a client sets it again for the next run.
    int closeOutput() override;
    // Describes the containers first seen since the last flush, delivers the buffered points
    // to the callback (when one is set) and empties the buffers. Always true.
    bool flushContinuousResults(const pwr::SystemMetadata& system) override;

    void setCallback(ClientCallback* client) { callback.store(client, std::memory_order_release); }
    bool hasCallback() const { return callback.load(std::memory_order_acquire) != nullptr; }

  private:
    int writeMessage(const pwr::Metric& metric) override;
    int writeMessage(const pwr::SystemMessage& message) override;

    std::atomic<ClientCallback*> callback{nullptr};
    pwr::lib::DescriptionMap descriptions;
    std::vector<pwr::lib::MetricData_i> points;  // the views of the flush, storage kept
};
