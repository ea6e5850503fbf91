// pv2-dump FILE...
//
// Prints, for each ".pv2" result file, its header word, then every section: its offset,
// the descriptor (body size, sorting, clock), and its content. The first two sections are
// metadata: each record is printed as its text. The others are collector sections: one
// line per driver-message record with its timestamp, CPU, plug-in, metric and message ids,
// payload length and the payload in hexadecimal. Bytes of a collector section that hold no
// record (a damaged length or header) are passed over as the program's reader passes over them
// (the same walk finds the next record it can place), with a line saying where and how many:
// the records after them are printed. Exits with 1 when a file cannot be read whole (bytes
// passed over, or a file cut short: everything whole before the cut is printed) and with 2
// for a wrong command line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "buffer/pv_buffer.h"
#include "plugins/core/collection/section_descriptor.h"
#include "plugins/core/results/driver_record_format.h"
#include "runtime/serializer.h"

#include "../tool_help.h"

namespace {

// Sections are told apart by position alone: index 0 and 1 are parsed as metadata, everything from
// index 2 on as driver records. This is also the least number of sections a file needs, since run
// accepts the end of the file only once the index has reached 2.
constexpr int kMetadataSections = 2;
// Metadata bodies grow by pieces of this size as bytes really arrive, so a descriptor with a huge
// damaged size fails at the end of the file instead of asking for all that memory at once.
constexpr std::size_t kChunk = 65536;
// A collector section is walked in windows of this size, which hold the largest records the
// walk looks at together.
constexpr std::size_t kWindowBytes = 0x100000;
// dumpRecords never enlarges its window, so a larger wire record limit must fail the build here
// rather than leave the walk asking for bytes that have no room.
static_assert(pwr::results::DriverRecordWalk::windowBytes(pwr::kDriverMsgMaxWireSize) <= kWindowBytes);

// The value comes straight from the file, so a number outside the three known ones gets a name too
// and the dump goes on.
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

// The stream operator is chosen at compile time, so each case casts to the concrete type before
// printing. A type without a case leaves the text empty and prints as a blank line.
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
    // The empty test must come first, because back() on an empty string is undefined.
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    std::fputs(line.c_str(), stdout);
}

// Makes one forward pass over one open file, without seeking. The order of sections matters:
// dumpMetadata collects the records, CPU range and time bounds by which dumpRecords then judges
// the driver records. The file handle is borrowed, and main closes it.
class Dumper {
  public:
    Dumper(const char* path, FILE* file) : m_path(path), m_file(file) {}

    // False, with the reason on standard error, at the first fault.
    bool run() {
        uint64_t word = 0;
        if (!readExactly(&word, sizeof(word), "the header word")) {
            return false;
        }
        // The low 32 bits are the version, split 16, 8 and 8: 0x07EA0100 prints as 2026.1.0. Bit
        // 63 only selects the label printed below; the sections are read the same way either way.
        const auto version = static_cast<uint32_t>(word);
        std::printf("file: %s\nheader: 0x%016llx (%s, version %u.%u.%u)\n", m_path,
                    static_cast<unsigned long long>(word), (word >> 63) != 0 ? "pv2" : "older format",
                    version >> 16, (version >> 8) & 0xFF, version & 0xFF);
        m_version = version;
        for (int index = 0;; ++index) {
            SectionDescriptor descriptor;
            // Read directly rather than through readExactly, because running out of bytes here can
            // be the regular end of the file.
            const std::size_t got = std::fread(&descriptor, 1, sizeof(descriptor), m_file);
            // Zero bytes at a section boundary end the loop only after both metadata sections. An
            // earlier end, or a partly read descriptor, falls through to the fault below.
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
            // Advanced only after the printing, so that the section line, and a fault above, name
            // the offset where the descriptor begins.
            m_offset += sizeof(descriptor);
            // A true result means the body has been consumed in full and the file stands at the
            // next descriptor; the loop relies on that.
            const bool whole = index < kMetadataSections ? dumpMetadata(descriptor.size) : dumpRecords(descriptor);
            if (!whole) {
                return false;
            }
        }
        std::printf("records: %llu\n", static_cast<unsigned long long>(m_records));
        // Lost bytes do not stop the dump. They are added up over all record sections and make the
        // result false only here, when everything readable has been printed.
        if (m_lostBytes != 0) {
            std::fflush(stdout);
            std::fprintf(stderr, "pv2-dump: %s: %llu bytes in %llu %s hold no record that can be read (passed over)\n",
                         m_path, static_cast<unsigned long long>(m_lostBytes), static_cast<unsigned long long>(m_lostRuns),
                         m_lostRuns == 1 ? "place" : "places");
            return false;
        }
        return true;
    }

  private:
    bool fault(const std::string& reason) {
        // Flushing first keeps the message behind the records already printed when both streams go
        // to the same place. The result is false in every case, so callers can return the call
        // itself.
        std::fflush(stdout);
        std::fprintf(stderr, "pv2-dump: %s: %s at byte %llu\n", m_path, reason.c_str(),
                     static_cast<unsigned long long>(m_offset));
        return false;
    }

    bool readExactly(void* to, std::size_t count, const char* what) {
        // After a short read m_offset still stands at the start of the piece, and that is the
        // position the fault reports.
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
            // A body of 150,000 bytes is read as 65,536, 65,536 and 18,928, so the last read stops
            // exactly at the next descriptor.
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, chunk.size()));
            if (!readExactly(chunk.data(), want, "a metadata section")) {
                return false;
            }
            body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(want));
            left -= want;
        }
        pwr::Serializer serializer(body);
        // A null record ends the loop. The version from the header word goes along with each call,
        // so run must have stored it before.
        while (std::unique_ptr<pwr::Metadata> record{pwr::Metadata::deserialize(serializer, m_version)}) {
            printRecordText(*record);
            if (record->getType() == pwr::Metadata::SYSTEM_METADATA) {
                std::vector<const pwr::TNode*> threads;
                static_cast<const pwr::SystemMetadata&>(*record).cpuTopology.getAllThreads(threads);
                for (const pwr::TNode* thread : threads) {
                    // CPU IDs can have gaps, so the highest ID plus one counts, not the number of
                    // threads: IDs 0, 1 and 8 give 9.
                    m_cpuStores = std::max<uint64_t>(m_cpuStores, static_cast<uint64_t>(thread->getID()) + 1);
                }
                const auto& system = static_cast<const pwr::SystemMetadata&>(*record);
                m_startTsc = system.collectionBegin();
                m_stopTsc = system.sliceStopsEarlier ? 0 : system.stopTSC;
            }
            // The records live as long as the Dumper because dumpRecords hands out plain pointers
            // to them. The move leaves the local pointer empty, so it has to be the last use.
            m_metadata.push_back(std::move(record));
        }
        return true;
    }

    void printRecord(const uint8_t* record) {
        static constexpr char kDigits[] = "0123456789abcdef";
        pv_driver_msg_wire header;
        // Records follow each other at arbitrary byte offsets in the window, so the header is
        // copied out instead of being read through a possibly misaligned pointer. The caller must
        // have the whole record in the window; no length is checked here.
        std::memcpy(&header, record, sizeof(header));
        // Enough for the longest line head: 20 digits for the timestamp, ten for each of the five
        // other numbers and 35 characters of fixed text.
        char head[160];
        std::snprintf(head, sizeof(head), "%llu cpu %u plugin %u metric %u msg %u length %u:",
                      static_cast<unsigned long long>(header.tsc), static_cast<unsigned>(header.cpuidx),
                      static_cast<unsigned>(header.plugin_id), static_cast<unsigned>(header.metric_id),
                      static_cast<unsigned>(header.msg_id), static_cast<unsigned>(header.payload_len));
        // The line is a member so that its storage is reused from record to record.
        m_line = head;
        for (std::size_t i = 0; i < header.payload_len; ++i) {
            const uint8_t byte = record[sizeof(header) + i];
            m_line += ' ';
            // High half first: byte 0x3a adds a space, then 3, then a.
            m_line += kDigits[byte >> 4];
            m_line += kDigits[byte & 0xF];
        }
        m_line += '\n';
        std::fputs(m_line.c_str(), stdout);
        ++m_records;
    }

    // Says a run of bytes passed over, once it has ended.
    void sayPassedOver(uint64_t offset, uint64_t bytes) {
        std::printf("skipped %llu bytes at byte %llu: no record whose length can be right begins there\n",
                    static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(offset));
        m_lostBytes += bytes;
        ++m_lostRuns;
    }

    // The records of a collector section, walked as the program's reader walks them.
    bool dumpRecords(const SectionDescriptor& descriptor) {
        // Slides a fixed window over the section body. Bytes from at up to held are still to be
        // walked, and base is the section offset of the window's first byte. Each step reports a
        // record, lost bytes, a need for more bytes, or the end, and the branches below move at or
        // refill the window accordingly.
        const uint64_t size = descriptor.size;
        const bool perCpu = descriptor.sorting == SortedPerCpu;
        const pwr::results::KnownIds ids(rawMetadata());
        std::vector<uint64_t> lastPlaced(1, 0);
        // The CPU limit is the larger of the topology's range and kMaxGrownStores, so a topology
        // with few or no CPUs does not narrow it further.
        const pwr::results::DriverRecordFormat format{
            ids,        std::max<uint64_t>(m_cpuStores, pwr::PVBuffer::kMaxGrownStores), lastPlaced, perCpu,
            m_startTsc, m_stopTsc};
        pwr::results::DriverRecordWalk walk(format);
        std::vector<uint8_t> window(kWindowBytes);
        const uint64_t start = m_offset;  // the file offset of the section's body
        uint64_t base = 0;                // the section offset of the window's first byte
        std::size_t held = 0;
        std::size_t at = 0;
        uint64_t left = size;
        bool more = left > 0;
        uint64_t lostAt = 0;
        uint64_t lost = 0;
        for (;;) {
            const pwr::os::WalkResult step = walk.step(window.data(), at, held, size - base, more);
            // Neighbouring lost steps are joined into one run: steps of 1 and 7 bytes give one
            // line of 8. Any other kind of step closes the run, a refill included, so the line
            // appears before the record that follows.
            if (step.step != pwr::os::WalkStep::kLost && lost != 0) {
                sayPassedOver(lostAt, lost);
                lost = 0;
            }
            if (step.step == pwr::os::WalkStep::kRecord) {
                printRecord(window.data() + at);
                format.placed(window.data() + at);
                at += step.length;
            } else if (step.step == pwr::os::WalkStep::kLost) {
                if (lost == 0) {
                    // File offset of the run's first byte: with the body at 5000, the window at
                    // 1000 and at 24, this is 6024.
                    lostAt = start + base + at;
                }
                lost += step.length;
                at += step.length;
            } else if (step.step == pwr::os::WalkStep::kMore) {
                held -= at;
                if (held > 0 && at > 0) {
                    // The unread tail moves to the front to make room. Source and target can
                    // overlap, which memcpy does not allow.
                    std::memmove(window.data(), window.data() + at, held);
                }
                // Must come before at is reset, or the file offsets computed from base would fall
                // behind.
                base += at;
                at = 0;
                // Bounded by the free room and by what the section has left, so the read never
                // takes bytes of the next descriptor. With 100 bytes held and 2,000,000 left it
                // asks for 1,048,476.
                const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(window.size() - held, left));
                const std::size_t got = std::fread(window.data() + held, 1, want, m_file);
                held += got;
                left -= got;
                more = got > 0 && left > 0;  // nothing read: the file is cut short
            } else {
                m_offset = start + base + at;
                // Bytes still outstanding mean the file ended before the size its descriptor
                // promised, even if the walk itself did not stop inside a record.
                if (step.step == pwr::os::WalkStep::kCut || left > 0) {
                    // Fewer bytes than a header remain when the cut lies in the header; otherwise
                    // the header is there and the payload is short.
                    return fault(held - at < pwr::kDriverMsgHeaderSize ? "the file ends inside a record header"
                                                                       : "the file ends inside a record payload");
                }
                m_offset = start + size;
                return true;
            }
        }
    }

    // The pointers are borrowed from m_metadata and must not be deleted by the receiver.
    std::vector<pwr::Metadata*> rawMetadata() const {
        std::vector<pwr::Metadata*> records;
        for (const auto& record : m_metadata) {
            records.push_back(record.get());
        }
        return records;
    }

    const char* m_path;
    FILE* m_file;
    uint32_t m_version = 0;
    uint64_t m_offset = 0;
    uint64_t m_records = 0;
    uint64_t m_lostBytes = 0;
    uint64_t m_lostRuns = 0;
    uint64_t m_cpuStores = 0;
    uint64_t m_startTsc = 0;
    uint64_t m_stopTsc = 0;
    std::vector<std::unique_ptr<pwr::Metadata>> m_metadata;
    std::string m_line;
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
        // run stands on the left so that it is called even after an earlier file failed; the other
        // way round, && would skip it. A fresh Dumper per file keeps metadata and counts from
        // carrying over.
        whole = Dumper(argv[i], file).run() && whole;
        std::fclose(file);
    }
    return whole ? 0 : 1;
}
