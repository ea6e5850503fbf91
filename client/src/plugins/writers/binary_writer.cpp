/*
 * Stores a run's samples in .pvbin files made of length-prefixed little-endian records, in which
 * strings and handles are written once and then named by 16-bit indices. openOutput makes a new
 * Impl, the system message supplies the clock, and each metric adds samples along with the string,
 * handle and metadata records they refer to. Every kind of record has its own buffer, and a file
 * receives them in the order of the kinds, samples last. Continuous runs write numbered files, but
 * the index tables carry on between them, so a later file does not repeat earlier definitions.
 * Once an index or record cannot be made, no further file is written.
 */
#include "plugins/writers/binary_writer.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "continuous_writer/element_reading.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "metrics/metric.h"
#include "plugins/writers/output_file.h"
#include "plugins/writers/spill_file.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"
#include "runtime/writer_message.h"

// Sample records are assembled in place with the machine's byte order, which is the file's.
static_assert(std::endian::native == std::endian::little);

namespace {

const char* const kBinaryWriterTag = "binarywriter";

// The value is at once the kind byte of a record, the index of its buffer and its place in the
// file, so a change of order changes the format. kKinds is only the number of buffers.
enum RecordKind : uint8_t { kString = 0, kSystem = 1, kHandle = 2, kMetadata = 3, kSample = 4, kKinds = 5 };

// Payload lengths and indices are stored in 16 bits. Real indices start at 1; 0 stands for no
// handle, for a missing quantity or for a failure.
constexpr std::size_t kMaxPayload = 0xFFFF;
constexpr std::size_t kMaxIndex = 0xFFFF;
// Without the 3-byte header: 8 bytes of timestamp, 4 of duration, 4 of container id, 2 of name, 2
// of handle and 4 of value.
constexpr std::size_t kSampleSize = 24;
// Sample records beyond this many bytes go on to a spill file: as much as the summary keeps
// of a table in memory.
constexpr std::size_t kSampleMemoryLimit = 64 * 1024;

// The container ids whose metadata record was written, for the whole process: container
// ids never repeat in a process.
std::unordered_set<uint32_t>& describedIds() {
    static std::unordered_set<uint32_t> ids;
    return ids;
}

// Writes only the low 16 bits, low byte first: 0x12345 would come out as 45 23. Callers must bound
// larger values themselves, as count16 and the payload checks do.
void putU16(std::string& out, uint64_t value) {
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
    out.append(bytes, 2);
}

void putU32(std::string& out, uint32_t value) {
    char bytes[4];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    out.append(bytes, 4);
}

void putU64(std::string& out, uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    out.append(bytes, 8);
}

// Narrows to single precision, then copies the bits with memcpy, which is the defined way to read
// a float as an integer.
void putF32(std::string& out, double value) {
    const float f = static_cast<float>(value);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof(bits));
    putU32(out, bits);
}

// The length does not include these three header bytes. A system record of 66 bytes starts with 42
// 00 01.
void putHeader(std::string& out, std::size_t payload, RecordKind kind) {
    putU16(out, payload);
    out.push_back(static_cast<char>(kind));
}

// Saturates instead of wrapping: 70000 is stored as 65535, not as 4464.
uint16_t count16(uint64_t count) {
    return static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
}

// Together with std::equal_to<> this lets the maps be searched with a string_view, without
// building a std::string for each look-up.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

}  // namespace

// The state of one output run: the index tables, the record buffers and the file counter. Starting
// the next run replaces the whole object, which is what resets them.
class BinaryWriter::Impl {
  public:
    Impl(const std::string& outputBase, bool continuous)
        : m_outputBase(outputBase), m_continuous(continuous) {}

    void setSystem(const pwr::SystemMetadata& system) {
        // Only the address is kept, so the metadata must stay alive until closeOutput has written
        // the last file.
        m_system = &system;
        // Microseconds per clock tick: 100 MHz gives 0.01. A frequency of 0 gives infinity, which
        // the next line turns into 0, as it does for negative results and NaN.
        const float perTick = 1.0f / system.pvaClockFreqMHz;
        m_usPerTick = std::isfinite(perTick) && perTick > 0.0f ? static_cast<double>(perTick) : 0.0;
        m_reader.clear();
        m_reader.setTickScale(m_usPerTick, static_cast<float>(m_usPerTick));
    }
    const pwr::SystemMetadata* getSystem() const { return m_system; }
    bool isContinuous() const { return m_continuous; }
    bool hasFailed() const { return m_failed; }
    // Whether anything was produced since the last file.
    bool hasRecords() const {
        for (const std::string& buffer : m_buffers) {
            if (!buffer.empty()) {
                return true;
            }
        }
        // Spilling empties the sample buffer, so records may exist although all buffers are empty.
        return m_store != nullptr;
    }

    int writeMetric(const pwr::Metric& metric);
    uint16_t getStringStoreIndex_i(std::string_view text);
    uint16_t getHandleIndex(const pwr::DataHandle* handle);
    // The handle of a state that is a text (a sampled value's text): a handle record named by
    // the text, made at its first use, so that the sample names its state.
    uint16_t getTextHandleIndex(std::string_view text);
    // Takes the next handle index and writes its record.
    uint16_t addHandleRecord(uint16_t attributeIndex, uint16_t nameIndex);
    void writeSystemRecord(const pwr::SystemMetadata& system);
    bool flushBuffers_i(std::FILE* out);
    bool writeFile(const pwr::SystemMetadata& system, bool continuous);

  private:
    void fail(const char* format, const std::string& text);
    void writeMetadataRecord(const pwr::Metric& metric);
    void appendSample(const char* record);
    uint16_t entityNameIndex(const pwr::EntityHandle* entity, std::string_view name);
    uint16_t stateIndex(const pwr::DataDescriptor* descriptor, std::string_view state);

    std::string m_outputBase;
    bool m_continuous;
    const pwr::SystemMetadata* m_system = nullptr;
    double m_usPerTick = 0.0;
    std::unordered_map<std::string, uint16_t, TextHash, std::equal_to<>> m_strings;
    // Wider than the stored index so that it can reach 65536, which is how a full table is
    // noticed. In 16 bits it would wrap to 0 and give out used indices again. The same holds for
    // m_nextHandle.
    uint32_t m_nextString = 1;
    // Keyed by the address of the object, so two handles of the same name get a record each. Texts
    // that serve as handles have their own map below, but both draw from m_nextHandle.
    std::unordered_map<const pwr::DataHandle*, uint16_t> m_handles;
    std::unordered_map<std::string, uint16_t, TextHash, std::equal_to<>> m_textHandles;
    uint32_t m_nextHandle = 1;
    // Per-sample shortcuts to the string indices of entity names and of descriptor states.
    std::unordered_map<const pwr::EntityHandle*, uint16_t> m_entityNames;
    std::unordered_map<const pwr::DataDescriptor*, uint16_t> m_stateNames;
    std::string m_buffers[kKinds];
    std::unique_ptr<SpillFile> m_store;  // sample records spilled, from offset 0 on
    // Not reset by a flush: the files of one continuous run count up from 0.
    int m_fileCounter = 0;
    // Set by fail and not cleared during the run, since samples made after a failure may carry
    // index 0 in place of a real one.
    bool m_failed = false;
    pwr::ElementReader m_reader{"binary"};
    pwr::ElementReading m_reading;
    std::string m_text;
};

// Reports only the first failure of a run; the following ones mostly repeat its cause. The format
// must take exactly one string.
void BinaryWriter::Impl::fail(const char* format, const std::string& text) {
    if (!m_failed) {
        PW_ERROR(format, text.c_str());
    }
    m_failed = true;
}

// Returns the index of a text, writing its record at first use. "abc" as the first string gives 07
// 00 00 01 00 03 00 and then the three letters: payload 7, kind 0, index 1, length 3. An empty
// text is an ordinary entry with an index of its own. A result of 0 means failure, and the writer
// is then marked as failed.
uint16_t BinaryWriter::Impl::getStringStoreIndex_i(std::string_view text) {
    const auto found = m_strings.find(text);
    if (found != m_strings.end()) {
        return found->second;
    }
    if (m_nextString > kMaxIndex) {
        fail("ERROR: The binary output holds 65535 strings already; %s cannot be stored\n",
             std::string(text));
        return 0;
    }
    // The index and the length take 4 bytes of the payload, so the longest text that fits has
    // 65531 bytes. Both limits are checked before an index is taken.
    if (text.size() + 4 > kMaxPayload) {
        fail("ERROR: A string of the binary output is too long for its record: %.64s...\n",
             std::string(text));
        return 0;
    }
    const auto index = static_cast<uint16_t>(m_nextString++);
    m_strings.emplace(std::string(text), index);
    std::string& out = m_buffers[kString];
    putHeader(out, 4 + text.size(), kString);
    putU16(out, index);
    putU16(out, text.size());
    out.append(text.data(), text.size());
    if (pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kBinaryWriterTag)) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: getStringStoreIndex_i has name = %s, val = %u\n",
                          std::string(text).c_str(), static_cast<unsigned>(index));
    }
    return index;
}

// Returns the index of a handle, writing its record at first use; null gives 0. The record refers
// to strings by index, so the name and the attribute text are stored first.
uint16_t BinaryWriter::Impl::getHandleIndex(const pwr::DataHandle* handle) {
    if (handle == nullptr) {
        return 0;
    }
    const auto found = m_handles.find(handle);
    if (found != m_handles.end()) {
        return found->second;
    }
    // Stays empty for a handle without attribute values; the record then names the empty string
    // rather than index 0.
    std::string attribute;
    if (const auto* values = dynamic_cast<const pwr::AttributeValueManager*>(handle)) {
        pwr::getFirstAttributeText(*values, attribute);
    }
    const uint16_t attributeIndex = getStringStoreIndex_i(attribute);
    const uint16_t nameIndex = getStringStoreIndex_i(handle->getName());
    if (m_nextHandle > kMaxIndex) {
        fail("ERROR: The binary output holds 65535 handles already; %s cannot be stored\n",
             handle->getName());
        return 0;
    }
    const uint16_t index = addHandleRecord(attributeIndex, nameIndex);
    m_handles.emplace(handle, index);
    return index;
}

// Callers must have checked m_nextHandle against kMaxIndex, because the cast below would cut a
// larger number. The payload is three indices of 2 bytes each.
uint16_t BinaryWriter::Impl::addHandleRecord(uint16_t attributeIndex, uint16_t nameIndex) {
    const auto index = static_cast<uint16_t>(m_nextHandle++);
    std::string& out = m_buffers[kHandle];
    putHeader(out, 6, kHandle);
    putU16(out, index);
    putU16(out, attributeIndex);
    putU16(out, nameIndex);
    return index;
}

// The name is looked up by text only at the first sample of an entity; after that the entity's
// address is enough. This takes for granted that an entity keeps its name, as a later, different
// name would be ignored. Without an entity the text itself is looked up each time.
uint16_t BinaryWriter::Impl::entityNameIndex(const pwr::EntityHandle* entity, std::string_view name) {
    if (entity == nullptr) {
        return getStringStoreIndex_i(name);
    }
    const auto found = m_entityNames.find(entity);
    if (found != m_entityNames.end()) {
        return found->second;
    }
    const uint16_t index = getStringStoreIndex_i(name);
    m_entityNames.emplace(entity, index);
    return index;
}

// Works like entityNameIndex, with the descriptor as the key: the first state text seen for a
// descriptor is used for all its later samples.
uint16_t BinaryWriter::Impl::stateIndex(const pwr::DataDescriptor* descriptor, std::string_view state) {
    if (descriptor == nullptr) {
        return getStringStoreIndex_i(state);
    }
    const auto found = m_stateNames.find(descriptor);
    if (found != m_stateNames.end()) {
        return found->second;
    }
    const uint16_t index = getStringStoreIndex_i(state);
    m_stateNames.emplace(descriptor, index);
    return index;
}

void BinaryWriter::Impl::writeMetadataRecord(const pwr::Metric& metric) {
    const std::string name = metric.getName();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kBinaryWriterTag,
               "INFO: metric container with name %s and id %u does NOT have metadata sent yet\n",
               name.c_str(), metric.getId());
    const uint16_t feature = getStringStoreIndex_i(metric.getFeatureSwitchTag());
    const uint16_t nameIndex = getStringStoreIndex_i(name);
    const uint16_t type = getStringStoreIndex_i(pwr::metricTypeText(metric.getMetricType()));
    uint16_t quantityName = 0;
    uint16_t units = 0;
    const pwr::Quantity* quantity = metric.getQuantity();
    if (quantity != nullptr) {
        quantityName = getStringStoreIndex_i(quantity->toQuantityString());
        units = getStringStoreIndex_i(pwr::readingUnits(metric));
    }
    const std::vector<pwr::Metric::EntityDescCombo>& combos = metric.getEntityDescriptorCombinations();
    const std::vector<pwr::Data>& finite = metric.getFiniteSetValues();
    // 20 bytes are fixed: the 4-byte id and eight 2-byte fields. Each combination adds an entity
    // name and a descriptor handle, each finite value a string index: 2 combinations and 3 values
    // give 20 + 8 + 6 = 34. The limit also guarantees that both counts fit their 16-bit fields.
    const std::size_t payload = 20 + 4 * combos.size() + 2 * finite.size();
    if (payload > kMaxPayload) {
        fail("ERROR: The description of %s is too large for its record in the binary output\n", name);
        return;
    }
    // Built apart and appended when complete, so an exception on the way leaves no partial record
    // in the buffer. The strings and handles looked up meanwhile go to buffers of their own.
    std::string record;
    putHeader(record, payload, kMetadata);
    putU32(record, metric.getId());
    putU16(record, feature);
    putU16(record, nameIndex);
    putU16(record, type);
    putU16(record, quantityName);
    putU16(record, units);
    putU16(record, quantity != nullptr ? 1 : 0);
    putU16(record, combos.size());
    putU16(record, finite.size());
    for (const pwr::Metric::EntityDescCombo& combo : combos) {
        putU16(record,
               getStringStoreIndex_i(combo.entity != nullptr ? combo.entity->getName() : std::string()));
        putU16(record, getHandleIndex(combo.descriptor));
    }
    for (const pwr::Data& value : finite) {
        std::string text;
        value.toFormattedString(text);
        putU16(record, getStringStoreIndex_i(text));
    }
    m_buffers[kMetadata] += record;
}

// Adds one record of 27 bytes, header included. The 2428th record brings the buffer to 65556
// bytes, past the limit of 65536, and the whole buffer moves to the spill file, which is created
// at that moment.
void BinaryWriter::Impl::appendSample(const char* record) {
    std::string& samples = m_buffers[kSample];
    samples.append(record, kSampleSize + 3);
    if (samples.size() < kSampleMemoryLimit) {
        return;
    }
    if (m_store == nullptr) {
        m_store = std::make_unique<SpillFile>("binary output");
    }
    uint64_t offset = 0;
    // The buffer is emptied only after a successful append. If that fails, it stays above the
    // limit and the next sample tries again, so nothing is lost but memory use grows.
    if (m_store->append(samples, offset)) {
        samples.clear();
    }
    // Else the samples stay in memory.
}

// Turns each element that has a number into one sample record. On the way it stores the handle and
// name the sample refers to and, for a container id new to the process, the metadata record.
// Returns 1 only for the call during which the writer failed, so that later metrics do not report
// the same failure again.
int BinaryWriter::Impl::writeMetric(const pwr::Metric& metric) {
    const pwr::Metric::DataPoint& point = metric.getData();
    const bool failedBefore = m_failed;
    const pwr::ElementFlags flags = pwr::ElementFlags::of(metric, true);
    const uint32_t id = metric.getId();
    const bool info = pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kBinaryWriterTag);
    bool described = false;  // whether the container's id was looked up in this push
    // One record is reused for all elements: length and kind are the same for each, so the header
    // is filled in once. The length of 24 fits the low byte, which leaves the high byte 0.
    char record[kSampleSize + 3];
    record[0] = static_cast<char>(kSampleSize);
    record[1] = 0;
    record[2] = static_cast<char>(kSample);
    for (const pwr::DataElement* element : point.elements) {
        if (element == nullptr) {
            continue;
        }
        m_reader.read(flags, *element, false, m_reading, info);
        if (m_reading.noNumber) {
            continue;  // said once by the reader
        }
        uint16_t handle = 0;
        if (flags.type == pwr::Metric::SampledValue && m_reading.hasStates && !m_reading.state.empty()) {
            // The value is the time spent in a state the element's value names (a descriptor, or
            // a text such as a latency): the sample carries that state, as the continuous points
            // do, or its number would be read as the measured value.
            const pwr::Data* value = element->getValue();
            const pwr::DataHandle* named = nullptr;
            if (value != nullptr && value->getType() == pwr::DataType::HANDLE && value->toHandle(named) == 0 &&
                named != nullptr) {
                handle = getHandleIndex(named);
            } else {
                handle = getTextHandleIndex(m_reading.state);
            }
        } else {
            handle = getHandleIndex(m_reading.descriptor);
        }
        if (info) {
            pwr::logElementReading(flags, m_reading);
        }
        // Reached only by elements that passed the checks above, so a metric whose elements are
        // all skipped is not described yet. The flag limits the look-up to once per call, and
        // insert reports true only for an id that is new.
        if (!described) {
            described = true;
            if (describedIds().insert(id).second) {
                writeMetadataRecord(metric);
            }
        }
        // A sampled-delta element is named by its state; one without a state by its entity.
        const uint16_t name = flags.type == pwr::Metric::SampledDelta && !m_reading.state.empty()
                                  ? stateIndex(m_reading.descriptor, m_reading.state)
                                  : entityNameIndex(element->getEntity(), m_reading.name);
        const float duration = static_cast<float>(m_reading.durationUs);
        const float value = static_cast<float>(m_reading.value);
        char* payload = record + 3;
        // Copied byte by byte with fixed offsets because the payload starts 3 bytes into the
        // buffer, where the fields need not be aligned for direct writes.
        std::memcpy(payload, &point.timestamp, 8);
        std::memcpy(payload + 8, &duration, 4);
        std::memcpy(payload + 12, &id, 4);
        std::memcpy(payload + 16, &name, 2);
        std::memcpy(payload + 18, &handle, 2);
        std::memcpy(payload + 20, &value, 4);
        appendSample(record);
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kBinaryWriterTag, "INFO: wrote Metric message\n");
    // The push that made the writer fail reports it; the close fails too.
    return m_failed && !failedBefore ? 1 : 0;
}

// The counterpart of getHandleIndex for states that exist only as text. The key is the text, so
// equal texts share one record, whose attribute is the empty string.
uint16_t BinaryWriter::Impl::getTextHandleIndex(std::string_view text) {
    const auto found = m_textHandles.find(text);
    if (found != m_textHandles.end()) {
        return found->second;
    }
    const uint16_t attributeIndex = getStringStoreIndex_i(std::string_view());
    const uint16_t nameIndex = getStringStoreIndex_i(text);
    if (m_nextHandle > kMaxIndex) {
        fail("ERROR: The binary output holds 65535 handles already; %s cannot be stored\n", std::string(text));
        return 0;
    }
    const uint16_t index = addHandleRecord(attributeIndex, nameIndex);
    m_textHandles.emplace(std::string(text), index);
    return index;
}

// Called for each file, so every file that gets written describes the system. The strings are
// looked up again each time, but only those not yet in the table add a record.
void BinaryWriter::Impl::writeSystemRecord(const pwr::SystemMetadata& system) {
    const uint16_t platform = getStringStoreIndex_i(system.platformName);
    const uint16_t codeName = getStringStoreIndex_i(system.getFormattedCPUCodeName());
    const uint16_t nativeName = getStringStoreIndex_i(system.getCPUNativeModelName(system.fms.model));
    const uint16_t pch = getStringStoreIndex_i(system.getFormattedPCHDeviceName(system.platformName, "PCH"));
    const uint16_t ioe = getStringStoreIndex_i(system.getFormattedPCHDeviceName(system.platformName, "IOE"));
    const uint16_t host = getStringStoreIndex_i(system.hostName);
    const uint16_t osName = getStringStoreIndex_i(system.osName);
    const uint16_t osType = getStringStoreIndex_i(system.osType);
    const uint16_t osVersion = getStringStoreIndex_i(system.osVersion);
    const pwr::TopTree& topology = system.getCPUTopology();
    std::string& out = m_buffers[kSystem];
    // 66 bytes: two 8-byte counters, five floats, the 4-byte platform id and thirteen 2-byte
    // fields, that is 16 + 20 + 4 + 26. A field added below must be counted here too.
    putHeader(out, 66, kSystem);
    putU64(out, system.startTSC);
    putU64(out, system.stopTSC);
    putF32(out, system.getCollectionDurationSec());
    putF32(out, system.hfmFreqMHz);
    putF32(out, system.lfmFreqMHz);
    putF32(out, system.baseFreqMHz);
    putF32(out, system.busFreqMHz);
    putU32(out, system.platformID);
    putU16(out, platform);
    putU16(out, codeName);
    putU16(out, nativeName);
    putU16(out, pch);
    putU16(out, ioe);
    putU16(out, host);
    putU16(out, count16(topology.getNumPackages()));
    putU16(out, count16(topology.getNumModules()));
    putU16(out, count16(topology.getNumCores()));
    putU16(out, count16(topology.getNumThreads()));
    putU16(out, osType);
    putU16(out, osVersion);
    putU16(out, osName);
}

// Writes the buffers by ascending kind and empties each one, whether or not its write succeeded.
// An error therefore shows only in the result, and the loop goes on to clear the remaining
// buffers.
bool BinaryWriter::Impl::flushBuffers_i(std::FILE* out) {
    bool written = true;
    for (int kind = 0; kind < kKinds; ++kind) {
        std::string& buffer = m_buffers[kind];
        std::size_t bytes = buffer.size();
        if (kind == kSample && m_store != nullptr) {
            // The spilled samples first, then those still in memory.
            written = m_store->copyTo(out, 0, m_store->size()) && written;
            bytes += m_store->size();
            m_store.reset();
        }
        if (bytes == 0) {
            continue;
        }
        if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) {
            written = false;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kBinaryWriterTag, "INFO: flushBuffers_i() wrote %zu bytes from buffer %d\n", bytes,
                   kind);
        buffer.clear();
    }
    return written;
}

bool BinaryWriter::Impl::writeFile(const pwr::SystemMetadata& system, bool continuous) {
    // The number is used up here even if the file is not written, so a failed flush leaves a gap
    // in the numbering.
    const std::string name = continuous ? m_outputBase + "_" + std::to_string(m_fileCounter++) + ".pvbin"
                                        : m_outputBase + ".pvbin";
    // Comes before the check because storing these strings can itself fill the table or exceed a
    // record.
    writeSystemRecord(system);
    if (m_failed) {
        // Indices or records that could not be made would leave the file inconsistent.
        for (std::string& buffer : m_buffers) {
            buffer.clear();
        }
        m_store.reset();
        PW_ERROR("ERROR: %s is not written\n", name.c_str());
        return false;
    }
    std::FILE* out = nullptr;
    bool written = createOutputFile(out, name);
    if (written) {
        // Cleared so that an old error is not blamed on this write. If a write fails without
        // setting errno, EIO is reported in its place.
        errno = 0;
        written = flushBuffers_i(out);
        const int writeError = written ? 0 : errno != 0 ? errno : EIO;
        // Stands before the && so that the file is finished after a failed write as well, with the
        // error passed on.
        written = finishOutputFile(out, name, writeError) && written;
    } else {
        // The records are dropped, as they are after a failed flush; otherwise they would end up
        // in the next numbered file.
        for (std::string& buffer : m_buffers) {
            buffer.clear();
        }
        m_store.reset();
        PW_ERROR("ERROR: Could not write %s\n", name.c_str());
    }
    return written;
}

BinaryWriter::BinaryWriter() : WriterPlugin("c3b1f91c-4a80-11e9-8261-001e67ca31ce") {
    auto* capability = new pwr::WriterPluginCapability(
        {}, "bin", "Write data in a proprietary binary format (.pvbin) for consumption by the Pavrit API",
        ".pvbin", true);
    capability->setHidden();
    addCapability(capability);
}

// Defined here, where Impl is a complete type, because destroying m_impl needs its definition.
BinaryWriter::~BinaryWriter() = default;

int BinaryWriter::openOutput(const std::string& outputBase, bool continuous) {
    // Every run starts with empty tables and its files numbered from 0.
    m_impl = std::make_unique<Impl>(outputBase, continuous);
    return 0;
}

// Supplies the clock scale and the metadata that closeOutput needs, so it should come before the
// metrics. The system record itself is made only when a file is written.
int BinaryWriter::writeMessage(const pwr::SystemMessage& message) {
    if (m_impl != nullptr && message.getSystemMetadata() != nullptr) {
        m_impl->setSystem(*message.getSystemMetadata());
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kBinaryWriterTag, "INFO: wrote system message\n");
    }
    return 0;
}

int BinaryWriter::writeMessage(const pwr::Metric& metric) {
    if (m_impl == nullptr) {
        return 1;
    }
    try {
        return m_impl->writeMetric(metric);
    } catch (const std::exception& e) {
        PW_WARNING("WARNING: Could not write metric %s: %s\n", metric.getName().c_str(), e.what());
        return 1;
    }
}

// Writes what has gathered since the last file into the next numbered one, with the caller's
// metadata instead of that from the system message.
bool BinaryWriter::flushContinuousResults(const pwr::SystemMetadata& system) {
    if (m_impl == nullptr) {
        return false;
    }
    try {
        return m_impl->writeFile(system, true);
    } catch (const std::exception& e) {
        PW_ERROR("ERROR: Could not write the binary output: %s\n", e.what());
        return false;
    }
}

// Writes the last file. A continuous run without new records writes none and only reports whether
// the writer failed earlier. A run with a single file writes it even without samples. Both need
// the metadata from the system message before a file can be made.
int BinaryWriter::closeOutput() {
    if (m_impl == nullptr) {
        return 1;
    }
    try {
        if (m_impl->isContinuous()) {
            // What came after the last flush goes into one more numbered file.
            if (!m_impl->hasRecords()) {
                return m_impl->hasFailed() ? 1 : 0;
            }
            if (m_impl->getSystem() == nullptr) {
                PW_ERROR(
                    "ERROR: No system message reached the binary writer; its last records are not written\n");
                return 1;
            }
            return m_impl->writeFile(*m_impl->getSystem(), true) ? 0 : 1;
        }
        if (m_impl->getSystem() == nullptr) {
            PW_ERROR("ERROR: No system message reached the binary writer; no .pvbin file is written\n");
            return 1;
        }
        return m_impl->writeFile(*m_impl->getSystem(), false) ? 0 : 1;
    } catch (const std::exception& e) {
        PW_ERROR("ERROR: Could not write the binary output: %s\n", e.what());
        return 1;
    }
}
