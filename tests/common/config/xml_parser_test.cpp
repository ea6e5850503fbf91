/*
 * Constructs XMLParser objects from description files below a base directory and checks the
 * element indexes, the registration in the environment and the log. The parser gets only a number
 * and derives the file path from it and the base directory, so the directory has to be set before
 * construction. It counts as loaded, and is registered, only if the file yields samples inside a
 * sample group.
 */
#include "config/xml_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/test_support.h"

namespace {

// Declares both prefixes the test bodies use and opens the root element, which kTail has to close
// again.
constexpr const char* kHead =
    "<?xml version=\"1.0\"?>\n<TELEM:Aggregator xmlns:TELEM=\"urn:a\" xmlns:TELC=\"urn:c\">\n";
constexpr const char* kTail = "</TELEM:Aggregator>\n";

class XMLParserTest : public ::testing::Test {
  protected:
    // The trailing slash is needed because the path is formed by plain appending: m_dir, then
    // "xml_configs/", then the file name.
    XMLParserTest() : m_dir(pwr::test::makeTempDir("xml") + "/") {
        std::filesystem::create_directories(m_dir + "xml_configs");
        m_env.env().setPavritDirectory(m_dir);
    }
    // The name must match what the parser builds: lower-case hex without padding, so 0xABC becomes
    // telemetry_0xabc.xml. With eight hex digits the name takes 36 characters and the terminator,
    // which fits the 40 bytes.
    void writeDescription(unsigned guid, const std::string& body) {
        char name[40];
        std::snprintf(name, sizeof(name), "xml_configs/telemetry_0x%x.xml", guid);
        std::ofstream(m_dir + name) << body;
    }

    std::string m_dir;
    pwr::test::ScopedEnvironment m_env;
};

TEST_F(XMLParserTest, TheDemoDescriptionsLoadAndRegister) {
    m_env.env().setPavritDirectory(pwr::test::sourceDir() + "/data/");
    for (unsigned guid : {0x1a067102u, 0x130670b2u}) {
        auto* parser = new XMLParser(guid);
        ASSERT_TRUE(parser->isLoaded()) << parser->getPath();
        EXPECT_EQ(m_env.env().getPMTXMLParser(guid), parser);
        EXPECT_FALSE(parser->getSamples().empty());
        delete parser;
    }
    EXPECT_EQ(m_env.errors().text() + m_env.debug().text(), "");
}

TEST_F(XMLParserTest, ElementsAreIndexedByNameAndTheFirstOfANameStays) {
    // Holds two groups named G1, two samples named S, one sample without a name and one empty
    // sub-group. The first of a name wins, and an element without a name or text is indexed under
    // the empty string.
    writeDescription(
        0xabc, std::string(kHead) +
                   "<TELEM:SampleGroup name=\"G1\" sampleID=\"0x1A\">\n"
                   "  <TELC:sample name=\"S\" id=\"first\"><TELC:sampleSubGroup>XYZ</TELC:sampleSubGroup>"
                   "</TELC:sample>\n"
                   "  <TELC:sample name=\"S\" id=\"second\"><TELC:sampleSubGroup/></TELC:sample>\n"
                   "  <TELC:sample id=\"nameless\"/>\n"
                   "</TELEM:SampleGroup>\n"
                   "<TELEM:SampleGroup name=\"G1\" sampleID=\"7\"/>\n" +
                   kTail);
    std::unique_ptr<XMLParser> owner;
    auto* parser = new XMLParser(0xABC);
    ASSERT_TRUE(parser->isLoaded());
    EXPECT_EQ(parser->getPath(), m_dir + "xml_configs/telemetry_0xabc.xml");
    EXPECT_EQ(m_env.env().getPMTXMLParser(0xABC), parser);
    owner.reset(parser);

    ASSERT_EQ(parser->getSampleGroups().count("G1"), 1u);
    EXPECT_STREQ(parser->getSampleGroups().at("G1").attribute("sampleID").value(), "0x1A");
    EXPECT_STREQ(parser->getSamples().at("S").attribute("id").value(), "first");
    EXPECT_STREQ(parser->getSamples().at("").attribute("id").value(), "nameless");
    EXPECT_STREQ(parser->getSubGroups().at("XYZ").parent().attribute("id").value(), "first");
    // The second S is not in the sample index, yet its sub-group is: sub-groups are indexed on
    // their own, whatever became of the sample around them.
    EXPECT_STREQ(parser->getSubGroups().at("").parent().attribute("id").value(), "second");
}

TEST_F(XMLParserTest, FilesThatCannotBeUsedLeaveItUnloadedAndUnregistered) {
    struct Case {
        unsigned guid;
        const char* body;  // null: no file
        const char* cause;
        // True for files that parse but yield no usable samples; their cause is logged even at
        // error verbosity. A file that fails to load is mentioned only from warning level on.
        bool atEveryVerbosity;
    };
    // The cases keep bare pointers into these strings, so both need names and have to live until
    // the loop is done.
    const std::string outside = std::string(kHead) + "<TELC:sample name=\"S\"/>" + kTail;
    const std::string empty = std::string(kHead) + "<TELEM:SampleGroup name=\"G\"/>" + kTail;
    const Case cases[] = {
        {0x10, nullptr, "WARNING: Failed to load XML ", false},
        {0x11, "<TELEM:Aggregator><unclosed>", "WARNING: Failed to load XML ", false},
        {0x12, outside.c_str(),
         "WARNING: Could not read Platform Monitoring Teachnology specification XML file ", true},
        {0x13, empty.c_str(),
         "WARNING: Could not read Platform Monitoring Teachnology specification XML file ", true},
    };
    const std::string mayNot =
        "WARNING: Metrics relying on the Platform Monitoring Technology driver may not collect properly for "
        "PMT: ";
    for (const auto& c : cases) {
        if (c.body != nullptr) {
            writeDescription(c.guid, c.body);
        }
        // Each case runs at both levels with a cleared log, so a message from the first pass
        // cannot satisfy the second.
        for (const PWLogLevel verbosity : {PW_LOG_LEVEL_ERROR, PW_LOG_LEVEL_WARNING}) {
            m_env.env().setVerbosity(verbosity);
            m_env.debug().clear();
            XMLParser parser(c.guid);
            EXPECT_FALSE(parser.isLoaded()) << c.guid;
            EXPECT_EQ(m_env.env().getPMTXMLParser(c.guid), nullptr);
            const bool shown = verbosity == PW_LOG_LEVEL_WARNING || c.atEveryVerbosity;
            EXPECT_EQ(m_env.debug().text().find(c.cause) != std::string::npos, shown) << c.guid;
            char guid[16];
            std::snprintf(guid, sizeof(guid), "0x%x.\n", c.guid);
            // The line about the consequences depends on the verbosity alone, whatever the cause
            // was.
            EXPECT_EQ(m_env.debug().text().find(mayNot + guid) != std::string::npos,
                      verbosity == PW_LOG_LEVEL_WARNING)
                << c.guid;
        }
    }
}

TEST_F(XMLParserTest, TheTagShowsThePathAndLoadLinesButNotTheConsequence) {
    m_env.env().addCondLogTagForDebugLogging("XML_parser");
    XMLParser parser(0x20);
    const std::string path = m_dir + "xml_configs/telemetry_0x20.xml";
    // Comparing the full text also shows that the warning about metrics is absent, since the tag
    // does not open that one.
    EXPECT_EQ(m_env.debug().text(),
              "INFO: XML Path " + path + " \nWARNING: Failed to load XML " + path + "\n");

    m_env.debug().clear();
    // Without a base directory no path is built at all, so the path stays empty and neither the
    // path line nor the load line appears.
    m_env.env().setPavritDirectory(std::string());
    XMLParser nowhere(0x20);
    EXPECT_FALSE(nowhere.isLoaded());
    EXPECT_EQ(nowhere.getPath(), "");
    EXPECT_EQ(m_env.debug().text(), "WARNING: Pavrit base directory is not set\n");
}

}  // namespace
