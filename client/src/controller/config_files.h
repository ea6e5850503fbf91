// The configuration files of a run: which collection and output configuration files are
// read, the check that the collection files can be opened, and the parsing of the
// collection configuration followed by platform identification, which leaves the platform
// name ("FMS=DEMO,PMT=DEMO-TELEMETRY") in the system metadata.
#pragma once
#include <string>
#include <vector>

#include "controller/arch_details.h"
#include "controller/platform_identification.h"
#include "framework/system_metadata.h"

class CollectorPlugin;

// Appends the path, or, for a directory, every file ending in ".txt" in it and below it, in
// name order; a path ending in a separator that names no directory adds nothing. 0, or -1
// after an ERROR line when the directory cannot be listed.
int addConfigPath(std::vector<std::string>& files, const std::string& path);

// The collection configuration files (the requested paths, by default baseDirectory +
// "configs", then the metric plug-ins' own files) and the output configuration files
// (baseDirectory + "output_configs"). 0, or -1 after a FATAL line.
int getConfigFileLists(std::vector<std::string>& outputConfigFiles, std::vector<std::string>& configFiles,
                       std::vector<std::string>& requestedPaths, const std::string& baseDirectory,
                       const std::vector<std::string>& metricConfigFileNames);

// 0 when every collection file opens; -1 after the two ERROR lines naming the first that
// does not (for an empty list, "PavritConfig.txt" under baseDirectory + "configs").
int checkConfigFiles(const std::vector<std::string>& configFiles, const std::string& baseDirectory);

// What parsing works with besides its arguments.
struct ConfigurationContext {
    const std::vector<CollectorPlugin*>& collectors;
    IdentificationContext& identification;
    ArchDetailsContext& archDetails;
    int& specifierFlags;  // Controller::kSpecifier... bits
};

// Parses the collection configuration, identifies the platform and its architecture
// details, writes the virtualisation and emulation notes, and leaves the text form of the
// metadata in systemDescription. 0, or -1 after the reason was logged. An unsupported CPU
// fails only when collecting.
int parseConfiguration(ConfigurationContext& context, std::string& systemDescription,
                       pwr::SystemMetadata& metadata, const std::vector<std::string>& configFiles,
                       bool collecting, const EmulatedPlatformIds* emulated);
