/*
 * Gathers a run's messages, metric tables and metadata, and creates its CSV files only when the
 * output is closed. The write methods fill one table group per metric id and note the group's
 * feature tag and, once per metric name, its metadata. closeOutput then writes the metadata file
 * and sends each group to a file chosen by its tag, or to a common file when it has none.
 * openOutput must come first, because it sets the base name and clears what an earlier run
 * collected.
 */
#include "plugins/writers/qdx_text_writer.h"

#include <cctype>
#include <cerrno>
#include <charconv>

#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/writers/combine_ids.h"
#include "plugins/writers/output_file.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"

namespace {

const char* const kQdxTextWriterTag = "text-writer-plugin";

// The entity's qualified name, then " " and the descriptor's name with " (" first attribute
// value ")" when it has one.
std::string combinationTitle(const pwr::EntityHandle* entity, const pwr::DataDescriptor& descriptor) {
    // Entity "GPU 0" with descriptor "Read" and first attribute value "64" gives "GPU 0 Read
    // (64)"; without an entity it is "Read (64)".
    std::string title;
    if (entity != nullptr) {
        title = entity->getQualifiedName() + " ";
    }
    title += descriptor.getName();
    if (descriptor.begin() != descriptor.end()) {
        std::string attribute;
        descriptor.begin()->second.toFormattedString(attribute);
        title += " (" + attribute + ")";
    }
    return title;
}

}  // namespace

QdxTextWriter::QdxTextWriter()
    : IntWriterV2("9d2aa443-e197-4628-9ed7-f7772a50828e", "qdx-csv", "Write over-time data to *_qdx.csv file.",
                  ".csv", "_qdx.csv", true) {}

int QdxTextWriter::openOutput(const std::string& outputBase, bool) {
    // Opening creates no file and cannot fail: a path that cannot be written shows up only in
    // closeOutput.
    resetRun();
    m_baseName = outputBase;
    m_collectedText.clear();
    m_featureTags.clear();
    m_metadata.clear();
    return 0;
}

int QdxTextWriter::writeMessage(const pwr::TextMessage& message) {
    // The text heads the metadata file and every data file. As those are written at the close, a
    // message that arrives after the data still stands above it.
    m_collectedText += "\n\n";
    m_collectedText += message.getMessage();
    return 0;
}

// Turns a feature tag into the part of a file name after the base: "PMT-Gfx.Bw" becomes "gfx_bw".
// Different tags may give the same name, and closeOutput then puts their groups into one file.
std::string QdxTextWriter::tagFileName(const std::string& tag) {
    std::string name;
    for (char c : tag) {
        // Lowercasing comes before the prefix test, so "PMT-" is stripped in any case. The cast to
        // unsigned char is needed because tolower is undefined for negative values other than EOF.
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (name.rfind("pmt-", 0) == 0) {
        name.erase(0, 4);
    }
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are replaced whatever the locale calls alphanumeric, so each byte of
        // a multi-byte character becomes one underscore.
        if (!std::isalnum(u) || u >= 0x80) {
            if (c != '-' && c != '_') {
                c = '_';
            }
        }
    }
    return name;
}

TableState* QdxTextWriter::getColumnStore(const std::string& title, uint64_t groupKey, const std::string& featureTag,
                                          uint64_t tableKey, const std::string& defaultText) {
    TableState* table = IntWriterV2::getColumnStore(title, groupKey, tableKey, defaultText);
    // The tag is kept per group and not per table, so the one recorded last decides the file for
    // all tables of the metric.
    m_featureTags[groupKey] = featureTag;
    return table;
}

// Records, under the metric's name, its finite set values followed by the titles of its entity and
// descriptor combinations. A name already recorded is skipped, so the values seen first stay. A
// metric without values gets no entry and is looked at again on its next point.
int QdxTextWriter::processMetaData(const pwr::Metric& metric) {
    const std::string name = metric.getName();
    if (m_metadata.count(name) != 0) {
        return 0;
    }
    std::vector<pwr::Data> values;
    if (!metric.getFiniteSetValues().empty()) {
        values = metric.getFiniteSetValues();
    }
    const auto& combinations = metric.getEntityDescriptorCombinations();
    if (!combinations.empty()) {
        // Only the combinations of the first entity; without an entity list, all of them.
        const bool anyEntity = metric.getEntityList().empty();
        // The 0 is only a filler: with an empty entity list the comparison below is skipped, and
        // front() must not be called.
        const uint64_t firstId = anyEntity ? 0 : metric.getEntityList().front()->getId();
        for (const pwr::Metric::EntityDescCombo& combo : combinations) {
            if (combo.descriptor == nullptr) {
                continue;
            }
            // A combination without an entity passes this test and is titled by its descriptor
            // alone.
            if (!anyEntity && combo.entity != nullptr && combo.entity->getId() != firstId) {
                continue;
            }
            values.emplace_back(combinationTitle(combo.entity, *combo.descriptor));
            PW_DEBUG("DEBUG: descriptor: %s\n", combo.descriptor->getName().c_str());
            if (combo.descriptor->begin() != combo.descriptor->end() && pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
                std::string attribute;
                combo.descriptor->begin()->second.toFormattedString(attribute);
                PW_DEBUG("DEBUG: attribute is %s\n", attribute.c_str());
            }
        }
    }
    if (!values.empty()) {
        m_metadata.emplace(name, std::move(values));
    }
    if (m_metadata.empty()) {
        PW_DEBUG("DEBUG: %s: No qdx metadata available for %s\n", "QdxTextWriter::processMetaData", name.c_str());
    }
    return 0;
}

// Adds one point as one row of the table found by metric id and tableKey, making the table and its
// columns at first use. Returns 1, with the row given up, when a value cannot be turned into a
// cell.
int QdxTextWriter::writeSampledMetric(const pwr::Metric& metric, uint64_t tableKey, int valueMode,
                                      const pwr::Quantity* quantity, const std::string& titleSuffix,
                                      const std::string& defaultText) {
    processMetaData(metric);
    const pwr::Metric::DataPoint& point = metric.getData();
    const uint64_t groupKey = metric.getId();
    TableState* table = findTable(groupKey, tableKey);
    if (table == nullptr) {
        const std::string title = metric.getName() + titleSuffix + "\nUnits:" + unitsSuffix(valueMode, quantity);
        table = getColumnStore(title, groupKey, metric.getFeatureSwitchTag(), tableKey, defaultText);
    } else {
        m_featureTags[groupKey] = metric.getFeatureSwitchTag();
    }
    ColumnStore& store = *table->store;
    // Columns are laid out once per table, before its first row: sample number, time, duration,
    // then the values. Registering the known combinations here makes their order follow the entity
    // list and not the order in which elements arrive.
    if (!table->headerMade) {
        table->sampleColumn = static_cast<uint16_t>(store.addColumn("Sample #"));
        table->timeColumn =
            static_cast<uint16_t>(store.addColumn(m_rawTimestamps ? "Timestamp" : "Continuous Time (usec)"));
        table->durationColumn = static_cast<uint16_t>(store.addColumn("Duration (ms)"));
        for (const pwr::EntityHandle* entity : metric.getEntityList()) {
            for (const pwr::Metric::EntityDescCombo& combo : metric.getEntityDescriptorCombinations()) {
                if (combo.entity != entity) {
                    continue;
                }
                // The same key is built from each element below, with 0 in place of a missing
                // descriptor, and that is how a value finds its column. Both places must derive it
                // alike.
                const uint64_t key = combineIds(entity->getId(), combo.descriptor != nullptr ? combo.descriptor->getId() : 0);
                columnOf(*table, table->valueColumns, key, [&] {
                    return combo.descriptor != nullptr ? combinationTitle(entity, *combo.descriptor)
                                                       : entity->getQualifiedName();
                });
            }
        }
        table->headerMade = true;
        table->sampleCounter = 0;
    }
    uint64_t lastTimestamp = 0;
    bool begun = false;
    for (const pwr::DataElement* element : point.elements) {
        if (element == nullptr || element->getEntity() == nullptr) {
            continue;
        }
        const pwr::EntityHandle& entity = *element->getEntity();
        const pwr::DataDescriptor* descriptor = element->getDescriptor();
        // The timestamp belongs to the point, not to the element, so this branch runs at most once
        // per call. It numbers the row, for example taking the counter from 4 to 5, and fills the
        // sample and time cells.
        if (point.timestamp != lastTimestamp) {
            lastTimestamp = point.timestamp;
            begun = true;
            ++table->sampleCounter;
            m_cell.clear();
            // A 64-bit integer needs at most 20 characters, so the conversion cannot run out of
            // room and its error code is not checked.
            char digits[24];
            const auto converted = std::to_chars(digits, digits + sizeof(digits), table->sampleCounter);
            m_cell.assign(digits, converted.ptr);
            store.setCell(m_cell, table->sampleColumn);
            timeCell(point.timestamp, kMicrosecondUnit, defaultText, m_time);
            store.setCell(m_time, table->timeColumn);
        }
        const uint64_t key = combineIds(entity.getId(), descriptor != nullptr ? descriptor->getId() : 0);
        const int column = columnOf(*table, table->valueColumns, key, [&] {
            std::string title = entity.getQualifiedName();
            if (descriptor != nullptr) {
                title += " " + descriptor->getName();
            }
            return title;
        });
        bool useDefault = false;
        if (!valueCell(metric, *element, valueMode, m_cell, useDefault)) {
            // The number is given back together with the row: if sample 5 fails, the counter
            // returns to 4 and the next good point is numbered 5, leaving no gap.
            if (begun) {
                store.dropRow();
                --table->sampleCounter;
            }
            return 1;
        }
        setCell(*table, column, useDefault ? std::string_view(defaultText) : std::string_view(m_cell));
        if (!formatTicks(element->getDuration(), kMilliseconds, m_duration)) {
            m_duration = defaultText;
        }
        // The row has a single duration column, which each element of the point sets in turn.
        store.setCell(m_duration, table->durationColumn);
    }
    store.endRow();
    return 0;
}

int QdxTextWriter::writeTracedMetric(const pwr::Metric& metric) {
    processMetaData(metric);
    const std::string units =
        metric.getQuantity() != nullptr ? " (" + metric.getQuantity()->toUnitsString() + ")" : std::string();
    const pwr::Metric::DataPoint& point = metric.getData();
    for (const pwr::DataElement* element : point.elements) {
        if (element == nullptr || element->getEntity() == nullptr) {
            continue;
        }
        const pwr::EntityHandle& entity = *element->getEntity();
        const pwr::DataDescriptor* descriptor = element->getDescriptor();
        // A traced metric gets a separate table for each pair of entity and descriptor, whereas a
        // sampled one puts them side by side as columns.
        const uint64_t tableKey = combineIds(entity.getId(), descriptor != nullptr ? descriptor->getId() : 0);
        TableState* table = findTable(metric.getId(), tableKey);
        if (table == nullptr) {
            const std::string title = metric.getName() + " - " + entity.getQualifiedName() + "\nUnits:" + units;
            table = getColumnStore(title, metric.getId(), metric.getFeatureSwitchTag(), tableKey, "n/a");
        } else {
            m_featureTags[metric.getId()] = metric.getFeatureSwitchTag();
        }
        if (writeTracedElement(metric, *element, *table, point.timestamp, true) != 0) {
            // The first element that fails ends the call, so later elements of the point are not
            // written; rows already added stay.
            return 1;
        }
    }
    return 0;
}

int QdxTextWriter::writeMetadataFile() {
    // The file holds the collected messages, a banner and one line per metric. Every cell is
    // followed by a comma, the last one too: a metric Mode with values A and B gives "Mode,A,B,".
    const std::string path = m_baseName + "_meta" + m_suffix;
    FILE* out = nullptr;
    if (!createOutputFile(out, path)) {
        return 1;
    }
    std::string text = m_collectedText + "\n";
    text += "---------------\nMetric Metadata\n---------------\n";
    std::string cell;
    for (const auto& [name, values] : m_metadata) {
        if (values.empty()) {
            continue;
        }
        text += pwr::csvCell(name) + ",";
        for (const pwr::Data& value : values) {
            value.toFormattedString(cell);
            text += pwr::csvCell(cell) + ",";
        }
        text += "\n";
    }
    // Clearing errno keeps an older error from being taken as the cause. EIO stands in when the
    // failed write sets none, because finishOutputFile reads 0 as success and would give the cut
    // file its name.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const int writeError = written ? 0 : errno != 0 ? errno : EIO;
    return finishOutputFile(out, path, writeError) ? 0 : 1;
}

// Null means only that the file could not be created. When writing the heading fails, the error is
// noted and the stream is still returned, so that closeOutput can abandon the file and name the
// cause.
FILE* QdxTextWriter::openDataFile(const std::string& path) {
    FILE* out = nullptr;
    if (!createOutputFile(out, path)) {
        return nullptr;
    }
    errno = 0;
    if (std::fwrite(m_collectedText.data(), 1, m_collectedText.size(), out) != m_collectedText.size() ||
        std::fputc('\n', out) == EOF) {
        m_writeErrors.emplace(out, errno != 0 ? errno : EIO);
    }
    return out;
}

int QdxTextWriter::closeOutput() {
    // Errors are keyed by stream pointer, and a closed stream's address can be used again, so the
    // record is emptied before the first file opens and after the last one closes.
    m_writeErrors.clear();
    // The data files are written also when the metadata file could not be (said already).
    int result = writeMetadataFile() != 0 ? 1 : 0;
    FILE* common = nullptr;
    bool commonFailed = false;
    // Tag file name -> its file; null when it could not be created.
    std::map<std::string, FILE*> tagFiles;
    for (auto& [group, tables] : m_tables) {
        const auto tag = m_featureTags.find(group);
        const std::string featureTag = tag != m_featureTags.end() ? tag->second : std::string();
        FILE* out = nullptr;
        // Groups tagged "PMT-Gfx" and "gfx" share the stream for "gfx". A failed creation is
        // remembered too, as a null entry here and as commonFailed below, so each file is tried,
        // and its error reported, only once.
        if (!featureTag.empty()) {
            const std::string name = tagFileName(featureTag);
            const auto found = tagFiles.find(name);
            if (found != tagFiles.end()) {
                out = found->second;
            } else {
                out = openDataFile(m_baseName + "_" + name + m_suffix);
                tagFiles.emplace(name, out);
            }
        } else {
            if (common == nullptr && !commonFailed) {
                common = openDataFile(m_baseName + m_suffix);
                commonFailed = common == nullptr;
            }
            out = common;
        }
        if (out == nullptr) {
            result = 1;  // the other groups are still written
            continue;
        }
        for (auto& [key, table] : tables) {
            errno = 0;
            if (table.store->writeTable(out, ",", false) != 0) {
                result = 1;
                // A table may fail without a stream error. The result is then 1, but no error is
                // noted, so the file is still finished under its name. Since emplace keeps an
                // existing entry, the first cause is the one reported.
                if (std::ferror(out) != 0) {
                    m_writeErrors.emplace(out, errno != 0 ? errno : EIO);
                }
            }
        }
    }
    // A file whose write failed is said with that write's cause.
    const auto writeError = [this](FILE* file) {
        const auto found = m_writeErrors.find(file);
        return found != m_writeErrors.end() ? found->second : 0;
    };
    // Each file is finished on its own, so one that fails does not keep the others from taking
    // their names. Streams must not be used after this.
    if (common != nullptr && !finishOutputFile(common, m_baseName + m_suffix, writeError(common))) {
        result = 1;
    }
    for (auto& [name, file] : tagFiles) {
        if (file != nullptr && !finishOutputFile(file, m_baseName + "_" + name + m_suffix, writeError(file))) {
            result = 1;
        }
    }
    m_writeErrors.clear();
    return result;
}
