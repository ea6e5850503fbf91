// One trace session: it records a set of providers into its own event file and later
// replays that file through a consumer callback. The static members merge the session
// files of a run into one file on a thread of their own (etl_merge.cpp).
//
// A recording: construct, add providers, begin, record, flush, end. A replay: a session
// built for the same file name and suffix, then postProcessLog. The destructor does not
// stop a running session; end it first.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/guid.h"
#include "os/trace_consumer.h"
#include "os/trace_session.h"

class EtwSession {
  public:
    EtwSession();
    // The log file is the ETL file name with the suffix inserted before its extension
    // (sessionFileName). Throws std::runtime_error "Issue with result file name" when the
    // name has no extension beginning with "etl".
    EtwSession(const std::string& etlFileName, const std::string& suffix, const std::string& loggerName,
               const std::string& displayName);

    // Builds the properties block: 1024 KB buffers, 2 to 400 of them.
    virtual bool setEventTraceProperties();
    virtual bool setEventTraceProperties(uint32_t bufferSizeKb, uint32_t maximumBuffers,
                                         uint32_t minimumBuffers);
    virtual ~EtwSession();
    // Starts the session (once more after stopping a session that holds the name) and
    // enables every provider with a capture of its state.
    virtual bool begin();
    // Disables the providers and stops the session, also when the flush fails; false
    // when anything failed.
    virtual bool end();
    virtual bool flush();
    // The events the running session lost, or 0xFFFFFFFF when the query fails.
    virtual uint32_t queryLostEvents();
    // The log file to replay: this session's file, as event records with raw timestamps.
    // Sessions that replay set its callback.
    virtual pwr::os::TraceLogFile setLogfileCallback();
    // Opens the log file for replay: the consumer handle, or all ones.
    virtual uint64_t preparepostProcessLog();
    // Adds a provider, or ORs the mask into the one listed for it.
    virtual void addProvider(const pwr::os::Guid& guid, uint64_t keywordMask);
    virtual bool hasAnyProvider();

    // Replays the whole log file through the callback, on the calling thread. A file that
    // ends inside a record, or holds a damaged one, still gives every whole record it can
    // place: the replay then succeeds and replayLoss() says what was lost.
    bool postProcessLog();
    // What the last replay could not read (the file, where and how many bytes); empty
    // when the file was read whole.
    const std::string& replayLoss() const { return m_replayLoss; }
    // Whether what the last replay lost is only the file's end: it ended inside a record, or
    // before the records its header counts (a cut), rather than at a damaged record.
    bool replayCutShort() const { return m_replayCutShort; }
    // The events the session could not write into the log, as the header of the file last
    // replayed counts them (a full disk, say): its records then end before the session did.
    uint64_t replayEventsLost() const { return m_replayEventsLost; }
    // The records the last replay left out because their stamp lay out of order with both the
    // records of their thread around them (a damaged stamp): only of a log whose session's
    // setLogfileCallback asks for it, its records being in stamp order per writing thread.
    uint64_t replayStrayRecords() const { return m_replayStrays; }
    // The damaged records the last replay passed over between two it read, each by the stamps of
    // the records around it (see os::TraceFileReader::lostSpans).
    const std::vector<pwr::os::TraceFileReader::LostSpan>& replayLostSpans() const { return m_replayLostSpans; }
    // Whether the last replay's file ends in damaged records, with no record read after them:
    // like a cut, every record written after the last one read is lost.
    bool replayLostEnd() const { return m_replayLostEnd; }
    // Whether the header of the file last replayed counts none of its records: its writer did not
    // finish it, so that a file ending where a record ends cannot show that no record was lost
    // after it.
    bool replayUnfinished() const { return m_replayUnfinished; }

    // The GUID of a provider by its exact (case-sensitive) name.
    static bool getGuidForProvider(const std::u16string& providerName, pwr::os::Guid& guid);

    // The one naming rule for the files of a run: the suffix goes in front of the last
    // '.' of the file's own name (not of its directories), which must be followed by
    // "etl". False when the name has no such '.'.
    static bool sessionFileName(const std::string& etlFileName, const std::string& suffix, std::string& out);

    // --- merging the session files of a run (etl_merge.cpp) ---
    // Queues a session file suffix such as "_hwSession".
    static void addMergeFile(const std::string& suffix);
    static bool isMergeRequired();
    // Starts the merge of the queued session files of etlFileName into the file with the
    // suffix "_Capture", on a thread of its own; false when the thread cannot start.
    static bool mergeLogs(const std::string& etlFileName);
    // Waits for a started merge to end, and empties the queue for the next run.
    static void waitForMergeComplete();
    // The merge itself: 0, or the error that stopped it.
    static uint32_t mergeThread(const std::string& etlFileName);

    const std::string& getLoggerName() const { return m_loggerName; }
    const std::string& getDisplayName() const { return m_displayName; }
    const std::string& getLogFileName() const { return m_logFileName; }
    uint64_t getTraceHandle() const { return m_traceHandle; }
    const std::vector<pwr::os::Guid>& getProviders() const { return m_providers; }
    const std::vector<uint64_t>& getKeywordMasks() const { return m_keywordMasks; }
    const pwr::os::TraceProperties* getProperties() const { return m_properties; }

  protected:
    void freeProperties();
    // Writes to the environment's debug logger at FATAL level, whatever the verbosity.
    static void writeDebugAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // The text of an error code of a replay or merge, with what the facility said about
    // the file that caused it.
    static std::string traceFailureMessage(uint32_t code);
    // Starts the trace with the properties set; a session left running under the logger
    // name (another program's kernel logger, say) is stopped and replaced. The status.
    uint32_t startReplacingTrace();
    // The text of a failed start, with a hint for a full disk or too little memory.
    std::string startFailureText(uint32_t status) const;

    std::string m_loggerName;
    std::string m_displayName;
    std::string m_logFileName;
    uint64_t m_traceHandle = 0;
    std::vector<pwr::os::Guid> m_providers;
    std::vector<uint64_t> m_keywordMasks;
    pwr::os::TraceProperties* m_properties = nullptr;  // with the names behind it; C heap
    std::string m_replayLoss;
    bool m_replayCutShort = false;
    uint64_t m_replayEventsLost = 0;
    uint64_t m_replayStrays = 0;
    std::vector<pwr::os::TraceFileReader::LostSpan> m_replayLostSpans;
    bool m_replayLostEnd = false;
    bool m_replayUnfinished = false;
};
