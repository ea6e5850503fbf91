// The collection configuration parser as its callers use it, on the ZETA fixture: platform
// identification, message resolution, capabilities, and a parse that fails.
#include "config/pv_config_file_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/platform.h"
#include "config_test_support.h"
#include "support/test_support.h"

namespace {

using pwr::PVConfigFileParser;
using pwr::test::configFixture;
using pwr::test::fullNames;
using pwr::test::operationNames;
using pwr::test::settingsOf;

// Each test gets its own parse of zeta.cfg into the process-wide parser: SetUp fills it, the test
// queries it through parser(), and TearDown empties it. A failed parse in SetUp is fatal, so the
// test body is skipped, while TearDown still runs.
class ZetaFixtureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(parser().parse({configFixture("zeta.cfg")}, m_collectors.all(), m_collectors.system), 0);
    }
    // Runs before m_collectors is destroyed, so the model goes while the collectors it was parsed
    // with still exist. A test may already have called destroy(); a second call is allowed, as
    // FailedParseTest checks.
    void TearDown() override { parser().destroy(); }

    static PVConfigFileParser& parser() { return *PVConfigFileParser::instance(); }

    // Asks for prefix FOO and returns the messages in the parser's order. EXPECT is used because
    // ASSERT needs a function returning void, so after a failed query the test goes on with
    // whatever was collected. The pointers refer into the model and must not be used after
    // destroy().
    std::vector<pwr::InputMsg*> messagesFor(const std::string& platforms,
                                            const std::vector<std::string>& triggers,
                                            pwr::CollectionType type = pwr::COLLECTION_TYPE_NORMAL) {
        std::vector<pwr::InputMsg*> messages;
        EXPECT_EQ(parser().getMessagesFor(messages, platforms, "FOO", triggers, type), 0);
        return messages;
    }

    pwr::test::TestCollectors m_collectors;
};

TEST_F(ZetaFixtureTest, IdentifiesThePlatform) {
    struct Case {
        const char* type;
        const char* value;
        const char* platform;
    };
    const Case cases[] = {
        {"FMS", "200.17.2", "ZETA-LITE"},  // exact, though ZETA matches partially first
        {"FMS", "200.17.5", "ZETA"},       // partial only
        {"FMS", "200.18.2", "ZETA"},      {"PCI", "VENDOR=0x1,DEVICE=0x2", "ZETA-LITE"}, {"FMS", "1.2.3", ""},
        {"PMT", "GUID=0x1", ""},
    };
    for (const Case& c : cases) {
        // The preset name matches no expected platform, so a call that returns 0 without storing a
        // result fails the comparison.
        std::string name = "untouched";
        EXPECT_EQ(parser().getPlatformName(name, {c.type, c.value}), 0);
        EXPECT_EQ(name, c.platform) << c.type << "=" << c.value;
    }
}

TEST_F(ZetaFixtureTest, ResolvesZetaFooToTheResidencyMessage) {
    const std::vector<pwr::InputMsg*> messages = messagesFor("FMS=ZETA", {"BEGIN"});
    ASSERT_EQ(fullNames(messages), std::vector<std::string>{"ZETA_FOO_RESIDENCY"});
    const pwr::InputMsg& residency = *messages[0];
    EXPECT_EQ(residency.getMsgID(), 1);
    // The query named BEGIN alone, but the message carries both triggers: one shared trigger is
    // enough to select it.
    EXPECT_EQ(residency.getTriggers(), (pwr::PWSet<std::string>{"BEGIN", "END"}));
    EXPECT_EQ(residency.getCommand(), pwr::PV_OP_READ);
    EXPECT_EQ(operationNames(residency), std::vector<std::string>{"FOO_RESIDENCY_COUNTER"});
    EXPECT_EQ(settingsOf(residency.getOperations()[0]), std::vector<std::string>{"INDEX=3"});
    EXPECT_EQ(residency.getPlatformName(), "ZETA");
    EXPECT_EQ(residency.getConfigfilePrefix(), "FOO");
}

TEST_F(ZetaFixtureTest, ExtendAddsTheParentsMessagesAfterGroupAndSource) {
    // ZETA_FOO_RESIDENCY has both BEGIN and END, and both are asked for here, yet it is listed
    // once: within one call a message is not repeated for each trigger it matches.
    const std::vector<pwr::InputMsg*> messages = messagesFor("FMS=ZETA-LITE", {"BEGIN", "POLL", "END"});
    ASSERT_EQ(fullNames(messages), (std::vector<std::string>{"ZETA-LITE_FOO_TEMPERATURE",
                                                             "ZETA-LITE_FOO_PEAK", "ZETA_FOO_RESIDENCY"}));
    // The group's message holds its own counter and the member's, with the member's setting.
    const pwr::InputMsg& temperature = *messages[0];
    EXPECT_EQ(operationNames(temperature),
              (std::vector<std::string>{"FOO_TEMPERATURE_COUNTER", "FOO_SENSOR_COUNTER"}));
    EXPECT_EQ(settingsOf(temperature.getOperations()[1]), std::vector<std::string>{"INDEX=8"});
    // The sourced message has a copy of ZETA's counter under its own name.
    const pwr::InputMsg& peak = *messages[1];
    EXPECT_EQ(operationNames(peak), std::vector<std::string>{"FOO_PEAK_COUNTER"});
    EXPECT_EQ(settingsOf(peak.getOperations()[0]), std::vector<std::string>{"INDEX=3"});
    // INDEX=3 on both would also fit one shared operation. The different addresses prove the copy,
    // so each message has an operation of its own.
    EXPECT_NE(peak.getOperations()[0], messages[2]->getOperations()[0]);
    // The numbering also counts SENSOR, whose operation this query shows only inside TEMPERATURE's
    // message, so IDs can have gaps in a result.
    EXPECT_EQ(peak.getMsgID(), 3);  // TEMPERATURE 1, SENSOR 2
}

TEST_F(ZetaFixtureTest, SelectsByTriggerAndTakesConstantsForInit) {
    // A known prefix with no message for the trigger is a success with nothing found; messagesFor
    // checks the 0 itself. An unknown prefix, BAR below, is an error instead.
    EXPECT_EQ(fullNames(messagesFor("FMS=ZETA", {"POLL"})), std::vector<std::string>{});
    EXPECT_EQ(fullNames(messagesFor("FMS=ZETA", {"INIT"})), std::vector<std::string>{"ZETA_FOO_LIMITS"});
    // Appended to, not replaced.
    std::vector<pwr::InputMsg*> messages = messagesFor("FMS=ZETA", {"END"});
    // The END query above left n messages and this one adds the same n again, so a size of 2 means
    // n = 1, with one message now in the vector twice. Repeated calls do not remove duplicates.
    EXPECT_EQ(parser().getMessagesFor(messages, "FMS=ZETA", "FOO", {"END"}, pwr::COLLECTION_TYPE_NORMAL), 0);
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(parser().getMessagesFor(messages, "FMS=ZETA", "BAR", {"END"}, pwr::COLLECTION_TYPE_NORMAL), -1);
}

TEST_F(ZetaFixtureTest, CapabilitiesOfThePlatformsInListOrder) {
    std::vector<const pwr::ConfigCap*> caps;
    ASSERT_EQ(parser().getCapabilitiesFor(caps, "FMS=ZETA-LITE"), 0);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0]->getName(), "foo-states");
    EXPECT_EQ(caps[0]->getDescription(), "Foo residencies");
    EXPECT_EQ(caps[0]->getConfigfilePrefix(), "FOO");
    // The failing call also clears the vector: the capability found above must not remain as if it
    // belonged to the unknown platform.
    EXPECT_EQ(parser().getCapabilitiesFor(caps, "FMS=NOPE"), -1);
    EXPECT_TRUE(caps.empty());
}

TEST_F(ZetaFixtureTest, PrefixSupport) {
    EXPECT_TRUE(parser().isPlatformPrefixSupported("FMS=ZETA-LITE", "FOO"));
    // FMS=ALL is a name that resolves, as PlatformNameStrings shows, so false here is about the
    // prefix and not about an unknown platform.
    EXPECT_FALSE(parser().isPlatformPrefixSupported("FMS=ALL", "FOO"));
    EXPECT_FALSE(parser().isPlatformPrefixSupported("FMS=ZETA", "BAR"));
}

TEST_F(ZetaFixtureTest, PlatformNameStrings) {
    const pwr::Parser& model = *parser().getParser();
    struct Case {
        const char* names;
        int result;
        std::vector<std::string> platforms;
    };
    // A name expands to itself and then its parent, and ALL comes once at the end.
    // FMS=ZETA-LITE,PCI=ZETA gives ZETA-LITE and its parent ZETA, then ZETA again for the second
    // entry, then a single ALL, so a platform other than ALL can appear twice. A name without its
    // type, such as ZETA-LITE, or an unknown one gives -1 and no platforms.
    const Case cases[] = {
        {"FMS=ZETA-LITE", 0, {"ZETA-LITE", "ZETA", "ALL"}},
        {"FMS=ZETA-LITE,PCI=ZETA", 0, {"ZETA-LITE", "ZETA", "ZETA", "ALL"}},
        {"FMS=ALL", 0, {"ALL"}},
        {"", 0, {}},
        {"ZETA-LITE", -1, {}},
        {"FMS=NOPE", -1, {}},
    };
    for (const Case& c : cases) {
        std::vector<pwr::Platform*> platforms;
        EXPECT_EQ(model.getAllPlatforms_i(platforms, c.names), c.result) << c.names;
        std::vector<std::string> names;
        for (const pwr::Platform* platform : platforms) {
            names.push_back(platform->getName());
        }
        EXPECT_EQ(names, c.platforms) << c.names;
    }
}

TEST_F(ZetaFixtureTest, ImmediateReadsReachTheCollectorOfTheKeywordWhileTheModelLives) {
    // The vector is a temporary, but the operation belongs to the model and outlives it. With
    // at(), a missing message or operation throws instead of reading past the end.
    pwr::Operation* counter = messagesFor("FMS=ZETA", {"BEGIN"}).at(0)->getOperations().at(0);
    EXPECT_EQ(pwr::Operation::dispatchRead(counter, "ANY"), 0);
    EXPECT_EQ(m_collectors.core.calls, std::vector<std::string>{"read FOO_RESIDENCY_COUNTER on ANY"});
    parser().destroy();
    // destroy() has deleted counter, so the second read needs a separate operation with the same
    // keyword. The -1 and the call count staying at 1 show that the keyword no longer leads to a
    // collector.
    pwr::test::TestOperation detached("COUNTER", {});
    EXPECT_EQ(pwr::Operation::dispatchRead(&detached, "ANY"), -1);
    EXPECT_EQ(m_collectors.core.calls.size(), 1u);
}

// The model after the statement that stops the second file keeps what came before, and the
// queries answer from it.
TEST(FailedParseTest, StopsAtTheBlankPaddedLineAndKeepsWhatWasRead) {
    // Warning level lets the debug log receive the rule warnings that reportedRules() picks out
    // below.
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    pwr::test::TestCollectors collectors;
    const std::string stop = configFixture("zeta_stop.cfg");
    PVConfigFileParser& parser = *PVConfigFileParser::instance();
    // The failing parse below thus runs on a parser that already holds a complete model.
    ASSERT_EQ(parser.parse({configFixture("zeta.cfg")}, collectors.all(), collectors.system), 0);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parser.parse({configFixture("zeta.cfg"), stop}, collectors.all(), collectors.system), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR parsing config file " + stop + "\n");
    // INDEX is followed by two blanks because the one before the equals sign stays part of the
    // category name. "INDEX " is not "INDEX", so the statement is refused although the category
    // exists.
    EXPECT_EQ(scope.errors().text(),
              "1ERROR: ERROR: unknown hardware category INDEX  for operation COUNTER\n"
              "1ERROR: ERROR parsing line ZETA_FOO_RESIDENCY_COUNTER_INDEX = 4\n"
              "0FATAL: ERROR parsing config file " +
                  stop + "!\n");
    // One refused statement is reported by four rules in turn, from hwCatRule, where the category
    // was refused, out to platformSub.
    EXPECT_EQ(pwr::test::reportedRules(scope.debug().text()),
              (std::vector<std::string>{"hwCatRule", "tagSub", "metricRule", "platformSub"}));

    // Cleared so that the later comparisons see only what the queries log.
    scope.errors().clear();
    // The -1 does not drop the model. A caller that ignores the result gets answers from a partly
    // read configuration until destroy() is called.
    ASSERT_NE(parser.getParser(), nullptr);
    std::string name;
    std::vector<pwr::InputMsg*> messages;
    EXPECT_EQ(parser.getPlatformName(name, {"FMS", "200.17.2"}), 0);
    EXPECT_EQ(name, "ZETA-LITE");
    EXPECT_EQ(parser.getMessagesFor(messages, "FMS=ZETA", "FOO", {"BEGIN"}, pwr::COLLECTION_TYPE_NORMAL), 0);
    EXPECT_EQ(pwr::test::fullNames(messages), std::vector<std::string>{"ZETA_FOO_RESIDENCY"});
    EXPECT_EQ(messages[0]->getMsgID(), 1);  // the statement after the failing one is not read
    EXPECT_TRUE(parser.isPlatformPrefixSupported("FMS=ZETA", "FOO"));
    EXPECT_EQ(scope.errors().text(), "");
    parser.destroy();
    // The second call finds no model and must do nothing. The query after it then fails with a
    // logged reason.
    parser.destroy();
    EXPECT_EQ(parser.getPlatformName(name, {"FMS", "200.17.2"}), -1);
    EXPECT_EQ(scope.errors().text(), "ERROR: no collection configuration has been parsed!\n");
}

TEST(FailedParseTest, TheFileReaderKeepsWhatCameBeforeTheFailingStatement) {
    pwr::test::TestCollectors collectors;
    pwr::Parser model;
    // The registry has to exist before a file is read, since statements are checked against the
    // operations the collectors offer. The test uses pwr::Parser without the singleton; model is
    // declared after collectors and is therefore destroyed before them.
    ASSERT_EQ(model.buildOperationRegistry(collectors.all(), collectors.system), 0);
    ASSERT_EQ(model.readConfigFile(configFixture("zeta.cfg")), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(model.readConfigFile(configFixture("zeta_stop.cfg")), -1);
    ::testing::internal::GetCapturedStderr();
    const pwr::InputMsg& residency = *model.findPlatform("ZETA")->getMessage("ZETA_FOO_RESIDENCY");
    EXPECT_EQ(residency.getMsgID(), 1);
    // The refused statement assigns 4 to INDEX. The operation still has 3 from zeta.cfg, so
    // nothing of that statement was applied.
    EXPECT_EQ(settingsOf(residency.getOperations()[0]), std::vector<std::string>{"INDEX=3"});
}

TEST(FailedParseTest, UndefinedParentFailsTheParse) {
    pwr::test::ScopedEnvironment scope;
    pwr::test::TestCollectors collectors;
    const std::string path = pwr::test::makeTempDir("config-parser") + "/orphan.cfg";
    std::FILE* file = std::fopen(path.c_str(), "w");
    // Both statements can be read, but neither defines ALL, so the failure comes from the checks
    // made after reading. The second gives ZETA the value 2, which the CHIP query below still
    // finds although the parse returned -1.
    std::fputs("ZETA-LITE_MODEL_CHIP_CONSTANT_VALUE=1\nZETA_MODEL_CHIP_CONSTANT_VALUE=2\n", file);
    std::fclose(file);
    EXPECT_EQ(PVConfigFileParser::instance()->parse({path}, collectors.all(), collectors.system), -1);
    EXPECT_EQ(scope.errors().text(),
              "1ERROR: the following \"parent\" platforms have not been defined: ALL\n"
              "0FATAL: config file parser sanity checks did NOT pass -- config files are invalid!\n");
    std::string name;
    EXPECT_EQ(PVConfigFileParser::instance()->getPlatformName(name, {"CHIP", "2"}), 0);
    EXPECT_EQ(name, "ZETA");
    PVConfigFileParser::instance()->destroy();
}

// A path that names no file, or a directory, fails that file.
TEST(FailedParseTest, MissingFileOrDirectoryFailsTheParse) {
    pwr::test::TestCollectors collectors;
    // The bad path comes first and a readable file second, so the good file must not turn the
    // result into a success. The directory is a case of its own because on Linux it can be opened
    // for reading and fails only when read.
    for (const std::string& path : {std::string("/nonexistent/x.cfg"), pwr::test::makeTempDir("config-dir")}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(PVConfigFileParser::instance()->parse({path, configFixture("zeta.cfg")}, collectors.all(),
                                                        collectors.system),
                  -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error opening config file " + path + "\n");
    }
    PVConfigFileParser::instance()->destroy();
}

TEST(ParserLifetimeTest, DestroyDeletesEveryOperationOnce) {
    // The counter is shared by the whole test program, so the test compares with its starting
    // value and not with 0.
    const int before = pwr::test::TestOperation::live;
    {
        pwr::test::TestCollectors collectors;
        PVConfigFileParser& parser = *PVConfigFileParser::instance();
        ASSERT_EQ(parser.parse({configFixture("zeta.cfg")}, collectors.all(), collectors.system), 0);
        // There is no destroy() between the two parses, so this one has to delete the operations
        // of the first itself.
        ASSERT_EQ(parser.parse({configFixture("zeta.cfg")}, collectors.all(), collectors.system), 0);
        parser.destroy();
    }
    // Checked after the block, when the collectors are gone too. A higher count would mean a
    // leaked operation, a lower one an operation deleted twice.
    EXPECT_EQ(pwr::test::TestOperation::live, before);
}

}  // namespace
