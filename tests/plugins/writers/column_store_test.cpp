// The over-time tables: layout, columns added after rows, the column limit, tables that
// outgrow memory, and the record reading that every spool and store shares.
#include "plugins/writers/column_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/writers/record_reader.h"
#include "support/scoped_directory.h"
#include "support/test_support.h"

namespace {

// Runs writeTable into a memory stream and returns the whole text, so that a test can compare the
// layout byte by byte. Writing does not use the store up: a test may call this twice on one table
// and find the same rows again.
std::string written(ColumnStore& store, bool leadingBlankLine = false, int expectedResult = 0) {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    EXPECT_EQ(store.writeTable(out, ",", leadingBlankLine), expectedResult);
    // open_memstream brings text and size up to date only on a flush or a close, so the copy has
    // to come after fclose. The buffer is malloc memory that is left to the caller, hence the
    // free.
    std::fclose(out);
    std::string copy(text, size);
    std::free(text);
    return copy;
}

TEST(ColumnStoreTest, RowsAreRightAlignedAndCompletedWithTheDefaultText) {
    ColumnStore store("Title", "n/a");
    store.addColumn("A");
    store.addColumn("Long B");
    store.setCell("1", 0);
    store.setCell("x", 1);
    store.endRow();
    store.setCell("first", 0);
    store.setCell("22", 0);  // the later text stays; both widths count
    store.endRow();
    // Added after two rows have ended, so both show "n/a" in it. The column stays one character
    // wide, as "C" and "3" are, because the default text does not count towards a width. A
    // replaced text does: "first" gave way to "22" but still makes column A five wide.
    store.addColumn("C");
    store.setCell("3", 2);
    store.endRow();
    EXPECT_EQ(written(store, true),
              "\nTitle\n"
              "    A, Long B, C\n"
              "    1,      x, n/a\n"
              "   22,    n/a, n/a\n"
              "  n/a,    n/a, 3\n"
              "\n");
}

// A name with a comma or a double quote keeps its column for a program reading the file.
TEST(ColumnStoreTest, ACellWithACommaOrAQuoteIsQuoted) {
    ColumnStore store("Processes", "n/a");
    store.addColumn("Dev, Name");
    store.addColumn("Count");
    store.setCell("demo,\"work\"load.exe", 0);
    store.setCell("3", 1);
    store.endRow();
    store.setCell("plain.exe", 0);
    store.setCell("4", 1);
    store.endRow();
    std::istringstream lines(written(store));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Processes");
    const std::vector<std::vector<std::string>> rows = {
        {"Dev, Name", "Count"}, {"demo,\"work\"load.exe", "3"}, {"plain.exe", "4"}};
    // The cells are compared without their padding, the header included. The comma in "Dev, Name"
    // must not split the header into three cells.
    for (const std::vector<std::string>& row : rows) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(pwr::test::csvCells(line), row) << line;
    }
    // Cells without such characters stay as they are.
    EXPECT_NE(written(store).find("            plain.exe,     4\n"), std::string::npos) << written(store);
}

TEST(ColumnStoreTest, EdgeLayouts) {
    ColumnStore empty("Empty", "n/a");
    empty.addColumn("Only");
    EXPECT_EQ(written(empty), "Empty\nOnly\n\n");

    // The default text "0.00" is wider than the header "a", and the header is still not padded to
    // match it.
    ColumnStore narrow("Narrow", "0.00");
    narrow.addColumn("a");
    narrow.endRow();
    EXPECT_EQ(written(narrow), "Narrow\na\n0.00\n\n");

    // Without columns, the header and the ended row are both empty lines. With the line that
    // closes a table, that makes three line ends after the title.
    ColumnStore none("None", "n/a");
    none.endRow();
    EXPECT_EQ(written(none), "None\n\n\n\n");

    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    ColumnStore unknown("Unknown", "n/a");
    unknown.addColumn("a");
    // Only column 0 exists, so index 3 is refused with the result 1 and a warning. The environment
    // has to be set up before this call to catch the warning.
    EXPECT_EQ(unknown.setCell("x", 3), 1);
    EXPECT_NE(env.debug().text().find("Trying to set data for a column 3 before adding it"), std::string::npos);
}

TEST(ColumnStoreTest, LargeTablesGoToTheStoreAndReadBackWhole) {
    pwr::test::ScopedWorkingDirectory directory("column-store-large");
    ColumnStore store("Big", "n/a");
    store.addColumn("Index");
    store.addColumn("Text");
    std::string expected = "Big\nIndex, Text\n";
    // The header "Index" and the longest number, 29999, both have five characters, so 5 -
    // index.size() cannot wrap below zero. "Text" is never set: its "n/a" is padded to the four
    // characters of its header.
    for (int row = 0; row < 30000; ++row) {
        const std::string index = std::to_string(row);
        store.setCell(index, 0);
        store.endRow();
        expected += std::string(5 - index.size(), ' ') + index + ",  n/a\n";
    }
    expected += "\n";
    // Without this check the comparison below could pass on rows that never left memory.
    EXPECT_TRUE(store.isSpilled());
    EXPECT_TRUE(written(store) == expected);

    // A record larger than the 1 MiB read buffer.
    ColumnStore wide("Wide", "n/a");
    wide.addColumn("Text");
    const std::string huge(1500000, 'h');
    wide.setCell("a", 0);
    wide.endRow();
    // The widest cell comes last, yet the header and the row "a" are padded to its 1500000
    // characters. The widths must therefore be known before the first line is written, for spilled
    // rows too.
    wide.setCell(huge, 0);
    wide.endRow();
    EXPECT_TRUE(wide.isSpilled());
    EXPECT_TRUE(written(wide) == "Wide\n" + std::string(1500000 - 4, ' ') + "Text\n" +
                                    std::string(1500000 - 1, ' ') + "a\n" + huge + "\n\n");
}

// A current directory that is gone does not keep the table from its store: the store's file
// goes to the temporary directory, and the table is written whole.
TEST(ColumnStoreTest, AFolderThatIsGoneStillGivesTheTableItsStore) {
    pwr::test::ScopedWorkingDirectory directory("column-store-nowhere");
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    std::filesystem::remove_all(directory.path());  // the current directory is gone
    ColumnStore store("Kept", "n/a");
    store.addColumn("Index");
    std::string expected = "Kept\n Index\n";
    // The last index, 299999, has six digits, so "Index" gets one leading space. The table spills
    // in the course of this loop, and endRow must report success on the row where that happens as
    // well.
    for (int row = 0; row < 300000; ++row) {
        const std::string index = std::to_string(row);
        store.setCell(index, 0);
        EXPECT_EQ(store.endRow(), 0);
        expected += std::string(6 - index.size(), ' ') + index + "\n";
    }
    EXPECT_TRUE(store.isSpilled());
    EXPECT_TRUE(written(store) == expected + "\n");
    EXPECT_EQ(env.debug().text().find("WARNING"), std::string::npos) << env.debug().text();
}

TEST(ColumnStoreTest, ATableTakesAtMostSixtyFiveThousandFiveHundredThirtySixColumns) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    ColumnStore store("Wide", "");
    // addColumn returns the index of the new column, counted from 0, and a repeated name still
    // gives a new column. The ASSERT ends the test at the first wrong index instead of failing
    // again for the columns after it.
    for (std::size_t i = 0; i < ColumnStore::kMaxColumns; ++i) {
        ASSERT_EQ(store.addColumn("c"), static_cast<int>(i));
    }
    EXPECT_EQ(store.addColumn("one too many"), -1);
    EXPECT_EQ(store.columnCount(), ColumnStore::kMaxColumns);
    EXPECT_NE(env.debug().text().find("one too many is not added"), std::string::npos);
}

// A source that hands out the bytes in chunks of a fixed size.
RecordReader::Source chunks(const std::string& bytes, std::size_t chunk, std::size_t& offset) {
    // bytes and offset are held by reference, so both must outlive the reader that uses this
    // source. A call gives at most chunk bytes, even into a larger buffer, and 0 once offset has
    // reached the end.
    return [&bytes, chunk, &offset](char* buffer, std::size_t capacity) -> int {
        const std::size_t n = std::min({chunk, capacity, bytes.size() - offset});
        std::copy(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + n), buffer);
        offset += n;
        return static_cast<int>(n);
    };
}

struct ReaderCase {
    const char* name;
    std::string bytes;
    std::size_t chunk;
    // The records that must come out whole before end is reported: damage at the tail does not
    // cost the records ahead of it.
    std::vector<std::string> records;
    RecordReader::Result end;
};

TEST(RecordReaderTest, RecordsAcrossChunksAndDamagedEnds) {
    std::string two;
    RecordReader::appendRecord(two, "abc", 3);
    RecordReader::appendRecord(two, std::string(300, 'z').data(), 300);
    // The explicit count of 2 keeps the zero byte, at which a plain C string would stop. The bytes
    // begin a length and do not finish it.
    std::string cutInLength = two + std::string("\x05\x00", 2);
    std::string cutInText = two;
    RecordReader::appendRecord(cutInText, "hello", 5);
    // Takes two bytes off "hello": the length still says five, but only three bytes of text
    // follow.
    cutInText.resize(cutInText.size() - 2);
    std::string absurd = two + std::string("\xff\xff\xff\x7f", 4) + "x";
    const ReaderCase cases[] = {
        {"whole, one byte at a time", two, 1, {"abc", std::string(300, 'z')}, RecordReader::Result::End},
        {"whole, one chunk", two, 4096, {"abc", std::string(300, 'z')}, RecordReader::Result::End},
        {"ends inside a length", cutInLength, 7, {"abc", std::string(300, 'z')}, RecordReader::Result::Truncated},
        {"ends inside a text", cutInText, 7, {"abc", std::string(300, 'z')}, RecordReader::Result::Truncated},
        {"a length beyond the end", absurd, 64, {"abc", std::string(300, 'z')}, RecordReader::Result::Truncated},
        {"empty", "", 16, {}, RecordReader::Result::End},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t offset = 0;
        RecordReader reader(chunks(c.bytes, c.chunk, offset), c.bytes.size(), 16);
        std::vector<std::string> records;
        std::string_view record;
        RecordReader::Result result;
        while ((result = reader.next(record)) == RecordReader::Result::Record) {
            // Copies the text at once: the view owns nothing, and the next call may reuse the
            // memory it points to.
            records.emplace_back(record);
        }
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(result, c.end);
    }
    // A source that returns -1 gives Failed, not Truncated, although none of the 10 announced
    // bytes arrived.
    RecordReader failing([](char*, std::size_t) { return -1; }, 10, 16);
    std::string_view record;
    EXPECT_EQ(failing.next(record), RecordReader::Result::Failed);
}

}  // namespace
