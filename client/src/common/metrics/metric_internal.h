// What the metric container's sources share: the small helpers of its per-record path.
#pragma once

#include "framework/plugin_environment.h"
#include "framework/writer_stream.h"
#include "metrics/metric.h"
#include "runtime/descriptions.h"

namespace pwr {

inline const char* metricDescriptorName(const DataDescriptor* descriptor) {
    return descriptor != nullptr ? descriptor->getName().c_str() : " ";
}

inline bool Metric::sleepsCurrent_i() const {
    return m_gapSource == nullptr || m_gapSource->getSystemStateVersion() == m_gapVersion;
}

inline bool Metric::gapsCurrent_i() const {
    // Without an environment the stamp is 0, as the version is.
    return *m_gapStamp == m_gapVersion;
}

inline void Metric::noteContributor_i() {
    if (const int reporting = m_writerStream->getReportingPlugin(); reporting != m_lastContributor) {
        noteContributorChange_i(reporting);
    }
}

}  // namespace pwr
