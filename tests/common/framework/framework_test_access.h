// The tests' way into the private parts of the plug-in framework: building and deleting
// writer streams (which only the writer manager does in the program), filling their
// table classes, flushing them, the metric engine's entries into a metric plug-in, and the
// trigger-group forms of input messages that the configuration parser uses.
#pragma once
#include <set>
#include <string>

#include "config/input_msg.h"
#include "framework/plugin.h"
#include "framework/writer_stream.h"

class PluginFrameworkTestAccess {
  public:
    static WriterStream* newStream(const WriterStream::WriterSet& writers) {
        return new WriterStream(writers);
    }
    // A stream that has no writer set at all.
    static WriterStream* newStreamWithoutWriters() {
        static const WriterStream::WriterSet none;
        auto* stream = new WriterStream(none);
        stream->m_writers = nullptr;
        return stream;
    }
    static void deleteStream(WriterStream* stream) { delete stream; }
    static void setSupportedTableClasses(WriterStream& stream, const std::set<pwr::TableClass>& classes) {
        stream.m_supportedTableClasses = classes;
    }
    static int flush(WriterStream& stream) { return stream.flush(); }

    static MetricPlugin::ProcessMessageCode processMessage(MetricPlugin& plugin,
                                                           const pwr::SystemMetadata& system,
                                                           const pv_driver_msg* message) {
        return plugin.processMessage(system, message);
    }
    // A record before a slice's start, as the metric engine hands it over: a baseline only.
    static void processAsBaseline(MetricPlugin& plugin, const pwr::SystemMetadata& system,
                                  const pv_driver_msg* message) {
        plugin.processAsBaseline(system, message);
    }

    static int addTrigger(pwr::InputMsg& message, pwr::PVOpCommand command, const std::string& trigger,
                          bool maxDetail) {
        return message.addTrigger(command, trigger, maxDetail);
    }
    static const pwr::PWSet<std::string>& getTriggers(const pwr::InputMsg& message, bool maxDetail) {
        return message.getTriggers(maxDetail);
    }
    static void setTrigger(pwr::InputMsg& message, bool maxDetail, bool fallBack) {
        message.setTrigger(maxDetail, fallBack);
    }
};
