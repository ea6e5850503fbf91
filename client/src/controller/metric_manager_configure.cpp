// MetricManager::configureFeatures: the features of a collection turned into the messages
// of the collectors, the metadata of the result and the FINI messages of finalize.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "config/config_value.h"
#include "config/input_msg.h"
#include "config/operation.h"
#include "config/pv_config_file_parser.h"
#include "controller/generic_metric_plugin.h"
#include "controller/generic_rules/generic_rule_set.h"
#include "controller/metric_manager.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/requested_features.h"
#include "hw_operations/hw_operation.h"
#include "runtime/base_address.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kMetricManagerConfigureTag = "metric-manager";
constexpr const char* kImplicitFeature = "hibernation";
const std::vector<std::string> kMetricManagerConfigureInitTrigger = {"INIT"};
const std::vector<std::string> kMetricManagerConfigureCollectionTriggers = {"BEGIN",    "END",        "POLL",
                                                      "NOTIFIER", "TRACEPOINT", "FINI"};

template <typename T>
void deleteAll(std::vector<T*>& objects) {
    for (T* object : objects) {
        delete object;
    }
    objects.clear();
}

// A capability dropped after its set-up ran never reaches finalize: the FINI messages it
// was given run at once, so that what the set-up changed (registers) is put back.
void runFinalizationOfDropped(const std::vector<pwr::InputMsg*>& messages) {
    for (const pwr::InputMsg* message : messages) {
        if (message == nullptr || message->getTriggers().count("FINI") == 0) {
            continue;
        }
        pwr::OptionPairs values;
        if (message->execute(values) != 0) {
            PW_WARNING("WARNING: couldn't finalize message %s\n", message->getName().c_str());
        }
    }
}

// Where a set-up message reads, as a user finds it: "MSR 0x1234", "PCI 0:20.2 offset 0x10",
// one per operation, joined by ", ".
std::string setUpSourcesOf(const pwr::InputMsg& message) {
    const auto hex = [](const pwr::Operation& operation, const char* key, std::string& text) {
        std::string value;
        if (!operation.getSetting(key, value)) {
            return false;
        }
        uint64_t number = 0;
        if (!pwr::tryStringToNumber(value, number)) {
            text = value;
            return true;
        }
        char digits[24];
        std::snprintf(digits, sizeof digits, "0x%llx", static_cast<unsigned long long>(number));
        text = digits;
        return true;
    };
    std::string sources;
    for (const pwr::Operation* operation : message.getOperations()) {
        if (operation == nullptr || operation->getOperation() == "CONSTANT") {
            continue;
        }
        std::string source = operation->getOperation();
        std::string bus;
        std::string device;
        std::string function;
        std::string offset;
        std::string address;
        if (operation->getSetting("BUS", bus) && operation->getSetting("DEVICE", device) &&
            operation->getSetting("FUNCTION", function)) {
            source += " " + bus + ":" + device + "." + function;
            if (hex(*operation, "OFFSET", offset)) {
                source += " offset " + offset;
            }
        } else if (hex(*operation, "ADDRESS", address)) {
            source += " " + address;
        }
        sources += (sources.empty() ? "" : ", ") + source;
    }
    return sources;
}

// The reason a set-up value could not be read: the value, where it is read and why.
// How a set-up read that gave no value failed, after the value's name and sources.
const char* unreadCause(int read, bool several) {
    if (read == kImmediateNoReading) {
        return several ? " read all ones (no reading) on this system" : " reads all ones (no reading) on this system";
    }
    return read == kImmediateDenied ? " could not be read on this system (access denied)"
                                    : " could not be read on this system";
}

std::string unreadSetUpValue(const pwr::InputMsg& message, int read) {
    const std::string sources = setUpSourcesOf(message);
    return "the set-up value " + message.getName() + (sources.empty() ? "" : " (" + sources + ")") +
           unreadCause(read, false);
}

}  // namespace

std::string unreadSetUpValueReason(const pwr::InputMsg& message, int read) {
    return unreadSetUpValue(message, read);
}

namespace {

// A set-up value that is a base (its name ends in BASE or BASEADDR: "MMIO-BASEADDR",
// "SSRAMBASE") read from a register, what its read gave, and its value when it gave one.
struct SetUpBase {
    static constexpr std::size_t kNoValue = ~std::size_t{0};
    const pwr::InputMsg* message = nullptr;
    int read = 0;
    std::size_t value = kNoValue;  // its place among the set-up values
};

bool isBaseMessage(const pwr::InputMsg& message) {
    const std::string& name = message.getName();
    const auto endsWith = [&name](const char* tail) {
        const std::size_t length = std::strlen(tail);
        return name.size() >= length && name.compare(name.size() - length, length, tail) == 0;
    };
    if (!endsWith("BASE") && !endsWith("BASEADDR")) {
        return false;
    }
    for (const pwr::Operation* operation : message.getOperations()) {
        if (operation != nullptr && operation->getOperation() != "CONSTANT") {
            return true;
        }
    }
    return false;
}

// The line that refuses the feature for a base that locates nothing ("<feature>: The base ..."),
// or empty when it locates something. Its address bits are those of the feature's configured
// mask (a value named ...BASEADDR-MASK), else those of a memory base address register.
std::string baseLocatesNothing(const SetUpBase& base, const pwr::OptionPairs& values, const std::string& feature) {
    uint64_t mask = pwr::kBarAddressMask;
    for (const auto& [key, value] : values) {
        uint64_t number = 0;
        if (key.find("BASEADDR-MASK") != std::string::npos && pwr::tryStringToNumber(value, number) && number != 0) {
            mask = number;
        }
    }
    uint64_t number = 0;
    const bool read = base.read == 0 && base.value < values.size() && pwr::tryStringToNumber(values[base.value].second, number);
    if (read && pwr::baseLocates(number, mask)) {
        return std::string();
    }
    return pwr::baseLocatesNothingLine(feature, base.message->getName(), setUpSourcesOf(*base.message), read, number,
                                       base.read == kImmediateNoReading, std::string());
}

// The line of set-up values a feature goes on without, all read alike: "the set-up values
// PL1-LIMIT-VAL, PL2-LIMIT-VAL (MSR 0x610) could not be read on this system".
std::string unreadSetUpValues(const std::vector<std::pair<const pwr::InputMsg*, int>>& unread) {
    std::string names;
    std::string sources;
    bool alike = true;
    for (const auto& [message, read] : unread) {
        names += (names.empty() ? "" : ", ") + message->getName();
        const std::string source = setUpSourcesOf(*message);
        if (!source.empty() && sources.find(source) == std::string::npos) {
            sources += (sources.empty() ? "" : ", ") + source;
        }
        alike = alike && std::string_view(unreadCause(read, true)) == unreadCause(unread.front().second, true);
    }
    if (!alike || unread.size() == 1) {
        std::string said;
        for (const auto& [message, read] : unread) {
            said += (said.empty() ? "" : "; ") + unreadSetUpValue(*message, read);
        }
        return said;
    }
    return "the set-up values " + names + (sources.empty() ? "" : " (" + sources + ")") +
           unreadCause(unread.front().second, true);
}

// Why a rule-driven feature whose set-up could not read its rules is refused.
constexpr const char* kRulesUnreadReason = "its rules could not be read when the collection was set up";

// The refusal line of a feature refused after its set-up (its rules cannot be collected, or it
// is collected only through refused features). A reason said already on a line of its own
// (`said`, the line's reason) is not said again; otherwise the refusal line gives it, as a
// requirement's refusal does.
void sayRefusalLine(const std::string& name, const std::string& said, const std::string& reason) {
    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Cannot collect feature: " << name
                                      << (said.empty() && !reason.empty() ? ": " + reason : std::string())
                                      << std::endl;
}

// A set-up's line said as a feature's reason names the feature: "WARNING: text" becomes
// "WARNING: name: text" when the text does not name it already.
std::string namingFeature(const std::string& line, const std::string& name) {
    if (line.empty() || line.find(name) != std::string::npos) {
        return line;
    }
    const std::size_t level = line.find(": ");
    const bool levelWord = level != std::string::npos && level > 0 &&
                           std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(level),
                                       [](char c) { return c >= 'A' && c <= 'Z'; });
    return levelWord ? line.substr(0, level + 2) + name + ": " + line.substr(level + 2) : name + ": " + line;
}

// The capability's name or one of its groups is in the list.
bool isNamedIn(const pwr::MetricPluginCapability& capability, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (capability.getName() == name || capability.getGroupNames().count(name) != 0) {
            return true;
        }
    }
    return false;
}

// The message of the list with the same plug-in, metric and message ids, or null.
const pwr::InputMsg* sameIdsIn(const std::vector<pwr::InputMsg*>& list, const pwr::InputMsg& message) {
    for (const pwr::InputMsg* other : list) {
        if (other != nullptr && other->getPluginID() == message.getPluginID() &&
            other->getMetricID() == message.getMetricID() && other->getMsgID() == message.getMsgID()) {
            return other;
        }
    }
    return nullptr;
}

}  // namespace

bool MetricManager::checkTelemetrySlots(const std::vector<pwr::InputMsg*>& messages) {
    // The IDs this capability added, taken out again when it is refused.
    std::vector<std::pair<std::set<std::string>*, std::string>> added;
    for (const pwr::InputMsg* message : messages) {
        if (message == nullptr) {
            continue;
        }
        for (const pwr::Operation* operation : *message) {
            if (operation == nullptr || operation->getOperation() != "TELEM") {
                continue;
            }
            std::string unit;
            std::set<std::string>* slots = nullptr;
            if (operation->getSetting("UNIT", unit)) {
                slots = unit == "PUNIT" ? &punitSlots : unit == "PMC" ? &pmcSlots : nullptr;
            }
            if (slots == nullptr) {
                PW_WARNING("WARNING: telem without a valid unit?!\n");
                continue;
            }
            std::string id;
            if (!operation->getSetting("ID", id)) {
                PW_WARNING("WARNING: telem without a valid id?!\n");
                continue;
            }
            if (slots->count(id) != 0) {
                continue;
            }
            if (slots->size() >= kTelemetrySlots) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerConfigureTag, "INFO: Total # of P-unit slots already equals max!\n");
                for (const auto& [set, value] : added) {
                    set->erase(value);
                }
                return false;
            }
            slots->insert(id);
            added.emplace_back(slots, id);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kMetricManagerConfigureTag, "INFO: OK, added id = %s, size = %zu\n", id.c_str(),
                       slots->size());
        }
    }
    return true;
}

bool MetricManager::configureCapability(pwr::MetricPluginCapability& capability,
                                        std::vector<pwr::InputMsg*>& messages,
                                        std::vector<pwr::Metadata*>& metadata, bool& pollingRequired,
                                        DryRunNames& dryRunNames, bool dryRun,
                                        const pwr::SystemMetadata& system,
                                        const pwr::PVConfigFileParser& parser, bool namedByUser,
                                        bool& configured) {
    auto* owner = dynamic_cast<MetricPlugin*>(capability.getOwner());
    if (owner == nullptr) {
        return false;
    }
    const std::string& name = capability.getName();
    const std::string& prefix = capability.getConfigFilePrefix();
    const std::string fullName = system.platformName + "_" + prefix;

    // Every value the configuration gives the plug-in is read by its kind before anything of
    // the feature is set up: one that is not a value of its kind refuses the feature, with the
    // key, the value and why. A rule-driven feature's constants belong to its rule language,
    // which checks them when its rules are read.
    if (dynamic_cast<GenericMetricPlugin*>(owner) == nullptr) {
        if (!parser.checkFeatureValues(name, system.platformName, prefix)) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Cannot collect feature: " << name << std::endl;
            return false;
        }
    }

    std::vector<pwr::InputMsg*> initMessages;
    if (parser.getMessagesFor(initMessages, system.platformName, prefix, kMetricManagerConfigureInitTrigger,
                              pwr::COLLECTION_TYPE_NORMAL_ELSE_MAX_DETAIL) != 0) {
        PW_WARNING("WARNING: ERROR retrieving INIT messages for %s\n", fullName.c_str());
        return false;
    }
    // A feature the help offers only after probing its set-up (its collection reads only
    // constants) was not probed for this collection: its one set-up decides here, as the probe
    // would have, and a refusal names the feature instead of leaving it unknown.
    const bool decidedBySetUp = needsDynamicCheck(capability, parser, system.platformName);
    // What the set-up warns while it runs is kept when the verbosity hides it: a refusal then
    // comes with the set-up's own reason.
    std::optional<pwr::HiddenWarningCapture> setUpWarnings(std::in_place);
    // A set-up may give its reason as a note for the reports instead of a line.
    const std::size_t notesBefore =
        g_pluginEnvironment != nullptr ? g_pluginEnvironment->getQueuedMessages().size() : 0;
    const auto refuse = [this, owner, &name, &capability, &setUpWarnings, decidedBySetUp, namedByUser,
                         notesBefore](const std::string& given = std::string()) {
        const std::string reason = namingFeature(
            setUpWarnings && !setUpWarnings->sawErrorLine() ? setUpWarnings->lastLine() : std::string(), name);
        // The reason kept for the result: the one given, the hidden warning, else the last
        // error line the set-up wrote.
        // A reason the plug-in stated for this feature is its own, also when the plug-in
        // printed it once for several features.
        const std::string stated = given.empty() ? owner->getRefusalReason(name) : std::string();
        std::string kept = given.empty() ? stated : given;
        if (kept.empty() && setUpWarnings) {
            kept = !reason.empty() ? reason
                   : setUpWarnings->errorLines().empty() ? std::string()
                                                        : setUpWarnings->errorLines().back();
        }
        // The rule language names the rule it cannot read and why on lines of its own, which do
        // not name the feature: the refusal says what they mean for it.
        const bool rulesUnread = kept.empty() && dynamic_cast<GenericMetricPlugin*>(owner) != nullptr;
        if (rulesUnread) {
            kept = kRulesUnreadReason;
        }
        if (kept.empty() && g_pluginEnvironment != nullptr &&
            g_pluginEnvironment->getQueuedMessages().size() > notesBefore) {
            kept = g_pluginEnvironment->getQueuedMessages().back();
            setUpNotesOfPlugins[owner] = kept;
        }
        // Without a word of its own, the set-up met again what its plug-in noted for an earlier
        // feature of this collection (no devices of its kind, say).
        if (const auto noted = setUpNotesOfPlugins.find(owner); kept.empty() && noted != setUpNotesOfPlugins.end()) {
            kept = noted->second;
        }
        setUpWarnings.reset();
        // A group's member that this system cannot collect is left out of the group, as the
        // help leaves it out; only a feature named on its own is refused by name.
        if (decidedBySetUp && !namedByUser) {
            PW_DEBUG("DEBUG: %s is left out of its group: its set-up found nothing to collect here\n",
                     name.c_str());
            return false;
        }
        if (!reason.empty() && !capability.isDependent()) {
            PW_ERROR("%s\n", reason.c_str());
        }
        PW_LOG_STREAM(capability.isDependent() ? PW_LOG_LEVEL_WARNING : PW_LOG_LEVEL_ERROR)
            << "Cannot collect feature: " << name
            << (rulesUnread       ? std::string(": ") + kRulesUnreadReason + " (said above)"
                : !stated.empty() ? ": " + stated
                                  : std::string())
            << std::endl;
        if (!capability.isDependent()) {
            noteRefusedAtConfigure(name, kept.empty() ? "its set-up found it cannot be collected on this system" : kept);
        }
        return false;
    };
    pwr::OptionPairs initValues;
    const pwr::InputMsg* failedInit = nullptr;
    int failedRead = 0;
    // The bases the set-up reads, with what each read gave.
    std::vector<SetUpBase> bases;
    // The set-up values the feature does without, unread, by what it goes without then.
    std::map<std::string, std::vector<std::pair<const pwr::InputMsg*, int>>> unreadOptional;
    // Every set-up value that gave no reading, with how: the set-up looks them up by name.
    pwr::UnreadSetUpValues unreadValues;
    for (const pwr::InputMsg* message : initMessages) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Received INIT message " << message->getName() << std::endl;
        const std::size_t valuesBefore = initValues.size();
        const int read = message->execute(initValues);
        if (read != 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "ERROR reading/writing init values from message "
                                              << message->getName() << " for " << fullName << std::endl;
            unreadValues[message->getName()] = read == kImmediateNoReading ? pwr::SetUpReading::Verdict::AllOnes
                                               : read == kImmediateDenied  ? pwr::SetUpReading::Verdict::Denied
                                                                           : pwr::SetUpReading::Verdict::NotRead;
            if (const std::string without = owner->withoutSetUpValue(name, message->getName()); !without.empty()) {
                unreadOptional[without].emplace_back(message, read);
                continue;
            }
            if (owner->judgesUnreadSetUpValue(name, message->getName())) {
                // The plug-in says what it goes without; a register the operating system denies
                // is said here, naming it and the cause, unless the plug-in names it itself.
                if (read == kImmediateDenied && !owner->namesUnreadSetUpValue(name, message->getName())) {
                    PW_ERROR("ERROR: %s: %s.\n", name.c_str(), unreadSetUpValue(*message, read).c_str());
                }
                continue;
            }
            if (failedInit == nullptr) {
                failedInit = message;
                failedRead = read;
            }
        }
        if (isBaseMessage(*message)) {
            bases.push_back({message, read, initValues.size() > valuesBefore ? valuesBefore : SetUpBase::kNoValue});
        }
    }
    // A base that locates nothing refuses the feature before its plug-in computes an address
    // from it.
    for (const SetUpBase& base : bases) {
        const std::string line = baseLocatesNothing(base, initValues, name);
        if (line.empty()) {
            continue;
        }
        setUpWarnings.reset();
        if (!(decidedBySetUp && !namedByUser)) {
            PW_ERROR("ERROR: %s\n", line.c_str());
        }
        return refuse(line.substr(name.size() + 2));
    }
    // A value not read is never decoded: a set-up value that gave no reading, which the feature
    // neither does without nor judges itself, refuses the feature naming it, before its set-up
    // could take the value for 0. (A rule-driven feature's rules would otherwise be refused for
    // reading a value that no feature defines.)
    const bool ruleDriven = dynamic_cast<GenericMetricPlugin*>(owner) != nullptr;
    if (failedInit != nullptr) {
        setUpWarnings.reset();
        const std::string reason = unreadSetUpValue(*failedInit, failedRead);
        if (namedByUser || ruleDriven || !decidedBySetUp) {
            PW_ERROR("ERROR: %s: %s.\n", name.c_str(), reason.c_str());
        }
        return refuse(reason);
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << fullName << " had " << initValues.size() << " init values!" << std::endl;

    std::vector<pwr::InputMsg*> userMessages;
    std::vector<pwr::Metadata*> pluginMetadata;
    owner->m_unreadSetUpValues = std::move(unreadValues);
    for (const pwr::InputMsg* message : initMessages) {
        owner->m_setUpSources[message->getName()] = setUpSourcesOf(*message);
    }
    const int initialized =
        owner->initializeCollection(userMessages, pluginMetadata, name, initValues, system);
    owner->m_unreadSetUpValues.clear();
    owner->m_setUpSources.clear();
    const auto drop = [&userMessages, &pluginMetadata] {
        runFinalizationOfDropped(userMessages);
        deleteAll(userMessages);
        deleteAll(pluginMetadata);
        return false;
    };
    if (initialized != 0 && initialized != 2) {
        refuse();
        return drop();
    }
    if (decidedBySetUp && initialized == 0 && userMessages.empty()) {
        // The set-up's own line, hidden at this verbosity, says why when it gave one.
        const std::string why = namingFeature(
            setUpWarnings && !setUpWarnings->sawErrorLine() ? setUpWarnings->lastLine() : std::string(), name);
        setUpWarnings.reset();
        if (namedByUser) {
            if (why.empty()) {
                PW_ERROR("ERROR: %s: its set-up found nothing to collect on this system.\n", name.c_str());
            } else {
                PW_ERROR("%s\n", why.c_str());
            }
        }
        refuse(why.empty() ? std::string("its set-up found nothing to collect on this system") : why);
        return drop();
    }
    // What the set-up said it goes without, for the result: a stored result processed again
    // says it again, as its tables lack the same parts.
    std::vector<std::string> losses = setUpWarnings->errorLines();
    setUpWarnings.reset();
    // The feature is collected without what its unread set-up values feed: said once per loss.
    if (!dryRun) {
        for (const auto& [without, unread] : unreadOptional) {
            const std::string line =
                "ERROR: " + name + ": " + unreadSetUpValues(unread) + ": " + without + " is left out.";
            PW_ERROR("%s\n", line.c_str());
            losses.push_back(line);
        }
    }
    for (pwr::InputMsg* message : userMessages) {
        if (message == nullptr) {
            continue;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Received USER message " << message->getName() << std::endl;
        if (message->getPlatformPrefix().empty()) {
            PW_INFO("INFO: setting platform prefix for msg %s to %s\n", message->getName().c_str(),
                    fullName.c_str());
            message->setPlatformPrefix(fullName);
        }
    }

    std::vector<pwr::InputMsg*> configMessages;
    const pwr::CollectionType type =
        system.maxDetail != 0 ? pwr::COLLECTION_TYPE_MAX_DETAIL : pwr::COLLECTION_TYPE_NORMAL;
    if (parser.getMessagesFor(configMessages, system.platformName, prefix, kMetricManagerConfigureCollectionTriggers, type) != 0) {
        PW_WARNING("ERROR retrieving non-INIT messages for %s\n", fullName.c_str());
        return drop();
    }
    // The configuration keeps its messages: the collection gets copies of its own, which its
    // caller deletes like the plug-in's messages.
    for (pwr::InputMsg*& message : configMessages) {
        message = new pwr::InputMsg(*message);
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Received NON-INIT message " << message->getName() << std::endl;
        message->setPluginID(owner->getSID());
        message->setMetricID(capability.getMetricID());
    }

    std::vector<pwr::InputMsg*> list = userMessages;
    list.insert(list.end(), configMessages.begin(), configMessages.end());
    if (!checkTelemetrySlots(list)) {
        if (pwr::Logger* logger =
                g_pluginEnvironment != nullptr ? g_pluginEnvironment->getDebugLogger() : nullptr) {
            const std::string note =
                "Warning: Exceeded hardware telemetry counter limitation. Will not collect metric \"" + name +
                "\"\n";
            logger->log(PW_LOG_LEVEL_FATAL, note.c_str());
        }
        noteRefusedAtConfigure(name, "the hardware telemetry counters are all taken by the collection's other features");
        runFinalizationOfDropped(configMessages);
        deleteAll(configMessages);
        return drop();
    }
    metadata.insert(metadata.end(), pluginMetadata.begin(), pluginMetadata.end());
    pluginMetadata.clear();
    for (pwr::InputMsg* message : list) {
        if (message != nullptr) {
            message->setFeatureName(name);
        }
    }
    // A feature whose messages all run at finalisation collects nothing during the run.
    const bool collectsNothing = std::none_of(list.begin(), list.end(), [](const pwr::InputMsg* message) {
        return message != nullptr && message->getTriggers().count("FINI") == 0;
    });
    if (collectsNothing && initialized == 0) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "WARNING: feature " << name << " CANNOT be collected "
            << (system.maxDetail != 0 ? "with" : "without") << " \"-m, --max-detail\" switch!" << std::endl;
        noteRefusedAtConfigure(name, std::string("it cannot be collected ") +
                                         (system.maxDetail != 0 ? "with" : "without") +
                                         " the -m, --max-detail switch");
        // What its set-up changed is still put back when the collection ends.
        for (pwr::InputMsg* message : list) {
            if (message != nullptr) {
                addFinalizationMessage(&capability, message);
            }
        }
        return false;
    }
    if (name != kImplicitFeature) {
        configured = true;
        for (const std::string& line : losses) {
            setUpLosses.emplace_back(name, line);
        }
    }
    for (pwr::InputMsg* message : list) {
        if (message == nullptr) {
            break;
        }
        pwr::MsgMetadata* described = message->getMetadata();
        if (described == nullptr) {
            PW_WARNING("WARNING: Could NOT retrieve metadata from message %s!\n", message->getName().c_str());
            // The collection owns it and will not run it.
            delete message;
            continue;
        }
        // Two capabilities of one plug-in with one prefix and metric id (acpi-sstate and
        // hibernation) would collect every message twice: the first keeps it.
        if (const pwr::InputMsg* earlier = sameIdsIn(messages, *message)) {
            if (earlier->getFullName() == message->getFullName()) {
                PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kMetricManagerConfigureTag, "DEBUG: message %s of %s is already collected\n",
                           message->getFullName().c_str(), name.c_str());
            } else {
                PW_WARNING("WARNING: message %s of %s has the ids of message %s and is not collected\n",
                           message->getFullName().c_str(), name.c_str(), earlier->getFullName().c_str());
            }
            delete described;
            delete message;
            continue;
        }
        described->setTriggers(message->getTriggers());
        described->setTracepointNames(message->getTracepointNames());
        if (message->getTriggers().count("FINI") != 0) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                << "finalize found in message " << message->getName() << " by cap " << name << std::endl;
            addFinalizationMessage(&capability, message);
            delete described;
            continue;
        }
        described->setCapName(name);
        described->setCapGroups(capability.getGroupNames());
        if (message->getTriggers().count("POLL") != 0) {
            pollingRequired = true;
        }
        metadata.push_back(described);
        if (dryRun) {
            const int key =
                (message->getPluginID() << 16) + (message->getMetricID() << 8) + message->getMsgID();
            dryRunNames[key] = name;
            PW_DEBUG("DEBUG: Msg: %d, %d, %d has dry cap name %s\n", message->getPluginID(),
                     message->getMetricID(), message->getMsgID(), name.c_str());
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "cap " << name << " has msg name " << message->getName()
                                          << ", pluginID = " << message->getPluginID() << std::endl;
        messages.push_back(message);
    }
    return true;
}

void MetricManager::dropConflictingRuleFeatures(const CandidateSet& candidates,
                                                std::vector<pwr::InputMsg*>& messages,
                                                std::vector<pwr::Metadata*>& metadata,
                                                DryRunNames& dryRunNames,
                                                std::set<std::string>& configuredNames) {
    const auto* generic = dynamic_cast<const GenericMetricPlugin*>(genericPlugin);
    if (generic == nullptr || generic->getRuleSet() == nullptr) {
        return;
    }
    const GenericRuleSet& rules = *generic->getRuleSet();
    std::vector<std::string> refused;
    std::vector<std::string> reasons;
    {
        pwr::HiddenWarningCapture said;
        refused = rules.refuseConflictingFeatures(metadata);
        reasons = said.errorLines();
    }
    for (const std::string& name : refused) {
        const std::string reason = FeatureOutcomes::reasonNaming(reasons, name);
        sayRefusalLine(name, reason, "its rules conflict with those of the collection's other features");
        noteRefusedAtConfigure(name, reason.empty() ? "its rules conflict with those of the collection's other features"
                                                    : reason);
        const std::vector<const pwr::Metadata*> records = rules.recordsOf(name);
        const auto isTheFeatures = [&name, &records](const pwr::Metadata* record) {
            if (std::find(records.begin(), records.end(), record) != records.end()) {
                return true;
            }
            return record != nullptr && record->getType() == pwr::Metadata::MSG_METADATA &&
                   static_cast<const pwr::MsgMetadata*>(record)->getCapName() == name;
        };
        for (pwr::Metadata*& record : metadata) {
            if (isTheFeatures(record)) {
                delete record;
                record = nullptr;
            }
        }
        metadata.erase(std::remove(metadata.begin(), metadata.end(), nullptr), metadata.end());
        for (pwr::InputMsg*& message : messages) {
            if (message != nullptr && message->getFeatureName() == name) {
                delete message;
                message = nullptr;
            }
        }
        messages.erase(std::remove(messages.begin(), messages.end(), nullptr), messages.end());
        for (auto it = dryRunNames.begin(); it != dryRunNames.end();) {
            it = it->second == name ? dryRunNames.erase(it) : std::next(it);
        }
        for (pwr::MetricPluginCapability* capability : candidates) {
            if (capability->getName() != name || capability->getOwner() != genericPlugin) {
                continue;
            }
            const auto found = finalizationMessages.find(capability);
            if (found != finalizationMessages.end()) {
                runFinalizationOfDropped(found->second);
                deleteAll(found->second);
                finalizationMessages.erase(found);
                finalizationOrder.erase(
                    std::remove(finalizationOrder.begin(), finalizationOrder.end(), capability),
                    finalizationOrder.end());
            }
        }
        configuredNames.erase(name);
    }
}

int MetricManager::configureFeatures(std::vector<pwr::InputMsg*>& messages,
                                     std::vector<pwr::Metadata*>& metadata, bool& pollingRequired,
                                     DryRunNames& dryRunNames, const std::vector<std::string>& dryRunFeatures,
                                     const std::vector<std::string>& features,
                                     const pwr::SystemMetadata& system,
                                     const pwr::PVConfigFileParser* parser) {
    // Every collection starts its plug-ins' run, counts its telemetry IDs afresh and starts
    // its continuous processing from nothing.
    beginRun(pwr::RunPhase::kCollection);
    punitSlots.clear();
    pmcSlots.clear();
    clearFinalizationMessages();
    continuousTable.clear();
    continuousInitialized.clear();
    continuousOutcomes.reset();
    refusedAtConfigure.clear();
    setUpNotesOfPlugins.clear();
    setUpLosses.clear();

    pwr::setRequestedFeatures(features);

    pwr::DataHandleProvider::initTopology(system);
    CandidateSet candidates;
    for (const std::string& feature : features) {
        std::string requirementReason;
        if (resolveFeature(candidates, parser, system, system.platformName, feature, false, &requirementReason) != 0) {
            continue;
        }
        // A feature the program has, that this system or this collection cannot take, is refused
        // by name, never called unknown, and with the reason its requirement gave.
        if (hasFeatureNamed(feature)) {
            // A requirement's own warning line is said as it is; a reason of the configuration
            // comes on the refusal's line.
            // (A feature a continuous collection cannot take was named with its reason already.)
            const bool ownLine = FeatureOutcomes::reasonOfLine(requirementReason) != requirementReason;
            if (ownLine) {
                PW_ERROR("%s\n", requirementReason.c_str());
            }
            if (requirementReason != kNotContinuousReason) {
                PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                    << "Cannot collect feature: " << feature
                    << (ownLine || requirementReason.empty() ? "" : ": " + requirementReason) << std::endl;
            }
            noteRefusedAtConfigure(feature, requirementReason.empty() ? "this system does not meet its requirements"
                                                                      : requirementReason);
            continue;
        }
        PW_ERROR("ERROR: Unknown feature name \"%s\" specified \n", feature.c_str());
    }
    if (candidates.empty() || parser == nullptr) {
        PW_WARNING("WARNING: No collection to configure?!\n");
        return -1;
    }
    CandidateSet drySet;
    if (!dryRunFeatures.empty()) {
        for (pwr::MetricPluginCapability* capability : candidates) {
            if (dryRunFeatures.front() == "ALL" || isNamedIn(*capability, dryRunFeatures)) {
                drySet.insert(capability);
            }
        }
        if (drySet.empty()) {
            PW_WARNING("WARNING: Told to do a dry run, but no valid dry-run metric switches specified?!\n");
            return -1;
        }
    }
    if (g_pluginEnvironment != nullptr) {
        for (const pwr::MetricPluginCapability* capability : candidates) {
            g_pluginEnvironment->insertMetricSwitch(capability->getName());
        }
    }
    std::set<std::string> configuredNames;
    for (pwr::MetricPluginCapability* capability : candidates) {
        bool configured = false;
        const bool namedByUser =
            std::find(features.begin(), features.end(), capability->getName()) != features.end();
        configureCapability(*capability, messages, metadata, pollingRequired, dryRunNames,
                            drySet.count(capability) != 0, system, *parser, namedByUser, configured);
        if (configured) {
            configuredNames.insert(capability->getName());
        }
    }
    dropConflictingRuleFeatures(candidates, messages, metadata, dryRunNames, configuredNames);
    if (configuredNames.empty()) {
        // Asked for alone, the hidden feature that comes with every other leaves nothing to
        // collect: the user is told why, not only that nothing was configured.
        if (!features.empty() && std::all_of(features.begin(), features.end(),
                                             [](const std::string& feature) { return feature == kImplicitFeature; })) {
            PW_ERROR(
                "ERROR: Cannot collect feature: %s: it is collected only beside other features, to note a sleep or "
                "hibernation during their collection; name a feature to collect\n",
                kImplicitFeature);
        }
        PW_WARNING("WARNING: No message to collect configured successfully.\n");
        return -1;
    }
    recordFeatures(candidates, configuredNames, metadata);
    return 0;
}

namespace {

// A refusal goes into the notes of the run's reports too, which the result keeps: every report
// file of the collection, and of each processing of its result, says it again.
void queueRefusalForReports(const std::string& name, const std::string& reason) {
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->queueMessage(("ERROR: Cannot collect feature: " + name + ": " + reason).c_str());
    }
}

}  // namespace

void MetricManager::noteRefusedAtConfigure(const std::string& name, const std::string& reason) {
    const std::string kept = FeatureOutcomes::reasonOfLine(reason);
    if (refusedAtConfigure.emplace(name, kept).second) {
        queueRefusalForReports(name, kept);
    }
}

void MetricManager::recordFeatures(const CandidateSet& candidates, const std::set<std::string>& configuredNames,
                                   std::vector<pwr::Metadata*>& metadata) const {
    std::set<std::string> withMessages;
    for (const pwr::Metadata* record : metadata) {
        if (record != nullptr && record->getType() == pwr::Metadata::MSG_METADATA) {
            withMessages.insert(static_cast<const pwr::MsgMetadata*>(record)->getCapName());
        }
    }
    auto record = std::make_unique<pwr::CollectorMetadata>(pwr::kFeaturesRecordName);
    for (const std::string& name : configuredNames) {
        if (withMessages.count(name) != 0) {
            record->addValue(name, "");
            continue;
        }
        // A feature its plug-in leaves to another of the collection (pch-ip-active to
        // pch-ip-active-all) is collected by the features of its plug-in and configuration
        // prefix that have messages.
        std::set<std::string> through;
        for (const pwr::MetricPluginCapability* capability : candidates) {
            if (capability->getName() != name) {
                continue;
            }
            for (const pwr::MetricPluginCapability* other : candidates) {
                if (other->getOwner() == capability->getOwner() && other->getName() != name &&
                    withMessages.count(other->getName()) != 0 &&
                    pwr::getUpperCaseString(other->getConfigFilePrefix()) ==
                        pwr::getUpperCaseString(capability->getConfigFilePrefix())) {
                    through.insert(other->getName());
                }
            }
        }
        std::string names;
        for (const std::string& other : through) {
            names += (names.empty() ? "" : ",") + other;
        }
        if (!names.empty()) {
            record->addValue(name, names);
        }
    }
    // The refused features stay in the record, each with its reason in the record of refusals.
    if (!refusedAtConfigure.empty()) {
        auto refusals = std::make_unique<pwr::CollectorMetadata>(pwr::kRefusedRecordName);
        for (const auto& [name, reason] : refusedAtConfigure) {
            if (configuredNames.count(name) == 0) {
                record->addValue(name, "");
                refusals->addValue(name, reason);
            }
        }
        metadata.insert(metadata.begin(), refusals.release());
    }
    // What the set-up of each collected feature said it goes without.
    if (!setUpLosses.empty()) {
        auto losses = std::make_unique<pwr::CollectorMetadata>(kSetUpLossesRecordName);
        for (const auto& [name, line] : setUpLosses) {
            if (configuredNames.count(name) != 0) {
                losses->addValue(name, line);
            }
        }
        metadata.insert(metadata.begin(), losses.release());
    }
    metadata.insert(metadata.begin(), record.release());
}

void MetricManager::refuseRulesMissingValues(const std::vector<pwr::Metadata*>& metadata) const {
    const auto* generic = dynamic_cast<const GenericMetricPlugin*>(genericPlugin);
    const GenericRuleSet* rules = generic != nullptr ? generic->getRuleSet() : nullptr;
    if (rules == nullptr || g_pluginEnvironment == nullptr) {
        return;
    }
    const std::set<std::string>& refused = g_pluginEnvironment->getFeaturesRefusedAtSetUp();
    std::vector<std::string> conflicting;
    std::vector<std::string> reasons;
    {
        pwr::HiddenWarningCapture said;
        conflicting = rules->refuseConflictingFeatures(metadata, &refused);
        reasons = said.errorLines();
    }
    for (const std::string& name : conflicting) {
        if (refused.count(name) == 0) {
            const std::string named = FeatureOutcomes::reasonNaming(reasons, name);
            const std::string reason =
                named.empty() ? "its rules read a value that the collectors cannot read on this system" : named;
            sayRefusalLine(name, named, reason);
            g_pluginEnvironment->refuseFeatureAtSetUp(name, reason);
            queueRefusalForReports(name, reason);
        }
    }
}

void MetricManager::forgetFeaturesRefusedAtSetUp(std::vector<pwr::Metadata*>& metadata) const {
    std::set<std::string> refused;
    if (g_pluginEnvironment != nullptr) {
        refused = g_pluginEnvironment->getFeaturesRefusedAtSetUp();
    }
    if (refused.empty()) {
        return;
    }
    const auto* generic = dynamic_cast<const GenericMetricPlugin*>(genericPlugin);
    const GenericRuleSet* rules = generic != nullptr ? generic->getRuleSet() : nullptr;
    // Their messages, their rules, and what their plug-ins recorded under their keys.
    std::set<std::pair<int, int>> refusedKeys;
    std::set<std::pair<int, int>> keptKeys;
    std::set<const pwr::Metadata*> ruleRecords;
    for (const std::string& name : refused) {
        if (rules != nullptr) {
            for (const pwr::Metadata* record : rules->recordsOf(name)) {
                ruleRecords.insert(record);
            }
        }
    }
    for (const pwr::Metadata* record : metadata) {
        if (record != nullptr && record->getType() == pwr::Metadata::MSG_METADATA) {
            const auto* message = static_cast<const pwr::MsgMetadata*>(record);
            const std::pair<int, int> key(message->getPluginID(), message->getMetricID());
            (refused.count(message->getCapName()) != 0 ? refusedKeys : keptKeys).insert(key);
        }
    }
    const int genericSid = genericPlugin != nullptr ? genericPlugin->getSID() : -1;
    const auto isRefusedFeatures = [&](const pwr::Metadata* record) {
        if (record == nullptr) {
            return false;
        }
        if (ruleRecords.count(record) != 0) {
            return true;
        }
        if (record->getType() == pwr::Metadata::MSG_METADATA) {
            return refused.count(static_cast<const pwr::MsgMetadata*>(record)->getCapName()) != 0;
        }
        if (record->getType() == pwr::Metadata::METRIC_METADATA && record->getPluginID() != genericSid) {
            const auto* metric = static_cast<const pwr::MetricMetadata*>(record);
            const std::pair<int, int> key(metric->getPluginID(), metric->getMetricID());
            return refusedKeys.count(key) != 0 && keptKeys.count(key) == 0;
        }
        return false;
    };
    for (pwr::Metadata*& record : metadata) {
        if (isRefusedFeatures(record)) {
            delete record;
            record = nullptr;
        }
    }
    metadata.erase(std::remove(metadata.begin(), metadata.end(), nullptr), metadata.end());
    // The features record keeps them, and the record of refusals their reasons; a feature
    // collected only through refused ones is refused with them, for the same reason.
    std::map<std::string, std::string> reasons;
    const auto reasonOf = [](const std::string& name) {
        const std::string reason = g_pluginEnvironment->getSetUpRefusalReason(name);
        return reason.empty() ? std::string("a collector refused it when the collection was set up") : reason;
    };
    for (pwr::Metadata*& record : metadata) {
        auto* features = dynamic_cast<pwr::CollectorMetadata*>(record);
        if (features == nullptr || features->getName() != pwr::kFeaturesRecordName) {
            continue;
        }
        auto renewed = std::make_unique<pwr::CollectorMetadata>(pwr::kFeaturesRecordName);
        for (const auto& [name, through] : features->getValues()) {
            if (refused.count(name) != 0) {
                renewed->addValue(name, "");
                reasons[name] = reasonOf(name);
                continue;
            }
            if (through.empty()) {
                renewed->addValue(name, through);
                continue;
            }
            std::string left;
            std::string firstRefused;
            std::size_t from = 0;
            while (from < through.size()) {
                const std::size_t comma = std::min(through.find(',', from), through.size());
                const std::string other = through.substr(from, comma - from);
                if (!other.empty() && refused.count(other) == 0) {
                    left += (left.empty() ? "" : ",") + other;
                } else if (!other.empty() && firstRefused.empty()) {
                    firstRefused = other;
                }
                from = comma + 1;
            }
            if (left.empty()) {
                renewed->addValue(name, "");
                reasons[name] = reasonOf(firstRefused);
                // Its reason is that of the feature it is collected through.
                sayRefusalLine(name, std::string(), reasons[name]);
            } else {
                renewed->addValue(name, left);
            }
        }
        delete record;
        record = renewed.release();
    }
    pwr::CollectorMetadata* refusals = nullptr;
    for (pwr::Metadata* record : metadata) {
        auto* candidate = dynamic_cast<pwr::CollectorMetadata*>(record);
        if (candidate != nullptr && candidate->getName() == pwr::kRefusedRecordName) {
            refusals = candidate;
        }
    }
    if (refusals == nullptr && !reasons.empty()) {
        refusals = new pwr::CollectorMetadata(pwr::kRefusedRecordName);
        metadata.insert(metadata.begin() + (metadata.empty() ? 0 : 1), refusals);
    }
    for (const auto& [name, reason] : reasons) {
        refusals->addValue(name, reason);
        // Refused with the ones it is collected through: said already, like them.
        if (refused.count(name) == 0) {
            g_pluginEnvironment->refuseFeatureAtSetUp(name, reason);
            queueRefusalForReports(name, reason);
        }
    }
}
