/*
 * Implements the common part of operations, the route from an operation to the collector that runs
 * it at once, and the constant operation. Immediate runs depend on a lookup function that must be
 * installed first with setCollectorLookup; before that, or after it is reset to null, they fail
 * with -1. Single operations come in through the dispatch functions and whole messages through
 * InputMsg::execute, and both find their collector with findCollectorForImmediate, which logs why
 * none was found.
 */
#include "config/operation.h"

#include "framework/plugin.h"
#include "runtime/logging.h"

namespace pwr {

namespace {

// Installed by the collection configuration parser while it holds a parsed model.
CollectorLookup g_collectorLookup = nullptr;

int dispatch(Operation* operation, const std::string& cpu, bool write) {
    // Tested first because the lookup below takes the operation by reference.
    if (operation == nullptr) {
        return -1;
    }
    CollectorPlugin* collector = findCollectorForImmediate(*operation, write ? "write" : "read");
    if (collector == nullptr) {
        return -1;
    }
    PW_INFO("INFO: OK, found collector for operation %s; now dispatching!", operation->getName().c_str());
    return write ? collector->doImmediateWrite(operation, cpu) : collector->doImmediateRead(operation, cpu);
}

}  // namespace

bool Operation::canSetCategory(const std::string&) const {
    return true;
}

bool Operation::isValidCommand_i(PVOpCommand command) const {
    return command == PV_OP_READ;
}

bool Operation::isValidCategory(const std::string& key) const {
    return m_categories.count(key) != 0 && canSetCategory(key);
}

void Operation::addRequirement(PluginRequirement* requirement) {
    m_requirements.push_back(requirement);
}

PluginRequirementResult Operation::isOperationSuitableFor(const SystemMetadata& system) const {
    // An empty list would pass the loop and look like ALL_MET, so it gets its own result and
    // callers can tell "nothing required" from "everything satisfied".
    if (m_requirements.empty()) {
        return PLUGIN_REQUIREMENT_NO_REQUIREMENTS;
    }
    const OptionPairs noOptions;
    for (const PluginRequirement* requirement : m_requirements) {
        if (!requirement->isPluginRequirementSatisfied(system, noOptions)) {
            return PLUGIN_REQUIREMENT_NOT_SUITABLE;
        }
    }
    return PLUGIN_REQUIREMENT_ALL_MET;
}

int Operation::dispatchRead(Operation* operation, const std::string& cpu) {
    return dispatch(operation, cpu, false);
}

int Operation::dispatchWrite(Operation* operation, const std::string& cpu) {
    return dispatch(operation, cpu, true);
}

int Operation::dispatchRead(Operation*, const EntityHandle*) {
    PW_WARNING("WARNING: %s functionality is TODO!", "pwr::Operation::dispatchRead");
    return -1;
}

int Operation::dispatchWrite(Operation*, const EntityHandle*) {
    PW_WARNING("WARNING: %s functionality is TODO!", "pwr::Operation::dispatchWrite");
    return -1;
}

void setCollectorLookup(CollectorLookup lookup) {
    // One lookup serves all operations and messages, so a new call replaces the earlier function.
    g_collectorLookup = lookup;
}

CollectorPlugin* findCollectorForImmediate(const Operation& operation, const char* action) {
    if (operation.getOperation().empty()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Trying to do immediate " << action << " of operation "
                                          << operation.getName() << " without a valid packet?!" << std::endl;
        return nullptr;
    }
    // The pointer must be tested before the call below. Each of the three failures has its own
    // error line, so the log shows which step stopped the run.
    if (g_collectorLookup == nullptr) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Trying to do immediate " << action << " of operation "
                                          << operation.getName() << " without a valid parser?!" << std::endl;
        return nullptr;
    }
    CollectorPlugin* collector = g_collectorLookup(operation.getOperation());
    if (collector == nullptr) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "Trying to do immediate " << action << " of operation " << operation.getName()
            << " with invalid type " << operation.getOperation() << "?!" << std::endl;
    }
    return collector;
}

// CONSTANTOperation

int CONSTANTOperation::set(const std::string& key, const std::string& value) {
    // The first value wins: after set("a", "1"), a call of set("a", "2") returns -1 and "a" stays
    // "1".
    if (doesKeyExist_i(key)) {
        PW_ERROR("ERROR: key %s already set!", key.c_str());
        return -1;
    }
    m_values.emplace_back(key, value);
    return 0;
}

OperationMetadata* CONSTANTOperation::getOperationMetadata() const {
    // The record copies the pairs, so later changes to the operation do not reach it.
    return new CONSTANTOperationMetadata(getName(), m_values);
}

bool CONSTANTOperation::doesKeyExist_i(const std::string& key) const {
    // A linear search, because the pairs are kept in the order they were set and not sorted by
    // key. Keys must match exactly, including case.
    for (const auto& pair : m_values) {
        if (pair.first == key) {
            return true;
        }
    }
    return false;
}

// CONSTANTOperationMetadata

CONSTANTOperationMetadata::~CONSTANTOperationMetadata() = default;

}  // namespace pwr
