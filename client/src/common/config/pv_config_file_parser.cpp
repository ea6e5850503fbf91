/*
 * Keeps the one configuration model of the process and answers queries from it. parse drops the
 * old model, creates a Parser, installs the collector lookup and lets readModel fill the registry,
 * read the files and check the parents. The queries first ask hasModel, then let the Parser
 * resolve the platform name string and prefix to messages, which they filter by trigger or search
 * for constants. The check functions flatten those constants into FeatureConstant lists and hand
 * them to the value checks. Messages and capabilities are passed out as pointers into the model,
 * so they end with it.
 */
#include "config/pv_config_file_parser.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "config/config_references.h"
#include "config/operation.h"
#include "config/parser.h"
#include "runtime/logging.h"

namespace pwr {

namespace {

// The collector lookup that immediate reads and writes use while a model exists.
CollectorPlugin* collectorOfParsedConfiguration(const std::string& keyword) {
    // The parser is fetched anew at each call, so no pointer to a Parser is kept across a destroy
    // or a new parse.
    const Parser* parser = PVConfigFileParser::instance()->getParser();
    return parser != nullptr ? parser->getCollectorFor(keyword) : nullptr;
}

// Reads the files into the model: 0, or -1 after the failure has been reported. What was
// read before a failure stays.
int readModel(Parser& parser, const std::vector<std::string>& files,
              const std::vector<CollectorPlugin*>& collectors, const SystemMetadata& system) {
    // The registry must be filled before any file is read, since attaching an operation to a
    // message clones the prototype registered for its keyword.
    if (parser.buildOperationRegistry(collectors, system) != 0) {
        std::fprintf(stderr, "ERROR initializing parser\n");
        return -1;
    }
    for (const std::string& path : files) {
        // The first file that fails ends the reading: later files are not opened and the parents
        // are not checked.
        if (parser.readConfigFile(path) != 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_FATAL) << "ERROR parsing config file " << path << "!" << std::endl;
            return -1;
        }
    }
    // This has to wait until the last file, because a parent may be defined in a later file than
    // its child.
    if (!parser.checkUndefinedParents()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_FATAL)
            << "config file parser sanity checks did NOT pass -- config files are invalid!" << std::endl;
        return -1;
    }
    return 0;
}

}  // namespace

// Constructor and destructor are defined here, where Parser is a complete type; the header only
// declares it, and unique_ptr needs the full type to delete it.
PVConfigFileParser::PVConfigFileParser() = default;
PVConfigFileParser::~PVConfigFileParser() = default;

PVConfigFileParser* PVConfigFileParser::instance() {
    static PVConfigFileParser parser;
    return &parser;
}

void PVConfigFileParser::destroy() {
    // The lookup is withdrawn before the model it reads from is deleted.
    setCollectorLookup(nullptr);
    m_parser.reset();
}

int PVConfigFileParser::parse(const std::vector<std::string>& files,
                              const std::vector<CollectorPlugin*>& collectors, const SystemMetadata& system) {
    // The old model goes before the new files are read, so pointers handed out earlier end here
    // even if this parse fails.
    destroy();
    m_parser = std::make_unique<Parser>();
    setCollectorLookup(&collectorOfParsedConfiguration);
    // An exception derived from std::exception becomes -1 like a reported failure, and m_parser
    // keeps what had been read.
    try {
        return readModel(*m_parser, files, collectors, system);
    } catch (const std::exception& error) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "EXCEPTION CAUGHT: " << error.what() << std::endl;
    }
    return -1;
}

// Each query calls this before it uses m_parser, which is null without a model.
bool PVConfigFileParser::hasModel() const {
    if (!m_parser) {
        PW_ERROR("ERROR: no collection configuration has been parsed!\n");
        return false;
    }
    return true;
}

int PVConfigFileParser::getPlatformName(std::string& name,
                                        const std::pair<std::string, std::string>& specifier) const {
    // Clearing first gives an empty name when there is no model. A result of 0 does not mean a
    // match: an unknown pair also gives 0, with "".
    name.clear();
    return hasModel() ? m_parser->getPlatformName_i(name, specifier) : -1;
}

// Triggers play no part here, so a prefix can count as supported while getMessagesFor selects none
// of its messages for a given trigger.
bool PVConfigFileParser::isPlatformPrefixSupported(const std::string& platformNames,
                                                   const std::string& prefix) const {
    std::vector<InputMsg*> messages;
    return hasModel() && m_parser->getMessagesFor_i(messages, platformNames, prefix) == 0;
}

int PVConfigFileParser::getMessagesFor(std::vector<InputMsg*>& messages, const std::string& platformNames,
                                       const std::string& prefix,
                                       const std::vector<std::string>& triggerNames,
                                       const CollectionType& type) const {
    std::vector<InputMsg*> resolved;
    // On failure the caller's vector is left as it was. A result of 0 can still append nothing,
    // when messages exist but none is triggered.
    if (!hasModel() || m_parser->getMessagesFor_i(resolved, platformNames, prefix) != 0) {
        return -1;
    }
    const bool initAsked = std::find(triggerNames.begin(), triggerNames.end(), "INIT") != triggerNames.end();
    for (InputMsg* message : resolved) {
        // Chooses the active group that getTriggers() returns next. MAX_DETAIL passes (true,
        // false), NORMAL_ELSE_MAX_DETAIL (false, true), and NORMAL or another value (false,
        // false). The choice is made on the model's own message, although this method is const, so
        // a later call with another type changes it for holders of the same pointer.
        message->setTrigger(type == COLLECTION_TYPE_MAX_DETAIL,
                            type == COLLECTION_TYPE_NORMAL_ELSE_MAX_DETAIL);
        const PWSet<std::string>& active = message->getTriggers();
        // One name in common is enough: asked for "INIT" and "SAMPLE", a message whose active
        // group holds just "SAMPLE" is taken.
        const bool triggered =
            std::any_of(triggerNames.begin(), triggerNames.end(),
                        [&active](const std::string& name) { return active.count(name) != 0; });
        if (triggered) {
            // Constants without triggers count as INIT, so they are found only when "INIT" is
            // among the names. Only the first operation is looked at; front() needs a non-empty
            // list, and Platform::getMessagesFor leaves out messages without operations.
            messages.push_back(message);
        } else if (active.empty() && initAsked &&
                   message->getOperations().front()->getOperation() == "CONSTANT") {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "DEBUG: found IMPLICIT INIT for message: " << platformNames
                                              << "_" << prefix << "_" << message->getName() << std::endl;
            messages.push_back(message);
        }
    }
    return 0;
}

int PVConfigFileParser::getConstantsFor(std::vector<FeatureConstant>& constants, const std::string& platformNames,
                                        const std::string& prefix) const {
    std::vector<InputMsg*> resolved;
    if (!hasModel() || m_parser->getMessagesFor_i(resolved, platformNames, prefix) != 0) {
        return -1;
    }
    for (const InputMsg* message : resolved) {
        for (const Operation* operation : message->getOperations()) {
            // The cast gives null for other kinds of operation, which are passed over. Messages
            // without constants therefore add nothing, and the result is still 0.
            const auto* constant = dynamic_cast<const CONSTANTOperation*>(operation);
            if (constant == nullptr) {
                continue;
            }
            for (const auto& [key, value] : *constant) {
                // The platform is the message's own, which may be an ancestor of the listed one
                // when the prefix is extended. The same key can then appear once for each
                // platform.
                constants.push_back(FeatureConstant{message->getPlatformName(), key, value});
            }
        }
    }
    return 0;
}

bool PVConfigFileParser::checkFeatureValues(const std::string& featureName, const std::string& platformNames,
                                            const std::string& prefix) const {
    std::vector<FeatureConstant> constants;
    // Without messages for the prefix there is nothing to refuse, so the answer is true. Past this
    // point a model is known to exist, which is why m_parser is used below without asking hasModel
    // again.
    if (getConstantsFor(constants, platformNames, prefix) != 0) {
        return true;
    }
    if (!checkFeatureConstants(featureName, constants)) {
        return false;
    }
    std::vector<InputMsg*> resolved;
    m_parser->getMessagesFor_i(resolved, platformNames, prefix);
    std::vector<FeatureOperation> operations;
    for (const InputMsg* message : resolved) {
        // The names are collected afresh for each message and checked against that message's
        // platform, while operations gathers those of the whole feature for the reference check at
        // the end.
        std::vector<std::string> names;
        for (const Operation* operation : message->getOperations()) {
            if (dynamic_cast<const CONSTANTOperation*>(operation) == nullptr) {
                names.push_back(operation->getName());
                operations.push_back(
                    FeatureOperation{message->getPlatformName(), operation->getName(), message->getName()});
            }
        }
        if (!checkFeatureOperationNames(featureName, message->getPlatformName(), names)) {
            return false;
        }
    }
    // What the values name, against what the feature's values and operations offer.
    return checkFeatureReferences(featureName, constants, operations);
}

bool PVConfigFileParser::checkArchitectureValues(const std::string& platformNames) const {
    std::vector<InputMsg*> messages;
    // A failed lookup makes the first comparison true, so platforms without architecture details
    // pass and the message check is not run.
    return getMessagesFor(messages, platformNames, "ARCH-DETAILS", {"INIT"}, COLLECTION_TYPE_NORMAL_ELSE_MAX_DETAIL) !=
               0 ||
           checkArchitectureMessages(messages);
}

bool PVConfigFileParser::checkArchitectureMessages(const std::vector<InputMsg*>& messages) {
    std::vector<FeatureConstant> constants;
    for (const InputMsg* message : messages) {
        // A null entry ends the list; the constants gathered before it are still checked.
        if (message == nullptr) {
            break;
        }
        for (const Operation* operation : message->getOperations()) {
            if (const auto* constant = dynamic_cast<const CONSTANTOperation*>(operation)) {
                for (const auto& [key, value] : *constant) {
                    constants.push_back(FeatureConstant{message->getPlatformName(), key, value});
                }
            }
        }
    }
    return checkArchitectureConstants(constants);
}

int PVConfigFileParser::getCapabilitiesFor(std::vector<const ConfigCap*>& capabilities,
                                           const std::string& platformNames) const {
    // Unlike getMessagesFor and getConstantsFor, which append, this replaces the contents, so the
    // vector is empty when there is no model.
    capabilities.clear();
    return hasModel() ? m_parser->getCapabilitiesFor(capabilities, platformNames) : -1;
}

}  // namespace pwr
