// The summary file and everything it is assembled from: one spool per table and per text
// block, the notes and headers of the metric containers, and at the end the assembly of
// the file in the order of the output configuration.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/writers/text_table_spool.h"

namespace pwr {
class TextNotes;
}

class TextTableFile {
  public:
    static constexpr uint64_t kHeaderTextKey = ~uint64_t{0};
    static constexpr uint64_t kOtherTextKey = ~uint64_t{0} - 1;

    // Notes copied out of a table or container when they arrive.
    struct Notes {
        std::vector<std::string> pre;
        std::vector<std::string> post;
    };
    // Feature switch tag -> metric container tag -> container id.
    using TagMap = std::map<std::string, std::map<std::string, uint32_t>>;

    TextTableFile(const std::string& separator, const std::string& suffix);
    ~TextTableFile();
    TextTableFile(const TextTableFile&) = delete;
    TextTableFile& operator=(const TextTableFile&) = delete;

    // Forgets the previous run (spools, notes, headers, an output still open) and opens
    // outputBase + suffix; 0, or 1 with a warning.
    int open(const std::string& outputBase);
    // The spool under the key, made with that many columns when it is new.
    TextTableSpool* getSpool(uint64_t key, std::size_t columns, bool& created);
    TextTableSpool* getAttachedSpool(uint64_t key, std::size_t columns, bool& created);
    void setTableNotes(uint32_t messageId, const pwr::TextNotes& notes);
    void setContainerNotes(uint32_t containerId, const pwr::TextNotes& notes);
    void setContainerHeader(uint32_t containerId, const std::string& header);
    // Writes the file in the order the output configuration gives and closes it; 0, or 1
    // when there is no output or a write, a spool or the close failed.
    int close(const std::vector<uint32_t>& containerOrder, const TagMap& tags);

    const std::string& getPath() const { return m_path; }
    bool isOpen() const { return m_out != nullptr; }

  private:
    static Notes copyNotes(const pwr::TextNotes& notes);
    void writeNotes(const std::vector<std::string>& notes);
    std::vector<uint32_t> orderContainers(const std::vector<uint32_t>& containerOrder, const TagMap& tags) const;

    std::string m_separator;
    std::string m_suffix;
    std::string m_path;
    FILE* m_out = nullptr;
    std::map<uint64_t, std::unique_ptr<TextTableSpool>> m_spools;
    std::map<uint64_t, std::unique_ptr<TextTableSpool>> m_attached;
    std::map<uint32_t, Notes> m_tableNotes;
    std::map<uint32_t, Notes> m_containerNotes;
    std::map<uint32_t, std::string> m_containerHeaders;
};
