/*
 * Turns what a writer stream delivers into plain strings that tests can compare. Points become one
 * string per element, while table messages go into a record that the first delivery opens with
 * title, notes and column names and that later deliveries extend by a row. The lookups (by title,
 * prefix, row or cell) and the CSV-like rendering read only these records, so they work after the
 * metric is gone. The fixture part points the environment at the recording stream before a test
 * body runs and takes the environment down again before the stream goes.
 */
#include "metric_test_support.h"

#include <algorithm>

#include "config/writer_interface_config_file_parser.h"
#include "runtime/descriptions.h"

namespace pwr::test {

namespace {

// A null entity selects the overload without one, used for shared fields and for tables that have
// no entities. The valid flag is not passed on: the cell is whatever text the table wrote.
std::string cellText(const pwr::TableMessage& table, const pwr::EntityHandle* entity,
                     const pwr::DataHandle* field) {
    std::string text;
    bool valid = false;
    if (entity != nullptr) {
        table.getFieldAsString(entity, field, text, valid);
    } else {
        table.getFieldAsString(field, text, valid);
    }
    return text;
}

std::string joined(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        line += (i == 0 ? "" : ",") + cells[i];
    }
    return line;
}

}  // namespace

// The element must have an entity; descriptor and value may be null. A value of 10 on Core0
// without descriptor, lasting 100 ticks, reads "Core0/-=10@100".
std::string describe(const pwr::DataElement& element) {
    std::string text = element.getEntity()->getQualifiedName() + "/" +
                       (element.getDescriptor() != nullptr ? element.getDescriptor()->getName() : "-") + "=";
    std::string value;
    if (element.getValue() != nullptr) {
        element.getValue()->toFormattedString(value);
    }
    return text + value + "@" + std::to_string(element.getDuration());
}

std::vector<std::string> RecordedTable::row(const std::string& first) const {
    for (const std::vector<std::string>& cells : rows) {
        // The empty test must come first, as front() on an empty vector is undefined.
        if (!cells.empty() && cells.front() == first) {
            return cells;
        }
    }
    return {};
}

std::string RecordedTable::cell(const std::string& first, const std::string& column) const {
    const std::vector<std::string> cells = row(first);
    const auto name = std::find(header.begin(), header.end(), column);
    if (cells.empty() || name == header.end()) {
        return "<missing>";
    }
    // The column's position in the header indexes the row, which holds only because writeMessage
    // fills both in the same order: shared fields, then each entity's fields.
    return cells[static_cast<std::size_t>(name - header.begin())];
}

int RecordingMetricStream::writeMessage(const pwr::MetricContainerInfoMessage& message) {
    infos.push_back(message);
    if (recordStaticTables && message.getStaticTableRowInfo() != nullptr) {
        return writeMessage(*message.getStaticTableRowInfo());
    }
    return 0;
}

int RecordingMetricStream::writeMessage(const pwr::TableMessage& message) {
    const pwr::TableMessage* table = &message;
    // A reference into the map: an unknown id inserts a null pointer here, and assigning record
    // below updates the map entry itself.
    RecordedTable*& record = m_byMessageId[table->getMessageId()];
    if (record == nullptr || table->getTableMessageType() == 0) {
        // The first delivery is the head: title, notes and columns. (Message ids start
        // again with every new data model, so the head, not the id, starts a table.)
        tables.push_back(std::make_unique<RecordedTable>());
        // The map borrows this pointer. The table is held by unique_ptr, so it stays put when the
        // vector grows.
        record = tables.back().get();
        record->messageId = table->getMessageId();
        record->metricContainerId = table->getMetricContainerId();
        record->title = table->getTitle();
        if (table->getTextNotes() != nullptr) {
            table->getTextNotes()->getPreTableNotes(record->preNotes);
            table->getTextNotes()->getPostTableNotes(record->postNotes);
        }
        for (auto field = table->sharedFieldBegin(); field != table->sharedFieldEnd(); ++field) {
            record->header.push_back((*field)->getName());
        }
        // Without entities the fields stand alone under their own names; the entity loop below
        // then adds nothing. With Core0 and Core1 and one field, it adds two columns, each
        // prefixed by its entity.
        if (table->getEntityCount() == 0) {
            for (auto field = table->fieldBegin(); field != table->fieldEnd(); ++field) {
                record->header.push_back((*field)->getName());
            }
        }
        for (auto entity = table->entityBegin(); entity != table->entityEnd(); ++entity) {
            for (auto field = table->fieldBegin(); field != table->fieldEnd(); ++field) {
                record->header.push_back((*entity)->getQualifiedName() + " " + (*field)->getName());
            }
        }
    } else {
        // Must walk the fields in the same order as the header above, or cells land under the
        // wrong column.
        std::vector<std::string> cells;
        for (auto field = table->sharedFieldBegin(); field != table->sharedFieldEnd(); ++field) {
            cells.push_back(cellText(*table, nullptr, *field));
        }
        if (table->getEntityCount() == 0) {
            for (auto field = table->fieldBegin(); field != table->fieldEnd(); ++field) {
                cells.push_back(cellText(*table, nullptr, *field));
            }
        }
        for (auto entity = table->entityBegin(); entity != table->entityEnd(); ++entity) {
            for (auto field = table->fieldBegin(); field != table->fieldEnd(); ++field) {
                cells.push_back(cellText(*table, *entity, *field));
            }
        }
        record->rows.push_back(cells);
    }
    return 0;
}

void RecordingMetricStream::clear() {
    points.clear();
    tables.clear();
    infos.clear();
    // The map points into the tables just destroyed, so it has to be emptied with them. References
    // obtained from table() or tablesTitled() end here too.
    m_byMessageId.clear();
}

int RecordingMetricStream::writeMessage(const pwr::Metric& metric) {
    RecordedPoint point{metric.getId(), metric.getData().timestamp, {}};
    for (const pwr::DataElement* element : metric.getData().elements) {
        // Stored as text at once, so the record does not depend on the metric's elements
        // afterwards.
        point.elements.push_back(describe(*element));
    }
    points.push_back(point);
    return 0;
}

std::string RecordingMetricStream::render() const {
    std::string text;
    for (const auto& table : tables) {
        text += table->title + "\n";
        for (const std::string& note : table->preNotes) {
            text += note + "\n";
        }
        text += joined(table->header) + "\n";
        for (const std::vector<std::string>& cells : table->rows) {
            text += joined(cells) + "\n";
        }
        for (const std::string& note : table->postNotes) {
            text += note + "\n";
        }
        text += "\n";
    }
    return text;
}

std::vector<const RecordedTable*> RecordingMetricStream::tablesTitled(const std::string& prefix) const {
    std::vector<const RecordedTable*> found;
    for (const auto& table : tables) {
        // A title shorter than the prefix compares unequal, and an empty prefix matches every
        // table.
        if (table->title.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(table.get());
        }
    }
    return found;
}

const RecordedTable& RecordingMetricStream::table(const std::string& title) const {
    // Static, so the reference returned after a failed lookup stays valid; the test carries on and
    // cell() on it gives "<missing>".
    static const RecordedTable kNone{};
    const RecordedTable* match = nullptr;
    for (const auto& table : tables) {
        if (table->title == title) {
            // A duplicate title fails the test without ending it, and the later table is the one
            // returned.
            EXPECT_EQ(match, nullptr) << "two tables titled " << title;
            match = table.get();
        }
    }
    EXPECT_NE(match, nullptr) << "no table titled " << title << "; tables:\n" << render();
    return match != nullptr ? *match : kNone;
}

std::vector<std::string> RecordingMetricStream::elementsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const RecordedPoint& point : points) {
        for (const std::string& element : point.elements) {
            // Searching backwards from position 0 can match only at the start of the text.
            if (element.rfind(prefix, 0) == 0) {
                out.push_back(element);
            }
        }
    }
    return out;
}

std::vector<std::string> RecordingMetricStream::titles() const {
    std::vector<std::string> out;
    for (const auto& table : tables) {
        out.push_back(table->title);
    }
    return out;
}

void MetricTest::SetUp() {
    DataModelTest::SetUp();
    environment = std::make_unique<ScopedEnvironment>(PW_LOG_LEVEL_WARNING);
    environment->env().setWriterStream(stream.stream());
    pwr::WriterInterfaceConfigFileParser::instance()->destroy();
    // At 1 MHz a tick is one microsecond, so 3000 ticks show as 3.00 ms.
    metadata.pvaClockFreqMHz = 1.0f;
    metadata.startTSC = 0;
    metadata.stopTSC = 0;
}

void MetricTest::TearDown() {
    pwr::WriterInterfaceConfigFileParser::instance()->destroy();
    // The environment was given the stream's pointer, and the stream member is destroyed before
    // the environment member would be, so the environment is released here first.
    environment.reset();
    DataModelTest::TearDown();
}

void MetricTest::loadOutputConfig(const std::string& name) {
    // A failed assertion returns from this helper only; the calling test continues unless it
    // checks for the failure.
    ASSERT_EQ(pwr::WriterInterfaceConfigFileParser::instance()->parse(
                  {sourceDir() + "/tests/fixtures/metrics/" + name}, metadata),
              0);
}

const pwr::DataDescriptor* MetricTest::descriptor(const std::string& name) {
    return pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
}

}  // namespace pwr::test
