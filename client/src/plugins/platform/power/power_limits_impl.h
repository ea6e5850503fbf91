// The package power limits as the configuration describes them: which registers carry each
// limit (one entity per limit, metric key and source), the bit fields of its value, time
// window, temperature offset and enable bit, and the unit registers. PowerLimitsImpl keeps
// that model, turns the collected register values into milliwatts, milliseconds and degrees
// Celsius and reports them in three sampled-value containers and a table of enable statuses.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "runtime/logging.h"
#include "runtime/unread_words.h"

// The component tag of every message of the power-limit model.
inline constexpr const char* kPowerLimitsLogTag = "pwr-limits";
#define PWR_LIMITS_LOG(level, ...) PW_LOG_TAG(level, kPowerLimitsLogTag, __VA_ARGS__)

// The set-up values of the unit and enable registers, each feeding only its own limits.
inline constexpr const char* kSetUpRegisterValues[] = {"PKG-UNITS-MSR", "PKG-UNITS-MMIO", "LIMIT:ENABLE",
                                                       "MMIOLIMIT:ENABLE"};
// A set-up register not read is kept in the metadata record as kNotReadKey + its value name,
// with where it is read and how it failed joined by kNotReadSeparator ("MSR 0x606|cannot be
// read (access denied)").
inline constexpr const char* kNotReadKey = "NOT-READ_";
inline constexpr char kNotReadSeparator = '|';

namespace pwr {
class EntityHandle;
class Metric;
class TableMessage;
}  // namespace pwr

// One bit field of a register value: bits high down to low.
struct BitIdRange {
    uint8_t high = 0;
    uint8_t low = 0;
};

// Bit id ("BITS", "BITS-Y", "BITS-X", "BITS-ENABLE") to its field.
using BitRanges = std::map<std::string, BitIdRange, std::less<>>;

class PowerLimitsImpl;
// Converts a register's raw value with an entity's fields and unit scaler.
using PowerLimitConverter = uint64_t (*)(const PowerLimitsImpl* impl, const uint64_t* raw,
                                         const BitRanges& bitRanges, uint64_t scaler);

// One power limit under one metric key.
struct EntityInformation {
    const pwr::EntityHandle* entityHandle = nullptr;  // made by initReports when the register is collected
    BitRanges bitRanges;
    uint64_t scaler = 0;
    std::string regId;               // the register whose value holds the fields
    std::string source;              // "MSR" or "MMIO"
    std::string functionPointerKey;  // metric key and source, as VALMSR
    // The converter of functionPointerKey, looked up once the metadata is complete; null when
    // the table has none.
    PowerLimitConverter converter = nullptr;
};

// The entities of one metric key and their report container.
struct MetricKeyEntities {
    pwr::Metric* container = nullptr;  // owned
    std::map<std::string, EntityInformation> entities;
};

// Metric keys iterate in the order of the constant list: VAL, TAU, OFFSET.
struct MetricKeyOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};

class PowerLimitsImpl {
  public:
    explicit PowerLimitsImpl(int sid);
    virtual ~PowerLimitsImpl();
    PowerLimitsImpl(const PowerLimitsImpl&) = delete;
    PowerLimitsImpl& operator=(const PowerLimitsImpl&) = delete;

    // Collection set-up: one metric metadata record holding every key/value pair, and a pair
    // per set-up register not read (`notRead`: its value name, and where it is read and how it
    // failed, joined by kNotReadSeparator).
    int initializeCollection(std::vector<pwr::InputMsg*>& inputs, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& pairs,
                             const std::vector<std::pair<std::string, std::string>>& notRead = {});
    // Message records give the register order of each message; the metric record the entities,
    // unit scalers and enable statuses. 0 on success.
    int processMetadata(const pwr::Metadata* metadata);
    bool parseEntityInformation(const std::string& key, const std::string& value);
    // Each entity takes its scaler from the unit multiplier or the unit range that names its
    // metric key and source; an entity left without one is dropped with a warning. False when
    // the unit keys themselves are missing or unrecognised.
    bool setUnitScalers(const std::map<std::string, uint64_t>& unitConstants,
                        const std::map<std::string, std::string>& unitBitRanges,
                        const std::map<std::string, uint64_t>& unitMultipliers = {});

    // False when the message at the timestamp may be processed, true when it must not.
    bool reset(uint8_t reason, uint64_t tsc);
    int process(const pv_driver_msg* message);

    int initReports(const pwr::SystemMetadata& system);
    int finalizeReports();
    // False on success.
    bool createStaticEnableTable();
    bool isValidEntity(const std::string& regId) const;
    void debugDumpMetricEntityMap() const;

    static uint64_t getValueMilliWatts(const PowerLimitsImpl* impl, const uint64_t* raw,
                                       const BitRanges& bitRanges, uint64_t scaler);
    static uint64_t getTauMilliSeconds(const PowerLimitsImpl* impl, const uint64_t* raw,
                                       const BitRanges& bitRanges, uint64_t scaler);
    static uint64_t getTemperatureCelcius(const PowerLimitsImpl* impl, const uint64_t* raw,
                                          const BitRanges& bitRanges, uint64_t scaler);
    // "Function Pointer Keys: " and the converter keys.
    std::string getFunctionPointerKeys() const;

    // Read access for tests and the debug dump.
    const std::map<std::string, MetricKeyEntities, MetricKeyOrder>& getMetricEntityMap() const {
        return metricEntityMap;
    }
    const std::map<uint8_t, std::vector<std::string>>& getMessageOrderMap() const { return messageOrderMap; }
    const std::map<std::string, std::string>& getEnableStatusMap() const { return enableStatusMap; }

  private:
    int processMessageMetadata(const pwr::MsgMetadata& record);
    int processMetricMetadata(const pwr::MetricMetadata& record);
    void setEnableStatuses(const std::map<std::string, uint64_t>& enableValues);
    // How the set-up register of the value name failed, as notReadRegisters holds it; "cannot
    // be read" when the record does not say (a result stored without it).
    std::string notReadText(const std::string& valueName) const;
    // Drops, with a warning, every entity that lacks a field its converter reads, and looks
    // up each remaining entity's converter.
    void checkEntityFields();

    uint64_t resetTsc = 0;
    uint8_t resetReason = 5;
    int sid;
    std::map<std::string, MetricKeyEntities, MetricKeyOrder> metricEntityMap;
    std::map<uint8_t, std::vector<std::string>> messageOrderMap;
    std::string enableTableTitle;
    pwr::TableMessage* enableTable = nullptr;
    std::map<std::string, std::string> enableStatusMap;
    std::map<std::string, PowerLimitConverter> functionPointerMap;
    // The set-up registers not read, by value name, as a line names them: "(MSR 0x606)
    // cannot be read (access denied)"; from the record's kNotReadKey pairs.
    std::map<std::string, std::string> notReadRegisters;
    pwr::UnreadWords unread{kPowerLimitsLogTag};  // by message id << 32 | position: registers said to read all ones
};

// The name token of a text: A_B:C gives B.
std::string getNameToken(const std::string& text);
// The items separated by ", ".
std::string joinKeys(const std::vector<std::string>& keys);
