// The base of the writers that run during a continuous collection. After every tick the
// metric engine pushes the containers it filled; processMetric turns each into flat samples
// and, the first time a container id is met in the process, into a tree of metadata that
// describes it. Both wait in the buffers below until the derived writer's flush writes
// them out and empties them. The embedding library's writer derives from this class too;
// since the library runs several collections in one process, each run describes its
// containers again (the set of described ids is emptied when a run's writers open).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "continuous_writer/element_reading.h"

namespace pwr {
class Metric;
struct SystemMetadata;
}  // namespace pwr

class ContinuousWriter {
  public:
    // A node of a tree of texts: the description of a container, of the system, or a
    // nested object.
    class Metadata {
      public:
        // One value of a key: a text, or a nested node (the text then empty).
        struct Data {
            std::string value;
            std::shared_ptr<Metadata> child;
        };
        using ValueList = std::vector<std::shared_ptr<Data>>;

        Metadata(const std::string& name, int32_t id) : name(name), id(id) {}

        void addValue(const std::string& key, const std::string& text);
        void addValue(const std::string& key, const char* text) { addValue(key, std::string(text)); }
        void addValue(const std::string& key, const std::shared_ptr<Metadata>& child);
        void addValue(const std::string& key, uint32_t number);
        void addValue(const std::string& key, uint64_t number);
        void addValue(const std::string& key, float number);
        void addValue(const std::string& key, double number);

        // The values of a key; null when the key is absent.
        const ValueList* find(const std::string& key) const;

        std::string name;  // a container's feature switch tag; empty for nested nodes
        int32_t id;        // a container's id; -1 for nested nodes
        // The keys in the order they were first added, each with its values in order.
        std::vector<std::pair<std::string, ValueList>> values;

      private:
        ValueList& listOf(const std::string& key);
    };

    // One flat measurement.
    struct Sample {
        uint32_t metricId = 0;
        std::string name;        // the entity's name; for sampled-delta containers the state
        // The state of a sampled value whose value is the time spent in it; else the element
        // descriptor's name, or "N/A".
        std::string descriptor;
        uint64_t timestamp = 0;  // of the container's data point, in collection-clock ticks
        double duration = 0.0;   // whole microseconds
        double value = 0.0;
    };

    // The samples since the last flush, in arrival order. Emptying keeps the entries'
    // storage, so a steady stream of samples allocates nothing.
    class SampleList {
      public:
        using const_iterator = std::vector<Sample>::const_iterator;
        Sample& append();
        void clear() { m_size = 0; }
        std::size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        const Sample& operator[](std::size_t i) const { return m_samples[i]; }
        const_iterator begin() const { return m_samples.begin(); }
        const_iterator end() const { return m_samples.begin() + static_cast<std::ptrdiff_t>(m_size); }

      private:
        std::vector<Sample> m_samples;
        std::size_t m_size = 0;
    };

    explicit ContinuousWriter(const std::string& baseName);
    virtual ~ContinuousWriter();
    ContinuousWriter(const ContinuousWriter&) = delete;
    ContinuousWriter& operator=(const ContinuousWriter&) = delete;

    // Writes out the metadata and samples buffered since the last flush and empties both;
    // true on success.
    virtual bool flushContinuousResults(const pwr::SystemMetadata& system) = 0;

    // Turns one container into samples and, at the first sight of its id in the process,
    // into a metadata entry. Always 0.
    int processMetric(const pwr::Metric& metric);

    // Takes the run's system description and the microseconds per tick from it (the
    // single-precision quotient of 1 by the clock in MHz; 0 for a clock that gives none).
    // The description arrives when the run's writers open, before any container: the ids
    // described in earlier runs are forgotten, so that this run describes its own.
    void setSystemMetadata(const pwr::SystemMetadata& system);

    // The entries of metadataByName in the order they are written: by id, so the system
    // node (id -1) first and then the containers in ascending id.
    std::vector<std::pair<const std::string*, const Metadata*>> orderedMetadata() const;

    // Whether a container id has had its metadata produced in this run.
    static bool isAnnounced(uint32_t id);

    std::string baseName;
    const pwr::SystemMetadata* systemMetadata = nullptr;
    double usPerTick = 0.0;
    // The metadata entries produced since the last flush, by container name.
    std::map<std::string, std::shared_ptr<Metadata>> metadataByName;
    SampleList samples;

  private:
    std::shared_ptr<Metadata> buildMetadata(const pwr::Metric& metric);

    pwr::ElementReader m_reader{"continuous"};
    pwr::ElementReading m_reading;
};
