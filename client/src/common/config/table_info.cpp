/*
 * Stores a table's settings as key and value texts, where the first value set for a key wins. The
 * yes-or-no queries go through getConfigEntry, so an absent key reads as no, except for "TABLE".
 */
#include "config/table_info.h"

#include <utility>

#include "runtime/logging.h"

namespace pwr {

TableInfo::TableInfo(TableInfo&& other) noexcept : m_entries(std::move(other.m_entries)) {
    // A moved-from map has unspecified contents; clearing it makes the source reliably empty.
    other.m_entries.clear();
}

TableInfo& TableInfo::operator=(const TableInfo& other) {
    if (this != &other) {
        m_entries.clear();
        m_entries = other.m_entries;
    }
    return *this;
}

TableInfo& TableInfo::operator=(TableInfo&& other) noexcept {
    if (this != &other) {
        // Clearing before the swap hands other an empty map instead of this table's old entries.
        m_entries.clear();
        m_entries.swap(other.m_entries);
    }
    return *this;
}

bool TableInfo::setKeyValuePair(const std::string& key, const std::string& value) {
    if (m_entries.emplace(key, value).second) {
        return true;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kOutputConfigParserTag,
               "WARNING: Config table info (%s) entry already present for metric table\n", key.c_str());
    return false;
}

bool TableInfo::isTableDisplayed() const {
    // No "TABLE" entry means shown; "NO", but also "yes", hides the table.
    return !isKeySet("TABLE") || isConfigEntryYesOrNo("TABLE");
}

bool TableInfo::getConfigEntry(const std::string& key, std::string& value) const {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return false;
    }
    value = it->second;
    return true;
}

bool TableInfo::isConfigEntryYesOrNo(const std::string& key) const {
    std::string value;
    return getConfigEntry(key, value) && value == "YES";
}

}  // namespace pwr
