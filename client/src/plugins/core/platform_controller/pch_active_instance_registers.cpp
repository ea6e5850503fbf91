// PCHActiveInstance's enable registers: the register keys of the INIT pairs, the writes that
// put the registers into the wanted state, and the writes that put them back.
#include <memory>

#include "config/input_msg.h"
#include "runtime/pw_utils.h"
#include "framework/pmt_helpers.h"
#include "hw_operations/register_operations.h"
#include "plugins/core/platform_controller/pch_active_instance.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {

// Builds enable registers from their INIT keys, brings them to the state the feature needs and
// puts them back. Keys for one register are merged by name in the register store: its value as
// read, its field checks and the operation that writes it. enableRegisters must run after all keys
// are parsed; afterwards either restoreRegistersNow undoes the changes at once, when set-up fails,
// or addRegisterRestoreMessages defers that to the end of the collection. Both compare a
// register's current value with its initial one to find what needs undoing.
constexpr const char* kRegisterName = "PCHActiveInstance::processRegisterMetadata";


// Lets the keys of one register arrive in any order, since whichever comes first creates it. Only
// EnableRegister units are inserted here, which the static_casts in the functions below rely on.
EnableRegister* findOrAddRegister(UnitStore& store, const std::string& name) {
    Unit* found = store.findUnit(makePropertyPair(NAME, name));
    if (found != nullptr) {
        return static_cast<EnableRegister*>(found);
    }
    auto* added = new EnableRegister();
    added->setPropertyValue(NAME, name);
    store.insert(added);
    return added;
}

EnableInfo* findOrAddCheck(EnableRegister& reg, const std::string& name) {
    Unit* found = reg.m_infos.findUnit(makePropertyPair(NAME, name));
    if (found != nullptr) {
        return static_cast<EnableInfo*>(found);
    }
    auto* added = new EnableInfo(name);
    reg.m_infos.insert(added);
    return added;
}

bool hasCheck(EnableRegister& reg, const char* name) {
    return reg.m_infos.findUnit(makePropertyPair(NAME, name)) != nullptr;
}

}  // namespace

// Takes one key of three tokens; the middle one names the register and the kind of key, the last
// one the attribute. X_LTR-REG_Y gives the value read from LTR, X_LTR-HALT-ENABLECHK_MASK the mask
// of its HALT field, and X_LTR-MMIO-WRITE_Y a setting of its write operation. Malformed keys are
// logged and ignored.
void PCHActiveInstance::processRegisterMetadata(const std::string& key, const std::string& value) {
    const char* tag = m_name.c_str();
    const std::vector<std::string> parts = pwr::Tokenizer(key, "_").get_all_tokens();
    if (parts.size() != 3) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: Unexpected tokensize %zu, %s=%s\n", parts.size(), key.c_str(),
                   value.c_str());
        return;
    }
    const std::string& subject = parts[1];
    const std::string& attribute = parts[2];
    const std::vector<std::string> pieces = pwr::Tokenizer(subject, "-").get_all_tokens();
    if (pwr::StringOps::contains(subject, "-REG")) {
        if (pieces.size() != 2) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: Inside %s, detected syntax error on %s=%s.\n", kRegisterName,
                       key.c_str(), value.c_str());
            return;
        }
        EnableRegister* reg = findOrAddRegister(m_registerStore, pieces[0]);
        // Both values start equal, which marks the register as unchanged, so nothing is restored
        // unless a later write makes them differ.
        reg->m_initialValue = reg->m_currentValue = pwr::stringToNumber<uint32_t>(value);
        // Without this mark enableRegisters refuses to write a register that has an operation.
        reg->m_read = true;
        return;
    }
    if (pwr::StringOps::contains(subject, "-ENABLECHK")) {
        if (pieces.size() != 3) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: Inside %s, detected syntax error on %s=%s\n", kRegisterName,
                       key.c_str(), value.c_str());
            return;
        }
        EnableInfo* check = findOrAddCheck(*findOrAddRegister(m_registerStore, pieces[0]), pieces[1]);
        if (attribute == "STARTING-BIT") {
            check->m_meta->setValue(START_BIT, value);
        } else if (attribute == "MASK") {
            check->m_meta->setValue(MASK, value);
        } else if (attribute == "DESCRIPTION") {
            check->setPropertyValue(DESCRIPTION, value);
        } else if (attribute == "OVERWRITE") {
            // The option is read while the key is parsed, so setCountAlways has to be called
            // before the INIT pairs are read.
            check->m_overwrite = true;
            // A counting-policy field takes the option's setting, not the configured value.
            check->m_enableValue = pwr::StringOps::contains(subject, "POLICY") ? (m_countAlways ? 1u : 0u)
                                                               : pwr::stringToNumber<uint32_t>(value);
        } else if (attribute == "READ") {
            check->m_enableValue = pwr::stringToNumber<uint32_t>(value);
        }
        return;
    }
    if (pwr::StringOps::contains(subject, "-WRITE")) {
        if (pieces.size() != 3) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: Inside %s, detected syntax error on %s=%s\n", kRegisterName,
                       key.c_str(), value.c_str());
            return;
        }
        EnableRegister* reg = findOrAddRegister(m_registerStore, pieces[0]);
        // The first write key of a register fixes its operation type; later keys only add settings
        // to that operation. An unknown type leaves the register in the store without an
        // operation, and both restore functions skip such a register.
        if (reg->operation() == nullptr) {
            const std::string& type = pieces[1];
            if (type == "PCI") {
                reg->setOperation(new PCIOperation());
            } else if (type == "MMIO") {
                reg->setOperation(new MMIOOperation());
            } else {
                PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag,
                           "DEBUG: Inside %s, failed to initiate write operation, cannot recognize operation type : "
                           "%s\n",
                           kRegisterName, type.c_str());
                return;
            }
            reg->operation()->setName(pieces[0]);
        }
        reg->operation()->set(attribute, pwr::stringToNumber<uint32_t>(value));
    }
}

// Stops at the first register that fails, leaving those before it changed. The caller must then
// undo them, either at once with restoreRegistersNow or through the restore messages.
int PCHActiveInstance::enableRegisters(const std::string& featureName) {
    if (m_registerStore.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, m_name.c_str(), "DEBUG: No ER registers found for feature %s.\n",
                   featureName.c_str());
        return 1;
    }
    for (Unit* unit : m_registerStore.units()) {
        auto* reg = static_cast<EnableRegister*>(unit);
        // The counting policy is brought to the option's setting by enabling its field (its
        // enable value is the option); a halt field is disabled; anything else enabled.
        const bool policy = hasCheck(*reg, "POLICY") && !m_countAlways;
        // A register with only a HALT check is disabled, and one with neither check is enabled.
        // With a POLICY check and the option off, policy is true and the register is enabled even
        // if it also has a HALT check.
        const bool disable = !policy && hasCheck(*reg, "HALT");
        // A register the set-up could not read (it failed, or read all ones) is never written:
        // its fields, and what the counters count, are unknown.
        if (!reg->m_read && reg->operation() != nullptr) {
            const HWOperation* operation = reg->operation();
            PW_LOG(PW_LOG_LEVEL_FATAL,
                   "ERROR: %s: The register %s at 0x%llx cannot be read (no reading); it is not written\n",
                   featureName.c_str(), reg->getPropertyValue(NAME).c_str(),
                   static_cast<unsigned long long>(operation != nullptr ? operation->getAddress() : 0));
            return 1;
        }
        if (!reg->setEnabled(!disable)) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                       disable || policy ? "WARNING: Register %s could not be disabled.\n"
                                         : "WARNING: Register %s could not be enabled.\n",
                       reg->getPropertyValue(NAME).c_str());
            return 1;
        }
    }
    return 0;
}

// Queues one write for each changed register, to run at FINI. A register read as 0x1 and now at
// 0x3 gets a message that writes 0x1 back; one whose values are equal gets none.
void PCHActiveInstance::addRegisterRestoreMessages(std::vector<pwr::InputMsg*>& messages) const {
    for (Unit* unit : m_registerStore.units()) {
        const auto* reg = static_cast<const EnableRegister*>(unit);
        if (reg->m_currentValue == reg->m_initialValue || reg->operation() == nullptr) {
            continue;
        }
        // A clone, because the message takes its own operation and the restore value must not end
        // up in the one the register keeps.
        pwr::Operation* restore = reg->operation()->clone();
        restore->set("VALUE", reg->m_initialValue);
        auto* message = new pwr::InputMsg("PCH-ACTIVE_REGISTER-RESTORE", static_cast<int>(m_pluginSid),
                                          static_cast<int>(m_metricId), 0);
        message->setCPUString("ANY");
        message->addOperation(restore);
        message->addWriteTrigger("FINI");
        messages.push_back(message);
    }
}

// The immediate counterpart for a set-up that fails, when the feature is dropped. A failed write
// does not stop the loop, so the remaining registers are still put back.
void PCHActiveInstance::restoreRegistersNow() {
    for (Unit* unit : m_registerStore.units()) {
        auto* reg = static_cast<EnableRegister*>(unit);
        if (reg->m_currentValue == reg->m_initialValue || reg->operation() == nullptr) {
            continue;
        }
        std::unique_ptr<pwr::Operation> restore(reg->operation()->clone());
        restore->set("VALUE", reg->m_initialValue);
        if (static_cast<HWOperation*>(restore.get())->write(std::string("ANY")) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: Register %s could not be restored.\n",
                       reg->getPropertyValue(NAME).c_str());
            continue;
        }
        // Set only after a successful write: a second call then skips this register, while one
        // that failed still differs and is tried again.
        reg->m_currentValue = reg->m_initialValue;
    }
}
