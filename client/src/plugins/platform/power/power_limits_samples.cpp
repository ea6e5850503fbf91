// Power-limit register values turned into samples: milliwatts, milliseconds and degrees
// Celsius, one sample per entity whose register the message carries.
#include <cstring>

#include "framework/driver_interface.h"
#include "framework/pmt_helpers.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/power/power_limits_impl.h"

namespace {

// The field of a bit id in the raw value; 0 when the entity has no such field (entities
// without the fields their converter reads are dropped with the metadata).
uint64_t field(const uint64_t* raw, const BitRanges& bitRanges, std::string_view bitId) {
    const auto range = bitRanges.find(bitId);
    return range == bitRanges.end() ? 0
                                    : pwr::extractBitRangeValue(*raw, range->second.high, range->second.low);
}

// The remainder keeps the shift within 0 to 63, because shifting a 64-bit value by 64 or more is
// undefined. An exponent of 64 therefore gives 1, and the result is never 0, so the converters can
// divide by it.
uint64_t powerOfTwo(uint64_t exponent) {
    return uint64_t{1} << (exponent % 64);
}

}  // namespace

// The scaler is an exponent: the field counts units of 1/2^scaler watt. A field of 120 with scaler
// 3 gives 120 * 1000 / 8 = 15000 mW.
uint64_t PowerLimitsImpl::getValueMilliWatts(const PowerLimitsImpl*, const uint64_t* raw,
                                             const BitRanges& bitRanges, uint64_t scaler) {
    // With a scaler of 0 the caller still gets a value: process() stores the 0 returned here as a
    // sample, like any other result.
    if (scaler == 0) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: tau units scaler is 0\n",
                       "PowerLimitsImpl::getValueMilliWatts");
        return 0;
    }
    // Multiplying first keeps the fraction that integer division would drop: a field of 1 with
    // scaler 3 gives 1000 / 8 = 125, while 1 / 8 taken first would give 0.
    return field(raw, bitRanges, "BITS") * 1000 / powerOfTwo(scaler);
}

// The time is (1 + X/4) * 2^Y / 2^scaler seconds, turned into milliseconds. X = 2, Y = 4 and
// scaler = 10 give 1.5 * 16 / 1024 * 1000 = 23.4375 before the conversion to an integer.
uint64_t PowerLimitsImpl::getTauMilliSeconds(const PowerLimitsImpl*, const uint64_t* raw,
                                             const BitRanges& bitRanges, uint64_t scaler) {
    if (scaler == 0) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: tau units scaler is 0\n",
                       "PowerLimitsImpl::getTauMilliSeconds");
        return 0;
    }
    const uint64_t y = field(raw, bitRanges, "BITS-Y");
    const uint64_t x = field(raw, bitRanges, "BITS-X");
    // X counts quarters above one, so X = 3 stands for 1.75. The steps run in double because
    // integers would lose both the quarters and the division by 2^scaler.
    double t = static_cast<double>(x) * 0.25 + 1.0;
    t = t * static_cast<double>(powerOfTwo(y));
    t = t * (1.0 / static_cast<double>(powerOfTwo(scaler)));
    t = t * 1000.0;
    // Beyond the 64-bit range the conversion has no value: the largest one stands for it.
    return pwr::truncatedTicks(t);
}

// Unlike in the two converters above, the scaler is a plain factor and not an exponent: a field of
// 5 with scaler 2 gives 10.
uint64_t PowerLimitsImpl::getTemperatureCelcius(const PowerLimitsImpl*, const uint64_t* raw,
                                                const BitRanges& bitRanges, uint64_t scaler) {
    if (scaler == 0) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: temperature offset scaler is 0\n",
                       "PowerLimitsImpl::getTemperatureCelcius");
        return 0;
    }
    return field(raw, bitRanges, "BITS") * scaler;
}

std::string PowerLimitsImpl::getFunctionPointerKeys() const {
    std::vector<std::string> keys;
    for (const auto& [key, converter] : functionPointerMap) {
        keys.push_back(key);
    }
    return "Function Pointer Keys: " + joinKeys(keys);
}

// Records a reset for process() to match by timestamp. The return value is true for a refused
// reason, and a reset recorded earlier then stays as it was.
bool PowerLimitsImpl::reset(uint8_t reason, uint64_t tsc) {
    // Reasons 0 to 4 are accepted; 5 is what process() writes back once the reset has been used
    // up.
    if (reason < 5) {
        resetTsc = tsc;
        resetReason = reason;
        return false;
    }
    PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: Invalid reset reason %u\n", "PowerLimitsImpl::reset",
                   static_cast<unsigned>(reason));
    return true;
}

// The message id selects an ordered list of register names, and the i-th 64-bit word of the
// payload belongs to the i-th name. The result is 0 for a message handled or skipped and 1 for one
// refused.
int PowerLimitsImpl::process(const pv_driver_msg* message) {
    static const char* const kOperation = "PowerLimitsImpl::process";
    if (message == nullptr) {
        return 0;
    }
    if (message->payload_len == 0 || message->payload == nullptr) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: Invalid payload length\n", kOperation);
        return 1;
    }
    PWR_LIMITS_LOG(PW_LOG_LEVEL_INFO,
                   "INFO: %s: msg TSC = %llu, cpuidx = %d, plugin ID = %d, metric ID = %d, msg ID = %d\n",
                   kOperation, static_cast<unsigned long long>(message->tsc),
                   static_cast<int>(message->cpuidx), static_cast<int>(message->plugin_id),
                   static_cast<int>(message->metric_id), static_cast<int>(message->msg_id));
    // A reset applies to the message with exactly its timestamp. It is cleared before the reason
    // is tested, so it acts once; messages with other timestamps leave it waiting.
    if (message->tsc == resetTsc) {
        const uint8_t reason = resetReason;
        resetTsc = 0;
        resetReason = 5;
        // A sample taken while the machine slept says nothing; the first after the resume is
        // read as any other, the container taking it as its new baseline.
        if (reason == 1 || reason == 2) {
            return 0;
        }
    }
    const auto order = messageOrderMap.find(message->msg_id);
    if (order == messageOrderMap.end()) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: Unrecognized message Id, %hu\n", kOperation,
                       static_cast<unsigned short>(message->msg_id));
        return 1;
    }
    // Trailing bytes that do not fill a word are dropped by the division: 20 bytes count as 2
    // words. The equality check below also keeps the copy in the loop inside the payload.
    const uint64_t count = message->payload_len / sizeof(uint64_t);
    const std::vector<std::string>& registers = order->second;
    if (count != registers.size()) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING,
                       "WARNING: %s: Invalid message size: expected %llu elements, got %llu\n", kOperation,
                       static_cast<unsigned long long>(registers.size()),
                       static_cast<unsigned long long>(count));
        return 1;
    }
    pwr::DataElement element(nullptr, nullptr);
    for (std::size_t i = 0; i < registers.size(); ++i) {
        uint64_t raw = 0;
        // Copied bytewise because the payload is a byte buffer, which need not be aligned for a
        // 64-bit read.
        std::memcpy(&raw, message->payload + i * sizeof(uint64_t), sizeof(raw));
        // A register that reads all ones was not read: its limits get nothing from the sample.
        if (pwr::readsAllOnes(raw)) {
            // The message id fills the upper half and the word index the lower, so message 3, word
            // 2 becomes 0x300000002 and equal positions in different messages stay apart.
            const uint64_t key = (uint64_t{message->msg_id} << 32) | i;
            if (!unread.said(key)) {
                unread.say(key, [&] { return "register " + registers[i]; });
            }
            continue;
        }
        // Several entities, in one metric or in many, may read the same register, so the search
        // goes on after a match.
        for (auto& [metricKey, entry] : metricEntityMap) {
            for (const auto& [name, entity] : entry.entities) {
                // Tested before the register name, so an entity without a converter fails the
                // message even when it reads another register. Samples stored before that point
                // remain.
                if (entity.converter == nullptr) {
                    PW_ERROR("ERROR: %s: Invalid function pointer key %s. Valid %s\n", kOperation,
                             entity.functionPointerKey.c_str(), getFunctionPointerKeys().c_str());
                    return 1;
                }
                if (entity.regId != registers[i]) {
                    continue;
                }
                if (entity.entityHandle != nullptr) {
                    element.setEntity(entity.entityHandle);
                }
                element.setValue(entity.converter(this, &raw, entity.bitRanges, entity.scaler));
                // A failure here ends the whole message: the remaining entities and registers get
                // no sample from it.
                if (entry.container == nullptr || entry.container->setData(message->tsc, element, 0) != 0) {
                    PW_ERROR("ERROR: %s: metric plugin couldn't set data: %llu\n", kOperation,
                             static_cast<unsigned long long>(message->tsc));
                    return 1;
                }
            }
        }
    }
    return 0;
}
