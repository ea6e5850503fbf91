// The message metadata that gives a telemetry feature's counters their order in its samples,
// for the platform plug-ins' tests; the samples themselves are those of telemetry_sample.h.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "plugins/feature_table/telemetry_sample.h"

namespace pwr::test {

// The message metadata of a feature whose samples carry these counters, in this order.
inline std::unique_ptr<pwr::MsgMetadata> counterOrder(int metricId, const std::vector<std::string>& counters) {
    auto record = std::make_unique<pwr::MsgMetadata>(1, metricId, 0);
    for (const std::string& name : counters) {
        record->addMetaValue(new pwr::OperationMetadata("PMT_" + name + "_READ", "AGGR-TELEM", 16));
    }
    return record;
}

}  // namespace pwr::test
