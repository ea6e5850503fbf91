/*
 * Routes each pushed message by its type value to the matching writeMessage overload of every
 * writer, once a checked cast has confirmed its class. After the writers have run, pushMessage
 * notes the delivery under the tag or plug-in id set at that moment, so those have to be set
 * before the push they describe. The notes are bit sets indexed by plug-in id and pile up until
 * clearDeliveries.
 */
#include "framework/writer_stream.h"

#include <exception>

#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "runtime/logging.h"
#include "runtime/unique_id.h"
#include "runtime/writer_message.h"

namespace {

// The message as the class its type names, or null (with a warning) when it is not.
template <class T>
const T* messageAs(const pwr::WriterMessage& message) {
    // The type value alone does not prove the object's class, so the cast is checked before a
    // writer sees the message.
    const T* typed = dynamic_cast<const T*>(&message);
    if (typed == nullptr) {
        PW_WARNING("WARNING: Writer message %u of type %d is not of its type's class; not delivered\n",
                   message.getMessageId(), static_cast<int>(message.getMessageType()));
    }
    return typed;
}

// The writer's result is not looked at: a writer reports its own failures, and a writer
// answers -1 for a kind of message that it does not write.
template <class T>
int deliverAs(const pwr::WriterMessage& message, WriterPlugin* writer, int (WriterPlugin::*write)(const T&)) {
    const T* typed = messageAs<T>(message);
    if (typed == nullptr) {
        return 1;
    }
    (writer->*write)(*typed);
    return 0;
}

}  // namespace

WriterStream::~WriterStream() {
    pwr::UniqueIdRegistry::detachStream(this);
    // The environment is cleared only if it still points at this stream; another stream registered
    // there stays in place.
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->getWriterStream() == this) {
        g_pluginEnvironment->setWriterStream(nullptr);
    }
}

int WriterStream::pushMessageToPlugin_i(pwr::WriterMessage& message, WriterPlugin* writer) {
    using pwr::MessageType;
    // Stays 0 when a writer throws, because the assignment is never reached; the exception is
    // logged and pushMessage moves on to the next writer.
    int result = 0;
    try {
        switch (message.getMessageType()) {
            case MessageType::Table:
                // Naming the message class as the template argument is what selects one of the
                // overloads behind &WriterPlugin::writeMessage.
                result = deliverAs<pwr::TableMessage>(message, writer, &WriterPlugin::writeMessage);
                break;
            case MessageType::Id:
                result = deliverAs<pwr::IdMessage>(message, writer, &WriterPlugin::writeMessage);
                break;
            // Header text travels in the same class as ordinary text, so both reach the same
            // overload.
            case MessageType::Text:
            case MessageType::HeaderText:
                result = deliverAs<pwr::TextMessage>(message, writer, &WriterPlugin::writeMessage);
                break;
            case MessageType::System:
                result = deliverAs<pwr::SystemMessage>(message, writer, &WriterPlugin::writeMessage);
                break;
            case MessageType::MetricContainerInfo:
                result =
                    deliverAs<pwr::MetricContainerInfoMessage>(message, writer, &WriterPlugin::writeMessage);
                break;
            default:
                return 0;  // a type no writer knows reaches nobody
        }
    } catch (const std::exception& e) {
        // A writer must not throw; the others still get the message.
        PW_WARNING("WARNING: Writer plugin %s failed on message %u: %s\n", writer->getUUID().c_str(),
                   message.getMessageId(), e.what());
    }
    return result;
}

int WriterStream::pushMessage(pwr::WriterMessage& message) {
    // An empty set is a different case from a null one: the loop then runs zero times and the
    // status stays 0.
    if (m_writers == nullptr) {
        PW_WARNING("WARNING: No plugins setup for stream\n");
        return -1;
    }
    int status = 0;
    for (WriterPlugin* writer : *m_writers) {
        // One failure sets the status for the whole push but does not end the loop.
        if (pushMessageToPlugin_i(message, writer) != 0) {
            status = 1;
        }
    }
    const pwr::MessageType type = message.getMessageType();
    // A tag claims tables only. A text pushed while a tag is set still counts for the reporting
    // plug-in, and other types, HeaderText among them, are not noted at all.
    if (type == pwr::MessageType::Table && m_reportingTag != nullptr) {
        noteDeliveredTag(*m_reportingTag, m_reportingPlugin);
    } else if ((type == pwr::MessageType::Table || type == pwr::MessageType::Text) && m_reportingPlugin >= 0 &&
               m_reportingPlugin < static_cast<int>(m_deliveredPlugins.size())) {
        m_deliveredPlugins.set(static_cast<std::size_t>(m_reportingPlugin));
    }
    if (type != pwr::MessageType::Table) {
        return status;
    }
    auto* table = dynamic_cast<pwr::TableMessage*>(&message);
    if (table == nullptr) {
        return 1;
    }
    // Has to come after the loop, since each writer reads the cells in its turn and a reset would
    // empty them for the next.
    table->resetData();
    return status;
}

void WriterStream::noteDeliveredTag(const std::string& tag, int sid) {
    // Indexing creates the entry, so the tag is recorded as delivered even when sid is -1 or above
    // 255 and no plug-in bit can be set.
    PluginSet& plugins = m_deliveredTags[tag];
    if (sid >= 0 && sid < static_cast<int>(plugins.size())) {
        plugins.set(static_cast<std::size_t>(sid));
    }
}

void WriterStream::noteDeliveredPoints(const std::string& tag, int sid) {
    // Keeps every tag in the point map present in the general map as well.
    noteDeliveredTag(tag, sid);
    PluginSet& plugins = m_deliveredPointTags[tag];
    if (sid >= 0 && sid < static_cast<int>(plugins.size())) {
        plugins.set(static_cast<std::size_t>(sid));
    }
}

// Serves both causes with one call; when the metric is null and there are no writers either, the
// warning names the null metric.
int WriterStream::refuseMetric_i(const pwr::Metric* metric) const {
    if (metric == nullptr) {
        PW_WARNING("WARNING: Error pushing null Metric object to Writer stream.\n");
    } else {
        PW_WARNING("WARNING: No plugins setup for writer stream.\n");
    }
    return 1;
}

int WriterStream::writerRefusedMetric_i() {
    PW_WARNING("WARNING: Unable to push Metric object to writer plugin\n");
    return 1;
}

int WriterStream::pushTextMessage(const std::string& text) {
    pwr::TextMessage message;
    return message.setMessage(text);
}

int WriterStream::flush() {
    // Nothing to close counts as success here, whereas pushMessage treats the same state as an
    // error.
    if (m_writers == nullptr) {
        return 0;
    }
    int status = 0;
    for (WriterPlugin* writer : *m_writers) {
        if (writer->closeOutput() != 0) {
            status = 1;
        }
    }
    return status;
}
