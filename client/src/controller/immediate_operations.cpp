// Single operations run at once, outside a collection: the collector that offers the
// operation keyword gets a one-operation input message with the settings applied.
#include <memory>

#include "config/input_msg.h"
#include "config/operation.h"
#include "controller/managers.h"
#include "controller/run_options.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kImmediateOperationsTag = "collectormanager";

// The settings that a write puts into the hardware hold whole numbers: a text that is no
// number would be written as 0.
bool isWrittenNumber(const std::string& key, const std::string& value) {
    uint64_t number = 0;
    // Only VALUE and VALUE-MASK are checked here, with the largest 64-bit number as the limit;
    // other keys pass whatever their text and are left to the operation's own set.
    return (key != "VALUE" && key != "VALUE-MASK") || parseBoundedNumber(value, ~uint64_t{0}, number);
}

}  // namespace

int CollectorManager::doImmediateRead(ImmediateResults& results, const std::string& keyword,
                                      const ImmediateSettings& settings, const pwr::SystemMetadata& metadata) {
    // The non-null results pointer is what makes this a read; doImmediateWrite passes null to the
    // same function.
    return doImmediateOperation(&results, keyword, settings, metadata);
}

int CollectorManager::doImmediateWrite(const std::string& keyword, const ImmediateSettings& settings,
                                       const pwr::SystemMetadata& metadata) {
    return doImmediateOperation(nullptr, keyword, settings, metadata);
}

// Finds the collector for the keyword, clones its matching operation, applies the settings and
// runs it in a message of its own. Returns -1 when a step before the run fails, 1 for CPU=ALL, and
// otherwise what the collector returns.
int CollectorManager::doImmediateOperation(ImmediateResults* results, const std::string& keyword,
                                           const ImmediateSettings& settings, const pwr::SystemMetadata& metadata) {
    CollectorPlugin* collector = findCollectorFor(keyword, metadata);
    if (collector == nullptr) {
        if (results != nullptr) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kImmediateOperationsTag, "WARNING: No collector found to perform immediate %s operations!\n",
                       keyword.c_str());
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kImmediateOperationsTag,
                       "WARNING: WARNING: no collector found to perform immediate %s operations!\n", keyword.c_str());
        }
        return -1;
    }
    const pwr::Operation* prototype = nullptr;
    for (const pwr::Operation* operation : collector->getSupportedOperations()) {
        if (operation != nullptr && operation->getOperation() == keyword) {
            prototype = operation;
            break;
        }
    }
    std::unique_ptr<pwr::Operation> operation;
    if (prototype != nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kImmediateOperationsTag, "INFO: OK, found op for opName %s\n", keyword.c_str());
        // The settings go into a clone, so the operation that the collector lists stays unchanged
        // for later requests.
        operation.reset(prototype->clone());
    }
    if (operation == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kImmediateOperationsTag, "WARNING: couldn't satisfy op request for %s!\n", keyword.c_str());
        return -1;
    }
    // CPU belongs to the message and not to the operation, so the loop picks it out instead of
    // passing it to set. With CPU=2 and VALUE=5, the message gets cpu 2 and the operation gets
    // VALUE; without a CPU setting the message gets ANY.
    std::string cpu = "ANY";
    for (const auto& [key, value] : settings) {
        if (key == "CPU") {
            cpu = value;
            if (value == "ALL") {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kImmediateOperationsTag, "WARNING: cannot perform immediate I/O on ALL cpus!\n");
                return 1;
            }
        } else if (!isWrittenNumber(key, value)) {
            // Refused before set is called, so the text does not reach the operation.
            PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kImmediateOperationsTag, "ERROR: couldn't set %s to %s in op %s: not a whole number!\n",
                       key.c_str(), value.c_str(), keyword.c_str());
            return -1;
        } else if (operation->set(key, value) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kImmediateOperationsTag, "WARNING: couldn't set %s to %s in op %s!\n", key.c_str(),
                       value.c_str(), keyword.c_str());
            return -1;
        }
    }
    pwr::InputMsg message("DUMMY");
    // The clone still belongs to the unique_ptr here, so the error return frees it.
    if (message.setCPUString(cpu) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kImmediateOperationsTag,
                   "ERROR: cannot perform immediate I/O on cpu %s: the cpu must be ANY or a cpu number!\n",
                   cpu.c_str());
        return -1;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kImmediateOperationsTag, "INFO: using cpu %s\n", cpu.c_str());
    // Ownership leaves the unique_ptr with this call; operation is null afterwards and must not be
    // used again.
    message.addOperation(operation.release());
    return results != nullptr ? collector->doImmediateRead(&message, *results) : collector->doImmediateWrite(&message);
}
