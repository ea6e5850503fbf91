// The analyser import writer: the file's records, the colours of states, the conversion of
// each metric type, the info records, the wakelock records and the failures that leave no
// file or an incomplete one. Every file a test produces is read back by the test's decoder,
// which checks each frame and that every reference was defined before.
#include "plugins/writers/zelvo_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "buffer/pv_extensible_backing_store.h"
#include "plugins/writers/writer_test_support.h"
#include "pwr_reader.h"
#include "runtime/attribute_managers.h"
#include "runtime/process_manager.h"
#include "runtime/quantity.h"
#include "support/scoped_directory.h"

namespace {

using pwr::dump::PwrFile;
using pwr::dump::PwrRecord;

// The writer with the operations the tests call directly.
class TestableZelvoWriter : public ZelvoWriter {
  public:
    using ZelvoWriter::addRecordAttribute;
    using ZelvoWriter::addValueAttribute;
    using ZelvoWriter::encodeReal;
    using ZelvoWriter::markUnsupported;
    using ZelvoWriter::writeAttributeRecord;
    using ZelvoWriter::writeToStore;

    // The store of a key, or null.
    pwr::PVExtensibleBackingStore* store(uint64_t key) {
        // A key without a store gives null, so tests check the result before use. The store stays
        // the writer's own, and the tests touch it only while the output is open.
        const auto found = m_output.stores.find(key);
        return found != m_output.stores.end() ? found->second->store.get() : nullptr;
    }
    // Gives a test the key of the metadata section's store, so that it can try to write there
    // through writeToStore() as the writer does.
    uint64_t metadataKey() const { return m_metadataKey; }
};

// Every test gets its own working directory and one writer, made after the metadata is filled in.
// A test may still change the metadata before openWriter(), which passes it on; closeAndRead()
// then ends the run and checks the file.
class ZelvoWriterTest : public pwr::test::WriterTest {
  protected:
    void SetUp() override {
        WriterTest::SetUp();
        directory = std::make_unique<pwr::test::ScopedWorkingDirectory>("zelvo");
        // Must not be zero: the hardware record is refused then and the output with it, as
        // AFailedSystemRecordDisablesTheOutput shows.
        metadata.baseFreqMHz = 2000.0f;
        metadata.hostName = "host";
        metadata.platformName = "platform";
        metadata.osName = "Windows 11";
        metadata.osType = "x86_64";
        metadata.osVersion = "10.0.22631";
        // Three parts packed in one number: 2026 from bit 16 up, 1 in bits 8 to 15 and 3 in the
        // low byte. The collection record holds them apart again.
        metadata.appVersion = (2026 << 16) | (1 << 8) | 3;
        metadata.fms.family = 6;
        metadata.fms.model = 0xAA;
        metadata.fms.stepping = 4;
        for (int thread = 0; thread < 4; ++thread) {
            // The arguments are thread, core, module and package. Threads 0 and 1 go to core 0,
            // threads 2 and 3 to core 1, all in package 0, and -1 stands for no module.
            metadata.cpuTopology.addNode(thread, thread / 2, -1, 0);
        }
        writer = std::make_unique<TestableZelvoWriter>();
    }
    // The reverse of SetUp: the writer goes first, while the directory its files lie in still
    // exists, and the base class comes last.
    void TearDown() override {
        writer.reset();
        directory.reset();
        WriterTest::TearDown();
    }

    // An ASSERT in a helper ends only the helper, so a test whose open failed still runs on to its
    // later checks.
    void openWriter() { ASSERT_EQ(open({writer.get()}, "out"), std::vector<int>{0}); }
    // The file, decoded and checked; empty when there is none.
    PwrFile closeAndRead(int expected = 0) {
        // Metrics have to be finalized before this call. The first decoding error is read only
        // when the check below fails, so front() is never called on an empty list.
        EXPECT_EQ(close(), expected) << logged();
        PwrFile file = pwr::dump::decodePwr(pwr::test::fileText(directory->path() + "/out.pwr"));
        EXPECT_TRUE(file.errors.empty()) << file.errors.front();
        return file;
    }
    bool fileExists() const { return std::filesystem::exists(directory->path() + "/out.pwr"); }
    // The store files and the output are all that is left in the directory.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names = directory->entries();
        // The output is taken out of the list, so an empty result after close means that every
        // store file is gone.
        std::erase(names, "out.pwr");
        return names;
    }

    const pwr::Process* process(int pid, uint64_t start, const std::string& path) {
        pwr::ProcessManager::create(pwr::ProcessDescription(pid, start, 1, path));
        return pwr::Process::get(pid);
    }
    const pwr::Thread* thread(int tid, int pid, uint64_t start) {
        // The process of the given pid need not exist: one test registers a thread of process 300,
        // which is never created.
        pwr::ProcessManager::create(pwr::ThreadDescription(tid, start, pid, "worker"));
        return pwr::Thread::get(tid);
    }
    // The attribute values of a record, by type, in order.
    static std::vector<uint64_t> valuesOf(const PwrRecord& record, uint32_t type) {
        // A record is one flat list in which entities, fields and values follow each other. This
        // picks the values of one type and keeps their order, so a test can compare, say, the
        // entities alone.
        std::vector<uint64_t> values;
        for (const auto& [t, v] : record.attributes) {
            if (t == type) {
                values.push_back(v);
            }
        }
        return values;
    }

    // Pointers, so that SetUp can make them in order and TearDown can end them in the reverse
    // order by hand.
    std::unique_ptr<pwr::test::ScopedWorkingDirectory> directory;
    std::unique_ptr<TestableZelvoWriter> writer;
};

// File format

TEST_F(ZelvoWriterTest, TheMetadataSectionHoldsTheFileLevelRecordsInOrder) {
    // With the four of SetUp this gives eight threads on four cores, which makes the hardware
    // record 44 + 8 * 4 = 76 bytes long.
    for (int thread = 4; thread < 8; ++thread) {
        metadata.cpuTopology.addNode(thread, thread / 2, -1, 0);
    }
    metadata.hostName = "h";
    metadata.platformName = "p";
    metadata.osName = "Windows";
    openWriter();
    // Without a metric that has data no file would be written at all, so even a test of the
    // metadata needs one.
    auto power = metric("Package Power", pwr::Metric::SampledValue, pwr::Quantity::power());
    set(*power, 2 * kMs, pwr::EntityHandle::create("Package0", nullptr), descriptor("Power"), 2.5);
    power->finalize();
    const PwrFile file = closeAndRead();
    ASSERT_GE(file.records.size(), 7u);
    // The length is passed because the bytes start with zeros, where a plain literal would end.
    EXPECT_EQ(file.records[0].bytes, std::string("\x00\x00\x00\x08\xFA\xDE\xDE\xAD", 8));

    const PwrRecord& collection = file.records[1];
    // 28 fixed bytes and 6 for the name, a length byte of 5 and the letters without a final zero,
    // make 34. The size at offset 4 leaves out the four bytes of the header before it, hence 30.
    ASSERT_EQ(collection.bytes.size(), 34u);
    EXPECT_EQ(collection.u16(4), 30);
    EXPECT_EQ(collection.kind, 44);
    EXPECT_EQ(collection.u16(12), 2026);
    EXPECT_EQ(collection.u16(14), 1);
    EXPECT_EQ(collection.u32(16), 3u);
    EXPECT_EQ(collection.u64(20), uint64_t{1} << 43);
    EXPECT_EQ(collection.bytes.substr(28), "\x05power");

    const PwrRecord& system = file.records[2];
    ASSERT_EQ(system.bytes.size(), 43u);
    EXPECT_EQ(system.kind, 45);
    EXPECT_EQ(system.u16(12), 2);  // Windows on x86_64
    // The version text 10.0.22631 is split at its dots: 10 is at offset 14 and 22631 at offset 18.
    EXPECT_EQ(system.u16(14), 10);
    EXPECT_EQ(system.u16(18), 22631);
    // Each string is a two-byte length that counts the final zero, then the characters: 2 for h, 2
    // for p, 8 for Windows and 1 for an empty one, 21 bytes in all.
    EXPECT_EQ(system.bytes.substr(22),
              std::string("\x02\x00h\x00\x02\x00p\x00\x08\x00Windows\x00\x01\x00\x00", 21));

    const PwrRecord& hardware = file.records[3];
    ASSERT_EQ(hardware.bytes.size(), 76u);
    EXPECT_EQ(hardware.u16(4), 72);
    EXPECT_EQ(hardware.kind, 18);
    EXPECT_EQ(hardware.u64(12), 1000000000u);
    EXPECT_EQ(hardware.u64(20), 1000000000u);
    EXPECT_EQ(hardware.u64(28), ~uint64_t{0});
    EXPECT_EQ(static_cast<uint8_t>(hardware.bytes[36]), 64);
    EXPECT_EQ(static_cast<uint8_t>(hardware.bytes[37]), 6);
    // The cast is needed because char may be signed: the model 0xAA would otherwise compare as a
    // negative number.
    EXPECT_EQ(static_cast<uint8_t>(hardware.bytes[38]), 0xAA);
    EXPECT_EQ(static_cast<uint8_t>(hardware.bytes[39]), 4);
    EXPECT_EQ(hardware.u32(40), 8u);
    // Two threads per core: index 0 and 1 within each core.
    EXPECT_EQ(hardware.bytes.substr(44, 16), std::string("\0\0\0\0\0\0\0\1\0\0\1\0\0\0\1\1", 16));

    const PwrRecord& clock = file.records[4];
    ASSERT_EQ(clock.header, 0x22000020u);
    EXPECT_EQ(clock.u32(4), 0x02000020u);
    EXPECT_EQ(static_cast<uint8_t>(clock.bytes[8]), 2);
    // The collection starts at 1 ms, which the tests below rely on as the start of the first
    // duration.
    EXPECT_EQ(clock.u64(9), kMs);
    EXPECT_EQ(clock.u64(17), metadata.startTimeval / 100);

    const PwrRecord& base = file.records[5];
    // 14 bytes up to the 48 zeros, then the 2000 MHz of SetUp in the last four: 14 + 48 + 4 = 66.
    ASSERT_EQ(base.bytes.size(), 66u);
    EXPECT_EQ(base.kind, 63);
    EXPECT_EQ(base.u16(12), 12);
    EXPECT_EQ(base.bytes.substr(14, 48), std::string(48, '\0'));
    EXPECT_EQ(base.u32(62), 2000u);

    // The first info type is the metric classes': id 1, described by an info type record.
    const PwrRecord& infoType = file.records[6];
    EXPECT_EQ(infoType.infoTypeName, "info_type");
    EXPECT_EQ(infoType.longName, "metric_type");
    EXPECT_EQ(infoType.infoTypeId, 0u);
    EXPECT_EQ(infoType.value, 1u);
    EXPECT_EQ(infoType.parentUid, 0xFFFFFFFFu);
    // The names go with the codes below by position, and later tests use those codes: residencies
    // are written as 4, finite sampled values as 6, counters as 8.
    const char* classes[] = {"SFSC", "SV", "SFSV", "TFSC", "SC", "TE"};
    const uint32_t codes[] = {4, 5, 6, 7, 8, 9};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(file.records[7 + i].shortName, classes[i]);
        EXPECT_EQ(file.records[7 + i].value, codes[i]);
        EXPECT_EQ(file.records[7 + i].infoTypeId, 1u);
    }
    // The metadata section ends with the second magic record.
    const auto magics = file.all(0x08000000);
    ASSERT_EQ(magics.size(), 2u);
    // Compares offsets, so the closing magic record must stand before the first data record, of
    // kind 0x47.
    EXPECT_LT(magics[1]->offset, file.all(0x02400010, 0x47).front()->offset);
}

TEST_F(ZelvoWriterTest, OsCodesAndVersionParts) {
    struct Case {
        const char* osName;
        const char* osType;
        uint32_t code;
    };
    // Windows gives 0 to 2 and Linux 3 to 5, for i586, ia64 and x86_64 in that order; a type that
    // does not match gives 6. The trailing space of "x86_64 " and the short "i68" show that near
    // matches do not count.
    const Case cases[] = {{"Windows 10", "x86_64", 2}, {"Linux", "i686", 3},   {"Windows", "x86_64 ", 6},
                          {"Windows", "i586", 0},      {"Linux", "i586", 3},   {"Windows", "ia64", 1},
                          {"Linux", "ia64", 4},        {"Linux", "x86_64", 5}, {"Linux", "i68", 6}};
    for (const Case& c : cases) {
        EXPECT_EQ(zelvoOsArchCode(c.osName, c.osType), c.code) << c.osName << " " << c.osType;
    }
    struct Version {
        const char* text;
        uint16_t parts[4];
    };
    // Parts are read like C integer literals: 0x10 is 16 and 010 is 8. An empty part is skipped,
    // not taken as 0, so 6..1 gives 6 and 1; parts not given are 0, and a fifth part is dropped.
    const Version versions[] = {{"10.0.1904", {10, 0, 1904, 0}},
                                {"6.1", {6, 1, 0, 0}},
                                {"6..1", {6, 1, 0, 0}},
                                {"0x10.010.1.2.3", {16, 8, 1, 2}},
                                {"", {0, 0, 0, 0}}};
    for (const Version& v : versions) {
        // Left uninitialized, so the function has to set all four entries, even for the empty
        // text.
        uint16_t parts[4];
        zelvoOsVersionParts(v.text, parts);
        EXPECT_EQ(std::vector<uint16_t>(parts, parts + 4), std::vector<uint16_t>(v.parts, v.parts + 4))
            << v.text;
    }
}

TEST_F(ZelvoWriterTest, HardwareRecordOfA32BitSystemAndOfModules) {
    // Drops the four threads that SetUp added; the record must hold just the three below.
    metadata.cpuTopology = pwr::TopTree();
    // Package 1 holds module 0 with core 2 (two threads) and module 1 with core 3.
    metadata.cpuTopology.addNode(0, 2, 0, 1);
    metadata.cpuTopology.addNode(1, 2, 0, 1);
    metadata.cpuTopology.addNode(2, 3, 1, 1);
    // Only i386 and i686 count as 32-bit here.
    struct Case {
        const char* osType;
        // The value expected at offset 28: 0x80000000 for a 32-bit system, all ones otherwise.
        uint64_t limit;
        uint8_t width;
    };
    // The same writer is opened three times with another osType, so a count of threads kept from
    // the run before would show in the last byte of the entries below.
    for (const Case& c :
         {Case{"i686", 0x80000000u, 32}, Case{"i386", 0x80000000u, 32}, Case{"i586", ~0ull, 64}}) {
        SCOPED_TRACE(c.osType);
        metadata.osType = c.osType;
        openWriter();
        auto load = metric("Load", pwr::Metric::SampledValue, nullptr);
        set(*load, 2 * kMs, pwr::EntityHandle::create("System", nullptr), descriptor("Load"), uint64_t{3});
        load->finalize();
        const PwrFile file = closeAndRead();
        ASSERT_GE(file.records.size(), 4u);
        const PwrRecord& hardware = file.records[3];
        EXPECT_EQ(hardware.u64(28), c.limit);
        EXPECT_EQ(static_cast<uint8_t>(hardware.bytes[36]), c.width);
        // Three entries of four bytes must end the record, since the next check takes everything
        // from offset 44 on.
        ASSERT_EQ(hardware.u32(40), 3u);
        // The thread counters start again with each run.
        EXPECT_EQ(hardware.bytes.substr(44), std::string("\0\1\2\0\0\1\2\1\0\1\3\0", 12));
    }
}

// Only the exact value y switches legacy mode on; yes and an empty value leave version 2.
TEST_F(ZelvoWriterTest, LegacyModeSetsRecordVersionOne) {
    for (const char* value : {"y", "yes", ""}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(setenv("PW_ENABLE_LEGACY_ZELVO", value, 1), 0);
        // The constructor reads the variable, so it is set just before and removed right after;
        // opening and closing this writer later no longer depend on it.
        TestableZelvoWriter legacy;
        unsetenv("PW_ENABLE_LEGACY_ZELVO");
        const uint16_t expected = std::string(value) == "y" ? 1 : 2;
        // This opens the local writer under the fixture's file name; closeAndRead() goes through
        // the shared close() and so works for it too.
        ASSERT_EQ(open({&legacy}, "out"), std::vector<int>{0});
        auto temperature = metric("Temperature", pwr::Metric::SampledValue, pwr::Quantity::temperature());
        set(*temperature, 2 * kMs, pwr::EntityHandle::create("Package0", nullptr), descriptor("T"), 2.5);
        temperature->finalize();
        const PwrFile file = closeAndRead();
        for (const PwrRecord* record : file.all(0x02400010)) {
            EXPECT_EQ(record->version, expected);
        }
        const auto records = file.all(0x02400010, 0x47);
        ASSERT_EQ(records.size(), 1u);
        // Version 1 stores a real cut to the integer 2, version 2 the bits of the double: 2.5 is
        // 0x4004000000000000, the long decimal number here.
        EXPECT_EQ(valuesOf(*records[0], ZELVO_REAL),
                  std::vector<uint64_t>{expected == 1 ? 2 : 4612811918334230528u});
    }
}

TEST_F(ZelvoWriterTest, RealValuesAndTextsOfValues) {
    openWriter();
    EXPECT_EQ(writer->encodeReal(2.5), 4612811918334230528u);
    std::string text;
    const pwr::Quantity* mhz = pwr::Quantity::frequency();
    // The expected texts below spell the unit out, so a changed unit name stops the test here.
    ASSERT_EQ(mhz->toUnitsString(), "MHz");
    struct Case {
        pwr::Data value;
        const pwr::Quantity* quantity;
        const char* text;
    };
    // A range is joined with a dash and the unit follows once in brackets. The all-ones upper end
    // prints as the signed -1, so 1--1 is 1, a dash and -1. A text takes no unit even when a
    // quantity is given.
    const Case cases[] = {
        {pwr::Data(int64_t{800}, int64_t{1200}), mhz, "800-1200(MHz)"},
        {pwr::Data(uint64_t{1}, ~uint64_t{0}), nullptr, "1--1"},
        {pwr::Data(int64_t{-3}), nullptr, "-3"},
        {pwr::Data(0.000001), nullptr, "1e-06"},
        {pwr::Data(1.5, 2.0), nullptr, "1.5-2"},
        {pwr::Data(std::string("fast")), mhz, "fast"},
    };
    for (const Case& c : cases) {
        // The list is null because only the text is wanted here, and the text is replaced on each
        // call, not appended to.
        ASSERT_EQ(writer->addValueAttribute(&c.value, c.quantity, nullptr, true, &text), 0);
        EXPECT_EQ(text, c.text);
    }
    // Closing without any metric is no failure: the result is 0.
    ASSERT_EQ(close(), 0);

    ASSERT_EQ(setenv("PW_ENABLE_LEGACY_ZELVO", "y", 1), 0);
    TestableZelvoWriter legacy;
    unsetenv("PW_ENABLE_LEGACY_ZELVO");
    // Legacy reals are cut toward zero: 2.5 becomes 2 and -1.5 becomes -1, which is all ones as an
    // unsigned number. What does not fit a signed 64-bit integer, NaN too, becomes its lowest
    // value, 1 << 63.
    EXPECT_EQ(legacy.encodeReal(2.5), 2u);
    EXPECT_EQ(legacy.encodeReal(-1.5), ~uint64_t{0});
    EXPECT_EQ(legacy.encodeReal(1e30), uint64_t{1} << 63);
    EXPECT_EQ(legacy.encodeReal(std::nan("")), uint64_t{1} << 63);
}

// Works on attribute lists directly, without a metric: first the limit of a list, then the bytes
// writeAttributeRecord() leaves in a store.
TEST_F(ZelvoWriterTest, AttributeListsHoldAtMost2048AndTheRecordFrameCountsThem) {
    openWriter();
    AttributeList list;
    for (uint32_t i = 0; i < 2048; ++i) {
        ASSERT_EQ(writer->addRecordAttribute(ZELVO_UINT, i, &list), 0);
    }
    EXPECT_EQ(writer->addRecordAttribute(ZELVO_UINT, 1, &list), 1);
    EXPECT_NE(logged().find("Maximum attribute count '2048' exceeded."), std::string::npos);
    // The import-version note came once, at the 257th attribute.
    const std::string note =
        "Note: The generated .pwr result file can only be imported in Zelvo 2018 Update 2";
    // Equal first and last positions mean that the note is there at most once. Both would also be
    // npos if it were absent, which is why the next check is needed.
    EXPECT_EQ(logged().find(note), logged().rfind(note));
    EXPECT_NE(logged().find(note), std::string::npos);

    AttributeList three;
    // A record has 22 bytes before its attributes and 12 for each of them, a type and a 64-bit
    // value: 22 + 3 * 12 = 58. The record of one attribute further down takes 22 + 12 = 34.
    writer->addRecordAttribute(ZELVO_METRIC, 7, &three);
    writer->addRecordAttribute(ZELVO_UINT, 8, &three);
    writer->addRecordAttribute(ZELVO_DURATION, 9, &three);
    ASSERT_EQ(writer->writeAttributeRecord(5 * kMs, 7, &three), 0);
    pwr::PVExtensibleBackingStore* store = writer->store(7);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->size(), 58u);
    std::string bytes(58, '\0');
    // The store is moved back to its start so that the read returns the record just written. The
    // next record is still appended after these 58 bytes.
    store->rewind();
    ASSERT_EQ(store->read(bytes.data(), 58), 58);
    PwrRecord record;
    // The bytes are put into a record by hand just to use its accessors; nothing is decoded or
    // checked here.
    record.bytes = bytes;
    // 46 is the length after the first 12 bytes: 58 - 12.
    EXPECT_EQ(record.u16(12), 46);
    EXPECT_EQ(record.u16(14), 0x47);
    EXPECT_EQ(record.u16(20), 3);
    EXPECT_EQ(record.u64(4), 5 * kMs);
    // A record of the metric alone.
    AttributeList one;
    writer->addRecordAttribute(ZELVO_METRIC, 7, &one);
    ASSERT_EQ(writer->writeAttributeRecord(6 * kMs, 7, &one), 0);
    EXPECT_EQ(store->size(), 58u + 34u);
    close();
}

// State colours

TEST_F(ZelvoWriterTest, StateColoursComeExactThenPartialThenRandom) {
    openWriter();
    struct Case {
        const char* state;
        const char* color;
    };
    // C6 and c6 get the same colour, but WRITE32 and Write32 do not, so an exact match in case
    // goes first. The partial step looks for the state inside a known name, as with ive, and not
    // the other way round: Package C6 State below contains C6 and still gets a random colour.
    const Case cases[] = {{"C6", "1,150,0"},         {"c6", "1,150,0"},      {"c0", "#ffffff"},
                          {"WRITE32", "250,171,34"}, {"Write32", "0,151,0"}, {"ive", "#3CAC3C"},
                          {"", "#ffffff"},           {"ACPI CO", "#ffffff"}, {"self refresh", "153,153,153"}};
    for (const Case& c : cases) {
        // Two colours come back; for each of these known states they are the same, while a random
        // state below gets two different ones.
        const auto colors = writer->lookupStateColor(c.state);
        EXPECT_EQ(colors.first, c.color) << c.state;
        EXPECT_EQ(colors.second, c.color) << c.state;
    }
    const auto random = writer->lookupStateColor("Package C6 State");
    for (const std::string& color : {random.first, random.second}) {
        int r = -1;
        int g = -1;
        int b = -1;
        char end = 0;
        // The trailing %c takes any character left after the third number and would raise the
        // count to 4, so 3 means that the text is exactly three numbers with commas between them.
        ASSERT_EQ(std::sscanf(color.c_str(), "%d,%d,%d%c", &r, &g, &b, &end), 3) << color;
        for (int part : {r, g, b}) {
            EXPECT_TRUE(part >= 0 && part <= 255) << color;
        }
    }
    EXPECT_NE(random.first, random.second);
    // The writer's own generator starts again with each run, whatever else drew numbers.
    std::rand();
    close();
    openWriter();
    // Opening again restarts the generator from the same point, so the first random state of each
    // run gets the same pair; the golden file depends on that.
    EXPECT_EQ(writer->lookupStateColor("Package C6 State"), random);
    close();
}

// Lifecycle

TEST_F(ZelvoWriterTest, CloseWithoutSystemMessageCreatesNoFile) {
    // openOutput() is called directly because the fixture's open() would also send the system
    // message.
    ASSERT_EQ(writer->openOutput("out", false), 0);
    // No data means no file, and that is no error: the result is 0 and the log says why.
    EXPECT_EQ(writer->closeOutput(), 0);
    EXPECT_FALSE(fileExists());
    EXPECT_NE(logged().find("WARNING: ZelvoWriterPlugin:    Failed to obtain a system metadata message.\n"),
              std::string::npos);
    EXPECT_NE(logged().find("Note: A .pwr result file was not created. No supported metric was found.\n"),
              std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ZelvoWriterTest, UnsupportedMetricsAreLeftOutAndWithoutRecordsNoFileStays) {
    openWriter();
    // Type and values are like those of metrics other tests convert, so it is the name that makes
    // this one unsupported.
    auto debug = metric("Core C-State Debug", pwr::Metric::SampledValue, nullptr);
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core0", nullptr);
    set(*debug, 2 * kMs, core, descriptor("C0"), uint64_t{1});
    set(*debug, 3 * kMs, core, descriptor("C0"), uint64_t{2});
    // Bytes stored under a key no metric has: once the key is marked unsupported they must not
    // lead to a file, and the note can only name the metric by its number.
    writer->writeToStore(4242, "x", 1);
    writer->markUnsupported(4242);
    debug->finalize();
    EXPECT_EQ(close(), 0);
    EXPECT_FALSE(fileExists());
    const std::string log = logged();
    EXPECT_NE(
        log.find(
            "Note: The .pwr file will not contain data associated with 'Core C-State Debug'. This metric "
            "is not supported for visualization in Zelvo.\n"),
        std::string::npos);
    EXPECT_NE(log.find("data associated with 'unknown_metric 4242'"), std::string::npos);
    EXPECT_NE(log.find("Note: A .pwr result file was not created."), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

// A metric whose data points do not fit a record is left out whole, and the notes say so
// instead of calling it unsupported or finding no metric at all.
TEST_F(ZelvoWriterTest, AMetricWithMoreAttributesThanARecordHoldsIsLeftOutWithItsReason) {
    openWriter();
    auto wide = metric("Wide Values", pwr::Metric::SampledValue, nullptr);
    const pwr::EntityHandle* system = pwr::EntityHandle::create("System", nullptr);
    // The 600 elements of one time form one data point, which needs 600 * 4 = 2400 attributes and
    // passes the limit of 2048 at both times.
    for (uint64_t at : {2 * kMs, 3 * kMs}) {
        for (int i = 0; i < 600; ++i) {  // four attributes each
            set(*wide, at, system, descriptor("v" + std::to_string(i)), uint64_t{1});
        }
    }
    wide->finalize();
    // Supported data was lost, so close() reports 1, where an unsupported metric gives 0.
    EXPECT_EQ(close(), 1);
    EXPECT_FALSE(fileExists());
    const std::string log = logged();
    EXPECT_NE(log.find("Note: The .pwr file will not contain data associated with 'Wide Values': its data "
                       "points have more than 2048 attributes, more than a record holds.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Note: A .pwr result file was not created. The data of 1 metric(s) could not be written"),
              std::string::npos);
    EXPECT_EQ(log.find("No supported metric was found"), std::string::npos);
    EXPECT_EQ(log.find("not supported for visualization"), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ZelvoWriterTest, AFailedSystemRecordDisablesTheOutput) {
    // The hardware record needs a base frequency, so it fails while the output is opened. open()
    // still returns 0; the failure comes back from later writes and from close().
    metadata.baseFreqMHz = 0.0f;
    openWriter();
    EXPECT_NE(logged().find("WARNING: ZelvoWriterPlugin:    Invalid CPU frequency: 0Hz\n"),
              std::string::npos);
    EXPECT_NE(
        logged().find("WARNING: ZelvoWriterPlugin:    Failed to write hardware configuration record.\n"),
        std::string::npos);
    // After the failure the metadata section takes no more bytes.
    EXPECT_EQ(writer->writeToStore(writer->metadataKey(), "x", 1), 1);
    EXPECT_EQ(close(), 1);
    EXPECT_NE(logged().find("WARNING: ZelvoWriterPlugin:    Failed to write magic record.\n"),
              std::string::npos);
    // The failure is said at the default verbosity, naming the file and the first cause.
    EXPECT_NE(logged().find("ERROR: The .pwr result file \"out.pwr\" was not created: its hardware configuration "
                            "record could not be written.\n"),
              std::string::npos)
        << logged();
    EXPECT_FALSE(fileExists());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ZelvoWriterTest, SamplesMustMoveForwardPerEntity) {
    openWriter();
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core0", nullptr);
    // A container that takes samples from an earlier start than the writer's.
    pwr::SystemMetadata earlier = metadata;
    // With a start of 0 the container passes on samples from before the writer's start at 1 ms, so
    // the writer's own check is reached.
    earlier.startTSC = 0;
    auto load =
        std::make_unique<pwr::Metric>("Load", pwr::Metric::SampledValue, "LOAD", "GOLD", earlier, nullptr);
    // Before the collection start: dropped, and only that data point.
    set(*load, kMs - 1, core, descriptor("Load"), uint64_t{1});
    set(*load, kMs, core, descriptor("Load"), uint64_t{2});
    set(*load, 2 * kMs, core, descriptor("Load"), uint64_t{3});
    load->finalize();
    const PwrFile file = closeAndRead();
    EXPECT_NE(logged().find("Current sample TSC is <= collection start TSC."), std::string::npos);
    EXPECT_NE(logged().find("Invalid TSC value for 'Load_"), std::string::npos);
    const auto records = file.all(0x02400010, 0x47);
    // The data point at 999999 ticks is refused and the one at exactly 1000000 is kept, so two of
    // three are left.
    ASSERT_EQ(records.size(), 2u);
    // The first sample of a key may lie at the collection start.
    EXPECT_EQ(records[0]->tsc, kMs);
    EXPECT_EQ(records[1]->tsc, 2 * kMs);
}

// Samples of one entity at one time (three calls on one tick) are all kept, in order, one
// TSC tick apart, with one note and no FATAL line; a later sample that the moved ones reach
// moves on too, another entity keeps its times, and a sample earlier than the last is still
// refused.
TEST_F(ZelvoWriterTest, SamplesOfOneTimeAreKeptOneTickApart) {
    openWriter();
    const pwr::EntityHandle* device = pwr::EntityHandle::create("Device", nullptr);
    const pwr::EntityHandle* other = pwr::EntityHandle::create("Other", nullptr);
    auto calls = metric("Calls", pwr::Metric::TracedEvent, nullptr);
    const char* names[] = {"A", "B", "C", "D", "E", "F", "G"};
    struct Sample {
        uint64_t tsc;
        const pwr::EntityHandle* entity;
    } samples[] = {{2 * kMs, device}, {2 * kMs, device}, {2 * kMs, device}, {2 * kMs + 1, device},
                   {2 * kMs, other},  {3 * kMs, device}, {kMs, device}};
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        set(*calls, samples[i].tsc, samples[i].entity, descriptor(names[i]), uint64_t{1});
    }
    calls->finalize();
    const PwrFile file = closeAndRead();
    std::vector<uint64_t> times;
    for (const PwrRecord* record : file.attributeRecords(calls->getId())) {
        times.push_back(record->tsc);
    }
    // A, B and C at 2 ms become 2 ms, +1 and +2 ticks. D at +1 is later than the last given time,
    // so it is kept, but moves to +3 behind C. Other keeps its 2 ms, F keeps 3 ms, and G at 1 ms
    // is refused.
    EXPECT_EQ(times, (std::vector<uint64_t>{2 * kMs, 2 * kMs + 1, 2 * kMs + 2, 2 * kMs + 3, 2 * kMs, 3 * kMs}));
    const std::string log = logged();
    const std::string note = "Note: Samples of one entity at the same time are placed one TSC tick apart";
    ASSERT_NE(log.find(note), std::string::npos) << log;
    // Equal positions mean one occurrence; the ASSERT before has ruled out that there is none.
    EXPECT_EQ(log.find(note), log.rfind(note)) << log;
    // Only the sample from before the last one is refused.
    EXPECT_EQ(log.find("FATAL"), log.rfind("FATAL")) << log;
    // The previous TSC is F's 3 ms, the last time given for Device.
    EXPECT_NE(log.find("current TSC: " + std::to_string(kMs) + " <= previous TSC: " + std::to_string(3 * kMs)),
              std::string::npos)
        << log;
}

TEST_F(ZelvoWriterTest, ElementsWithoutDurationCoverTheTimeSinceTheEntitysLastSample) {
    openWriter();
    const pwr::EntityHandle* core0 = pwr::EntityHandle::create("Core0", nullptr);
    const pwr::EntityHandle* core1 = pwr::EntityHandle::create("Core1", nullptr);
    auto wakeups = metric("Wakeups", pwr::Metric::TracedEvent, nullptr);
    set(*wakeups, 2 * kMs, core0, nullptr, *descriptor("Timer"), 0);
    set(*wakeups, 3 * kMs, core1, nullptr, *descriptor("Timer"), 0);
    set(*wakeups, 5 * kMs, core0, nullptr, *descriptor("Timer"), 0);
    set(*wakeups, 6 * kMs, core0, nullptr, *descriptor("Timer"), kMs / 2);
    wakeups->finalize();
    const PwrFile file = closeAndRead();
    std::vector<uint64_t> durations;
    for (const PwrRecord* record : file.attributeRecords(wakeups->getId())) {
        durations.push_back(valuesOf(*record, ZELVO_DURATION).at(0));
    }
    // Core0 at 2 ms reaches back to the collection start at 1 ms, Core1 at 3 ms does so too and
    // gives 2 ms, Core0 at 5 ms reaches back to its own sample at 2 ms, and the last keeps the
    // half millisecond it was given.
    EXPECT_EQ(durations, (std::vector<uint64_t>{kMs, 2 * kMs, 3 * kMs, kMs / 2}));
}

TEST_F(ZelvoWriterTest, ProcessesAndThreadsGetOneFirstAndOneEndRecord) {
    openWriter();
    const pwr::Process* ended = process(100, kMs / 2, "a.exe");
    // The end time becomes the time of the end record; a process without one gets the stop time of
    // the collection.
    pwr::ProcessManager::addProcessEndTime(100, 9 * kMs);
    const pwr::Process* running = process(200, kMs / 2, "C:/Program Files/Vendor/Tool/tool.exe");
    const pwr::Thread* inEnded = thread(101, 100, kMs);
    // Process 300 is never registered, so no end time can be taken from it.
    const pwr::Thread* orphan = thread(301, 300, kMs);
    const pwr::Attribute* processAttribute = pwr::Attribute::get(pwr::AttributeType::Process);
    const pwr::Attribute* threadAttribute = pwr::Attribute::get(pwr::AttributeType::Thread);
    auto events = metric("Events", pwr::Metric::TracedEvent, nullptr);
    const pwr::EntityHandle* cpu = pwr::EntityHandle::create("CPU0", nullptr);
    for (uint64_t i = 0; i < 2; ++i) {
        for (const auto& [p, t] : {std::pair{ended, inEnded}, std::pair{running, orphan}}) {
            pwr::DynamicAttributeValueManager info;
            info.setAttributeValue(processAttribute, pwr::Data(*p));
            info.setAttributeValue(threadAttribute, pwr::Data(*t));
            pwr::DataElement element(cpu, nullptr);
            element.setValue(*descriptor("Run"));
            element.setAdditionalInfo(&info);
            // Adding the pid keeps the times of the one entity apart and rising: 2000100, 2000200,
            // 3000100, 3000200.
            ASSERT_EQ(events->setData((2 + i) * kMs + static_cast<uint64_t>(p->getPid()), element, 0), 0);
        }
    }
    events->finalize();
    const PwrFile file = closeAndRead();
    const auto processes = file.all(0x0240001D);
    // Two processes were met twice each, yet give one first and one end record apiece.
    ASSERT_EQ(processes.size(), 4u);
    // First records in the order met, end records in key order; 0x1000 in both.
    EXPECT_EQ(processes[0]->u32(12), 100u);
    EXPECT_EQ(processes[0]->u64(20), kMs / 2);
    // 32 bytes and the name a.exe with its final zero, 32 + 6 = 38. The field at offset 28 counts
    // from itself to the end, 38 - 28 = 10.
    EXPECT_EQ(processes[0]->bytes.size(), 38u);
    EXPECT_EQ(processes[0]->u16(28), 10);
    // A path too long for the record keeps its end.
    const std::string path = running->getPath();
    // The path has 37 characters and 29 fit, so the first 8 are cut and the text starts with "am
    // Files/".
    EXPECT_EQ(processes[1]->bytes.substr(32), path.substr(path.size() - 29) + std::string("\0", 1));
    for (const PwrRecord* record : processes) {
        EXPECT_EQ(record->u32(4), 0x1000u);
    }
    // "process_C:/..." sorts before "process_a.exe...".
    EXPECT_EQ(processes[2]->u32(12), 200u);
    EXPECT_EQ(processes[2]->u64(20), metadata.stopTSC);
    EXPECT_EQ(processes[3]->u32(12), 100u);
    EXPECT_EQ(processes[3]->u64(20), 9 * kMs);
    EXPECT_NE(logged().find("is longer than 29 characters"), std::string::npos);

    const auto threads = file.all(0x0200001D);
    ASSERT_EQ(threads.size(), 4u);
    EXPECT_EQ(threads[0]->u32(4), 0x1000u);
    // Threads tell first and end records apart by this field, 0x1000 and 0x2000, while processes
    // have 0x1000 in both.
    EXPECT_EQ(threads[2]->u32(4), 0x2000u);
    EXPECT_EQ(threads[2]->u32(16), 101u);
    EXPECT_EQ(threads[2]->u64(20), 9 * kMs);  // its process's end
    EXPECT_EQ(threads[3]->u32(16), 301u);
    EXPECT_EQ(threads[3]->u64(20), metadata.stopTSC);  // a process never met
    const auto records = file.all(0x02400010, 0x47);
    ASSERT_EQ(records.size(), 4u);
    // Data records name a process and a thread by pid and tid, not by the uid of an info record as
    // they do an entity.
    EXPECT_EQ(valuesOf(*records[0], ZELVO_PROCESS), std::vector<uint64_t>{100});
    EXPECT_EQ(valuesOf(*records[0], ZELVO_THREAD), std::vector<uint64_t>{101});
}

// Metric conversion

TEST_F(ZelvoWriterTest, EachMetricTypeBecomesItsClassAndItsRecords) {
    openWriter();
    const pwr::EntityHandle* package = pwr::EntityHandle::create("Package0", nullptr);
    const pwr::EntityHandle* core0 = pwr::EntityHandle::create("Core0", package);
    const pwr::EntityHandle* core1 = pwr::EntityHandle::create("Core1", package);
    const pwr::DataDescriptor* c0 = descriptor("C0");
    const pwr::DataDescriptor* c6 = descriptor("C6");
    auto residency = metric("Core C-State", pwr::Metric::SampledResidency, pwr::Quantity::time());
    // Core1 is set before Core0 in each pass, so the record shows that the order of arrival
    // decides and not that of the names.
    for (uint64_t i = 0; i < 2; ++i) {
        const uint64_t t = (2 + i) * kMs;
        set(*residency, t, core1, c0, kMs / 4, kMs);
        set(*residency, t, core1, c6, 3 * kMs / 4, kMs);
        set(*residency, t, core0, c0, kMs / 2, kMs);
        set(*residency, t, core0, c6, kMs / 2, kMs);
    }
    residency->finalize();
    const PwrFile file = closeAndRead();
    const auto metrics = file.all(0x02400010, 0x48);
    const PwrRecord* record = nullptr;
    for (const PwrRecord* r : metrics) {
        // Form 8 marks the record of the metric itself among the info records of kind 0x48; with
        // one metric there is one to find.
        record = r->form == 8 ? r : record;
    }
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->code, 4u);
    EXPECT_EQ(record->name, "Core C-State");
    const auto records = file.attributeRecords(residency->getId());
    ASSERT_EQ(records.size(), 2u);
    // Entities in the order the data point names them, each with its entries in order.
    const std::vector<uint32_t> types = {ZELVO_METRIC,   ZELVO_ENTITY, ZELVO_FIELD,  ZELVO_DURATION,
                                         ZELVO_COLOR,    ZELVO_UINT,   ZELVO_FIELD,  ZELVO_DURATION,
                                         ZELVO_COLOR,    ZELVO_UINT,   ZELVO_ENTITY, ZELVO_FIELD,
                                         ZELVO_DURATION, ZELVO_COLOR,  ZELVO_UINT,   ZELVO_FIELD,
                                         ZELVO_DURATION, ZELVO_COLOR,  ZELVO_UINT};
    // Nineteen types are expected: the metric, then for each of two entities its own and two
    // groups of field, duration, colour and value, 1 + 2 * (1 + 2 * 4).
    std::vector<uint32_t> got;
    for (const auto& [type, value] : records[0]->attributes) {
        got.push_back(type);
    }
    EXPECT_EQ(got, types);
    // Each id the file carries is the file's own: an attribute names an entity by the uid of
    // its info record.
    const PwrRecord* core0Info = file.info("entity", core0->getName());
    const PwrRecord* core1Info = file.info("entity", core1->getName());
    ASSERT_NE(core0Info, nullptr);
    ASSERT_NE(core1Info, nullptr);
    EXPECT_EQ(valuesOf(*records[0], ZELVO_ENTITY), (std::vector<uint64_t>{core1Info->uid, core0Info->uid}));
    EXPECT_EQ(valuesOf(*records[0], ZELVO_UINT),
              (std::vector<uint64_t>{kMs / 4, 3 * kMs / 4, kMs / 2, kMs / 2}));
    // The duration is repeated for each of the four elements, though they share one time.
    EXPECT_EQ(valuesOf(*records[1], ZELVO_DURATION), (std::vector<uint64_t>{kMs, kMs, kMs, kMs}));
    // The package is written before its cores, and is their parent.
    const PwrRecord* packageInfo = file.info("entity", "Package0");
    const PwrRecord* coreInfo = file.info("entity", "Core1");
    ASSERT_NE(packageInfo, nullptr);
    ASSERT_NE(coreInfo, nullptr);
    // No data names the package; its record is there because the cores refer to it as their
    // parent, and so it has to come first.
    EXPECT_LT(packageInfo->offset, coreInfo->offset);
    EXPECT_EQ(coreInfo->parentUid, packageInfo->uid);
    // A colour's long name is its pair of colours joined by a bar, its short name the state it was
    // looked up for.
    EXPECT_EQ(file.info("color", "1,150,0|1,150,0")->shortName, "C6");
}

// What is dropped is the data point, not the metric: the log names it, later points are written,
// and the metric's own record is kept even if no point is left.
TEST_F(ZelvoWriterTest, UnusableDataPointsAreDroppedAlone) {
    openWriter();
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core0", nullptr);
    // A sampled value that names an entity instead of a state, then a good one.
    auto states = metric("Core State", pwr::Metric::SampledValue, nullptr);
    set(*states, 2 * kMs, core, nullptr, *core);
    set(*states, 3 * kMs, core, nullptr, *descriptor("Busy"));
    set(*states, 4 * kMs, core, nullptr, *descriptor("Busy"));
    // A counter without descriptor: every data point is dropped, the metric record stays.
    auto energy = metric("Energy", pwr::Metric::SampledDelta, pwr::Quantity::energy());
    set(*energy, 2 * kMs, core, nullptr, uint64_t{5}, kMs);
    set(*energy, 3 * kMs, core, nullptr, uint64_t{6}, kMs);
    // An empty data point of a sampled metric: a record of the metric alone.
    states->finalize();
    energy->finalize();
    const PwrFile file = closeAndRead();
    EXPECT_NE(
        logged().find("WARNING: ZelvoWriterPlugin:    Malformed Sampled Value metric. Metric: 'Core State'"),
        std::string::npos);
    EXPECT_NE(logged().find(
                  "WARNING: ZelvoWriterPlugin:    Malformed data element for metric Energy. TSC: 2000000"),
              std::string::npos);
    const auto good = file.attributeRecords(states->getId());
    ASSERT_EQ(good.size(), 2u);
    EXPECT_EQ(good[0]->tsc, 3 * kMs);
    // The descriptor named by the value is the field, and a value that names one makes the
    // metric a finite set of values.
    EXPECT_NE(file.info("field", "Busy"), nullptr);
    for (const PwrRecord* record : file.all(0x02400010, 0x48)) {
        if (record->form == 8 && record->name == "Core State") {
            // 6 is the SFSV of the class list. The metric was made as a plain SampledValue; the
            // state named by its value gives it the finite class.
            EXPECT_EQ(record->code, 6u);
        }
        if (record->form == 8 && record->name == "Energy") {
            EXPECT_EQ(record->code, 8u);
        }
    }
    EXPECT_TRUE(file.attributeRecords(energy->getId()).empty());
}

TEST_F(ZelvoWriterTest, TracedTextsAreCarriedAsTextEntries) {
    openWriter();
    const pwr::EntityHandle* gpu = pwr::EntityHandle::create("GPU", nullptr);
    auto reasons = metric("Throttle Reason", pwr::Metric::TracedEvent, nullptr);
    const char* texts[] = {"thermal", "power", "thermal"};
    for (uint64_t i = 0; i < 3; ++i) {
        set(*reasons, (2 + i) * kMs, gpu, nullptr, std::string(texts[i]));
    }
    reasons->finalize();
    const PwrFile file = closeAndRead();
    const auto records = file.attributeRecords(reasons->getId());
    ASSERT_EQ(records.size(), 3u);
    const PwrRecord* thermal = file.info("nameid_attribute", "thermal");
    ASSERT_NE(thermal, nullptr);
    // One text entry per text, the same in every record that uses it.
    EXPECT_EQ(valuesOf(*records[0], ZELVO_INFO), (std::vector<uint64_t>{thermal->uid, thermal->uid}));
    // The third sample has the first one's text, so both records hold the same uids although
    // another text came between.
    EXPECT_EQ(valuesOf(*records[2], ZELVO_INFO), valuesOf(*records[0], ZELVO_INFO));
    EXPECT_EQ(valuesOf(*records[0], ZELVO_FIELD), valuesOf(*records[2], ZELVO_FIELD));
    int textEntries = 0;
    for (const PwrRecord* record : file.all(0x02400010, 0x48)) {
        textEntries += record->infoTypeName == "nameid_attribute" ? 1 : 0;
    }
    EXPECT_EQ(textEntries, 2);
}

TEST_F(ZelvoWriterTest, FieldsOfOneNameShareTheFirstId) {
    openWriter();
    const pwr::Attribute* frequency = pwr::Attribute::get(pwr::AttributeType::Frequency);
    // Same name and frequency but another short name, which makes two descriptors that have the
    // same long name in the file.
    auto pState = [&](uint64_t mhz, const char* shortName) {
        pwr::DataDescriptorBuilder builder("P1", shortName);
        builder.addAttributeValue(frequency, pwr::Data(mhz));
        return pwr::DataDescriptor::create(builder);
    };
    const pwr::DataDescriptor* first = pState(800, "");
    const pwr::DataDescriptor* second = pState(800, "other");
    // If both were one descriptor the test would show nothing, so this is a precondition.
    ASSERT_NE(first->getId(), second->getId());
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core0", nullptr);
    auto states = metric("Core P-State", pwr::Metric::SampledResidency, pwr::Quantity::time());
    set(*states, 2 * kMs, core, first, kMs, kMs);
    set(*states, 3 * kMs, core, second, kMs, kMs);
    states->finalize();
    const PwrFile file = closeAndRead();
    // The long name is built from the descriptor's name and its frequency with the unit.
    const PwrRecord* field = file.info("field", "P1 800(MHz)");
    ASSERT_NE(field, nullptr);
    // The second descriptor of the name is written as the first: one field, one uid.
    int fields = 0;
    for (const PwrRecord* record : file.all(0x02400010, 0x48)) {
        fields += record->infoTypeName == "field" && record->longName == "P1 800(MHz)" ? 1 : 0;
    }
    EXPECT_EQ(fields, 1);
    const auto records = file.attributeRecords(states->getId());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(valuesOf(*records[0], ZELVO_FIELD), std::vector<uint64_t>{field->uid});
    EXPECT_EQ(valuesOf(*records[1], ZELVO_FIELD), std::vector<uint64_t>{field->uid});
    // The descriptor's frequency is a data attribute given as text.
    const PwrRecord* text = file.info("nameid_attribute", "800(MHz)");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(valuesOf(*records[0], ZELVO_INFO), std::vector<uint64_t>{text->uid});
}

// Info records

TEST_F(ZelvoWriterTest, MetricsJoinTheirGroupsByName) {
    openWriter();
    struct Case {
        const char* name;
        const char* tabGroup;  // null: a group of its own
        bool sharedTimeline;
    };
    // The C-State group takes Core C-State, Package C-State and Aborts; Aborts Total stays alone,
    // so it is not enough for a name to contain Aborts. Temperature Power goes to the
    // temperatures, so that rule wins over the one for power, and thermals counts as a
    // temperature. Members of one tab group need not share a timeline.
    const Case cases[] = {
        {"Core C-State", "C-State Residency/Wakeups", true},
        {"Package C-State", "C-State Residency/Wakeups", false},
        {"Aborts", "C-State Residency/Wakeups", true},
        {"Aborts Total", nullptr, false},
        {"Package Power", "Power Metrics", false},
        {"Temperature Power", "Temperature Metrics", false},
        {"Die thermals", "Temperature Metrics", false},
        {"Bandwidth", nullptr, false},
    };
    // Kept until the file is read, because the checks ask the metrics for their ids.
    std::vector<std::unique_ptr<pwr::Metric>> metrics;
    const pwr::EntityHandle* system = pwr::EntityHandle::create("System", nullptr);
    for (const Case& c : cases) {
        metrics.push_back(metric(c.name, pwr::Metric::SampledValue, nullptr));
        set(*metrics.back(), 2 * kMs, system, descriptor("V"), uint64_t{1});
        // Finalized in the order of the table, which makes Core C-State the first member of its
        // groups.
        metrics.back()->finalize();
    }
    const PwrFile file = closeAndRead();
    std::map<std::string, const PwrRecord*> records;
    for (const PwrRecord* record : file.all(0x02400010, 0x48)) {
        if (record->form == 8) {
            records[record->name] = record;
        }
    }
    const PwrRecord* sharedTimeline = file.info("timeline_group", "Core C-State");
    ASSERT_NE(sharedTimeline, nullptr);
    // A group's value is the id of the metric that wrote it, and the shared timeline also bears
    // that metric's name.
    EXPECT_EQ(sharedTimeline->value, metrics[0]->getId());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // operator[] gives null for a name without a record, which the next check reports.
        const PwrRecord* record = records[cases[i].name];
        ASSERT_NE(record, nullptr);
        const PwrRecord* tab =
            file.info("tab_group", cases[i].tabGroup != nullptr ? cases[i].tabGroup : cases[i].name);
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(record->tabUid, tab->uid);
        if (cases[i].sharedTimeline) {
            EXPECT_EQ(record->timelineUid, sharedTimeline->uid);
        } else {
            const PwrRecord* timeline = file.info("timeline_group", cases[i].name);
            ASSERT_NE(timeline, nullptr);
            EXPECT_EQ(record->timelineUid, timeline->uid);
            // A timeline that is not shared hangs under the tab group of its metric.
            EXPECT_EQ(timeline->parentUid, tab->uid);
        }
    }
    // Each shared tab group is written once, by its first metric.
    EXPECT_EQ(file.info("tab_group", "C-State Residency/Wakeups")->value, metrics[0]->getId());
}

TEST_F(ZelvoWriterTest, NamesThatDoNotFitAreRefusedAndNothingRefersToThem) {
    openWriter();
    const pwr::EntityHandle* system = pwr::EntityHandle::create("System", nullptr);
    // The groups of these two are written by the first metric that joined them: only their
    // metric records hold their names.
    auto first = metric("Core C-State", pwr::Metric::SampledValue, nullptr);
    // 12 characters and 187 make 199, the longest name accepted; the next metric has 200.
    auto fits = metric("Core C-State" + std::string(187, 'm'), pwr::Metric::SampledValue, nullptr);
    auto tooLong = metric("Core C-State" + std::string(188, 'n'), pwr::Metric::SampledValue, nullptr);
    auto longEntity = metric("Long entity", pwr::Metric::SampledValue, nullptr);
    set(*first, 2 * kMs, system, descriptor("V"), uint64_t{1});
    // Finalized before the other metrics are given any data, so it is the one that writes the
    // shared groups.
    first->finalize();
    set(*fits, 2 * kMs, system, descriptor("V"), uint64_t{1});
    set(*tooLong, 2 * kMs, system, descriptor("V"), uint64_t{1});
    set(*longEntity, 2 * kMs, pwr::EntityHandle::create(std::string(390, 'e'), nullptr), descriptor("V"),
        uint64_t{1});
    set(*longEntity, 3 * kMs, system, descriptor("V"), uint64_t{1});
    for (auto* m : {fits.get(), tooLong.get(), longEntity.get()}) {
        m->finalize();
    }
    const PwrFile file = closeAndRead();
    EXPECT_NE(logged().find("WARNING: ZelvoWriterPlugin:    Metric name too long.\n"), std::string::npos);
    EXPECT_NE(logged().find("WARNING: ZelvoWriterPlugin:    Info names string too long\n"),
              std::string::npos);
    EXPECT_EQ(file.attributeRecords(fits->getId()).size(), 1u);
    // A metric without its own record must not have data records either, since they would name it.
    EXPECT_TRUE(file.attributeRecords(tooLong->getId()).empty());
    // The data point of the entity without record is dropped; the metric's others stay.
    const auto records = file.attributeRecords(longEntity->getId());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->tsc, 3 * kMs);
}

TEST_F(ZelvoWriterTest, QuantitiesComeWithTheirRatesFirst) {
    openWriter();
    const pwr::Quantity* percent =
        pwr::Quantity::create(pwr::QuantityType::Count, "Utilization", "%", nullptr, 1.0);
    const pwr::EntityHandle* system = pwr::EntityHandle::create("System", nullptr);
    auto utilization = metric("Utilization", pwr::Metric::SampledValue, percent);
    auto energy = metric("Energy", pwr::Metric::SampledValue, pwr::Quantity::energy());
    set(*utilization, 2 * kMs, system, descriptor("U"), 50.0);
    set(*energy, 2 * kMs, system, descriptor("E"), 5.0);
    utilization->finalize();
    energy->finalize();
    const PwrFile file = closeAndRead();
    // The name has three parts, quantity, unit and factor; the unit % is written as percent.
    EXPECT_NE(file.info("quantity", "Utilization|percent|1"), nullptr);
    const pwr::Quantity* rate = nullptr;
    double factor = 0;
    // The call fills rate and factor. It must succeed, as rate is dereferenced in the loop below.
    ASSERT_EQ(pwr::Quantity::energy()->getRateConversion(rate, factor), 0);
    const PwrRecord* energyInfo = nullptr;
    const PwrRecord* rateInfo = nullptr;
    for (const PwrRecord* record : file.all(0x02400010, 0x48)) {
        if (record->infoTypeName == "quantity" && record->shortName == rate->toQuantityString()) {
            rateInfo = record;
        }
        if (record->infoTypeName == "quantity" && record->shortName == pwr::Quantity::energy()->toQuantityString()) {
            energyInfo = record;
        }
    }
    ASSERT_NE(energyInfo, nullptr);
    ASSERT_NE(rateInfo, nullptr);
    // Energy refers to its rate as parent, and a reference must follow its definition, hence the
    // order of the offsets.
    EXPECT_LT(rateInfo->offset, energyInfo->offset);
    EXPECT_EQ(energyInfo->parentUid, rateInfo->uid);
    EXPECT_EQ(energyInfo->value, static_cast<uint32_t>(pwr::QuantityType::Energy));
}

TEST_F(ZelvoWriterTest, InfoAttributesOfEntitiesAndDescriptors) {
    openWriter();
    const pwr::Attribute* custom =
        pwr::Attribute::create("Vendor", nullptr, static_cast<pwr::AttributeType>(5));
    const pwr::Attribute* irq = pwr::Attribute::get(pwr::AttributeType::IRQ);
    pwr::EntityHandle* device = pwr::EntityHandle::create("Device", nullptr);
    // The pair's number becomes the value of the text entry, its first text the description and
    // its second text the name.
    device->addAttributeValue(custom, pwr::Data(*pwr::NameValuePair::create(7, "vendor id", "Acme")));
    device->addAttributeValue(irq, pwr::Data(uint64_t{9}));  // left out silently
    pwr::DataDescriptorBuilder builder("D0", "");
    builder.addAttributeValue(irq, pwr::Data(uint64_t{3}));
    const pwr::DataDescriptor* d0 = pwr::DataDescriptor::create(builder);
    auto states = metric("Device State", pwr::Metric::SampledResidency, pwr::Quantity::time());
    set(*states, 2 * kMs, device, d0, kMs, kMs);
    // A name/value attribute that holds a number instead of a pair.
    pwr::EntityHandle* broken = pwr::EntityHandle::create("Broken", nullptr);
    broken->addAttributeValue(custom, pwr::Data(uint64_t{7}));
    set(*states, 3 * kMs, broken, d0, kMs, kMs);
    states->finalize();
    const PwrFile file = closeAndRead();
    EXPECT_NE(logged().find("Failed to get data handle for info attribute.\n"), std::string::npos);
    const auto records = file.attributeRecords(states->getId());
    // Of two data points one is left: the one whose entity holds a bare number is dropped.
    ASSERT_EQ(records.size(), 1u);
    const PwrRecord* acme = file.info("nameid_attribute", "Acme");
    ASSERT_NE(acme, nullptr);
    EXPECT_EQ(acme->value, 7u);
    EXPECT_EQ(acme->description, "vendor id");
    // Metric, entity, one info, field, duration, colour and value make seven, so neither IRQ
    // attribute has come in.
    EXPECT_EQ(records[0]->attributes.size(), 7u);
    EXPECT_EQ(valuesOf(*records[0], ZELVO_INFO), std::vector<uint64_t>{acme->uid});
}

// Wakelocks

class ZelvoWakelockTest : public ZelvoWriterTest {
  protected:
    // One interval of a wakelock metric of the table class, with the entity's attributes.
    void interval(pwr::Metric& metric, pwr::EntityHandle* lock, uint64_t end, uint64_t held) {
        set(metric, end, lock, descriptor("Held"), *descriptor("Acquired"), held);
    }
    // Each pair becomes one name and value attribute, with the attribute's name used for both
    // texts of the pair; that is why the package in the user wakelock test is called APK.
    pwr::EntityHandle* lock(const std::string& name,
                            std::initializer_list<std::pair<const char*, uint32_t>> pairs) {
        pwr::EntityHandle* entity = pwr::EntityHandle::create(name, nullptr);
        for (const auto& [attribute, value] : pairs) {
            entity->addAttributeValue(
                pwr::Attribute::create(attribute, nullptr, static_cast<pwr::AttributeType>(5)),
                pwr::Data(*pwr::NameValuePair::create(value, attribute, attribute)));
        }
        return entity;
    }
    // 14 gives the kernel table and 15 the user table; the number is also set as the legacy type
    // of the metric, besides choosing its name.
    std::unique_ptr<pwr::Metric> wakelocks(uint8_t tableClass) {
        auto m = metric(tableClass == 14 ? "Kernel Wakelocks" : "User Wakelocks",
                        pwr::Metric::TracedValueTransition, pwr::Quantity::time());
        m->setLegacyMetricType(tableClass);
        return m;
    }
};

TEST_F(ZelvoWakelockTest, KernelWakelocksGiveALockAndAnUnlockRecord) {
    openWriter();
    auto kernel = wakelocks(14);
    struct Case {
        std::optional<uint32_t> mask;
        uint8_t lockKind;
        uint8_t unlockKind;
        bool expires;
    };
    // The lock kind follows the low two bits: 2 and 3 are kept, while the 1 in 9 gives 0. The bit
    // of value 4 turns the unlock kind from 1 to 4, so 7 gives 3 and 4. The lock expires at the
    // end of the interval only for kind 2.
    const Case cases[] = {{std::nullopt, 0, 1, false},
                          {2, 2, 1, true},
                          {3, 3, 1, false},
                          {4, 0, 4, false},
                          {7, 3, 4, false},
                          {9, 0, 1, false}};
    // Intervals of 1 ms that end 2 ms apart do not touch: 2 to 3 ms, 4 to 5 ms and so on.
    uint64_t end = 3 * kMs;
    for (const Case& c : cases) {
        pwr::EntityHandle* entity = c.mask ? lock("audio", {{"Wakelock Mask", *c.mask}}) : lock("audio", {});
        interval(*kernel, entity, end, kMs);
        end += 2 * kMs;
    }
    kernel->finalize();
    const PwrFile file = closeAndRead();
    const auto records = file.all(0x02400018, 0x40);
    // Each interval gives a lock record and then its unlock record, which is why the loop reads 2
    // * i and 2 * i + 1.
    ASSERT_EQ(records.size(), 2 * std::size(cases));
    end = 3 * kMs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const PwrRecord& lockRecord = *records[2 * i];
        const PwrRecord& unlockRecord = *records[2 * i + 1];
        EXPECT_EQ(lockRecord.bytes.size(), 35u + 6);
        // The lock time is not given but follows from the end less the time held.
        EXPECT_EQ(lockRecord.tsc, end - kMs);
        EXPECT_EQ(unlockRecord.tsc, end);
        EXPECT_EQ(static_cast<uint8_t>(lockRecord.bytes[24]), cases[i].lockKind);
        EXPECT_EQ(static_cast<uint8_t>(unlockRecord.bytes[24]), cases[i].unlockKind);
        // Offset 25 holds the expiry time, or 0 for a lock that has none.
        EXPECT_EQ(lockRecord.u64(25), cases[i].expires ? end : 0);
        EXPECT_EQ(lockRecord.bytes.substr(35), std::string("audio", 6));
        end += 2 * kMs;
    }
    // Wakelocks go into their own records, with no attribute record and no tab group.
    EXPECT_TRUE(file.attributeRecords(kernel->getId()).empty());
    EXPECT_EQ(file.info("tab_group", "Kernel Wakelocks"), nullptr);
}

TEST_F(ZelvoWakelockTest, UserWakelocksCarryTheirPackageAndFlag) {
    openWriter();
    auto user = wakelocks(15);
    interval(*user, lock("sync", {{"APK", 10042}}), 3 * kMs, kMs);
    interval(*user, lock("sync", {{"APK", 10042}, {"User Wakelock Flag", 0}}), 5 * kMs, kMs);
    // The "Released" value writes nothing and is no failure.
    set(*user, 6 * kMs, lock("sync", {}), descriptor("Held"), *descriptor("Released"), kMs / 2);
    user->finalize();
    const PwrFile file = closeAndRead();
    const auto packages = file.all(0x02400010, 0x44);
    // Both intervals name the same package, which is written once.
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0]->u32(16), 10042u);
    EXPECT_EQ(packages[0]->bytes.substr(22), std::string("APK", 4));
    EXPECT_EQ(packages[0]->bytes.size(), 22u + 4);
    const auto records = file.all(0x02400018, 0x43);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]->bytes.size(), 36u + 5);
    // Without the attribute the flag is 1; with a value of 0 it is 0. Records 0 and 1 are the
    // first interval, so record 2 below is the lock of the second.
    EXPECT_EQ(static_cast<uint8_t>(records[0]->bytes[25]), 1);
    EXPECT_EQ(records[0]->u32(26), 10042u);
    EXPECT_EQ(static_cast<uint8_t>(records[2]->bytes[25]), 0);
    EXPECT_EQ(logged().find("Unable to push Metric object"), std::string::npos) << logged();
}

TEST_F(ZelvoWakelockTest, BadIntervalsAreDroppedAlone) {
    openWriter();
    auto kernel = wakelocks(14);
    const pwr::Process* late = process(500, 3 * kMs, "late.exe");
    pwr::EntityHandle* lateLock = pwr::EntityHandle::create("late", nullptr);
    lateLock->addAttributeValue(pwr::Attribute::get(pwr::AttributeType::Process), pwr::Data(*late));
    interval(*kernel, lateLock, 4 * kMs, 2 * kMs);  // taken at 2 ms, before the process started
    // 79 characters and the final zero fill 80 bytes; one more character is refused.
    interval(*kernel, lock(std::string(79, 'k'), {}), 5 * kMs, kMs);
    interval(*kernel, lock(std::string(80, 'l'), {}), 6 * kMs, kMs);
    kernel->finalize();
    const PwrFile file = closeAndRead();
    EXPECT_NE(logged().find("Invalid wakelock locking process start time for wakelock: 'WAKELOCK_late_"),
              std::string::npos);
    // The time in the message is the lock time: the refused interval ends at 6 ms and was held for
    // 1 ms.
    EXPECT_NE(logged().find("Kernel wakelock name too long, TSC: 5000000"), std::string::npos);
    // The process record was written; of the intervals only the one with the 79-character name.
    EXPECT_EQ(file.all(0x0240001D).size(), 2u);
    const auto records = file.all(0x02400018, 0x40);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->u16(33), 80);
}

// Failures at close

TEST_F(ZelvoWriterTest, AnOutputThatCannotBeWrittenFailsTheClose) {
    const std::string dir = directory->path();
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* message;
    };
    // In the first case a plain file takes the place of the directory, so the output cannot be
    // created. In the second the output is a link to /dev/full, which opens well but fails each
    // write with no space left.
    const Case cases[] = {
        {"uncreatable", [&] { std::ofstream(dir + "/blocked") << "x"; },
         "ERROR: Could not create blocked/out.pwr: "},
        {"full disk", [&] { std::filesystem::create_symlink("/dev/full", dir + "/full.pwr"); },
         "ERROR: Failed to write the .pwr result file \"full.pwr\": No space left on device; the cut file was "
         "removed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const std::string base = std::string(c.name) == "uncreatable" ? "blocked/out" : "full";
        // Opening succeeds in both cases because the output file is only created at close, so the
        // failure has to come from there.
        ASSERT_EQ(open({writer.get()}, base), std::vector<int>{0});
        auto load = metric("Load", pwr::Metric::SampledValue, nullptr);
        set(*load, 2 * kMs, pwr::EntityHandle::create("System", nullptr), descriptor("L"), uint64_t{1});
        load->finalize();
        EXPECT_EQ(close(), 1);
        EXPECT_NE(logged().find(c.message), std::string::npos) << logged();
    }
}

TEST_F(ZelvoWriterTest, AStoreThatCannotBeReadBackFailsTheClose) {
    openWriter();
    auto load = metric("Load", pwr::Metric::SampledValue, nullptr);
    set(*load, 2 * kMs, pwr::EntityHandle::create("System", nullptr), descriptor("L"), uint64_t{1});
    load->finalize();
    pwr::PVExtensibleBackingStore* store = writer->store(load->getId());
    ASSERT_NE(store, nullptr);
    // More than the store keeps in memory, so that reading it back needs its file.
    const std::string filler(3 << 20, 'x');
    ASSERT_EQ(writer->writeToStore(load->getId(), filler.data(), filler.size()), 0);
    // The store's file is replaced under it by one that holds nothing.
    const int fd = pwr::test::descriptorOfRemovedFile(store->getFileName());
    // The store's file has no directory entry any more, so it is reached through the open
    // descriptor of the removed file.
    ASSERT_GE(fd, 0);
    const int empty = ::open("/dev/null", O_RDONLY);
    // dup2 puts /dev/null under the store's own descriptor number, so the store goes on using that
    // number and reads no bytes. The qualified ::close() after it is the system call; plain
    // close() is the fixture's.
    ASSERT_GE(::dup2(empty, fd), 0);
    ::close(empty);
    EXPECT_EQ(close(), 1);
    EXPECT_NE(logged().find("Failed to read from backing store"), std::string::npos);
    // The rest of the file is there.
    const PwrFile file = pwr::dump::decodePwr(pwr::test::fileText(directory->path() + "/out.pwr"));
    // closeAndRead() is not used, since it demands a file without decoding errors. The two magic
    // records show that the metadata section was written to its end.
    EXPECT_EQ(file.all(0x08000000).size(), 2u);
    EXPECT_TRUE(leftovers().empty());
}

// One run of every kind of metric, compared byte for byte with its expected copy in
// tests/fixtures/writers/golden/golden.pwr after the ids of the run are numbered in the
// order they appear. After a reviewed change of the format, refresh it with
//   PAVRIT_UPDATE_GOLDEN=1 build/tests/test_plugins --gtest_filter='ZelvoGolden*'
class ZelvoGoldenTest : public ZelvoWakelockTest {
  protected:
    // Runs one collection from opening to the read-back and returns the file with its ids
    // renumbered, so the result does not depend on the numbers the process has handed out before.
    std::string run() {
        openWriter();
        const pwr::EntityHandle* package = pwr::EntityHandle::create("Package0", nullptr);
        const pwr::EntityHandle* core0 = pwr::EntityHandle::create("Core0", package);
        const pwr::EntityHandle* core1 = pwr::EntityHandle::create("Core1", package);
        const pwr::EntityHandle* gt = pwr::EntityHandle::create("GT", nullptr);
        const pwr::Attribute* frequency = pwr::Attribute::get(pwr::AttributeType::Frequency);
        auto pState = [&](const char* name, uint64_t mhz) {
            pwr::DataDescriptorBuilder builder(name, "");
            builder.addAttributeValue(frequency, pwr::Data(mhz));
            return pwr::DataDescriptor::create(builder);
        };
        const pwr::DataDescriptor* p0 = pState("P0", 2400);
        const pwr::DataDescriptor* p1 = pState("P1", 800);

        auto cores = metric("Core C-State", pwr::Metric::SampledResidency, pwr::Quantity::time());
        auto packages = metric("Package C-State", pwr::Metric::SampledResidency, pwr::Quantity::time());
        auto frequencies = metric("Core Frequency", pwr::Metric::SampledValue, pwr::Quantity::frequency());
        auto temperature =
            metric("Package Temperature", pwr::Metric::SampledValue, pwr::Quantity::temperature());
        auto power = metric("Package Power", pwr::Metric::SampledValue, pwr::Quantity::power());
        auto gtStates = metric("GT State", pwr::Metric::TracedValueTransition, nullptr);
        auto wakeups = metric("Wakeups", pwr::Metric::TracedEvent, nullptr);
        // Left out as unsupported; it takes part in the whole run and must leave no data records.
        auto debug = metric("CPU PkgC Dbg", pwr::Metric::SampledValue, nullptr);
        auto kernel = wakelocks(14);
        auto user = wakelocks(15);

        const pwr::Process* game = process(4242, kMs / 2, "game.exe");
        const pwr::Thread* render = thread(4243, 4242, kMs / 2);
        pwr::DynamicAttributeValueManager info;
        info.setAttributeValue(pwr::Attribute::get(pwr::AttributeType::Process), pwr::Data(*game));
        info.setAttributeValue(pwr::Attribute::get(pwr::AttributeType::Thread), pwr::Data(*render));

        // Rows are samples, columns Core0 C0, Core0 C6, Core1 C0 and Core1 C6, in thousandths of a
        // sample; the factor 1000 turns them into ticks.
        const uint64_t residencies[][4] = {{250, 750, 1000, 0}, {500, 500, 900, 100}, {1000, 0, 0, 1000}};
        for (uint64_t i = 0; i < 3; ++i) {
            // Package C6 State has no fixed colour, so its random colours are part of the golden
            // copy. Power is given as a range from 1.5 to an upper end that rises from 2.5 to 4.5.
            const uint64_t t = (2 + i) * kMs;
            set(*cores, t, core0, descriptor("C0"), residencies[i][0] * 1000, kMs);
            set(*cores, t, core0, descriptor("C6"), residencies[i][1] * 1000, kMs);
            set(*cores, t, core1, descriptor("C0"), residencies[i][2] * 1000, kMs);
            set(*cores, t, core1, descriptor("C6"), residencies[i][3] * 1000, kMs);
            set(*packages, t, package, descriptor("PC0"), uint64_t{250000 * (i + 1)}, kMs);
            set(*packages, t, package, descriptor("Package C6 State"), uint64_t{kMs - 250000 * (i + 1)}, kMs);
            set(*frequencies, t, core0, nullptr, i == 1 ? *p1 : *p0, kMs);
            set(*frequencies, t, core1, nullptr, *p1, kMs);
            set(*temperature, t, package, descriptor("Temperature"), 40.5 + static_cast<double>(i), kMs);
            set(*power, t, package, descriptor("Power"),
                pwr::Data::RealRange(1.5, 2.5 + static_cast<double>(i)), kMs);
            set(*debug, t, package, descriptor("PC0"), uint64_t{i}, kMs);
        }
        const char* gtValues[] = {"RC0", "RC6", "RC0"};
        for (uint64_t i = 0; i < 3; ++i) {
            pwr::DataElement element(gt, descriptor("Render"));
            element.setValue(*descriptor(gtValues[i]));
            element.setAdditionalInfo(&info);
            // EXPECT, not ASSERT: run() returns a string, and ASSERT needs a void function.
            EXPECT_EQ(gtStates->setData((2 + 2 * i) * kMs, element, kMs), 0);
        }
        set(*wakeups, 3 * kMs, core0, nullptr, std::string("Timer"), 0);
        set(*wakeups, 4 * kMs, core1, nullptr, std::string("Disk"), 0);
        set(*wakeups, 5 * kMs, core0, nullptr, std::string("Timer"), 0);
        // Held from 3 to 4 ms with mask 2, the case whose lock record carries an expiry time.
        interval(*kernel, lock("audio", {{"Wakelock Mask", 2}}), 4 * kMs, kMs);
        interval(*user, lock("sync", {{"APK", 10042}, {"User Wakelock Flag", 2}}), 5 * kMs, 2 * kMs);

        for (pwr::Metric* m : {cores.get(), packages.get(), frequencies.get(), temperature.get(), power.get(),
                               gtStates.get(), wakeups.get(), debug.get(), kernel.get(), user.get()}) {
            m->finalize();
        }
        const PwrFile file = closeAndRead();
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(file.attributeRecords(debug->getId()).size(), 0u);
        EXPECT_EQ(file.attributeRecords(cores->getId()).size(), 3u);
        EXPECT_EQ(file.attributeRecords(gtStates->getId()).size(), 3u);
        EXPECT_EQ(file.attributeRecords(wakeups->getId()).size(), 3u);
        // Asked for without a kind, this finds the records of both wakelock tables, two for the
        // kernel lock and two for the user lock.
        EXPECT_EQ(file.all(0x02400018).size(), 4u);
        // The canonical form is taken last, after the checks above have looked records up by the
        // metrics' real ids.
        return pwr::dump::canonicalPwr(pwr::test::fileText(directory->path() + "/out.pwr"));
    }
};

TEST_F(ZelvoGoldenTest, TheFileMatchesItsExpectedCopyAndASecondRunWritesTheSame) {
    const std::string first = run();
    // The dump tool reads it whole.
    const auto [status, output] =
        pwr::test::runProgram(pwr::test::binDir() + "/pwr-dump " + directory->path() + "/out.pwr 2>&1");
    // The program reads the raw out.pwr that the first run left, so it has to run before the
    // second one replaces the file.
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("attributes v2 tsc"), std::string::npos) << output;
    // A cut copy is refused with the place of the fault.
    {
        // Three bytes fewer end the file inside its last record.
        std::ofstream(directory->path() + "/cut.pwr", std::ios::binary) << first.substr(0, first.size() - 3);
        const auto [cutStatus, cutOutput] =
            pwr::test::runProgram(pwr::test::binDir() + "/pwr-dump " + directory->path() + "/cut.pwr 2>&1");
        EXPECT_EQ(cutStatus, 1);
        EXPECT_NE(cutOutput.find("a record runs past the end of the file"), std::string::npos) << cutOutput;
        // Without a file name the tool ends with 2, so a wrong call is told from a bad file, which
        // gives 1.
        EXPECT_EQ(pwr::test::runProgram(pwr::test::binDir() + "/pwr-dump 2>/dev/null").exitCode, 2);
        // The cut file has to go: the second run() checks that only out.pwr is in the directory.
        std::filesystem::remove(directory->path() + "/cut.pwr");
    }
    // A file cut anywhere inside a record is reported, never read past its end.
    const std::vector<pwr::dump::PwrRecord> records = pwr::dump::decodePwr(first).records;
    std::set<std::size_t> boundaries;
    for (const pwr::dump::PwrRecord& record : records) {
        // A cut exactly between two records leaves a shorter file of whole records, in which no
        // fault can be seen, so those lengths are exempt below.
        boundaries.insert(record.offset);
    }
    // Every prefix is decoded, so the time grows with the square of the file's size; a larger run
    // makes this loop slow.
    for (std::size_t length = 1; length < first.size(); ++length) {
        const PwrFile cut = pwr::dump::decodePwr(first.substr(0, length));
        if (boundaries.count(length) == 0) {
            EXPECT_FALSE(cut.errors.empty()) << length;
        }
    }

    const std::string expected = pwr::test::sourceDir() + "/tests/fixtures/writers/golden/golden.pwr";
    const char* update = std::getenv("PAVRIT_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(expected, std::ios::binary) << first;
        // The skip ends the test, so the second run is not compared after a rewrite.
        GTEST_SKIP() << "expected file rewritten: " << expected;
    }
    const std::string golden = pwr::test::fileText(expected);
    ASSERT_FALSE(golden.empty()) << "missing " << expected
                                 << "; run with PAVRIT_UPDATE_GOLDEN=1 to create it";
    EXPECT_EQ(first, golden);

    // The same writer in the same process: nothing of the first run carries over.
    pwr::UniqueId::destroy();
    // Both calls are needed before run() makes its metrics; the writer and the directory stay, and
    // out.pwr is replaced.
    pwr::UniqueId::initialize();
    EXPECT_EQ(run(), first);
}

}  // namespace
