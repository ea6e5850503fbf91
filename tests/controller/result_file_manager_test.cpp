// Choosing the result-file plug-in by extension and version, and the header word of a
// ".pv2" file.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "buffer/pv_buffer.h"
#include "controller/build_info.h"
#include "controller/managers.h"
#include "framework/plugin_capability.h"
#include "framework/result_file_plugin.h"
#include "support/test_support.h"

namespace {

// A result-file plug-in of one extension and version that records what it was asked.
class FakeResultFile : public ResultFilePlugin {
  public:
    FakeResultFile(const std::string& uuid, const std::string& extension, uint32_t version)
        : ResultFilePlugin(uuid) {
        // The extension and version given here are what the manager matches on, so a test picks
        // the plug-in it expects to win through these two values alone.
        addCapability(new pwr::ResultFilePluginCapability(extension, version));
    }
    int readResultFile(const std::string& path, uint32_t version, pwr::SystemMetadata&,
                       std::vector<pwr::Metadata*>&, pwr::PVBuffer&) override {
        // The version is recorded as well as the path, so that a test can tell whether the manager
        // passed on the file's own version or the program's.
        calls.push_back("read " + path + " " + std::to_string(version));
        return 0;
    }
    int writeResultFile(const std::string& path, const pwr::SystemMetadata&, const std::vector<pwr::Metadata*>&,
                        const std::vector<std::string>&) override {
        calls.push_back("write " + path);
        return 0;
    }
    std::vector<std::string> calls;
};

// Packs a version into one word that compares in version order: major from bit 16 up, minor in
// bits 8 to 15, revision in the low 8. version(2, 5, 0) is 0x020500, or 132352. Minor and revision
// must stay below 256, or they spill into the part above.
constexpr uint32_t version(uint32_t major, uint32_t minor, uint32_t revision) {
    return major << 16 | minor << 8 | revision;
}

// Writes the first bytes of the word in the machine's own byte order. A count below 8 makes a file
// cut off inside its header; one above 8 would read past the word. The stream closes on return, so
// the file is complete before the manager opens it.
std::string writeHeader(const std::string& dir, const std::string& name, uint64_t word, std::size_t bytes = 8) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&word), static_cast<std::streamsize>(bytes));
    return path;
}

// Only m_v2 is registered from the start. A test that needs a choice between two versions of "pv2"
// registers m_v3 itself.
class ResultFileManagerTest : public ::testing::Test {
  protected:
    ResultFileManagerTest()
        : m_env(PW_LOG_LEVEL_WARNING),
          m_dir(pwr::test::makeTempDir("result-manager")),
          m_v2("6a2e7530-4d66-11e4-916c-0800200c9a01", "pv2", version(2, 0, 0)),
          m_v3("6a2e7530-4d66-11e4-916c-0800200c9a02", "pv2", version(3, 0, 0)) {
        m_manager.registerPlugin(&m_v2);
    }
    int open(const std::string& path) { return m_manager.openResultFile(path, m_system, m_list, m_buffer); }
    const std::string& warnings() { return m_env.debug().text(); }

    pwr::test::ScopedEnvironment m_env;
    std::string m_dir;
    ResultFileManager m_manager;
    FakeResultFile m_v2;
    FakeResultFile m_v3;
    pwr::SystemMetadata m_system;
    std::vector<pwr::Metadata*> m_list;
    pwr::PVBuffer m_buffer;
};

TEST_F(ResultFileManagerTest, HeaderWordsThatAreRefused) {
    struct Case {
        uint64_t word;
        std::size_t bytes;
        const char* warning;
    };
    // Both words hold version 2026.1.0 in their low half and leave bit 63 clear. The whole one is
    // refused as PV1, the one of 5 bytes already at reading.
    const Case cases[] = {
        {0x07EA0100, 8, "WARNING: ERROR: Parsing of PV1 files not supported (yet)\n"},
        {0x07EA0100, 5, "WARNING: ERROR reading first 8 bytes of file "},
    };
    for (const Case& c : cases) {
        // The log grows over the loop, so without clearing it the lines of the first case could
        // satisfy the searches of the second.
        m_env.debug().clear();
        const std::string path = writeHeader(m_dir, "old.pv2", c.word, c.bytes);
        EXPECT_EQ(open(path), -1);
        EXPECT_NE(warnings().find(c.warning), std::string::npos) << warnings();
        EXPECT_NE(warnings().find("WARNING: couldn't read version info from result file " + path + "\n"),
                  std::string::npos);
        EXPECT_TRUE(m_v2.calls.empty());
    }
}

TEST_F(ResultFileManagerTest, TheFileVersionChoosesTheHighestPluginNotAboveIt) {
    m_manager.registerPlugin(&m_v3);
    struct Case {
        uint32_t fileVersion;
        const FakeResultFile* chosen;
    };
    // 2.5.0 lies below 3.0.0 and falls back to the 2.0.0 plug-in; 2026.1.0 is above both and takes
    // the higher one; 1.9.9 is below both and gets no plug-in.
    const Case cases[] = {
        {version(2, 5, 0), &m_v2},
        {version(3, 0, 0), &m_v3},
        {version(2026, 1, 0), &m_v3},
        {version(1, 9, 9), nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_manager.getPluginFor("pv2", c.fileVersion, m_system), c.chosen) << c.fileVersion;
    }
    // Bit 63 takes the word past the PV1 refusal, so the -1 below comes from the search for a
    // plug-in.
    const std::string path = writeHeader(m_dir, "old.pv2", uint64_t{version(1, 9, 9)} | (uint64_t{1} << 63));
    EXPECT_EQ(open(path), -1);
    EXPECT_NE(warnings().find("WARNING: ERROR finding ResultFile Plugin for PVA version 1.9.9\n"), std::string::npos);
    const std::string newer = writeHeader(m_dir, "new.pv2", uint64_t{version(2, 5, 0)} | (uint64_t{1} << 63));
    EXPECT_EQ(open(newer), 0);
    // The plug-in is handed the file's version 2.5.0, not its own 2.0.0.
    EXPECT_EQ(m_v2.calls, std::vector<std::string>{"read " + newer + " " + std::to_string(version(2, 5, 0))});
}

TEST_F(ResultFileManagerTest, OtherExtensionsAreComparedExactlyAndReadAtTheProgramVersion) {
    FakeResultFile upper("6a2e7530-4d66-11e4-916c-0800200c9a03", "PV2", version(2, 0, 0));
    // It has the same version as m_v2, so only the case of the extension can decide between them.
    m_manager.registerPlugin(&upper);
    // No file is there: the header of a ".PV2" path is not read.
    EXPECT_EQ(open(m_dir + "/missing.PV2"), 0);
    EXPECT_EQ(upper.calls,
              std::vector<std::string>{"read " + m_dir + "/missing.PV2 " + std::to_string(buildinfo::kPackedVersion)});
    EXPECT_TRUE(m_v2.calls.empty());
    EXPECT_EQ(open(m_dir + "/noextension"), -1);
    EXPECT_EQ(open(m_dir + "/file.etl"), -1);
}

TEST_F(ResultFileManagerTest, WritingUsesTheApplicationVersionOfTheMetadata) {
    m_manager.registerPlugin(&m_v3);
    // With both plug-ins registered, 2.9.0 still selects the 2.0.0 one, because 3.0.0 is above it.
    m_system.appVersion = version(2, 9, 0);
    EXPECT_EQ(m_manager.writeResultFile("run.pv2", m_system, m_list, {}), 0);
    EXPECT_EQ(m_v2.calls, std::vector<std::string>{"write run.pv2"});
    m_system.appVersion = version(1, 0, 0);
    // The continuous path searches by the same application version: 1.0.0 is below both plug-ins,
    // so nothing is written and the result is -1.
    EXPECT_EQ(m_manager.writeContinuousResult("run.pv2", m_system, m_list, m_buffer), -1);
    EXPECT_NE(warnings().find("WARNING: ERROR finding ResultFile Plugin for PVA version 1.0.0\n"), std::string::npos);
}

TEST_F(ResultFileManagerTest, SupportedExtensionsAreEveryPluginsOwn) {
    FakeResultFile etl("6a2e7530-4d66-11e4-916c-0800200c9a04", "etl", version(2, 0, 0));
    m_manager.registerPlugin(&m_v3);
    m_manager.registerPlugin(&etl);
    // The set starts with an entry to show that the call adds to it and does not replace it. "pv2"
    // comes from two plug-ins but appears once.
    std::set<std::string> extensions = {"csv"};
    m_manager.getSupportedExtensions(extensions, m_system);
    EXPECT_EQ(extensions, (std::set<std::string>{"csv", "etl", "pv2"}));
}

}  // namespace
