/*
 * Collects name and value pairs from the messages of a run and appends them as one CSV line to a
 * summary file shared by the runs of a directory. openOutput resets the lists, the system message
 * adds time and duration, and each table row adds its values under names built from table title,
 * row key and column title. A table arrives as a delivery of titles followed by rows, and m_titles
 * holds only the latest titles, so rows must follow their own. The disk is not touched before
 * closeOutput, which decides whether a header is needed and appends the text.
 */
#include "plugins/writers/auto_writer.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "os/env.h"
#include "plugins/writers/output_file.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/table_message.h"
#include "runtime/writer_message.h"

namespace {

}  // namespace

AutoWriter::AutoWriter() : WriterPlugin("894d2fa0-61c8-11e7-9598-0800200c9a66") {
    addCapability(new pwr::WriterPluginCapability(
        {}, "auto", "Write summary data as single line to file Automation_Summary.csv", ".csv", false));
}

// The only place that extends the two lists, which keeps them equally long: the name at a position
// belongs to the value at the same position.
void AutoWriter::addColumn(const std::string& name, const std::string& value) {
    m_columns.push_back(name);
    m_values.push_back(value);
}

int AutoWriter::openOutput(const std::string& outputBase, bool) {
    m_columns.clear();
    m_values.clear();
    m_titles.clear();
    m_outputBase = outputBase;
    // Must stay the first column: closeOutput recognises the header lines of an existing file by
    // this name at their start.
    addColumn("Output_Name", outputBase);
    return 0;
}

int AutoWriter::writeMessage(const pwr::SystemMessage& message) {
    const pwr::SystemMetadata* metadata = message.getSystemMetadata();
    if (metadata == nullptr) {
        return 0;
    }
    addColumn("Collection_Time", metadata->getCollectionStartTime());
    std::ostringstream duration;
    duration << metadata->getCollectionDurationSec();
    addColumn("Duration (sec)", duration.str());
    return 0;
}

int AutoWriter::writeMessage(const pwr::TableMessage& message) {
    if (!processTable(message)) {
        PW_INFO("INFO: Error in TableMessage %s\n", message.getTitle().c_str());
        return 1;
    }
    return 0;
}

// The attached table takes the same path as one sent on its own, so it may deliver titles or a
// row.
int AutoWriter::writeMessage(const pwr::MetricContainerInfoMessage& message) {
    const pwr::TableMessage* attached = message.getStaticTableRowInfo();
    if (attached == nullptr) {
        return 0;
    }
    return writeMessage(*attached);
}

// Lists the shared columns first and then every handle for each entity in turn: 1 shared column, 2
// entities and 3 handles give 1 + 2 * 3 = 7 titles. processTable pairs titles and row values by
// position, so this order must match that of getRowValues.
void AutoWriter::getColumnTitles(const pwr::TableMessage& table, std::deque<std::string>& titles) const {
    for (auto it = table.sharedHandleBegin(); it != table.sharedHandleEnd(); ++it) {
        titles.push_back(getFieldNameFromHandle(table, nullptr, *it));
    }
    if (table.getEntityCount() == 0) {
        for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
            titles.push_back(getFieldNameFromHandle(table, nullptr, *it));
        }
        return;
    }
    for (auto entity = table.entityBegin(); entity != table.entityEnd(); ++entity) {
        const std::string& entityField = (*entity)->getFieldName();
        for (auto it = table.handleBegin(); it != table.handleEnd(); ++it) {
            std::string title = getFieldNameFromHandle(table, *entity, *it);
            // Keeps the columns of different entities apart without naming the entity twice: "C6"
            // under "Core0" becomes "Core0_C6", while a title that contains "Core0" stays as it
            // is.
            if (title.find(entityField) == std::string::npos) {
                title = entityField + "_" + title;
            }
            titles.push_back(title);
        }
    }
}

// A delivery of type 0 replaces the titles, one of type 1 is a row, and other types are passed
// over. Of a row, the first k cells form the key and the rest become columns. For titles Name,
// Rate, Total and the row Foo, 5, 50 with k = 1, the columns end in "_Name_Foo_Rate" and
// "_Name_Foo_Total".
bool AutoWriter::processTable(const pwr::TableMessage& table) {
    const std::string& title = table.getTitle();
    if (pwr::StringOps::contains(title, "Summary: Total Samples Received") || pwr::StringOps::contains(title, "Summary: Counts") ||
        pwr::StringOps::contains(title, "Summary: Entry Counts") || pwr::StringOps::contains(title, "Summary - Sampled: Total Samples Received")) {
        return true;
    }
    PW_DEBUG("DEBUG: AutoWriter::writeMessage(%s)\n", title.c_str());
    if (table.getTableMessageType() == 0) {
        m_titles.clear();
        getColumnTitles(table, m_titles);
        for (const std::string& column : m_titles) {
            PW_DEBUG("DEBUG:  \t column = (%s)\n", column.c_str());
        }
        return true;
    }
    if (table.getTableMessageType() != 1) {
        return true;
    }
    std::deque<std::string> values;
    getRowValues(table, values);
    for (const std::string& value : values) {
        PW_DEBUG("DEBUG:  \t value = (%s)\n", value.c_str());
    }
    const std::size_t n = m_titles.size();
    // Checked before a column is added, so a row that does not fit leaves nothing behind.
    if (values.size() != n) {
        return false;
    }
    std::size_t k = 1;
    if (pwr::StringOps::contains(title, "ACPI D-State Summary: Residency (Percentage and Time)") ||
        pwr::StringOps::contains(title, "ACPI F-State Summary: Residency (Percentage and Time)")) {
        k = 4;
    } else if (pwr::StringOps::contains(title, "Summary: Average Rate and Total")) {
        // The last two cells are values and all before them are key: 5 columns give k = 3. In the
        // branch below only the last cell is a value, which gives k = 4.
        k = n >= 2 ? n - 2 : 0;
    } else if (pwr::StringOps::contains(title, "Summary: Total")) {
        k = n >= 1 ? n - 1 : 0;
    }
    // A table narrower than the fixed 4 key cells would otherwise be read past its end; with 3
    // columns k becomes 3 and no value is left to add.
    k = std::min(k, n);
    std::string key;
    for (std::size_t i = 0; i < k; ++i) {
        if (i > 0) {
            key += "_";
        }
        key += m_titles[i].empty() ? values[i] : m_titles[i] + "_" + values[i];
    }
    // With position 0, rfind is a plain prefix test. Rows whose key starts this way add no
    // columns.
    if (key.rfind("Total_", 0) == 0) {
        return true;
    }
    for (std::size_t j = k; j < n; ++j) {
        addColumn(title + "_" + key + "_" + m_titles[j], values[j]);
    }
    return true;
}

// "out/run1" gives "out/Automation_Summary.csv" where the separator is "/". A base without a
// separator gives the bare file name, which lies in the current directory.
std::string AutoWriter::summaryPath(const std::string& outputBase) {
    const std::size_t slash = outputBase.find_last_of(pwr::os::kPathSeparator);
    const std::string directory = slash == std::string::npos ? std::string() : outputBase.substr(0, slash + 1);
    return directory + "Automation_Summary.csv";
}

std::string AutoWriter::csvField(const std::string& text) {
    return pwr::csvCell(text);
}

int AutoWriter::closeOutput() {
    // Each field is followed by a comma, the last one too. The comparison with the header in the
    // file is made on whole lines, so this form must not differ between runs.
    std::string header;
    for (const std::string& column : m_columns) {
        header += csvField(column) + ",";
    }
    const std::string path = summaryPath(m_outputBase);
    // Made while this run holds the file: what decides the header is the file as this run's
    // line will follow it, whatever other runs appended before.
    const auto compose = [&]() {
        bool headerPresent = false;
        // A last line without its line end is the cut end of a run whose append was not put
        // back (a kill, or a program before this one): this run starts on a line of its own,
        // under its own header, never gluing its lines to the cut one.
        bool endsCut = false;
        // Only a regular file is read back: a device or a pipe may never end.
        std::error_code ignored;
        if (std::filesystem::is_regular_file(path, ignored)) {
            std::ifstream in(path, std::ios::binary);
            std::string line;
            std::string lastHeader;
            bool seen = false;
            while (std::getline(in, line)) {
                // getline reaches the end of the file while still delivering text only if the last
                // line has no line end. After a complete last line the next call delivers nothing
                // and the loop ends with this false.
                endsCut = in.eof();
                if (endsCut) {
                    break;
                }
                // Lets a header saved with CR LF line ends match the one built here, which has no
                // CR.
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (line.rfind("Output_Name", 0) == 0) {
                    lastHeader = line;
                    seen = true;
                }
            }
            headerPresent = seen && lastHeader == header && !endsCut;
        }
        std::string text;
        if (endsCut) {
            text += "\n";
        }
        if (!headerPresent) {
            text += header + "\n";
        }
        for (const std::string& value : m_values) {
            text += csvField(value) + ",";
        }
        text += "\n";
        return text;
    };
    const int appended = appendOutputFile(path, compose);
    if (appended == kAppendNotOpened) {
        PW_ERROR("ERROR: Could not open automation summary file %s: %s\n", path.c_str(),
                 pwr::pw_strerrorText(errno).c_str());
    }
    return appended == kAppended ? 0 : 1;
}
