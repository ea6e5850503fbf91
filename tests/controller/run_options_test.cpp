// The command line turned into run options and one action; the checks of values and of
// option combinations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/run_options.h"
#include "support/test_support.h"

namespace {

// What one parse left behind, copied out so that it outlives the environment that captured it. An
// action of -1 means that the command line was refused.
struct Outcome {
    int action = 0;
    RunOptions options;
    std::string errors;
    std::string debug;
    PWLogLevel verbosity = PW_LOG_LEVEL_ERROR;
};

// Runs the parser on the words as main would receive them. They are taken by value because the
// argument array points into their own writable storage.
Outcome parse(std::vector<std::string> words) {
    pwr::test::ScopedEnvironment env;
    // The program's name goes in before any pointer is taken: inserting moves the strings, and
    // pointers taken earlier would no longer be valid.
    words.insert(words.begin(), "pavrit");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    Outcome outcome;
    FILE* logStream = nullptr;
    outcome.action = parseOptions(static_cast<int>(argv.size()), argv.data(), outcome.options, logStream);
    // The captured texts and the level must be read here, while the environment of this call still
    // exists.
    outcome.errors = env.errors().text();
    outcome.debug = env.debug().text();
    outcome.verbosity = env.env().getVerbosity();
    return outcome;
}

// The message for text that is not a number at all, such as "abc".
std::string numberError(const std::string& argument, const std::string& option) {
    return "ERROR: Invalid argument \"" + argument + "\" passed to option \"" + option +
           "\"; argument must be a number!\n";
}
// The message for text that looks like a number but is not a whole one within the limit: "1.5"
// gets this one, not the message above. The limit is passed as text because it differs by option.
std::string rangeError(const std::string& argument, const std::string& option, const std::string& max) {
    return "ERROR: Invalid argument \"" + argument + "\" passed to option \"" + option +
           "\"; argument must be a whole number from 0 to " + max + "!\n";
}

// One row of the numeric table. For a refused text the expected value is 0, which shows that the
// field was left at its default.
struct NumberCase {
    std::vector<std::string> words;
    int action;
    std::function<uint64_t(const RunOptions&)> field;
    uint64_t value;
    std::string error;
};

// Numbers are decimal ("010" is ten) or hexadecimal after "0x"; a value that does not fit
// its field, a sign or a fraction is refused with a message, never wrapped or truncated.
TEST(RunOptionsTest, NumericOptionsAreReadWhole) {
    // Each reader widens its field to 64 bits, so one table can compare fields of different types
    // without a narrowing that would hide a wrong value.
    const auto time = [](const RunOptions& o) -> uint64_t { return o.collectionTime; };
    const auto interval = [](const RunOptions& o) -> uint64_t { return o.samplingInterval; };
    const auto delay = [](const RunOptions& o) -> uint64_t { return o.startDelay; };
    const auto programDelay = [](const RunOptions& o) -> uint64_t { return o.programDelay; };
    // The rows come in pairs around each limit where that matters: 4294967295 is the last time
    // taken and 4294967296 the first refused. For the start delay, 70000 cut to 16 bits would be
    // 4464, so the expected 0 also rules out a truncated store.
    const NumberCase cases[] = {
        {{"-t", "010"}, ActionRun, time, 10, ""},
        {{"-t", "0x10"}, ActionRun, time, 16, ""},
        {{"-t", "4294967295"}, ActionRun, time, 4294967295u, ""},
        {{"-t", "4294967296"}, -1, time, 0, rangeError("4294967296", "-t, --time", "4294967295")},
        {{"-t", "abc"}, -1, time, 0, numberError("abc", "-t, --time")},
        {{"-t", "1.5"}, -1, time, 0, rangeError("1.5", "-t, --time", "4294967295")},
        {{"-n", "32767"}, ActionRun, interval, 32767, ""},
        // The driver's interval field has 15 bits: 32768 would select its low-overhead mode.
        {{"-n", "32768"}, -1, interval, 0, rangeError("32768", "-n, --interval", "32767")},
        {{"-n", "65536"}, -1, interval, 0, rangeError("65536", "-n, --interval", "32767")},
        {{"-n", "010"}, ActionRun, interval, 10, ""},
        {{"-s", "010"}, ActionRun, delay, 10, ""},
        {{"-s", "70000"}, -1, delay, 0, rangeError("70000", "-s, --startdelay", "65535")},
        {{"--program-delay", "0x20"}, ActionRun, programDelay, 32, ""},
        {{"--program-delay", "x"}, -1, programDelay, 0, numberError("x", "--program-delay")},
    };
    for (const NumberCase& c : cases) {
        const Outcome outcome = parse(c.words);
        EXPECT_EQ(outcome.action, c.action) << c.words[0] << " " << c.words[1];
        EXPECT_EQ(c.field(outcome.options), c.value) << c.words[0] << " " << c.words[1];
        EXPECT_EQ(outcome.errors, c.error) << c.words[0] << " " << c.words[1];
    }
}

TEST(RunOptionsTest, SignedTextsAreNotNumbersOfAnOption) {
    // The start value 7 differs from every number in the texts, so finding it again proves that a
    // refused text does not touch the output.
    uint64_t value = 7;
    // The limit is the largest 64-bit value, so the range cannot be the reason for these refusals;
    // the sign is.
    EXPECT_FALSE(parseBoundedNumber("-1", ~uint64_t{0}, value));
    EXPECT_FALSE(parseBoundedNumber("-", ~uint64_t{0}, value));
    EXPECT_FALSE(parseBoundedNumber(" +3", ~uint64_t{0}, value));
    EXPECT_EQ(value, 7u);
    // Spaces around the number and a capital X are accepted, and the limit itself counts as in
    // range: 0x1f is 31.
    EXPECT_TRUE(parseBoundedNumber(" 0X1f ", 31, value));
    EXPECT_EQ(value, 31u);
}

TEST(RunOptionsTest, TheDebugLevelActsAtOnceAndStaysInItsRange) {
    // The action comes from "-h", which stands first, yet the level after it is still applied
    // because "-d" is handled in the earlier pass.
    Outcome outcome = parse({"-h", "-d", "3"});
    EXPECT_EQ(outcome.action, ActionHelp);
    EXPECT_EQ(outcome.verbosity, PW_LOG_LEVEL_DEBUG);
    EXPECT_NE(outcome.debug.find("DEBUG: NOTE: up to this point default log level was used"),
              std::string::npos);

    // 5 is one above the highest level, so the parse fails and the level stays at the default
    // instead of being clipped to 4.
    outcome = parse({"-d", "5"});
    EXPECT_EQ(outcome.action, -1);
    EXPECT_EQ(outcome.verbosity, PW_LOG_LEVEL_ERROR);
    EXPECT_EQ(outcome.errors, rangeError("5", "-d, --debug-level", "4"));

    // "-d" fails in the first pass, before the option in front of it is applied.
    outcome = parse({"-c", "a.txt", "-d", "x"});
    EXPECT_EQ(outcome.action, -1);
    EXPECT_TRUE(outcome.options.configFiles.empty());
}

TEST(RunOptionsTest, TheFirstActionWinsAndLaterOptionsAreNotApplied) {
    EXPECT_EQ(parse({}).action, ActionHelp);
    EXPECT_EQ(parse({"-v", "-h"}).action, ActionVersion);
    EXPECT_EQ(parse({"-h", "-v"}).action, ActionHelp);

    // The bad time stands after "-h" and is never looked at, so no error is printed. In the
    // opposite order the parser reaches it first and refuses the line.
    Outcome outcome = parse({"-h", "-t", "abc"});
    EXPECT_EQ(outcome.action, ActionHelp);
    EXPECT_EQ(outcome.errors, "");
    outcome = parse({"-t", "abc", "-h"});
    EXPECT_EQ(outcome.action, -1);

    // The first "--read" already decides the action, so the second is not added to the list.
    outcome = parse({"--read", "MSR:a=1", "--read", "MSR:a=2"});
    EXPECT_EQ(outcome.action, ActionImmediateRead);
    EXPECT_EQ(outcome.options.immediateReads, (std::vector<std::string>{"MSR:a=1"}));

    // First-pass options act wherever they stand.
    outcome = parse({"-h", "--show-hidden-options"});
    EXPECT_EQ(outcome.action, ActionHelp);
    EXPECT_TRUE(outcome.options.showHiddenOptions);
}

TEST(RunOptionsTest, OptionsFillTheirFields) {
    Outcome outcome = parse({"-f", "a", "-f", "b:2", "-r", "csv", "-o", "out/x", "-c", "c.txt", "--polling",
                             "--dry-run", "--dry-run", "--force-fms", "6.140", "--option", "o1", "-m"});
    EXPECT_EQ(outcome.action, ActionRun);
    const RunOptions& o = outcome.options;
    // "hibernation" is in the list without being asked for and stays in front of the features
    // given with "-f", which keep their order.
    EXPECT_EQ(o.features, (std::vector<std::string>{"hibernation", "a", "b:2"}));
    EXPECT_EQ(o.outputFormats, (std::vector<std::string>{"csv"}));
    EXPECT_EQ(o.outputPrefix, "out/x");
    EXPECT_EQ(o.configFiles, (std::vector<std::string>{"c.txt"}));
    EXPECT_FALSE(o.lowOverhead);
    // Without an argument "--dry-run" stands for "ALL". The option that follows is not taken as
    // its argument, and a repeated option adds a second entry.
    EXPECT_EQ(o.dryRun, (std::vector<std::string>{"ALL", "ALL"}));
    EXPECT_EQ(o.emulatedIds.fms, "6.140");
    EXPECT_EQ(o.broadcastOptions, (std::vector<std::string>{"o1"}));
    EXPECT_TRUE(o.maxDetail);

    outcome = parse({"--enable-pvtrace"});
    EXPECT_EQ(outcome.action, ActionEnableTrace);
    // This action leaves its own feature alone in the list; "hibernation" is not there.
    EXPECT_EQ(outcome.options.features, (std::vector<std::string>{"enable-pvtrace"}));

    outcome = parse({"--get-output-file", "r.csv"});
    EXPECT_EQ(outcome.action, ActionGetOutputFile);
    EXPECT_EQ(outcome.options.inputPath, "r.csv");
    // The path is stored in the same field that "-i" uses, so inputPath alone does not say that a
    // result is to be read; inputMode tells the two apart.
    EXPECT_FALSE(outcome.options.inputMode);
}

TEST(RunOptionsTest, TheProgramTakesEveryWordAfterIt) {
    // "-t 5" belongs to the program here, so the collection time stays 0, and "-x" is passed on
    // without being checked as an option.
    const Outcome outcome = parse({"-p", "prog", "-t", "5", "-x"});
    EXPECT_EQ(outcome.action, ActionRun);
    EXPECT_EQ(outcome.options.program, (std::vector<std::string>{"prog", "-t", "5", "-x"}));
    EXPECT_EQ(outcome.options.collectionTime, 0u);
    EXPECT_EQ(outcome.errors, "");
}

TEST(RunOptionsTest, PluginKindsAreCheckedAndAllStandsForEveryKind) {
    const std::vector<std::string> all = {"collector", "metric", "resultfile", "writer", "topology"};
    struct Case {
        std::vector<std::string> words;
        int action;
        std::vector<std::string> kinds;
    };
    // "ALL" in any letter position of the list replaces what was named beside it: "metric,ALL"
    // gives the five kinds once, not "metric" twice. A refused kind stays in the field, but the
    // action is -1.
    const Case cases[] = {
        {{"--list-plugins"}, ActionListPlugins, all},
        {{"--list-plugins", "metric,writer"}, ActionListPlugins, {"metric", "writer"}},
        {{"--list-plugins", "metric,ALL"}, ActionListPlugins, all},
        {{"--list-plugins", "foo"}, -1, {"foo"}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = parse(c.words);
        EXPECT_EQ(outcome.action, c.action);
        EXPECT_EQ(outcome.options.listPluginKinds, c.kinds);
    }
    EXPECT_EQ(parse({"--list-plugins", "foo"}).errors,
              "ERROR: Invalid argument foo passed to \"--list-plugins\"!\n"
              "Allowable arguments: collector metric resultfile writer topology ALL\n");
}

TEST(RunOptionsTest, ResultSliceRangeTakesTwoNumbers) {
    uint64_t start = 0;
    uint64_t stop = 0;
    EXPECT_TRUE(parseResultSliceRange("10,0x20", start, stop));
    EXPECT_EQ(start, 10u);
    EXPECT_EQ(stop, 32u);
    // One number, three numbers, a word, a signed number and an empty text: each breaks the form
    // of exactly two unsigned numbers.
    for (const char* bad : {"10", "10,20,30", "a,1", "1,-2", ""}) {
        EXPECT_FALSE(parseResultSliceRange(bad, start, stop)) << bad;
    }
    const Outcome outcome = parse({"--result-slice-range", "10"});
    EXPECT_EQ(outcome.action, -1);
    EXPECT_EQ(outcome.errors,
              "ERROR: Invalid argument \"10\" passed to option \"--result-slice-range\"; argument MUST be in "
              "format: <timestamp>,<timestamp>\n");
}

// A slice holds the time from its start to its stop: one whose stop is not after its start
// (reversed, a stop of 0, or empty) is refused with the reason before anything is read.
TEST(RunOptionsTest, ASliceWhoseStopIsNotAfterItsStartIsRefused) {
    // The range is kept as typed and the bounds as decimal text, because the message quotes both:
    // "0x2000,0" is reported with the start 8192.
    const struct {
        const char* range;
        const char* start;
        const char* stop;
    } refused[] = {{"5,3", "5", "3"}, {"0x2000,0", "8192", "0"}, {"7,7", "7", "7"}, {"0,0", "0", "0"}};
    for (const auto& c : refused) {
        const Outcome outcome = parse({"-i", "x.etl", "--result-slice-range", c.range});
        EXPECT_EQ(outcome.action, -1) << c.range;
        EXPECT_EQ(outcome.errors, std::string("ERROR: Invalid argument \"") + c.range +
                                      "\" passed to option \"--result-slice-range\"; the slice's stop (" + c.stop +
                                      ") MUST be after its start (" + c.start + ")\n")
            << c.range;
    }
    // The shortest slice, one tick long, is accepted, which fixes the limit at a stop strictly
    // above the start.
    const Outcome taken = parse({"-i", "x.etl", "--result-slice-range", "3,4"});
    EXPECT_EQ(taken.action, ActionRun) << taken.errors;
    EXPECT_EQ(taken.options.sliceStart, 3u);
    EXPECT_EQ(taken.options.sliceStop, 4u);
}

// One combination to check: set changes a default RunOptions, and fatal is the whole expected
// error text, empty when the combination is accepted.
struct CheckCase {
    const char* name;
    std::function<void(RunOptions&)> set;
    int result;
    const char* fatal;
};

TEST(RunOptionsTest, CombinationsAreChecked) {
    // Most rows set just the fields that clash, so a new check that fires on one of them shows up
    // as a different message. The slice row with a path leaves inputMode alone: checkOptions
    // accepts the slice on the path by itself, as "--get-output-file" would leave it.
    const CheckCase cases[] = {
        {"-i with -f",
         [](RunOptions& o) {
             o.inputPath = "x";
             o.features = {"hibernation", "a"};
         },
         -1, "FATAL: command line args has \"-i\" AND one (or more) of \"-f\" specified\n"},
        {"-i with --no-post-processing",
         [](RunOptions& o) {
             o.inputPath = "x";
             o.noPostProcessing = true;
         },
         -1, "FATAL: command line args has \"-i\" AND \"--no-post-processing\" specified\n"},
        {"-i with --dry-run",
         [](RunOptions& o) {
             o.inputPath = "x";
             o.dryRun = {"ALL"};
         },
         -1, "FATAL: command line args has \"-i\" AND \"--dry-run\" specified\n"},
        {"--dry-run without -f", [](RunOptions& o) { o.dryRun = {"ALL"}; }, -1,
         "FATAL: command line has \"--dry-run\", but no \"-f\" specified\n"},
        {"--dry-run with dumps",
         [](RunOptions& o) {
             o.dryRun = {"ALL"};
             o.features = {"a"};
             o.dumpOrigSamples = {"ALL"};
         },
         -1, "FATAL: command line has \"--dry-run\" AND \"--dump-orig-samples\" specified\n"},
        {"-t without -f", [](RunOptions& o) { o.collectionTime = 5; }, -1,
         "FATAL: command line has \"-t\", but no \"-f\" specified\n"},
        {"slice without -i", [](RunOptions& o) { o.sliceStop = 3; }, -1,
         "FATAL: command line has \"--result-slice-range\" but no \"-i\" specified\n"},
        {"slice with --get-output-file's path",
         [](RunOptions& o) {
             o.sliceStop = 3;
             o.inputPath = "x";
         },
         0, ""},
        {"a plain run",
         [](RunOptions& o) {
             o.features = {"a"};
             o.collectionTime = 5;
         },
         0, ""},
    };
    for (const CheckCase& c : cases) {
        // Each row gets a fresh environment and fresh options; otherwise the error text of earlier
        // rows would add up and the exact comparison would fail.
        pwr::test::ScopedEnvironment env;
        RunOptions options;
        c.set(options);
        EXPECT_EQ(checkOptions(options), c.result) << c.name;
        EXPECT_EQ(env.errors().text(), c.fatal) << c.name;
    }
}

TEST(RunOptionsTest, TheIntervalIsClippedToTheCollectionTimeIn64Bits) {
    // The level is raised from the default of errors only, so that the warning about clipping
    // reaches the captured text.
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    RunOptions options;
    options.features = {"a"};
    options.collectionTime = 2;
    options.samplingInterval = 5000;
    // Too long an interval is corrected, not refused: 2 s are 2000 ms, less than 5000, so the
    // interval becomes 2000 and the result is still 0.
    EXPECT_EQ(checkOptions(options), 0);
    EXPECT_EQ(options.samplingInterval, 2000);
    EXPECT_EQ(
        env.debug().text(),
        "WARNING: polling interval (5000 msecs) is GREATER than collection time (2 secs); clipping polling "
        "interval to collection time\n");

    // 4294968 s is 4294968000 ms, which 32 bits would wrap to 704 ms and clip to.
    options.collectionTime = 4294968;
    options.samplingInterval = 1000;
    EXPECT_EQ(checkOptions(options), 0);
    EXPECT_EQ(options.samplingInterval, 1000);
}

TEST(RunOptionsTest, AProgramDelayWithoutProgramIsDropped) {
    pwr::test::ScopedEnvironment env;
    RunOptions options;
    options.programDelay = 5;
    // The check changes the options it is given: the delay is reset to 0 and the run goes on with
    // a warning, so callers must read the delay after this call.
    EXPECT_EQ(checkOptions(options), 0);
    EXPECT_EQ(options.programDelay, 0);
    EXPECT_EQ(env.debug().text(),
              "Warning: command line has \"--program-delay\", but no program specified; ignoring delay time "
              "specified\n");
}

}  // namespace
