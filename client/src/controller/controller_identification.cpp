// Platform identification and the configuration files of a run.
//
// The collection configuration parser is not part of this build yet. Until it is, the
// platform is reported as unknown: the processor's family, model and stepping are read so
// that the help and the informational actions work, no configuration file is parsed, and
// no collection option is offered.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "controller/build_info.h"
#include "controller/console_loggers.h"
#include "controller/controller.h"
#include "os/cpuid.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr uint32_t kFamilyExtended = 0xF;

// Family, model and stepping as CPUID leaf 1 gives them.
pwr::FMS readProcessorFMS() {
    const uint32_t eax = pwr::os::cpuid(1, 0).eax;
    const uint32_t baseFamily = (eax >> 8) & 0xF;
    const uint32_t baseModel = (eax >> 4) & 0xF;
    pwr::FMS fms;
    fms.stepping = static_cast<uint8_t>(eax & 0xF);
    fms.family =
        static_cast<uint8_t>(baseFamily == kFamilyExtended ? baseFamily + ((eax >> 20) & 0xFF) : baseFamily);
    fms.model = static_cast<uint8_t>(baseFamily == 6 || baseFamily == kFamilyExtended
                                         ? baseModel | (((eax >> 16) & 0xF) << 4)
                                         : baseModel);
    return fms;
}

}  // namespace

std::string formatAsHex(const std::string& text) {
    if (!pwr::isNumber(text) || (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))) {
        return text;
    }
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    char hex[24];
    std::snprintf(hex, sizeof(hex), "0x%lx", value > 0xFFFFFFFFul ? 0xFFFFFFFFul : value);
    return hex;
}

int addConfigPath(std::vector<std::string>& files, const std::string& path) {
    if (!pwr::isDir(path)) {
        files.push_back(path);
        return 0;
    }
    if (findFiles(files, path, true, ".txt") != 0) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "couldn't extract files from dir " << path << std::endl;
        return -1;
    }
    return 0;
}

int Controller::identifyPlatform(pwr::SystemMetadata& metadata, std::list<Specifier*>&,
                                 const EmulatedPlatformIds&) {
    metadata.fms = readProcessorFMS();
    metadata.platformName.clear();
    buildinfo::recordBuildInfo(metadata);
    return 0;
}

int Controller::getArchDetails(const pwr::PVConfigFileParser&, pwr::SystemMetadata&) {
    return -1;
}

int Controller::getConfigFileLists(std::vector<std::string>&, std::vector<std::string>&,
                                   std::vector<std::string>&) {
    return 0;
}

int Controller::checkConfigFiles(const std::vector<std::string>&) {
    return 0;
}

int Controller::parseConfiguration(std::string& systemDescription, pwr::SystemMetadata& metadata,
                                   const std::vector<std::string>&, bool,
                                   const EmulatedPlatformIds* emulatedIds) {
    std::list<Specifier*> specifiers;
    if (identifyPlatform(metadata, specifiers,
                         emulatedIds != nullptr ? *emulatedIds : EmulatedPlatformIds()) != 0) {
        return -1;
    }
    writeToConsole(
        "NOTE: platform identification is not available yet in this build: the platform is unknown, and "
        "collection options are not offered.\n");
    std::ostringstream description;
    description << metadata;
    systemDescription = description.str();
    return 0;
}
