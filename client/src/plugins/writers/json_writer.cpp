/*
 * Turns the metrics of a collection into JSON. In a continuous run each metric goes straight to a
 * shared ContWriter, which writes numbered files. Otherwise accumulate() turns the elements of a
 * data point into encoded points of per-series buffers, which overflow into one spill file, and
 * closeOutput() writes the whole document by grouping the series by metric name and decoding their
 * points again. openOutput() clears the previous run and must come first. The system message must
 * precede the metrics, because it supplies the start timestamp and tick scale from which the times
 * of the points are computed.
 */
#include "plugins/writers/json_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "buffer/pv_extensible_backing_store.h"
#include "continuous_writer/continuous_writer.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "os/files.h"
#include "plugins/writers/cont_writer.h"
#include "plugins/writers/json_file_output.h"
#include "plugins/writers/output_file.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/writer_message.h"

namespace {

const char* const kJsonWriterTag = "jsonwriter";

// Bytes before the values of an encoded point: x, x1 and the 32-bit value count, which therefore
// sits at offset 16. startPoint(), addValue() and decodePoints() all depend on this layout.
constexpr std::size_t kPointHeader = 8 + 8 + 4;
// Bytes per encoded value: a 32-bit state index, then a double. A point with two values takes 20 +
// 2 * 12 = 44 bytes.
constexpr std::size_t kPointValue = 4 + 8;

// The one continuous writer, shared by all instances of JSONWriter in the process. It is null
// until openOutput() is called for a continuous collection, so users have to check it.
std::unique_ptr<ContWriter>& contWriter() {
    static std::unique_ptr<ContWriter> writer;
    return writer;
}

// Appends the raw bytes of a value in native byte order, without padding; get() is the
// counterpart.
template <class T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// Copies instead of casting the pointer, because packed points of 20 + 12n bytes leave their
// 8-byte fields unaligned.
template <class T>
T get(const char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// Unpacks a version word: the upper 16 bits, then one byte each. 0x00020103 gives "2.1.3".
std::string versionText(uint32_t word) {
    return std::to_string(word >> 16) + "." + std::to_string((word >> 8) & 0xFF) + "." +
           std::to_string(word & 0xFF);
}

// Decodes the points of one run of encoded bytes; false when the bytes end inside a point.
bool decodePoints(const char* bytes, std::size_t length, JSONWriter::Point& point,
                  const std::function<void(const JSONWriter::Point&)>& visit) {
    std::size_t at = 0;
    while (at < length) {
        if (length - at < kPointHeader) {
            return false;
        }
        point.x = get<uint64_t>(bytes + at);
        point.x1 = get<uint64_t>(bytes + at + 8);
        const uint32_t count = get<uint32_t>(bytes + at + 16);
        at += kPointHeader;
        // Dividing the bytes left avoids the overflow that multiplying a large count could cause.
        // With 30 bytes left, two values fit (30 / 12 = 2) and a count of 3 is refused.
        if ((length - at) / kPointValue < count) {
            return false;
        }
        // One Point is reused for the whole run to spare allocations, so a visitor must copy what
        // it wants to keep after it returns.
        point.values.clear();
        for (uint32_t i = 0; i < count; ++i) {
            point.values.emplace_back(get<uint32_t>(bytes + at), get<double>(bytes + at + 4));
            at += kPointValue;
        }
        visit(point);
    }
    return true;
}

}  // namespace

// ---- series ----

uint32_t JSONWriter::Series::registerState(std::string_view state) {
    // Gives each distinct state text a number in order of first appearance. The number is also the
    // position of the text in m_stateNames, which remapStates() relies on, so the map, the list
    // and stateCount must grow together.
    const auto found = m_stateIndex.find(state);
    if (found != m_stateIndex.end()) {
        return found->second;
    }
    m_stateIndex.emplace(std::string(state), stateCount);
    m_stateNames.emplace_back(state);
    return stateCount++;
}

// Begins a point with no values yet. The buffer is spilled only here, before the new header, so
// each chunk holds whole points and can be decoded by itself. When the spill file refuses the
// bytes they stay in memory and the next point tries again, so nothing is lost.
void JSONWriter::Series::startPoint(uint64_t x, uint64_t x1, SpillFile& spill) {
    if (m_points.size() >= kMemoryLimit) {
        uint64_t offset = 0;
        if (spill.append(m_points, offset)) {
            m_chunks.emplace_back(offset, static_cast<uint32_t>(m_points.size()));
            m_points.clear();
        }
    }
    // Taken after a possible spill, because clearing the buffer moves the new point to offset 0.
    m_lastPoint = m_points.size();
    put<uint64_t>(m_points, x);
    put<uint64_t>(m_points, x1);
    put<uint32_t>(m_points, 0);
    ++m_pointCount;
}

// Adds a value to the point begun last by raising the count in its header and appending the pair.
// This works because a spill happens only in startPoint(), so the last point is still in memory.
// Nothing may be appended between the points' values, or the count would no longer describe the
// bytes after it. Without a point there is no header to change and the value is ignored.
void JSONWriter::Series::addValue(uint32_t state, double value) {
    if (m_pointCount == 0) {
        return;
    }
    const uint32_t count = get<uint32_t>(m_points.data() + m_lastPoint + 16) + 1;
    std::memcpy(m_points.data() + m_lastPoint + 16, &count, sizeof(count));
    put<uint32_t>(m_points, state);
    put<double>(m_points, value);
}

void JSONWriter::Series::addPoint(uint64_t x, uint64_t x1, uint32_t state, double value, SpillFile& spill) {
    startPoint(x, x1, spill);
    addValue(state, value);
}

// Stores both bounds under the same state, low first: writeDocument() writes the first value as y
// and the second as y1.
void JSONWriter::Series::addRangePoint(uint64_t x, uint64_t x1, uint32_t state, double low, double high,
                                       SpillFile& spill) {
    startPoint(x, x1, spill);
    addValue(state, low);
    addValue(state, high);
}

// Visits the spilled chunks in the order they were written and then the points still in memory,
// which is the order in which they were added. False means that a chunk could not be read or ended
// inside a point; points visited before that have already reached the visitor.
bool JSONWriter::Series::forEachPoint(const SpillFile& spill,
                                      const std::function<void(const Point&)>& visit) const {
    Point point;
    std::vector<char> chunk;
    for (const auto& [offset, length] : m_chunks) {
        chunk.resize(length);
        if (!spill.read(offset, chunk.data(), length) || !decodePoints(chunk.data(), length, point, visit)) {
            return false;
        }
    }
    return decodePoints(m_points.data(), m_points.size(), point, visit);
}

// ---- the writer ----

JSONWriter::JSONWriter() : WriterPlugin("2e820d9e-2f9e-4cdb-a81d-056273a7a392") {
    addCapability(new pwr::WriterPluginCapability(
        {}, "json", "Write data trace file (.pvjson) in JSON format for visualization with Lumeric",
        ".pvjson", true));
}

JSONWriter::~JSONWriter() = default;

ContWriter* JSONWriter::getContWriter() {
    return contWriter().get();
}

void JSONWriter::reset() {
    // The map holds plain pointers to the series that m_series owns, so it is emptied before they
    // are destroyed.
    m_seriesByKey.clear();
    m_series.clear();
    m_spill.reset();
    m_reader.clear();
    m_system = nullptr;
    m_tickScale = 0.0f;
    m_startTSC = 0;
    m_commandLine.clear();
    m_version.clear();
    m_driverVersion.clear();
    m_toldEarlyPoint = false;
    m_toldLongDuration = false;
}

int JSONWriter::openOutput(const std::string& outputBase, bool continuous) {
    // No file is created here. For an ordinary run only the path is kept, and closeOutput()
    // creates the file once all points are known.
    reset();
    m_path = outputBase + m_suffix;
    m_continuous = continuous;
    if (continuous) {
        // A new run starts numbering its files from 0 under its own base name.
        contWriter() = std::make_unique<ContWriter>(outputBase);
    }
    return 0;
}

int JSONWriter::writeMessage(const pwr::TextMessage&) {
    return 0;
}

int JSONWriter::writeMessage(const pwr::SystemMessage& message) {
    const pwr::SystemMetadata* system = message.getSystemMetadata();
    if (system == nullptr) {
        return 0;
    }
    // Only the pointer is kept. writeSystem() reads the metadata again at the end of the run,
    // including the stop timestamp, so the object has to live until closeOutput() has finished.
    m_system = system;
    m_startTSC = system->startTSC;
    // Microseconds per tick: 2000 MHz gives 0.0005. A frequency of zero makes the division
    // infinite, and the scale then becomes 0, which puts x1 of every point at 0 instead of at a
    // meaningless number.
    const float scale = 1.0f / system->pvaClockFreqMHz;
    m_tickScale = std::isfinite(scale) && scale > 0.0f ? scale : 0.0f;
    m_reader.clear();
    m_reader.setTickScale(static_cast<double>(m_tickScale), m_tickScale);
    if (m_continuous) {
        if (ContWriter* writer = getContWriter()) {
            writer->setSystemMetadata(*system);
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, "continuous_writer", "INFO: wrote system message\n");
    } else {
        // Each word is preceded by a blank, the first one too, so the words "a" and "b" give " a
        // b".
        m_commandLine.clear();
        for (const std::string& word : system->commandLine) {
            m_commandLine += " ";
            m_commandLine += word;
        }
        m_version = versionText(system->appVersion);
        m_driverVersion = versionText(system->driverVersion);
    }
    return 0;
}

// Writes out what the continuous writer has gathered so far. Returns false with a warning when the
// output was not opened for a continuous collection.
bool JSONWriter::flushContinuousResults(const pwr::SystemMetadata& system) {
    ContWriter* writer = getContWriter();
    if (!m_continuous || writer == nullptr) {
        PW_WARNING("WARNING: The JSON output was not opened for a continuous collection\n");
        return false;
    }
    return writer->flushContinuousResults(system);
}

int JSONWriter::writeMessage(const pwr::Metric& metric) {
    // An exception from a single metric becomes a warning and the result 1, so the metrics after
    // it can still be written.
    try {
        if (m_continuous) {
            ContWriter* writer = getContWriter();
            return writer != nullptr ? writer->processMetric(metric) : 1;
        }
        return accumulate(metric);
    } catch (const std::exception& e) {
        PW_WARNING("WARNING: Could not write metric %s: %s\n", metric.getName().c_str(), e.what());
        return 1;
    }
}

std::size_t JSONWriter::SeriesKeyHash::operator()(const SeriesKey& key) const {
    // The name is hashed up to its first NUL with wrapping 32-bit arithmetic. Going through signed
    // char gives bytes above 127 the same hash whether plain char is signed or not.
    uint32_t h = 0;
    for (const char c : key.friendlyName) {
        if (c == '\0') {
            break;
        }
        h = h * 101u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    // The container goes into the upper half; the name hash and the low half of the entity are
    // added below it. Container 1, name "ab" (97 * 101 + 98 = 9895) and entity 3 give 2^32 + 9898.
    // Different keys may share a hash, and comparing the keys then tells them apart.
    return static_cast<std::size_t>((uint64_t{key.container} << 32) + h + (key.entity & 0xFFFFFFFFu));
}

// Finds the series of a metric, entity and reading name, or makes it. The reading that creates a
// series fixes its name and whether it has states; later readings only add states and points.
JSONWriter::Series& JSONWriter::getSeries(const pwr::Metric& metric, const pwr::ElementReading& reading,
                                          uint64_t entityId) {
    const SeriesKey lookup{metric.getId(), entityId, reading.name};
    const auto found = m_seriesByKey.find(lookup);
    if (found != m_seriesByKey.end()) {
        return *found->second;
    }
    auto series = std::make_unique<Series>();
    if (const pwr::Quantity* quantity = metric.getQuantity()) {
        // The metric's own unit goes first with a conversion of 1, and the rate derived from it,
        // if there is one, second. writeDocument() counts on this order when it takes the front
        // unit for plain values and the back unit for rates.
        series->altUnits.push_back({quantity->toQuantityString(), pwr::readingUnits(metric), 1.0,
                                    quantity->toQuantity() == pwr::QuantityType::Rate});
        const pwr::Quantity* rate = nullptr;
        double factor = 1.0;
        if (quantity->getRateConversion(rate, factor) == 0 && rate != nullptr) {
            series->altUnits.push_back({rate->toQuantityString(), rate->toUnitsString(), factor, true});
        }
    }
    series->metricName = metric.getName();
    series->metricType = metric.getMetricType();
    series->friendlyName.assign(reading.name.data(), reading.name.size());
    // For sampled deltas the state becomes part of the series name: entity "E" with state "S" is
    // named "E S". Other series carry the entity name alone.
    if (metric.getMetricType() == pwr::Metric::SampledDelta && !reading.state.empty()) {
        series->name.assign(reading.entityName.data(), reading.entityName.size());
        series->name += " ";
        series->name.append(reading.state.data(), reading.state.size());
    } else {
        series->name.assign(reading.entityName.data(), reading.entityName.size());
    }
    series->hasStates = reading.hasStates;
    std::string text;
    // States that the metric declares in advance are registered first, in their declared order, so
    // they are known to the group even if no element ever reports them. Values that are not
    // descriptors, or have no first attribute text, are passed over.
    for (const pwr::Data& value : metric.getFiniteSetValues()) {
        const pwr::DataHandle* handle = nullptr;
        if (value.getType() != pwr::DataType::HANDLE || value.toHandle(handle) != 0 || handle == nullptr ||
            handle->getHandleType() != pwr::DataHandleType::DataDescriptor) {
            continue;
        }
        text.clear();
        if (pwr::getFirstAttributeText(*static_cast<const pwr::DataDescriptor*>(handle), text)) {
            series->registerState(text);
        }
    }
    Series* made = series.get();
    m_series.push_back(std::move(series));
    // The key takes its name from the stored series, which stays in place for as long as the map
    // entry, while the caller's reading is refilled for the next element.
    m_seriesByKey.emplace(SeriesKey{metric.getId(), entityId, made->friendlyName}, made);
    return *made;
}

// Adds one data point of a metric to its series. The end time x1 is shared by all elements; the
// start x follows from the duration of each reading.
int JSONWriter::accumulate(const pwr::Metric& metric) {
    const pwr::Metric::DataPoint& point = metric.getData();
    if (point.elements.empty()) {
        return 0;
    }
    if (m_spill == nullptr) {
        m_spill = std::make_unique<SpillFile>("JSON output");
    }
    const pwr::ElementFlags flags = pwr::ElementFlags::of(metric);
    // Stays 0 for a data point earlier than the start, where the unsigned subtraction would wrap
    // to a huge time. The warning comes once per run.
    uint64_t sinceStart = 0;
    if (point.timestamp >= m_startTSC) {
        sinceStart = point.timestamp - m_startTSC;
    } else if (!m_toldEarlyPoint) {
        m_toldEarlyPoint = true;
        PW_WARNING("WARNING: %s has a data point before the collection start; its time is taken as 0\n",
                   metric.getName().c_str());
    }
    // The end of the point in whole microseconds since the start: at 2000 MHz, 3,000,000 ticks
    // give 1500.
    const uint64_t x1 = pwr::truncateToU64(static_cast<double>(static_cast<float>(sinceStart) * m_tickScale));
    const Series* previous = nullptr;
    for (const pwr::DataElement* element : point.elements) {
        if (element == nullptr) {
            continue;
        }
        m_reader.read(flags, *element, true, m_reading);
        if (m_reading.noNumber) {
            continue;  // said once by the reader
        }
        const uint64_t entityId = element->getEntity() != nullptr ? element->getEntity()->getId() : 0;
        Series& series = getSeries(metric, m_reading, entityId);
        const uint32_t state = series.registerState(m_reading.state);
        // Neighbouring elements of the same series form one point with several values, such as the
        // residencies of one entity's states. The point keeps the times of its first element. An
        // element of another series in between ends the run, and the next one starts a new point.
        if (&series == previous) {
            series.addValue(state, m_reading.value);
            continue;
        }
        // With x1 = 1500 and a duration of 500 the point starts at 1000. A duration longer than x1
        // leaves the start at 0, as the subtraction would wrap.
        uint64_t x = 0;
        if (m_reading.durationUs <= x1) {
            x = x1 - m_reading.durationUs;
        } else if (!m_toldLongDuration) {
            m_toldLongDuration = true;
            PW_WARNING(
                "WARNING: %s has a duration longer than the time since the collection start; its start is "
                "taken as 0\n",
                metric.getName().c_str());
        }
        if (m_reading.isRange) {
            series.addRangePoint(x, x1, state, m_reading.value, m_reading.high, *m_spill);
        } else {
            series.addPoint(x, x1, state, m_reading.value, *m_spill);
        }
        previous = &series;
    }
    return 0;
}

// Whether the whole text is a decimal number. An empty text counts as 0, which sortStateNames()
// needs for a name that consists of the common prefix alone.
bool JSONWriter::isInteger(const std::string& text, long long& value) {
    if (text.empty()) {
        value = 0;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    // The end must be reached exactly, so "12a" is refused, as is a text with a NUL inside, where
    // strtoll stops early.
    if (end == text.c_str() || end != text.c_str() + text.size()) {
        return false;
    }
    // Leading blanks and a sign alone are no number.
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Puts state names into a natural order. If at least one name is an integer, integers come first
// by value and the rest follow alphabetically: "10", "C", "2" become "2", "10", "C". Otherwise the
// names are ordered by the number after their common prefix: "C10", "C2", "C1" become "C1", "C2",
// "C10".
void JSONWriter::sortStateNames(std::vector<std::string>& names) {
    if (names.empty()) {
        return;
    }
    std::vector<std::pair<long long, bool>> keys;  // per name: its value, whether it is an integer
    bool anyInteger = false;
    for (const std::string& name : names) {
        long long value = 0;
        const bool integer = isInteger(name, value);
        keys.emplace_back(value, integer);
        anyInteger = anyInteger || integer;
    }
    // Positions are sorted instead of the names, because the comparisons look up both names and
    // keys by their original position.
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    if (anyInteger) {
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (keys[a].second != keys[b].second) {
                return keys[a].second;
            }
            if (keys[a].second) {
                return keys[a].first < keys[b].first;
            }
            return names[a] < names[b];
        });
    } else {
        // Starts with the whole first name and shortens it to what each further name shares with
        // it. Names without a common beginning keep the order they came in.
        std::size_t prefix = names.front().size();
        for (const std::string& name : names) {
            std::size_t common = 0;
            while (common < prefix && common < name.size() && name[common] == names.front()[common]) {
                ++common;
            }
            prefix = common;
        }
        if (prefix == 0) {
            return;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            long long value = 0;
            if (!isInteger(names[i].substr(prefix), value)) {
                return;  // not every remainder is a number: the order stays
            }
            keys[i].first = value;
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return keys[a].first < keys[b].first; });
    }
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    // The names are moved out only now, after the last comparison that reads them.
    for (const std::size_t i : order) {
        sorted.push_back(std::move(names[i]));
    }
    names = std::move(sorted);
}

// Translates a series' own state numbers into those of its group. If the series registered "C6"
// then "C0" and the group's order is "C0", "C6", the result is {1, 0}. writeDocument() builds the
// group index from these same names, so the fallback 0 is not reached from there.
std::vector<uint32_t> JSONWriter::remapStates(const Series& series,
                                              const std::unordered_map<std::string, uint32_t>& groupIndex) {
    std::vector<uint32_t> map;
    map.reserve(series.getStateNames().size());
    for (const std::string& name : series.getStateNames()) {
        const auto found = groupIndex.find(name);
        map.push_back(found != groupIndex.end() ? found->second : 0);
    }
    return map;
}

// Needs a system message to have arrived; closeOutput() checks this before it starts the document.
void JSONWriter::writeSystem(JsonFileOutput& out) const {
    const pwr::SystemMetadata& system = *m_system;
    auto& w = out.writer();
    out.key("systemMetaData");
    w.StartObject();
    out.key("platform");
    w.StartObject();
    out.key("Platform ID");
    if (system.platformID == pwr::SystemMetadata::kPlatformIdUnknown) {
        w.Null();
    } else {
        w.Uint(system.platformID);
    }
    out.key("Platform Name");
    out.string(system.platformName);
    out.key("CPU Name");
    out.string(system.getFormattedCPUCodeName());
    out.key("CPU Native Name");
    out.string(system.getCPUNativeModelName(system.fms.model));
    out.key("PCH Name");
    out.string(system.getFormattedPCHDeviceName(system.platformName, "PCH"));
    out.key("IOE Name");
    out.string(system.getFormattedPCHDeviceName(system.platformName, "IOE"));
    out.key("Host Name");
    out.string(system.hostName);
    const pwr::TopTree& topology = system.getCPUTopology();
    out.key("Num Packages");
    w.Uint(static_cast<uint32_t>(topology.getNumPackages()));
    out.key("Num Modules");
    w.Uint(static_cast<uint32_t>(topology.getNumModules()));
    out.key("Num Cores");
    w.Uint(static_cast<uint32_t>(topology.getNumCores()));
    out.key("Num Threads");
    w.Uint(static_cast<uint32_t>(topology.getNumThreads()));
    out.key("HFM Frequency MHz");
    out.number(static_cast<double>(system.hfmFreqMHz));
    out.key("LFM Frequency MHz");
    out.number(static_cast<double>(system.lfmFreqMHz));
    out.key("CPU Frequency MHz");
    out.number(static_cast<double>(system.baseFreqMHz));
    out.key("Bus Frequency MHz");
    out.number(static_cast<double>(system.busFreqMHz));
    w.EndObject();
    out.key("os");
    w.StartObject();
    out.key("OS Name");
    out.string(system.osName);
    out.key("OS Type");
    out.string(system.osType);
    out.key("OS Version");
    out.string(system.osVersion);
    w.EndObject();
    out.key("pavrit");
    w.StartObject();
    out.key("Pavrit Version");
    out.string(m_version);
    out.key("Pavrit Driver Version");
    out.string(m_driverVersion);
    out.key("Collection Start Timestamp");
    w.Uint64(m_startTSC);
    out.key("Collection Stop Timestamp");
    w.Uint64(system.stopTSC);
    out.key("Collection Duration");
    out.number(system.getCollectionDurationSec());
    out.key("Collection Command Line");
    out.string(m_commandLine);
    w.EndObject();
    w.EndObject();
}

// Streams the whole document into the file. Returns 1 when the points of a series could not be
// read back, and throws when the file refused a write.
int JSONWriter::writeDocument(std::FILE* file) {
    int result = 0;
    // On the heap, because the output object contains a 64 KiB buffer.
    auto out = std::make_unique<JsonFileOutput>(file);
    auto& w = out->writer();
    w.StartObject();
    out->key("fileType");
    out->string("pavrit");
    out->key("version");
    w.StartObject();
    out->key("major");
    w.Uint(1);
    out->key("minor");
    w.Uint(0);
    out->key("rev");
    w.Uint(0);
    w.EndObject();
    writeSystem(*out);

    // The groups by container name, in the order their first series appeared.
    std::vector<std::pair<const std::string*, std::vector<Series*>>> groups;
    std::unordered_map<std::string_view, std::size_t> groupOf;
    for (const std::unique_ptr<Series>& series : m_series) {
        // groups.size() is the position a new group is about to take. For a known name try_emplace
        // changes nothing and returns the position stored earlier. The string_view keys refer to
        // names owned by m_series, which must not change during the loop.
        const auto [found, added] = groupOf.try_emplace(series->metricName, groups.size());
        if (added) {
            groups.emplace_back(&series->metricName, std::vector<Series*>());
        }
        groups[found->second].second.push_back(series.get());
    }

    out->key("data");
    w.StartObject();
    for (auto& [groupName, members] : groups) {
        std::vector<std::string> states;
        std::unordered_map<std::string, uint32_t> groupIndex;
        for (const Series* series : members) {
            for (const std::string& state : series->getStateNames()) {
                // The 0 only marks the state as seen; the real numbers are filled in after
                // sorting, when the final order is known.
                if (groupIndex.emplace(state, 0).second) {
                    states.push_back(state);
                }
            }
        }
        sortStateNames(states);
        for (uint32_t i = 0; i < states.size(); ++i) {
            groupIndex[states[i]] = i;
        }
        // The first series speaks for the container: its type, states flag and units go into the
        // shared metadata.
        const Series& first = *members.front();
        const bool hasAltUnits = !first.altUnits.empty();
        // Values are turned into a rate per second only where the container's quantity has a
        // rate conversion: a quantity that is itself a rate (its one alternative unit marked as a
        // rate) is reported as the other writers report it.
        const bool rateMode =
            hasAltUnits && first.altUnits.back().isCalculatedRate && first.altUnits.size() > 1;
        double factor = 1.0;
        out->key(*groupName);
        w.StartObject();
        out->key("metaData");
        w.StartObject();
        out->key("type");
        out->string(pwr::metricTypeText(first.metricType));
        if (first.hasStates) {
            out->key("states");
            w.StartArray();
            for (const std::string& state : states) {
                out->string(state);
            }
            w.EndArray();
        }
        out->key("altUnits");
        w.StartArray();
        for (const AltUnit& unit : first.altUnits) {
            w.StartObject();
            out->key("name");
            out->string(unit.name);
            out->key("unit");
            out->string(unit.unit);
            out->key("conversion");
            out->number(unit.conversion);
            out->key("isCalculatedRate");
            w.Bool(unit.isCalculatedRate);
            w.EndObject();
        }
        w.EndArray();
        if (hasAltUnits) {
            out->key("units");
            // Values of a container with states are written without conversion, so its own unit is
            // named even where a rate exists. The factor is set together with the rate unit, so
            // that the numbers match the unit stated.
            if (rateMode && !first.hasStates) {
                out->string(first.altUnits.back().unit);
                factor = first.altUnits.back().conversion;
            } else {
                out->string(first.altUnits.front().unit);
            }
        }
        w.EndObject();

        out->key("data");
        w.StartObject();
        std::unordered_set<std::string> usedNames;
        char index[16];
        std::vector<std::pair<uint32_t, double>> mapped;
        for (const Series* series : members) {
            // A repeated series name gets a numbered suffix, so that no key repeats.
            std::string key = series->name;
            // Three series called "A" get the keys "A", "A (2)" and "A (3)". The loop goes on
            // until the key is free, as a series may really be named "A (2)". The "name" field
            // keeps the plain name.
            for (int n = 2; !usedNames.insert(key).second; ++n) {
                key = series->name + " (" + std::to_string(n) + ")";
            }
            const std::vector<uint32_t> remap = remapStates(*series, groupIndex);
            out->key(key);
            w.StartObject();
            out->key("name");
            out->string(series->name);
            out->key("friendlyName");
            out->string(series->friendlyName);
            out->key("points");
            w.StartArray();
            const bool states = series->hasStates;
            const bool rate = rateMode && !states;
            std::size_t mostValues = 0;  // of a point of this series, beyond what a point carries
            // Each point is written as soon as it is decoded, so no more than one spilled chunk
            // per series has to be in memory at a time.
            const bool complete = series->forEachPoint(*m_spill, [&](const Point& point) {
                if (!states) {
                    mostValues = std::max(mostValues, point.values.size());
                }
                w.StartObject();
                out->key("x");
                w.Uint64(point.x);
                out->key("x1");
                w.Uint64(point.x1);
                out->key("y");
                if (states) {
                    // Elements of one entity may give the same state (a state taken from the
                    // value): the state is said once, with the longest of their times.
                    mapped.clear();
                    for (const auto& [state, value] : point.values) {
                        const uint32_t at = state < remap.size() ? remap[state] : 0;
                        const auto same = std::find_if(mapped.begin(), mapped.end(),
                                                       [at](const auto& entry) { return entry.first == at; });
                        if (same == mapped.end()) {
                            mapped.emplace_back(at, value);
                        } else {
                            same->second = std::max(same->second, value);
                        }
                    }
                    w.StartObject();
                    for (const auto& [state, value] : mapped) {
                        // The key is the position of the state in the "states" list, in decimal. A
                        // 32-bit number has at most 10 digits, so the 16 characters suffice.
                        const auto end = std::to_chars(index, index + sizeof(index), state).ptr;
                        out->key(std::string_view(index, static_cast<std::size_t>(end - index)));
                        out->number(value);
                    }
                    w.EndObject();
                } else {
                    const double span = static_cast<double>(point.x1 - point.x);
                    for (std::size_t i = 0; i < point.values.size() && i < 2; ++i) {
                        if (i == 1) {
                            out->key("y1");
                        }
                        double value = point.values[i].second;
                        if (rate) {
                            // The span is in microseconds, hence the million: a value of 500 with
                            // factor 1 over 1000 microseconds gives 500,000 per second. A point
                            // without length is written as 0, as there is nothing to divide by.
                            value = point.x1 == point.x ? 0.0 : ((factor * value) * 1000000.0) / span;
                        }
                        out->number(value);
                    }
                }
                w.EndObject();
            });
            if (!complete) {
                // The arrays and objects opened so far are still closed below, so the JSON remains
                // well formed although points are absent.
                PW_ERROR("ERROR: The points of %s could not be read back; %s is incomplete\n",
                         series->name.c_str(), m_path.c_str());
                result = 1;
            }
            // A point carries two values (y and y1): a container whose points hold more is
            // said once, with how many of each point's values the file leaves out.
            if (mostValues > 2 && m_valuesLeftOutNoted.insert(*groupName).second) {
                PW_ERROR("Note: The JSON file will not contain every value of '%s': a point carries two values (y and "
                         "y1), and up to %zu more of each of its points are left out.\n",
                         groupName->c_str(), mostValues - 2);
            }
            w.EndArray();
            w.EndObject();
        }
        w.EndObject();
        w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    // The end of the document is still in the buffer until now. Checking for an error before this
    // flush would miss a failure of the last write.
    out->flush();
    if (out->error() != 0) {
        // The cause is said with the file's name by the caller.
        throw std::runtime_error(pwr::pw_strerrorText(out->error()));
    }
    // Goes to the file directly, past the JSON buffer, so it must follow the flush to land behind
    // the document.
    std::fputc('\n', file);
    return result;
}

int JSONWriter::closeOutput() {
    if (m_continuous) {
        // What came after the last flush (the containers' finalisation) goes into one more
        // numbered file.
        ContWriter* writer = getContWriter();
        // Without samples or metadata since the last flush, no further numbered file is made.
        if (writer == nullptr || (writer->samples.empty() && writer->metadataByName.empty())) {
            return 0;
        }
        if (writer->systemMetadata == nullptr) {
            PW_ERROR("ERROR: No system message reached the JSON writer; its last samples are not written\n");
            return 1;
        }
        return writer->flushContinuousResults(*writer->systemMetadata) ? 0 : 1;
    }
    if (m_system == nullptr) {
        PW_ERROR("ERROR: No system message reached the JSON writer; %s is not written\n", m_path.c_str());
        return 1;
    }
    // Still null when no metric with elements arrived. The run then gets a document with an empty
    // "data" object.
    if (m_spill == nullptr) {
        m_spill = std::make_unique<SpillFile>("JSON output");
    }
    std::FILE* file = nullptr;
    if (!createOutputFile(file, m_path)) {
        PW_ERROR("ERROR: Could not write %s\n", m_path.c_str());
        return 1;
    }
    int result = 0;
    std::string failure;
    // Exceptions are caught here so that the file is closed whatever happens while writing.
    try {
        result = writeDocument(file);
    } catch (const std::exception& e) {
        failure = e.what();
        result = 1;
    }
    // The cause of a write that failed, else of a close that failed, is said once.
    if (!closeOutputFile(file)) {
        // The cause of a failed write takes precedence, since a failing close is often just its
        // consequence. errno is read straight after the close, before another call can change it.
        if (failure.empty()) {
            failure = pwr::pw_strerrorText(errno);
        }
        result = 1;
    }
    if (!failure.empty()) {
        sayOutputIncomplete(m_path, failure);
    }
    return result;
}
