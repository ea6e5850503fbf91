// The raw sample dump: recorded driver messages of chosen features written as text beside
// the result, either as one section of lines "<cpu>\t<timestamp>\t<tag>" followed by the
// decoded payload (raw layout), or as one section per kind of message whose lines show
// the time since the section's first line and one column per operation (timeline layout).
//
// Every dumper collects its text in a buffer of its own and writes it to the shared
// output stream in large blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/driver_interface.h"

class MetricPlugin;

namespace pwr {
class MsgMetadata;
}

class OrgSampleDumper {
  public:
    // The message metadata of the dumped messages, under their message keys.
    using MetadataMap = std::map<uint64_t, const pwr::MsgMetadata*>;
    // Writes count bytes of the payload at cursor (which it may advance; end bounds it)
    // as text to the line: 0, or -1.
    using DumpFunction = int (*)(std::ostream& line, std::size_t count, const uint8_t*& cursor,
                                 const uint8_t* end);
    struct DumpRow {
        DumpFunction function;
        uint16_t unitSize;
    };
    static constexpr std::size_t kBufferSize = 0x100000;

    // The metadata map is the dump's, read for every message.
    OrgSampleDumper(double clockMHz, bool timeline, std::ostream& out, const MetadataMap& metadata);
    ~OrgSampleDumper();
    OrgSampleDumper(const OrgSampleDumper&) = delete;
    OrgSampleDumper& operator=(const OrgSampleDumper&) = delete;

    // Writes one message as one line (the section header first, with the first message).
    // -1 when its metadata is unknown or one of its operations cannot be dumped; the line
    // then ends after its prefix.
    int dumpOriginalSamples(const pv_driver_msg* message, MetricPlugin* plugin);
    void writeHeader(const pwr::MsgMetadata& metadata);
    void writeLinePrefix(uint16_t cpu, uint64_t timestamp);
    // The text and an end of line.
    void writeLine(const std::string& text);
    void write(const std::string& text) { write(text.data(), text.size()); }
    void write(const char* text, std::size_t size);
    // Writes the buffered text to the output stream.
    void flush();

    // The operation keywords that can be dumped, with their functions and unit sizes.
    static const std::map<std::string, DumpRow>& operationTable();

    // Little-endian unsigned value of 1, 2, 4 or 8 bytes, as "  0x" and lower-case
    // hexadecimal; the line stays hexadecimal.
    static int dumpUnsignedPayload(std::ostream& line, std::size_t count, const uint8_t*& cursor,
                                   const uint8_t* end);
    // Up to 8 bytes at a time as "  " and a decimal little-endian number.
    static int dumpWordPayload(std::ostream& line, std::size_t count, const uint8_t*& cursor,
                               const uint8_t* end);
    // Up to 8 bytes at a time as "  " and a hexadecimal little-endian number.
    static int dumpHexWordPayload(std::ostream& line, std::size_t count, const uint8_t*& cursor,
                                  const uint8_t* end);
    // The path/value pairs at the cursor as `  "path"=>value`, in path order; the cursor
    // does not move.
    static int dumpFilePayload(std::ostream& line, std::size_t count, const uint8_t*& cursor,
                               const uint8_t* end);

  private:
    // Dumps the operations of the message into the line: false when one fails.
    bool dumpOperations(const pwr::MsgMetadata& metadata, const pv_driver_msg& message);

    double clockMHz;
    uint64_t firstTimestamp = 0;
    bool headerWritten = false;
    bool timeline;
    std::ostream& out;
    const MetadataMap& metadata;
    std::vector<char> buffer;
    std::size_t used = 0;
    std::ostringstream line;
};
