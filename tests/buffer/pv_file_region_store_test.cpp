// The read-only store over a range of a file: reading through its window in any pieces,
// shown bytes, refused writes and a file that shrinks under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/byte_pattern.h"
#include "buffer/pv_extensible_backing_store.h"
#include "buffer/pv_file_region_store.h"
#include "support/scoped_directory.h"
#include "support/test_support.h"

namespace {

using pwr::PVFileRegionStore;


// Truncates whatever stood under the name. The stream closes on return, so the bytes are in the
// file before a test opens or shortens it.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An open descriptor of a file, closed with the object.
struct OpenFile {
    // Holds -1 when the open failed, and the destructor then closes nothing.
    int fd;
    explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Reads bytes 100 to 899 of a 1000-byte file, so that 100 bytes lie on either side of the range
// and a wrong start or end shows up in the comparison.
TEST(FileRegionStoreTest, ReadsItsRangeInAnyPiecesThroughAnyWindow) {
    pwr::test::ScopedWorkingDirectory dir("region-read");
    const std::vector<uint8_t> content = pwr::test::bytePattern(1000);
    writeFile("file", content);
    // The range 100..899 of the file; reads of these sizes in turn, through these windows.
    struct Case {
        uint64_t window;
        std::vector<std::size_t> pieces;
    };
    // The pieces are chosen against the window. With a window of 16, a read of 15 leaves one byte,
    // so the next read of 8 crosses the window's edge; 16 fits exactly and 17 is larger than the
    // window. A window of 4096 is larger than the whole range.
    const Case cases[] = {
        {1, {1, 2, 3}}, {16, {15, 8}}, {16, {16}}, {16, {17, 5}}, {64, {100}}, {4096, {23, 23, 1}},
    };
    for (const Case& c : cases) {
        OpenFile file("file");
        PVFileRegionStore store(file.fd, 100, 800, c.window);
        ASSERT_TRUE(store.isOpen());
        EXPECT_EQ(store.size(), 800u);
        // The second pass starts from an exhausted store, which shows that rewind() returns to the
        // start of the range, byte 100 of the file, and not to the file's first byte.
        for (int pass = 0; pass < 2; ++pass) {
            store.rewind();
            std::vector<uint8_t> back;
            // The sizes are taken in turn until 800 bytes are there. With the single size 100 that
            // is 8 full reads; with 17 and 5 the range ends inside a piece, so the last read has
            // to be short.
            for (std::size_t i = 0; back.size() < 800; ++i) {
                std::vector<uint8_t> piece(c.pieces[i % c.pieces.size()]);
                const int got = store.read(piece.data(), piece.size());
                // An assertion and not an expectation, because a store that returned 0 or -1 here
                // would keep the loop running for ever.
                ASSERT_GT(got, 0) << "window " << c.window;
                back.insert(back.end(), piece.begin(), piece.begin() + got);
            }
            EXPECT_EQ(back, std::vector<uint8_t>(content.begin() + 100, content.begin() + 900))
                << "window " << c.window;
            // The file goes on for another 100 bytes, so the 0 comes from the end of the range and
            // not from the end of the file.
            uint8_t more = 0;
            EXPECT_EQ(store.read(&more, 1), 0);
        }
    }
}

TEST(FileRegionStoreTest, PeekViewAndSkipKeepToTheReadPosition) {
    pwr::test::ScopedWorkingDirectory dir("region-view");
    const std::vector<uint8_t> content = pwr::test::bytePattern(64);
    writeFile("file", content);
    OpenFile file("file");
    PVFileRegionStore store(file.fd, 8, 40, 16);
    // Starts at a value that cannot be right, so the 0 expected below must have been written by
    // view().
    uint64_t count = 99;
    EXPECT_EQ(store.view(count), nullptr);  // nothing loaded yet
    EXPECT_EQ(count, 0u);
    uint8_t bytes[4] = {};
    // peek() loads the window but leaves the position alone, which is why the read after it
    // returns the same four bytes.
    ASSERT_EQ(store.peek(bytes, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4),
              std::vector<uint8_t>(content.begin() + 8, content.begin() + 12));
    ASSERT_EQ(store.read(bytes, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4),
              std::vector<uint8_t>(content.begin() + 8, content.begin() + 12));
    // The window holds 16 bytes from the range's start: 12 of them lie ahead.
    const uint8_t* shown = store.view(count);
    ASSERT_EQ(count, 12u);
    EXPECT_EQ(std::vector<uint8_t>(shown, shown + count),
              std::vector<uint8_t>(content.begin() + 12, content.begin() + 24));
    // Moves to byte 16 of the range, just past the window. view() loads nothing by itself, so it
    // has nothing to show until the next read, which starts at file byte 8 + 4 + 12 = 24.
    store.skip(12);
    EXPECT_EQ(store.view(count), nullptr);
    ASSERT_EQ(store.read(bytes, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4),
              std::vector<uint8_t>(content.begin() + 24, content.begin() + 28));
}

TEST(FileRegionStoreTest, WritingIsRefusedAndACreatedStoreIsWritable) {
    pwr::test::ScopedWorkingDirectory dir("region-write");
    writeFile("file", pwr::test::bytePattern(32));
    OpenFile file("file");
    PVFileRegionStore store(file.fd, 0, 32);
    const uint8_t byte = 1;
    EXPECT_EQ(store.write(&byte, 1), -1);
    EXPECT_EQ(store.size(), 32u);
    // create() hands out a raw pointer that the caller must delete. Its argument is not the new
    // store's size, which starts at 0.
    std::unique_ptr<pwr::PVBufferProvider> created(store.create(64));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->size(), 0u);
    EXPECT_EQ(created->write(&byte, 1), 1);
    created->rewind();
    uint8_t back = 0;
    EXPECT_EQ(created->read(&back, 1), 1);
    EXPECT_EQ(back, 1);
}

TEST(FileRegionStoreTest, KeepsReadingAfterTheCallerClosedAndRemovedTheFile) {
    pwr::test::ScopedWorkingDirectory dir("region-closed");
    const std::vector<uint8_t> content = pwr::test::bytePattern(100);
    writeFile("file", content);
    std::unique_ptr<PVFileRegionStore> store;
    {
        // The descriptor is closed at the end of this block, before the first read, so the store
        // cannot depend on the caller keeping it open. After the unlink it cannot open the file
        // again by name either.
        OpenFile file("file");
        store = std::make_unique<PVFileRegionStore>(file.fd, 0, 100);
    }
    ::unlink("file");
    std::vector<uint8_t> back(100);
    EXPECT_EQ(store->read(back.data(), back.size()), 100);
    EXPECT_EQ(back, content);
    EXPECT_FALSE(PVFileRegionStore(-1, 0, 10).isOpen());
    uint8_t byte = 0;
    // A store without a file answers -1, which a caller can tell from the 0 that marks the end of
    // a range.
    EXPECT_EQ(PVFileRegionStore(-1, 0, 10).read(&byte, 1), -1);
}

// A file that shrinks below the range: the read fails with a warning, and a buffer over
// the store retires it as damaged instead of handing out bytes it does not have.
TEST(FileRegionStoreTest, AFileShorterThanTheRangeFailsTheReadAndDamagesTheBuffer) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    pwr::test::ScopedWorkingDirectory dir("region-short");
    // Two wire records of 15 header bytes and 1 payload byte.
    std::vector<uint8_t> records;
    for (uint64_t tsc = 1; tsc <= 2; ++tsc) {
        const pv_driver_msg_wire header{tsc, 0, 1, 0, 0, 1};
        const auto* raw = reinterpret_cast<const uint8_t*>(&header);
        records.insert(records.end(), raw, raw + sizeof(header));
        records.push_back(static_cast<uint8_t>(tsc));
    }
    writeFile("file", records);
    OpenFile file("file");
    // The store is built while the file still has its 32 bytes. The cut to 20 leaves the first
    // record of 16 whole and 4 bytes of the second, and the window of 16 lets the first record
    // load without touching the missing part.
    pwr::PVBuffer buffer(new PVFileRegionStore(file.fd, 0, records.size(), 16), 1);
    ::truncate("file", 20);
    buffer.reset();
    const pv_driver_msg* first = buffer.nextMessage();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->tsc, 1u);
    EXPECT_EQ(buffer.nextMessage(), nullptr);
    EXPECT_TRUE(buffer.hasDamagedStore());
    // On Linux 5 is EIO.
    EXPECT_NE(env.debug().text().find("WARNING: read error in a result file section: errnum=5: "),
              std::string::npos)
        << env.debug().text();
}

TEST(FileRegionStoreTest, ABufferTellsWhetherItReadsAFile) {
    pwr::test::ScopedWorkingDirectory dir("region-reads");
    writeFile("file", pwr::test::bytePattern(16));
    writeFile("other", pwr::test::bytePattern(16));
    OpenFile file("file");
    pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
    EXPECT_FALSE(buffer.readsFile("file"));
    pwr::PVBuffer region(new PVFileRegionStore(file.fd, 0, 16), 1);
    // After this the buffer answers for the file that the region's store reads.
    buffer.takeStores(region);
    EXPECT_TRUE(buffer.readsFile("file"));
    // The store was given a descriptor and no path, so a file is recognised by what the path leads
    // to, not by its spelling. The file "other" has the same bytes and must still be told apart.
    EXPECT_TRUE(buffer.readsFile("./file"));
    EXPECT_FALSE(buffer.readsFile("other"));
    EXPECT_FALSE(buffer.readsFile("missing"));
}

}  // namespace
