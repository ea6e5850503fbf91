// The whole table of MSRs the operating system denies: for each group of features of every
// shipped machine model, every MSR its undamaged run reads, when the collection is set up or in
// its samples, is made denied in turn (every read fails with access denied; no security setting
// is behind it, so nothing else of the feature is restricted). A denied MSR costs only what reads
// it: every table of the damaged run is the undamaged run's, or is left out; the denial is said
// by a line that names the feature, the register and the cause ("<feature>: MSR 0x<address>
// cannot be read on this system (access denied)"), and never as a register reading all ones;
// nothing decoded from the register is shown: every text of the report beside its tables is the
// undamaged run's, or is left out.
//
// The groups are those of tests/sources/model_groups.h, as the removed-sources table's. Slow (a
// run per row): labelled "sources", run by `make test-sources`, not by `make test`.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sources/model_groups.h"

namespace {

using pwr::test::Damage;
using pwr::test::ModelGroup;
using pwr::test::ReadSource;
using pwr::test::SourceRow;
using pwr::test::SourceRun;

// The operation that makes every read and write of an MSR the model has fail with access
// denied, and nothing else; null for any other source.
nlohmann::json osDeniedMsrPatch(const nlohmann::json& model, const ReadSource& source) {
    if (source.kind != "MSR" || !model.contains("msrs")) {
        return nullptr;
    }
    for (const auto& [key, value] : model["msrs"].items()) {
        if (pwr::test::sectionKey("MSR", key) == source.address) {
            return {{"op", "add"}, {"path", "/msrs/" + key + "/denied"}, {"value", true}};
        }
    }
    return nullptr;
}

std::string upperHex(uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::uppercase << std::hex << value;
    return text.str();
}

std::string lowerHexText(uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Whether the (lower-case) line names the register ("msr 0x1a2"), not one whose address only
// begins so ("msr 0x1a20").
bool namesRegister(const std::string& line, const std::string& reg) {
    for (std::size_t at = line.find(reg); at != std::string::npos; at = line.find(reg, at + 1)) {
        const std::size_t end = at + reg.size();
        if (end == line.size() || std::isxdigit(static_cast<unsigned char>(line[end])) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of a report that are not in its tables: the texts the features write beside their
// tables (a configuration, the properties of a display, a note) and the collection's description,
// of which the run's own numbers (its dates, timestamps, duration) move from run to run and are
// not compared. A table is its title, its header, the line of dashes and its rows up to a blank
// line, as reportCells reads it.
std::vector<std::string> reportTexts(const std::string& report) {
    static const char* const kRunNumbers[] = {"timestamp", "duration", "Collection", "Started", "Command",
                                              "Build Ref", "Version"};
    const std::vector<std::string> lines = linesOf(report);
    std::vector<bool> inTable(lines.size(), false);
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
        const std::string& rule = lines[i + 2];
        if (lines[i].empty() || lines[i + 1].empty() || rule.find("--") == std::string::npos ||
            rule.find_first_not_of("-, ") != std::string::npos) {
            continue;
        }
        for (std::size_t r = i; r < lines.size() && !lines[r].empty(); ++r) {
            inTable[r] = true;
        }
    }
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        bool runNumber = false;
        for (const char* word : kRunNumbers) {
            runNumber = runNumber || line.find(word) != std::string::npos;
        }
        if (!inTable[i] && !runNumber && line.find_first_not_of(" ,=-\r") != std::string::npos) {
            texts.push_back(line);
        }
    }
    return texts;
}

// A text that counts samples ("Up to DC5 enabled (sampled count): 10") counts the run's polls:
// in a run that polled `morePolls` times more or fewer than the control whose text it is, it
// counts at most as many more or fewer, its words the same.
bool sameSampledCount(const std::string& line, const std::string& control, long morePolls) {
    static const std::regex count(R"(^(.*\(sampled count\): )([0-9]+)(\s*)$)");
    std::smatch now;
    std::smatch was;
    if (morePolls == 0 || !std::regex_match(line, now, count) || !std::regex_match(control, was, count) ||
        now[1] != was[1]) {
        return false;
    }
    return std::labs(std::stol(now[2]) - std::stol(was[2])) <= std::labs(morePolls);
}

class DeniedMsrs : public pwr::test::RemovedSourcesTest {
  protected:
    // One row: the MSR denied on the group's model, checked by the frame and by checkDenial.
    void checkDeniedMsr(const ModelGroup& group, const nlohmann::json& model, const ReadSource& source,
                        std::vector<std::string>& failures) {
        SourceRun run;
        checkRow(SourceRow{group.machine, group.features, source.text, Damage::Denied, -1, false,
                           osDeniedMsrPatch(model, source)},
                 failures, &run);
        checkDenial(group, source, run, failures);
    }

    // The row's checks beyond the frame's, on its damaged run.
    void checkDenial(const ModelGroup& group, const ReadSource& source, const SourceRun& run,
                     std::vector<std::string>& failures) {
        const std::string label = group.machine + " " + group.features + ": " + source.text + " denied: ";
        const Baseline& base = baseline(group.machine, group.features);
        // Said, naming the register, the cause, and the feature that reads it: a feature of the
        // group, or the platform's own description (its architecture details, which the program
        // reads for every run and no feature owns).
        const std::string reg = "msr " + lowerHexText(source.address);
        bool said = false;
        for (const std::string& line : linesOf(run.console)) {
            if (!namesRegister(lowered(line), reg) || line.find("(access denied)") == std::string::npos) {
                continue;
            }
            bool owner = line.find("The architecture detail ") != std::string::npos;
            for (const std::string& feature : pwr::test::groupFeatures(group.features)) {
                owner = owner || line.find(feature + ":") != std::string::npos;
            }
            said = said || owner;
        }
        if (!said) {
            failures.push_back(label + "no line names a feature, MSR " + upperHex(source.address) +
                               " and \"(access denied)\":\n" + run.console);
        }
        // A denied register is no register reading all ones: that cause is not the control's.
        const std::vector<std::string> before = linesOf(base.first.console);
        for (const std::string& line : linesOf(run.console)) {
            if (line.find("reads all ones") != std::string::npos &&
                std::find(before.begin(), before.end(), line) == before.end()) {
                failures.push_back(label + "said to read all ones: " + line);
            }
        }
        // Every text beside the tables is the control's, or is left out; never one decoded from
        // the register (the control's texts in either undamaged run).
        const std::vector<std::string> first = reportTexts(base.first.report);
        const std::vector<std::string> second = reportTexts(base.second.report);
        for (const std::string& line : reportTexts(run.report)) {
            // A line that says what was lost or not measured, or a note on how a table counts
            // (its states told apart or summed), is no value.
            if (!pwr::test::lossLines(line).empty() || line.find("not measured") != std::string::npos ||
                line.rfind("Note:", 0) == 0) {
                continue;
            }
            const auto countsPolls = [&line](const std::vector<std::string>& texts, long morePolls) {
                return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
                    return sameSampledCount(line, text, morePolls);
                });
            };
            if (std::find(first.begin(), first.end(), line) == first.end() &&
                std::find(second.begin(), second.end(), line) == second.end() &&
                !countsPolls(first, run.polls - base.first.polls) && !countsPolls(second, run.polls - base.second.polls)) {
                failures.push_back(label + "a text the undamaged run does not write: " + line);
            }
        }
    }
};

std::string joined(const std::vector<std::string>& failures) {
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    return text;
}

// A few rows in every test run: a register sampled, one read at set-up and one of the
// platform's description, each denied.
using DeniedMsrRows = DeniedMsrs;

TEST_F(DeniedMsrRows, TheDenialIsSaidWithItsCauseAndCostsOnlyWhatReadsIt) {
    const std::vector<std::pair<ModelGroup, const char*>> rows = {
        {{"demo.json", "-f hw-cpu-hwp"}, "MSR 0x774"},
        {{"demo.json", "-f core-temp"}, "MSR 0x1A2"},
        {{"demo.json", "-f core-util"}, "MSR 0x17"},
    };
    std::vector<std::string> failures;
    for (const auto& [group, source] : rows) {
        const nlohmann::json model =
            pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + group.machine);
        checkDeniedMsr(group, model, pwr::test::parseSource(source), failures);
    }
    EXPECT_TRUE(failures.empty()) << joined(failures);
}

class DeniedMsrsTable : public DeniedMsrs, public ::testing::WithParamInterface<ModelGroup> {};

TEST_P(DeniedMsrsTable, EveryMsrOfTheGroup) {
    const ModelGroup& group = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const auto& base = baseline(group.machine, group.features);
    const nlohmann::json model =
        pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + group.machine);
    std::vector<std::string> failures;
    std::set<uint64_t> done;
    int rows = 0;
    for (const ReadSource& source : pwr::test::readSources(base.first.requests)) {
        if (osDeniedMsrPatch(model, source).is_null() || !done.insert(source.address).second) {
            continue;
        }
        checkDeniedMsr(group, model, source, failures);
        ++rows;
    }
    EXPECT_TRUE(failures.empty()) << joined(failures);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %s: %d rows in %.1f s\n", group.machine.c_str(), group.features.c_str(), rows, seconds);
}

std::string deniedGroupName(const ::testing::TestParamInfo<ModelGroup>& info) {
    return pwr::test::groupTestName(info.param.machine, info.param.features);
}

INSTANTIATE_TEST_SUITE_P(Groups, DeniedMsrsTable, ::testing::ValuesIn(pwr::test::allGroups()), deniedGroupName);

}  // namespace
