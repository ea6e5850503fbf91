/*
 * Keeps the settings of a hardware operation as text under named keys and turns them into
 * operation metadata. Constructors register the allowed keys, set() refuses others, and the
 * getters convert the text to numbers on each read. getOperationMetadata takes address and size
 * back from the same map, so it reflects the latest set(). MSROperation adds a scope word checked
 * against a table, and accepts writes as well as reads.
 */
#include "hw_operations/hw_operation.h"

#include <cctype>
#include <cstdio>

#include "framework/pmt_helpers.h"
#include "runtime/logging.h"

HWOperation::HWOperation(const std::string& keyword, uint64_t address, int defaultSize)
    : pwr::Operation(keyword), defaultSize(defaultSize) {
    // The keys have to be registered before the set() below, which refuses a key that is no valid
    // category and would leave the address unset.
    addCategory("SIZE");
    addCategory("ADDRESS");
    // Not virtual here: a derived class is not constructed yet, and ADDRESS is its own.
    HWOperation::set("ADDRESS", pwr::toString(address));
}

// ADDRESS is not registered here, so a derived class that wants it adds it itself, as MSROperation
// does. Until one is set, getAddress() gives 0.
HWOperation::HWOperation(const std::string& keyword, int defaultSize)
    : pwr::Operation(keyword), defaultSize(defaultSize) {
    addCategory("SIZE");
}

namespace {

// A value written as one number (a digit first, letters and digits only) that is no number:
// "0x70O" or "12abc". Lists, ranges and names are left to the operation's readers.
bool isMistypedNumber(const std::string& value) {
    const std::size_t first = value.find_first_not_of(" \t");
    const std::size_t last = value.find_last_not_of(" \t");
    // The cast matters: isdigit and isalnum are undefined for negative char values.
    if (first == std::string::npos || std::isdigit(static_cast<unsigned char>(value[first])) == 0) {
        return false;
    }
    for (std::size_t i = first; i <= last; ++i) {
        // Any other character, an inner blank included, ends the test, so "0:3" or "1,2" is not
        // held to be a mistyped number.
        if (std::isalnum(static_cast<unsigned char>(value[i])) == 0) {
            return false;
        }
    }
    uint64_t number = 0;
    return !pwr::tryStringToNumber(value, number);
}

}  // namespace

int HWOperation::set(const std::string& key, const std::string& value) {
    if (!isValidCategory(key)) {
        PW_WARNING("WARNING: Key %s is invalid!\n", key.c_str());
        return -1;
    }
    // Both refusals come before the store, so a rejected value leaves the earlier one in place.
    if (isMistypedNumber(value)) {
        PW_ERROR("ERROR: the value %s of %s of %s is no number!\n", value.c_str(), key.c_str(), getName().c_str());
        return -1;
    }
    // Setting a key again is allowed: it is noted at debug level and the new value replaces the
    // old.
    if (values.count(key) != 0) {
        PW_DEBUG("DEBUG: Key %s has already been set for %s\n", key.c_str(), getName().c_str());
    }
    PW_INFO("INFO: Setting key %s with value %s\n", key.c_str(), value.c_str());
    values[key] = value;
    return 0;
}

pwr::OperationMetadata* HWOperation::getOperationMetadata() const {
    // The longest tag is "0x", 16 hex digits and the terminator, 19 characters in all, so 24 is
    // enough for every 64-bit address.
    char tag[24];
    std::snprintf(tag, sizeof(tag), "0x%llx", static_cast<unsigned long long>(getAddress()));
    return createMetadata(tag);
}

HWOperationMetadata* HWOperation::createMetadata(const std::string& tag) const {
    uint32_t size = getSize();
    // getSize() already gives the default when SIZE is absent. This handles a stored "0", which
    // getSize() returns as it is.
    if (size == 0) {
        size = static_cast<uint32_t>(defaultSize);
    }
    auto* metadata = new HWOperationMetadata(getName(), getOperation(), size);
    metadata->setOrgMsgTag(tag);
    return metadata;
}

// Stored as text through set(), just like a configured size, so a later SIZE replaces it.
int HWOperation::setSize(int size) {
    set("SIZE", pwr::toString(static_cast<unsigned int>(size)));
    return 0;
}

uint32_t HWOperation::getSize() const {
    const auto it = values.find("SIZE");
    if (it == values.end()) {
        return static_cast<uint32_t>(defaultSize);
    }
    return pwr::stringToNumber<uint32_t>(it->second);
}

// When the key is absent, `out` is left untouched in this and the numeric overloads, so a caller
// must test the result or initialise the variable.
bool HWOperation::getValue(const std::string& key, std::string& out) const {
    const auto it = values.find(key);
    if (it == values.end()) {
        return false;
    }
    out = it->second;
    return true;
}

// An absent key and a stored empty string look the same here; the overloads returning bool tell
// them apart.
std::string HWOperation::getValue(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

bool HWOperation::getValue(const std::string& key, uint64_t& out) const {
    const auto it = values.find(key);
    if (it == values.end()) {
        return false;
    }
    out = pwr::stringToNumber<uint64_t>(it->second);
    return true;
}

bool HWOperation::getValue(const std::string& key, uint32_t& out) const {
    const auto it = values.find(key);
    if (it == values.end()) {
        return false;
    }
    out = pwr::stringToNumber<uint32_t>(it->second);
    return true;
}

// 0 stands both for an absent address and for address zero.
uint64_t HWOperation::getAddress() const {
    uint64_t address = 0;
    return getValue("ADDRESS", address) ? address : 0;
}

// Only reads pass by default; a derived class widens this by overriding it, as MSROperation does.
bool HWOperation::isValidCommand_i(pwr::PVOpCommand command) const {
    return command == pwr::PV_OP_READ;
}

bool isReadOrWriteCommand(pwr::PVOpCommand command) {
    return command == pwr::PV_OP_READ || command == pwr::PV_OP_WRITE;
}

// SIZE is not set at this point, so the size logged below is the default 8.
MSROperation::MSROperation(uint64_t address) : HWOperation("MSR", address, 8) {
    addCategories();
    fillScopeTable();
    PW_DEBUG("DEBUG: msr op has addr = %llu, size = %u\n", static_cast<unsigned long long>(address), getSize());
}

MSROperation::MSROperation() : HWOperation("MSR", 8) {
    addCategories();
    fillScopeTable();
}

void MSROperation::addCategories() {
    // Needed for the constructor without an address, whose base constructor registers SIZE only.
    addCategory("ADDRESS");
    addCategory("TYPE");
    addCategory("VALUE");
}

void MSROperation::fillScopeTable() {
    scopeTable = {{"THREAD", 0}, {"CORE", 1}, {"MODULE", 2}, {"PACKAGE", 3}, {"SOC", 4}};
}

// TYPE takes a detour through the scope table; every other key gets just the base class checks.
int MSROperation::set(const std::string& key, const std::string& value) {
    if (key == "TYPE") {
        return setType(value);
    }
    return HWOperation::set(key, value);
}

int MSROperation::setType(const std::string& value) {
    // The word must match a table key exactly: "CORE" is stored, while "core" returns -1 and keeps
    // any earlier TYPE.
    if (scopeTable.count(value) == 0) {
        return -1;
    }
    // Calls the base version by name, because a plain set() would send TYPE back to this method
    // without end.
    return HWOperation::set("TYPE", value);
}

int MSROperation::getScopeType() const {
    std::string word;
    if (!getValue("TYPE", word)) {
        // 5 lies just past the last scope, SOC with 4, and tells the caller that no known scope is
        // set.
        return 5;
    }
    const auto it = scopeTable.find(word);
    return it == scopeTable.end() ? 5 : it->second;
}

bool MSROperation::isValidCommand_i(pwr::PVOpCommand command) const {
    return isReadOrWriteCommand(command);
}
