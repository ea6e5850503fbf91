// What became of each feature of a processed result. The metric manager tells it, while it
// processes, which messages arrived, which a plug-in refused, which plug-ins saw a reset,
// which plug-ins could not prepare their reports and what reached the writers during each
// plug-in call. At the end every feature of the result that gave no report is said once, at
// the default verbosity, with the reason known here: a user who asked for a feature gets
// its tables or a line that says why not.
//
// Messages are keyed by plug-in id and metric id, the keys the result's message metadata
// gives each feature. The writer stream tells which feature switch tags were delivered and
// which plug-ins reported without a tag. A feature reported when a tag it owns was delivered
// (its name or its configuration-file prefix, in any case). A tag that no feature of the
// result owns, and a table or text without a tag, count for the plug-ins reporting at the
// time: for their features whose messages arrived, or for all of them when none arrived
// (plug-ins that report without messages). A feature collected through several plug-ins is
// then judged by those it does not share with another feature of the result.
//
// The result's record of its features names, beside them, the features collected through
// another's messages (each judged as those are) and those whose metadata a cut result lost;
// its record of refusals gives the reason of each feature refused when the collection was set
// up, said again whenever the result is processed.
#pragma once
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/driver_interface.h"

namespace pwr {
class CollectorMetadata;
class Metadata;
}

class FeatureOutcomes {
  public:
    // The features of the result and their keys, from its message metadata; the implicit
    // "hibernation" is not one the user asked for.
    explicit FeatureOutcomes(const std::vector<pwr::Metadata*>& metadata);

    // Per message; no allocation, and a store only the first time. A message of configured
    // constants (every operation a CONSTANT) is no sample: it counts for none of these.
    void messageArrived(uint8_t sid, uint8_t metric, uint8_t msg) {
        noteSampleInRun(m_arrived, m_lastArrived, pairOf(sid, metric), msg);
    }
    void messageOutsideSlice(uint8_t sid, uint8_t metric, uint8_t msg) { noteSample(m_outside, sid, metric, msg); }
    void messageHandled(uint8_t sid, uint8_t metric, uint8_t msg, bool accepted) {
        if (accepted) {
            noteSampleInRun(m_accepted, m_lastAccepted, pairOf(sid, metric), msg);
        }
    }
    // The same for a message as the metric manager hands it over: its plug-in and metric ids
    // read at once.
    void messageArrived(const pv_driver_msg& message) {
        if (const uint32_t pair = pairOf(message); pair != m_lastArrived) [[unlikely]] {
            noteRunStart(m_arrived, m_lastArrived, pair, message.msg_id);
        }
    }
    void messageHandled(const pv_driver_msg& message, bool accepted) {
        if (const uint32_t pair = pairOf(message); accepted && pair != m_lastAccepted) [[unlikely]] {
            noteRunStart(m_accepted, m_lastAccepted, pair, message.msg_id);
        }
    }
    // A sample with a word not read, left out before its plug-in saw it.
    void messageLeftOut(uint8_t sid, uint8_t metric, uint8_t msg) { noteSample(m_leftOut, sid, metric, msg); }
    void resetSeen(uint8_t sid) { m_resetOnPlugin[sid] = 1; }
    // Whether the run's time holds a sleep: every reset then came of one, and a feature whose
    // samples were all discarded around resets measured no time.
    void setRunSlept(bool slept) { m_runSlept = slept; }
    // The features whose plug-ins said a word of their samples unread (all ones): a sample that
    // reads so is no reading, and the next is only a baseline.
    void setUnreadSampleWords(std::set<std::string> features) { m_unreadSampleWords = std::move(features); }
    // A plug-in of the result (by its id there) that no library of this installation offers:
    // its features gave no report for that reason, whatever else became of their messages.
    void pluginNotLoaded(uint8_t sid, const std::string& uuid) { m_notLoaded[sid] = uuid; }
    void reportsNotPrepared(uint8_t sid) { m_notPrepared[sid] = 1; }
    // A plug-in whose events lie in a log the result lacks: its features gave no report for
    // that reason, which the reader's line says with the log's name (they are not said again).
    void eventLogMissing(uint8_t sid) { m_logMissing.set(sid); }
    // Added to the reason when the feature collected nothing.
    void setNoDataHint(const std::string& name, const std::string& hint) { m_noDataHints[name] = hint; }
    // The reason a feature's plug-in gave for leaving it without a table: unless a table
    // carrying one of its tags was delivered, the feature gave no report, for that reason
    // (a note the plug-in wrote in its stead does not count).
    void setPluginReason(const std::string& name, const std::string& reason) { m_pluginReasons[name] = reason; }
    // A plug-in (by its id) whose reports stand without any sample (set-up values, a state that
    // held for the whole run): what its features write is their report, whatever time their
    // containers measured.
    void reportsWithoutSamples(uint8_t sid) { m_withoutSamples.set(sid); }
    // A feature whose values go to the log has no report to miss.
    void featureReportsInLog(const std::string& name) { m_inLog.insert(name); }
    // A result slice that holds neither the collection's begin nor its end: the values a
    // feature logs (read there) are none of the slice's, and it gave no report of it.
    void setWindowHoldsNoBeginOrEnd(bool inside) { m_windowWithoutEnds = inside; }
    // The feature switch tags a feature's tables carry: its name and its configuration-file
    // prefix (the tags of the feature tables), compared in any case.
    void addFeatureTag(const std::string& name, const std::string& tag);
    // From the writer stream: the plug-ins that reported without a tag, and the tags
    // delivered, each with the plug-ins reporting when it was.
    void setDeliveredPlugins(const std::bitset<256>& delivered) { m_delivered = delivered; }
    void setDeliveredTags(const std::map<std::string, std::bitset<256>>& tags);
    // From the writer stream: the tags of containers that took samples, every one in time not
    // measured, and so delivered no table; each with the plug-ins that gave them data. A
    // feature owning such a tag, with no table under a tag of its own, gave no report for that
    // reason; a tag no feature owns counts for the features of its plug-ins that gave none.
    void setNotMeasuredTags(const std::map<std::string, std::bitset<256>>& tags);
    // From the writer stream: the names of those containers that had summary tables to give,
    // by tag. A feature that reported otherwise (set-up values, tables of its own, a residency
    // showing the time as Unknown) still says which containers' tables it could not give, and
    // why.
    void setTablesLeftOut(const std::map<std::string, std::set<std::string>>& containers);
    // From the writer stream: the tags among those of containers that measured no time whose
    // only cause is a result slice that holds none of their readings; their lines say so.
    void setNoReadingInWindowTags(const std::set<std::string>& tags);
    // From the writer stream: the tags of residency containers that measured no time (every
    // sample fell in time not measured, so their tables show it all as Unknown), and the tags
    // under which data points were delivered. A feature with such a container, or with one
    // that measured no time (setNotMeasuredTags), and no point measured nothing, in whatever
    // run: it says so with the cause a feature without tables gives, and does not count as
    // reported, whatever set-up tables it wrote.
    void setUnknownOnlyTags(const std::map<std::string, std::bitset<256>>& tags,
                            const std::map<std::string, std::bitset<256>>& pointTags);
    // From the writer stream: the tags of containers whose tables count readings (values,
    // deltas, events) and that delivered a point the run's window holds. A feature with such a
    // table reported: its tables hold a count of the run, whatever else measured no time.
    void setCountedTags(const std::map<std::string, std::bitset<256>>& tags);
    // From the writer stream: the residency containers, by tag, whose tables show all their
    // time as Unknown; a feature that reported otherwise names them in its line.
    void setUnknownOnlyContainers(const std::map<std::string, std::set<std::string>>& containers);

    // The stored command line of the collection: a result cut before its features record
    // names the features asked for with -f only there.
    void setCommandLine(const std::vector<std::string>& arguments);

    // The features of this process's own collection refused while it was set up: their
    // refusal was said then, so it is not said again (they still gave no report).
    void setSaidAtSetUp(const std::set<std::string>& names) { m_saidAtSetUp = names; }

    // The features that gave no report, each with its reason, in name order.
    std::map<std::string, std::string> missingReports() const;
    // The features that reported, but not of every container they fed: each with the line's
    // text after "Feature <name> ", naming those containers and why (every sample of each fell
    // in time not measured). They still count as reported.
    std::map<std::string, std::string> partialReports() const;
    // Says each feature of either on the console, one line each, at the default verbosity; how
    // many were said.
    std::size_t sayMissingReports() const;
    // Whether the result has features and none of them gave a report (refused ones included).
    bool noneReported() const;

    // Whether no absence of traced events can be told from the result: it was read in part with
    // a loss that may have cost events (a log of traced events lost, damaged, or cut in a run
    // that ended; a killed run's logs cut at the kill cost none before its stop, the last
    // record read), or its metadata was cut short before the records that name the logs of its
    // traced events (the extra and OS sessions), so that none was read.
    bool absenceOfEventsUnknown() const {
        return (m_readInPart && !m_eventsWhole) || (!m_metadataCut.empty() && !m_eventLogsNamed);
    }

    // The reason a log line gives, for the result's record of refusals: without its level
    // prefix and its end.
    static std::string reasonOfLine(const std::string& line);
    // Of the lines, the last that names the feature ("feature X", "X:"), as a reason; empty
    // when none does.
    static std::string reasonNaming(const std::vector<std::string>& lines, const std::string& feature);

  private:
    // Per message: one load once the key is flagged; the rest is out of line.
    void noteSample(std::vector<uint8_t>& flags, uint8_t sid, uint8_t metric, uint8_t msg) {
        const uint16_t key = keyOf(sid, metric);
        if (flags[key] == 0) {
            noteFirstSample(flags, key, msg);
        }
    }
    // The same for the flags noted for every message: messages of one metric come in runs, and
    // `last` holds the plug-in and metric ids (as pairOf gives them) of the last message noted
    // whose key is flagged, so that the rest of its run takes one compare.
    void noteSampleInRun(std::vector<uint8_t>& flags, uint32_t& last, uint32_t pair, uint8_t msg) {
        if (pair != last) [[unlikely]] {
            noteRunStart(flags, last, pair, msg);
        }
    }
    // A message of another metric than the last one noted: flags its key, and remembers its ids
    // as `last` once the key is flagged.
    void noteRunStart(std::vector<uint8_t>& flags, uint32_t& last, uint32_t pair, uint8_t msg);
    // The two ids in the order of a message header's bytes (one read of both).
    static uint32_t pairOf(uint8_t sid, uint8_t metric) { return uint32_t{sid} | (uint32_t{metric} << 8); }
    static uint32_t pairOf(const pv_driver_msg& message) {
        static_assert(offsetof(pv_driver_msg, metric_id) == offsetof(pv_driver_msg, plugin_id) + 1);
        static_assert(std::endian::native == std::endian::little, "the plug-in id is the lower byte");
        uint16_t pair = 0;
        std::memcpy(&pair, &message.plugin_id, sizeof(pair));
        return pair;
    }
    static constexpr uint32_t kNoPair = ~uint32_t{0};
    void noteFirstSample(std::vector<uint8_t>& flags, uint16_t key, uint8_t msg);
    bool isConstantsMessage(uint16_t key, uint8_t msg) const;
    // The features record, and the note of a cut metadata.
    void readCollectorRecord(const pwr::CollectorMetadata& record);
    static uint16_t keyOf(uint8_t sid, uint8_t metric) {
        return static_cast<uint16_t>((uint16_t{sid} << 8) | metric);
    }
    bool anyArrivedOnPlugin(uint8_t sid) const;
    // Whether the feature owns the (upper case) tag.
    bool ownsTag(const std::string& name, const std::string& upperTag) const;
    // Whether the feature owns one of the (upper case) tags.
    bool ownsAnyTag(const std::string& name, const std::set<std::string>& upperTags) const;
    bool ownsAnyTag(const std::string& name, const std::map<std::string, std::bitset<256>>& upperTags) const;
    // The plug-ins (by id) of the feature's switch keys; none for a feature not known.
    std::bitset<256> pluginsOf(const std::string& name) const;
    // The plug-ins of the tags that no feature of the result owns.
    std::bitset<256> unownedPlugins(const std::map<std::string, std::bitset<256>>& upperTags) const;
    // Whether it measured nothing: a container of it showed only time not measured (see
    // setUnknownOnlyTags) or measured no time and left out its tables (see setNotMeasuredTags),
    // and none delivered a data point. Set-up values and static rows are no measurement, but of
    // a plug-in whose reports stand without samples.
    bool measuredNothing(const std::string& name) const;
    // Whether a feature collected through others' messages (with none of its own) measured
    // nothing: none of the result's features it is collected through measured anything.
    bool measuredNothingThrough(const std::string& name) const;
    // Whether a residency of it showed all its time as Unknown.
    bool showsUnknownOnly(const std::string& name) const;
    // Whether any feature of the result owns the (upper case) tag.
    bool anyFeatureOwns(const std::string& upperTag) const;

    // The reason for a feature of the features record whose messages' metadata is missing.
    std::string missingMetadataReason() const;

    // Each feature's keys, in the order the metadata gave them.
    std::map<std::string, std::vector<uint16_t>> m_features;
    // The keys of the implicit feature (hibernation), which is not one the user asked for.
    std::vector<uint16_t> m_implicitKeys;
    // The result's features record: each feature with the features collecting for it (none
    // when it has messages of its own). Empty for a result without the record.
    std::map<std::string, std::vector<std::string>> m_recorded;
    // The features refused when the collection was set up, with their reasons.
    std::map<std::string, std::string> m_refused;
    std::set<std::string> m_saidAtSetUp;
    // The file of the result whose metadata was cut short; empty when none was.
    std::string m_metadataCut;
    bool m_eventLogsNamed = false;
    // Whether the result was read in part (it holds the causes of its losses).
    bool m_readInPart = false;
    // Whether its losses left the traced events whole up to its stop.
    bool m_eventsWhole = false;
    // Why the collectors left messages of a feature out of the collection.
    std::map<std::string, std::string> m_notCollected;
    std::vector<uint8_t> m_arrived = std::vector<uint8_t>(65536, 0);
    std::vector<uint8_t> m_accepted = std::vector<uint8_t>(65536, 0);
    std::vector<uint8_t> m_leftOut = std::vector<uint8_t>(65536, 0);
    std::vector<uint8_t> m_outside = std::vector<uint8_t>(65536, 0);
    uint32_t m_lastArrived = kNoPair;
    uint32_t m_lastAccepted = kNoPair;
    // The keys with a message of constants, and those messages (key << 8 | message id), sorted.
    std::vector<uint8_t> m_hasConstants = std::vector<uint8_t>(65536, 0);
    std::vector<uint32_t> m_constantsMessages;
    // The keys whose messages are traced events (not samples of the hardware log).
    std::vector<uint8_t> m_eventKeys = std::vector<uint8_t>(65536, 0);
    // The hardware log the result names and lacks, and why (see pwr::kSamplesLogLackingKey).
    std::string m_samplesLogLacking;
    std::vector<uint8_t> m_resetOnPlugin = std::vector<uint8_t>(256, 0);
    std::vector<uint8_t> m_notPrepared = std::vector<uint8_t>(256, 0);
    std::bitset<256> m_logMissing;
    std::bitset<256> m_withoutSamples;
    bool m_runSlept = false;
    std::set<std::string> m_unreadSampleWords;
    std::map<uint8_t, std::string> m_notLoaded;
    std::bitset<256> m_delivered;
    // Upper case.
    std::map<std::string, std::set<std::string>> m_tagsOf;
    std::map<std::string, std::bitset<256>> m_deliveredTags;
    std::map<std::string, std::bitset<256>> m_notMeasuredTags;
    std::map<std::string, std::set<std::string>> m_tablesLeftOut;
    std::set<std::string> m_noReadingTags;
    // With the plug-ins that fed them.
    std::map<std::string, std::bitset<256>> m_unknownOnlyTags;
    std::map<std::string, std::bitset<256>> m_pointTags;
    std::map<std::string, std::bitset<256>> m_countedTags;
    std::map<std::string, std::set<std::string>> m_unknownOnlyContainers;
    std::set<std::string> m_inLog;
    bool m_windowWithoutEnds = false;
    std::map<std::string, std::string> m_noDataHints;
    std::map<std::string, std::string> m_pluginReasons;
    // The features the command line asked for (the implicit one left out).
    std::set<std::string> m_requested;
};
