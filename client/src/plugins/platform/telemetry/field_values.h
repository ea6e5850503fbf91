// The sampled value of every field of a telemetry sample: the field's bits read in its data
// format, times its scale factor and a feature's unit factor, set on the field's element and
// handed to the metric.
#pragma once

#include "plugins/platform/telemetry/telemetry_components.h"

namespace pwr {
class Metric;
}

// The warnings of a feature whose value or container refuses a sample; one "%llu", the
// sample's time stamp.
struct FieldValueTexts {
    const char* setValueFailed;
    const char* setDataFailed;
};

// 0, or 1 at the first failure, with its message under the tag. Values set before it stay.
int reportFieldValues(TelemetryComponents& components, const pv_driver_msg& message, pwr::Metric& metric,
                      double factor, const FieldValueTexts& texts, const char* tag);
