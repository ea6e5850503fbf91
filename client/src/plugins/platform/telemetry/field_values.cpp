/*
 * Gives forEachField() two callbacks. The first handles a field with a reading: it computes the
 * value, logs it and passes it through the slot's element to the metric. The second handles a
 * field without one and only restarts its interval.
 */
#include "plugins/platform/telemetry/field_values.h"

#include "metrics/data_element.h"
#include "metrics/metric.h"

int reportFieldValues(TelemetryComponents& components, const pv_driver_msg& message, pwr::Metric& metric,
                      double factor, const FieldValueTexts& texts, const char* tag) {
    return components.forEachField(message, [&](TelemetryComponents::Slot& slot, const telemetry::Record& record) {
        const uint64_t bits = pwr::extractBitRangeValue(record.raw, slot.msb, slot.lsb);
        // For example, 0x80 in an unsigned format with 7 fraction bits reads as 1.0; with a scale
        // of 1 and a factor of 100 the value is 100.
        const double value = pwr::convertToFloatPoint(bits, slot.format) * slot.scale * factor;
        if (pwr::isLogEnabled(PW_LOG_LEVEL_INFO, tag)) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: IP %s had raw = %llu, low = %u, high = %u, processed = %.2f\n",
                              slot.key.c_str(), static_cast<unsigned long long>(record.raw),
                              static_cast<unsigned>(slot.lsb), static_cast<unsigned>(slot.msb), value);
        }
        // The element must hold the new value before setData() below hands that element to the
        // metric.
        if (slot.element->setValue(value) != 0) {
            if (pwr::isLogEnabled(PW_LOG_LEVEL_WARNING, tag)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, texts.setValueFailed,
                                  static_cast<unsigned long long>(message.tsc));
            }
            return 1;
        }
        if (metric.setData(message.tsc, *slot.element, 0) != 0) {
            if (pwr::isLogEnabled(PW_LOG_LEVEL_WARNING, tag)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, texts.setDataFailed,
                                  static_cast<unsigned long long>(message.tsc));
            }
            return 1;
        }
        return 0;
    }, [&](TelemetryComponents::Slot& slot, const telemetry::Record&) {
        // No reading: the field's time up to this sample is not measured. A value is read whole
        // in each sample: its next one measures its own interval, from here; the entity's other
        // fields, read, keep theirs.
        metric.setBaseline(message.tsc, *slot.element);
        // A field without a reading is no failure, so it does not turn the result into 1.
        return 0;
    });
}
