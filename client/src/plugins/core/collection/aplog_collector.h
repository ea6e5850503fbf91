// The collector of APLOG operations: it follows an application log ("/logs/aplog", else
// "/data/logs/aplog") and notes the timestamp text of its newest line at the start, at every
// poll and at the end. It writes no record: its section holds only the descriptor, and the
// collection's start and stop times travel in the collection data.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "framework/metadata.h"
#include "plugins/core/collection/single_value_operation.h"
#include "plugins/core/collection/triggered_section_collector.h"

class APLOGOperationMetadata : public pwr::OperationMetadata {
  public:
    explicit APLOGOperationMetadata(const std::string& filter) : pwr::OperationMetadata(filter, "APLOG", 0) {}
};

// "FILTER" stores the filter; any other key changes nothing.
class APLOGOperation : public SingleValueOperationOf<APLOGOperation, APLOGOperationMetadata> {
  public:
    APLOGOperation() : SingleValueOperationOf("APLOG", "FILTER") {}
    const std::string& getFilter() const { return value(); }
};

// A registered message: its ids, and the timestamp texts read at polls by the time they
// were read.
struct AplogMessageElement {
    pv_driver_msg message{};
    std::map<uint64_t, std::string> texts;
};

class PVAplogCollector : public TriggeredSectionCollector<AplogMessageElement> {
  public:
    using MessageElement = AplogMessageElement;
    static constexpr std::size_t kTimestampChars = 18;

    PVAplogCollector();

    int beginCollection() override;
    int endCollection() override;
    // 1 when the log cannot be read.
    int pollCollection() override;

    // The first 18 characters of the newest line of the log that has at least 18: true, or
    // false with a warning.
    bool readLastTimestamp(std::string& text) const;

    const std::string& getLogPath() const { return m_logPath; }
    const std::string& getBeginLine() const { return m_beginLine; }
    const std::string& getEndLine() const { return m_endLine; }

  private:
    void addMessage(const pwr::InputMsg* message) override;
    // Finds the log: -1 when neither can be opened.
    int openSources() override;

    std::string m_beginLine;
    std::string m_endLine;
    bool m_logOpened = false;
    std::string m_logPath = "/logs/aplog";
};
