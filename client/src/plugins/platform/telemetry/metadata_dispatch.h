// How a telemetry worker of this library takes a metadata record: message metadata gives the
// order of its counters, metric metadata its settings and counter fields; any other record is
// refused with a warning under the worker's component tag.
#pragma once
#include <string>

#include "framework/metadata.h"
#include "runtime/logging.h"

template <class ReadOrder, class ReadSettings>
int dispatchMetadata(const pwr::Metadata* metadata, const std::string& component, ReadOrder readOrder,
                     ReadSettings readSettings) {
    if (metadata != nullptr && metadata->getType() == pwr::Metadata::MSG_METADATA) {
        return readOrder(*static_cast<const pwr::MsgMetadata*>(metadata));
    }
    if (metadata != nullptr && metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        return readSettings(*static_cast<const pwr::MetricMetadata*>(metadata));
    }
    if (pwr::isLogEnabled(PW_LOG_LEVEL_WARNING, component.c_str())) {
        pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                          "WARNING: Unexpected type of metadata. Expecting MSG or METRIC metadata\n");
    }
    return 1;
}
