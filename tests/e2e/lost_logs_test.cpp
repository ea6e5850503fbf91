// A result whose logs are cut short or missing, read with -i and through a conversion.
//
// The cut table: the hardware log of a finished run is cut inside the first batch of a poll (a
// full disk, an interrupted copy; or torn by a full disk, its header counting only the records
// before that batch, as a writer whose write failed partway counts them), or its bytes from there to its end are zeros (blocks a crash
// left unwritten: no record can be read after the damage), or, its header not finished (it counts
// no records), it ends where that batch begins (the collection's end batches are missing), so
// that its last record read closes the poll before. The
// oracle is the control run: the uncut result sliced from its begin to that last record. Every
// residency table gives each real state the time the control slice gives it, and its Unknown
// grows by the time from the last record read to the stop; the package power total is the
// control slice's, and the line under it names the lost end of the log with that time, never a
// sleep it did not measure; the reader names the log and the time lost, and the run fails.
//
// The missing table: a result without its OS log gives no table built from the OS log's events
// (no wakeup at a resume the OS never recorded, no platform activity of 0.00) and says so in one
// line that names the log and the features left out; the tables of the other logs stand whole.
//
// The lacking table: a result without its hardware log gives no table of the features whose
// samples it held, each saying so with the log as its cause (the reader's line names it once); a
// result without its extra session's log, where the machine's sleeps are recorded, or with a later
// run's in its place, says once that no sleep is known, and each table built from samples says so
// in a line of its own. Without a sleep in the run, those tables are the control run's. A result
// whose extra session's log is cut inside a sleep knows the sleep up to the log's last record: no
// sleep stays open to the stop, and the samples after the resume are measured.
//
// The damaged table: the first sample batch of a poll in the middle of the hardware log is
// damaged (its record's size field), so that the reader passes over it to the next record. The
// time from the record read before it to the one read after it is not measured in every table
// built from the log's samples, with every interval across it; the oracle is the control run
// (the undamaged result) and its slices: each state loses at least what the control gives it in
// that span and at most what it gives it up to the end of the next poll, Unknown grows by as much,
// each table says the span once, and the run fails. Where the record after it has a damaged
// stamp too, earlier than the one before it, the span runs from the earliest to the latest stamp
// of the two records on each side, and the tables lose at most what the control gives that span
// and the polls around it.
//
// A row of each family runs with every test; the whole table is labelled endings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

constexpr double kTicksPerMs = 1e4;  // the machine's performance counter, 10 MHz

enum class Path { kRead, kConverted };
enum class Damage {
    kHwCut,
    kHwTorn,
    kHwCutMidPoll,  // cut inside the batch of the poll's middle processor: the CPUs after it lack that poll
    kHwZeroEnd,
    kHwUnfinishedCut,
    kOsMissing,
    kHwMissing,
    kExtraMissing,
    kExtraOfALaterRun,
    kExtraCutInSleep,
    kHwDamaged,
    kHwDamagedStampedEarly,
};

struct LostLogRow {
    const char* name;
    const char* model;
    Damage damage;
    double cutAt;  // of a cut: the share of the polls kept; of a damaged record, the share of the polls before it
    Path path;
    // The features of the run (of a cut, checked table by table as below); null for the
    // package C-states and power.
    const char* features = nullptr;
};

// One whole record of an event file: where it begins, and of a sample batch its stamp and
// processor.
struct EventRecord {
    std::size_t offset = 0;
    uint64_t written = 0;  // the record's own stamp
    uint64_t stamp = 0;
    uint16_t cpu = 0;
    bool batch = false;
};

std::vector<EventRecord> recordsOf(const std::string& bytes) {
    std::vector<EventRecord> records;
    constexpr std::size_t kRecord = 112;
    if (bytes.size() < 16) {
        return records;
    }
    uint32_t headerSize = 0;
    std::memcpy(&headerSize, bytes.data() + 12, sizeof(headerSize));
    for (std::size_t at = headerSize; at + kRecord <= bytes.size();) {
        uint16_t id = 0;
        uint16_t length = 0;
        std::memcpy(&id, bytes.data() + at + 40, sizeof(id));
        std::memcpy(&length, bytes.data() + at + 86, sizeof(length));
        if (at + kRecord + length > bytes.size()) {
            break;
        }
        EventRecord record;
        record.offset = at;
        std::memcpy(&record.written, bytes.data() + at + 16, sizeof(record.written));
        record.batch = (id == 7001 || id == 7002 || id == 7003) && length >= 16;
        if (record.batch) {
            uint32_t high = 0;
            uint32_t low = 0;
            std::memcpy(&high, bytes.data() + at + kRecord, sizeof(high));
            std::memcpy(&low, bytes.data() + at + kRecord + 4, sizeof(low));
            record.stamp = (uint64_t{high} << 32) | low;
            std::memcpy(&record.cpu, bytes.data() + at + kRecord + 8, sizeof(record.cpu));
        }
        records.push_back(record);
        at += kRecord + length;
    }
    return records;
}

uint64_t headerTicks(const std::string& report, const std::string& key) {
    const std::size_t at = report.find(key);
    return at == std::string::npos ? 0 : std::strtoull(report.c_str() + at + key.size(), nullptr, 10);
}

// The titles of a report's residency tables.
std::vector<std::string> residencyTitles(const std::string& report) {
    std::vector<std::string> titles;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Summary: Residency (Percentage and Time)") != std::string::npos) {
            titles.push_back(line);
        }
    }
    return titles;
}

// The text between a table's title and the next feature's header.
std::string sectionAfter(const std::string& report, const std::string& title) {
    const std::size_t at = report.find(title);
    if (at == std::string::npos) {
        return std::string();
    }
    const std::size_t next = report.find("\n=====", at);
    return report.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// The figure in ms before the text's end marker, after the phrase; -1 when there is none.
double msAfter(const std::string& text, const std::string& phrase) {
    const std::size_t at = text.find(phrase);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + phrase.size());
}

void expectMemoryStatesLoseTheEnd(const std::string& report, const std::string& control, const std::string& live,
                                  double lostMs, double mostLostMs, double runMs);
void expectStandbyPeriodsEndAtTheCut(const std::string& report, const std::string& control, double lostMs);

class LostLogs : public DemoMachineTest, public ::testing::WithParamInterface<LostLogRow> {
  protected:
    struct Read {
        int status = -1;
        std::string errors;
        std::string report;
    };

    // Reads the damaged result at `result` on the row's path.
    Read readBack(const std::string& result, const std::string& model) {
        Read read;
        if (GetParam().path == Path::kConverted) {
            pavrit("-i " + result + " --convert-to-pv2 -o conv/c", model);
            read.errors = file("run.out") + file("run.err");
            read.status = pavrit("-i conv/c.pv2 -o conv/again", model);
            read.errors += file("run.out") + file("run.err");
            read.report = file("conv/again.csv");
        } else {
            read.status = pavrit("-i " + result + " -o again/r", model);
            read.errors = file("run.out") + file("run.err");
            read.report = file("again/r.csv");
        }
        return read;
    }

    // Cuts the extra session's log inside the record after the sleep began and checks that the
    // sleep is known up to the log's last record only: no sleep stays open to the stop, and the
    // samples after the resume are measured as the control run's are.
    void expectExtraCutInSleepTold(const std::string& model);

    // Damages the first sample batch of the poll `damaged` (and, stampedEarly, the stamp of the
    // record after it) and checks the tables read back against the control run.
    void expectDamagedRecordTold(const std::string& live, const std::string& model,
                                 const std::vector<EventRecord>& records, const std::vector<std::size_t>& polls,
                                 std::size_t damaged, bool stampedEarly);
};

TEST_P(LostLogs, TablesTellTheLostLogAgainstTheControl) {
    const LostLogRow& row = GetParam();
    const std::string model = sourceDir() + "/sim/machines/" + row.model;
    const std::string features = row.features != nullptr            ? row.features
                                 : row.damage == Damage::kOsMissing ? "-f hw-cpu-cstate -f os-cpu-cstate"
                                                                    : "-f hw-cpu-cstate -f pkg-pwr";
    ASSERT_EQ(pavrit(features + " -t 3 -o live/r", model), 0) << file("run.err");
    const std::string live = file("live/r.csv");
    std::filesystem::copy(m_dir + "/live", m_dir + "/cut");

    if (row.damage == Damage::kHwMissing) {
        std::filesystem::remove(m_dir + "/cut/r_hwSession.etl");
        const Read read = readBack("cut/r", model);
        EXPECT_EQ(read.status, 255) << read.errors;
        // The reader names the log once; each feature whose samples it held gives it as its cause.
        EXPECT_NE(read.errors.find("cut/r_hwSession.etl is missing: "), std::string::npos) << read.errors;
        std::istringstream lines(read.errors);
        std::vector<std::string> features;
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find("Feature ");
            if (at != std::string::npos && line.find(" gave no report") != std::string::npos) {
                features.push_back(line.substr(at + 8, line.find(' ', at + 8) - at - 8));
                EXPECT_NE(line.find("gave no report: the log of its samples is lost (cut/r_hwSession.etl is "
                                    "missing)"),
                          std::string::npos)
                    << line;
            }
        }
        EXPECT_NE(std::find(features.begin(), features.end(), "hw-cpu-cstate"), features.end()) << read.errors;
        EXPECT_NE(std::find(features.begin(), features.end(), "pkg-pwr"), features.end()) << read.errors;
        EXPECT_TRUE(residencyTitles(read.report).empty()) << read.report;
        return;
    }

    if (row.damage == Damage::kExtraCutInSleep) {
        expectExtraCutInSleepTold(model);
        return;
    }

    if (row.damage == Damage::kExtraMissing || row.damage == Damage::kExtraOfALaterRun) {
        if (row.damage == Damage::kExtraOfALaterRun) {
            // A later run's log under the result's name: told from the run's own by its start.
            ASSERT_EQ(pavrit(features + " -t 1 -o later/r", model), 0) << file("run.err");
            std::filesystem::copy_file(m_dir + "/later/r_extraSession.etl", m_dir + "/cut/r_extraSession.etl",
                                       std::filesystem::copy_options::overwrite_existing);
        } else {
            std::filesystem::remove(m_dir + "/cut/r_extraSession.etl");
        }
        const Read read = readBack("cut/r", model);
        EXPECT_EQ(read.status, 255) << read.errors;
        EXPECT_NE(read.errors.find(row.damage == Damage::kExtraMissing
                                       ? "r_extraSession.etl is missing: "
                                       : "r_extraSession.etl began after this run stopped ("),
                  std::string::npos)
            << read.errors;
        EXPECT_NE(read.errors.find("the machine's sleeps are recorded there only, so none is known"),
                  std::string::npos)
            << read.errors;
        // The control: the whole result read back.
        ASSERT_EQ(pavrit("-i live/r -o control/r", model), 0) << file("run.err");
        const std::string control = file("control/r.csv");
        const bool slept = control.find("System sleep (S3) observed") != std::string::npos;
        std::vector<std::string> titles = residencyTitles(live);
        ASSERT_FALSE(titles.empty()) << live;
        titles.push_back("Package Power Summary: Average Rate and Total");
        const std::string line = std::string("Sleeps not known: cut/r_extraSession.etl ") +
                                 (row.damage == Damage::kExtraMissing ? "is missing" : "is another run's") +
                                 ", and the machine's sleeps are recorded there only";
        for (const std::string& title : titles) {
            SCOPED_TRACE(title);
            const std::string said = sectionAfter(read.report, title);
            ASSERT_FALSE(said.empty()) << read.report;
            // One line per table, under it.
            const std::size_t at = said.find(line);
            EXPECT_NE(at, std::string::npos) << said;
            EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
            if (!slept) {
                // Without a sleep to lose, the table is the control's.
                const CsvTable table = findTable(read.report, title);
                const CsvTable whole = findTable(control, title);
                EXPECT_EQ(table.list, whole.list);
            }
        }
        return;
    }

    if (row.damage == Damage::kOsMissing) {
        std::filesystem::remove(m_dir + "/cut/r_osSession.etl");
        const Read read = readBack("cut/r", model);
        EXPECT_EQ(read.status, 255) << read.errors;
        // One line names the log and the features whose tables it leaves out.
        std::istringstream lines(read.errors);
        int naming = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("os-cpu-cstate") != std::string::npos ||
                line.find("OsCpuCPState") != std::string::npos) {
                ++naming;
                EXPECT_NE(line.find("r_osSession.etl is missing"), std::string::npos) << line;
                EXPECT_NE(line.find("the tables of os-cpu-cstate, built from them, are left out"),
                          std::string::npos)
                    << line;
            }
        }
        // (A conversion says it, and so does the read of what it wrote.)
        EXPECT_EQ(naming, row.path == Path::kConverted ? 2 : 1) << read.errors;
        // No table from the OS log's events; the hardware tables stand whole.
        EXPECT_EQ(read.report.find("(OS)"), std::string::npos) << read.report;
        EXPECT_EQ(read.report.find("Platform Activity"), std::string::npos) << read.report;
        EXPECT_EQ(read.report.find("UNKNOWN"), std::string::npos) << read.report;
        const std::vector<std::string> titles = residencyTitles(live);
        ASSERT_FALSE(titles.empty()) << live;
        for (const std::string& title : titles) {
            if (title.find("(OS)") == std::string::npos) {
                EXPECT_EQ(sectionAfter(read.report, title), sectionAfter(live, title)) << title;
            }
        }
        return;
    }

    // The cut: inside the first batch of the poll after the last one kept.
    const std::string hwLog = m_dir + "/cut/r_hwSession.etl";
    const std::string bytes = fileText(hwLog);
    std::vector<std::size_t> polls;  // the index of each poll's first batch (processor 0)
    const std::vector<EventRecord> records = recordsOf(bytes);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].batch && records[i].cpu == 0) {
            polls.push_back(i);
        }
    }
    ASSERT_GE(polls.size(), 6u);
    const std::size_t kept = std::max<std::size_t>(2, static_cast<std::size_t>(row.cutAt * polls.size()));
    ASSERT_LT(kept, polls.size() - 1);
    if (row.damage == Damage::kHwDamaged || row.damage == Damage::kHwDamagedStampedEarly) {
        expectDamagedRecordTold(live, model, records, polls, kept, row.damage == Damage::kHwDamagedStampedEarly);
        return;
    }
    // The cut lies in the first batch of the poll after the last one kept, or in the batch of its
    // middle processor, the poll's batches of the processors before it kept.
    std::size_t cutRecord = polls[kept];
    if (row.damage == Damage::kHwCutMidPoll) {
        uint16_t cpus = 0;
        for (std::size_t i = polls[kept - 1]; i < polls[kept]; ++i) {
            cpus = std::max<uint16_t>(cpus, static_cast<uint16_t>(records[i].cpu + 1));
        }
        for (std::size_t i = polls[kept]; i < polls[kept + 1]; ++i) {
            if (records[i].batch && records[i].cpu == cpus / 2) {
                cutRecord = i;
                break;
            }
        }
        ASSERT_NE(cutRecord, polls[kept]);
    }
    uint64_t lastKept = 0;
    uint64_t lastWholePoll = 0;
    for (std::size_t i = polls[kept - 1]; i < cutRecord; ++i) {
        lastKept = std::max(lastKept, records[i].stamp);
        lastWholePoll = i < polls[kept] ? lastKept : lastWholePoll;
    }
    if (row.damage == Damage::kHwZeroEnd) {
        std::string zeroed = bytes;
        std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(records[polls[kept]].offset), zeroed.end(), '\0');
        std::ofstream(hwLog, std::ios::binary | std::ios::trunc) << zeroed;
    } else if (row.damage == Damage::kHwTorn) {
        // A full disk: the write that failed left part of its bytes, and the header, written at the
        // stop, counts only the writes that succeeded.
        std::string torn = bytes.substr(0, records[polls[kept]].offset + 60);
        const uint64_t counted = records[polls[kept]].offset - 64;
        std::memcpy(torn.data() + 56, &counted, sizeof(counted));
        std::ofstream(hwLog, std::ios::binary | std::ios::trunc) << torn;
    } else if (row.damage == Damage::kHwUnfinishedCut) {
        std::string unfinished = bytes.substr(0, records[polls[kept]].offset);
        std::fill(unfinished.begin() + 56, unfinished.begin() + 64, '\0');  // the count of its record bytes
        std::ofstream(hwLog, std::ios::binary | std::ios::trunc) << unfinished;
    } else {
        std::filesystem::resize_file(hwLog, records[cutRecord].offset + 60);
    }

    const Read read = readBack("cut/r", model);
    EXPECT_EQ(read.status, 255) << read.errors;
    ASSERT_FALSE(read.report.empty()) << read.errors;
    const uint64_t begin = headerTicks(live, "Collection begin timestamp: ");
    const uint64_t stop = headerTicks(read.report, "Collection end timestamp: ");
    ASSERT_NE(begin, 0u);
    ASSERT_GT(stop, lastKept);
    const double lostMs = static_cast<double>(stop - lastKept) / kTicksPerMs;
    EXPECT_NE(read.errors.find("r_hwSession.etl: its records end at "), std::string::npos) << read.errors;
    // (The trace driver's records of a run in connected standby may follow the last samples.)
    const bool traceRecords = live.find("Connected Standby Analysis (HW)") != std::string::npos;
    if (traceRecords) {
        EXPECT_LE(msAfter(read.errors, "the samples of the last "), lostMs + 0.01) << read.errors;
    } else {
        EXPECT_NEAR(msAfter(read.errors, "the samples of the last "), lostMs, 0.01) << read.errors;
    }

    // The control: the uncut result from its begin to the last record kept.
    ASSERT_EQ(pavrit("-i live/r --result-slice-range " + std::to_string(begin) + "," +
                         std::to_string(lastKept) + " -o control/s",
                     model),
              0)
        << file("run.err");
    const std::string control = file("control/s.csv");
    // Cut in the middle of a poll: an entity whose sample of that poll was lost measured up to the
    // poll before (the control up to it), the others up to the last record read.
    const bool midPoll = row.damage == Damage::kHwCutMidPoll;
    std::string controlBefore = control;
    if (midPoll) {
        ASSERT_EQ(pavrit("-i live/r --result-slice-range " + std::to_string(begin) + "," +
                             std::to_string(lastWholePoll) + " -o control/before",
                         model),
                  0)
            << file("run.err");
        controlBefore = file("control/before.csv");
    }
    const double pollMs = static_cast<double>(lastKept - lastWholePoll) / kTicksPerMs;

    const std::vector<std::string> titles = residencyTitles(live);
    ASSERT_FALSE(titles.empty()) << live;
    for (const std::string& title : titles) {
        SCOPED_TRACE(title);
        const CsvTable cut = findTable(read.report, title);
        const CsvTable slice = findTable(control, title);
        const CsvTable before = findTable(controlBefore, title);
        ASSERT_FALSE(cut.header.empty()) << read.report;
        ASSERT_FALSE(slice.header.empty()) << control;
        ASSERT_EQ(cut.rows.count("Unknown"), 1u) << "the time after the last record read is not Unknown";
        for (const std::string& column : cut.header) {
            if (column.find("Residency (msec)") == std::string::npos) {
                continue;
            }
            SCOPED_TRACE(column);
            for (const std::string& state : slice.order) {
                if (state != "Unknown") {
                    // No state takes time of the lost end.
                    EXPECT_LE(cut.value(state, column), slice.value(state, column) + 0.05) << state;
                    EXPECT_GE(cut.value(state, column), before.value(state, column) - 0.05) << state;
                }
            }
            const double sliceUnknown =
                slice.rows.count("Unknown") != 0 ? slice.value("Unknown", column) : 0.0;
            EXPECT_GE(cut.value("Unknown", column) - sliceUnknown, lostMs - 0.05);
            EXPECT_LE(cut.value("Unknown", column) - sliceUnknown, lostMs + (midPoll ? pollMs : 0.0) + 0.05);
        }
    }

    // Package power: the control slice's total, and a line for the lost end of the log.
    const std::string powerTitle = "Package Power Summary: Average Rate and Total";
    const CsvTable power = findTable(read.report, powerTitle);
    const CsvTable powerSlice = findTable(control, powerTitle);
    ASSERT_FALSE(power.header.empty()) << read.report;
    const double total = power.value("CPU/Package_0", "Total");
    EXPECT_NEAR(total, powerSlice.value("CPU/Package_0", "Total"), 0.002 * total + 0.05);
    const std::string said = sectionAfter(read.report, powerTitle);
    const std::string saidControl = sectionAfter(control, powerTitle);
    EXPECT_NEAR(msAfter(said, " the lost end of a log cut short "), lostMs, 0.01) << said;
    EXPECT_NE(said.find("r_hwSession.etl)"), std::string::npos) << said;
    // A sleep is told only where the part read holds one, as the control tells it.
    EXPECT_NEAR(msAfter(said, " a sleep "), msAfter(saidControl, " a sleep "), 0.01) << said << "\n"
                                                                                     << saidControl;

    // The tables a plug-in builds itself end where the log does too.
    const double runMs = static_cast<double>(stop - begin) / kTicksPerMs;
    // A feature's last sample lies in the last poll kept, which began after the poll before it
    // was written (a loaded machine may read a feature well before the stamp of its batch).
    uint64_t lastPollFrom = 0;
    for (std::size_t i = polls[kept - 2]; i < polls[kept - 1]; ++i) {
        lastPollFrom = std::max(lastPollFrom, records[i].written);
    }
    expectMemoryStatesLoseTheEnd(read.report, control, live, lostMs,
                                 static_cast<double>(stop - lastPollFrom) / kTicksPerMs, runMs);
    if (traceRecords) {
        // The control of the analysis: the uncut result up to the last record read.
        const double recordsMs = msAfter(read.errors, "its records end at ");
        // (The figure is rounded to 0.01 ms: the control reaches half of that past it, to hold a
        // moment that begins at the last record.)
        const uint64_t lastRecord = begin + static_cast<uint64_t>(std::llround(recordsMs * kTicksPerMs)) +
                                    static_cast<uint64_t>(kTicksPerMs / 200);
        ASSERT_EQ(pavrit("-i live/r --result-slice-range " + std::to_string(begin) + "," + std::to_string(lastRecord) +
                             " -o control/records",
                         model),
                  0)
            << file("run.err");
        expectStandbyPeriodsEndAtTheCut(read.report, file("control/records.csv"),
                                        static_cast<double>(stop - begin) / kTicksPerMs - recordsMs);
    }
}

// The memory controller's states: their cycles are the control slice's, their shares those of
// the time before the lost end, which is Unknown, and the table says why.
void expectMemoryStatesLoseTheEnd(const std::string& report, const std::string& control, const std::string& live,
                                  double lostMs, double mostLostMs, double runMs) {
    const std::string title = "Memory Controller State Summary: Residency (Percentage and Cycles)";
    if (live.find(title) == std::string::npos) {
        return;
    }
    SCOPED_TRACE(title);
    const CsvTable cut = findTable(report, title);
    const CsvTable slice = findTable(control, title);
    ASSERT_FALSE(cut.header.empty()) << report;
    ASSERT_FALSE(slice.header.empty()) << control;
    ASSERT_EQ(cut.rows.count("Unknown"), 1u) << "the lost end of the log is not Unknown";
    // The control's shares are of the time before the lost end; its Unknown (a sleep) stays.
    const double keptShare = (runMs - lostMs) / runMs;
    const double sliceUnknown = slice.rows.count("Unknown") != 0 ? slice.value("Unknown", "Residency (%)") : 0.0;
    const double unknown = cut.value("Unknown", "Residency (%)");
    // (Its last sample may lie before the last record read, in the last poll kept.)
    EXPECT_GE(unknown, sliceUnknown * keptShare + 100.0 * lostMs / runMs - 0.02);
    EXPECT_LE(unknown, sliceUnknown * keptShare + 100.0 * mostLostMs / runMs + 0.02);
    double total = unknown;
    for (const std::string& state : slice.order) {
        if (state == "Unknown") {
            continue;
        }
        SCOPED_TRACE(state);
        ASSERT_EQ(cut.rows.count(state), 1u);
        EXPECT_LE(cut.value(state, "DCLK Cycles"), slice.value(state, "DCLK Cycles") * 1.001 + 1);
        EXPECT_LE(cut.value(state, "Residency (%)"), slice.value(state, "Residency (%)") * keptShare + 0.02);
        total += cut.value(state, "Residency (%)");
    }
    EXPECT_NEAR(total, 100.0, 0.05);
    const std::string said = sectionAfter(report, title);
    EXPECT_NEAR(msAfter(said, " the lost end of a log cut short "), lostMs, 0.01) << said;
    EXPECT_NE(said.find("r_hwSession.etl)"), std::string::npos) << said;
}

// A total line of the connected-standby analysis: its incidents, their seconds and their share.
struct PeriodsLine {
    int incidents = -1;
    double seconds = -1;
    double percent = -1;
};

PeriodsLine periodsLine(const std::string& report, const std::string& name) {
    PeriodsLine line;
    const std::string phrase = "Total " + name + " duration instances: ";
    const std::size_t at = report.find(phrase);
    if (at != std::string::npos) {
        std::sscanf(report.c_str() + at + phrase.size(), "%d incidents summed to %lfsec (%lf", &line.incidents,
                    &line.seconds, &line.percent);
    }
    return line;
}

// The connected-standby analysis of the hardware's moments: a period open at the cut counts its
// part up to it, and the shares are of the time before it, as in the control slice up to the last
// record read; the analysis says where its log ends.
void expectStandbyPeriodsEndAtTheCut(const std::string& report, const std::string& control, double lostMs) {
    for (const char* name : {"Display Off", "Idle Resiliency"}) {
        SCOPED_TRACE(name);
        const PeriodsLine cut = periodsLine(report, name);
        const PeriodsLine slice = periodsLine(control, name);
        ASSERT_GE(slice.incidents, 0) << control;
        EXPECT_EQ(cut.incidents, slice.incidents) << report;
        EXPECT_NEAR(cut.seconds, slice.seconds, 0.011) << report;
        EXPECT_NEAR(cut.percent, slice.percent, 0.5) << report;
    }
    const std::size_t at = report.find("Connected Standby Analysis (OS)");
    const std::string said = report.substr(at == std::string::npos ? 0 : at);
    EXPECT_NEAR(msAfter(said, " the lost end of a log cut short "), lostMs, 0.02) << said;
}

void LostLogs::expectExtraCutInSleepTold(const std::string& model) {
    const std::string path = m_dir + "/cut/r_extraSession.etl";
    const std::string bytes = fileText(path);
    const std::vector<EventRecord> records = recordsOf(bytes);
    std::size_t sleep = records.size();
    for (std::size_t i = 0; i < records.size(); ++i) {
        uint16_t id = 0;
        std::memcpy(&id, bytes.data() + records[i].offset + 40, sizeof(id));
        if (id == 42) {
            sleep = i;
            break;
        }
    }
    ASSERT_LT(sleep + 1, records.size()) << "the run holds no sleep with a record after it";
    std::filesystem::resize_file(path, records[sleep + 1].offset + 50);

    const Read read = readBack("cut/r", model);
    EXPECT_EQ(read.status, 255) << read.errors;
    EXPECT_NE(read.errors.find("r_extraSession.etl: its records end inside a sleep"), std::string::npos)
        << read.errors;
    EXPECT_EQ(read.report.find("was still open when the collection stopped"), std::string::npos) << read.report;
    // The control: the whole result. Its time not measured is the sleep's intervals; the cut log's
    // may be no longer (what the machine slept after the log's end is measured by the samples that
    // span it), never the rest of the run.
    ASSERT_EQ(pavrit("-i live/r -o control/r", model), 0) << file("run.err");
    const std::string control = file("control/r.csv");
    const std::string powerTitle = "Package Power Summary: Average Rate and Total";
    const std::string said = sectionAfter(read.report, powerTitle);
    const std::string saidControl = sectionAfter(control, powerTitle);
    const double notMeasured = msAfter(said, "Time not measured: Package_0 ");
    const double notMeasuredControl = msAfter(saidControl, "Time not measured: Package_0 ");
    ASSERT_GT(notMeasuredControl, 0.0) << saidControl;
    EXPECT_LE(notMeasured, notMeasuredControl + 0.01) << said << "\n" << saidControl;
}

void LostLogs::expectDamagedRecordTold(const std::string& live, const std::string& model,
                                       const std::vector<EventRecord>& records, const std::vector<std::size_t>& polls,
                                       std::size_t damaged, bool stampedEarly) {
    // The first batch of the poll: the records read before and after it bound the span lost; the
    // entities of its samples are measured again from the poll after.
    const std::size_t at = polls[damaged];
    ASSERT_GT(at, 0u);
    const uint64_t after = records[at - 1].written;
    const uint64_t before = records[at + 1].written;
    uint64_t nextPoll = 0;  // the last record of the poll after
    for (std::size_t i = polls[damaged + 1]; i < records.size() && i < polls[damaged + 2]; ++i) {
        nextPoll = std::max(nextPoll, records[i].written);
    }
    ASSERT_LT(after, before);
    ASSERT_LT(before, nextPoll);
    ASSERT_LT(at + 2, records.size());
    // The span the reader gives the damage: from the record before it to the one after it, or,
    // with the one after stamped 5 ms before the one before, from the earliest to the latest stamp
    // of the two records on each side.
    uint64_t spanFrom = after;
    uint64_t spanTo = before;
    const uint64_t early = after - static_cast<uint64_t>(5 * kTicksPerMs);
    if (stampedEarly) {
        spanFrom = std::min(records[at - 2].written, early);
        spanTo = std::max(after, records[at + 2].written);
    }
    {
        const std::string path = m_dir + "/cut/r_hwSession.etl";
        std::string bytes = fileText(path);
        bytes[records[at].offset] = 0;  // its size field
        bytes[records[at].offset + 1] = 0;
        if (stampedEarly) {
            std::memcpy(bytes.data() + records[at + 1].offset + 16, &early, sizeof(early));
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    const Read read = readBack("cut/r", model);
    EXPECT_EQ(read.status, 255) << read.errors;
    ASSERT_FALSE(read.report.empty()) << read.errors;
    const uint64_t begin = headerTicks(live, "Collection begin timestamp: ");
    ASSERT_GT(spanFrom, begin);
    const double fromMs = static_cast<double>(spanFrom - begin) / kTicksPerMs;
    const double toMs = static_cast<double>(spanTo - begin) / kTicksPerMs;
    const double spanMs = toMs - fromMs;
    // Every interval across the span is lost: from the poll before the one the span begins in
    // (the samples of the damaged batch were taken last at the previous poll's first batch, which
    // a loaded machine may have written well before the record read before the damage).
    const uint64_t mostFrom = stampedEarly ? records[polls[damaged - 1] - 1].written
                                           : std::min(after, records[polls[damaged - 1]].stamp);
    const uint64_t mostTo = std::max(nextPoll, spanTo);
    const double upToNextMs = static_cast<double>(mostTo - mostFrom) / kTicksPerMs + 2.0;
    char span[96];
    std::snprintf(span, sizeof(span), " %.2f to %.2f ms of the collection", fromMs, toMs);
    EXPECT_NE(read.errors.find("r_hwSession.etl: its damaged records lose the samples from" + std::string(span)),
              std::string::npos)
        << read.errors << "\n" << span;

    // The control: the undamaged result, whole, over the span, and up to the end of the poll after.
    const auto slice = [&](uint64_t from, uint64_t to, const std::string& out) {
        EXPECT_EQ(pavrit("-i live/r --result-slice-range " + std::to_string(from) + "," + std::to_string(to) +
                             " -o " + out,
                         model),
                  0)
            << file("run.err");
        return file(out + ".csv");
    };
    ASSERT_EQ(pavrit("-i live/r -o control/r", model), 0) << file("run.err");
    const std::string control = file("control/r.csv");
    const std::string inSpan = slice(after, before, "control/span");
    // (A sample's stamp lies a little before the stamp of the record that carries it: a
    // millisecond's margin on each side.)
    const uint64_t margin = static_cast<uint64_t>(kTicksPerMs);
    const std::string toNext = slice(mostFrom - margin, mostTo + margin, "control/next");

    const std::vector<std::string> titles = residencyTitles(live);
    ASSERT_FALSE(titles.empty()) << live;
    constexpr double kSkew = 0.1;  // ms: a slice's share of the intervals across its edges
    for (const std::string& title : titles) {
        SCOPED_TRACE(title);
        const CsvTable damagedTable = findTable(read.report, title);
        const CsvTable whole = findTable(control, title);
        const CsvTable least = findTable(inSpan, title);
        const CsvTable most = findTable(toNext, title);
        ASSERT_FALSE(damagedTable.header.empty()) << read.report;
        ASSERT_FALSE(whole.header.empty()) << control;
        ASSERT_EQ(damagedTable.rows.count("Unknown"), 1u) << "the span of the damaged record is not Unknown";
        for (const std::string& column : damagedTable.header) {
            if (column.find("Residency (msec)") == std::string::npos) {
                continue;
            }
            SCOPED_TRACE(column);
            double lostTotal = 0;
            for (const std::string& state : whole.order) {
                if (state == "Unknown") {
                    continue;
                }
                const double lost = whole.value(state, column) - damagedTable.value(state, column);
                EXPECT_GE(lost, least.value(state, column) - kSkew) << state;
                EXPECT_LE(lost, most.value(state, column) + kSkew) << state;
                lostTotal += lost;
            }
            const double wholeUnknown = whole.rows.count("Unknown") != 0 ? whole.value("Unknown", column) : 0.0;
            const double grown = damagedTable.value("Unknown", column) - wholeUnknown;
            EXPECT_NEAR(grown, lostTotal, kSkew);
            EXPECT_GE(grown, spanMs - kSkew);
            EXPECT_LE(grown, upToNextMs + kSkew);
        }
        // The table says the span once.
        const std::string said = sectionAfter(read.report, title);
        const std::string line = "Records lost: the damaged records of cut/r_hwSession.etl lose" + std::string(span);
        const std::size_t first = said.find(line);
        EXPECT_NE(first, std::string::npos) << said;
        EXPECT_EQ(said.find("Records lost:", first + 1), std::string::npos) << said;
    }

    // Package power: at most the control's total, short of at most what it gives up to the poll
    // after, and its line tells the time with the cause and the log.
    const std::string powerTitle = "Package Power Summary: Average Rate and Total";
    const CsvTable power = findTable(read.report, powerTitle);
    ASSERT_FALSE(power.header.empty()) << read.report;
    const double total = power.value("CPU/Package_0", "Total");
    const double wholeTotal = findTable(control, powerTitle).value("CPU/Package_0", "Total");
    EXPECT_LE(total, wholeTotal + 0.05);
    EXPECT_GE(total, wholeTotal - findTable(toNext, powerTitle).value("CPU/Package_0", "Total") - 0.05);
    EXPECT_GE(wholeTotal - total, findTable(inSpan, powerTitle).value("CPU/Package_0", "Total") * 0.5);
    const std::string said = sectionAfter(read.report, powerTitle);
    const double lostMs = msAfter(said, " records lost from a log (damaged) ");
    EXPECT_GE(lostMs, spanMs - kSkew) << said;
    EXPECT_LE(lostMs, upToNextMs + kSkew) << said;
    EXPECT_NE(said.find("(damaged) " ), std::string::npos) << said;
    EXPECT_NE(said.find("cut/r_hwSession.etl)"), std::string::npos) << said;
}

// The features of the rows of the tables their plug-ins build themselves: the memory
// controller's states, and the connected-standby analysis of a run that enters it.
constexpr const char* kMemoryStates = "-f mem-state -f hw-cpu-cstate -f pkg-pwr";
constexpr const char* kStandby = "-z -f connected-standby -f hw-cpu-cstate -f pkg-pwr";
// The per-CPU tables: the C-states of each core and thread, and the cores' concurrency.
constexpr const char* kCores = "-f hw-cpu-cstate -f cpu-igpu-concurrency -f pkg-pwr";

std::string rowName(const ::testing::TestParamInfo<LostLogRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Quick, LostLogs,
    ::testing::Values(
        LostLogRow{"demo_hw_cut_half", "demo.json", Damage::kHwCut, 0.5, Path::kRead},
        LostLogRow{"sleep_hw_cut_before_sleep", "demo-sleep.json", Damage::kHwCut, 0.2, Path::kRead},
        LostLogRow{"sleep_hw_torn_in_sleep", "demo-sleep.json", Damage::kHwTorn, 0.3, Path::kRead},
        LostLogRow{"sleep_hw_cut_half_converted", "demo-sleep.json", Damage::kHwCut, 0.5, Path::kConverted},
        LostLogRow{"sleep_os_missing", "demo-sleep.json", Damage::kOsMissing, 0, Path::kRead},
        LostLogRow{"demo_hw_missing", "demo.json", Damage::kHwMissing, 0, Path::kRead},
        LostLogRow{"sleep_extra_missing", "demo-sleep.json", Damage::kExtraMissing, 0, Path::kRead},
        LostLogRow{"sleep_extra_of_a_later_run", "demo-sleep.json", Damage::kExtraOfALaterRun, 0, Path::kRead},
        LostLogRow{"sleep_extra_cut_in_sleep", "demo-sleep.json", Damage::kExtraCutInSleep, 0, Path::kRead},
        LostLogRow{"demo_hw_damaged_half", "demo.json", Damage::kHwDamaged, 0.5, Path::kRead},
        LostLogRow{"demo_hw_zero_end_half", "demo.json", Damage::kHwZeroEnd, 0.5, Path::kRead},
        LostLogRow{"demo_hw_unfinished_cut_half", "demo.json", Damage::kHwUnfinishedCut, 0.5, Path::kRead},
        LostLogRow{"demo_hw_damaged_stamped_early_half", "demo.json", Damage::kHwDamagedStampedEarly, 0.5,
                   Path::kRead},
        LostLogRow{"demo_hw_cut_half_memory_states", "demo.json", Damage::kHwCut, 0.5, Path::kRead, kMemoryStates},
        LostLogRow{"demo_hw_cut_half_standby", "demo.json", Damage::kHwCut, 0.5, Path::kRead, kStandby},
        LostLogRow{"demo_hw_cut_mid_poll_half", "demo.json", Damage::kHwCutMidPoll, 0.5, Path::kRead, kCores}),
    rowName);

INSTANTIATE_TEST_SUITE_P(
    Endings, LostLogs,
    ::testing::Values(
        LostLogRow{"demo_hw_cut_quarter", "demo.json", Damage::kHwCut, 0.25, Path::kRead},
        LostLogRow{"demo_hw_cut_three_quarters", "demo.json", Damage::kHwCut, 0.75, Path::kRead},
        LostLogRow{"demo_hw_cut_quarter_converted", "demo.json", Damage::kHwCut, 0.25, Path::kConverted},
        LostLogRow{"demo_hw_cut_half_converted", "demo.json", Damage::kHwCut, 0.5, Path::kConverted},
        LostLogRow{"sleep_hw_cut_half", "demo-sleep.json", Damage::kHwCut, 0.5, Path::kRead},
        LostLogRow{"sleep_hw_torn_half", "demo-sleep.json", Damage::kHwTorn, 0.5, Path::kRead},
        LostLogRow{"demo_hw_torn_quarter_converted", "demo.json", Damage::kHwTorn, 0.25, Path::kConverted},
        LostLogRow{"sleep_hw_cut_three_quarters", "demo-sleep.json", Damage::kHwCut, 0.75, Path::kRead},
        LostLogRow{"sleep_hw_cut_before_sleep_converted", "demo-sleep.json", Damage::kHwCut, 0.2,
                   Path::kConverted},
        LostLogRow{"demo_os_missing", "demo.json", Damage::kOsMissing, 0, Path::kRead},
        LostLogRow{"sleep_os_missing_converted", "demo-sleep.json", Damage::kOsMissing, 0, Path::kConverted},
        LostLogRow{"sleep_hw_missing", "demo-sleep.json", Damage::kHwMissing, 0, Path::kRead},
        LostLogRow{"demo_extra_missing", "demo.json", Damage::kExtraMissing, 0, Path::kRead},
        LostLogRow{"sleep_extra_cut_in_sleep_converted", "demo-sleep.json", Damage::kExtraCutInSleep, 0,
                   Path::kConverted},
        LostLogRow{"demo_hw_damaged_quarter_converted", "demo.json", Damage::kHwDamaged, 0.25, Path::kConverted},
        LostLogRow{"sleep_hw_damaged_before_sleep", "demo-sleep.json", Damage::kHwDamaged, 0.2, Path::kRead},
        LostLogRow{"sleep_hw_damaged_three_quarters", "demo-sleep.json", Damage::kHwDamaged, 0.75, Path::kRead},
        LostLogRow{"demo_hw_zero_end_quarter_converted", "demo.json", Damage::kHwZeroEnd, 0.25, Path::kConverted},
        LostLogRow{"sleep_hw_zero_end_half", "demo-sleep.json", Damage::kHwZeroEnd, 0.5, Path::kRead},
        LostLogRow{"sleep_hw_zero_end_before_sleep_converted", "demo-sleep.json", Damage::kHwZeroEnd, 0.2,
                   Path::kConverted},
        LostLogRow{"sleep_hw_unfinished_cut_three_quarters", "demo-sleep.json", Damage::kHwUnfinishedCut, 0.75,
                   Path::kRead},
        LostLogRow{"demo_hw_unfinished_cut_quarter_converted", "demo.json", Damage::kHwUnfinishedCut, 0.25,
                   Path::kConverted},
        LostLogRow{"sleep_hw_damaged_stamped_early_three_quarters", "demo-sleep.json",
                   Damage::kHwDamagedStampedEarly, 0.75, Path::kRead},
        LostLogRow{"demo_hw_damaged_stamped_early_quarter_converted", "demo.json", Damage::kHwDamagedStampedEarly,
                   0.25, Path::kConverted},
        LostLogRow{"demo_hw_cut_quarter_memory_states", "demo.json", Damage::kHwCut, 0.25, Path::kRead, kMemoryStates},
        LostLogRow{"demo_hw_cut_three_quarters_memory_states_converted", "demo.json", Damage::kHwCut, 0.75,
                   Path::kConverted, kMemoryStates},
        LostLogRow{"sleep_hw_cut_half_memory_states", "demo-sleep.json", Damage::kHwCut, 0.5, Path::kRead,
                   kMemoryStates},
        LostLogRow{"demo_hw_cut_quarter_standby", "demo.json", Damage::kHwCut, 0.25, Path::kRead, kStandby},
        LostLogRow{"demo_hw_cut_three_quarters_standby", "demo.json", Damage::kHwCut, 0.75, Path::kRead, kStandby},
        LostLogRow{"demo_hw_cut_half_standby_converted", "demo.json", Damage::kHwCut, 0.5, Path::kConverted,
                   kStandby},
        LostLogRow{"demo_hw_cut_mid_poll_quarter", "demo.json", Damage::kHwCutMidPoll, 0.25, Path::kRead, kCores},
        LostLogRow{"sleep_hw_cut_mid_poll_three_quarters_converted", "demo-sleep.json", Damage::kHwCutMidPoll, 0.75,
                   Path::kConverted, kCores},
        LostLogRow{"hybrid_hw_cut_mid_poll_half", "hybrid.json", Damage::kHwCutMidPoll, 0.5, Path::kRead, kCores}),
    rowName);

}  // namespace
}  // namespace pwr::test
