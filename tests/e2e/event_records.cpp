// Lists the records of an event file, one a line, for the damage table of the end of a run:
//
//   e2e_event_records <file>
//
// prints "<offset> <kind> <user data bytes>" for each whole record, where the kind is the
// provider's first four bytes in hex and the event id ("a1b2c3d4-5012"), followed, for a
// record of at least 8 bytes of user data, by the 32-bit number at its fifth byte (in an
// info log's metadata record, the record's type). Exit status 0, or 2 when the file cannot
// be read.
//
//   e2e_event_records <file> <n> <copy>
//
// writes a copy of the file without its n-th whole record (from 0), its header untouched (it
// counts the bytes the file held). Exit status 0, or 2 when there is no such record.
//
//   e2e_event_records <file> --torn <offset>...
//
// lists the whole records of a file whose writes were cut short (a disk that filled within a
// write, then freed space): each offset is where the bytes of such a write end, and the
// records written after it begin there; a record that does not end before it is not whole.
//
// Given a ".pv2" result, prints "<offset> pv2 <plug-in>-<metric>-<message> <payload bytes> <event>"
// for each driver-message record of its collector sections (those after its two metadata sections), where
// <event> is 1 when the payload is an event record followed by its data (its first two bytes
// 112), else 0.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    const bool tornMode = argc >= 3 && std::strcmp(argv[2], "--torn") == 0;
    if (argc != 2 && argc != 4 && !tornMode) {
        std::fprintf(stderr, "usage: %s <event file> [<record> <copy>]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::perror(argv[1]);
        return 2;
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kRecord = 112;
    uint64_t word = 0;
    if (argc == 2 && bytes.size() >= 8 && (std::memcpy(&word, bytes.data(), 8), word >> 63) != 0) {
        // A .pv2 result: the format word, then sections of a 47-byte descriptor (body size, sorting,
        // clock text) and a body; the collector sections' bodies are 15-byte headers and payloads.
        constexpr std::size_t kDescriptor = 47;
        constexpr std::size_t kHeader = 15;
        for (std::size_t section = 8, index = 0; section + kDescriptor <= bytes.size(); ++index) {
            uint64_t size = 0;
            std::memcpy(&size, bytes.data() + section, sizeof(size));
            const std::size_t body = section + kDescriptor;
            const std::size_t end = size > bytes.size() - body ? bytes.size() : body + static_cast<std::size_t>(size);
            if (index >= 2) {
                for (std::size_t at = body; at + kHeader <= end;) {
                    uint16_t length = 0;
                    std::memcpy(&length, bytes.data() + at + 13, sizeof(length));
                    if (at + kHeader + length > end) {
                        break;
                    }
                    const bool event = length >= kRecord && bytes[at + kHeader] == kRecord && bytes[at + kHeader + 1] == 0;
                    std::printf("%zu pv2 %u-%u-%u %u %d\n", at, static_cast<unsigned>(bytes[at + 10]),
                                static_cast<unsigned>(bytes[at + 11]), static_cast<unsigned>(bytes[at + 12]),
                                static_cast<unsigned>(length), event ? 1 : 0);
                    at += kHeader + length;
                }
            }
            section = end;
        }
        return 0;
    }
    if (bytes.size() < 16) {
        return 0;
    }
    uint32_t headerSize = 0;
    std::memcpy(&headerSize, bytes.data() + 12, sizeof(headerSize));
    const long dropped = argc == 4 && !tornMode ? std::strtol(argv[2], nullptr, 10) : -1;
    std::vector<std::size_t> tornEnds;
    for (int i = 3; tornMode && i < argc; ++i) {
        tornEnds.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
    }
    long index = 0;
    for (std::size_t at = headerSize; at + kRecord <= bytes.size(); ++index) {
        // The end of the bytes written with this record: a torn write's, or the file's.
        std::size_t end = bytes.size();
        for (const std::size_t torn : tornEnds) {
            if (torn > at && torn < end) {
                end = torn;
            }
        }
        if (end < bytes.size()) {
            uint16_t length = 0;
            std::memcpy(&length, bytes.data() + at + 86, sizeof(length));
            if (at + kRecord > end || at + kRecord + length > end) {
                at = end;  // a part of a record: the next write begins after it
                continue;
            }
        }
        uint32_t provider = 0;
        uint16_t id = 0;
        uint16_t length = 0;
        std::memcpy(&provider, bytes.data() + at + 24, sizeof(provider));
        std::memcpy(&id, bytes.data() + at + 40, sizeof(id));
        std::memcpy(&length, bytes.data() + at + 86, sizeof(length));
        if (at + kRecord + length > bytes.size()) {
            break;
        }
        if (index == dropped) {
            std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(at));
            const std::size_t next = at + kRecord + length;
            out.write(reinterpret_cast<const char*>(bytes.data() + next),
                      static_cast<std::streamsize>(bytes.size() - next));
            return out ? 0 : 2;
        }
        if (dropped < 0 && length >= 8) {
            int32_t type = 0;
            std::memcpy(&type, bytes.data() + at + kRecord + 4, sizeof(type));
            std::printf("%zu %08" PRIx32 "-%u %u %" PRId32 "\n", at, provider, static_cast<unsigned>(id),
                        static_cast<unsigned>(length), type);
        } else if (dropped < 0) {
            std::printf("%zu %08" PRIx32 "-%u %u\n", at, provider, static_cast<unsigned>(id),
                        static_cast<unsigned>(length));
        }
        at += kRecord + length;
    }
    return dropped < 0 ? 0 : 2;
}
