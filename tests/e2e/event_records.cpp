// Lists the records of an event file, one a line, for the damage table of the end of a run:
//
//   e2e_event_records <file>
//
// prints "<offset> <kind> <user data bytes>" for each whole record, where the kind is the
// provider's first four bytes in hex and the event id ("a1b2c3d4-5012"). Exit status 0, or 2
// when the file cannot be read.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <event file>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::perror(argv[1]);
        return 2;
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kRecord = 112;
    if (bytes.size() < 16) {
        return 0;
    }
    uint32_t headerSize = 0;
    std::memcpy(&headerSize, bytes.data() + 12, sizeof(headerSize));
    for (std::size_t at = headerSize; at + kRecord <= bytes.size();) {
        uint32_t provider = 0;
        uint16_t id = 0;
        uint16_t length = 0;
        std::memcpy(&provider, bytes.data() + at + 24, sizeof(provider));
        std::memcpy(&id, bytes.data() + at + 40, sizeof(id));
        std::memcpy(&length, bytes.data() + at + 86, sizeof(length));
        if (at + kRecord + length > bytes.size()) {
            break;
        }
        std::printf("%zu %08" PRIx32 "-%u %u\n", at, provider, static_cast<unsigned>(id), static_cast<unsigned>(length));
        at += kRecord + length;
    }
    return 0;
}
