// Runs a test inside a fresh empty directory of its own, so that files the code creates in
// the current directory can be listed, and goes back afterwards.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace pwr::test {

class ScopedWorkingDirectory {
  public:
    explicit ScopedWorkingDirectory(const std::string& name)
        : m_previous(std::filesystem::current_path()), m_path(makeTempDir(name)) {
        std::filesystem::current_path(m_path);
    }
    ~ScopedWorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

    const std::string& path() const { return m_path; }
    // The names of the entries of the directory, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The path of the one entry whose name is stem followed by "_<process id>_<number>", as
    // the collectors name their section files; "" when there is none, or more than one.
    std::string numberedEntry(const std::string& stem) const {
        const std::string prefix = stem + "_" + std::to_string(::getpid()) + "_";
        std::string found;
        for (const std::string& name : entries()) {
            if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() ||
                name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
                continue;
            }
            if (!found.empty()) {
                return "";
            }
            found = m_path + "/" + name;
        }
        return found;
    }

  private:
    std::filesystem::path m_previous;
    std::string m_path;
};

}  // namespace pwr::test
