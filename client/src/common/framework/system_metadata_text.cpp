// Report texts made from the system metadata: the version banner, the collection and
// hardware headers, device and CPU names, and the text dump of the record.
#include "framework/system_metadata_text.h"

#include <array>
#include <cstdlib>
#include <sstream>

#include "framework/device.h"
#include "framework/system_metadata.h"
#include "pavrit_build_info.h"
#include "runtime/tokenizer.h"

namespace pwr {

namespace {

// The running program, shown on the post-processed lines; fixed when it is built.
#ifndef PAVRIT_VERSION_TEXT
#define PAVRIT_VERSION_TEXT "0.0.0"
#endif
// The banner prints this next to the stored appVersion: the record names the program that
// collected the data, this names the one now writing the report. Without a PAVRIT_VERSION_TEXT
// from the build it reads 0.0.0.
const char* const kRunningVersionText = PAVRIT_VERSION_TEXT;
// The build date of the generated build header, the one -v prints (__DATE__ would differ from
// it in a build that crosses midnight, and pads days below the 10th with a blank).
const char* const kRunningBuildDate = PAVRIT_BUILD_DATE_TEXT;
// The source revision the build was made from, the same reference "-v" prints.
const std::string kRunningBuildRef = PAVRIT_BUILD_REF_TEXT;

// Unpacks major << 16 | minor << 8 | revision. The major part keeps all the upper 16 bits, so it
// can hold a year: 0x07E40300 gives 0x07E4 = 2020, then 3, then 0, hence "2020.3.0". A version
// never filled in (0) shows as "0.0.0".
std::string versionText(uint32_t v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// A frequency the machine was found to have, or "Unknown" where nothing gave one (0).
std::string frequencyOrUnknownText(float mhz) {
    // An exact comparison is right here, because 0 is a stored mark for "not known" and not the
    // result of a calculation.
    if (mhz == 0.0f) {
        return "Unknown";
    }
    // A stream of its own keeps the caller's number format, such as the std::hex of the hardware
    // header, out of the text. The default precision gives six significant digits, so 12345.67
    // shows as 12345.7.
    std::ostringstream os;
    os << mhz;
    return os.str();
}

// Returns a reference, either to the argument or to the static text, so the argument must outlive
// the use of the result. The callers here pass members and a namespace constant.
const std::string& orNotAvailable(const std::string& text) {
    static const std::string kNotAvailable = "N/A";
    return text.empty() ? kNotAvailable : text;
}

// Model numbers only identify a processor within a family, so the family is tested before the list
// is searched.
bool isFamily6Model(const FMS& fms, std::initializer_list<uint8_t> models) {
    if (fms.family != 6) {
        return false;
    }
    for (uint8_t model : models) {
        if (fms.model == model) {
            return true;
        }
    }
    return false;
}

// Processors with a hybrid core layout whose native model ids have names.
constexpr std::initializer_list<uint8_t> kHybridModels = {0x97, 0x9A, 0xBE, 0xB7, 0xBA, 0xBF};
// Must share no model with kHybridModels: getCPUNativeModelName tests that list first, and a model
// in both would never reach the names of this one. These models also get the IOE line in the
// hardware header.
constexpr std::initializer_list<uint8_t> kHybridIoeModels = {0xAA, 0xAC};

// One row of the code-name table: up to four models and a stepping range. A null name marks
// the row whose name depends on the platform tests.
struct CodeNameRow {
    // Unused slots are written out as -1 because rowMatches compares all four. A slot left out of
    // the initializer would be 0 and match model 0.
    std::array<int, 4> models;
    // Both stepping bounds are inclusive.
    int minStepping;
    int maxStepping;
    const char* name;
};

// Used as an upper bound only: such a row still starts at its minStepping.
constexpr int kAnyStepping = 0xFF;

// The first matching row wins, so order matters where rows share a model. For 0x5C, stepping 9
// meets the row from 8 up and gives "Wendrask", while stepping 3 falls through to "Yelmarsh"; with
// the two swapped, "Wendrask" could not be reached. The rows of 0x55 have separate ranges (0 to 4,
// 5 to 9, 10 to 11) and may stand in any order, but stepping 12 matches none of them and ends as
// "Unknown".
const CodeNameRow kCodeNames[] = {
    {{0x3A, -1, -1, -1}, 0, kAnyStepping, "Talvoren"},
    {{0x3C, 0x3F, 0x45, 0x46}, 0, kAnyStepping, "Corvalin"},
    {{0x3D, 0x47, 0x4F, -1}, 0, kAnyStepping, "Eskarow"},
    {{0x4E, 0x5E, -1, -1}, 0, 7, "Brovane"},
    {{0x37, -1, -1, -1}, 0, kAnyStepping, "Drossenay"},
    {{0x4C, -1, -1, -1}, 0, kAnyStepping, "Invalora"},
    {{0x5D, 0x65, 0x77, -1}, 0, kAnyStepping, "Mirelo"},
    {{0x5C, -1, -1, -1}, 8, kAnyStepping, "Wendrask"},
    {{0x5C, -1, -1, -1}, 0, kAnyStepping, "Yelmarsh"},
    {{0x7A, -1, -1, -1}, 0, kAnyStepping, "Rostavel"},
    {{0x55, -1, -1, -1}, 0, 4, "Brovane Server"},
    {{0x66, 0x67, -1, -1}, 0, kAnyStepping, "Duvemark"},
    {{0x4E, 0x5E, -1, -1}, 8, kAnyStepping, nullptr},
    {{0x8E, 0x9E, -1, -1}, 0, kAnyStepping, nullptr},
    {{0x5F, -1, -1, -1}, 0, kAnyStepping, "Kastrimo"},
    {{0x7E, -1, -1, -1}, 0, kAnyStepping, "Nartholm"},
    {{0x9D, -1, -1, -1}, 0, kAnyStepping, "Ulbarden"},
    {{0x8A, -1, -1, -1}, 0, kAnyStepping, "Porvisk"},
    {{0x6E, -1, -1, -1}, 0, kAnyStepping, "Felostra"},
    {{0xA5, 0xA6, -1, -1}, 0, kAnyStepping, "Feldrun"},
    {{0x55, -1, -1, -1}, 5, 9, "Dunmervik Server"},
    {{0x55, -1, -1, -1}, 10, 11, "Sarvethen Server"},
    {{0x6A, 0x6C, -1, -1}, 0, kAnyStepping, "Nartholm Server"},
    {{0x8C, 0x8D, -1, -1}, 0, kAnyStepping, "Vessamor"},
    {{0xA7, 0xA8, -1, -1}, 0, kAnyStepping, "Tolmarek"},
    {{0x97, 0x9A, 0xBE, -1}, 0, kAnyStepping, "Grenhaval"},
    {{0x96, -1, -1, -1}, 0, kAnyStepping, "Brindovar"},
    {{0x86, -1, -1, -1}, 0, kAnyStepping, "Heskaval"},
    {{0x8F, -1, -1, -1}, 0, kAnyStepping, "Munthorel Server"},
    {{0x9C, -1, -1, -1}, 0, kAnyStepping, "Hevrondi Plus"},
    {{0xB7, 0xBA, 0xBF, -1}, 0, kAnyStepping, "Ulmarind"},
    {{0xAA, 0xAC, -1, -1}, 0, kAnyStepping, "Zabrenok"},
    {{0xB6, -1, -1, -1}, 0, kAnyStepping, "Vinthorpe"},
    {{0xCF, -1, -1, -1}, 0, kAnyStepping, "Coltraven Server"},
    {{0xAD, 0xAE, -1, -1}, 0, kAnyStepping, "Ebrastine Server"},
    {{0xAF, -1, -1, -1}, 0, kAnyStepping, "Marwendel Server"},
    {{0xBC, 0xBD, -1, -1}, 0, kAnyStepping, "Gostavir"},
};

// Compares stepping and model only. The caller must have made sure of family 6, to which the whole
// table applies.
bool rowMatches(const CodeNameRow& row, const FMS& fms) {
    if (fms.stepping < row.minStepping || fms.stepping > row.maxStepping) {
        return false;
    }
    for (int model : row.models) {
        if (model == fms.model) {
            return true;
        }
    }
    return false;
}

// Calls visit(type, code) for every entry of the platform name that is "type=code".
template <typename Visit>
void forEachPlatformEntry(const std::string& platformName, Visit visit) {
    // The name is a comma-separated list, as in "PCI=a,PCH=b", which leads to visit("PCI", "a")
    // and then visit("PCH", "b").
    Tokenizer entries(platformName, ",");
    for (const std::string& entry : entries.get_all_tokens()) {
        Tokenizer parts(entry, "=");
        const std::vector<std::string>& tokens = parts.get_all_tokens();
        // The size test comes first so that tokens[1] exists when visit is called. An entry that
        // does not split into exactly two parts is passed over without a message. A visit that
        // returns false ends the walk.
        if (tokens.size() == 2 && !visit(tokens[0], tokens[1])) {
            return;
        }
    }
}

}  // namespace

// ---- Versions ------------------------------------------------------------------------------

std::string SystemMetadata::getOSVersionString(bool postProcessed) const {
    std::ostringstream os;
    // A stored nonNumericVersion takes the place of the numeric version altogether. Build dates
    // and references that are empty show as N/A, so the line keeps its shape for records that lack
    // them.
    os << kProductTitle << " Version "
       << (nonNumericVersion.empty() ? versionText(appVersion) : nonNumericVersion) << " ["
       << orNotAvailable(appBuildDate) << "]\n";
    os << "Build Ref: " << orNotAvailable(buildRef) << "\n";
    os << "Driver Version " << versionText(driverVersion) << " [" << orNotAvailable(driverBuildDate) << "]\n";
    // The lines above come from the record; these come from the running program, which may be a
    // different build when a result is processed later.
    if (postProcessed) {
        os << kPostProcessedTitle << " Version " << kRunningVersionText << " [" << kRunningBuildDate << "]\n";
        os << "Post Processed Build Ref: " << orNotAvailable(kRunningBuildRef) << "\n";
    }
    return os.str();
}

std::string SystemMetadata::getVersionHeader(bool postProcessed) const {
    const std::string rule(74, '-');
    std::ostringstream os;
    os << rule << std::endl;
    os << kDistributionMarker << std::endl;
    // This text already ends in a line break, so none is added. The legal notice after it gets
    // none either: a break before the description has to be part of the notice itself.
    os << getOSVersionString(postProcessed);
    os << kLegalNotice;
    os << kDescription << std::endl;
    os << kContact << std::endl;
    os << kTrademarkNotice << std::endl;
    os << rule << std::endl;
    return os.str();
}

// ---- Collection ----------------------------------------------------------------------------

std::string SystemMetadata::getCollectionHeader() const {
    std::ostringstream os;
    os << "Command line options: ";
    // Arguments are followed by a blank and not quoted, so one that contains blanks looks like
    // several.
    for (const std::string& argument : commandLine) {
        os << argument << " ";
    }
    os << "\n\nProgram Started: " << formatTimevalAsString(programStartTimeval);
    os << "\nData Collection Started: " << formatTimevalAsString(startTimeval);
    // The QPC frequency is printed as it is stored, so 0 shows as 0; only the base frequency below
    // turns 0 into "Unknown".
    os << " \nQPC"
       << " Clock Frequency (MHz): " << pvaClockFreqMHz;
    os << " \nCPU Base Operating Frequency (MHz): " << frequencyOrUnknownText(baseFreqMHz);
    os << "\nCollection duration (sec): ";
    // The duration function returns 0 when the length is not known, so this is asked first;
    // otherwise an unknown duration would read as a measured 0 seconds.
    if (isDurationKnown()) {
        os << getCollectionDurationSec();
    } else {
        os << "Unknown";
    }
    // For a slice of a result these are the bounds of the slice. The header ends without a line
    // break, which is left to the caller.
    os << "\nCollection begin timestamp: " << startTSC;
    os << "\nCollection end timestamp: " << stopTSC;
    return os.str();
}

// ---- Hardware ------------------------------------------------------------------------------

std::string SystemMetadata::getSystemHWHeader() const {
    std::ostringstream os;
    os << "\nSystem Name: " << hostName;
    os << "\nOperating System: " << osName << " [" << osVersion << "]";
    os << "\nCPU: " << getFormattedCPUCodeName();
    // std::hex stays in force until the std::dec further down, and the GPU device id relies on it.
    // A decimal number added in between needs its own std::dec. The casts make the parts print as
    // numbers even where their type is a character type: family 6, model 0x97, stepping 2 gives
    // "0x6.0x97.0x2".
    os << "\nCPU ID (family.model.stepping): " << std::hex << "0x" << static_cast<unsigned>(fms.family)
       << ".0x" << static_cast<unsigned>(fms.model) << ".0x" << static_cast<unsigned>(fms.stepping);
    if (platformID != kPlatformIdUnknown) {
        // Writes the three bits from high to low, so platformID 6 shows as 0b110. Each is 0 or 1
        // and looks the same in hexadecimal mode.
        os << "\nPlatform ID: 0b" << ((platformID >> 2) & 1) << ((platformID >> 1) & 1) << (platformID & 1);
    }
    if (iGfxDeviceID == 0) {
        os << "\nIntegrated GPU Device: NA";
    } else {
        os << "\nIntegrated GPU Device ID: 0x" << iGfxDeviceID;
    }
    std::vector<std::string> names;
    getFormattedPMTDeviceNames(platformName, names);
    for (const std::string& name : names) {
        os << "\nPMT: " << name;
    }
    // The device name functions append to the vector, so without this the PMT names would be
    // listed again as PCI devices.
    names.clear();
    getFormattedPCIDeviceNames(platformName, names);
    for (const std::string& name : names) {
        os << "\nPCI: " << name;
    }
    // The PCH line is written even when the name comes back empty; the IOE line depends on the
    // processor model.
    os << "\nPCH: " << getFormattedPCHDeviceName(platformName, "PCH");
    if (isFamily6Model(fms, kHybridIoeModels)) {
        os << "\nIOE: " << getFormattedPCHDeviceName(platformName, "IOE");
    }
    // The value does not read like a flag: 0 prints "Yes" and 1 prints "No".
    os << "\nEDRAM Present: "
       << (edramCap == 0 ? "Yes" : edramCap == 1 ? "No" : edramCap == 2 ? "Unsupported" : "Unknown");
    // Ends the hexadecimal mode begun at the CPU ID; without it the counts below would be wrong to
    // the reader, 16 cores showing as 10.
    os << std::dec;
    os << " \nTotal # of packages: " << cpuTopology.getNumPackages();
    // A module count of 0 leaves the line out.
    if (cpuTopology.getNumModules() != 0) {
        os << " \nTotal # of modules: " << cpuTopology.getNumModules();
    }
    os << " \nTotal # of cores: " << cpuTopology.getNumCores();
    os << " \nTotal # of logical processors: " << cpuTopology.getNumThreads() << "\n";

    // The stored id list is preferred over the topology tree. The number after "Core" is the
    // position in the list, from 0. The early return keeps the section from being written a second
    // time from the tree.
    if (!cpuNativeModelIDs.empty() &&
        isFamily6Model(fms, {0x8A, 0x97, 0x9A, 0xBE, 0xB7, 0xBA, 0xBF, 0xAA, 0xAC})) {
        os << "\nCPU native model:";
        size_t i = 0;
        for (uint32_t id : cpuNativeModelIDs) {
            os << "\nCore" << i++ << " = " << getCPUNativeModelName(id);
        }
        return os.str();
    }
    std::vector<const TNode*> cores;
    cpuTopology.getAllCores(cores);
    // The first core decides for all of them: if it is missing, is not a TNodeCore or holds the
    // value c_32BitMask, the section is left out.
    const auto* first = cores.empty() ? nullptr : dynamic_cast<const TNodeCore*>(cores.front());
    if (first != nullptr && static_cast<uint32_t>(first->getCoreModelIDAndType()) != TNodeCore::c_32BitMask) {
        os << "\nCPU native model:";
        for (const TNode* node : cores) {
            const auto* core = dynamic_cast<const TNodeCore*>(node);
            // Nodes that are not a TNodeCore are skipped, as they have no model id to show.
            if (core != nullptr) {
                os << "\n"
                   << core->getFullyQualifiedName() << " = "
                   << getCPUNativeModelName(static_cast<uint32_t>(core->getCoreModelIDAndType()));
            }
        }
    }
    return os.str();
}

// Two ids have the same name on every processor, while the others depend on the model: 0x20000001
// is "QZF" on model 0x97, "QZH" on 0xAA and "N/A" on 0x8A, which is in neither list. The ids
// ending in 2 are named only for kHybridIoeModels.
std::string SystemMetadata::getCPUNativeModelName(uint32_t nativeModelId) const {
    if (nativeModelId == 0x20000000) {
        return "QZD";
    }
    if (nativeModelId == 0x40000000) {
        return "QZE";
    }
    if (isFamily6Model(fms, kHybridModels)) {
        if (nativeModelId == 0x20000001) {
            return "QZF";
        }
        if (nativeModelId == 0x40000001) {
            return "QZG";
        }
    } else if (isFamily6Model(fms, kHybridIoeModels)) {
        if (nativeModelId == 0x20000001 || nativeModelId == 0x20000002) {
            return "QZH";
        }
        if (nativeModelId == 0x40000001 || nativeModelId == 0x40000002) {
            return "QZI";
        }
    }
    return "N/A";
}

// For model 0x8E the platform id has to be 6, so kPlatformIdUnknown does not match. This test
// overlaps with isPlatformQZA and isPlatformQZC, so a true result alone does not rule those out.
bool SystemMetadata::isPlatformQRZ() const {
    return fms.family == 6 && ((fms.model == 0x8E && fms.stepping == 0x0A && platformID == 6) ||
                               (fms.model == 0x9E && fms.stepping >= 0x0A && fms.stepping <= 0x0D));
}

// Rests on the GPU device id, so a record with the id 0 does not match; the same goes for the next
// two tests.
bool SystemMetadata::isPlatformQZA() const {
    return fms.family == 6 && fms.model == 0x8E &&
           ((fms.stepping == 0x0A && iGfxDeviceID == 0x3EA9) ||
            ((fms.stepping == 0x0B || fms.stepping == 0x0C) &&
             (iGfxDeviceID == 0x3EA0 || iGfxDeviceID == 0x3EA1)));
}

bool SystemMetadata::isPlatformQZB() const {
    return fms.family == 6 && fms.model == 0x8E &&
           ((fms.stepping == 0x09 && (iGfxDeviceID == 0x591C || iGfxDeviceID == 0x87C0)) ||
            ((fms.stepping == 0x0B || fms.stepping == 0x0C) && iGfxDeviceID == 0x87CA));
}

// Model 0x9E, stepping 0x0D with GPU 0x9B44 satisfies this test and isPlatformQRZ, which ignores
// the GPU id.
bool SystemMetadata::isPlatformQZC() const {
    return fms.family == 6 && ((fms.model == 0x8E && fms.stepping == 0x0C &&
                                (iGfxDeviceID == 0x9B21 || iGfxDeviceID == 0x9B41)) ||
                               (fms.model == 0x9E && fms.stepping == 0x0D && iGfxDeviceID == 0x9B44));
}

std::string SystemMetadata::getFormattedCPUCodeName() const {
    if (fms.family != 6) {
        return "Unknown";
    }
    for (const CodeNameRow& row : kCodeNames) {
        if (!rowMatches(row, fms)) {
            continue;
        }
        // A null name must not reach the std::string return value; those rows go on to the
        // platform tests.
        if (row.name != nullptr) {
            return row.name;
        }
        // The tests that look at the GPU id come before the wider isPlatformQRZ. Model 0x9E,
        // stepping 0x0D with GPU 0x9B44 passes both isPlatformQZC and isPlatformQRZ and must end
        // as "Feldrun"; asked in the other order it would be "Nivrastol".
        if (isPlatformQZA()) {
            return "Pellandor";
        }
        if (isPlatformQZC()) {
            return "Feldrun";
        }
        if (isPlatformQRZ()) {
            return "Nivrastol";
        }
        if (isPlatformQZB()) {
            return "Trevolan";
        }
        // Models 0x4E and 0x5E from stepping 8 up always end here, since the platform tests accept
        // only 0x8E and 0x9E.
        return "Ostrelin";
    }
    return "Unknown";
}

// ---- Devices -------------------------------------------------------------------------------

void SystemMetadata::getFormattedPCIDeviceNames(const std::string& names,
                                                std::vector<std::string>& out) const {
    // Appends to out without clearing it, in the order of the entries. Returning true for other
    // types too keeps the walk going to the last entry.
    forEachPlatformEntry(names, [&out](const std::string& type, const std::string& code) {
        if (type == "PCI") {
            out.push_back(Device::deviceStringLookup(code));
        }
        return true;
    });
}

void SystemMetadata::getFormattedPMTDeviceNames(const std::string& names,
                                                std::vector<std::string>& out) const {
    forEachPlatformEntry(names, [&out](const std::string& type, const std::string& code) {
        if (type == "PMT") {
            const std::string name = Device::deviceStringLookup(code);
            // The lookup's "Unsupported" is replaced by a text that carries the code, so the
            // report still tells which device it was.
            out.push_back(name == "Unsupported" ? "Unsupported PMT Specifier (" + code + ")" : name);
        }
        return true;
    });
}

std::string SystemMetadata::getFormattedPCHDeviceName(const std::string& names,
                                                      const std::string& kind) const {
    // Stays empty when the name has no entry of this kind; an entry the lookup does not know
    // leaves "Unsupported" here, to which the specifier values are added below.
    std::string text;
    bool found = false;
    forEachPlatformEntry(names, [&](const std::string& type, const std::string& code) {
        if (type != kind) {
            return true;
        }
        text = Device::deviceStringLookup(code);
        found = text != "Unsupported";
        return false;  // the first entry of the kind decides
    });
    if (found) {
        return text;
    }
    // Reached only without a usable name. Each stored specifier of the kind is appended, its
    // decimal text turned into hexadecimal: "255" after an unknown code gives "Unsupported
    // (0xff)", and with no entry at all just " (0xff)". Text that does not start with a number
    // becomes 0x0.
    for (const auto& specifier : platformSpecifiers) {
        if (specifier.first == kind) {
            std::ostringstream os;
            os << " (0x" << std::hex << std::strtoull(specifier.second.c_str(), nullptr, 10) << ")";
            text += os.str();
        }
    }
    return text;
}

// ---- Text dump -----------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const SystemMetadata& md) {
    // Members are named one by one, so a new member of the record shows up here only once a line
    // is added for it. Some, such as the CPU topology, are not written.
    os << "FMS: " << md.fms << std::endl;
    os << "App version: " << versionText(md.appVersion) << std::endl;
    os << "App build date: " << md.appBuildDate << std::endl;
    os << "Driver version: " << versionText(md.driverVersion) << std::endl;
    os << "Driver build date: " << md.driverBuildDate << std::endl;
    os << "SCU version: " << md.scuVersion << std::endl;
    os << "Platform name: " << md.platformName << std::endl;
    os << "Host name: " << md.hostName << std::endl;
    os << "OS name: " << md.osName << std::endl;
    os << "OS type: " << md.osType << std::endl;
    os << "OS version: " << md.osVersion << std::endl;
    os << "Bus freq (MHz): " << frequencyOrUnknownText(md.busFreqMHz) << std::endl;
    os << "PVA clock freq (MHz): " << md.pvaClockFreqMHz << std::endl;
    os << "LFM freq (MHz): " << frequencyOrUnknownText(md.lfmFreqMHz) << std::endl;
    os << "HFM freq (MHz): " << frequencyOrUnknownText(md.hfmFreqMHz) << std::endl;
    os << "Base operating freq (MHz): " << frequencyOrUnknownText(md.baseFreqMHz) << std::endl;
    os << "Start TSC: " << md.startTSC << std::endl;
    os << "Stop TSC: " << md.stopTSC << std::endl;
    // Wall-clock times are dumped as raw nanoseconds, not as the dates the report headers show.
    os << "Start Timeval: " << md.startTimeval << std::endl;
    os << "Stop Timeval: " << md.stopTimeval << std::endl;
    os << "Polling interval (msecs): " << md.pollingIntervalMs << std::endl;
    os << "Collection command line: ";
    for (const std::string& argument : md.commandLine) {
        os << argument << " ";
    }
    os << std::endl;
    os << "Collected samples : " << md.collectedSamples << ", dropped samples: " << md.droppedSamples
       << std::endl;
    // The map is ordered by key, so the sids come out in ascending order; an empty map writes
    // nothing, as there is no heading.
    for (const auto& entry : md.sidToUUID) {
        os << "\tsid[" << entry.first << "] => uuid[" << entry.second << "]" << std::endl;
    }
    os << "Platform specifiers: " << std::endl;
    for (const auto& specifier : md.platformSpecifiers) {
        os << "\t" << specifier.first << " => " << specifier.second << std::endl;
    }
    os << "Topology changes: " << std::endl;
    for (const TopologyChange& change : md.topologyChanges) {
        os << change << std::endl;
    }
    os << "Synchronized clocks: " << std::endl;
    // The index is the position in clockSyncs and is not stored with the reading.
    size_t i = 0;
    for (const PVClockSync& sync : md.clockSyncs) {
        os << "\tClock[" << i++ << "]:" << std::endl;
        os << "\t\tClock UUID: " << sync.clockUUID << std::endl;
        os << "\t\tClock Name: " << sync.clockName << std::endl;
        os << "\t\tClock Freq (MHz): " << sync.clockFreqMHz << std::endl;
        os << "\t\tClock Value: " << sync.clockValue << std::endl;
        os << "\t\tDefault Clock UUID: " << sync.defaultClockUUID << std::endl;
        os << "\t\tDefault Clock Name: " << sync.defaultClockName << std::endl;
        os << "\t\tDefault Clock Freq (MHz): " << sync.defaultClockFreqMHz << std::endl;
        os << "\t\tDefault Clock Value: " << sync.defaultClockValue << std::endl;
    }
    os << "Package Type: " << md.packageType << std::endl;
    return os;
}

}  // namespace pwr
