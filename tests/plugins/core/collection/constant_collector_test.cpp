// The constant collector: records of fixed (key, value) texts written at the trigger passes
// into its temporary section, and what it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "config/input_msg.h"
#include "config/operation.h"
#include "config/pv_config_file_parser.h"
#include "plugins/core_test_support.h"
#include "support/file_size_limit.h"
#include "support/scoped_directory.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// An operation of another collector.
class RegisterOperation : public pwr::Operation {
  public:
    // Used where a message must hold something other than a constant operation. Its type is all
    // that matters, so set() accepts everything and keeps nothing.
    RegisterOperation() : Operation("MSR") {}
    int set(const std::string&, const std::string&) override { return 0; }
    pwr::OperationMetadata* getOperationMetadata() const override { return new pwr::OperationMetadata("MSR", "MSR", 8); }
    Operation* clone() const override { return new RegisterOperation(*this); }
};

// A message of one CONSTANT operation per pair list, read at the triggers.
std::unique_ptr<pwr::InputMsg> constantMessage(const std::vector<Pairs>& operations,
                                               const std::vector<std::string>& triggers, int msgId = 3) {
    // The name returns in the warning about a message that is too large. Of 0x105 a record keeps
    // the low byte, 0x05, and the 2 is kept as it is; readSection checks both in each record.
    auto message = std::make_unique<pwr::InputMsg>("consts", 0x105, 2, msgId);
    // An empty pair list still gives an operation, one without pairs.
    // NothingToCollectCreatesNoSection depends on that.
    for (const Pairs& pairs : operations) {
        auto* operation = new pwr::CONSTANTOperation("op");
        for (const auto& [key, value] : pairs) {
            operation->set(key, value);
        }
        message->addOperation(operation);
    }
    for (const std::string& trigger : triggers) {
        message->addReadTrigger(trigger);
    }
    return message;
}

// A section file read back: its descriptor and its records.
struct Section {
    SectionDescriptor descriptor{};
    uint64_t fileSize = 0;
    std::vector<pwr::test::Record> records;
};

// Walks the file as the collector lays it out: the descriptor, then records of a 15-byte header
// and a payload, one right after the other. It also checks the ids in each header, so a wrong one
// fails whichever test reads the section.
Section readSection(const std::string& path) {
    Section section;
    const std::vector<uint8_t> bytes = pwr::test::readBytes(path);
    section.fileSize = bytes.size();
    // A file too short for a descriptor gives a zeroed one and no records; fileSize still tells
    // how long it was.
    if (bytes.size() < kSectionDescriptorSize) {
        return section;
    }
    std::memcpy(&section.descriptor, bytes.data(), kSectionDescriptorSize);
    std::size_t at = kSectionDescriptorSize;
    // Goes on while a whole header is left. The payload's length is known only from that header,
    // so the position moves by 15 plus the length found.
    while (bytes.size() - at >= 15) {
        pv_driver_msg_wire header;
        std::memcpy(&header, bytes.data() + at, 15);
        const auto* payload = bytes.data() + at + 15;
        section.records.push_back({header.tsc, header.cpuidx, header.msg_id,
                                   std::vector<uint8_t>(payload, payload + header.payload_len)});
        EXPECT_EQ(header.plugin_id, 0x05);  // low 8 bits of the ids
        EXPECT_EQ(header.metric_id, 2);
        at += 15 + header.payload_len;
    }
    return section;
}

class ConstantCollectorTest : public ::testing::Test {
  protected:
    ConstantCollectorTest() : m_env(PW_LOG_LEVEL_WARNING), m_dir("constant") {
        // The collector belongs to m_core and lives as long as it does. The lookup may give null,
        // which the first tests assert against.
        m_collector = m_core.find<CollectorPlugin>(pwr::test::kConstantCollectorUUID);
    }
    // Returns what the collector does: 1 when there is something to collect, 0 when there is
    // nothing and -1 when a message is refused. The last argument is the polling interval in
    // milliseconds, which decides when records are written out.
    int configure(const std::vector<pwr::InputMsg*>& messages) {
        std::vector<pwr::Metadata*> metadata;
        return m_collector->configureCollector(messages, m_system, metadata, m_dir.path() + "/", "out", false, {},
                                               {}, 100);
    }
    // The collector adds an ending of its own to the name, so the path is looked up in the
    // directory at each call and not put together here.
    std::string sectionPath() const { return m_dir.numberedEntry("PVConstantCollector_tmp"); }
    const std::string& warnings() { return m_env.debug().text(); }

    pwr::test::ScopedEnvironment m_env;
    // Declared before the library, so it is destroyed after it: a collector that deletes its open
    // section on destruction still finds the directory.
    pwr::test::ScopedWorkingDirectory m_dir;
    // Gives the time stamps and the clock's uuid that the tests set, so that exact values can be
    // expected.
    pwr::test::SteeredClock m_clock;
    pwr::test::CoreLibrary m_core;
    CollectorPlugin* m_collector = nullptr;
    pwr::SystemMetadata m_system;
};

TEST_F(ConstantCollectorTest, EachPassWritesItsRecordsWithThePassTimestamp) {
    ASSERT_NE(m_collector, nullptr);
    const auto both = constantMessage({{{"k", ""}}}, {"BEGIN", "END"}, 1);
    const auto poll = constantMessage({{{"p", "v"}}}, {"POLL"}, 2);
    const auto init = constantMessage({{{"i", "x"}}}, {"INIT"}, 4);  // no trigger kind: END
    ASSERT_EQ(configure({both.get(), poll.get(), init.get()}), 1);
    // Each pass gets its own time, and all the records a pass writes carry it.
    m_clock.now = 100;
    EXPECT_EQ(m_collector->beginCollection(), 0);
    m_clock.now = 150;
    EXPECT_EQ(m_collector->pollCollection(), 0);
    m_clock.now = 200;
    EXPECT_EQ(m_collector->endCollection(), 0);
    CollectionData data;
    ASSERT_EQ(m_collector->finalizeCollector(data), 0);
    EXPECT_EQ(data.getResultFile(), sectionPath());
    EXPECT_EQ(data.getStartTimestamp(), 100u);
    EXPECT_EQ(data.getStopTimestamp(), 200u);
    EXPECT_EQ(data.getClockUUID(), m_clock.uuid);
    // This one does not follow the steered clock, which stands at 200: it is a time in nanoseconds
    // beyond 1.7 billion seconds.
    EXPECT_GT(data.getStopTimeval(), 1700000000ull * 1000000000ull);

    const Section section = readSection(sectionPath());
    // The size leaves out the 47 bytes of the descriptor. Here the records take 24 + 25 + 24 + 25
    // = 98 bytes, in a file of 145.
    EXPECT_EQ(section.descriptor.size, section.fileSize - 47);
    EXPECT_EQ(section.descriptor.sorting, SortedGlobally);
    EXPECT_EQ(clockUuidOf(section.descriptor), m_clock.uuid);
    // A one-character key with an empty value: count 1; length 2, the key, NUL; length 1, NUL.
    const std::vector<uint8_t> kEmpty = {1, 0, 2, 0, 'k', 0, 1, 0, 0};
    // Each length is a 16-bit number, low byte first, and counts the NUL: "p" and "v" have length
    // 2. The whole is 10 bytes.
    const std::vector<uint8_t> pv = {1, 0, 2, 0, 'p', 0, 2, 0, 'v', 0};
    const std::vector<uint8_t> ix = {1, 0, 2, 0, 'i', 0, 2, 0, 'x', 0};
    // One for BEGIN, one for POLL and two for END, where the messages follow each other in the
    // order they were configured in.
    ASSERT_EQ(section.records.size(), 4u);
    EXPECT_EQ(section.records[0].tsc, 100u);
    EXPECT_EQ(section.records[0].payload, kEmpty);
    EXPECT_EQ(section.records[1].tsc, 150u);
    EXPECT_EQ(section.records[1].payload, pv);
    EXPECT_EQ(section.records[2].tsc, 200u);
    EXPECT_EQ(section.records[2].payload, kEmpty);
    EXPECT_EQ(section.records[3].tsc, 200u);
    EXPECT_EQ(section.records[3].payload, ix);
}

// The records reach the file while the collection runs, so that a run that is killed leaves
// them readable: the first pass's at once, later ones when the next pass would come more than
// a second after the last write-out (at every pass with passes a second apart).
TEST_F(ConstantCollectorTest, RecordsReachTheFileAtLeastEverySecond) {
    ASSERT_NE(m_collector, nullptr);
    struct Case {
        uint32_t pollingMs;
        // Ten is the payload of one record and 20 of two, so the value says how many records are
        // on the disk, 10 for one and 20 for both.
        uint64_t afterPoll;  // body bytes on the disk after BEGIN and one POLL
    } cases[] = {{100, 10}, {1000, 20}};
    for (const Case& c : cases) {
        const auto poll = constantMessage({{{"p", "v"}}}, {"BEGIN", "POLL"}, 2);
        std::vector<pwr::Metadata*> metadata;
        // Called directly, because configure() fixes the polling interval at 100 ms and the
        // interval is what differs here.
        ASSERT_EQ(m_collector->configureCollector({poll.get()}, m_system, metadata, m_dir.path() + "/", "out", false,
                                                  {}, {}, c.pollingMs),
                  1);
        const std::string path = sectionPath();
        const uint64_t record = 15 + 10;
        EXPECT_EQ(m_collector->beginCollection(), 0);
        // The first pass is on the disk at once: 47 + 25 = 72 bytes.
        EXPECT_EQ(std::filesystem::file_size(path), 47 + record) << c.pollingMs;
        EXPECT_EQ(m_collector->pollCollection(), 0);
        // At 100 ms the second record is still held back, and the file stays at 72 bytes. At 1000
        // ms the next pass would come too late, so it is written now: 47 + 25 * 20 / 10 = 97.
        EXPECT_EQ(std::filesystem::file_size(path), 47 + record * c.afterPoll / 10) << c.pollingMs;
        EXPECT_EQ(m_collector->endCollection(), 0);
        CollectionData data;
        ASSERT_EQ(m_collector->finalizeCollector(data), 0);
        // With the end of the run both intervals have led to the same 97 bytes. The message has no
        // END trigger, so that pass adds no record.
        EXPECT_EQ(std::filesystem::file_size(path), 47 + 2 * record) << c.pollingMs;
        // Removed so that sectionPath() finds the section of the next round and not this one.
        std::filesystem::remove(path);
    }
}

// In a continuous collection a tick is the POLL pass, and each hand-over gives the records
// written since the last one with their interval, the END pass's after the stop; no section
// is kept, and with the pending records' store gone nothing is left in the directory.
TEST_F(ConstantCollectorTest, AContinuousCollectionHandsTheRecordsOverAtEachTick) {
    const auto all = constantMessage({{{"k", "v"}}}, {"BEGIN", "POLL", "END"});
    // A quantum other than 0 turns the collection into a continuous one. It has to be set before
    // the configuration, which then creates no section.
    m_system.continuousQuantum = 100;
    ASSERT_EQ(configure({all.get()}), 1);
    EXPECT_TRUE(m_dir.entries().empty());
    // Takes the pending records into a new buffer, checks the interval reported with them and
    // returns their time stamps. A fresh buffer for each call shows that records already handed
    // over do not come again.
    const auto handOver = [&](uint64_t start, uint64_t stop) {
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
        CollectionData data;
        EXPECT_TRUE(m_collector->getContinuousResult(buffer, data));
        EXPECT_EQ(data.getStartTimestamp(), start);
        EXPECT_EQ(data.getStopTimestamp(), stop);
        EXPECT_EQ(data.getResultFile(), "");
        std::vector<uint64_t> stamps;
        // Back to the first record, as the collector has just written to the buffer.
        buffer.reset();
        while (const pv_driver_msg* record = buffer.nextMessage()) {
            stamps.push_back(record->tsc);
            const uint16_t length = record->payload_len;
            EXPECT_EQ(length, 10u);
        }
        return stamps;
    };
    m_clock.now = 100;
    ASSERT_EQ(m_collector->beginCollection(), 0);
    m_clock.now = 150;
    ASSERT_EQ(m_collector->continuousCollectionTick(), 0);
    // The interval starts with the collection and ends with the latest tick.
    EXPECT_EQ(handOver(100, 150), (std::vector<uint64_t>{100, 150}));
    m_clock.now = 200;
    ASSERT_EQ(m_collector->continuousCollectionTick(), 0);
    m_clock.now = 250;
    ASSERT_EQ(m_collector->continuousCollectionTick(), 0);
    // Two ticks in one hand-over. The interval begins where the last one stopped, at 150, and the
    // record of 150 is not repeated.
    EXPECT_EQ(handOver(150, 250), (std::vector<uint64_t>{200, 250}));
    m_clock.now = 300;
    ASSERT_EQ(m_collector->endCollection(), 0);
    EXPECT_EQ(handOver(250, 300), (std::vector<uint64_t>{300}));
    // With nothing new the call still succeeds, with no records and an interval of no length.
    EXPECT_EQ(handOver(300, 300), (std::vector<uint64_t>{}));
    CollectionData data;
    ASSERT_EQ(m_collector->finalizeCollector(data), 0);
    EXPECT_EQ(data.getResultFile(), "");
    // The finalisation covers the whole run from 100 to 300, whatever has been handed over in
    // between, and names no file.
    EXPECT_EQ(data.getStartTimestamp(), 100u);
    EXPECT_EQ(data.getStopTimestamp(), 300u);
    EXPECT_TRUE(m_dir.entries().empty()) << m_dir.entries().front();

    // Records never handed over (a run that failed) go at the finalisation.
    ASSERT_EQ(configure({all.get()}), 1);
    ASSERT_EQ(m_collector->beginCollection(), 0);
    EXPECT_TRUE(m_dir.entries().empty()) << "the pending records' store keeps its file without a name";
    ASSERT_EQ(m_collector->finalizeCollector(data), 0);
    EXPECT_TRUE(m_dir.entries().empty()) << m_dir.entries().front();
}

TEST_F(ConstantCollectorTest, ALongClockUuidIsCutInTheDescriptor) {
    // The text has 42 characters. The descriptor keeps the first 36 and a NUL behind them.
    m_clock.uuid = "0123456789abcdef0123456789abcdef0123456789";
    const auto message = constantMessage({{{"k", "v"}}}, {"BEGIN"});
    ASSERT_EQ(configure({message.get()}), 1);
    CollectionData data;
    // Finalising works without any pass having run; the descriptor is then all the file holds.
    ASSERT_EQ(m_collector->finalizeCollector(data), 0);
    const Section section = readSection(sectionPath());
    EXPECT_EQ(clockUuidOf(section.descriptor), m_clock.uuid.substr(0, 36));
    EXPECT_EQ(section.descriptor.clockUuid[36], '\0');
    EXPECT_EQ(section.descriptor.size, 0u);  // nothing written: a 47-byte file
    EXPECT_EQ(section.fileSize, 47u);
}

TEST_F(ConstantCollectorTest, PairsOfSeveralOperationsFollowEachOther) {
    // The key "a" appears in both operations. Both pairs are kept, in order, and neither replaces
    // the other.
    const auto message = constantMessage({{{"a", "1"}, {"b", "2"}}, {{"a", "3"}}}, {"BEGIN"});
    Pairs pairs;
    // An immediate read needs no configuration: it is done before the collector has been given the
    // message.
    EXPECT_EQ(m_collector->doImmediateRead(message.get(), pairs), 0);
    EXPECT_EQ(pairs, (Pairs{{"a", "1"}, {"b", "2"}, {"a", "3"}}));
    ASSERT_EQ(configure({message.get()}), 1);
    m_collector->beginCollection();
    CollectionData data;
    ASSERT_EQ(m_collector->finalizeCollector(data), 0);
    const Section section = readSection(sectionPath());
    // The pass writes one record for the message, not one for each operation.
    ASSERT_EQ(section.records.size(), 1u);
    EXPECT_EQ(section.records[0].payload[0], 3);  // three pairs
}

TEST_F(ConstantCollectorTest, MessagesThatAreRefused) {
    struct Case {
        std::unique_ptr<pwr::InputMsg> message;
        const char* warning;
    };
    std::vector<Case> cases;
    cases.push_back({constantMessage({{{"k", "v"}}}, {"BEGIN"}), ""});
    // Refused like the others but without a warning, hence the empty text in its case.
    cases.back().message->addOperation(new RegisterOperation());  // not a constant operation
    cases.push_back({constantMessage({{{"k", "v"}}}, {"NOTIFIER"}), "WARNING: Invalid trigger 2 passed to constant collector!\n"});
    cases.push_back({constantMessage({{{"k", "v"}}}, {"TRACEPOINT"}), "WARNING: Invalid trigger 3 passed to constant collector!\n"});
    // The size is 2 bytes for the count, 2 + 2 for the key with its length and NUL, and 2 + 65531
    // for the value: 65539 in all, above what the 16-bit length of a record can say.
    cases.push_back({constantMessage({{{"k", std::string(65530, 'x')}}}, {"BEGIN"}),
                     "WARNING: constant message consts has 1 pairs in 65539 bytes; a record holds at most 65535 of each!\n"});
    for (const Case& c : cases) {
        m_env.debug().clear();
        // A good message stands in front of the bad one to show that one bad message refuses the
        // whole configuration, with no section left for the good one.
        const auto fine = constantMessage({{{"ok", "1"}}}, {"BEGIN"});
        EXPECT_EQ(configure({fine.get(), c.message.get()}), -1);
        // The log is cleared at the start of each round, so this compares the whole text: there is
        // exactly this warning and no other.
        EXPECT_EQ(warnings(), c.warning);
        EXPECT_FALSE(std::filesystem::exists(sectionPath()));
        // After a refused configuration the collector has nothing to write to, and a pass fails.
        EXPECT_EQ(m_collector->beginCollection(), -1);
    }
}

TEST_F(ConstantCollectorTest, NothingToCollectCreatesNoSection) {
    // One operation without pairs. Like no message at all, it is no error.
    const auto empty = constantMessage({{}}, {"BEGIN"});
    EXPECT_EQ(configure({}), 0);
    EXPECT_EQ(configure({empty.get()}), 0);
    EXPECT_FALSE(std::filesystem::exists(sectionPath()));
}

// A dry run lists what the hardware collectors would read: constants take no part.
TEST_F(ConstantCollectorTest, ADryRunTakesNoPart) {
    const auto message = constantMessage({{{"k", "v"}}}, {"BEGIN"});
    std::vector<pwr::Metadata*> metadata;
    // An entry in this map is what makes the call a dry run; configure() passes an empty one.
    const CollectorPlugin::DryRunMap dryRun = {{0x50201, "feature"}};
    EXPECT_EQ(m_collector->configureCollector({message.get()}, m_system, metadata, m_dir.path() + "/", "out", false,
                                              {}, dryRun, 100),
              0);
    EXPECT_FALSE(std::filesystem::exists(sectionPath()));
}

TEST_F(ConstantCollectorTest, AnOpenSectionIsDeletedWhenReconfiguredOrDestroyed) {
    const auto message = constantMessage({{{"k", "v"}}}, {"BEGIN"});
    ASSERT_EQ(configure({message.get()}), 1);
    EXPECT_TRUE(std::filesystem::exists(sectionPath()));
    // A configuration with nothing to collect still ends the one before it, and the section that
    // was never finalised goes with it.
    EXPECT_EQ(configure({}), 0);
    EXPECT_FALSE(std::filesystem::exists(sectionPath()));
    {
        // A second library with a collector of its own. It is destroyed at the end of the block,
        // and its open section has to go with it.
        pwr::test::CoreLibrary other;
        auto* collector = other.find<CollectorPlugin>(pwr::test::kConstantCollectorUUID);
        std::vector<pwr::Metadata*> metadata;
        std::vector<pwr::InputMsg*> messages = {message.get()};
        ASSERT_EQ(collector->configureCollector(messages, m_system, metadata, m_dir.path() + "/", "", false, {}, {}, 1), 1);
        EXPECT_TRUE(std::filesystem::exists(sectionPath()));
    }
    EXPECT_FALSE(std::filesystem::exists(sectionPath()));
}

// Collections started from one folder at the same time each keep a section of their own:
// the first one's survives the start, the end and the clean-up of a second one.
TEST_F(ConstantCollectorTest, CollectionsInOneFolderKeepTheirOwnSections) {
    // The two runs have message ids 1 and 2, which tell whose records a section holds.
    const auto first = constantMessage({{{"run", "1"}}}, {"END"}, 1);
    const auto second = constantMessage({{{"run", "2"}}}, {"END"}, 2);
    ASSERT_EQ(configure({first.get()}), 1);
    EXPECT_EQ(m_collector->beginCollection(), 0);
    {
        pwr::test::CoreLibrary other;
        auto* collector = other.find<CollectorPlugin>(pwr::test::kConstantCollectorUUID);
        std::vector<pwr::Metadata*> metadata;
        std::vector<pwr::InputMsg*> messages = {second.get()};
        ASSERT_EQ(collector->configureCollector(messages, m_system, metadata, m_dir.path() + "/", "", false, {}, {}, 1),
                  1);
        EXPECT_EQ(collector->beginCollection(), 0);
        EXPECT_EQ(collector->endCollection(), 0);
        CollectionData data;
        ASSERT_EQ(collector->finalizeCollector(data), 0);
        // Read through the path the collector returns. Two sections lie in the directory at this
        // point, so a search by name would not tell them apart.
        const Section section = readSection(data.getResultFile());
        ASSERT_EQ(section.records.size(), 1u);
        EXPECT_EQ(section.records[0].id, 2);
        std::filesystem::remove(data.getResultFile());  // as the collection engine does
    }
    // The first run goes on after the second has ended and its file has been removed.
    EXPECT_EQ(m_collector->endCollection(), 0);
    CollectionData data;
    ASSERT_EQ(m_collector->finalizeCollector(data), 0);
    EXPECT_EQ(data.getResultFile().rfind(m_dir.path() + "/PVConstantCollector_tmp_", 0), 0u) << data.getResultFile();
    const Section section = readSection(data.getResultFile());
    ASSERT_EQ(section.records.size(), 1u);
    EXPECT_EQ(section.records[0].id, 1);
    EXPECT_EQ(section.descriptor.size, section.fileSize - 47);
}

TEST_F(ConstantCollectorTest, AFailedWriteDeletesTheSection) {
    // The payload is larger than the limit set below, and as this is the first pass it is written
    // at once. The error therefore comes from the pass itself and not from a later write-out.
    const auto big = constantMessage({{{"k", std::string(5000, 'x')}}}, {"POLL"});
    ASSERT_EQ(configure({big.get()}), 1);
    {
        pwr::test::ScopedFileSizeLimit limit(1000);
        EXPECT_EQ(m_collector->pollCollection(), -1);
    }
    // 27 is EFBIG, the error for a file that would grow past the limit.
    EXPECT_NE(warnings().find("fwrite error in constant collector: errnum=27: "), std::string::npos) << warnings();
    EXPECT_FALSE(std::filesystem::exists(sectionPath()));
    // The limit is lifted by now, but the section is gone: every later step of this run fails
    // instead of starting a new file.
    EXPECT_EQ(m_collector->endCollection(), -1);
    CollectionData data;
    EXPECT_EQ(m_collector->finalizeCollector(data), -1);
    EXPECT_NE(warnings().find("WARNING: nothing to finalize in CONSTANTCollector!\n"), std::string::npos);
}

// The section whose descriptor cannot be written stays, unfinished, with the records it holds:
// a reader takes them as those of a run that did not end.
TEST_F(ConstantCollectorTest, AFailedDescriptorWriteFailsAndKeepsTheSectionUnfinished) {
    const auto message = constantMessage({{{"k", std::string(3000, 'x')}}}, {"BEGIN"});
    ASSERT_EQ(configure({message.get()}), 1);
    EXPECT_EQ(m_collector->beginCollection(), 0);  // on the disk at once: the first pass
    CollectionData data;
    {
        // The descriptor's 47 bytes at the file's start cannot be written whole.
        pwr::test::ScopedFileSizeLimit limit(10);
        // The descriptor is written at the finalisation, over the start of the file. A limit of 10
        // bytes stops that write although the file is already longer.
        EXPECT_EQ(m_collector->finalizeCollector(data), -1);
    }
    EXPECT_NE(warnings().find("fwrite error while writing descriptor in CONSTANTCollector: errnum=27: "),
              std::string::npos)
        << warnings();
    EXPECT_TRUE(std::filesystem::exists(sectionPath()));
    // No path is returned, so the caller does not take the unfinished section for a result.
    EXPECT_EQ(data.getResultFile(), "");
}

}  // namespace

namespace {

TEST_F(ConstantCollectorTest, ConstantStatementsParseAndTheirInitMessagesRun) {
    // The shipped platforms without the shipped architecture details and the features (the
    // hibernation stand-in included) that read registers (ConfigDB too), telemetry, files or event traces
    // (this test has no such collector), then details of its own.
    std::ifstream shipped(pwr::test::sourceDir() + "/data/configs/PavritConfig.txt");
    std::string platforms;
    // A line is dropped if it contains one of the marks below. What remains is put in front of the
    // two statements of this test, so that the platform they name is defined before them.
    for (std::string line; std::getline(shipped, line);) {
        if (line.find("_ARCH-DETAILS_") == std::string::npos && line.find("_CSTATE_") == std::string::npos &&
            line.find("_MSR_") == std::string::npos && line.find("_HIBERNATION_STAND-IN_") == std::string::npos &&
            line.find("_HW-IGFX-") == std::string::npos && line.find("_TELEM_") == std::string::npos &&
            line.find("_FILE_") == std::string::npos && line.find("_ETW_") == std::string::npos &&
            line.find("_AGGR-TELEM_") == std::string::npos &&
            line.find("_PCI_") == std::string::npos && line.find("_MMIO_") == std::string::npos &&
            line.find("_CONFIGDB_") == std::string::npos) {
            platforms += line + "\n";
        }
    }
    const std::string config = m_dir.path() + "/details.txt";
    std::ofstream(config) << platforms << "VESSAMOR_ARCH-DETAILS_BUS_CONSTANT_FSB-FREQ_MSR=100\n"
                          << "VESSAMOR_ARCH-DETAILS_IDS_CONSTANT_CORES-PER-MODULE=1\n";
    // The parser is a single shared object. It is destroyed at the end of the test, so that the
    // next user does not find this configuration in it.
    pwr::PVConfigFileParser* parser = pwr::PVConfigFileParser::instance();
    ASSERT_EQ(parser->parse({config}, {m_collector}, m_system), 0)
        << m_env.errors().text();
    std::vector<pwr::InputMsg*> messages;
    ASSERT_EQ(parser->getMessagesFor(messages, "FMS=VESSAMOR", "ARCH-DETAILS", {"INIT"},
                                     pwr::COLLECTION_TYPE_NORMAL_ELSE_MAX_DETAIL),
              0);
    Pairs results;
    for (const pwr::InputMsg* message : messages) {
        EXPECT_EQ(message->execute(results), 0);
    }
    // The key is the statement without the platform and the word CONSTANT:
    // VESSAMOR_ARCH-DETAILS_BUS_CONSTANT_FSB-FREQ_MSR becomes ARCH-DETAILS_BUS_FSB-FREQ_MSR. Each
    // execute() appends to the results, so the pairs stand in the order of the statements.
    EXPECT_EQ(results, (Pairs{{"ARCH-DETAILS_BUS_FSB-FREQ_MSR", "100"}, {"ARCH-DETAILS_IDS_CORES-PER-MODULE", "1"}}));
    parser->destroy();
}

}  // namespace
