/*
 * Feeds configuration statements to the rules, attaches operations to messages and answers queries
 * about the platforms that result. Operations are cloned from the registry's prototypes, so the
 * registry has to be built before one can be added. Message and capability queries first turn a
 * "TYPE=NAME,..." string into a list of platforms, ordered from specific to general with the root
 * last. They then read that list in order, so its order decides which platform's messages are
 * used.
 */
#include "config/parser.h"

#include "config/config_line.h"
#include "config/operation.h"
#include "framework/plugin.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace pwr {

namespace {

// Appends the batch unless one of its messages has the name of one collected already, which
// is reported.
bool addUnlessClashing(std::vector<InputMsg*>& collected, const std::vector<InputMsg*>& batch) {
    // Compares the batch with what was collected before it, not with itself. A single shared name
    // rejects the whole batch, including its messages that do not clash, so collected is either
    // extended completely or left untouched.
    for (const InputMsg* parent : batch) {
        for (const InputMsg* child : collected) {
            if (parent->getName() == child->getName()) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kConfigParserTag,
                           "WARNING: Parent message (%s) clashes with child message (%s)\n",
                           parent->getFullName().c_str(), child->getFullName().c_str());
                return false;
            }
        }
    }
    collected.insert(collected.end(), batch.begin(), batch.end());
    return true;
}

}  // namespace

Parser::Parser() : m_rules(*this) {}

Parser::~Parser() = default;

int Parser::readConfigFile(const std::string& path) {
    return readConfigStatements(
        path, [this](std::vector<std::string>& tokens) { return m_rules.platformSub(tokens); });
}

int Parser::parseStream(FILE* stream) {
    return parseConfigStatements(
        stream, [this](std::vector<std::string>& tokens) { return m_rules.platformSub(tokens); });
}

int Parser::addOperationToMessage(InputMsg* message, const std::string& operationName,
                                  const std::string& keyword, Operation*& operation) {
    // Cleared first because a return of 0 does not promise an operation: a known keyword that is
    // unavailable on this platform also returns 0 and leaves this null. Callers have to test the
    // pointer as well as the result.
    operation = nullptr;
    bool available = false;
    const Operation* prototype = m_registry.getOperationPrototype(keyword, available);
    if (message == nullptr || prototype == nullptr) {
        return -1;
    }
    // The operations of a message share one collector. Looking at the front one is enough, since
    // later additions made here had to pass the same test against it.
    if (message->getOperationCount() != 0) {
        CollectorPlugin* current = getCollectorFor(message->getOperations().front()->getOperation());
        CollectorPlugin* wanted = getCollectorFor(keyword);
        if (current != nullptr && wanted != nullptr && current != wanted) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "Cannot add operation " << keyword << " to message " << message->getFullName()
                << " because the collectors are different!" << std::endl;
            return -1;
        }
    }
    // A second request under the same name hands back the operation already there, so repeating it
    // adds nothing. The keyword is not compared, just the name.
    for (Operation* existing : *message) {
        if (existing->getName() == operationName) {
            operation = existing;
            return 0;
        }
    }
    if (!available) {
        PW_INFO("INFO: Didn't add operation %s to msg %s because op is not available on current platform!\n",
                operationName.c_str(), message->getName().c_str());
        return 0;
    }
    // The prototype is shared by all messages that use the keyword, so the name is set on a copy.
    operation = prototype->clone();
    operation->setName(operationName);
    message->addOperation(operation);
    return 0;
}

int Parser::getPlatformName_i(std::string& name, const std::pair<std::string, std::string>& specifier) const {
    const std::string& type = specifier.first;
    const std::string& value = specifier.second;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kConfigParserTag, "INFO: getPlatformName_i::type:%s, valueOrRange:%s\n",
               type.c_str(), value.c_str());
    // A partial match (grade 1) counts only while nothing is chosen, so the first one is kept; an
    // exact match (grade 2) replaces it. If A and B match partly and C exactly, C is chosen;
    // without C it is A.
    const Platform* chosen = nullptr;
    for (const auto& entry : m_platforms.getPlatforms()) {
        bool exact = false;
        for (const auto& candidate : entry.second->getSpecifiers()) {
            const int grade = candidate->is_match(type, value);
            if (grade == 1 && chosen == nullptr) {
                chosen = entry.second.get();
                PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kConfigParserTag)
                    << "Found partial match for specifier: " << type << "=" << value
                    << " in Platform specifier " << candidate->toString() << std::endl;
            } else if (grade == 2) {
                chosen = entry.second.get();
                exact = true;
                PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kConfigParserTag)
                    << "Found exact match for specifier: " << type << "=" << value
                    << " in Platform specifier " << candidate->toString() << std::endl;
            }
        }
        // Tested after the platform's specifiers have been gone through, so an exact match ends
        // the search over the remaining platforms.
        if (exact) {
            break;
        }
    }
    // No match is not an error: the name is empty and the result is still 0, so callers have to
    // check the name.
    name = chosen != nullptr ? chosen->getName() : std::string();
    return 0;
}

int Parser::getAllPlatforms_i(std::vector<Platform*>& platforms, const std::string& platformNames) const {
    Tokenizer entries(platformNames, ",");
    // Held back until the end so that the root comes once, after the more specific platforms. If A
    // has parent P, and both P and B have parent R, then "x=A,y=B" gives A, P, B, R.
    Platform* root = nullptr;
    for (const std::string& entry : entries.get_all_tokens()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "pwr::Parser::getAllPlatforms_i"
                                         << " looking at token " << entry << std::endl;
        Tokenizer parts(entry, "=");
        const std::vector<std::string>& typeAndName = parts.get_all_tokens();
        // The type has to be present, but the lookup below goes by the name alone.
        if (typeAndName.size() < 2) {
            PW_WARNING("WARNING: invalid platform name entry %s: MUST be of form <TYPE>=<NAME>!\n",
                       entry.c_str());
            return -1;
        }
        Platform* platform = m_platforms.findPlatform(typeAndName[1]);
        if (platform == nullptr) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "ERROR: no platform \"" << typeAndName[1] << "\" defined in config file!" << std::endl;
            return -1;
        }
        // Stops at the platform without a parent, which is not added here. An ancestor below the
        // root that two entries share is added once for each of them.
        for (; platform->getParent() != nullptr; platform = platform->getParent()) {
            platforms.push_back(platform);
        }
        if (root == nullptr) {
            root = platform;
        }
    }
    if (root != nullptr) {
        platforms.push_back(root);
    }
    return 0;
}

int Parser::getListedPlatforms(std::vector<Platform*>& platforms, const std::string& platformNames) const {
    // The list is appended to, not cleared, and after a failure it may hold the platforms of
    // earlier entries, so callers start with an empty vector and drop it on error.
    if (getAllPlatforms_i(platforms, platformNames) != 0) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "couldn't retrieve valid list of platforms from platform name string = " << platformNames
            << std::endl;
        return -1;
    }
    return 0;
}

int Parser::getMessagesFor_i(std::vector<InputMsg*>& messages, const std::string& platformNames,
                             const std::string& prefix) const {
    messages.clear();
    std::vector<Platform*> platforms;
    if (getListedPlatforms(platforms, platformNames) != 0) {
        return -1;
    }
    std::vector<InputMsg*> batch;
    for (const Platform* listed : platforms) {
        std::vector<InputMsg*> collected;
        // Climbs from the listed platform towards its root, adding the messages of each ancestor
        // for as long as the inherit mode allows it.
        for (const Platform* platform = listed; platform != nullptr;) {
            platform->getMessagesFor(batch, prefix);
            if (!addUnlessClashing(collected, batch)) {
                PW_ERROR("ERROR: Duplicate messages found\n");
            }
            InheritMode mode = INHERIT_OVERRIDE;
            // A platform that sets no mode for the prefix is treated like one that says override:
            // its own messages are used and its parents are not consulted.
            if (!platform->getInheritMode(prefix, mode) || mode == INHERIT_OVERRIDE) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kConfigParserTag, "INFO: OVERRIDE found for prefix %s\n",
                           prefix.c_str());
                break;
            }
            platform = platform->getParent();
        }
        messages.insert(messages.end(), collected.begin(), collected.end());
        // The first listed platform that yields messages ends the search, so a later one, such as
        // the root, serves as a fallback. With A, P, R listed and nothing collected from A, P is
        // tried next.
        if (!collected.empty()) {
            break;
        }
    }
    // Finding nothing counts as a failure here, unlike in getCapabilitiesFor(), which returns 0
    // with an empty list.
    return messages.empty() ? -1 : 0;
}

int Parser::getCapabilitiesFor(std::vector<const ConfigCap*>& capabilities,
                               const std::string& platformNames) const {
    capabilities.clear();
    std::vector<Platform*> platforms;
    if (getListedPlatforms(platforms, platformNames) != 0) {
        return -1;
    }
    for (const Platform* platform : platforms) {
        for (const auto& entry : platform->getConfigCaps()) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                << "platform " << platform->getName() << " is looking at cap pair: " << entry.first << " :=> "
                << entry.second->getName() << std::endl;
            // Capabilities of all listed platforms are gathered, specific before general, and
            // equal names are not merged. The pointers stay owned by their platforms, so they are
            // valid only as long as those entries exist.
            capabilities.push_back(entry.second.get());
        }
    }
    return 0;
}

}  // namespace pwr
