// The shape of the two discrete-graphics status plug-ins: one hidden capability of metric id
// 1 whose configured aggregated-telemetry message is recorded by the collector; the
// configuration's pairs go into one metric metadata record, read back in post-processing.
#pragma once
#include "framework/telemetry_fields.h"
#include "runtime/logging.h"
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

// The codes of a status field that its list or map does not name, each said once per field and
// code at the default verbosity: "ERROR: <feature>: The <field> field reads <code>, a code its
// <list or map> does not name (<code>=<name>,...); <consequence>".
class StatusCodesNotNamed {
  public:
    explicit StatusCodesNotNamed(std::string feature) : m_said(std::move(feature)) {}
    // `field`: the caller's key of the field (a list's position); `names`: a callable giving the
    // codes the list or map names, called the first time only.
    template <typename Names>
    void say(uint64_t field, uint64_t code, const std::string& fieldName, const char* namedBy,
             const char* consequence, Names&& names) {
        if (m_said.mark(code ^ (field << 56)) && pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
            sayLine_i(fieldName, code, namedBy, consequence, names());
        }
    }

  private:
    [[gnu::cold]] void sayLine_i(const std::string& fieldName, uint64_t code, const char* namedBy,
                                 const char* consequence, const std::string& names) const;
    pwr::UnreadWords m_said;
};
