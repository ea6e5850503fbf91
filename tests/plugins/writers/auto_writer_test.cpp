// The automation summary writer: which cells of a table become columns and how they are
// named, and the one line per run appended to Automation_Summary.csv.
#include "plugins/writers/auto_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "plugins/writers/writer_test_support.h"
#include "runtime/table_message.h"
#include "support/file_size_limit.h"
#include "support/scoped_directory.h"

namespace {

using pwr::TableMessage;

class AutoWriterTest : public pwr::test::WriterTest {
  protected:
    // A table without entities of STRING fields; delivers the head and then one row per
    // entry of rows.
    void deliver(const std::string& title, const std::vector<std::string>& fields,
                 const std::vector<std::vector<std::string>>& rows) {
        TableMessage message(title, nullptr);
        message.setMetricContainerId(3);
        for (const std::string& field : fields) {
            message.addField(field, pwr::DataType::STRING, false);
        }
        message.createTable();
        ASSERT_EQ(stream->pushMessage(message), 0);
        for (const auto& row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                message.setFieldValue(static_cast<uint32_t>(i), row[i]);
            }
            ASSERT_EQ(stream->pushMessage(message), 0);
        }
    }
    // One run: opens, delivers the tables and closes; the lines of the summary file.
    std::vector<std::string> run(const std::function<void()>& tables) {
        AutoWriter writer;
        open({&writer}, path("run"));
        tables();
        EXPECT_EQ(close(), 0);
        std::vector<std::string> lines;
        std::istringstream in(pwr::test::fileText(path("Automation_Summary.csv")));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

struct KeyCase {
    const char* title;
    std::vector<std::string> fields;
    std::vector<std::string> row;
    std::string added;  // the columns and values the row adds, "name=value;..."
};

TEST_F(AutoWriterTest, RowKeysNameTheColumnsARowAdds) {
    const KeyCase cases[] = {
        {"Energy Summary: Total", {"Package", "Energy"}, {"Package 0", "12.5"},
         "Energy Summary: Total_Package_Package 0_Energy=12.5;"},
        {"Energy Summary: Total", {"", "Energy"}, {"Total", "7"}, "Energy Summary: Total_Total_Energy=7;"},
        {"Energy Summary: Total", {"Total", "Energy"}, {"Total", "7"}, ""},
        {"Energy Summary: Total Samples Received", {"Core", "Count"}, {"Core0", "3"}, ""},
        {"Power Summary: Average Rate and Total", {"Plane", "Rate", "Total"}, {"PP0", "1.5", "3"},
         "Power Summary: Average Rate and Total_Plane_PP0_Rate=1.5;Power Summary: Average Rate and Total_Plane_PP0_Total=3;"},
        {"C-State Summary: Residency", {"State", "Core0", "Core1"}, {"C0", "25.00", "50.00"},
         "C-State Summary: Residency_State_C0_Core0=25.00;C-State Summary: Residency_State_C0_Core1=50.00;"},
        {"Odd, title", {"Name", "Value"}, {"a \"b\"", "1,5"}, "\"Odd, title_Name_a \"\"b\"\"_Value\"=\"1,5\";"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.title) + " / " + c.row.front());
        std::filesystem::remove(path("Automation_Summary.csv"));
        const auto lines = run([&] { deliver(c.title, c.fields, {c.row}); });
        ASSERT_EQ(lines.size(), 2u);
        // Split both lines into their comma-ended fields, quotes kept.
        auto fields = [](const std::string& line) {
            std::vector<std::string> out;
            std::string field;
            bool quoted = false;
            for (char ch : line) {
                if (ch == '"') {
                    quoted = !quoted;
                }
                if (ch == ',' && !quoted) {
                    out.push_back(field);
                    field.clear();
                } else {
                    field += ch;
                }
            }
            EXPECT_TRUE(field.empty()) << "line without a final comma: " << line;
            return out;
        };
        const auto names = fields(lines[0]);
        const auto values = fields(lines[1]);
        ASSERT_EQ(names.size(), values.size());
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(names[0], "Output_Name");
        EXPECT_EQ(values[0], path("run"));
        EXPECT_EQ(names[1], "Collection_Time");
        EXPECT_EQ(values[1], "2026-01-02 03:04:05 GMT");
        EXPECT_EQ(names[2], "Duration (sec)");
        // The report header's duration: from the begin to the end timestamp (12 ms here),
        // not the wall clock.
        EXPECT_EQ(values[2], "0.012");
        std::string added;
        for (std::size_t i = 3; i < names.size(); ++i) {
            added += names[i] + "=" + values[i] + ";";
        }
        EXPECT_EQ(added, c.added);
    }
}

TEST_F(AutoWriterTest, AHeaderLineOnlyWhenTheColumnsChange) {
    auto one = [&] { deliver("A Summary: Total", {"Name", "Value"}, {{"x", "1"}}); };
    auto two = [&] {
        one();
        deliver("B Summary: Total", {"Name", "Value"}, {{"y", "2"}});
    };
    run(one);
    run(one);
    const auto lines = run(two);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("Output_Name,", 0), 0u);
    EXPECT_EQ(lines[1], lines[2]);
    EXPECT_EQ(lines[3].rfind("Output_Name,", 0), 0u);
    EXPECT_NE(lines[3], lines[0]);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.back(), ',');
    }
}

TEST_F(AutoWriterTest, ARowThatDoesNotFitItsTitlesIsNotTaken) {
    AutoWriter writer;
    open({&writer}, path("run"));
    TableMessage message("X Summary: Total", nullptr);
    message.addField("Name", pwr::DataType::STRING, false);
    message.addField("Value", pwr::DataType::STRING, false);
    message.createTable();
    message.setFieldValue(0, std::string("orphan"));
    stream->pushMessage(message);  // a row without its head
    ASSERT_EQ(close(), 0);
    const std::string text = pwr::test::fileText(path("Automation_Summary.csv"));
    EXPECT_EQ(text.find("orphan"), std::string::npos);
}

// A summary file that cannot be opened fails the close, naming the file and the reason.
TEST_F(AutoWriterTest, ASummaryThatCannotBeOpenedIsNamedWithTheReason) {
    std::filesystem::create_directory(path("Automation_Summary.csv"));  // in the way of the file
    AutoWriter writer;
    open({&writer}, path("run"));
    deliver("A Summary: Total", {"Name", "Value"}, {{"x", "1"}});
    EXPECT_EQ(close(), 1);
    EXPECT_NE(environment->errors().text().find("ERROR: Could not open automation summary file " +
                                                path("Automation_Summary.csv") + ": "),
              std::string::npos)
        << logged();
}

// An append that does not fit (the file may grow only a few bytes more) leaves the summary as it
// was, or absent when the run would have made it, and says so with the system's cause; the next
// run's row stands under its own header.
TEST_F(AutoWriterTest, AnAppendThatDoesNotFitLeavesTheSummaryAsItWas) {
    auto one = [&] { deliver("A Summary: Total", {"Name", "Value"}, {{"x", "1"}}); };
    auto two = [&] { deliver("B Summary: Total", {"Name", "Value"}, {{"y", "2"}}); };
    const std::string summary = path("Automation_Summary.csv");
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "beside an earlier run's line" : "into no file");
        std::filesystem::remove(summary);
        std::string before;
        if (earlier) {
            run(one);
            before = pwr::test::fileText(summary);
        }
        environment->errors().clear();
        {
            const pwr::test::ScopedFileSizeLimit limit(before.size() + 5);
            AutoWriter writer;
            open({&writer}, path("run"));
            two();
            EXPECT_EQ(close(), 1);
        }
        EXPECT_EQ(std::filesystem::exists(summary), earlier);
        if (earlier) {
            EXPECT_EQ(pwr::test::fileText(summary), before);
        }
        EXPECT_NE(environment->errors().text().find(
                      "ERROR: Could not write " + summary + " (File too large); nothing of it is kept" +
                      (earlier ? std::string(": the file of that name is the one that was there before this run, "
                                             "left as it was.\n")
                               : std::string(", and there is no file of that name.\n"))),
                  std::string::npos)
            << environment->errors().text();
        const auto lines = run(two);
        ASSERT_EQ(lines.size(), earlier ? 4u : 2u);
        EXPECT_EQ(lines[lines.size() - 2].rfind("Output_Name,", 0), 0u);
        EXPECT_NE(lines[lines.size() - 2].find("B Summary: Total"), std::string::npos);
    }
}

// A summary whose last line has no line end (cut by a run that could not take it back): the next
// run starts a line of its own, under its own header, never glued to the cut one.
TEST_F(AutoWriterTest, ACutLastLineIsFollowedByTheRunsOwnHeaderOnALineOfItsOwn) {
    auto one = [&] { deliver("A Summary: Total", {"Name", "Value"}, {{"x", "1"}}); };
    const auto whole = run(one);
    ASSERT_EQ(whole.size(), 2u);
    for (const std::string& cut : {whole[0].substr(0, 20), whole[0], whole[0] + "\n" + whole[1].substr(0, 3)}) {
        SCOPED_TRACE(cut);
        {
            std::ofstream out(path("Automation_Summary.csv"), std::ios::binary | std::ios::trunc);
            out << cut;
        }
        const auto lines = run(one);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 2], whole[0]);
        EXPECT_EQ(lines[lines.size() - 1], whole[1]);
        EXPECT_EQ(pwr::test::fileText(path("Automation_Summary.csv")).rfind(cut + "\n", 0), 0u);
    }
}

TEST(AutoWriterPathTest, TheSummaryLiesInTheDirectoryOfTheOutputBase) {
    EXPECT_EQ(AutoWriter::summaryPath("out/demo"), "out/Automation_Summary.csv");
    EXPECT_EQ(AutoWriter::summaryPath("demo"), "Automation_Summary.csv");
    EXPECT_EQ(AutoWriter::summaryPath("/a/b/"), "/a/b/Automation_Summary.csv");
}

}  // namespace
