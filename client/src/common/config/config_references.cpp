#include "config/config_references.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <tuple>
#include <utility>

#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace pwr {

namespace {

// An operation's own name: "<name>" of "<prefix>_<name>_<keyword>".
std::string referenceOwnName(const std::string& operationName) {
    const std::size_t first = operationName.find('_');
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t second = operationName.find('_', first + 1);
    return operationName.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// The names of a list separated by commas, blanks around each removed (empty names kept out:
// the value's kind refuses them first).
std::vector<std::string> referenceNames(const std::string& value) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        const std::size_t end = comma == std::string::npos ? value.size() : comma;
        const std::size_t first = value.find_first_not_of(" \t\r\n", start);
        if (first != std::string::npos && first < end) {
            const std::size_t last = value.find_last_not_of(" \t\r\n", end - 1);
            names.push_back(value.substr(first, last + 1 - first));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return names;
}

std::string referenceUpper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A few of the names, for a reason: "XHCI, SATA, AUDIO".
std::string referenceNamesText(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text.empty() ? std::string("none") : text;
}

bool refuseReference(const std::string& featureName, const FeatureConstant& constant, const std::string& why) {
    PW_ERROR("ERROR: %s: %s=%s %s; the feature is not collected.\n", featureName.c_str(),
             configConstantLineKey(constant).c_str(), constant.value.c_str(), why.c_str());
    return false;
}

// The first name given twice in the list, or "".
std::string twiceNamed(const std::vector<std::string>& names) {
    std::set<std::string> seen;
    for (const std::string& name : names) {
        if (!seen.insert(name).second) {
            return name;
        }
    }
    return std::string();
}

// A key whose value lists names of the feature: each name one it may give (or the one name
// it also allows, in any case), each once, and at least one where the list may not be empty.
struct NameListKey {
    const char* key;          // the last part of the constant's key ("LEVEL-MSGS")
    const char* alsoAllowed;  // a name allowed beside the feature's, in any case; "" for none
    const char* known;        // what a name outside them is, for the reason ("no message the feature reads")
    const char* emptyWhy;     // the reason an empty list is refused; "" when it may be empty
};

const NameListKey kLevelMessageList = {"LEVEL-MSGS", "", "no message the feature reads", ""};
const NameListKey kDenominatorList = {"DENOMINATOR-TABLE", "NONE", "none of NONE or the feature's counters",
                                      "names no counter: it must be NONE or counters of the feature"};

bool checkNameList(const std::string& featureName, const std::vector<FeatureConstant>& constants,
                   const NameListKey& list, const std::set<std::string>& names) {
    for (const FeatureConstant& constant : constants) {
        if (constantKeyParts(constant.key).key != list.key) {
            continue;
        }
        const std::vector<std::string> listed = referenceNames(constant.value);
        if (listed.empty() && *list.emptyWhy != '\0') {
            return refuseReference(featureName, constant, list.emptyWhy);
        }
        for (const std::string& name : listed) {
            const bool allowed = *list.alsoAllowed != '\0' && referenceUpper(name) == list.alsoAllowed;
            if (!allowed && names.count(name) == 0) {
                return refuseReference(featureName, constant,
                                       "names " + name + ", which is " + list.known + " (" +
                                           referenceNamesText(names) + ")");
            }
        }
        if (const std::string twice = twiceNamed(listed); !twice.empty()) {
            return refuseReference(featureName, constant, "names " + twice + " twice");
        }
    }
    return true;
}

// The hardware operations a level's message is read with: a message of a level list is a tag
// with a location "<tag>_<operation>_<setting>".
const char* const kLevelMessageOperations[] = {"PWRM-MMIO", "SSRAM-MMIO", "PCH-MAILBOX"};

// Each name a level lists is a message the feature locates, once.
bool checkLevelMessages(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    std::set<std::string> located;
    for (const FeatureConstant& constant : constants) {
        const ConstantKeyParts parts = constantKeyParts(constant.key);
        const std::string operation = parts.key.substr(0, parts.key.find('_'));
        for (const char* known : kLevelMessageOperations) {
            if (parts.key.find('_') != std::string::npos && operation == known) {
                located.insert(parts.tag);
            }
        }
    }
    return checkNameList(featureName, constants, kLevelMessageList, located);
}

// Each level a level order lists is a level of the feature: a tag whose LEVEL-MSGS lists its
// messages (a level of none would be selected and read nothing).
bool checkLevelOrder(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    std::set<std::string> levels;
    for (const FeatureConstant& constant : constants) {
        const ConstantKeyParts parts = constantKeyParts(constant.key);
        if (parts.key == "LEVEL-MSGS") {
            levels.insert(parts.tag);
        }
    }
    for (const FeatureConstant& constant : constants) {
        if (constantKeyParts(constant.key).tag != "LEVEL-ORDER") {
            continue;
        }
        for (const std::string& level : referenceNames(constant.value)) {
            if (levels.count(level) == 0) {
                return refuseReference(featureName, constant,
                                       "names " + level + ", which is no level of the feature (" +
                                           referenceNamesText(levels) + ")");
            }
        }
    }
    return true;
}

// Each name a denominator table divides by is NONE or a counter of the feature (a message
// with a counting method), once.
bool checkDenominatorTables(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    std::set<std::string> counters;
    for (const FeatureConstant& constant : constants) {
        const ConstantKeyParts parts = constantKeyParts(constant.key);
        if (parts.key == "METHOD-METADATA") {
            counters.insert(parts.tag);
        }
    }
    return checkNameList(featureName, constants, kDenominatorList, counters);
}

// Each list a state field is split into has its field and its states: <LIST>-LSB, <LIST>-MSB
// and <LIST>-STATES; a list is named once.
bool checkStateLists(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    std::set<std::string> keys;
    for (const FeatureConstant& constant : constants) {
        keys.insert(constantKeyParts(constant.key).key);
    }
    for (const FeatureConstant& constant : constants) {
        if (constantKeyParts(constant.key).key != "CSTATES-LIST") {
            continue;
        }
        std::vector<std::string> names;
        for (const std::string& name : referenceNames(constant.value)) {
            names.push_back(referenceUpper(name));
        }
        for (const std::string& name : names) {
            for (const char* part : {"-LSB", "-MSB", "-STATES"}) {
                if (keys.count(name + part) == 0) {
                    return refuseReference(featureName, constant,
                                           "names the list " + name + " without its key " + name + part);
                }
            }
        }
        if (const std::string twice = twiceNamed(names); !twice.empty()) {
            return refuseReference(featureName, constant, "names the list " + twice + " twice");
        }
    }
    return true;
}

// The counter a counter table's entry reads: "COUNTER<n>" that ends its tag
// ("PKG-BLOCK-CAUSE-GT-COUNTER0"), or "".
std::string counterOfTag(const std::string& tag) {
    const std::size_t at = tag.rfind("-COUNTER");
    if (at == std::string::npos) {
        return std::string();
    }
    const std::string counter = tag.substr(at + 1);
    const std::string number = counter.substr(7);
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos ? counter : std::string();
}

// Each counter a counter table lists is read by an operation of the feature.
bool checkCounterTables(const std::string& featureName, const std::vector<FeatureConstant>& constants,
                        const std::vector<FeatureOperation>& operations) {
    std::set<std::string> read;
    for (const FeatureOperation& operation : operations) {
        read.insert(referenceOwnName(operation.name));
    }
    for (const FeatureConstant& constant : constants) {
        const ConstantKeyParts parts = constantKeyParts(constant.key);
        const std::string counter = counterOfTag(parts.tag);
        if (counter.empty() || parts.key != "BITS" || read.count(counter) != 0) {
            continue;
        }
        std::set<std::string> counters;
        for (const std::string& name : read) {
            if (name.rfind("COUNTER", 0) == 0) {
                counters.insert(name);
            }
        }
        return refuseReference(featureName, constant,
                               "lists " + counter + ", which no operation of the feature reads (" +
                                   referenceNamesText(counters) + ")");
    }
    return true;
}

// A counter id: a whole decimal number, or false.
bool counterIdOf(const std::string& text, unsigned long& id) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    id = std::stoul(text);
    return true;
}

// A counter table by id ("TABLE:<message>:<table>" = "1,2"): each id it lists is the id of a
// counter its message reads, an operation named "<group>:<id>:<name>", once. A table of a
// message the feature does not read, or an id nothing reads, would leave rows out silently.
bool checkCounterIdTables(const std::string& featureName, const std::vector<FeatureConstant>& constants,
                          const std::vector<FeatureOperation>& operations) {
    for (const FeatureConstant& constant : constants) {
        const ConstantKeyParts parts = constantKeyParts(constant.key);
        const std::vector<std::string> table = pwr::Tokenizer(parts.tag, ":").get_all_tokens();
        if (parts.key != "IDS" || table.size() != 3 || table[0] != "TABLE") {
            continue;
        }
        const std::string& message = table[1];
        bool messageRead = false;
        std::set<unsigned long> counted;
        std::set<std::string> countedNames;
        for (const FeatureOperation& operation : operations) {
            // The message's own name: "<message>" of "<prefix>_<message>".
            if (operation.message.substr(operation.message.rfind('_') + 1) != message) {
                continue;
            }
            messageRead = true;
            const std::vector<std::string> counter =
                pwr::Tokenizer(referenceOwnName(operation.name), ":").get_all_tokens();
            unsigned long id = 0;
            if (counter.size() == 3 && counterIdOf(counter[1], id)) {
                counted.insert(id);
                countedNames.insert(counter[1]);
            }
        }
        if (!messageRead) {
            return refuseReference(featureName, constant,
                                   "is a table of the message " + message + ", which the feature does not read");
        }
        std::set<unsigned long> listed;
        for (const std::string& item : referenceNames(constant.value)) {
            unsigned long id = 0;
            if (!counterIdOf(item, id) || counted.count(id) == 0) {
                return refuseReference(featureName, constant,
                                       "lists " + item + ", which is no counter id the message " + message +
                                           " reads (" + referenceNamesText(countedNames) + ")");
            }
            if (!listed.insert(id).second) {
                return refuseReference(featureName, constant, "lists " + item + " twice");
            }
        }
        if (listed.empty()) {
            return refuseReference(featureName, constant, "lists no counter id");
        }
    }
    return true;
}

// The features whose operations are named "<entity>-<state>" and whose INFERRED-STATE names the
// state that takes the time the counted states leave. The table makes the inferred state at
// the first counted state whose name it sorts before: a name sorting after every counted one
// would never be made.
const char* const kInferredStatePrefixes[] = {"MODULE-CSTATE"};

bool checkInferredState(const std::string& featureName, const std::vector<FeatureConstant>& constants,
                        const std::vector<FeatureOperation>& operations) {
    for (const FeatureConstant& constant : constants) {
        const ConstantKeyParts parts = constantKeyParts(constant.key);
        if (parts.key != "INFERRED-STATE" ||
            std::none_of(std::begin(kInferredStatePrefixes), std::end(kInferredStatePrefixes),
                         [&parts](const char* prefix) { return parts.prefix == prefix; })) {
            continue;
        }
        std::set<std::string> counted;
        for (const FeatureOperation& operation : operations) {
            const std::string own = referenceOwnName(operation.name);
            const std::size_t dash = own.find('-');
            if (dash != std::string::npos && own.find('-', dash + 1) == std::string::npos) {
                counted.insert(own.substr(dash + 1));
            }
        }
        const std::string inferred = constant.value.substr(0, constant.value.find_last_not_of(" \t\r\n") + 1);
        if (counted.empty()) {
            continue;
        }
        if (counted.count(inferred) != 0) {
            return refuseReference(featureName, constant, "names " + inferred + ", a state a counter measures");
        }
        if (inferred.empty() || inferred >= *counted.rbegin()) {
            return refuseReference(featureName, constant,
                                   "names " + inferred + ", which is no state the counted states (" +
                                       referenceNamesText(counted) +
                                       ") leave: it must sort before one of them");
        }
    }
    return true;
}

// An inferred C-state of the C-state residency is none of the states its counters measure
// (the operations named CC6, PC2, ...).
bool checkInferredStates(const std::string& featureName, const std::vector<FeatureConstant>& constants,
                         const std::vector<FeatureOperation>& operations) {
    std::set<std::string> measured;
    for (const FeatureOperation& operation : operations) {
        measured.insert(referenceOwnName(operation.name));
    }
    for (const FeatureConstant& constant : constants) {
        if (configValueKindOf(constant.key) != ConfigValueKind::InferredStates) {
            continue;
        }
        for (const std::string& state : referenceNames(constant.value)) {
            if (measured.count(state) != 0) {
                return refuseReference(featureName, constant, "infers " + state + ", a state a counter measures");
            }
        }
    }
    return true;
}

// A device is watched once: two device addresses of a feature are two devices.
bool checkDeviceAddresses(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    std::vector<std::pair<std::tuple<unsigned, unsigned, unsigned>, const FeatureConstant*>> seen;
    for (const FeatureConstant& constant : constants) {
        if (configValueKindOf(constant.key) != ConfigValueKind::DeviceAddress) {
            continue;
        }
        unsigned bus = 0;
        unsigned device = 0;
        unsigned function = 0;
        std::string why;
        if (!readConfigDeviceAddress(constant.value, bus, device, function, why)) {
            continue;
        }
        const auto address = std::make_tuple(bus, device, function);
        for (const auto& [other, earlier] : seen) {
            if (other == address) {
                return refuseReference(featureName, constant,
                                       "is the device " + configConstantLineKey(*earlier) + " gives already");
            }
        }
        seen.emplace_back(address, &constant);
    }
    return true;
}

}  // namespace

bool checkFeatureReferences(const std::string& featureName, const std::vector<FeatureConstant>& constants,
                            const std::vector<FeatureOperation>& operations) {
    return checkLevelMessages(featureName, constants) && checkLevelOrder(featureName, constants) &&
           checkDenominatorTables(featureName, constants) &&
           checkStateLists(featureName, constants) && checkCounterTables(featureName, constants, operations) &&
           checkCounterIdTables(featureName, constants, operations) &&
           checkInferredState(featureName, constants, operations) &&
           checkInferredStates(featureName, constants, operations) && checkDeviceAddresses(featureName, constants);
}

}  // namespace pwr
