// The one delivery channel from metric plug-ins, metric containers, the data model and
// the front end to every active writer plug-in. It hands each message, synchronously and
// on the pushing thread, to every writer in turn; the sender keeps the message. After a
// table has been delivered its cells are reset, so the sender can fill it again.
//
// The writer manager owns the stream: it creates it over its set of opened writers,
// fills the supported table classes, registers it in the plug-in environment, and at
// the end flushes and deletes it. A stream being deleted detaches itself from the
// unique-id registry and from the environment, so that nothing pushes into it later.
#pragma once
#include <bitset>
#include <map>
#include <set>
#include <string>

#include "runtime/counter_width.h"
#include "runtime/table_message.h"

class WriterPlugin;

namespace pwr {
class Metric;
class WriterMessage;
}  // namespace pwr

class WriterStream {
  public:
    // The writer manager's set of active writers, ordered by address.
    using WriterSet = std::set<WriterPlugin*>;

    // A copy refers to the same writer set.
    WriterStream(const WriterStream&) = default;
    WriterStream& operator=(const WriterStream&) = default;

    // Delivers a writer message to every writer; a delivered table is reset afterwards.
    // The writers' results are not looked at. 0 on success; -1 without writers (the
    // message untouched); 1 when the message is not of its type's class (with a warning).
    int pushMessage(pwr::WriterMessage& message);
    // Delivers a finished metric container to every writer; 0 on success, 1 on any
    // failure (a null container, no writers, or a writer that refused it). Inline: a
    // container delivers each of its data points this way.
    inline int pushMessage(const pwr::Metric* metric);
    // Delivers a text message holding the text through the environment's stream; the
    // delivery status, or 1 when the environment has no stream.
    int pushTextMessage(const std::string& text);

    bool isSupportedTableClass(pwr::TableClass tableClass) const {
        return m_supportedTableClasses.count(tableClass) != 0;
    }

    // What was reported, for saying which features gave no report. The metric manager names
    // the plug-in id it is calling (-1 between calls). A metric container says its feature
    // switch tag with each data point it delivers, and names it around the summary tables it
    // delivers: those count for the tag, with the plug-in reporting at the time. A table or
    // text delivered without a tag counts for the reporting plug-in alone. The counters the
    // plug-in reads while it is named note their steps for its residency containers
    // (pwr::CounterSteps).
    using PluginSet = std::bitset<256>;
    using TagDeliveries = std::map<std::string, PluginSet>;
    void setReportingPlugin(int sid) {
        m_reportingPlugin = sid;
        pwr::CounterSteps::setCalling(sid);
    }
    int getReportingPlugin() const { return m_reportingPlugin; }
    void setReportingTag(const std::string* tag) { m_reportingTag = tag; }
    void noteDeliveredTag(const std::string& tag, int sid);
    // A container delivered a data point under the tag while the plug-in was reporting (noted
    // as a delivered tag too). A continuous run's writers take nothing but points: there a
    // feature reported when points of its tag reached them.
    void noteDeliveredPoints(const std::string& tag, int sid);
    // A container of the tag delivered a data point that measured time of the run (one not
    // taken at the collection's begin readings, which tell only the values in force there).
    void noteMeasuredPoints(const std::string& tag, int sid) {
        PluginSet& plugins = m_measuredPointTags[tag];
        if (sid >= 0 && sid < static_cast<int>(plugins.size())) {
            plugins.set(static_cast<std::size_t>(sid));
        }
    }
    const TagDeliveries& getMeasuredPointTags() const { return m_measuredPointTags; }
    // A container of the tag that counts its readings (values, deltas, events: every one but a
    // residency, which reports time) delivered a data point the run's window holds: its tables
    // hold a count of the run, whatever time it measured.
    void noteCountedPoints(const std::string& tag, int sid) {
        PluginSet& plugins = m_countedPointTags[tag];
        if (sid >= 0 && sid < static_cast<int>(plugins.size())) {
            plugins.set(static_cast<std::size_t>(sid));
        }
    }
    const TagDeliveries& getCountedPointTags() const { return m_countedPointTags; }
    // A container of the tag took samples, every one of them in time not measured (a sleep,
    // samples left out), or took none in a run that measured no time: it delivered no summary
    // table, and the plug-ins that gave it data are noted.
    void noteNotMeasuredTag(const std::string& tag, const PluginSet& plugins) { m_notMeasuredTags[tag] |= plugins; }
    // A residency container whose every sample fell in time not measured: its tables show that
    // time as Unknown, but it delivered no data point, which is all a continuous run's writers
    // take.
    void noteUnknownOnlyTag(const std::string& tag, const PluginSet& plugins) { m_unknownOnlyTags[tag] |= plugins; }
    // Such a residency container's name, for the line of a feature that reported otherwise.
    void noteUnknownOnlyContainer(const std::string& tag, const std::string& container) {
        m_unknownOnlyContainers[tag].insert(container);
    }
    // A container of the tag that measured no time only because the slice holds none of its
    // readings (they lie before and after it): no time of it went unmeasured.
    void noteNoReadingInWindowTag(const std::string& tag) { m_noReadingTags.insert(tag); }
    const std::set<std::string>& getNoReadingInWindowTags() const { return m_noReadingTags; }
    // Such a container that had summary tables to give: its name.
    void noteTablesLeftOut(const std::string& tag, const std::string& container) {
        m_tablesLeftOut[tag].insert(container);
    }
    const PluginSet& getDeliveredPlugins() const { return m_deliveredPlugins; }
    const TagDeliveries& getDeliveredTags() const { return m_deliveredTags; }
    const TagDeliveries& getDeliveredPointTags() const { return m_deliveredPointTags; }
    const TagDeliveries& getNotMeasuredTags() const { return m_notMeasuredTags; }
    const TagDeliveries& getUnknownOnlyTags() const { return m_unknownOnlyTags; }
    // The names of the containers that left out their tables, by tag.
    using TagContainers = std::map<std::string, std::set<std::string>>;
    const TagContainers& getTablesLeftOut() const { return m_tablesLeftOut; }
    const TagContainers& getUnknownOnlyContainers() const { return m_unknownOnlyContainers; }
    void clearDeliveries() {
        m_deliveredPlugins.reset();
        m_deliveredTags.clear();
        m_deliveredPointTags.clear();
        m_measuredPointTags.clear();
        m_countedPointTags.clear();
        m_unknownOnlyContainers.clear();
        m_notMeasuredTags.clear();
        m_unknownOnlyTags.clear();
        m_tablesLeftOut.clear();
        m_noReadingTags.clear();
    }
    // Whether any writer takes the reports: without one no feature can report.
    bool hasWriters() const { return m_writers != nullptr && !m_writers->empty(); }

  private:
    friend class WriterManager;
    friend class PluginFrameworkTestAccess;

    // Keeps the set's address; no supported table class yet.
    explicit WriterStream(const WriterSet& writers) : m_writers(&writers) {}
    // Detaches the stream from the unique-id registry and from the environment when it
    // is registered there; the writers are not touched.
    ~WriterStream();

    // Closes every writer's output, all of them even after a failure; 0 when all
    // succeeded, else 1.
    int flush();
    // Delivers one message to one writer through the overload of its type; 0, or 1 when
    // the message is not of its type's class. The writer's result is ignored.
    int pushMessageToPlugin_i(pwr::WriterMessage& message, WriterPlugin* writer);
    // The warnings of pushMessage for a container; 1.
    [[gnu::cold]] int refuseMetric_i(const pwr::Metric* metric) const;
    [[gnu::cold]] static int writerRefusedMetric_i();

    const WriterSet* m_writers;
    // Filled by the writer manager right after construction.
    std::set<pwr::TableClass> m_supportedTableClasses;
    int m_reportingPlugin = -1;
    const std::string* m_reportingTag = nullptr;
    PluginSet m_deliveredPlugins;
    TagDeliveries m_deliveredTags;
    TagDeliveries m_deliveredPointTags;
    TagDeliveries m_measuredPointTags;
    TagDeliveries m_countedPointTags;
    TagContainers m_unknownOnlyContainers;
    TagDeliveries m_notMeasuredTags;
    TagDeliveries m_unknownOnlyTags;
    TagContainers m_tablesLeftOut;
    std::set<std::string> m_noReadingTags;
};

#include "framework/plugin.h"

inline int WriterStream::pushMessage(const pwr::Metric* metric) {
    if (metric == nullptr || m_writers == nullptr) {
        return refuseMetric_i(metric);
    }
    // Most runs write through one writer: it is reached without stepping through the set.
    if (m_writers->size() == 1) {
        return (*m_writers->begin())->writeMessage(*metric) != 0 ? writerRefusedMetric_i() : 0;
    }
    int status = 0;
    for (WriterPlugin* writer : *m_writers) {
        if (writer->writeMessage(*metric) != 0) {
            status = writerRefusedMetric_i();
        }
    }
    return status;
}
