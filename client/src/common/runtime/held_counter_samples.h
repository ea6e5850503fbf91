// The samples of a plug-in whose counters fill their words, on their way to its containers. A
// counter's reading of all ones may be its top (CounterThroughTop): while one is held, every
// sample waits (HeldSampleFeeds), in order, and the reading that ends the hold tells what the
// samples that read the top count. The climb to the top is given in the interval that ends at
// the first reading of all ones, 0 in every interval at the top, and the advance from the top in
// the interval of the reading that continues it: each part in the interval it was measured in,
// also when that reading comes only after a sleep or is the run's last. A sample the containers
// take as every component's new baseline (the first after a resume) waits in its place too.
//
// Per sample the plug-in calls begin, then take for each counter that may pass its top, give for
// each component's value (rebase for one that is only a new baseline), then end, which hands
// the samples to the plug-in's `feedRow(row)` once no counter is held. Every sample goes through
// the same path, waiting or not. The rows' room is reused: no allocation once the longest wait
// has been met. A wait longer than HeldSampleFeeds::kLongestWait is given up: the counters held
// take their all ones as no reading (`unread(component)`), and the samples are given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/counter_through_top.h"
#include "runtime/held_sample_feeds.h"

namespace pwr {

class HeldCounterSamples {
  public:
    using Reading = CounterThroughTop::Reading;
    using Slot = HeldSampleFeeds::Slot;
    enum class Kind : uint8_t {
        kMeasured,  // the sample's interval is measured: its components give their values
        kBaseline,  // the sample is every component's new baseline (the first after a resume)
        kNothing,   // the sample gives the containers nothing (the first, a sleep's samples)
    };
    // A sample as it is handed over: `resume` when it is every component's new baseline; a
    // component's slot is kFeed (its value is given), kBaseline or kSkip.
    struct Row {
        const HeldSampleFeeds::Row& row;
        bool resume;
        uint64_t timestamp() const { return row.timestamp(); }
        uint64_t duration() const { return row.duration(); }
        Slot slot(std::size_t component) const { return row.slot(component); }
        uint64_t value(std::size_t component) const { return row.value(component); }
    };

    // A new run, or samples of another layout: nothing waits, nothing is held.
    void setComponents(std::size_t components) {
        m_feeds.setComponents(components);
        m_counters.assign(components, CounterThroughTop{});
        m_resumes.clear();
        m_heldCount = 0;
        m_row = kNoRow;
    }
    std::size_t components() const { return m_counters.size(); }
    bool held(std::size_t component) const { return m_counters[component].held(); }
    bool anyHeld() const { return m_heldCount != 0; }
    bool waiting() const { return m_feeds.waiting(); }
    // The timestamp of the latest sample begun; 0 before the first.
    uint64_t latest() const { return m_latest; }

    // Starts a sample: `duration` is what its components' values are given with.
    void begin(uint64_t timestamp, uint64_t duration, Kind kind) {
        m_kind = kind;
        m_latest = timestamp;
        m_row = kNoRow;
        if (kind == Kind::kNothing) {
            return;
        }
        m_row = m_feeds.append(timestamp, duration);
        m_resumes.push_back(kind == Kind::kBaseline ? 1 : 0);
        if (kind == Kind::kBaseline) {
            for (std::size_t component = 0; component < m_counters.size(); ++component) {
                m_feeds.set(m_row, component, HeldSampleFeeds::kBaseline);
            }
        }
    }
    // Judges a counter's reading as CounterThroughTop::take does (`last` the last value read
    // before it, `haveLast` whether there is one) and notes it: a first all ones in a measured
    // sample waits for its climb, a later one for its 0; a reading that continues the counter
    // across its top tells the samples waiting their parts, and counts fromTop in this sample;
    // one that does not tells them that the all ones was no reading.
    Reading take(std::size_t component, bool allOnes, uint64_t value, uint64_t last, bool haveLast, uint64_t mask) {
        CounterThroughTop& counter = m_counters[component];
        const bool wasHeld = counter.held();
        const Reading reading = counter.take(allOnes, value, last, haveLast, mask, m_kind == Kind::kMeasured);
        if (reading == Reading::kHeld) {
            if (!wasHeld) {
                ++m_heldCount;
            }
            if (m_kind == Kind::kMeasured) {
                m_feeds.set(m_row, component, wasHeld ? HeldSampleFeeds::kAtTop : HeldSampleFeeds::kClimb);
            }
            return reading;
        }
        if (wasHeld) {
            --m_heldCount;
        }
        if (reading == Reading::kAcrossTop) {
            m_feeds.tell(component, true, (mask - last) & mask);
        } else if (reading == Reading::kAfterUnread) {
            m_feeds.tell(component, false, 0);
        }
        return reading;
    }
    // What a reading judged kAcrossTop counts in its own interval: its advance from the top.
    static uint64_t fromTop(uint64_t value, uint64_t mask) { return (value + 1) & mask; }
    // A component's value in a measured sample.
    void give(std::size_t component, uint64_t value) {
        if (m_kind == Kind::kMeasured) {
            m_feeds.set(m_row, component, HeldSampleFeeds::kFeed, value);
        }
    }
    // A component that is only a new baseline in a measured sample (its reading before was
    // left out).
    void rebase(std::size_t component) {
        if (m_kind == Kind::kMeasured) {
            m_feeds.set(m_row, component, HeldSampleFeeds::kBaseline);
        }
    }

    // Ends the sample: with no counter held, hands every waiting sample and this one over in
    // order; a wait grown as long as it may is given up. Returns the first failure of feedRow.
    template <typename FeedRow, typename Unread>
    int end(FeedRow&& feedRow, Unread&& unread) {
        m_row = kNoRow;
        if (m_heldCount != 0) {
            return m_feeds.full() ? giveUp(feedRow, unread) : 0;
        }
        return flush(feedRow);
    }
    // The run ends, or the wait is given up: every counter still held was no reading
    // (`unread(component)`; its next reading is only a new baseline), and the samples waiting are
    // handed over.
    template <typename FeedRow, typename Unread>
    int giveUp(FeedRow&& feedRow, Unread&& unread) {
        for (std::size_t component = 0; component < m_counters.size() && m_heldCount != 0; ++component) {
            if (m_counters[component].held()) {
                m_feeds.tell(component, false, 0);
                m_counters[component].clear();
                --m_heldCount;
                unread(component);
            }
        }
        return flush(feedRow);
    }

    // The run ends: gives up the wait as giveUp does, then calls `leftOut(component, latest())`
    // for each counter that was still held: its time since its last reading, up to the run's
    // last sample, was not measured.
    template <typename FeedRow, typename Unread, typename LeftOut>
    int finish(FeedRow&& feedRow, Unread&& unread, LeftOut&& leftOut) {
        m_heldAtEnd.clear();
        for (std::size_t component = 0; component < m_counters.size() && m_heldAtEnd.size() < m_heldCount; ++component) {
            if (m_counters[component].held()) {
                m_heldAtEnd.push_back(component);
            }
        }
        const int result = giveUp(feedRow, unread);
        for (const std::size_t component : m_heldAtEnd) {
            leftOut(component, m_latest);
        }
        return result;
    }

  private:
    static constexpr std::size_t kNoRow = ~std::size_t{0};

    template <typename FeedRow>
    int flush(FeedRow& feedRow) {
        if (!m_feeds.waiting()) {
            return 0;
        }
        const int result = m_feeds.flushRows([&](const HeldSampleFeeds::Row& row) {
            return feedRow(Row{row, m_resumes[row.index()] != 0});
        });
        m_resumes.clear();
        return result;
    }

    HeldSampleFeeds m_feeds;
    std::vector<CounterThroughTop> m_counters;
    std::vector<uint8_t> m_resumes;  // by waiting row: it is every component's new baseline
    std::size_t m_heldCount = 0;
    std::size_t m_row = kNoRow;  // the row of the sample being taken
    Kind m_kind = Kind::kNothing;
    uint64_t m_latest = 0;
    std::vector<std::size_t> m_heldAtEnd;  // finish's counters still held
};

}  // namespace pwr
