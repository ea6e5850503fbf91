// The event-file reader over any bytes. Read from memory and from a file, the input must
// give the same records, each lying inside the input, and end cleanly (having read all of
// it) or with a reported fault; it must never crash or read outside the input. Replayed in
// time order (from memory and from the file), it must give the same records again, each
// once, with no backward step in time, but those left out for a stamp out of order with the
// records of their thread around them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/trace_file.h"
#include "os/trace_order.h"

namespace {

struct Outcome {
    uint32_t openStatus = 0;
    uint32_t status = 0;
    std::vector<std::pair<uint64_t, std::size_t>>
        records;  // timestamp, user-data offset in the input or length
    uint64_t truncatedBytes = 0;
    std::vector<std::pair<uint64_t, uint64_t>> lostSpans;
    bool lostEnd = false;
};

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

Outcome readAll(pwr::os::TraceFileReader& reader, uint32_t openStatus, const uint8_t* data, std::size_t size,
                bool fromMemory) {
    Outcome out;
    out.openStatus = openStatus;
    if (openStatus != 0) {
        check(!reader.detail().empty());
        return out;
    }
    pwr::os::EventRecord record;
    while (reader.next(record)) {
        const auto* user = static_cast<const uint8_t*>(record.userData);
        check((record.userDataLength == 0) == (user == nullptr));
        if (fromMemory && user != nullptr) {
            check(user >= data && user + record.userDataLength <= data + size);
        }
        uint64_t sum = 0;
        for (uint32_t i = 0; i < record.userDataLength; ++i) {
            sum += user[i];  // every byte is readable
        }
        out.records.emplace_back(record.eventHeader.timeStamp ^ sum, record.userDataLength);
    }
    out.status = reader.status();
    out.truncatedBytes = reader.truncatedBytes();
    check(out.status == 0 ? reader.offset() == size : !reader.detail().empty());
    // Each lost span runs forwards, between records read; bytes lost are a fault.
    for (const auto& span : reader.lostSpans()) {
        check(span.after <= span.before);
        out.lostSpans.emplace_back(span.after, span.before);
    }
    check(out.lostSpans.size() <= out.records.size());
    out.lostEnd = reader.lostEnd();
    check(!out.lostEnd || out.status != 0);
    check((out.lostSpans.empty() && !out.lostEnd) || out.status == pwr::os::kErrorFileCorrupt);
    return out;
}

// The records of an ordered replay, as readAll keeps them, and checks their order; `strays`:
// the records it left out for their stamps.
std::vector<std::pair<uint64_t, std::size_t>> replayInOrder(pwr::os::TraceFileReader& reader, uint64_t& strays) {
    pwr::os::OrderedTraceReader order;
    order.addInput(reader, true);
    std::vector<std::pair<uint64_t, std::size_t>> records;
    pwr::os::EventRecord record;
    std::size_t input = 0;
    uint64_t last = 0;
    while (order.next(record, input)) {
        check(input == 0 && record.eventHeader.timeStamp >= last);
        last = record.eventHeader.timeStamp;
        const auto* user = static_cast<const uint8_t*>(record.userData);
        check((record.userDataLength == 0) == (user == nullptr));
        uint64_t sum = 0;
        for (uint32_t i = 0; i < record.userDataLength; ++i) {
            sum += user[i];
        }
        records.emplace_back(record.eventHeader.timeStamp ^ sum, record.userDataLength);
    }
    check(order.status(0) == 0);  // the input does not change between the passes
    strays = order.strayRecords(0);
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pwr::os::TraceFileReader memoryReader;
    const Outcome fromMemory = readAll(memoryReader, memoryReader.openMemory(data, size), data, size, true);

    const int fd = ::memfd_create("trace", 0);
    check(fd >= 0);
    check(::write(fd, data, size) == static_cast<ssize_t>(size));
    pwr::os::TraceFileReader fileReader;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const Outcome fromFile = readAll(fileReader, fileReader.open(path), data, size, false);

    check(fromMemory.openStatus == fromFile.openStatus);
    check(fromMemory.status == fromFile.status);
    check(fromMemory.records == fromFile.records);
    check(fromMemory.truncatedBytes == fromFile.truncatedBytes);
    check(fromMemory.lostSpans == fromFile.lostSpans && fromMemory.lostEnd == fromFile.lostEnd);

    if (fromMemory.openStatus == 0) {
        auto sorted = fromMemory.records;
        std::sort(sorted.begin(), sorted.end());
        pwr::os::TraceFileReader orderedMemory;
        check(orderedMemory.openMemory(data, size) == 0);
        // Every record but those left out for their stamps, each once, from memory and from the file alike.
        uint64_t strays = 0;
        auto replayed = replayInOrder(orderedMemory, strays);
        std::sort(replayed.begin(), replayed.end());
        check(replayed.size() + strays == sorted.size());
        check(std::includes(sorted.begin(), sorted.end(), replayed.begin(), replayed.end()));
        pwr::os::TraceFileReader orderedFile;
        check(orderedFile.open(path) == 0);
        uint64_t fileStrays = 0;
        auto fromFileReplay = replayInOrder(orderedFile, fileStrays);
        std::sort(fromFileReplay.begin(), fromFileReplay.end());
        check(fromFileReplay == replayed && fileStrays == strays);
    }
    ::close(fd);
    return 0;
}
