// The bit fields of telemetry values, read in one place for every telemetry feature. A record
// that was read (its GUID intact) can still hold a field that reads all ones for its width: the
// block that counts it is powered down, a tile is in D3cold, a counter is not implemented.
// Such a field is no reading: its entity's sample is left out (the feature tells its
// container, which counts that time as not measured and takes the entity's next reading as a
// baseline only), the record's other fields and entities are kept, and the loss is said once
// per feature, field and endpoint at the default verbosity:
//
//   ERROR: <feature>: The telemetry field <field> (bits <msb>:<lsb> of counter <counter>,
//   GUID 0x<guid>, endpoint <n>) reads all ones (no reading); the samples that read so are
//   left out of the report
//
// A feature whose field can hold all ones (a free-running counter that passes through it)
// says so with AllOnes::IsAValue; a one-bit field always holds its value.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "framework/pmt_helpers.h"
#include "runtime/unread_words.h"

namespace pwr {

enum class AllOnes : uint8_t { IsNoReading, IsAValue };

// The low `width` bits set (all 64 from 64 on).
inline constexpr uint64_t fieldOnes(unsigned width) {
    return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// Whether the field msb:lsb of `raw` is a reading: false when it reads all ones for its width
// (and all ones is no value it can hold). A range the wrong way round or past bit 63 reads 0,
// a reading, as extractBitRangeValue gives it.
inline constexpr bool telemetryFieldIsRead(uint64_t raw, uint8_t msb, uint8_t lsb,
                                           AllOnes allOnes = AllOnes::IsNoReading) {
    if (allOnes == AllOnes::IsAValue || msb <= lsb || msb > 63) {
        return true;
    }
    const uint64_t ones = fieldOnes(static_cast<unsigned>(msb - lsb) + 1u);
    return ((raw >> lsb) & ones) != ones;
}

// The field msb:lsb of `raw` moved down to bit 0 in `value`; false when it is no reading (the
// value is then the field's bits, all ones, for a caller that logs them).
inline bool readTelemetryField(uint64_t raw, uint8_t msb, uint8_t lsb, uint64_t& value,
                               AllOnes allOnes = AllOnes::IsNoReading) {
    value = extractBitRangeValue(raw, msb, lsb);
    return telemetryFieldIsRead(raw, msb, lsb, allOnes);
}

// The fields of a feature that read all ones, each said once (see above). Keys are the
// caller's: one per field and endpoint (fieldKey serves most).
class UnreadFields {
  public:
    UnreadFields() = default;
    explicit UnreadFields(std::string feature) : m_words(std::move(feature)) {}
    void setFeature(std::string feature) { m_words.setFeature(std::move(feature)); }
    const std::string& feature() const { return m_words.feature(); }

    // A key for the field msb:lsb of the counter at `position` (an index the caller gives its
    // counters or records) of the endpoint.
    static constexpr uint64_t fieldKey(uint64_t position, uint16_t endpoint, uint8_t msb, uint8_t lsb) {
        return position << 32 | uint64_t{endpoint} << 16 | uint64_t{msb} << 8 | lsb;
    }

    bool said(uint64_t key) const { return m_words.said(key); }

    // Says the field the first time (`lost`: what the report loses, or null for the usual
    // consequence); true then. Builds its text only that once.
    bool say(uint64_t key, const std::string& field, const std::string& counter, uint32_t guid, uint16_t endpoint,
             uint8_t msb, uint8_t lsb, const char* lost = nullptr) {
        if (m_words.said(key)) {
            return false;
        }
        char where[96];
        std::snprintf(where, sizeof(where), " (bits %u:%u of counter ", static_cast<unsigned>(msb),
                      static_cast<unsigned>(lsb));
        char endpointText[64];
        std::snprintf(endpointText, sizeof(endpointText), ", GUID 0x%x, endpoint %u)", static_cast<unsigned>(guid),
                      static_cast<unsigned>(endpoint));
        const std::string what = "telemetry field " + field + where + counter + endpointText;
        return m_words.say(key, what.c_str(), lost != nullptr ? lost : UnreadWords::kSamplesLeftOut);
    }

    // A record whose whole value reads all ones: said once for the record (`key`), not per
    // field.
    bool sayRecord(uint64_t key, const std::string& counter, uint32_t guid, uint16_t endpoint,
                   const char* lost = nullptr) {
        if (m_words.said(key)) {
            return false;
        }
        char endpointText[64];
        std::snprintf(endpointText, sizeof(endpointText), " (GUID 0x%x, endpoint %u)", static_cast<unsigned>(guid),
                      static_cast<unsigned>(endpoint));
        const std::string what = "telemetry record of counter " + counter + endpointText;
        return m_words.say(key, what.c_str(), lost != nullptr ? lost : UnreadWords::kSamplesLeftOut);
    }
    // The key of a whole record (distinct from every fieldKey).
    static constexpr uint64_t recordKey(uint64_t position, uint16_t endpoint) {
        return position << 32 | uint64_t{endpoint} << 16 | 0xFFFF;
    }

    // Says a field of the counter at `position` that is no reading: the record when its whole
    // value reads all ones (one line for all its fields), else the field.
    bool sayField(uint64_t position, uint64_t raw, const std::string& field, const std::string& counter,
                  uint32_t guid, uint16_t endpoint, uint8_t msb, uint8_t lsb, const char* lost = nullptr) {
        if (readsAllOnes(raw)) {
            return sayRecord(recordKey(position, endpoint), counter, guid, endpoint, lost);
        }
        return say(fieldKey(position, endpoint, msb, lsb), field, counter, guid, endpoint, msb, lsb, lost);
    }

    std::size_t count() const { return m_words.count(); }
    void clear() { m_words.clear(); }

  private:
    UnreadWords m_words;
};

}  // namespace pwr
