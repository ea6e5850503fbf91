// Runs a test inside a fresh empty directory of its own, so that files the code creates in
// the current directory can be listed, and goes back afterwards.
#pragma once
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

  private:
    std::filesystem::path m_previous;
    std::string m_path;
};

}  // namespace pwr::test
