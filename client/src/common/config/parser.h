// The model of the collection configuration files and the reading of them: the platform
// table, the operation registry that binds each operation keyword to its collector, the
// grammar rules, and the queries that PVConfigFileParser answers from it.
//
// Platform name string: entries "<TYPE>=<NAME>" separated by ',' that name the platforms of
// the running system (the type says how the platform was identified and is not used).
#pragma once
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "config/config_rules.h"
#include "config/operation_registry.h"
#include "config/platform.h"

namespace pwr {

class Parser {
  public:
    Parser();
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Reads one file into the model: 0, or -1 after the failure has been reported (the
    // statements before the failing one stay in the model).
    int readConfigFile(const std::string& path);
    // The statement loop of one open stream: 0 at the end of the input, -1 at the first
    // statement that the rules refuse. Throws the text "ERROR parsing line <line>" for a
    // statement that is not six tokens.
    int parseStream(FILE* stream);

    // Fills the operation registry from the collectors' supported operations. Returns 0.
    int buildOperationRegistry(const std::vector<CollectorPlugin*>& collectors,
                               const SystemMetadata& system) {
        return m_registry.build(collectors, system);
    }
    const Operation* getOperationPrototype(const std::string& keyword, bool& available) const {
        return m_registry.getOperationPrototype(keyword, available);
    }
    CollectorPlugin* getCollectorFor(const std::string& keyword) const {
        return m_registry.getCollectorFor(keyword);
    }
    const OperationRegistry& getOperationRegistry() const { return m_registry; }

    // The message's operation named operationName, for a keyword of the registry: the one
    // the message holds already, else a clone of the keyword's prototype, attached to the
    // message. 0 with operation set, or with operation null when the keyword is not
    // available on this system (nothing is attached). -1 without message or prototype, or
    // when the message's operations belong to another collector.
    int addOperationToMessage(InputMsg* message, const std::string& operationName, const std::string& keyword,
                              Operation*& operation);

    Platform* getOrCreatePlatform(const std::string& name, const std::string& parentName) {
        return m_platforms.getOrCreatePlatform(name, parentName);
    }
    Platform* findPlatform(const std::string& name) const { return m_platforms.findPlatform(name); }
    bool checkUndefinedParents() const { return m_platforms.checkUndefinedParents(); }
    void destroyPlatforms() { m_platforms.destroyPlatforms(); }
    const PlatformTable& getPlatformTable() const { return m_platforms; }

    // The name of the platform that the (type, value) pair identifies: the first platform by
    // name with an exact match, else the first with a partial match, else "". Returns 0.
    int getPlatformName_i(std::string& name, const std::pair<std::string, std::string>& specifier) const;
    // The platforms of a platform name string, each followed by its ancestors short of the
    // root, and the root of the first entry last. 0, or -1 for an entry that is not
    // "<TYPE>=<NAME>" or names no platform (out then holds what was found before).
    int getAllPlatforms_i(std::vector<Platform*>& platforms, const std::string& platformNames) const;
    // The messages of a prefix for the platforms of a platform name string: those of the
    // first listed platform that has any, together with its ancestors' as long as each
    // says EXTEND for the prefix. 0, or -1 when there is none or the string does not resolve.
    int getMessagesFor_i(std::vector<InputMsg*>& messages, const std::string& platformNames,
                         const std::string& prefix) const;
    // The capabilities of the listed platforms in list order, each platform's in key
    // order. 0, or -1 when the string does not resolve.
    int getCapabilitiesFor(std::vector<const ConfigCap*>& capabilities,
                           const std::string& platformNames) const;

    // The normal (maxDetail false) or maximum-detail trigger group of a message.
    static const TriggerGroup& getTriggerGroup(const InputMsg& message, bool maxDetail) {
        return message.group_i(maxDetail);
    }

  private:
    // getAllPlatforms_i, reporting a string that does not resolve.
    int getListedPlatforms(std::vector<Platform*>& platforms, const std::string& platformNames) const;

    OperationRegistry m_registry;
    PlatformTable m_platforms;
    ConfigRules m_rules;
};

}  // namespace pwr
