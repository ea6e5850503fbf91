// The feeds of a plug-in's samples while one of its counters is held at all ones
// (CounterThroughTop): they wait, in order, until the next reading of that counter tells whether
// the all ones was its top, and are then given to the containers as they would have been had it
// been known at once. A counter that passed its top climbed to it before its first reading of
// all ones and stayed there up to its last one: the climb is counted in the interval that ends
// at that first reading, every interval at the top counts nothing, so that each part lies in the
// interval it was measured in, even when the reading that continues the counter comes only after
// a sleep, or is the run's last. An all ones that was no reading leaves those intervals out of
// the counter's component as before.
//
// A sample waits as one row: its timestamp, the duration the plug-in gives with it, and per
// component a value and what becomes of it. Rows are kept in vectors whose room is reused, so a
// wait allocates only when it is longer than any before; a wait of more than kLongestWait rows
// is given up (the caller treats its all ones as no reading).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pwr {

class HeldSampleFeeds {
  public:
    enum Slot : uint8_t {
        kFeed,     // the component's value is given
        kSkip,     // nothing is given for the component
        kClimb,    // the counter's first reading of all ones: its climb to the top, once told
        kAtTop,    // a later reading of all ones: 0 once told
        kBaseline, // the sample is the component's new baseline (the first after a resume),
                   // whatever the wait tells
    };
    static constexpr std::size_t kLongestWait = 4096;

    explicit HeldSampleFeeds(std::size_t components = 0) { setComponents(components); }
    void setComponents(std::size_t components) {
        m_components = components;
        clear();
    }
    void clear() {
        m_timestamps.clear();
        m_durations.clear();
        m_values.clear();
        m_slots.clear();
    }

    // Whether samples wait.
    bool waiting() const { return !m_timestamps.empty(); }
    std::size_t rows() const { return m_timestamps.size(); }
    // Whether the wait has grown as long as it may.
    bool full() const { return m_timestamps.size() >= kLongestWait; }

    // Appends a sample's row, every component kSkip; returns its index.
    std::size_t append(uint64_t timestamp, uint64_t duration) {
        m_timestamps.push_back(timestamp);
        m_durations.push_back(duration);
        m_values.resize(m_values.size() + m_components, 0);
        m_slots.resize(m_slots.size() + m_components, kSkip);
        return m_timestamps.size() - 1;
    }
    void set(std::size_t row, std::size_t component, Slot slot, uint64_t value = 0) {
        m_slots[row * m_components + component] = slot;
        m_values[row * m_components + component] = value;
    }

    // Tells a component's wait: `top` when its all ones was its top (it climbed `climb` to it),
    // else it was no reading and its waiting rows give nothing for it.
    void tell(std::size_t component, bool top, uint64_t climb) {
        for (std::size_t row = 0; row < m_timestamps.size(); ++row) {
            const std::size_t at = row * m_components + component;
            if (m_slots[at] == kClimb) {
                m_slots[at] = top ? kFeed : kSkip;
                m_values[at] = top ? climb : 0;
            } else if (m_slots[at] == kAtTop) {
                m_slots[at] = top ? kFeed : kSkip;
                m_values[at] = 0;
            }
        }
    }

    // Gives every waiting row in order: `feed(timestamp, duration, component, value, baseline)`
    // for each component given a value or a baseline (a component still waiting gives nothing),
    // then forgets them.
    // Stops at the first feed that fails and returns its result; 0 otherwise.
    template <typename Feed>
    int flush(Feed&& feed) {
        int result = 0;
        for (std::size_t row = 0; row < m_timestamps.size() && result == 0; ++row) {
            for (std::size_t component = 0; component < m_components && result == 0; ++component) {
                const std::size_t at = row * m_components + component;
                if (m_slots[at] == kFeed || m_slots[at] == kBaseline) {
                    result = feed(m_timestamps[row], m_durations[row], component, m_values[at], m_slots[at] == kBaseline);
                }
            }
        }
        clear();
        return result;
    }

    // One waiting row as flushRows gives it: a component's slot is kFeed, kBaseline or kSkip
    // once its wait is told.
    class Row {
      public:
        Row(const HeldSampleFeeds& feeds, std::size_t row) : m_feeds(feeds), m_row(row) {}
        uint64_t timestamp() const { return m_feeds.m_timestamps[m_row]; }
        uint64_t duration() const { return m_feeds.m_durations[m_row]; }
        std::size_t index() const { return m_row; }
        Slot slot(std::size_t component) const {
            return static_cast<Slot>(m_feeds.m_slots[m_row * m_feeds.m_components + component]);
        }
        uint64_t value(std::size_t component) const {
            return m_feeds.m_values[m_row * m_feeds.m_components + component];
        }

      private:
        const HeldSampleFeeds& m_feeds;
        std::size_t m_row;
    };
    // Gives every waiting row in order, whole: `feedRow(row)`, for a plug-in that gives a sample's
    // components in an order of its own. Then forgets them. Stops at the first row that fails
    // and returns its result; 0 otherwise.
    template <typename FeedRow>
    int flushRows(FeedRow&& feedRow) {
        int result = 0;
        for (std::size_t row = 0; row < m_timestamps.size() && result == 0; ++row) {
            result = feedRow(Row(*this, row));
        }
        clear();
        return result;
    }

  private:
    std::size_t m_components = 0;
    std::vector<uint64_t> m_timestamps;
    std::vector<uint64_t> m_durations;
    std::vector<uint64_t> m_values;  // per row, per component
    std::vector<uint8_t> m_slots;    // per row, per component: a Slot
};

}  // namespace pwr
