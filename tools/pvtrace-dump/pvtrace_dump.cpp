// pvtrace-dump FILE...
//
// Prints the header of each event file, then one line per record: timestamp, processor,
// provider (with its name when it is a known one), event id, opcode, user-data length
// and the user data in hexadecimal. Exits with 1 when a file cannot be read whole (a bad
// header, a record cut short or damaged), after printing every whole record before the
// fault, and with 2 for a wrong command line.
#include <cstdio>
#include <ctime>
#include <string>

#include "os/trace_file.h"
#include "os/trace_provider.h"

#include "../tool_help.h"

namespace {

std::string utcText(uint64_t ns) {
    const auto seconds = static_cast<std::time_t>(ns / 1'000'000'000ull);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%09lluZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<unsigned long long>(ns % 1'000'000'000ull));
    return text;
}

void printHeader(const char* path, const pwr::os::TraceFileInfo& info) {
    std::printf("file: %s\n", path);
    std::printf("version: %u\n", info.version);
    std::printf("pointer size: %u\n", info.pointerSize);
    std::printf("performance-counter frequency: %llu\n", static_cast<unsigned long long>(info.perfFrequency));
    std::printf("start time: %s\n", utcText(info.startTimeNs).c_str());
    std::printf("start counter: %llu\n", static_cast<unsigned long long>(info.startCounter));
    std::printf("events lost: %llu\n", static_cast<unsigned long long>(info.eventsLost));
}

void printRecord(const pwr::os::EventRecord& r, std::string& line) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto& h = r.eventHeader;
    const char* name = pwr::os::platformProviderName(h.providerId);
    char head[256];
    std::snprintf(head, sizeof(head), "%llu cpu %u provider %s%s%s%s id %u opcode %u length %u:",
                  static_cast<unsigned long long>(h.timeStamp), r.bufferContext.processorIndex,
                  h.providerId.toString().c_str(), name != nullptr ? " (" : "", name != nullptr ? name : "",
                  name != nullptr ? ")" : "", h.eventDescriptor.id, h.eventDescriptor.opcode,
                  r.userDataLength);
    line.assign(head);
    const auto* data = static_cast<const unsigned char*>(r.userData);
    for (uint32_t i = 0; i < r.userDataLength; ++i) {
        line.push_back(' ');
        line.push_back(kDigits[data[i] >> 4]);
        line.push_back(kDigits[data[i] & 0xF]);
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Prints one file; false when it could not be read whole.
bool dump(const char* path) {
    pwr::os::TraceFileReader reader;
    if (reader.open(path) != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "pvtrace-dump: %s: %s\n", path, reader.detail().c_str());
        return false;
    }
    printHeader(path, reader.info());
    pwr::os::EventRecord record;
    std::string line;
    while (reader.next(record)) {
        printRecord(record, line);
    }
    std::printf("records: %llu\n", static_cast<unsigned long long>(reader.recordsRead()));
    if (reader.status() != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "pvtrace-dump: %s: %s\n", path, reader.detail().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (pwr::tools::printToolHelpWhenAsked(argc, argv, "pvtrace-dump FILE...",
                                           "Prints the header of each event file, then one line per record.")) {
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: pvtrace-dump FILE...\n");
        return 2;
    }
    bool whole = true;
    for (int i = 1; i < argc; ++i) {
        whole = dump(argv[i]) && whole;
    }
    return whole ? 0 : 1;
}
