/*
 * Turns the configuration keys of the Type-C plug-ins into register names, message ids and a block
 * address, and reads or writes a 4-byte telemetry register through MMIO operations. The key
 * helpers work on text alone, and the functions share no state, so results pass through return
 * values and reference parameters. A run's change of the register needs an order: read the old
 * value, write the new one, and give the old value to the restore message, since after the write
 * it can no longer be read back.
 */
#include "plugins/platform/typec/tcss_registers.h"

#include "config/input_msg.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "runtime/base_address.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

bool keyContains(const std::string& key, const char* part) {
    return key.find(part) != std::string::npos;
}

std::string keySuffix(const std::string& key) {
    // The last underscore counts, so "A_B_C" gives "C", and a key that ends in an underscore gives
    // an empty text.
    const std::size_t underscore = key.rfind('_');
    return underscore == std::string::npos ? key : key.substr(underscore + 1);
}

bool registerNameOf(const std::string& key, std::string& name) {
    const pwr::Tokenizer tokenizer(key, "_");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    // With fewer than two parts the caller's name stays as it was, so the result must be checked
    // before the name is used.
    if (tokens.size() < 2) {
        return false;
    }
    name = tokens[1];
    return true;
}

uint32_t messageIdOf(const TcssRegisterIds& ids, const std::string& name) {
    uint32_t id = 0;
    for (const auto& [idName, idValue] : ids) {
        // There is no early exit, so a later duplicate replaces an earlier id.
        if (idName == name) {
            id = idValue;
        }
    }
    return id;
}

bool isRegisterBlockKey(const std::string& key) {
    return keyContains(key, "IOM-PORTID-A") || keyContains(key, "IOM-PORTID-B") || keyContains(key, "REG-BAR") ||
           keyContains(key, "REGBAR-MASK");
}

uint64_t tcssRegisterBase(const pwr::OptionPairs& options, const pwr::SystemMetadata& system, uint64_t& mask) {
    uint64_t portIdA = 0;
    uint64_t portIdB = 0;
    uint64_t bar = 0;
    mask = 0;
    // Keys may come in any order because the block is computed after the loop. A repeated key
    // keeps its last value, and a missing one counts as 0.
    for (const auto& [key, value] : options) {
        if (keyContains(key, "IOM-PORTID-A")) {
            portIdA = pwr::stringToNumber<uint64_t>(value, false);
        } else if (keyContains(key, "IOM-PORTID-B")) {
            portIdB = pwr::stringToNumber<uint64_t>(value, false);
        } else if (keyContains(key, "REG-BAR")) {
            bar = pwr::stringToNumber<uint64_t>(value, false);
        } else if (keyContains(key, "REGBAR-MASK")) {
            mask = pwr::stringToNumber<uint64_t>(value, false);
        }
    }
    const pwr::FMS& fms = system.fms;
    const uint64_t portId = fms.family == 6 && fms.model == 0x7E && fms.stepping == 0 ? portIdA : portIdB;
    // A block whose address bits are all 0 or all 1 locates nothing: no base, which the callers
    // refuse as an invalid REGBAR.
    const uint64_t block = bar + (portId << 16);
    // With a REG-BAR of 0xFD000000 and a port id of 0xC1, the block is 0xFD000000 + 0xC10000 =
    // 0xFDC10000 before the mask is applied.
    return pwr::baseLocates(block, mask) ? mask & block : 0;
}

int metricIdOf(const pwr::Metadata* metadata) {
    // The type is checked before the cast because static_cast does not verify the record's real
    // class.
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        return static_cast<const pwr::MetricMetadata*>(metadata)->getMetricID();
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        return static_cast<const pwr::MsgMetadata*>(metadata)->getMetricID();
    }
    return -1;
}

bool readTelemConfig(uint64_t address, uint32_t& value) {
    MMIOOperation read(address);
    read.setSize(4);
    const int result = read.immediateRead(value);
    // A register that reads all ones gives no reading: it is given as all ones, which the
    // callers say and never write back.
    if (result == kImmediateNoReading) {
        value = UINT32_MAX;
        return true;
    }
    return result == 0;
}

bool writeTelemConfig(uint64_t address, uint64_t offset, uint32_t value) {
    PW_DEBUG("DEBUG: Value written to IOM_TELEM_CONFIG register(%llu) is %x\n",
             static_cast<unsigned long long>(address), value);
    MMIOOperation write(address);
    write.setSize(4);
    write.set("VALUE", std::to_string(value));
    if (write.write("ANY") != 0) {
        PW_WARNING("WARNING: MMIO write value failed for offset = %llu and writeval = %llu\n",
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(value));
        return false;
    }
    return true;
}

pwr::InputMsg* telemConfigRestore(int pluginId, int metricId, uint64_t address, uint32_t value) {
    auto* message = new pwr::InputMsg("TCSS-IOM-TELEM-CONFIG_REGISTER-RESTORE", pluginId, metricId, 0);
    message->addWriteTrigger("FINI");
    message->setCPUString("ANY");
    auto* operation = new MMIOOperation(address);
    operation->setSize(4);
    // The value is stored as text now, so later changes to the register do not alter what is
    // restored.
    operation->set("VALUE", std::to_string(value));
    message->addOperation(operation);
    PW_DEBUG("DEBUG: Reset value written to IOM_TELEM_CONFIG register(%llu) is %x\n",
             static_cast<unsigned long long>(address), value);
    return message;
}
