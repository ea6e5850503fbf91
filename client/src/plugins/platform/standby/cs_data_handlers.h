// The data handlers of the connected-standby analysis: one per register message whose values
// it understands. At every display-off, display-on and idle-resiliency moment the analysis
// hands a handler the message's values; the handler answers with one data text per register
// (a residency since the previous moment) and with issue texts (latencies that block deep
// states), and keeps totals per display-off period and idle-resiliency moment.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

  protected:
    // The position of the name, kAbsent when it is not among the registers (a word read
    // there is past every record: 0).
    static constexpr uint32_t kAbsent = 0xFFFFFFFFu;
    uint32_t positionOf(const std::string& name) const;

    std::map<std::string, uint32_t> m_registers;
};

// Residency counters: the share of time each counter advanced between two moments, and the
// counter advance and time summed over every display-off period and idle-resiliency moment.
class DeltaResidencyHandler : public CsDataHandler {
  public:
    DeltaResidencyHandler(const std::vector<std::string>& registerNames, float scale,
                          uint64_t counterMaximum);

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
    struct Register {
        Sample last;
        bool open[2] = {false, false};
        Sample start[2];
        Total totals[2];
    };
    // 0 for the display-off kinds (9, 10), 1 for the moment kinds (11, 12, 13).
    static int periodOf(int kind) { return kind >= 11 ? 1 : 0; }

    float m_scale;
    uint64_t m_counterMaximum;
    std::vector<Register> m_state;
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
    // Says once per register, at the default verbosity, that it read all ones.
    void sayUnread(const std::string& name, const char* consequence);

    uint64_t m_mask = 0;
    uint64_t m_shift = 0;
    std::map<uint64_t, uint64_t> m_thresholds;
    std::set<std::string> m_unreadSaid;
};
