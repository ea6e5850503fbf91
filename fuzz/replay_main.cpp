// Replays kept fuzz inputs through the fuzz targets' entry points, compiled by the main build:
//
//   fuzz_replay <target> <file or directory>...
//
// Every regular file named (or found directly in a named directory, in name order) is given to
// the target's entry point once, in a buffer of exactly its size, as libFuzzer gives it. The
// inputs kept in fuzz/corpus/<target>/ (the seeds and every input that once found a fault) are
// replayed this way by one test per target, so a fault that comes back fails the test suites,
// and under `make asan` is caught by the sanitizers as the fuzzer caught it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

// Each target's entry point is compiled under a name of its own (see cmake/fuzz_replay.cmake).
#define PAVRIT_FUZZ_TARGET(name) extern "C" int pavrit_fuzz_##name(const uint8_t* data, size_t size);
#include "fuzz_replay_targets.h"
#undef PAVRIT_FUZZ_TARGET

namespace {

struct ReplayTarget {
    const char* name;
    int (*entry)(const uint8_t* data, size_t size);
};

const ReplayTarget kReplayTargets[] = {
#define PAVRIT_FUZZ_TARGET(name) {#name, pavrit_fuzz_##name},
#include "fuzz_replay_targets.h"
#undef PAVRIT_FUZZ_TARGET
};

const ReplayTarget* findReplayTarget(const std::string& name) {
    for (const ReplayTarget& target : kReplayTargets) {
        if (name == target.name) {
            return &target;
        }
    }
    return nullptr;
}

// The files an argument names: itself, or the regular files directly in it, in name order.
bool collectReplayInputs(const std::filesystem::path& argument, std::vector<std::filesystem::path>& inputs) {
    std::error_code error;
    if (std::filesystem::is_regular_file(argument, error)) {
        inputs.push_back(argument);
        return true;
    }
    if (!std::filesystem::is_directory(argument, error)) {
        std::fprintf(stderr, "fuzz_replay: %s is neither a file nor a directory\n", argument.c_str());
        return false;
    }
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(argument, error)) {
        if (entry.is_regular_file(error)) {
            found.push_back(entry.path());
        }
    }
    if (error) {
        std::fprintf(stderr, "fuzz_replay: cannot list %s: %s\n", argument.c_str(), error.message().c_str());
        return false;
    }
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return true;
}

bool readReplayInput(const std::filesystem::path& path, std::vector<char>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: fuzz_replay <target> <file or directory>...\ntargets:");
        for (const ReplayTarget& target : kReplayTargets) {
            std::fprintf(stderr, " %s", target.name);
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    const ReplayTarget* target = findReplayTarget(argv[1]);
    if (target == nullptr) {
        std::fprintf(stderr, "fuzz_replay: no fuzz target named %s\n", argv[1]);
        return 2;
    }
    std::vector<std::filesystem::path> inputs;
    for (int i = 2; i < argc; ++i) {
        if (!collectReplayInputs(argv[i], inputs)) {
            return 1;
        }
    }
    // A corpus that lost its files would otherwise pass without testing anything.
    if (inputs.empty()) {
        std::fprintf(stderr, "fuzz_replay: no inputs for %s\n", target->name);
        return 1;
    }
    std::vector<char> bytes;
    for (const std::filesystem::path& path : inputs) {
        if (!readReplayInput(path, bytes)) {
            std::fprintf(stderr, "fuzz_replay: cannot read %s\n", path.c_str());
            return 1;
        }
        // A buffer of exactly the input's size, so that a read past its end is one past the block.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        std::fprintf(stderr, "fuzz_replay: %s %s (%zu bytes)\n", target->name, path.c_str(), bytes.size());
        target->entry(data.get(), bytes.size());
    }
    std::fprintf(stderr, "fuzz_replay: %s: %zu inputs replayed\n", target->name, inputs.size());
    return 0;
}
