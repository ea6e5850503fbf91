// The spill-to-disk store: window growth, spilling to its file, reading back, and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <numeric>
#include <vector>

#include "buffer/byte_pattern.h"
#include "buffer/pv_extensible_backing_store.h"
#include "os/scoped_machine_model.h"
#include "support/file_size_limit.h"
#include "support/scoped_directory.h"
#include "support/test_support.h"

namespace {

using pwr::PVExtensibleBackingStore;


// The size of the store's file, which has no name any more.
uint64_t fileSize(const PVExtensibleBackingStore& store) {
    struct stat status {};
    const int fd = pwr::test::descriptorOfRemovedFile(store.getFileName());
    EXPECT_GE(fd, 0) << store.getFileName();
    return fd >= 0 && ::fstat(fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : ~uint64_t{0};
}

TEST(ExtensibleBackingStoreTest, OneByteWritesDoubleTheWindow) {
    pwr::test::ScopedWorkingDirectory dir("store-window");
    PVExtensibleBackingStore store;
    ASSERT_TRUE(store.isOpen());
    std::vector<uint64_t> windows;
    for (uint8_t byte = 0; byte < 5; ++byte) {
        ASSERT_EQ(store.write(&byte, 1), 1);
        windows.push_back(store.getWindowSize());
    }
    EXPECT_EQ(windows, (std::vector<uint64_t>{1, 2, 4, 4, 8}));
    EXPECT_EQ(store.size(), 5u);
}

TEST(ExtensibleBackingStoreTest, LargeWriteSpillsWholeWindowsAndReadsBackInOrder) {
    pwr::test::ScopedWorkingDirectory dir("store-spill");
    const std::vector<uint8_t> content = pwr::test::bytePattern(3 * 1024 * 1024);
    PVExtensibleBackingStore store;
    ASSERT_EQ(store.write(content.data(), content.size()), static_cast<int>(content.size()));
    EXPECT_EQ(fileSize(store), 2u * 1024 * 1024);
    EXPECT_EQ(store.getWindowSize(), 1024u * 1024);
    store.rewind();
    std::vector<uint8_t> back(content.size());
    EXPECT_EQ(store.read(back.data(), back.size()), static_cast<int>(back.size()));
    EXPECT_EQ(back, content);
    uint8_t more = 0;
    EXPECT_EQ(store.read(&more, 1), 0);
}

TEST(ExtensibleBackingStoreTest, ContentRoundTripsThroughSmallWindowsInAnyPieces) {
    // A 16-byte window spills after every few records; reads cross window boundaries.
    struct Case {
        std::size_t writeSize;
        std::size_t readSize;
    };
    const Case cases[] = {{1, 1}, {3, 7}, {16, 16}, {17, 5}, {40, 33}, {5, 100}};
    for (const Case& c : cases) {
        pwr::test::ScopedWorkingDirectory dir("store-pieces");
        const std::vector<uint8_t> content = pwr::test::bytePattern(1000);
        PVExtensibleBackingStore store(16);
        for (std::size_t at = 0; at < content.size(); at += c.writeSize) {
            const std::size_t n = std::min(c.writeSize, content.size() - at);
            ASSERT_EQ(store.write(content.data() + at, n), static_cast<int>(n));
        }
        EXPECT_LE(store.getWindowSize(), 16u);
        store.rewind();
        std::vector<uint8_t> back;
        std::vector<uint8_t> piece(c.readSize);
        int got = 0;
        while ((got = store.read(piece.data(), piece.size())) > 0) {
            back.insert(back.end(), piece.begin(), piece.begin() + got);
        }
        EXPECT_EQ(got, 0);
        EXPECT_EQ(back, content) << c.writeSize << "/" << c.readSize;
    }
}

TEST(ExtensibleBackingStoreTest, PeekLeavesTheReadPosition) {
    pwr::test::ScopedWorkingDirectory dir("store-peek");
    const std::vector<uint8_t> content = pwr::test::bytePattern(40);
    PVExtensibleBackingStore store(8);
    store.write(content.data(), content.size());
    store.rewind();
    std::vector<uint8_t> peeked(10), read(10), next(1);
    EXPECT_EQ(store.peek(peeked.data(), 10), 10);
    EXPECT_EQ(store.read(read.data(), 10), 10);
    EXPECT_EQ(peeked, read);
    EXPECT_EQ(read, std::vector<uint8_t>(content.begin(), content.begin() + 10));
    EXPECT_EQ(store.read(next.data(), 1), 1);
    EXPECT_EQ(next[0], content[10]);
}

// A store whose content fits its window makes no file, also when it is rewound and read:
// the many small stores of a post-processing hold no file open, only the large ones do.
TEST(ExtensibleBackingStoreTest, ContentThatFitsTheWindowNeedsNoFile) {
    pwr::test::ScopedWorkingDirectory dir("store-rewind");
    const std::size_t openBefore = pwr::test::openDescriptorCount();
    std::vector<std::unique_ptr<PVExtensibleBackingStore>> stores;
    const std::vector<uint8_t> content = pwr::test::bytePattern(100);
    for (int i = 0; i < 2000; ++i) {
        stores.push_back(std::make_unique<PVExtensibleBackingStore>());
        ASSERT_EQ(stores.back()->write(content.data(), content.size()), 100);
        stores.back()->rewind();
    }
    EXPECT_EQ(pwr::test::openDescriptorCount(), openBefore);
    EXPECT_TRUE(stores.back()->getFileName().empty());
    for (const auto& store : stores) {
        std::vector<uint8_t> back(101);
        ASSERT_EQ(store->read(back.data(), back.size()), 100);
        back.resize(100);
        EXPECT_EQ(back, content);
    }
    EXPECT_TRUE(dir.entries().empty());
}

// The file's name goes as soon as the file is open, so that a process killed while a store
// lives leaves nothing in the folder; the store still spills to its file and reads it back.
// The stores share the file: a second store spills to the same one.
TEST(ExtensibleBackingStoreTest, FileIsCreatedNewAndItsNameRemovedAtOnce) {
    pwr::test::ScopedWorkingDirectory dir("store-file");
    std::string name;
    {
        PVExtensibleBackingStore store(16);
        const std::vector<uint8_t> content = pwr::test::bytePattern(100);
        ASSERT_EQ(store.write(content.data(), content.size()), 100);
        name = store.getFileName();
        EXPECT_EQ(name.rfind("./_" + std::to_string(::getpid()) + "_", 0), 0u) << name;
        EXPECT_GE(fileSize(store), 96u);
        EXPECT_TRUE(dir.entries().empty());
        store.rewind();
        std::vector<uint8_t> back(100);
        EXPECT_EQ(store.read(back.data(), back.size()), 100);
        EXPECT_EQ(back, content);
        pwr::PVBufferProvider* other = store.create(8);
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(other->write(content.data(), content.size()), 100);
        EXPECT_EQ(static_cast<PVExtensibleBackingStore*>(other)->getFileName(), name);
        delete other;
    }
    EXPECT_TRUE(dir.entries().empty());
    EXPECT_EQ(pwr::test::descriptorOfRemovedFile(name), -1);
}

// However many stores spill, they hold one file open between them, and each reads back its
// own bytes; the room of stores that are gone serves the next ones, so the file holds no
// more than the stores that live at a time.
TEST(ExtensibleBackingStoreTest, ManyStoresShareOneFileAndItsRoom) {
    pwr::test::ScopedWorkingDirectory dir("store-shared");
    const std::size_t openBefore = pwr::test::openDescriptorCount();
    std::vector<std::unique_ptr<PVExtensibleBackingStore>> stores;
    for (int i = 0; i < 300; ++i) {
        stores.push_back(std::make_unique<PVExtensibleBackingStore>(256));
    }
    // Written in turns, so that their pieces lie mixed in the file.
    for (std::size_t round = 0; round < 8; ++round) {
        for (std::size_t i = 0; i < stores.size(); ++i) {
            const std::vector<uint8_t> piece = pwr::test::bytePattern(300, static_cast<uint8_t>(i + round));
            ASSERT_EQ(stores[i]->write(piece.data(), piece.size()), 300);
        }
    }
    EXPECT_EQ(pwr::test::openDescriptorCount(), openBefore + 1);
    for (std::size_t i = 0; i < stores.size(); ++i) {
        stores[i]->rewind();
        for (std::size_t round = 0; round < 8; ++round) {
            std::vector<uint8_t> back(300);
            ASSERT_EQ(stores[i]->read(back.data(), back.size()), 300);
            ASSERT_EQ(back, pwr::test::bytePattern(300, static_cast<uint8_t>(i + round))) << i << "/" << round;
        }
    }
    const uint64_t peak = fileSize(*stores.front());
    // Stores that go and come, as a continuous collection renews them, while one stays.
    for (int generation = 0; generation < 5; ++generation) {
        for (std::size_t i = 1; i < stores.size(); ++i) {
            stores[i] = std::make_unique<PVExtensibleBackingStore>(256);
            for (std::size_t round = 0; round < 8; ++round) {
                const std::vector<uint8_t> piece = pwr::test::bytePattern(300);
                ASSERT_EQ(stores[i]->write(piece.data(), piece.size()), 300);
            }
            stores[i]->rewind();
        }
    }
    EXPECT_LE(fileSize(*stores.front()), peak + 4096);  // the last piece may fill its room further
    stores.clear();
    EXPECT_EQ(pwr::test::openDescriptorCount(), openBefore);
    EXPECT_TRUE(dir.entries().empty());
}

// A current directory that cannot hold the file sends it to the temporary directory.
TEST(ExtensibleBackingStoreTest, AnUnwritableFolderSpillsToTheTemporaryDirectory) {
    pwr::test::ScopedEnvironment env;
    const std::string temporary = pwr::test::makeTempDir("store-tmpdir");
    pwr::test::ScopedEnvVar tmpdir("TMPDIR", temporary);
    pwr::test::ScopedWorkingDirectory dir("store-gone");
    std::filesystem::remove(dir.path());  // the current directory no longer exists
    const std::vector<uint8_t> content = pwr::test::bytePattern(3 * 1024 * 1024);
    PVExtensibleBackingStore store;
    ASSERT_EQ(store.write(content.data(), content.size()), static_cast<int>(content.size()));
    EXPECT_EQ(store.getFileName().rfind(temporary + "/_", 0), 0u) << store.getFileName();
    store.rewind();
    std::vector<uint8_t> back(content.size());
    EXPECT_EQ(store.read(back.data(), back.size()), static_cast<int>(back.size()));
    EXPECT_EQ(back, content);
    EXPECT_EQ(env.errors().text(), "");
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
    std::filesystem::remove_all(temporary);
}

// Where no folder can take the file (no descriptor is left), the store says so once with the
// reason of every folder tried, and keeps its bytes in memory: nothing written is lost.
TEST(ExtensibleBackingStoreTest, AStoreWithoutFileKeepsItsBytesInMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' check of a virtual call's object needs descriptors of its own, which a
    // process allowed none cannot make: every such call then reads as a fault.
    GTEST_SKIP() << "needs descriptors the sanitizers' own checks take";
#endif
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("store-nofile");
    PVExtensibleBackingStore store(16);
    const std::vector<uint8_t> content = pwr::test::bytePattern(1000);
    {
        pwr::test::ScopedOpenFileLimit limit(0);
        for (std::size_t at = 0; at < content.size(); at += 100) {
            ASSERT_EQ(store.write(content.data() + at, 100), 100);
        }
    }
    EXPECT_TRUE(store.isMemoryOnly());
    const std::string errors = env.errors().text();
    EXPECT_EQ(errors.find("ERROR: Failed to initialize temporary file _"), 0u) << errors;
    EXPECT_NE(errors.find("Too many open files"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("ERROR", 1), std::string::npos) << errors;
    store.rewind();
    std::vector<uint8_t> back(content.size() + 1);
    EXPECT_EQ(store.read(back.data(), back.size()), static_cast<int>(content.size()));
    back.resize(content.size());
    EXPECT_EQ(back, content);
}

// A write that fails (a full disk; here a file-size limit, which every folder meets in turn)
// moves the spill on to the next folder, and where none is left, to memory: every byte
// written reads back, those in the files that failed included. Each move is said once, at
// the default verbosity.
TEST(ExtensibleBackingStoreTest, AFailingWriteMovesTheSpillOnAndLosesNothing) {
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("store-full");
    const std::string temporary = pwr::test::makeTempDir("store-full-tmpdir");
    pwr::test::ScopedEnvVar tmpdir("TMPDIR", temporary);
    const std::vector<uint8_t> content = pwr::test::bytePattern(1000 * 1000);
    {
        PVExtensibleBackingStore store(4096);
        {
            pwr::test::ScopedFileSizeLimit limit(64 * 1024);
            for (std::size_t at = 0; at < content.size(); at += 1000) {
                ASSERT_EQ(store.write(content.data() + at, 1000), 1000) << at;
            }
            store.rewind();
        }
        EXPECT_TRUE(store.isMemoryOnly());
        std::vector<uint8_t> back(content.size() + 1);
        EXPECT_EQ(store.read(back.data(), back.size()), static_cast<int>(content.size()));
        back.resize(content.size());
        EXPECT_TRUE(back == content);
        const std::string errors = env.errors().text();
        const std::string moved = "WARNING: cannot write the temporary file ";
        const std::size_t first = errors.find(moved + "./_");
        const std::size_t second = errors.find(moved + temporary + "/_");
        const std::size_t third = errors.find(moved + "/tmp/_");
        const std::size_t memory = errors.find("ERROR: Failed to initialize temporary file _");
        EXPECT_EQ(first, 0u) << errors;
        EXPECT_NE(second, std::string::npos) << errors;
        EXPECT_NE(third, std::string::npos) << errors;
        EXPECT_TRUE(first < second && second < third && third < memory && memory != std::string::npos) << errors;
        EXPECT_NE(errors.find("File too large; the data goes on in another folder\n"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("ERROR", memory + 1), std::string::npos) << errors;
    }
    for (const auto& entry : std::filesystem::directory_iterator(temporary)) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
    std::filesystem::remove_all(temporary);
}

// A file the pool moved on from (here at a file-size limit) keeps the room of its living
// pieces only: the room of the write that failed and of each piece released later goes back to
// the disk while other pieces keep the file open, so that a nearly full disk takes the reports.
TEST(ExtensibleBackingStoreTest, ARetiredFileGivesItsRoomBackAsItsPiecesGo) {
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("store-retired");
    const std::string temporary = pwr::test::makeTempDir("store-retired-tmpdir");
    pwr::test::ScopedEnvVar tmpdir("TMPDIR", temporary);
    const std::vector<uint8_t> content = pwr::test::bytePattern(64 * 1024);
    const auto allocated = [](const std::string& name) {
        struct stat status {};
        const int fd = pwr::test::descriptorOfRemovedFile(name);
        EXPECT_GE(fd, 0) << name;
        return fd >= 0 && ::fstat(fd, &status) == 0 ? static_cast<uint64_t>(status.st_blocks) * 512 : ~uint64_t{0};
    };
    auto kept = std::make_unique<PVExtensibleBackingStore>(4096);
    auto released = std::make_unique<PVExtensibleBackingStore>(4096);
    auto filler = std::make_unique<PVExtensibleBackingStore>(4096);
    std::string retired;
    {
        pwr::test::ScopedFileSizeLimit limit(2 * 1024 * 1024);
        for (int round = 0; round < 4; ++round) {
            ASSERT_EQ(kept->write(content.data(), content.size()), static_cast<int>(content.size()));
            ASSERT_EQ(released->write(content.data(), content.size()), static_cast<int>(content.size()));
        }
        retired = kept->getFileName();
        ASSERT_EQ(retired.rfind("./_", 0), 0u) << retired;
        for (int round = 0; round < 48; ++round) {
            ASSERT_EQ(filler->write(content.data(), content.size()), static_cast<int>(content.size()));
        }
    }
    // The pool moved on from the file of the current folder.
    ASSERT_EQ(env.errors().text().find("WARNING: cannot write the temporary file " + retired), 0u)
        << env.errors().text();
    const uint64_t before = allocated(retired);
    released.reset();
    const uint64_t after = allocated(retired);
    EXPECT_LE(after + 192 * 1024, before) << before << " -> " << after;
    // What lives in it still reads back.
    kept->rewind();
    std::vector<uint8_t> back(content.size());
    for (int round = 0; round < 4; ++round) {
        ASSERT_EQ(kept->read(back.data(), back.size()), static_cast<int>(back.size()));
        EXPECT_TRUE(back == content) << round;
    }
    kept.reset();
    filler.reset();
    std::filesystem::remove_all(temporary);
}

}  // namespace
