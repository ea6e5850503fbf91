/*
 * Writes architecture statements to a configuration file, has it parsed, runs getArchDetails on
 * the result and compares what the step left behind. The evidence comes from four places: the
 * metadata, the cores per module, the recorded topology calls, and the text in the error, debug
 * and driver logs. A test first calls useStatements, which replaces the parsed configuration, and
 * then details. The fixture's state lives for a whole test, so the tests that loop over cases
 * clear the errors and count driver requests from a mark. The final test calls the two lookup
 * helpers directly on hand-made key and value pairs.
 */
#include "controller/arch_details.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "controller/identification_test_support.h"
#include "framework/plugin_environment.h"

namespace {

using pwr::test::countOf;

// The telemetry register areas of the demo machine as the driver log shows the record.
constexpr const char* kBarRequest =
    "request 0x9C402438 in=24 out=0 status=0 returned=0 input=0000dcfe00000000000000fe000000000000"
    "01fe00000000";

// The fixture's statements, "<tag>_CONSTANT_<key>=<value>" after "VESSAMOR_ARCH-DETAILS_".
std::vector<std::string> fixtureStatements() {
    // A file that cannot be opened gives an empty list here, not an error; the tests then see a
    // platform without details, for which getArchDetails returns -1.
    std::ifstream in(pwr::test::archDetailsFixture());
    std::vector<std::string> statements;
    const std::string head = "VESSAMOR_ARCH-DETAILS_";
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. Lines that do not begin with the head are skipped.
        if (line.rfind(head, 0) == 0) {
            // The head is cut off so that useStatements can put any platform name in front:
            // VESSAMOR_ARCH-DETAILS_RATIOS_CONSTANT_LFM_MSR=800 would be kept as
            // RATIOS_CONSTANT_LFM_MSR=800.
            statements.push_back(line.substr(head.size()));
        }
    }
    return statements;
}

// Runs getArchDetails against a configuration that each test composes from the fixture's
// statements. The members it checks but does not declare, such as m_coresPerModule and
// m_topologyCalls, are inherited; m_coresPerModule reads 99 until the step sets it.
class ArchDetailsTest : public pwr::test::IdentificationTest {
  protected:
    ArchDetailsTest() {
        openCollectionDriver(nullptr, m_metadata, nullptr);
        // The handle is fetched after openCollectionDriver has run; keep this order, since the
        // telemetry request goes out through this handle.
        m_archDetails.driverHandle = m_env.env().getPavritDrvHandle();
    }

    // Parses the shipped platforms and the statements on the Vessamor platform.
    void useStatements(const std::vector<std::string>& statements, const std::string& platform = "VESSAMOR") {
        // The parser is one shared instance and tests call this helper repeatedly, so the previous
        // one is dropped first; statements removed by a case must not linger from the case before.
        pwr::PVConfigFileParser::instance()->destroy();
        std::string text;
        for (const std::string& statement : statements) {
            text += platform + "_ARCH-DETAILS_" + statement + "\n";
        }
        const std::string config = pwr::test::writeConfig(m_dir, "details.txt", text);
        // A fatal assertion needs a function returning void, which is why this helper reports
        // through gtest and gives no result.
        ASSERT_EQ(parse({pwr::test::shippedPlatforms(m_dir), config}), 0);
        // The platform name must be the same one that was put in front of the statements above, or
        // the step would look for details under another name.
        m_metadata.platformName = "FMS=" + platform;
    }
    // The fixture with changes: "<tag>_CONSTANT_<key>=<value>" replaces the statement of the
    // same key or is added; "-<key>" drops the key's statement.
    static std::vector<std::string> changed(const std::vector<std::string>& changes) {
        // Each call starts from a new copy of the fixture, so changes never add up between calls;
        // within one call they apply in the order given.
        std::vector<std::string> statements = fixtureStatements();
        for (const std::string& change : changes) {
            const bool drop = change[0] == '-';
            // The key runs from _CONSTANT_ up to and including the equals sign, so LFM_MSR cannot
            // match a longer key that merely contains it. Both "-LFM_MSR" and
            // "RATIOS_CONSTANT_LFM_MSR=800" give "_CONSTANT_LFM_MSR=". The tag before it takes no
            // part in the match. A change that does not drop a key must contain _CONSTANT_, since
            // substr throws when the search finds nothing.
            const std::string key = drop ? "_CONSTANT_" + change.substr(1) + "="
                                         : change.substr(change.find("_CONSTANT_"),
                                                         change.find('=') - change.find("_CONSTANT_") + 1);
            bool replaced = false;
            for (auto it = statements.begin(); it != statements.end(); ++it) {
                if (it->find(key) != std::string::npos) {
                    if (drop) {
                        statements.erase(it);
                    } else {
                        *it = change;
                    }
                    replaced = true;
                    // Leaving the loop here is required after a drop, because erase has
                    // invalidated the iterator. It also means that just the first statement with
                    // the key is changed.
                    break;
                }
            }
            // A change whose key is not in the fixture is appended; a drop of a key that is not
            // there passes without notice.
            if (!replaced && !drop) {
                statements.push_back(change);
            }
        }
        return statements;
    }
    int details() { return getArchDetails(parser(), m_metadata, m_archDetails); }
    // Returns the telemetry requests logged so far, oldest first. The log is not cleared between
    // cases, so a caller that loops must remember the count from before its own run.
    std::vector<std::string> barRequests() {
        std::vector<std::string> lines;
        for (const std::string& line : log("pavritdrv")) {
            if (line.rfind("request 0x9C402438", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
};

TEST_F(ArchDetailsTest, TheDemoPlatformsDetailsAreReadAndTheTelemetryAreasSent) {
    useStatements(fixtureStatements());
    ASSERT_EQ(details(), 0) << errors() << debug();
    EXPECT_FLOAT_EQ(m_metadata.busFreqMHz, 100.0f);
    // The ratio is 4 and the bus runs at 100 MHz, giving 400; the mapping test further down uses
    // the same ratio with a bus of 133.5 MHz.
    EXPECT_FLOAT_EQ(m_metadata.lfmFreqMHz, 400.0f);
    EXPECT_FLOAT_EQ(m_metadata.hfmFreqMHz, 2800.0f);
    EXPECT_FLOAT_EQ(m_metadata.baseFreqMHz, 2800.0f);
    EXPECT_EQ(m_metadata.platformID, 1u);
    EXPECT_EQ(m_metadata.iGfxDeviceID, 0x9a49u);
    EXPECT_EQ(m_metadata.edramCap, 1);
    EXPECT_EQ(m_coresPerModule, 1u);
    EXPECT_EQ(m_topologyCalls, std::vector<uint64_t>{1});
    // Addresses are compared, not contents: the environment points into m_metadata itself, so the
    // metadata has to stay in place for as long as that topology is used.
    EXPECT_EQ(m_env.env().getPreCollectionTopology(), &m_metadata.cpuTopology);
    EXPECT_EQ(barRequests(), std::vector<std::string>{kBarRequest});
    EXPECT_EQ(errors(), "");
}

TEST_F(ArchDetailsTest, APlatformWithoutDetailsStillCountsItsProcessors) {
    useStatements({});
    // The result -1 stands apart from -2 (something failed, in most cases with the rest still
    // done) and -3 (refused before reading).
    EXPECT_EQ(details(), -1);
    EXPECT_EQ(m_coresPerModule, 99u);
    // The topology from the processor itself, without modules; nothing tells of EDRAM.
    EXPECT_EQ(m_topologyCalls, std::vector<uint64_t>{0});
    EXPECT_EQ(m_env.env().getPreCollectionTopology(), &m_metadata.cpuTopology);
    // Across these tests edramCap ends as 3 when nothing tells, 2 for a processor that is not
    // asked, 1 with the fixture or an all-ones value, and 0 when the configured value is 0x1.
    EXPECT_EQ(m_metadata.edramCap, 3);
    EXPECT_EQ(errors() + debug(), "");
}

// Each slot of the telemetry record must be given exactly once, and a refusal by the driver
// fails the step; the other details are kept in every case.
TEST_F(ArchDetailsTest, TheTelemetryRecordIsSentOnlyWhole) {
    // One change to the telemetry statements with the outcome it must have. The field sent holds
    // just the requests added by this case, and includes a request the driver turned down.
    struct Case {
        const char* what;
        std::vector<std::string> changes;
        int result;
        std::vector<std::string> sent;
        // Null means that no error text may appear; otherwise this text must stand directly before
        // the line about the failed copy.
        const char* error;
    };
    // The first row adds a new key, TELEM-MCHBAR-COPY, yet it counts as a second TELEM-MCHBAR, so
    // slots are recognised by a part of the key. The last row shows that giving none of the three
    // areas is accepted with result 0, while two of three is refused.
    const Case cases[] = {
        {"a slot given twice",
         {"AGAIN_CONSTANT_TELEM-MCHBAR-COPY=0xfedc0000"},
         -2,
         {},
         "ERROR: TELEM-MCHBAR is given 2 times in the architecture details; each telemetry register area "
         "must "
         "be given once.\n"},
        {"a slot missing",
         {"-TELEM-SSRAMBAR"},
         -2,
         {},
         "ERROR: TELEM-SSRAMBAR is given 0 times in the architecture details; each telemetry register area "
         "must be given once.\n"},
        {"an address the driver refuses",
         {"TELEMETRY_CONSTANT_TELEM-IPC1BAR=0xfe001000"},
         -2,
         {"request 0x9C402438 in=24 out=0 status=87 returned=0 input=0000dcfe00000000001000fe000000000000"
          "01fe00000000"},
         ""},
        {"no telemetry areas", {"-TELEM-MCHBAR", "-TELEM-IPC1BAR", "-TELEM-SSRAMBAR"}, 0, {}, nullptr},
    };
    for (const Case& c : cases) {
        m_env.errors().clear();
        pwr::SystemMetadata fresh;
        // Fresh metadata keeps a frequency read in an earlier case from satisfying the check
        // below. It has to come before useStatements, which writes the platform name into it.
        m_metadata = fresh;
        const std::size_t before = barRequests().size();
        useStatements(changed(c.changes));
        EXPECT_EQ(details(), c.result) << c.what;
        const std::vector<std::string> all = barRequests();
        // Compares the log from the mark onwards, so an unexpected extra request fails the case
        // just as a missing one does.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.sent)
            << c.what;
        if (c.error != nullptr) {
            EXPECT_EQ(errors(),
                      std::string(c.error) +
                          "Failed to copy telem bar config to driver. Telemetry data collection will "
                          "not work properly.\n")
                << c.what;
        } else {
            EXPECT_EQ(errors(), "") << c.what;
        }
        EXPECT_FLOAT_EQ(m_metadata.baseFreqMHz, 2800.0f) << c.what;
        EXPECT_EQ(m_coresPerModule, 1u) << c.what;
    }
}

// A bit range outside the register, or a value that is not one of its kind, refuses the
// details before anything is read, naming the key: the previous values are kept.
TEST_F(ArchDetailsTest, BitRangesOutsideTheRegisterFailTheStepAndKeepThePreviousValues) {
    // The fixture's LFM range ends at bit 47, so moving its low bit to 48 alone turns the range
    // round. Bits of the 64-bit register run from 0 to 63, which makes 64 the first position
    // refused. The last two rows break values that are not bit positions.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"RATIOS_CONSTANT_LFM-BITMASK-LOW=48"},
         "ERROR: VESSAMOR_ARCH-DETAILS_RATIOS_CONSTANT_LFM-BITMASK-HIGH=47 is below "
         "VESSAMOR_ARCH-DETAILS_RATIOS_CONSTANT_LFM-BITMASK-LOW=48"},
        {{"RATIOS_CONSTANT_HFM-BITMASK-HIGH=64"},
         "ERROR: VESSAMOR_ARCH-DETAILS_RATIOS_CONSTANT_HFM-BITMASK-HIGH=64 is past the register"},
        {{"IDS_CONSTANT_PLATFORM-ID-BITMASK-HIGH=70"},
         "ERROR: VESSAMOR_ARCH-DETAILS_IDS_CONSTANT_PLATFORM-ID-BITMASK-HIGH=70 is past the register"},
        {{"BUS_CONSTANT_FSB-FREQ-BITMASK-LOW=3", "BUS_CONSTANT_FSB-FREQ-BITMASK-HIGH=2"},
         "ERROR: VESSAMOR_ARCH-DETAILS_BUS_CONSTANT_FSB-FREQ-BITMASK-HIGH=2 is below "
         "VESSAMOR_ARCH-DETAILS_BUS_CONSTANT_FSB-FREQ-BITMASK-LOW=3"},
        {{"IDS_CONSTANT_CORES-PER-MODULE=0"}, "ERROR: VESSAMOR_ARCH-DETAILS_IDS_CONSTANT_CORES-PER-MODULE=0 is 0"},
        {{"BUS_CONSTANT_FSB-FREQ_MSR=100x"},
         "ERROR: VESSAMOR_ARCH-DETAILS_BUS_CONSTANT_FSB-FREQ_MSR=100x is not a number (trailing 'x')"},
    };
    for (const auto& [changes, message] : cases) {
        m_env.errors().clear();
        // Marker values that the fixture does not produce (it gives 1 core per module and 100, 400
        // and 2800 MHz), so finding them afterwards proves that the step wrote nothing there.
        m_coresPerModule = 99;
        m_metadata.busFreqMHz = m_metadata.lfmFreqMHz = m_metadata.hfmFreqMHz = m_metadata.baseFreqMHz = 1.0f;
        useStatements(changed(changes));
        EXPECT_EQ(details(), -3) << message;
        // Checks that the text begins with the message; whatever follows it is left open.
        EXPECT_EQ(errors().rfind(message, 0), 0u) << errors();
        EXPECT_FLOAT_EQ(m_metadata.lfmFreqMHz, 1.0f) << message;
        EXPECT_FLOAT_EQ(m_metadata.baseFreqMHz, 1.0f) << message;
        EXPECT_EQ(m_coresPerModule, 99u) << message;
    }
    // The log covers the whole test, so this one check shows that none of the refused cases
    // reached the driver.
    EXPECT_TRUE(barRequests().empty());
}

TEST_F(ArchDetailsTest, TheBusFrequencyComesFromTheMappingOfItsEncoding) {
    // Bits 4 to 6 of 0x35 (binary 0011 0101) hold 3, and mapping 3 gives 133.5 MHz. The second
    // mapping is there to show that the encoding selects the entry.
    const std::vector<std::string> encoded = {
        "BUS_CONSTANT_FSB-FREQ_MSR=0x35", "BUS_CONSTANT_FSB-FREQ-BITMASK-LOW=4",
        "BUS_CONSTANT_FSB-FREQ-BITMASK-HIGH=6", "BUS_CONSTANT_FSB-FREQ-MAPPING_3=133.5",
        "BUS_CONSTANT_FSB-FREQ-MAPPING_1=100"};
    useStatements(changed(encoded));
    ASSERT_EQ(details(), 0) << errors() << debug();
    EXPECT_FLOAT_EQ(m_metadata.busFreqMHz, 133.5f);
    EXPECT_FLOAT_EQ(m_metadata.lfmFreqMHz, 4 * 133.5f);

    // Without a mapping for the encoding the bus frequency is 0, and so is every frequency
    // computed from a ratio.
    std::vector<std::string> unmapped = encoded;
    // Index 0 is the register statement, so keep it first in the list above. Bits 4 to 6 of 0x75
    // (binary 0111 0101) hold 7, which has no mapping; the step still returns 0.
    unmapped[0] = "BUS_CONSTANT_FSB-FREQ_MSR=0x75";
    useStatements(changed(unmapped));
    ASSERT_EQ(details(), 0);
    EXPECT_FLOAT_EQ(m_metadata.busFreqMHz, 0.0f);
    EXPECT_FLOAT_EQ(m_metadata.baseFreqMHz, 0.0f);
}

// A detail whose register cannot be read (no value, or all ones) is said once and left
// unknown; every other detail, the graphics device and the telemetry areas are still had.
TEST_F(ArchDetailsTest, AnUnreadDetailIsSaidAndLeftUnknownWhileTheOthersAreRead) {
    // Each row takes one register away or makes it read all ones, then lists the values expected
    // afterwards. Losing the bus frequency zeroes the three frequencies multiplied by it, while
    // losing one ratio zeroes just its own.
    const struct {
        std::vector<std::string> changes;
        const char* detail;
        float bus, lfm, hfm, base;
        uint32_t platformId;
    } cases[] = {
        {{"-FSB-FREQ_MSR"}, "FSB-FREQ", 0, 0, 0, 0, 1},
        {{"-LFM_MSR"}, "LFM", 100, 0, 2800, 2800, 1},
        {{"-HFM_MSR"}, "HFM", 100, 400, 0, 2800, 1},
        {{"-MAX-NON-TURBO_MSR"}, "MAX-NON-TURBO", 100, 400, 2800, 0, 1},
        // Not read: unknown, not the 0 of no value.
        {{"-PLATFORM-ID_MSR"}, "PLATFORM-ID", 100, 400, 2800, 2800, pwr::SystemMetadata::kPlatformIdUnknown},
        {{"RATIOS_CONSTANT_LFM_MSR=0xffffffffffffffff"}, "LFM", 100, 0, 2800, 2800, 1},
    };
    for (const auto& c : cases) {
        m_env.errors().clear();
        useStatements(changed(c.changes));
        // Counted after the configuration is in place and right before the step, so the difference
        // checked at the end belongs to this case alone.
        const std::size_t barsBefore = barRequests().size();
        EXPECT_EQ(details(), -2) << c.detail;
        // The whole text is compared, so a second mention of the same detail would fail here.
        EXPECT_EQ(errors(), std::string("ERROR: The architecture detail ") + c.detail +
                                " cannot be read (its register is missing or reads all ones); it is unknown in "
                                "this run\n")
            << c.detail;
        EXPECT_FLOAT_EQ(m_metadata.busFreqMHz, c.bus) << c.detail;
        EXPECT_FLOAT_EQ(m_metadata.lfmFreqMHz, c.lfm) << c.detail;
        // The loop does not reset the metadata itself, so the 0 expected in the HFM row has to
        // replace the 2800 left by the row before.
        EXPECT_FLOAT_EQ(m_metadata.hfmFreqMHz, c.hfm) << c.detail;
        EXPECT_FLOAT_EQ(m_metadata.baseFreqMHz, c.base) << c.detail;
        EXPECT_EQ(m_metadata.platformID, c.platformId) << c.detail;
        EXPECT_EQ(m_metadata.iGfxDeviceID, 0x9a49u) << c.detail;
        EXPECT_EQ(m_coresPerModule, 1u) << c.detail;
        EXPECT_EQ(barRequests().size(), barsBefore + 1) << c.detail;
    }
}

TEST_F(ArchDetailsTest, ValuesWithoutBitsAreTakenAsTheyStand) {
    // Without a bit range the LFM value is already a frequency in MHz. The platform ID loses just
    // its upper bound, and the graphics and EDRAM values are set to all ones.
    useStatements(changed({"-LFM-BITMASK-LOW", "-LFM-BITMASK-HIGH", "RATIOS_CONSTANT_LFM_MSR=800",
                           "-PLATFORM-ID-BITMASK-HIGH", "IDS_CONSTANT_GT-ID=0xffff",
                           "IDS_CONSTANT_EDRAM-CAP=0xffffffff"}));
    ASSERT_EQ(details(), 0);
    EXPECT_FLOAT_EQ(m_metadata.lfmFreqMHz, 800.0f);  // not multiplied by the bus frequency
    // The register is there but its bit range is incomplete, which gives 0 and not
    // kPlatformIdUnknown; that value marks a register that was not read.
    EXPECT_EQ(m_metadata.platformID, 0u);
    EXPECT_EQ(m_metadata.iGfxDeviceID, 0u);
    EXPECT_EQ(m_metadata.edramCap, 1);
    // An EDRAM value of all ones is a warning in the debug text, not a failure: the step above
    // still returned 0.
    EXPECT_EQ(
        countOf(debug(), "WARNING: could not retrieve EDRAM-CAP parameters, assuming no EDRAM present!\n"),
        1u);

    useStatements(changed({"IDS_CONSTANT_EDRAM-CAP=0x1"}));
    ASSERT_EQ(details(), 0);
    EXPECT_EQ(m_metadata.edramCap, 0);
}

TEST_F(ArchDetailsTest, ProcessorsWithTheirOwnRules) {
    // The LTE processors take the base frequency from a constant of its own.
    m_metadata.fms = {6, 0x65, 0};
    useStatements(fixtureStatements());
    // The same statements return 0 for the demo processor. Here the missing constant for the base
    // frequency is what fails the step.
    EXPECT_EQ(details(), -2);
    EXPECT_EQ(
        countOf(debug(),
                "WARNING: Max non-turbo frequency constant for Mirelo LTE device was not found in the config "
                "file.\n"),
        1u);
    // The constant is in MHz and is taken as it stands, without the bus frequency of 100.
    useStatements(changed({"IDS_CONSTANT_MAX-NON-TURBO-LTE=1600"}));
    ASSERT_EQ(details(), 0);
    EXPECT_FLOAT_EQ(m_metadata.baseFreqMHz, 1600.0f);
    // A processor without a separate PCH is not asked about EDRAM.
    EXPECT_EQ(m_metadata.edramCap, 2);
}

TEST_F(ArchDetailsTest, WithoutATopologyTheStepEnds) {
    useStatements(fixtureStatements());
    // These three numbers come back in hexadecimal in the message expected below.
    m_metadata.fms = {6, 0x8c, 1};
    m_archDetails.buildTopology = nullptr;
    EXPECT_EQ(details(), -2);
    EXPECT_EQ(errors(),
              "1ERROR: couldn't retrieve a CPU topology plugin for FMS 0x6.0x8c.0x1\n"
              "FATAL: couldn't retrieve CPU topology!\n");
    m_env.errors().clear();
    m_archDetails.buildTopology = recordingTopology();
    // Now a builder exists but reports failure, so the line about the missing plug-in is gone and
    // just the fatal one remains.
    m_topologyResult = 1;
    EXPECT_EQ(details(), -2);
    EXPECT_EQ(errors(), "FATAL: couldn't retrieve CPU topology!\n");
    // Holds for both runs above: without a topology the step stops before it sets the cores per
    // module or sends the telemetry areas, unlike the other failures with -2.
    EXPECT_EQ(m_coresPerModule, 99u);
    EXPECT_TRUE(barRequests().empty());
}

// A collector whose immediate reads fail.
class FailingCollector : public pwr::test::TestCollectorPlugin {
  public:
    FailingCollector() : TestCollectorPlugin("failing") {
        // The operation name and its argument must match the SENSOR_BROKEN_INDEX statement in the
        // test below, or the message would not reach this collector.
        offer(new pwr::test::TestOperation("BROKEN", {"INDEX"}));
    }
    using TestCollectorPlugin::doImmediateRead;
    // Overriding one overload hides the others of that name, hence the using declaration above.
    // The result list is left untouched and -1 alone reports the failure.
    int doImmediateRead(const pwr::InputMsg*, std::vector<std::pair<std::string, std::string>>&) override {
        return -1;
    }
};

TEST_F(ArchDetailsTest, AFailedInitMessageFailsTheStepAfterEverythingElseIsDone) {
    FailingCollector failing;
    // Works on a copy, so the fixture's own list never holds a pointer to the local collector. The
    // parser is called directly below because it must be given this longer list.
    std::vector<CollectorPlugin*> collectors = m_collectorList;
    collectors.push_back(&failing);
    std::string text;
    for (const std::string& statement : fixtureStatements()) {
        text += "VESSAMOR_ARCH-DETAILS_" + statement + "\n";
    }
    // READ-WHEN=INIT makes SENSOR a message that the step reads itself, and BROKEN is the
    // operation whose read fails.
    text += "VESSAMOR_ARCH-DETAILS_SENSOR_MSG_READ-WHEN=INIT\nVESSAMOR_ARCH-DETAILS_SENSOR_BROKEN_INDEX=1\n";
    ASSERT_EQ(pwr::PVConfigFileParser::instance()->parse(
                  {pwr::test::shippedPlatforms(m_dir), pwr::test::writeConfig(m_dir, "broken.txt", text)},
                  collectors, m_metadata),
              0);
    m_metadata.platformName = "FMS=VESSAMOR";
    EXPECT_EQ(details(), -2);
    EXPECT_NE(
        debug().find("2WARNING: ERROR retrieving init values from message SENSOR for advanced arch detail "
                     "retrieval!\n"),
        std::string::npos)
        << debug();
    EXPECT_FLOAT_EQ(m_metadata.baseFreqMHz, 2800.0f);
    EXPECT_EQ(barRequests(), std::vector<std::string>{kBarRequest});
}

TEST(ArchDetailsParameters, ParametersAreFoundByTheirKeys) {
    // The order matters. For LFM the walk meets 0x10, then low bit 4, then 0x20 and stops there:
    // two different parts found, the later register value kept, the high bit still at its default.
    // HFM shows that parts are joined across the prefixes A and B.
    const ResultPairs results = {{"A_LFM_MSR", "0x10"}, {"A_LFM-BITMASK-LOW", "4"},
                                 {"A_LFM_MSR", "0x20"}, {"A_LFM-BITMASK-HIGH", "7"},
                                 {"A_HFM_MSR", "5"},    {"B_HFM-BITMASK-LOW", "1"}};
    struct Case {
        const char* name;
        int found;
        uint64_t msr;
        uint16_t low, high;
    };
    // Three matches end the walk, a repeated part counting as one: LFM's high bit is not reached.
    const Case cases[] = {
        {"LFM", 2, 0x20, 4, 0xFFFF}, {"HFM", 2, 5, 1, 0xFFFF}, {"FSB-FREQ", 0, ~uint64_t{0}, 0xFFFF, 0xFFFF}};
    for (const Case& c : cases) {
        // The outputs start at 0, which differs from the defaults of all ones, so the FSB-FREQ row
        // proves that the call itself writes the defaults when nothing matches.
        uint16_t low = 0;
        uint16_t high = 0;
        uint64_t msr = 0;
        EXPECT_EQ(findMsrParameter(results, c.name, low, high, msr), c.found) << c.name;
        EXPECT_EQ(msr, c.msr) << c.name;
        EXPECT_EQ(low, c.low) << c.name;
        EXPECT_EQ(high, c.high) << c.name;
    }

    std::map<uint64_t, float> mapping;
    // Encodings are accepted in hexadecimal and decimal, and the part before the name is ignored.
    // Encoding 1 is given twice, and the later 101 replaces 100.
    EXPECT_EQ(getFrequencyMapping({{"X_FSB-FREQ-MAPPING_0x3", "133"},
                                   {"X_FSB-FREQ-MAPPING_1", "100"},
                                   {"Y_FSB-FREQ-MAPPING_1", "101"}},
                                  "FSB-FREQ", mapping),
              0);
    EXPECT_EQ(mapping, (std::map<uint64_t, float>{{1, 101.0f}, {3, 133.0f}}));
}

}  // namespace
