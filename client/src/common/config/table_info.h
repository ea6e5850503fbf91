// The output-configuration settings of one summary table: its title, whether it is
// shown or transposed, the notes printed before and after it, and whether its total is
// suppressed. A small map from key word to value text with value semantics; filled
// once while the output configuration is parsed and read-only afterwards.
#pragma once
#include <map>
#include <string>

namespace pwr {

// Component log tag of the output configuration code.
inline constexpr const char* kOutputConfigParserTag = "output-config-parser";

class TableInfo {
  public:
    using const_iterator = std::map<std::string, std::string>::const_iterator;

    TableInfo() = default;
    TableInfo(const TableInfo& other) = default;
    TableInfo(TableInfo&& other) noexcept;
    TableInfo& operator=(const TableInfo& other);
    TableInfo& operator=(TableInfo&& other) noexcept;
    ~TableInfo() = default;

    // Inserts a new key; a key already present keeps its value, warns and gives false.
    bool setKeyValuePair(const std::string& key, const std::string& value);

    bool isKeySet(const std::string& key) const { return m_entries.count(key) != 0; }
    bool isEmpty() const { return m_entries.empty(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }

    bool getTableTitle(std::string& title) const { return getConfigEntry("TITLE", title); }
    bool isTableTransposed() const { return isConfigEntryYesOrNo("TRANSPOSE"); }
    // Shown unless a "TABLE" entry says anything but "YES".
    bool isTableDisplayed() const;
    bool getPreTableNote(std::string& text) const { return getConfigEntry("PRE-TABLE-TEXT", text); }
    bool getPostTableNote(std::string& text) const { return getConfigEntry("POST-TABLE-TEXT", text); }
    bool suppressTotal() const { return isConfigEntryYesOrNo("SUPPRESS-TOTAL"); }

  private:
    // The value of a key; false, value untouched, when the key is absent.
    bool getConfigEntry(const std::string& key, std::string& value) const;
    // True only when the key is present and its value is exactly "YES".
    bool isConfigEntryYesOrNo(const std::string& key) const;

    std::map<std::string, std::string> m_entries;
};

}  // namespace pwr
