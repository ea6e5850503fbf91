// The ".etl" result: the info log written after a collection, and the session logs and
// the sections companion read back into stores.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "buffer/pv_buffer.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "os/trace_file.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/core/event_log_support.h"
#include "plugins/core/collection/tmp_section_file.h"
#include "plugins/core/results/pvw2_result_file.h"
#include "plugins/core_test_support.h"
#include "support/scoped_directory.h"

namespace {

using pwr::test::Event;
namespace fs = std::filesystem;

pwr::CollectorMetadata* dataFile(const std::string& key, const std::string& value) {
    auto* record = new pwr::CollectorMetadata("DATA-FILE");
    record->addValue(key, value);
    return record;
}

pwr::CollectorMetadata* etwEntry(int plugin, int metric, int msg, const std::string& provider,
                                 const std::vector<std::string>& ids) {
    auto* record = new pwr::CollectorMetadata("ETW");
    record->addValue("PluginID", std::to_string(plugin));
    record->addValue("MetricID", std::to_string(metric));
    record->addValue("MsgID", std::to_string(msg));
    record->addValue("ProviderName", provider);
    for (const std::string& id : ids) {
        record->addValue("ProviderEventID", id);
    }
    return record;
}

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        pwr::test::putU32(bytes, w);
    }
    return bytes;
}

class EtlResultFileTest : public ::testing::Test {
  protected:
    EtlResultFileTest() : m_env(PW_LOG_LEVEL_WARNING), m_dir("etl") {
        m_system = pwr::test::machineWithThreads(2);
        m_system.startTSC = 100;
        m_system.pvaClockFreqMHz = 10.0f;  // the times of a result count in its clock
        m_system.stopTSC = 200;
    }
    ~EtlResultFileTest() override {
        clear(m_written);
        clear(m_read);
    }
    static void clear(std::vector<pwr::Metadata*>& list) {
        for (pwr::Metadata* record : list) {
            delete record;
        }
        list.clear();
    }
    std::string path(const std::string& name) const { return m_dir.path() + "/" + name; }
    int write(const std::vector<std::string>& sections = {}) {
        return m_plugin.writeResultFile(path("out.etl"), m_system, m_written, sections);
    }
    int read() {
        return m_plugin.readResultFile(path("out.etl"), m_system.appVersion, m_restored, m_read, m_buffer);
    }
    const std::string& warnings() { return m_env.debug().text(); }
    const std::string& errors() { return m_env.errors().text(); }

    pwr::test::ScopedEnvironment m_env;
    pwr::test::ScopedWorkingDirectory m_dir;
    PVW2ResultFile m_plugin;
    pwr::SystemMetadata m_system;
    std::vector<pwr::Metadata*> m_written;
    pwr::SystemMetadata m_restored;
    std::vector<pwr::Metadata*> m_read;
    pwr::PVBuffer m_buffer;
};

TEST_F(EtlResultFileTest, EveryLogAndTheSectionsComeBackInStoreOrder) {
    m_written = {etwEntry(3, 1, 2, "Microsoft-Windows-Kernel-Power", {"42"}),
                 etwEntry(5, 2, 7, "NT Kernel Logger", {}), dataFile("ETL", "_extraSession"),
                 dataFile("ETL", "_hwSession"), dataFile("ETL", "_osSession")};
    pwr::test::writeEventFile(path("out_extraSession.etl"),
                              {{kKernelPowerProviderGuid, 42, 0, 150, 1, u32s({5})},
                               {kKernelPowerProviderGuid, 41, 0, 151, 1, u32s({5})}});
    pwr::test::writeEventFile(path("out_hwSession.etl"),
                              {{kCollectionDriverGuid, 7001, 0, 1, 0,
                                pwr::test::sampleBatch(0, 150, 1, {{1, 2, 3, {10}}, {1, 2, 4, {}}})}});
    pwr::test::writeEventFile(path("out_osSession.etl"),
                              {{kPowerEventClass, 0, 51, 150, 1, u32s({0, 0, 1800})},
                               {kPowerEventClass, 0, 58, 160, 1, u32s({1})}});
    pwr::test::writeBytes(path("constants.tmp"),
                          pwr::test::sectionBytes(SortedGlobally, {{150, 0, 9, {'x'}}}));
    ASSERT_EQ(write({path("constants.tmp")}), 0) << warnings();
    EXPECT_TRUE(fs::exists(path("out_infoSession.etl")));
    EXPECT_TRUE(fs::exists(path("out_sections.pv2")));
    EXPECT_FALSE(fs::exists(path("out.etl")));

    ASSERT_EQ(read(), 0) << warnings();
    EXPECT_EQ(m_restored.hostName, m_system.hostName);
    // The records written, the companion's entry, the run's name, then the start values of ids 5.2.
    ASSERT_EQ(m_read.size(), m_written.size() + 3);
    const auto* companion = dynamic_cast<const pwr::CollectorMetadata*>(m_read[m_written.size()]);
    ASSERT_NE(companion, nullptr);
    EXPECT_EQ(companion->getValues(), (pwr::MetadataValues{{"PV2", "_sections"}}));
    const auto* run = dynamic_cast<const pwr::CollectorMetadata*>(m_read[m_written.size() + 1]);
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(run->getValues().size(), 1u);
    EXPECT_EQ(run->getValues()[0].first, "RUN");
    EXPECT_EQ(run->getValues()[0].second.rfind(std::to_string(::getpid()) + "-", 0), 0u);
    const auto* starts = dynamic_cast<const pwr::MetricMetadata*>(m_read.back());
    ASSERT_NE(starts, nullptr);
    EXPECT_EQ(starts->getPluginID(), 5);
    EXPECT_EQ(starts->getValues(),
              (pwr::MetadataValues{{"THREAD-INIT-CSTATE:1", "2"}, {"THREAD-INIT-PSTATE:1", "1800"}}));
    // Extra (1), hardware (one per thread: 2), OS and OS rundown (2), the globally sorted
    // section of the companion (1).
    EXPECT_EQ(m_buffer.getStoreCount(), 1u + 2u + 2u + 1u);
    const auto drained = pwr::test::drainAll(m_buffer);
    std::vector<std::tuple<uint64_t, int, int>> got;
    for (const auto& r : drained) {
        got.emplace_back(r.tsc, r.plugin, r.msg);
    }
    // Equal timestamps leave in store order: extra, hardware, OS, sections.
    EXPECT_EQ(got, (std::vector<std::tuple<uint64_t, int, int>>{
                       {150, 3, 2}, {150, 1, 3}, {150, 1, 4}, {150, 5, 7}, {150, 1, 9}, {160, 5, 7}}));
}

// A record too large for one event of the info log is left out with an ERROR line; the
// result, with its other records and the collected samples, is kept.
TEST_F(EtlResultFileTest, ARecordTooLargeForTheInfoLogIsLeftOutAndTheRestIsKept) {
    auto* rules = new pwr::MetricMetadata(4, 0);
    rules->addValue("e,DESCRIPTION", std::string(70000, 'x'));
    m_written = {etwEntry(3, 1, 2, "Microsoft-Windows-Kernel-Power", {"42"}), rules, dataFile("ETL", "_hwSession")};
    pwr::test::writeEventFile(path("out_hwSession.etl"),
                              {{kCollectionDriverGuid, 7001, 0, 1, 0,
                                pwr::test::sampleBatch(0, 150, 1, {{1, 2, 3, {10}}})}});
    ASSERT_EQ(write(), 0) << warnings();
    EXPECT_NE(m_env.errors().text().find("ERROR: a metadata record (type 1, plug-in 4) could not be stored"),
              std::string::npos)
        << m_env.errors().text();

    ASSERT_EQ(read(), 0) << warnings();
    // The two other records and the run's name.
    ASSERT_EQ(m_read.size(), 3u);
    EXPECT_NE(dynamic_cast<const pwr::CollectorMetadata*>(m_read[0]), nullptr);
    EXPECT_NE(dynamic_cast<const pwr::CollectorMetadata*>(m_read[1]), nullptr);
    EXPECT_EQ(pwr::test::drainAll(m_buffer).size(), 1u);
}

// System metadata that no event can hold fails the info log with the cause named (the command
// line of a collection is kept short enough, see SystemMetadata::setCommandLine).
TEST_F(EtlResultFileTest, SystemMetadataTooLargeForAnEventIsNamedWithItsSize) {
    m_system.commandLine = {std::string(60000, 'x'), std::string(10000, 'y')};
    EXPECT_EQ(m_plugin.writeResultStart(path("out.etl"), m_system, m_written), -1);
    EXPECT_NE(errors().find("ERROR: the system metadata cannot be stored in the infoSession: its "),
              std::string::npos)
        << errors();
    EXPECT_NE(errors().find(" bytes exceed the 65531 bytes an event holds\n"), std::string::npos) << errors();
}

TEST_F(EtlResultFileTest, TheMarkerIsTheVersionWithBit63) {
    ASSERT_EQ(write(), 0) << warnings();
    pwr::os::TraceFileReader reader;
    ASSERT_EQ(reader.open(path("out_infoSession.etl")), 0u);
    pwr::os::EventRecord record;
    ASSERT_TRUE(reader.next(record));
    const auto& d = record.eventHeader.eventDescriptor;
    EXPECT_EQ(d.id, 3000);
    EXPECT_EQ(d.opcode, 30);
    EXPECT_EQ(d.version, 2);
    EXPECT_EQ(d.channel, 16);
    EXPECT_EQ(d.task, 3000);
    EXPECT_EQ(d.keyword, 0x8000000000000000ULL);
    ASSERT_EQ(record.userDataLength, 8);
    uint64_t word;
    std::memcpy(&word, record.userData, 8);
    EXPECT_EQ(word, uint64_t{m_system.appVersion} | (uint64_t{1} << 63));
    ASSERT_TRUE(reader.next(record));
    EXPECT_EQ(record.eventHeader.eventDescriptor.id, 3001);
    // The one record: the run's name.
    ASSERT_TRUE(reader.next(record));
    EXPECT_EQ(record.eventHeader.eventDescriptor.id, 3002);
    EXPECT_FALSE(reader.next(record));
}

TEST_F(EtlResultFileTest, RecordsAreReadUnderTheVersionOfTheMarker) {
    m_system.appVersion = 0x07E30100;  // an older writer
    ASSERT_EQ(write(), 0) << warnings();
    ASSERT_EQ(m_plugin.readResultFile(path("out.etl"), 0x07EA0100, m_restored, m_read, m_buffer), 0);
    EXPECT_EQ(getInfoSessionVersion(), 0x07E30100u);
}

TEST_F(EtlResultFileTest, WhichLogsAreRead) {
    struct Case {
        const char* name;
        std::vector<std::string> suffixes;  // DATA-FILE "ETL" entries
        std::vector<std::string> present;   // logs written
        int result;
        std::size_t stores;
    };
    const std::vector<Case> cases = {
        {"no DATA-FILE: only the info log", {}, {}, 0, 0},
        {"_osSession alone: ordinary and rundown stores", {"_osSession"}, {"_osSession"}, 0, 2},
        {"an unknown suffix adds nothing", {"_other"}, {}, 0, 0},
        // A finished run's log that is missing costs its own events only (said as a loss).
        {"a missing extra log leaves the others read",
         {"_extraSession", "_hwSession", "_osSession"},
         {"_hwSession", "_osSession"},
         0,
         4},
    };
    for (const Case& c : cases) {
        clear(m_written);
        clear(m_read);
        for (const auto& entry : fs::directory_iterator(m_dir.path())) {
            fs::remove(entry.path());
        }
        for (const std::string& suffix : c.suffixes) {
            m_written.push_back(dataFile("ETL", suffix));
        }
        for (const std::string& suffix : c.present) {
            pwr::test::writeEventFile(path("out" + suffix + ".etl"), {});
        }
        ASSERT_EQ(write(), 0) << c.name;
        pwr::PVBuffer buffer;
        EXPECT_EQ(m_plugin.readResultFile(path("out.etl"), 0, m_restored, m_read, buffer), c.result)
            << c.name;
        EXPECT_EQ(buffer.getStoreCount(), c.stores) << c.name;
    }
}

TEST_F(EtlResultFileTest, AMissingInfoLogReadsNothing) {
    m_written = {dataFile("ETL", "_osSession")};
    pwr::test::writeEventFile(path("out_osSession.etl"), {});
    EXPECT_EQ(read(), -1);
    EXPECT_NE(warnings().find("WARNING: ERROR Processing collection metadata failed."), std::string::npos);
    EXPECT_TRUE(m_read.empty());
    EXPECT_EQ(m_buffer.getStoreCount(), 0u);
}

TEST_F(EtlResultFileTest, ALogCutInsideARecordKeepsTheRecordsBeforeTheCut) {
    m_written = {dataFile("ETL", "_hwSession")};
    ASSERT_EQ(write(), 0);
    pwr::test::writeEventFile(
        path("out_hwSession.etl"),
        {{kCollectionDriverGuid, 7001, 0, 1, 0, pwr::test::sampleBatch(0, 110, 0, {{1, 1, 1, {}}})},
         {kCollectionDriverGuid, 7001, 0, 2, 0, pwr::test::sampleBatch(0, 120, 0, {{1, 1, 2, {}}})}});
    fs::resize_file(path("out_hwSession.etl"), fs::file_size(path("out_hwSession.etl")) - 3);
    EXPECT_EQ(read(), 0);
    // The loss is said once, naming the log, where it was cut and how many bytes are lost,
    // on the console and in the reports.
    const std::string note = "the result " + path("out.etl") + " is incomplete: " + path("out_hwSession.etl") +
                             ": the file ends inside the event record at offset ";
    EXPECT_NE(errors().find("WARNING: " + note), std::string::npos) << errors();
    // The samples after the last record read are lost to every table built from them: the same
    // line names the log and the time, and the plug-ins' samples end there.
    EXPECT_NE(
        errors().find(" bytes cut) after 1 whole events; " + path("out_hwSession.etl") +
                      ": its records end at 0.00 ms of the collection's 0.01 ms: the samples of the last "
                      "0.01 ms are lost, and every table built from them gives that time as not measured\n"),
        std::string::npos)
        << errors();
    ASSERT_EQ(m_env.env().getQueuedMessages().size(), 1u);
    EXPECT_EQ(m_env.env().getQueuedMessages().front().rfind("WARNING: " + note, 0), 0u);
    const auto drained = pwr::test::drainAll(m_buffer);
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].tsc, 110u);
    std::vector<std::string> ends;
    for (const pwr::Metadata* record : m_read) {
        const auto* entry = dynamic_cast<const pwr::CollectorMetadata*>(record);
        for (const auto& [key, value] : entry != nullptr ? entry->getValues() : pwr::MetadataValues{}) {
            if (key == pwr::kSamplesEndKey) {
                ends.push_back(value);
            }
        }
    }
    EXPECT_EQ(ends, std::vector<std::string>{"1 110 " + path("out_hwSession.etl")});
}

// Sample batches the replay cannot read whole are warned of one by one; their count is
// said once at the default verbosity as a loss of the result, and every whole sample is kept.
TEST_F(EtlResultFileTest, MalformedSampleBatchesAreCountedAsALossOfTheResult) {
    m_written = {dataFile("ETL", "_hwSession")};
    ASSERT_EQ(write(), 0);
    auto cut = pwr::test::sampleBatch(0, 130, 0, {{1, 1, 3, {7}}, {1, 1, 4, {8, 9}}});
    cut.resize(cut.size() - 4);  // the second sample runs past the end of its batch
    pwr::test::writeEventFile(
        path("out_hwSession.etl"),
        {{kCollectionDriverGuid, 7001, 0, 1, 0, pwr::test::sampleBatch(0, 110, 0, {{1, 1, 1, {}}})},
         {kCollectionDriverGuid, 7001, 0, 2, 0, std::vector<uint8_t>(5, 0)},
         {kCollectionDriverGuid, 7001, 0, 3, 0, cut}});
    EXPECT_EQ(read(), 0);
    EXPECT_NE(warnings().find("has no whole header and is dropped"), std::string::npos) << warnings();
    const std::string note = "WARNING: the result " + path("out.etl") + " is incomplete: " +
                             path("out_hwSession.etl") + ": 2 records left out, each named at -d 2\n";
    EXPECT_EQ(errors(), note);
    const auto drained = pwr::test::drainAll(m_buffer);
    ASSERT_EQ(drained.size(), 2u);
    EXPECT_EQ(drained[1].tsc, 130u);
}

// The info log written as the collection starts has no stop time: read alone, the result
// spans its records and says that the collection did not end. Its collectors had no section
// open (it lists none), so no sections file is missed.
TEST_F(EtlResultFileTest, AResultWhoseCollectionNeverEndedSpansItsRecords) {
    m_written = {dataFile("ETL", "_hwSession")};
    ASSERT_EQ(m_plugin.writeResultStart(path("out.etl"), m_system, m_written), 0);
    pwr::test::writeEventFile(
        path("out_hwSession.etl"),
        {{kCollectionDriverGuid, 7001, 0, 1, 0, pwr::test::sampleBatch(0, 150, 0, {{1, 1, 1, {}}})},
         {kCollectionDriverGuid, 7001, 0, 2, 0, pwr::test::sampleBatch(0, 170, 0, {{1, 1, 2, {}}})}});
    EXPECT_EQ(read(), 0) << warnings();
    EXPECT_EQ(m_restored.stopTSC, 170u);
    EXPECT_LE(m_restored.startTSC, 150u);
    EXPECT_NE(errors().find("WARNING: the result " + path("out.etl") + " is incomplete: " +
                              path("out_infoSession.etl") + " has no end record: the collection did not end\n"),
              std::string::npos)
        << errors();
    EXPECT_EQ(pwr::test::drainAll(m_buffer).size(), 2u);
}

// A collection killed before its first record has no span to take: its duration is not known
// (not the time from its start back to 1970), and the loss says why.
TEST_F(EtlResultFileTest, AResultWhoseCollectionNeverEndedWithoutRecordsHasNoKnownDuration) {
    m_written = {dataFile("ETL", "_hwSession")};
    ASSERT_EQ(m_plugin.writeResultStart(path("out.etl"), m_system, m_written), 0);
    pwr::test::writeEventFile(path("out_hwSession.etl"), {});
    EXPECT_EQ(read(), 0) << warnings();
    EXPECT_NE(m_restored.getCollectionHeader().find("\nCollection duration (sec): Unknown\n"), std::string::npos)
        << m_restored.getCollectionHeader();
    EXPECT_EQ(m_restored.getCollectionDurationSec(), 0.0);
    EXPECT_NE(errors().find(path("out.etl") +
                            " holds no record to take the collection's end from: its duration is not known"),
              std::string::npos)
        << errors();
}

// A killed run's collectors left their temporary sections, without descriptors, named with
// the collecting process's id and listed by the info log written at the start: they stand in
// for the companion, read up to their last whole record (one cut short is dropped and named),
// in their sorting; another process's are not touched, nor one of this process's id that the
// run did not make (a process of the same id killed earlier); an empty one holds nothing. The
// kernel collector's holds the latest readings of messages read only at the end, which stand
// in for their END samples; the features whose end readings it could not keep are named. The
// loss is said in one line.
TEST_F(EtlResultFileTest, AKilledRunsTemporarySectionsAreReadUpToTheirLastWholeRecord) {
    m_written = {dataFile("END-READS-NOT-KEPT", "dump-msr,tcss-state")};
    // The run's collectors opened their sections before it started.
    const std::string folder = m_dir.path() + "/";
    TmpSectionFile sections[4];
    const char* const stems[4] = {"PVConstantCollector_tmp", "PVFileCollector_tmp", "PVKernelCollector_tmp",
                                  "PVKernelCollector_tmp"};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(sections[i].open(folder, stems[i]), 0);
    }
    ASSERT_EQ(m_plugin.writeResultStart(path("out.etl"), m_system, m_written), 0);
    const auto record = [](uint64_t tsc, uint16_t cpu, uint8_t msg, std::vector<uint8_t> payload) {
        pv_driver_msg_wire header{tsc, cpu, 7, 1, msg, static_cast<uint16_t>(payload.size())};
        std::vector<uint8_t> bytes(sizeof(header));
        std::memcpy(bytes.data(), &header, sizeof(header));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    };
    const std::string pid = std::to_string(::getpid());
    const auto nameOf = [&folder](const TmpSectionFile& file) { return file.path().substr(folder.size()); };
    const struct {
        std::string name;
        std::vector<std::vector<uint8_t>> records;
        std::size_t cut;  // bytes of the last record left out
    } files[] = {{nameOf(sections[0]), {record(120, 0, 1, {1, 2}), record(160, 0, 1, {3})}, 0},
                 {nameOf(sections[1]), {record(130, 1, 2, {4}), record(150, 1, 2, {5, 6, 7})}, 2},
                 {"PVFileCollector_tmp_" + std::to_string(::getpid() + 1) + "_0", {record(140, 0, 9, {})}, 0},
                 {"PVFileCollector_tmp_" + pid + "_999999", {record(141, 0, 9, {})}, 0},
                 {nameOf(sections[2]), {record(145, 0, 3, {8, 0, 0, 0}), record(170, 0, 4, {})}, 0},
                 // A section killed before its first write-out is an empty file.
                 {nameOf(sections[3]), {}, 47}};
    for (const auto& file : files) {
        std::vector<uint8_t> bytes(47, 0);
        for (const auto& r : file.records) {
            bytes.insert(bytes.end(), r.begin(), r.end());
        }
        bytes.resize(bytes.size() - file.cut);
        std::ofstream(path(file.name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(read(), 0) << warnings() << errors();
    std::vector<std::pair<uint64_t, uint8_t>> got;
    for (const auto& drained : pwr::test::drainAll(m_buffer)) {
        got.emplace_back(drained.tsc, drained.msg);
    }
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint8_t>>{{120, 1}, {130, 2}, {145, 3}, {160, 1}, {170, 4}}));
    EXPECT_EQ(m_restored.stopTSC, 170u);
    const std::string said = errors();
    EXPECT_NE(said.find(path("out_sections.pv2") + " was not written: the collectors' sections are read from "
                                                   "their temporary files, up to their last second; dump-msr "
                                                   "and tcss-state have no end readings: they are taken only when a "
                                                   "collection ends"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("the last record of a collector section of " + path(files[1].name) +
                        " is cut short (16 bytes dropped)"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("WARNING"), said.rfind("WARNING")) << said;
    EXPECT_EQ(said.find("before the end of a collector section"), std::string::npos) << said;
}

// A run killed while its sections file was written: the file is only ever a part under its own
// name with ".part", but a damaged one under the name itself (empty, or a page of zeros) gives
// way, for a run that did not end, to the temporary sections the run was making it from.
TEST_F(EtlResultFileTest, ADamagedSectionsFileOfARunThatDidNotEndGivesWayToItsTemporarySections) {
    for (const std::size_t damaged : {std::size_t{0}, std::size_t{4096}}) {
        TmpSectionFile section;
        ASSERT_EQ(section.open(m_dir.path() + "/", "PVConstantCollector_tmp"), 0);
        ASSERT_EQ(m_plugin.writeResultStart(path("out.etl"), m_system, m_written), 0);
        pwr::test::writeBytes(section.path(), pwr::test::sectionBytes(SortedGlobally, {{150, 0, 9, {'x'}}}));
        pwr::test::writeBytes(path("out_sections.pv2"), std::vector<uint8_t>(damaged, 0));
        m_env.errors().clear();
        pwr::PVBuffer buffer;
        EXPECT_EQ(m_plugin.readResultFile(path("out.etl"), m_system.appVersion, m_restored, m_read, buffer), 0)
            << errors();
        EXPECT_EQ(pwr::test::drainAll(buffer).size(), 1u) << damaged;
        EXPECT_NE(errors().find(path("out_sections.pv2") + " cannot be read: the collectors' sections are read from "
                                                           "their temporary files, up to their last second"),
                  std::string::npos)
            << errors();
        clear(m_read);
    }
}

// Two runs under one name, the second stopped before its session began and before its end: the
// second removes the first run's files when it begins, and its result reads none of them put
// back beside it (copied from elsewhere), the hardware log that began before it nor the sections
// file that names the first run, and says so.
TEST_F(EtlResultFileTest, TheFilesAnotherRunLeftUnderTheSameNameAreLeftOut) {
    m_written = {dataFile("ETL", "_hwSession")};
    pwr::test::writeBytes(path("constants.tmp"), pwr::test::sectionBytes(SortedGlobally, {{150, 0, 9, {'x'}}}));
    ASSERT_EQ(m_plugin.writeResultStart(path("out.etl"), m_system, m_written), 0);
    pwr::test::writeEventFile(path("out_hwSession.etl"),
                              {{kCollectionDriverGuid, 7001, 0, 1, 0,
                                pwr::test::sampleBatch(0, 150, 1, {{1, 2, 3, {10}}})}},
                              1);
    ASSERT_EQ(write({path("constants.tmp")}), 0) << warnings();
    const std::vector<uint8_t> earlierLog = pwr::test::readBytes(path("out_hwSession.etl"));
    const std::vector<uint8_t> earlierSections = pwr::test::readBytes(path("out_sections.pv2"));

    ASSERT_EQ(m_plugin.writeResultStart(path("out.etl"), m_system, m_written), 0);
    EXPECT_FALSE(fs::exists(path("out_hwSession.etl")));
    EXPECT_FALSE(fs::exists(path("out_sections.pv2")));
    pwr::test::writeBytes(path("out_hwSession.etl"), earlierLog);
    pwr::test::writeBytes(path("out_sections.pv2"), earlierSections);
    EXPECT_EQ(read(), 0) << errors();
    EXPECT_TRUE(pwr::test::drainAll(m_buffer).empty());
    const std::string said = errors();
    EXPECT_NE(said.find(path("out_hwSession.etl") + " began before this run did ("), std::string::npos) << said;
    EXPECT_NE(said.find(path("out_sections.pv2") + " is another run's (" + std::to_string(::getpid()) + "-"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(") and is left out: the collectors' sections are lost"), std::string::npos) << said;
    EXPECT_EQ(said.find("WARNING"), said.rfind("WARNING")) << said;
}

// An info log that lost its last records (the run's name among them) takes every record from
// the run's sections file, which holds them whole, and says so; a sections file of another
// collection under the same name (its start and stop differ) is left out, and the log the
// surviving records name is read.
TEST_F(EtlResultFileTest, AnInfoLogThatLostRecordsTakesThemFromItsOwnSectionsFile) {
    m_written = {dataFile("ETL", "_hwSession")};
    pwr::test::writeEventFile(path("out_hwSession.etl"),
                              {{kCollectionDriverGuid, 7001, 0, 1, 0,
                                pwr::test::sampleBatch(0, 150, 1, {{1, 2, 3, {10}}})}});
    pwr::test::writeBytes(path("constants.tmp"), pwr::test::sectionBytes(SortedGlobally, {{150, 0, 9, {'x'}}}));
    ASSERT_EQ(write({path("constants.tmp")}), 0) << warnings();
    const std::string infoLog = path("out_infoSession.etl");
    fs::resize_file(infoLog, fs::file_size(infoLog) - 1);
    ASSERT_EQ(read(), 0) << errors();
    const std::string taken =
        "the run's records are taken from " + path("out_sections.pv2") + ", which holds them whole";
    EXPECT_NE(errors().find(taken), std::string::npos)
        << errors();
    EXPECT_EQ(pwr::test::drainAll(m_buffer).size(), 2u);

    // The same name written by another collection: its sections file stays, the cut log is put back.
    const std::string cutLog = pwr::test::fileText(infoLog);
    m_system.stopTSC = 300;
    pwr::test::writeBytes(path("constants.tmp"), pwr::test::sectionBytes(SortedGlobally, {{250, 0, 9, {'y'}}}));
    ASSERT_EQ(write({path("constants.tmp")}), 0) << warnings();
    pwr::test::writeBytes(infoLog, std::vector<uint8_t>(cutLog.begin(), cutLog.end()));
    m_env.errors().clear();
    pwr::PVBuffer again;
    std::vector<pwr::Metadata*> records;
    ASSERT_EQ(m_plugin.readResultFile(path("out.etl"), m_system.appVersion, m_restored, records, again), 0)
        << errors();
    clear(records);
    const std::string leftOut = path("out_sections.pv2") +
                                " holds another collection than the run's (its start and stop differ) and is left "
                                "out: the collectors' sections are lost";
    EXPECT_NE(errors().find(leftOut), std::string::npos)
        << errors();
    const auto drained = pwr::test::drainAll(again);
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].tsc, 150u);
}

TEST_F(EtlResultFileTest, AFailedSectionsWriteFailsTheResult) {
    EXPECT_EQ(write({path("missing.tmp")}), -1);
    EXPECT_FALSE(fs::exists(path("out_infoSession.etl")));
}

// A sections file that the disk cannot take: the failure names it and why, no part of it
// stays, and the logs that keep the run are named; -i reads them as an incomplete result.
TEST_F(EtlResultFileTest, ASectionsFileTheDiskCannotTakeIsNamedWithTheLogsThatKeepTheRun) {
    m_written = {dataFile("ETL", "_hwSession")};
    ASSERT_EQ(m_plugin.writeResultStart(path("out.etl"), m_system, m_written), 0);
    pwr::test::writeEventFile(path("out_hwSession.etl"), {});
    pwr::test::writeBytes(path("constants.tmp"), pwr::test::sectionBytes(SortedGlobally, {{150, 0, 9, {'x'}}}));
    // The sections file is written under its name with ".part" and renamed when whole.
    fs::create_symlink("/dev/full", path("out_sections.pv2.part"));
    EXPECT_EQ(write({path("constants.tmp")}), -1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("out_sections.pv2.part"))));
    EXPECT_FALSE(fs::exists(path("out_sections.pv2")));
    EXPECT_NE(errors().find("ERROR: cannot write " + path("out_sections.pv2") + ": No space left on device\n"),
              std::string::npos)
        << errors();
    EXPECT_NE(errors().find("ERROR: the result " + path("out.etl") +
                            " is not complete; the collected events are kept in " + path("out_infoSession.etl") +
                            ", " + path("out_hwSession.etl") + "\n"),
              std::string::npos)
        << errors();
    EXPECT_EQ(read(), 0) << errors();
}

// A finished run's hardware record stamped outside it (a damaged stamp) is left out and named;
// the others are read.
TEST_F(EtlResultFileTest, AHardwareRecordStampedOutsideAFinishedRunIsLeftOutAndNamed) {
    m_written = {dataFile("ETL", "_hwSession")};
    ASSERT_EQ(write(), 0);
    pwr::test::writeEventFile(
        path("out_hwSession.etl"),
        {{kCollectionDriverGuid, 7001, 0, 1, 0, pwr::test::sampleBatch(0, 110, 0, {{1, 1, 1, {}}})},
         {kCollectionDriverGuid, 7001, 0, 2, 0, pwr::test::sampleBatch(1, 120, 0, {{1, 1, 2, {}}})},
         {kCollectionDriverGuid, 7001, 0, 3, 0, pwr::test::sampleBatch(0, 130, 0, {{1, 1, 3, {}}})},
         {kTraceDriverGuid, 5006, 0, 99, 0, {1, 2, 3, 4}}});
    EXPECT_EQ(read(), 0);
    // The batch stamped past the run lies out of order with the batches around it in the file,
    // which is judged first; the trace driver's event is left out for its stamp outside.
    EXPECT_EQ(errors(), "WARNING: the result " + path("out.etl") + " is incomplete: " + path("out_hwSession.etl") +
                            ": 1 records stamped outside the collection (a damaged timestamp) are left out; " +
                            path("out_hwSession.etl") +
                            ": 1 sample batch stamped out of order with the batches around it (a damaged timestamp) "
                            "left out\n");
    std::vector<uint64_t> stamps;
    for (const auto& drained : pwr::test::drainAll(m_buffer)) {
        stamps.push_back(drained.tsc);
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{110, 130}));
}

// The info log of the run's end is written beside the start's and renamed over it when whole:
// one the disk cannot take leaves the start's log as it was, no part of the new one, and the
// run reads as one whose end was not written, its sections file and logs whole.
TEST_F(EtlResultFileTest, AnEndInfoLogTheDiskCannotTakeLeavesTheStartsLog) {
    m_written = {dataFile("ETL", "_hwSession")};
    ASSERT_EQ(m_plugin.writeResultStart(path("out.etl"), m_system, m_written), 0);
    const auto started = fs::file_size(path("out_infoSession.etl"));
    pwr::test::writeEventFile(
        path("out_hwSession.etl"),
        {{kCollectionDriverGuid, 7001, 0, 1, 0, pwr::test::sampleBatch(0, 150, 0, {{1, 1, 1, {}}})}});
    pwr::test::writeBytes(path("constants.tmp"), pwr::test::sectionBytes(SortedGlobally, {{160, 0, 9, {'x'}}}));
    fs::create_symlink("/dev/full", path("out_infoSession.etl.part"));
    EXPECT_EQ(write({path("constants.tmp")}), -1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("out_infoSession.etl.part"))));
    EXPECT_EQ(fs::file_size(path("out_infoSession.etl")), started);
    EXPECT_NE(errors().find("ERROR: cannot write " + path("out_infoSession.etl") + "\n"), std::string::npos)
        << errors();
    m_env.errors().clear();
    EXPECT_EQ(read(), 0) << errors();
    EXPECT_EQ(pwr::test::drainAll(m_buffer).size(), 2u);
    EXPECT_NE(errors().find(path("out_infoSession.etl") + " has no end record"), std::string::npos) << errors();

    // Whole, it takes the start's place and nothing stays beside it.
    clear(m_read);
    m_env.errors().clear();
    ASSERT_EQ(m_plugin.writeResultStart(path("out.etl"), m_system, m_written), 0);
    pwr::test::writeEventFile(
        path("out_hwSession.etl"),
        {{kCollectionDriverGuid, 7001, 0, 1, 0, pwr::test::sampleBatch(0, 150, 0, {{1, 1, 1, {}}})}});
    EXPECT_EQ(write({path("constants.tmp")}), 0) << errors();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("out_infoSession.etl.part"))));
    pwr::PVBuffer buffer;
    EXPECT_EQ(m_plugin.readResultFile(path("out.etl"), m_system.appVersion, m_restored, m_read, buffer), 0);
    EXPECT_EQ(m_restored.stopTSC, 200u);
    EXPECT_EQ(errors(), "");
}

// A finished run whose sections file is damaged (empty, cut inside its metadata, a byte flipped
// in its metadata) loses its sections only: the logs are read, the loss names the file, and the
// result is read.
TEST_F(EtlResultFileTest, ADamagedSectionsFileOfAFinishedRunCostsOnlyItsSections) {
    m_written = {dataFile("ETL", "_hwSession")};
    pwr::test::writeBytes(path("constants.tmp"), pwr::test::sectionBytes(SortedGlobally, {{160, 0, 9, {'x'}}}));
    ASSERT_EQ(m_plugin.writeResultStart(path("out.etl"), m_system, m_written), 0);
    pwr::test::writeEventFile(
        path("out_hwSession.etl"),
        {{kCollectionDriverGuid, 7001, 0, 1, 0, pwr::test::sampleBatch(0, 150, 0, {{1, 1, 1, {}}})}});
    ASSERT_EQ(write({path("constants.tmp")}), 0) << errors();
    const std::string companion = path("out_sections.pv2");
    const std::vector<uint8_t> whole = pwr::test::readBytes(companion);
    ASSERT_GT(whole.size(), 64u);
    // The sorting of its first section (after the 8-byte marker and the section's size).
    std::vector<uint8_t> flipped = whole;
    flipped[16] ^= 0xFF;
    for (const std::vector<uint8_t>& damaged :
         {std::vector<uint8_t>{}, std::vector<uint8_t>(whole.begin(), whole.begin() + 40), flipped}) {
        pwr::test::writeBytes(companion, damaged);
        m_env.errors().clear();
        clear(m_read);
        pwr::PVBuffer buffer;
        EXPECT_EQ(m_plugin.readResultFile(path("out.etl"), m_system.appVersion, m_restored, m_read, buffer), 0)
            << errors();
        EXPECT_EQ(pwr::test::drainAll(buffer).size(), 1u) << damaged.size();
        EXPECT_NE(errors().find(companion + " cannot be read: the collectors' sections are lost"), std::string::npos)
            << errors();
    }
}

TEST(EtlResultFileNames, SessionLogsAndCompanionFollowTheLastDot) {
    std::string name;
    ASSERT_TRUE(sectionsCompanionName("run.etl", name));
    EXPECT_EQ(name, "run_sections.pv2");
    ASSERT_TRUE(sectionsCompanionName("a.etl.etl", name));
    EXPECT_EQ(name, "a.etl_sections.pv2");
    EXPECT_FALSE(sectionsCompanionName("run.pv2", name));
}

}  // namespace

namespace {

// Every log of a result cut at any record keeps the records before the cut.
TEST_F(EtlResultFileTest, ALogCutAtAnyRecordKeepsWhatPrecedesIt) {
    m_written = {etwEntry(3, 1, 2, "Microsoft-Windows-Kernel-Power", {"5"}),
                 etwEntry(6, 1, 2, "NT Kernel Logger", {}), dataFile("ETL", "_extraSession"),
                 dataFile("ETL", "_hwSession"), dataFile("ETL", "_osSession")};
    ASSERT_EQ(write(), 0);
    const std::vector<uint8_t> user = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::map<std::string, std::vector<Event>> logs = {
        {"_extraSession",
         {{kKernelPowerProviderGuid, 5, 0, 1, 0, user},
          {kKernelPowerProviderGuid, 5, 0, 2, 0, user},
          {kKernelPowerProviderGuid, 5, 0, 3, 0, user}}},
        {"_hwSession",
         {{kTraceDriverGuid, 5006, 0, 101, 0, user},
          {kTraceDriverGuid, 5006, 0, 102, 0, user},
          {kTraceDriverGuid, 5006, 0, 103, 0, user}}},
        {"_osSession",
         {{kThreadEventClass, 0, 1, 1, 0, user},
          {kThreadEventClass, 0, 1, 2, 0, user},
          {kThreadEventClass, 0, 1, 3, 0, user}}},
    };
    const std::size_t header = pwr::os::kTraceFileHeaderSize;
    const std::size_t record = pwr::os::kEventRecordSize + user.size();
    for (const auto& [cutLog, unused] : logs) {
        // Cut inside the first record's image, the second record's user data, the last record.
        for (const std::size_t cut : {header + 50, header + record + 115, header + 2 * record + 1}) {
            for (const auto& [suffix, events] : logs) {
                pwr::test::writeEventFile(path("out" + suffix + ".etl"), events);
            }
            fs::resize_file(path("out" + cutLog + ".etl"), cut);
            clear(m_read);
            pwr::PVBuffer buffer;
            const int result = m_plugin.readResultFile(path("out.etl"), 0, m_restored, m_read, buffer);
            EXPECT_EQ(result, 0) << cutLog << " cut at " << cut;
            // The cut log keeps its whole records; the others are read whole.
            const std::size_t kept = (cut - header) / record;
            EXPECT_EQ(pwr::test::drainAll(buffer).size(), 6 + kept) << cutLog << " cut at " << cut;
            EXPECT_NE(errors().find(path("out" + cutLog + ".etl") + ": the file ends inside the event record"),
                      std::string::npos)
                << cutLog << " cut at " << cut;
        }
    }
}

}  // namespace

namespace {

// A record too long for one event fails the write; the info session is ended all the same,
// so what was written before it is in the log.
TEST_F(EtlResultFileTest, AFailedInfoEventIsLeftOutAndTheSessionEndsWithTheRest) {
    auto* huge = new pwr::CollectorMetadata("HUGE");
    huge->addValue("a", std::string(40000, 'x'));
    huge->addValue("b", std::string(40000, 'y'));
    m_written = {dataFile("ETL", "_osSession"), huge};
    EXPECT_EQ(write(), 0);
    EXPECT_NE(warnings().find("ERROR writing serialized metadata info to output file: errnum="),
              std::string::npos);
    EXPECT_NE(m_env.errors().text().find("ERROR: a metadata record (type 4, plug-in -1) could not be stored"),
              std::string::npos);
    pwr::os::TraceFileReader reader;
    ASSERT_EQ(reader.open(path("out_infoSession.etl")), 0u);
    std::vector<uint16_t> ids;
    for (pwr::os::EventRecord record; reader.next(record);) {
        ids.push_back(record.eventHeader.eventDescriptor.id);
    }
    EXPECT_EQ(reader.status(), 0u);
    // The data-file record and the run's name.
    EXPECT_EQ(ids, (std::vector<uint16_t>{3000, 3001, 3002, 3002}));
}

}  // namespace
