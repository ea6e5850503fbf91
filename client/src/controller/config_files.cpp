/*
 * Turns requested paths into lists of configuration files, tests that the collection files open,
 * then parses them and identifies the platform. getConfigFileLists fills the list that
 * checkConfigFiles and parseConfiguration take, so it has to run before them. Parsing goes through
 * the parser's shared instance, against which the platform specifiers are then resolved; the
 * outcome gathers in the metadata and in the context's flags. Failures come back as -1, and output
 * arguments may by then be partly filled.
 */
#include "controller/config_files.h"

#include <cerrno>
#include <fstream>
#include <list>
#include <sstream>

#include <unistd.h>

#include "config/pv_config_file_parser.h"
#include "controller/console_loggers.h"
#include "controller/controller.h"
#include "framework/plugin_environment.h"
#include "os/env.h"
#include "os/files.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kConfigDirectory = "configs";
constexpr const char* kOutputConfigDirectory = "output_configs";
constexpr const char* kRequiredConfigFile = "PavritConfig.txt";
constexpr const char* kConfigSuffix = ".txt";

// No separator is put between the two parts, so baseDirectory must already end in one: "/opt/x/"
// and "configs" give "/opt/x/configs/". The separator at the end makes addConfigPath treat the
// result as a directory even when none exists there.
std::string directoryUnder(const std::string& baseDirectory, const char* name) {
    return baseDirectory + name + pwr::os::kPathSeparator;
}

// Adds the path to the list; false after the FATAL line.
bool expandPath(std::vector<std::string>& files, const std::string& path) {
    if (addConfigPath(files, path) != 0) {
        PW_FATAL("FATAL: couldn't expand path %s\n", path.c_str());
        return false;
    }
    return true;
}

// One stream line: the head, then each file followed by the separator.
void logFiles(PWLogLevel level, const char* head, const std::vector<std::string>& files,
              const char* separator) {
    if (!pwr::isLogEnabled(level)) {
        return;
    }
    pwr::LogStream line(level);
    line << head;
    for (const std::string& file : files) {
        line << file << separator;
    }
    line << std::endl;
}

// Written to standard output and queued for the reports.
void note(const std::string& text) {
    writeTextToConsole(text + "\n");
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->queueMessage(text.c_str());
    }
}

// The Virtual Secure Mode and VTIO notes depend on the Hyper-V flag: metadata with vsmEnabled set
// and hyperVEnabled 0 yields neither. The code integrity note stands on its own.
void writeVirtualizationNotes(const pwr::SystemMetadata& metadata) {
    if (metadata.hyperVEnabled != 0) {
        note("NOTE: Hyper-V is enabled on this system.");
        if (metadata.vsmEnabled != 0) {
            note("NOTE: Virtual Secure Mode is enabled on this system.");
        }
        if (metadata.vtioEnabled != 0) {
            note("NOTE: Enhanced Sign-In Security (based on VTIO) is enabled on this system.");
        }
    }
    if (metadata.hvciEnabled != 0) {
        note("NOTE: Hypervisor Enforced Code Integrity is enabled on this system.");
    }
}

void writeEmulationNotes(const EmulatedPlatformIds& emulated) {
    const std::pair<const char*, const std::string*> notes[] = {
        {"NOTE: Emulating FMS with value ", &emulated.fms},
        {"NOTE: Emulating PCH with value ", &emulated.pch},
        {"NOTE: Emulating PMT with value ", &emulated.pmt},
        {"NOTE: Emulating IOE with value ", &emulated.ioe},
    };
    for (const auto& [head, value] : notes) {
        if (!value->empty()) {
            note(head + *value);
        }
    }
}

}  // namespace

int addConfigPath(std::vector<std::string>& files, const std::string& path) {
    // A path that ends in a separator names a directory: one that does not exist contributes
    // no file, as the default "configs" directory of an installation without one.
    const bool namesDirectory = !path.empty() && path.back() == pwr::os::kPathSeparator;
    // A path taken as a file is added unchecked, whatever its suffix and even if nothing is there;
    // checkConfigFiles is where a missing one shows up. The suffix filter applies just to what a
    // directory search finds.
    if (!namesDirectory && !pwr::isDir(path)) {
        files.push_back(path);
        return 0;
    }
    if (findFiles(files, path, true, kConfigSuffix) != 0) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "couldn't extract files from dir " << path << std::endl;
        return -1;
    }
    return 0;
}

// Both lists are appended to, not cleared, so entries the caller left in them stay in front. An
// empty requestedPaths is changed as well: the default directory remains in it after the call.
int getConfigFileLists(std::vector<std::string>& outputConfigFiles, std::vector<std::string>& configFiles,
                       std::vector<std::string>& requestedPaths, const std::string& baseDirectory,
                       const std::vector<std::string>& metricConfigFileNames) {
    if (requestedPaths.empty()) {
        requestedPaths.push_back(directoryUnder(baseDirectory, kConfigDirectory));
    }
    for (const std::string& path : requestedPaths) {
        if (!expandPath(configFiles, path)) {
            return -1;
        }
    }
    logFiles(PW_LOG_LEVEL_DEBUG, "expanded config files: ", configFiles, " ");
    // Plug-in files are added as they are: they bypass addConfigPath, so a directory named here
    // would not be expanded. Empty names are dropped.
    for (const std::string& name : metricConfigFileNames) {
        if (!name.empty()) {
            configFiles.push_back(name);
        }
    }
    logFiles(PW_LOG_LEVEL_INFO, "List of config files is: ", configFiles, ", ");
    const std::string outputDirectory = directoryUnder(baseDirectory, kOutputConfigDirectory);
    if (!expandPath(outputConfigFiles, outputDirectory)) {
        return -1;
    }
    logFiles(PW_LOG_LEVEL_INFO, "List of output config files is: ", outputConfigFiles, ", ");
    return 0;
}

int checkConfigFiles(const std::vector<std::string>& configFiles, const std::string& baseDirectory) {
    std::string missing;
    // PavritConfig.txt is named only here, to give an empty list something to report. A list of
    // other files passes without it as long as they open.
    if (configFiles.empty()) {
        missing = directoryUnder(baseDirectory, kConfigDirectory) + kRequiredConfigFile;
    }
    for (const std::string& file : configFiles) {
        PW_INFO("INFO: Checking config file %s\n", file.c_str());
        // A named pipe or a device is refused without waiting on it.
        std::string reason;
        const int descriptor = pwr::os::openRegularFile(file, reason);
        if (descriptor >= 0) {
            ::close(descriptor);
            continue;
        }
        // EINVAL is the one failure reported with the reason openRegularFile gave; other errors
        // are treated as a missing file. errno has to be read before a logging call can change it.
        if (errno == EINVAL) {
            PW_ERROR("ERROR: cannot read the config file %s: %s\n", file.c_str(), reason.c_str());
            return -1;
        }
        missing = file;
        break;
    }
    if (missing.empty()) {
        return 0;
    }
    PW_ERROR(
        "ERROR: Cannot find/open file %s. This is required for collections. Please check your install.\n",
        missing.c_str());
    PW_ERROR(
        "This file may not have been copied because it contains the words Vexel Top Secret. There are some "
        "registers included in this package requiring that classification. You may need to confirm need for "
        "it "
        "for the copy or unzip to put the file on the target system.\n");
    return -1;
}

// The order of steps matters: the parser must have read the files before specifiers can be
// resolved to platform names, and the names must be in the metadata before its text form is taken.
// A null emulated stands for default-constructed ids.
int parseConfiguration(ConfigurationContext& context, std::string& systemDescription,
                       pwr::SystemMetadata& metadata, const std::vector<std::string>& configFiles,
                       bool collecting, const EmulatedPlatformIds* emulated) {
    pwr::PVConfigFileParser& parser = *pwr::PVConfigFileParser::instance();
    const EmulatedPlatformIds emulatedIds = emulated != nullptr ? *emulated : EmulatedPlatformIds();
    if (parser.parse(configFiles, context.collectors, metadata) != 0) {
        PW_FATAL("FATAL: ERROR parsing config files\n");
        return -1;
    }
    std::list<Specifier*> specifiers;
    if (identifyPlatform(context.identification, metadata, specifiers, emulatedIds) != 0) {
        PW_WARNING("WARNING: ERROR retrieving arch details!\n");
        return -1;
    }

    int flags = 0;
    std::list<Specifier*> supported;
    std::list<Specifier*> unsupported;
    for (Specifier* specifier : specifiers) {
        std::list<std::string> names;
        // A failed lookup does not end the loop, so the remaining specifiers are still tried and
        // each failure gets its own warning; the flag makes the function fail afterwards.
        if (!specifier->resolvePlatformName(parser, names, metadata)) {
            PW_WARNING("WARNING: ERROR retrieving platform name\n");
            flags |= Controller::kSpecifierLookupFailed;
            continue;
        }
        // A lookup that works but finds no name means unsupported, which is kept apart from a
        // failed one. An unsupported FMS specifier sets a further flag, as it alone can stop a
        // collection.
        if (names.empty()) {
            flags |= Controller::kSpecifierUnsupported;
            unsupported.push_back(specifier);
            if (dynamic_cast<FMSSpecifier*>(specifier) != nullptr) {
                PW_INFO("INFO: FMS specifier %s not supported\n", specifier->getValue().c_str());
                flags |= Controller::kSpecifierFmsUnsupported;
            }
            continue;
        }
        supported.push_back(specifier);
        for (const std::string& name : names) {
            // One specifier may bring several names, each with its type in front: type PMT with
            // names A and B adds "PMT=A,PMT=B". Text already in platformName stays, followed by a
            // comma.
            if (!metadata.platformName.empty()) {
                metadata.platformName += ",";
            }
            metadata.platformName += specifier->getType() + "=" + name;
        }
    }
    // Stored before the returns below, so the caller can read from the flags why the platform was
    // refused.
    context.specifierFlags = flags;
    if ((flags & Controller::kSpecifierLookupFailed) != 0) {
        PW_FATAL("FATAL: Error retrieving platform specifiers\n");
        return -1;
    }
    if ((flags & Controller::kSpecifierUnsupported) != 0) {
        for (const Specifier* specifier : unsupported) {
            if (specifier->isPresent()) {
                writeTextToConsole("WARNING: unsupported " + specifier->getName() +
                                   " detected: " + formatAsHex(specifier->getValue()) + "\n");
            }
        }
        printPlatformSpecification(supported);
        if ((flags & Controller::kSpecifierFmsUnsupported) != 0 && collecting) {
            PW_FATAL("FATAL: Collections are not possible because the target CPU is not supported.\n");
            return -1;
        }
    }
    const int details = getArchDetails(parser, metadata, context.archDetails);
    // Results other than 0 and -3 let the run go on, just without the frequency line.
    if (details == 0) {
        PW_INFO("INFO: CPU base operating freq = %.2f MHz\n", static_cast<double>(metadata.baseFreqMHz));
    } else if (details == -3) {
        return -1;  // a value of the details refused, said naming its key
    }
    writeVirtualizationNotes(metadata);
    writeEmulationNotes(emulatedIds);
    std::ostringstream description;
    description << metadata;
    systemDescription = description.str();
    return 0;
}
