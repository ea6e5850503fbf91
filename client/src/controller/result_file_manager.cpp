// ResultFileManager: choosing the result-file plug-in for a path, and the reads and writes
// through it. The help entries are in managers.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "controller/build_info.h"
#include "controller/managers.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr uint64_t kPV2FormatBit = uint64_t{1} << 63;
constexpr std::size_t kResultFileErrorTextBytes = 1024;
constexpr const char* kPV2Extension = "pv2";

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
