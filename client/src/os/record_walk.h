// A walk over back-to-back records whose headers give their lengths (the driver-message
// records of a result's sections, the event records of an event file), such that one damaged
// header costs its own record and no other.
//
// A record is trusted when its header is one the reader can place and its length leads to
// another such header (or to the block's end), or to a header it cannot place whose own length
// leads to one (that record alone is then lost), or to bytes that hold no record up to the
// end of the input (junk after the last record). In a format whose headers bytes that hold no
// record can hardly pass for, the header it cannot place may be the first of several damaged
// records back to back, each one's own length leading to the next and the last one's to a header
// it can place, none of them holding such a header (those records alone are then lost).
// Otherwise its bytes are lost and the walk
// finds the next record it can place: the first later offset where a header it can place,
// stamped in order with the records placed before, begins a chain of two records that end
// at such headers or at the block's end, or, for a format whose headers bytes that hold no record
// can hardly pass for, at a header it cannot place whose own length leads to one (a second damaged
// record close to the first: the records between the two are kept). Every look is bounded by the
// bytes the caller holds.
//
// The format is a type with
//   static constexpr std::size_t kHeaderBytes;
//   // Whether a header the reader can place is told apart from other bytes by enough of its own
//   // (fixed sizes, fields that must be zero), so that the next record may be found past a second
//   // damaged header close by.
//   static constexpr bool kFoundPastDamage;
//   // The record's bytes, header included, when the header at `header` is one this reader
//   // can place; 0 otherwise.
//   std::size_t recordBytes(const uint8_t* header) const;
//   // The bytes the header gives its record, whether the reader can place it or not.
//   std::size_t lengthOf(const uint8_t* header) const;
//   // Whether the record's stamp follows those of the records placed before it (asked of a
//   // record found after lost bytes only).
//   bool inOrder(const uint8_t* header) const;
//   // Whether the record at `inner`, inside the one at `outer`, is stamped near it, as a record
//   // that length would have swallowed is (asked of records inside a record only).
//   bool near(const uint8_t* outer, const uint8_t* inner) const;
#pragma once
#include <cstddef>
#include <cstdint>

namespace pwr::os {

enum class WalkStep : uint8_t {
    kRecord,  // a record of `length` bytes at the offset asked about
    kLost,    // `length` bytes there are no record the reader can place
    kMore,    // nothing can be told before more bytes are held behind those held
    kCut,     // the input ends inside the record there (`length` bytes of it are held)
    kEnd,     // the block ends there
};

struct WalkResult {
    WalkStep step;
    std::size_t length;
};

template <class Format>
class RecordWalk {
  public:
    // The bytes a caller must be able to hold from the offset asked about, so that every kMore
    // can be answered: three headers and two records of at most maxRecordBytes, and two damaged
    // records back to back besides in a format that looks past them. A longer run of damaged
    // records is followed as far as the bytes held go: past them, a caller that holds no more
    // asks again as at the end of the input.
    static constexpr std::size_t windowBytes(std::size_t maxRecordBytes) {
        return (Format::kFoundPastDamage ? 4 : 2) * maxRecordBytes + 3 * Format::kHeaderBytes;
    }

    explicit RecordWalk(const Format& format) : m_format(format) {}

    // The step at offset `at` of the bytes held, window[0, held). `end` is where the block ends
    // in the window's terms (the block may go on beyond what is held); `more` tells whether
    // bytes after those held may still come: without them, the input ends at `held` (a block
    // ending later was cut short there). A record running past the end of the block is cut
    // short when the block's end is not known (`end` beyond any offset), damaged otherwise.
    WalkResult step(const uint8_t* window, std::size_t at, std::size_t held, uint64_t end, bool more) {
        if (at >= end || (at >= held && !more)) {
            return {at >= end ? WalkStep::kEnd : WalkStep::kCut, 0};
        }
        if (at >= held) {
            return {WalkStep::kMore, 0};
        }
        if (!m_lost) {
            const Chain chain = chainAt(window, at, held, end, more, 1);
            if (chain.verdict == Verdict::kYes) {
                const std::size_t inside = swallowedFrom(window, at, chain.length);
                if (inside != 0) {
                    // Its length passes over records of its own: the length is the damage.
                    m_lost = true;
                    ++m_lostRuns;
                    return {WalkStep::kLost, inside - at};
                }
                return {WalkStep::kRecord, chain.length};
            }
            if (chain.verdict == Verdict::kMore) {
                return {WalkStep::kMore, 0};
            }
            if (chain.verdict == Verdict::kCut) {
                return {WalkStep::kCut, held - at};
            }
            // What follows it holds no record up to the end of the input (junk after the
            // last record): its length is not to blame.
            const std::size_t length = m_format.recordBytes(window + at);
            if (!more && length >= Format::kHeaderBytes && at + length <= held && at + length <= end &&
                !anyRecordFrom(window, at + 1, held, end)) {
                return {WalkStep::kRecord, length};
            }
            m_lost = true;
            ++m_lostRuns;
            return {WalkStep::kLost, 1};  // the next offset is the first candidate
        }
        // Finding the next record: each offset held is a candidate once.
        for (std::size_t candidate = at; candidate < held; ++candidate) {
            if (candidate >= end) {
                return {WalkStep::kLost, candidate - at};
            }
            const Chain chain = chainAt(window, candidate, held, end, more, 2);
            if (chain.verdict == Verdict::kNo) {
                continue;
            }
            if (chain.verdict == Verdict::kMore && candidate == at) {
                return {WalkStep::kMore, 0};
            }
            if (candidate > at) {
                return {WalkStep::kLost, candidate - at};  // the candidate is asked about again
            }
            if (chain.verdict == Verdict::kYes) {
                const std::size_t inside = swallowedFrom(window, at, chain.length);
                if (inside != 0) {
                    return {WalkStep::kLost, inside - at};
                }
            }
            m_lost = false;
            if (chain.verdict == Verdict::kCut) {
                return {WalkStep::kCut, held - at};
            }
            return {WalkStep::kRecord, chain.length};
        }
        return {more ? WalkStep::kMore : WalkStep::kLost, more ? 0 : held - at};
    }

    // The runs of lost bytes met so far.
    uint64_t lostRuns() const { return m_lostRuns; }

    // Where, inside the record of `length` bytes held whole at `at`, a chain of records the reader
    // can place begins that ends exactly where the record does, or of three records and more whose
    // last runs on past where it ends (0 when none does): the records its length would swallow. A
    // length that leads to a record the reader can place is trusted only when the bytes it passes
    // over are not themselves records: a damaged length that lands on a later record's boundary, or
    // inside a later record on bytes that pass for a header, would otherwise hand the records
    // between as its data. Each record of such a chain must be stamped in order, as a record found
    // after lost bytes is, and near the record whose length is in doubt.
    std::size_t swallowedFrom(const uint8_t* window, std::size_t at, std::size_t length) const {
        constexpr std::size_t kHeader = Format::kHeaderBytes;
        constexpr int kAcrossItsEnd = 3;
        const std::size_t recordEnd = at + length;
        for (std::size_t candidate = at + 1; candidate + kHeader <= recordEnd; ++candidate) {
            std::size_t next = candidate;
            int records = 0;
            while (next + kHeader <= recordEnd) {
                const std::size_t inner = m_format.recordBytes(window + next);
                if (inner < kHeader || !m_format.near(window + at, window + next) ||
                    !m_format.inOrder(window + next)) {
                    break;
                }
                next += inner;
                ++records;
            }
            if ((next == recordEnd && records != 0) || (next > recordEnd && records >= kAcrossItsEnd)) {
                return candidate;
            }
        }
        return 0;
    }

  private:
    enum class Verdict : uint8_t { kYes, kNo, kMore, kCut };
    struct Chain {
        Verdict verdict;
        std::size_t length;  // of the first record
    };

    // Whether a record begins at `at` whose length leads to `depth` more headers the reader
    // can place, or to the block's end, or to where the input ends.
    Chain chainAt(const uint8_t* window, std::size_t at, std::size_t held, uint64_t end, bool more, int depth) const {
        constexpr std::size_t kHeader = Format::kHeaderBytes;
        if (held - at < kHeader) {
            // A record cut inside its header, unless the bytes are what is left of lost ones.
            return {more ? Verdict::kMore : depth > 1 ? Verdict::kNo : Verdict::kCut, 0};
        }
        const std::size_t length = m_format.recordBytes(window + at);
        if (length < kHeader || (depth > 1 && !m_format.inOrder(window + at))) {
            return {Verdict::kNo, 0};
        }
        if (at + length > end) {
            return {Verdict::kNo, 0};
        }
        if (at + length > held) {
            return {more ? Verdict::kMore : Verdict::kCut, length};
        }
        std::size_t next = at + length;
        for (int checked = 0; checked < depth; ++checked) {
            if (next == end) {
                break;
            }
            if (held - next < kHeader) {
                if (more) {
                    return {Verdict::kMore, length};
                }
                break;  // the input ends there: nothing more to check
            }
            const std::size_t following = m_format.recordBytes(window + next);
            if (following < kHeader) {
                if (depth > 1 && !Format::kFoundPastDamage) {
                    return {Verdict::kNo, 0};
                }
                // A record the reader cannot place follows (another damaged one, close by): the
                // chain holds when that one's own length leads on to a record it can place, and
                // that record alone is lost.
                const Verdict leads = leadsOn(window, next, held, end, more);
                return {leads, leads == Verdict::kNo ? 0 : length};
            }
            if (depth == 1) {
                break;  // a header the reader can place: whether its own length is right is its matter
            }
            if (next + following > end) {
                return {Verdict::kNo, 0};
            }
            next += following;
            if (next > held) {
                break;  // held in part: its header is all there is to check
            }
        }
        return {Verdict::kYes, length};
    }

    // Whether a record the reader can place begins at or after `from` in what is held.
    bool anyRecordFrom(const uint8_t* window, std::size_t from, std::size_t held, uint64_t end) const {
        for (std::size_t candidate = from; candidate < held && candidate < end; ++candidate) {
            if (chainAt(window, candidate, held, end, false, 2).verdict != Verdict::kNo) {
                return true;
            }
        }
        return false;
    }

    // Whether the length of the header at `at`, one the reader cannot place, leads to the block's
    // end or to a header the reader can place. In a format whose headers other bytes hardly pass
    // for, it may lead to further headers it cannot place in a row (damaged records back to back),
    // each of whose own lengths leads on, as far as the bytes held go; none of the records so
    // passed over may hold a header the reader can place (a length that is not a record's would
    // pass over one).
    Verdict leadsOn(const uint8_t* window, std::size_t at, std::size_t held, uint64_t end, bool more) const {
        constexpr std::size_t kHeader = Format::kHeaderBytes;
        for (std::size_t from = at;;) {
            const std::size_t length = m_format.lengthOf(window + from);
            const uint64_t next = uint64_t{from} + length;
            if (length < kHeader || next > end) {
                return Verdict::kNo;
            }
            if (Format::kFoundPastDamage && anyHeaderWithin(window, from + 1, next, held)) {
                return Verdict::kNo;
            }
            if (next == end) {
                return Verdict::kYes;
            }
            if (next + kHeader > held) {
                return more ? Verdict::kMore : Verdict::kNo;
            }
            if (m_format.recordBytes(window + next) >= kHeader) {
                return Verdict::kYes;
            }
            if (!Format::kFoundPastDamage) {
                return Verdict::kNo;
            }
            from = static_cast<std::size_t>(next);
        }
    }

    // Whether a header the reader can place begins in window[from, to), as far as the bytes held go.
    bool anyHeaderWithin(const uint8_t* window, std::size_t from, uint64_t to, std::size_t held) const {
        for (std::size_t candidate = from; candidate < to && candidate + Format::kHeaderBytes <= held; ++candidate) {
            if (m_format.recordBytes(window + candidate) >= Format::kHeaderBytes) {
                return true;
            }
        }
        return false;
    }

    const Format& m_format;
    bool m_lost = false;
    uint64_t m_lostRuns = 0;
};

}  // namespace pwr::os
