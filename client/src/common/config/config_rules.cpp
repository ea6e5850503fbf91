/*
 * Interprets one configuration statement, already split into six tokens, and applies it to the
 * platforms, messages and operations held by the parser. Control enters at platformSub, which
 * clears the shared state, resolves the platform and then branches: model statements add
 * specifiers to the platform, others go by prefix and tag to a capability, an inherit mode or a
 * message. The rules pass what they have resolved down through m_state, so each relies on the
 * rules before it having run. Rules return 0 on success; a failure travels back up as -1, with
 * rule names logged on the way.
 */
#include "config/config_rules.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "config/config_line.h"
#include "config/operation.h"
#include "config/parser.h"
#include "config/platform.h"
#include "config/specifier.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace pwr {

namespace {

// The six tokens of a statement.
enum Token : std::size_t { kPlatform = 0, kPrefix, kConfigRulesTag, kKeyword, kKey, kValue };

// Parent given to a platform whose name has no tail after a dash. The name is also compared in
// modelFMSRule, which refuses FMS specifiers for it.
const char* const kRootPlatform = "ALL";

// Reports a failed rule by name and passes the failure on.
int failed(const char* rule) {
    // Callers log their own step's name as the failure unwinds, so the warnings read from the
    // innermost rule outwards, like a short call trace.
    PW_WARNING("WARNING: ERROR calling function \"%s\"\n", rule);
    return -1;
}

// A sub-rule whose one step failed: the step and the sub-rule are reported.
int failedStep(int result, const char* step, const char* rule) {
    // The step has already run by the time this is called: its result is the first argument. Zero
    // passes through silently; any other value becomes -1 after two warnings, the step first and
    // then the rule around it.
    if (result == 0) {
        return 0;
    }
    failed(step);
    return failed(rule);
}

bool startsWithLetter(const std::string& text) {
    // The cast is needed because isalpha is undefined for negative values, which a plain char
    // above 127 can hold. Empty text is rejected before text[0] is examined.
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text[0])) != 0;
}

std::string trimmed(std::string text) {
    // The parameter is a copy, so trimming in place leaves the caller's token as it was.
    trimConfigLine(text);
    return text;
}

}  // namespace

// Must run before a statement is interpreted. The rules build keyPath by appending, so leftover
// text would run into the next statement's path, and a leftover operation pointer could direct a
// value at an earlier statement's operation.
void ParseState::reset() {
    platformName.clear();
    platformHead.clear();
    platformTail.clear();
    prefix.clear();
    tag.clear();
    keyword.clear();
    key.clear();
    keyPath.clear();
    platform = nullptr;
    message = nullptr;
    operation = nullptr;
}

int ConfigRules::platformSub(std::vector<std::string>& tokens) {
    // The tokens must already number six, because the rules index them without checking the size.
    // The platform has to be resolved before the branch below, since both the model rules and the
    // metric rules work on m_state.platform.
    m_state.reset();
    if (platformRule(tokens) != 0) {
        return failed("platformRule");
    }
    // MODEL is reserved in the prefix position: such a statement describes how the platform is
    // recognised and never reaches the feature rules, so no feature can use that word as its
    // prefix.
    if (tokens[kPrefix] == "MODEL") {
        if (modelRule(tokens) != 0) {
            failed("modelRule");
            return failed("platformSub");
        }
        return 0;
    }
    prefixRule(tokens);
    if (metricRule(tokens) != 0) {
        failed("metricRule");
        return failed("platformSub");
    }
    return 0;
}

int ConfigRules::platformRule(const Tokens& tokens) {
    const std::string& name = tokens[kPlatform];
    // Splits at the last dash, so only the final part is the tail. "A-B-C" gives head "A-B" and
    // tail "C", hence platform "A-B-C" with parent "A-B"; "A" has no tail and gets the root as
    // parent. With a trailing dash, as in "A-", the tail is empty and the platform is simply "A".
    const std::size_t dash = name.rfind('-');
    m_state.platformHead = dash == std::string::npos ? name : name.substr(0, dash);
    m_state.platformTail = dash == std::string::npos ? std::string() : name.substr(dash + 1);
    // Reached by an empty name, or by one whose only dash comes first, such as "-B".
    if (m_state.platformHead.empty()) {
        return failed("platformHead");
    }
    m_state.platformName = m_state.platformHead;
    std::string parentName = kRootPlatform;
    if (!m_state.platformTail.empty()) {
        m_state.platformName += "-" + m_state.platformTail;
        parentName = m_state.platformHead;
    }
    // Starts the path that later rules extend with "_" and the next token. It serves as the
    // message's full key and appears in error output.
    m_state.keyPath = m_state.platformName;
    m_state.platform = m_parser.getOrCreatePlatform(m_state.platformName, parentName);
    return m_state.platform != nullptr ? 0 : -1;
}

// Model statements: <platform>_MODEL_<type>_CONSTANT_<VALUE|RANGE>=<value>.

int ConfigRules::modelRule(const Tokens& tokens) {
    const std::string& type = tokens[kConfigRulesTag];
    // FMS, PCI and PMT have value formats of their own and are matched first. Any other type falls
    // through to modelOtherRule, which takes the type as the name of a general value or range
    // specifier.
    if (type == "FMS") {
        return modelFMSRule(tokens) != 0 ? failed("modelFMSRule") : 0;
    }
    if (type == "PCI") {
        return modelPCIRule(tokens) != 0 ? failed("modelPCIRule") : 0;
    }
    if (type == "PMT") {
        return modelPMTRule(tokens) != 0 ? failed("modelPMTRule") : 0;
    }
    return modelOtherRule(tokens);
}

int ConfigRules::modelFMSRule(const Tokens& tokens) {
    if (m_state.platformName == kRootPlatform) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "ERROR: \"" << m_state.platformName
            << "\" is NOT allowed to have \"FMS\" as a model specifier!" << std::endl;
        return -1;
    }
    if (tokens[kKeyword] != "CONSTANT" || tokens[kKey] != "VALUE") {
        return -1;
    }
    return fmsValues(tokens) != 0 ? failed("fmsValues") : 0;
}

int ConfigRules::fmsValues(const Tokens& tokens) {
    std::string value = trimmed(tokens[kValue]);
    std::string item;
    // Works through a comma-separated list, adding one specifier per item, so "a, b" adds two. The
    // first bad item ends the loop with a failure, but specifiers added for the items before it
    // remain on the platform. An empty value adds nothing and succeeds.
    while (!value.empty()) {
        getNextToken(item, value, ',', false);
        if (fmsValue(trimmed(item)) != 0) {
            return failed("fmsValue");
        }
    }
    return 0;
}

int ConfigRules::fmsValue(const std::string& item) {
    if (item.empty()) {
        return -1;
    }
    // Errors raised in this step arrive as a thrown std::string holding the message text, not as a
    // std::exception. They are logged and turned into -1 so that the rules above see an ordinary
    // failure.
    try {
        m_state.platform->addSpecifier(std::make_unique<FMSSpecifier>(item));
    } catch (const std::string& text) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << text << std::endl;
        return -1;
    }
    return 0;
}

int ConfigRules::modelPCIRule(const Tokens& tokens) {
    if (tokens[kKeyword] != "CONSTANT" || tokens[kKey] != "VALUE") {
        return -1;
    }
    return pciValue(tokens[kValue]) != 0 ? failed("pciValue") : 0;
}

int ConfigRules::pciValue(const std::string& value) {
    uint32_t vendor = 0;
    uint32_t device = 0;
    // The text is scanned into two numbers before any specifier is built, so a syntax error leaves
    // the platform untouched.
    if (!PCISpecifier::scan(value, vendor, device)) {
        PW_ERROR("ERROR: Invalid syntax for \"PCI\" model specifier\n");
        return -1;
    }
    try {
        m_state.platform->addSpecifier(std::make_unique<PCISpecifier>(vendor, device));
    } catch (const std::string& text) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << text << std::endl;
        return -1;
    }
    return 0;
}

int ConfigRules::modelPMTRule(const Tokens& tokens) {
    if (tokens[kKeyword] != "CONSTANT" || tokens[kKey] != "VALUE") {
        return -1;
    }
    return PMTValue(tokens[kValue]) != 0 ? failed("PMTValue") : 0;
}

int ConfigRules::PMTValue(const std::string& value) {
    uint32_t guid = 0;
    // As with PCI, the value must scan completely into its number before a specifier is created.
    if (!PMTSpecifier::scan(value, guid)) {
        PW_ERROR("ERROR: Invalid syntax for \"PMT\" GUID specifier\n");
        return -1;
    }
    try {
        m_state.platform->addSpecifier(std::make_unique<PMTSpecifier>(guid));
    } catch (const std::string& text) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << text << std::endl;
        return -1;
    }
    return 0;
}

int ConfigRules::modelOtherRule(const Tokens& tokens) {
    if (!startsWithLetter(tokens[kConfigRulesTag])) {
        failed("tag");
        return failed("modelOtherRule");
    }
    // The tag becomes the specifier's name in modelValue and modelRangeSub, so it has to be stored
    // before modelSpec is called.
    m_state.tag = tokens[kConfigRulesTag];
    m_state.keyPath += "_" + m_state.tag;
    if (modelSpec(tokens) != 0) {
        failed("modelSpec");
        return failed("modelOtherRule");
    }
    return 0;
}

int ConfigRules::modelSpec(const Tokens& tokens) {
    if (tokens[kKeyword] != "CONSTANT") {
        return -1;
    }
    // VALUE hands the text over as it stands, while RANGE is parsed here into two numbers. Any
    // other key is refused.
    if (tokens[kKey] == "VALUE") {
        return modelValue(tokens) != 0 ? failed("modelValue") : 0;
    }
    if (tokens[kKey] == "RANGE") {
        if (modelRangeSub(tokens[kValue]) != 0) {
            failed("modelRangeSub");
            return failed("modelRange");
        }
        return 0;
    }
    return -1;
}

int ConfigRules::modelValue(const Tokens& tokens) {
    try {
        // The value is passed on untrimmed, unlike the FMS items and the capability values.
        m_state.platform->addSpecifier(std::make_unique<ValueSpecifier>(m_state.tag, tokens[kValue]));
    } catch (const std::string& text) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << text << std::endl;
        return -1;
    }
    return 0;
}

int ConfigRules::modelRangeSub(const std::string& value) {
    std::string rest = value;
    std::string first;
    std::string second;
    // A range needs a comma with something after it. For "10, 20" the first call leaves "10" in
    // first and " 20" in rest, and trimming then removes the space. A lone "10" leaves rest empty
    // and fails.
    if (getNextToken(first, rest, ',', false) != 0 || rest.empty()) {
        return -1;
    }
    getNextToken(second, rest, ',', false);
    uint64_t low = 0;
    uint64_t high = 0;
    trimConfigLine(first);
    trimConfigLine(second);
    // Both ends are limited to UINT32_MAX while still held in 64 bits, so the casts to uint32_t
    // below cannot lose digits.
    if (!readConfigNumber(first, UINT32_MAX, low) || !readConfigNumber(second, UINT32_MAX, high)) {
        PW_ERROR("ERROR: range \"%s\" of specifier %s must be two numbers from 0 to 4294967295!\n",
                 value.c_str(), m_state.tag.c_str());
        return -1;
    }
    m_state.platform->addSpecifier(std::make_unique<RangeSpecifier>(m_state.tag, static_cast<uint32_t>(low),
                                                                    static_cast<uint32_t>(high)));
    return 0;
}

// Feature statements: <platform>_<prefix>_...

void ConfigRules::prefixRule(const Tokens& tokens) {
    // Stored before metricRule runs, because the capability, inherit and message rules all take
    // the feature's prefix from the state.
    m_state.prefix = tokens[kPrefix];
    m_state.keyPath += "_" + m_state.prefix;
}

int ConfigRules::metricRule(const Tokens& tokens) {
    const std::string& kind = tokens[kConfigRulesTag];
    // CAPABILITY and INHERIT are tested before the tag is taken as a message name, so neither word
    // can name a message.
    if (kind == "CAPABILITY") {
        return capRule(tokens) != 0 ? failed("capRule") : 0;
    }
    if (kind == "INHERIT") {
        return inheritRule(tokens) != 0 ? failed("inheritRule") : 0;
    }
    if (!startsWithLetter(kind)) {
        return failed("tag");
    }
    m_state.tag = kind;
    m_state.keyPath += "_" + m_state.tag;
    const std::string prefixKey = m_state.prefixKey();
    // At this point keyPath holds exactly platform, prefix and tag, for example "A_P_T", and that
    // text is registered as the message's name. Registering it after tagSub would include the
    // keyword and key as well. The message is also created here, so it exists even if the rest of
    // the statement is then refused.
    m_state.platform->addMessageName(prefixKey, m_state.keyPath);
    m_state.message = m_state.platform->getOrCreateMessage(m_state.tag, prefixKey);
    return tagSub(tokens) != 0 ? failed("tagSub") : 0;
}

int ConfigRules::capRule(const Tokens& tokens) {
    const std::string prefixKey = m_state.prefixKey();
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << "found cap! capName = " << m_state.prefix << ", platformPrefix = " << prefixKey << std::endl;
    // The prefix token is the capability's name in this kind of statement. The pointer is kept in
    // the state because capSub and capSubHidden both work through it.
    m_state.capability = m_state.platform->getOrCreateConfigCap(m_state.prefix, prefixKey);
    if (m_state.capability == nullptr) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "couldn't get or create config cap with name " << m_state.prefix << std::endl;
        return -1;
    }
    return capSub(tokens) != 0 ? failed("capSub") : 0;
}

int ConfigRules::capSub(const Tokens& tokens) {
    // In a capability statement the attribute stands in the keyword position and the key must be
    // VALUE, as in <platform>_<prefix>_CAPABILITY_GROUP_VALUE=<value>.
    const std::string& key = tokens[kKeyword];
    std::string value;
    ConfigCap& cap = *m_state.capability;
    if (key == "COMMAND-LINE") {
        if (capSubValue(tokens, value) != 0) {
            return failed("capSubCmdline");
        }
        // A feature is chosen by its name: a blank one, or one that another feature of the
        // platform has, could not be chosen.
        if (value.empty()) {
            PW_ERROR("ERROR: the feature %s has an empty COMMAND-LINE name!\n", m_state.prefixKey().c_str());
            return failed("capSubCmdline");
        }
        // The capability being changed is skipped in the search, so repeating its own name is
        // accepted. The comparison is exact and case-sensitive, and covers the capabilities this
        // platform returns. It comes before setName, so a refused name leaves the old one in
        // place.
        for (const auto& entry : m_state.platform->getConfigCaps()) {
            if (entry.second.get() != &cap && entry.second->getName() == value) {
                PW_ERROR("ERROR: the feature %s takes the COMMAND-LINE name %s of the feature %s!\n",
                         m_state.prefixKey().c_str(), value.c_str(), entry.second->getConfigfilePrefix().c_str());
                return failed("capSubCmdline");
            }
        }
        cap.setName(value);
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "cap has name: " << value << std::endl;
        return 0;
    }
    if (key == "HELP-STRING") {
        if (capSubValue(tokens, value) != 0) {
            return failed("capSubHelp");
        }
        cap.setDescription(value);
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "cap has help text: " << value << std::endl;
        return 0;
    }
    if (key == "GROUP") {
        if (capSubValue(tokens, value) != 0) {
            return failed("capSubGroup");
        }
        cap.addGroup(value);
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "cap has added group : " << value << std::endl;
        return 0;
    }
    if (key == "HIDDEN") {
        // The value is fetched first; if its key was not VALUE, the short-circuit keeps
        // capSubHidden from judging an empty string and logging a second, misleading warning.
        if (capSubValue(tokens, value) != 0 || capSubHidden(value) != 0) {
            return failed("capSubHidden");
        }
        return 0;
    }
    return -1;
}

// The value of a capability statement, trimmed; its key must be "VALUE".
int ConfigRules::capSubValue(const Tokens& tokens, std::string& value) {
    if (tokens[kKey] != "VALUE") {
        PW_WARNING("WARNING: invalid token %s; expected \"VALUE\"\n", tokens[kKey].c_str());
        return -1;
    }
    value = trimmed(tokens[kValue]);
    return 0;
}

int ConfigRules::capSubHidden(const std::string& value) {
    std::string lower = value;
    // Lowercasing a copy makes "TRUE", "True" and "true" equal. The lambda takes unsigned char
    // because tolower is undefined for negative values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kConfigParserTag, "INFO: HIDDEN attribute = %s\n", lower.c_str());
    if (lower == "true") {
        m_state.capability->setHidden(true);
        return 0;
    }
    if (lower == "false") {
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kConfigParserTag,
               "WARNING: invalid value %s passed to \"HIDDEN\" attribute; must be one of \"TRUE\" or "
               "\"FALSE\"\n",
               lower.c_str());
    return -1;
}

int ConfigRules::inheritRule(const Tokens& tokens) {
    return inheritSub(tokens) != 0 ? failed("inheritSub") : 0;
}

int ConfigRules::inheritSub(const Tokens& tokens) {
    if (tokens[kKeyword] != "MODE") {
        return -1;
    }
    return inheritMode(tokens) != 0 ? failed("inheritMode") : 0;
}

int ConfigRules::inheritMode(const Tokens& tokens) {
    if (tokens[kKey] != "VALUE") {
        return -1;
    }
    return inheritValue(tokens[kValue]) != 0 ? failed("inheritValue") : 0;
}

int ConfigRules::inheritValue(const std::string& value) {
    // The comparison is exact: no trimming or case folding happens here, so "extend" is refused.
    // OVERRIDE is the starting value, which is why only EXTEND assigns a mode.
    InheritMode mode = INHERIT_OVERRIDE;
    if (value == "EXTEND") {
        mode = INHERIT_EXTEND;
    } else if (value != "OVERRIDE") {
        PW_ERROR("ERROR: Invalid \"inherit\" value %s -- MUST be one of \"OVERRIDE\" or \"EXTEND\"\n",
                 value.c_str());
        return -1;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kConfigParserTag, "INFO: prefix = %s, inherit value = %s\n",
               m_state.prefix.c_str(), value.c_str());
    // The mode is recorded on the platform under the prefix, so it concerns the whole feature
    // there and not a single message.
    m_state.platform->setInheritMode(m_state.prefix, mode);
    return 0;
}

// Message statements: <platform>_<prefix>_<tag>_<MSG|CONSTANT|keyword>_<key>=<value>.

int ConfigRules::tagSub(const Tokens& tokens) {
    const std::string& keyword = tokens[kKeyword];
    // MSG sets properties of the message itself and CONSTANT sets a constant's value. Any other
    // keyword is taken as a collector type, and attachOperation refuses those the parser does not
    // know.
    if (keyword == "MSG") {
        m_state.keyword = keyword;
        m_state.keyPath += "_" + keyword;
        return msgSub(tokens) != 0 ? failed("msgSub") : 0;
    }
    if (keyword == "CONSTANT") {
        return constantSub(tokens) != 0 ? failed("constantSub") : 0;
    }
    // These three steps depend on their order: hwMechRule stores the keyword and attaches the
    // operation, hwCatRule checks and stores the key against it, and directValue then sets the
    // value under that key.
    if (hwMechRule(tokens) != 0) {
        return failed("hwMechRule");
    }
    if (hwCatRule(tokens) != 0) {
        return failed("hwCatRule");
    }
    return failedStep(directValue(tokens), "directValue", "value");
}

int ConfigRules::msgSub(const Tokens& tokens) {
    const std::string& key = tokens[kKey];
    const std::string& value = tokens[kValue];
    if (key == "GROUP") {
        return failedStep(msgGroupList(value), "msgGroupList", "msgGroup");
    }
    if (key == "ID") {
        return failedStep(msgID(value), "msgIDValue", "msgID");
    }
    // The read and write variants, with or without MAX-DETAIL, share one parser and differ only in
    // the command and the flag passed along.
    if (key == "READ-WHEN") {
        return failedStep(triggers(value, PV_OP_READ, false), "triggers", "msgReadWhen");
    }
    if (key == "READ-WHEN-MAX-DETAIL") {
        return failedStep(triggers(value, PV_OP_READ, true), "triggers", "msgReadWhenMaxDetail");
    }
    if (key == "WRITE-WHEN") {
        return failedStep(triggers(value, PV_OP_WRITE, false), "triggers", "msgWriteWhen");
    }
    if (key == "WRITE-WHEN-MAX-DETAIL") {
        return failedStep(triggers(value, PV_OP_WRITE, true), "triggers", "msgWriteWhenMaxDetail");
    }
    if (key == "READ-WHICH-CPU") {
        return failedStep(readWriteCPU(value), "readWriteCPU", "msgReadWhere");
    }
    if (key == "WRITE-WHICH-CPU") {
        return failedStep(readWriteCPU(value), "readWriteCPU", "msgWriteWhere");
    }
    if (key == "SOURCE") {
        return failedStep(msgSourceRule(value), "msgSourceRule", "msgSource");
    }
    return -1;
}

int ConfigRules::msgID(const std::string& value) {
    // A sample's record carries the message id in 8 bits.
    uint64_t id = 0;
    // The limit also keeps the cast to int below exact.
    if (!readConfigNumber(value, 255, id)) {
        PW_ERROR("ERROR: message id %s of message %s must be a number from 0 to 255!\n", value.c_str(),
                 m_state.message->getFullName().c_str());
        return -1;
    }
    m_state.message->setMsgID(static_cast<int>(id));
    return 0;
}

int ConfigRules::triggers(const std::string& value, PVOpCommand command, bool maxDetail) {
    std::string rest = value;
    std::string item;
    // Takes comma-separated triggers, so "INIT,POLL" adds two. An unknown item fails the
    // statement, but triggers added before it stay on the message; an empty value adds none and
    // succeeds.
    while (!rest.empty()) {
        getNextToken(item, rest, ',', false);
        if (trigger(item, command, maxDetail) != 0) {
            return failed("trigger");
        }
    }
    return 0;
}

int ConfigRules::trigger(const std::string& item, PVOpCommand command, bool maxDetail) {
    static const char* const kTriggerWords[] = {"REQUIREMENTS", "INIT", "BEGIN", "POLL", "END", "FINI"};
    for (const char* word : kTriggerWords) {
        // Items are compared without trimming in this rule, so a word must match exactly.
        if (item == word) {
            return m_state.message->addTrigger(command, item, maxDetail);
        }
    }
    // This only tests how the item begins, to choose the parser; namedTrigger checks the full
    // form. "NOTIFIERS=x" gets past this test but is refused there, because the text before "=" is
    // not exactly the word.
    if (item.compare(0, 8, "NOTIFIER") == 0) {
        return namedTrigger(item, "NOTIFIER", command, maxDetail) != 0 ? failed("notifierTrigger") : 0;
    }
    if (item.compare(0, 10, "TRACEPOINT") == 0) {
        return namedTrigger(item, "TRACEPOINT", command, maxDetail) != 0 ? failed("traceTrigger") : 0;
    }
    return -1;
}

// NOTIFIER=<name> or TRACEPOINT=<name>: the trigger word, and the name in the group's
// notifier or tracepoint names.
int ConfigRules::namedTrigger(const std::string& item, const char* word, PVOpCommand command,
                              bool maxDetail) {
    const std::size_t equals = item.find('=');
    // Requires the exact word before the first "=" and at least one character after it. For
    // "NOTIFIER=x", equals is 8, the first 8 characters match and the name is "x"; "NOTIFIER=" has
    // size 9, equal to equals + 1, and fails.
    if (equals == std::string::npos || item.compare(0, equals, word) != 0 || equals + 1 == item.size()) {
        return -1;
    }
    const std::string name = item.substr(equals + 1);
    const bool notifier = std::string(word) == "NOTIFIER";
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << (notifier ? "OK, adding notifier name = "
                                                  : "OK, adding tracepoint name = ")
                                     << name << " to msg " << m_state.message->getFullName() << std::endl;
    // The trigger is added under the bare word, and the name goes into a separate list below. The
    // name is stored only once the trigger has been accepted.
    if (m_state.message->addTrigger(command, word, maxDetail) != 0) {
        return -1;
    }
    if (notifier) {
        m_state.message->addNotifierName(name, maxDetail);
    } else {
        m_state.message->addTracepointName(name, maxDetail);
    }
    return 0;
}

int ConfigRules::readWriteCPU(const std::string& value) {
    return m_state.message->setCPUString(value);
}

int ConfigRules::msgGroupList(const std::string& value) {
    // The message named by the statement's tag is the group, and the listed names are its members.
    // Members are looked up under the same prefix and created when absent, so a group may be
    // written before its members' own statements.
    InputMsg* group = m_state.message;
    std::string rest = value;
    std::string item;
    while (!rest.empty()) {
        getNextToken(item, rest, ',', false);
        trimConfigLine(item);
        if (!startsWithLetter(item)) {
            return failed("name");
        }
        InputMsg* member = m_state.platform->getOrCreateMessage(item, m_state.prefixKey());
        if (member == nullptr) {
            PW_WARNING("WARNING: couldn't get or create a message with name %s!\n", item.c_str());
            return -1;
        }
        // A group that lists itself is skipped rather than refused, and the remaining names are
        // still handled.
        if (member == group) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                << "told to add a group " << group->getFullName() << " to itself?!" << std::endl;
            continue;
        }
        // Each side's collector is worked out from the operations it holds at this moment, so a
        // message without operations passes a null collector. Members appended before a failure
        // are not taken out again.
        if (m_state.platform->appendMessage(group, collectorOf(*group), member, collectorOf(*member)) != 0) {
            PW_WARNING("WARNING: couldn't append message %s to message %s!\n", member->getFullName().c_str(),
                       group->getFullName().c_str());
            return -1;
        }
    }
    return 0;
}

int ConfigRules::msgSourceRule(const std::string& value) {
    if (value.empty()) {
        return -1;
    }
    PW_INFO("INFO: Source rule token is %s\n", value.c_str());
    InputMsg* target = m_state.message;
    // The source is looked up under the current prefix, so value is just the message's tag. It
    // must exist already: unlike a group member, it is not created on demand.
    const InputMsg* source = m_state.platform->findMessage(m_state.prefix + "_" + value);
    if (source == nullptr) {
        PW_WARNING("WARNING: CANNOT source from non-existant msg %s!\n", value.c_str());
        return -1;
    }
    if (source == target) {
        PW_WARNING("WARNING: CANNOT self-source for message %s!\n", value.c_str());
        return 0;
    }
    // A source without operations gives a warning but not a failure, so the statement is accepted
    // and the target stays as it is. Sourcing from itself is treated the same way.
    if (source->getOperationCount() == 0) {
        PW_WARNING(
            "WARNING: message %s cannot be sourced since it doesn't contain any supported operations!\n",
            value.c_str());
        return 0;
    }
    if (source->getOperationCount() > 1) {
        PW_WARNING("WARNING: message %s cannot be sourced since it is part of a group!\n", value.c_str());
        return -1;
    }
    // With the checks above, the copy is made only from a message with exactly one operation into
    // one with none.
    if (target->getOperationCount() != 0) {
        PW_WARNING("WARNING: CANNOT source to non-empty message %s!\n", target->getFullName().c_str());
        return -1;
    }
    Operation* copy = source->getOperations().front()->clone();
    // The clone still carries the source's name, so it is renamed in the form attachOperation
    // uses. With prefix "P", tag "T" and operation type "X", it becomes "P_T_X".
    copy->setName(m_state.prefix + "_" + m_state.tag + "_" + copy->getOperation());
    target->addOperation(copy);
    return 0;
}

int ConfigRules::constantSub(const Tokens& tokens) {
    m_state.keyword = "CONSTANT";
    m_state.keyPath += "_CONSTANT";
    if (attachOperation(m_state.keyword) != 0) {
        return -1;
    }
    // A null operation after a successful attach is not an error: the statement is accepted and
    // its value dropped.
    if (m_state.operation == nullptr) {
        return 0;
    }
    m_state.key = tokens[kKey];
    m_state.keyPath += "_" + m_state.key;
    return failedStep(constantAnyValue(tokens), "constantAnyValue", "constantAny");
}

int ConfigRules::constantAnyValue(const Tokens& tokens) {
    // A constant is set under a key that includes prefix and tag, for example "P_T_K" for key "K".
    // Other operations are set under the bare category, as directValue does.
    const std::string key = m_state.prefix + "_" + m_state.tag + "_" + m_state.key;
    const std::string value = trimmed(tokens[kValue]);
    if (m_state.operation->set(key, value) != 0) {
        std::fprintf(stderr, "Couldn't add key %s, value %s\n", key.c_str(), value.c_str());
        return -1;
    }
    return 0;
}

int ConfigRules::hwMechRule(const Tokens& tokens) {
    // Stored before the attach so that the path in an error message already includes the keyword.
    m_state.keyword = tokens[kKeyword];
    m_state.keyPath += "_" + m_state.keyword;
    return attachOperation(m_state.keyword);
}

int ConfigRules::hwCatRule(const Tokens& tokens) {
    const std::string& category = tokens[kKey];
    // Also an operation this system does not offer has its categories checked: a misspelt
    // category is refused on every system, not only where the operation runs.
    bool available = false;
    const Operation* checked =
        m_state.operation != nullptr ? m_state.operation : m_parser.getOperationPrototype(m_state.keyword, available);
    if (checked != nullptr && !checked->isValidCategory(category)) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: unknown hardware category " << category
                                          << " for operation " << m_state.keyword << std::endl;
        return -1;
    }
    // The category is kept for directValue, which uses it as the key to set on the operation.
    m_state.key = category;
    m_state.keyPath += "_" + category;
    return 0;
}

int ConfigRules::directValue(const Tokens& tokens) {
    const std::string value = trimmed(tokens[kValue]);
    // Without an operation there is nothing to set, and the statement still succeeds. A refusal by
    // an existing operation is a failure.
    if (m_state.operation != nullptr && m_state.operation->set(m_state.key, value) != 0) {
        PW_WARNING("WARNING: Couldn't add key %s, value %s to operation %s\n", m_state.key.c_str(),
                   value.c_str(), m_state.operation->getName().c_str());
        return -1;
    }
    return 0;
}

int ConfigRules::attachOperation(const std::string& keyword) {
    bool available = false;
    // Looking up the prototype first separates an unknown type, which is an error, from a known
    // one that yields no operation. Only the prototype matters here, so the available flag is not
    // examined.
    if (m_parser.getOperationPrototype(keyword, available) == nullptr) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: unknown collector type " << keyword << std::endl;
        return -1;
    }
    const std::string name = m_state.prefix + "_" + m_state.tag + "_" + keyword;
    // On success m_state.operation may still be null, which constantSub, hwCatRule and directValue
    // each allow for.
    if (m_parser.addOperationToMessage(m_state.message, name, keyword, m_state.operation) != 0) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "ERROR creating packet with key = " << m_state.keyPath << std::endl;
        return -1;
    }
    return 0;
}

CollectorPlugin* ConfigRules::collectorOf(const InputMsg& message) const {
    if (message.getOperationCount() == 0) {
        return nullptr;
    }
    // The first operation's type decides the collector for the whole message. The count check
    // above is needed because front() on an empty list is undefined.
    return m_parser.getCollectorFor(message.getOperations().front()->getOperation());
}

}  // namespace pwr
