// The shape of the two discrete-graphics status plug-ins: one hidden capability of metric id
// 1 whose configured aggregated-telemetry message is recorded by the collector; the
// configuration's pairs go into one metric metadata record, read back in post-processing.
#pragma once
#include "framework/telemetry_fields.h"
#include "runtime/logging.h"
#include "runtime/status_codes_not_named.h"
#include "runtime/unread_words.h"
#include <string>
#include <utility>
#include <vector>

#include "feature_table/unread_records.h"
#include "plugins/platform/pmc/single_capability_plugin.h"

class AggrTelemStatusPlugin : public SingleCapabilityPlugin {
  public:
    static constexpr int kMetricId = 1;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

  protected:
    AggrTelemStatusPlugin(const char* uuid, const char* className, const char* name, const char* description,
                          const char* tag);
};

// How the first 16-byte aggregated-telemetry record of a payload was read.
enum class StatusReading {
    Read,      // its 64-bit value (offset 8) is the status
    NoRecord,  // the payload is shorter than one record
    NotRead,   // the driver could not read it (said once by `unread`), or its value reads all
               // ones (said once by `allOnes`): the sample is left out
};
StatusReading aggrTelemStatusValue(const pv_driver_msg& message, uint64_t& value, telemetry::UnreadRecords& unread,
                                   pwr::UnreadWords& allOnes);

// A status field holds a code that the feature's list or map decodes: every code is a value,
// the top one too (a code the states do not name is Not-C0 where a list has it, UNKNOWN in a
// map; in a list without Not-C0 it is no reading of a state, and its time is not measured).
// Each code the states do not name is said once (StatusCodesNotNamed). Only a record whose
// whole value reads all ones was not read.
inline constexpr pwr::AllOnes kStatusFieldAllOnes = pwr::AllOnes::IsAValue;

// Whether the field msb:lsb of a status read by aggrTelemStatusValue is a reading: false, said
// once by `fields` with the record's GUID and endpoint, when it is no reading (see above).
bool aggrTelemStatusFieldIsRead(const pv_driver_msg& message, uint64_t value, const std::string& field, uint8_t msb,
                                uint8_t lsb, pwr::UnreadFields& fields);

// Each code the states do not name is said once (pwr::StatusCodesNotNamed).
using pwr::StatusCodesNotNamed;
