// The collection configuration parser: reads the configuration files against the collectors
// that are loaded, identifies the platform of the running system by its specifiers, and
// answers which capabilities and input messages (with their operations and triggers) apply
// to a list of platforms and a feature prefix.
//
// Platform name string: entries "<TYPE>=<NAME>" separated by ',' (FMS=ZETA-LITE,PCI=ZETA).
//
// The model belongs to the parser: the messages and capabilities handed out stay valid
// until destroy or the next parse. A parse that fails keeps what was read before the
// failure, and the queries answer from it; before the first parse and after destroy they
// fail (-1, false, or an empty name).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config_value.h"

class CollectorPlugin;

namespace pwr {

class ConfigCap;
class InputMsg;
class Parser;
struct SystemMetadata;

// Which trigger group of each message a collection uses. Other values act as NORMAL.
enum CollectionType : uint8_t {
    COLLECTION_TYPE_NORMAL = 0,
    COLLECTION_TYPE_MAX_DETAIL = 1,
    // The normal group, or the maximum-detail group of a message without normal triggers.
    COLLECTION_TYPE_NORMAL_ELSE_MAX_DETAIL = 2,
};

class PVConfigFileParser {
  public:
    // The one parser, created on first use.
    static PVConfigFileParser* instance();

    // Deletes the model, if any.
    void destroy();
    // Replaces the model with the files, read in order, after the registry of the
    // collectors' operations has been built against the system. 0, or -1 at the first file
    // that fails or when a platform's parent is never defined; the model then holds what
    // was read.
    int parse(const std::vector<std::string>& files, const std::vector<CollectorPlugin*>& collectors,
              const SystemMetadata& system);

    // The platform that the (type, value) pair identifies, or "". 0, or -1 without a model.
    int getPlatformName(std::string& name, const std::pair<std::string, std::string>& specifier) const;
    // Whether the platforms have at least one message for the prefix.
    bool isPlatformPrefixSupported(const std::string& platformNames, const std::string& prefix) const;
    // Appends the messages of the prefix whose active trigger group (chosen by the type)
    // holds one of the trigger names; asked for "INIT", also those of constants without
    // triggers. 0, or -1 when the platforms have no message for the prefix.
    int getMessagesFor(std::vector<InputMsg*>& messages, const std::string& platformNames,
                       const std::string& prefix, const std::vector<std::string>& triggerNames,
                       const CollectionType& type) const;
    // Appends the constants of every message of the prefix, whatever their triggers, in the
    // order of the messages. 0, or -1 when the platforms have no message for the prefix.
    int getConstantsFor(std::vector<FeatureConstant>& constants, const std::string& platformNames,
                        const std::string& prefix) const;
    // Reads every value the configuration gives a plug-in's feature of the prefix by its kind
    // (checkFeatureConstants), as a run does before it sets the feature up and as the
    // configuration dump does for every feature, and the names of its register operations where
    // its plug-in reads them: false, after one ERROR line naming the key, when one is refused.
    bool checkFeatureValues(const std::string& featureName, const std::string& platformNames,
                            const std::string& prefix) const;
    // Reads every value the configuration gives the architecture details (the constants of
    // their INIT messages) by its kind, as a run does before it reads the details and as the configuration dump does for
    // every platform: false, after one ERROR line naming the key, when one is refused.
    bool checkArchitectureValues(const std::string& platformNames) const;
    // The same for the architecture details' INIT messages as a run has them.
    static bool checkArchitectureMessages(const std::vector<InputMsg*>& messages);
    // The capabilities of the platforms, in list order. 0, or -1.
    int getCapabilitiesFor(std::vector<const ConfigCap*>& capabilities,
                           const std::string& platformNames) const;

    // The model, or null before the first parse and after destroy.
    const Parser* getParser() const { return m_parser.get(); }

    PVConfigFileParser(const PVConfigFileParser&) = delete;
    PVConfigFileParser& operator=(const PVConfigFileParser&) = delete;

  private:
    PVConfigFileParser();
    ~PVConfigFileParser();

    // Reports a query made without a model; true when there is one.
    bool hasModel() const;

    std::unique_ptr<Parser> m_parser;
};

}  // namespace pwr
