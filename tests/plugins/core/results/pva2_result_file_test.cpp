// The ".pv2" result file: writing after a collection and from a buffer, reading back into
// per-CPU stores, and what damaged or cut files and temporary files do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <tuple>
#include <memory>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "config/input_msg.h"
#include "config/operation.h"
#include "framework/metadata.h"
#include "framework/result_file_plugin.h"
#include "plugins/core_test_support.h"
#include "runtime/serializer.h"
#include "support/scoped_directory.h"

namespace {

using pwr::test::Record;

// A metadata section of the records.
std::vector<uint8_t> metadataSection(const std::vector<const pwr::Metadata*>& records, uint16_t sorting = 2) {
    // The records are serialized back to back in list order, and the helper puts the section
    // descriptor in front. An empty list still gives a section, with an empty body, which the
    // files below need as their second section.
    pwr::Serializer serializer;
    for (const pwr::Metadata* record : records) {
        record->serialize(serializer);
    }
    return pwr::test::sectionWithBody(sorting, serializer.get_buffer());
}

std::vector<uint8_t> headerWord(uint32_t version) {
    // The version fills the low half of the word and the top bit is set as well, so 0x07EA0100
    // becomes 0x8000000007EA0100. The bytes are taken in the machine's own order.
    const uint64_t word = uint64_t{version} | (uint64_t{1} << 63);
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&word), reinterpret_cast<const uint8_t*>(&word) + 8);
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// A message copied out of a buffer by value, so that it can be compared after the buffer has moved
// on or gone. The comparison covers all four fields; plug-in and metric ids are not kept here, so
// a test that compares these says nothing about them.
struct Drained {
    uint64_t tsc;
    uint16_t cpu;
    int id;
    std::vector<uint8_t> payload;
    bool operator==(const Drained&) const = default;
};

// Rewinds the buffer first, so the same buffer can be drained again and gives its messages from
// the start. It then takes messages in the order the buffer merges its stores, until nextMessage
// returns null.
std::vector<Drained> drain(pwr::PVBuffer& buffer) {
    std::vector<Drained> out;
    buffer.reset();
    while (const pv_driver_msg* message = buffer.nextMessage()) {
        out.push_back({message->tsc, message->cpuidx, message->msg_id,
                       std::vector<uint8_t>(message->payload, message->payload + message->payload_len)});
    }
    return out;
}

// Gives each test its own environment, working directory, plug-in library and target objects for
// one read. The member order matters: m_buffer is destroyed before the library and the directory
// it may depend on, and m_plugin is looked up once m_core exists. Records read into m_list belong
// to the fixture, whose destructor deletes them, so metadata living on a test's stack must go into
// a local list instead.
class PV2ResultFileTest : public ::testing::Test {
  protected:
    PV2ResultFileTest() : m_env(PW_LOG_LEVEL_WARNING), m_dir("pv2") {
        m_plugin = m_core.find<ResultFilePlugin>(pwr::test::kPV2ResultFileUUID);
    }
    ~PV2ResultFileTest() override {
        for (pwr::Metadata* record : m_list) {
            delete record;
        }
    }

    // Reads the file into m_system, m_list and m_buffer.
    int read(const std::string& path) { return m_plugin->readResultFile(path, 0x07EA0100, m_system, m_list, m_buffer); }
    // Text gathered since the last clear on the debug stream. Tests that loop over cases clear it
    // first, or one case would see the warnings of the case before. Messages looked for with
    // errors() are on a separate stream.
    const std::string& warnings() { return m_env.debug().text(); }
    std::string path(const std::string& name) const { return m_dir.path() + "/" + name; }

    pwr::test::ScopedEnvironment m_env;
    pwr::test::ScopedWorkingDirectory m_dir;
    pwr::test::CoreLibrary m_core;
    ResultFilePlugin* m_plugin = nullptr;
    pwr::SystemMetadata m_system;
    std::vector<pwr::Metadata*> m_list;
    pwr::PVBuffer m_buffer;
};

// Writes a result from three section files, one of them made by a real collector, and reads it
// back: header word, system metadata, metadata list in order, then the merged records.
TEST_F(PV2ResultFileTest, CollectionResultRoundTripsMetadataAndRecordsInTimestampOrder) {
    ASSERT_NE(m_plugin, nullptr);
    const pwr::SystemMetadata system = pwr::test::machineWithThreads(4);
    pwr::MetricMetadata metric(3, 1);
    metric.addValue("unit", "MHz");
    pwr::CollectorMetadata collector("CONSTANT");
    std::vector<pwr::Metadata*> list = {&metric, &collector};
    // Processor 1's records come first and processor 3's after them, each in time order. Taken
    // together the stamps run 2, 6, 1, so the section cannot be merged as it lies and is spread
    // over one store per thread.
    pwr::test::writeBytes(path("perCpu"), pwr::test::sectionBytes(SortedPerCpu, {{2, 1, 20, {1, 2}}, {6, 1, 21, {}},
                                                                              {1, 3, 30, {9}}}));
    // The constant collector's section: one record of one pair, written at BEGIN (tsc 4).
    pwr::test::SteeredClock clock;
    auto* constants = m_core.find<CollectorPlugin>(pwr::test::kConstantCollectorUUID);
    ASSERT_NE(constants, nullptr);
    pwr::InputMsg message("consts", 1, 2, 40);
    auto* operation = new pwr::CONSTANTOperation("op");
    operation->set("a", "b");
    message.addOperation(operation);
    message.addReadTrigger("BEGIN");
    std::vector<pwr::Metadata*> none;
    ASSERT_EQ(constants->configureCollector({&message}, system, none, m_dir.path() + "/", "", false, {}, {}, 1), 1);
    // The steered clock must be set before beginCollection, because that call writes the record
    // and stamps it. The 4 puts the record between the stamps 2 and 6 of the other section, which
    // shows that sections are merged and not simply read one after another.
    clock.now = 4;
    ASSERT_EQ(constants->beginCollection(), 0);
    CollectionData collected;
    ASSERT_EQ(constants->finalizeCollector(collected), 0);
    // A section without records is valid input. It adds nothing to the drained messages but still
    // counts as a store.
    pwr::test::writeBytes(path("empty"), pwr::test::sectionBytes(SortedGlobally, {}));
    const std::string result = path("run.pv2");
    ASSERT_EQ(m_plugin->writeResultFile(result, system, list, {path("perCpu"), collected.getResultFile(), path("empty")}),
              0);

    const std::vector<uint8_t> bytes = pwr::test::readBytes(result);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), headerWord(0x07EA0100));

    ASSERT_EQ(read(result), 0) << warnings();
    EXPECT_EQ(m_system.hostName, "bench-host");
    EXPECT_EQ(m_system.cpuTopology.getNumThreads(), 4u);
    ASSERT_EQ(m_list.size(), 2u);
    const auto* metricBack = dynamic_cast<const pwr::MetricMetadata*>(m_list[0]);
    ASSERT_NE(metricBack, nullptr);
    EXPECT_EQ(metricBack->getValues(), metric.getValues());
    ASSERT_NE(dynamic_cast<const pwr::CollectorMetadata*>(m_list[1]), nullptr);
    const std::vector<uint8_t> pair = {1, 0, 2, 0, 'a', 0, 2, 0, 'b', 0};
    // The expected order mixes the sections: 1 from processor 3, 2 from processor 1, 4 from the
    // constant collector on processor 0, then 6 from processor 1.
    EXPECT_EQ(drain(m_buffer),
              (std::vector<Drained>{{1, 3, 30, {9}}, {2, 1, 20, {1, 2}}, {4, 0, 40, pair}, {6, 1, 21, {}}}));
    // Four stores for the per-CPU section, one each for the others.
    EXPECT_EQ(m_buffer.getStoreCount(), 6u);
    EXPECT_EQ(warnings(), "");
}

// Covers how many stores one section gives on a system of 8 threads. Out of order records on
// processors 2 and 5 give 8, one per thread. A record on processor 9 raises that to 10, numbers 0
// to 9, with a warning, yet still comes out. In a globally sorted section the same processor
// number changes nothing, as the section is one store whatever its processors.
TEST_F(PV2ResultFileTest, StoresFollowTheSortingAndTheHighestThread) {
    struct Case {
        uint16_t sorting;
        std::vector<Record> records;
        std::size_t stores;
        const char* warning;
    };
    // A section whose records already come in merge order is one store read where it lies;
    // the others are copied into a store per thread.
    const Case cases[] = {
        {SortedPerCpu, {{1, 2, 1, {}}}, 1, ""},
        {SortedPerCpu, {}, 1, ""},
        {SortedPerCpu, {{2, 2, 1, {}}, {1, 5, 2, {}}}, 8, ""},
        {SortedPerCpu, {{1, 9, 1, {}}}, 10, "WARNING: invalid cpu 9 passed to put_msg(); max of 8 stores available!\n"},
        {SortedGlobally, {{1, 9, 1, {}}, {2, 3, 2, {}}}, 1, ""},
    };
    for (const Case& c : cases) {
        m_env.debug().clear();
        // A new buffer for each case, since the count checked below would otherwise include the
        // stores of earlier cases.
        pwr::PVBuffer buffer;
        std::vector<uint8_t> file = headerWord(0x07EA0100);
        pwr::SystemMetadata system = pwr::test::machineWithThreads(8);
        append(file, metadataSection({&system}));
        // The second section is the metadata list, empty here. It cannot be left out: the first
        // two sections are read as metadata and the collectors' sections follow them, so without
        // it the records would stand in the list's place.
        append(file, metadataSection({}));
        append(file, pwr::test::sectionBytes(c.sorting, c.records));
        pwr::test::writeBytes(path("stores.pv2"), file);
        EXPECT_EQ(m_plugin->readResultFile(path("stores.pv2"), 0x07EA0100, m_system, m_list, buffer), 0);
        EXPECT_EQ(buffer.getStoreCount(), c.stores);
        EXPECT_EQ(drain(buffer).size(), c.records.size());
        EXPECT_EQ(warnings(), c.warning);
    }
}

// Whether a section is read where it lies or copied into per-thread stores, the records
// come out in the same order: by timestamp, then by thread, then in file order; sections
// in file order on a tie of both.
TEST_F(PV2ResultFileTest, SectionsReadInPlaceOrCopiedMergeAlike) {
    // One file to be built: its sections, and the stores expected from all of them together. A
    // section in merge order counts 1 and any other counts 4, the threads of the system, so a file
    // with one of each gives 5.
    struct Case {
        const char* name;
        std::vector<std::vector<Record>> sections;  // each sorted per CPU
        std::size_t stores;
    };
    const Case cases[] = {
        {"in order", {{{1, 0, 1, {1}}, {1, 1, 2, {}}, {2, 1, 3, {2, 3}}, {2, 1, 4, {}}, {5, 0, 5, {4}}}}, 1},
        {"a tie with the higher thread first", {{{1, 1, 1, {}}, {1, 0, 2, {}}, {2, 0, 3, {}}}}, 4},
        {"interleaved", {{{3, 0, 1, {}}, {1, 1, 2, {7}}, {4, 0, 3, {}}, {2, 1, 4, {}}}}, 4},
        {"two in order", {{{1, 1, 1, {}}, {3, 0, 2, {}}}, {{1, 0, 3, {}}, {3, 0, 4, {9}}, {4, 2, 5, {}}}}, 2},
        {"in order and interleaved", {{{2, 3, 1, {}}, {2, 3, 2, {}}}, {{2, 1, 3, {}}, {1, 2, 4, {}}}}, 5},
    };
    for (const Case& c : cases) {
        m_env.debug().clear();
        std::vector<uint8_t> file = headerWord(0x07EA0100);
        pwr::SystemMetadata system = pwr::test::machineWithThreads(4);
        append(file, metadataSection({&system}));
        append(file, metadataSection({}));
        // The section number is kept with each record because it takes part in the expected order
        // but is not part of the record itself.
        std::vector<std::pair<Record, std::size_t>> all;  // each record with its section
        for (std::size_t i = 0; i < c.sections.size(); ++i) {
            append(file, pwr::test::sectionBytes(SortedPerCpu, c.sections[i]));
            for (const Record& r : c.sections[i]) {
                all.emplace_back(r, i);
            }
        }
        // Computes the expected order apart from the reader: time stamp first, then section, then
        // processor. The sort is stable, so records equal in all three stay in file order. In "two
        // in order" both sections have a record stamped 1, and the one on processor 1 comes first
        // because its section does, although the other is on processor 0.
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            return std::tie(a.first.tsc, a.second, a.first.cpu) <
                   std::tie(b.first.tsc, b.second, b.first.cpu);
        });
        std::vector<Drained> expected;
        for (const auto& [r, section] : all) {
            expected.push_back({r.tsc, r.cpu, r.id, r.payload});
        }
        pwr::test::writeBytes(path("merge.pv2"), file);
        pwr::PVBuffer buffer;
        ASSERT_EQ(m_plugin->readResultFile(path("merge.pv2"), 0x07EA0100, m_system, m_list, buffer), 0)
            << c.name;
        EXPECT_EQ(buffer.getStoreCount(), c.stores) << c.name;
        EXPECT_EQ(drain(buffer), expected) << c.name;
        // Draining once more shows that the rewind works for sections read where they lie as well
        // as for copied ones.
        EXPECT_EQ(drain(buffer), expected) << c.name << ", second pass";
        EXPECT_EQ(warnings(), "") << c.name;
    }
}

// A result converted into the file it was read from: the records read where they lie are
// not lost to the file being written anew.
TEST_F(PV2ResultFileTest, ConvertingIntoTheFileBeingReadKeepsItsRecords) {
    std::vector<uint8_t> file = headerWord(0x07EA0100);
    pwr::SystemMetadata system = pwr::test::machineWithThreads(2);
    append(file, metadataSection({&system}));
    append(file, metadataSection({}));
    const std::vector<Record> records = {{1, 0, 1, {1, 2}}, {2, 1, 2, {}}, {3, 1, 3, {3}}};
    append(file, pwr::test::sectionBytes(SortedPerCpu, records));
    pwr::test::writeBytes(path("same.pv2"), file);
    ASSERT_EQ(read(path("same.pv2")), 0);
    // Makes sure the test has the situation it is about. The records are in merge order, so the
    // buffer reads them from the file itself; had they been copied into stores, writing over that
    // file could not harm them and the rest would prove nothing.
    ASSERT_TRUE(m_buffer.readsFile(path("same.pv2")));
    ASSERT_EQ(m_plugin->writeContinuousResult(path("same.pv2"), m_system, {}, m_buffer), 0) << warnings();
    const std::vector<Drained> expected = {{1, 0, 1, {1, 2}}, {2, 1, 2, {}}, {3, 1, 3, {3}}};
    // The buffer that was the source must still give all its records after the path has been
    // written anew. The new file is then read into a second buffer, so both sides of the
    // conversion are checked.
    EXPECT_EQ(drain(m_buffer), expected);
    pwr::PVBuffer again;
    std::vector<pwr::Metadata*> list;
    ASSERT_EQ(m_plugin->readResultFile(path("same.pv2"), 0x07EA0100, m_system, list, again), 0);
    EXPECT_EQ(drain(again), expected);
    EXPECT_EQ(warnings(), "");
}

// A file of two metadata sections and nothing more is a complete result: the read succeeds and the
// buffer stays empty. The system section is marked with the other sorting here to show that the
// reader accepts it for metadata.
TEST_F(PV2ResultFileTest, FileWithoutCollectorSectionsLeavesTheBufferWithoutStores) {
    std::vector<uint8_t> file = headerWord(0x07EA0100);
    pwr::SystemMetadata system = pwr::test::machineWithThreads(2);
    append(file, metadataSection({&system}, SortedPerCpu));  // read like sorting 2
    append(file, metadataSection({}));
    pwr::test::writeBytes(path("bare.pv2"), file);
    EXPECT_EQ(read(path("bare.pv2")), 0);
    EXPECT_EQ(m_buffer.getStoreCount(), 0u);
}

// The first section must hold exactly one record, and that record must be system metadata. Two of
// them, or one of another kind, fail the whole read with -1 instead of being passed over.
TEST_F(PV2ResultFileTest, TheSystemSectionMustHoldOneSystemMetadata) {
    pwr::SystemMetadata system = pwr::test::machineWithThreads(2);
    pwr::MetricMetadata metric(1, 1);
    struct Case {
        std::vector<const pwr::Metadata*> records;
        // A part of the text is enough, as the second message goes on with more after the words
        // given here. That is why the check below searches and does not compare.
        const char* warning;
    };
    const Case cases[] = {
        {{&system, &system}, "WARNING: ERROR: expected a single system metadata, got 2 values!\n"},
        {{&metric}, "WARNING: ERROR: the system metadata section of output file "},
    };
    for (const Case& c : cases) {
        m_env.debug().clear();
        std::vector<uint8_t> file = headerWord(0x07EA0100);
        append(file, metadataSection(c.records));
        append(file, metadataSection({}));
        pwr::test::writeBytes(path("system.pv2"), file);
        EXPECT_EQ(read(path("system.pv2")), -1);
        EXPECT_NE(warnings().find(c.warning), std::string::npos) << warnings();
    }
}

TEST_F(PV2ResultFileTest, ACutLastRecordIsDroppedAndSaidAndTheRestIsRead) {
    std::vector<uint8_t> file = headerWord(0x07EA0100);
    pwr::SystemMetadata system = pwr::test::machineWithThreads(2);
    append(file, metadataSection({&system}));
    append(file, metadataSection({}));
    // The descriptor counts 3 bytes of a record whose payload would be 4 bytes.
    std::vector<uint8_t> cut = pwr::test::sectionBytes(SortedGlobally, {{1, 0, 1, {5}}, {2, 0, 2, {1, 2, 3, 4}}});
    // The two records take 16 and 19 bytes. Dropping 16 of these 35 leaves 19: the first record
    // whole and 3 bytes of the second.
    cut.resize(cut.size() - 16);
    // The size at the start of the descriptor is set to the 19 bytes left, so the section agrees
    // with the file and only its last record is broken. With the old size the reader would count
    // the first 16 bytes of the next section as part of this one.
    const uint64_t size = cut.size() - kSectionDescriptorSize;
    std::memcpy(cut.data(), &size, sizeof(size));
    append(file, cut);
    append(file, pwr::test::sectionBytes(SortedGlobally, {{3, 1, 3, {}}}));
    pwr::test::writeBytes(path("cut.pv2"), file);
    EXPECT_EQ(read(path("cut.pv2")), 0);
    // The record stamped 3 comes from the section after the cut one, so a cut record does not end
    // the reading of the file.
    EXPECT_EQ(drain(m_buffer), (std::vector<Drained>{{1, 0, 1, {5}}, {3, 1, 3, {}}}));
    // Said once, at the default verbosity and in the reports.
    const std::string note = "WARNING: the result " + path("cut.pv2") +
                             " is incomplete: the last record of a collector section of " + path("cut.pv2") +
                             " is cut short (3 bytes dropped)";
    EXPECT_EQ(m_env.errors().text(), note + "\n");
    // The queue holds the note exactly once and without the line end that the error stream adds.
    EXPECT_EQ(m_env.env().getQueuedMessages(), std::deque<std::string>{note});
}

// A file that ends inside a collector section keeps the whole records before the end.
TEST_F(PV2ResultFileTest, AFileEndingInsideASectionKeepsItsWholeRecordsAndSaysSo) {
    std::vector<uint8_t> file = headerWord(0x07EA0100);
    pwr::SystemMetadata system = pwr::test::machineWithThreads(2);
    append(file, metadataSection({&system}));
    append(file, metadataSection({}));
    append(file, pwr::test::sectionBytes(SortedGlobally, {{1, 0, 1, {5}}, {2, 0, 2, {1, 2, 3, 4}}}));
    // The descriptor is left alone this time and still promises 35 bytes, while the file has 33.
    // After the first record's 16 bytes, 17 remain of a record that needs 19: hence "2 bytes
    // before the end" and "17 bytes lost" in the message.
    file.resize(file.size() - 2);
    pwr::test::writeBytes(path("short.pv2"), file);
    EXPECT_EQ(read(path("short.pv2")), 0);
    EXPECT_EQ(drain(m_buffer), (std::vector<Drained>{{1, 0, 1, {5}}}));
    EXPECT_EQ(m_env.errors().text(), "WARNING: the result " + path("short.pv2") + " is incomplete: " +
                                         path("short.pv2") +
                                         " ends 2 bytes before the end of a collector section (17 bytes of a "
                                         "record cut short are lost)\n");
}

// Unlike a cut or damaged record, a sorting the reader does not accept fails the read as a whole.
// Both sections are empty, so it is the descriptor alone that gets them refused.
TEST_F(PV2ResultFileTest, RefusedSectionsFailTheRead) {
    struct Case {
        std::vector<uint8_t> section;
        const char* error;
    };
    const Case cases[] = {
        {pwr::test::sectionBytes(Unsorted, {}),
         "FATAL: data doesn't meet MIN sorting requirements. Min required = 1, actual = 0\n"},
        {pwr::test::sectionBytes(7, {}), "FATAL: invalid sorting description 7\n"},
    };
    for (const Case& c : cases) {
        m_env.errors().clear();
        std::vector<uint8_t> file = headerWord(0x07EA0100);
        pwr::SystemMetadata system = pwr::test::machineWithThreads(2);
        append(file, metadataSection({&system}));
        append(file, metadataSection({}));
        append(file, c.section);
        pwr::test::writeBytes(path("refused.pv2"), file);
        // The result is -1 and the error is fatal, because without a known order the records could
        // not be merged with those of other sections.
        EXPECT_EQ(read(path("refused.pv2")), -1);
        EXPECT_EQ(m_env.errors().text(), c.error);
    }
}

// Cut after every byte: metadata cut short fails the read, a collector section cut short
// keeps the whole records before the cut, and no store file outlives the buffer.
TEST_F(PV2ResultFileTest, AFileCutAtEveryByteNeverLosesWholeRecordsOrLeavesStoreFiles) {
    std::vector<uint8_t> file = headerWord(0x07EA0100);
    pwr::SystemMetadata system = pwr::test::machineWithThreads(2);
    pwr::CollectorMetadata collector("FILE");
    append(file, metadataSection({&system}));
    append(file, metadataSection({&collector}));
    // The header word and both metadata sections end here. A cut before this point must fail the
    // read; a cut exactly here leaves a valid file with no records.
    const std::size_t metadataEnd = file.size();
    const std::vector<Record> first = {{1, 0, 1, {1, 2, 3}}, {2, 1, 2, {}}, {3, 0, 3, {4}}};
    const std::vector<Record> second = {{4, 0, 4, {5, 6}}, {5, 0, 5, {}}};
    // Where each record ends, in the file.
    std::vector<std::size_t> recordEnds;
    std::size_t at = metadataEnd + kSectionDescriptorSize;
    for (const Record& r : first) {
        // The position is moved on and stored in one step: 15 bytes of header plus the payload.
        // For the first section the ends lie 18, 33 and 49 bytes into its body.
        recordEnds.push_back(at += 15 + r.payload.size());
    }
    append(file, pwr::test::sectionBytes(SortedPerCpu, first));
    // Must be taken before the second section is appended, while the file's size is still the
    // place where that section's descriptor will start.
    at = file.size() + kSectionDescriptorSize;
    for (const Record& r : second) {
        recordEnds.push_back(at += 15 + r.payload.size());
    }
    append(file, pwr::test::sectionBytes(SortedGlobally, second));
    // The cut file lies beside the test's directory, not in it, so that anything found in the
    // directory is something the reader left there. The process id keeps runs going on at the same
    // time from sharing one file.
    const std::string cutPath = m_dir.path() + "/../pv2-cut-" + std::to_string(::getpid());
    for (std::size_t length = 0; length < file.size(); ++length) {
        pwr::test::writeBytes(cutPath, std::vector<uint8_t>(file.begin(), file.begin() + length));
        std::vector<pwr::Metadata*> list;
        std::size_t records = 0;
        int result = 0;
        {
            // The buffer lives in a block of its own, because the directory is checked after the
            // buffer has gone. While it lives, store files may still exist.
            pwr::PVBuffer buffer;
            result = m_plugin->readResultFile(cutPath, 0x07EA0100, m_system, list, buffer);
            records = drain(buffer).size();
        }
        for (pwr::Metadata* record : list) {
            delete record;
        }
        EXPECT_TRUE(m_dir.entries().empty()) << "cut at " << length;
        if (length < metadataEnd) {
            EXPECT_EQ(result, -1) << "cut at " << length;
            continue;
        }
        EXPECT_EQ(result, 0) << "cut at " << length;
        // A record counts as whole if its end is not past the cut. With a cut 20 bytes into the
        // first section's body that is 1 record, the one ending at 18; the 2 bytes after it are
        // dropped. A cut inside a descriptor loses no whole record either.
        const std::size_t whole =
            std::count_if(recordEnds.begin(), recordEnds.end(), [length](std::size_t end) { return end <= length; });
        EXPECT_EQ(records, whole) << "cut at " << length;
    }
    // The directory's own clean-up does not reach this file, since it lies outside.
    std::filesystem::remove(cutPath);
}

// Covers what a section file must satisfy before it is copied into a result. The size in its
// descriptor decides how much is copied: a longer file passes with a warning, a shorter one fails.
// A descriptor of zeros is refused as unsorted, and 10 bytes are too few to hold a descriptor,
// which takes 47.
TEST_F(PV2ResultFileTest, SectionFilesAreCopiedByTheirDescriptorAndCheckedFirst) {
    const pwr::SystemMetadata system = pwr::test::machineWithThreads(2);
    const std::vector<uint8_t> good = pwr::test::sectionBytes(SortedGlobally, {{1, 0, 1, {1, 2}}});
    std::vector<uint8_t> longer = good;
    longer.push_back(0xEE);
    const std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
    struct Case {
        std::vector<uint8_t> file;
        int result;
        const char* warning;
    };
    const Case cases[] = {
        {good, 0, ""},
        {longer, 0, "holds more bytes than its descriptor gives; they are not copied\n"},
        {shorter, -1, "ends 1 bytes before the end its descriptor gives\n"},
        {std::vector<uint8_t>(kSectionDescriptorSize, 0), -1, "is unsorted and doesn't meet MIN sorting requirements\n"},
        {pwr::test::sectionBytes(3, {}), -1, "WARNING: invalid sorting description 3 stored in tmp result file: "},
        {std::vector<uint8_t>(10, 0), -1, "WARNING: EOF while reading result file?!\n"},
    };
    for (const Case& c : cases) {
        m_env.debug().clear();
        pwr::test::writeBytes(path("section"), c.file);
        EXPECT_EQ(m_plugin->writeResultFile(path("out.pv2"), system, {}, {path("section")}), c.result);
        EXPECT_NE(warnings().find(c.warning), std::string::npos) << warnings();
        if (c.result == 0) {
            const std::vector<uint8_t> out = pwr::test::readBytes(path("out.pv2"));
            // Compares from the back: the result must end with the good section byte for byte. For
            // the longer file this shows that the extra 0xEE was left behind.
            EXPECT_TRUE(std::equal(good.rbegin(), good.rend(), out.rbegin()));
            pwr::PVBuffer buffer;
            ASSERT_EQ(m_plugin->readResultFile(path("out.pv2"), 0x07EA0100, m_system, m_list, buffer), 0);
            EXPECT_EQ(drain(buffer).size(), 1u);
        }
    }
}

// A section file that cannot be opened makes the write return -1 at that point. What was written
// before it stays in the output, and the files listed after it are not tried.
TEST_F(PV2ResultFileTest, AppendingStopsAtTheFirstSectionFileThatFails) {
    const pwr::SystemMetadata system = pwr::test::machineWithThreads(2);
    const std::vector<uint8_t> first = pwr::test::sectionBytes(SortedGlobally, {{1, 0, 1, {}}});
    pwr::test::writeBytes(path("first"), first);
    pwr::test::writeBytes(path("third"), pwr::test::sectionBytes(SortedGlobally, {{3, 0, 3, {}}}));
    // A result written without any section files gives the size of the header and metadata alone,
    // against which the failed output is measured.
    ASSERT_EQ(m_plugin->writeResultFile(path("head.pv2"), system, {}, {}), 0);
    const std::size_t head = pwr::test::readBytes(path("head.pv2")).size();
    EXPECT_EQ(m_plugin->writeResultFile(path("out.pv2"), system, {}, {path("first"), path("missing"), path("third")}),
              -1);
    EXPECT_NE(warnings().find("WARNING: ERROR appending contents of tmp file " + path("missing") + "\n"),
              std::string::npos);
    // Header, metadata and the first section, and nothing more. The third file exists and is
    // valid, so its absence here shows that the loop stopped and did not just pass over the
    // missing file.
    EXPECT_EQ(pwr::test::readBytes(path("out.pv2")).size(), head + first.size());
}

// Takes the other way of writing a result, from the messages of a buffer and not from section
// files. Two stores hold the messages, and the file must hold them merged into one section, which
// reads back as one store.
TEST_F(PV2ResultFileTest, RecordsOfABufferAreWrittenAsOneGloballySortedSection) {
    pwr::SystemMetadata system = pwr::test::machineWithThreads(4);
    pwr::MetricMetadata metric(2, 2);
    std::vector<pwr::Metadata*> list = {&metric};
    {
        pwr::PVBuffer source(new pwr::PVExtensibleBackingStore(), 2);
        const std::vector<uint8_t> payload = {4, 2};
        // Stamps 5, 2 and 9 go in on processors 1, 0 and 0, each store in time order by itself, so
        // the order 2, 5, 9 in the file must come from the merge. These records end with the loop
        // while the buffer is written out after it, so the test relies on put_msg having taken the
        // payload bytes.
        for (const Record& r : std::vector<Record>{{5, 1, 5, {}}, {2, 0, 2, payload}, {9, 0, 9, {}}}) {
            pv_driver_msg message{r.tsc, r.cpu, 1, 2, r.id, static_cast<uint16_t>(r.payload.size()),
                                  const_cast<uint8_t*>(r.payload.data())};
            ASSERT_EQ(source.put_msg(&message, r.cpu), 0);
        }
        ASSERT_EQ(m_plugin->writeContinuousResult(path("conv.pv2"), system, list, source), 0);
    }
    ASSERT_EQ(read(path("conv.pv2")), 0);
    EXPECT_EQ(m_buffer.getStoreCount(), 1u);
    EXPECT_EQ(drain(m_buffer), (std::vector<Drained>{{2, 0, 2, {4, 2}}, {5, 1, 5, {}}, {9, 0, 9, {}}}));
    // Header word, two metadata sections, then 47 + 17 + 15 + 15 bytes.
    const std::vector<uint8_t> bytes = pwr::test::readBytes(path("conv.pv2"));
    SectionDescriptor last;
    // Both the descriptor and the body take 47 bytes, so going back twice 47 from the end of the
    // file reaches the start of the last descriptor. The equal numbers are chance: the body's 47
    // is 17 + 15 + 15.
    std::memcpy(&last, bytes.data() + bytes.size() - 47 - 47, sizeof(last));
    EXPECT_EQ(last.size, 47u);
    EXPECT_EQ(last.sorting, SortedGlobally);
}

// A record whose length cannot be right costs its own bytes, said once with the file and the
// offset, and no other record: the reader finds the next record it can place. So does one whose
// length lands on a later record's boundary, passing over the records between (they are read).
// A record stamped out of order with both its neighbours is the one left out, and so is one
// stamped outside the collection, or one of a message the metadata does not name (a damaged id:
// no plug-in takes it), each said. Each in a section of 200 KB (a length of 0xFFFF lands inside
// it), sorted globally and per CPU.
TEST_F(PV2ResultFileTest, ADamagedRecordIsTheOneLostAndTheRecordsAfterItAreRead) {
    // With 16 bytes of payload a record takes 31, so the section has 186,000 bytes and the damaged
    // record starts at 93,000. Even a length of 65,535 from there ends inside the section, so the
    // reader cannot spot it by the end of the data alone.
    constexpr std::size_t kRecords = 6000;
    constexpr std::size_t kDamaged = 3000;
    std::vector<Record> records;
    for (std::size_t i = 0; i < kRecords; ++i) {
        // Stamped as a machine's clock stamps them, hours after its boot: a header's stamp is
        // what tells a record of a message the metadata does not name from bytes that hold none.
        records.push_back({50'000'000'000'000 + 10 * i, static_cast<uint16_t>(i % 2), static_cast<uint8_t>(1 + i % 4),
                           std::vector<uint8_t>(16, static_cast<uint8_t>(i))});
    }
    pwr::SystemMetadata system = pwr::test::machineWithThreads(2);
    // The collection's bounds are the first and last stamps. They decide between a stamp that is
    // merely out of order and one outside the collection, which are reported in different words.
    system.startTSC = records.front().tsc;
    system.stopTSC = records.back().tsc;
    std::vector<std::unique_ptr<pwr::MsgMetadata>> messages;
    std::vector<const pwr::Metadata*> listed;
    // The metadata names the messages 1 to 4 of plug-in 1 and metric 2, which are the ids the
    // records carry. The unique pointers own them; the list of plain pointers just serves the
    // serializer.
    for (int id = 1; id <= 4; ++id) {
        messages.push_back(std::make_unique<pwr::MsgMetadata>(1, 2, id));
        listed.push_back(messages.back().get());
    }
    // The other offsets used below count from the same place: the stamp at 0 to 7, the plug-in id
    // at 10 and the message id at 12.
    constexpr std::size_t kLength = 13;  // of the payload length in a record's header
    // The kind of note a case must bring up: a span of unreadable bytes, a stamp out of order with
    // its neighbours, ids the metadata does not name, or a stamp outside the collection.
    enum class Told { kLost, kStray, kUnknownIds, kOutside };
    // One kind of damage: the bytes written over a record, starting at the given offset from the
    // record's start, and the note expected for it.
    struct Case {
        const char* name;
        std::size_t at;  // of the bytes changed in the damaged record
        std::vector<uint8_t> bytes;
        Told told;
    };
    // Both false stamps stay inside the collection, which goes on for 29,990 ticks after this
    // record and began 30,000 before it. They must therefore be found by comparison with the
    // neighbours and not by the bounds.
    const uint64_t later = records[kDamaged].tsc + 6000;  // past the next 600 records
    const uint64_t earlier = records[kDamaged].tsc - 5000;
    const auto bytesOf = [](uint64_t stamp) {
        return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&stamp), reinterpret_cast<const uint8_t*>(&stamp) + 8);
    };
    // Lengths of 16 + 31 and 16 + 600 * 31 = 18,616 land exactly on the start of a later record,
    // here 3002 and 3601, so the bytes found there look right and the reader must still notice the
    // records it jumped over. In the last case byte 7 is the highest byte of the stamp, and 0x7F
    // there makes it larger than any in the collection.
    const Case cases[] = {
        {"length 0xFFFF", kLength, {0xFF, 0xFF}, Told::kLost},
        {"length 0", kLength, {0, 0}, Told::kLost},
        {"length one short", kLength, {15, 0}, Told::kLost},
        {"length one long", kLength, {17, 0}, Told::kLost},
        {"length over the next record", kLength, {16 + 31, 0}, Told::kLost},
        {"length over 600 records", kLength, {static_cast<uint8_t>((16 + 600 * 31) & 0xFF),
                                              static_cast<uint8_t>((16 + 600 * 31) >> 8)},
         Told::kLost},
        {"a message id the result has not", 12, {99}, Told::kUnknownIds},
        {"a plug-in id the result has not", 10, {0xFE}, Told::kUnknownIds},
        {"stamped later", 0, bytesOf(later), Told::kStray},
        {"stamped earlier", 0, bytesOf(earlier), Told::kStray},
        {"stamped far outside the collection", 7, {0x7F}, Told::kOutside},
    };
    for (const uint16_t sorting : {uint16_t{SortedGlobally}, uint16_t{SortedPerCpu}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sorting == SortedPerCpu ? ", sorted per CPU" : ""));
            std::vector<uint8_t> file = headerWord(0x07EA0100);
            append(file, metadataSection({&system}));
            append(file, metadataSection(listed));
            // Taken before the section is appended, when the file's size is still the start of its
            // descriptor. It serves twice: to place the damage, and as the offset the note must
            // name.
            const std::size_t damagedAt = file.size() + kSectionDescriptorSize + kDamaged * 31;
            append(file, pwr::test::sectionBytes(sorting, records));
            // Bytes are replaced, not inserted, so the file and the descriptor keep their sizes
            // and every later record stays where it was.
            std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(damagedAt + c.at));
            pwr::test::writeBytes(path("damaged.pv2"), file);
            m_env.errors().clear();
            pwr::PVBuffer buffer;
            std::vector<pwr::Metadata*> list;
            ASSERT_EQ(m_plugin->readResultFile(path("damaged.pv2"), 0x07EA0100, m_system, list, buffer), 0);
            for (pwr::Metadata* record : list) {
                delete record;
            }
            std::vector<Drained> expected;
            for (std::size_t i = 0; i < kRecords; ++i) {
                if (i != kDamaged) {
                    expected.push_back({records[i].tsc, records[i].cpu, records[i].id, records[i].payload});
                }
            }
            const std::vector<Drained> read = drain(buffer);
            EXPECT_EQ(read.size(), expected.size());
            // Compared as one truth value beside the sizes, so that a failure does not print
            // thousands of records.
            EXPECT_TRUE(read == expected);
            // Damaged lengths are reported as 31 bytes at an offset, since no record could be read
            // there. The other three kinds are counted as records, because their headers could be
            // read and the record was then left out. The text stops at the bracket, so the reason
            // given after it is not checked.
            const std::string said =
                c.told == Told::kStray ? path("damaged.pv2") +
                                             ": 1 record stamped out of order with the records around it (a "
                                             "damaged timestamp) left out"
                : c.told == Told::kUnknownIds
                    ? path("damaged.pv2") + ": 1 record carries a plug-in, metric or message id that no message of "
                                            "the result has (a damaged id): left out"
                : c.told == Told::kOutside
                    ? path("damaged.pv2") + ": 1 record stamped outside the collection, or carrying an event "
                                            "stamped so (a damaged timestamp), left out"
                    : "31 bytes of " + path("damaged.pv2") + " could not be read at offset " +
                          std::to_string(damagedAt) + " (";
            EXPECT_NE(m_env.errors().text().find("WARNING: the result " + path("damaged.pv2") + " is incomplete: " + said),
                      std::string::npos)
                << m_env.errors().text();
        }
    }
}

// A section's first record with a damaged plug-in id is lost alone: the reader resumes on the
// record after it, not on bytes of its payload that pass for a header of a message the result has,
// whose stamp lies far outside the collection (taking them would make every later record of its
// processor out of order).
TEST_F(PV2ResultFileTest, AResumptionIsOnARecordStampedInsideTheCollection) {
    std::vector<Record> records;
    for (std::size_t i = 0; i < 200; ++i) {
        records.push_back({50'000'000'000'000 + 10 * i, static_cast<uint16_t>(i % 2), static_cast<uint8_t>(1 + i % 4),
                           std::vector<uint8_t>(16, static_cast<uint8_t>(i))});
    }
    // The first record's payload: a header of message (1, 2, 1) on processor 1, stamped 7.9e18,
    // with one byte of payload, ending where the record does.
    pv_driver_msg_wire fake{7'900'000'000'000'000'000ull, 1, 1, 2, 1, 1};
    // The false header takes 15 of the payload's 16 bytes and claims 1 byte of payload, so it ends
    // exactly where the second record begins. Neither its ids nor its length give it away; its
    // stamp does.
    std::memcpy(records[0].payload.data(), &fake, sizeof(fake));
    pwr::SystemMetadata system = pwr::test::machineWithThreads(2);
    // The collection ends 1,990 ticks after it starts, near 5e13. The false header's 7.9e18 is far
    // beyond that, and without these bounds the reader would have nothing to hold against it.
    system.startTSC = records.front().tsc;
    system.stopTSC = records.back().tsc;
    std::vector<std::unique_ptr<pwr::MsgMetadata>> messages;
    std::vector<const pwr::Metadata*> listed;
    for (int id = 1; id <= 4; ++id) {
        messages.push_back(std::make_unique<pwr::MsgMetadata>(1, 2, id));
        listed.push_back(messages.back().get());
    }
    for (const uint16_t sorting : {uint16_t{SortedGlobally}, uint16_t{SortedPerCpu}}) {
        SCOPED_TRACE(sorting == SortedPerCpu ? "sorted per CPU" : "sorted globally");
        std::vector<uint8_t> file = headerWord(0x07EA0100);
        append(file, metadataSection({&system}));
        append(file, metadataSection(listed));
        const std::size_t firstAt = file.size() + kSectionDescriptorSize;
        append(file, pwr::test::sectionBytes(sorting, records));
        // The true first record now carries a plug-in id the metadata does not name, so the reader
        // has to look for the next place to go on. The false header, 15 bytes further, is the
        // first that could tempt it.
        file[firstAt + 10] = 0xFE;  // its plug-in id
        pwr::test::writeBytes(path("damaged.pv2"), file);
        m_env.errors().clear();
        pwr::PVBuffer buffer;
        std::vector<pwr::Metadata*> list;
        ASSERT_EQ(m_plugin->readResultFile(path("damaged.pv2"), 0x07EA0100, m_system, list, buffer), 0);
        for (pwr::Metadata* record : list) {
            delete record;
        }
        std::vector<Drained> expected;
        // Everything from the second record on must come back, on both processors.
        for (std::size_t i = 1; i < records.size(); ++i) {
            expected.push_back({records[i].tsc, records[i].cpu, records[i].id, records[i].payload});
        }
        EXPECT_TRUE(drain(buffer) == expected);
        // The loss is one whole record, 31 bytes from its own start, so the false header inside it
        // was passed over along with the rest.
        EXPECT_NE(m_env.errors().text().find("31 bytes of " + path("damaged.pv2") + " could not be read at offset " +
                                             std::to_string(firstAt) + " ("),
                  std::string::npos)
            << m_env.errors().text();
        // Had the false header been taken, the later records of processor 1 would all be stamped
        // before it and this note would appear.
        EXPECT_EQ(m_env.errors().text().find("out of order"), std::string::npos) << m_env.errors().text();
    }
}

}  // namespace
