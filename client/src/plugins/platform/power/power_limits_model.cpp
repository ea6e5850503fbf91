// The power-limit model: filled from the configuration's pairs at collection set-up, and
// from the message and metric metadata in post-processing.
#include <algorithm>

#include "framework/pmt_helpers.h"
#include "runtime/pw_utils.h"
#include "metrics/metric.h"
#include "plugins/platform/power/power_limits_impl.h"
#include "runtime/table_message.h"
#include "runtime/tokenizer.h"

namespace {

// Turns flat key and value text into per-limit entities that the sample converters can use. At
// set-up the pairs go into one metric record; in post-processing its keys are sorted into unread
// registers, units, enable values and entities, while message records give each payload's register
// order. Entities must be parsed before the enable statuses are worked out, and the statuses
// before the unit scalers, because the scaler step erases entities. A last pass over
// metricEntityMap drops entities that lack bit fields and binds the converters.
const std::vector<std::string> kMetricKeys = {"VAL", "TAU", "OFFSET"};
const std::vector<std::string> kEntitySources = {"MSR", "MMIO"};


std::size_t metricKeyRank(const std::string& key) {
    return static_cast<std::size_t>(std::find(kMetricKeys.begin(), kMetricKeys.end(), key) -
                                    kMetricKeys.begin());
}

// "14:0" is bits 14 down to 0; "15" is bit 15 alone. Each number is cut to 8 bits.
BitIdRange readBitRange(const std::string& text) {
    // The text must give the high bit first, since the numbers are kept in the order written. An
    // index without a token gives 0 instead of reading past the vector.
    const std::vector<std::string> tokens = pwr::Tokenizer(text, ":").get_all_tokens();
    const auto bit = [&tokens](std::size_t index) {
        return index < tokens.size() ? static_cast<uint8_t>(pwr::stringToNumber<uint16_t>(tokens[index]))
                                     : uint8_t{0};
    };
    if (text.find(':') != std::string::npos) {
        return BitIdRange{bit(0), bit(1)};
    }
    const uint8_t only = bit(0);
    return BitIdRange{only, only};
}

uint64_t readNumber(const std::string& text) {
    return pwr::stringToNumber<uint64_t>(text, false);
}

// The bit ids each converter reads.
const std::vector<std::string>& requiredBitIds(const std::string& metricKey) {
    // Static, because the caller gets a reference that must outlive the call. BITS-ENABLE is in
    // none of the lists: a limit without an enable bit is kept, with the status N/A.
    static const std::vector<std::string> kValue = {"BITS"};
    static const std::vector<std::string> kTau = {"BITS-Y", "BITS-X"};
    static const std::vector<std::string> kNone;
    if (metricKey == "TAU") {
        return kTau;
    }
    return metricKey == "VAL" || metricKey == "OFFSET" ? kValue : kNone;
}

}  // namespace

// Falls back to the text when the ranks tie, which happens for equal keys and for two keys outside
// the list (both rank 3). Without that, std::map would take two different unlisted keys for the
// same one.
bool MetricKeyOrder::operator()(const std::string& a, const std::string& b) const {
    const std::size_t rankA = metricKeyRank(a);
    const std::size_t rankB = metricKeyRank(b);
    return rankA != rankB ? rankA < rankB : a < b;
}

// Takes the second part between underscores and cuts it at the first colon; with fewer than two
// parts the name is empty. Operation names and enable keys both pass through here and are then
// matched with an entity's regId, so all three must spell a register the same way.
std::string getNameToken(const std::string& text) {
    const std::vector<std::string> tokens = pwr::Tokenizer(text, "_").get_all_tokens();
    if (tokens.size() < 2) {
        return "";
    }
    const std::vector<std::string> parts = pwr::Tokenizer(tokens[1], ":").get_all_tokens();
    return parts.empty() ? "" : parts.front();
}

std::string joinKeys(const std::vector<std::string>& keys) {
    std::string joined;
    for (const std::string& key : keys) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += key;
    }
    return joined;
}

// Fills five of the six key and source pairs: VALMSR, VALMMIO, TAUMSR, TAUMMIO and OFFSETMSR.
// OFFSETMMIO gets no converter, so an entity with that key keeps a null one.
PowerLimitsImpl::PowerLimitsImpl(int sid) : sid(sid), enableTableTitle("Power Limits Enable Status") {
    for (const std::string& key : kMetricKeys) {
        for (const std::string& source : kEntitySources) {
            if (key == "VAL") {
                functionPointerMap[key + source] = &PowerLimitsImpl::getValueMilliWatts;
            } else if (key == "TAU") {
                functionPointerMap[key + source] = &PowerLimitsImpl::getTauMilliSeconds;
            } else if (source == "MSR") {
                functionPointerMap[key + source] = &PowerLimitsImpl::getTemperatureCelcius;
            }
        }
    }
}

PowerLimitsImpl::~PowerLimitsImpl() {
    for (auto& [key, entry] : metricEntityMap) {
        delete entry.container;
    }
    delete enableTable;
}

int PowerLimitsImpl::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                          const std::string& featureName, const pwr::OptionPairs& pairs,
                                          const std::vector<std::pair<std::string, std::string>>& notRead) {
    static const char* const kOperation = "PowerLimitsImpl::initializeCollection";
    auto* record = new pwr::MetricMetadata(sid, 0);
    for (const auto& [key, value] : pairs) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_INFO, "INFO: %s: metadata: %s:%s\n", kOperation, key.c_str(),
                       value.c_str());
        record->addValue(key, value);
    }
    // The unread registers are added only after this test. Added earlier, they would make a record
    // of failures alone look like configured data. On success the record passes to the metadata
    // list; otherwise it is deleted here.
    if (!record->getValues().empty()) {
        for (const auto& [name, text] : notRead) {
            record->addValue(kNotReadKey + name, text);
        }
        metadata.push_back(record);
        return 0;
    }
    PW_ERROR("ERROR: %s: the configuration gives the feature no data; it is not collected\n", featureName.c_str());
    delete record;
    return 1;
}

// A null record is an error (1), while a record of another type is passed over as success (0). The
// type is tested before each static_cast, which checks nothing itself.
int PowerLimitsImpl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        return processMessageMetadata(*static_cast<const pwr::MsgMetadata*>(metadata));
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        const int result = processMetricMetadata(*static_cast<const pwr::MetricMetadata*>(metadata));
        // Whatever the record gave, no entity reaches the converters without its fields.
        checkEntityFields();
        return result;
    }
    return 0;
}

// The index in each list is the register's position in the message payload, so operations must be
// appended in record order with none skipped. A record without operations adds no list, and is an
// error only while no earlier record has given one.
int PowerLimitsImpl::processMessageMetadata(const pwr::MsgMetadata& record) {
    const auto messageId = static_cast<uint8_t>(record.getMsgID());
    for (const pwr::OperationMetadata* operation : record.getMetaValues()) {
        std::vector<std::string>& order = messageOrderMap[messageId];
        // A stored operation that could not be read back still holds its payload position.
        order.push_back(operation != nullptr ? getNameToken(operation->getName()) : std::string());
    }
    if (messageOrderMap.empty()) {
        PW_ERROR("ERROR: %s: message metadata is missing\n", "PowerLimitsImpl::processMetadata");
        return 1;
    }
    return 0;
}

// Units and enable values wait in local maps, since a limit's own pairs may come before or after
// them, and are applied once every pair has been seen. A pair that cannot be parsed ends the work
// with 1 before any status or scaler is set by this call.
int PowerLimitsImpl::processMetricMetadata(const pwr::MetricMetadata& record) {
    static const char* const kOperation = "PowerLimitsImpl::processMetadata";
    std::map<std::string, std::string> unitBitRanges;
    std::map<std::string, uint64_t> unitConstants;
    std::map<std::string, uint64_t> unitMultipliers;
    std::map<std::string, uint64_t> enableValues;
    for (const auto& [key, value] : record.getValues()) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_INFO, "INFO: %s: metadata %s:%s\n", kOperation, key.c_str(),
                       value.c_str());
        // Must be the first test: NOT-READ_PKG-UNITS-MSR also contains PKG-UNITS, and
        // NOT-READ_LIMIT:ENABLE also contains :ENABLE, so a later test would take the failure text
        // for a unit or an enable number.
        if (key.rfind(kNotReadKey, 0) == 0) {
            // For "MSR 0x606|cannot be read (access denied)" the cut is 9, so the source is "MSR
            // 0x606" and the rest is the reason. With no separator, substr(0, npos) makes the
            // whole value the source and the reason takes its default.
            const std::size_t cut = value.find(kNotReadSeparator);
            const std::string source = value.substr(0, cut);
            const std::string why = cut == std::string::npos ? std::string("cannot be read") : value.substr(cut + 1);
            notReadRegisters[key.substr(std::string_view(kNotReadKey).size())] =
                (source.empty() ? std::string() : "(" + source + ") ") + why;
        } else if (pwr::StringOps::contains(key, "PKG-UNITS") && pwr::StringOps::contains(key, "MULTIPLIER")) {
            // A fixed unit, such as whole degrees for the offsets, that no unit register holds.
            unitMultipliers[getNameToken(key)] = readNumber(value);
        } else if (pwr::StringOps::contains(key, "PKG-UNITS") && pwr::StringOps::contains(key, "BITS")) {
            // Kept under the whole key, because the metric key and source are later looked for
            // anywhere in it. Keys with BITS must be caught before the plain PKG-UNITS test below,
            // which would read a range such as "3:0" as a register value.
            unitBitRanges[key] = value;
        } else if (pwr::StringOps::contains(key, "PKG-UNITS")) {
            unitConstants[key] = readNumber(value);
        } else if (pwr::StringOps::contains(key, ":ENABLE")) {
            // The colon keeps this apart from a limit's own BITS-ENABLE field, where a dash
            // precedes ENABLE and the pair goes on to the entity parser. The value of LIMIT:ENABLE
            // is stored under LIMIT, the regId its limits name.
            enableValues[getNameToken(key)] = readNumber(value);
        } else if (!parseEntityInformation(key, value)) {
            PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: Error parsing metadata for %s\n", kOperation,
                           key.c_str());
            return 1;
        }
    }
    // The enable statuses need no unit: a limit left out for want of its unit keeps its status.
    setEnableStatuses(enableValues);
    if (!setUnitScalers(unitConstants, unitBitRanges, unitMultipliers)) {
        return 1;
    }
    return 0;
}

std::string PowerLimitsImpl::notReadText(const std::string& valueName) const {
    const auto found = notReadRegisters.find(valueName);
    return found != notReadRegisters.end() ? found->second : std::string("cannot be read");
}

void PowerLimitsImpl::setEnableStatuses(const std::map<std::string, uint64_t>& enableValues) {
    std::map<std::string, EntityInformation>& values = metricEntityMap["VAL"].entities;
    // The limits of each enable register that was not read (no value, or all ones), said once
    // per register: they are left out of the table rather than shown as enabled or not.
    std::map<std::string, std::vector<std::string>> unread;
    for (const auto& [name, entity] : values) {
        const auto enable = entity.bitRanges.find("BITS-ENABLE");
        if (enable == entity.bitRanges.end()) {
            enableStatusMap.emplace(name, "N/A");
            continue;
        }
        const auto number = enableValues.find(entity.regId);
        if (number == enableValues.end() || number->second == ~uint64_t{0}) {
            unread[entity.regId].push_back(name);
            continue;
        }
        // With the field 15:15, a register value of 0x8000 gives 1 and so Yes; 0x7FFF gives 0 and
        // so No.
        enableStatusMap[name] =
            pwr::extractBitRangeValue(number->second, enable->second.high, enable->second.low) != 0 ? "Yes" : "No";
    }
    for (const auto& [regId, names] : unread) {
        PW_ERROR("ERROR: pwr-limits: The enable register %s %s; %s %s left out of the enable table\n", regId.c_str(),
                 notReadText(regId + ":ENABLE").c_str(), joinKeys(names).c_str(), names.size() == 1 ? "is" : "are");
    }
}

// A key such as X_PL1:TAU:MSR:LIMIT:BITS-Y with the value "21:17" gives the TAU entity PL1:MSR,
// with register LIMIT, converter key TAUMSR and BITS-Y as bits 21 down to 17. Each pair carries
// one field, so a limit with several fields is built up over several calls. Parts missing from the
// key read as empty text, and an empty metric key or source is refused by the checks below.
bool PowerLimitsImpl::parseEntityInformation(const std::string& key, const std::string& value) {
    static const char* const kOperation = "PowerLimitsImpl::parseEntityInformation";
    const std::vector<std::string> keyTokens = pwr::Tokenizer(key, "_").get_all_tokens();
    const std::vector<std::string> tokens = keyTokens.size() > 1
                                                ? pwr::Tokenizer(keyTokens[1], ":").get_all_tokens()
                                                : std::vector<std::string>();
    const auto token = [&tokens](std::size_t index) {
        return index < tokens.size() ? tokens[index] : std::string();
    };
    const std::string label = token(0);
    const std::string metricKey = token(1);
    const std::string source = token(2);
    const std::string regId = token(3);
    const std::string bitId = token(4);
    if (std::find(kMetricKeys.begin(), kMetricKeys.end(), metricKey) == kMetricKeys.end()) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: Unrecognized entity key %s. Valid Keys: %s\n",
                       kOperation, metricKey.c_str(), joinKeys(kMetricKeys).c_str());
        return false;
    }
    if (std::find(kEntitySources.begin(), kEntitySources.end(), source) == kEntitySources.end()) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: Unrecognized entity source %s. Valid Keys: %s\n",
                       kOperation, source.c_str(), joinKeys(kEntitySources).c_str());
        return false;
    }
    const BitIdRange range = readBitRange(value);
    // Reached only after both checks, so a refused pair leaves no half-made entity behind. The
    // source is part of the name, which keeps PL1:MSR and PL1:MMIO apart. A repeated bit id
    // replaces the earlier range.
    EntityInformation& entity = metricEntityMap[metricKey].entities[label + ":" + source];
    entity.regId = regId;
    entity.source = source;
    entity.functionPointerKey = metricKey + source;
    entity.bitRanges[bitId] = range;
    return true;
}

bool PowerLimitsImpl::setUnitScalers(const std::map<std::string, uint64_t>& unitConstants,
                                     const std::map<std::string, std::string>& unitBitRanges,
                                     const std::map<std::string, uint64_t>& unitMultipliers) {
    static const char* const kOperation = "PowerLimitsImpl::setUnitScalers";
    // Without unit ranges or multipliers the configuration describes no units. Without unit
    // values (no unit register could be read) every entity that needs one is left out below,
    // as it is when one register is missing; a fixed multiplier needs none.
    if (unitBitRanges.empty() && unitMultipliers.empty()) {
        return false;
    }
    std::map<std::string, uint64_t> unitValues;
    bool result = true;
    for (const auto& [key, number] : unitConstants) {
        // A unit register that reads all ones was not read: its units are not known.
        if (number == ~uint64_t{0} || number == 0xFFFFFFFFull) {
            PWR_LIMITS_LOG(PW_LOG_LEVEL_INFO, "INFO: %s: unit register %s reads all ones\n", kOperation, key.c_str());
            continue;
        }
        if (pwr::StringOps::contains(key, "MSR")) {
            unitValues["MSR"] = number;
        } else if (pwr::StringOps::contains(key, "MMIO")) {
            unitValues["MMIO"] = number;
        } else {
            PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING,
                           "WARNING: %s: Unrecognized power unit constant %s. key must include one of the "
                           "following: %s\n",
                           kOperation, key.c_str(), joinKeys(kEntitySources).c_str());
            // The remaining keys are still used and the scalers still set; only the final result
            // reports the failure.
            result = false;
        }
    }
    // Each entity on its own: one whose unit cannot be had (its unit register was not read)
    // is left out, and the others keep their scalers. What is left out is said once per cause.
    std::map<std::string, std::vector<std::string>> leftOutBySource;
    std::vector<std::string> zeroUnits;
    const auto shownName = [](const std::string& name, const std::string& metricKey) {
        return name + (metricKey == "VAL" ? " value" : metricKey == "TAU" ? " time window" : " temperature offset");
    };
    for (auto& [metricKey, entry] : metricEntityMap) {
        // erase() returns the next entity, so the iterator is advanced by hand only when the
        // entity is kept. The reference called name points into the map entry and must not be used
        // after the erase.
        for (auto it = entry.entities.begin(); it != entry.entities.end();) {
            const std::string& name = it->first;
            EntityInformation& entity = it->second;
            // 0 doubles as the mark for "no unit", so a scaler from an earlier call must not
            // survive into the test at the end of the loop.
            entity.scaler = 0;
            bool fixed = false;
            bool unitUnread = false;
            for (const auto& [token, multiplier] : unitMultipliers) {
                // Both texts must occur in the token: one containing OFFSET and MSR serves the
                // OFFSET entities from MSR. A match also sets fixed, so the unit ranges are passed
                // over even when the multiplier is 0.
                if (pwr::StringOps::contains(token, metricKey.c_str()) && pwr::StringOps::contains(token, entity.source.c_str())) {
                    entity.scaler = multiplier;
                    fixed = true;
                }
            }
            for (const auto& [rangeKey, text] : unitBitRanges) {
                if (fixed || !pwr::StringOps::contains(rangeKey, metricKey.c_str()) ||
                    !pwr::StringOps::contains(rangeKey, entity.source.c_str())) {
                    continue;
                }
                const BitIdRange range = readBitRange(text);
                const auto unit = unitValues.find(entity.source);
                if (unit == unitValues.end()) {
                    PWR_LIMITS_LOG(PW_LOG_LEVEL_INFO,
                                   "INFO: %s: Invalid entity source %s. Valid values: %s\n", kOperation,
                                   entity.source.c_str(), joinKeys(kEntitySources).c_str());
                    unitUnread = true;
                    break;
                }
                // The field's number is kept as it stands: a unit register of 0xA0E03 with the
                // range "19:16" gives 10, and with "3:0" gives 3.
                entity.scaler = pwr::extractBitRangeValue(unit->second, range.high, range.low);
                if (entity.scaler == 0) {
                    PWR_LIMITS_LOG(PW_LOG_LEVEL_INFO, "INFO: %s: unit scaler (power/tau) = 0.\n", kOperation);
                }
            }
            if (entity.scaler == 0) {
                (unitUnread ? leftOutBySource[entity.source] : zeroUnits).push_back(shownName(name, metricKey));
                it = entry.entities.erase(it);
                continue;
            }
            ++it;
        }
    }
    // The name built here must match the set-up value names PKG-UNITS-MSR and PKG-UNITS-MMIO,
    // under which the failure texts are stored; otherwise only the default text is shown.
    for (const auto& [source, names] : leftOutBySource) {
        PW_ERROR("ERROR: pwr-limits: the %s power unit register %s, so the %s limits have no unit; "
                 "%s %s left out of the power limit reports\n",
                 source.c_str(), notReadText("PKG-UNITS-" + source).c_str(), source.c_str(), joinKeys(names).c_str(),
                 names.size() == 1 ? "is" : "are");
    }
    if (!zeroUnits.empty()) {
        PW_ERROR("ERROR: pwr-limits: the power unit register gives a unit of 0; %s %s left out of the power limit "
                 "reports\n",
                 joinKeys(zeroUnits).c_str(), zeroUnits.size() == 1 ? "is" : "are");
    }
    return result;
}

// A TAU entity with BITS-Y alone is dropped for want of BITS-X. The statuses are already stored by
// then, so a VAL limit with just BITS-ENABLE loses its value report but keeps its row in the
// enable table.
void PowerLimitsImpl::checkEntityFields() {
    for (auto& [metricKey, entry] : metricEntityMap) {
        for (auto it = entry.entities.begin(); it != entry.entities.end();) {
            EntityInformation& entity = it->second;
            std::string missing;
            for (const std::string& bitId : requiredBitIds(metricKey)) {
                if (entity.bitRanges.find(bitId) == entity.bitRanges.end()) {
                    missing += missing.empty() ? bitId : ", " + bitId;
                }
            }
            if (!missing.empty()) {
                PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING,
                               "WARNING: %s: Entity %s of %s lacks the bit range %s; dropped\n",
                               "PowerLimitsImpl::processMetadata", it->first.c_str(), metricKey.c_str(),
                               missing.c_str());
                it = entry.entities.erase(it);
                continue;
            }
            const auto converter = functionPointerMap.find(entity.functionPointerKey);
            // A missing converter does not drop the entity; it stays in the map with a null
            // pointer.
            entity.converter = converter != functionPointerMap.end() ? converter->second : nullptr;
            ++it;
        }
    }
}
