// Collection set-up of the CPU C-state and P-state plug-in: the fixed counters are enabled
// on every logical processor for the run (and restored at its end), and what
// post-processing needs is recorded as metric metadata.
#include "config/input_msg.h"
#include "runtime/pw_utils.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "hw_operations/hw_operation.h"
#include "plugins/core/cpu/cpu_cp_state.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {

// Reads the register on the processor: true and the value, or false (and whether the operating
// system refused the read).
bool readRegister(MSROperation& operation, const std::string& cpu, uint64_t& value, bool& denied) {
    // Zero means the read succeeded. The refused case has its own code, and denied is set before
    // the early return, so the caller gets a definite answer on failure as well.
    const int read = pwr::Operation::dispatchRead(&operation, cpu);
    denied = read == kImmediateDenied;
    if (read != 0) {
        return false;
    }
    const std::vector<uint8_t>* buffer = operation.getResultBuffer();
    // A successful dispatch alone is not enough: the loop below indexes eight bytes, so a missing
    // or shorter buffer counts as a failed read.
    if (buffer == nullptr || buffer->size() < sizeof(uint64_t)) {
        return false;
    }
    value = 0;
    // Byte 0 is the least significant: bytes 0x34, 0x12 and six zeros give 0x1234. Each byte is
    // widened to 64 bits before the shift, because a shift of up to 56 would not fit in an int.
    for (std::size_t i = 0; i < sizeof(uint64_t); ++i) {
        value |= uint64_t{(*buffer)[i]} << (8 * i);
    }
    return true;
}

// Uses a new operation for each write. The checks short-circuit, so nothing is dispatched when the
// type or the value was not accepted.
bool writeRegister(uint64_t address, const std::string& cpu, uint64_t value) {
    MSROperation operation(address);
    return operation.setType("THREAD") == 0 && operation.set("VALUE", pwr::toString(value)) == 0 &&
           pwr::Operation::dispatchWrite(&operation, cpu) == 0;
}

// Says, at the default verbosity, that a counter control register could not be used: core
// C0 and C1 are then reported as their sum.
void sayControlUnusable(const CounterControlRegister& reg, const char* access, int cpu, bool denied = false) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, "hw-cpu-cstate",
               "ERROR: hw-cpu-cstate: The register %s (%s0x%lX) cannot be %s on CPU %d%s; core C0 and C1 are left "
               "out and reported as their sum\n",
               reg.name.c_str(), denied ? "MSR " : "", static_cast<unsigned long>(reg.address), access, cpu,
               denied ? " (access denied)" : "");
}

// Puts back every value already changed: the run leaves the registers as it found them.
void restoreWritten(const std::vector<CounterControlRegister>& registers) {
    // oldValues holds only the processors whose write succeeded, so untouched registers are not
    // written here. A failed restore is logged and the loop goes on, which still gives the
    // remaining registers their old values.
    for (const CounterControlRegister& reg : registers) {
        for (const auto& [cpu, old] : reg.oldValues) {
            if (!writeRegister(reg.address, pwr::toString(cpu), old)) {
                PW_WARNING("WARNING: couldn't restore value 0x%llx to addr 0x%lx on cpu %d!\n",
                           static_cast<unsigned long long>(old), static_cast<unsigned long>(reg.address),
                           cpu);
            }
        }
    }
}

}  // namespace

// Works in two passes. The first changes the registers processor by processor and remembers the
// old values; the second turns those into FINI messages. A failure in the first pass undoes its
// writes and returns before any message is created, so the caller's list stays as it was.
bool enableFixedCounters(std::vector<pwr::InputMsg*>& messages, uint64_t fixedMask, uint64_t globalMask,
                         int sid, const pwr::SystemMetadata& system) {
    std::vector<CounterControlRegister> registers = {
        {0x38D, "IA32_FIXED_CTR_CTL", fixedMask, {}},
        {0x38F, "IA32_PERF_GLOBAL_CTR_CTL", globalMask, {}},
    };
    std::vector<const pwr::TNode*> threads;
    system.getCPUTopology().getAllNodesOfType(threads, pwr::TOP_NODE_THREAD);
    for (const pwr::TNode* thread : threads) {
        const int cpu = thread->getID();
        const std::string cpuStr = pwr::toString(cpu);
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag, "DEBUG: Thread ID %d (%s)\n", cpu, cpuStr.c_str());
        for (CounterControlRegister& reg : registers) {
            MSROperation operation(reg.address);
            operation.setType("THREAD");
            uint64_t value = 0;
            bool denied = false;
            if (!readRegister(operation, cpuStr, value, denied)) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: reading addr 0x%lx on cpu %d!\n",
                           static_cast<unsigned long>(reg.address), cpu);
                sayControlUnusable(reg, "read", cpu, denied);
                // Undoes both registers on all processors handled so far, not just the one that
                // failed. The current register has no entry for this processor yet, so it is left
                // alone.
                restoreWritten(registers);
                return false;
            }
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag,
                       "DEBUG: [%s]: Got value = 0x%llx from Addr = 0x%lx\n", cpuStr.c_str(),
                       static_cast<unsigned long long>(value), static_cast<unsigned long>(reg.address));
            // All mask bits must be set, not just some. With mask 0x30, a value of 0x33 is
            // skipped, while 0x10 goes on to be written as 0x30. A skipped register gets no old
            // value and hence no FINI message, since the run did not change it.
            if ((value & reg.mask) == reg.mask) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                           "INFO: counter %s is already enabled -- not re-enabling\n", reg.name.c_str());
                continue;
            }
            // The OR keeps the bits outside the mask as the processor had them.
            if (!writeRegister(reg.address, cpuStr, value | reg.mask)) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: writing value 0x%llx to addr 0x%lx on cpu %d!\n",
                           static_cast<unsigned long long>(value | reg.mask),
                           static_cast<unsigned long>(reg.address), cpu);
                sayControlUnusable(reg, "written", cpu);
                restoreWritten(registers);
                return false;
            }
            // Recorded only after the write succeeded: both the rollback and the FINI messages
            // treat an entry as proof that the register was changed.
            reg.oldValues[cpu] = value;
        }
    }
    for (const CounterControlRegister& reg : registers) {
        if (reg.oldValues.empty()) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                       "INFO: empty map of per-cpu anythread values for %s\n", reg.name.c_str());
            continue;
        }
        // One message per processor, because the old values can differ between processors. The
        // register name plus the number keeps the names apart, as in IA32_FIXED_CTR_CTL_3 for CPU
        // 3.
        for (const auto& [cpu, old] : reg.oldValues) {
            const std::string cpuStr = pwr::toString(cpu);
            auto* message = new pwr::InputMsg(reg.name + "_" + cpuStr);
            message->setPluginID(sid);
            message->setMetricID(0);
            message->addWriteTrigger("FINI");
            auto* operation = new MSROperation(reg.address);
            operation->setType("THREAD");
            operation->set("VALUE", pwr::toString(old));
            operation->setName(message->getName());
            message->setCPUString(cpuStr);
            // The operation is handed to the message and the message to the caller's list; neither
            // is freed here.
            message->addOperation(operation);
            messages.push_back(message);
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag, "DEBUG: cpuStr = %s, value = 0x%llx\n",
                       cpuStr.c_str(), static_cast<unsigned long long>(old));
        }
    }
    return true;
}

int CPUCPState::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                     std::vector<pwr::Metadata*>& metadata, const std::string& featureName,
                                     const pwr::OptionPairs& options, const pwr::SystemMetadata& system) {
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: # of init values = %u\n",
               static_cast<unsigned>(options.size()));
    // Matched as a substring, and tested before cpu-pstate, so a name containing both is handled
    // as C-states.
    if (pwr::StringOps::contains(featureName, "cpu-cstate")) {
        bool fixedCountersFailed = false;
        // A non-zero result means unusable options and ends the set-up. Counters that could not be
        // enabled are reported through the flag with a result of 0, so the metadata is still
        // recorded, in its reduced form.
        const int result = initCStateCollection(messages, fixedCountersFailed, options, system);
        if (result != 0) {
            return result;
        }
        // A missing state list is only logged; the feature still counts as initialized.
        if (addInferredStatesMetadata(metadata, options, fixedCountersFailed) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag, "WARNING: No inferred c-states?!\n");
        }
        return 0;
    }
    if (pwr::StringOps::contains(featureName, "cpu-pstate")) {
        return addPStateMetadata(metadata, options);
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
        << "unknown metric switch " << featureName << " passed to cpu c/p state metric plugin!" << std::endl;
    return -1;
}

// Returns -1 for masks that cannot be used, before any register is touched. Without mask options
// it returns 0 and leaves the counters alone. When enabling fails it also returns 0, but sets
// fixedCountersFailed.
int CPUCPState::initCStateCollection(std::vector<pwr::InputMsg*>& messages, bool& fixedCountersFailed,
                                     const pwr::OptionPairs& initValues, const pwr::SystemMetadata& system) {
    const uint32_t version = system.driverVersion;
    // The version is only logged here. It is unpacked one byte per part, so 0x020501 prints as
    // 2.5.1.
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag,
               "DEBUG: driver version = %u (%u.%u.%u), legacy version = %u\n", version,
               (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF, 132096u);
    uint64_t fixed = 0;
    uint64_t global = 0;
    int count = 0;
    for (const auto& [key, value] : initValues) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "key is " << key << ", value is " << value << std::endl;
        // The first non-zero mask is kept and later matches are ignored. A mask of 0 leaves the
        // slot open for a later option, yet still raises the count.
        const bool fixedKey = fixed == 0 && pwr::StringOps::contains(key, "IA32-FIXED-CTR-MASK");
        const bool globalKey = global == 0 && pwr::StringOps::contains(key, "IA32-PERF-GLOBAL-CTR-MASK");
        if (!fixedKey && !globalKey) {
            continue;
        }
        // A mask with a typo in it is refused, never written to the register as another mask.
        uint64_t mask = 0;
        if (!pwr::tryStringToNumber(value, mask)) {
            PW_ERROR("ERROR: %s=%s is no counter mask; the fixed counters are not enabled.\n", key.c_str(),
                     value.c_str());
            return -1;
        }
        (fixedKey ? fixed : global) = mask;
        ++count;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
               "INFO: numAnyThread = %d, ia32_fixed = 0x%llx, ia32_global = 0x%llx\n", count,
               static_cast<unsigned long long>(fixed), static_cast<unsigned long long>(global));
    if (count == 0) {
        return 0;
    }
    // At least one mask option was given, but one of the two masks is absent or zero. The pair is
    // needed together, so a fixed mask of 0x333 on its own is refused.
    if (fixed == 0 || global == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: only one of IA32-FIXED-CTR-MASK and IA32-PERF-GLOBAL-CTR-MASK specified! fixed "
                   "= 0x%llx, "
                   "global = 0x%llx\n",
                   static_cast<unsigned long long>(fixed), static_cast<unsigned long long>(global));
        return -1;
    }
    if (!enableFixedCounters(messages, fixed, global, getSID(), system)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu-cstate metric plugin couldn't enable fixed-ctr!\n");
        // Not an error for the caller: collection goes on, and the flag makes
        // addInferredStatesMetadata leave the core states out.
        fixedCountersFailed = true;
    }
    return 0;
}

int CPUCPState::addInferredStatesMetadata(std::vector<pwr::Metadata*>& metadata,
                                          const pwr::OptionPairs& initValues, bool fixedCountersFailed) {
    std::string list;
    bool found = false;
    for (const auto& [key, value] : initValues) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << key << " => " << value << std::endl;
        if (pwr::StringOps::contains(key, "INFERRED-STATES")) {
            list = value;
            found = true;
            break;
        }
    }
    if (!found || list.empty()) {
        return -1;
    }
    // Without the fixed counters, the core entries are replaced by a single leading CC0 and the
    // other levels keep their order: "CC1,CC3,PC0" becomes "CC0,PC0".
    if (fixedCountersFailed) {
        const pwr::Tokenizer tokenizer(list, ",");
        std::string rebuilt = "CC0";
        for (const std::string& token : tokenizer.get_all_tokens()) {
            if (!pwr::StringOps::contains(token, "CC")) {
                rebuilt += "," + token;
            }
        }
        list = rebuilt;
    }
    auto* record = new pwr::MetricMetadata(getSID(), 0);
    record->addValue("INFERRED-STATES", list);
    // After the list, which a reader that does not know this key still reads.
    if (fixedCountersFailed) {
        record->addValue(kFixedCountersNotEnabledKey, "1");
    }
    metadata.push_back(record);
    return 0;
}

int CPUCPState::addPStateMetadata(std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& initValues) {
    // -1 stands for not seen, because 0 is a valid bit position. Once a bound is non-negative,
    // later matches for it are neither read nor counted.
    int64_t low = -1;
    int64_t high = -1;
    int count = 0;
    std::string aperfFactor;
    std::string mperfFactor;
    std::string frequencies;
    for (const auto& [key, value] : initValues) {
        PW_LOG_STREAM_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag)
            << "key is " << key << ", value is " << value << std::endl;
        if (low < 0 && pwr::StringOps::contains(key, "PERF-STATUS-BITS_LOW")) {
            low = static_cast<int64_t>(pwr::stringToNumber<uint64_t>(value));
            ++count;
        }
        if (high < 0 && pwr::StringOps::contains(key, "PERF-STATUS-BITS_HIGH")) {
            high = static_cast<int64_t>(pwr::stringToNumber<uint64_t>(value));
            ++count;
        }
        // Unlike the bit bounds, the factors have no first-match guard, so the last matching
        // option wins. They are passed on as text, without a number check here.
        if (pwr::StringOps::contains(key, "APERF-SCALING-FACTOR")) {
            aperfFactor = value;
        }
        if (pwr::StringOps::contains(key, "MPERF-SCALING-FACTOR")) {
            mperfFactor = value;
        }
        if (pwr::StringOps::contains(key, "scaling_available_frequencies")) {
            // Cuts the text at the first NUL character; without one, find returns npos and the
            // whole value is kept. A list that fails the check is emptied, which later leaves it
            // out of the record without failing the set-up.
            frequencies = value.substr(0, value.find('\0'));
            if (!checkAvailableFrequencyList(frequencies)) {
                frequencies.clear();
            }
        }
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: avail freqs list = %s\n", frequencies.c_str());
    // The two bounds are only usable as a pair: a count of 0 means no field was asked for, 2 means
    // both ends are known.
    if (count != 0 && count != 2) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: Only one of PERF-STATUS-BITS_CONSTANT_{LOW, HIGH} specified! bits low = %lld, "
                   "bits high = "
                   "%lld\n",
                   static_cast<long long>(low), static_cast<long long>(high));
        return -1;
    }
    // The field must lie within the 64-bit register: 0 <= low <= high <= 63.
    if (count == 2 && (low < 0 || high < low || high > 63)) {
        PW_LOG_TAG(
            PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
            "WARNING: PERF-STATUS bits low = %lld, high = %lld do not name a field of a 64-bit register!\n",
            static_cast<long long>(low), static_cast<long long>(high));
        return -1;
    }
    // A frequency list alone does not lead to a record; it is only added alongside a bit field or
    // a scaling factor.
    if (count == 0 && aperfFactor.empty() && mperfFactor.empty()) {
        return 0;
    }
    // P-state values are recorded under metric 3, whereas the inferred C-states use metric 0.
    auto* record = new pwr::MetricMetadata(getSID(), 3);
    if (count == 2) {
        const int64_t width = high - low + 1;
        // The mask is right-aligned and the shift is stored separately: low 8 and high 15 give
        // width 8, mask 0xFF and shift 8. The full width of 64 needs its own case because shifting
        // a 64-bit value by 64 is undefined.
        const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
        record->addValue("PERF-STATUS-MASK", pwr::toString(mask));
        record->addValue("PERF-STATUS-SHIFT", pwr::toString(low));
    }
    if (!aperfFactor.empty()) {
        record->addValue("APERF-SCALING-FACTOR", aperfFactor);
    }
    if (!mperfFactor.empty()) {
        record->addValue("MPERF-SCALING-FACTOR", mperfFactor);
    }
    if (!frequencies.empty()) {
        record->addValue("AVAIL-FREQS-LIST", frequencies);
    }
    // The record passes to the caller through the list. Only the keys that were given are in it,
    // so a reader has to cope with absent ones.
    metadata.push_back(record);
    return 0;
}
