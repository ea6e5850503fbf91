// The file-level records of the import file: magic, collection info, system info, hardware
// configuration, clock and base frequency, and the system summary they are made from.
#include <cmath>
#include <cstdlib>

#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "plugins/writers/zelvo_log.h"
#include "plugins/writers/zelvo_writer.h"
#include "runtime/tokenizer.h"

namespace {

// Condenses the run's metadata into a system summary and packs that summary into binary records of
// the import file. fillSystemSummary has to run first, because apart from the magic record the
// writers take their values from m_summary. Each writer clears the shared m_record buffer, appends
// its fields in file order and hands the bytes to writeToStore under m_metadataKey. The records
// that carry texts or thread data compare their size with a computed one, and a mismatch returns 1
// with nothing stored. The writers do not call one another, so the order of the records is the
// caller's.
constexpr uint32_t kSystemRecord = 0x02400000;

// A frequency in MHz as a whole count of Hz, computed in single precision as the analyser
// expects; values below 0 or not a number give 0, and the count is 64 bits wide.
uint64_t toHz(float mhz) {
    // A float keeps 24 significant bits, so between 2^31 and 2^32 Hz, about 2.1 to 4.3 GHz,
    // results fall on multiples of 256 Hz. Using double here would change the stored numbers.
    const float hz = mhz * 1000000.0f;
    // The negated test also catches NaN, which fails the comparison; a plain hz < 1 would let it
    // through to the cast.
    if (!(hz >= 1.0f)) {
        return 0;
    }
    // The limit is 2^64, which a float holds exactly. Casting a value that large to uint64_t is
    // undefined, so it is capped instead.
    if (hz >= 18446744073709551616.0f) {
        return ~uint64_t{0};
    }
    return static_cast<uint64_t>(hz);
}

// Drops the fraction, so 2994.4 gives 2994, with the same guards as toHz before the cast.
uint64_t wholeMHz(float mhz) {
    if (!(mhz >= 1.0f)) {
        return 0;
    }
    if (mhz >= 18446744073709551616.0f) {
        return ~uint64_t{0};
    }
    return static_cast<uint64_t>(mhz);
}

// The second character is left open, so i386, i586 and i686 all match. The size test comes first
// and keeps the indexing in range.
bool isI86(const std::string& osType) {
    return osType.size() == 4 && osType[0] == 'i' && osType[2] == '8' && osType[3] == '6';
}

bool is32Bit(const std::string& osType) {
    return osType == "i386" || osType == "i686";
}

}  // namespace

// Codes 0 to 2 are for Windows and 3 to 5 for any other system, so "Ubuntu" with "x86_64" gives 5.
// An unknown type gives 6 whatever the system is.
uint32_t zelvoOsArchCode(const std::string& osName, const std::string& osType) {
    const bool windows = osName.find("Window") != std::string::npos;
    if (osType == "ia64") {
        return windows ? 1 : 4;
    }
    if (osType == "x86_64") {
        return windows ? 2 : 5;
    }
    if (isI86(osType)) {
        return windows ? 0 : 3;
    }
    return 6;
}

void zelvoOsVersionParts(const std::string& version, uint16_t parts[4]) {
    const pwr::Tokenizer tokenizer(version, ".");
    const std::vector<std::string>& pieces = tokenizer.get_all_tokens();
    for (std::size_t i = 0; i < 4; ++i) {
        // strtoul stops at the first character that is no digit, so "5.15.0-91" split at the dots
        // gives 5, 15, 0, and the absent fourth part is filled with 0.
        parts[i] = i < pieces.size() ? static_cast<uint16_t>(std::strtoul(pieces[i].c_str(), nullptr, 0)) : 0;
    }
}

void ZelvoWriter::fillSystemSummary(const pwr::SystemMetadata& metadata) {
    ZelvoSystemSummary& summary = *m_summary;
    // The version is packed with 8 bits each for minor and revision: 0x00050102 becomes 5, 1 and
    // 2.
    summary.versionMajor = static_cast<uint16_t>(metadata.appVersion >> 16);
    summary.versionMinor = static_cast<uint16_t>((metadata.appVersion >> 8) & 0xFF);
    summary.versionRevision = static_cast<uint16_t>(metadata.appVersion & 0xFF);
    summary.platformName = metadata.platformName;
    summary.hostName = metadata.hostName;
    summary.osName = metadata.osName;
    summary.osType = metadata.osType;
    summary.osArchCode = zelvoOsArchCode(metadata.osName, metadata.osType);
    zelvoOsVersionParts(metadata.osVersion, summary.osVersion);

    std::vector<const pwr::TNode*> threads;
    metadata.getCPUTopology().getAllThreads(threads);
    summary.threadCount = static_cast<uint32_t>(threads.size());
    // Four bytes per thread, zeroed first: byte 0 stays 0, then come the package id, the core id
    // and the thread's index within its core.
    summary.topology.assign(threads.size() * 4, 0);
    for (std::size_t i = 0; i < threads.size(); ++i) {
        const pwr::TNode* core = threads[i]->getParent();
        // The package holds the core, also through a module or die between them.
        const pwr::TNode* package = core != nullptr ? core->getParent() : nullptr;
        // Climbs until a package node is found. Without one the loop ends at the topmost node,
        // whose id is then used.
        while (package != nullptr && package->getType() != pwr::TOP_NODE_PACKAGE &&
               package->getParent() != nullptr) {
            package = package->getParent();
        }
        const uint32_t packageId = package != nullptr ? static_cast<uint8_t>(package->getID()) : 0;
        const uint32_t coreId = core != nullptr ? static_cast<uint8_t>(core->getID()) : 0;
        summary.topology[4 * i + 1] = static_cast<uint8_t>(packageId);
        summary.topology[4 * i + 2] = static_cast<uint8_t>(coreId);
        // The counter is kept per package and core, so the first thread met on a core gets 0 and
        // its sibling 1. Core ids alone would mix up cores of different packages.
        summary.topology[4 * i + 3] = m_threadsPerCore[{packageId, coreId}]++;
    }

    // A frequency that cannot be used becomes 0 here without a message;
    // writeHardwareConfigurationRecord is where a 0 is rejected.
    summary.tscFrequencyHz = toHz(metadata.pvaClockFreqMHz);
    summary.cpuFrequencyHz = toHz(metadata.baseFreqMHz);
    summary.family = metadata.fms.family;
    summary.model = metadata.fms.model;
    summary.stepping = metadata.fms.stepping;
    summary.startTsc = metadata.startTSC;
    summary.stopTsc = metadata.stopTSC;
    summary.startTime100ns = metadata.startTimeval / 100;
    summary.baseFrequencyMHz = wholeMHz(metadata.baseFreqMHz);
}

int ZelvoWriter::writeMagicRecord() {
    m_record.clear();
    m_record.u32(0x08000000);
    m_record.u32(0xADDEDEFA);
    return writeToStore(m_metadataKey, m_record.data(), m_record.size());
}

int ZelvoWriter::writeCollectionInfoRecord() {
    static const char kName[] = "power";
    const std::size_t nameLength = sizeof(kName) - 1;
    const std::size_t expected = 29 + nameLength;
    m_record.clear();
    m_record.u32(kSystemRecord);
    // The length field leaves out the 4 bytes of the leading word: the record is 29 + 5 = 34 bytes
    // and the field says 30.
    m_record.u16(25 + nameLength);
    m_record.u16(44);
    m_record.u32(1);
    m_record.u16(m_summary->versionMajor);
    m_record.u16(m_summary->versionMinor);
    m_record.u32(m_summary->versionRevision);
    m_record.u64(uint64_t{1} << 43);
    m_record.u8(nameLength);
    m_record.bytes(kName, nameLength);
    if (m_record.size() != expected) {
        ZW_WARNING("Collection info record size mismatch.\n");
        return 1;
    }
    return writeToStore(m_metadataKey, m_record.data(), m_record.size());
}

int ZelvoWriter::writeSystemInfoRecord() {
    const ZelvoSystemSummary& summary = *m_summary;
    const std::string* texts[] = {&summary.hostName, &summary.platformName, &summary.osName};
    // 34 covers the fixed fields plus, for each of the three texts, a 2-byte length and a
    // terminating zero. A field added below must be added here too.
    std::size_t expected = 34;
    for (const std::string* text : texts) {
        expected += text->size();
    }
    m_record.clear();
    m_record.u32(kSystemRecord);
    m_record.u16(expected - 4);
    m_record.u16(45);
    m_record.u32(1);
    m_record.u16(summary.osArchCode);
    for (uint16_t part : summary.osVersion) {
        m_record.u16(part);
    }
    for (const std::string* text : texts) {
        // The length counts the terminating zero, so "node1" is written as 6 followed by six
        // bytes.
        m_record.u16(text->size() + 1);
        m_record.bytes(text->c_str(), text->size() + 1);
    }
    m_record.u16(1);
    m_record.u8(0);
    // Texts too long for a 16-bit length would not be read back as written.
    if (m_record.size() != expected || expected - 4 > 0xFFFF) {
        ZW_WARNING("System info record size mismatch.\n");
        return 1;
    }
    return writeToStore(m_metadataKey, m_record.data(), m_record.size());
}

int ZelvoWriter::writeHardwareConfigurationRecord() {
    const ZelvoSystemSummary& summary = *m_summary;
    if (summary.tscFrequencyHz == 0) {
        ZW_WARNING("Invalid TSC clock frequency: %lluHz\n",
                   static_cast<unsigned long long>(summary.tscFrequencyHz));
        ZW_INFO("CPU frequency: %lluHz\n", static_cast<unsigned long long>(summary.cpuFrequencyHz));
        return 1;
    }
    if (summary.cpuFrequencyHz == 0) {
        ZW_WARNING("Invalid CPU frequency: %lluHz\n",
                   static_cast<unsigned long long>(summary.cpuFrequencyHz));
        ZW_INFO("TSC clock frequency: %lluHz\n", static_cast<unsigned long long>(summary.tscFrequencyHz));
        return 1;
    }
    ZW_DEBUG("TSC frequency: %lluHz, CPU frequency: %lluHz, Zelvo CPU frequency: %lluHz\n",
             static_cast<unsigned long long>(summary.tscFrequencyHz),
             static_cast<unsigned long long>(summary.cpuFrequencyHz),
             static_cast<unsigned long long>(summary.tscFrequencyHz));
    const uint64_t n = summary.threadCount;
    // With 16 threads the record has 108 bytes and its length field says 104. That field has 16
    // bits, which limits n to 16373.
    const uint64_t expected = 44 + 4 * n;
    const bool narrow = is32Bit(summary.osType);
    m_record.clear();
    m_record.u32(kSystemRecord);
    m_record.u16(4 * n + 40);
    m_record.u16(18);
    m_record.u32(1);
    // Both frequency fields take the TSC rate. The CPU frequency must be nonzero, but it is only
    // checked and logged, not stored here.
    m_record.u64(summary.tscFrequencyHz);
    m_record.u64(summary.tscFrequencyHz);
    m_record.u64(narrow ? 0x80000000ull : ~uint64_t{0});
    m_record.u8(narrow ? 32 : 64);
    m_record.u8(summary.family);
    m_record.u8(summary.model);
    m_record.u8(summary.stepping);
    m_record.u32(n);
    // The size check below also fails if the topology does not hold exactly four bytes per thread.
    m_record.bytes(summary.topology.data(), summary.topology.size());
    if (m_record.size() != expected || expected - 4 > 0xFFFF) {
        ZW_WARNING("Hardware configuration record size mismatch.\n");
        return 1;
    }
    return writeToStore(m_metadataKey, m_record.data(), m_record.size());
}

int ZelvoWriter::writeClockRecord() {
    m_record.clear();
    m_record.u32(0x22000020);
    m_record.u32(0x02000020);
    m_record.u8(2);
    m_record.u64(m_summary->startTsc);
    m_record.u64(m_summary->startTime100ns);
    return writeToStore(m_metadataKey, m_record.data(), m_record.size());
}

int ZelvoWriter::writeBaseFrequencyRecord() {
    m_record.clear();
    m_record.u32(kSystemRecord);
    // Fixed length: the whole record has 66 bytes, less the 4 of the leading word. Changing the
    // fields below means changing this number.
    m_record.u16(62);
    m_record.u16(63);
    m_record.u32(1);
    m_record.u16(12);
    for (int i = 0; i < 6; ++i) {
        m_record.u64(0);
    }
    m_record.u32(m_summary->baseFrequencyMHz);
    return writeToStore(m_metadataKey, m_record.data(), m_record.size());
}
