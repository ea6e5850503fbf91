// Writer messages: the only things output writers receive. Senders build them, push them
// through the writer stream (which hands each one synchronously to every writer) and
// keep ownership. This file holds the common base, the notes that travel with tables
// and metric containers, and the small message kinds; the table message has its own file.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class WriterStream;

namespace pwr {

class TableMessage;
class UniqueId;
struct SystemMetadata;

// Which over-time table writers show for a metric container; its values belong to the
// metric containers and the writers.
using TimelineTableType = uint8_t;

enum class MessageType : int {
    Table = 0,
    Id = 1,
    Text = 2,
    System = 3,
    MetricContainerInfo = 4,
    HeaderText = 5,
};

class WriterMessage {
  public:
    virtual ~WriterMessage() = default;
    virtual MessageType getMessageType() const = 0;

    uint32_t getMessageId() const { return m_messageId; }
    uint32_t getMetricContainerId() const { return m_metricContainerId; }
    int setMetricContainerId(uint32_t id) {
        m_metricContainerId = id;
        return 0;
    }
    void addParentMessage(uint32_t id) { m_parentMessages.insert(id); }
    bool isChildOf(uint32_t id) const { return m_parentMessages.count(id) != 0; }

  protected:
    // Takes the next message id: 1 for the first message of the process; the counter is
    // never reset.
    WriterMessage();
    // A copy carries its source's id.
    WriterMessage(const WriterMessage&) = default;
    WriterMessage& operator=(const WriterMessage&) = default;

  private:
    uint32_t m_messageId;
    std::set<uint32_t> m_parentMessages;
    uint32_t m_metricContainerId = 0;
};

// Notes printed before and after a table, each location in the order added.
class TextNotes {
  public:
    enum TextLocation : int {
        PRE_TABLE = 0,
        POST_TABLE = 1,
    };

    int addPreTableNote(const std::string& text) { return addNote(text, PRE_TABLE); }
    int addPostTableNote(const std::string& text) { return addNote(text, POST_TABLE); }
    // True with the notes copied into out; false with out untouched when there are none.
    bool getPreTableNotes(std::vector<std::string>& out) const { return getNotes(out, PRE_TABLE); }
    bool getPostTableNotes(std::vector<std::string>& out) const { return getNotes(out, POST_TABLE); }

  private:
    int addNote(const std::string& text, TextLocation location);
    bool getNotes(std::vector<std::string>& out, TextLocation location) const;

    std::map<TextLocation, std::vector<std::string>> m_notes;
};

// Announces identified objects (handles and quantities) to writers; points to objects
// that the unique-id registry owns.
class IdMessage : public WriterMessage {
  public:
    using IdList = std::vector<const UniqueId*>;

    IdMessage() = default;
    IdMessage(const IdMessage&) = default;
    IdMessage(IdMessage&&) = default;
    IdMessage& operator=(const IdMessage&) = default;
    IdMessage& operator=(IdMessage&&) = default;

    MessageType getMessageType() const override { return MessageType::Id; }

    void addUniqueId(const UniqueId* object) { m_ids.push_back(object); }
    IdList::const_iterator begin() const { return m_ids.begin(); }
    IdList::const_iterator end() const { return m_ids.end(); }

  private:
    IdList m_ids;
};

// A text for the writers, delivered by setting it. Each delivery goes to the writer
// stream that the plug-in environment holds at that moment, so a message that outlives
// its stream never reaches a deleted one. Without a stream, building the message and
// setting its text each log "ERROR: Writer stream is not initialized", and nothing is
// delivered.
class TextMessage : public WriterMessage {
  public:
    TextMessage();

    MessageType getMessageType() const override { return MessageType::Text; }

    // Stores the text and pushes the message at once; returns the push status, or 1 when
    // there is no writer stream. Setting it again delivers it again.
    int setMessage(const std::string& text);
    const std::string& getMessage() const { return m_text; }

  private:
    std::string m_text;
};

// A text that writers print as a header.
class HeaderTextMessage : public TextMessage {
  public:
    MessageType getMessageType() const override { return MessageType::HeaderText; }
};

// The run's system metadata, not owned.
class SystemMessage : public WriterMessage {
  public:
    explicit SystemMessage(const SystemMetadata& metadata) : m_metadata(&metadata) {}

    MessageType getMessageType() const override { return MessageType::System; }
    const SystemMetadata* getSystemMetadata() const { return m_metadata; }

  private:
    const SystemMetadata* m_metadata;
};

// What writers learn about a metric container when it is finished. Notes and the static
// table belong to the container, which outlives the push.
class MetricContainerInfoMessage : public WriterMessage {
  public:
    MessageType getMessageType() const override { return MessageType::MetricContainerInfo; }

    int setTextInfo(const TextNotes* notes) {
        m_textInfo = notes;
        return 0;
    }
    const TextNotes* getTextInfo() const { return m_textInfo; }
    // Frames the header between two rules of "=" as long as the header.
    int setContainerHeader(const std::string& header);
    const std::string& getContainerHeader() const { return m_containerHeader; }
    int addStaticTableRowInfo(const TableMessage* table) {
        m_staticTableRows = table;
        return 0;
    }
    const TableMessage* getStaticTableRowInfo() const { return m_staticTableRows; }
    int setTimelineTableToDisplay(TimelineTableType type) {
        m_timelineTable = type;
        return 0;
    }
    TimelineTableType getTimelineTableToDisplay() const { return m_timelineTable; }
    int setMetricFeatureTag(const std::string& tag) {
        m_metricFeatureTag = tag;
        return 0;
    }
    const std::string& getMetricFeatureTag() const { return m_metricFeatureTag; }
    int setMetricContainerTag(const std::string& tag) {
        m_metricContainerTag = tag;
        return 0;
    }
    const std::string& getMetricContainerTag() const { return m_metricContainerTag; }

  private:
    const TextNotes* m_textInfo = nullptr;
    std::string m_containerHeader;
    const TableMessage* m_staticTableRows = nullptr;
    TimelineTableType m_timelineTable = 0;
    std::string m_metricFeatureTag;
    std::string m_metricContainerTag;
};

}  // namespace pwr
