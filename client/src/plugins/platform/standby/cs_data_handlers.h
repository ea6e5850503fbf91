// The data handlers of the connected-standby analysis: one per register message whose values
// it understands. At every display-off, display-on and idle-resiliency moment the analysis
// hands a handler the message's values; the handler answers with one data text per register
// (a residency since the previous moment) and with issue texts (latencies that block deep
// states), and keeps totals per display-off period and idle-resiliency moment.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/records_before_slice.h"
#include "runtime/counter_outrun.h"
#include "runtime/counter_width.h"
#include "runtime/unread_words.h"

// The values of one sample record: 32-bit little-endian words, read within their length.
struct CsRegisterValues {
    const uint8_t* bytes = nullptr;
    std::size_t length = 0;

    // The 32-bit word at the byte offset, 0 past the end.
    uint32_t word32(std::size_t offset) const;
    // The 64-bit word at the byte offset, low half first; bytes past the end count as 0.
    uint64_t word64(std::size_t offset) const;
};

class CsDataHandler {
  public:
    // A repeated name keeps its last position.
    explicit CsDataHandler(const std::vector<std::string>& registerNames);
    virtual ~CsDataHandler() = default;
    CsDataHandler(const CsDataHandler&) = delete;
    CsDataHandler& operator=(const CsDataHandler&) = delete;

    // Says the registers that read all ones in the plug-in's record of unread words, keyed
    // by the message id and the register's position; until then in a record of its own.
    void shareUnreadWords(pwr::UnreadWords& words, uint32_t messageId);

    // One moment of the given event kind: appends one data text per register to `data` and
    // issue texts to `issues`; true when it produced anything worth showing.
    virtual bool handle(uint64_t timestamp, int kind, const CsRegisterValues& values,
                        uint32_t bytesPerRegister, std::vector<std::string>& data,
                        std::vector<std::string>& issues);
    // The totals of a period kind (10 display on, 12 moment exit): one value text and one
    // time text per register; true when any register has a total.
    virtual bool summary(int kind, std::vector<std::string>& values, std::vector<std::string>& times) const;
    // An idle-resiliency moment was cancelled: the moment open since its enter counts nothing,
    // whether or not the cancel carries register values. The base keeps no moments.
    virtual void cancelMoment() {}

    // The number of distinct register names.
    std::size_t registerCount() const { return m_registers.size(); }

    // The time the run reports: a period's totals are its part in it.
    void setWindow(const pwr::RunWindow& window) { m_window = window; }
    // Timestamp ticks per millisecond, for the times in what is said of the registers (0 when
    // not known: the times are then given in ticks).
    void setTicksPerMs(double ticksPerMs) { m_ticksPerMs = ticksPerMs; }

  protected:
    // The position of the name, kAbsent when it is not among the registers (a word read
    // there is past every record: 0).
    static constexpr uint32_t kAbsent = 0xFFFFFFFFu;
    uint32_t positionOf(const std::string& name) const;
    // Says once, at the default verbosity, that the register at the position read all ones:
    // "The <what> <register name> reads all ones (no reading); <consequence>".
    void sayUnread(uint32_t position, const char* what, const char* consequence);

    // The name of the register at the position ("#<position>" when none).
    std::string nameAt(uint32_t position) const;

    std::map<std::string, uint32_t> m_registers;
    pwr::RunWindow m_window;
    double m_ticksPerMs = 0.0;

  private:
    pwr::UnreadWords m_ownUnread{"connected-standby"};
    pwr::UnreadWords* m_unread = &m_ownUnread;
    uint64_t m_unreadKey = 0;  // the message id, above the register positions
};

// Residency counters: the share of time each counter advanced between two moments, and the
// counter advance and time summed over every display-off period and idle-resiliency moment.
// A counter that reads all ones (of the width read) is no reading: that moment gives it no
// share and neither opens nor closes one of its periods, and its next reading is only a new
// baseline. A counter that steps back further than a wrap in the interval explains (by the
// counts its scale gives the interval) was reset: that moment gives it no share, a period open
// across the reset counts nothing for it, the reading is its new baseline, and the reset is
// said once per register. A register with no closed period has no total.
class DeltaResidencyHandler : public CsDataHandler {
  public:
    // messageName names the counters in what is said of them ("PKGC-CS").
    DeltaResidencyHandler(const std::vector<std::string>& registerNames, float scale,
                          uint64_t counterMaximum, std::string messageName = std::string());

    bool handle(uint64_t timestamp, int kind, const CsRegisterValues& values, uint32_t bytesPerRegister,
                std::vector<std::string>& data, std::vector<std::string>& issues) override;
    bool summary(int kind, std::vector<std::string>& values, std::vector<std::string>& times) const override;
    void cancelMoment() override;

    // The advance from `earlier` to `counter`, across one wrap at the maximum.
    uint64_t delta(uint64_t counter, uint64_t earlier) const;

  private:
    struct Sample {
        uint64_t timestamp = 0;
        uint64_t counter = 0;
    };
    struct Total {
        uint64_t duration = 0;
        uint64_t counter = 0;
    };
    // What one register keeps: its last sample, and per period kind (display off, closed by
    // 10; moment, closed by 12) the open interval's start and the totals of the closed ones.
    // A last sample of timestamp 0 is none. startUnread: the interval's opening moment read
    // the counter all ones, so its close is no unbalanced event.
    struct Register {
        Sample last;
        bool open[2] = {false, false};
        bool startUnread[2] = {false, false};
        bool resetInside[2] = {false, false};  // the open interval holds a reset: it counts nothing
        Sample start[2];
        Total totals[2];
    };
    // 0 for the display-off kinds (9, 10), 1 for the moment kinds (11, 12, 13).
    static int periodOf(int kind) { return kind >= 11 ? 1 : 0; }
    // Says once that the counter at the position was reset between the two readings.
    void sayReset(uint32_t position, const Sample& before, const Sample& now);

    float m_scale;
    uint64_t m_counterMaximum;
    std::string m_messageName;
    std::vector<Register> m_state;
    // The counters' width and clock (the scale: timestamp ticks per count), telling a reset
    // from a wrap; the registers said reset, by position.
    pwr::CounterWidth m_width;
    pwr::CounterOutrun m_resets{"connected-standby"};
};

// Latency-tolerance registers: each decoded latency at or below the threshold that the
// voltage-regulator setting selects is an issue.
class LtrHandler : public CsDataHandler {
  public:
    // settings: "MASK", "BIT" and one threshold in nanoseconds per mapping key.
    LtrHandler(const std::vector<std::string>& registerNames,
               const std::map<std::string, uint64_t>& settings);

    bool handle(uint64_t timestamp, int kind, const CsRegisterValues& values, uint32_t bytesPerRegister,
                std::vector<std::string>& data, std::vector<std::string>& issues) override;

    // The threshold that the voltage-regulator word selects.
    uint64_t thresholdFor(uint64_t voltageRegulatorWord) const;

  private:
    uint64_t m_mask = 0;
    uint64_t m_shift = 0;
    std::map<uint64_t, uint64_t> m_thresholds;
};
