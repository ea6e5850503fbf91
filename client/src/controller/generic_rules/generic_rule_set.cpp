// GenericRuleSet at post-processing: processMetadata, initReports and process. The
// checks at collection start and the building of the rules are in
// generic_rule_set_tokenizing.cpp.
#include "controller/generic_rules/generic_rule_set.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {

// The tag for the per-message log lines of process, and for the check that decides whether its
// info lines are made up.
constexpr const char* kGenericRuleSetTag = "generic";

}  // namespace

GenericRuleSet::GenericRuleSet() = default;

// Elements go before groups, the order implicit destruction would also give, since m_elements is
// declared after m_groups. m_tables is declared ahead of both and so outlives them.
GenericRuleSet::~GenericRuleSet() {
    m_elements.clear();
    m_groups.clear();
}

// Call it for each metadata record in the order of the result file: an element record opens a
// batch, and the messages and records after it are credited to that batch. Addresses of message
// records are kept in m_sources and m_valueSites, so the metadata must stay alive until
// initReports has used them.
int GenericRuleSet::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return -1;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto& message = static_cast<const pwr::MsgMetadata&>(*metadata);
        // Each id is narrowed to 32 bits before it is combined, so a negative message id cannot
        // sign-extend over the metric id. Metric 3 with message 5 gives (3 << 32) | 5 =
        // 12884901893. bindGroup and process compute the same key to find this route.
        const uint64_t key = ruleMessageKey(static_cast<uint32_t>(message.getMetricID()),
                                            static_cast<uint32_t>(message.getMsgID()));
        if (message.getMetaValues().empty()) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "message " << message.getMsgName() << " has no operations?!" << std::endl;
            return 1;
        }
        // Null operations are skipped, so positions in the route count the operations kept, which
        // may differ from positions in the message.
        for (const pwr::OperationMetadata* operation : message.getMetaValues()) {
            if (operation == nullptr) {
                continue;
            }
            PW_LOG_STREAM(PW_LOG_LEVEL_INFO)
                << "Op: name = " << operation->getName() << ", op = " << operation->getOperation()
                << ", size = " << operation->getSize() << std::endl;
            std::string valueName;
            if (!valueNameOf(operation->getName(), valueName)) {
                PW_WARNING(
                    "WARNING: invalid operation name %s: MUST be of form: "
                    "<PREFIX>UNDERSCORE<NAME>UNDERSCORE<OPERATION>!\n",
                    operation->getName().c_str());
                return 1;
            }
            m_tables.enter(valueName);
            m_routes[key].operations.push_back(
                OperationRecord{valueName, operation->getOperation(), operation->getSize()});
            m_routes[key].feature = message.getCapName();
            m_routes[key].unread.setFeature(message.getCapName());
            m_tables.resetSource(valueName);
            // The last message to carry a name becomes its source here. When several features read
            // the same name, bindSharedValues later gives each of them a source of its own.
            m_sources[valueName] = &message;
            // The index is that of the operation just pushed, so the push must come first: after
            // the third one, size() - 1 is 2. bindSharedValues uses the index to rename that
            // operation.
            m_valueSites.push_back(ValueSite{valueName, message.getCapName(), key,
                                             m_routes[key].operations.size() - 1, &message});
            m_valueScopes.noteValue(valueName, message.getCapName());
        }
        // An element record opens its batch with an empty name, and the first message after it
        // supplies the name. Later messages find the name set and leave it alone.
        if (!m_batchFeatures.empty() && m_batchFeatures.back().empty()) {
            m_batchFeatures.back() = message.getCapName();
        }
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        const auto& metric = static_cast<const pwr::MetricMetadata&>(*metadata);
        const int id = metric.getMetricID();
        Pairs* buffer = nullptr;
        switch (id) {
            case CALC_RECORD:
                buffer = &m_calcValues;
                break;
            case GROUP_RECORD:
                buffer = &m_groupValues;
                break;
            case INIT_RECORD:
                buffer = &m_initValues;
                break;
            default:
                PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "unsupported metric metadata type " << id << std::endl;
                return 1;
        }
        // The batch must be opened before the loop below, so that the pairs of this record fall in
        // it. The first element record makes the size 1, so its pairs get batch 0, as do those of
        // a group record that follows it.
        if (id == CALC_RECORD) {
            m_batchFeatures.emplace_back();
        }
        const char* prefix = id == CALC_RECORD ? "CALC-" : "REPORT-";
        for (const auto& [key, value] : metric.getValues()) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                << "METRIC-META: " << prefix << " [" << key << "] ==> " << value << std::endl;
            // One pair and one batch index are appended together, which keeps each buffer parallel
            // to its batch list; batchAt relies on equal positions.
            buffer->emplace_back(key, value);
            // The records of a feature follow its element record: a record before any element
            // record belongs to no known feature.
            const std::size_t batch = m_batchFeatures.empty() ? kNoBatch : m_batchFeatures.size() - 1;
            (id == CALC_RECORD ? m_calcBatches : id == GROUP_RECORD ? m_groupBatches : m_initBatches).push_back(batch);
        }
        return 0;
    }
    return 0;
}

// The name must split into exactly three parts at the underscores: "A_ENERGY_B" yields ENERGY,
// while "A_PKG_ENERGY_B" has four parts and is refused. A value name therefore cannot contain an
// underscore itself. On false, name is left as it was.
bool GenericRuleSet::valueNameOf(const std::string& operationName, std::string& name) {
    const pwr::Tokenizer parts(operationName, "_");
    if (parts.get_all_tokens().size() != 3) {
        return false;
    }
    name = parts.get_all_tokens()[1];
    return true;
}

std::vector<std::string> GenericRuleSet::refuseConflictingFeatures(const std::vector<pwr::Metadata*>& metadata,
                                                                   const std::set<std::string>* refusedBefore) const {
    // The check works on copies, because value names are added to them below and m_featureRules
    // has to stay as configured.
    std::vector<FeatureRules> features = m_featureRules;
    std::vector<FeatureRules> refused;
    if (refusedBefore != nullptr) {
        std::set<std::string> described;
        for (const pwr::Metadata* record : metadata) {
            if (record != nullptr && record->getType() == pwr::Metadata::MSG_METADATA) {
                described.insert(static_cast<const pwr::MsgMetadata*>(record)->getCapName());
            }
        }
        // The refused features are copied out before erase_if removes them from the list. They
        // still go to the check, as a separate list, so that it can tell whose name a rule reads.
        for (const FeatureRules& rules : features) {
            if (refusedBefore->count(rules.feature) != 0) {
                refused.push_back(rules);
            }
        }
        std::erase_if(features, [&described, refusedBefore](const FeatureRules& rules) {
            return described.count(rules.feature) == 0 || refusedBefore->count(rules.feature) != 0;
        });
    }
    // The map points into the two vectors, so it is built after the erasing, which moves elements,
    // and neither vector may grow or shrink while it is in use.
    std::map<std::string, FeatureRules*> byName;
    for (std::vector<FeatureRules>* list : {&features, &refused}) {
        for (FeatureRules& rules : *list) {
            byName[rules.feature] = &rules;
        }
    }
    for (const pwr::Metadata* record : metadata) {
        if (record == nullptr || record->getType() != pwr::Metadata::MSG_METADATA) {
            continue;
        }
        const auto& message = static_cast<const pwr::MsgMetadata&>(*record);
        const auto found = byName.find(message.getCapName());
        if (found == byName.end()) {
            continue;  // a message of another plug-in's feature
        }
        for (const pwr::OperationMetadata* operation : message.getMetaValues()) {
            std::string name;
            // Here an operation with a malformed name is passed over silently; processMetadata is
            // the place that reports it and fails.
            if (operation != nullptr && valueNameOf(operation->getName(), name)) {
                found->second->values.insert(name);
            }
        }
    }
    return refuseConflictingRules(features, refused);
}

// Returns a copy of the list, empty for an unknown feature; the records themselves are not copied.
std::vector<const pwr::Metadata*> GenericRuleSet::recordsOf(const std::string& feature) const {
    const auto found = m_featureRecords.find(feature);
    return found != m_featureRecords.end() ? found->second : std::vector<const pwr::Metadata*>();
}

// The order of the steps matters: constants and shared names are bound first, then elements are
// built, then groups, then groups that cannot report are dropped, and last the remaining groups
// are subscribed to their messages. process has no group to hand values to until this has run.
int GenericRuleSet::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // Durations are counted in the ticks of the clock that stamps the messages.
    char frequency[32];
    // The frequency becomes text because a number node is made from its token. %g keeps six
    // significant digits, so 2394.3745 becomes "2394.37".
    std::snprintf(frequency, sizeof(frequency), "%g", static_cast<double>(system.pvaClockFreqMHz));
    m_tables.bind("TSC", createParseNode(NUMBER_NODE, TOKEN_NUMBER, frequency, &m_tables));
    // The rules of each feature are built on their own: what cannot be built leaves out the
    // reports of its feature only.
    if (!applyInitValues(m_initValues)) {
        PW_WARNING("WARNING: couldn't process buffered \"INIT\" message values in generic plugin!\n");
        return 1;
    }
    // The names per feature must exist in the tables before the element rules are applied, and in
    // m_sources before bindGroup looks up sources.
    bindSharedValues();
    if (!applyCalcValues(m_calcValues, &m_calcBatches)) {
        PW_WARNING("WARNING: couldn't process buffered \"CALC\" metadata values in generic plugin!\n");
        return 1;
    }
    if (!applyGroupValues(m_groupValues)) {
        PW_WARNING("WARNING: couldn't process buffered \"GROUP\" metadata values in generic plugin!\n");
        return 1;
    }
    // This must run before the loop below: it erases groups without taking them off any route,
    // which holds because bindGroup has not subscribed them yet.
    dropGroupsThatCannotReport();
    for (auto it = m_groups.begin(); it != m_groups.end();) {
        Group& group = *it->second;
        if (bindGroup(group, system)) {
            ++it;
            continue;
        }
        PW_ERROR("ERROR: the report of the group %s could not be made -- its report is left out!\n",
                 group.getName().c_str());
        // bindGroup may have subscribed the group to some messages before it failed. Those
        // pointers must go before the erase destroys the group, or process would call through a
        // dangling pointer.
        unsubscribe(group);
        it = m_groups.erase(it);
    }
    return 0;
}

// A missing list or an index beyond its end means that the batch is unknown, not that the call
// failed.
std::size_t GenericRuleSet::batchAt(const std::vector<std::size_t>* batches, std::size_t index) {
    return batches != nullptr && index < batches->size() ? (*batches)[index] : kNoBatch;
}

void GenericRuleSet::leaveOutBatch(std::size_t batch, const std::string& what) {
    // The insertion fails when the batch is noted already, so a feature with several broken rules
    // gets one ERROR line.
    if (!m_failedBatches.insert(batch).second) {
        return;
    }
    // An index past the names, kNoBatch among them, yields an empty name, printed as "(unnamed)".
    // The conditional produces a temporary string, whose life the reference extends to the end of
    // the method.
    const std::string& feature = batch < m_batchFeatures.size() ? m_batchFeatures[batch] : std::string();
    PW_ERROR("ERROR: %s of the feature %s could not be built -- its reports are left out!\n", what.c_str(),
             feature.empty() ? "(unnamed)" : feature.c_str());
}

void GenericRuleSet::dropGroupsThatCannotReport() {
    // An element that reads a broken element, directly or through others, cannot report either.
    std::set<std::string> broken = m_brokenElements;
    // Passes repeat until one adds nothing, because the map's order need not follow the reads. Say
    // A reads B, B reads C, and C is broken: the first pass looks at A too early and marks B, the
    // second marks A, the third changes nothing and ends the loop.
    for (bool grew = !broken.empty(); grew;) {
        grew = false;
        for (const auto& [element, names] : m_scaleReads) {
            // Skipping elements already marked means that grew is set just when the set really
            // grows, so cyclic reads cannot keep the loop running.
            if (broken.count(element) != 0) {
                continue;
            }
            for (const std::string& name : names) {
                if (broken.count(name) != 0) {
                    broken.insert(element);
                    grew = true;
                    break;
                }
            }
        }
    }
    for (auto it = m_groups.begin(); it != m_groups.end();) {
        const Group& group = *it->second;
        const auto batch = m_groupBatchOf.find(group.getName());
        // A group without a noted batch is judged by its elements alone.
        const bool featureLeftOut = batch != m_groupBatchOf.end() && m_failedBatches.count(batch->second) != 0;
        std::string lost;
        for (const std::string& element : group.getElementNames()) {
            if (broken.count(element) != 0) {
                lost = element;
                break;
            }
        }
        if (!featureLeftOut && lost.empty()) {
            ++it;
            continue;
        }
        // A group dropped merely because its feature was left out gets no line here: leaveOutBatch
        // has already reported the feature.
        if (!lost.empty()) {
            PW_ERROR("ERROR: the group %s lists the element %s, whose rules could not be built -- its report is "
                     "left out!\n",
                     group.getName().c_str(), lost.c_str());
        }
        it = m_groups.erase(it);
    }
}

// All routes are searched, since a group can be subscribed to several messages; routes without it
// are unchanged. The group must still be alive, as its address is what is compared.
void GenericRuleSet::unsubscribe(const Group& group) {
    for (auto& [key, route] : m_routes) {
        std::erase(route.groups, &group);
    }
}

// If two features both read ENERGY, each site gets its own key made from name and feature. The key
// is entered in the tables, given that site's message as source, and written into the route's
// operation, so process stores each feature's reading separately.
void GenericRuleSet::bindSharedValues() {
    for (const ValueSite& site : m_valueSites) {
        if (!m_valueScopes.isShared(site.name)) {
            continue;
        }
        const std::string key = ValueScopes::scopedKey(site.name, site.feature);
        m_tables.enter(key);
        m_tables.resetSource(key);
        m_sources[key] = site.message;
        MessageRoute& route = m_routes[site.routeKey];
        route.operations[site.operation].valueName = key;
        // With the entries emptied, their number no longer matches the operations, so process
        // resolves them again under the new names.
        route.entries.clear();
    }
}

// Works through elements to sources to messages, and subscribes the group to each message's route.
// A false return can leave the group partly subscribed; initReports undoes that.
bool GenericRuleSet::bindGroup(Group& group, const pwr::SystemMetadata& system) {
    std::string sourceName;
    for (const std::string& elementName : group.getElementNames()) {
        Element* element = findElement(elementName);
        if (element == nullptr) {
            PW_FATAL("FATAL: Element name %s doesn't have a corresponding element?!\n", elementName.c_str());
            return false;
        }
        // An element without sources depends on no message directly, so it joins the group under
        // the reserved key and creates no subscription.
        if (element->getSources().empty()) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << elementName << " was INFERRED?" << std::endl;
            group.addElement(element, Group::kInferredKey);
            continue;
        }
        for (const std::string& source : element->getSources()) {
            const auto found = m_sources.find(source);
            if (found == m_sources.end() || found->second == nullptr) {
                PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "generic metric plugin couldn't find source " << source
                                                  << " for element " << elementName << std::endl;
                return false;
            }
            const pwr::MsgMetadata& message = *found->second;
            const uint64_t key = ruleMessageKey(static_cast<uint32_t>(message.getMetricID()),
                                                static_cast<uint32_t>(message.getMsgID()));
            // The feature of the first source found names the source for the whole group's metric.
            // It stays empty if all the elements are without sources.
            if (sourceName.empty()) {
                sourceName = message.getCapName();
            }
            const auto& operations = message.getMetaValues();
            // The message's first operation alone decides this; a TELEM in a later position does
            // not change the counter modes.
            if (!operations.empty() && operations.front() != nullptr &&
                operations.front()->getOperation() == "TELEM") {
                element->setCounterModes("RESET-AT-START", "ROLLING");
            }
            group.addElement(element, static_cast<int64_t>(key));
            std::vector<Group*>& subscribers = m_routes[key].groups;
            // Two elements of the group may read the same message. Without this test the group
            // would be listed twice and would handle each such message twice.
            if (std::find(subscribers.begin(), subscribers.end(), &group) == subscribers.end()) {
                subscribers.push_back(&group);
            }
        }
    }
    if (!group.createMetric(system, sourceName)) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "generic metric plugin couldn't create metric table for group "
                                          << group.getName() << std::endl;
        return false;
    }
    group.setTscFrequency(system.pvaClockFreqMHz);
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "OK, initialized group " << group.getName() << std::endl;
    return true;
}

// Rebuilds three lists parallel to the operations, so that process can index them together instead
// of looking up names and comparing keywords for each message.
void GenericRuleSet::resolveEntries(MessageRoute& route) {
    route.entries.clear();
    route.telemetry.clear();
    route.register64.clear();
    for (const OperationRecord& operation : route.operations) {
        route.entries.push_back(&m_tables.enter(operation.valueName));
        route.telemetry.push_back(operation.keyword == "TELEM");
        // The size counts bytes, so this marks an MSR operation of 64 bits. A narrower one is not
        // marked, and all ones in it counts as a value.
        route.register64.push_back(operation.keyword == "MSR" && operation.size == 8);
    }
    // FILE followed by MSR sets this; a lone FILE, or MSR followed by FILE, does not.
    route.extraFileOperations = route.operations.size() > 1 && route.operations.front().keyword == "FILE";
    // all_of is true for an empty range, hence the separate test that there are operations.
    route.constantsOnly = !route.operations.empty() &&
                          std::all_of(route.operations.begin(), route.operations.end(),
                                      [](const OperationRecord& operation) { return operation.keyword == "CONSTANT"; });
    // The stamp that process compares with the tables' generation to learn whether the entry
    // pointers still hold.
    route.generation = m_tables.generation();
}

void GenericRuleSet::leaveOut(const MessageRoute& route, uint64_t tsc, uint64_t key) {
    for (Group* group : route.groups) {
        group->leaveOut(tsc, static_cast<int64_t>(key));
    }
}

// Finds the route by the message's ids, extracts the operations one after another from the payload
// into the tables, and then lets the subscribed groups compute. A null message, or one without a
// route, is ignored with 0.
int GenericRuleSet::process(const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    // The header is packed: its fields are read by value.
    const uint64_t tsc = message->tsc;
    const uint8_t metricId = message->metric_id;
    const uint8_t messageId = message->msg_id;
    const uint8_t* payload = message->payload;
    const uint16_t payloadLength = message->payload_len;
    const uint64_t key = ruleMessageKey(metricId, messageId);
    const auto found = m_routes.find(key);
    if (found == m_routes.end()) {
        return 0;
    }
    MessageRoute& route = found->second;
    // Entries are resolved lazily: on the first message, after the tables' generation changes, and
    // after bindSharedValues has emptied them.
    if (route.generation != m_tables.generation() || route.entries.size() != route.operations.size()) {
        resolveEntries(route);
    }
    if (route.extraFileOperations) {
        PW_WARNING("WARNING: too many file operations -- only one allowed in each message!\n");
        // The reason is kept from the first refusal; later ones do not overwrite it.
        if (route.refusal.empty()) {
            route.refusal = "its message reads a file beside other values, where a file is read alone";
        }
        return 1;
    }
    // The configured values a collection records (at its beginning, say) are no sample: there
    // is nothing to extract from them and nothing to refuse.
    if (route.constantsOnly) {
        return 0;
    }
    const bool infoLines = !route.operations.empty() && pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kGenericRuleSetTag);
    const uint8_t* position = payload;
    // A null payload counts as zero bytes whatever length the header gives, so the extraction is
    // told that nothing can be read.
    std::size_t available = payload != nullptr ? payloadLength : 0;
    for (std::size_t index = 0; index < route.operations.size(); ++index) {
        const OperationRecord& operation = route.operations[index];
        // The refusal text is offered for filling only while it is empty, which preserves the
        // first reason across messages.
        if (!extractOperationValue(position, available, operation, m_value,
                                   route.refusal.empty() ? &route.refusal : nullptr)) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGenericRuleSetTag,
                       "WARNING: couldn't extract payload for generic plugin operation %s\n",
                       operation.valueName.c_str());
            // rfind at position 0 tests for the prefix. A reason R for ENERGY becomes "the value
            // ENERGY: R" once, and later failures find the prefix and leave the text alone.
            if (!route.refusal.empty() && route.refusal.rfind("the value ", 0) != 0) {
                route.refusal = "the value " + operation.valueName + ": " + route.refusal;
            }
            return 1;
        }
        // The step is capped at what is left: with size 8 and 4 bytes available it is 4, so
        // position stops at the end of the payload and available reaches 0 instead of wrapping
        // around.
        const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(operation.size, available));
        position += step;
        available -= step;
        if (infoLines) {
            pwr::LogStream(PW_LOG_LEVEL_INFO)
                << "OK, op " << operation.valueName << " with operation " << operation.keyword
                << " had payload = " << m_value.text() << std::endl;
        }
        // An invalid telemetry value drops the whole message without counting as an error or a
        // refusal: the groups are told through leaveOut, and handleMessage is not called.
        if (route.telemetry[index] && !isValidTelemetryValue(m_value.integer())) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kGenericRuleSetTag,
                       "WARNING: invalid TELEM value received at TSC %llu, ignoring message!\n",
                       static_cast<unsigned long long>(tsc));
            leaveOut(route, tsc, key);
            return 0;
        }
        if (route.register64[index] && m_value.integer() == ~uint64_t{0}) {
            // Not read: the sample is left out, and the groups compute nothing from it.
            if (!route.unread.said(index)) {
                route.unread.say(
                    index, [&] { return "register " + operation.valueName; },
                    "its samples that read so are left out");
            }
            leaveOut(route, tsc, key);
            return 0;
        }
        m_tables.setValue(*route.entries[index], m_value.number());
    }
    // Groups run after the loop above has stored all the values, because their rules may combine
    // several operations of one message. The first group that fails ends the call, and the groups
    // after it do not get this message.
    for (Group* group : route.groups) {
        if (!group->handleMessage(tsc, static_cast<int64_t>(key))) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
                << "group " << group->getName() << " couldn't handle msg with TSC = " << tsc
                << ", metric ID = " << unsigned{metricId} << ", msg ID = " << unsigned{messageId}
                << std::endl;
            return 1;
        }
    }
    // Reached only when no group failed. Samples left out or refused return earlier and do not set
    // it.
    route.taken = true;
    return 0;
}

// One taken message clears its feature, even if other messages of that feature were refused.
// Routes with neither a taken sample nor a refusal, such as those of constants, have no say.
std::map<std::string, std::string> GenericRuleSet::featuresRefusingEverySample() const {
    std::map<std::string, std::string> refusing;
    std::set<std::string> taking;
    for (const auto& [key, route] : m_routes) {
        if (route.taken) {
            taking.insert(route.feature);
        } else if (!route.refusal.empty()) {
            // emplace keeps the first entry, and routes are visited in key order: if messages 1
            // and 2 of the same metric and feature were both refused, the reason given is that of
            // message 1.
            refusing.emplace(route.feature, route.refusal);
        }
    }
    // The removal waits until all routes are seen, since a feature's taken route may come after
    // its refused one.
    for (const std::string& feature : taking) {
        refusing.erase(feature);
    }
    return refusing;
}
