// Collection set-up of the Power plug-in: the init values name the two counters' registers,
// the energy unit and the power-limit fields; the counters become one input message per
// topology node, and what post-processing needs is echoed as metadata.
#include <cstdio>
#include <string>

#include "config/config_limits.h"
#include "config/input_msg.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "hw_operations/hw_operation.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/power/power_impl.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

enum class InitKey {
    PackageAddress,
    DramAddress,
    EnergyUnit,
    Pl1Low,
    Pl1High,
    Pl1Value,
    Pl2Low,
    Pl2High,
    Pl2Value,
    UnitLow,
    UnitHigh,
    UnitValue,
    Unknown,
};

// Tried in this order; the first text the key contains decides.
const struct {
    const char* text;
    InitKey key;
} kInitKeys[] = {
    {"PKG-E_MSR-ADDRESS", InitKey::PackageAddress}, {"DRAM-E_MSR-ADDRESS", InitKey::DramAddress},
    {"PKG-PWR_PKG-EU", InitKey::EnergyUnit},        {"DRAM-PWR_DRAM-EU", InitKey::EnergyUnit},
    {"PL1-LIMIT-MASK-LOW", InitKey::Pl1Low},        {"PL1-LIMIT-MASK-HIGH", InitKey::Pl1High},
    {"PL1-LIMIT-VAL", InitKey::Pl1Value},           {"PL2-LIMIT-MASK-LOW", InitKey::Pl2Low},
    {"PL2-LIMIT-MASK-HIGH", InitKey::Pl2High},      {"PL2-LIMIT-VAL", InitKey::Pl2Value},
    {"POWER-UNIT-MASK-LOW", InitKey::UnitLow},      {"POWER-UNIT-MASK-HIGH", InitKey::UnitHigh},
    {"POWER-UNIT-VAL", InitKey::UnitValue},
};

InitKey classify(const std::string& key) {
    for (const auto& entry : kInitKeys) {
        if (key.find(entry.text) != std::string::npos) {
            return entry.key;
        }
    }
    return InitKey::Unknown;
}

// A bit field of a register value: its position and the full value.
struct RegisterField {
    int low = -1;
    int high = -1;
    uint64_t value = 0;

    // Given, and 1 to 31 bits wide within the 64 bits of the register.
    bool usable() const {
        return low >= 0 && high >= low && high <= 63 &&
               high - low + 1 <= static_cast<int>(pwr::config_limits::kPackagePowerFieldBits);
    }
    uint64_t extract() const { return (value >> low) & ((uint64_t{1} << (high - low + 1)) - 1); }
};

// The first thread below the node, following first children; null when there is none.
const pwr::TNode* firstThread(const pwr::TNode* node) {
    while (node != nullptr && node->getType() != pwr::TOP_NODE_THREAD) {
        node = node->begin() != node->end() ? *node->begin() : nullptr;
    }
    return node;
}

}  // namespace

bool Power::Impl::buildMessages(std::vector<pwr::InputMsg*>& messages, const std::string& addressText,
                                int metricId, const pwr::SystemMetadata& system) const {
    uint32_t address = 0;
    if (!pwr::tryStringToNumber<uint32_t>(addressText, address)) {
        PW_WARNING("WARNING: Invalid MSR address %s passed to power plugin\n", addressText.c_str());
        return false;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: msrAddr = 0x%x\n", address);
    std::vector<const pwr::TNode*> nodes;
    if (metricId == 0) {
        system.cpuTopology.getAllDies(nodes);
    }
    if (nodes.empty()) {
        system.cpuTopology.getAllPackages(nodes);
    }
    const int pluginId = m_owner.getSID();
    int messageId = 0;
    for (const pwr::TNode* node : nodes) {
        const pwr::TNode* thread = firstThread(node);
        if (thread == nullptr) {
            PW_WARNING("WARNING: Node %d has no thread?!\n", node->getID());
            return false;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: Node %d has thread %d\n", node->getID(),
                   thread->getID());
        char name[100];
        pw_snprintf(name, sizeof(name), "PWR-%d-%d", node->getID(), thread->getID());
        auto* message = new pwr::InputMsg(name, pluginId, metricId, messageId);
        if (message->setCPUString(std::to_string(thread->getID())) != 0) {
            PW_WARNING("WARNING: Couldn't set CPU string for message for node %d, thread %d\n", node->getID(),
                       thread->getID());
            delete message;
            return false;
        }
        for (const char* trigger : {"BEGIN", "POLL", "END"}) {
            message->addReadTrigger(trigger);
        }
        auto* operation = new MSROperation(address);
        operation->setType("PACKAGE");
        message->addOperation(operation);
        messages.push_back(message);
        ++messageId;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: There were %zu messages after\n", messages.size());
    return true;
}

int Power::Impl::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                      std::vector<pwr::Metadata*>& metadata,
                                      const pwr::OptionPairs& initValues, const pwr::SystemMetadata& system) {
    RegisterField pl1;
    RegisterField pl2;
    RegisterField unit;
    bool limitsRead = false;  // the limit registers were read (a value of 0 included)
    bool unitRead = false;
    for (const auto& [key, value] : initValues) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: Key = %s, Value = %s\n", key.c_str(),
                   value.c_str());
        switch (classify(key)) {
            case InitKey::PackageAddress:
            case InitKey::DramAddress: {
                const bool package = classify(key) == InitKey::PackageAddress;
                if (!buildMessages(messages, value, package ? 0 : 1, system)) {
                    PW_WARNING(package ? "WARNING: Couldn't create messages for PKG-PWR\n"
                                       : "WARNING: Couldn't create messages for DRAM-PWR\n");
                    return 1;
                }
                break;
            }
            case InitKey::EnergyUnit: {
                m_energyUnit = pwr::extract_number_i(value);
                const int metric = key.find("DRAM") != std::string::npos ? 1 : 0;
                // A unit register that reads all ones was not read: no energy can be measured.
                if (pwr::readsAllOnes(m_energyUnit)) {
                    m_unread[metric].say(kUnreadEnergyUnit, "energy unit register", "its energy cannot be measured");
                    return 1;
                }
                // Nor one that reads 0: every unit of the register would be a whole joule, watt and
                // second, which no processor gives; a register that reads so holds no units.
                if (m_energyUnit == 0) {
                    if (m_unread[metric].mark(kUnreadEnergyUnit)) {
                        PW_ERROR("ERROR: %s: The energy unit register reads 0, which it cannot hold; its energy "
                                 "cannot be measured\n",
                                 metric == 0 ? "pkg-pwr" : "dram-pwr");
                    }
                    return 1;
                }
                auto* record = new pwr::MetricMetadata(m_owner.getSID(), -1);
                record->addValue(key, std::to_string(m_energyUnit));
                metadata.push_back(record);
                break;
            }
            case InitKey::Pl1Low:
                pl1.low = pwr::stringToNumber<int>(value);
                break;
            case InitKey::Pl1High:
                pl1.high = pwr::stringToNumber<int>(value);
                break;
            case InitKey::Pl1Value:
                limitsRead = true;
                pl1.value = pwr::stringToNumber<uint64_t>(value);
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: Full read pl1-limit = %llu\n",
                           static_cast<unsigned long long>(pl1.value));
                break;
            case InitKey::Pl2Low:
                pl2.low = pwr::stringToNumber<int>(value);
                break;
            case InitKey::Pl2High:
                pl2.high = pwr::stringToNumber<int>(value);
                break;
            case InitKey::Pl2Value:
                limitsRead = true;
                pl2.value = pwr::stringToNumber<uint64_t>(value);
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: Full read pl2-limit = %llu\n",
                           static_cast<unsigned long long>(pl2.value));
                break;
            case InitKey::UnitLow:
                unit.low = pwr::stringToNumber<int>(value);
                break;
            case InitKey::UnitHigh:
                unit.high = pwr::stringToNumber<int>(value);
                break;
            case InitKey::UnitValue:
                unitRead = true;
                unit.value = pwr::stringToNumber<uint64_t>(value);
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: Full read power unit MSR = %llu\n",
                           static_cast<unsigned long long>(unit.value));
                break;
            case InitKey::Unknown:
                PW_WARNING("WARNING: Invalid key %s passed to power plugin\n", key.c_str());
                return 1;
        }
    }
    if (pl1.value == 0 || pl2.value == 0 || unit.value == 0) {
        // A register read as 0 holds no limit (or no unit to tell one by): said once at the default
        // verbosity with the table it costs; a platform whose configuration reads none says nothing.
        const bool unitZero = unitRead && unit.value == 0;
        if ((unitZero || (limitsRead && (pl1.value == 0 || pl2.value == 0))) &&
            m_unread[0].mark(unitZero ? kUnreadPowerUnit : kUnreadPowerLimit)) {
            PW_ERROR("ERROR: pkg-pwr: The %s reads 0 (%s); the package limits table is left out\n",
                     unitZero ? "power unit register" : "power limit register",
                     unitZero ? "no unit" : "no power limit");
        }
        return 0;
    }
    // A limit or unit register that reads all ones was not read: no limits of all ones' value.
    if (pwr::readsAllOnes(pl1.value) || pwr::readsAllOnes(pl2.value) || pwr::readsAllOnes(unit.value)) {
        const bool unitUnread = pwr::readsAllOnes(unit.value);
        m_unread[0].say(unitUnread ? kUnreadPowerUnit : kUnreadPowerLimit,
                        unitUnread ? "power unit register" : "power limit register",
                        "the package limits table is left out");
        return 0;
    }
    // A field that is not given, or not 1 to 31 bits wide, counts as missing.
    if (!pl1.usable() || !pl2.usable() || !unit.usable()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPowerLogTag,
                   "WARNING: All required information to get Package Power Limits not present, table will "
                   "not be generated.\n");
        return 0;
    }
    m_pl1Limit = pl1.extract();
    m_pl2Limit = pl2.extract();
    m_powerUnit = unit.extract();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: pl1-limit = %llu\n",
               static_cast<unsigned long long>(m_pl1Limit));
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: pl2-limit = %llu\n",
               static_cast<unsigned long long>(m_pl2Limit));
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: pUnit = %llu\n",
               static_cast<unsigned long long>(m_powerUnit));
    auto* record = new pwr::MetricMetadata(m_owner.getSID(), -1);
    record->addValue("PL1-LIMIT-VALUE", std::to_string(m_pl1Limit));
    record->addValue("PL2-LIMIT-VALUE", std::to_string(m_pl2Limit));
    record->addValue("POWER-UNIT-VAL", std::to_string(m_powerUnit));
    metadata.push_back(record);
    return 0;
}
