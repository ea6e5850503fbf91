#include "runtime/writer_message.h"

#include "framework/plugin_environment.h"
#include "framework/writer_stream.h"
#include "runtime/logging.h"

namespace pwr {

namespace {

// The process-wide message-id counter. It is never reset, so that an id kept from an
// earlier collection of the process never names a message of a later one; no message
// has id 0.
uint32_t g_nextMessageId = 1;

uint32_t takeMessageId() {
    if (g_nextMessageId == 0) {
        g_nextMessageId = 1;  // after a wrap
    }
    return g_nextMessageId++;
}

}  // namespace

WriterMessage::WriterMessage() : m_messageId(takeMessageId()) {}

int TextNotes::addNote(const std::string& text, TextLocation location) {
    m_notes[location].push_back(text);
    return 0;
}

bool TextNotes::getNotes(std::vector<std::string>& out, TextLocation location) const {
    const auto found = m_notes.find(location);
    if (found == m_notes.end() || found->second.empty()) {
        return false;
    }
    out = found->second;
    return true;
}

namespace {

// The environment's writer stream, or null after "ERROR: Writer stream is not initialized".
WriterStream* currentWriterStream() {
    auto* stream = g_pluginEnvironment != nullptr
                       ? static_cast<WriterStream*>(g_pluginEnvironment->getWriterStream())
                       : nullptr;
    if (stream == nullptr) {
        PW_ERROR("ERROR: Writer stream is not initialized\n");
    }
    return stream;
}

}  // namespace

TextMessage::TextMessage() {
    currentWriterStream();
}

int TextMessage::setMessage(const std::string& text) {
    m_text = text;
    WriterStream* stream = currentWriterStream();
    return stream != nullptr ? stream->pushMessage(*this) : 1;
}

int MetricContainerInfoMessage::setContainerHeader(const std::string& header) {
    const std::string rule(header.size(), '=');
    m_containerHeader.clear();
    m_containerHeader.reserve(header.size() * 3 + 2);
    m_containerHeader += rule;
    m_containerHeader += '\n';
    m_containerHeader += header;
    m_containerHeader += '\n';
    m_containerHeader += rule;
    return 0;
}

}  // namespace pwr
