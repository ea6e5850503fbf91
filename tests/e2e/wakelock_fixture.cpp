// Writes wakelock.pv2 in the current directory: a 10 s run of the wakelock plug-in (plug-in id
// 1) with its eight message kinds. The package list and the process names come first, with
// the dumpsys snapshot that holds AudioMix (uid 1000, package com.demo.player from the
// metadata) from the start; a log line releases AudioMix at 4 s; the statistics file shows
// wlan_rx active from the start; driver records acquire eventpoll at 2 s and release it at
// 3 s; a process forks at 5 s and exits at 6 s.
#include <cstring>
#include <string>
#include <vector>

#include "pv2_fixture_writer.h"

namespace {

constexpr const char* kWakelockUUID = "152760f0-4d67-11e4-916c-0800200c3966";
constexpr uint64_t kStart = 1'000'000;
constexpr uint64_t kSecond = 10'000'000;  // the 10 MHz clock

enum Kind : uint8_t { kAplog, kDumpsys, kPackages, kProcessNames, kStatistics, kWakelock, kExit, kFork };

pwr::MsgMetadata* message(uint8_t id, const std::string& name, const std::string& keyword) {
    auto* metadata = new pwr::MsgMetadata(1, 1, id);
    metadata->setCapName("wakelock");
    metadata->setMsgName(name);
    metadata->addMetaValue(new pwr::OperationMetadata("WAKELOCK_" + name + "_" + keyword, keyword, 0));
    return metadata;
}

std::vector<uint8_t> text(const std::string& line) {
    std::vector<uint8_t> bytes(line.begin(), line.end());
    bytes.push_back(0);
    return bytes;
}

// A file collector's payload of one path and its content.
std::vector<uint8_t> file(const std::string& path, const std::string& content) {
    std::vector<uint8_t> bytes = {1, 0};
    for (const std::string& field : {path, content}) {
        const auto length = static_cast<uint16_t>(field.size() + 1);
        bytes.push_back(static_cast<uint8_t>(length));
        bytes.push_back(static_cast<uint8_t>(length >> 8));
        bytes.insert(bytes.end(), field.begin(), field.end());
        bytes.push_back(0);
    }
    return bytes;
}

template <typename T>
void append(std::vector<uint8_t>& bytes, T value) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

std::vector<uint8_t> wakelockRecord(uint32_t state, const std::string& name, int32_t pid,
                                    const std::string& process) {
    std::vector<uint8_t> bytes;
    append<uint64_t>(bytes, 0);
    append<uint32_t>(bytes, state);
    std::vector<uint8_t> field(100, 0);
    std::memcpy(field.data(), name.data(), name.size());
    bytes.insert(bytes.end(), field.begin(), field.end());
    append<int32_t>(bytes, pid);
    append<int32_t>(bytes, pid);
    std::vector<uint8_t> processField(16, 0);
    std::memcpy(processField.data(), process.data(), process.size());
    bytes.insert(bytes.end(), processField.begin(), processField.end());
    return bytes;
}

}  // namespace

int main() {
    fixture::Pv2FixtureWriter run(kWakelockUUID, kStart, kStart + 10 * kSecond);
    run.system.cpuTopology.addNode(1, 0, 0, 0);

    run.metadata = {message(kAplog, "POWER-LOG", "APLOG"),
                    message(kDumpsys, "POWER-STATE", "DUMPSYS"),
                    message(kPackages, "UIDPKGMAP", "FILE"),
                    message(kProcessNames, "PROC-NAMES", "FILE"),
                    message(kStatistics, "Wakelock-SysRead", "FILE"),
                    message(kWakelock, "KERNEL", "WAKELOCK"),
                    message(kExit, "EXIT", "PROCESS_EXIT"),
                    message(kFork, "FORK", "PROCESS_FORK")};
    auto* keys = new pwr::MetricMetadata(1, 1);
    keys->addValue("UIDPKGMAP-ENTRY-0x3e8_x", "com.demo.player");
    keys->addValue("SYS_READ_COLUMN_INDEX", "4");
    keys->addValue("APLOG_INITIAL_TIME", "1000000000");
    run.metadata.push_back(keys);

    run.put(kStart + 1, kDumpsys,
            text("POWER MANAGER (dumpsys power)\nWake Locks: size=1\n"
                 "  PARTIAL_WAKE_LOCK              'AudioMix' ACQ=-12s uid=1000, pid=1200, ws=null\n"));
    run.put(kStart + 2, kPackages,
            file("/data/system/packages.list", "com.demo.player 1000 0 /data/player\n"));
    run.put(kStart + 3, kProcessNames, file("/proc/1200/task/1200/comm", "player"));
    run.put(kStart + 4, kStatistics,
            file("/proc/wakelocks",
                 "name\tcount\texpire_count\twake_count\tactive_since\n"
                 "\"wlan_rx\"\t4\t0\t0\t120000\n\"idle\"\t1\t0\t0\t0\n"));
    run.put(kStart + 2 * kSecond, kWakelock, wakelockRecord(0, "eventpoll", 800, "epoll"));
    run.put(kStart + 3 * kSecond, kWakelock, wakelockRecord(1, "eventpoll", 800, "epoll"));
    // The 51-character header of a log line, then its fields.
    std::string header = "12-13 10:00:05.000  1200  1200 I PowerManagerSvc: ";
    header.resize(51, ' ');
    run.put(
        kStart + 4 * kSecond, kAplog,
        text(header + "WAKELOCK_RELEASE TIMESTAMP=5000000000, TAG=AudioMix, TYPE=PARTIAL_WAKE_LOCK, COUNT=1, "
                      "PID=1200, UID=1000"));
    std::vector<uint8_t> fork;
    append<int32_t>(fork, 1300);
    append<int32_t>(fork, 1301);
    const std::vector<uint8_t> name = text("helper");
    fork.insert(fork.end(), name.begin(), name.end());
    run.put(kStart + 5 * kSecond, kFork, fork);
    std::vector<uint8_t> exit;
    append<int32_t>(exit, 1300);
    append<int32_t>(exit, 1301);
    run.put(kStart + 6 * kSecond, kExit, exit);

    return run.write("wakelock.pv2");
}
