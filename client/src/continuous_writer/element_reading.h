// How the writers that turn metric containers into flat samples read one data element:
// its name, state text, duration in microseconds, value and whether it belongs to a set of
// states. The continuous writers, the binary writer and the final JSON writer share the
// rule; they differ only in the precision of the time arithmetic and in the use of the
// high end of a range.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "metrics/metric.h"

namespace pwr {

class AttributeValueManager;

// Appends a number as a standard output stream prints it by default: integers in decimal,
// reals with at most six significant digits.
void appendNumberText(double value, std::string& out);
void appendNumberText(uint64_t value, std::string& out);
void appendNumberText(int64_t value, std::string& out);

// The text of a value: numbers as above, a range as its two ends joined by " - ", a text as
// it is. False (out untouched) for a value without text (none, handle, not set).
bool dataToText(const Data& value, std::string& out);
// The text of the first attribute value of a store; false when there is none, its
// attribute is null or its value gives no text.
bool getFirstAttributeText(const AttributeValueManager& store, std::string& out);
// "SAMPLED_DELTA" ... "TRACED_EVENT", "UNKNOWN" for any other type.
const char* metricTypeText(int type);
// The units of the values a reading gives for the container: a residency in microseconds
// ("usec") whatever its quantity counts in, else its quantity's units; empty without one.
std::string readingUnits(const Metric& metric);

// Microseconds truncated to an unsigned 64-bit count; 0 for negative or non-finite
// values, the largest count for values beyond it.
uint64_t truncateToU64(double value);

// The state text of a descriptor (its first attribute text, else its name), kept per
// descriptor so that repeated elements build no text. Valid for one run: handles are not
// reused while it lives.
class StateTextCache {
  public:
    const std::string& textOf(const DataDescriptor& descriptor);
    void clear() { m_texts.clear(); }

  private:
    std::unordered_map<const DataDescriptor*, std::string> m_texts;
};

// The per-container part of the reading rule.
struct ElementFlags {
    Metric::MetricType type = Metric::SampledDelta;
    bool durationIsOne = false;
    bool stateFromValue = false;
    const Metric* metric = nullptr;  // the container read, for the line about values without a number

    // `withoutQuantityToo`: a sampled value container without quantity also has duration 1.
    static ElementFlags of(const Metric& metric, bool withoutQuantityToo = false);
};

// The reading of one element. The texts point into the element, its handles, the cache or
// the reader's scratch text, and are valid until the next reading.
struct ElementReading {
    std::string_view entityName;  // the entity's name (N before the sampled-delta swap)
    std::string_view name;        // N: the entity's name; for sampled-delta containers the state
    std::string_view state;       // S
    const DataDescriptor* descriptor = nullptr;
    uint64_t durationUs = 0;  // U
    double value = 0.0;       // V
    double high = 0.0;        // the high end of a range value
    bool isRange = false;
    bool hasStates = true;
    // The value is needed as a number and holds none (a text that is no number, a handle, no
    // value): the writers leave the point out, never write it as 0.
    bool noNumber = false;
};

// The INFO line "key = …, name = …, state = …" that the sample writers log for a reading.
void logElementReading(const ElementFlags& flags, const ElementReading& reading);

class ElementReader {
  public:
    // `report` names the writer's report in the line that says a container's values without a
    // number are left out ("JSON", "binary", ...).
    explicit ElementReader(const char* report = "sample") : m_report(report) {}

    // The clock: microseconds per tick as a double, and as the single-precision factor the
    // final JSON writer computes with.
    void setTickScale(double usPerTick, float tickScale) {
        m_usPerTick = usPerTick;
        m_tickScale = tickScale;
    }
    // `singlePrecision`: the duration is computed in single precision. Without `wantState`
    // the state text is left empty where it does not name the sample (it then costs nothing).
    void read(const ElementFlags& flags, const DataElement& element, bool singlePrecision, ElementReading& out,
              bool wantState = true);
    void clear() {
        m_cache.clear();
        m_toldNoNumber.clear();
    }

  private:
    // Says once per container that its points without a number are left out of the report.
    void tellNoNumber(const ElementFlags& flags, const Data* value);

    const char* m_report;
    std::unordered_set<uint32_t> m_toldNoNumber;
    double m_usPerTick = 0.0;
    float m_tickScale = 0.0f;
    StateTextCache m_cache;
    std::string m_scratch;
    std::string m_number;  // the text of a value read as a number
};

}  // namespace pwr
