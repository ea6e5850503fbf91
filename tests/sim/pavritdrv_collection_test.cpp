// Collections of the simulated collection driver: timed samples as events of its provider,
// the timer of the low-overhead and continuous modes, and the continuous data read.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "os/machine_boot.h"
#include "os/trace_test_support.h"
#include "sim/driver_batches.h"
#include "sim/sim_driver_support.h"

namespace {

using pwr::test::Bytes;
using pwr::test::getAt;
using pwr::test::putAt;
using pwr::test::RecordSpec;

// The tests configure the driver, start it, let requests or a timer take samples, stop it, and
// compare the recorded values with ones computed from each sample's own timestamp. Timed and
// low-overhead samples come back through the session's event file, which is read only after the
// session has stopped. Continuous samples come back through read requests as packed records, and
// the last of them are fetched after the stop. The driver's log supplies the totals that show
// nothing was lost.
constexpr uint32_t kConfig = 0x9C402400;
constexpr uint32_t kStart = 0x9C402404;
constexpr uint32_t kStop = 0x9C402408;
constexpr uint32_t kPollingOn = 0x9C402444;
constexpr uint32_t kPollingOff = 0x9C402448;
constexpr uint32_t kConfigContinuous = 0x9C402450;
constexpr uint32_t kReadContinuous = 0x9C402454;
constexpr uint32_t kPoll = 0x9C402480;

const pwr::os::Guid kProvider = pwr::test::kCollectionDriverProvider;

// The demo's MPERF rate of each CPU, and the value of a counter at a performance-counter time:
// it counts from the machine's boot.
constexpr uint64_t kMperfRate[] = {700'000'000, 560'000'000, 280'000'000, 140'000'000};
constexpr uint64_t kTscHz = 2'803'200'000;
// Times are in ticks of 10,000,000 per second, so a rate of 2,000 over 5,000,000 ticks gives
// 1,000, with fractions cut off. The product needs 128 bits: at the TSC's rate it would pass 64
// bits after about eleven minutes of uptime. A time before the boot would wrap around.
uint64_t counterAt(uint64_t rate, uint64_t time) {
    const uint64_t sinceBoot = time - pwr::os::machineBootCounter();
    return static_cast<uint64_t>(static_cast<unsigned __int128>(rate) * sinceBoot / 10'000'000);
}

using Sample = pwr::test::DriverSample;
using Batch = pwr::test::DriverBatch;

std::vector<Batch> batchesIn(const std::string& file) {
    return pwr::test::driverBatchesIn(file);
}

// Register values have their low word first, the reverse of the batch header's time. The caller
// must make sure that word `at + 1` exists.
uint64_t wordPair(const std::vector<uint32_t>& words, std::size_t at) {
    return uint64_t{words[at + 1]} << 32 | words[at];
}

class CollectionTest : public pwr::test::SimDriverTest {
  protected:
    std::string sessionFile() const { return m_dir + "/hw.etl"; }
};

// The four records differ in which CPUs and which moments they sample, so the number of samples in
// each batch shows whether the driver selected correctly. Register values are checked against the
// batch's time, which fails if a register is read at another instant than the stamp.
TEST_F(CollectionTest, TimedSamplesAreBatchedPerCpuAsEventsStampedWhenTheRegistersWereRead) {
    pwr::test::TestSession session("SimHw", sessionFile());
    ASSERT_EQ(session.status(), 0u);
    ASSERT_EQ(session.enable(kProvider, 4), 0u);

    // A CPU of -2 samples on all eight, -1 ends up on CPU 0 here, and another number names the
    // CPU. The mask 0x13 joins 0x01 for BEGIN, 0x02 for polls and 0x10 for END.
    RecordSpec everyCpu{
        -2, 1,    2,
        3,  0x13, {pwr::test::msrRead(0x10), pwr::test::msrRead(0xE7), pwr::test::msrRead(0x1AD, 4)}};
    Bytes mmio = pwr::test::descriptor(2, 0, 4);
    putAt<uint64_t>(mmio, 10, 0xFE00193C);
    RecordSpec anyCpu{-1, 4, 5, 6, 0x02, {mmio, pwr::test::msrWrite(0x38D, 0x700)}};
    // This record must add no sample: the expected counts below leave no room for its 9, 9, 9.
    RecordSpec tracedOnly{-2, 9, 9, 9, 0x08, {pwr::test::msrRead(0x10)}, 0x2};
    RecordSpec cpuFiveAtEnd{5, 7, 8, 9, 0x10, {pwr::test::msrRead(0xCE, 2)}};
    ASSERT_EQ(send(kConfig, pwr::test::blob(100, {everyCpu, anyCpu, tracedOnly, cpuFiveAtEnd})), 0u);
    for (uint32_t code : {kPollingOn, kStart, kPoll, kPoll, kPoll, kStop, kPollingOff}) {
        ASSERT_EQ(send(code, nullptr, 0), 0u) << std::hex << code;
    }
    ASSERT_EQ(session.stop(), 0u);

    const auto batches = batchesIn(sessionFile());
    std::map<uint16_t, std::map<uint16_t, int>> perEventAndCpu;
    for (const auto& b : batches) {
        ++perEventAndCpu[b.eventId][b.cpu];
        ASSERT_FALSE(b.samples.empty());
        const Sample& first = b.samples[0];
        EXPECT_EQ(std::make_tuple(first.pluginId, first.metricId, first.msgId), std::make_tuple(1, 2, 3));
        ASSERT_EQ(first.words.size(), 5u) << "8 + 8 + 4 bytes";
        // Every register of the sample was read at the batch's time.
        EXPECT_EQ(wordPair(first.words, 0), counterAt(kTscHz, b.time));
        // Two neighbouring CPUs share a rate: CPU 5 uses entry 2, which is 280,000,000.
        EXPECT_EQ(wordPair(first.words, 2), counterAt(kMperfRate[b.cpu / 2], b.time));
        EXPECT_EQ(first.words[4], 0x24262828u);

        std::size_t expectedSamples = 1;
        // Event 7001 is BEGIN, 7002 a poll and 7003 END. A second record for the same CPU joins
        // the batch of that pass, after the first in configuration order, instead of making a
        // batch of its own.
        if (b.eventId == 7002 && b.cpu == 0) {
            expectedSamples = 2;
            const Sample& second = b.samples[1];
            EXPECT_EQ(std::make_tuple(second.pluginId, second.metricId, second.msgId),
                      std::make_tuple(4, 5, 6));
            // The 4-byte counter is cut to its low 32 bits, and the 8-byte register follows as two
            // words, low half first.
            EXPECT_EQ(second.words, (std::vector<uint32_t>{static_cast<uint32_t>(counterAt(2000, b.time)), 0x700, 0}))
                << "the read, then the written register as read after the write";
        }
        if (b.eventId == 7003 && b.cpu == 5) {
            expectedSamples = 2;
            EXPECT_EQ(b.samples[1].words, (std::vector<uint32_t>{0x1C00})) << "2 bytes padded to a word";
        }
        EXPECT_EQ(b.samples.size(), expectedSamples) << b.eventId << " cpu " << b.cpu;
    }
    // One BEGIN, three polls and one END should each give one batch on each of the CPUs 0 to 7.
    // The comparison of whole maps also catches an additional CPU, and the size check after it an
    // unexpected event id.
    std::map<uint16_t, int> once, thrice;
    for (uint16_t cpu = 0; cpu < 8; ++cpu) {
        once[cpu] = 1;
        thrice[cpu] = 3;
    }
    EXPECT_EQ(perEventAndCpu[7001], once);
    EXPECT_EQ(perEventAndCpu[7002], thrice);
    EXPECT_EQ(perEventAndCpu[7003], once);
    EXPECT_EQ(perEventAndCpu.size(), 3u);

    // 8 BEGIN samples, 3 polls of 9, 9 at the END: all of them written.
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "collection "),
              std::vector<std::string>{"collection samples=44 dropped=0 lost-events=0"});

    // The write of the polled record was applied on CPU 0 at each poll.
    const auto writes = pwr::test::linesStartingWith(log(), "write ");
    EXPECT_EQ(writes.size(), 3u);
    for (const auto& line : writes) {
        // The 29 characters end at the first digit of the value, so the rest of it is not
        // compared.
        EXPECT_EQ(line.substr(0, 29), "write MSR 0x38D cpu=0 value=0") << line;
    }
}

// A sampled source the machine lacks: a register word (MMIO, MSR) reads all ones, as a read
// no device answers does on the machine; a telemetry sample reads zeros (the sample record's
// GUID 0 says it was not read).
TEST_F(CollectionTest, ASampledRegisterTheMachineLacksReadsAllOnesAndATelemetryRecordZeros) {
    pwr::test::TestSession session("SimHw", sessionFile());
    ASSERT_EQ(session.status(), 0u);
    ASSERT_EQ(session.enable(kProvider, 4), 0u);

    // The sources that are absent come first and a present one last. Each absent source must still
    // fill its full width, or the final counter would not be found at word 8.
    Bytes absentMmio = pwr::test::descriptor(2, 0, 4);
    putAt<uint64_t>(absentMmio, 10, 0xFE000000);
    Bytes absentMmioWrite = pwr::test::descriptor(2, 1, 4);
    putAt<uint64_t>(absentMmioWrite, 10, 0xFE000000);
    Bytes presentMmio = pwr::test::descriptor(2, 0, 4);
    putAt<uint64_t>(presentMmio, 10, 0xFE00193C);
    Bytes absentPmt = pwr::test::descriptor(14, 0, 16);
    putAt<uint32_t>(absentPmt, 14, 99);
    putAt<uint32_t>(absentPmt, 18, 0x130670b2);
    putAt<uint16_t>(absentPmt, 22, 1);
    // With the mask 0x01 only the start takes a sample, so exactly one batch is expected although
    // the collection is also stopped.
    RecordSpec spec{-1, 1, 2, 3, 0x01,
                    {absentMmio, absentMmioWrite, pwr::test::msrRead(0x99), absentPmt, presentMmio}};
    ASSERT_EQ(send(kConfig, pwr::test::blob(100, {spec})), 0u);
    for (uint32_t code : {kPollingOn, kStart, kStop, kPollingOff}) {
        ASSERT_EQ(send(code, nullptr, 0), 0u) << std::hex << code;
    }
    ASSERT_EQ(session.stop(), 0u);

    const auto batches = batchesIn(sessionFile());
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].samples.size(), 1u);
    const std::vector<uint32_t>& words = batches[0].samples[0].words;
    ASSERT_EQ(words.size(), 9u) << "4 + 4 + 8 + 16 + 4 bytes";
    EXPECT_EQ(words[0], 0xFFFFFFFFu) << "an MMIO word the machine lacks";
    EXPECT_EQ(words[1], 0xFFFFFFFFu) << "a write to it, then its read";
    EXPECT_EQ(wordPair(words, 2), ~uint64_t{0}) << "an MSR the machine lacks";
    EXPECT_EQ(std::vector<uint32_t>(words.begin() + 4, words.begin() + 8), (std::vector<uint32_t>(4, 0)))
        << "a telemetry sample the machine lacks: GUID 0";
    EXPECT_EQ(words[8] & 0xFFFFFFFFu, static_cast<uint32_t>(counterAt(2000, batches[0].time)))
        << "the MMIO word the machine has";
}

TEST_F(CollectionTest, LowOverheadPollsRunOnATimerAtTheBlobsInterval) {
    struct Case {
        const char* name;
        uint16_t intervalWord;
        int pollRequests;
        int minimumPolls;
        int maximumPolls;
    };
    // The top bit of the interval word selects low overhead and the rest is the interval in
    // milliseconds: 0x8005 is every 5 ms. About 20 polls fit in the 100 ms wait, and the bounds of
    // 5 and 40 leave room for uneven scheduling.
    const Case cases[] = {
        {"timed: one sample per poll request", 5, 3, 3, 3},
        {"low overhead every 5 ms: the timer polls, requests do not", 0x8005, 3, 5, 40},
        {"low overhead without an interval: no polls at all", 0x8000, 3, 0, 0},
    };
    int run = 0;
    for (const auto& c : cases) {
        // Each case has a file of its own, so its polls are counted apart from those of the other
        // cases.
        const std::string file = m_dir + "/lo" + std::to_string(run++) + ".etl";
        pwr::test::TestSession session("SimHwLo", file);
        ASSERT_EQ(session.enable(kProvider), 0u);
        // The mask 0x03 covers BEGIN and polls but not END, so the stop adds no batch.
        RecordSpec polled{-1, 1, 1, 1, 0x03, {pwr::test::msrRead(0x10)}};
        ASSERT_EQ(send(kConfig, pwr::test::blob(c.intervalWord, {polled})), 0u) << c.name;
        ASSERT_EQ(send(kStart, nullptr, 0), 0u);
        for (int i = 0; i < c.pollRequests; ++i) {
            ASSERT_EQ(send(kPoll, nullptr, 0), 0u);
        }
        // The wait matters for the timed case too: exactly three polls afterwards show that no
        // timer was running.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(send(kStop, nullptr, 0), 0u);
        session.stop();
        // The timer's thread and the requests' thread fill buffers of their own, so the
        // file holds the batches in no particular order: each has a time of its own.
        int polls = 0;
        std::set<uint64_t> times;
        for (const auto& b : batchesIn(file)) {
            EXPECT_EQ(b.cpu, 0u);
            EXPECT_TRUE(times.insert(b.time).second) << c.name;
            // The BEGIN batch takes part in the check for distinct times but is not counted as a
            // poll.
            polls += b.eventId == 7002 ? 1 : 0;
        }
        EXPECT_GE(polls, c.minimumPolls) << c.name;
        EXPECT_LE(polls, c.maximumPolls) << c.name;
    }
}

// A continuous record is packed without padding: 8 bytes of time, 2 of CPU, three id bytes and a
// 2-byte payload length, 15 in all, then the payload.
struct WireRecord {
    uint64_t time;
    uint16_t cpu;
    uint8_t pluginId, metricId, msgId;
    Bytes payload;
};

// Whole wire records, back to back; false when the bytes end inside one.
bool splitWire(const uint8_t* data, uint32_t size, std::vector<WireRecord>& out) {
    // Bounds are tested by subtracting from the bytes left, which cannot wrap because `at` never
    // passes `size`. Records are appended to `out`, so successive reads can build one list, and
    // those split before a failure remain there. No bytes at all count as success.
    uint32_t at = 0;
    while (at < size) {
        if (size - at < 15) {
            return false;
        }
        WireRecord r{getAt<uint64_t>(data, at),
                     getAt<uint16_t>(data, at + 8),
                     data[at + 10],
                     data[at + 11],
                     data[at + 12],
                     {}};
        const uint16_t length = getAt<uint16_t>(data, at + 13);
        if (size - at - 15 < length) {
            return false;
        }
        r.payload.assign(data + at + 15, data + at + 15 + length);
        out.push_back(r);
        at += 15 + length;
    }
    return true;
}

// Reads are made before and after the stop, and their records joined in the order received. The
// joined list must then show unbroken passes over the eight CPUs, which fails if a read loses,
// repeats or reorders a record.
TEST_F(CollectionTest, ContinuousSamplesWaitForReadsThatTakeOnlyWholeRecords) {
    pwr::test::TestSession session("SimHwCont", sessionFile());
    ASSERT_EQ(session.enable(kProvider), 0u);
    // Three 8-byte values make a payload of 24 bytes, so a whole record takes 39.
    RecordSpec everyCpu{
        -2, 1,    2,
        3,  0x13, {pwr::test::msrRead(0x10), pwr::test::msrRead(0xE7), pwr::test::msrWrite(0x38D, 0x700)}};
    Bytes input(4, 0);
    // A byte figure goes ahead of the usual configuration: 8 CPUs of 39 bytes for 5 passes, 1,560.
    // The 40 ms wait at a 2 ms interval can produce about 20 passes, well above that, and still
    // none may be lost.
    putAt<uint32_t>(input, 0, 8 * 39 * 5);
    const Bytes config = pwr::test::blob(2, {everyCpu});
    input.insert(input.end(), config.begin(), config.end());
    ASSERT_EQ(send(kConfigContinuous, input), 0u);
    // No poll request is sent in this test; the driver's timer takes the samples between start and
    // stop.
    ASSERT_EQ(send(kStart, nullptr, 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));

    std::vector<WireRecord> records;
    // A read whose buffer ends inside the fourth record takes three; the rest waits.
    Bytes small(4 + 39 * 3 + 10, 0xCC);
    uint32_t returned = 0;
    ASSERT_EQ(send(kReadContinuous, nullptr, 0, small.data(), static_cast<uint32_t>(small.size()), &returned),
              0u);
    // The leading count leaves out its own 4 bytes, while the returned size includes them: 117
    // against 121.
    EXPECT_EQ(getAt<uint32_t>(small.data(), 0), 117u);
    EXPECT_EQ(returned, 4u + 117);
    ASSERT_TRUE(splitWire(small.data() + 4, 117, records));
    // Three bytes cannot hold even the count, so the read fails with 122, the Windows error for an
    // insufficient buffer. The later checks show that this failed read consumed no record.
    uint8_t tooSmall[3];
    EXPECT_EQ(send(kReadContinuous, nullptr, 0, tooSmall, sizeof(tooSmall)), 122u);

    Bytes big(1 << 20, 0);
    // The first read runs during the collection. The stop comes before the second, so that the END
    // pass can be collected too, and the remaining reads confirm that the queue runs dry.
    for (int read = 0; read < 3; ++read) {
        if (read == 1) {
            ASSERT_EQ(send(kStop, nullptr, 0), 0u);
        }
        ASSERT_EQ(send(kReadContinuous, nullptr, 0, big.data(), static_cast<uint32_t>(big.size()), &returned),
                  0u);
        const uint32_t n = getAt<uint32_t>(big.data(), 0);
        EXPECT_EQ(returned, 4 + n);
        ASSERT_TRUE(splitWire(big.data() + 4, n, records));
    }
    ASSERT_EQ(send(kReadContinuous, nullptr, 0, big.data(), static_cast<uint32_t>(big.size()), &returned),
              0u);
    EXPECT_EQ(getAt<uint32_t>(big.data(), 0), 0u) << "everything was taken";

    // Passes of 8 CPUs in order: BEGIN, the timer's POLLs, END; none lost, none twice.
    ASSERT_GE(records.size(), 8u * 4);
    // The small read split the first pass into three records and five, but the joined list must
    // still be made of whole passes.
    ASSERT_EQ(records.size() % 8, 0u);
    std::set<std::pair<uint64_t, uint16_t>> seen;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const WireRecord& r = records[i];
        EXPECT_EQ(r.cpu, i % 8);
        // `i - i % 8` is the first record of the pass: for record 13 it is record 8.
        EXPECT_EQ(r.time, records[i - i % 8].time) << "one instant per pass";
        if (i >= 8) {
            // Eight records back is the same CPU in the previous pass, so time has to move forward
            // from pass to pass.
            EXPECT_GT(r.time, records[i - 8].time);
        }
        EXPECT_TRUE(seen.emplace(r.time, r.cpu).second);
        EXPECT_EQ(std::make_tuple(r.pluginId, r.metricId, r.msgId), std::make_tuple(1, 2, 3));
        ASSERT_EQ(r.payload.size(), 24u) << "the two reads and the written register";
        // Values lie in descriptor order at offsets 0, 8 and 16; the last is the written register
        // as read back.
        EXPECT_EQ(getAt<uint64_t>(r.payload.data(), 16), 0x700u);
        EXPECT_EQ(getAt<uint64_t>(r.payload.data(), 0), counterAt(kTscHz, r.time));
        EXPECT_EQ(getAt<uint64_t>(r.payload.data(), 8), counterAt(kMperfRate[r.cpu / 2], r.time));
    }
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "collection "),
              std::vector<std::string>{"collection samples=" + std::to_string(records.size()) +
                                       " dropped=0 lost-events=0"})
        << "every sample taken was read once";
    // Continuous samples are not written as events.
    session.stop();
    // The provider was enabled in this session, so an empty result means the samples went only to
    // the reads.
    EXPECT_TRUE(batchesIn(sessionFile()).empty());
}

// This is the load test: wide records at the shortest interval used here, where the log's count
// must still match the records read, with none dropped.
TEST_F(CollectionTest, AOneMillisecondContinuousCollectionKeepsEverySample) {
    // 64 MSR reads on every CPU each millisecond, read every 100 ms, for a second.
    RecordSpec wide{-2, 1, 2, 3, 0x13, {}};
    for (int i = 0; i < 63; ++i) {
        wide.descriptors.push_back(pwr::test::msrRead(0xE7));
    }
    // The TSC read brings the descriptors to 64.
    wide.descriptors.push_back(pwr::test::msrRead(0x10));
    const uint32_t recordBytes = 15 + 64 * 8;
    // A record is 15 + 512 = 527 bytes, so 100 passes of 8 CPUs come to 421,600 bytes, the
    // expected yield of one 100 ms tick.
    const uint32_t perTick = 8 * recordBytes * 100;
    Bytes input(4, 0);
    putAt<uint32_t>(input, 0, perTick);
    const Bytes config = pwr::test::blob(1, {wide});
    input.insert(input.end(), config.begin(), config.end());
    ASSERT_EQ(send(kConfigContinuous, input), 0u);
    ASSERT_EQ(send(kStart, nullptr, 0), 0u);
    // Room for two ticks lets a read catch up after a sleep that lasted too long.
    Bytes buffer(4 + 2 * perTick, 0);
    std::vector<WireRecord> records;
    uint32_t returned = 0;
    // Ten reads follow a sleep each; the eleventh follows the stop and takes what is left,
    // including the END pass.
    for (int tick = 0; tick <= 10; ++tick) {
        if (tick == 10) {
            ASSERT_EQ(send(kStop, nullptr, 0), 0u);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(
            send(kReadContinuous, nullptr, 0, buffer.data(), static_cast<uint32_t>(buffer.size()), &returned),
            0u);
        ASSERT_TRUE(splitWire(buffer.data() + 4, getAt<uint32_t>(buffer.data(), 0), records));
    }
    ASSERT_EQ(records.size() % 8, 0u);
    // A second at 1 ms would ideally give 1,000 passes. Requiring only 200 tolerates a late timer,
    // while the checks for losses stay exact.
    EXPECT_GE(records.size(), 8u * 200) << "at least a pass every 5 ms";
    std::set<std::pair<uint64_t, uint16_t>> seen;
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].cpu, i % 8);
        EXPECT_EQ(records[i].payload.size(), 64u * 8);
        // A pair of time and CPU seen twice would mean that a record was delivered by two reads.
        EXPECT_TRUE(seen.emplace(records[i].time, records[i].cpu).second);
    }
    EXPECT_EQ(pwr::test::linesStartingWith(log(), "collection "),
              std::vector<std::string>{"collection samples=" + std::to_string(records.size()) +
                                       " dropped=0 lost-events=0"});
}

}  // namespace
