// One entry of the help output: a command-line option, a feature or feature group, an
// output format, or a feature's own sub-option. An entry prints itself as an aligned
// text line for the console help (printOption) and as a JSON object for the JSON help.
#pragma once
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pwr::usage {

// The number of tabs that indent an entry. Level 3 has a layout of its own: two tabs
// and a blank column, used for the sub-options listed under an individual feature.
using TabLevel = unsigned int;

class Option {
  public:
    // Index of an attribute key; the order is that of the key table.
    enum Attribute {
        Name = 0,
        Description,
        Abbreviation,
        NormalName,
        Arg,
        ArgDefault,
        ArgUnits,
        ArgType,
        Notes,
        Alias,
        AttributeCount
    };

    // The full constructor. The last flag marks an individual feature whose sub-options
    // are listed under it.
    explicit Option(const std::string& name = "", const std::string& description = "",
                    const std::string& abbreviation = "", const std::string& arg = "",
                    const std::string& argType = "", const std::string& argUnits = "",
                    const std::string& argDefault = "", const std::vector<std::string>& validArgs = {},
                    const std::string& notes = "", const TabLevel& level = 1,
                    bool isIndividualFeature = false);
    Option(const std::string& name, const std::string& description, const TabLevel& level,
           bool isIndividualFeature);
    Option(const std::string& name, const std::string& description, const TabLevel& level,
           const std::string& notes, bool isIndividualFeature);
    Option(const Option&) = default;
    Option(Option&&) = default;
    Option& operator=(const Option&) = default;
    Option& operator=(Option&&) = default;
    ~Option() = default;

    // The key under which an attribute is stored ("name", "normal name", ...).
    static const char* attributeKey(Attribute attribute);

    std::string getAttribute(const Attribute& attribute) const;
    // The "name" value, or the "abbreviation" value when the name is empty.
    std::string getName() const;
    // The name without leading and trailing '-', inner '-' turned into blanks.
    std::string getNormalizedName() const;
    const std::vector<std::string>& getValidArgs() const { return m_validArgs; }
    void appendValidArgs(const std::vector<std::string>& args);
    void setValidArgs(const std::vector<std::string>& args) { m_validArgs = args; }
    // Sets the argument's default value and the "[default ...]" its description ends with, which
    // says shown (a number, or words where the default is not one).
    void setDefault(const std::string& value, const std::string& shown);
    TabLevel getTabLevel() const { return m_level; }
    bool isIndividualFeature() const { return m_isIndividualFeature; }
    int getNameColumnWidth() const { return m_nameColumnWidth; }

    // The description laid out for the description column (no trailing line end).
    std::string getFormattedDescription() const;

    // Adds the entry to a JSON object (a null value becomes one) as a member named by
    // getName(). Any other JSON type is left alone, with a warning.
    void formatJson(nlohmann::json& target) const;

    friend std::ostream& printOption(std::ostream& out, const Option& option);

  protected:
    void init(const std::string& name, const std::string& description, const std::string& abbreviation,
              const std::string& arg, const std::string& argType, const std::string& argUnits,
              const std::string& argDefault, const std::vector<std::string>& validArgs,
              const std::string& notes, const TabLevel& level, bool isIndividualFeature);

    std::string getAlias() const;
    void formatWhitespace(std::stringstream& out) const;
    std::string getNameColumnFormat() const;
    std::string formatSubOption() const;
    std::string getTabString() const;
    static std::string stripChars(const std::string& text, const std::vector<char>& chars);

  private:
    std::map<std::string, std::string> m_attributes;
    std::vector<std::string> m_validArgs;
    TabLevel m_level = 1;
    bool m_isIndividualFeature = false;
    int m_nameColumnWidth = 25;
};

// Writes the text entry of an option in one piece, without a line end.
std::ostream& printOption(std::ostream& out, const Option& option);

}  // namespace pwr::usage
