#include "plugins/core/results/pva2_result_file.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "buffer/pv_file_region_store.h"
#include "os/files.h"
#include "os/one_behind.h"
#include "os/record_walk.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "plugins/core/collection/section_descriptor.h"
#include "plugins/core/results/driver_record_format.h"
#include "plugins/core/results/result_loss.h"
#include "runtime/logging.h"
#include "runtime/partial_file.h"
#include "runtime/pw_utils.h"
#include "runtime/serializer.h"

namespace {

constexpr const char* kPva2ResultFileUUID = "6a2e7530-4d66-11e4-916c-0800200c9a66";
constexpr const char* kPva2ResultFileTag = "pva2resultfile";
constexpr uint64_t kPV2FormatBit = uint64_t{1} << 63;
// Metadata bodies are read, and temporary files copied, in chunks of this size.
constexpr std::size_t kCopyChunkBytes = 65536;
// A collector section is walked in chunks of this size, which hold the largest records the
// walk looks at together.
constexpr std::size_t kScanChunkBytes = 0x100000;
// readSectionInPlace: the section is to be copied into spill-to-disk stores instead.
constexpr int kNotInPlace = 2;


void logStreamWarning(const char* what, int errnum) {
    PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << what << ": errnum=" << errnum << ": " << pwr::pw_strerrorText(errnum) << std::endl;
}

void deleteAll(std::vector<pwr::Metadata*>& records) {
    for (pwr::Metadata* record : records) {
        delete record;
    }
    records.clear();
}

// ---- Reading ---------------------------------------------------------------------------

using pwr::results::DriverRecordFormat;
using pwr::results::KnownIds;

// What of a file's collector sections could not be placed: said once for the file.
struct RecordDamage {
    uint64_t lostBytes = 0;
    uint64_t lostRuns = 0;
    uint64_t firstLostOffset = 0;
    uint64_t strays = 0;  // records out of order with both their neighbours
    uint64_t unknownIds = 0;  // records whose ids no message of the result has
    uint64_t stampsOutside = 0;  // records, or their events, stamped outside the collection
    // Whether a record lost or left out may have been a traced event. A run of lost bytes holds
    // the record whose header begins it: any other in it would have been found.
    bool eventsLost = false;

    // Notes a run of lost bytes, or more of one, and whether the header where a new run begins
    // (`header`, null when not held whole) may be of a traced event.
    void lose(uint64_t offset, uint64_t bytes, bool newRun, const uint8_t* header, const KnownIds& ids) {
        if (lostBytes == 0) {
            firstLostOffset = offset;
        }
        lostBytes += bytes;
        if (newRun) {
            ++lostRuns;
            eventsLost = eventsLost || header == nullptr || ids.mayBeEvent(wordAt(header));
        }
    }
    static uint32_t wordAt(const uint8_t* header) {
        pv_driver_msg_wire fields;
        std::memcpy(&fields, header, sizeof(fields));
        return KnownIds::wordOf(fields.plugin_id, fields.metric_id, fields.msg_id);
    }
    // Notes a record the walk placed and the reader leaves out, and why.
    void leaveOut(DriverRecordFormat::LeftOut why, const uint8_t* header, const KnownIds& ids) {
        if (why == DriverRecordFormat::LeftOut::kUnknownIds) {
            ++unknownIds;
            eventsLost = true;  // which record it was is not known
        } else {
            ++stampsOutside;
            eventsLost = eventsLost || ids.mayBeEvent(wordAt(header));
        }
    }
    // Notes what was lost in `loss`: the number of causes noted.
    std::size_t note(const std::string& path, ResultLoss& loss) const;
};

// One result file being read, and what of it could not be read.
struct Reader {
    FILE* file;
    const std::string& path;
    uint32_t version;
    ResultLoss& loss;
    const KnownIds& ids;
    RecordDamage& damage;
};

std::size_t RecordDamage::note(const std::string& path, ResultLoss& loss) const {
    const std::size_t before = loss.causes().size();
    if (lostBytes != 0) {
        char text[160];
        if (lostRuns > 1) {
            std::snprintf(text, sizeof(text), " in %llu places, the first at offset %llu",
                          static_cast<unsigned long long>(lostRuns), static_cast<unsigned long long>(firstLostOffset));
        } else {
            std::snprintf(text, sizeof(text), " at offset %llu", static_cast<unsigned long long>(firstLostOffset));
        }
        loss.add(std::to_string(lostBytes) + " bytes of " + path + " could not be read" + text +
                 " (no record whose length can be right begins there): the records in them are lost, "
                 "those after them are read");
    }
    if (strays != 0) {
        loss.add(path + ": " + std::to_string(strays) +
                 (strays == 1 ? " record stamped" : " records stamped") +
                 " out of order with the records around it (a damaged timestamp) left out");
    }
    if (unknownIds != 0) {
        loss.add(path + ": " + std::to_string(unknownIds) + (unknownIds == 1 ? " record carries" : " records carry") +
                 " a plug-in, metric or message id that no message of the result has (a damaged id): left out");
    }
    if (stampsOutside != 0) {
        loss.add(path + ": " + std::to_string(stampsOutside) +
                 (stampsOutside == 1 ? " record" : " records") +
                 " stamped outside the collection, or carrying an event stamped so (a damaged timestamp), left out");
    }
    return loss.causes().size() - before;
}

using pwr::results::DriverRecordWalk;
static_assert(DriverRecordWalk::windowBytes(pwr::kDriverMsgMaxWireSize) <= kScanChunkBytes);

// The stamps the collection whose records a result holds began and stopped at, for the walk
// over them (0: not known). A slice's result holds the records around the slice: its
// collection's begin counts, and its stop does not where the slice stops earlier.
uint64_t collectionStartOf(const pwr::SystemMetadata& system) {
    return system.collectionBegin();
}
uint64_t collectionStopOf(const pwr::SystemMetadata& system) {
    return system.sliceStopsEarlier ? 0 : system.stopTSC;
}

// The highest CPU index plus one a buffer of `stores` stores takes records of.
uint64_t cpuLimitOf(uint64_t stores) {
    return std::max<uint64_t>(stores, pwr::PVBuffer::kMaxGrownStores);
}

// Records put into a buffer one behind, each stream on its own (a CPU of a section sorted
// per CPU, or the whole section), so that a record out of order with both its neighbours (a
// damaged stamp) is left out, and the records around it are kept. Held records are copied
// into buffers that only grow.
class OneBehind {
  public:
    OneBehind(pwr::PVBuffer& buffer, bool perCpu, RecordDamage& damage, const KnownIds& ids)
        : m_buffer(buffer), m_perCpu(perCpu), m_damage(damage), m_ids(ids) {}

    // Holds the record and settles the one its stream held: 0, or -1 when a record could not
    // be stored.
    int put(const uint8_t* record, std::size_t length) {
        const pv_driver_msg_wire header = DriverRecordFormat::headerAt(record);
        const std::size_t index = m_perCpu ? header.cpuidx : 0;
        if (index >= m_held.size()) {
            m_held.resize(index + 1);
        }
        Held& held = m_held[index];
        if (settle(held, held.order.settleBefore(header.tsc), header.tsc) < 0) {
            return -1;
        }
        if (held.bytes.size() < length) {
            held.bytes.resize(length);
        }
        std::memcpy(held.bytes.data(), record, length);
        held.order.hold(header.tsc);
        return 0;
    }
    // Puts the records still held: 0 or -1.
    int finish() {
        for (Held& held : m_held) {
            if (settle(held, held.order.settleAtEnd(), 0) < 0) {
                return -1;
            }
        }
        return 0;
    }

  private:
    struct Held {
        std::vector<uint8_t> bytes;
        pwr::os::OneBehindStream order;
    };

    // Puts the held record, or counts and says it left out, as `verdict` tells; `next` is the
    // stamp of the record that follows it.
    int settle(const Held& held, pwr::os::OneBehindStream::Verdict verdict, uint64_t next) {
        if (verdict == pwr::os::OneBehindStream::Verdict::kLeftOut) {
            ++m_damage.strays;
            m_damage.eventsLost = m_damage.eventsLost || m_ids.mayBeEvent(RecordDamage::wordAt(held.bytes.data()));
            PW_WARNING("WARNING: a record stamped %llu lies out of order with the records around it (%llu and %llu) "
                       "and is left out\n",
                       static_cast<unsigned long long>(held.order.stamp()),
                       static_cast<unsigned long long>(held.order.lastPut()), static_cast<unsigned long long>(next));
            return 0;
        }
        if (verdict == pwr::os::OneBehindStream::Verdict::kPut) {
            const auto* record = reinterpret_cast<const pv_driver_msg_wire*>(held.bytes.data());
            if (m_buffer.put_msg(record, record->cpuidx) < 0) {
                return -1;
            }
        }
        return 0;
    }

    pwr::PVBuffer& m_buffer;
    bool m_perCpu;
    RecordDamage& m_damage;
    const KnownIds& m_ids;
    std::vector<Held> m_held;
};

// A cause of loss, in words.
std::string lossText(const char* format, const std::string& path, unsigned long long a, unsigned long long b = 0) {
    char text[512];
    std::snprintf(text, sizeof(text), format, path.c_str(), a, b);
    return text;
}

// The file ends before the section's declared end: the records before the cut are kept.
void noteSectionCut(const Reader& reader, uint64_t missing, std::size_t partial) {
    reader.loss.add(lossText("%s ends %llu bytes before the end of a collector section (%llu bytes of a record cut "
                             "short are lost)",
                             reader.path, missing, partial));
}

// The section's declared size ends inside its last record.
void noteLastRecordCut(const Reader& reader, std::size_t partial) {
    reader.loss.add(lossText("the last record of a collector section of %s is cut short (%llu bytes dropped)",
                             reader.path, partial));
}

// 1 when a whole descriptor was read, 0 at the end of the file (a descriptor cut short
// counts as the end, with a warning), -1 on a read error.
int readSectionDescriptor(const Reader& reader, SectionDescriptor& descriptor) {
    std::clearerr(reader.file);
    const std::size_t got = std::fread(&descriptor, 1, sizeof(descriptor), reader.file);
    if (got == sizeof(descriptor)) {
        return 1;
    }
    if (std::ferror(reader.file) != 0) {
        logStreamWarning("Fread error", errno);
        return -1;
    }
    if (got > 0) {
        reader.loss.add(lossText("%s ends inside a section descriptor (%llu of %llu bytes)", reader.path, got,
                                 kSectionDescriptorSize));
    }
    return 0;
}

// One metadata section's body into bytes: 1 when read (also an empty body), 0 when the
// file ends before the section, -1 on failure.
int readMetadataBody(const Reader& reader, std::vector<uint8_t>& body) {
    const off_t sectionAt = ftello(reader.file);
    const auto sayRefused = [&]() {
        PW_ERROR("ERROR: %s: the descriptor of the metadata section at offset %lld gives no sorting a result has: "
                 "the result cannot be read\n",
                 reader.path.c_str(), static_cast<long long>(sectionAt));
    };
    SectionDescriptor descriptor;
    const int found = readSectionDescriptor(reader, descriptor);
    if (found <= 0) {
        return found;
    }
    PW_DEBUG("DEBUG: OK: read sorting = %u, size = %llu, uuid = %s\n", static_cast<unsigned>(descriptor.sorting),
             static_cast<unsigned long long>(descriptor.size), clockUuidOf(descriptor).c_str());
    if (descriptor.sorting == Unsorted) {
        PW_FATAL("FATAL: metadata doesn't meet MIN sorting requirements. Min required = %d, actual = %d\n",
                 SortedPerCpu, Unsorted);
        sayRefused();
        return -1;
    }
    if (descriptor.sorting != SortedPerCpu && descriptor.sorting != SortedGlobally) {
        PW_FATAL("FATAL: invalid sorting description %d\n", static_cast<int>(descriptor.sorting));
        sayRefused();
        return -1;
    }
    // Bounded by the file: a size beyond it ends at the first read that returns nothing.
    uint64_t left = descriptor.size;
    uint8_t chunk[kCopyChunkBytes];
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, sizeof(chunk)));
        const std::size_t got = std::fread(chunk, 1, want, reader.file);
        if (got == 0) {
            if (std::feof(reader.file) != 0) {
                PW_ERROR("ERROR: %s ends %llu bytes before the end of a metadata section: the result cannot be "
                         "read\n",
                         reader.path.c_str(), static_cast<unsigned long long>(left));
            }
            logStreamWarning("fread error while reading metadata section", errno);
            return -1;
        }
        body.insert(body.end(), chunk, chunk + got);
        left -= got;
    }
    return 1;
}

// Reads one metadata section and appends its records (owned by the caller): 0, or -1 when
// the section is missing, damaged or cut short.
int readMetadataSection(const Reader& reader, std::vector<pwr::Metadata*>& records) {
    const off_t at = ftello(reader.file);
    const uint64_t sectionAt = at < 0 ? 0 : static_cast<uint64_t>(at);
    const uint64_t bodyAt = sectionAt + kSectionDescriptorSize;
    std::vector<uint8_t> body;
    const int read = readMetadataBody(reader, body);
    if (read < 0) {
        logStreamWarning("ERROR reading metadata section", errno);
        return -1;
    }
    if (read == 0) {
        // Both metadata sections are always written: a file without one is cut short.
        PW_ERROR("ERROR: %s ends before one of its metadata sections: the result cannot be read\n",
                 reader.path.c_str());
        return -1;
    }
    // Every record of the section is read, or the result is not: a record that cannot be read
    // leaves the records after it unknown (the features of the run among them).
    pwr::Serializer serializer(body);
    while (serializer.read_position() < body.size()) {
        const uint64_t recordAt = serializer.read_position();
        pwr::Metadata* record = pwr::Metadata::deserialize(serializer, reader.version);
        if (record == nullptr) {
            PW_ERROR("ERROR: %s: the metadata record at offset %llu cannot be read (%llu bytes of the metadata "
                     "section at offset %llu are not read): the result cannot be read\n",
                     reader.path.c_str(), static_cast<unsigned long long>(bodyAt + recordAt),
                     static_cast<unsigned long long>(body.size() - recordAt),
                     static_cast<unsigned long long>(sectionAt));
            return -1;
        }
        records.push_back(record);
    }
    return 0;
}

// Puts the whole records at the chunk's start into the buffer and moves the bytes of an
// incomplete last record to the chunk's start: their number, or -1 when a record could not
// be stored.
int64_t splitRecords(pwr::PVBuffer& buffer, uint8_t* chunk, std::size_t valid) {
    const bool debug = pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG);
    const bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kPva2ResultFileTag);
    std::size_t offset = 0;
    while (valid - offset >= pwr::kDriverMsgHeaderSize) {
        const auto* record = reinterpret_cast<const pv_driver_msg_wire*>(chunk + offset);
        const uint16_t length = record->payload_len;
        const std::size_t left = valid - offset;
        if (left - pwr::kDriverMsgHeaderSize < length) {
            break;
        }
        if (debug) {
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: msg TSC = %llu, cpuidx = %d\n",
                              static_cast<unsigned long long>(record->tsc), static_cast<int>(record->cpuidx));
        }
        if (info) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: HEADER = %zu, bytesLeft = %zu, payload_len = %u\n",
                              pwr::kDriverMsgHeaderSize, left, static_cast<unsigned>(length));
        }
        // A record dropped by the buffer (1) has its warning; the others go on.
        if (buffer.put_msg(record, record->cpuidx) < 0) {
            return -1;
        }
        offset += pwr::kDriverMsgHeaderSize + length;
    }
    const std::size_t rest = valid - offset;
    if (rest > 0 && offset > 0) {
        std::memmove(chunk, chunk + offset, rest);
    }
    return static_cast<int64_t>(rest);
}

// The number of per-CPU stores of a section sorted per CPU: the highest thread id plus one;
// 0 without threads.
uint64_t perCpuStoreCount(const pwr::SystemMetadata& system) {
    std::vector<const pwr::TNode*> threads;
    system.cpuTopology.getAllThreads(threads);
    uint64_t count = 0;
    for (const pwr::TNode* thread : threads) {
        count = std::max<uint64_t>(count, static_cast<uint64_t>(thread->getID()) + 1);
    }
    return count;
}

// What a walk over a collector section where it lies found.
struct SectionScan {
    uint64_t available = 0;  // bytes of the section the file holds: less than its size when cut short
    uint64_t whole = 0;      // bytes of its whole records from its start
    // Every record can be placed and belongs to one of the stores, and the records come in the
    // order the merge of the stores would give them: by timestamp, then by CPU index.
    bool inPlace = true;
};

// The plug-in, metric and message id of the record header at `bytes`, as KnownIds::wordOf gives
// them, in one read of its three bytes and the one after them.
uint32_t idsWordAt(const uint8_t* bytes) {
    static_assert(offsetof(pv_driver_msg_wire, metric_id) == offsetof(pv_driver_msg_wire, plugin_id) + 1 &&
                      offsetof(pv_driver_msg_wire, msg_id) == offsetof(pv_driver_msg_wire, plugin_id) + 2 &&
                      offsetof(pv_driver_msg_wire, plugin_id) + sizeof(uint32_t) <= pwr::kDriverMsgHeaderSize,
                  "the three ids lie side by side in the header, with a byte of it after them");
    static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
    uint32_t word = 0;
    std::memcpy(&word, bytes + offsetof(pv_driver_msg_wire, plugin_id), sizeof(word));
    return word & 0xFFFFFFu;
}

// The first stamp other than 0 of the records from `bytes` up to `end` (whole records, the
// first at `bytes`); 0 when none.
uint64_t firstStampUpTo(const uint8_t* bytes, std::size_t end) {
    for (std::size_t at = 0; at + pwr::kDriverMsgHeaderSize <= end;) {
        const pv_driver_msg_wire header = DriverRecordFormat::headerAt(bytes + at);
        if (header.tsc != 0) {
            return header.tsc;
        }
        at += pwr::kDriverMsgHeaderSize + header.payload_len;
    }
    return 0;
}

// Walks the records of the section whose body starts at bodyStart without storing them; it
// stops at the first record that cannot be placed (whose header the reader cannot place, or
// that runs past the section) or is out of merge order: such a section is copied, and its
// records walked with care. False when the file cannot be read.
bool scanSection(int fd, uint64_t bodyStart, uint64_t size, bool sizeIsFileEnd, uint64_t storeCount,
                 const KnownIds& ids, const pwr::SystemMetadata& system, SectionScan& scan) {
    std::vector<uint8_t> chunk(kScanChunkBytes);
    std::vector<uint64_t> lastPlaced(1, 0);
    const DriverRecordFormat format{ids,
                                    cpuLimitOf(storeCount),
                                    lastPlaced,
                                    false,
                                    collectionStartOf(system),
                                    collectionStopOf(system)};
    const DriverRecordWalk walk(format);
    std::size_t held = 0;
    uint64_t previousTsc = 0;
    uint16_t previousCpu = 0;
    // The first stamp other than 0 of the records walked (the walk keeps them in order; 0 while
    // none): with previousTsc, what the format keeps of the records placed, given to it only where
    // a record of a message the metadata does not name is judged by its stamp. Found by a second
    // look at the chunk that holds it (a chunk begins with a record), once.
    uint64_t firstTsc = 0;
    uint8_t* const bytes = chunk.data();  // the chunk is never resized
    // The common case of format.placeable(), which needs nothing of the records placed before: a
    // CPU a buffer can hold, and a message the metadata names.
    const KnownIds::View known = ids.view();
    const uint64_t cpuLimit = format.cpuLimit;
    // The longest record of each kind of message (by a hash of its ids) whose length was checked
    // not to pass over records of its own: only a longer one can swallow what a checked one did
    // not, so each kind is checked when it grows, not at every record (a shorter length cuts its
    // record, and the record after it then fails the walk's checks).
    std::array<uint32_t, 256> checkedLength{};
    while (scan.available < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<uint64_t>(chunk.size() - held, size - scan.available));
        const ssize_t got =
            ::pread(fd, bytes + held, want, static_cast<off_t>(bodyStart + scan.available));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;  // the file is cut short
        }
        scan.available += static_cast<uint64_t>(got);
        const std::size_t valid = held + static_cast<std::size_t>(got);
        std::size_t offset = 0;
        while (valid - offset >= pwr::kDriverMsgHeaderSize) {
            const pv_driver_msg_wire header = DriverRecordFormat::headerAt(bytes + offset);
            const uint32_t word = idsWordAt(bytes + offset);
            const bool placedByIds = header.cpuidx < cpuLimit && known.has(word);
            if (!placedByIds) [[unlikely]] {
                firstTsc = firstTsc != 0 ? firstTsc : firstStampUpTo(bytes, offset);
                format.placedInOrder(firstTsc, previousTsc);
                if (!format.placeable(header)) {
                    scan.inPlace = false;
                    return true;
                }
            }
            const std::size_t length = pwr::kDriverMsgHeaderSize + header.payload_len;
            if (valid - offset < length) {
                break;
            }
            uint32_t& checked = checkedLength[(word * 2654435761u) >> 24];
            if (length > checked) [[unlikely]] {
                if (walk.swallowedFrom(chunk.data(), offset, length) != 0) {
                    scan.inPlace = false;  // its length passes over records: walked with care
                    return true;
                }
                checked = static_cast<uint32_t>(length);
            }
            // A record left out (of ids no metadata names, or stamped outside the collection, or
            // carrying an event so stamped) is walked with care; the event's stamp is read only
            // for records of event messages.
            if (!placedByIds || !format.withinCollection(header.tsc) ||
                (ids.isEvent(word) && format.leftOut(chunk.data() + offset) != DriverRecordFormat::LeftOut::kNo)) {
                scan.inPlace = false;
                return true;
            }
            if ((storeCount > 1 && header.cpuidx >= storeCount) || header.tsc < previousTsc ||
                (storeCount > 1 && header.tsc == previousTsc && header.cpuidx < previousCpu)) {
                scan.inPlace = false;
                return true;
            }
            previousTsc = header.tsc;
            previousCpu = header.cpuidx;
            offset += length;
        }
        if (firstTsc == 0 && previousTsc != 0) [[unlikely]] {
            firstTsc = firstStampUpTo(bytes, offset);
        }
        scan.whole += offset;
        held = valid - offset;
        if (held > 0 && offset > 0) {
            std::memmove(bytes, bytes + offset, held);
        }
    }
    // What is left is a record cut short at the section's end: a file never finished ends so,
    // a section of known size does not.
    if (held > 0 && !sizeIsFileEnd) {
        scan.inPlace = false;
    }
    return true;
}

// Reads the collector section whose descriptor was just read where it lies: its records
// stay in the result file and a store over them is handed to the destination. Results as
// readCollectorSection's; kNotInPlace when the section's records are to be copied instead
// (they are not in merge order, or the file cannot be read here), with nothing logged and
// the file where it was.
int readSectionInPlace(const Reader& reader, const SectionDescriptor& descriptor, uint64_t storeCount,
                       bool sizeIsFileEnd, const pwr::SystemMetadata& system, pwr::PVBuffer& destination) {
    const off_t bodyStart = ftello(reader.file);
    if (bodyStart < 0) {
        return kNotInPlace;
    }
    const int fd = fileno(reader.file);
    SectionScan scan;
    if (!scanSection(fd, static_cast<uint64_t>(bodyStart), descriptor.size, sizeIsFileEnd, storeCount, reader.ids,
                     system, scan) ||
        !scan.inPlace) {
        return kNotInPlace;
    }
    auto* store = new pwr::PVFileRegionStore(fd, static_cast<uint64_t>(bodyStart), scan.whole);
    if (!store->isOpen()) {
        delete store;
        return kNotInPlace;
    }
    pwr::PVBuffer section(store, 1);
    const uint64_t cut = scan.available - scan.whole;
    if (scan.available < descriptor.size) {
        noteSectionCut(reader, descriptor.size - scan.available, static_cast<std::size_t>(cut));
        destination.takeStores(section);
        return 0;
    }
    if (fseeko(reader.file, static_cast<off_t>(static_cast<uint64_t>(bodyStart) + descriptor.size),
               SEEK_SET) != 0) {
        return kNotInPlace;
    }
    if (cut > 0) {
        noteLastRecordCut(reader, static_cast<std::size_t>(cut));
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPva2ResultFileTag, "INFO: BUFFER size = %lu\n",
               static_cast<unsigned long>(section.getTotalSize()));
    destination.takeStores(section);
    return 1;
}

// Reads the next collector section into new stores handed to the destination: 1 when a
// section was read, 0 at the end of the file, -1 on failure. A section cut short by the
// end of the file keeps its whole records, with a warning, and ends the file.
//
// Without per-record logging a section whose records are in merge order is read where it
// lies; any other is copied into spill-to-disk stores, one per CPU when it is sorted per CPU.
int readCollectorBody(const Reader& reader, const SectionDescriptor& descriptor, const pwr::SystemMetadata& system,
                      pwr::PVBuffer& destination, bool sizeIsFileEnd);

int readCollectorSection(const Reader& reader, const pwr::SystemMetadata& system, pwr::PVBuffer& destination) {
    SectionDescriptor descriptor;
    const int found = readSectionDescriptor(reader, descriptor);
    if (found <= 0) {
        return found;
    }
    return readCollectorBody(reader, descriptor, system, destination, false);
}

// The body of a collector section whose descriptor is known, from the file's position.
// sizeIsFileEnd: the descriptor's size is where the file ends, not where the records do (a
// section file never finished): a record running past it was cut short there.
int readCollectorBody(const Reader& reader, const SectionDescriptor& descriptor, const pwr::SystemMetadata& system,
                      pwr::PVBuffer& destination, bool sizeIsFileEnd) {
    const uint64_t cpuStores = perCpuStoreCount(system);
    if (cpuStores == 0) {
        PW_FATAL("FATAL: empty threads vector!\n");
        return -1;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPva2ResultFileTag, "INFO: OK: read sorting = %u, size = %llu, uuid = %s\n",
               static_cast<unsigned>(descriptor.sorting), static_cast<unsigned long long>(descriptor.size),
               clockUuidOf(descriptor).c_str());
    uint64_t storeCount = 0;
    if (descriptor.sorting == Unsorted) {
        PW_FATAL("FATAL: data doesn't meet MIN sorting requirements. Min required = %d, actual = %d\n", SortedPerCpu,
                 Unsorted);
        return -1;
    }
    if (descriptor.sorting == SortedPerCpu) {
        storeCount = cpuStores;
    } else if (descriptor.sorting == SortedGlobally) {
        storeCount = 1;
    } else {
        PW_FATAL("FATAL: invalid sorting description %d\n", static_cast<int>(descriptor.sorting));
        return -1;
    }
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG) && !pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kPva2ResultFileTag)) {
        const int inPlace = readSectionInPlace(reader, descriptor, storeCount, sizeIsFileEnd, system, destination);
        if (inPlace != kNotInPlace) {
            return inPlace;
        }
    }
    auto* prototype = new pwr::PVExtensibleBackingStore();
    if (!prototype->isOpen()) {
        delete prototype;
        return -1;
    }
    pwr::PVBuffer section(prototype, storeCount);
    if (section.getStoreCount() != storeCount) {
        return -1;
    }
    const off_t bodyStart = ftello(reader.file);
    const bool perCpu = descriptor.sorting == SortedPerCpu;
    std::vector<uint64_t> lastPlaced(1, 0);
    const DriverRecordFormat format{reader.ids,
                                    cpuLimitOf(storeCount),
                                    lastPlaced,
                                    perCpu,
                                    collectionStartOf(system),
                                    collectionStopOf(system)};
    DriverRecordWalk walk(format);
    OneBehind records(section, perCpu, reader.damage, reader.ids);
    // A section whose size only tells where its file ends ends where its records do.
    const uint64_t end = sizeIsFileEnd ? UINT64_MAX : descriptor.size;
    const bool debug = pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG);
    const bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kPva2ResultFileTag);
    std::vector<uint8_t> chunk(kScanChunkBytes);
    uint64_t base = 0;  // the section offset of the chunk's first byte
    std::size_t held = 0;
    std::size_t at = 0;
    uint64_t left = descriptor.size;  // bytes of the section not read yet
    bool more = left > 0;
    bool losing = false;  // inside a run of lost bytes
    for (;;) {
        const pwr::os::WalkResult step = walk.step(chunk.data(), at, held, end == UINT64_MAX ? end : end - base, more);
        if (step.step == pwr::os::WalkStep::kRecord) {
            const uint8_t* record = chunk.data() + at;
            if (debug || info) [[unlikely]] {
                const pv_driver_msg_wire header = DriverRecordFormat::headerAt(record);
                if (debug) {
                    pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: msg TSC = %llu, cpuidx = %d\n",
                                      static_cast<unsigned long long>(header.tsc), static_cast<int>(header.cpuidx));
                }
                if (info) {
                    pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: HEADER = %zu, bytesLeft = %zu, payload_len = %u\n",
                                      pwr::kDriverMsgHeaderSize, held - at, static_cast<unsigned>(header.payload_len));
                }
            }
            const DriverRecordFormat::LeftOut why = format.leftOut(record);
            if (why != DriverRecordFormat::LeftOut::kNo) [[unlikely]] {
                reader.damage.leaveOut(why, record, reader.ids);
            } else if (records.put(record, step.length) < 0) {
                // A record dropped by the buffer (1) has its warning; the others go on.
                return -1;
            }
            format.placed(record);
            losing = false;
            at += step.length;
        } else if (step.step == pwr::os::WalkStep::kLost) {
            reader.damage.lose(static_cast<uint64_t>(bodyStart) + base + at, step.length, !losing,
                               held - at >= pwr::kDriverMsgHeaderSize ? chunk.data() + at : nullptr, reader.ids);
            losing = true;
            at += step.length;
        } else if (step.step == pwr::os::WalkStep::kMore) {
            held -= at;
            if (held > 0 && at > 0) {
                std::memmove(chunk.data(), chunk.data() + at, held);
            }
            base += at;
            at = 0;
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(chunk.size() - held, left));
            const std::size_t got = std::fread(chunk.data() + held, 1, want, reader.file);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPva2ResultFileTag,
                       "INFO: bytes to read = %zu, bytes read = %zu, bytes left = %llu\n", want, got,
                       static_cast<unsigned long long>(left));
            if (got == 0 && std::ferror(reader.file) != 0) {
                logStreamWarning("fread error while reading collector section", errno);
                std::fputs("WAS AN ERROR\n", stderr);
                return -1;
            }
            held += got;
            left -= got;
            more = got > 0 && left > 0;  // nothing read: the file is cut short
        } else {
            // The end of the section, or of the file inside it: what was whole is kept.
            if (records.finish() < 0) {
                return -1;
            }
            if (left > 0) {
                noteSectionCut(reader, left, step.length);
                destination.takeStores(section);
                return 0;
            }
            if (step.length > 0) {
                noteLastRecordCut(reader, step.length);
            }
            break;
        }
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPva2ResultFileTag, "INFO: BUFFER size = %lu\n",
               static_cast<unsigned long>(section.getTotalSize()));
    // Taking the stores resets the destination, which rewinds them for reading.
    destination.takeStores(section);
    return 1;
}

// ---- Writing ---------------------------------------------------------------------------

// Writes one metadata section of the records: 0 or -1.
int writeMetadataSection(FILE* file, const std::vector<const pwr::Metadata*>& records) {
    if (file == nullptr) {
        return -1;
    }
    pwr::Serializer serializer;
    for (const pwr::Metadata* record : records) {
        if (record != nullptr) {
            record->serialize(serializer);  // a record too long for its form has its warning
        }
    }
    const std::vector<uint8_t>& bytes = serializer.get_buffer();
    const SectionDescriptor descriptor = makeSectionDescriptor(bytes.size(), SortedGlobally, "");
    if (std::fwrite(&descriptor, 1, sizeof(descriptor), file) != sizeof(descriptor)) {
        logStreamWarning("ERROR writing descriptor for metadata info to output file", errno);
        return -1;
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        logStreamWarning("ERROR writing serialized metadata info to output file", errno);
        return -1;
    }
    return 0;
}

// The header word and the two metadata sections: 0 or -1.
int writeHead(FILE* file, const std::string& path, const pwr::SystemMetadata& system,
              const std::vector<pwr::Metadata*>& metadata) {
    const uint64_t word = uint64_t{system.appVersion} | kPV2FormatBit;
    if (std::fwrite(&word, 1, sizeof(word), file) != sizeof(word)) {
        const int errnum = errno;
        PW_WARNING("WARNING: ERROR writing magic marker and version info to output file %s: errnum=%d: %s\n",
                   path.c_str(), errnum, pwr::pw_strerrorText(errnum).c_str());
        return -1;
    }
    if (writeMetadataSection(file, {&system}) != 0) {
        PW_WARNING("WARNING: ERROR writing system metadata info to output file %s: %s\n", path.c_str(),
                   pwr::pw_strerrorText(errno).c_str());
        return -1;
    }
    const std::vector<const pwr::Metadata*> records(metadata.begin(), metadata.end());
    if (writeMetadataSection(file, records) != 0) {
        PW_WARNING("WARNING: ERROR writing system metadata info to output file %s: %s\n", path.c_str(),
                   pwr::pw_strerrorText(errno).c_str());
        return -1;
    }
    return 0;
}

// Creates the result file and writes its head: the open file, or null (closed) on failure.
FILE* openOutput(const std::string& path, const pwr::SystemMetadata& system,
                 const std::vector<pwr::Metadata*>& metadata, bool fromBuffer) {
    FILE* file = nullptr;
    if (!pwr::openFileHandle(&file, path.c_str(), "wb")) {
        const int errnum = errno;
        if (fromBuffer) {
            PW_WARNING("WARNING: Failed to open file %s: errnum=%d: %s\n", path.c_str(), errnum,
                       pwr::pw_strerrorText(errnum).c_str());
        } else {
            PW_WARNING("WARNING: Failed to open file %s: errnom=%d %s\n", path.c_str(), errnum,
                       pwr::pw_strerrorText(errnum).c_str());
        }
        return nullptr;
    }
    if (writeHead(file, path, system, metadata) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// Copies one finished temporary section file, its descriptor and the body its descriptor
// counts: 0 or -1.
int appendSection(FILE* out, const std::string& tmpPath) {
    FILE* in = nullptr;
    if (!pwr::openFileHandle(&in, tmpPath.c_str(), "rb")) {
        PW_WARNING("WARNING: ERROR opening tmp result file %s: %s\n", tmpPath.c_str(), pwr::pw_strerrorText(errno).c_str());
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(in, &std::fclose);
    std::clearerr(in);
    SectionDescriptor descriptor;
    if (std::fread(&descriptor, 1, sizeof(descriptor), in) != sizeof(descriptor)) {
        if (std::ferror(in) != 0) {
            PW_WARNING("WARNING: ERROR reading in section descriptor of tmp result file %s: %s\n", tmpPath.c_str(),
                       pwr::pw_strerrorText(errno).c_str());
        } else if (std::feof(in) != 0) {
            PW_WARNING("WARNING: EOF while reading result file?!\n");
        } else {
            PW_WARNING("WARNING: Unknown error while reading result file?!\n");
        }
        return -1;
    }
    PW_DEBUG("DEBUG: OK: file %s has sorting = %u, size = %llu, uuid = %s\n", tmpPath.c_str(),
             static_cast<unsigned>(descriptor.sorting), static_cast<unsigned long long>(descriptor.size),
             clockUuidOf(descriptor).c_str());
    if (descriptor.sorting == Unsorted) {
        PW_WARNING(
            "WARNING: collector section in tmp result file %s is unsorted and doesn't meet MIN sorting "
            "requirements\n",
            tmpPath.c_str());
        return -1;
    }
    if (descriptor.sorting != SortedPerCpu && descriptor.sorting != SortedGlobally) {
        PW_WARNING("WARNING: invalid sorting description %d stored in tmp result file: %s\n",
                   static_cast<int>(descriptor.sorting), tmpPath.c_str());
        return -1;
    }
    PW_INFO("INFO: OK, writing file of length %llu, total len %llu\n", static_cast<unsigned long long>(descriptor.size),
            static_cast<unsigned long long>(descriptor.size + kSectionDescriptorSize));
    if (std::fwrite(&descriptor, 1, sizeof(descriptor), out) != sizeof(descriptor)) {
        PW_WARNING("WARNING: ERROR while writing contents of tmp result %s to output file: %s\n", tmpPath.c_str(),
                   pwr::pw_strerrorText(errno).c_str());
        return -1;
    }
    // Exactly the body the descriptor counts.
    uint64_t left = descriptor.size;
    uint8_t chunk[kCopyChunkBytes];
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, sizeof(chunk)));
        const std::size_t got = std::fread(chunk, 1, want, in);
        if (got == 0) {
            if (std::ferror(in) != 0) {
                PW_WARNING("WARNING: ERROR while reading contents of tmp result %s: %s\n", tmpPath.c_str(),
                           pwr::pw_strerrorText(errno).c_str());
            } else {
                PW_WARNING("WARNING: tmp result file %s ends %llu bytes before the end its descriptor gives\n",
                           tmpPath.c_str(), static_cast<unsigned long long>(left));
            }
            return -1;
        }
        if (std::fwrite(chunk, 1, got, out) != got) {
            PW_WARNING("WARNING: ERROR while writing contents of tmp result %s to output file: %s\n", tmpPath.c_str(),
                       pwr::pw_strerrorText(errno).c_str());
            return -1;
        }
        left -= got;
    }
    if (std::fgetc(in) != EOF) {
        PW_WARNING("WARNING: tmp result file %s holds more bytes than its descriptor gives; they are not copied\n",
                   tmpPath.c_str());
    }
    return 0;
}

// Writes bytes and adds their length to the total: 0, or 1 on a short write.
int writeChunk(const void* bytes, std::size_t length, FILE* file, uint64_t& total) {
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPva2ResultFileTag, "INFO: to write = %zu\n", length);
    if (length == 0) {
        return 0;
    }
    if (std::fwrite(bytes, 1, length, file) != length) {
        PW_WARNING("WARNING: Couldn't write data to the output file\n");
        return 1;
    }
    total += length;
    return 0;
}

// Closes a written file: 0, or -1 with a warning when what was buffered cannot be written.
int closeWritten(FILE* file, const std::string& path) {
    if (std::fclose(file) != 0) {
        PW_WARNING("WARNING: ERROR closing output file %s: %s\n", path.c_str(), pwr::pw_strerrorText(errno).c_str());
        return -1;
    }
    return 0;
}

// Writes the buffer's records as one collector section after the head: 0 or -1.
int writeRecords(FILE* file, const std::string& path, pwr::PVBuffer& buffer) {
    const off_t descriptorOffset = ftello(file);
    if (descriptorOffset < 0 || fseeko(file, static_cast<off_t>(kSectionDescriptorSize), SEEK_CUR) != 0) {
        PW_WARNING("WARNING: Couldn't leave space for data descriptor\n");
        return -1;
    }
    buffer.reset();
    uint64_t total = 0;
    while (const pv_driver_msg* record = buffer.nextMessage()) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPva2ResultFileTag, "INFO: header size = %zu, payload size = %d\n", pwr::kDriverMsgHeaderSize,
                   static_cast<int>(record->payload_len));
        if (writeChunk(record, pwr::kDriverMsgHeaderSize, file, total) != 0 ||
            writeChunk(record->payload, record->payload_len, file, total) != 0) {
            PW_WARNING("WARNING: ERROR adding a message header to output file\n");
            return -1;
        }
    }
    const SectionDescriptor descriptor = makeSectionDescriptor(total, SortedGlobally, "");
    if (fseeko(file, descriptorOffset, SEEK_SET) != 0) {
        PW_WARNING("WARNING: Couldn't seek back to descriptor offset\n");
        return -1;
    }
    if (std::fwrite(&descriptor, 1, sizeof(descriptor), file) != sizeof(descriptor)) {
        PW_WARNING("WARNING: ERROR writing data descriptor to output file\n");
        return -1;
    }
    const off_t current = ftello(file);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPva2ResultFileTag, "INFO: Current = %ld, prev = %ld, diff = %ld\n", static_cast<long>(current),
               static_cast<long>(descriptorOffset), static_cast<long>(current - descriptorOffset));
    if (buffer.hasDamagedStore()) {
        PW_WARNING("WARNING: ERROR: records of a damaged store are missing from output file %s\n", path.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

PVA2ResultFile::PVA2ResultFile() : ResultFilePlugin(kPva2ResultFileUUID) {
    addCapability(new pwr::ResultFilePluginCapability("pv2", 2, 0, 0));
}

int PVA2ResultFile::readResultFile(const std::string& path, uint32_t version, pwr::SystemMetadata& system,
                                   std::vector<pwr::Metadata*>& metadata, pwr::PVBuffer& buffer) {
    ResultLoss loss;
    const int result = readResultFile(path, version, system, metadata, buffer, loss);
    // A result converted from an incomplete one is incomplete as well (and its events are
    // whole to its stop only if they were in that one and this file lost nothing).
    loss.takeStored(metadata);
    loss.announce(path);
    if (result == 0) {
        loss.store(metadata);
    }
    return result;
}

int PVA2ResultFile::readResultFile(const std::string& path, uint32_t version, pwr::SystemMetadata& system,
                                   std::vector<pwr::Metadata*>& metadata, pwr::PVBuffer& buffer,
                                   ResultLoss& loss) {
    FILE* file = nullptr;
    std::string reason;
    if (!pwr::openRegularFileHandle(&file, path, reason)) {
        PW_WARNING("WARNING: ERROR opening output file %s: %s\n", path.c_str(), reason.c_str());
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);
    const KnownIds anyIds;
    RecordDamage damage;
    const Reader head{file, path, version, loss, anyIds, damage};
    uint64_t word = 0;
    if (std::fread(&word, 1, sizeof(word), file) != sizeof(word)) {
        PW_WARNING("WARNING: ERROR skipping past header in output file %s: %s\n", path.c_str(),
                   pwr::pw_strerrorText(errno).c_str());
        return -1;
    }
    std::vector<pwr::Metadata*> systemRecords;
    if (readMetadataSection(head, systemRecords) != 0) {
        PW_WARNING("WARNING: ERROR deserializing system metadata info in output file %s\n", path.c_str());
        deleteAll(systemRecords);
        return -1;
    }
    if (systemRecords.size() != 1) {
        PW_WARNING("WARNING: ERROR: expected a single system metadata, got %u values!\n",
                   static_cast<unsigned>(systemRecords.size()));
        deleteAll(systemRecords);
        return -1;
    }
    const auto* read = dynamic_cast<const pwr::SystemMetadata*>(systemRecords.front());
    if (read == nullptr) {
        PW_WARNING("WARNING: ERROR: the system metadata section of output file %s holds a record of type %d!\n",
                   path.c_str(), static_cast<int>(systemRecords.front()->getType()));
        deleteAll(systemRecords);
        return -1;
    }
    system = *read;
    deleteAll(systemRecords);
    if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "deserialized system metadata info: " << system << std::endl;
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "CPU Topology: " << std::endl;
        system.cpuTopology.dumpPackages();
    }
    if (readMetadataSection(head, metadata) != 0) {
        PW_WARNING("WARNING: ERROR deserializing system metadata info in output file %s\n", path.c_str());
        return -1;
    }
    // The records are placed by the messages the metadata names.
    const KnownIds ids(metadata);
    const Reader reader{file, path, version, loss, ids, damage};
    const std::size_t causesBefore = loss.causes().size();
    int result = 0;
    while ((result = readCollectorSection(reader, system, buffer)) > 0) {
    }
    const std::size_t noted = damage.note(path, loss);
    if (noted != 0 && loss.causes().size() - causesBefore == noted && !damage.eventsLost &&
        (causesBefore == 0 || loss.eventsWhole())) {
        // Samples were lost, and no traced event: what the events tell is whole.
        loss.setEventsWhole(true);
    }
    if (result < 0) {
        PW_WARNING("WARNING: ERROR reading collector data in output file %s: %s\n", path.c_str(),
                   pwr::pw_strerrorText(errno).c_str());
        return -1;
    }
    return 0;
}

// A temporary section file opened for reading, closed with its owner; null, noted in `loss`,
// when it cannot be opened.
std::unique_ptr<FILE, int (*)(FILE*)> openSectionFile(const std::string& path, ResultLoss& loss) {
    FILE* file = nullptr;
    std::string reason;
    if (!pwr::openRegularFileHandle(&file, path, reason)) {
        loss.add(path + " cannot be read: " + reason);
        return {nullptr, &std::fclose};
    }
    return {file, &std::fclose};
}

int readUnfinishedSection(const std::string& path, uint16_t sorting, const pwr::SystemMetadata& system,
                          pwr::PVBuffer& buffer, ResultLoss& loss, bool& finished) {
    finished = false;
    const std::unique_ptr<FILE, int (*)(FILE*)> closer = openSectionFile(path, loss);
    FILE* file = closer.get();
    if (file == nullptr) {
        return -1;
    }
    // A section file of the run keeps no metadata: its records are placed by their lengths.
    const KnownIds anyIds;
    RecordDamage damage;
    const Reader reader{file, path, 0, loss, anyIds, damage};
    off_t size = -1;
    if (fseeko(file, 0, SEEK_END) == 0) {
        size = ftello(file);
    }
    if (size >= 0 && static_cast<uint64_t>(size) <= kSectionDescriptorSize) {
        return 0;  // no record reached the file (a seek past its end would succeed)
    }
    SectionDescriptor written{};
    if (size < 0 || fseeko(file, 0, SEEK_SET) != 0 ||
        std::fread(&written, 1, sizeof(written), file) != sizeof(written) ||
        fseeko(file, static_cast<off_t>(kSectionDescriptorSize), SEEK_SET) != 0) {
        loss.add(path + " cannot be read: " + pwr::pw_strerrorText(errno));
        return -1;
    }
    // A descriptor that counts the body exactly was written when the collector finished.
    finished = written.size == static_cast<uint64_t>(size) - kSectionDescriptorSize && written.sorting == sorting;
    SectionDescriptor descriptor = makeSectionDescriptor(static_cast<uint64_t>(size) - kSectionDescriptorSize,
                                                         sorting, "");
    if (descriptor.size == 0) {
        return 0;
    }
    const int read = readCollectorBody(reader, descriptor, system, buffer, true);
    damage.note(path, loss);
    return read < 0 ? -1 : 0;
}

int readUnfinishedSection(const std::string& path, uint16_t sorting, const pwr::SystemMetadata& system,
                          pwr::PVBuffer& buffer, ResultLoss& loss, bool& finished, uint64_t notBefore) {
    finished = false;
    const int64_t size = pwr::os::fileSize(path);
    if (size < 0 || static_cast<uint64_t>(size) > kCheckedSectionBytes + kSectionDescriptorSize) {
        return readUnfinishedSection(path, sorting, system, buffer, loss, finished);
    }
    const std::unique_ptr<FILE, int (*)(FILE*)> closer = openSectionFile(path, loss);
    FILE* file = closer.get();
    if (file == nullptr) {
        return -1;
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        loss.add(path + " cannot be read: " + pwr::pw_strerrorText(errno));
        return -1;
    }
    if (bytes.size() <= kSectionDescriptorSize) {
        return 0;  // no record reached the file
    }
    // A descriptor that counts the body exactly was written when the collector finished.
    SectionDescriptor written{};
    std::memcpy(&written, bytes.data(), sizeof(written));
    finished = written.size == bytes.size() - kSectionDescriptorSize && written.sorting == sorting;
    // The records taken after the run began, moved to the front in their order.
    std::size_t kept = kSectionDescriptorSize;
    std::size_t at = kSectionDescriptorSize;
    uint64_t dropped = 0;
    const KnownIds anyIds;
    RecordDamage damage;
    std::vector<uint64_t> lastPlaced(1, 0);
    const DriverRecordFormat format{anyIds, cpuLimitOf(1), lastPlaced, false, notBefore, 0};
    DriverRecordWalk walk(format);
    bool losing = false;
    for (;;) {
        const pwr::os::WalkResult step = walk.step(bytes.data(), at, bytes.size(), UINT64_MAX, false);
        if (step.step == pwr::os::WalkStep::kLost) {
            damage.lose(at, step.length, !losing,
                        bytes.size() - at >= pwr::kDriverMsgHeaderSize ? bytes.data() + at : nullptr, anyIds);
            losing = true;
            at += step.length;
            continue;
        }
        if (step.step != pwr::os::WalkStep::kRecord) {
            break;
        }
        losing = false;
        format.placed(bytes.data() + at);
        if (DriverRecordFormat::headerAt(bytes.data() + at).tsc < notBefore) {
            ++dropped;
        } else {
            std::memmove(bytes.data() + kept, bytes.data() + at, step.length);
            kept += step.length;
        }
        at += step.length;
    }
    damage.note(path, loss);
    if (at < bytes.size()) {
        loss.add(lossText("the last record of a collector section of %s is cut short (%llu bytes dropped)", path,
                          bytes.size() - at));
    }
    if (dropped != 0) {
        loss.add(path + ": " + std::to_string(dropped) +
                 " records stamped before the collection began (a reading never taken) are left out");
    }
    if (kept == kSectionDescriptorSize) {
        return 0;
    }
    const uint64_t storeCount = sorting == SortedPerCpu ? perCpuStoreCount(system) : 1;
    auto* prototype = new pwr::PVExtensibleBackingStore();
    if (storeCount == 0 || !prototype->isOpen()) {
        delete prototype;
        loss.add(path + " cannot be read: no store for its records");
        return -1;
    }
    pwr::PVBuffer section(prototype, storeCount);
    if (section.getStoreCount() != storeCount ||
        splitRecords(section, bytes.data() + kSectionDescriptorSize, kept - kSectionDescriptorSize) != 0) {
        loss.add(path + " cannot be read: its records could not be stored");
        return -1;
    }
    buffer.takeStores(section);
    return 0;
}

int PVA2ResultFile::writeResultFile(const std::string& path, const pwr::SystemMetadata& system,
                                    const std::vector<pwr::Metadata*>& metadata,
                                    const std::vector<std::string>& sectionFiles) {
    FILE* file = openOutput(path, system, metadata, false);
    if (file == nullptr) {
        return -1;
    }
    int result = 0;
    for (std::size_t i = 0; result == 0 && i < sectionFiles.size(); ++i) {
        if (appendSection(file, sectionFiles[i]) != 0) {
            PW_WARNING("WARNING: ERROR appending contents of tmp file %s\n", sectionFiles[i].c_str());
            result = -1;
        }
    }
    const int closed = closeWritten(file, path);
    return result == 0 ? closed : -1;
}

int PVA2ResultFile::writeContinuousResult(const std::string& path, const pwr::SystemMetadata& system,
                                          const std::vector<pwr::Metadata*>& metadata, pwr::PVBuffer& buffer) {
    // Written whole or not at all: a kill or a full disk meanwhile leaves the file of that name
    // as it was, and a buffer that reads its records from it keeps reading the file it opened.
    const std::string partial = pwr::partialNameOf(path);
    errno = 0;
    FILE* file = openOutput(partial, system, metadata, true);
    std::string cause;
    if (file == nullptr) {
        cause = errno != 0 ? pwr::pw_strerrorText(errno) : std::string("the write failed");
    } else {
        errno = 0;
        const int result = writeRecords(file, partial, buffer);
        const int errnum = errno;
        const int closed = closeWritten(file, partial);
        if (result != 0) {
            cause = buffer.hasDamagedStore() ? std::string("records of a damaged store are missing")
                    : errnum != 0            ? pwr::pw_strerrorText(errnum)
                                             : std::string("the write failed");
        } else if (closed != 0) {
            cause = errno != 0 ? pwr::pw_strerrorText(errno) : std::string("the write failed");
        } else if (!pwr::replaceWithPartial(path)) {
            cause = "it cannot replace the file of that name: " + pwr::pw_strerrorText(errno);
        }
    }
    if (cause.empty()) {
        return 0;
    }
    pwr::dropPartial(path);
    pwr::sayNotWrittenWhole(path, cause, false);
    return -1;
}
