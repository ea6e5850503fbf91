/*
 * Buffers what a derived writer later writes out: one flat sample for each element that gives a
 * number, and a tree of texts for a container. processMetric drives this: each element goes
 * through m_reader into the reused m_reading, whose fields are copied into a recycled Sample, and
 * the first element with a number makes buildMetadata describe the container. The set of announced
 * ids is shared by the writers of the process, so the one that meets an id first holds its
 * description. setSystemMetadata has to run before a run's containers, because it sets the tick
 * scale and empties that set.
 */
#include "continuous_writer/continuous_writer.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "framework/system_metadata.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace {

const char* const kContinuousWriterTag = "continuous_writer";

// The container ids whose metadata was produced in the current run, for the whole binary:
// every continuous writer of the run describes a container once.
std::unordered_set<uint32_t>& announcedIds() {
    // A function-local static is built on first use, so it does not depend on the order in which
    // other statics are initialised.
    static std::unordered_set<uint32_t> ids;
    return ids;
}

}  // namespace

// Finds the list of a key or appends an empty one. The linear search over a vector keeps the keys
// in the order they were added. The returned reference points into that vector, so use it before
// another new key is added, which may move the entries.
ContinuousWriter::Metadata::ValueList& ContinuousWriter::Metadata::listOf(const std::string& key) {
    for (auto& [name, list] : values) {
        if (name == key) {
            return list;
        }
    }
    values.emplace_back(key, ValueList());
    return values.back().second;
}

const ContinuousWriter::Metadata::ValueList* ContinuousWriter::Metadata::find(const std::string& key) const {
    for (const auto& [name, list] : values) {
        if (name == key) {
            return &list;
        }
    }
    return nullptr;
}

void ContinuousWriter::Metadata::addValue(const std::string& key, const std::string& text) {
    auto data = std::make_shared<Data>();
    data->value = text;
    listOf(key).push_back(std::move(data));
}

// The node is shared, not copied: a value added to the child afterwards also shows up in this
// tree.
void ContinuousWriter::Metadata::addValue(const std::string& key, const std::shared_ptr<Metadata>& child) {
    auto data = std::make_shared<Data>();
    data->child = child;
    listOf(key).push_back(std::move(data));
}

// The braces select the uint64_t overload, so both widths give the same decimal text.
void ContinuousWriter::Metadata::addValue(const std::string& key, uint32_t number) {
    addValue(key, uint64_t{number});
}

void ContinuousWriter::Metadata::addValue(const std::string& key, uint64_t number) {
    std::string text;
    pwr::appendNumberText(number, text);
    addValue(key, text);
}

void ContinuousWriter::Metadata::addValue(const std::string& key, float number) {
    addValue(key, static_cast<double>(number));
}

// The text has the six significant digits of appendNumberText, so 1234567.0 is stored as
// "1.23457e+06".
void ContinuousWriter::Metadata::addValue(const std::string& key, double number) {
    std::string text;
    pwr::appendNumberText(number, text);
    addValue(key, text);
}

// Hands out the next entry and grows the vector only when all entries are in use. After 3 samples
// and a clear(), the next call returns entry 0 again with its old contents, so the caller must set
// every field. The reference holds until the next append, which may move the entries.
ContinuousWriter::Sample& ContinuousWriter::SampleList::append() {
    if (m_size == m_samples.size()) {
        m_samples.emplace_back();
    }
    return m_samples[m_size++];
}

ContinuousWriter::ContinuousWriter(const std::string& baseName) : baseName(baseName) {}

ContinuousWriter::~ContinuousWriter() = default;

bool ContinuousWriter::isAnnounced(uint32_t id) {
    return announcedIds().count(id) != 0;
}

void ContinuousWriter::setSystemMetadata(const pwr::SystemMetadata& system) {
    systemMetadata = &system;
    // A clock of 4 MHz gives 0.25 microseconds per tick. A clock of 0 gives infinity and a
    // negative one a negative quotient; both end as 0, which makes the converted durations 0
    // instead of nonsense.
    const float perTick = 1.0f / system.pvaClockFreqMHz;
    usPerTick = std::isfinite(perTick) && perTick > 0.0f ? static_cast<double>(perTick) : 0.0;
    m_reader.setTickScale(usPerTick, static_cast<float>(usPerTick));
    m_reader.clear();  // a new run: the handles of the last one may be gone
    announcedIds().clear();
}

// The pairs point at the keys and nodes inside metadataByName, so the result must be used before
// that map is emptied.
std::vector<std::pair<const std::string*, const ContinuousWriter::Metadata*>>
ContinuousWriter::orderedMetadata() const {
    std::vector<std::pair<const std::string*, const Metadata*>> ordered;
    ordered.reserve(metadataByName.size());
    for (const auto& [name, node] : metadataByName) {
        if (node != nullptr) {
            ordered.emplace_back(&name, node.get());
        }
    }
    // The map iterates by name and the sort is stable, so entries with equal ids stay in name
    // order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.second->id < b.second->id; });
    return ordered;
}

std::shared_ptr<ContinuousWriter::Metadata> ContinuousWriter::buildMetadata(const pwr::Metric& metric) {
    const std::string name = metric.getName();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kContinuousWriterTag,
               "INFO: metric container with name %s and id %u does NOT have metadata sent yet\n",
               name.c_str(), metric.getId());
    auto node =
        std::make_shared<Metadata>(metric.getFeatureSwitchTag(), static_cast<int32_t>(metric.getId()));
    // Nested nodes carry an empty name and id -1; only the outer node has the container's tag and
    // id.
    auto quantityNode = std::make_shared<Metadata>("", -1);
    std::string quantityName;
    std::string units;
    if (const pwr::Quantity* quantity = metric.getQuantity()) {
        quantityName = quantity->toQuantityString();
        units = pwr::readingUnits(metric);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kContinuousWriterTag, "INFO: wrote name = %s, units = %s\n", quantityName.c_str(),
                   units.c_str());
    } else {
        PW_WARNING("WARNING: no quantity so no units for %s?!\n", name.c_str());
    }
    // Both keys are written even without a quantity, then with empty texts, so a Quantity node has
    // the same shape for each container.
    quantityNode->addValue("Name", quantityName);
    quantityNode->addValue("Units", units);
    node->addValue("Quantity", quantityNode);
    node->addValue("Type", pwr::metricTypeText(metric.getMetricType()));
    const std::vector<pwr::Data>& finite = metric.getFiniteSetValues();
    const std::vector<pwr::Metric::EntityDescCombo>& combos = metric.getEntityDescriptorCombinations();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kContinuousWriterTag, "INFO: there are %zu finite values and %zu E-D combos\n",
               finite.size(), combos.size());
    // Each finite value is appended to the one key "States", in the metric's order. Without finite
    // values the key is absent, and find("States") returns null.
    for (const pwr::Data& value : finite) {
        std::string text;
        value.toFormattedString(text);
        node->addValue("States", text);
    }
    for (const pwr::Metric::EntityDescCombo& combo : combos) {
        auto comboNode = std::make_shared<Metadata>("", -1);
        comboNode->addValue("Entity", combo.entity != nullptr ? combo.entity->getName() : std::string());
        auto descriptorNode = std::make_shared<Metadata>("", -1);
        std::string attribute;
        if (combo.descriptor != nullptr) {
            descriptorNode->addValue("Name", combo.descriptor->getName());
            // The result is ignored on purpose of the empty default: a descriptor without a usable
            // first attribute leaves the text empty, and "AttributeValue" is still written.
            pwr::getFirstAttributeText(*combo.descriptor, attribute);
        } else {
            descriptorNode->addValue("Name", std::string());
        }
        descriptorNode->addValue("AttributeValue", attribute);
        comboNode->addValue("Descriptor", descriptorNode);
        node->addValue("Entity-Descriptor-Combinations", comboNode);
    }
    return node;
}

int ContinuousWriter::processMetric(const pwr::Metric& metric) {
    const pwr::Metric::DataPoint& point = metric.getData();
    if (point.elements.empty()) {
        return 0;
    }
    const pwr::ElementFlags flags = pwr::ElementFlags::of(metric);
    const uint32_t id = metric.getId();
    const bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kContinuousWriterTag);
    bool looked = false;  // whether the id was looked up in this push
    for (const pwr::DataElement* element : point.elements) {
        if (element == nullptr) {
            continue;
        }
        // The state text is requested only when it will be logged; the reader still fills it for
        // the types whose name or value depends on it.
        m_reader.read(flags, *element, false, m_reading, info);
        if (info) {
            pwr::logElementReading(flags, m_reading);
        }
        if (m_reading.noNumber) {
            continue;  // said once by the reader
        }
        // One lookup per push is enough, since all elements share the container's id. It waits for
        // the first element with a number, so a container that has given none yet is neither
        // announced nor described.
        if (!looked) {
            looked = true;
            if (announcedIds().insert(id).second) {
                // A second container of the same name in one flush interval keeps the first entry.
                metadataByName.emplace(metric.getName(), buildMetadata(metric));
            }
        }
        Sample& sample = samples.append();
        sample.metricId = id;
        // The reading is overwritten by the next element, so its texts are copied. Assigning into
        // the recycled strings reuses their storage.
        sample.name.assign(m_reading.name.data(), m_reading.name.size());
        if (flags.type == pwr::Metric::SampledValue && m_reading.hasStates && !m_reading.state.empty()) {
            // The value is the time spent in a state: the point names that state.
            sample.descriptor.assign(m_reading.state.data(), m_reading.state.size());
        } else if (m_reading.descriptor != nullptr) {
            sample.descriptor = m_reading.descriptor->getName();
        } else {
            sample.descriptor.assign("N/A");
        }
        // The time stamp stays in ticks and is the same for all samples of this push, while the
        // duration is already in microseconds.
        sample.timestamp = point.timestamp;
        sample.duration = static_cast<double>(m_reading.durationUs);
        sample.value = m_reading.value;
    }
    return 0;
}
