// The platform model that the collection configuration files describe: a tree of platform
// descriptions ("ALL" at the root; "ZETA-LITE" is a child of "ZETA"), each with the
// specifiers that identify it, the capabilities (ConfigCap) it declares per feature prefix,
// the input messages of each prefix and the inheritance mode of each prefix.
//
// Names: the prefix key of a feature is platform + "_" + prefix; a message's full name is
// prefix key + "_" + tag; a capability's key is prefix key + "_" + prefix.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/input_msg.h"
#include "config/specifier.h"
#include "runtime/pw_set.h"

class CollectorPlugin;

namespace pwr {

// One feature that a configuration file declares for a platform and a prefix.
class ConfigCap {
  public:
    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    const std::string& getDescription() const { return m_description; }
    void setDescription(const std::string& description) { m_description = description; }
    const std::string& getConfigfilePrefix() const { return m_configfilePrefix; }
    void setConfigfilePrefix(const std::string& prefix) { m_configfilePrefix = prefix; }
    // A group already present is ignored.
    void addGroup(const std::string& group) { m_groups.insert(group); }
    const PWSet<std::string>& getGroups() const { return m_groups; }
    void setHidden(bool hidden) { m_hidden = hidden; }
    bool isHidden() const { return m_hidden; }

  private:
    std::string m_name;
    std::string m_description;
    std::string m_configfilePrefix;
    bool m_hidden = false;
    PWSet<std::string> m_groups;
};

// How a platform's messages of a prefix combine with its parent's.
enum InheritMode : int { INHERIT_OVERRIDE = 0, INHERIT_EXTEND = 1 };

class Platform {
  public:
    // Appends the new platform to the parent's children.
    Platform(const std::string& name, Platform* parent);
    // Deletes the platform's messages (each once), specifiers and capabilities; not its
    // children or parent.
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    const std::string& getName() const { return m_name; }
    Platform* getParent() const { return m_parent; }
    void setParent(Platform* parent) { m_parent = parent; }
    const std::vector<Platform*>& getChildren() const { return m_children; }
    void addChild(Platform* child) { m_children.push_back(child); }

    // Takes ownership.
    void addSpecifier(std::unique_ptr<Specifier> specifier);
    const std::vector<std::unique_ptr<Specifier>>& getSpecifiers() const { return m_specifiers; }

    // The capability of the prefix (key prefixKey + "_" + prefix), created when new.
    ConfigCap* getOrCreateConfigCap(const std::string& prefix, const std::string& prefixKey);
    // Capabilities by key, in key order.
    const std::map<std::string, std::unique_ptr<ConfigCap>>& getConfigCaps() const { return m_caps; }

    void setInheritMode(const std::string& prefix, InheritMode mode) { m_inheritModes[prefix] = mode; }
    // False when no mode was given for the prefix (which acts as OVERRIDE).
    bool getInheritMode(const std::string& prefix, InheritMode& mode) const;

    // The message of the tag under the prefix key (full name prefixKey + "_" + tag),
    // created when new with the prefix key's next message id (1, 2, ...). After a GROUP
    // the full name of a member leads to the group's message.
    InputMsg* getOrCreateMessage(const std::string& tag, const std::string& prefixKey);
    // Records a full name under its prefix key, once, in order of first appearance.
    void addMessageName(const std::string& prefixKey, const std::string& fullName);
    // The message prefix + "_" + tag of this platform or of its nearest ancestor that has it.
    InputMsg* findMessage(const std::string& prefixAndTag) const;
    // Merges a GROUP member (source) into the group's message (target): the member's
    // triggers of both groups are added as read triggers, its operations move to the end
    // of the target's, and its full name leads to the target from then on. -1 when either
    // is missing, the collectors differ or a trigger cannot be added.
    int appendMessage(InputMsg* target, CollectorPlugin* targetCollector, InputMsg* source,
                      CollectorPlugin* sourceCollector);
    // This platform's messages of a prefix that have operations, each once, in order of
    // first appearance. 0, or -1 when there is none.
    int getMessagesFor(std::vector<InputMsg*>& messages, const std::string& prefix) const;

    // The message a full name leads to, or null.
    InputMsg* getMessage(const std::string& fullName) const;
    // Prefix key -> the full names of its messages, in order of first appearance.
    const std::map<std::string, std::vector<std::string>>& getMessageNames() const { return m_messageNames; }

  private:
    std::string m_name;
    std::unordered_map<std::string, InputMsg*> m_messageTable;
    std::map<std::string, std::unique_ptr<ConfigCap>> m_caps;
    std::unordered_map<std::string, int> m_messageIds;
    std::map<std::string, std::vector<std::string>> m_messageNames;
    std::unordered_set<std::string> m_recordedNames;  // every full name of m_messageNames
    std::vector<std::unique_ptr<InputMsg>> m_messages;
    Platform* m_parent;
    std::vector<Platform*> m_children;
    std::vector<std::unique_ptr<Specifier>> m_specifiers;
    std::unordered_map<std::string, InheritMode> m_inheritModes;
};

// Every platform by name, and the platforms whose parent is not defined yet (orphans).
// Platforms may be defined in any order: a parent defined later adopts its orphans.
class PlatformTable {
  public:
    PlatformTable() = default;
    ~PlatformTable() { destroyPlatforms(); }
    PlatformTable(const PlatformTable&) = delete;
    PlatformTable& operator=(const PlatformTable&) = delete;

    // The platform of that name, created when new: as a root when the two names are equal,
    // else as a child of the parent, or as its orphan while the parent does not exist. The
    // parent name of an existing platform is not looked at. Null for an empty name.
    Platform* getOrCreatePlatform(const std::string& name, const std::string& parentName);
    Platform* findPlatform(const std::string& name) const;
    // True when no orphan is left; otherwise an ERROR naming the undefined parents.
    bool checkUndefinedParents() const;
    void destroyPlatforms();

    // Every platform, in name order.
    const std::map<std::string, std::unique_ptr<Platform>>& getPlatforms() const { return m_platforms; }

  private:
    std::map<std::string, std::unique_ptr<Platform>> m_platforms;
    std::map<std::string, std::vector<Platform*>> m_orphans;
};

}  // namespace pwr
