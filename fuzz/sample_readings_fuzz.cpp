// The reading-layer check over any message records and samples: the layouts come from message
// records of any operations (register words, telemetry records, anything else, of any size,
// records not read back, ids out of range) and the samples are of any length, with runs of all
// ones likely. A step is a kind byte: 0-4 a sample, 5-6 a message record, 7 a new run.
//
// Besides not crashing, leaking or reading outside a sample, the check must keep its account:
// a sample of a message with no layout is read; a sample left out opens a hole for its message
// and CPU, and the next sample read there takes the latest such sample's time (once); the
// samples left out add up.
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../tests/support/quiet_environment.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/sample_readings.h"
#include "metric_fuzz_support.h"

namespace {

void sampleReadingsCheck(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

const char* const kSampleReadingsOperations[] = {"MSR",   "MMIO",       "PCI",        "CONFIGDB", "IPC",
                                                  "TELEM", "PCH-MAILBOX", "MAILBOX",    "AGGR-TELEM", "CONST",
                                                  "DRIVER", "msr",        "AGGR-TELEM "};
const uint32_t kSampleReadingsSizes[] = {0, 1, 2, 3, 4, 8, 16, 5, 12, 32};

// A size: mostly a usual one, sometimes any 32-bit value.
uint32_t readOperationSize(fuzz::Input& in) {
    const uint8_t selector = in.byte();
    if ((selector & 0x80) == 0) {
        return kSampleReadingsSizes[selector % std::size(kSampleReadingsSizes)];
    }
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
        size = size << 8 | in.byte();
    }
    return size;
}

// Ids byte: the low bits pick the message (plug-in 7, metric 0-1, message 0-1); a set top bit
// gives the record an id out of a sample's range.
struct MessageKey {
    int plugin = 7;
    int metric = 0;
    int msg = 0;
};
MessageKey readMessageKey(uint8_t ids) {
    MessageKey key;
    key.metric = ids & 1;
    key.msg = (ids >> 1) & 1;
    if ((ids & 0x80) != 0) {
        static const int kOutOfRange[] = {-1, 256, 1 << 20};
        const int wrong = kOutOfRange[(ids >> 2) % 3];
        ((ids >> 4) & 1) != 0 ? key.plugin = wrong : ((ids >> 5) & 1) != 0 ? key.metric = wrong : key.msg = wrong;
    }
    return key;
}

struct SampleReadingsRun {
    pwr::SampleReadings readings;
    // Per message (plug-in, metric, message): the bytes its latest record lays out, as far as
    // a sample could hold them.
    std::map<std::tuple<int, int, int>, uint64_t> layoutBytes;
    // Per message and CPU: the time of the latest sample left out since the last one read.
    std::map<std::tuple<int, int, int, int>, uint64_t> holes;
    uint64_t leftOut = 0;
    uint64_t tsc = 0;

    void clear() {
        readings.clear();
        layoutBytes.clear();
        holes.clear();
        leftOut = 0;
    }

    void addRecord(fuzz::Input& in) {
        const MessageKey key = readMessageKey(in.byte());
        pwr::MsgMetadata record(key.plugin, key.metric, key.msg);
        record.setCapName(in.text(8));
        const int count = in.byte() % 16;
        uint64_t bytes = 0;
        for (int i = 0; i < count; ++i) {
            const uint8_t kind = in.byte();
            if (kind == 0xFF) {
                record.addMetaValue(nullptr);
                continue;
            }
            const uint32_t size = readOperationSize(in);
            auto* operation = new pwr::OperationMetadata(
                in.text(6), kSampleReadingsOperations[kind % std::size(kSampleReadingsOperations)], size);
            operation->setOrgMsgTag(in.text(6));
            record.addMetaValue(operation);
            bytes += size;
        }
        readings.addLayout(record);
        layoutBytes[{key.plugin, key.metric, key.msg}] = bytes;
    }

    void sample(fuzz::Input& in) {
        const uint8_t ids = in.byte();
        const MessageKey key = readMessageKey(ids & 0x7F);
        const uint16_t cpu = (ids >> 2) & 3;
        tsc += uint64_t{in.byte()} + 1;
        // Length: the layout's, the layout's padded to whole 32-bit words, or any.
        const uint8_t lengthSelector = in.byte();
        const auto layout = layoutBytes.find({key.plugin, key.metric, key.msg});
        uint64_t length = 0;
        if (layout != layoutBytes.end() && lengthSelector % 4 != 3) {
            length = lengthSelector % 4 == 0 ? layout->second : (layout->second + 3) & ~uint64_t{3};
        } else {
            length = uint64_t{lengthSelector} << 2 | (in.byte() & 3);
        }
        length &= 0xFFFF;
        // The payload in a buffer of exactly its length: input bytes, or runs of all ones or of
        // zeros.
        std::unique_ptr<uint8_t[]> payload(length == 0 ? nullptr : new uint8_t[length]);
        const uint8_t fill = in.byte();
        for (uint64_t i = 0; i < length; ++i) {
            payload[i] = fill % 3 == 0 ? in.byte() : fill % 3 == 1 ? 0xFF : 0;
        }
        pv_driver_msg message{};
        message.tsc = tsc;
        message.cpuidx = cpu;
        message.plugin_id = static_cast<uint8_t>(key.plugin);
        message.metric_id = static_cast<uint8_t>(key.metric);
        message.msg_id = static_cast<uint8_t>(key.msg);
        message.payload_len = static_cast<uint16_t>(length);
        message.payload = payload.get();

        const auto hole = std::make_tuple(key.plugin, key.metric, key.msg, int{cpu});
        const pwr::SampleReadings::Verdict verdict = readings.check(message);
        if (layout == layoutBytes.end()) {
            sampleReadingsCheck(verdict == pwr::SampleReadings::Verdict::kRead);
        }
        if (verdict == pwr::SampleReadings::Verdict::kUnread) {
            ++leftOut;
            holes[hole] = tsc;
        } else {
            const auto open = holes.find(hole);
            const uint64_t expected = open == holes.end() ? 0 : open->second;
            sampleReadingsCheck(readings.takeHole(message) == expected);
            sampleReadingsCheck(readings.takeHole(message) == 0);
            if (open != holes.end()) {
                holes.erase(open);
            }
        }
        sampleReadingsCheck(readings.leftOut() == leftOut);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pwr::test::installQuietEnvironment(PW_LOG_LEVEL_INFO);
    fuzz::Input in(data, size);
    SampleReadingsRun run;
    while (!in.empty()) {
        const uint8_t kind = in.byte() % 8;
        if (kind < 5) {
            run.sample(in);
        } else if (kind < 7) {
            run.addRecord(in);
        } else {
            run.clear();
        }
    }
    return 0;
}
