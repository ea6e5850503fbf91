// Value handlers of the generic metric rules: what a group reports of each value that an
// element's rule computes. DIFF reports the increase since the previous sample, INSTANCE
// the value as it is, and RES sums a residency group's measured states so that the group
// can infer the time left to the remaining state.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class Handler {
  public:
    enum Kind : int { DIFF = 0, INSTANCE = 1, RES = 2 };

    explicit Handler(int kind) : m_kind(kind) {}
    virtual ~Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // May replace the value; 0 on success.
    virtual int handle(double& value) = 0;

    // Counts the sample and handles it; false, with an error naming the request, when
    // handle fails.
    bool handleValue(double& value);
    // Stores the setting (element tokens, counter modes), replacing an older value.
    void setSetting(const std::string& key, const std::string& value);

    int kind() const { return m_kind; }
    const std::map<std::string, std::string>& settings() const { return m_settings; }
    uint32_t count() const { return m_count; }
    const std::string& name() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    // The next sample is taken as the first again (a difference's baseline).
    void restart() { m_count = 0; }

  protected:
    // The setting under the key, or null.
    const std::string* setting(const std::string& key) const;

  private:
    const int m_kind;
    std::map<std::string, std::string> m_settings;
    uint32_t m_count = 0;
    std::string m_name;
};

// The difference between successive samples; the first sample gives 0. A decrease (a wrap or
// a reset of a counter whose width a rule does not know) gives 0 too, with wentBack() true for
// that sample: the group leaves the interval out as not measured rather than report 0.
// "COUNTER-READ" "RESET-ON-READ" (read at the first sample) reports every later sample
// as it is, the counter restarting from zero at each read.
class DiffHandler : public Handler {
  public:
    DiffHandler() : Handler(DIFF) {}
    int handle(double& value) override;

    double previousValue() const { return m_previous; }
    bool resetOnRead() const { return m_resetOnRead; }
    // Whether the last sample was below the one before it.
    bool wentBack() const { return m_wentBack; }

  private:
    double m_previous = 0.0;
    bool m_resetOnRead = false;
    bool m_wentBack = false;
};

// The value as it is.
class InstanceHandler : public Handler {
  public:
    InstanceHandler() : Handler(INSTANCE) {}
    int handle(double& value) override;
};

// Sums the residency ticks of one cycle of a residency group; takeResidency closes the
// cycle and gives the ticks that the measured states left over.
class ResHandler : public Handler {
  public:
    ResHandler() : Handler(RES) {}
    // Adds the value, truncated to an unsigned 64-bit count, to the cycle's total; the
    // value stays as it is.
    int handle(double& value) override;
    // The ticks from the last boundary to tsc minus the cycle's total (0, with a warning,
    // when the total is larger; 0 before any boundary). tsc becomes the last boundary and
    // the total starts again from 0.
    uint64_t takeResidency(uint64_t tsc);

    uint64_t lastTsc() const { return m_lastTsc; }
    void setLastTsc(uint64_t tsc) { m_lastTsc = tsc; }
    // Drops the cycle's total and makes tsc the last boundary: the next cycle starts there.
    void restartAt(uint64_t tsc) {
        m_lastTsc = tsc;
        m_counterTotal = 0;
    }
    uint64_t counterTotal() const { return m_counterTotal; }

  private:
    uint64_t m_lastTsc = 0;
    uint64_t m_counterTotal = 0;
};

// A DIFF handler for kind 0, an INSTANCE handler for any other kind; no name, no settings.
std::unique_ptr<Handler> createHandler(int kind);
