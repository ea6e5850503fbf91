/*
 * Turns the command line into a RunOptions record and one action code. parseOptions makes two
 * passes: the first reads options up to "-p" and applies at once those that govern logging, the
 * second applies the collected options in order and ends at the first action or failure. Numeric
 * values go through one shared reader, so each is held to the width of its field before it is
 * stored. checkOptions works on the filled record, so it belongs after parseOptions; it refuses
 * clashing options and adjusts two values. g_pluginEnvironment must be set before parsing, because
 * "-d" and "--debug-statements" call into it.
 */
#include "controller/run_options.h"

#include <algorithm>

#include "controller/console_loggers.h"
#include "framework/plugin_environment.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/tokenizer.h"

namespace {

constexpr const char* kRunOptionsTag = "controller";
// Bound for "-d". The first pass casts the number to PWLogLevel, and this limit keeps larger
// numbers out of that cast.
constexpr uint64_t kMaxVerbosity = PW_LOG_LEVEL_INFO;
// Bound for the two delays, which are stored in uint16_t fields: 65535 seconds passes, 65536 is
// refused instead of being cut to 0 by the cast.
constexpr uint64_t kMaxUint16 = 0xFFFF;
constexpr uint64_t kMaxUint64 = ~uint64_t{0};
constexpr uint64_t kMillisecondsPerSecond = 1000;
constexpr std::size_t kRunOptionsErrorTextBytes = 256;

// Shared by the failed parse in readNumericOption and by optionNumberFits, so a sign, a number too
// large for 64 bits and a number past the option's bound all give the same line.
void refuseOptionNumber(const std::string& number, const std::string& option, uint64_t max) {
    PW_ERROR("ERROR: Invalid argument \"%s\" passed to option \"%s\"; argument must be a whole number from 0 "
             "to %llu!\n",
             number.c_str(), option.c_str(), static_cast<unsigned long long>(max));
}

// The value of a numeric option. The text must be a number (else the message of the
// numeric check) and a whole number without sign that fits the option's field (else a
// message that says so); "010" is ten.
bool readNumericOption(const ArgvOption& option, uint64_t max, uint64_t& value) {
    // Tested first so that text which is no number gets its own message, without the range that
    // the other refusals name.
    if (!pwr::isNumber(option.argument)) {
        PW_ERROR("ERROR: Invalid argument \"%s\" passed to option \"%s\"; argument must be a number!\n",
                 option.argument.c_str(), option.toString().c_str());
        return false;
    }
    uint64_t number = 0;
    // Parsed against the full 64-bit range, not against max, so that the bound is judged in one
    // place, optionNumberFits. With "-n 40000" the parse succeeds, then 40000 > 32767 is refused
    // there with "from 0 to 32767".
    if (!parseBoundedNumber(option.argument, UINT64_MAX, number)) {
        refuseOptionNumber(option.argument, option.toString(), max);
        return false;
    }
    if (!optionNumberFits(option.argument, option.toString(), number, max)) {
        return false;
    }
    // Written on success alone; after a refusal the caller's variable keeps its old content.
    value = number;
    return true;
}

}  // namespace

// Outside the unnamed namespace because the header declares it for the embedding library too.
// value is the parsed number that is compared, number is the text as it was given, which goes into
// the message.
bool optionNumberFits(const std::string& number, const std::string& option, uint64_t value, uint64_t max) {
    if (value <= max) {
        return true;
    }
    refuseOptionNumber(number, option, max);
    return false;
}

namespace {

// The sub-options that give a collection interval in milliseconds. A value that is no
// interval is said once, here, and the option is not handed to the plug-ins, which keep their
// default interval; true for every other option.
bool intervalOptionReads(const std::string& option) {
    static const char* const kIntervalOptions[] = {"pch-int", "gbe-int"};
    // The first '=' splits name from value, so a value may itself contain '='. For "pch-int=100"
    // the split is at 7: name "pch-int", value "100".
    const std::size_t equals = option.find('=');
    // Without a value there is nothing to check here: "pch-int" and "pch-int=" both count as
    // readable and are handed on.
    if (equals == std::string::npos || equals + 1 == option.size()) {
        return true;
    }
    const std::string name = option.substr(0, equals);
    const auto known = std::find_if(std::begin(kIntervalOptions), std::end(kIntervalOptions),
                                    [&name](const char* interval) { return name == interval; });
    if (known == std::end(kIntervalOptions)) {
        return true;
    }
    uint16_t interval = 0;
    // The number read is dropped; what counts is whether it could be read. The plug-ins get the
    // option as text through broadcastOptions.
    return pwr::readIntervalOptionMs(name, option.substr(equals + 1), interval);
}

void logStreamError(const char* what, int errnum) {
    // Zeroed, so the line still prints, with an empty text, if pw_strerror writes nothing.
    char text[kRunOptionsErrorTextBytes] = {};
    pwr::pw_strerror(errnum, text, sizeof(text));
    PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << what << ": errnum=" << errnum << ": " << text << std::endl;
}

// "-l": standard output and standard error go into the file from now on.
bool redirectOutput(const std::string& path, FILE*& logStream) {
    if (pwr::mkpath(path) != 0) {
        PW_ERROR("ERROR: Invalid log file path %s\n", path.c_str());
        return false;
    }
    if (pwr::PathOps::getFilenameFromPath(path).empty()) {
        PW_ERROR("ERROR: No log file specified: %s\n", path.c_str());
        return false;
    }
    // A trial open while standard output still works. freopen closes the old stream even when the
    // new file cannot be opened, so a path that cannot be written has to be found out before it is
    // called. Mode "w" already empties an existing file here.
    FILE* probe = nullptr;
    if (!pwr::openFileHandle(&probe, path.c_str(), "w")) {
        writeToConsole("ERROR: Cannot open %s for writing.\n", path.c_str());
        return false;
    }
    std::fclose(probe);
    // Printed while standard output still points to its old place.
    writeToConsole("Screen output redirected to %s\n", pwr::PathOps::normalizePathSeparator(path).c_str());
    FILE* reopened = nullptr;
    const int error = pwr::pw_freopen(&reopened, path.c_str(), "w", stdout);
    if (error != 0) {
        logStreamError("freopen_s error", error);
        return false;
    }
    // Handed out before stderr is moved: if the next step fails, the caller gets false but also
    // the stream that is already open on the file.
    logStream = reopened;
    // stderr is joined to the same open file and not opened a second time by path, so both streams
    // share one file position and do not overwrite each other.
    if (pwr::pw_dup2(reopened, stderr) != 0) {
        logStreamError("dup2 error", errno);
        return false;
    }
    return true;
}

// "--list-plugins": the kinds to list, "ALL" standing for all of them.
bool readPluginKinds(const std::string& argument, std::vector<std::string>& kinds) {
    const std::vector<std::string>& kindNames = getPluginKindNames();
    if (argument.empty()) {
        kinds.push_back("ALL");
    } else {
        // Both ',' and '=' separate kinds: "metric,writer" gives two entries.
        pwr::Tokenizer tokens(argument, ",=");
        kinds.insert(kinds.end(), tokens.get_all_tokens().begin(), tokens.get_all_tokens().end());
        // "ALL" at any position replaces the whole list before the names are checked, so a
        // misspelled kind beside "ALL" is dropped without an error.
        if (std::find(kinds.begin(), kinds.end(), "ALL") != kinds.end()) {
            kinds.assign(1, "ALL");
        }
        for (const std::string& kind : kinds) {
            if (kind != "ALL" && std::find(kindNames.begin(), kindNames.end(), kind) == kindNames.end()) {
                // Formatted lines: a stream line would put its own level before the text's.
                PW_ERROR("ERROR: Invalid argument %s passed to \"--list-plugins\"!\n", kind.c_str());
                if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
                    std::string allowed = "Allowable arguments: ";
                    for (const std::string& name : kindNames) {
                        allowed += name + " ";
                    }
                    PW_ERROR("%sALL\n", allowed.c_str());
                }
                // kinds still holds the refused names at this point; the -1 that applyOption makes
                // of this result tells the caller not to use them.
                return false;
            }
        }
    }
    // After the reduction above "ALL" can stand only by itself, so looking at the first entry is
    // enough. The test for empty guards front() when the argument yielded no tokens.
    if (!kinds.empty() && kinds.front() == "ALL") {
        kinds = kindNames;
    }
    return true;
}

// The options that act during the first pass, wherever they stand before "-p".
bool applyFirstPassOption(const ArgvOption& option, RunOptions& options) {
    // Called for each option as it is read, before any option has its second-pass effect. A bad
    // "-d" therefore fails the whole command line even when it stands behind "-h".
    switch (option.value) {
        case 'd': {
            uint64_t level = 0;
            if (!readNumericOption(option, kMaxVerbosity, level)) {
                return false;
            }
            // Set at once, so that the messages of the second pass already follow the requested
            // level.
            g_pluginEnvironment->setVerbosity(static_cast<PWLogLevel>(level));
            PW_DEBUG(
                "DEBUG: NOTE: up to this point default log level was used, so some messages above it can be "
                "missing! Please set environment variable PW_DO_DEBUG_OUTPUT=Y to get all messages from the "
                "start of pavrit\n");
            return true;
        }
        case OptDebugStatements:
            PW_INFO("INFO: Debug-statements option! %s\n", option.argument.c_str());
            g_pluginEnvironment->addCondLogTagForDebugLogging(option.argument);
            return true;
        case OptContinuousCollection:
            options.continuousCollection = true;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kRunOptionsTag, "INFO: INFO: continuous collection!\n");
            return true;
        case OptShowHiddenOptions:
            options.showHiddenOptions = true;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kRunOptionsTag, "INFO: show-hidden!\n");
            return true;
        // All other options wait for applyOption, which sees the same list again.
        default:
            return true;
    }
}

// The effect of one option in the second pass: an action code, ActionRun to go on, or -1.
int applyOption(const ArgvOption& option, RunOptions& options, FILE*& logStream) {
    const std::string& argument = option.argument;
    // Scratch for the numeric cases. Each of them casts it to its field only after
    // readNumericOption has accepted it, so the casts lose no bits.
    uint64_t number = 0;
    switch (option.value) {
        case 'c':
            PW_INFO("INFO: CONFIG file to parse: %s\n", argument.c_str());
            options.configFiles.push_back(argument);
            return ActionRun;
        case 'f':
            PW_INFO("INFO: METRIC requested: %s\n", argument.c_str());
            // The first "-f" puts "hibernation" in front of the requested feature; later ones are
            // just appended. "-f a -f b" gives hibernation, a, b.
            if (options.features.empty()) {
                options.features.push_back("hibernation");
            }
            options.features.push_back(argument);
            return ActionRun;
        case 'h':
            PW_INFO("INFO: HELP\n");
            return ActionHelp;
        case 'i':
            PW_INFO("INFO: INPUT file to parse: %s\n", argument.c_str());
            // A repeated "-i" replaces the earlier path, while options such as "-c", "-f" and "-r"
            // collect their values.
            options.inputPath = argument;
            options.inputMode = true;
            return ActionRun;
        case 'l':
            PW_INFO("INFO: Redirect stdout and stderr to %s\n", argument.c_str());
            // Takes effect in its turn within the second pass: in "-h -l out.txt" the help action
            // ends the pass first and nothing is redirected.
            return redirectOutput(argument, logStream) ? ActionRun : -1;
        case 'm':
            options.maxDetail = true;
            return ActionRun;
        case 'n':
            PW_INFO("INFO: Sampling interval: %s\n", argument.c_str());
            // The bound 32767 is tighter than the uint16_t field that takes the value, because of
            // the driver limit given at the constant.
            if (!readNumericOption(option, kMaxSamplingIntervalMs, number)) {
                return -1;
            }
            options.samplingInterval = static_cast<uint16_t>(number);
            return ActionRun;
        case 'o':
            PW_INFO("INFO: OUTPUT file prefix: %s\n", argument.c_str());
            options.outputPrefix = argument;
            return ActionRun;
        case 'p':
            PW_INFO("INFO: PROGRAM to run: %s\n", argument.c_str());
            // The first pass stops at "-p", so this is the last option applied. The path goes in
            // here, and parseOptions then appends the program's arguments behind it.
            options.program.push_back(argument);
            return ActionRun;
        case 'r':
            PW_INFO("INFO: OUTPUT requested: %s\n", argument.c_str());
            options.outputFormats.push_back(argument);
            return ActionRun;
        case 's':
            PW_INFO("INFO: START-DELAY to use: %s\n", argument.c_str());
            if (!readNumericOption(option, kMaxUint16, number)) {
                return -1;
            }
            options.startDelay = static_cast<uint16_t>(number);
            return ActionRun;
        case 't':
            PW_INFO("INFO: TIME to run: %s\n", argument.c_str());
            // 0xFFFFFFFF is exactly the range of the uint32_t field.
            if (!readNumericOption(option, kMaxCollectionTimeSeconds, number)) {
                return -1;
            }
            options.collectionTime = static_cast<uint32_t>(number);
            return ActionRun;
        case 'v':
            PW_INFO("INFO: VERSION\n");
            return ActionVersion;
        case 'z':
            options.autoConnectedStandby = true;
            return ActionRun;
        case OptNoPostProcessing:
            PW_INFO("INFO: No post process option selected!\n");
            options.noPostProcessing = true;
            return ActionRun;
        case OptDryRun:
            PW_INFO("INFO: Dry run requested!\n");
            // checkOptions asks only whether this list is empty; the entry "ALL" marks the option
            // as given.
            options.dryRun.push_back("ALL");
            return ActionRun;
        case OptDumpOrigTimeline:
            options.dumpOrigTimeline = true;
            // Dumping the timeline also requests the samples. As a result checkOptions refuses it
            // together with "--dry-run", and the message then names "--dump-orig-samples".
            options.dumpOrigSamples.push_back("ALL");
            return ActionRun;
        case OptDumpOrigSamples:
            options.dumpOrigSamples.push_back("ALL");
            return ActionRun;
        case OptListPlugins:
            return readPluginKinds(argument, options.listPluginKinds) ? ActionListPlugins : -1;
        case OptPolling:
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "polling option selected!" << std::endl;
            options.lowOverhead = false;
            return ActionRun;
        case OptForceFms:
            PW_DEBUG("DEBUG: FMS emulation! FMS = %s\n", argument.c_str());
            options.emulatedIds.fms = argument;
            return ActionRun;
        case OptForcePmt:
            PW_DEBUG("DEBUG: PMT emulation! PMT = %s\n", argument.c_str());
            options.emulatedIds.pmt = argument;
            return ActionRun;
        case OptForcePch:
            PW_DEBUG("DEBUG: PCH emulation! PCH = %s\n", argument.c_str());
            options.emulatedIds.pch = argument;
            return ActionRun;
        case OptForceIoe:
            PW_DEBUG("DEBUG: IOE emulation! IOE = %s\n", argument.c_str());
            options.emulatedIds.ioe = argument;
            return ActionRun;
        case OptPrintFms:
            return ActionPrintFms;
        case OptEnablePvtrace:
            PW_INFO("INFO: Enable PV Trace\n");
            // The feature is added without "hibernation" in front unless an "-f" came earlier.
            // Since an action is returned here, an "-f" behind this option is not applied.
            options.features.push_back("enable-pvtrace");
            return ActionEnableTrace;
        case OptDisablePvtrace:
            PW_INFO("INFO: Disable PV Trace\n");
            return ActionDisableTrace;
        case OptInfo:
            PW_INFO("INFO: Additional Info\n");
            return ActionInfo;
        case OptEnableAltS:
            options.enableAltS = true;
            return ActionRun;
        case OptConvertToPv2:
            options.convertToPv2 = true;
            return ActionRun;
        case OptOption:
            PW_INFO("INFO: Broadcast option! %s\n", argument.c_str());
            // An unreadable interval is left out of the broadcast list but does not fail the
            // command line; the run goes on.
            if (intervalOptionReads(argument)) {
                options.broadcastOptions.push_back(argument);
            }
            return ActionRun;
        case OptProgramDelay:
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kRunOptionsTag, "INFO: Program delay of %s seconds\n", argument.c_str());
            if (!readNumericOption(option, kMaxUint16, number)) {
                return -1;
            }
            options.programDelay = static_cast<uint16_t>(number);
            PW_INFO("INFO: PROGRAM-DELAY to use: %s\n", argument.c_str());
            return ActionRun;
        case OptRead:
            PW_INFO("INFO: Immediate IO request! %s\n", argument.c_str());
            options.immediateReads.push_back(argument);
            // Returning the action ends the second pass, so a second "--read" or a "--write"
            // behind this one is not applied.
            return ActionImmediateRead;
        case OptWrite:
            PW_INFO("INFO: Immediate IO request! %s\n", argument.c_str());
            options.immediateWrites.push_back(argument);
            return ActionImmediateWrite;
        case OptExportHelp:
            PW_INFO("INFO: Dump json formated help to a file\n");
            return ActionExportHelp;
        case OptGetOutputFile:
            PW_INFO("INFO: Get output file from current file %s\n", argument.c_str());
            // Shares inputPath with "-i" but leaves inputMode alone. checkOptions goes by
            // inputPath, so its rules for "-i" hold for this option as well.
            options.inputPath = argument;
            return ActionGetOutputFile;
        case OptSystemInfo:
            PW_INFO("INFO: Print system info\n");
            return ActionSystemInfo;
        case OptResultSliceRange:
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kRunOptionsTag, "INFO: result-slice-arg is %s\n", argument.c_str());
            if (!parseResultSliceRange(argument.c_str(), options.sliceStart, options.sliceStop)) {
                PW_ERROR(
                    "ERROR: Invalid argument \"%s\" passed to option \"%s\"; argument MUST be in format: "
                    "<timestamp>,<timestamp>\n",
                    argument.c_str(), option.toString().c_str());
                return -1;
            }
            // "100,200" passes, "100,100" and "200,100" do not. An accepted stop is therefore at
            // least 1, which lets checkOptions take 0 and 0 as no slice given.
            if (options.sliceStop <= options.sliceStart) {
                // An empty or reversed slice holds no time: refused before anything is read.
                PW_ERROR(
                    "ERROR: Invalid argument \"%s\" passed to option \"%s\"; the slice's stop (%llu) MUST be after "
                    "its start (%llu)\n",
                    argument.c_str(), option.toString().c_str(), static_cast<unsigned long long>(options.sliceStop),
                    static_cast<unsigned long long>(options.sliceStart));
                return -1;
            }
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kRunOptionsTag, "INFO: result slice start = %llu, stop = %llu\n",
                       static_cast<unsigned long long>(options.sliceStart),
                       static_cast<unsigned long long>(options.sliceStop));
            return ActionRun;
        // An option id without a case of its own also lands here and is accepted without any
        // effect, so a new row in the table needs a case here or in the first pass.
        default:
            // "-d", "--debug-statements", "--continuous-collection" and "--show-hidden-options"
            // took effect in the first pass.
            return ActionRun;
    }
}

}  // namespace

// In each row the short name comes first, 0 for none, and the id last. The id is what both passes
// switch on: the letter itself where there is a short name, otherwise a LongOptionId, whose values
// start at 1000 and so cannot meet a letter.
const std::vector<ArgvOption>& getOptionTable() {
    static const std::vector<ArgvOption> table = {
        {'h', "help", NoArgument, 'h'},
        {'v', "version", NoArgument, 'v'},
        {'f', "feature", RequiredArgument, 'f'},
        {'r', "result", RequiredArgument, 'r'},
        {'i', "input", RequiredArgument, 'i'},
        {'o', "output", RequiredArgument, 'o'},
        {'c', "config", RequiredArgument, 'c'},
        {'t', "time", RequiredArgument, 't'},
        {'n', "interval", RequiredArgument, 'n'},
        {'d', "debug-level", RequiredArgument, 'd'},
        {'s', "startdelay", RequiredArgument, 's'},
        {'p', "program", RequiredArgument, 'p'},
        {'m', "max-detail", NoArgument, 'm'},
        {'l', "log", RequiredArgument, 'l'},
        {'z', "auto-connected-standby", NoArgument, 'z'},
        {0, "no-post-processing", NoArgument, OptNoPostProcessing},
        {0, "dry-run", NoArgument, OptDryRun},
        {0, "dump-orig-timeline", NoArgument, OptDumpOrigTimeline},
        {0, "dump-orig-samples", NoArgument, OptDumpOrigSamples},
        {0, "list-plugins", OptionalArgument, OptListPlugins},
        {0, "polling", NoArgument, OptPolling},
        {0, "force-fms", RequiredArgument, OptForceFms},
        {0, "force-pmt", RequiredArgument, OptForcePmt},
        {0, "force-pch", RequiredArgument, OptForcePch},
        {0, "force-ioe", RequiredArgument, OptForceIoe},
        {0, "print-fms", NoArgument, OptPrintFms},
        {0, "enable-pvtrace", NoArgument, OptEnablePvtrace},
        {0, "disable-pvtrace", NoArgument, OptDisablePvtrace},
        {0, "info", NoArgument, OptInfo},
        {0, "enable-alts", NoArgument, OptEnableAltS},
        {0, "convert-to-pv2", NoArgument, OptConvertToPv2},
        {0, "option", RequiredArgument, OptOption},
        {0, "debug-statements", RequiredArgument, OptDebugStatements},
        {0, "program-delay", RequiredArgument, OptProgramDelay},
        {0, "continuous-collection", NoArgument, OptContinuousCollection},
        {0, "read", RequiredArgument, OptRead},
        {0, "write", RequiredArgument, OptWrite},
        {0, "export-help", NoArgument, OptExportHelp},
        {0, "get-output-file", RequiredArgument, OptGetOutputFile},
        {0, "system-info", NoArgument, OptSystemInfo},
        {0, "result-slice-range", RequiredArgument, OptResultSliceRange},
        {0, "show-hidden-options", NoArgument, OptShowHiddenOptions},
    };
    return table;
}

// "ALL" is replaced by this list and the error message prints it, so its order is the order seen
// in both places.
const std::vector<std::string>& getPluginKindNames() {
    static const std::vector<std::string> kinds = {"collector", "metric", "resultfile", "writer", "topology"};
    return kinds;
}

bool parseBoundedNumber(const std::string& text, uint64_t max, uint64_t& value) {
    // The sign is looked for behind leading blanks and before the parse, so " -1" is refused here
    // whatever parseNumber would make of a sign. Text that is empty or all blanks is refused too.
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '-' || text[first] == '+') {
        return false;
    }
    uint64_t read = 0;
    if (!pwr::parseNumber(text, read) || read > max) {
        return false;
    }
    // Assigned after all checks, so a failed call leaves the caller's value as it was.
    value = read;
    return true;
}

bool parseResultSliceRange(const char* text, uint64_t& start, uint64_t& stop) {
    if (text == nullptr) {
        return false;
    }
    pwr::Tokenizer tokens(text, ",");
    const std::vector<std::string>& parts = tokens.get_all_tokens();
    // Exactly two numbers are needed: "5" and "1,2,3" are both refused.
    if (parts.size() != 2 || !pwr::isNumber(parts[0]) || !pwr::isNumber(parts[1])) {
        return false;
    }
    // Read into locals first, so that a good first number followed by a bad second one does not
    // leave start changed. Which of the two is larger is not judged here; applyOption does that.
    uint64_t first = 0;
    uint64_t second = 0;
    if (!parseBoundedNumber(parts[0], kMaxUint64, first) ||
        !parseBoundedNumber(parts[1], kMaxUint64, second)) {
        return false;
    }
    start = first;
    stop = second;
    return true;
}

int parseOptions(int argc, char** argv, RunOptions& options, FILE*& logStream) {
    const std::vector<ArgvOption>& table = getOptionTable();
    // The program name alone, without arguments, asks for the help.
    if (argc <= 1) {
        return ActionHelp;
    }
    ArgvParser parser(argc, argv, table);
    std::vector<ArgvOption> parsed;
    ArgvOption option;
    int status = 0;
    bool programFound = false;
    // 1 means an option was read and -1 a failure; any other status ends the loop as the regular
    // end of the options.
    while ((status = parser.getNextOption(option)) == 1) {
        parsed.push_back(option);
        if (!applyFirstPassOption(option, options)) {
            return -1;
        }
        if (option.value == 'p') {
            programFound = true;
            // What follows the program path belongs to that program. In "-t 5 -p app -n 1" the "-n
            // 1" is passed to app and sets no sampling interval. status is still 1 after this
            // break, so the failure test below does not fire.
            break;
        }
    }
    if (status == -1) {
        return -1;
    }
    // The second pass starts only when every option up to "-p" could be read, so a faulty option
    // late in the line keeps earlier ones such as "-l" from acting.
    for (const ArgvOption& entry : parsed) {
        const int action = applyOption(entry, options, logStream);
        if (action != ActionRun) {
            return action;
        }
    }
    // Reached when no option selected another action; otherwise the program's arguments are not
    // collected.
    if (programFound) {
        parser.getRemainingArguments(options.program);
        for (const std::string& argument : options.program) {
            PW_INFO("INFO: Arg is %s\n", argument.c_str());
        }
    }
    return ActionRun;
}

int checkOptions(RunOptions& options) {
    const bool inputGiven = !options.inputPath.empty();
    // Reading an existing input and collecting features exclude each other. Past this test a given
    // input implies that features is empty.
    if (!options.features.empty() && inputGiven) {
        PW_FATAL("FATAL: command line args has \"-i\" AND one (or more) of \"-f\" specified\n");
        return -1;
    }
    if (options.features.empty() && inputGiven) {
        if (options.noPostProcessing) {
            PW_FATAL("FATAL: command line args has \"-i\" AND \"--no-post-processing\" specified\n");
            return -1;
        }
        if (!options.dryRun.empty()) {
            PW_FATAL("FATAL: command line args has \"-i\" AND \"--dry-run\" specified\n");
            return -1;
        }
    }
    // A dry run needs features, and with an input it has already been refused above.
    if (!options.dryRun.empty()) {
        if (options.features.empty()) {
            PW_FATAL("FATAL: command line has \"--dry-run\", but no \"-f\" specified\n");
            return -1;
        }
        if (!options.dumpOrigSamples.empty()) {
            PW_FATAL("FATAL: command line has \"--dry-run\" AND \"--dump-orig-samples\" specified\n");
            return -1;
        }
    }
    // 64-bit: a collection time of more than 49 days in milliseconds does not fit 32 bits.
    const uint64_t collectionMs = uint64_t{options.collectionTime} * kMillisecondsPerSecond;
    // Collection time 0 means no limit and must be skipped, or each interval would be clipped to
    // 0. With "-n 5000 -t 2" collectionMs is 2000, so the interval becomes 2000.
    if (options.collectionTime != 0 && options.samplingInterval > collectionMs) {
        PW_WARNING(
            "WARNING: polling interval (%u msecs) is GREATER than collection time (%u secs); clipping "
            "polling "
            "interval to collection time\n",
            static_cast<unsigned>(options.samplingInterval), options.collectionTime);
        // The cast cannot cut the value: collectionMs is smaller here than an interval that itself
        // fits 16 bits.
        options.samplingInterval = static_cast<uint16_t>(collectionMs);
    }
    // Also refuses "-t" together with "-i", since an input leaves features empty.
    if (options.collectionTime != 0 && options.features.empty()) {
        PW_FATAL("FATAL: command line has \"-t\", but no \"-f\" specified\n");
        return -1;
    }
    if (options.programDelay != 0 && options.program.empty()) {
        writeToConsole(
            "Warning: command line has \"--program-delay\", but no program specified; ignoring delay time "
            "specified\n");
        // Not an error: the delay is cleared so that later readers of the record see none.
        options.programDelay = 0;
    }
    if ((options.sliceStart != 0 || options.sliceStop != 0) && !inputGiven) {
        PW_FATAL("FATAL: command line has \"--result-slice-range\" but no \"-i\" specified\n");
        return -1;
    }
    return 0;
}
