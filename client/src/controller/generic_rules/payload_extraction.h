// Taking one operation's value out of a message payload for the generic metric rules.
// A payload holds the values of the message's operations one after the other, each as
// many bytes as its operation's size, integers little-endian. A file operation, alone in
// its message, has path/value pairs as its payload (framework/path_value_pairs.h) and
// reads the one value as a number. Every read is bounded by the bytes left in the payload.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// One operation of a message: the name its value is known by in the rules (the middle
// part of PREFIX_NAME_OPERATION), the operation keyword ("MSR", "TELEM", "FILE", ...) and
// the bytes its value takes in the payload.
struct OperationRecord {
    std::string valueName;
    std::string keyword;
    uint64_t size = 0;
};

// The value of one operation. Reused from message to message: extracting an integer
// value allocates nothing.
class OperationValue {
  public:
    // What rules read: the integer, or the number that a file's value text gives (strtod).
    double number() const { return m_number; }
    // The integer read from the payload (0 for a file value).
    uint64_t integer() const { return m_integer; }
    bool isFileValue() const { return m_fromFile; }
    // The value text: the integer in decimal, or the file's value text.
    std::string text() const;

    void setInteger(uint64_t value);
    void setFileText(const std::string& text);

  private:
    double m_number = 0.0;
    uint64_t m_integer = 0;
    bool m_fromFile = false;
    std::string m_fileText;
};

// Extracts the value of the operation whose bytes start at position, with available bytes
// left in the payload. Sizes 1, 2, 4 and 8 read that many bytes, 16 reads the second eight;
// a "FILE" operation reads the rest of the payload as path/value pairs. False, with a
// message, for size 0, an unsupported size, a value beyond the payload or a bad file value.
// With a cause, a failure also puts there why the value could not be taken, in words a user
// reads after "refused: " (the path of a bad file value, how many files a pattern matched).
bool extractOperationValue(const uint8_t* position, std::size_t available, const OperationRecord& record,
                           OperationValue& value, std::string* cause = nullptr);

// The single numeric value of a file payload of length bytes. False, with a warning, when
// the pairs cannot be read, hold no pair, hold more than one path, or the value is not a
// number; the cause as above.
bool extractFileValue(const uint8_t* payload, std::size_t length, OperationValue& value,
                      std::string* cause = nullptr);

// False for the telemetry marker 0xF00DF00DF00DF00D and for values whose upper 32 bits are
// all ones.
bool isValidTelemetryValue(uint64_t value);
