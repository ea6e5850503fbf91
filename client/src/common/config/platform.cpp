#include "config/platform.h"

#include "runtime/logging.h"

namespace pwr {

Platform::Platform(const std::string& name, Platform* parent) : m_name(name), m_parent(parent) {
    if (parent != nullptr) {
        parent->addChild(this);
    }
}

Platform::~Platform() = default;

void Platform::addSpecifier(std::unique_ptr<Specifier> specifier) {
    m_specifiers.push_back(std::move(specifier));
}

ConfigCap* Platform::getOrCreateConfigCap(const std::string& prefix, const std::string& prefixKey) {
    std::unique_ptr<ConfigCap>& cap = m_caps[prefixKey + "_" + prefix];
    if (!cap) {
        cap = std::make_unique<ConfigCap>();
        cap->setConfigfilePrefix(prefix);
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << "OK, got or created cap with config file prefix = " << cap->getConfigfilePrefix() << std::endl;
    return cap.get();
}

bool Platform::getInheritMode(const std::string& prefix, InheritMode& mode) const {
    auto it = m_inheritModes.find(prefix);
    if (it == m_inheritModes.end()) {
        return false;
    }
    mode = it->second;
    return true;
}

Platform* PlatformTable::getOrCreatePlatform(const std::string& name, const std::string& parentName) {
    if (name.empty()) {
        return nullptr;
    }
    if (Platform* existing = findPlatform(name)) {
        return existing;
    }
    const bool isRoot = parentName == name;
    Platform* parent = isRoot ? nullptr : findPlatform(parentName);
    auto created = std::make_unique<Platform>(name, parent);
    Platform* platform = created.get();
    if (!isRoot && parent == nullptr) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "found orphaned platform \"" << name << "\" with parent \"" << parentName << "\"" << std::endl;
        m_orphans[parentName].push_back(platform);
    }
    m_platforms.emplace(name, std::move(created));

    auto waiting = m_orphans.find(name);
    if (waiting != m_orphans.end()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "platform \"" << name << "\" has orphaned children!" << std::endl;
        for (Platform* child : waiting->second) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "assigning previously orphaned child \"" << child->getName()
                                              << "\" as a child of \"" << name << "\"" << std::endl;
            child->setParent(platform);
            platform->addChild(child);
        }
        m_orphans.erase(waiting);
    }
    return platform;
}

Platform* PlatformTable::findPlatform(const std::string& name) const {
    auto it = m_platforms.find(name);
    return it != m_platforms.end() ? it->second.get() : nullptr;
}

bool PlatformTable::checkUndefinedParents() const {
    if (m_orphans.empty()) {
        return true;
    }
    if (isLogEnabled(PW_LOG_LEVEL_ERROR)) {
        LogStream stream(PW_LOG_LEVEL_ERROR);
        stream << "the following \"parent\" platforms have not been defined:";
        for (const auto& entry : m_orphans) {
            stream << " " << entry.first;
        }
        stream << std::endl;
    }
    return false;
}

void PlatformTable::destroyPlatforms() {
    for (const auto& entry : m_platforms) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Deleting platform " << entry.first << std::endl;
    }
    m_platforms.clear();
    m_orphans.clear();
}

}  // namespace pwr
