// Files and directories.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pwr::os {

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
// Creates one directory. Succeeds when it already exists as a directory.
// On failure returns false and sets the last error.
bool createDirectory(const std::string& path);
bool removeFile(const std::string& path);
bool renameFile(const std::string& from, const std::string& to);
bool copyFile(const std::string& from, const std::string& to, bool failIfExists);
int64_t fileSize(const std::string& path);  // -1 when it does not exist

// Files (not directories) below a directory, recursively, whose names end with suffix;
// sorted by path.
std::vector<std::string> listFilesRecursive(const std::string& dir, const std::string& suffix);

// Expands a wildcard pattern (glob(3)). Returns false on error; no match gives true and nothing.
bool expandGlob(const std::string& pattern, std::vector<std::string>& out);

// A unique temporary file in dir (mkstemp), created and closed; its path, or "" on failure.
std::string createTempFile(const std::string& dir, const std::string& prefix);

}  // namespace pwr::os
