// Operations: the kinds of access a collector performs (read a register, a file, an ETW
// provider, or report constants), configured by key/value settings. Collectors announce
// prototypes of their kinds; configured operations belong to the input messages that
// hold them. The static dispatch functions run one operation at once, outside a
// collection, through the collector that provides its keyword.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin_requirement.h"

class CollectorPlugin;

namespace pwr {

class EntityHandle;

// The command of an input message and of its operations.
enum PVOpCommand : int {
    PV_OP_READ = 0,
    PV_OP_WRITE = 1,
    PV_OP_NONE = 2,  // a message without a trigger yet
};

class Operation {
  public:
    // The keyword is also the name.
    explicit Operation(const std::string& keyword) : Operation(keyword, keyword) {}
    Operation(const std::string& keyword, const std::string& name) : m_operation(keyword), m_name(name) {}
    // Copies name the same requirements.
    Operation(const Operation&) = default;
    Operation& operator=(const Operation&) = default;

    // 1.
    virtual ~Operation() = default;
    // 2. Stores one setting; 0 on success.
    virtual int set(const std::string& key, const std::string& value) = 0;
    // 3. A new record describing the configured operation; the caller owns it.
    virtual OperationMetadata* getOperationMetadata() const = 0;
    // 4. A new copy of the same class; the caller owns it.
    virtual Operation* clone() const = 0;

  protected:
    // 5. Whether a registered key may be set now; the base accepts every key.
    virtual bool canSetCategory(const std::string& key) const;
    // 6. The base accepts reads only.
    virtual bool isValidCommand_i(PVOpCommand command) const;

  public:
    const std::string& getOperation() const { return m_operation; }
    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }

    // A registered key that canSetCategory accepts; a key never registered is refused
    // without asking.
    bool isValidCategory(const std::string& key) const;
    bool isValidCommand(PVOpCommand command) const { return isValidCommand_i(command); }

    // Appends a requirement. The operation does not own it and never deletes it: whoever
    // made it (the plug-in, or the capability that holds it) keeps it alive as long as the
    // operation and its copies are used.
    void addRequirement(PluginRequirement* requirement);
    // 1 without requirements, 2 when all hold, 0 at the first that does not.
    PluginRequirementResult isOperationSuitableFor(const SystemMetadata& system) const;

    // Run the operation at once through the collector that provides its keyword, on the
    // CPUs the text selects ("ANY", "ALL" or a number). -1 with an ERROR line when there
    // is no keyword, no parsed configuration or no collector; else the collector's result.
    static int dispatchRead(Operation* operation, const std::string& cpu);
    static int dispatchWrite(Operation* operation, const std::string& cpu);
    // Entity-addressed access is not available: a warning and -1.
    static int dispatchRead(Operation* operation, const EntityHandle* entity);
    static int dispatchWrite(Operation* operation, const EntityHandle* entity);

    // Sets the key to the value's decimal text through set.
    int set(const std::string& key, unsigned int value);
    // Reads the operation at once, on any CPU, and gives the first 4 (or 8) bytes of its
    // result, little-endian: 0, or not 0 with out unchanged when the read fails (the
    // collector's result) or its result is shorter (-1).
    int immediateRead(uint32_t& out);
    int immediateRead(uint64_t& out);
    // 7. The bytes of the last immediate read, stored by the collector that ran it; null for
    // an operation that keeps none (the base).
    virtual const std::vector<uint8_t>* getResultBuffer() const { return nullptr; }
    // 8. The text a key was set to, for readers outside the library that made the operation
    // (they cannot cast to its class): true and the value when the key was set; false for a
    // key never set and for an operation that keeps no settings (the base).
    virtual bool getSetting(const std::string& key, std::string& value) const { return false; }

  protected:
    void addCategory(const std::string& key) { m_categories.insert(key); }

  private:
    std::string m_operation;
    std::string m_name;
    std::set<std::string> m_categories;
    std::vector<PluginRequirement*> m_requirements;
};

// The collector that provides an operation keyword in the parsed collection
// configuration, or null when none does.
using CollectorLookup = CollectorPlugin* (*)(const std::string& keyword);
// The collection configuration parser installs its lookup when it has parsed the
// configuration and removes it (null) when the parsed model goes away. Without one,
// nothing can be run at once.
void setCollectorLookup(CollectorLookup lookup);
// The collector for an immediate run of the operation: null, with the ERROR line of the
// action ("read", "write", "read/write"), when the operation has no keyword, there is no
// parsed configuration, or no collector provides the keyword.
CollectorPlugin* findCollectorForImmediate(const Operation& operation, const char* action);

// Reports constants: an ordered list of (key, value) pairs, each key set once.
class CONSTANTOperation : public Operation {
  public:
    using Values = std::vector<std::pair<std::string, std::string>>;

    CONSTANTOperation() : CONSTANTOperation("") {}
    explicit CONSTANTOperation(const std::string& name) : Operation("CONSTANT", name) {}
    CONSTANTOperation(const CONSTANTOperation&) = default;
    CONSTANTOperation(CONSTANTOperation&&) = default;
    CONSTANTOperation& operator=(const CONSTANTOperation&) = default;
    CONSTANTOperation& operator=(CONSTANTOperation&&) = default;
    ~CONSTANTOperation() override = default;

    // Appends the pair; a key already set is refused with an ERROR line and -1.
    int set(const std::string& key, const std::string& value) override;
    OperationMetadata* getOperationMetadata() const override;
    Operation* clone() const override { return new CONSTANTOperation(*this); }

    Values::const_iterator begin() const { return m_values.begin(); }
    Values::const_iterator end() const { return m_values.end(); }

  private:
    bool doesKeyExist_i(const std::string& key) const;

    Values m_values;
};

// The record of a constant operation: name, operation "CONSTANT", size 0 and its pairs.
// It is stored as an operation record, without the pairs.
class CONSTANTOperationMetadata : public OperationMetadata {
  public:
    explicit CONSTANTOperationMetadata(const std::string& name) : OperationMetadata(name, "CONSTANT", 0) {}
    CONSTANTOperationMetadata(const std::string& name, const CONSTANTOperation::Values& values)
        : OperationMetadata(name, "CONSTANT", 0), m_values(values) {}
    CONSTANTOperationMetadata(const CONSTANTOperationMetadata&) = default;
    CONSTANTOperationMetadata(CONSTANTOperationMetadata&&) = default;
    CONSTANTOperationMetadata& operator=(const CONSTANTOperationMetadata&) = default;
    CONSTANTOperationMetadata& operator=(CONSTANTOperationMetadata&&) = default;
    ~CONSTANTOperationMetadata() override;

    CONSTANTOperation::Values::const_iterator begin() const { return m_values.begin(); }
    CONSTANTOperation::Values::const_iterator end() const { return m_values.end(); }

  private:
    CONSTANTOperation::Values m_values;
};

}  // namespace pwr
