// Splits a text into tokens: maximal runs of characters none of which is a delimiter.
// Runs of delimiters, also at either end, give no empty tokens.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pwr {

class Tokenizer {
  public:
    // Splits the whole text at once. The delimiter set is not copied: it must outlive the
    // tokenizer. A null delimiter set or an empty text gives no tokens.
    Tokenizer(const std::string& text, const char* delimiters);
    // A copy starts without a handed-out token of its own.
    Tokenizer(const Tokenizer& other);
    Tokenizer& operator=(const Tokenizer& other);
    ~Tokenizer();

    const std::vector<std::string>& get_all_tokens() const { return m_tokens; }
    // The text split at other delimiters (the stored list and the cursor stay as they are);
    // the stored list for the constructor's delimiter pointer, nothing for null.
    std::vector<std::string> get_all_tokens(const char* delimiters) const;

    // The next token from the cursor, skipping delimiters first; null when none is left.
    // The delimiter that ends the token is consumed with it (as strtok does).
    // The text belongs to the tokenizer and stays valid until the next call or its end.
    char* get_next_token(const char* delimiters);
    char* get_next_token() { return get_next_token(m_delimiters); }
    // The next token as a string, empty when none is left.
    std::string str_get_next_token();

  private:
    static void split_i(const std::string& text, const char* delimiters, std::vector<std::string>& out);

    std::string m_text;
    const char* m_delimiters;
    std::pair<size_t, size_t> m_cursor{0, 0};  // start of the next token, end of the current one
    std::vector<std::string> m_tokens;
    std::unique_ptr<char[]> m_lastToken;
};

}  // namespace pwr
