/*
 * Links the accumulators to the writers and the output configuration, and holds the helpers with
 * which they build summary tables. The constructor keeps the stream and the parser;
 * getSummaryTableInfo later asks that parser for a table's settings, from which
 * createTableTextNotes and titleBase take the notes and the title. ticksToMilliseconds goes
 * through ratio, so both refuse a value in the same cases.
 */
#include "metrics/accumulator.h"

#include <cmath>

#include "config/writer_interface_config_file_parser.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "metrics/metric.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace pwr {

Accumulator::Accumulator() {
    // A missing environment and an environment without a stream both end in null. Construction
    // goes on all the same, since pushToWriters_i tests the pointer.
    m_writerStream = g_pluginEnvironment != nullptr
                         ? static_cast<WriterStream*>(g_pluginEnvironment->getWriterStream())
                         : nullptr;
    if (m_writerStream == nullptr) {
        PW_ERROR("ERROR: Writer stream is not initialized\n");
    }
    m_outputConfigParser = WriterInterfaceConfigFileParser::instance();
}

void Accumulator::notMeasured(const Metric*, const EntityHandle*, const DataElement*, uint64_t, uint64_t) {}

void Accumulator::timeUpToStop(const Metric*) {}

void Accumulator::createTableTextNotes(TextNotes*& out, const TableInfo& info) {
    // The new object belongs to the caller, and the old pointer in out is simply overwritten.
    // BuiltInAccumulator::newNotes_i, for one, hands it to a unique_ptr.
    out = new TextNotes();
    std::string text;
    if (info.getPreTableNote(text)) {
        out->addPreTableNote(text);
    }
    if (info.getPostTableNote(text)) {
        out->addPostTableNote(text);
    }
}

bool Accumulator::getSummaryTableInfo(TableInfo& info, const Metric* metric,
                                      const std::string& keyword) const {
    const std::string& containerTag = metric->getMetricContainerTag();
    if (m_outputConfigParser->getTableInfoFor(info, containerTag, metric->getFeatureSwitchTag(), keyword)) {
        return true;
    }
    PW_INFO("INFO: Output config file entry not present for MetricContainer %s and table type %s.\n",
            containerTag.c_str(), keyword.c_str());
    return false;
}

namespace summary {

double clockFrequencyMHz(const SystemMetadata& metadata) {
    return static_cast<double>(metadata.pvaClockFreqMHz);
}

std::string unitSuffix(const Metric* metric) {
    const Quantity* quantity = metric->getQuantity();
    if (quantity == nullptr || quantity->toUnitsString().empty()) {
        return std::string();
    }
    return " (" + quantity->toUnitsString() + ")";
}

std::string titleBase(const TableInfo& info, const Metric* metric) {
    std::string title;
    if (!info.getTableTitle(title)) {
        title = metric->getName();
    }
    return title;
}

const Field* keyField(const Field* field) {
    return field != nullptr ? field : Field::create(FieldDescription("", ""));
}

std::unique_ptr<TableMessage> newTable(const std::string& title, const Metric* metric,
                                       const TextNotes* notes) {
    auto table = std::make_unique<TableMessage>(title, nullptr);
    table->addParentMessage(metric->getId());
    table->setMetricContainerId(metric->getId());
    table->setTextNotes(notes);
    return table;
}

bool ratio(double numerator, double denominator, double scale, double& out) {
    if (denominator == 0.0) {
        return false;
    }
    // A NaN denominator gets this far, as it does not equal 0.0; the test below stops it, and an
    // overflow too. Nothing is written to out on failure.
    const double value = numerator / denominator * scale;
    if (!std::isfinite(value)) {
        return false;
    }
    out = value;
    return true;
}

bool ticksToMilliseconds(double ticks, double clockMHz, double& out) {
    // MHz times 1000 is ticks per millisecond: 5000 ticks at 2 MHz give 5000 / 2000 = 2.5.
    return ratio(ticks, clockMHz * 1000.0, 1.0, out);
}

const RealFormatter& twoDecimals() {
    static const RealFormatter formatter(0, 2);
    return formatter;
}

std::string twoDecimalsText(double value) {
    std::string text;
    twoDecimals().format(text, Data(value));
    return text;
}

}  // namespace summary

}  // namespace pwr
