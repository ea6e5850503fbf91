// The "files" and "images" sections of a machine model: what they refuse, and how images
// load and name addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/files.h"
#include "os/machine_model.h"
#include "os/scoped_machine_model.h"
#include "os/symbols.h"

namespace {

using nlohmann::json;

// Swaps one whole section of the fixture and keeps the rest, so the outcome of a load rests on the
// value given here. The fixture file itself is not touched.
json fixtureWith(const char* section, const json& value) {
    json model = json::parse(pwr::test::fileText(pwr::test::fixtureMachine("hybrid.json")));
    model[section] = value;
    return model;
}

// Each case becomes a model file of its own. A refused load gives null and an error that holds the
// field, a colon and the problem.
TEST(ModelFilesImagesTest, MalformedSectionsAreRefusedNamingTheField) {
    struct Case {
        const char* name;
        const char* section;
        json value;
        // The section, then the keys and array indexes down to the refused entry, joined as the
        // loader reports them.
        const char* field;
        const char* problem;
    };
    // A braced list of pairs that start with a string becomes a JSON object, so the image lists
    // need json::array to stay arrays. In "twice" the two keys differ as JSON and clash only as
    // paths; objects keep their keys sorted, so "/a/" comes second and is the one reported. In
    // "symbol-beyond" the offset equals the size: 0xFF would be the last one inside.
    const Case cases[] = {
        {"relative", "files", {{"logs/aplog", "x"}}, "files.logs/aplog", "absolute path"},
        {"number", "files", {{"/a", 4}}, "files./a", "text of a file"},
        {"dot-dot", "files", {{"/a/../b", "x"}}, "files./a/../b", "without . or .."},
        {"file-on-path", "files", {{"/a", ""}, {"/a/b", "y"}}, "files./a/b", "file of the model"},
        {"twice", "files", {{"/a/", "x"}, {"/a", "y"}}, "files./a/", "given twice"},
        {"bad-entry", "files", {{"/d", {{"x/y", "1"}}}}, "files./d.x/y", "name of a directory entry"},
        {"image-size", "images", json::array({{{"path", "\\a.sys"}, {"size", 0}}}), "images[0].size",
         "above 0"},
        {"symbol-beyond", "images",
         json::array({{{"path", "\\a.sys"}, {"size", "0x100"}, {"symbols", {{"0x100", "f"}}}}}),
         "images[0].symbols.0x100", "above"},
        {"image-field", "images", json::array({{{"path", "\\a.sys"}, {"size", 1}, {"base", 1}}}),
         "images[0].base", "unknown field"},
    };
    const std::string dir = pwr::test::makeTempDir("model-files-images");
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name + ".json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // load reads it.
        std::ofstream(path) << fixtureWith(c.section, c.value).dump();
        std::string error;
        EXPECT_EQ(pwr::os::MachineModel::load(path, error), nullptr) << c.name;
        // The colon pins the end of the field: "files./a: " is not found in an error about
        // "files./a/b".
        EXPECT_NE(error.find(std::string(c.field) + ": "), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.problem), std::string::npos) << c.name << ": " << error;
    }
}

// Only the model's files exist, so a pattern expands over them and never over the host's.
TEST(ModelFilesImagesTest, PatternsExpandOverTheModelsFiles) {
    const std::string dir = pwr::test::makeTempDir("model-files-glob");
    // A real file that the last pattern would match on the host, so its empty result shows hiding
    // and not absence.
    std::ofstream(dir + "/host.txt") << "x";
    // An object value makes a directory with its keys as files; a string value makes a file.
    const json files = {{"/sys/class/thermal/thermal_zone0", {{"type", "FrontSkin"}, {"temp", "38500"}}},
                        {"/sys/class/thermal/thermal_zone10", {{"type", "BackSkin"}}},
                        {"/sys/class/thermal/cooling_device0", {{"type", "Fan"}}},
                        {"/sys/class/thermal/.hidden", {{"type", "x"}}},
                        {"/logs/aplog", "line\n"},
                        {"/dev/a", {{"id", "1"}}},
                        {"/dev/a-b", {{"id", "2"}}}};
    std::ofstream(dir + "/model.json") << fixtureWith("files", files).dump();
    pwr::test::ScopedMachineModel machine(dir + "/model.json");
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    struct Case {
        std::string pattern;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"/sys/class/thermal/thermal_zone*/type",
         {"/sys/class/thermal/thermal_zone0/type", "/sys/class/thermal/thermal_zone10/type"}},
        {"/sys/class/thermal/*/temp", {"/sys/class/thermal/thermal_zone0/temp"}},
        {"/sys//class/thermal/thermal_zone?/t[ey]*",
         {"/sys/class/thermal/thermal_zone0/temp", "/sys/class/thermal/thermal_zone0/type"}},
        {"/logs/aplog/*", {}},  // a file has no entries
        // Sorted as whole paths, as glob(3) sorts them: '-' comes before '/'.
        {"/dev/a*/id", {"/dev/a-b/id", "/dev/a/id"}},
        {"/l*", {"/logs"}},
        {"/", {"/"}},
        {"sys/class/thermal/*", {}},  // relative
        {dir + "/*.txt", {}},         // the host's files are hidden
    };
    for (const Case& c : cases) {
        std::vector<std::string> paths;
        // A pattern that matches nothing still succeeds, with an empty list.
        EXPECT_TRUE(pwr::os::expandGlob(c.pattern, paths)) << c.pattern;
        EXPECT_EQ(paths, c.paths) << c.pattern;
    }
}

TEST(ModelFilesImagesTest, ImagesLoadAtTheChosenBaseAndNameTheNearestSymbol) {
    const std::string dir = pwr::test::makeTempDir("model-images");
    const json images = json::array({{{"path", "\\SystemRoot\\a.sys"},
                                      {"finalPath", "\\\\?\\C:\\Windows\\A.sys"},
                                      {"size", "0x2000"},
                                      {"symbols", {{"0x10", "Start"}, {"0x1000", "Isr"}}}},
                                     {{"path", "\\SystemRoot\\b.sys"}, {"size", "0x1000"}}});
    std::ofstream(dir + "/model.json") << fixtureWith("images", images).dump();
    pwr::test::ScopedMachineModel machine(dir + "/model.json");
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    // Loaded images outlive a single call, so the test starts from none and clears them again at
    // the end.
    pwr::os::resetSymbols();
    std::u16string finalPath;
    // The path is matched without regard to case, but the answer keeps the model's own spelling.
    EXPECT_EQ(pwr::os::openModuleFinalPath(u"\\systemroot\\A.SYS", finalPath), 0u);
    EXPECT_EQ(finalPath, u"\\\\?\\C:\\Windows\\A.sys");
    EXPECT_EQ(pwr::os::openModuleFinalPath(u"\\SystemRoot\\c.sys", finalPath),
              pwr::os::kStatusObjectNameNotFound);
    uint64_t base = 0;
    uint64_t size = 0;
    ASSERT_TRUE(pwr::os::initializeSymbols());
    // The image is found by its final path here, not by the path used above.
    ASSERT_TRUE(pwr::os::loadSymbolImage(u"\\\\?\\c:\\windows\\a.sys", 0x10000, base, size));
    EXPECT_EQ(base, 0x10000u);
    EXPECT_EQ(size, 0x2000u);
    // a.sys fills 0x10000 up to 0x11FFF, so a base of 0x11000 falls inside it and the load is
    // refused with 183.
    EXPECT_FALSE(pwr::os::loadSymbolImage(u"\\SystemRoot\\b.sys", 0x11000, base, size));
    EXPECT_EQ(pwr::os::getLastError(), 183u);
    // The range is free here; the load fails because the model has no such image.
    EXPECT_FALSE(pwr::os::loadSymbolImage(u"\\SystemRoot\\c.sys", 0x20000, base, size));
    EXPECT_EQ(pwr::os::getLastError(), 2u);
    struct Lookup {
        uint64_t address;
        bool found;
        const char* name;
    };
    // Symbol offsets count from the base: Start is at 0x10010 and Isr at 0x11000, and each name
    // holds until the next symbol. 0x1000F lies in the image but before its first symbol; 0x12000
    // and 0x0FFFF lie just outside it.
    const Lookup lookups[] = {
        {0x10010, true, "Start"}, {0x10FFF, true, "Start"}, {0x11000, true, "Isr"},
        {0x1000F, false, ""},     {0x12000, false, ""},     {0x0FFFF, false, ""},
    };
    for (const Lookup& l : lookups) {
        std::string name;
        EXPECT_EQ(pwr::os::symbolFromAddress(l.address, name), l.found) << std::hex << l.address;
        // A failed lookup leaves the fresh name empty.
        EXPECT_EQ(name, l.name) << std::hex << l.address;
    }
    pwr::os::resetSymbols();
    std::string name;
    EXPECT_FALSE(pwr::os::symbolFromAddress(0x10010, name));
}

}  // namespace
