// Group: its token table, its tokens, the layout of its elements, its metric container and
// its finalisation. The handling of messages is in rule_group_messages.cpp.
#include "controller/generic_rules/rule_group.h"

#include <utility>

#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

// Turns the tokens of a group into a data layout and a metric container. setToken comes first,
// because SEMANTIC fixes the handler kind and the flags that addElement and memberFor read when
// they lay out an element. createMetric then needs the table name and the elements already in
// place, since it builds the legend from them. Message handling fills the data elements made here
// and pushes them into the container, and finalize closes it. When createMetric fails, the
// container stays null, which the later steps take as a group with nothing to report.
constexpr const char* kRuleGroupTag = "generic";

// The quantity of a QUANTITY-TYPE value other than COUNT and RATE; null for none.
const pwr::Quantity* standardQuantity(const std::string& type) {
    if (type == "TIME") {
        return pwr::Quantity::time();
    }
    if (type == "BANDWIDTH") {
        return pwr::Quantity::data();
    }
    if (type == "POWER") {
        return pwr::Quantity::power();
    }
    if (type == "ENERGY") {
        return pwr::Quantity::energy();
    }
    if (type == "TEMPERATURE") {
        return pwr::Quantity::temperature();
    }
    if (type == "FREQUENCY") {
        return pwr::Quantity::frequency();
    }
    if (type == "VOLTAGE") {
        return pwr::Quantity::voltage();
    }
    if (type == "CURRENT") {
        return pwr::Quantity::current();
    }
    if (type == "OPERATIONS") {
        return pwr::Quantity::operations();
    }
    if (type == "THROUGHPUT") {
        return pwr::Quantity::throughput();
    }
    // An unset QUANTITY-TYPE ends here too, so createMetric then hands the container a null
    // quantity.
    return nullptr;
}

}  // namespace

GroupTokens::GroupTokens() : TokenHolder("REPORT") {
    // Attached to COUNT and RATE below as the tokens those two values depend on: they have no
    // standard quantity, so createMetric builds one from this name and unit.
    const std::vector<std::string> customQuantity = {"QUANTITY-NAME", "QUANTITY-UNIT"};
    addTokenSpec("GROUP", TokenSpec(true));
    addTokenSpec("TABLE-NAME", TokenSpec(false));
    addTokenSpec("TOTAL-NAME", TokenSpec(false));
    addTokenSpec("COUNT-NAME", TokenSpec(false));
    addTokenSpec("RATE-NAME", TokenSpec(false));
    addTokenSpec("PERCENT-NAME", TokenSpec(false));
    addTokenSpec("MIN-MAX-AVG-NAME", TokenSpec(false));
    addTokenSpec("SEMANTIC", TokenSpec({AllowedValue("COUNTER"), AllowedValue("RESIDENCY"),
                                        AllowedValue("VALUE"), AllowedValue("UVALUE")},
                                       true));
    addTokenSpec("TSC-SCALING-FACTOR", TokenSpec(false));
    addTokenSpec("QUANTITY-TYPE",
                 TokenSpec({AllowedValue("TIME"), AllowedValue("BANDWIDTH"), AllowedValue("POWER"),
                            AllowedValue("ENERGY"), AllowedValue("TEMPERATURE"), AllowedValue("FREQUENCY"),
                            AllowedValue("VOLTAGE"), AllowedValue("CURRENT"), AllowedValue("OPERATIONS"),
                            AllowedValue("THROUGHPUT"), AllowedValue("COUNT", customQuantity),
                            AllowedValue("RATE", customQuantity)},
                           false));
    addTokenSpec("QUANTITY-NAME", TokenSpec(false));
    addTokenSpec("QUANTITY-UNIT", TokenSpec(false));
    addTokenSpec("DEVICE-NAME", TokenSpec(false));
    addTokenSpec("EVENT-NAME", TokenSpec(false));
    addTokenSpec("METRIC-TAG", TokenSpec(false));
    addTokenSpec("LEGEND", TokenSpec({AllowedValue("YES"), AllowedValue("NO")}, false));
    addTokenSpec("FINITE-SET-VALUE-MAPPING", TokenSpec(false));
    addTokenSpec("SUMMARIZER", TokenSpec(false));
}

const GroupTokens& prototypeGroup() {
    static const GroupTokens prototype;
    return prototype;
}

// createMetric casts the result to pwr::QuantityType, so these numbers must stay equal to that
// enumeration's. An unknown or empty name gives 0.
int quantityTypeForName(const std::string& name) {
    static const std::map<std::string, int> types = {
        {"TIME", 1},     {"FREQUENCY", 2},   {"DATA", 3},       {"BANDWIDTH", 4}, {"POWER", 5},
        {"ENERGY", 6},   {"TEMPERATURE", 7}, {"COUNT", 8},      {"RATE", 9},      {"VOLTAGE", 10},
        {"CURRENT", 11}, {"OPERATIONS", 12}, {"THROUGHPUT", 13}};
    const auto found = types.find(name);
    return found != types.end() ? found->second : 0;
}

Group::Group(const std::string& name, RuleTables& tables)
    : m_tables(tables),
      m_name(name),
      m_entity(pwr::EntityHandle::create(name, pwr::EntityHandle::getSystemHandle())) {}

// Defaulted here and not in the header, because the unique_ptr members must see the whole of
// Metric and DataElement to delete them, and the header only forward-declares both.
Group::~Group() = default;

// Checks the pair against the token table first, then gives GROUP, SEMANTIC and TSC-SCALING-FACTOR
// their own handling; the remaining keys end up in their TokenSpec, where createMetric reads them.
// The values of GROUP and TSC-SCALING-FACTOR go to members of the group instead and are not stored
// in their specs here.
int Group::setToken(const std::string& key, const std::string& value) {
    if (!isValidToken(key, value)) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "invalid \"GROUP\" key<->value token combination: " << key << "<->" << value << std::endl;
        return 1;
    }
    if (key == "GROUP") {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "GROUP-NAME key! Element list = " << value << std::endl;
        // Names add up over repeated GROUP tokens and duplicates collapse in the set: "A,B"
        // followed by "B,C" leaves A, B and C.
        const pwr::Tokenizer names(value, ",");
        for (const std::string& name : names.get_all_tokens()) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "elem name = " << name << std::endl;
            m_elementNames.insert(name);
        }
        return 0;
    }
    if (key == "SEMANTIC") {
        return setSemantic(value);
    }
    if (key == "TSC-SCALING-FACTOR") {
        // The text is kept beside the parsed rule because createMetric passes it to the container
        // as the description of the residency clock.
        m_tscScalingRule = value;
        // getTscScalingFactor builds the same name to find the rule when the first message
        // arrives, so the two must change together. With no node under that name the factor is
        // 1.0.
        const std::string ruleName = m_name + "_TSC-SCALING-FACTOR";
        ExpressionParser parser(m_tables, true);
        if (parser.parse(ruleName, value)) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                << "GROUP rule " << ruleName << " parsed successfully!" << std::endl;
            if (IdentifierEntry* entry = m_tables.find(ruleName);
                entry != nullptr && entry->node != nullptr) {
                entry->node->walk();
            }
        } else {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "invalid value " << value << " passed to ELEMENT " << m_name << std::endl;
        }
        return 0;
    }
    TokenSpec* spec = tokenSpec(key);
    // Repeating the same type is accepted, a different one is refused. As RESIDENCY fills in TIME
    // itself, this also catches a POWER that follows SEMANTIC=RESIDENCY; setSemantic catches the
    // opposite order.
    if (key == "QUANTITY-TYPE" && !spec->value().empty() && spec->value() != value) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "GROUP token \"QUANTITY-TYPE\" already has value of \"" << spec->value()
            << "\"; CANNOT set to new value \"" << value << "\"!" << std::endl;
        return 1;
    }
    spec->setValue(value);
    return 0;
}

// Besides storing the value, sets the handler kind and the flags that decide the layout in
// memberFor. It has to run before the first addElement, since members already made are not laid
// out again.
int Group::setSemantic(const std::string& value) {
    TokenSpec* semantic = tokenSpec("SEMANTIC");
    // Unlike QUANTITY-TYPE, even the same value is refused a second time.
    if (!semantic->value().empty()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "cannot set SEMANTIC value twice: previous value = " << semantic->value()
            << ", requested value = " << value << std::endl;
        return 1;
    }
    semantic->setValue(value);
    // The two values are treated alike here; createMetric later sets m_unsigned for UVALUE alone.
    if (value == "VALUE" || value == "UVALUE") {
        m_handlerKind = Handler::INSTANCE;
        m_valueSemantic = true;
        return 0;
    }
    // COUNTER and RESIDENCY both work on differences between successive readings; RESIDENCY adds
    // the steps below.
    m_handlerKind = Handler::DIFF;
    if (value == "COUNTER") {
        return 0;
    }
    // RESIDENCY
    m_residency = true;
    // This handler together with an inferred element is what switches message handling to
    // residency cycles. Without an inferred element, values are pushed one by one.
    m_resHandler = std::make_unique<ResHandler>();
    TokenSpec* quantityType = tokenSpec("QUANTITY-TYPE");
    if (!quantityType->value().empty() && quantityType->value() != "TIME") {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "\"RESIDENCY\" semantic specified, but \"QUANTITY-TYPE\" set to \"" << quantityType->value()
            << "\"?!" << std::endl;
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "\"RESIDENCY\" semantic MUST have \"TIME\" quantity!" << std::endl;
        return 1;
    }
    // Filled in even when the configuration names no type, so that createMetric picks the time
    // quantity and a later conflicting QUANTITY-TYPE is refused.
    quantityType->setValue("TIME");
    return 0;
}

const pwr::DataDescriptor* Group::descriptorNamed(const std::string& name) const {
    return pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
}

// Members are keyed by element name, so an element added under two keys has one member, and with
// it one handler and one data element. The pointers to members in the key lists and in m_inferred
// stay valid as the map grows, because each member is allocated on its own.
Group::Member& Group::memberFor(Element* element) {
    // Indexing makes an empty slot for a new name, so null means first use, and the reference lets
    // the new member go straight into the map.
    std::unique_ptr<Member>& slot = m_members[element->getName()];
    if (slot != nullptr) {
        return *slot;
    }
    slot = std::make_unique<Member>();
    slot->element = element;
    // The states of a residency group share the group's entity and differ by descriptor, which
    // lets them be set against each other as parts of one time span.
    if (m_residency) {
        slot->data = std::make_unique<pwr::DataElement>(m_entity, descriptorNamed(element->getName()));
    } else if (!m_valueSemantic) {
        // For a counter the roles are swapped: each element is an entity of its own and the group
        // names the event counted.
        slot->data = std::make_unique<pwr::DataElement>(element->getEntity(), descriptorNamed(m_name));
    } else {
        // A value has no descriptor at layout time; createMetric leaves out the descriptor heading
        // for the same reason.
        slot->data = std::make_unique<pwr::DataElement>(element->getEntity(), nullptr);
    }
    return *slot;
}

int Group::addElement(Element* element, int64_t key) {
    // Indexing makes the key's entry even for kInferredKey, whose list stays empty. That is why
    // messageKeyCount subtracts this key when it works out how many keys complete a cycle.
    std::vector<Member*>& list = m_elementsByKey[key].members;
    // A second entry of the same element would evaluate and push it twice for each message of the
    // key.
    for (const Member* member : list) {
        if (member->element == element) {
            PW_INFO("INFO: element %s already associated with key %lld in group %s -- NOT adding again!\n",
                    element->getName().c_str(), static_cast<long long>(key), m_name.c_str());
            return 0;
        }
    }
    if (key == kInferredKey) {
        // Left-over time exists only where states divide up an interval, and only RESIDENCY
        // creates the handler that works it out.
        if (!m_residency) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "found inferred element " << element->getName() << " for generic report " << m_name
                << " but group semantic and/or tsc-scaling-factor not set!" << std::endl;
            return -1;
        }
        PW_DEBUG("DEBUG: OK, inferred element: %s\n", element->getName().c_str());
        // Kept out of the key's list because no message evaluates it; completeCycle gives it its
        // value.
        m_inferred = &memberFor(element);
        return 0;
    }
    PW_DEBUG("DEBUG: Adding element %s; type = %d, key = %lld\n", element->getName().c_str(), m_handlerKind,
             static_cast<long long>(key));
    Member& member = memberFor(element);
    // An element already added under another key keeps its handler, and so its previous reading.
    if (member.handler == nullptr) {
        member.handler = element->setHandler(createHandler(m_handlerKind));
    }
    list.push_back(&member);
    return 0;
}

bool Group::createMetric(const pwr::SystemMetadata& system, const std::string& sourceName) {
    m_featureName = sourceName;
    const std::string tableName = getTokenValue("TABLE-NAME");
    // Returning here leaves m_metric null: handleMessage then drops the group's messages after one
    // warning, and finalize succeeds.
    if (tableName.empty() || m_elementsByKey.empty()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "MUST have both table name and at least one element to create a generic metric output table!"
            << std::endl;
        return false;
    }
    const std::string quantityType = getTokenValue("QUANTITY-TYPE");
    const pwr::Quantity* quantity = nullptr;
    if (quantityType == "COUNT" || quantityType == "RATE") {
        const std::string unit = getTokenValue("QUANTITY-UNIT");
        // A unit written as NONE becomes an empty string. COUNT with the unit NONE thus gives type
        // number 8 and no unit text.
        quantity = pwr::Quantity::create(static_cast<pwr::QuantityType>(quantityTypeForName(quantityType)),
                                         getTokenValue("QUANTITY-NAME"),
                                         unit == "NONE" ? std::string() : unit, nullptr, 1.0);
        PW_INFO("INFO: OK, created custom quantity!\n");
    } else {
        quantity = standardQuantity(quantityType);
    }
    const std::string semantic = getTokenValue("SEMANTIC");
    // VALUE and UVALUE keep this default.
    pwr::Metric::MetricType type = pwr::Metric::SampledValue;
    if (semantic == "COUNTER") {
        type = pwr::Metric::SampledDelta;
    } else if (semantic == "RESIDENCY") {
        type = pwr::Metric::SampledResidency;
    }
    const std::string metricTag = getTokenValue("METRIC-TAG");
    PW_INFO("INFO: METRIC-TAG is: %s\n", metricTag.c_str());
    m_metric = std::make_unique<pwr::Metric>(tableName, type, metricTag, pwr::getUpperCaseString(sourceName),
                                             system, quantity);
    if (type == pwr::Metric::SampledResidency && !m_tscScalingRule.empty()) {
        // For a group G with the rule R the text is "G_TSC-SCALING-FACTOR=R".
        m_metric->setResidencyClock(m_name + "_TSC-SCALING-FACTOR=" + m_tscScalingRule);
    }
    const std::string deviceName = getTokenValue("DEVICE-NAME");
    m_metric->setEntityGroupInfo(pwr::FieldDescription(deviceName.empty() ? "Device/IP" : deviceName, ""));
    if (!m_valueSemantic) {
        const std::string eventName = getTokenValue("EVENT-NAME");
        m_metric->setDescriptorGroupInfo(pwr::FieldDescription(eventName.empty() ? "Event" : eventName, ""));
    }
    const std::string legend = getTokenValue("LEGEND");
    // The legend is on by default: an absent token counts as YES.
    if (!legend.empty() && legend != "YES") {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kRuleGroupTag, "INFO: NO LEGEND\n");
    } else {
        buildLegend();
    }
    // Makes handleValue store through storeUnsigned, where a negative value becomes 0. A finite
    // set, when there is one, takes precedence over this.
    m_unsigned = semantic == "UVALUE";
    if (m_valueSemantic) {
        buildFiniteSet();
    }
    return true;
}

void Group::buildLegend() {
    // Keyed by name, so an element fed by several keys is listed once and the lines come out
    // sorted. Elements without a description are left out.
    std::map<std::string, const Element*> described;
    for (const auto& [key, entry] : m_elementsByKey) {
        for (const Member* member : entry.members) {
            if (!member->element->getDescription().empty()) {
                described.emplace(member->element->getName(), member->element);
            }
        }
    }
    // The inferred element is in no key's list, so the loop above does not reach it.
    if (m_inferred != nullptr && !m_inferred->element->getDescription().empty()) {
        described.emplace(m_inferred->element->getName(), m_inferred->element);
    }
    std::string text = "Legend:\n";
    for (const auto& [name, element] : described) {
        text += "\t" + name + " = " + element->getDescription() + "\n";
    }
    m_metric->setPreMetricTextInfo(text);
}

void Group::buildFiniteSet() {
    const pwr::Tokenizer entries(getTokenValue("FINITE-SET-VALUE-MAPPING"), ",");
    // With no mapping the set stays empty, and handleValue then stores the plain number.
    if (entries.get_all_tokens().empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kRuleGroupTag, "WARNING: generic metric plugin has an empty finite set\n");
    }
    for (const std::string& entry : entries.get_all_tokens()) {
        const pwr::Tokenizer parts(entry, ":");
        const std::vector<std::string>& pair = parts.get_all_tokens();
        // The first malformed entry ends the reading, and the entries before it are kept:
        // "0:Off,1:On,2" yields Off and On, then stops at "2", which has one part.
        if (pair.size() != 2) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kRuleGroupTag,
                       "WARNING: generic metric plugin has an invalid finite set format\n");
            break;
        }
        // storeFiniteSetValue looks values up by exact equality with this key. A value listed
        // twice keeps its last name.
        m_finiteSet[pwr::stringToNumber<double>(pair[0])] = descriptorNamed(pair[1]);
    }
    std::vector<const pwr::DataDescriptor*> values;
    values.reserve(m_finiteSet.size());
    // The map hands the descriptors over in ascending order of value, whatever the order in the
    // token: "2:High,0:Off" gives Off, then High.
    for (const auto& [value, descriptor] : m_finiteSet) {
        values.push_back(descriptor);
    }
    m_metric->setFiniteSetValues(values);
}

bool Group::finalize() {
    if (m_metric == nullptr) {
        // A group whose container could not be made has nothing to report.
        return true;
    }
    // The container reports success as 0, turned into true here. It is the one path on which this
    // method can return false.
    if (!m_metric->isEmpty()) {
        return m_metric->finalize() == 0;
    }
    // An empty container is not finalised and is no failure; the user only gets a note, and only
    // if there is an environment with a debug logger.
    if (g_pluginEnvironment != nullptr) {
        if (pwr::Logger* logger = g_pluginEnvironment->getDebugLogger()) {
            const std::string note = "Note: no valid data received for group \"" + m_name +
                                     "\" in feature switch \"-f " + m_metric->getFeatureSwitchTag() +
                                     "\" -- output reports will be empty!\n";
            logger->write(note.c_str());
        }
    }
    return true;
}

const pwr::DataElement* Group::getDataElement(const std::string& elementName) const {
    const auto found = m_members.find(elementName);
    return found != m_members.end() ? found->second->data.get() : nullptr;
}
