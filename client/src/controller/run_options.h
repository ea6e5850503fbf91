// The options of one invocation: the option table of pavrit, the record the command line
// fills (RunOptions), the action it selects, and the checks of values and combinations.
// The embedding library fills the same record through its own interface.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "controller/argv_parser.h"

// Identity values given on the command line in place of the machine's own; empty: not given.
struct EmulatedPlatformIds {
    std::string fms;
    std::string pmt;
    std::string pch;
    std::string ioe;
};

// The one action of an invocation; -1 stands for a failure to parse.
enum CommandLineAction : int {
    ActionRun = 0,
    ActionHelp = 1,
    ActionVersion = 2,
    ActionListPlugins = 3,
    ActionPrintFms = 4,
    ActionEnableTrace = 6,
    ActionDisableTrace = 7,
    ActionInfo = 8,
    ActionExportHelp = 9,
    ActionGetOutputFile = 10,
    ActionSystemInfo = 11,
    ActionImmediateRead = 12,
    ActionImmediateWrite = 13,
};

struct RunOptions {
    uint32_t collectionTime = 0;    // seconds; 0: until stopped
    uint16_t samplingInterval = 0;  // milliseconds; 0: the default
    uint32_t callbackInterval = 0;  // milliseconds; set by the embedding library only
    uint16_t startDelay = 0;        // seconds
    uint16_t programDelay = 0;      // seconds
    uint64_t sliceStart = 0;        // 0 and 0: no slice
    uint64_t sliceStop = 0;
    bool noPostProcessing = false;
    bool dumpOrigTimeline = false;
    bool lowOverhead = true;
    bool autoConnectedStandby = false;
    bool enableAltS = false;
    bool convertToPv2 = false;
    bool continuousCollection = false;
    bool showHiddenOptions = false;
    bool inputMode = false;
    bool maxDetail = false;
    std::string inputPath;
    std::string outputPrefix;
    EmulatedPlatformIds emulatedIds;
    std::vector<std::string> configFiles;
    std::vector<std::string> features;
    std::vector<std::string> outputFormats;
    std::vector<std::string> program;  // the program path, then its arguments
    std::vector<std::string> dryRun;
    std::vector<std::string> dumpOrigSamples;
    std::vector<std::string> listPluginKinds;
    std::vector<std::string> broadcastOptions;
    std::vector<std::string> immediateReads;
    std::vector<std::string> immediateWrites;
};

// Option ids of the options without a short name.
enum LongOptionId : int {
    OptNoPostProcessing = 1000,
    OptDryRun = 1001,
    OptDumpOrigTimeline = 1002,
    OptDumpOrigSamples = 1003,
    OptListPlugins = 1004,
    OptPolling = 1005,
    OptForceFms = 1006,
    OptForcePmt = 1007,
    OptForcePch = 1008,
    OptForceIoe = 1009,
    OptPrintFms = 1010,
    OptOption = 1015,
    OptRead = 1016,
    OptWrite = 1017,
    OptEnablePvtrace = 1020,
    OptDisablePvtrace = 1021,
    OptInfo = 1022,
    OptEnableAltS = 1023,
    OptConvertToPv2 = 1024,
    OptDebugStatements = 1025,
    OptExportHelp = 1026,
    OptProgramDelay = 1027,
    OptGetOutputFile = 1028,
    OptSystemInfo = 1029,
    OptContinuousCollection = 1030,
    OptResultSliceRange = 1031,
    OptShowHiddenOptions = 1032,
};

// The 42 options, from "help" to "show-hidden-options"; built once per process.
const std::vector<ArgvOption>& getOptionTable();

// The plug-in kinds that "--list-plugins" accepts, in order: "collector", "metric",
// "resultfile", "writer", "topology".
const std::vector<std::string>& getPluginKindNames();

// Parses the command line into options: a CommandLineAction, or -1 after the reason has
// been logged. The first action option wins; options after it are not applied. "-l"
// reopens the standard output on its file; logStream then holds that stream.
int parseOptions(int argc, char** argv, RunOptions& options, FILE*& logStream);

// Checks the combination of options: 0, or -1 after a FATAL message. May clip the
// sampling interval to the collection time and drop a program delay without a program.
int checkOptions(RunOptions& options);

// The most a sampling interval may be, in milliseconds: the collection driver holds 90 % of it in
// the 15 bits of its interval word ("-n", and the embedding library's setSamplingInterval).
inline constexpr uint64_t kMaxSamplingIntervalMs = 0x7FFF;
// The most a collection time may be, in seconds ("-t", and setCollectionTime).
inline constexpr uint64_t kMaxCollectionTimeSeconds = 0xFFFFFFFF;

// Whether the number given to the option (the option's text: "-n", or the library's call) is at
// most max; otherwise false after the ERROR line that the command line gives a number past its
// option's field: "ERROR: Invalid argument "<number>" passed to option "<option>"; argument must be
// a whole number from 0 to <max>!".
bool optionNumberFits(const std::string& number, const std::string& option, uint64_t value, uint64_t max);

// "<timestamp>,<timestamp>": true with both numbers set.
bool parseResultSliceRange(const char* text, uint64_t& start, uint64_t& stop);

// A whole number without sign, decimal or hexadecimal after "0x"/"0X", blanks around it
// allowed, of at most max: true with value set.
bool parseBoundedNumber(const std::string& text, uint64_t max, uint64_t& value);
