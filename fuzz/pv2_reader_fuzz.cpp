// The ".pv2" reader over any file: whatever the bytes, reading returns 0 or -1, the records
// it kept drain from the buffer, the record of the system state events it kept reads, and no
// store file (in the current directory) outlives the buffer. Nothing may crash,
// leak or read outside the input.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/quiet_environment.h"
#include "buffer/pv_buffer.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "framework/system_state_record.h"
#include "plugins/core/results/pva2_result_file.h"
#include "runtime/unique_id.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

char g_directory[] = "/tmp/pavrit-pv2-fuzz-XXXXXX";

void removeInput() {
    std::remove((std::string(g_directory) + "/input.pv2").c_str());
    rmdir(g_directory);
}

// The input goes to a file of its own, removed at exit; few descriptors make a topology
// asking for thousands of stores fail fast.
const std::string& inputPath() {
    static const std::string path = [] {
        check(mkdtemp(g_directory) != nullptr);
        std::atexit(removeInput);
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &files);
        return std::string(g_directory) + "/input.pv2";
    }();
    return path;
}

// The stores' files in the current directory ("_<pid>_<n>").
int storeFileCount() {
    const std::string prefix = "_" + std::to_string(getpid()) + "_";
    DIR* dir = opendir(".");
    check(dir != nullptr);
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        count += std::string(entry->d_name).rfind(prefix, 0) == 0 ? 1 : 0;
    }
    closedir(dir);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pwr::test::installQuietEnvironment(PW_LOG_LEVEL_INFO);
    const std::string& path = inputPath();
    FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr);
    check(std::fwrite(data, 1, size, file) == size);
    std::fclose(file);
    {
        PVA2ResultFile reader;
        pwr::SystemMetadata system;
        std::vector<pwr::Metadata*> metadata;
        pwr::PVBuffer buffer;
        const int result = reader.readResultFile(path, 0x07EA0100, system, metadata, buffer);
        check(result == 0 || result == -1);
        buffer.reset();
        uint64_t bytes = 0;
        while (const pv_driver_msg* message = buffer.nextMessage()) {
            for (uint16_t i = 0; i < message->payload_len; ++i) {
                bytes += message->payload[i];
            }
        }
        check(bytes <= uint64_t{255} * size);
        std::map<uint64_t, uint32_t> events;
        const std::size_t skipped = pwr::SystemStateRecord::read(metadata, events);
        check(events.size() + skipped <= size);
        for (pwr::Metadata* record : metadata) {
            delete record;
        }
    }
    check(storeFileCount() == 0);
    // Each input is a run of its own: forget the entities and ids of this one.
    pwr::UniqueId::destroy();
    return 0;
}
