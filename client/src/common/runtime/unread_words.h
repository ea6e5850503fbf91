// Words a feature could not read. The collection driver gives all ones for a register, MMIO
// word or configuration dword it cannot read (the word is missing, the device is gone or in
// D3), as the hardware does; where all ones is no possible value of the word, such a word is
// no reading. Its sample is left out of what the word feeds, never read as 0 or as another
// entity's value, and the loss is said once per word at the default verbosity:
//
//   ERROR: <feature>: The <what> reads all ones (no reading); <consequence>
//
// Each plug-in keeps one UnreadWords per feature (or per instance) and keys its words as it
// likes (a register index, a position in the sample, an address). Saying costs a short search
// of the words said so far and allocates only the first time a word is said.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pwr {

// The record (a collector metadata record of this name) that keeps the features with a
// register the operating system denied in the collection, each a value keyed by its name.
inline constexpr const char* kDeniedRegistersRecordName = "DENIED-REGISTERS";

inline constexpr bool readsAllOnes(uint32_t word) {
    return word == UINT32_MAX;
}
inline constexpr bool readsAllOnes(uint64_t word) {
    return word == UINT64_MAX;
}

class UnreadWords {
  public:
    // The usual consequence: the samples that read the word so are left out.
    static constexpr const char* kSamplesLeftOut = "the samples that read so are left out of the report";

    UnreadWords() = default;
    explicit UnreadWords(std::string feature) : m_feature(std::move(feature)) {}
    void setFeature(std::string feature) { m_feature = std::move(feature); }
    const std::string& feature() const { return m_feature; }

    // Whether word `key` has been said.
    bool said(uint64_t key) const;

    // Says word `key` (the first time only): "ERROR: <feature>: The <what> reads all ones (no
    // reading); <consequence>". True the first time.
    bool say(uint64_t key, const char* what, const char* consequence = kSamplesLeftOut);
    bool say(uint64_t key, const std::string& what, const char* consequence = kSamplesLeftOut) {
        return say(key, what.c_str(), consequence);
    }

    // The same, with the word named by `describe()` (a callable giving its text), which is
    // called only the first time: a caller that builds the name spends nothing on the samples
    // that read the word so after that.
    template <typename Describe, typename = decltype(std::string(std::declval<Describe&>()()))>
    bool say(uint64_t key, Describe&& describe, const char* consequence = kSamplesLeftOut) {
        if (said(key)) {
            return false;
        }
        const std::string what = describe();
        return say(key, what.c_str(), consequence);
    }

    // Marks word `key` said without saying it (a caller whose line is its own); true the
    // first time.
    bool mark(uint64_t key);

    // How many words have been said.
    std::size_t count() const { return m_said.size(); }
    void clear() { m_said.clear(); }

    // The features with a register the operating system denies (access denied) in the running
    // collection, said by the collector naming the register: their samples read it as all ones,
    // so a word of theirs that gives no reading is said without the cause "reads all ones",
    // which would name another. Cleared when a collection is set up.
    static void noteDeniedRegister(const std::string& feature);
    static void clearDeniedRegisters();
    // The features noted so far: the collection keeps them in its result (a record of
    // kDeniedRegistersRecordName, one value a feature), from which post-processing notes them
    // again, so that a stored result processed again says what the run said.
    static std::set<std::string> deniedRegisterFeatures();

    // The features that said a word while the samples of a run were processed: between these
    // two calls, every feature whose word is said is kept, and the second gives them (a feature
    // that gave no table after such a word measured nothing). Words said at set-up are not kept.
    static void startKeepingSampleWords();
    static std::set<std::string> stopKeepingSampleWords();

  private:
    std::string m_feature;
    std::vector<uint64_t> m_said;  // few words: searched in order
};

}  // namespace pwr
