// Copies of a stored result for the tests that damage them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace pwr::test {

// A copy of the result <dir>/out/<name> under <dir>/cut/, with one of its logs (when it has
// it) cut to a length; the copy's name relative to dir.
inline std::string cutResultCopy(const std::string& dir, const std::string& name, const std::string& log,
                                 std::uintmax_t length) {
    std::filesystem::create_directories(dir + "/cut");
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/out")) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(name, 0) == 0) {
            std::filesystem::copy_file(entry.path(), dir + "/cut/" + file,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
    if (std::filesystem::exists(dir + "/cut/" + name + log)) {
        std::filesystem::resize_file(dir + "/cut/" + name + log, length);
    }
    return "cut/" + name;
}

}  // namespace pwr::test
