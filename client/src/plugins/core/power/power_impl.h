// The implementation object behind the Power plug-in's slots.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "plugins/core/power/power.h"
#include "runtime/counter_outrun.h"
#include "runtime/unread_words.h"

namespace pwr {
class TableMessage;
}  // namespace pwr

class Power::Impl {
  public:
    explicit Impl(const Power& owner) : m_owner(owner) {}
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const pwr::OptionPairs& initValues, const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const pv_driver_msg* message);
    int finalizeReports();

  private:
    // One recorded message of a counter: its id, whether a reading has set the baseline, the
    // last raw reading, the time of the first reading until the next sample is handed over
    // (0: none) and the time of the last reading. A counter may read 0, so the baseline is
    // marked apart from its value.
    struct MessageEntry {
        int32_t messageId;
        bool baselineSet;
        uint64_t previousRaw;
        uint64_t firstReadingTimestamp;
        uint64_t previousTsc;
    };
    using MessageTable = std::vector<MessageEntry>;

    static constexpr uint8_t kPackageFlag = 0x1;
    static constexpr uint8_t kDramFlag = 0x2;

    // Appends one input message per node of the counter at the address; false on failure.
    bool buildMessages(std::vector<pwr::InputMsg*>& messages, const std::string& addressText, int metricId,
                       const pwr::SystemMetadata& system) const;
    // Adds an entry for the message id in id order; an id announced before is kept as it is.
    static void addEntry(MessageTable& table, int32_t messageId);
    // The entry of exactly this message id; null when there is none.
    static MessageEntry* findEntry(MessageTable& table, int32_t messageId);
    int buildLimitsTable();

    const Power& m_owner;
    PowerSample* m_packageSample = nullptr;
    PowerSample* m_dramSample = nullptr;
    uint8_t m_messageFlags = 0;
    uint64_t m_energyUnit = 0;
    uint64_t m_pl1Limit = 0;
    uint64_t m_pl2Limit = 0;
    uint64_t m_powerUnit = 0;
    pwr::TableMessage* m_limitsTable = nullptr;
    MessageTable m_packageMessages;
    MessageTable m_dramMessages;
    bool m_limitsPresent = false;
    // Why a limit or the power unit read back from the result cannot be used (empty when
    // they can): the limits table is left out, said once.
    std::string m_limitsUnusable;
    // Reads back one limit field or the power unit of the result into `field`, checked as the
    // collection's field: a number that a field of 1 to 31 bits holds.
    void readStoredField(const std::string& key, const std::string& value, uint64_t& field);
    // Why the energy unit read back from the result cannot be used (empty when it can): no
    // energy is measured, said once; a result with energy counts and no unit is the same.
    std::string m_energyUnitUnusable;
    bool m_energyUnitStored = false;
    bool m_energyUnitSaid = false;
    // Reads back the energy unit of the result, checked as the collection checked its register.
    void readStoredEnergyUnit(const std::string& key, const std::string& value);
    // By metric (pkg-pwr, dram-pwr): the registers said to read all ones.
    static constexpr uint64_t kUnreadCounter = 0;
    static constexpr uint64_t kUnreadEnergyUnit = 1;
    static constexpr uint64_t kUnreadPowerUnit = 2;
    static constexpr uint64_t kUnreadPowerLimit = 3;
    pwr::UnreadWords m_unread[2] = {pwr::UnreadWords("pkg-pwr"), pwr::UnreadWords("dram-pwr")};
    // The energy counters count in the low 32 bits of their register; their rate is not known.
    static inline const pwr::CounterWidth kEnergyWidth{32, 0.0};
    // By metric: the energy counters said reset.
    pwr::CounterOutrun m_resets[2] = {pwr::CounterOutrun("pkg-pwr"), pwr::CounterOutrun("dram-pwr")};
    double m_ticksPerMs = 0.0;
};
