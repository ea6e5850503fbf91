// The frame's table of a plug-in whose rows carry more than the frame's row: the rows'
// `entry` members by metric id.
#pragma once
#include <map>

#include "feature_table/feature_table_entry.h"

template <class Row>
FeatureTable frameRowsOf(const std::map<int, Row>& rows) {
    FeatureTable table;
    for (const auto& [id, row] : rows) {
        table.emplace(id, row.entry);
    }
    return table;
}
