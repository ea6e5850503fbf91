// ResultFileManager: choosing the result-file plug-in for a path, and the reads and writes
// through it. The help entries are in managers.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "controller/build_info.h"
#include "controller/managers.h"
#include "runtime/etw_session.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr uint64_t kPV2FormatBit = uint64_t{1} << 63;
constexpr std::size_t kResultFileErrorTextBytes = 1024;
constexpr const char* kPV2Extension = "pv2";
constexpr const char* kETLExtension = "etl";

std::string errnoText() {
    char text[kResultFileErrorTextBytes];
    pwr::pw_strerror(errno, text, sizeof(text));
    return text;
}

// The text after the last "." of the whole path; empty without one.
std::string extensionOf(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

// The position of the "." that begins the extension of the path's file name; npos without one.
std::size_t resultNameExtensionDot(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t separator = path.find_last_of("/\\");
    return dot == std::string::npos || (separator != std::string::npos && dot < separator) ? std::string::npos
                                                                                            : dot;
}

// Whether something of that name is there, found without opening it (a named pipe would
// wait for a writer).
bool resultNamePresent(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Whether the collection result of the ".etl" path is there: its info log, which every
// collection writes first.
bool collectionResultPresent(const std::string& etlPath) {
    std::string infoLog;
    return EtwSession::sessionFileName(etlPath, "_infoSession", infoLog) && resultNamePresent(infoLog);
}

// The files of a collection's result x: what follows "x" in each file's name, and what it is.
struct ResultMember {
    const char* suffix;
    const char* what;
};
constexpr ResultMember kResultMembers[] = {
    {"_infoSession.etl", "info log"},         {"_extraSession.etl", "extra session's log"},
    {"_hwSession.etl", "hardware session's log"}, {"_osSession.etl", "OS session's log"},
    {"_Capture.etl", "merged trace"},         {"_sections.pv2", "sections file"}};

// Whether the name is that of a file of a collection's result: its member entry, and the
// result's name (its stem with ".etl").
const ResultMember* resultMemberOf(const std::string& name, std::string& result) {
    const std::size_t nameStart = name.find_last_of("/\\") + 1;  // 0 without a folder
    for (const auto& member : kResultMembers) {
        const std::size_t length = std::char_traits<char>::length(member.suffix);
        if (name.size() > nameStart + length && name.compare(name.size() - length, length, member.suffix) == 0) {
            result = name.substr(0, name.size() - length) + "." + kETLExtension;
            return &member;
        }
    }
    return nullptr;
}

void warnNoPlugin(uint32_t version) {
    PW_WARNING("WARNING: ERROR finding ResultFile Plugin for PVA version %u.%u.%u\n", version >> 16,
               (version >> 8) & 0xFF, version & 0xFF);
}

// The plug-in that writes a result of the metadata's application version to the path.
ResultFilePlugin* writerFor(const ResultFileManager& manager, const std::string& path,
                            const pwr::SystemMetadata& metadata) {
    const std::string extension = extensionOf(path);
    ResultFilePlugin* plugin = manager.getPluginFor(extension, metadata.appVersion, metadata);
    PW_INFO("INFO: Got plugin %p for path %s (extension %s)\n", static_cast<void*>(plugin), path.c_str(),
            extension.c_str());
    if (plugin == nullptr) {
        warnNoPlugin(metadata.appVersion);
    }
    return plugin;
}

}  // namespace

bool ResultFileManager::readHeader(const std::string& path, uint32_t& version) {
    FILE* file = nullptr;
    std::string reason;
    if (!pwr::openRegularFileHandle(&file, path, reason)) {
        PW_WARNING("WARNING: ERROR opening output file %s: %s\n", path.c_str(), reason.c_str());
        return false;
    }
    uint64_t word = 0;
    if (std::fread(&word, 1, sizeof(word), file) != sizeof(word)) {
        PW_WARNING("WARNING: ERROR reading first 8 bytes of file %s: %s\n", path.c_str(), errnoText().c_str());
        PW_ERROR("ERROR: %s is shorter than the header of a result file: it cannot be read\n", path.c_str());
        std::fclose(file);
        return false;
    }
    std::fclose(file);
    version = static_cast<uint32_t>(word);
    PW_INFO("INFO: HEADER: 0x%llx\n", static_cast<unsigned long long>(word));
    PW_INFO("INFO: MAGIC: 0x%llx\n", static_cast<unsigned long long>(word & kPV2FormatBit));
    PW_INFO("INFO: VERSION: 0x%x\n", version);
    if ((word & kPV2FormatBit) == 0) {
        PW_WARNING("WARNING: ERROR: Parsing of PV1 files not supported (yet)\n");
        PW_ERROR("ERROR: %s does not begin with the header of a result file (its first 8 bytes read 0x%016llx): "
                 "it cannot be read\n",
                 path.c_str(), static_cast<unsigned long long>(word));
        return false;
    }
    return true;
}

ResultFilePlugin* ResultFileManager::getPluginFor(const std::string& extension, uint32_t requiredVersion,
                                                  const pwr::SystemMetadata& metadata) const {
    std::vector<std::pair<uint32_t, Plugin*>> candidates;
    for (const pwr::PluginCapability* capability : suitedCapabilities(plugins, metadata)) {
        const auto* reader = dynamic_cast<const pwr::ResultFilePluginCapability*>(capability);
        if (reader != nullptr && reader->getName() == extension) {
            candidates.emplace_back(reader->getVersion(), reader->getOwner());
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        if (it->first <= requiredVersion) {
            PW_INFO("INFO: required version = %u, plugin version = %u\n", requiredVersion, it->first);
            return dynamic_cast<ResultFilePlugin*>(it->second);
        }
    }
    return nullptr;
}

int ResultFileManager::openResultFile(const std::string& path, pwr::SystemMetadata& metadata,
                                      std::vector<pwr::Metadata*>& list, pwr::PVBuffer& store) {
    const std::string extension = extensionOf(path);
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "extension is " << extension << std::endl;
    uint32_t requiredVersion = buildinfo::kPackedVersion;
    if (extension == kPV2Extension) {
        PW_INFO("INFO: PV2 found -- reading header!\n");
        if (!readHeader(path, requiredVersion)) {
            PW_WARNING("WARNING: couldn't read version info from result file %s\n", path.c_str());
            return -1;
        }
        PW_INFO("INFO: VERSION: %u\n", requiredVersion);
    }
    ResultFilePlugin* plugin = getPluginFor(extension, requiredVersion, metadata);
    PW_INFO("INFO: Got plugin %p for path %s (extension %s)\n", static_cast<void*>(plugin), path.c_str(),
            extension.c_str());
    if (plugin == nullptr) {
        warnNoPlugin(requiredVersion);
        PW_ERROR("ERROR: %s gives version %u.%u.%u, which no reader of this program takes: it cannot be read\n",
                 path.c_str(), requiredVersion >> 16, (requiredVersion >> 8) & 0xFF, requiredVersion & 0xFF);
        return -1;
    }
    return plugin->readResultFile(path, requiredVersion, metadata, list, store);
}

int ResultFileManager::writeResultFile(const std::string& path, const pwr::SystemMetadata& metadata,
                                       const std::vector<pwr::Metadata*>& list,
                                       const std::vector<std::string>& sectionFiles) {
    ResultFilePlugin* plugin = writerFor(*this, path, metadata);
    return plugin != nullptr ? plugin->writeResultFile(path, metadata, list, sectionFiles) : -1;
}

void ResultFileManager::discardResultStart(const std::string& path, const pwr::SystemMetadata& metadata) {
    if (ResultFilePlugin* plugin = writerFor(*this, path, metadata)) {
        plugin->discardResultStart(path);
    }
}

int ResultFileManager::writeResultStart(const std::string& path, const pwr::SystemMetadata& metadata,
                                        const std::vector<pwr::Metadata*>& list) {
    ResultFilePlugin* plugin = writerFor(*this, path, metadata);
    return plugin != nullptr ? plugin->writeResultStart(path, metadata, list) : -1;
}

int ResultFileManager::writeContinuousResult(const std::string& path, const pwr::SystemMetadata& metadata,
                                             const std::vector<pwr::Metadata*>& list, pwr::PVBuffer& store) {
    ResultFilePlugin* plugin = writerFor(*this, path, metadata);
    return plugin != nullptr ? plugin->writeContinuousResult(path, metadata, list, store) : -1;
}

void ResultFileManager::getSupportedExtensions(std::set<std::string>& extensions,
                                               const pwr::SystemMetadata& metadata) const {
    for (const pwr::PluginCapability* capability : suitedCapabilities(plugins, metadata)) {
        extensions.insert(capability->getName());
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "added extension " << capability->getName() << std::endl;
    }
}

std::string ResultFileManager::outputPrefixOf(const std::string& prefix, const std::set<std::string>& extensions) {
    const std::size_t dot = resultNameExtensionDot(prefix);
    const std::size_t nameStart = prefix.find_last_of("/\\") + 1;  // 0 without a folder
    if (dot == std::string::npos || dot == nameStart || extensions.count(prefix.substr(dot + 1)) == 0) {
        return prefix;
    }
    return prefix.substr(0, dot);
}

void ResultFileManager::findInputResult(const std::string& name, const std::set<std::string>& extensions,
                                        std::string& path, std::string& prefix) {
    const std::string etl = std::string(".") + kETLExtension;
    const std::size_t dot = resultNameExtensionDot(name);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (extensions.count(extension) == 0) {
        if (dot != std::string::npos) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                << "extension " << extension << " is NOT a supported Pavrit file extension -- default extension of "
                << etl << " will be appended!" << std::endl;
        }
        path = name + etl;
        prefix = name;
        // A post-processing converted to ".pv2" says its prefix: that name reads the file.
        const std::string converted = name + "." + kPV2Extension;
        if (!collectionResultPresent(path) && resultNamePresent(converted)) {
            path = converted;
        }
        return;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "extension " << extension
                                      << " IS a supported Pavrit file extension -- no extension will be appended!"
                                      << std::endl;
    const std::string stem = name.substr(0, dot);
    // A file of a collection's result names that result when nothing else answers to it: the
    // result is read (or, when what it is read from has gone, the name to give is said).
    std::string member;
    const ResultMember* memberOf = resultMemberOf(name, member);
    const bool memberAnswers = memberOf != nullptr && !collectionResultPresent(stem + etl) &&
                               !collectionResultPresent(name + etl);
    if (memberAnswers) {
        // The result is read from its info log, or from its sections file when another of its
        // files is there (a ".pv2" file of that name alone may be a result of its own).
        const std::string resultStem = member.substr(0, member.size() - etl.size());
        bool others = false;
        for (const auto& file : kResultMembers) {
            others = others || (resultStem + file.suffix != name && resultNamePresent(resultStem + file.suffix));
        }
        const std::string infoLog = resultStem + "_infoSession" + etl;
        if (resultNamePresent(infoLog) || (others && resultNamePresent(resultStem + "_sections." + kPV2Extension))) {
            // Said at the default verbosity: the reports are of the whole result.
            PW_ERROR("WARNING: %s is the %s of the result %s: that result is read\n", name.c_str(), memberOf->what,
                     member.c_str());
            path = member;
            prefix = resultStem;
            return;
        }
        if (extension == kETLExtension) {
            // A session log read as a result of its own would be looked for under names no
            // file has: the result it belongs to is the one that fails, naming what it misses.
            PW_ERROR("ERROR: %s is the %s of the result %s, which -i reads by that name; its info log %s is "
                     "missing, and without it the result cannot be read\n",
                     name.c_str(), memberOf->what, member.c_str(), infoLog.c_str());
            path = member;
            prefix = resultStem;
            return;
        }
    }
    if (extension != kETLExtension && resultNamePresent(name)) {
        path = name;
        prefix = stem;
    } else if (collectionResultPresent(stem + etl)) {
        path = stem + etl;
        prefix = stem;
    } else if (collectionResultPresent(name + etl)) {
        // Written as "-o name" when a prefix kept its extension: its files are name_*.etl,
        // and its reports keep that prefix.
        path = name + etl;
        prefix = name;
    } else {
        // Nothing of the result is there: its reader names what it misses.
        path = name;
        prefix = stem;
    }
}
