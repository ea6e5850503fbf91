/*
 * Builds the tree of platforms and keeps each platform's messages, capabilities and inheritance
 * modes. PlatformTable owns the platforms by name and links a parent to children that were created
 * before it. A Platform owns its messages in m_messages, while m_messageTable maps full names to
 * raw pointers, so that several names can lead to one message after appendMessage. A message shows
 * up in getMessagesFor only once addMessageName has recorded its full name; the recorded names
 * give the order and the table gives the message.
 */
#include "config/platform.h"

#include <algorithm>

#include "runtime/logging.h"

namespace pwr {

// The link to the child is made here only when the parent already exists. For an orphan,
// PlatformTable::getOrCreatePlatform calls setParent and addChild later, so each child is listed
// once.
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
    // The reference is to the slot in the map, which operator[] creates empty for a new key, so
    // the assignment below stores the new capability directly. With prefix "FOO" and prefixKey
    // "ZETA_FOO" the key is "ZETA_FOO_FOO".
    std::unique_ptr<ConfigCap>& cap = m_caps[prefixKey + "_" + prefix];
    if (!cap) {
        cap = std::make_unique<ConfigCap>();
        cap->setConfigfilePrefix(prefix);
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << "OK, got or created cap with config file prefix = " << cap->getConfigfilePrefix() << std::endl;
    return cap.get();
}

// On false, mode keeps the value the caller gave it.
bool Platform::getInheritMode(const std::string& prefix, InheritMode& mode) const {
    auto it = m_inheritModes.find(prefix);
    if (it == m_inheritModes.end()) {
        return false;
    }
    mode = it->second;
    return true;
}

InputMsg* Platform::getOrCreateMessage(const std::string& tag, const std::string& prefixKey) {
    const std::string fullName = prefixKey + "_" + tag;
    auto found = m_messageTable.find(fullName);
    if (found != m_messageTable.end()) {
        return found->second;
    }
    auto message = std::make_unique<InputMsg>(tag, prefixKey);
    // A new counter starts at 0 and is incremented before use, so the first id under a prefix key
    // is 1. Each prefix key counts on its own.
    message->setMsgID(++m_messageIds[prefixKey]);
    // The raw pointer is taken before the move below, which leaves the unique_ptr empty.
    InputMsg* created = message.get();
    m_messageTable.emplace(fullName, created);
    m_messages.push_back(std::move(message));
    return created;
}

void Platform::addMessageName(const std::string& prefixKey, const std::string& fullName) {
    // insert reports true in second only for a name not seen before, which keeps the ordered list
    // free of duplicates without searching it.
    if (m_recordedNames.insert(fullName).second) {
        m_messageNames[prefixKey].push_back(fullName);
    }
}

InputMsg* Platform::findMessage(const std::string& prefixAndTag) const {
    for (const Platform* platform = this; platform != nullptr; platform = platform->m_parent) {
        // Each level puts its own name in front, so "FOO_BAR" asked of ZETA-LITE is tried as
        // "ZETA-LITE_FOO_BAR", then as "ZETA_FOO_BAR", and so on up to the root.
        if (InputMsg* message = platform->getMessage(platform->m_name + "_" + prefixAndTag)) {
            return message;
        }
    }
    return nullptr;
}

InputMsg* Platform::getMessage(const std::string& fullName) const {
    auto found = m_messageTable.find(fullName);
    return found != m_messageTable.end() ? found->second : nullptr;
}

int Platform::appendMessage(InputMsg* target, CollectorPlugin* targetCollector, InputMsg* source,
                            CollectorPlugin* sourceCollector) {
    if (target == nullptr || source == nullptr) {
        return -1;
    }
    // The collectors are compared only when both are given; a null on either side lets the merge
    // go on.
    if (targetCollector != nullptr && sourceCollector != nullptr && targetCollector != sourceCollector) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "ERROR appending messages " << target->getFullName() << " and " << source->getFullName()
            << "; CANNOT append messages if collectors are different!" << std::endl;
        return -1;
    }
    // Triggers go first because adding one can fail: the operations and the name change hands only
    // after every trigger has been accepted.
    for (const bool maxDetail : {false, true}) {
        for (const std::string& trigger : source->getTriggers(maxDetail)) {
            if (target->addTrigger(PV_OP_READ, trigger, maxDetail) != 0) {
                PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                    << "Msg " << target->getFullName() << " and " << source->getFullName()
                    << (maxDetail ? " have incompatible max-detail read capabilities!"
                                  : " have incompatible read capabilities!")
                    << std::endl;
                return -1;
            }
        }
    }
    for (Operation* operation : source->getOperations()) {
        target->addOperation(operation);
    }
    // The operations now belong to the target's list, so the source has to let go of them. Without
    // operations it would also be skipped by getMessagesFor.
    source->resetOperations();
    // Only the name is redirected. The source object stays in m_messages, so pointers to it remain
    // valid for the platform's lifetime.
    m_messageTable[source->getFullName()] = target;
    return 0;
}

int Platform::getMessagesFor(std::vector<InputMsg*>& messages, const std::string& prefix) const {
    // Earlier contents of the caller's vector are dropped, even when the call then returns -1.
    messages.clear();
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << "pwr::Platform::getMessagesFor"
        << " called for prefix " << prefix << " on platform " << m_name << std::endl;
    auto names = m_messageNames.find(m_name + "_" + prefix);
    if (names == m_messageNames.end()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "combination of name " << m_name << " prefix " << prefix
                                          << " was NOT specified in config file!" << std::endl;
        return -1;
    }
    for (const std::string& fullName : names->second) {
        InputMsg* message = getMessage(fullName);
        if (message == nullptr) {
            PW_ERROR("ERROR: found NULL msg!\n");
            continue;
        }
        // After a GROUP several recorded names can lead to the same message. If A and B were
        // merged into G and the names are A, B, G, the result is G once, at A's position.
        if (std::find(messages.begin(), messages.end(), message) != messages.end()) {
            continue;
        }
        if (message->getOperationCount() == 0) {
            PW_INFO("INFO: not adding message %s because it doesn't have any operations!\n",
                    message->getFullName().c_str());
            continue;
        }
        messages.push_back(message);
    }
    // Recorded names alone are not enough: if each one was skipped above, the result is -1 as
    // well.
    return messages.empty() ? -1 : 0;
}

Platform* PlatformTable::getOrCreatePlatform(const std::string& name, const std::string& parentName) {
    if (name.empty()) {
        return nullptr;
    }
    if (Platform* existing = findPlatform(name)) {
        return existing;
    }
    // A platform is a root when it names itself as parent, as in name "ALL" with parent "ALL".
    const bool isRoot = parentName == name;
    Platform* parent = isRoot ? nullptr : findPlatform(parentName);
    auto created = std::make_unique<Platform>(name, parent);
    Platform* platform = created.get();
    if (!isRoot && parent == nullptr) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "found orphaned platform \"" << name << "\" with parent \"" << parentName << "\"" << std::endl;
        // Orphans are filed under the name of the missing parent, so several children can wait for
        // the same one.
        m_orphans[parentName].push_back(platform);
    }
    m_platforms.emplace(name, std::move(created));

    // Children that came first are adopted now. If ZETA-LITE was created with parent ZETA before
    // ZETA existed, it waits under "ZETA"; creating ZETA sets its parent, adds it to ZETA's
    // children and drops the entry.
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
        // An entry left here would make checkUndefinedParents report a parent that does exist.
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
    // The level is tested first so that the list of names is put together only when it will be
    // logged. A missing parent appears once, however many children wait for it.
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
    // The orphan lists hold raw pointers to platforms that m_platforms has just deleted, so they
    // must be emptied too.
    m_orphans.clear();
}

}  // namespace pwr
