#include "runtime/tokenizer.h"

#include <cstring>
#include <string_view>

namespace pwr {

namespace {

// Finds the extent [start, end) of the next token at or after from; false when none.
bool findToken(const std::string& text, std::string_view delimiters, size_t from, size_t& start,
               size_t& end) {
    start = text.find_first_not_of(delimiters, from);
    if (start == std::string::npos) {
        return false;
    }
    end = text.find_first_of(delimiters, start);
    if (end == std::string::npos) {
        end = text.size();
    }
    return true;
}

}  // namespace

Tokenizer::Tokenizer(const std::string& text, const char* delimiters)
    : m_text(text), m_delimiters(delimiters) {
    split_i(m_text, m_delimiters, m_tokens);
}

Tokenizer::Tokenizer(const Tokenizer& other)
    : m_text(other.m_text),
      m_delimiters(other.m_delimiters),
      m_cursor(other.m_cursor),
      m_tokens(other.m_tokens) {}

Tokenizer& Tokenizer::operator=(const Tokenizer& other) {
    if (this != &other) {
        m_text = other.m_text;
        m_delimiters = other.m_delimiters;
        m_cursor = other.m_cursor;
        m_tokens = other.m_tokens;
        m_lastToken.reset();
    }
    return *this;
}

Tokenizer::~Tokenizer() = default;

void Tokenizer::split_i(const std::string& text, const char* delimiters, std::vector<std::string>& out) {
    if (delimiters == nullptr) {
        return;
    }
    const std::string_view set(delimiters);
    size_t start = 0;
    size_t end = 0;
    while (findToken(text, set, end, start, end)) {
        out.emplace_back(text, start, end - start);
    }
}

std::vector<std::string> Tokenizer::get_all_tokens(const char* delimiters) const {
    if (delimiters == m_delimiters || m_text.empty()) {
        return m_tokens;
    }
    std::vector<std::string> tokens;
    split_i(m_text, delimiters, tokens);
    return tokens;
}

char* Tokenizer::get_next_token(const char* delimiters) {
    m_lastToken.reset();
    if (delimiters == nullptr || m_text.empty()) {
        return nullptr;
    }
    size_t start = 0;
    size_t end = 0;
    if (!findToken(m_text, delimiters, m_cursor.first, start, end)) {
        m_cursor.first = m_text.size();
        return nullptr;
    }
    const size_t length = end - start;
    m_lastToken = std::make_unique<char[]>(length + 1);
    std::memcpy(m_lastToken.get(), m_text.data() + start, length);
    m_lastToken[length] = '\0';
    // The delimiter that ended the token is consumed, whatever the next call's set.
    m_cursor = {end < m_text.size() ? end + 1 : end, end};
    return m_lastToken.get();
}

std::string Tokenizer::str_get_next_token() {
    const char* token = get_next_token(m_delimiters);
    return token != nullptr ? std::string(token) : std::string();
}

}  // namespace pwr
