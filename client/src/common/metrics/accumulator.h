// Summary accumulators watch the data points that a metric container delivers and, when
// the container is finalised, turn what they gathered into summary tables for the
// writers. pwr::Accumulator is the base of the built-in accumulators, of the sample-count
// summariser and of the accumulators that metric plug-ins attach to their containers.
//
// The container drives every accumulator: initialize at its first delivery (again at
// later deliveries until one pass succeeds for all), processMessage once per data point
// (reading Metric::getData), finalize once at the end. All three return 0 on success.
//
// The rest of this header holds what the built-in accumulators share: the entity-
// descriptor key under which they gather a pair, and the conventions of their tables
// (table settings, title, notes, key columns, cell values that cannot be computed).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/table_info.h"
#include "framework/writer_stream.h"
#include "runtime/table_message.h"

class WriterStream;

namespace pwr {

class DataElement;
class EntityHandle;
class Field;
class Metric;
class TextNotes;
class WriterInterfaceConfigFileParser;
struct SystemMetadata;

// The key under which the built-in accumulators gather an (entity, descriptor) pair:
// (entity id << 32) + descriptor id when there is a descriptor id, else the entity id.
// The arithmetic wraps at 64 bits.
inline uint64_t entityDescriptorKey(uint64_t entityId, uint64_t descriptorId) {
    return descriptorId != 0 ? (entityId << 32) + descriptorId : entityId;
}

class Accumulator {
  public:
    // Takes the plug-in environment's writer stream and the output-configuration parser.
    // Without a stream it logs "ERROR: Writer stream is not initialized" and its tables go
    // nowhere (pushToWriters_i fails); no exception leaves the library.
    Accumulator();
    Accumulator(const Accumulator&) = default;
    Accumulator& operator=(const Accumulator&) = default;
    virtual ~Accumulator() = default;

    virtual int initialize(const Metric* metric, const SystemMetadata& metadata) = 0;
    virtual int finalize(const Metric* metric) = 0;
    virtual int processMessage(const Metric* metric) = 0;
    // Time of the entity that nothing measured (a sleep, a sample left out): `ticks` of it
    // ended at `baseline`, from where the entity is measured again. `element` is the element
    // the time was handed over with, when there was one (its pair number is set), null for
    // the whole entity. The built-in accumulators show the time as "Unknown" where their
    // tables keep time and count no sampling interval across it; the default ignores it.
    virtual void notMeasured(const Metric* metric, const EntityHandle* entity, const DataElement* element,
                             uint64_t baseline, uint64_t ticks);
    // A data point read after the stop of a slice, delivered only for the part of its intervals
    // up to the stop (its elements' durations): none of its values is a reading of the slice,
    // but each held for that part. The built-in accumulator of sampled values gives the part to
    // the value's time (its approximated residency); the default ignores it.
    virtual void timeUpToStop(const Metric* metric);
    // Whether it has summary tables to give at all: a container whose time nothing measured
    // leaves out only what its accumulators would have given. The built-in accumulators give
    // none when the output configuration turns every one of theirs off.
    virtual bool givesTables() const { return true; }
    // Whether its tables give time (residencies), which time not measured shows as Unknown.
    virtual bool showsTime() const { return false; }
    // Whether its tables count the readings it was given (values, samples, events): a data
    // point of the run's window in such a table is a report of the run.
    virtual bool countsReadings() const { return givesTables() && !showsTime(); }

    // A new notes object in out, with the PRE-TABLE-TEXT and POST-TABLE-TEXT settings of
    // the table as notes (a key that is present adds a note even with an empty value).
    static void createTableTextNotes(TextNotes*& out, const TableInfo& info);

  protected:
    // The table settings of a summary of the metric; false, with an INFO line and info
    // left empty, when the output configuration has none.
    bool getSummaryTableInfo(TableInfo& info, const Metric* metric, const std::string& keyword) const;
    // Delivers a message to the writers; 1 when there is no stream.
    int pushToWriters_i(WriterMessage& message) const {
        return m_writerStream != nullptr ? m_writerStream->pushMessage(message) : 1;
    }

    WriterStream* m_writerStream;
    WriterInterfaceConfigFileParser* m_outputConfigParser;
};

// Table building shared by the built-in accumulators.
namespace summary {

// Time-stamp clock frequency of the run in MHz.
double clockFrequencyMHz(const SystemMetadata& metadata);
// " (" + units + ")" of the metric's quantity, empty without a quantity or units.
std::string unitSuffix(const Metric* metric);
// The TITLE setting when present (even empty), else the metric's name.
std::string titleBase(const TableInfo& info, const Metric* metric);
// The given Field, or a new Field with empty name and description.
const Field* keyField(const Field* field);
// A summary table: no quantity; the metric's id as parent and metric container id; the
// notes (may be null).
std::unique_ptr<TableMessage> newTable(const std::string& title, const Metric* metric,
                                       const TextNotes* notes);
// numerator / denominator * scale when it is a finite number: a cell that cannot be
// computed (a zero total or duration) stays without value, never inf or NaN.
bool ratio(double numerator, double denominator, double scale, double& out);
// Ticks in milliseconds at the clock frequency; false when it cannot be computed.
bool ticksToMilliseconds(double ticks, double clockMHz, double& out);

// The real formatter of summary columns: width 0, two decimals.
const RealFormatter& twoDecimals();
// A number as that formatter writes it.
std::string twoDecimalsText(double value);

}  // namespace summary

}  // namespace pwr
