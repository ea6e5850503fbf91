// The PCH activity plug-in and its per-feature worker, without hardware: features and their
// requirements, options, level selection, the configuration keys, the metadata that rebuilds
// the messages and components, the report tables, and the samples.
#include "plugins/core/platform_controller/pch_active.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config/input_msg.h"
#include "feature_table/feature_table_plugin.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "hw_operations/hw_operation.h"
#include "plugins/core/platform_controller/pch_feature_tables.h"
#include "plugins/core/platform_controller/pch_out_tables.h"
#include "plugins/driver_message.h"
#include "runtime/unique_id.h"
#include "support/test_support.h"

namespace {

// Clearing after the deletes leaves no dangling pointers behind, so the vector can be filled again
// and a second call on it does nothing. The fixture depends on this, as it calls deleteAll both
// before a collection and in TearDown.
template <typename T>
void deleteAll(std::vector<T*>& items) {
    for (T* item : items) {
        delete item;
    }
    items.clear();
}

// The callback casts each capability down without a check, which holds as long as the table yields
// metric capabilities only. The pointers are handed over raw, and the caller has to delete them.
std::vector<pwr::MetricPluginCapability*> capabilitiesOf(const FeatureTable& table) {
    std::vector<pwr::MetricPluginCapability*> out;
    std::map<std::string, int> ids;
    feature_table::addCapabilities(
        table, [&out](pwr::PluginCapability* c) { out.push_back(static_cast<pwr::MetricPluginCapability*>(c)); },
        ids);
    return out;
}

TEST(PchFeatureTablesTest, SlpS0DebugRowsAndGroups) {
    std::vector<pwr::MetricPluginCapability*> capabilities = capabilitiesOf(pchSlpS0DbgTable());
    ASSERT_EQ(capabilities.size(), 3u);
    const char* names[] = {"pch-slps0-dbg", "soc-pch-slps0-dbg", "ioe-pch-slps0-dbg"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(capabilities[i]->getName(), names[i]);
        EXPECT_EQ(capabilities[i]->getMetricID(), i);
        EXPECT_FALSE(capabilities[i]->isHidden());
        for (const char* group : {"pch", "pch-all", "sstate", "sys"}) {
            EXPECT_TRUE(capabilities[i]->equals(group)) << names[i] << " " << group;
        }
        // The name of the first feature doubles as a group for the other two: asking for
        // pch-slps0-dbg selects all three. The first row does not list its own name as a group,
        // hence 0 for it and 1 for the rest.
        EXPECT_EQ(capabilities[i]->getGroupNames().count("pch-slps0-dbg"), i == 0 ? 0u : 1u) << names[i];
        EXPECT_TRUE(pchSlpS0DbgTable().at(static_cast<int>(i)).note.empty());
    }
    EXPECT_EQ(pchSlpS0DbgTable().at(1).title, "SoC PCH SLP_S0 Debug");
    EXPECT_EQ(pchSlpS0DbgTable().at(2).tag, "IOE-PCH-SLPS0-DBG");
    deleteAll(capabilities);
}

TEST(PchFeatureTablesTest, ResidencyAndOccurrenceTexts) {
    // Rows 0 to 2 are residencies and rows 3 and 4 are occurrence counts, so a state and its count
    // lie three rows apart. Row 2, the power-gated residency, has no partner in the pairs compared
    // below.
    const auto& table = resOccTelemTable();
    EXPECT_STREQ(table[2].containerTag, "POWERGATED-RESIDENCY");
    EXPECT_STREQ(table[2].stateName, "Power Gated");
    // A residency and an occurrence count of one state differ only in tag and feature name.
    for (const auto& [residency, occurrence] : {std::pair{0, 3}, std::pair{1, 4}}) {
        EXPECT_STREQ(table[residency].stateName, table[occurrence].stateName);
        EXPECT_STRNE(table[residency].containerTag, table[occurrence].containerTag);
        EXPECT_STRNE(table[residency].featureName, table[occurrence].featureName);
    }
    EXPECT_STREQ(table[4].featureName, "pmc-ip-d0i3-occ");
}

TEST(PchActiveTest, FeaturesAndTheirRequirements) {
    PCHActive plugin;
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities);
    ASSERT_EQ(capabilities.size(), 6u);
    // The ids have a gap, so position and id differ: position 3 is id 10 and position 5 is id 12.
    // These two also answer to pch-ip-active and pch-slps0, the names of features 0 and 2, as
    // checked below.
    const int ids[] = {0, 1, 2, 10, 11, 12};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(static_cast<pwr::MetricPluginCapability*>(capabilities[i])->getMetricID(), ids[i]);
    }
    EXPECT_TRUE(capabilities[3]->equals("pch-ip-active"));
    EXPECT_TRUE(capabilities[5]->equals("pch-slps0"));
    pwr::SystemMetadata system;
    system.platformName = "VESSAMOR-QRAH";
    const pwr::OptionPairs none;
    // Positions 1 and 4 are ids 1 and 11. Id 1 is the all-levels feature, which would need several
    // counter groups at once, and RefusedLevelsAndGenerations shows that this platform collects
    // one group only. On plain VESSAMOR the same feature is no longer ruled out.
    EXPECT_EQ(capabilities[1]->isCapabilitySuitableFor(system, none), pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE);
    EXPECT_EQ(capabilities[4]->isCapabilitySuitableFor(system, none), pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE);
    EXPECT_NE(capabilities[0]->isCapabilitySuitableFor(system, none), pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE);
    EXPECT_EQ(capabilities[2]->isCapabilitySuitableFor(system, none), pwr::PLUGIN_REQUIREMENT_NO_REQUIREMENTS);
    system.platformName = "VESSAMOR";
    EXPECT_NE(capabilities[1]->isCapabilitySuitableFor(system, none), pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE);
}

TEST(PchActiveTest, InstanceOptions) {
    // The expected state of an instance after its options were applied in order. An interval of 0
    // means that no option set one.
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> levels;
        uint16_t interval;
        bool countAlways;
    };
    // Levels are split at commas and put in upper case, and a later list replaces the earlier one.
    // An empty value after the equals sign changes nothing, while the bare option name empties the
    // list. For pch-count-always the value is not looked at, so even "=no" turns it on. Intervals
    // may be hexadecimal, 0x14 being 20, and must fit 16 bits: 70000 would otherwise wrap to 4464.
    // A refused interval leaves an earlier good one in place, as the 20 in the last case shows.
    const Case cases[] = {
        {{"pch-lvl=2,slp"}, {"2", "SLP"}, 0, false},
        {{"pch-lvl=1", "pch-lvl="}, {"1"}, 0, false},
        {{"pch-lvl=1", "pch-lvl"}, {}, 0, false},
        {{"pch-lvl=1", "pch-lvl=2"}, {"2"}, 0, false},
        {{"pch-count-always=no"}, {}, 0, true},
        {{"pch-int=0x14", "other=1"}, {}, 20, false},
        // A text that is no interval leaves the configured one; a negative number too, which
        // would otherwise read as its 16-bit complement.
        {{"pch-int=abc"}, {}, 0, false},
        {{"pch-int=70000"}, {}, 0, false},
        {{"pch-int=-5"}, {}, 0, false},
        {{"pch-int=20", "pch-int=-1"}, {}, 20, false},
    };
    for (const Case& c : cases) {
        PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
        for (const std::string& option : c.options) {
            PCHActive::applyInstanceOption(instance, option);
        }
        EXPECT_EQ(instance.levels(), c.levels) << c.options.front();
        EXPECT_EQ(instance.intervalMs(), c.interval) << c.options.front();
        EXPECT_EQ(instance.countAlways(), c.countAlways) << c.options.front();
    }
}

// An interval option that is no interval is refused once, when the option comes, at the
// default verbosity with what is wrong with it; the instances keep the configured interval.
TEST(PchActiveTest, AnIntervalOptionThatIsNoIntervalIsRefusedWithItsReason) {
    struct Case {
        const char* option;
        const char* said;  // null when taken
    };
    const Case cases[] = {
        {"pch-int=abc", "ERROR: --option pch-int=abc: the interval is no number of milliseconds; the default "
                        "interval is kept.\n"},
        {"pch-int=-5", "ERROR: --option pch-int=-5: the interval is negative; the default interval is kept.\n"},
        {"pch-int=70000", "ERROR: --option pch-int=70000: the interval must be from 1 to 65535 milliseconds; the "
                          "default interval is kept.\n"},
        {"pch-int=500", nullptr},
    };
    for (const Case& c : cases) {
        // A new environment and plug-in for each case keep the error text apart. The comparison is
        // for the whole text, so it also fails if the refusal is said twice or if a valid interval
        // says anything.
        pwr::test::ScopedEnvironment environment;
        PCHActive plugin;
        plugin.handleBroadcastOption(c.option);
        EXPECT_EQ(environment.errors().text(), c.said != nullptr ? c.said : "") << c.option;
    }
}

// The INIT pairs of a level-1 feature with three levels, whose one register is in its wanted
// state already, so that set-up touches no hardware.
pwr::OptionPairs levelPairs() {
    // Keys are made of tokens joined by underscores: the feature's tag, the subject and the kind
    // of value. The level order must stay the third pair, because
    // WithoutALevelOrderOnlyTheReferencesAreRead erases it by position. LEVEL1 and LEVEL10 both
    // contain a 1, which the selection by substring relies on. The register reads 0, and under
    // mask 1 this equals the 0 that the policy check wants when count-always is off.
    return {
        {"PCH-IP-ACTIVE_PWRMBASE_BASE", "0xFE000000"},
        {"PCH-IP-ACTIVE_PWRM-MMIO_ADDR-MASK", "0xFFFFF000"},
        {"PCH-IP-ACTIVE_LEVEL-ORDER_VALUE", "LEVEL1,LEVEL2,LEVEL10"},
        {"PCH-IP-ACTIVE_LEVEL1_LEVEL-MSGS", "A"},
        {"PCH-IP-ACTIVE_LEVEL2_LEVEL-MSGS", "B"},
        {"PCH-IP-ACTIVE_LEVEL10_LEVEL-MSGS", "C"},
        {"PCH-IP-ACTIVE_MODPHY-LANE-ASSIGNMENT_LEVEL-MSGS", "USB-FUNC-LANE0"},
        {"PCH-IP-ACTIVE_WALLTIME-SLP-S0_PWRM-MMIO_OFFSET", "0x1940"},
        {"PCH-IP-ACTIVE_PMC_PWRM-MMIO_OFFSET", "0x1944"},
        {"PCH-IP-ACTIVE_A_PWRM-MMIO_OFFSET", "0x1950"},
        {"PCH-IP-ACTIVE_B_PWRM-MMIO_OFFSET", "0x1954"},
        {"PCH-IP-ACTIVE_C_PWRM-MMIO_OFFSET", "0x1958"},
        {"PCH-IP-ACTIVE_USB-FUNC-LANE0_PWRM-MMIO_OFFSET", "0x1970"},
        {"PCH-IP-ACTIVE_A_METHOD-METADATA", "DIFF"},
        {"PCH-IP-ACTIVE_B_METHOD-METADATA", "DIFF"},
        {"PCH-IP-ACTIVE_LANEFUNC_1-MAPPING", "USB3"},
        {"PCH-IP-ACTIVE_CPPM-REG_MMIO", "0"},
        {"PCH-IP-ACTIVE_CPPM-POLICY-ENABLECHK_OVERWRITE", "1"},
        {"PCH-IP-ACTIVE_CPPM-POLICY-ENABLECHK_MASK", "1"},
        {"PCH-IP-ACTIVE_CPPM-MMIO-WRITE_ADDRESS", "0xFE001FE0"},
    };
}

// Keeps the order of the operations within the message, so the tests that compare the result also
// check that the reference counters come first.
std::vector<std::string> operationNames(const pwr::InputMsg& message) {
    std::vector<std::string> names;
    for (const pwr::Operation* operation : message) {
        names.push_back(operation->getName());
    }
    return names;
}

// Owns the messages and records that a collection returns and frees them in TearDown, which gtest
// also runs after a failed ASSERT. The tests either drive one instance directly through initialize
// or go through the PCHActive plug-in, which picks the instance by feature name or id.
class PchInstanceTest : public ::testing::Test {
  protected:
    // Frees the results of the previous call first, so a test may collect several times, but
    // pointers taken from m_messages or m_metadata before the call are no longer valid after it.
    int initialize(PCHActiveInstance& instance, const pwr::OptionPairs& pairs) {
        deleteAll(m_messages);
        deleteAll(m_metadata);
        return instance.initializeCollection(m_messages, m_metadata, instance.name(), pairs, m_system);
    }
    // Only errors are captured at this level. Tests that look for a warning or a debug line create
    // their own environment with a higher level.
    pwr::test::ScopedEnvironment m_environment{PW_LOG_LEVEL_ERROR};
    pwr::SystemMetadata m_system;
    std::vector<pwr::InputMsg*> m_messages;
    std::vector<pwr::Metadata*> m_metadata;
    void TearDown() override {
        deleteAll(m_messages);
        deleteAll(m_metadata);
    }
};

TEST_F(PchInstanceTest, LevelsAreSelectedBySubstring) {
    PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    ASSERT_EQ(initialize(instance, levelPairs()), 0) << m_environment.errors().text();
    ASSERT_EQ(m_messages.size(), 2u);
    EXPECT_EQ(m_messages[0]->getName(), "PCH-ACTIVE");
    EXPECT_EQ(m_messages[0]->getMsgID(), 20);
    // No option was given, so the level is "1", which is found in LEVEL1 and in LEVEL10 but not in
    // LEVEL2. That collects A and C and leaves out B, with the two reference counters put in
    // front.
    EXPECT_EQ(operationNames(*m_messages[0]), (std::vector<std::string>{"WALLTIME-SLP-S0", "PMC", "A", "C"}));
    EXPECT_EQ(m_messages[0]->getTriggers().count("POLL"), 0u);
    EXPECT_EQ(m_messages[1]->getName(), "PCH-MODPHY");
    EXPECT_EQ(m_messages[1]->getMsgID(), 30);
    EXPECT_EQ(instance.levels(), std::vector<std::string>{"1"});
    // COUNT-OPTION, then the collected component's METHOD (B is not collected) and the mapping.
    ASSERT_EQ(m_metadata.size(), 3u);
    const auto* option = static_cast<pwr::MetricMetadata*>(m_metadata[0]);
    EXPECT_EQ(option->getValues().front(), std::make_pair(std::string("COUNT-OPTION"), std::string("0")));
    EXPECT_EQ(static_cast<pwr::MetricMetadata*>(m_metadata[1])->getValues().front().first,
              "PCH-IP-ACTIVE_A_METHOD-METADATA");
    // Nothing was changed: no restore.
    EXPECT_EQ(instance.registerStore().units().size(), 1u);

    // All levels in the all-levels feature, whatever the option says.
    PCHActiveInstance all(11, 1, "pch-ip-active-all", "PCH Active State", "PCH-IP-ACTIVE", "");
    all.setLevels({"2"});
    // With a detail of 1 the activity message gets the POLL trigger, which it did not have in the
    // collection above, while the lane message stays without it.
    m_system.maxDetail = 1;
    ASSERT_EQ(initialize(all, levelPairs()), 0);
    EXPECT_EQ(operationNames(*m_messages[0]), (std::vector<std::string>{"WALLTIME-SLP-S0", "PMC", "A", "B", "C"}));
    EXPECT_EQ(m_messages[0]->getTriggers().count("POLL"), 1u);
    EXPECT_EQ(m_messages[1]->getTriggers().count("POLL"), 0u);
}

TEST_F(PchInstanceTest, RefusedLevelsAndGenerations) {
    struct Case {
        const char* name;
        std::vector<std::string> levels;
        const char* platform;
        const char* error;
    };
    // The three refusals differ in where they arise: the unclosed bracket is no valid level text,
    // "7" is well formed but found in no level name, and "1" with "2" is valid in itself but asks
    // for more groups than the platform can collect.
    const Case cases[] = {
        {"bracket", {"[1"}, "VESSAMOR", "ERROR: Invalid value specified for option pch-lvl.\n"},
        {"no level", {"7"}, "VESSAMOR", "ERROR: No valid value specified for option pch-lvl.\n"},
        {"two groups on a QRAH PCH", {"1", "2"}, "VESSAMOR-QRAH",
         "ERROR: The system VESSAMOR-QRAH cannot collect more than one group of PCH energy-reporting counters.\n"},
    };
    for (const Case& c : cases) {
        // The error text is shared by the cases and compared as a whole, so it has to start empty
        // each time.
        m_environment.errors().clear();
        PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
        instance.setLevels(c.levels);
        m_system.platformName = c.platform;
        EXPECT_EQ(initialize(instance, levelPairs()), 1) << c.name;
        EXPECT_EQ(m_environment.errors().text(), c.error) << c.name;
        EXPECT_TRUE(m_messages.empty()) << c.name;
    }
}

TEST_F(PchInstanceTest, KeysWithWrongTokenCountsAreIgnored) {
    pwr::OptionPairs pairs = levelPairs();
    // Every added key is wrong in one way only, most of them in the number of tokens or of the
    // pieces between the hyphens. The collection has to succeed as if they were absent, apart from
    // the register that the unknown write type leaves behind.
    pairs.insert(pairs.end(), {
                                  {"LEVEL-MSGS", "X"},                        // one token
                                  {"PCH-IP-ACTIVE_LEVEL1_X_LEVEL-MSGS", "Y"},  // four tokens
                                  {"PCH-IP-ACTIVE_Z_PWRM-MMIO_A_B", "0x10"},   // five tokens
                                  {"CPPM-REG", "5"},                          // one token
                                  {"PCH-IP-ACTIVE_CPPM-X-REG_MMIO", "5"},     // three pieces
                                  {"PCH-IP-ACTIVE_CPPM-ENABLECHK_MASK", "1"},  // two pieces
                                  {"PCH-IP-ACTIVE_R-MSR-WRITE_ADDRESS", "1"},  // unknown type
                                  {"PCH-IP-ACTIVE_TSC-TABLE", "NONE"},
                              });
    PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    ASSERT_EQ(initialize(instance, pairs), 0);
    // The same four operations as without the added keys: neither X nor Y got into a level, and Z
    // became no counter.
    EXPECT_EQ(operationNames(*m_messages[0]), (std::vector<std::string>{"WALLTIME-SLP-S0", "PMC", "A", "C"}));
    // The unknown write type made a register without an operation: it needs no change.
    EXPECT_EQ(instance.registerStore().units().size(), 2u);
    // The "-TABLE" key with two tokens is forwarded, and ignored in post-processing.
    PCHActiveInstance replay(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    // The second instance stands for the post-processing side, which sees the keys only as stored
    // metadata. A valid mapping key has three tokens, as in PCH-IP-ACTIVE_LANEFUNC_1-MAPPING; the
    // two here have five and two. The record is still accepted with 0, and none of the tables gets
    // an entry.
    pwr::MetricMetadata record(11, 0);
    record.addValue("PCH-IP-ACTIVE_TSC-TABLE", "NONE");
    record.addValue("PCH-IP-ACTIVE_LANE_A_B_C-MAPPING", "x");
    record.addValue("PCH-IP-ACTIVE_A-MAPPING", "x");
    EXPECT_EQ(replay.processMetadata(&record), 0);
    EXPECT_TRUE(replay.denominatorTables().empty());
    EXPECT_TRUE(replay.laneFunctionNames().empty());
    EXPECT_TRUE(replay.laneRateNames().empty());
}

TEST_F(PchInstanceTest, WithoutALevelOrderOnlyTheReferencesAreRead) {
    pwr::OptionPairs pairs = levelPairs();
    // Without the order no level can be matched, so A, B and C are not read at all, and the
    // references remain the only operations of the message.
    pairs.erase(pairs.begin() + 2);  // the level order
    // A register key that also names the mailbox is a register key.
    pairs.emplace_back("PCH-IP-ACTIVE_R_PCH-MAILBOX_X-REG", "1");
    PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    ASSERT_EQ(initialize(instance, pairs), 0);
    EXPECT_EQ(operationNames(*m_messages[0]), (std::vector<std::string>{"WALLTIME-SLP-S0", "PMC"}));
    // Every level list stays collected: both METHOD records are forwarded.
    std::vector<std::string> keys;
    for (const pwr::Metadata* record : m_metadata) {
        keys.push_back(static_cast<const pwr::MetricMetadata*>(record)->getValues().front().first);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"COUNT-OPTION", "PCH-IP-ACTIVE_A_METHOD-METADATA",
                                              "PCH-IP-ACTIVE_B_METHOD-METADATA", "PCH-IP-ACTIVE_LANEFUNC_1-MAPPING"}));
    // The one unit is CPPM. The mailbox key is handled as a register key but adds no register of
    // its own.
    EXPECT_EQ(instance.registerStore().units().size(), 1u);
}

TEST_F(PchInstanceTest, AWriteKeyKeepsTheOperationItHas) {
    PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    // The first write key creates the operation and fixes its type as MMIO. The second names PCI,
    // but its value is added to the existing operation and the type stays. Numbers are stored as
    // decimal text: 0xFE001FE0 becomes 4261421024.
    instance.processRegisterMetadata("PCH-IP-ACTIVE_R-MMIO-WRITE_ADDRESS", "0xFE001FE0");
    instance.processRegisterMetadata("PCH-IP-ACTIVE_R-PCI-WRITE_VALUE-MASK", "1");
    auto* reg = static_cast<EnableRegister*>(instance.registerStore().units().front());
    ASSERT_NE(reg->operation(), nullptr);
    EXPECT_EQ(reg->operation()->getOperation(), "MMIO");
    EXPECT_EQ(reg->operation()->getValue("ADDRESS"), "4261421024");
    EXPECT_EQ(reg->operation()->getValue("VALUE-MASK"), "1");
}

TEST_F(PchInstanceTest, NoRegisterDropsIpActivityButNotSlpS0) {
    pwr::OptionPairs pairs;
    // Leaves out every CPPM pair, so the feature has no register to enable. For pch-ip-active this
    // is a failure, and no message may be left behind, even though the counters themselves are
    // fully described.
    for (const auto& pair : levelPairs()) {
        if (pair.first.find("CPPM") == std::string::npos) {
            pairs.push_back(pair);
        }
    }
    PCHActiveInstance active(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    EXPECT_EQ(initialize(active, pairs), 1);
    EXPECT_TRUE(m_messages.empty());

    // This feature gets no register pair either, yet it collects: one message with id 10 and two
    // records, the count option and the method of SLP-S0.
    pwr::OptionPairs slp = {{"PCH-SLPS0_PWRMBASE_BASE", "0xFE000000"},
                            {"PCH-SLPS0_PWRM-MMIO_ADDR-MASK", "0xFFFFF000"},
                            {"PCH-SLPS0_SLP-S0_PWRM-MMIO_OFFSET", "0x193C"},
                            {"PCH-SLPS0_SLP-S0_METHOD-METADATA", "SLP-S0"}};
    PCHActiveInstance slps0(11, 2, "pch-slps0", "PCH SLP-S0 State", "PCH-SLPS0", "");
    slps0.setCountAlways();
    ASSERT_EQ(initialize(slps0, slp), 0);
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0]->getName(), "PCH-SLPS0");
    EXPECT_EQ(m_messages[0]->getMsgID(), 10);
    // The feature counts always: the option is dropped, saying so of the feature (another
    // feature of the platform may write the counting policy).
    EXPECT_EQ(static_cast<pwr::MetricMetadata*>(m_metadata[0])->getValues().front().second, "0");
    EXPECT_NE(m_environment.errors().text().find(
                  "Use of option 'pch-count-always' is redundant for the feature pch-slps0, which can only count "
                  "always.\n"),
              std::string::npos)
        << m_environment.errors().text();
    ASSERT_EQ(m_metadata.size(), 2u);
}

TEST_F(PchInstanceTest, PolicyCheckTakesTheOption) {
    for (bool countAlways : {false, true}) {
        PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
        if (countAlways) {
            instance.setCountAlways();
        }
        // The 7 only switches overwriting on. The value to be written comes from the option, 1
        // with count-always and 0 without, so the number in the key never reaches m_enableValue.
        instance.processRegisterMetadata("PCH-IP-ACTIVE_CPPM-POLICY-ENABLECHK_OVERWRITE", "7");
        auto* reg = static_cast<EnableRegister*>(instance.registerStore().units().front());
        auto* check = static_cast<EnableInfo*>(reg->m_infos.units().front());
        EXPECT_TRUE(check->m_overwrite);
        EXPECT_EQ(check->m_enableValue, countAlways ? 1u : 0u);
    }
    // A "-REG" rule comes first, and a three-piece subject is its syntax error.
    PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    // The key contains both "-REG" and "ENABLECHK", so the order of the rules decides how it is
    // read. Taken as a register key its subject has a piece too many, and no register is made.
    // With an empty store enableRegisters returns 1 for this feature, the same result a collection
    // without registers gives.
    instance.processRegisterMetadata("PCH-IP-ACTIVE_CPPM-REG-ENABLECHK_MASK", "1");
    EXPECT_TRUE(instance.registerStore().empty());
    EXPECT_EQ(instance.enableRegisters("pch-ip-active"), 1);
}

TEST_F(PchInstanceTest, SkipsTheLevelFeatureWhenAllLevelsAreRequested) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_DEBUG);
    PCHActive plugin;
    // Marks the all-levels feature as requested, which makes the plain one redundant. The result 2
    // stands for skipped and is distinct from 0 for collected and from 1 for a name the plug-in
    // does not know. A skipped feature gets no instance.
    environment.env().insertMetricSwitch("pch-ip-active-all");
    EXPECT_EQ(plugin.initializeCollection(m_messages, m_metadata, "pch-ip-active", levelPairs(), m_system), 2);
    EXPECT_EQ(plugin.featureInstance(0), nullptr);
    EXPECT_NE(environment.debug().text().find(
                  "DEBUG: Skipping -f pch-ip-active, because found command -f pch-ip-active-all.\n"),
              std::string::npos);
        // Its own all-levels twin is not requested: the SoC feature is collected.
    EXPECT_EQ(plugin.initializeCollection(m_messages, m_metadata, "soc-pch-ip-active", levelPairs(), m_system), 0);
    EXPECT_EQ(plugin.initializeCollection(m_messages, m_metadata, "pch-ip-active-all", levelPairs(), m_system), 0);
    EXPECT_NE(plugin.featureInstance(1), nullptr);
    EXPECT_EQ(plugin.initializeCollection(m_messages, m_metadata, "no-such", {}, m_system), 1);
}

TEST_F(PchInstanceTest, BroadcastOptionsReachEveryInstanceInSetOrder) {
    PCHActive plugin;
    // The options are kept and applied in the order of their text, not in the order they came.
    // "pch-lvl=1" sorts before "pch-lvl=2", so the 2 is applied last and wins, although the 1 was
    // given after it.
    plugin.handleBroadcastOption("pch-lvl=2");
    plugin.handleBroadcastOption("pch-lvl=1");
    plugin.handleBroadcastOption("pch-int=5");
    pwr::MetricMetadata record(11, 12);
    record.addValue("COUNT-OPTION", "1");
    // The instance of feature 12 comes into being with its first record, and the kept options are
    // applied to it then. That is why the options can be given before any instance exists.
    ASSERT_EQ(plugin.processMetadata(&record), 0);
    PCHActiveInstance* instance = plugin.featureInstance(12);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->levels(), std::vector<std::string>{"2"});
    EXPECT_EQ(instance->intervalMs(), 5);
    EXPECT_TRUE(instance->countAlways());
    pwr::MetricMetadata policy(11, 12);
    // A policy of 0 takes count-always back, even after a COUNT-OPTION of 1. A policy of 1 does
    // not turn it on, as the next test shows with a recorded 0.
    policy.addValue("PCH-SLPS0_ER_ER-POLICY", "0");
    ASSERT_EQ(plugin.processMetadata(&policy), 0);
    EXPECT_FALSE(instance->countAlways());
    // The run's options end with its reports.
    EXPECT_EQ(plugin.finalizeReports(), 0);
    // Feature 2 has not been seen in this plug-in before, so its new instance would receive any
    // option still kept. Its empty level list shows that finalizeReports dropped them.
    pwr::MetricMetadata again(11, 2);
    again.addValue("COUNT-OPTION", "0");
    ASSERT_EQ(plugin.processMetadata(&again), 0);
    EXPECT_TRUE(plugin.featureInstance(2)->levels().empty());
}

// Re-processing a result with the option does not rewrite how it was collected: the
// recorded COUNT-OPTION wins over the option, whichever record comes after it.
TEST_F(PchInstanceTest, TheRecordedCountOptionWinsOverTheOption) {
    for (const char* recorded : {"0", "1"}) {
        PCHActive plugin;
        plugin.handleBroadcastOption("pch-count-always");
        pwr::MetricMetadata option(11, 0);
        option.addValue("COUNT-OPTION", recorded);
        ASSERT_EQ(plugin.processMetadata(&option), 0);
        // Each further record is another point at which the option could be applied again. The
        // first key deals with the counting policy itself and the second has nothing to do with
        // it, and after both the recorded value must still hold.
        for (const char* key : {"PCH-IP-ACTIVE_ER_ER-POLICY", "PCH-IP-ACTIVE_LANEFUNC_1-MAPPING"}) {
            pwr::MetricMetadata later(11, 0);
            later.addValue(key, "1");
            ASSERT_EQ(plugin.processMetadata(&later), 0);
        }
        PCHActiveInstance* instance = plugin.featureInstance(0);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->countAlways(), std::string(recorded) == "1") << recorded;
    }
    // Without a recorded value (an older result) the option still applies.
    PCHActive plugin;
    plugin.handleBroadcastOption("pch-count-always");
    pwr::MetricMetadata policy(11, 0);
    policy.addValue("PCH-IP-ACTIVE_ER_ER-POLICY", "1");
    // The policy of 1 leaves the setting as it is, so the true checked next comes from the option.
    ASSERT_EQ(plugin.processMetadata(&policy), 0);
    EXPECT_TRUE(plugin.featureInstance(0)->countAlways());
}

// The stored lane number sizes every lane table: a value past what the lane registers can
// describe, a negative one or one that is no number is refused with a message saying which,
// and the limit stays as it was.
TEST_F(PchInstanceTest, AStoredLaneNumberIsBoundedByTheLaneRegisters) {
    struct Case {
        const char* value;
        uint64_t limit;
        const char* said;  // what the refusal says of the value; null when it is taken
    };
    const char* tooMany = "is more than the 65535 lanes the lane registers can describe";
    // The bounds are tested from both sides: 0 and 65535 are taken, 65536 is refused. 4294967295
    // is the largest 32-bit value and must be refused as too large, not read as -1. "12abc" starts
    // with digits, but the text has to be a number as a whole. Refused values leave the default
    // limit of 16.
    const Case cases[] = {
        {"4", 4, nullptr},          {"0", 0, nullptr},          {"65535", 65535, nullptr},
        {"65536", 16, tooMany},     {"100000000", 16, tooMany}, {"4294967295", 16, tooMany},
        {"-1", 16, "is negative"},  {"12abc", 16, "is no number of lanes"},
    };
    for (const Case& c : cases) {
        // The limit is global and not part of the instance, so a value accepted in one case would
        // otherwise still be there in the next, and the 16 expected after a refusal would not
        // hold.
        resetLaneLimit();
        m_environment.errors().clear();
        PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
        pwr::MetricMetadata record(11, 0);
        record.addValue("PCH-IP-ACTIVE_MODPHY_MAX-LANE-NUMBER", c.value);
        ASSERT_EQ(instance.processMetadata(&record), 0);
        EXPECT_EQ(laneLimit(), c.limit) << c.value;
        const std::string said = m_environment.errors().text();
        if (c.said == nullptr) {
            EXPECT_EQ(said, "") << c.value;
            continue;
        }
        EXPECT_NE(said.find(std::string("ERROR: pch-ip-active: PCH-IP-ACTIVE_MODPHY_MAX-LANE-NUMBER=") + c.value +
                            " " + c.said + "; it is ignored and the lane table shows at most 16 lanes.\n"),
                  std::string::npos)
            << c.value << "\n" << said;
    }
    // Puts the default back for the tests that run after this one in the same process.
    resetLaneLimit();
}

TEST_F(PchInstanceTest, ResetsArePendingUntilTheirMessage) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_WARNING);
    PCHActive plugin;
    pwr::MetricMetadata record(11, 2);
    // Resets go to instances that already exist, so feature 2 needs a record before the first call
    // to reset.
    record.addValue("COUNT-OPTION", "0");
    ASSERT_EQ(plugin.processMetadata(&record), 0);
    EXPECT_EQ(plugin.reset(static_cast<Plugin::ResetReason>(5), 100, m_system), 1);
    EXPECT_EQ(environment.debug().text(), "WARNING: PCHActiveInstance::reset: Invalid reset reason 5\n");
    // Only one reset is held at a time: the second call replaces reason 0 at 100 with reason 3 at
    // 200. The refused reason 5 before it returned 1 and left only the warning.
    EXPECT_EQ(plugin.reset(static_cast<Plugin::ResetReason>(0), 100, m_system), 0);
    EXPECT_EQ(plugin.reset(static_cast<Plugin::ResetReason>(3), 200, m_system), 0);
    EXPECT_EQ(plugin.featureInstance(2)->pendingReset().reason, 3);
    EXPECT_EQ(plugin.featureInstance(2)->pendingReset().timestamp, 200u);
    // A message of an id without a message unit still consumes it.
    auto message = pwr::test::driverMessage(200, {0, 2, 10, 0}, {1, 0, 0, 0});
    EXPECT_EQ(plugin.process(m_system, &message->record), 1);
    EXPECT_EQ(plugin.featureInstance(2)->pendingReset().reason, PendingReset::kNone);
}

// Metadata as a collection of pch-ip-active stores it, for the report tables.
void describe(PCHActiveInstance& instance, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The message record names the four counters, and the metric record then tells how each one is
    // evaluated. Four operations of 4 bytes make a full payload of 16 bytes, with the two
    // references in the first 8.
    pwr::MsgMetadata message(11, 0, 20);
    message.setMsgName("PCH-ACTIVE");
    for (const char* name : {"WALLTIME-SLP-S0", "PMC", "XHCI", "USB2-AFE"}) {
        auto* operation = new pwr::OperationMetadata(name, "MMIO", 4);
        operation->setOrgMsgTag("0xfe001940");
        message.addMetaValue(operation);
    }
    ASSERT_EQ(instance.processMetadata(&message), 0);
    pwr::MetricMetadata metric(11, 0);
    for (const auto& [key, value] : pairs) {
        metric.addValue(key, value);
    }
    ASSERT_EQ(instance.processMetadata(&metric), 0);
}

// Returns the short key of each table, such as "TSC", in the order of the store. This is the NAME
// property and differs from the table's name(), which is the title shown in the report.
std::vector<std::string> tableNames(PCHActiveInstance& instance) {
    std::vector<std::string> names;
    for (Unit* unit : instance.tableStore().units()) {
        names.push_back(unit->getPropertyValue(NAME));
    }
    return names;
}

TEST_F(PchInstanceTest, ReportTablesFollowTheDenominators) {
    pwr::UniqueIdRegistry::getInstance();
    // The two references are methods of their own kind and get no row in the table. XHCI is given
    // a method twice: the unknown NOPE comes last and does not displace DIFF, or only one
    // component would be left instead of the two behind the four combinations.
    const std::vector<std::pair<std::string, std::string>> methods = {
        {"PCH-IP-ACTIVE_WALLTIME-SLP-S0_METHOD-METADATA", "WALLTIME-SLP-S0"},
        {"PCH-IP-ACTIVE_PMC_METHOD-METADATA", "WALLTIME-SLP-S0"},
        {"PCH-IP-ACTIVE_XHCI_METHOD-METADATA", "DIFF"},
        {"PCH-IP-ACTIVE_USB2-AFE_METHOD-METADATA", "DIFF"},
        {"PCH-IP-ACTIVE_USB2-AFE_AGGREGATED-LANES-METADATA", "8"},
        {"PCH-IP-ACTIVE_XHCI_METHOD-METADATA", "NOPE"},
    };
    {
        PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
        describe(instance, methods);
        // No denominator table was described, so the TSC table is made by default.
        ASSERT_EQ(instance.initReport(nullptr, m_system), 0);
        EXPECT_EQ(tableNames(instance), std::vector<std::string>{"TSC"});
        auto* table = dynamic_cast<DiffOutTable*>(instance.tableStore().units().front());
        EXPECT_EQ(table->name(), "PCH Active State");
        EXPECT_EQ(table->m_containerTag, "ACTIVE-TSC");
        EXPECT_EQ(table->m_timelineTableType, 2);
        EXPECT_EQ(table->m_combinations.size(), 4u);  // two components in two states
    }
    std::vector<std::pair<std::string, std::string>> tables = methods;
    // Four tables are described and two are built. GONE names a counter that no message describes,
    // and PMC alone is not among the results either. TSC has no counter as denominator and is
    // listed last, although its key comes first.
    tables.insert(tables.end(), {{"PCH-IP-ACTIVE_TSC_DENOMINATOR-TABLE", "NONE"},
                                 {"PCH-IP-ACTIVE_PMC+SLP-S0_DENOMINATOR-TABLE", "PMC,WALLTIME-SLP-S0"},
                                 {"PCH-IP-ACTIVE_PMC_DENOMINATOR-TABLE", "PMC"},
                                 {"PCH-IP-ACTIVE_GONE_DENOMINATOR-TABLE", "PMC,NOT-DESCRIBED"},
                                 {"PCH-IP-ACTIVE_ER_ER-POLICY", "1"}});
    PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    describe(instance, tables);
    ASSERT_EQ(instance.initReport(nullptr, m_system), 0);
    EXPECT_EQ(tableNames(instance), (std::vector<std::string>{"PMC+SLP-S0", "TSC"}));
    auto* pmc = dynamic_cast<DiffOutTable*>(instance.tableStore().units().front());
    EXPECT_EQ(pmc->name(), "PCH Active State (as percentage of PMC Active plus SLP_S0 Time)");
    EXPECT_EQ(pmc->m_containerTag, "ACTIVE-PMC+SLP-S0");
    EXPECT_NE(pmc->m_note.find("as a percentage of time in PC10.  The PMC Active"), std::string::npos);
    EXPECT_NE(pmc->m_note.find("NOTE: Not Active does not imply Idle"), std::string::npos);

    // Samples: the references lead the payload; the aggregated counter shows 8 x its share.
    auto* xhci = static_cast<PCHComponent*>(instance.componentStore().findUnit({"name", "XHCI"}));
    // The component has as many streams as there are tables, so one counter value can be shown
    // against two denominators.
    ASSERT_EQ(xhci->streams().size(), 2u);
    auto first = pwr::test::driverMessage(1000, {0, 0, 20, 0}, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(instance.process(m_system, &first->record), 0);
    // A payload shorter than the components is read as far as it goes.
    auto shortMessage = pwr::test::driverMessage(1500, {0, 0, 20, 0}, std::vector<uint8_t>(6, 0));
    EXPECT_EQ(instance.process(m_system, &shortMessage->record), 0);
    auto unknown = pwr::test::driverMessage(2000, {0, 0, 21, 0}, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(instance.process(m_system, &unknown->record), 1);
}

// Two messages naming one descriptor share its component, and a reset of reason 0 goes to
// the streams' reset path.
TEST_F(PchInstanceTest, SharedComponentsAndResets) {
    pwr::UniqueIdRegistry::getInstance();
    PCHActiveInstance instance(11, 2, "pch-slps0", "PCH SLP-S0 State", "PCH-SLPS0", "");
    // Both messages carry an operation of the same name, and the store must end up with a single
    // component. Otherwise each message would keep a value of its own, and a step from one to the
    // other could not be measured.
    for (int id : {10, 11}) {
        pwr::MsgMetadata message(11, 2, id);
        message.setMsgName(id == 10 ? "PCH-SLPS0" : "OTHER");
        message.addMetaValue(new pwr::OperationMetadata("SLP-S0", "MMIO", 4));
        ASSERT_EQ(instance.processMetadata(&message), 0);
    }
    pwr::MetricMetadata metric(11, 2);
    metric.addValue("PCH-SLPS0_SLP-S0_METHOD-METADATA", "SLP-S0");
    ASSERT_EQ(instance.processMetadata(&metric), 0);
    ASSERT_EQ(instance.componentStore().units().size(), 1u);
    ASSERT_EQ(instance.initReport(nullptr, m_system), 0);
    EXPECT_EQ(tableNames(instance), std::vector<std::string>{"SLP-S0"});
    auto* table = dynamic_cast<DiffOutTable*>(instance.tableStore().units().front());
    EXPECT_EQ(table->m_stateColumnTitle, "PCH SLP-S0 States");
    auto* component = static_cast<PCHComponent*>(instance.componentStore().units().front());
    // Copies the value in the byte order of the machine, the same layout a counter has in a
    // payload read there.
    const auto word = [](uint32_t value) {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return bytes;
    };
    auto first = pwr::test::driverMessage(1000, {11, 2, 10, 0}, word(5));
    EXPECT_EQ(instance.process(m_system, &first->record), 0);
    // Arrives under the other message id but lands in the same component, so the value goes from 5
    // to 9.
    auto second = pwr::test::driverMessage(2000, {11, 2, 11, 0}, word(9));
    EXPECT_EQ(instance.process(m_system, &second->record), 0);
    EXPECT_EQ(component->m_value, 9u);
    // A reset of reason 1 drops its sample; one of reason 0 is reported as such.
    instance.reset(1, 3000, m_system);
    auto dropped = pwr::test::driverMessage(3000, {11, 2, 10, 0}, word(20));
    EXPECT_EQ(instance.process(m_system, &dropped->record), 0);
    EXPECT_EQ(component->m_value, 9u);
    instance.reset(0, 4000, m_system);
    auto reset = pwr::test::driverMessage(4000, {11, 2, 10, 0}, word(21));
    EXPECT_EQ(instance.process(m_system, &reset->record), 0);
    EXPECT_EQ(component->m_value, 21u);
    EXPECT_EQ(instance.pendingReset().reason, PendingReset::kNone);
}

// A counter of 100 us steps (scale 100, 32 bits) is judged by its counts: crossing a multiple of
// 2^32 in scaled units is no step back, and a wrap of the counter itself is counted modulo its
// width (0xFFFFFFF0 then 0x10 is 32 counts). Only a step back that no wrap explains is a reset,
// said with the counts read.
TEST_F(PchInstanceTest, CountersAreJudgedByTheirCountsBeforeTheScale) {
    struct Case {
        const char* name;
        std::vector<uint32_t> counts;  // one reading each 15 ms (150 counts of 100 us at most)
        const char* line;              // the reset line said, or null for none
    };
    // In the first case 42949650 x 100 is 4294965000 and 42949700 x 100 is 4294970000, which lie
    // on either side of 2^32 = 4294967296; cut to 32 bits, the second would look like a drop to
    // 2704. In the last case a wrap from 5000050 to 7 would take 4289967253 counts, far more than
    // 15 ms allow, so it can only be a reset.
    const Case cases[] = {
        {"scaled past 2^32", {42949600, 42949650, 42949700, 42949750}, nullptr},
        {"a wrap of the counter", {0xFFFFFF00, 0xFFFFFFF0, 0x10, 0x60}, nullptr},
        {"a reset", {5000000, 5000050, 7, 57}, "ERROR: pch-slps0: The counter of PCH went from 5000050 to 7, "},
    };
    pwr::SystemMetadata system = m_system;
    // The timestamps are clock ticks, and the clock rate turns them into the time that limits how
    // many counts can pass between two readings. It is set on a copy, so the fixture's own system
    // data stays as it was.
    system.pvaClockFreqMHz = 2400.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_environment.errors().clear();
        pwr::UniqueIdRegistry::getInstance();
        PCHActiveInstance instance(11, 2, "pch-slps0", "PCH SLP-S0 State", "PCH-SLPS0", "");
        pwr::MsgMetadata message(11, 2, 10);
        message.setMsgName("PCH-SLPS0");
        message.addMetaValue(new pwr::OperationMetadata("SLP-S0", "MMIO", 4));
        ASSERT_EQ(instance.processMetadata(&message), 0);
        pwr::MetricMetadata metric(11, 2);
        metric.addValue("PCH-SLPS0_SLP-S0_METHOD-METADATA", "SLP-S0");
        metric.addValue("PCH-SLPS0_SLP-S0_SCALE-METADATA", "100");
        ASSERT_EQ(instance.processMetadata(&metric), 0);
        ASSERT_EQ(instance.initReport(nullptr, system), 0);
        uint64_t t = 1'000'000;
        for (uint32_t count : c.counts) {
            std::vector<uint8_t> word(4);
            std::memcpy(word.data(), &count, 4);
            auto sample = pwr::test::driverMessage(t, {11, 2, 10, 0}, word);
            EXPECT_EQ(instance.process(system, &sample->record), 0);
            t += 36'000'000;  // 15 ms at 2400 MHz
        }
        const std::string errors = m_environment.errors().text();
        // Only the reset line is looked for, not an empty text, so the case does not depend on
        // other messages. In the other branch the expected text is just the start of the line, up
        // to the two counts.
        if (c.line == nullptr) {
            EXPECT_EQ(errors.find("went from"), std::string::npos) << errors;
        } else {
            EXPECT_NE(errors.find(c.line), std::string::npos) << errors;
        }
    }
}

TEST_F(PchInstanceTest, LaneTableNeedsTheTscTable) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_WARNING);
    pwr::UniqueIdRegistry::getInstance();
    PCHActiveInstance instance(11, 0, "pch-ip-active", "PCH Active State", "PCH-IP-ACTIVE", "");
    // Describes the lane message alone. Without an activity counter there is no TSC table, and the
    // lane table depends on that one, so initReport fails with 1 instead of writing a report
    // without it.
    pwr::MsgMetadata message(11, 0, 30);
    message.setMsgName("PCH-MODPHY");
    message.addMetaValue(new pwr::OperationMetadata("USB-FUNC-LANE0", "MMIO", 4));
    ASSERT_EQ(instance.processMetadata(&message), 0);
    pwr::MetricMetadata metric(11, 0);
    metric.addValue("PCH-IP-ACTIVE_USB-FUNC-LANE0_METHOD-METADATA", "STATIC");
    ASSERT_EQ(instance.processMetadata(&metric), 0);
    EXPECT_EQ(instance.initReport(nullptr, m_system), 1);
    EXPECT_NE(environment.debug().text().find("WARNING: NULL TSC table!\n"), std::string::npos);
    // A message record with neither a name nor operations is refused with 1.
    pwr::MsgMetadata empty(11, 0, 31);
    EXPECT_EQ(instance.processMetadata(&empty), 1);
}

}  // namespace
