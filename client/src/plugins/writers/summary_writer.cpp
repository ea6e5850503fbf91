/*
 * Turns summary table messages into rows of text spools, which the shared table file puts together
 * at the close. Each message finds its spool by a key made of container and message id; the first
 * one for a key also writes the title and headings, and later ones add only values. Along the way
 * the writer gathers the order of the containers and their tags, which closeOutput passes to the
 * file. columnCount, writeHead and writeValues must agree on the column order: shared handles
 * first, then handle by handle with the entities inside.
 */
#include "plugins/writers/summary_writer.h"

#include "framework/plugin_capability.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/table_message.h"
#include "runtime/writer_message.h"

namespace {

const char* const kSummaryWriterTag = "text-writer-plugin";

// A table's columns are its handles: each field followed by the attributes its description
// expects, whose cells show those attributes of the handle held in the field's cell.
std::size_t columnCount(const pwr::TableMessage& table) {
    const uint32_t entities = table.getEntityCount();
    // Two shared handles and three others over four entities make 2 + 3 * 4 = 14 columns; without
    // entities each handle still has one, which makes 5.
    return static_cast<std::size_t>(table.getSharedHandleCount()) +
           static_cast<std::size_t>(table.getHandleCount()) * (entities == 0 ? 1 : entities);
}

uint64_t tableKey(const pwr::WriterMessage& message) {
    // The container id fills the upper half, so equal message ids in two containers give separate
    // tables: container 3 with message 5 gives 0x300000005.
    return (uint64_t{message.getMetricContainerId()} << 32) | message.getMessageId();
}

}  // namespace

SummaryWriter::SummaryWriter() : TextWriter("108d88ba-5ee4-11e4-aa15-123b93f75cba") {
    addCapability(new pwr::WriterPluginCapability(
        {0}, "sum", "Write summary reports for all collected metrics to CSV file [default]", ".csv", false));
}

int SummaryWriter::openOutput(const std::string& outputBase, bool) {
    // The output name "console" is remembered here because each spool has to be switched to the
    // console when it is created.
    m_console = outputBase == "console";
    m_containerOrder.clear();
    m_knownContainers.clear();
    m_tags.clear();
    return m_file.open(outputBase);
}

int SummaryWriter::closeOutput() {
    return m_file.close(m_containerOrder, m_tags);
}

void SummaryWriter::noteContainer(uint32_t containerId) {
    // The set filters out repeats while the vector keeps the order in which the containers first
    // appeared.
    if (m_knownContainers.insert(containerId).second) {
        m_containerOrder.push_back(containerId);
    }
}

int SummaryWriter::writeMessage(const pwr::TextMessage& message) {
    const uint64_t key = message.getMessageType() == pwr::MessageType::HeaderText ? TextTableFile::kHeaderTextKey
                                                                                 : TextTableFile::kOtherTextKey;
    bool created = false;
    // Header text and all other text each have one spool with a single column, shared by all
    // messages of that kind.
    TextTableSpool* spool = m_file.getSpool(key, 1, created);
    if (created && m_console) {
        spool->setConsole(true);
    }
    return spool->writeText(message.getMessage());
}

int SummaryWriter::writeMessage(const pwr::TableMessage& message) {
    if (message.getTableClass() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSummaryWriterTag, "INFO: Skipping a non-summary table %s in summary text writer\n",
                   message.getTitle().c_str());
        // A skipped table is not an error, so the caller gets success.
        return 0;
    }
    // Logged at most once per output, because noteContainer records id 0 right afterwards.
    if (message.getMetricContainerId() == 0 && m_knownContainers.count(0) == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSummaryWriterTag, "INFO: Metric Container Id not set for TableMessage?\n");
    }
    noteContainer(message.getMetricContainerId());
    bool created = false;
    TextTableSpool* spool = m_file.getSpool(tableKey(message), columnCount(message), created);
    return writeTable(*spool, created, message);
}

int SummaryWriter::writeMessage(const pwr::MetricContainerInfoMessage& message) {
    const uint32_t id = message.getMetricContainerId();
    if (message.getTextInfo() != nullptr) {
        m_file.setContainerNotes(id, *message.getTextInfo());
    }
    if (!message.getContainerHeader().empty()) {
        m_file.setContainerHeader(id, message.getContainerHeader());
    }
    // Both tags are needed, as they are the two levels of the map; a later container with the same
    // pair replaces the earlier one.
    if (!message.getMetricFeatureTag().empty() && !message.getMetricContainerTag().empty()) {
        m_tags[message.getMetricFeatureTag()][message.getMetricContainerTag()] = id;
    }
    const pwr::TableMessage* attached = message.getStaticTableRowInfo();
    if (attached == nullptr) {
        return 0;
    }
    noteContainer(id);
    bool created = false;
    // The key takes the container id from the enclosing message, not from the attached table.
    const uint64_t key = (uint64_t{id} << 32) | attached->getMessageId();
    TextTableSpool* spool = m_file.getAttachedSpool(key, columnCount(*attached), created);
    writeTable(*spool, created, *attached);
    return 0;
}

int SummaryWriter::writeTable(TextTableSpool& spool, bool created, const pwr::TableMessage& table) {
    // The head has to come before any values, and only once per spool, however many messages add
    // rows to it.
    if (created) {
        writeHead(spool, table);
    }
    // A table message of type 0 gets its title and headings but no row of values.
    if (table.getTableMessageType() == 0) {
        return 0;
    }
    return writeValues(spool, table);
}

void SummaryWriter::writeHead(TextTableSpool& spool, const pwr::TableMessage& table) {
    if (m_console) {
        spool.setConsole(true);
    }
    std::string title = table.getTitle();
    std::string units;
    // The units join the title before it is escaped, so that both are escaped as one text.
    if (pwr::TableMessage::quantityToUnits(table.getQuantity(), units, " (units = ", ")")) {
        title += units;
    }
    spool.setTitle(pwr::csvCellLines(title));  // a title may be lines of text
    const bool hasEntities = table.getEntityCount() != 0;
    std::size_t column = 0;
    if (table.hasFieldHeaders()) {
        // Above each column the header of its own handle: handle by handle, entity by entity.
        for (auto field = table.sharedHandleBegin(); field != table.sharedHandleEnd(); ++field) {
            spool.writeCell(pwr::csvCell((*field)->getHeader()), column++);
        }
        for (auto field = table.handleBegin(); field != table.handleEnd(); ++field) {
            if (!hasEntities) {
                spool.writeCell(pwr::csvCell((*field)->getHeader()), column++);
                continue;
            }
            for (auto entity = table.entityBegin(); entity != table.entityEnd(); ++entity) {
                spool.writeCell(pwr::csvCell((*field)->getHeader()), column++);
            }
        }
    }
    std::vector<std::string> titles;
    // The names follow the same order as the headers above and the values in writeValues; a change
    // to one of the three loops must be made in the others, or values end up under the wrong
    // heading.
    for (auto field = table.sharedHandleBegin(); field != table.sharedHandleEnd(); ++field) {
        titles.push_back((*field)->getFieldName());
    }
    for (auto field = table.handleBegin(); field != table.handleEnd(); ++field) {
        if (!hasEntities) {
            titles.push_back((*field)->getName());
            continue;
        }
        for (auto entity = table.entityBegin(); entity != table.entityEnd(); ++entity) {
            titles.push_back((*entity)->getQualifiedName() + " " + (*field)->getFieldName());
        }
    }
    column = 0;
    // Escaped in place first, so that the dashes below match the text as it is written: a heading
    // written as GPU Busy gets eight of them.
    for (std::string& text : titles) {
        text = pwr::csvCell(text);
        spool.writeCell(text, column++);
    }
    column = 0;
    for (const std::string& text : titles) {
        spool.writeCell(std::string(text.size(), '-'), column++);
    }
    if (table.getTextNotes() != nullptr) {
        // The notes are filed under the message id alone, without the container id.
        m_file.setTableNotes(table.getMessageId(), *table.getTextNotes());
    }
}

int SummaryWriter::writeValues(TextTableSpool& spool, const pwr::TableMessage& table) {
    int result = 0;
    std::size_t column = 0;
    bool valid = false;
    // Each call's argument fills m_cell and valid before put looks at them. A field that cannot be
    // formatted becomes "Invalid" and makes the result 1, but the row goes on so that the
    // remaining cells keep their columns.
    auto put = [&](int status) {
        if (status != 0) {
            m_cell = "Invalid";
            result = 1;
        } else if (!valid) {
            // A field without a valid value gives an empty cell, whatever text the formatting left
            // in m_cell.
            m_cell.clear();
        } else if (pwr::csvCellNeedsQuotes(m_cell)) {
            m_cell = pwr::csvCell(m_cell);
        }
        spool.writeCell(m_cell, column++);
    };
    for (auto field = table.sharedHandleBegin(); field != table.sharedHandleEnd(); ++field) {
        put(table.getFieldAsString(*field, m_cell, valid));
    }
    const bool hasEntities = table.getEntityCount() != 0;
    for (auto field = table.handleBegin(); field != table.handleEnd(); ++field) {
        if (!hasEntities) {
            put(table.getFieldAsString(*field, m_cell, valid));
            continue;
        }
        // Handles A and B over entities 0 and 1 come out as A of 0, A of 1, B of 0, B of 1.
        for (auto entity = table.entityBegin(); entity != table.entityEnd(); ++entity) {
            put(table.getFieldAsString(*entity, *field, m_cell, valid));
        }
    }
    return result;
}
