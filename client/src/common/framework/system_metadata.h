// The record that describes the measured machine and the collection: processor identity and
// versions, operating system, host, CPU topology, clock frequencies, start and stop times,
// command line, sample counters, platform specifiers, CPU hot-plug events, platform ids,
// build information and clock synchronisation readings. Every library reads its members
// directly. Wall-clock times are nanoseconds since 1970-01-01 UTC.
//
// Stored form (after the type tag): fields 1 to 10 are required; fields 11 on were added over
// time and are read up to the first that cannot be read, the record of an older file or of
// one cut short (a warning ending in "-- older file?!"; that field and the rest keep their
// defaults). The topology tree and its mapping keep what was stored whole before a cut. Only
// a damaged entry of one of the lists (platform specifiers, topology changes, native model
// ids, clock readings) makes the record unreadable.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "framework/metadata.h"
#include "framework/top_tree.h"
#include "framework/topology_change.h"
#include "runtime/clock_source.h"
#include "runtime/fms.h"

namespace pwr {

// The clock frequencies a machine's time-stamp counter may have: from 1 MHz to 20 GHz.
inline constexpr double kLowestClockMHz = 1.0;
inline constexpr double kHighestClockMHz = 20000.0;
// Whether a stored clock frequency is one of them (false for 0 and for what is not a number).
inline bool clockFrequencyPlausible(float mhz) {
    return static_cast<double>(mhz) >= kLowestClockMHz && static_cast<double>(mhz) <= kHighestClockMHz;
}

struct SystemMetadata : public Metadata {
    // Versions are packed major << 16 | minor << 8 | revision. Files of programs older than
    // this store the continuous-collection quantum as uint16 seconds.
    static constexpr uint32_t kQuantumInMillisecondsSinceVersion = 0x07E40300;  // 2020.3.0

    SystemMetadata();
    SystemMetadata(const SystemMetadata&) = default;
    SystemMetadata(SystemMetadata&&) noexcept = default;
    SystemMetadata& operator=(const SystemMetadata&) = default;
    SystemMetadata& operator=(SystemMetadata&&) noexcept = default;
    ~SystemMetadata() override = default;

    const TopTree& getCPUTopology() const { return cpuTopology; }
    void buildTopology(const std::string& records, uint64_t coresPerModule) {
        cpuTopology.buildTopology(records, coresPerModule);
    }
    void buildHGSFeedbackMapping(const std::string& pairs) { cpuTopology.buildHGSMapping(pairs); }

    // "N/A" for 0, else the whole seconds as "%Y-%m-%d %H:%M:%S GMT".
    static std::string formatTimevalAsString(uint64_t nanoseconds);
    std::string getCollectionStartTime() const { return formatTimevalAsString(startTimeval); }
    std::string getProgramStartTime() const { return formatTimevalAsString(programStartTimeval); }
    // From the begin to the end timestamp, as the report header says; the wall clock when
    // the timestamps or their clock are not known.
    double getCollectionDurationSec() const;
    // False for a collection that never ended and left no record to take its end from: it has
    // neither an end timestamp nor an end time, and its duration is not known (0 above).
    bool isDurationKnown() const { return stopTSC != 0 || stopTimeval != 0; }

    // Report texts (system_metadata_text.cpp).
    std::string getOSVersionString(bool postProcessed) const;
    std::string getVersionHeader(bool postProcessed) const;
    std::string getCollectionHeader() const;
    std::string getSystemHWHeader() const;
    std::string getFormattedCPUCodeName() const;
    std::string getCPUNativeModelName(uint32_t nativeModelId) const;
    void getFormattedPCIDeviceNames(const std::string& names, std::vector<std::string>& out) const;
    void getFormattedPMTDeviceNames(const std::string& names, std::vector<std::string>& out) const;
    std::string getFormattedPCHDeviceName(const std::string& platformName, const std::string& kind) const;
    bool isPlatformQRZ() const;
    bool isPlatformQZA() const;
    bool isPlatformQZB() const;
    bool isPlatformQZC() const;

    std::map<int, std::string> sidToUUID;
    FMS fms;
    uint32_t appVersion = 0;
    uint32_t driverVersion = 0;
    uint32_t scuVersion = 0;
    std::string platformName;
    std::string hostName;
    std::string osName;
    std::string osType;
    std::string osVersion;
    TopTree cpuTopology;
    float busFreqMHz = 0.0f;
    float pvaClockFreqMHz = 0.0f;
    float lfmFreqMHz = 0.0f;
    float hfmFreqMHz = 0.0f;
    float baseFreqMHz = 0.0f;
    uint64_t startTSC = 0;
    uint64_t stopTSC = 0;
    // Processing a slice of a result that starts after its collection began (startTSC is the
    // slice's): what was recorded when the collection began lies outside. Stored with a result
    // written from a slice, which holds the records around it too.
    bool sliceStartsLater = false;
    // Processing a slice that stops before its collection did (stopTSC is the slice's): the
    // records after it close the intervals that straddle the stop. Stored as sliceStartsLater.
    bool sliceStopsEarlier = false;
    // Of a slice that starts later: the begin timestamp of its collection, from which the first
    // interval of every reading reaches (an element given without a duration). 0 while the run
    // is no such slice (the collection begins at startTSC); see collectionBegin. Stored with a
    // result written from such a slice.
    uint64_t sliceCollectionBeginTSC = 0;
    // Where the collection the run's records come from began: startTSC, or before a slice's.
    uint64_t collectionBegin() const {
        return sliceStartsLater && sliceCollectionBeginTSC != 0 && sliceCollectionBeginTSC < startTSC
                   ? sliceCollectionBeginTSC
                   : startTSC;
    }
    uint64_t startTimeval = 0;
    uint64_t stopTimeval = 0;
    uint16_t pollingIntervalMs = 0;
    uint8_t maxDetail = 0;
    std::vector<std::string> commandLine;
    // The command line of a run only describes it: it is kept within bounds that let the
    // metadata always fit its result. An argument longer than kCommandLineArgumentBytes is cut
    // with a note of its length, and the arguments past kCommandLineArguments or
    // kCommandLineBytes are left out with one note of their number. The number of arguments
    // cut or left out (0: the command line is kept whole).
    static constexpr std::size_t kCommandLineArgumentBytes = 1024;
    static constexpr std::size_t kCommandLineBytes = 8192;
    static constexpr std::size_t kCommandLineArguments = 256;
    std::size_t setCommandLine(const std::vector<std::string>& arguments);
    uint64_t collectedSamples = 0;
    uint64_t droppedSamples = 0;
    uint8_t lowOverheadMode = 0;
    std::vector<std::pair<std::string, std::string>> platformSpecifiers;
    std::vector<TopologyChange> topologyChanges;
    uint8_t hyperVEnabled = 0;
    uint8_t vsmEnabled = 0;
    std::vector<uint32_t> cpuNativeModelIDs;
    // The platform id field of the processor (3 bits); kPlatformIdUnknown when its register gave
    // no reading: the header leaves it out rather than show a value that was not read.
    static constexpr uint32_t kPlatformIdUnknown = 0xFFFFFFFF;
    uint32_t platformID = 0;
    uint8_t edramCap = 0;
    uint32_t iGfxDeviceID = 0;
    std::string driverBuildDate = "N/A";
    uint64_t programStartTimeval = 0;
    uint64_t programStopTimeval = 0;
    std::string appBuildDate;
    uint32_t continuousQuantum = 0;
    std::vector<PVClockSync> clockSyncs;
    uint8_t hvciEnabled = 0;
    std::string nonNumericVersion;
    std::string buildRef;
    std::string packageType;
    uint8_t vtioEnabled = 0;
    // The notes for the user that the collection queued for its reports (a feature not
    // present on this system, a setting that may disturb the results, ...): a later
    // post-processing of the result writes them where the collection's did. Kept within
    // bounds that let the metadata always fit its result: at most kUserNotes notes of
    // kUserNoteBytes each, kUserNotesBytes together; one last note says how many more the
    // collection had.
    static constexpr std::size_t kUserNotes = 128;
    static constexpr std::size_t kUserNoteBytes = 1024;
    static constexpr std::size_t kUserNotesBytes = 8192;
    std::vector<std::string> userNotes;
    void setUserNotes(const std::deque<std::string>& notes);

    // What reading the record found that cannot be right, and what was done about it, one text
    // per field; kept only in memory, for the reader of the result to say once. A bus, LFM,
    // HFM or base operating frequency that no processor has (not a number, outside
    // kLowestClockMHz to kHighestClockMHz) is not known, as 0 says (report headers say
    // Unknown): the tables that need one say so when they have samples. A wall-clock time that
    // is no date of this era, or an end time before the start time, is not known (0). The
    // begin and end timestamps, when they cannot be the collection's (an end not after the
    // begin, an end of 0 though the collection ended, a span longer than the wall-clock span),
    // are taken from the records instead: spanFromRecords is set, and the begin is 0 and the
    // end UINT64_MAX until takeSpanOfRecords has the records' span.
    std::vector<std::string> readDamage;
    bool spanFromRecords = false;
    // The begin and end of the collection from its records' first and last timestamps (any:
    // whether there are records), keeping a stored begin or end that agrees with them; the
    // text of the finding is completed with the span taken.
    void takeSpanOfRecords(bool any, uint64_t first, uint64_t last);

  protected:
    bool serialize_i(Serializer& s) const override;
    int deserialize_i(Serializer& s, uint32_t version) override;

  private:
    // How reading one of the optional fields went.
    enum class FieldRead {
        kRead,
        kMissing,      // the field cannot be read: the record ends before it (an older file)
        kBrokenEntry,  // an entry of a list cannot be read: the record is damaged
        kStop,         // the field is damaged and has said so: the record ends here
        kAbsent,       // the record ends before a field whose absence says what its default says
    };

    // Fields 1 to 10: 0, or -1 (quietly) when one cannot be read.
    int deserializeRequired_i(Serializer& s);
    // Fields 11 on, up to the first that cannot be read: 0, or -1 for a broken list entry.
    int deserializeOptional_i(Serializer& s);
    // The checks of the fields read (readDamage).
    void checkFields_i();
    FieldRead readPlatformSpecifiers_i(Serializer& s);
    FieldRead readTopologyChanges_i(Serializer& s);
    FieldRead readNativeModelIDs_i(Serializer& s);
    FieldRead readQuantum_i(Serializer& s);
    FieldRead readClockSyncs_i(Serializer& s);
    FieldRead readTopologyTree_i(Serializer& s);
    FieldRead readHGSMapping_i(Serializer& s);
    FieldRead readUserNotes_i(Serializer& s);
    FieldRead readSlice_i(Serializer& s);
    FieldRead readSliceCollectionBegin_i(Serializer& s);
    // The stored form of the two slice flags.
    static constexpr uint8_t kSliceStartsLaterBit = 0x1;
    static constexpr uint8_t kSliceStopsEarlierBit = 0x2;

    // The begin and end timestamps as stored, while spanFromRecords.
    uint64_t m_storedStartTSC = 0;
    uint64_t m_storedStopTSC = 0;
};

// The text dump of the record, one line per member.
std::ostream& operator<<(std::ostream& os, const SystemMetadata& metadata);

}  // namespace pwr
