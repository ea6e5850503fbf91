// Naming code addresses: modules per process with process 0 as fallback, \Windows paths
// opened under \SystemRoot, images loaded one after another, symbols cached per address.
#include <gtest/gtest.h>

#include <fstream>

#include "os/scoped_machine_model.h"
#include "os/symbols.h"
#include "plugins/core/tracing/symbol_resolver.h"
#include "support/scoped_directory.h"

namespace {

// Adds three images to a machine model, registers modules for processes 0 and 7, and checks the
// text the resolver gives for addresses in and around them. An address is matched to a module
// range first; the module's image is then loaded on demand and searched for the symbol. The loaded
// images are state shared by the whole program, so the fixture resets them before and after each
// test, while each fixture test has a resolver of its own.
constexpr uint64_t kA = 0xFFFF800000000000ull;
constexpr uint64_t kB = 0xFFFF800000100000ull;
constexpr uint64_t kC = 0x400000;

// Symbols are keyed by their offset in the image. Only a.sys has a finalPath, and the loaded-image
// list is expected to show that path for it, in lower case.
const char* const kImages = R"("images": [
  {"path": "\\SystemRoot\\system32\\drivers\\a.sys", "finalPath": "\\\\?\\C:\\Windows\\System32\\drivers\\A.SYS",
   "size": "0x1800", "symbols": {"0x0": "DriverEntry", "0x1000": "AIsr"}},
  {"path": "\\SystemRoot\\b.sys", "size": "0x2000", "symbols": {"0x100": "BDpc"}},
  {"path": "C:\\Windows\\c.sys", "size": "0x1000", "symbols": {"0x0": "CMain"}}
])";

class SymbolResolverTest : public ::testing::Test {
  protected:
    SymbolResolverTest() : m_env(PW_LOG_LEVEL_WARNING), m_dir("symbols") {
        std::string model = pwr::test::fileText(pwr::test::fixtureMachine("hybrid.json"));
        // Replaces the model's last closing brace with one more member and a new brace. The
        // leading comma needs a model that already has a member.
        model = model.substr(0, model.rfind('}')) + ", " + kImages + "}";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the model is loaded from it.
        std::ofstream(m_dir.path() + "/model.json") << model;
        m_machine = std::make_unique<pwr::test::ScopedMachineModel>(m_dir.path() + "/model.json");
        EXPECT_TRUE(m_machine->loaded()) << pwr::os::machineModelError();
        pwr::os::resetSymbols();
        add(0, kA, 0x1800, "\\WINDOWS\\system32\\drivers\\a.sys");
        add(0, kB, 0x2000, "\\Windows\\b.sys");
        add(7, kC, 0x1000, "C:\\Windows\\c.sys");
        // The bare directory and the path the model lacks cannot be opened, which covers modules
        // named without symbols.
        add(0, 0x5000, 0x100, "\\Windows");
        add(0, 0x9000, 0x100, "\\x\\missing.sys");
    }
    ~SymbolResolverTest() override { pwr::os::resetSymbols(); }
    void add(int process, uint64_t base, uint64_t size, const std::string& path) {
        // The end is exclusive: a.sys covers kA up to kA + 0x17FF.
        m_resolver.modules(process)[base] = {path, base + size};
    }

    pwr::test::ScopedEnvironment m_env;
    pwr::test::ScopedWorkingDirectory m_dir;
    std::unique_ptr<pwr::test::ScopedMachineModel> m_machine;
    SymbolResolver m_resolver;
};

TEST_F(SymbolResolverTest, ResolvesAddressesToModuleAndSymbol) {
    struct Case {
        int process;
        uint64_t address;
        const char* text;
    };
    // Offset 0x1004 takes the nearest symbol below it, AIsr at 0x1000. Offset 0x50 of b.sys lies
    // before its first symbol at 0x100, so the whole address is printed. Process 7 falls back to
    // process 0, but not the other way round.
    const Case cases[] = {
        {0, kA + 0x1004, "a.sys!AIsr"},
        {0, kA, "a.sys!DriverEntry"},
        {0, kA + 0x1800, "\"Unknown\"!0xFFFF800000001800"},
        {7, kA + 0x10, "a.sys!DriverEntry"},
        {7, kC + 0x10, "c.sys!CMain"},
        {0, kC + 0x10, "\"Unknown\"!0x0000000000400010"},
        {0, kB + 0x50, "b.sys!0xFFFF800000100050"},
        {0, 0x5001, "Windows!0x0000000000005001"},
        {0, 0x9010, "missing.sys!0x0000000000009010"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_resolver.resolve(c.process, c.address), c.text)
            << c.process << " " << std::hex << c.address;
    }
    EXPECT_NE(
        m_env.debug().text().find("WARNING: NtCreateFile returned error 0xc0000034 for \\x\\missing.sys"),
        std::string::npos);
    // The closing " (" makes the text match the bare directory, not a longer path below it.
    EXPECT_NE(m_env.debug().text().find("WARNING: NtCreateFile returned error 0xc0000034 for \\Windows ("),
              std::string::npos);
}

TEST_F(SymbolResolverTest, ImagesLoadOneAfterAnotherFromTheFirstBase) {
    m_resolver.resolve(0, kA + 0x1004);
    m_resolver.resolve(0, kB + 0x100);
    // a.sys ends at 0x10000 + 0x1800 = 0x11800, but b.sys starts at 0x12000: images are not packed
    // byte to byte.
    const std::map<std::u16string, uint64_t> expected = {
        {u"\\\\?\\c:\\windows\\system32\\drivers\\a.sys", 0x10000},
        {u"\\systemroot\\b.sys", 0x12000},
    };
    EXPECT_EQ(m_resolver.getLoadedImages(), expected);
}

// A symbol found once is not looked up again: with the images unloaded behind the
// resolver's back, the known address still resolves and a new one does not.
TEST_F(SymbolResolverTest, OneLookUpPerAddress) {
    EXPECT_EQ(m_resolver.resolve(0, kA + 0x1004), "a.sys!AIsr");
    pwr::os::resetSymbols();
    EXPECT_EQ(m_resolver.resolve(0, kA + 0x1004), "a.sys!AIsr");
    EXPECT_EQ(m_resolver.resolve(0, kA + 0x1008), "a.sys!0xFFFF800000001008");
}

TEST_F(SymbolResolverTest, RemovedModuleAndResetForgetEverything) {
    EXPECT_EQ(m_resolver.resolve(7, kC), "c.sys!CMain");
    m_resolver.removeModule(7, kC);
    // The address was resolved before the removal, so its cached name has to go with the module.
    EXPECT_EQ(m_resolver.resolve(7, kC), "\"Unknown\"!0x0000000000400000");
    EXPECT_EQ(m_resolver.resolve(0, kA), "a.sys!DriverEntry");
    m_resolver.reset();
    EXPECT_TRUE(m_resolver.getLoadedImages().empty());
    EXPECT_EQ(m_resolver.resolve(0, kA), "\"Unknown\"!0xFFFF800000000000");
    add(0, kB, 0x2000, "\\Windows\\b.sys");
    EXPECT_EQ(m_resolver.resolve(0, kB + 0x100), "b.sys!BDpc");
    // After the reset, b.sys gets the first base, not the 0x12000 it has when loaded after a.sys.
    EXPECT_EQ(m_resolver.getLoadedImages().at(u"\\systemroot\\b.sys"), 0x10000u);
}

TEST(SymbolResolverInstanceTest, OneResolverForTheProgram) {
    EXPECT_EQ(&SymbolResolver::instance(), &SymbolResolver::instance());
}

}  // namespace
