/*
 * Turns one data element into a plain reading of name, state, duration and value, and formats
 * values as text. ElementFlags::of settles once per container what its type and quantity imply;
 * ElementReader::read then applies those flags to each element, in the order state, duration,
 * value, because a value may be the duration and a name may be the state. Descriptor texts come
 * from the cache, and elements without a number are flagged and reported once per container. The
 * tick scale must be set before reading, as durations and residencies are multiplied by it.
 */
#include "continuous_writer/element_reading.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "runtime/attribute_managers.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace pwr {

void appendNumberText(double value, std::string& out) {
    char text[32];
    const int n = std::snprintf(text, sizeof(text), "%g", value);
    if (n > 0) {
        out.append(text, static_cast<std::size_t>(n));
    }
}

// Exact, unlike the double overload. The largest value has 20 digits, so 24 characters suffice;
// to_chars writes no terminator, hence the length taken from its end pointer.
void appendNumberText(uint64_t value, std::string& out) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    out.append(text, static_cast<std::size_t>(end - text));
}

void appendNumberText(int64_t value, std::string& out) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    out.append(text, static_cast<std::size_t>(end - text));
}

// Appends the text of a value to out, a range as "1 - 5". On false, for a value that is unset,
// invalid or of a type without a case here such as a handle, out is untouched. An empty string
// still counts as a text and gives true.
bool dataToText(const Data& value, std::string& out) {
    if (!value.isSet() || !value.isValid()) {
        return false;
    }
    switch (value.getType()) {
        case DataType::INT: {
            int64_t v = 0;
            value.toInt(v);
            appendNumberText(v, out);
            return true;
        }
        case DataType::UINT: {
            uint64_t v = 0;
            value.toUInt(v);
            appendNumberText(v, out);
            return true;
        }
        case DataType::REAL: {
            double v = 0;
            value.toReal(v);
            appendNumberText(v, out);
            return true;
        }
        case DataType::INT_RANGE: {
            Data::IntRange r;
            value.toIntRange(r);
            appendNumberText(r.first, out);
            out += " - ";
            appendNumberText(r.second, out);
            return true;
        }
        case DataType::UINT_RANGE: {
            Data::UIntRange r;
            value.toUIntRange(r);
            appendNumberText(r.first, out);
            out += " - ";
            appendNumberText(r.second, out);
            return true;
        }
        case DataType::REAL_RANGE: {
            Data::RealRange r;
            value.toRealRange(r);
            appendNumberText(r.first, out);
            out += " - ";
            appendNumberText(r.second, out);
            return true;
        }
        case DataType::STRING: {
            // Read into a local first, so that whatever out already holds is kept.
            std::string text;
            value.toString(text);
            out += text;
            return true;
        }
        default:
            return false;
    }
}

// Looks at the first attribute alone: if that one has no key or no text, the result is false even
// when later attributes have one.
bool getFirstAttributeText(const AttributeValueManager& store, std::string& out) {
    if (store.begin() == store.end() || store.begin()->first == nullptr) {
        return false;
    }
    return dataToText(store.begin()->second, out);
}

std::string readingUnits(const Metric& metric) {
    // Residencies are reported in microseconds whatever their quantity says, because
    // ElementReader::read multiplies their value by the microseconds per tick. The two must change
    // together.
    if (metric.getMetricType() == Metric::SampledResidency) {
        return "usec";
    }
    const Quantity* quantity = metric.getQuantity();
    return quantity != nullptr ? quantity->toUnitsString() : std::string();
}

const char* metricTypeText(int type) {
    switch (type) {
        case Metric::SampledDelta:
            return "SAMPLED_DELTA";
        case Metric::SampledResidency:
            return "SAMPLED_RESIDENCY";
        case Metric::SampledValue:
            return "SAMPLED_VALUE";
        case Metric::TracedValueTransition:
            return "TRACED_VALUE_TRANSITION";
        case Metric::TracedEvent:
            return "TRACED_EVENT";
        default:
            return "UNKNOWN";
    }
}

// Drops the fraction and clamps to the range of uint64_t: 2.9 gives 2, -3 gives 0 and infinity
// gives the largest value. Converting a double outside that range directly would be undefined
// behaviour.
uint64_t truncateToU64(double value) {
    if (!(value > 0.0)) {
        return 0;  // also NaN
    }
    // The literal rounds to 2^64 as a double, the first value that no longer fits.
    if (value >= 18446744073709551615.0) {
        return ~uint64_t{0};
    }
    return static_cast<uint64_t>(value);
}

// Prefers the first attribute's text and falls back to the descriptor's name. The key is the
// descriptor's address and the text is fixed at the first lookup, so an entry is good only while
// that descriptor lives.
const std::string& StateTextCache::textOf(const DataDescriptor& descriptor) {
    const auto found = m_texts.find(&descriptor);
    if (found != m_texts.end()) {
        return found->second;
    }
    std::string text;
    if (!getFirstAttributeText(descriptor, text)) {
        text = descriptor.getName();
    }
    return m_texts.emplace(&descriptor, std::move(text)).first->second;
}

// Collects what is the same for all elements of a container, so that read need not ask the metric
// again. The flags keep a pointer to the metric, which must outlive them. withoutQuantityToo lets
// a sampled value with no quantity count as a rate for the duration.
ElementFlags ElementFlags::of(const Metric& metric, bool withoutQuantityToo) {
    ElementFlags flags;
    flags.type = metric.getMetricType();
    const Quantity* quantity = metric.getQuantity();
    const bool rate = quantity != nullptr && quantity->toQuantity() == QuantityType::Rate;
    flags.durationIsOne =
        flags.type == Metric::TracedEvent ||
        (flags.type == Metric::SampledValue && (rate || (withoutQuantityToo && quantity == nullptr)));
    // For the traced types the state comes from the element's value; for the others it comes from
    // the element's descriptor.
    flags.stateFromValue = flags.type == Metric::TracedValueTransition || flags.type == Metric::TracedEvent;
    flags.metric = &metric;
    return flags;
}

namespace {

// The descriptor a handle value names, or null.
const DataDescriptor* descriptorOf(const Data& value) {
    if (value.getType() != DataType::HANDLE) {
        return nullptr;
    }
    const DataHandle* handle = nullptr;
    if (value.toHandle(handle) != 0 || handle == nullptr ||
        handle->getHandleType() != DataHandleType::DataDescriptor) {
        // The handle type was checked just above, which is what makes the downcast below valid.
        return nullptr;
    }
    return static_cast<const DataDescriptor*>(handle);
}

// The number a text holds: the whole text, blanks around it aside, is one finite decimal
// number. False for any other text ("No LTR", "Unknown", empty).
bool textNumber(const std::string& text, double& out) {
    // Blanks and a plus sign are skipped by hand because from_chars accepts neither: " +12.5 "
    // gives 12.5.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) {
        ++begin;
    }
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
        --end;
    }
    if (begin == end) {
        return false;
    }
    const char* first = text.data() + begin;
    if (*first == '+') {
        ++first;
    }
    double value = 0.0;
    const auto [ptr, error] = std::from_chars(first, text.data() + end, value, std::chars_format::general);
    // Reading must stop exactly at the end, so "12 W" is refused though it starts with a number.
    // The finite check refuses "inf" and "nan", which from_chars parses.
    if (error != std::errc() || ptr != text.data() + end || !std::isfinite(value)) {
        return false;
    }
    out = value;
    return true;
}

// A range read: its low end as the value, its high end beside it.
bool rangeReading(ElementReading& out, double low, double high) {
    out.value = low;
    out.high = high;
    out.isRange = true;
    return true;
}

// The numeric conversion: the low end of a range as the value; a text that holds a number
// as that number. False for a value that gives no number (a handle, a text that is no
// number, a value not set), which no writer may take for 0.
bool numeric(const Data& value, ElementReading& out, std::string& scratch) {
    switch (value.getType()) {
        case DataType::INT: {
            int64_t v = 0;
            if (value.toInt(v) != 0) {
                return false;
            }
            // A double holds integers exactly only up to 2^53; larger counts are rounded.
            out.value = static_cast<double>(v);
            return true;
        }
        case DataType::UINT: {
            uint64_t v = 0;
            if (value.toUInt(v) != 0) {
                return false;
            }
            out.value = static_cast<double>(v);
            return true;
        }
        case DataType::REAL:
            return value.toReal(out.value) == 0;
        case DataType::INT_RANGE: {
            Data::IntRange r;
            return value.toIntRange(r) == 0 &&
                   rangeReading(out, static_cast<double>(r.first), static_cast<double>(r.second));
        }
        case DataType::UINT_RANGE: {
            Data::UIntRange r;
            return value.toUIntRange(r) == 0 &&
                   rangeReading(out, static_cast<double>(r.first), static_cast<double>(r.second));
        }
        case DataType::REAL_RANGE: {
            Data::RealRange r;
            return value.toRealRange(r) == 0 && rangeReading(out, r.first, r.second);
        }
        case DataType::STRING:
            scratch.clear();
            return value.isSet() && value.isValid() && value.toString(scratch) == 0 && textNumber(scratch, out.value);
        default:
            return false;
    }
}

}  // namespace

// Fills out afresh for one element. Its name and state are views into the entity's name, the cache
// or m_scratch, so copy them before the next read or before the handles go away.
void ElementReader::read(const ElementFlags& flags, const DataElement& element, bool singlePrecision,
                         ElementReading& out, bool wantState) {
    out = ElementReading();
    const EntityHandle* entity = element.getEntity();
    out.entityName = entity != nullptr ? std::string_view(entity->getName()) : std::string_view();
    out.name = out.entityName;
    out.descriptor = element.getDescriptor();
    const Data* value = element.getValue();

    // The state text.
    const DataDescriptor* chosen = nullptr;
    // A sampled delta needs its state even when none is wanted, because the state becomes its name
    // below. A sampled value that is a handle or a string sets its state in the value switch.
    if (!wantState && flags.type != Metric::SampledDelta) {
        // Not needed.
    } else if (flags.stateFromValue) {
        chosen = value != nullptr ? descriptorOf(*value) : nullptr;
        if (chosen == nullptr && value != nullptr) {
            m_scratch.clear();
            value->toFormattedString(m_scratch);
            // The view points into m_scratch, which must not be refilled while this reading is in
            // use.
            out.state = m_scratch;
        }
    } else {
        chosen = out.descriptor;
    }
    if (chosen != nullptr) {
        out.state = m_cache.textOf(*chosen);
    }

    // The duration in whole microseconds.
    if (flags.durationIsOne) {
        // Events and rates get the fixed duration 1 in place of the measured one.
        out.durationUs = 1;
    } else if (singlePrecision) {
        // The product is formed in float before truncation, which can give another result than the
        // double path: 16777217 ticks at a scale of 1 give 16777216 here and 16777217 there.
        out.durationUs =
            truncateToU64(static_cast<double>(static_cast<float>(element.getDuration()) * m_tickScale));
    } else {
        // With 0.25 microseconds per tick, 1003 ticks are 250.75 and become 250.
        out.durationUs = truncateToU64(static_cast<double>(element.getDuration()) * m_usPerTick);
    }
    const double duration = static_cast<double>(out.durationUs);

    // The value.
    switch (flags.type) {
        case Metric::SampledValue:
            if (value == nullptr) {
                out.noNumber = true;
                break;
            }
            if (value->getType() == DataType::HANDLE) {
                if (const DataDescriptor* named = descriptorOf(*value)) {
                    // The state is the descriptor's plain name here and replaces the cached
                    // attribute text that may have been set above.
                    out.state = named->getName();
                    out.value = duration;
                } else {
                    out.noNumber = true;
                }
            } else if (value->getType() == DataType::STRING) {
                m_scratch.clear();
                value->toString(m_scratch);
                out.state = m_scratch;
                // A string is taken as a state here even if it looks like a number: "42" held for
                // 250 microseconds reads as state "42" with value 250.
                out.value = duration;
            } else {
                // A plain number has no state, so callers fall back to the descriptor's name.
                out.hasStates = false;
                out.noNumber = !numeric(*value, out, m_number);
            }
            break;
        case Metric::TracedValueTransition:
        case Metric::TracedEvent:
            out.value = duration;
            break;
        default:
            // Sampled deltas and residencies come here. Unlike in a sampled value, a string that
            // holds a number is accepted as that number.
            out.noNumber = value == nullptr || !numeric(*value, out, m_number);
            break;
    }
    // A residency arrives in ticks: 4000 ticks at 0.25 microseconds each become 1000. This uses
    // the double scale even when singlePrecision is set.
    if (flags.type == Metric::SampledResidency) {
        out.value *= m_usPerTick;
    } else if (flags.type == Metric::TracedEvent) {
        // Each event counts as one, replacing the duration stored by the switch.
        out.value = 1.0;
    } else if (flags.type == Metric::SampledDelta) {
        // An element without a state is named by its entity: the points of several entities
        // are never told apart by an empty name.
        out.name = out.state.empty() ? out.entityName : out.state;
        out.hasStates = false;
    }
    if (out.noNumber) {
        tellNoNumber(flags, value);
    }
}

// Warns once per container id, quoting the first value that gave no number; later ones return at
// the set lookup, so a steady stream of such values does not flood the log. Without a metric the
// id is 0.
void ElementReader::tellNoNumber(const ElementFlags& flags, const Data* value) {
    const uint32_t id = flags.metric != nullptr ? flags.metric->getId() : 0;
    if (!m_toldNoNumber.insert(id).second) {
        return;
    }
    std::string text;
    if (value == nullptr || !value->isSet() || !value->isValid()) {
        text = "no value";
    } else if (value->getType() == DataType::HANDLE) {
        text = "a handle";
    } else {
        text = "\"";
        value->toFormattedString(text);
        text += "\"";
    }
    const std::string name = flags.metric != nullptr ? flags.metric->getName() : std::string("a container");
    PW_WARNING("WARNING: the %s report leaves out the points of %s whose value is no number (the first holds %s)\n",
               m_report, name.c_str(), text.c_str());
}

// For a sampled delta the key joins entity and state with a space, since one entity may have an
// element for each state. The views are copied into strings because "%s" needs a terminator, which
// a view does not promise.
void logElementReading(const ElementFlags& flags, const ElementReading& reading) {
    std::string key(reading.entityName);
    if (flags.type == Metric::SampledDelta) {
        key += " ";
        key += reading.state;
    }
    logFormatted(PW_LOG_LEVEL_INFO, "INFO: key = %s, name = %s, state = %s, hasStates = %s, Value = %.2f\n",
                 key.c_str(), std::string(reading.name).c_str(), std::string(reading.state).c_str(),
                 reading.hasStates ? "TRUE" : "FALSE", reading.value);
}

}  // namespace pwr
