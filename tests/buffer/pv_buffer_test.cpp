// The per-CPU message buffer: where records go, the timestamp merge, damaged stores and
// the limits of growth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <tuple>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_buffer_provider.h"
#include "buffer/pv_extensible_backing_store.h"
#include "buffer/pv_file_region_store.h"
#include "support/file_size_limit.h"
#include "support/scoped_directory.h"
#include "support/test_support.h"

namespace {

using pwr::PVBuffer;

// An in-memory store whose every sibling is listed, so tests can look into each store.
class MemoryStore : public pwr::PVBufferProvider {
  public:
    explicit MemoryStore(std::vector<MemoryStore*>* family) : m_family(family) { family->push_back(this); }
    int read(void* dst, uint64_t length) override {
        const uint64_t n = std::min<uint64_t>(length, bytes.size() - position);
        if (n != 0) {
            std::memcpy(dst, bytes.data() + position, n);
        }
        position += n;
        return static_cast<int>(n);
    }
    int write(const void* src, uint64_t length) override {
        if (failWrites) {
            return -1;
        }
        const auto* p = static_cast<const uint8_t*>(src);
        bytes.insert(bytes.end(), p, p + length);
        return static_cast<int>(length);
    }
    int peek(void* dst, uint64_t length) override {
        const uint64_t saved = position;
        const int n = read(dst, length);
        position = saved;
        return n;
    }
    uint64_t size() override { return bytes.size(); }
    void rewind() override { position = 0; }
    PVBufferProvider* create(uint64_t) override { return new MemoryStore(m_family); }

    std::vector<uint8_t> bytes;
    uint64_t position = 0;
    bool failWrites = false;

  private:
    std::vector<MemoryStore*>* m_family;
};

pv_driver_msg record(uint64_t tsc, uint16_t cpu, uint8_t id, const std::vector<uint8_t>& payload) {
    pv_driver_msg message{};
    message.tsc = tsc;
    message.cpuidx = cpu;
    message.plugin_id = 1;
    message.metric_id = 2;
    message.msg_id = id;
    message.payload_len = static_cast<uint16_t>(payload.size());
    message.payload = payload.empty() ? nullptr : const_cast<uint8_t*>(payload.data());
    return message;
}

// The (tsc, msg_id) of every record the buffer gives back, in order.
std::vector<std::pair<uint64_t, int>> drain(PVBuffer& buffer) {
    std::vector<std::pair<uint64_t, int>> out;
    buffer.reset();
    while (const pv_driver_msg* message = buffer.nextMessage()) {
        out.emplace_back(message->tsc, message->msg_id);
    }
    return out;
}

TEST(PVBufferTest, RecordsComeBackInTimestampOrderLowestStoreWinningTies) {
    std::vector<MemoryStore*> stores;
    PVBuffer buffer(new MemoryStore(&stores), 3);
    for (const pv_driver_msg& message : {record(5, 0, 10, {}), record(5, 1, 11, {}), record(3, 2, 12, {}),
                                         record(4, 2, 13, {})}) {
        buffer.put_msg(&message, message.cpuidx);
    }
    EXPECT_EQ(drain(buffer), (std::vector<std::pair<uint64_t, int>>{{3, 12}, {4, 13}, {5, 10}, {5, 11}}));
    // A reset starts the same drain again.
    EXPECT_EQ(drain(buffer).size(), 4u);
}

// For any number of stores the merge gives what picking the smallest head each time gives:
// timestamps in order, equal ones from the lowest store first, each store in its own order
// (also where a store's own order falls back). Store counts around powers of two, stores
// left empty, and drains repeated after a reset.
TEST(PVBufferTest, TheMergeTakesTheSmallestHeadOverAnyNumberOfStores) {
    for (const std::size_t count : {1u, 2u, 3u, 5u, 8u, 9u, 17u}) {
        SCOPED_TRACE(testing::Message() << count << " stores");
        std::vector<MemoryStore*> stores;
        PVBuffer buffer(new MemoryStore(&stores), count);
        std::vector<std::vector<std::pair<uint64_t, int>>> perStore(count);
        uint64_t state = 12345 + count;
        for (int i = 0; i < 300; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const auto cpu = static_cast<uint16_t>((state >> 33) % (count + 1));
            if (cpu == count || (count > 2 && cpu == 1)) {
                continue;  // store 1 stays empty when there are more than two
            }
            // Small timestamps, so that ties between stores are common; now and then one
            // that is smaller than its store's previous one.
            const uint64_t tsc = 1 + (state >> 40) % 40 + static_cast<uint64_t>(i) / 3;
            const pv_driver_msg message = record(tsc, cpu, static_cast<uint8_t>(i), {});
            ASSERT_EQ(buffer.put_msg(&message, cpu), 0);
            perStore[cpu].emplace_back(tsc, static_cast<uint8_t>(i));
        }
        std::vector<std::pair<uint64_t, int>> expected;
        std::vector<std::size_t> next(count, 0);
        while (true) {
            int chosen = -1;
            for (std::size_t c = 0; c < count; ++c) {
                if (next[c] < perStore[c].size() &&
                    (chosen < 0 || perStore[c][next[c]].first < perStore[chosen][next[chosen]].first)) {
                    chosen = static_cast<int>(c);
                }
            }
            if (chosen < 0) {
                break;
            }
            expected.push_back(perStore[chosen][next[chosen]++]);
        }
        EXPECT_EQ(drain(buffer), expected);
        EXPECT_EQ(drain(buffer), expected);
    }
}

TEST(PVBufferTest, AHighCpuIndexGrowsTheBufferWithAWarning) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    std::vector<MemoryStore*> stores;
    PVBuffer buffer(new MemoryStore(&stores), 4);
    const std::vector<uint8_t> payload = {1, 2, 3};
    const pv_driver_msg message = record(7, 9, 1, payload);
    EXPECT_EQ(buffer.put_msg(&message, 9), 0);
    EXPECT_EQ(env.debug().text(), "WARNING: invalid cpu 9 passed to put_msg(); max of 4 stores available!\n");
    ASSERT_EQ(buffer.getStoreCount(), 10u);
    EXPECT_EQ(stores[9]->bytes.size(), 18u);
    EXPECT_EQ(buffer.getTotalSize(), 18u);
}

TEST(PVBufferTest, GrowthStopsAtItsLimitAndDropsTheRecord) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    struct Case {
        uint64_t initial;
        uint16_t cpu;
        int result;
        std::size_t stores;
    };
    const Case cases[] = {
        {8, 9, 0, 10},          // a little beyond the topology still grows
        {8, 1023, 0, 1024},     // up to the limit
        {8, 1024, 1, 8},        // beyond it: dropped
        {8, 65535, 1, 8},       // a damaged index opens no stores
        {1200, 1100, 0, 1200},  // a larger initial count is the limit
        {1200, 1200, 1, 1200},
    };
    for (const Case& c : cases) {
        std::vector<MemoryStore*> stores;
        PVBuffer buffer(new MemoryStore(&stores), c.initial);
        const pv_driver_msg message = record(1, c.cpu, 1, {});
        EXPECT_EQ(buffer.put_msg(&message, c.cpu), c.result) << c.cpu;
        EXPECT_EQ(buffer.getStoreCount(), c.stores) << c.cpu;
    }
    EXPECT_NE(env.debug().text().find("WARNING: record of cpu 65535 dropped: a buffer grows to at most 1024 stores!\n"),
              std::string::npos);
}

TEST(PVBufferTest, OneStoreTakesEveryCpu) {
    std::vector<MemoryStore*> stores;
    PVBuffer buffer(new MemoryStore(&stores), 1);
    for (uint16_t cpu : {0, 3, 700}) {
        const pv_driver_msg message = record(cpu, cpu, 1, {});
        EXPECT_EQ(buffer.put_msg(&message, cpu), 0);
    }
    EXPECT_EQ(buffer.getStoreCount(), 1u);
    EXPECT_EQ(stores[0]->bytes.size(), 45u);
}

TEST(PVBufferTest, AnEmptyPayloadTakesFifteenBytesAndComesBackAsATwentyThreeByteHead) {
    std::vector<MemoryStore*> stores;
    PVBuffer buffer(new MemoryStore(&stores), 1);
    const pv_driver_msg message = record(42, 0, 3, {});
    ASSERT_EQ(buffer.put_msg(&message, 0), 0);
    EXPECT_EQ(buffer.getTotalSize(), 15u);
    buffer.reset();
    const pv_driver_msg* back = buffer.nextMessage();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(uint64_t{back->tsc}, 42u);
    EXPECT_EQ(uint16_t{back->payload_len}, 0u);
    EXPECT_EQ(static_cast<const uint8_t*>(back->payload), nullptr);
    EXPECT_EQ(buffer.nextMessage(), nullptr);
}

TEST(PVBufferTest, BothFormsStoreTheSameBytesAndThePayloadComesBack) {
    std::vector<MemoryStore*> stores;
    PVBuffer buffer(new MemoryStore(&stores), 2);
    const std::vector<uint8_t> payload = {9, 8, 7, 6, 5};
    const pv_driver_msg memory = record(11, 0, 4, payload);
    std::vector<uint8_t> wire(15);
    std::memcpy(wire.data(), &memory, 15);
    wire.insert(wire.end(), payload.begin(), payload.end());
    ASSERT_EQ(buffer.put_msg(&memory, 0), 0);
    ASSERT_EQ(buffer.put_msg(reinterpret_cast<const pv_driver_msg_wire*>(wire.data()), 1), 0);
    EXPECT_EQ(stores[0]->bytes, wire);
    EXPECT_EQ(stores[1]->bytes, wire);
    buffer.reset();
    const pv_driver_msg* back = buffer.nextMessage();
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(uint16_t{back->payload_len}, 5u);
    EXPECT_EQ(std::vector<uint8_t>(back->payload, back->payload + 5), payload);
}

TEST(PVBufferTest, RefusedRecordsAndFailedWrites) {
    testing::internal::CaptureStderr();
    PVBuffer empty;
    const std::vector<uint8_t> payload = {1};
    const pv_driver_msg message = record(1, 0, 1, payload);
    EXPECT_EQ(empty.put_msg(&message, 0), -1);
    EXPECT_EQ(empty.nextMessage(), nullptr);
    std::vector<MemoryStore*> stores;
    PVBuffer buffer(new MemoryStore(&stores), 2);
    EXPECT_EQ(buffer.put_msg(static_cast<const pv_driver_msg*>(nullptr), 0), -1);
    pv_driver_msg withoutPayload = message;
    withoutPayload.payload = nullptr;
    EXPECT_EQ(buffer.put_msg(&withoutPayload, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "trying to add a message to an uninitialized buffer?!\ntrying to buffer a NULL message?!\n"
              "trying to buffer a message without its payload?!\n");
    stores[1]->failWrites = true;
    EXPECT_EQ(buffer.put_msg(&message, 1), -1);
    EXPECT_EQ(buffer.put_msg(reinterpret_cast<const pv_driver_msg_wire*>(&message), 1), -1);
    EXPECT_EQ(buffer.put_msg(&message, 0), 0);
}

TEST(PVBufferTest, AllOnesTimestampEndsItsStore) {
    std::vector<MemoryStore*> stores;
    PVBuffer buffer(new MemoryStore(&stores), 2);
    for (const pv_driver_msg& message : {record(1, 0, 1, {}), record(~uint64_t{0}, 0, 2, {}), record(2, 0, 3, {}),
                                         record(5, 1, 4, {})}) {
        buffer.put_msg(&message, message.cpuidx);
    }
    EXPECT_EQ(drain(buffer), (std::vector<std::pair<uint64_t, int>>{{1, 1}, {5, 4}}));
}

TEST(PVBufferTest, TakenStoresAreMergedWithTheOwnOnes) {
    std::vector<MemoryStore*> stores;
    PVBuffer destination(new MemoryStore(&stores), 1);
    PVBuffer source(new MemoryStore(&stores), 2);
    for (const auto& [tsc, cpu] : std::vector<std::pair<uint64_t, uint16_t>>{{4, 0}, {1, 0}}) {
        const pv_driver_msg message = record(tsc, cpu, static_cast<uint8_t>(tsc), {});
        destination.put_msg(&message, cpu);
    }
    for (const auto& [tsc, cpu] : std::vector<std::pair<uint64_t, uint16_t>>{{0, 0}, {3, 1}}) {
        const pv_driver_msg message = record(tsc, cpu, static_cast<uint8_t>(tsc), {});
        source.put_msg(&message, cpu);
    }
    destination.takeStores(source);
    EXPECT_EQ(source.getStoreCount(), 0u);
    EXPECT_EQ(destination.getStoreCount(), 3u);
    // Store 0 holds 4 then 1: a store is merged in its own order.
    EXPECT_EQ(drain(destination), (std::vector<std::pair<uint64_t, int>>{{0, 0}, {3, 3}, {4, 4}, {1, 1}}));
}

TEST(PVBufferTest, ADamagedStoreIsRetiredAndTheOthersAreStillMerged) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    struct Case {
        std::vector<uint8_t> tail;  // bytes after one whole record in store 0
        const char* warning;
    };
    const std::vector<uint8_t> cutPayload = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 1, 2};
    const Case cases[] = {
        {{1, 2, 3}, "WARNING: told to read 15, but could only read 3\nWARNING: repopulating last store message!\n"},
        {cutPayload,
         "WARNING: told to read a payload of 20 bytes, but could only read 2 bytes!\n"
         "WARNING: repopulating last store message!\n"},
    };
    for (const Case& c : cases) {
        env.debug().clear();
        std::vector<MemoryStore*> stores;
        PVBuffer buffer(new MemoryStore(&stores), 2);
        for (const pv_driver_msg& message : {record(1, 0, 1, {}), record(2, 1, 2, {}), record(4, 1, 4, {})}) {
            buffer.put_msg(&message, message.cpuidx);
        }
        stores[0]->bytes.insert(stores[0]->bytes.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(drain(buffer), (std::vector<std::pair<uint64_t, int>>{{1, 1}, {2, 2}, {4, 4}}));
        EXPECT_TRUE(buffer.hasDamagedStore());
        EXPECT_EQ(env.debug().text(), c.warning);
        buffer.reset();
        EXPECT_FALSE(buffer.hasDamagedStore());
    }
}

TEST(PVBufferTest, ADamagedFirstRecordIsReportedAtTheInitialPopulation) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    std::vector<MemoryStore*> stores;
    PVBuffer buffer(new MemoryStore(&stores), 2);
    const pv_driver_msg message = record(2, 0, 2, {});
    buffer.put_msg(&message, 0);
    stores[1]->bytes = {1, 2};
    EXPECT_EQ(drain(buffer), (std::vector<std::pair<uint64_t, int>>{{2, 2}}));
    EXPECT_EQ(env.debug().text(),
              "WARNING: told to read 15, but could only read 2\n"
              "WARNING: during initial population of messages from store 1!\n");
}

// Beyond a file-size limit (as on a disk that fills) every put is still kept, and the drain
// gives every record back.
TEST(PVBufferTest, PutsBeyondTheFileSizeLimitAreKept) {
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("buffer-limit");
    PVBuffer buffer(new pwr::PVExtensibleBackingStore(1024), 2);
    const std::vector<uint8_t> payload(100, 7);
    {
        // Store 0 is the prototype, whose 1 KiB window spills early.
        pwr::test::ScopedFileSizeLimit limit(16 * 1024);
        for (uint64_t i = 0; i < 1000; ++i) {
            const pv_driver_msg message = record(i, 0, 1, payload);
            ASSERT_EQ(buffer.put_msg(&message, 0), 0) << i;
        }
    }
    const auto records = drain(buffer);
    ASSERT_EQ(records.size(), 1000u);
    for (uint64_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(records[i].first, i);
    }
}

TEST(PVBufferTest, RealStoresRoundTripManyRecordsAndLeaveNoFiles) {
    pwr::test::ScopedWorkingDirectory dir("buffer-real");
    {
        PVBuffer buffer(new pwr::PVExtensibleBackingStore(64), 4);
        const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8};
        for (uint64_t i = 0; i < 2000; ++i) {
            const pv_driver_msg message = record(i, static_cast<uint16_t>(i % 4), static_cast<uint8_t>(i), payload);
            ASSERT_EQ(buffer.put_msg(&message, message.cpuidx), 0);
        }
        const auto records = drain(buffer);
        ASSERT_EQ(records.size(), 2000u);
        for (uint64_t i = 0; i < records.size(); ++i) {
            ASSERT_EQ(records[i].first, i);
        }
        // The four stores spilled to files whose names went as soon as they were open.
        EXPECT_TRUE(dir.entries().empty());
    }
    EXPECT_TRUE(dir.entries().empty());
}

// Records are taken from what a store shows of its memory; a put in the middle of a drain
// (which moves that memory) is no harm, and the next drain after the reset has every record.
TEST(PVBufferTest, APutDuringADrainKeepsEveryRecordForTheNextDrain) {
    pwr::test::ScopedWorkingDirectory dir("buffer-shown");
    PVBuffer buffer(new pwr::PVExtensibleBackingStore(1 << 20), 1);
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint64_t i = 1; i <= 3; ++i) {
        const pv_driver_msg message = record(i, 0, static_cast<uint8_t>(i), payload);
        ASSERT_EQ(buffer.put_msg(&message, 0), 0);
    }
    buffer.reset();
    const pv_driver_msg* first = buffer.nextMessage();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->tsc, 1u);
    const std::vector<uint8_t> large(4096, 7);  // grows the store's window
    const pv_driver_msg more = record(4, 0, 4, large);
    ASSERT_EQ(buffer.put_msg(&more, 0), 0);
    const pv_driver_msg* second = buffer.nextMessage();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->tsc, 2u);
    EXPECT_EQ(std::vector<uint8_t>(second->payload, second->payload + second->payload_len), payload);
    EXPECT_EQ(drain(buffer), (std::vector<std::pair<uint64_t, int>>{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
}

// A record's payload is handed out where its store holds it; a put in the middle of a drain
// leaves the record given last and the waiting record of every other store whole.
TEST(PVBufferTest, APutDuringADrainLeavesTheGivenAndTheWaitingRecordsWhole) {
    pwr::test::ScopedWorkingDirectory dir("buffer-heads");
    PVBuffer buffer(new pwr::PVExtensibleBackingStore(1 << 20), 2);
    const std::vector<uint8_t> first = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<uint8_t> second = {9, 8, 7, 6, 5};
    const pv_driver_msg a = record(1, 0, 1, first);
    const pv_driver_msg b = record(2, 1, 2, second);
    ASSERT_EQ(buffer.put_msg(&a, 0), 0);
    ASSERT_EQ(buffer.put_msg(&b, 1), 0);
    buffer.reset();
    const pv_driver_msg* given = buffer.nextMessage();
    ASSERT_NE(given, nullptr);
    ASSERT_EQ(given->tsc, 1u);
    const std::vector<uint8_t> large(8192, 7);  // grows both stores' windows
    for (uint16_t cpu = 0; cpu < 2; ++cpu) {
        const pv_driver_msg more = record(10 + cpu, cpu, 3, large);
        ASSERT_EQ(buffer.put_msg(&more, cpu), 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(given->payload, given->payload + given->payload_len), first);
    const pv_driver_msg* waiting = buffer.nextMessage();
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->tsc, 2u);
    EXPECT_EQ(std::vector<uint8_t>(waiting->payload, waiting->payload + waiting->payload_len), second);
}

// Every field of a record given back, its payload bytes included.
using FullRecord = std::tuple<uint64_t, uint16_t, int, int, int, std::vector<uint8_t>>;

// Drains the buffer up to its first null record.
std::vector<FullRecord> drainWhole(PVBuffer& buffer) {
    std::vector<FullRecord> out;
    buffer.reset();
    while (const pv_driver_msg* message = buffer.nextMessage()) {
        const uint8_t* payload = message->payload;
        const uint16_t length = message->payload_len;
        out.emplace_back(message->tsc, message->cpuidx, message->plugin_id, message->metric_id, message->msg_id,
                         payload == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(payload, payload + length));
    }
    return out;
}

// A buffer of one store that shows its memory gives the records a store read with copies
// gives, whatever the window cuts: records across its end, payloads of any length, an
// all-ones timestamp that ends the drain, and a second drain after a reset.
TEST(PVBufferTest, OneShownStoreGivesWhatAStoreReadWithCopiesGives) {
    pwr::test::ScopedWorkingDirectory dir("buffer-one-shown");
    std::vector<MemoryStore*> copies;
    PVBuffer reference(new MemoryStore(&copies), 1);
    std::vector<uint8_t> wire;
    const std::vector<std::size_t> lengths = {0, 8, 1, 30, 0, 0, 17, 8, 64, 2};
    for (std::size_t i = 0; i < 40; ++i) {
        std::vector<uint8_t> payload(lengths[i % lengths.size()]);
        for (std::size_t b = 0; b < payload.size(); ++b) {
            payload[b] = static_cast<uint8_t>(i * 31 + b);
        }
        const uint64_t tsc = i == 29 ? ~uint64_t{0} : 1000 + 10 * i;
        const pv_driver_msg message = record(tsc, static_cast<uint16_t>(i % 5), static_cast<uint8_t>(i), payload);
        ASSERT_EQ(reference.put_msg(&message, 0), 0);
        const auto* header = reinterpret_cast<const uint8_t*>(&message);
        wire.insert(wire.end(), header, header + pwr::kDriverMsgHeaderSize);
        wire.insert(wire.end(), payload.begin(), payload.end());
    }
    {
        std::ofstream out("records", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(wire.data()), static_cast<std::streamsize>(wire.size()));
    }
    const std::vector<FullRecord> expected = drainWhole(reference);
    ASSERT_EQ(expected.size(), 29u);
    for (const uint64_t window : {1u, 15u, 16u, 23u, 40u, 100u, 4096u}) {
        SCOPED_TRACE(testing::Message() << "window " << window);
        const int fd = ::open("records", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        PVBuffer buffer(new pwr::PVFileRegionStore(fd, 0, wire.size(), window), 1);
        ::close(fd);
        EXPECT_EQ(drainWhole(buffer), expected);
        EXPECT_EQ(drainWhole(buffer), expected);
        // After the all-ones timestamp the store goes on with its next record.
        const pv_driver_msg* after = buffer.nextMessage();
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->tsc, 1300u);
        EXPECT_EQ(after->msg_id, 30);
    }
}

// A buffer that handed its one store to another in the middle of a drain gives nothing
// more; the other gives every record from the first.
TEST(PVBufferTest, ABufferWhoseOneStoreWasTakenMidDrainGivesNothing) {
    pwr::test::ScopedWorkingDirectory dir("buffer-taken-mid-drain");
    PVBuffer source(new pwr::PVExtensibleBackingStore(1 << 20), 1);
    const std::vector<uint8_t> payload = {1, 2, 3};
    for (uint64_t i = 1; i <= 3; ++i) {
        const pv_driver_msg message = record(i, 0, static_cast<uint8_t>(i), payload);
        ASSERT_EQ(source.put_msg(&message, 0), 0);
    }
    source.reset();
    ASSERT_NE(source.nextMessage(), nullptr);
    ASSERT_NE(source.nextMessage(), nullptr);
    PVBuffer destination;
    destination.takeStores(source);
    EXPECT_EQ(source.nextMessage(), nullptr);
    EXPECT_EQ(drain(destination), (std::vector<std::pair<uint64_t, int>>{{1, 1}, {2, 2}, {3, 3}}));
}

}  // namespace

namespace {

// Renewing keeps as many empty stores as the buffer was made with and lets the stores it
// took from others go; a buffer without stores stays without.
TEST(PVBufferRenewTest, RenewedStoresAreEmptyAndDoNotAccumulate) {
    pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 2);
    uint8_t record[sizeof(pv_driver_msg_wire)] = {};
    ASSERT_EQ(buffer.put_msg(reinterpret_cast<pv_driver_msg_wire*>(record), 1), 0);
    for (int round = 0; round < 3; ++round) {
        pwr::PVBuffer other(new pwr::PVExtensibleBackingStore(), 3);
        ASSERT_EQ(other.put_msg(reinterpret_cast<pv_driver_msg_wire*>(record), 0), 0);
        buffer.takeStores(other);
        EXPECT_EQ(buffer.getStoreCount(), 5u);
        buffer.renewStores();
        EXPECT_EQ(buffer.getStoreCount(), 2u);
        EXPECT_EQ(buffer.getTotalSize(), 0u);
        buffer.reset();
        EXPECT_EQ(buffer.nextMessage(), nullptr);
        other.renewStores();
        EXPECT_EQ(other.getStoreCount(), 0u);
    }
    pwr::PVBuffer empty;
    empty.renewStores();
    EXPECT_EQ(empty.getStoreCount(), 0u);
}

}  // namespace
