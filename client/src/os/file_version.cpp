/*
 * Finds a file's version by walking its ELF structures with plain reads. readFileVersion opens the
 * file through FileReader; readNote checks the ELF header and goes through the section table, or
 * the program headers when that table cannot be used; each note block listed there is loaded and
 * scanned by findVersionNote. Sizes and offsets come from the file itself, so they are checked
 * against its length or a fixed limit before use. When this yields no version, the active machine
 * model is asked by file name.
 */
#include "os/file_version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "os/error.h"
#include "os/machine_model.h"

namespace pwr::os {

namespace {

// Bounds the buffer searchBlock allocates, since the block size comes from the file: at most 1
// MiB.
constexpr uint64_t kMaxNoteBytes = 1u << 20;
// Bounds the header table in the same way: 4096 section headers of 64 bytes take 256 KiB.
constexpr uint16_t kMaxHeaders = 4096;

// Owns the descriptor and closes it, and therefore cannot be copied. The size is taken once, at
// opening, and read checks against it.
class FileReader {
  public:
    // Opened without waiting, so that a named pipe cannot block; only a regular file is read.
    explicit FileReader(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        struct stat st {};
        if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) {
            m_size = static_cast<uint64_t>(st.st_size);
        } else if (m_fd >= 0) {
            ::close(m_fd);
            // errno is set after close, which may change it; readFileVersion turns it into the
            // error code.
            m_fd = -1;
            errno = EACCES;  // a directory or a pipe has no version
        }
    }
    ~FileReader() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    // Reads exactly size bytes at offset; false when they are not all in the file.
    bool read(uint64_t offset, uint64_t size, void* out) const {
        // The offset is tested first so that the subtraction cannot wrap; a sum of offset and size
        // could overflow with values from a damaged file.
        if (offset > m_size || size > m_size - offset) {
            return false;
        }
        auto* bytes = static_cast<char*>(out);
        uint64_t done = 0;
        while (done < size) {
            // pread may return fewer bytes than asked, hence the loop; 0 means that the file
            // became shorter after it was opened.
            const ssize_t n = ::pread(m_fd, bytes + done, size - done, static_cast<off_t>(offset + done));
            if (n <= 0) {
                return false;
            }
            done += static_cast<uint64_t>(n);
        }
        return true;
    }

  private:
    int m_fd;
    uint64_t m_size = 0;
};

// Assembled byte by byte, so neither the alignment of p nor the host's byte order matters.
uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// alignUp(7, 4) is 10 / 4 * 4 = 8; a value that is already a multiple stays as it is.
uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Looks for our note in a block of notes laid out with the given alignment (4 or 8).
bool findVersionNote(const std::vector<uint8_t>& notes, uint64_t alignment, FileVersion& out) {
    constexpr char kName[] = "PAVRIT";
    uint64_t pos = 0;
    // pos never passes the end, because next is checked below, so the subtraction cannot wrap. The
    // 12 bytes are the two sizes and the type.
    while (notes.size() - pos >= 12) {
        const uint64_t nameSize = readU32(&notes[pos]);
        const uint64_t descriptionSize = readU32(&notes[pos + 4]);
        const uint32_t type = readU32(&notes[pos + 8]);
        const uint64_t nameStart = pos + 12;
        const uint64_t descriptionStart = nameStart + alignUp(nameSize, alignment);
        const uint64_t next = descriptionStart + alignUp(descriptionSize, alignment);
        // The sizes are 32-bit values widened to 64 bits, so these sums cannot wrap. For our note
        // at pos 0 with alignment 4, name size 7 puts the description at 12 + 8 = 20, and its 8
        // bytes end the note at 28.
        if (descriptionStart > notes.size() || next > notes.size() ||
            descriptionStart + descriptionSize > notes.size()) {
            return false;
        }
        // sizeof(kName) is 7, as the closing zero counts as part of the name.
        if (type == kVersionNoteType && nameSize == sizeof(kName) && descriptionSize == 8 &&
            std::memcmp(&notes[nameStart], kName, sizeof(kName)) == 0) {
            const uint8_t* d = &notes[descriptionStart];
            out.major = static_cast<uint16_t>(d[0] | d[1] << 8);
            out.minor = static_cast<uint16_t>(d[2] | d[3] << 8);
            out.build = static_cast<uint16_t>(d[4] | d[5] << 8);
            out.revision = static_cast<uint16_t>(d[6] | d[7] << 8);
            return true;
        }
        pos = next;
    }
    return false;
}

bool searchBlock(const FileReader& file, uint64_t offset, uint64_t size, uint64_t alignment,
                 FileVersion& out) {
    if (size == 0 || size > kMaxNoteBytes) {
        return false;
    }
    std::vector<uint8_t> notes(size);
    return file.read(offset, size, notes.data()) && findVersionNote(notes, alignment == 8 ? 8 : 4, out);
}

// Unreadable makes readNote try the program headers; Absent means that the table itself was read,
// and is a final answer.
enum class Search { Unreadable, Absent, Found };

// Where a section or a segment lies, and whether it holds notes.
struct Block {
    bool notes;
    uint64_t offset;
    uint64_t size;
    uint64_t alignment;
};
Block blockOf(const Elf64_Shdr& s) {
    return {s.sh_type == SHT_NOTE, s.sh_offset, s.sh_size, s.sh_addralign};
}
Block blockOf(const Elf64_Phdr& p) {
    return {p.p_type == PT_NOTE, p.p_offset, p.p_filesz, p.p_align};
}

// Reads a table of section or program headers and searches the note blocks it lists.
template <typename Header>
Search searchHeaders(const FileReader& file, uint64_t offset, uint16_t count, uint16_t entrySize,
                     FileVersion& out) {
    // The table is read straight into an array of Header, so entries of another size cannot be
    // used.
    if (count == 0 || count > kMaxHeaders || entrySize != sizeof(Header)) {
        return Search::Unreadable;
    }
    std::vector<Header> headers(count);
    if (!file.read(offset, sizeof(Header) * headers.size(), headers.data())) {
        return Search::Unreadable;
    }
    for (const auto& header : headers) {
        const Block block = blockOf(header);
        // A block that cannot be read or holds no matching note does not end the search.
        if (block.notes && searchBlock(file, block.offset, block.size, block.alignment, out)) {
            return Search::Found;
        }
    }
    return Search::Absent;
}

// 11 when the file is not a 64-bit little-endian ELF file, 13 when it has no version note.
uint32_t readNote(const FileReader& file, FileVersion& out) {
    Elf64_Ehdr header{};
    // A file shorter than the ELF header also counts as a bad format.
    if (!file.read(0, sizeof(header), &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return kErrorBadFormat;
    }
    Search found = searchHeaders<Elf64_Shdr>(file, header.e_shoff, header.e_shnum, header.e_shentsize, out);
    if (found == Search::Unreadable) {
        // Without section headers: the note segments.
        found = searchHeaders<Elf64_Phdr>(file, header.e_phoff, header.e_phnum, header.e_phentsize, out);
    }
    return found == Search::Found ? kSuccess : kErrorInvalidData;
}

std::string fileNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool readFileVersion(const std::string& path, FileVersion& out) {
    // This value stays when the open fails with ENOENT or ENOTDIR.
    uint32_t status = kErrorFileNotFound;
    FileVersion found;
    {
        FileReader file(path);
        if (file.isOpen()) {
            status = readNote(file, found);
        } else if (errno != ENOENT && errno != ENOTDIR) {
            status = errorFromErrno(errno);
        }
    }
    if (status != kSuccess) {
        // The model is asked after every kind of failure, so a name it knows gets a version even
        // when the file is missing. The status from the file is reported only when the model has
        // no entry either.
        const MachineModel* machine = activeMachineModel();
        const FileVersion* modelled = machine != nullptr ? machine->fileVersion(fileNameOf(path)) : nullptr;
        if (modelled == nullptr) {
            setLastError(status);
            return false;
        }
        found = *modelled;
    }
    out = found;
    return true;
}

}  // namespace pwr::os
