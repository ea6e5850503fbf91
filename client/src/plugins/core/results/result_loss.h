// What a result-file reader could not read. A reader keeps every whole record it finds and
// notes each loss here (the file, where, how much); the caller then says it once: one line
// at the default verbosity, and a notice at the head of every report of the run.
#pragma once
#include <string>
#include <vector>

namespace pwr {
class Metadata;
}

class ResultLoss {
  public:
    void add(std::string cause) { m_causes.push_back(std::move(cause)); }
    // Puts another text in place of the cause noted at index (nothing when there is none).
    void replace(std::size_t index, std::string cause) {
        if (index < m_causes.size()) {
            m_causes[index] = std::move(cause);
        }
    }
    void append(const ResultLoss& other);
    bool empty() const { return m_causes.empty(); }
    const std::vector<std::string>& causes() const { return m_causes; }
    // The causes in the order they were noted, joined by "; ".
    std::string text() const;
    // Says that the result is incomplete and why; nothing when nothing was lost.
    void announce(const std::string& resultPath) const;
    // Said by the reader that knows: none of the losses cost a traced event before the
    // result's stop (each event log was read up to the cut a kill left, the stop being the
    // last record read; or the records a result lost were samples). Any other loss may have cost events: a result read in part without
    // this tells no absence of events.
    void setEventsWhole(bool whole) { m_eventsWhole = whole; }
    bool eventsWhole() const { return m_eventsWhole; }
    // Keeps the causes in the result's records (a data-file entry, with the events-whole mark
    // when set), so that a result written from them (--convert-to-pv2) says it is incomplete
    // too; nothing when nothing was lost.
    void store(std::vector<pwr::Metadata*>& metadata) const;
    // Takes the causes a result's records keep out of them, before the causes noted so far,
    // and their events-whole mark (none for a result stored without it).
    void takeStored(std::vector<pwr::Metadata*>& metadata);

  private:
    std::vector<std::string> m_causes;
    bool m_eventsWhole = false;
};
