/*
 * Opens files and directories for reading, either from the active machine model or from the host.
 * The model's "files" section is parsed once into a tree of nodes, where a directory holds named
 * entries and a file holds its text. ReadableFile::open picks the source: with a model active a
 * path is looked up in that tree alone, otherwise the host's file is opened. Both kinds of file
 * report failures through errno, so callers need not know which one they hold. Glob patterns are
 * expanded over the same tree.
 */
#include "os/readable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/machine_model.h"
#include "os/readable_file_model.h"

namespace pwr::os {

namespace model {

namespace {

// 16 MiB, the most text that one file of the model may hold.
constexpr std::size_t kMaxFileBytes = 16u << 20;
constexpr std::size_t kMaxNameBytes = 255;

// Splits at slashes and drops empty parts, so "//etc/hosts/" gives "etc" and "hosts", and "/"
// gives nothing.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t next = path.find('/', at);
        const std::size_t end = next == std::string::npos ? path.size() : next;
        if (end > at) {
            parts.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return parts;
}

// Fills a node from its JSON value: a string makes a file, an object a directory whose members are
// read recursively. The directory flag is set in both cases because readModelFiles hands over
// nodes already marked as directories.
void readNode(const Json& value, const std::string& path, ModelFileNode& node, int depth) {
    if (value.is_string()) {
        node.isDirectory = false;
        node.content = readString(value, path, kMaxFileBytes);
        return;
    }
    // The depth limit bounds the recursion. A string has returned before this test, so only nested
    // objects count against it.
    if (!value.is_object() || depth > 32) {
        throw FieldError(path, "expected the text of a file or an object of directory entries");
    }
    node.isDirectory = true;
    for (const auto& [name, entry] : value.items()) {
        // Names here are single entries, unlike the top-level keys, which are whole paths. A
        // slash, "." or ".." would create an entry that the component-wise lookup could not reach
        // as meant.
        if (name.empty() || name.size() > kMaxNameBytes || name.find('/') != std::string::npos ||
            name == "." || name == "..") {
            throw FieldError(fieldPath(path, name), "expected the name of a directory entry");
        }
        readNode(entry, fieldPath(path, name), node.entries[name], depth + 1);
    }
}

}  // namespace

// Builds one tree from keys that are absolute paths, creating the directories in between. Keys may
// share directories, such as "/etc/hosts" and "/etc/passwd", but may not define the same entry
// twice.
ModelFileNode readModelFiles(const Json& section, const std::string& path) {
    if (!section.is_object()) {
        throw FieldError(path, "expected an object of absolute paths");
    }
    ModelFileNode root;
    root.isDirectory = true;
    for (const auto& [key, value] : section.items()) {
        const std::string keyPath = fieldPath(path, key);
        const std::vector<std::string> parts = pathComponents(key);
        if (key.empty() || key[0] != '/' || parts.empty()) {
            throw FieldError(keyPath, "expected an absolute path");
        }
        ModelFileNode* node = &root;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i] == "." || parts[i] == "..") {
                throw FieldError(keyPath, "expected a path without . or ..");
            }
            const auto [entry, added] = node->entries.try_emplace(parts[i]);
            // The last part must be new. This also catches other spellings of a path, such as
            // "/etc//hosts" after "/etc/hosts", and a path whose entry came from an earlier key's
            // nested object. Earlier parts may exist already, as long as they are directories.
            if (i + 1 == parts.size()) {
                if (!added) {
                    throw FieldError(keyPath, "the path is given twice");
                }
            } else if (!added && !entry->second.isDirectory) {
                throw FieldError(keyPath, "a file of the model lies on the path");
            }
            // Parts on the way become directories; for the last part this is provisional, and
            // readNode settles it from the value.
            entry->second.isDirectory = true;
            node = &entry->second;
        }
        readNode(value, keyPath, *node, 0);
    }
    return root;
}

namespace {

void matchComponents(const ModelFileNode& node, const std::string& path,
                     const std::vector<std::string>& parts, std::size_t index,
                     std::vector<std::string>& out) {
    if (index == parts.size()) {
        out.push_back(path);
        return;
    }
    // Components are left over but a file has no entries, so this branch matches nothing.
    if (!node.isDirectory) {
        return;
    }
    const std::string& part = parts[index];
    // A component without wildcards is looked up directly, which spares testing every entry of the
    // directory.
    if (part.find_first_of("*?[") == std::string::npos) {
        const auto entry = node.entries.find(part);
        if (entry != node.entries.end()) {
            matchComponents(entry->second, path + "/" + part, parts, index + 1, out);
        }
        return;
    }
    for (const auto& [name, entry] : node.entries) {
        // FNM_PERIOD keeps a leading dot from matching a wildcard: "*" skips ".hidden", while ".*"
        // finds it.
        if (::fnmatch(part.c_str(), name.c_str(), FNM_PERIOD) == 0) {
            matchComponents(entry, path + "/" + name, parts, index + 1, out);
        }
    }
}

}  // namespace

// Appends the matches to the list. A pattern that is not absolute adds nothing, and one made of
// slashes alone matches the root.
void expandModelGlob(const ModelFileNode& root, const std::string& pattern, std::vector<std::string>& out) {
    if (pattern.empty() || pattern[0] != '/') {
        return;
    }
    const std::vector<std::string> parts = pathComponents(pattern);
    if (parts.empty()) {
        out.push_back("/");
        return;
    }
    // Only the paths added by this call are sorted; what the list already held keeps its place in
    // front.
    const std::size_t first = out.size();
    matchComponents(root, "", parts, 0, out);
    // As glob(3) lists them: sorted as whole paths ("/x/a-b/..." before "/x/a/...").
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

}  // namespace model

namespace {

// A file or directory of the machine model.
class ModelFile : public ReadableFile {
  public:
    // Keeps a reference into the model's tree, not a copy, so the model must outlive the open
    // file.
    explicit ModelFile(const ModelFileNode& node) : m_node(node) {}
    bool isDirectory() const override { return m_node.isDirectory; }
    int64_t size() const override {
        return m_node.isDirectory ? 0 : static_cast<int64_t>(m_node.content.size());
    }
    int64_t read(void* buffer, std::size_t count) override {
        if (m_node.isDirectory) {
            errno = EISDIR;
            return -1;
        }
        // A seek may have gone beyond the end. Returning 0 then means end of file and also keeps
        // the unsigned subtraction below from wrapping around.
        if (m_position >= m_node.content.size()) {
            return 0;
        }
        // With 10 bytes of content, position 8 and a count of 100, this copies 2 bytes and the
        // next read returns 0.
        const std::size_t n = std::min(count, m_node.content.size() - m_position);
        std::memcpy(buffer, m_node.content.data() + m_position, n);
        m_position += n;
        return static_cast<int64_t>(n);
    }
    // Accepts positions past the end, as lseek does; only a negative offset fails.
    bool seek(int64_t offset) override {
        if (offset < 0) {
            errno = EINVAL;
            return false;
        }
        m_position = static_cast<std::size_t>(offset);
        return true;
    }
    bool listEntries(std::vector<std::string>& names) override {
        if (!m_node.isDirectory) {
            errno = ENOTDIR;
            return false;
        }
        names.clear();
        for (const auto& entry : m_node.entries) {
            names.push_back(entry.first);
        }
        return true;
    }

  private:
    const ModelFileNode& m_node;
    std::size_t m_position = 0;
};

// A file or directory of the host.
class HostFile : public ReadableFile {
  public:
    // Takes over the descriptor and closes it on destruction. The status is the one taken at
    // opening, so size() does not follow a file that grows later.
    HostFile(int descriptor, const struct stat& status) : m_descriptor(descriptor), m_status(status) {}
    ~HostFile() override { ::close(m_descriptor); }
    bool isDirectory() const override { return S_ISDIR(m_status.st_mode); }
    int64_t size() const override { return static_cast<int64_t>(m_status.st_size); }
    int64_t read(void* buffer, std::size_t count) override {
        ssize_t n;
        // A signal that arrives before any data was read is no error for the caller, so the read
        // is repeated.
        do {
            n = ::read(m_descriptor, buffer, count);
        } while (n < 0 && errno == EINTR);
        return static_cast<int64_t>(n);
    }
    bool seek(int64_t offset) override { return ::lseek(m_descriptor, offset, SEEK_SET) >= 0; }
    bool listEntries(std::vector<std::string>& names) override {
        // closedir closes the descriptor it was given, so the listing works on a duplicate and the
        // object's own stays open. The duplicate shares its read position with the original, which
        // is why the directory is rewound first: a second listing would otherwise start at the
        // end.
        const int copy = ::dup(m_descriptor);
        if (copy < 0) {
            return false;
        }
        DIR* directory = ::fdopendir(copy);
        if (directory == nullptr) {
            // close may overwrite errno, and the caller needs the reason why fdopendir failed.
            const int error = errno;
            ::close(copy);
            errno = error;
            return false;
        }
        ::rewinddir(directory);
        names.clear();
        while (const dirent* entry = ::readdir(directory)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(directory);
        // readdir gives no particular order; sorting makes the listing repeatable.
        std::sort(names.begin(), names.end());
        return true;
    }

  private:
    int m_descriptor;
    struct stat m_status;
};

// Walks the path without building a list of parts, skipping empty ones as pathComponents does. "/"
// returns the root, a relative path returns null. "." and ".." are not resolved but looked up as
// plain names, which the parser never admits, so such paths are not found.
const ModelFileNode* findModelNode(const ModelFileNode& root, const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return nullptr;
    }
    const ModelFileNode* node = &root;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t next = path.find('/', at);
        const std::size_t end = next == std::string::npos ? path.size() : next;
        if (end > at) {
            if (!node->isDirectory) {
                return nullptr;
            }
            const auto entry = node->entries.find(path.substr(at, end - at));
            if (entry == node->entries.end()) {
                return nullptr;
            }
            node = &entry->second;
        }
        at = end + 1;
    }
    return node;
}

}  // namespace

// With a model active the host is never asked, so a path the model lacks fails with ENOENT even if
// the host has it. The model has no links, and followLink matters only for the host.
std::unique_ptr<ReadableFile> ReadableFile::open(const std::string& path, bool followLink) {
    if (const MachineModel* machine = activeMachineModel()) {
        const ModelFileNode* node = findModelNode(machine->files(), path);
        if (node == nullptr) {
            errno = ENOENT;
            return nullptr;
        }
        return std::make_unique<ModelFile>(*node);
    }
    int descriptor;
    do {
        // O_NOFOLLOW refuses a link only as the last component of the path; links in the
        // directories before it are still followed.
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return nullptr;
    }
    struct stat status {};
    // The status is read from the open descriptor, not from the path, so it describes the very
    // file that will be read even if the path is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return nullptr;
    }
    return std::make_unique<HostFile>(descriptor, status);
}

}  // namespace pwr::os
