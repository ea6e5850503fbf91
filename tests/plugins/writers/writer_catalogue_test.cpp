// The writer library's plug-in array: eight writers in catalogue order, each with the one
// capability it announces; the formats this build does not produce refuse to open.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "framework/plugin.h"
#include "framework/plugin_capability.h"
#include "os/dynlib.h"
#include "support/test_support.h"

namespace {

// What one plug-in must report about itself, compared field by field with its single capability.
struct CatalogueEntry {
    const char* uuid;
    const char* name;
    const char* suffix;
    const char* help;
    // Compared as a whole set, so a table class too many fails as much as one too few; an empty
    // set means that the writer must announce none.
    std::set<pwr::TableClass> tables;
    bool continuous;
    bool hidden;
    bool available;
};

// Row i is checked against plug-in i of the library's array, so a new writer needs its row at the
// same position, and the expected count in the test has to change with it. The identifiers of json
// and raw differ in the last digit alone, which makes them easy to mix up.
const CatalogueEntry kCatalogue[] = {
    {"108d88ba-5ee4-11e4-aa15-123b93f75cba", "sum", ".csv",
     "Write summary reports for all collected metrics to CSV file [default]", {0}, false, false, true},
    {"f245366a-c403-478b-aae5-649269da17c7", "zelvo", ".pwr",
     "Write data trace file (.pwr) in import format for visualization with Vexel Zelvo", {3, 4, 5, 6, 7, 8, 9},
     false, false, true},
    {"2e820d9e-2f9e-4cdb-a81d-056273a7a392", "json", ".pvjson",
     "Write data trace file (.pvjson) in JSON format for visualization with Lumeric", {}, true, false, true},
    {"c3b1f91c-4a80-11e9-8261-001e67ca31ce", "bin", ".pvbin",
     "Write data in a proprietary binary format (.pvbin) for consumption by the Pavrit API", {}, true, true, true},
    {"2e820d9e-2f9e-4cdb-a81d-056273a7a391", "raw", ".txt", "Print raw text data to *.txt file", {}, false, true,
     true},
    {"b1e44565-005f-46ea-9fbb-34ea6bc01203", "int", "_trace.csv", "Write data trace file (*_trace.csv) in CSV format",
     {}, false, false, true},
    {"9d2aa443-e197-4628-9ed7-f7772a50828e", "qdx-csv", ".csv", "Write over-time data to *_qdx.csv file.", {}, false,
     true, true},
    {"894d2fa0-61c8-11e7-9598-0800200c9a66", "auto", ".csv",
     "Write summary data as single line to file Automation_Summary.csv", {}, false, false, true},
};

// Holds the loaded library and its plug-in array for the length of a test. The plug-ins' code
// lives in the library, so pointers taken from array() must not be used once this object is gone.
class WriterLibrary {
  public:
    // A fatal assertion cannot be used in a constructor, as it returns a value. A failed load is
    // therefore recorded with ADD_FAILURE and leaves m_array null, and the test stops at its own
    // null check.
    WriterLibrary() {
        m_module = pwr::os::loadLibrary(pwr::test::binDir() + "/plugins/libPVWriterPlugins.so");
        if (m_module == nullptr) {
            ADD_FAILURE() << pwr::os::loadError();
            return;
        }
        auto create = reinterpret_cast<CreatePluginsFn>(pwr::os::getProcAddress(m_module, "createPlugins"));
        m_destroy = reinterpret_cast<DestroyPluginsFn>(pwr::os::getProcAddress(m_module, "destroyPlugins"));
        m_array = create(g_pluginEnvironment);
    }
    // The array goes first and the library second: m_destroy points into the library and could not
    // be called after the unload. Both checks are needed because a failed load leaves the two
    // members null.
    ~WriterLibrary() {
        if (m_destroy != nullptr) {
            m_destroy(m_array);
            m_destroy(nullptr);  // does nothing
        }
        if (m_module != nullptr) {
            pwr::os::freeLibrary(m_module);
        }
    }
    // A copy would destroy the same array and free the same module a second time.
    WriterLibrary(const WriterLibrary&) = delete;
    WriterLibrary& operator=(const WriterLibrary&) = delete;
    const PluginArray* array() const { return m_array; }

  private:
    pwr::os::ModuleHandle m_module = nullptr;
    DestroyPluginsFn m_destroy = nullptr;
    PluginArray* m_array = nullptr;
};

TEST(WriterCatalogueTest, EightWritersInCatalogueOrderWithTheirCapabilities) {
    pwr::test::ScopedEnvironment env;
    // Declared after env, so it is destroyed before it, and the plug-ins are gone by the time the
    // environment ends.
    WriterLibrary library;
    const PluginArray* array = library.array();
    ASSERT_NE(array, nullptr);
    // Fatal, because the loop uses the array's count to index kCatalogue, which has eight rows; a
    // ninth plug-in would read past its end.
    ASSERT_EQ(array->count, 8);
    for (int i = 0; i < array->count; ++i) {
        const CatalogueEntry& entry = kCatalogue[i];
        SCOPED_TRACE(entry.name);
        // The array holds general plug-ins; the cast gives null for one that is not a writer, and
        // the test then stops before using it.
        auto* writer = dynamic_cast<WriterPlugin*>(array->plugins[i]);
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(writer->getUUID(), entry.uuid);
        std::vector<pwr::PluginCapability*> capabilities;
        writer->getAllCapabilities(capabilities);
        // Has to hold before capabilities[0] is read. It also fails a writer that announces a
        // second capability.
        ASSERT_EQ(capabilities.size(), 1u);
        const auto* capability = dynamic_cast<const pwr::WriterPluginCapability*>(capabilities[0]);
        ASSERT_NE(capability, nullptr);
        EXPECT_EQ(capability->getName(), entry.name);
        EXPECT_EQ(capability->getDescription(), entry.help);
        EXPECT_EQ(capability->getFileSuffix(), entry.suffix);
        EXPECT_EQ(capability->getSupportedTables(), entry.tables);
        EXPECT_EQ(capability->doesSupportContinuousCollection(), entry.continuous);
        EXPECT_EQ(capability->isHidden(), entry.hidden);
        if (!entry.available) {
            env.errors().clear();
            const std::string base = pwr::test::makeTempDir("pending") + "/out";
            EXPECT_EQ(writer->openOutput(base, false), 1);
            EXPECT_NE(env.errors().text().find(std::string("The output format ") + entry.name +
                                               " is not available yet"),
                      std::string::npos)
                << env.errors().text();
        }
    }
}

}  // namespace
