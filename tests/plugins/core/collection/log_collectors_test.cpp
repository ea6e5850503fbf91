// The log-line and command-output collectors: what they register, the newest timestamp of
// the application log, and their empty sections.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "config/input_msg.h"
#include "os/scoped_machine_model.h"
#include "plugins/core/collection/aplog_collector.h"
#include "plugins/core/collection/dumpsys_collector.h"
#include "plugins/core_test_support.h"
#include "support/scoped_directory.h"

namespace {

// A JSON text of the bytes.
std::string jsonText(const std::string& text) {
    // Escapes the line break, the quote and the backslash and copies other bytes as they are, so a
    // content with tabs or other control characters would not give valid JSON. An x and a line
    // break become a quoted x, a backslash and an n, as JSON allows no raw line break in a string.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += std::string("\\") + c;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The hybrid fixture machine with the files (path, content) as its "files" section.
class MachineWithFiles {
  public:
    MachineWithFiles(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
        std::string model = pwr::test::fileText(pwr::test::fixtureMachine("hybrid.json"));
        std::string section;
        for (const auto& [path, content] : files) {
            section += (section.empty() ? "" : ", ") + jsonText(path) + ": " + jsonText(content);
        }
        // Cuts the fixture at its last closing brace, the one that ends the root object, and puts
        // that brace back behind the new section. The comma in front needs a fixture object with
        // at least one member. For /var/other the model then ends in , "files": {"/var/other":
        // "x\n"}}.
        model = model.substr(0, model.rfind('}')) + ", \"files\": {" + section + "}}";
        const std::string path = dir + "/model.json";
        // The unnamed stream is closed at the end of this statement, so the whole text is written
        // before the machine model opens the path.
        std::ofstream(path) << model;
        m_machine = std::make_unique<pwr::test::ScopedMachineModel>(path);
        // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot
        // stand in a constructor.
        EXPECT_TRUE(m_machine->loaded()) << pwr::os::machineModelError();
    }

  private:
    std::unique_ptr<pwr::test::ScopedMachineModel> m_machine;
};

// The dry-run test packs the same three numbers into its map key, so both places must change
// together. An empty trigger list gives a message that the collector leaves out.
std::unique_ptr<pwr::InputMsg> logMessage(const std::string& name,
                                       const std::vector<pwr::Operation*>& operations,
                                       const std::vector<std::string>& triggers) {
    auto out = std::make_unique<pwr::InputMsg>(name, 0x10A, 4, 6);
    for (pwr::Operation* operation : operations) {
        out->addOperation(operation);
    }
    for (const std::string& trigger : triggers) {
        out->addReadTrigger(trigger);
    }
    return out;
}

// Passes the collector's own result through: the tests read 1 as one message taken, 0 as no part
// in the collection and -1 as a failure. A continuousMs above 0 asks for a continuous collection.
// The dry-run map stays empty, so a dry run has to call configureCollector itself.
int configure(CollectorPlugin& collector, const std::vector<pwr::InputMsg*>& messages,
              const std::string& dir, uint32_t continuousMs = 0) {
    std::vector<pwr::Metadata*> metadata;
    pwr::SystemMetadata system;
    system.continuousQuantum = continuousMs;
    return collector.configureCollector(messages, system, metadata, dir + "/", "out", false, {}, {}, 100);
}

// An empty section: only the descriptor, size 0, sorted per CPU, the default clock's UUID.
void expectEmptySection(const std::string& path, const std::string& clockUuid) {
    const std::vector<uint8_t> bytes = pwr::test::readBytes(path);
    // Must come before the copy: a missing or short file would leave fewer bytes than memcpy
    // reads. A failure returns from this helper alone, and the calling test goes on.
    ASSERT_EQ(bytes.size(), kSectionDescriptorSize);
    SectionDescriptor descriptor;
    std::memcpy(&descriptor, bytes.data(), kSectionDescriptorSize);
    EXPECT_EQ(descriptor.size, 0u);
    EXPECT_EQ(descriptor.sorting, 1);
    EXPECT_EQ(std::string(descriptor.clockUuid), clockUuid);
}

struct TimestampCase {
    const char* name;
    std::string log;
    bool found;
    std::string text;
};

class AplogTimestampTest : public ::testing::TestWithParam<TimestampCase> {};

// Reads the log without configuring the collector, and the machine serves it as /logs/aplog here,
// while the tests that configure the collector serve /data/logs/aplog.
TEST_P(AplogTimestampTest, NewestLineOfEighteenCharacters) {
    const TimestampCase& c = GetParam();
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    pwr::test::ScopedWorkingDirectory dir("aplog-timestamp");
    MachineWithFiles machine(dir.path(), {{"/logs/aplog", c.log}});
    PVAplogCollector collector;
    std::string text;
    EXPECT_EQ(collector.readLastTimestamp(text), c.found);
    EXPECT_EQ(text, c.text);
    const bool warned = env.debug().text().find(
                            "WARNING: Error : could not retrieve a valid timestamp from the aplog file.\n") !=
                        std::string::npos;
    EXPECT_EQ(warned, !c.found);
}

// A timestamp such as 01-01 10:00:01.500 has 18 characters: 5 for the day, a blank and 12 for the
// time. The later line wins, but an empty line or the 5 characters of "short" are passed over in
// favour of the line before. With 0123456789 alone, 10 characters, there is no line to fall back
// on.
INSTANTIATE_TEST_SUITE_P(
    Logs, AplogTimestampTest,
    ::testing::Values(
        TimestampCase{"LastLine", "01-01 10:00:00.000 a\n01-01 10:00:01.500 b\n", true, "01-01 10:00:01.500"},
        TimestampCase{"TwoLineBreaksAtTheEnd", "01-01 10:00:00.000 a\n01-01 10:00:02.000 b\n\n", true,
                      "01-01 10:00:02.000"},
        TimestampCase{"ShortLastLinePassedOver", "01-01 10:00:03.000 a\nshort\n", true, "01-01 10:00:03.000"},
        TimestampCase{"OneLineWithoutBreak", "01-01 10:00:04.000 only", true, "01-01 10:00:04.000"},
        TimestampCase{"LoneShortLine", "0123456789\n", false, ""}, TimestampCase{"EmptyLog", "", false, ""}),
    [](const ::testing::TestParamInfo<TimestampCase>& info) { return std::string(info.param.name); });

// Two messages share the name log. The clock is set by hand to 5, 7 and 9 before the three phases,
// so that the numbers can be found again: 5 and 9 as start and stop times, 7 as the key of the
// poll's text.
TEST(AplogCollectorTest, PollsNoteTheNewestLineAndTheSectionStaysEmpty) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    pwr::test::ScopedWorkingDirectory dir("aplog-collector");
    pwr::test::SteeredClock clock;
    MachineWithFiles machine(dir.path(), {{"/data/logs/aplog", "01-01 10:00:00.000 a\n"}});
    PVAplogCollector collector;
    const auto polled = logMessage("log", {new APLOGOperation()}, {"BEGIN", "POLL"});
    const auto again = logMessage("log", {new APLOGOperation()}, {"END"});
    // The result is 1 for two messages: the second is refused by its name, with an error but
    // without failing the configuration.
    ASSERT_EQ(configure(collector, {polled.get(), again.get()}, dir.path()), 1);
    EXPECT_NE(env.errors().text().find("ERROR: adding multiple messages with the same name (log)?!"),
              std::string::npos);
    EXPECT_EQ(collector.getLogPath(), "/data/logs/aplog");
    // The two keys are BEGIN and POLL, both from the first message. END, which the refused message
    // alone asked for, is thus missing from the map.
    ASSERT_EQ(collector.getTriggerElements().size(), 2u);
    EXPECT_EQ(collector.getTriggerElements().count(BEGIN), 1u);
    clock.now = 5;
    EXPECT_EQ(collector.beginCollection(), 0);
    clock.now = 7;
    EXPECT_EQ(collector.pollCollection(), 0);
    clock.now = 9;
    EXPECT_EQ(collector.endCollection(), 0);
    const auto& polls = collector.getTriggerElements().at(POLL);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].texts, (std::map<uint64_t, std::string>{{7, "01-01 10:00:00.000"}}));
    // The log has one line and does not grow during the test, so begin line, end line and poll
    // text agree. The end line is noted although the message that was kept does not ask for END.
    EXPECT_EQ(collector.getBeginLine(), "01-01 10:00:00.000");
    EXPECT_EQ(collector.getEndLine(), "01-01 10:00:00.000");
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollector(data), 0);
    EXPECT_EQ(data.getStartTimestamp(), 5u);
    EXPECT_EQ(data.getStopTimestamp(), 9u);
    expectEmptySection(dir.numberedEntry("PVAplogCollector_tmp"), clock.uuid);
    // A new configuration takes the same name again.
    EXPECT_EQ(configure(collector, {again.get()}, dir.path()), 1);
}

TEST(AplogCollectorTest, NoLogFailsAndNoTriggerTakesNoPart) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    pwr::test::ScopedWorkingDirectory dir("aplog-none");
    MachineWithFiles machine(dir.path(), {{"/var/other", "x\n"}});
    PVAplogCollector collector;
    // Configured while the machine has no /data/logs/aplog: the result is 0 and not -1, so a
    // message without triggers takes the collector out before the missing log can count as a
    // failure.
    const auto untriggered = logMessage("quiet", {new APLOGOperation()}, {});
    EXPECT_EQ(configure(collector, {untriggered.get()}, dir.path()), 0);
    const auto polled = logMessage("log", {new APLOGOperation()}, {"POLL"});
    EXPECT_EQ(configure(collector, {polled.get()}, dir.path()), -1);
    EXPECT_NE(env.debug().text().find("WARNING: Error in opening Aplog file /data/logs/aplog \n"),
              std::string::npos);
    EXPECT_TRUE(dir.numberedEntry("PVAplogCollector_tmp").empty());
}

// The key is matched with its case: FILTER gives 0, filter gives 1. The refused call comes before
// the clone and the metadata are made, so wifi in both shows that it left the first value alone.
TEST(AplogOperationTest, FilterOnly) {
    APLOGOperation operation;
    EXPECT_EQ(operation.set("FILTER", "wifi"), 0);
    EXPECT_EQ(operation.set("filter", "x"), 1);
    std::unique_ptr<pwr::Operation> copy(operation.clone());
    EXPECT_EQ(dynamic_cast<APLOGOperation&>(*copy).getFilter(), "wifi");
    std::unique_ptr<pwr::OperationMetadata> metadata(operation.getOperationMetadata());
    EXPECT_EQ(metadata->getName(), "wifi");
    EXPECT_EQ(metadata->getOperation(), "APLOG");
}

struct CommandCase {
    const char* name;
    std::vector<std::string> commands;  // one DUMPSYS operation each
    bool registered;
};

class DumpsysCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(DumpsysCommandTest, OnlyAllowedCommandsRegister) {
    const CommandCase& c = GetParam();
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("dumpsys");
    PVDumpsysCollector collector;
    std::vector<pwr::Operation*> operations;
    for (const std::string& command : c.commands) {
        auto* operation = new DUMPSYSOperation();
        operation->set("CMD", command);
        operations.push_back(operation);
    }
    const auto msg = logMessage("battery", operations, {"END"});
    // A refused command gives 0, no part in the collection, and not -1. The error text ends in the
    // name of the message, battery, and not in the command.
    EXPECT_EQ(configure(collector, {msg.get()}, dir.path()), c.registered ? 1 : 0);
    const bool refused =
        env.errors().text().find(
            "FATAL: Dumpsys Command Provided in PavritConfig.txt file is not valid battery") !=
        std::string::npos;
    EXPECT_EQ(refused, !c.registered);
    if (c.registered) {
        ASSERT_EQ(collector.getTriggerElements().size(), 1u);
        ASSERT_EQ(collector.getTriggerElements().count(END), 1u);
        EXPECT_EQ(collector.getTriggerElements().at(END)[0].commands, c.commands);
    }
}

// A capital letter or a trailing blank is enough for a refusal, so the match is exact. A message
// without a command is taken, with an empty command list. In the last case power is valid by
// itself, yet battery beside it refuses the whole message.
INSTANTIATE_TEST_SUITE_P(Commands, DumpsysCommandTest,
                         ::testing::Values(CommandCase{"Power", {"power"}, true},
                                           CommandCase{"NoCommand", {}, true},
                                           CommandCase{"CapitalLetter", {"Power"}, false},
                                           CommandCase{"TrailingBlank", {"power "}, false},
                                           CommandCase{"OneBadOfTwo", {"power", "battery"}, false}),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(DumpsysCollectorTest, EmptySectionAndAFreshConfiguration) {
    pwr::test::ScopedEnvironment env;
    pwr::test::ScopedWorkingDirectory dir("dumpsys-run");
    pwr::test::SteeredClock clock;
    PVDumpsysCollector collector;
    const auto msg = logMessage("battery", {}, {"POLL"});
    ASSERT_EQ(configure(collector, {msg.get()}, dir.path()), 1);
    clock.now = 3;
    EXPECT_EQ(collector.beginCollection(), 0);
    clock.now = 4;
    EXPECT_EQ(collector.endCollection(), 0);
    CollectionData data;
    ASSERT_EQ(collector.finalizeCollector(data), 0);
    EXPECT_EQ(data.getStartTimestamp(), 3u);
    EXPECT_EQ(data.getStopTimestamp(), 4u);
    expectEmptySection(dir.numberedEntry("PVDumpsysCollector_tmp"), clock.uuid);
    // The same collector and message are configured a second time. The error text covers the whole
    // test, so the name battery must have been forgotten between the two rounds.
    EXPECT_EQ(configure(collector, {msg.get()}, dir.path()), 1);
    EXPECT_EQ(env.errors().text().find("same name"), std::string::npos);
}

// In a continuous collection a tick is a poll; the hand-overs give no record, only each
// interval's times, and no section is kept.
TEST(LogCollectorsTest, AContinuousCollectionTicksWithoutRecordsOrSection) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    pwr::test::ScopedWorkingDirectory dir("log-continuous");
    pwr::test::SteeredClock clock;
    MachineWithFiles machine(dir.path(), {{"/data/logs/aplog", "01-01 10:00:00.000 a\n"}});
    PVAplogCollector aplog;
    PVDumpsysCollector dumpsys;
    const auto logged = logMessage("log", {new APLOGOperation()}, {"POLL"});
    const auto battery = logMessage("battery", {}, {"POLL"});
    struct Case {
        CollectorPlugin* collector;
        pwr::InputMsg* message;
    } cases[] = {{&aplog, logged.get()}, {&dumpsys, battery.get()}};
    for (const Case& c : cases) {
        ASSERT_EQ(configure(*c.collector, {c.message}, dir.path(), 100), 1) << c.collector->getUUID();
        clock.now = 10;
        ASSERT_EQ(c.collector->beginCollection(), 0);
        // The start expected of the next hand-over: 10 to 20 for the first tick, 20 to 30 for the
        // second, with no gap between the intervals.
        uint64_t start = 10;
        for (uint64_t tick : {20, 30}) {
            clock.now = tick;
            ASSERT_EQ(c.collector->continuousCollectionTick(), 0);
            pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
            CollectionData data;
            // True even with an empty buffer: the hand-over succeeds for its times although it
            // carries no record.
            ASSERT_TRUE(c.collector->getContinuousResult(buffer, data));
            EXPECT_EQ(buffer.getTotalSize(), 0u);
            EXPECT_EQ(data.getStartTimestamp(), start);
            EXPECT_EQ(data.getStopTimestamp(), tick);
            start = tick;
        }
        clock.now = 40;
        ASSERT_EQ(c.collector->endCollection(), 0);
        CollectionData data;
        ASSERT_EQ(c.collector->finalizeCollector(data), 0);
        EXPECT_EQ(data.getResultFile(), "");
        EXPECT_EQ(data.getStopTimestamp(), 40u);
    }
    // POLL was asked for and both ticks are polls, yet the map is empty at the end, unlike after
    // the ordinary run above.
    EXPECT_EQ(aplog.getTriggerElements().size(), 0u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"model.json"});
}

// A dry run lists what the hardware collectors would read: these collectors take no part
// and make no section.
TEST(LogCollectorsTest, ADryRunTakesNoPart) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    pwr::test::ScopedWorkingDirectory dir("log-dry-run");
    MachineWithFiles machine(dir.path(), {{"/data/logs/aplog", "01-01 10:00:00.000 a\n"}});
    PVAplogCollector aplog;
    PVDumpsysCollector dumpsys;
    const auto logged = logMessage("log", {new APLOGOperation()}, {"POLL"});
    const auto battery = logMessage("battery", {}, {"POLL"});
    // The key packs the numbers of logMessage: 0x10A in the high half, then 4 and 6 in one byte
    // each, 0x010A0406 in all. It fits both messages, so the 0 below is not due to a map that
    // leaves them out.
    const CollectorPlugin::DryRunMap dryRun = {{(0x10A << 16) | (4 << 8) | 6, "feature"}};
    struct Case {
        CollectorPlugin* collector;
        pwr::InputMsg* message;
    } cases[] = {{&aplog, logged.get()}, {&dumpsys, battery.get()}};
    for (const Case& c : cases) {
        std::vector<pwr::Metadata*> metadata;
        pwr::SystemMetadata system;
        // Called directly because configure() passes an empty dry-run map, with which the same
        // messages and log are taken.
        EXPECT_EQ(c.collector->configureCollector({c.message}, system, metadata, dir.path() + "/", "out", false, {},
                                                  dryRun, 100),
                  0)
            << c.collector->getUUID();
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"model.json"});
}

}  // namespace
