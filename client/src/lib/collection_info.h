// The collection-info record: what the client fills for a collection, kept as given.
#pragma once
#include "pavrit/api.h"

namespace pwr::lib {

// A plain store: setters neither check nor convert, and a later call replaces the earlier value.
// Units therefore differ between fields: a collection time of 10 is ten seconds, a sampling
// interval of 10 is ten milliseconds.
class CollectionInfo_i : public CollectionInfo {
  public:
    void setCollectionTime(uint64_t seconds) override { collectionTime = seconds; }
    uint64_t getCollectionTime() const override { return collectionTime; }
    void setSamplingInterval(uint64_t milliseconds) override { samplingInterval = milliseconds; }
    uint64_t getSamplingInterval() const override { return samplingInterval; }
    void setCallbackInterval(uint64_t milliseconds) override { callbackInterval = milliseconds; }
    uint64_t getCallbackInterval() const override { return callbackInterval; }
    void setMaxDetail(bool value) override { maxDetail = value; }
    bool getMaxDetail() const override { return maxDetail; }
    void setContinuous(bool value) override { continuous = value; }
    bool getContinuous() const override { return continuous; }
    // Only the pointer is stored, so a caller that reuses its buffer for another text also changes
    // what getInputFile reads.
    void setInputFile(const char* path) override { inputFile = path; }
    const char* getInputFile() const override { return inputFile; }
    void setProgram(const char* path) override { program = path; }
    const char* getProgram() const override { return program; }
    // The array is neither copied nor walked here; changing its entries after this call changes
    // what a reader of getFeatures finds.
    void setFeatures(const Info** list) override { features = list; }
    const Info** getFeatures() const override { return features; }
    void setOutputFormats(const Info** list) override { outputFormats = list; }
    const Info** getOutputFormats() const override { return outputFormats; }

  private:
    uint64_t collectionTime = 0;
    uint64_t samplingInterval = 0;
    uint64_t callbackInterval = 0;
    bool maxDetail = false;
    bool continuous = false;
    // Passing null to a setter brings its field back to this initial state.
    const char* inputFile = nullptr;
    const char* program = nullptr;
    const Info** features = nullptr;
    const Info** outputFormats = nullptr;
};

}  // namespace pwr::lib
