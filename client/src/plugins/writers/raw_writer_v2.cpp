/*
 * Gathers each metric message as one row of its container's column store and writes the stores out
 * as comma-separated tables at the close, while text messages go straight into the file.
 * openOutput has to come first, since it creates the file and resets the per-container state.
 * Metric rows pass through writeRow and columnFor, which share the column maps so that a pair
 * keeps its column from row to row. The first write error is held until closeOutput, which passes
 * it on when it finishes the file.
 */
#include "plugins/writers/raw_writer_v2.h"

#include <cerrno>
#include <charconv>
#include <exception>

#include "framework/plugin_capability.h"
#include "metrics/metric.h"
#include "plugins/writers/combine_ids.h"
#include "plugins/writers/output_file.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/writer_message.h"

namespace {
const char* const kRawWriterV2Tag = "text-writer-plugin";
}

RawWriterV2::RawWriterV2() : WriterPlugin("2e820d9e-2f9e-4cdb-a81d-056273a7a391") {
    auto* capability = new pwr::WriterPluginCapability({}, "raw", "Print raw text data to *.txt file", ".txt", false);
    capability->setHidden();
    addCapability(capability);
}

RawWriterV2::~RawWriterV2() {
    // The file is still held here only when closeOutput has not run to its end for it.
    if (m_out != nullptr) {
        abandonOutputFile(m_out);
    }
}

int RawWriterV2::openOutput(const std::string& outputBase, bool) {
    // These three go together: a container left in m_prepared would get no "Timestamp" column in
    // its new table, and old column maps would point at columns the new table does not have.
    m_tables.clear();
    m_columns.clear();
    m_prepared.clear();
    m_path = outputBase + m_suffix;
    m_writeError = 0;
    return createOutputFile(m_out, m_path) ? 0 : 1;
}

int RawWriterV2::writeMessage(const pwr::MetricContainerInfoMessage&) {
    return 0;
}

int RawWriterV2::writeMessage(const pwr::SystemMessage&) {
    return 0;
}

int RawWriterV2::writeMessage(const pwr::TextMessage& message) {
    if (m_out != nullptr) {
        const std::string& text = message.getMessage();
        // Cleared first so that an error left by some earlier call is not taken for this one; EIO
        // stands in when the failed write sets none.
        errno = 0;
        if ((std::fwrite(text.data(), 1, text.size(), m_out) != text.size() || std::fputs("\n\n", m_out) < 0) &&
            m_writeError == 0) {
            m_writeError = errno != 0 ? errno : EIO;
        }
    }
    // A failed write does not fail the message; the error kept above reaches finishOutputFile at
    // the close.
    return 0;
}

ColumnStore* RawWriterV2::getColumnStore(const pwr::Metric& metric) {
    std::unique_ptr<ColumnStore>& store = m_tables[metric.getId()];
    if (store == nullptr) {
        store = std::make_unique<ColumnStore>(metric.getName(), "n/a");
    }
    return store.get();
}

int RawWriterV2::columnFor(ColumnStore& store, std::unordered_map<uint64_t, uint16_t>& columns,
                           const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor,
                           const std::string& unitsSuffix) {
    // A missing descriptor enters the key as id 0.
    const uint64_t key = combineIds(entity->getId(), descriptor != nullptr ? descriptor->getId() : 0);
    const auto found = columns.find(key);
    if (found != columns.end()) {
        return found->second;
    }
    // An entity "GPU 0" with a descriptor "Busy" and the units suffix " (%)" gives the title "GPU
    // 0 Busy (%)".
    std::string title = entity->getQualifiedName();
    if (descriptor != nullptr) {
        title += " " + descriptor->getName();
    }
    title += unitsSuffix;
    const int column = store.addColumn(title);
    // Only a column that was really added is remembered, so a refused pair asks the table again at
    // its next data point.
    if (column >= 0) {
        columns.emplace(key, static_cast<uint16_t>(column));
    }
    return column;
}

int RawWriterV2::writeMessage(const pwr::Metric& metric) {
    // Nothing thrown here may leave the library.
    try {
        return writeRow(metric);
    } catch (const std::exception& e) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kRawWriterV2Tag, "WARNING: Could not write metric %s: %s\n", metric.getName().c_str(),
                   e.what());
        return 1;
    }
}

int RawWriterV2::writeRow(const pwr::Metric& metric) {
    ColumnStore* store = getColumnStore(metric);
    std::unordered_map<uint64_t, uint16_t>& columns = m_columns[metric.getId()];
    std::string unitsSuffix;
    if (metric.getQuantity() != nullptr) {
        unitsSuffix = " (" + metric.getQuantity()->toUnitsString() + ")";
    }
    // The insert succeeds only for a container's first row. "Timestamp" must be added before
    // anything else, because the timestamps are stored in column 0 below. The known combinations
    // follow in the metric's order; pairs that first turn up in the data are added behind them.
    if (m_prepared.insert(metric.getId()).second) {
        store->addColumn("Timestamp");
        for (const pwr::Metric::EntityDescCombo& combo : metric.getEntityDescriptorCombinations()) {
            if (combo.entity != nullptr) {
                columnFor(*store, columns, combo.entity, combo.descriptor, unitsSuffix);
            }
        }
    }
    const pwr::Metric::DataPoint& point = metric.getData();
    // A 64-bit integer takes at most 20 characters, so the conversion always has room.
    char digits[24];
    const auto converted = std::to_chars(digits, digits + sizeof(digits), point.timestamp);
    store->setCell(std::string_view(digits, static_cast<std::size_t>(converted.ptr - digits)), 0);
    for (const pwr::DataElement* element : point.elements) {
        if (element == nullptr || element->getEntity() == nullptr) {
            continue;
        }
        const int column = columnFor(*store, columns, element->getEntity(), element->getDescriptor(), unitsSuffix);
        if (column < 0) {
            continue;
        }
        m_cell.clear();
        // An element without a value still sets its cell, to empty text; the clear above keeps the
        // previous element's text out of it.
        const pwr::Data* value = element->getValue();
        if (value != nullptr) {
            value->toFormattedString(m_cell);
        }
        store->setCell(m_cell, static_cast<uint16_t>(column));
    }
    // A row that cannot be stored is reported once by its table, and the close fails.
    store->endRow();
    return 0;
}

int RawWriterV2::closeOutput() {
    if (m_out == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kRawWriterV2Tag, "WARNING: Output file %s does not exist\n", m_path.c_str());
        return 1;
    }
    int result = 0;
    for (const auto& [id, store] : m_tables) {
        errno = 0;
        if (store->writeTable(m_out, ",", false) != 0) {
            result = 1;
            // A table can also fail without the file being at fault, so a write error is recorded
            // only when the stream itself reports one.
            if (m_writeError == 0 && std::ferror(m_out) != 0) {
                m_writeError = errno != 0 ? errno : EIO;
            }
        }
    }
    if (!finishOutputFile(m_out, m_path, m_writeError)) {
        // This message covers the case where the file was finished properly but one of its tables
        // was not written whole.
        result = 1;
    } else if (result != 0) {
        PW_ERROR("ERROR: %s is incomplete: a table could not be read back whole\n", m_path.c_str());
    }
    m_out = nullptr;
    return result;
}
