/*
 * Finds the record that a sample's time belongs to and turns the finished records into table rows.
 * lookUp_i is the slow path behind recordOf: it goes by name and leaves its result in the slot of
 * the pair number, where later samples find it. The slots hold pointers into the caller's record
 * map, so one index must stay with one map, and no record may be erased while the index is in use.
 * listedBuckets fixes the order from which pushHistogramTable derives its columns.
 */
#include "plugins/platform/link/entity_histogram.h"

#include <memory>

#include "framework/plugin_environment.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/formatter.h"
#include "runtime/logging.h"
#include "runtime/table_message.h"

namespace {

constexpr const char* kUnknownColumn = "Unknown(%)";


// Whether an entity lists time under unknownValue.
bool listsUnknownTime(const std::map<std::string, EntityHistogram>& records) {
    for (const auto& [name, record] : records) {
        // A label alone is not enough: a bucket can be labelled without holding time, and that
        // calls for no column.
        if (!record.unknownValue.label.empty() && record.unknownValue.duration != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The key decides the record, so entities of equal name share one. `entry` refers to the slot
// itself, so setting it also fills the index; a slot used before for another entity has its entry
// overwritten in place.
EntityHistogram* EntityHistogramIndex::lookUp_i(Records& records, const pwr::DataElement& element, Entry*& entry,
                                                bool& created) {
    const pwr::EntityHandle* entity = element.getEntity();
    created = false;
    if (entity == nullptr) {
        return nullptr;
    }
    const std::string key = m_qualifiedNames ? entity->getQualifiedName() : entity->getName();
    auto [found, inserted] = records.try_emplace(key);
    created = inserted;
    if (entry == nullptr) {
        // A deque leaves its elements in place when it grows at the end, so the pointers in other
        // slots stay valid.
        entry = &m_entries.emplace_back();
    }
    entry->entity = entity;
    // Inserting into a std::map moves no existing element, so this address holds as more entities
    // arrive.
    entry->record = &found->second;
    return entry->record;
}

// Leaves the index untouched, having no pair number to file the result under. The key is built as
// in lookUp_i, so both reach the same record.
EntityHistogram* EntityHistogramIndex::recordOfEntity(Records& records, const pwr::EntityHandle* entity,
                                                      bool& created) const {
    created = false;
    if (entity == nullptr) {
        return nullptr;
    }
    auto [found, inserted] =
        records.try_emplace(m_qualifiedNames ? entity->getQualifiedName() : entity->getName());
    created = inserted;
    return &found->second;
}

std::vector<const HistogramBucket*> listedBuckets(const EntityHistogram& record) {
    std::vector<const HistogramBucket*> listed;
    listed.reserve(record.buckets.size() + 3);
    for (const auto& [limit, bucket] : record.buckets) {
        listed.push_back(&bucket);
    }
    for (const HistogramBucket* special : {&record.overflow, &record.noRequirement, &record.unknownValue}) {
        if (!special->label.empty()) {
            listed.push_back(special);
        }
    }
    return listed;
}

int pushHistogramTable(pwr::Metric& metric, const HistogramTableLayout& layout,
                       const std::map<std::string, EntityHistogram>& records) {
    pwr::TableMessage table(metric.getName() + " Summary - Sampled: Histogram", nullptr);
    const pwr::RealFormatter formatter(0, layout.precision);
    table.addField(layout.firstColumnTitle, pwr::DataType::STRING, false);
    for (const std::string& title : layout.columnTitles) {
        table.addField(title, pwr::DataType::REAL, formatter, false);
    }
    if (resetOccurredInRun() || listsUnknownTime(records)) {
        table.addField(kUnknownColumn, pwr::DataType::REAL, formatter, false);
    }
    if (table.createTable() != 0) {
        return 1;
    }
    table.setMetricContainerId(metric.getId());
    metric.addStaticTableRowInfo(&table);
    const uint32_t columns = table.getFieldCount();
    const bool debug = pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG);
    for (const auto& [name, record] : records) {
        table.resetData();
        table.setFieldValue(0, name);
        const std::vector<const HistogramBucket*> listed = listedBuckets(record);
        uint64_t total = 0;
        for (const HistogramBucket* bucket : listed) {
            total += bucket->duration;
        }
        if (total != 0) {
            for (uint32_t column = 1; column < columns; ++column) {
                table.setFieldValue(column, 0.0);
            }
        }
        for (std::size_t position = 0; position < listed.size(); ++position) {
            const HistogramBucket& bucket = *listed[position];
            if (debug) {
                pwr::logFormatted(PW_LOG_LEVEL_DEBUG,
                                  "DEBUG: entity : %s, bucket name : %s, bucket duration : %llu, total dur : %llu\n",
                                  name.c_str(), bucket.label.c_str(), static_cast<unsigned long long>(bucket.duration),
                                  static_cast<unsigned long long>(total));
            }
            const uint32_t column = static_cast<uint32_t>(position) + 1;
            // Times of 300 and 100 give a total of 400 and shares of 75 and 25 percent. A labelled
            // unknownValue without time can be listed although the table has no column for it; the
            // bound drops it, and no share is lost, as its time is 0.
            if (total != 0 && column < columns) {
                table.setFieldValue(column, static_cast<double>(bucket.duration) * 100.0 / static_cast<double>(total));
            }
        }
        metric.addStaticTableRowInfo(&table);
    }
    return 0;
}
