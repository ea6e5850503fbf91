// pv2-dump FILE...
//
// Prints, for each ".pv2" result file, its header word, then every section: its offset,
// the descriptor (body size, sorting, clock), and its content. The first two sections are
// metadata: each record is printed as its text. The others are collector sections: one
// line per driver-message record with its timestamp, CPU, plug-in, metric and message ids,
// payload length and the payload in hexadecimal. Exits with 1 when a file cannot be read
// whole (after printing everything whole before the fault) and with 2 for a wrong command
// line.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "plugins/core/collection/section_descriptor.h"
#include "runtime/serializer.h"

#include "../tool_help.h"

namespace {

constexpr int kMetadataSections = 2;
constexpr std::size_t kChunk = 65536;

const char* sortingName(uint16_t sorting) {
    switch (sorting) {
        case Unsorted:
            return "unsorted";
        case SortedPerCpu:
            return "sorted per cpu";
        case SortedGlobally:
            return "sorted globally";
        default:
            return "unknown";
    }
}

void printRecordText(const pwr::Metadata& record) {
    std::ostringstream text;
    switch (record.getType()) {
        case pwr::Metadata::SYSTEM_METADATA:
            text << "system metadata:\n" << static_cast<const pwr::SystemMetadata&>(record);
            break;
        case pwr::Metadata::MSG_METADATA:
            text << "message metadata: " << static_cast<const pwr::MsgMetadata&>(record);
            break;
        case pwr::Metadata::METRIC_METADATA:
            text << "metric metadata: " << static_cast<const pwr::MetricMetadata&>(record);
            break;
        case pwr::Metadata::OPERATION_METADATA:
            text << "operation metadata: " << static_cast<const pwr::OperationMetadata&>(record);
            break;
        case pwr::Metadata::COLLECTOR_METADATA:
            text << "collector metadata: " << static_cast<const pwr::CollectorMetadata&>(record);
            break;
    }
    std::string line = text.str();
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    std::fputs(line.c_str(), stdout);
}

class Dumper {
  public:
    Dumper(const char* path, FILE* file) : m_path(path), m_file(file) {}

    // False, with the reason on standard error, at the first fault.
    bool run() {
        uint64_t word = 0;
        if (!readExactly(&word, sizeof(word), "the header word")) {
            return false;
        }
        const auto version = static_cast<uint32_t>(word);
        std::printf("file: %s\nheader: 0x%016llx (%s, version %u.%u.%u)\n", m_path,
                    static_cast<unsigned long long>(word), (word >> 63) != 0 ? "pv2" : "older format",
                    version >> 16, (version >> 8) & 0xFF, version & 0xFF);
        m_version = version;
        for (int index = 0;; ++index) {
            SectionDescriptor descriptor;
            const std::size_t got = std::fread(&descriptor, 1, sizeof(descriptor), m_file);
            if (got == 0 && index >= kMetadataSections) {
                break;
            }
            if (got != sizeof(descriptor)) {
                return fault("the file ends inside a section descriptor");
            }
            const std::string clock = clockUuidOf(descriptor);
            std::printf("section %d at %llu: %s, %llu bytes, %s, clock %s\n", index,
                        static_cast<unsigned long long>(m_offset), index < kMetadataSections ? "metadata" : "records",
                        static_cast<unsigned long long>(descriptor.size), sortingName(descriptor.sorting),
                        clock.empty() ? "none" : clock.c_str());
            m_offset += sizeof(descriptor);
            const bool whole = index < kMetadataSections ? dumpMetadata(descriptor.size) : dumpRecords(descriptor.size);
            if (!whole) {
                return false;
            }
        }
        std::printf("records: %llu\n", static_cast<unsigned long long>(m_records));
        return true;
    }

  private:
    bool fault(const std::string& reason) {
        std::fflush(stdout);
        std::fprintf(stderr, "pv2-dump: %s: %s at byte %llu\n", m_path, reason.c_str(),
                     static_cast<unsigned long long>(m_offset));
        return false;
    }

    bool readExactly(void* to, std::size_t count, const char* what) {
        if (std::fread(to, 1, count, m_file) != count) {
            return fault(std::string("the file ends inside ") + what);
        }
        m_offset += count;
        return true;
    }

    bool dumpMetadata(uint64_t size) {
        std::vector<uint8_t> body;
        std::vector<uint8_t> chunk(kChunk);
        for (uint64_t left = size; left > 0;) {
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, chunk.size()));
            if (!readExactly(chunk.data(), want, "a metadata section")) {
                return false;
            }
            body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(want));
            left -= want;
        }
        pwr::Serializer serializer(body);
        while (std::unique_ptr<pwr::Metadata> record{pwr::Metadata::deserialize(serializer, m_version)}) {
            printRecordText(*record);
        }
        return true;
    }

    bool dumpRecords(uint64_t size) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::vector<uint8_t> payload;
        std::string line;
        for (uint64_t left = size; left > 0;) {
            if (left < pwr::kDriverMsgHeaderSize) {
                return fault("the section ends inside a record header");
            }
            pv_driver_msg_wire header;
            if (!readExactly(&header, sizeof(header), "a record header")) {
                return false;
            }
            left -= sizeof(header);
            if (left < header.payload_len) {
                return fault("the section ends inside a record payload");
            }
            payload.resize(header.payload_len);
            if (!readExactly(payload.data(), payload.size(), "a record payload")) {
                return false;
            }
            left -= header.payload_len;
            char head[160];
            std::snprintf(head, sizeof(head), "%llu cpu %u plugin %u metric %u msg %u length %u:",
                          static_cast<unsigned long long>(header.tsc), static_cast<unsigned>(header.cpuidx),
                          static_cast<unsigned>(header.plugin_id), static_cast<unsigned>(header.metric_id),
                          static_cast<unsigned>(header.msg_id), static_cast<unsigned>(header.payload_len));
            line = head;
            for (uint8_t byte : payload) {
                line += ' ';
                line += kDigits[byte >> 4];
                line += kDigits[byte & 0xF];
            }
            line += '\n';
            std::fputs(line.c_str(), stdout);
            ++m_records;
        }
        return true;
    }

    const char* m_path;
    FILE* m_file;
    uint32_t m_version = 0;
    uint64_t m_offset = 0;
    uint64_t m_records = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (pwr::tools::printToolHelpWhenAsked(argc, argv, "pv2-dump FILE...",
                                           "Prints the header word, the sections, the metadata records and the driver-message records of .pv2 result files.")) {
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: pv2-dump FILE...\n");
        return 2;
    }
    bool whole = true;
    for (int i = 1; i < argc; ++i) {
        FILE* file = std::fopen(argv[i], "rb");
        if (file == nullptr) {
            std::fprintf(stderr, "pv2-dump: cannot open %s\n", argv[i]);
            whole = false;
            continue;
        }
        whole = Dumper(argv[i], file).run() && whole;
        std::fclose(file);
    }
    return whole ? 0 : 1;
}
