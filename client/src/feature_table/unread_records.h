// Telemetry records that the collection driver could not read. A record it cannot read (a
// counter the endpoint does not have, an endpoint gone) arrives zeroed: GUID 0, which no
// endpoint has. Such a record is no reading: its entity is left out of the sample, never
// read as 0 or as another endpoint's value, and the loss is said once per record position
// at the default verbosity, naming the feature, the counter and the endpoint the
// configuration asked for there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace telemetry {

inline constexpr std::size_t kUnreadRecordBytes = 16;

// Whether the 16-byte record at `bytes` was read (its GUID is not 0).
bool recordWasRead(const uint8_t* bytes);

class UnreadRecords {
  public:
    explicit UnreadRecords(std::string feature) : m_feature(std::move(feature)) {}

    // True when the record of counter `counter` at ordinal `ordinal` of a sample laid out
    // counter by counter, `perCounter` records each, was not read; the first time, says
    // so. `lost` names what the report loses (null: the endpoint).
    bool leftOut(const uint8_t* payload, std::size_t records, std::size_t perCounter, std::size_t counter,
                 std::size_t ordinal, const std::string& counterName, const char* lost = nullptr);

    // The endpoint the configuration asked for at `ordinal`: the ordinal's entry of the
    // endpoints of the GUID that the sample's read records carry. False when no record of
    // the sample was read or the GUID has fewer endpoints.
    static bool askedEndpoint(const uint8_t* payload, std::size_t records, std::size_t ordinal,
                              uint16_t& endpointId);

    // The message, without the trailing newline (made when it is said).
    std::string message(const uint8_t* payload, std::size_t records, std::size_t perCounter, std::size_t counter,
                        std::size_t ordinal, const std::string& counterName, const char* lost) const;

    void clear() { m_said.clear(); }

  private:
    std::string m_feature;
    std::set<uint64_t> m_said;  // counter << 32 | ordinal
};

}  // namespace telemetry
