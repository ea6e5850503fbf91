/*
 * Turns an opened path into path and value pairs at the end of a payload that the caller owns.
 * open must succeed before a read, and isDirectory then tells which read applies. readFile works
 * out the room left, reads at most that much and appends a single pair, while a directory walk
 * opens a child reader for each entry and lets them all add to the same payload.
 */
#include "plugins/core/collection/file_reader.h"

#include <algorithm>
#include <cerrno>

#include "os/env.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr std::size_t kErrorTextBytes = 256;

void logErrno(PWLogLevel level, const char* what, int errnum) {
    if (!pwr::isLogEnabled(level)) {
        return;
    }
    char text[kErrorTextBytes];
    pwr::pw_strerror(errnum, text, sizeof(text));
    PW_LOG_STREAM(level) << what << ": errnum=" << errnum << ": " << text << std::endl;
}

// Writes the length low byte first, so 300 (0x012C) becomes 2C 01. The length must fit 16 bits,
// which the room check in readFile ensures.
void appendItem(std::vector<uint8_t>& payload, const uint8_t* bytes, std::size_t length) {
    payload.push_back(static_cast<uint8_t>(length & 0xFF));
    payload.push_back(static_cast<uint8_t>(length >> 8));
    payload.insert(payload.end(), bytes, bytes + length);
}

// Each end is handled by itself, so a quote on one side only is removed too. The second empty
// check covers a path that was just one quote.
std::string withoutQuotes(const std::string& path) {
    std::string out = path;
    if (!out.empty() && out.front() == '"') {
        out.erase(out.begin());
    }
    if (!out.empty() && out.back() == '"') {
        out.pop_back();
    }
    return out;
}

}  // namespace

FileReader::FileReader(const std::string& path, int32_t sizeLimit, uint8_t recursionLevel, bool rewind)
    : m_path(withoutQuotes(path)),
      m_sizeLimit(sizeLimit),
      m_recursionLevel(recursionLevel),
      m_rewind(rewind) {}

int FileReader::open(bool followLink) {
    close();
    m_file = pwr::os::ReadableFile::open(m_path, followLink);
    if (m_file == nullptr) {
        // Kept aside because the log calls below may change errno, which the caller reads after a
        // -1.
        const int errnum = errno;
        if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
            char text[kErrorTextBytes];
            pwr::pw_strerror(errnum, text, sizeof(text));
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
                << "Open error for file " << m_path << ": errnum=" << errnum << ": " << text << std::endl;
        }
        errno = errnum;
        return -1;
    }
    // A reported size of 0 is stored as -1, meaning unknown, since files such as those under /proc
    // report 0 yet have content. readFile then reads as much as fits.
    m_fileSize = m_file->size() == 0 ? -1 : m_file->size();
    if (m_file->isDirectory()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << m_path << " is a DIR!" << std::endl;
    }
    return 0;
}

void FileReader::close() {
    // Makes a repeated close harmless, which open relies on when it closes first.
    if (m_file == nullptr) {
        return;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << (m_file->isDirectory() ? "OK, dir stream for " : "OK, file stream for ") << m_path << " was CLOSED"
        << std::endl;
    m_file.reset();
}

int FileReader::readFile(std::vector<uint8_t>& payload) {
    if (m_file == nullptr || m_file->isDirectory()) {
        errno = EBADF;
        return -1;
    }
    // An empty payload is counted as 2 bytes, because the pair count is put in front of the first
    // pair.
    const std::size_t used = payload.empty() ? 2 : payload.size();
    // Fixed cost of a pair: two 2-byte lengths and the path's NUL. A 10-character path costs 15
    // bytes, so an empty payload leaves 65,535 - 15 - 2 = 65,518 bytes, of which 65,517 can be
    // value bytes.
    const std::size_t nonPayload = m_path.size() + 5;
    // A value needs at least one byte besides its NUL.
    if (nonPayload + used + 2 > kMaxPayload) {
        PW_WARNING("WARNING: max payload size (%zu) reached -- couldn't read file %s!\n", kMaxPayload,
                   m_path.c_str());
        // A path that leaves no room even in an empty payload never fits: an error, not a
        // full payload that would be retried in a fresh one.
        return payload.empty() || payload.size() <= 2 ? -1 : 0;
    }
    const std::size_t allowed = kMaxPayload - nonPayload - used;
    const std::size_t room = allowed - 1;  // value bytes; the NUL takes the last byte
    PW_DEBUG("DEBUG: used = %zu, total = %zu, nonPayload = %zu, allowed = %zu\n", used, kMaxPayload,
             nonPayload, allowed);
    std::size_t readSize = room;
    // A negative limit takes the known file size, capped by the room, and an unknown size leaves
    // the whole room.
    if (m_sizeLimit < 0) {
        if (m_fileSize >= 0) {
            readSize = std::min<std::size_t>(room, static_cast<std::size_t>(m_fileSize));
        }
    } else if (static_cast<std::size_t>(m_sizeLimit) > room) {
        PW_WARNING(
            "WARNING: WARNING: told to read %lld bytes, but only enough space for %zu bytes in file payload; "
            "will "
            "truncate read!\n",
            static_cast<long long>(m_sizeLimit), room);
    } else {
        readSize = static_cast<std::size_t>(m_sizeLimit);
    }
    PW_DEBUG("DEBUG: readSize = %lld, fileSize = %lld\n", static_cast<long long>(readSize),
             static_cast<long long>(m_fileSize));
    // The extra byte is for the NUL when the value doesn't end in a line break.
    m_value.resize(readSize + 1);
    std::size_t count = 0;
    int64_t last = 1;
    // A read may return fewer bytes than asked, so the loop goes on until readSize is reached, the
    // file ends or a read fails. Bytes read before a failure are still used.
    while (count < readSize) {
        const std::size_t chunk = std::min(readSize - count, kChunkBytes);
        last = m_file->read(m_value.data() + count, chunk);
        if (last <= 0) {
            break;
        }
        count += static_cast<std::size_t>(last);
    }
    // An empty file and a limit of 0 also end here as errors, logged with errnum 0 because no read
    // failed.
    if (count == 0) {
        logErrno(PW_LOG_LEVEL_WARNING, "read error", last < 0 ? errno : 0);
        return -1;
    }
    PW_DEBUG("DEBUG: # bytes read = %lld\n", static_cast<long long>(count));
    // "42" and "42" plus a line break both give a length of 3 and the bytes 4, 2, NUL: the NUL is
    // added in the first case and replaces the break in the second.
    std::size_t valueLength = count + 1;
    if (m_value[count - 1] == '\n') {
        valueLength = count;
    }
    m_value[valueLength - 1] = 0;
    if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "Read: path = " << m_path << ", value = " << reinterpret_cast<const char*>(m_value.data())
            << std::endl;
    }
    if (payload.size() < 2) {
        payload.assign(2, 0);
    }
    appendItem(payload, reinterpret_cast<const uint8_t*>(m_path.c_str()), m_path.size() + 1);
    appendItem(payload, m_value.data(), valueLength);
    // The count is updated in place, so the payload is complete after each pair. Bytes FF 00 (255)
    // become 00 01 (256).
    const uint16_t pairs = static_cast<uint16_t>((payload[0] | (payload[1] << 8)) + 1);
    payload[0] = static_cast<uint8_t>(pairs & 0xFF);
    payload[1] = static_cast<uint8_t>(pairs >> 8);
    // Lets the same open file be read again from its start.
    if (m_rewind && !m_file->seek(0)) {
        logErrno(PW_LOG_LEVEL_WARNING, "lseek error", errno);
        return -1;
    }
    return 1;
}

int FileReader::readDirectory(std::vector<uint8_t>& payload) {
    return readDirectoryAt(payload, 0);
}

// depth is 0 for the directory first named and grows by one per level, while children inherit the
// recursion level unchanged.
int FileReader::readDirectoryAt(std::vector<uint8_t>& payload, int depth) {
    std::vector<std::string> names;
    if (m_file == nullptr || !m_file->isDirectory()) {
        PW_ERROR("ERROR: Trying to read from a directory without opening a handle?!\n");
        return -1;
    }
    if (!m_file->listEntries(names)) {
        logErrno(PW_LOG_LEVEL_WARNING, "opendir error", errno);
        return -1;
    }
    for (const std::string& name : names) {
        FileReader child(m_path + pwr::os::kPathSeparatorString + name, m_sizeLimit, m_recursionLevel,
                         m_rewind);
        // Links inside a directory are not followed, so a link to a parent can't send the walk in
        // circles.
        int result = child.open(false);
        if (result == 0 && child.isDirectory()) {
            // With level 0 only the files directly in the named directory are read; level 1 also
            // enters its subdirectories but not theirs.
            if (m_recursionLevel != kNoRecursionLimit && depth >= m_recursionLevel) {
                child.close();
                continue;
            }
            result = child.readDirectoryAt(payload, depth + 1);
        } else if (result == 0) {
            result = child.readFile(payload);
        }
        // A child that fails or no longer fits is reported and passed over, and the walk still
        // returns 1.
        if (result != 1) {
            PW_WARNING("WARNING: ERROR communicating with file %s\n", child.path().c_str());
        }
        child.close();
    }
    return 1;
}
