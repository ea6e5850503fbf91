/*
 * Turns recorded driver messages into lines of text, as a raw dump or as a timeline, and collects
 * them in a buffer that goes to the output stream in blocks. dumpOriginalSamples drives it: it
 * finds the metadata by key, writes the header once, then the line prefix, then the decoded
 * payload. operationTable picks the decoding function for an operation, and these functions share
 * one cursor through the payload. Text still in the buffer reaches the stream only through
 * flush(), which the destructor does not call, so a flush() has to follow the last message.
 */
#include "controller/org_sample_dumper.h"

#include <algorithm>
#include <cstring>
#include <iomanip>

#include "framework/metadata.h"
#include "framework/path_value_pairs.h"
#include "framework/plugin.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {

constexpr const char* kOrgSampleDumperDashLine = "-----------------------------------------------";
constexpr std::size_t kWordBytes = 8;

// Packs three ids into the number under which the metadata map is searched: plugin 1, metric 2,
// message 3 give 0x100020003. The ids stay apart as long as the metric and message ids fit in 16
// bits.
uint64_t messageKey(const pv_driver_msg& message) {
    return (uint64_t{message.plugin_id} << 32) | (uint64_t{message.metric_id} << 16) | message.msg_id;
}

// The little-endian value of count (at most 8) bytes.
uint64_t littleEndian(const uint8_t* bytes, std::size_t count) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The first byte is the lowest on any host: 0x34 0x12 gives 0x1234. The widening to 64
        // bits comes before the shift, which can reach 56 bits.
        value |= uint64_t{bytes[i]} << (8 * i);
    }
    return value;
}

// False, with a warning, when fewer than count bytes are left before end.
bool hasBytes(const uint8_t* cursor, const uint8_t* end, std::size_t count) {
    // The order is checked before the subtraction, because a negative difference would become a
    // huge size. Without a payload both pointers are null and a request for bytes fails.
    if (cursor <= end && static_cast<std::size_t>(end - cursor) >= count) {
        return true;
    }
    PW_WARNING("WARNING: payload ends before the %zu bytes of its operation!\n", count);
    return false;
}

// Words of up to 8 bytes, each as two spaces and the number in the base that write sets.
template <typename WriteWord>
int dumpWords(std::size_t count, const uint8_t*& cursor, const uint8_t* end, WriteWord writeWord) {
    // A count that is no multiple of 8 ends in a shorter word: 20 bytes are read as 8, 8 and 4.
    while (count > 0) {
        const std::size_t bytes = std::min(count, kWordBytes);
        if (!hasBytes(cursor, end, bytes)) {
            return -1;
        }
        writeWord(littleEndian(cursor, bytes));
        cursor += bytes;
        count -= bytes;
    }
    return 0;
}

}  // namespace

// The number in a row is the largest chunk dumpOperations passes in one call, and also the count
// for an operation whose metadata gives no size. 0 marks a function that is called once and reads
// to the end of the payload.
const std::map<std::string, OrgSampleDumper::DumpRow>& OrgSampleDumper::operationTable() {
    static const std::map<std::string, DumpRow> table = {
        {"MSR", {&dumpUnsignedPayload, 8}},  {"PCI", {&dumpUnsignedPayload, 4}},
        {"MMIO", {&dumpUnsignedPayload, 4}}, {"CONFIGDB", {&dumpUnsignedPayload, 4}},
        {"IPC", {&dumpUnsignedPayload, 4}},  {"MAILBOX", {&dumpUnsignedPayload, 4}},
        {"NIVMOR", {&dumpWordPayload, 72}},  {"FILE", {&dumpFilePayload, 0}},
        {"CONSTANT", {&dumpFilePayload, 0}}, {"TELEM", {&dumpHexWordPayload, 8}},
        {"I2C", {&dumpUnsignedPayload, 1}},  {"FTRACE", {&dumpFilePayload, 0}},
        {"ETW", {&dumpFilePayload, 0}},      {"AGGR-TELEM", {&dumpUnsignedPayload, 8}},
    };
    return table;
}

OrgSampleDumper::OrgSampleDumper(double clockMHz, bool timeline, std::ostream& out,
                                 const MetadataMap& metadata)
    : clockMHz(clockMHz), timeline(timeline), out(out), metadata(metadata), buffer(kBufferSize) {}

OrgSampleDumper::~OrgSampleDumper() = default;

void OrgSampleDumper::write(const char* text, std::size_t size) {
    while (size > 0) {
        const std::size_t room = buffer.size() - used;
        const std::size_t part = std::min(room, size);
        std::memcpy(buffer.data() + used, text, part);
        used += part;
        text += part;
        size -= part;
        // A full buffer is flushed at once, so there is always room at the top of the loop.
        // Without this the next part would be 0 bytes long and the loop would not end.
        if (used == buffer.size()) {
            flush();
        }
    }
}

void OrgSampleDumper::flush() {
    if (used > 0) {
        out.write(buffer.data(), static_cast<std::streamsize>(used));
    }
    used = 0;
}

void OrgSampleDumper::writeLine(const std::string& text) {
    write(text);
    write("\n", 1);
}

void OrgSampleDumper::writeHeader(const pwr::MsgMetadata& message) {
    std::string header;
    if (!timeline) {
        header = "Dumping RAW Messages";
    } else {
        header = message.getCapName() + "::" + message.getMsgName() + "\nCPU\t   Time";
        const auto& table = operationTable();
        for (const pwr::OperationMetadata* operation : message.getMetaValues()) {
            // dumpOperations skips the same operations, so one without a dump function gets
            // neither a title nor a value.
            if (table.find(operation->getOperation()) == table.end()) {
                PW_WARNING("WARNING: no org dump function for operation %s found!\n",
                           operation->getOperation().c_str());
                continue;
            }
            header += "\t";
            if (!operation->getOrgMsgTag().empty()) {
                header += operation->getOrgMsgTag();
                continue;
            }
            // The title is the second part of the name: "A_B_C" gives "B". With fewer parts the
            // tab is already written, so the column stays without a title.
            const pwr::Tokenizer tokens(operation->getName(), "_");
            const auto& parts = tokens.get_all_tokens();
            if (parts.size() < 2) {
                PW_WARNING("WARNING: invalid op metadata name %s: MUST have at least two tokens!\n",
                           operation->getName().c_str());
                continue;
            }
            header += parts[1];
        }
    }
    write(std::string(kOrgSampleDumperDashLine) + "\n" + header + "\n" + kOrgSampleDumperDashLine + "\n");
}

void OrgSampleDumper::writeLinePrefix(uint16_t cpu, uint64_t timestamp) {
    std::ostringstream prefix;
    prefix << cpu;
    if (!timeline) {
        prefix << "\t" << timestamp;
    } else {
        // 0 means that no origin is set yet; the first non-zero timestamp becomes the origin and
        // its own line shows 0.00.
        if (firstTimestamp == 0) {
            firstTimestamp = timestamp;
        }
        // Ticks divided by MHz are microseconds, and a further 1000 makes milliseconds: at 2000
        // MHz, 3000000 ticks give 1.50.
        const double elapsed = static_cast<double>(timestamp - firstTimestamp) / clockMHz / 1000.0;
        prefix << "\t" << std::fixed << std::setprecision(2) << std::setw(7) << elapsed;
    }
    write(prefix.str());
}

bool OrgSampleDumper::dumpOperations(const pwr::MsgMetadata& message, const pv_driver_msg& record) {
    const uint8_t* cursor = record.payload;
    const uint8_t* const end = record.payload != nullptr ? record.payload + record.payload_len : nullptr;
    const auto& table = operationTable();
    for (const pwr::OperationMetadata* operation : message.getMetaValues()) {
        const auto row = table.find(operation->getOperation());
        if (row == table.end()) {
            PW_DEBUG("DEBUG: no org dump function for operation %s found!\n",
                     operation->getOperation().c_str());
            continue;
        }
        const DumpRow& dump = row->second;
        std::size_t size = operation->getSize();
        if (size == 0 || dump.unitSize == 0) {
            // One call: the unit for an operation without a size, the whole size for a
            // function that reads its own extent.
            if (dump.function(line, size == 0 ? dump.unitSize : size, cursor, end) != 0) {
                return false;
            }
            continue;
        }
        // A large operation is split: 12 bytes with a unit of 8 take one call for 8 and one for 4.
        // The last chunk must still be a count that the function accepts.
        while (size > 0) {
            const std::size_t chunk = std::min<std::size_t>(dump.unitSize, size);
            if (dump.function(line, chunk, cursor, end) != 0) {
                return false;
            }
            size -= chunk;
        }
    }
    return true;
}

// A null message or an unknown key returns before any output. After that the prefix is written
// first, while the rest is built in line and written only when complete, so values decoded before
// a failure do not show.
int OrgSampleDumper::dumpOriginalSamples(const pv_driver_msg* message, MetricPlugin* plugin) {
    if (message == nullptr) {
        return -1;
    }
    const uint64_t key = messageKey(*message);
    const auto found = metadata.find(key);
    if (found == metadata.end() || found->second == nullptr) {
        PW_WARNING("WARNING: couldn't find a valid msg metadata for msg with key = %lld\n",
                   static_cast<long long>(key));
        return -1;
    }
    const pwr::MsgMetadata& message_metadata = *found->second;
    if (!headerWritten) {
        writeHeader(message_metadata);
        headerWritten = true;
    }
    std::string tag;
    std::string payloadText;
    if (!timeline) {
        // Only the raw layout asks the plugin for its own tag and payload text. In the timeline
        // layout both stay empty, so the operations are decoded there.
        if (plugin != nullptr) {
            plugin->getOrgMsgTag(message, tag);
            plugin->getOrgMsgPayload(message, payloadText);
        }
        if (tag.empty()) {
            tag = message_metadata.getCapName() + "::" + message_metadata.getMsgName();
        }
    }
    writeLinePrefix(message->cpuidx, message->tsc);
    // The stream is reused for every message. Emptying it drops what a failed dump left behind,
    // and the base goes back to decimal because dumpUnsignedPayload leaves it hexadecimal.
    line.str("");
    line.clear();
    line.setf(std::ios::dec, std::ios::basefield);
    if (!tag.empty()) {
        line << "\t" << tag;
    }
    if (!payloadText.empty()) {
        line << payloadText;
    } else if (!dumpOperations(message_metadata, *message)) {
        // The prefix is already out: the line ends there.
        write("\n", 1);
        return -1;
    }
    writeLine(line.str());
    return 0;
}

int OrgSampleDumper::dumpUnsignedPayload(std::ostream& line, std::size_t count, const uint8_t*& cursor,
                                         const uint8_t* end) {
    if (count != 1 && count != 2 && count != 4 && count != 8) {
        PW_WARNING("WARNING: Unsupported size %zu passed to dumpUnsignedPayload!\n", count);
        return -1;
    }
    if (!hasBytes(cursor, end, count)) {
        return -1;
    }
    // The width pads "0x" with two spaces and holds for that text only: the bytes 0x34 0x12 come
    // out as "  0x1234".
    line << std::setw(4) << "0x" << std::hex << littleEndian(cursor, count);
    cursor += count;
    return 0;
}

int OrgSampleDumper::dumpWordPayload(std::ostream& line, std::size_t count, const uint8_t*& cursor,
                                     const uint8_t* end) {
    // The base is set for each word, since an earlier operation may have left the line
    // hexadecimal.
    return dumpWords(count, cursor, end, [&line](uint64_t word) { line << "  " << std::dec << word; });
}

int OrgSampleDumper::dumpHexWordPayload(std::ostream& line, std::size_t count, const uint8_t*& cursor,
                                        const uint8_t* end) {
    return dumpWords(count, cursor, end,
                     [&line](uint64_t word) { line << "  " << std::hex << word << std::dec; });
}

int OrgSampleDumper::dumpFilePayload(std::ostream& line, std::size_t, const uint8_t*& cursor,
                                     const uint8_t* end) {
    std::map<std::string, std::string> pairs;
    // The count parameter is ignored: everything from the cursor to the end is parsed, and a null
    // cursor counts as 0 bytes.
    const std::size_t length =
        cursor != nullptr && cursor <= end ? static_cast<std::size_t>(end - cursor) : 0;
    if (pwr::parsePathValuePairs(cursor, length, pairs) != 0) {
        PW_WARNING("WARNING: couldn't parse file payload!\n");
        return -1;
    }
    for (const auto& [path, value] : pairs) {
        line << "  \"" << path << "\"=>" << value;
    }
    return 0;
}
