// The file collector and its reader: file payloads of path/value pairs, bounded at 65,535
// bytes, written as records at the triggers; directory walks; the model's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "config/input_msg.h"
#include "framework/path_value_pairs.h"
#include "os/scoped_machine_model.h"
#include "plugins/core/collection/file_collector.h"
#include "plugins/core/collection/file_operation.h"
#include "plugins/core/collection/file_reader.h"
#include "plugins/core_test_support.h"
#include "support/scoped_directory.h"

namespace {

using CollectedPairMap = std::map<std::string, std::string>;

// Binary mode keeps a line break one byte where a platform would translate it, so the computed
// sizes stay exact. The temporary stream is closed at the end of the statement, before any reader
// opens the path.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Turns a payload back into a map sorted by path, so comparisons do not depend on the order in
// which the pairs were written. A payload that does not parse is reported with EXPECT, since
// ASSERT cannot be used in a function that returns a value.
CollectedPairMap decode(const std::vector<uint8_t>& payload) {
    CollectedPairMap pairs;
    EXPECT_EQ(pwr::parsePathValuePairs(payload.data(), payload.size(), pairs), 0);
    return pairs;
}

// A size of -1 sets no limit of its own, and value is compared only where result is 1.
struct ReadCase {
    const char* name;
    std::string content;
    int32_t size;
    int result;
    std::string value;
};

class FileReaderTest : public ::testing::TestWithParam<ReadCase> {};

// The path is given in quotes but the expected key has none, so the reader must strip them before
// it opens the file and names the pair.
TEST_P(FileReaderTest, ReadsOneFileIntoAPair) {
    const ReadCase& c = GetParam();
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("file-reader");
    const std::string path = dir.path() + "/value";
    writeFile(path, c.content);
    FileReader reader("\"" + path + "\"", c.size, FileReader::kNoRecursionLimit, true);
    ASSERT_EQ(reader.open(true), 0);
    std::vector<uint8_t> payload;
    // A result of 1 means that a pair was added, 0 that the payload has no room and -1 that the
    // file gives no pair. With a limit of 3, the digits 12345 give 123. The lone line break is a
    // success with an empty value, unlike the empty file.
    EXPECT_EQ(reader.readFile(payload), c.result);
    if (c.result == 1) {
        EXPECT_EQ(decode(payload), (CollectedPairMap{{path, c.value}}));
    } else {
        EXPECT_TRUE(payload.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Files, FileReaderTest,
                         ::testing::Values(ReadCase{"LineBreakBecomesTheEnd", "42\n", -1, 1, "42"},
                                           ReadCase{"LastDigitIsKept", "42", -1, 1, "42"},
                                           ReadCase{"SizeLimitCutsTheRead", "12345\n", 3, 1, "123"},
                                           ReadCase{"LoneLineBreakIsEmpty", "\n", -1, 1, ""},
                                           ReadCase{"EmptyFileIsAnError", "", -1, -1, ""}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                             return std::string(info.param.name);
                         });

// The largest value fills the payload to its last byte; what follows finds it full.
TEST(FileReaderLimitTest, LongFileFillsThePayloadExactly) {
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("file-reader-limit");
    const std::string big = dir.path() + "/big";
    // 70000 bytes exceed the 65535 of a payload, so the value has to be cut to the room left; no
    // line break in the file could shorten it first.
    writeFile(big, std::string(70000, 'x'));
    writeFile(dir.path() + "/small", "1\n");
    std::vector<uint8_t> payload;
    FileReader reader(big, -1, FileReader::kNoRecursionLimit, true);
    ASSERT_EQ(reader.open(true), 0);
    ASSERT_EQ(reader.readFile(payload), 1);
    EXPECT_EQ(payload.size(), 65535u);
    // The 7 bytes are 2 at the start of the payload, 2 for the path's length, 1 for the path's
    // terminator and 2 for the value's length. The value item counts its own terminator, so the
    // text is one byte shorter. With a path of 20 bytes valueItem would be 65508.
    const std::size_t valueItem = 65535 - big.size() - 7;
    // The value's length follows the 2 leading bytes, the path's length, the path and its
    // terminator, and is stored low byte first. With a path of 20 bytes it stands at offset 25.
    const std::size_t valueAt = 2 + 2 + big.size() + 1;
    EXPECT_EQ(payload[valueAt] | (payload[valueAt + 1] << 8), static_cast<int>(valueItem));
    FileReader small(dir.path() + "/small", -1, FileReader::kNoRecursionLimit, true);
    ASSERT_EQ(small.open(true), 0);
    // Result 0 is not an error but a request for a new payload. The full one must stay as it was,
    // because it still has to be written.
    EXPECT_EQ(small.readFile(payload), 0);
    EXPECT_EQ(payload.size(), 65535u);
}

// Directory walks: children joined with the separator, links never followed, the depth
// bounded by the recursion level.
struct WalkCase {
    const char* name;
    // Levels of subdirectories that are entered: 0 keeps to the directory's own files, 1 adds
    // those of sub, and 255 also reaches sub/deeper.
    uint8_t level;
    std::vector<std::string> paths;  // relative to the walked directory
};

class DirectoryWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(DirectoryWalkTest, VisitsTheFilesBelow) {
    const WalkCase& c = GetParam();
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("file-walk");
    const std::string root = dir.path() + "/zone";
    std::filesystem::create_directories(root + "/sub/deeper");
    writeFile(root + "/temp", "42000\n");
    writeFile(root + "/type", "pkg\n");
    writeFile(root + "/sub/a", "1\n");
    writeFile(root + "/sub/deeper/b", "2\n");
    // If links were followed, loop would lead the walk back to root again and again, and link
    // would add a fifth path to the full list.
    std::filesystem::create_directory_symlink(root, root + "/sub/loop");
    std::filesystem::create_symlink(root + "/temp", root + "/link");
    FileReader reader(root, -1, c.level, true);
    ASSERT_EQ(reader.open(true), 0);
    ASSERT_TRUE(reader.isDirectory());
    std::vector<uint8_t> payload;
    EXPECT_EQ(reader.readDirectory(payload), 1);
    std::vector<std::string> paths;
    // The order of the walk itself is not checked, because decode sorts by path; the expected
    // lists are sorted for that reason. The extra 1 drops the separator after root.
    for (const auto& [path, value] : decode(payload)) {
        paths.push_back(path.substr(root.size() + 1));
    }
    EXPECT_EQ(paths, c.paths);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DirectoryWalkTest,
    ::testing::Values(WalkCase{"AllLevels", 255, {"sub/a", "sub/deeper/b", "temp", "type"}},
                      WalkCase{"OneLevel", 1, {"sub/a", "temp", "type"}},
                      WalkCase{"OnlyTheDirectory", 0, {"temp", "type"}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// The model's files answer while it is active; the host's are hidden.
TEST(ModelFilesTest, ModelAnswersAndHidesTheHost) {
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("file-model");
    writeFile(dir.path() + "/host", "7\n");
    std::string model = pwr::test::fileText(pwr::test::fixtureMachine("hybrid.json"));
    // The closing brace of the fixture is cut off, a files member is added, and the last of the
    // four braces closes the whole object again. A string is a file's content and a nested object
    // a directory, so cur is found at /sys/zone0/cdev/cur. The doubled backslash leaves the line
    // break as an escape for the JSON parser.
    model = model.substr(0, model.rfind('}')) +
            ", \"files\": {\"/logs/aplog\": \"line\\n\", \"/sys/zone0\": {\"temp\": \"42000\\n\", "
            "\"cdev\": {\"cur\": \"1\\n\"}}}}";
    writeFile(dir.path() + "/model.json", model);
    pwr::test::ScopedMachineModel machine(dir.path() + "/model.json");
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    // Both readers add to this one payload, so the pairs of the zone must survive the reading of
    // the log.
    std::vector<uint8_t> payload;
    FileReader zone("/sys/zone0", -1, FileReader::kNoRecursionLimit, true);
    ASSERT_EQ(zone.open(true), 0);
    EXPECT_EQ(zone.readDirectory(payload), 1);
    FileReader log("/logs/aplog", -1, FileReader::kNoRecursionLimit, true);
    ASSERT_EQ(log.open(true), 0);
    EXPECT_EQ(log.readFile(payload), 1);
    EXPECT_EQ(decode(payload),
              (CollectedPairMap{{"/sys/zone0/cdev/cur", "1"}, {"/sys/zone0/temp", "42000"}, {"/logs/aplog", "line"}}));
    // This file exists on disk, so only the active model can be the reason why it does not open.
    FileReader host(dir.path() + "/host", -1, FileReader::kNoRecursionLimit, true);
    EXPECT_EQ(host.open(true), -1);
}

// A path too long for any payload is refused instead of asking for a fresh payload forever.
TEST(ModelFilesTest, PathTooLongForAnEmptyPayloadIsRefused) {
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("file-model-long");
    // Each round adds 201 characters. After 326 rounds the path has 65526, still below the bound,
    // so a 327th brings it to 65727: more than a whole payload even before the value.
    std::string longPath;
    while (longPath.size() < 65530) {
        longPath += "/" + std::string(200, 'd');
    }
    std::string model = pwr::test::fileText(pwr::test::fixtureMachine("hybrid.json"));
    model = model.substr(0, model.rfind('}')) + ", \"files\": {\"" + longPath + "\": \"1\\n\"}}";
    writeFile(dir.path() + "/model.json", model);
    pwr::test::ScopedMachineModel machine(dir.path() + "/model.json");
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    FileReader reader(longPath, -1, FileReader::kNoRecursionLimit, true);
    ASSERT_EQ(reader.open(true), 0);
    std::vector<uint8_t> payload;
    EXPECT_EQ(reader.readFile(payload), -1);
    EXPECT_TRUE(payload.empty());
}

// A FILE message read at the triggers.
std::unique_ptr<pwr::InputMsg> fileMessage(const std::string& name, const std::vector<std::string>& paths,
                                           const std::vector<std::string>& triggers) {
    // Records and dry-run keys carry only the low byte of the plugin ID, so 0x107 here is 0x07
    // there. The 3 and 9 are the other two parts of the dry-run key, and 9 is also the msg_id that
    // readSection expects.
    auto message = std::make_unique<pwr::InputMsg>(name, 0x107, 3, 9);
    for (const std::string& path : paths) {
        message->addOperation(new FILEOperation(path));
    }
    for (const std::string& trigger : triggers) {
        message->addReadTrigger(trigger);
    }
    return message;
}

struct SectionRecord {
    uint64_t tsc;
    std::vector<uint8_t> payload;
};

// The descriptor's size and sorting, and the records after it.
std::vector<SectionRecord> readSection(const std::string& path, uint64_t& size, uint16_t& sorting) {
    const std::vector<uint8_t> bytes = pwr::test::readBytes(path);
    std::vector<SectionRecord> records;
    // A file too short for the descriptor gives no records and leaves size and sorting untouched,
    // so the caller has to initialise them.
    if (bytes.size() < kSectionDescriptorSize) {
        return records;
    }
    SectionDescriptor descriptor;
    std::memcpy(&descriptor, bytes.data(), kSectionDescriptorSize);
    size = descriptor.size;
    sorting = descriptor.sorting;
    std::size_t at = kSectionDescriptorSize;
    // Records lie back to back, each starting where the payload before it ends. The header is
    // copied out because it can start at any byte offset, where access through a struct pointer
    // could be misaligned.
    while (bytes.size() - at >= sizeof(pv_driver_msg_wire)) {
        pv_driver_msg_wire header;
        std::memcpy(&header, bytes.data() + at, sizeof(header));
        EXPECT_EQ(header.plugin_id, 0x07);
        EXPECT_EQ(header.msg_id, 9);
        const uint8_t* payload = bytes.data() + at + sizeof(header);
        records.push_back({header.tsc, std::vector<uint8_t>(payload, payload + header.payload_len)});
        at += sizeof(header) + header.payload_len;
    }
    EXPECT_EQ(at, bytes.size());
    return records;
}

// Setting m_clock.now before a call decides the timestamp of the records that the call produces,
// which is how the tests tell the firings apart. Members are destroyed in reverse order, so the
// collector goes before the directory that holds its files.
class FileCollectorTest : public ::testing::Test {
  protected:
    FileCollectorTest() : m_env(PW_LOG_LEVEL_WARNING), m_dir("file-collector") {}
    // The result is 1 when there is something to collect, 0 for no messages or a dry run, and -1
    // on an error. The messages stay owned by the test, which keeps them alive while the collector
    // works.
    int configure(const std::vector<pwr::InputMsg*>& messages,
                  const CollectorPlugin::DryRunMap& dryRun = {}) {
        std::vector<pwr::Metadata*> metadata;
        return m_collector.configureCollector(messages, m_system, metadata, m_dir.path() + "/", "out", false,
                                              {}, dryRun, 100);
    }
    std::string sectionPath() const { return m_dir.numberedEntry("PVFileCollector_tmp"); }
    const std::string& warnings() { return m_env.debug().text(); }
    // The content has no line break, so a value read whole is exactly as long as the file.
    std::string file(const std::string& name, std::size_t bytes) {
        const std::string path = m_dir.path() + "/" + name;
        writeFile(path, std::string(bytes, 'v'));
        return path;
    }

    pwr::test::ScopedEnvironment m_env;
    pwr::test::ScopedWorkingDirectory m_dir;
    pwr::test::SteeredClock m_clock;
    PVFileCollector m_collector;
    pwr::SystemMetadata m_system;
};

// Records per firing: values cut to the room left, a new payload when one is full, all with
// the firing's timestamp; BEGIN and END only for a message of those triggers.
TEST_F(FileCollectorTest, PayloadsPerFiring) {
    const std::string a = file("a", 40000), b = file("b", 40000), big = file("big", 70000),
                      small = file("s", 2);
    const auto two = fileMessage("two", {a, b}, {"BEGIN"});
    const auto spill = fileMessage("spill", {big, small}, {"END"});
    // The empty path fails at expansion and the other one at opening. Each gives a warning, yet
    // beginning and ending the collection still return 0 and no record comes of this message.
    const auto missing = fileMessage("missing", {"", m_dir.path() + "/nothing"}, {"BEGIN", "END"});
    ASSERT_EQ(configure({two.get(), spill.get(), missing.get()}), 1);
    m_clock.now = 10;
    EXPECT_EQ(m_collector.beginCollection(), 0);
    // No message has the POLL trigger, so this call must not add a record stamped 15.
    m_clock.now = 15;
    EXPECT_EQ(m_collector.pollCollection(), 0);
    m_clock.now = 20;
    EXPECT_EQ(m_collector.endCollection(), 0);
    CollectionData data;
    ASSERT_EQ(m_collector.finalizeCollector(data), 0);
    EXPECT_EQ(data.getResultFile(), sectionPath());
    EXPECT_EQ(data.getStartTimestamp(), 10u);
    EXPECT_EQ(data.getStopTimestamp(), 20u);
    uint64_t size = 0;
    uint16_t sorting = 0;
    const std::vector<SectionRecord> records = readSection(sectionPath(), size, sorting);
    EXPECT_EQ(size, std::filesystem::file_size(sectionPath()) - kSectionDescriptorSize);
    EXPECT_EQ(sorting, 1);
    // One record for BEGIN and two for END: big fills the first END payload to its last byte, so
    // small goes into a second one.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].tsc, 10u);
    const CollectedPairMap first = decode(records[0].payload);
    EXPECT_EQ(first.at(a).size(), 40000u);
    // What is left for b after the 2 leading bytes, two path items, the value item of a (2 + 40001
    // bytes), and b's own value length and terminator. Both paths are equally long, hence the
    // factor 2. With paths of 20 bytes, b keeps 25481 of its 40000 bytes.
    EXPECT_EQ(first.at(b).size(), 65535u - 2 - 2 * (2 + a.size() + 1) - (2 + 40001) - 2 - 1);
    EXPECT_EQ(records[0].payload.size(), 65535u);
    EXPECT_EQ(records[1].tsc, 20u);
    EXPECT_EQ(records[2].tsc, 20u);
    EXPECT_EQ(decode(records[2].payload), (CollectedPairMap{{small, std::string(2, 'v')}}));
    EXPECT_NE(warnings().find("WARNING: couldn't expand path \n"), std::string::npos) << warnings();
    EXPECT_NE(warnings().find("WARNING: couldn't open file " + m_dir.path() + "/nothing"), std::string::npos);
}

// In a continuous collection a tick reads the POLL paths, and each hand-over gives the
// records read since the last one, the END firing's after the stop; no section is kept.
TEST_F(FileCollectorTest, AContinuousCollectionHandsTheRecordsOverAtEachTick) {
    const std::string a = file("a", 10);
    const auto polled = fileMessage("polled", {a}, {"POLL", "END"});
    // Has to be set before configure, which is where the collector receives the system metadata
    // and where a section file would be created.
    m_system.continuousQuantum = 100;
    ASSERT_EQ(configure({polled.get()}), 1);
    EXPECT_FALSE(std::filesystem::exists(sectionPath()));
    // Fetches what was read since the last call and checks that each payload holds the one
    // expected pair. The buffer is reset between filling and reading so that nextMessage starts at
    // the first record; it returns null after the last.
    const auto handOver = [&]() {
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
        CollectionData data;
        EXPECT_TRUE(m_collector.getContinuousResult(buffer, data));
        std::vector<uint64_t> stamps;
        buffer.reset();
        while (const pv_driver_msg* record = buffer.nextMessage()) {
            stamps.push_back(record->tsc);
            const std::vector<uint8_t> payload(record->payload, record->payload + record->payload_len);
            EXPECT_EQ(decode(payload), (CollectedPairMap{{a, std::string(10, 'v')}}));
        }
        return stamps;
    };
    m_clock.now = 10;
    // The message has no BEGIN trigger, so nothing is stamped 10 and the first hand-over has 15
    // alone.
    ASSERT_EQ(m_collector.beginCollection(), 0);
    m_clock.now = 15;
    ASSERT_EQ(m_collector.continuousCollectionTick(), 0);
    EXPECT_EQ(handOver(), (std::vector<uint64_t>{15}));
    m_clock.now = 20;
    ASSERT_EQ(m_collector.endCollection(), 0);
    EXPECT_EQ(handOver(), (std::vector<uint64_t>{20}));
    CollectionData data;
    ASSERT_EQ(m_collector.finalizeCollector(data), 0);
    EXPECT_EQ(data.getResultFile(), "");
    EXPECT_EQ(m_dir.entries(), std::vector<std::string>{"a"});
}

// The name alone makes the duplicate, although the triggers differ. The same collector is then
// configured again: if the failed attempt had left its message behind, the name would clash once
// more.
TEST_F(FileCollectorTest, DuplicateNameFailsButANewConfigurationStartsAfresh) {
    const std::string a = file("a", 3);
    const auto first = fileMessage("same", {a}, {"POLL"});
    const auto second = fileMessage("same", {a}, {"END"});
    EXPECT_EQ(configure({first.get(), second.get()}), -1);
    EXPECT_NE(m_env.errors().text().find("ERROR: adding multiple messages with the same name (same)?!"),
              std::string::npos);
    EXPECT_EQ(configure({first.get()}), 1);
    CollectionData data;
    EXPECT_EQ(m_collector.finalizeCollector(data), 0);
    EXPECT_EQ(configure({}), 0);
}

TEST_F(FileCollectorTest, DryRunListsTheReadsAndCreatesNoSection) {
    const auto message = fileMessage("zone", {"/sys/zone0/temp"}, {"POLL"});
    // The key packs the low byte of the plugin ID, then 3 and 9, into one byte each: 0x070309. Its
    // text is what the listing shows after the word Plugin.
    EXPECT_EQ(configure({message.get()}, {{0x07 << 16 | 3 << 8 | 9, "skin-temp"}}), 0);
    const std::string& listing = m_env.errors().text();
    EXPECT_NE(listing.find("Plugin: skin-temp\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\tPOLL => \n\t\t FILE ::=> PATH =/sys/zone0/temp, SIZE = -1\n\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(sectionPath()));
}

TEST_F(FileCollectorTest, DryRunListsTracepointsByName) {
    const auto message = fileMessage("zone", {"/sys/zone0/temp"}, {"TRACEPOINT"});
    message->addTracepointName("sched_switch");
    const auto other = fileMessage("other", {"/x"}, {"POLL"});
    EXPECT_EQ(configure({message.get(), other.get()}, {{0x07 << 16 | 3 << 8 | 9, "skin-temp"}}), 0);
    const std::string& listing = m_env.errors().text();
    EXPECT_NE(
        listing.find("\tTRACEPOINT, \"sched_switch\" => \n\t\t FILE ::=> PATH =/sys/zone0/temp, SIZE = -1\n"),
        std::string::npos)
        << listing;
    // The trigger may appear only together with the name of its tracepoint, not a second time
    // without it.
    EXPECT_EQ(listing.find("\tTRACEPOINT => "), std::string::npos);
}

TEST_F(FileCollectorTest, ImmediateReadGivesThePairsOfEveryPath) {
    std::filesystem::create_directory(m_dir.path() + "/zone");
    writeFile(m_dir.path() + "/zone/temp", "42000\n");
    writeFile(m_dir.path() + "/zone/type", "pkg\n");
    const auto message = fileMessage("zone", {m_dir.path() + "/zone"}, {"POLL"});
    std::vector<std::pair<std::string, std::string>> results;
    EXPECT_EQ(m_collector.doImmediateRead(message.get(), results), 0);
    // The results are a vector, so the order of the pairs counts here: temp before type.
    EXPECT_EQ(results, (std::vector<std::pair<std::string, std::string>>{
                           {m_dir.path() + "/zone/temp", "42000"}, {m_dir.path() + "/zone/type", "pkg"}}));
    FILEOperation none(m_dir.path() + "/none");
    EXPECT_EQ(m_collector.doImmediateRead(&none, std::string()), -1);
}

// Numbers may be hexadecimal, and a level above 255 becomes 255 instead of wrapping (900 modulo
// 256 would be 132). Keys are case sensitive, so size is refused. A SIZE that is no number is
// still accepted and replaces the earlier 64 with 0.
TEST(FileOperationTest, SettingsAndClone) {
    pwr::test::ScopedEnvironment env;
    FILEOperation operation("/a");
    EXPECT_EQ(operation.set("SIZE", "0x40"), 0);
    EXPECT_EQ(operation.getSize(), 64);
    EXPECT_EQ(operation.set("RECURSION-LEVEL", "3"), 0);
    EXPECT_EQ(operation.getRecursionLevel(), 3);
    EXPECT_EQ(operation.set("RECURSION-LEVEL", "900"), 0);
    EXPECT_EQ(operation.getRecursionLevel(), 255);
    EXPECT_EQ(operation.set("size", "1"), -1);
    EXPECT_EQ(operation.set("SIZE", "many"), 0);
    EXPECT_EQ(operation.getSize(), 0);
    operation.addResult("/a", "1");
    // The caller owns the clone, which has to carry the results added so far. The cast to a
    // reference throws if the copy is of another class.
    std::unique_ptr<pwr::Operation> copy(operation.clone());
    EXPECT_EQ(dynamic_cast<FILEOperation&>(*copy).getResults(), operation.getResults());
    std::unique_ptr<pwr::OperationMetadata> metadata(operation.getOperationMetadata());
    EXPECT_EQ(metadata->getOperation(), "FILE");
    EXPECT_EQ(metadata->getOrgMsgTag(), "/a");
}

}  // namespace
