// The "json" writer. In a continuous collection every pushed container goes to the
// process's continuous JSON writer, which writes a numbered file per flush. Otherwise the
// containers are accumulated into series of points, one per container, entity and friendly
// name, and <base>.pvjson is written when the output is closed: the system description,
// then per container name its metadata and its series. Points are encoded per series, in
// memory up to a small limit and then in a spill file, and the document is streamed into
// its file, so memory does not grow with the recording.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "continuous_writer/element_reading.h"
#include "framework/plugin.h"
#include "metrics/metric.h"
#include "plugins/writers/spill_file.h"

class ContWriter;
class JsonFileOutput;

class JSONWriter : public WriterPlugin {
  public:
    struct AltUnit {
        std::string name;
        std::string unit;
        double conversion = 1.0;
        bool isCalculatedRate = false;
    };

    // One point as read back: start and end time in microseconds since the collection
    // start, and (state index, value) pairs.
    struct Point {
        uint64_t x = 0;
        uint64_t x1 = 0;
        std::vector<std::pair<uint32_t, double>> values;
    };

    // The data of one entity (or entity and state) of one container.
    class Series {
      public:
        static constexpr std::size_t kMemoryLimit = 32 * 1024;

        std::string metricName;
        std::vector<AltUnit> altUnits;
        std::string friendlyName;
        std::string name;
        pwr::Metric::MetricType metricType = pwr::Metric::SampledDelta;
        bool hasStates = false;
        uint32_t stateCount = 0;

        // The index of a state name, registered at the next free index when new.
        uint32_t registerState(std::string_view state);
        // The state names in index order.
        const std::vector<std::string>& getStateNames() const { return m_stateNames; }

        // A new point with one value, or with the two ends of a range.
        void addPoint(uint64_t x, uint64_t x1, uint32_t state, double value, SpillFile& spill);
        void addRangePoint(uint64_t x, uint64_t x1, uint32_t state, double low, double high,
                           SpillFile& spill);
        // One more value of the last point.
        void addValue(uint32_t state, double value);
        uint64_t getPointCount() const { return m_pointCount; }
        // Hands every point to the visitor in order; false when spilled points could not be
        // read back (the visitor has then seen the points before them).
        bool forEachPoint(const SpillFile& spill, const std::function<void(const Point&)>& visit) const;

      private:
        void startPoint(uint64_t x, uint64_t x1, SpillFile& spill);

        struct TextHash {
            using is_transparent = void;
            std::size_t operator()(std::string_view text) const {
                return std::hash<std::string_view>()(text);
            }
        };
        std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> m_stateIndex;
        std::vector<std::string> m_stateNames;
        std::string m_points;                                 // encoded points not spilled
        std::vector<std::pair<uint64_t, uint32_t>> m_chunks;  // spilled (offset, length), in order
        std::size_t m_lastPoint = 0;                          // offset of the last point in m_points
        uint64_t m_pointCount = 0;
    };

    JSONWriter();
    ~JSONWriter() override;

    int openOutput(const std::string& outputBase, bool continuous) override;
    int closeOutput() override;
    bool flushContinuousResults(const pwr::SystemMetadata& system) override;

    int writeMessage(const pwr::Metric& metric) override;
    int writeMessage(const pwr::SystemMessage& message) override;
    int writeMessage(const pwr::TextMessage& message) override;

    // The series of an element of the container, made at its first element.
    Series& getSeries(const pwr::Metric& metric, const pwr::ElementReading& reading, uint64_t entityId);
    // Orders state names: integers first by value, then the others byte-wise, when any
    // name is an integer; else by the integer after a common prefix when every name has one.
    static void sortStateNames(std::vector<std::string>& names);
    static bool isInteger(const std::string& text, long long& value);
    // The group index of each of the series' state indexes.
    static std::vector<uint32_t> remapStates(const Series& series,
                                             const std::unordered_map<std::string, uint32_t>& groupIndex);

    // The process's continuous writer: null before the first continuous opening.
    static ContWriter* getContWriter();
    const std::vector<std::unique_ptr<Series>>& getAllSeries() const { return m_series; }

  private:
    struct SeriesKey {
        uint32_t container;
        uint64_t entity;
        std::string_view friendlyName;  // points into the series, or the caller's text for lookups
    };
    struct SeriesKeyHash {
        std::size_t operator()(const SeriesKey& key) const;
    };
    struct SeriesKeyEqual {
        bool operator()(const SeriesKey& a, const SeriesKey& b) const {
            return a.container == b.container && a.entity == b.entity && a.friendlyName == b.friendlyName;
        }
    };

    int accumulate(const pwr::Metric& metric);
    int writeDocument(std::FILE* file);
    void writeSystem(JsonFileOutput& out) const;
    void reset();

    std::string m_suffix = ".pvjson";
    std::string m_path;
    // The containers whose points held more values than a point carries, said once each.
    std::set<std::string> m_valuesLeftOutNoted;
    bool m_continuous = false;
    float m_tickScale = 0.0f;
    const pwr::SystemMetadata* m_system = nullptr;
    uint64_t m_startTSC = 0;
    std::string m_commandLine;
    std::string m_version;
    std::string m_driverVersion;
    std::vector<std::unique_ptr<Series>> m_series;  // in order of creation
    std::unordered_map<SeriesKey, Series*, SeriesKeyHash, SeriesKeyEqual> m_seriesByKey;
    std::unique_ptr<SpillFile> m_spill;
    pwr::ElementReader m_reader{"JSON"};
    pwr::ElementReading m_reading;
    bool m_toldEarlyPoint = false;
    bool m_toldLongDuration = false;
};
