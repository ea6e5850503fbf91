// The connection to the collection driver: its requests and errors, the name tables it
// loads once, the ID masks, the telemetry aggregators it discovers and the requirements that
// ask it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "config/xml_parser.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "plugins/core/collection/driver_replies.h"
#include "plugins/core/kernel_driver_fake.h"
#include "plugins/core/collection/pmt_discovery.h"

namespace {

using pwr::test::KernelDriverFixture;
using pwr::test::NameRecord;
using pwr::test::nameTableReply;

DriverConnection& connection() {
    return DriverConnection::instance();
}

// Counts the matches by resuming one character past each hit, so overlapping matches would count
// too. A text like "WARNING:" cannot overlap itself, so here the result is the number of warnings.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class DriverConnectionTest : public KernelDriverFixture {};

TEST_F(DriverConnectionTest, FailedRequestsReturnTheirErrorWithTheirWarnings) {
    // The first request also connects, which logs on its own account. It runs once before the logs
    // are cleared, so what is checked afterwards comes from the failing request alone.
    ASSERT_EQ(connection().sendIoctl(ioctl::kPoll, nullptr, 0, nullptr, 0), 0);
    clearLogs();
    // The fake driver answers this request code with the given error until the entry changes, and
    // sendIoctl passes that number through as its result. Error 5 brings a second warning about
    // unsupported counters.
    driver.failures[ioctl::kPoll] = 5;
    EXPECT_EQ(connection().sendIoctl(ioctl::kPoll, nullptr, 0, nullptr, 0), 5);
    EXPECT_NE(warnings().find("WARNING: IOCTL error: "), std::string::npos);
    EXPECT_NE(warnings().find("WARNING: Attempt to read unsupported counter(s)! Check system logs.\n"),
              std::string::npos);
    clearLogs();
    driver.failures[ioctl::kPoll] = 31;
    EXPECT_EQ(connection().sendIoctl(ioctl::kPoll, nullptr, 0, nullptr, 0), 31);
    // Error 31 gives the general IOCTL warning and nothing more. The count would be 2 if the
    // unsupported-counter line were tied to failure in general and not to particular errors.
    EXPECT_EQ(occurrences(warnings(), "WARNING:"), 1u);
}

TEST_F(DriverConnectionTest, EveryRequestGoesToTheEnvironmentsCurrentHandle) {
    ASSERT_EQ(connection().sendIoctl(ioctl::kPoll, nullptr, 0, nullptr, 0), 0);
    // An arbitrary value that differs from the fixture's handle. It is only compared as a pointer
    // and not dereferenced by the test.
    void* replaced = reinterpret_cast<void*>(0x3000);
    m_env.env().setPavritDrvHandle(replaced);
    // The connection already exists at this point, so this shows that the handle is read from the
    // environment for each request. A handle kept from connecting would send this one to the old
    // driver.
    connection().sendIoctl(ioctl::kPoll, nullptr, 0, nullptr, 0);
    EXPECT_EQ(driver.requests.back().handle, replaced);
    // Connecting asked for the tables once, before the first request.
    EXPECT_EQ(driver.requestsOf(ioctl::kGetNameIdMappings).size(), 1u);
    EXPECT_EQ(driver.requests.front().code, ioctl::kGetNameIdMappings);
    EXPECT_EQ(driver.requests.front().outputSize, kNameIdReplySize);
}

// A failed name table load costs the names but not the version. The failure is remembered: the
// second call still returns 0x30A05, logs nothing and sends no second table request.
TEST_F(DriverConnectionTest, AFailedTableLoadStillGivesTheVersionOnce) {
    driver.failures[ioctl::kGetNameIdMappings] = 1;
    EXPECT_EQ(connection().getDriverVersion(), 0x30A05u);
    EXPECT_NE(warnings().find(
                  "WARNING: couldn't initialize driver connection -- CANNOT retrieve a driver version!\n"),
              std::string::npos);
    EXPECT_NE(warnings().find("WARNING: couldn't retrieve available mappings for type 2!\n"), std::string::npos);
    clearLogs();
    EXPECT_EQ(connection().getDriverVersion(), 0x30A05u);
    EXPECT_EQ(warnings(), "");
    EXPECT_EQ(driver.requestsOf(ioctl::kGetNameIdMappings).size(), 1u);
}

TEST_F(DriverConnectionTest, WithoutAHandleNothingIsSent) {
    // The handle is made invalid before anything connects, so sendIoctl returns -1 and even the
    // table request that normally comes first is not sent.
    m_env.env().setPavritDrvHandle(PluginEnvironment::kInvalidHandle);
    EXPECT_EQ(connection().sendIoctl(ioctl::kPoll, nullptr, 0, nullptr, 0), -1);
    EXPECT_NE(warnings().find("WARNING: couldn't initialize driver connection -- CANNOT send IOCTL!\n"),
              std::string::npos);
    EXPECT_TRUE(driver.requests.empty());
}

TEST_F(DriverConnectionTest, NameTables) {
    struct Case {
        const char* what;
        std::vector<NameRecord> records;
        std::map<std::string, uint16_t> collectors;
        // Whether the tracepoint names can be looked up after the load. They are found even when
        // the driver's reply holds no records, and are absent when the load ended early.
        bool tracepoints;
    };
    const Case cases[] = {
        {"empty reply", {}, {}, true},
        {"a later record replaces the ID", {{0, "MSR"}, {7, "MSR"}}, {{"MSR", 7}}, true},
        {"a record of another kind ends the load", {{0, "MSR"}, {1, "PCI"}, {3, "CS-IR", 1}},
         {{"MSR", 0}, {"PCI", 1}}, false},
    };
    for (const Case& c : cases) {
        // The tables are loaded once per connection. Without forget() the second and third case
        // would still see the tables of the first, whatever nameReply holds.
        connection().forget();
        driver.nameReply = nameTableReply(c.records);
        // Asking for the version is used here just to make the connection load its tables.
        connection().getDriverVersion();
        EXPECT_TRUE(connection().isConnected()) << c.what;
        // In the third case MSR and PCI were read before the record of kind 1 stopped the load,
        // and they stay in the table. CS-IR, the record that stopped it, is not added.
        EXPECT_EQ(connection().getTable(Collector), c.collectors) << c.what;
        EXPECT_EQ(connection().getIdForName("CS-IR", Tracepoint), c.tracepoints ? 1 : kInvalidNameId) << c.what;
        EXPECT_EQ(connection().getIdForName("DISPLAY-ON", Tracepoint), c.tracepoints ? 5 : kInvalidNameId) << c.what;
    }
    // The logs were not cleared between the cases, so this warning from the last one is still
    // there.
    EXPECT_NE(warnings().find("WARNING: incompatible name id type 1 received, MUST be 2!\n"), std::string::npos);
    clearLogs();
    // The connection still holds the table of the last case, MSR and PCI, so TELEM is unknown: the
    // lookup returns the invalid ID and logs the kind and the name.
    EXPECT_EQ(connection().getIdForName("TELEM", Collector), kInvalidNameId);
    EXPECT_NE(warnings().find("WARNING: couldn't retrieve ID for type 2, name TELEM!\n"), std::string::npos);
}

TEST(NameIdReplyTest, ARecordRunningPastTheReplyIsRefused) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    std::vector<uint8_t> reply = nameTableReply({{0, "MSR"}, {1, "MMIO"}});
    // The count claims a third record; the second one's length runs past the end.
    reply[0] = 3;
    std::map<std::string, uint16_t> table;
    EXPECT_EQ(parseNameIdReply(reply.data(), reply.size(), table), -1);
    // The two whole records were stored before the missing third one was noticed. A caller that
    // gets -1 can therefore find a partly filled table.
    EXPECT_EQ(table.size(), 2u);
    std::vector<uint8_t> cut = nameTableReply({{0, "MSR"}, {1, "MMIO"}});
    // Dropping the last two bytes leaves the count at 2 and the first record whole, but the second
    // record's name now reaches beyond the size passed in.
    cut.resize(cut.size() - 2);
    // The parser adds to the table it is given, so the entries of the first reply must go before
    // the result of the cut one can be compared.
    table.clear();
    EXPECT_EQ(parseNameIdReply(cut.data(), cut.size(), table), -1);
    EXPECT_EQ(table, (std::map<std::string, uint16_t>{{"MSR", 0}}));
    EXPECT_NE(env.debug().text().find("WARNING: name id record 2 of 2 runs past the end of the reply!\n"),
              std::string::npos);
    // The buffer is longer than 3 bytes, but the size argument is what bounds the parser: it
    // refuses the reply without looking further.
    EXPECT_EQ(parseNameIdReply(cut.data(), 3, table), -1);
}

TEST_F(DriverConnectionTest, TheCollectorListingIsSortedByName) {
    // The listing is written at INFO level, so the verbosity must be raised before the connection
    // loads its tables.
    m_env.env().setVerbosity(PW_LOG_LEVEL_INFO);
    // The records arrive as PCI, MSR, MMIO with the IDs 2, 0, 1. The expected order MMIO, MSR, PCI
    // matches neither the order of arrival nor that of the IDs, so it can only come from the
    // names.
    driver.nameReply = nameTableReply({{2, "PCI"}, {0, "MSR"}, {1, "MMIO"}});
    connection().getDriverVersion();
    const std::string& text = warnings();
    const auto mmio = text.find("INFO: Map type = COLLECTOR, Name = MMIO, ID = 1\n");
    const auto msr = text.find("INFO: Map type = COLLECTOR, Name = MSR, ID = 0\n");
    const auto pci = text.find("INFO: Map type = COLLECTOR, Name = PCI, ID = 2\n");
    ASSERT_NE(mmio, std::string::npos);
    EXPECT_LT(mmio, msr);
    EXPECT_LT(msr, pci);
}

TEST_F(DriverConnectionTest, IdMasks) {
    driver.nameReply = nameTableReply({{0, "MSR"}, {63, "EDGE"}, {64, "WIDE"}, {70, "WIDER"}});
    // Each ID sets the bit of its own number. CS-IR has ID 1, which gives 0x2, and RESET adds 0x10
    // for ID 4, together 0x12.
    EXPECT_EQ(getIdMask({"CS-IR", "RESET"}, Tracepoint), 0x12u);
    clearLogs();
    // Names are looked up within one kind. CS-IR is a tracepoint, so as a notifier it is unknown,
    // adds no bit and leaves the mask at 0 with two warnings.
    EXPECT_EQ(getIdMask({"CS-IR"}, Notifier), 0u);
    EXPECT_NE(warnings().find("WARNING: couldn't retrieve ID for type 1, name CS-IR!\n"), std::string::npos);
    EXPECT_NE(warnings().find("WARNING: invalid/unsupported tracepoint CS-IR found!\n"), std::string::npos);
    // IDs of 64 and more have no bit: they would pose as the IDs 64 lower.
    clearLogs();
    // MSR sets bit 0 and EDGE, with ID 63, the highest bit. If the IDs wrapped around, WIDE (64)
    // would land on bit 0 unnoticed and WIDER (70) would add bit 6, or 0x40.
    EXPECT_EQ(getIdMask({"MSR", "EDGE", "WIDE", "WIDER"}, Collector), 0x8000000000000001u);
    EXPECT_NE(warnings().find("WARNING: invalid/unsupported tracepoint WIDE found!\n"), std::string::npos);
    EXPECT_NE(warnings().find("WARNING: invalid/unsupported tracepoint WIDER found!\n"), std::string::npos);
}

// Telemetry aggregators: 22-byte records after a u32 count.
std::vector<uint8_t> aggregatorList(uint32_t count, const std::vector<_pv_aggregator_info>& records) {
    std::vector<uint8_t> list(4);
    // The count is written as given and not taken from the number of records, so a test decides
    // what the list claims. It is copied in the host's byte order.
    std::memcpy(list.data(), &count, 4);
    for (const _pv_aggregator_info& record : records) {
        // The records are copied as raw memory, so the reply has the layout of the struct itself.
        // The sizes expected below rely on sizeof being 22, that is, on a struct without padding.
        const auto* raw = reinterpret_cast<const uint8_t*>(&record);
        list.insert(list.end(), raw, raw + sizeof(record));
    }
    return list;
}

class PMTDiscoveryTest : public KernelDriverFixture {
  protected:
    // Gives each test its own data directory with a single telemetry description, the one for GUID
    // 0x130670b2. Any other GUID has no description unless the test writes one.
    PMTDiscoveryTest() {
        m_dir = pwr::test::makeTempDir("pmt");
        std::filesystem::create_directories(m_dir + "/xml_configs");
        std::filesystem::copy_file(pwr::test::sourceDir() + "/data/xml_configs/telemetry_0x130670b2.xml",
                                   m_dir + "/xml_configs/telemetry_0x130670b2.xml");
        m_env.env().setPavritDirectory(m_dir + "/");
    }
    ~PMTDiscoveryTest() override {
        // Discovery leaves a list of aggregators behind that outlives the call. It is released
        // here so that the next test does not start with the entries of this one.
        freePMTAggregatorList();
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
};

TEST_F(PMTDiscoveryTest, NoAggregators) {
    EXPECT_EQ(discoverPMTAggregators(), -1);
    ASSERT_EQ(driver.requestsOf(ioctl::kGetAggregatorBar).size(), 1u);
    // With no aggregators reported, the request has room for the 4-byte count and no records.
    EXPECT_EQ(driver.requestsOf(ioctl::kGetAggregatorBar)[0].outputSize, 4u);
    EXPECT_NE(warnings().find("WARNING: couldn't load XML\nWARNING: Could not retrieve telemetry information\n"),
              std::string::npos);
}

TEST_F(PMTDiscoveryTest, EveryDiscoveredAggregatorIsRegistered) {
    // The fields that matter here are the start address first, the GUID second, the endpoint
    // fourth and the collection type last. This record has the GUID 0, which is what makes its
    // discovery count as failed.
    const _pv_aggregator_info failed{0xFE000000, 0, 0x100, 1, 0x1F, 14};
    const _pv_aggregator_info described{0xFE010000, 0x130670b2, 0x100, 2, 0x1F, 14};
    const _pv_aggregator_info undescribed{0xFE020000, 0xABCD, 0x100, 3, 0x1F, 15};
    driver.aggregatorSize = 3;
    driver.aggregatorList = aggregatorList(3, {failed, described, undescribed});
    EXPECT_EQ(discoverPMTAggregators(), 0);
    EXPECT_NE(warnings().find("WARNING: Aggregate telemetry bar discovery failed.\n"), std::string::npos);
    EXPECT_NE(warnings().find("WARNING: Unable to load XML file with GUID abcd\n"), std::string::npos);
    EXPECT_EQ(m_env.env().getLoadedPMTCollectionType(0x130670b2), 14);
    // The missing description for 0xABCD causes a warning but does not prevent the registration:
    // its type 15 can be looked up.
    EXPECT_EQ(m_env.env().getLoadedPMTCollectionType(0xABCD), 15);
    // A lookup gives 0 for a GUID that is not registered, so this shows that the failed record was
    // left out.
    EXPECT_EQ(m_env.env().getLoadedPMTCollectionType(0), 0);
    XMLParser* parser = m_env.env().getPMTXMLParser(0x130670b2);
    ASSERT_NE(parser, nullptr);
    // Two names can lead to the same sample: this one and S0I3_0_RESIDENCY both give 1. An unknown
    // name gives 0xDEADBEEF, because 0 is a valid sample ID, as SLP_S0_RESIDENCY shows.
    EXPECT_EQ(parser->getSampleId("S0IX_SUBSTATES"), 1u);
    EXPECT_EQ(parser->getSampleId("S0I3_0_RESIDENCY"), 1u);
    EXPECT_EQ(parser->getSampleId("SLP_S0_RESIDENCY"), 0u);
    EXPECT_EQ(parser->getSampleId("NOTHING"), 0xDEADBEEFu);
    // The parser returned by getPMTXMLParser belongs to the caller, who has to delete it.
    delete parser;
}

// An aggregator whose start address is 0 or all ones locates no counters: it is not registered,
// and one line names it; the others are.
TEST_F(PMTDiscoveryTest, AnAggregatorWithoutAStartAddressIsLeftOut) {
    const _pv_aggregator_info zero{0, 0x130670b2, 0x100, 2, 0x1F, 14};
    const _pv_aggregator_info ones{~uint64_t{0}, 0xABCD, 0x100, 3, 0x1F, 15};
    // This GUID has no description in the test directory either. It is registered because its
    // start address is usable, which is the one condition tested here.
    const _pv_aggregator_info kept{0xFE030000, 0x1a067102, 0x100, 4, 0x1F, 16};
    driver.aggregatorSize = 3;
    driver.aggregatorList = aggregatorList(3, {zero, ones, kept});
    discoverPMTAggregators();
    EXPECT_EQ(m_env.env().getLoadedPMTCollectionType(0x130670b2), 0);
    EXPECT_EQ(m_env.env().getLoadedPMTCollectionType(0xABCD), 0);
    EXPECT_EQ(m_env.env().getLoadedPMTCollectionType(0x1a067102), 16);
    // These lines go to the error stream, which is captured apart from the warnings.
    const std::string said = m_env.errors().text();
    EXPECT_NE(said.find("ERROR: The base StartAddress of the telemetry aggregator 0x130670b2 (endpoint 2) reads 0x0: "
                        "it locates nothing"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("telemetry aggregator 0xabcd (endpoint 3) reads 0xffffffffffffffff: it locates nothing"),
              std::string::npos)
        << said;
}

TEST_F(PMTDiscoveryTest, TheListIsBoundedByWhatWasAskedFor) {
    const _pv_aggregator_info record{0xFE010000, 0xABCD, 0x100, 2, 0x1F, 14};
    // The list claims five records, the driver reported two.
    driver.aggregatorSize = 2;
    driver.aggregatorList = aggregatorList(5, {record, record, record, record, record});
    discoverPMTAggregators();
    // The buffer is sized from the reported number: 4 + 2 * 22 = 48 bytes. Reading the five
    // records the list claims would run past it.
    ASSERT_EQ(driver.requestsOf(ioctl::kGetAggregatorBar)[0].outputSize, 4u + 2 * 22);
    // Both records that were read carry the same GUID, so they count as two endpoints of one
    // aggregator.
    EXPECT_EQ(m_env.env().getLoadedPMTNumberEndpoints(0xABCD), 2);
    EXPECT_NE(warnings().find("WARNING: the driver lists 5 telemetry aggregators but reported 2; reading 2!\n"),
              std::string::npos);
    // A size beyond the list's 256 records is cut to them.
    connection().forget();
    // Earlier requests are dropped so that index 0 below is the request of the second discovery.
    driver.requests.clear();
    driver.aggregatorSize = 100000;
    driver.aggregatorList = aggregatorList(0, {});
    discoverPMTAggregators();
    // 100000 records are cut to 256, which makes 4 + 256 * 22 = 5636 bytes.
    EXPECT_EQ(driver.requestsOf(ioctl::kGetAggregatorBar)[0].outputSize, 4u + 256 * 22);
}

// A sample ID is a 16-bit number, decimal or hexadecimal. A group whose sampleID is missing,
// is no number or does not fit leaves its counters out, with the file and the counter named:
// sample 0 (or the low 16 bits) would read another counter's value.
TEST_F(PMTDiscoveryTest, SampleIdsAreReadInDecimalOrHexadecimalAndUnusableOnesLeaveTheCounterOut) {
    struct Case {
        const char* attribute;  // the group's sampleID attribute, null for none
        uint64_t expected;
    };
    // The last rows pin the 16-bit limit: 65535 fits, while 65536 cut to 16 bits would read sample
    // 0, and 65539 or 0x10003 would read sample 3. The row "0" must stay apart from a missing or
    // empty attribute.
    const Case cases[] = {
        {"0x1A", 26},          {"26", 26},          {" 7 ", 7},          {"0", 0},
        {"65535", 65535},      {"0xFFFF", 65535},   {nullptr, 0xDEADBEEF}, {"", 0xDEADBEEF},
        {"abc", 0xDEADBEEF},   {"12abc", 0xDEADBEEF}, {"-1", 0xDEADBEEF}, {"0x", 0xDEADBEEF},
        {"65536", 0xDEADBEEF}, {"65539", 0xDEADBEEF}, {"0x10003", 0xDEADBEEF},
        {"99999999999999999999999", 0xDEADBEEF},
    };
    // The file name carries the GUID in hexadecimal, so a parser created for 0x1a reads this file.
    const std::string path = m_dir + "/xml_configs/telemetry_0x1a.xml";
    for (const Case& c : cases) {
        const std::string label = c.attribute == nullptr ? "(none)" : c.attribute;
        const std::string attribute =
            c.attribute == nullptr ? std::string() : std::string(" sampleID=\"") + c.attribute + "\"";
        // The stream is a temporary: it replaces the previous case's file and is closed at the end
        // of this statement. The parser below therefore reads complete contents.
        std::ofstream(path) << "<TELEM:Aggregator xmlns:TELEM=\"t\" xmlns:TELC=\"c\">"
                               "<TELEM:SampleGroup name=\"GROUP\""
                            << attribute
                            << "><TELC:sample name=\"SAMPLE\"><TELC:sampleSubGroup>SUB</TELC:sampleSubGroup>"
                               "</TELC:sample></TELEM:SampleGroup></TELEM:Aggregator>";
        m_env.debug().clear();
        XMLParser parser(0x1a);
        ASSERT_TRUE(parser.isLoaded()) << label;
        // The names of the group, the sample and the subgroup all resolve to the sampleID of the
        // group, so a bad attribute takes all three out.
        for (const char* counter : {"GROUP", "SAMPLE", "SUB"}) {
            EXPECT_EQ(parser.getSampleId(counter), c.expected) << label << " " << counter;
        }
        const std::string said = m_env.debug().text();
        if (c.expected == 0xDEADBEEF) {
            const std::string named = "WARNING: The telemetry description " + path + " gives the counter \"SAMPLE\" ";
            EXPECT_NE(said.find(named), std::string::npos) << label << "\n" << said;
            EXPECT_NE(said.find("; the counter is left out.\n"), std::string::npos) << said;
        } else {
            EXPECT_EQ(said.find("left out"), std::string::npos) << label << "\n" << said;
        }
    }
    // The file of the last case is still in place, so this parser loads. The name is simply not in
    // it, which has a warning of its own.
    XMLParser parser(0x1a);
    EXPECT_EQ(parser.getSampleId("MISSING"), 0xDEADBEEFu);
    EXPECT_NE(warnings().find("WARNING: Could not read the counter name from aggregate telemetry XML file MISSING\n"),
              std::string::npos);
}

TEST(XMLSampleIdTest, AParserThatDidNotLoadFindsNothing) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // There is no description for this GUID. The lookup must still be possible and give the same
    // value as for an unknown name.
    XMLParser parser(0x99);
    EXPECT_EQ(parser.getSampleId("SLP_S0"), 0xDEADBEEFu);
}

// The requirements of the capabilities and the operation prototypes.
class KernelRequirementTest : public KernelDriverFixture {
  protected:
    std::size_t offeredCapabilities(const pwr::SystemMetadata& system) {
        std::vector<pwr::PluginCapability*> capabilities;
        collector.getAllCapabilities(capabilities, system);
        return capabilities.size();
    }
    bool offered(const std::string& keyword, const pwr::SystemMetadata& system) {
        for (const pwr::Operation* operation : collector.getSupportedOperations()) {
            if (operation->getOperation() == keyword) {
                // Any answer other than "not suitable" counts as offered.
                return operation->isOperationSuitableFor(system) != pwr::PLUGIN_REQUIREMENT_NOT_SUITABLE;
            }
        }
        // An unknown keyword fails the test. Returning false alone would let a misspelt name pass
        // as an operation that is not offered.
        ADD_FAILURE() << keyword;
        return false;
    }
};

TEST_F(KernelRequirementTest, VersionsByCollectionKind) {
    struct Case {
        uint32_t version;
        uint32_t quantum;
        bool offered;
    };
    // A quantum other than 0 stands for continuous collection, which needs a newer driver: 0x206FF
    // is enough without it and 0x20700 with it. Version 0 offers nothing.
    const Case cases[] = {{0, 0, false}, {0x206FF, 0, true}, {0x206FF, 1000, false}, {0x20700, 1000, true}};
    for (const Case& c : cases) {
        // Each case starts with a fresh connection, so that nothing learned from the previous
        // version carries over.
        connection().forget();
        m_env.env().setPavritDrvVersion(c.version);
        pwr::SystemMetadata system;
        system.continuousQuantum = c.quantum;
        m_env.env().setVerbosity(PW_LOG_LEVEL_INFO);
        clearLogs();
        // The version decides over all capabilities together: either the 13 are there or none is.
        EXPECT_EQ(offeredCapabilities(system), c.offered ? 13u : 0u) << std::hex << c.version;
        EXPECT_EQ(offered("MSR", system), c.offered) << std::hex << c.version;
        if (c.version == 0x206FF && c.quantum != 0) {
            // The message gives the version in decimal: 0x206FF is 131072 + 1791 = 132863.
            EXPECT_NE(warnings().find("INFO: driver version 132863 not supported for continuous collection\n"),
                      std::string::npos);
        }
    }
}

TEST_F(KernelRequirementTest, OperationsNeedTheirDriverCollector) {
    // AGGR-TELEM depends on the driver's PMT collector, so it is offered with this table and not
    // with the one below. IPC has no record here and is not offered.
    driver.nameReply = nameTableReply({{0, "MSR"}, {2, "PCI"}, {14, "PMT"}});
    const pwr::SystemMetadata system;
    EXPECT_TRUE(offered("MSR", system));
    EXPECT_FALSE(offered("IPC", system));
    EXPECT_TRUE(offered("AGGR-TELEM", system));
    EXPECT_EQ(offeredCapabilities(system), 13u);
    connection().forget();
    driver.nameReply = nameTableReply({{0, "MSR"}});
    EXPECT_FALSE(offered("AGGR-TELEM", system));
    // Missing collectors take away operations but not capabilities: the number stays at 13 even
    // when MSR is the only collector left.
    EXPECT_EQ(offeredCapabilities(system), 13u);
}

}  // namespace
