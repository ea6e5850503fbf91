// The first record of each message of each processor: the memo of each processor's last
// message agrees with a plain set of everything met, and a record met before allocates nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "common/runtime/allocation_counter.h"
#include "controller/first_records.h"

namespace {

struct Record {
    uint16_t cpu;
    uint32_t ids;
};

// Runs of one processor's message, as a merged result gives them: processors and messages
// drawn from small pools (the extreme values among them), runs of 1 to 8 records.
std::vector<Record> randomRecords(uint32_t seed, std::size_t count) {
    std::mt19937 random(seed);
    std::vector<uint16_t> cpus = {0, 1, 65535};
    std::vector<uint32_t> ids = {0, 0xFFFFFFu, 0x010203u};
    for (int i = 0; i < 5; ++i) {
        cpus.push_back(static_cast<uint16_t>(random() % 300));
        ids.push_back(random() & 0xFFFFFFu);
    }
    const std::size_t cpuPool = 1 + random() % cpus.size();
    const std::size_t idsPool = 1 + random() % ids.size();
    std::vector<Record> records;
    while (records.size() < count) {
        const Record record{cpus[random() % cpuPool], ids[random() % idsPool]};
        records.insert(records.end(), 1 + random() % 8, record);
    }
    return records;
}

TEST(FirstRecords, AgreesWithASetOfEveryRecordMet) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        FirstRecords first;
        std::set<std::pair<uint16_t, uint32_t>> met;
        const std::vector<Record> records = randomRecords(seed, 400);
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i == records.size() / 2 && seed % 3 == 0) {
                // A second pass starts afresh.
                first.clear();
                met.clear();
            }
            const Record& record = records[i];
            ASSERT_EQ(first.isFirst(record.cpu, record.ids), met.insert({record.cpu, record.ids}).second)
                << "seed " << seed << ", record " << i << ": cpu " << record.cpu << ", ids " << record.ids;
        }
    }
}

TEST(FirstRecords, ARecordMetBeforeAllocatesNothing) {
    const std::vector<Record> records = randomRecords(7, 2000);
    FirstRecords first;
    for (const Record& record : records) {
        first.isFirst(record.cpu, record.ids);
    }
    const std::size_t before = pwr::test::allocationCount();
    for (const Record& record : records) {
        EXPECT_FALSE(first.isFirst(record.cpu, record.ids));
    }
    EXPECT_EQ(pwr::test::allocationCount(), before);
}

}  // namespace
