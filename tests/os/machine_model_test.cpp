/*
 * Checks the reading of machine models from JSON files and the answers the program gives from the
 * active one. Many tests write a file into a temporary directory, hand it to MachineModel::load
 * and look at the result: a model, or null and an error text that names the file and the field.
 * Others make a model active through ScopedMachineModel and then ask the free functions for CPUID,
 * the TSC or the power capabilities, which go to the real processor when no model is active.
 * Malformed models are derived from one small valid model, which is itself loaded at the end to
 * show that it is accepted.
 */
#include "os/machine_model.h"
#include "support/test_support.h"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "os/clock.h"
#include "os/error.h"
#include "os/fifo_test_support.h"
#include "os/power.h"
#include "os/scoped_machine_model.h"

namespace {

using nlohmann::json;


// Writes the text byte for byte and replaces a file of the same name. The stream is a temporary
// that is closed before the path is returned, so the caller can load the file at once.
std::string writeFile(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A small valid model that the cases below spoil one field at a time.
json minimalModel() {
    // The parts depend on each other. The shifts 1 and 3 split an APIC id into thread, core and
    // package, so ids 0 and 1 are the two threads of core 0 in package 0. Changing an id, a shift
    // or a package alone makes the model invalid. Numbers may be written plainly or as hexadecimal
    // text.
    return json::parse(R"({
      "format": 1,
      "cpu": {"vendor": "PavritSimCPU", "maxLeaf": "0x1f", "family": 6, "model": "0x8c", "stepping": 1,
              "topologyLevels": [{"type": "smt", "shift": 1}, {"type": "core", "shift": 3}],
              "processors": [{"package": 0, "core": 0, "apicId": 0}, {"package": 0, "core": 0, "apicId": 1}]},
      "tsc": {"frequencyHz": 1000000000},
      "pciDevices": [{"bus": 0, "device": 2, "function": 0, "vendorId": "0x1ab2", "deviceId": "0x9a49",
                      "description": "Graphics"}],
      "telemetry": {"aggregators": [{"guid": 1, "endpointId": 0, "pciId": 2, "startAddress": 4096, "size": 64,
                                     "collectionType": 1}],
                    "bars": {"mchBar": 1, "ipc1Bar": 2, "ssramBar": 3}},
      "drivers": {"pavritdrv": {"buildDate": "today"}}
    })");
}

TEST(MachineModelTest, DemoMachineAnswersCpuidAndTsc) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    const pwr::os::MachineModel* model = pwr::os::activeMachineModel();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->name(), "demo");
    EXPECT_EQ(model->processorCount(), 8u);

    const auto leaf0 = pwr::os::cpuid(0);
    EXPECT_EQ(leaf0.eax, 0x1Bu);
    char vendor[13] = {0};
    // CPUID spreads the vendor text over ebx, edx and ecx, in that order and not in the order of
    // the register names. The thirteenth byte stays zero and ends the string.
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    EXPECT_STREQ(vendor, "PavritSimCPU");
    const uint32_t signature = pwr::os::cpuid(1).eax;
    // The model number is split in the signature: of 0x8C, the C is in bits 4 to 7 and the 8 in
    // bits 16 to 19. Family 6 is in bits 8 to 11 and stepping 1 in the lowest four, which together
    // give 0x806C1.
    EXPECT_EQ(signature, 0x000806C1u);
    EXPECT_EQ((signature >> 8) & 0xF, 6u);                                    // family
    EXPECT_EQ(((signature >> 4) & 0xF) | ((signature >> 12) & 0xF0), 0x8Cu);  // model
    EXPECT_EQ(signature & 0xF, 1u);                                           // stepping
    EXPECT_EQ(pwr::os::cpuid(0x7, 0).edx & (1u << 15), 0u);                   // not hybrid
    EXPECT_EQ(pwr::os::cpuid(0x6).eax & 0x80u, 0x80u);                        // HWP
    // The highest leaf of the demo machine is 0x1B, so 0x1F gives zero here, while the hybrid
    // fixture below does answer it.
    EXPECT_EQ(pwr::os::cpuid(0x1F).eax, 0u);                                  // beyond the highest leaf
    const auto crystal = pwr::os::cpuid(0x15);
    // Leaf 0x15 gives the crystal frequency in ecx and the ratio of TSC to crystal as ebx / eax.
    // The cast comes first because the product, before it is divided, can exceed 32 bits.
    EXPECT_EQ(static_cast<uint64_t>(crystal.ecx) * crystal.ebx / crystal.eax, 2803200000u);

    // The model's TSC advances at its frequency against the performance counter.
    EXPECT_EQ(pwr::os::tscFrequencyHz(), 2803200000u);
    const uint64_t tsc0 = pwr::os::readTsc();
    const uint64_t qpc0 = pwr::os::queryPerformanceCounter();
    const timespec pause{0, 30'000'000};
    nanosleep(&pause, nullptr);
    const uint64_t tsc1 = pwr::os::readTsc();
    const uint64_t qpc1 = pwr::os::queryPerformanceCounter();
    const double ticksPerQpcTick = static_cast<double>(tsc1 - tsc0) / static_cast<double>(qpc1 - qpc0);
    // The performance counter runs at 10 MHz, so 2803.2 MHz gives 280.32 TSC ticks for each of its
    // ticks. The pause of 30 ms is 300000 counter ticks. The margin of 1 % therefore allows about
    // 0.3 ms between the two readings of a pair, which are not taken at the same instant.
    EXPECT_NEAR(ticksPerQpcTick, 280.32, 280.32 * 0.01);
}

TEST(MachineModelTest, WithoutAModelTheProcessorAnswers) {
    pwr::test::ScopedMachineModel machine("");
    EXPECT_TRUE(machine.loaded());
    // Having no model is not an error: loaded() is true and the error case is told apart by it,
    // although the active model is null in both.
    EXPECT_EQ(pwr::os::activeMachineModel(), nullptr);
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(0, 0, a, b, c, d);
    const auto leaf0 = pwr::os::cpuid(0);
    EXPECT_EQ(leaf0.ebx, b);
    EXPECT_EQ(leaf0.ecx, c);
    EXPECT_EQ(pwr::os::tscFrequencyHz(), 0u);  // a frequency comes only from a model
    const uint64_t first = pwr::os::readTsc();
    EXPECT_LT(first, pwr::os::readTsc());
}

TEST(MachineModelTest, HybridProcessorsAnswerTheirOwnLeaves) {
    std::string error;
    auto model = pwr::os::MachineModel::load(pwr::test::fixtureMachine("hybrid.json"), error);
    ASSERT_NE(model, nullptr) << error;
    // Processor 2 is the first thread of the second performance core, 4 the first efficient core.
    EXPECT_EQ(model->cpuid(2, 0x1A, 0).eax, 0x40000001u);
    EXPECT_EQ(model->cpuid(4, 0x1A, 0).eax, 0x20000001u);
    EXPECT_EQ(model->cpuid(4, 0x6, 0).edx >> 16, 2u);
    EXPECT_EQ(model->cpuid(4, 0x6, 0).edx & 0xFFFF, 3u);
    // The top byte of ebx in leaf 1 is the APIC id of the processor asked, so it differs from one
    // processor to the next even though the rest of the leaf may be shared.
    EXPECT_EQ(model->cpuid(4, 0x1, 0).ebx >> 24, 16u);
    const auto smt = model->cpuid(2, 0x1F, 0);
    EXPECT_EQ(smt.eax, 1u);
    EXPECT_EQ(smt.ebx, 2u);  // two threads on a performance core
    // Bits 8 to 15 of ecx are the type of the level and the lowest byte repeats the sub-leaf asked
    // for: 0x100 is type 1 (smt) at sub-leaf 0, and 0x201 below is type 2 (core) at sub-leaf 1.
    // After the last level the type is 0, but the sub-leaf is still repeated, which gives the
    // plain 2.
    EXPECT_EQ(smt.ecx, 0x100u);
    EXPECT_EQ(smt.edx, 8u);
    EXPECT_EQ(model->cpuid(4, 0x1F, 0).ebx, 1u);  // one on an efficient core
    const auto core = model->cpuid(2, 0x1F, 1);
    EXPECT_EQ(core.eax, 6u);
    EXPECT_EQ(core.ebx, 8u);
    EXPECT_EQ(core.ecx, 0x201u);
    EXPECT_EQ(model->cpuid(2, 0x1F, 2).ecx, 2u);  // no level: type 0
    EXPECT_EQ(model->cpuid(0, 0x7, 1).eax, 0x00400810u);
    EXPECT_EQ(model->cpuid(0, 0x7, 2).eax, 0u);  // a sub-leaf the model does not give
    EXPECT_EQ(model->cpuid(0, 0x7, 0).edx & (1u << 15), 1u << 15);
}

// One way to spoil the minimal model. The field is the full path that the error has to name, with
// indexes for array elements, and the problem is a piece of the text after it. The name is also
// the file name of the case, so it has to be unique and fit for a path.
struct BadModelCase {
    const char* name;
    std::function<void(json&)> spoil;
    const char* field;
    const char* problem;
};

TEST(MachineModelTest, MalformedModelsAreRefusedNamingTheFileAndField) {
    const std::string dir = pwr::test::makeTempDir("bad-models");
    // Some cases sit just beside a valid value. The second vendor is ten ASCII letters and one
    // accented letter that takes two bytes in UTF-8: twelve bytes, but not twelve ASCII
    // characters. In "apic-package" the id 1, shifted right by the core shift 3, gives package 0,
    // which contradicts the package 1 written beside it.
    const BadModelCase cases[] = {
        {"no-format", [](json& m) { m.erase("format"); }, "format", "missing"},
        {"format-2", [](json& m) { m["format"] = 2; }, "format", "unsupported format 2"},
        {"no-cpu", [](json& m) { m.erase("cpu"); }, "cpu", "missing"},
        {"vendor", [](json& m) { m["cpu"]["vendor"] = "PavritSim"; }, "cpu.vendor", "twelve ASCII characters"},
        {"vendor-twelve-bytes", [](json& m) { m["cpu"]["vendor"] = "PavritSimC\u00e9"; }, "cpu.vendor",
         "twelve ASCII characters"},
        {"model-text", [](json& m) { m["cpu"]["model"] = "0xzz"; }, "cpu.model",
         "expected an unsigned number"},
        {"model-big", [](json& m) { m["cpu"]["model"] = 256; }, "cpu.model", "above 255"},
        {"stepping-negative", [](json& m) { m["cpu"]["stepping"] = -1; }, "cpu.stepping", "negative"},
        {"unknown-field", [](json& m) { m["cpu"]["cores"] = 4; }, "cpu.cores", "unknown field"},
        {"no-processors", [](json& m) { m["cpu"]["processors"] = json::array(); }, "cpu.processors",
         "at least one processor"},
        {"same-apic", [](json& m) { m["cpu"]["processors"][1]["apicId"] = 0; }, "cpu.processors[1].apicId",
         "the same id"},
        {"apic-package", [](json& m) { m["cpu"]["processors"][1]["package"] = 1; },
         "cpu.processors[1].apicId", "do not give package 1"},
        {"level-type", [](json& m) { m["cpu"]["topologyLevels"][1]["type"] = "thread"; },
         "cpu.topologyLevels[1].type", "expected \"smt\""},
        {"level-order", [](json& m) { m["cpu"]["topologyLevels"][1]["shift"] = 1; }, "cpu.topologyLevels[1]",
         "growing types and shifts"},
        {"half-hybrid", [](json& m) { m["cpu"]["processors"][1]["coreType"] = 32; },
         "cpu.processors[1].coreType", "every processor or for none"},
        {"leaf-name",
         [](json& m) {
             // The minimal model has no "leaves"; writing to it creates the object. The four
             // numbers stand for the registers of the leaf, so only its name is at fault.
             m["cpu"]["leaves"]["banana"] = {0, 0, 0, 0};
         },
         "cpu.leaves.banana", "a leaf is named"},
        {"leaf-0",
         [](json& m) {
             // Leaf 0 follows from the vendor and maxLeaf, so giving it here as well would allow
             // two answers that disagree. The cases for leaf 1 and leaf 0xb below hold the same
             // rule for the signature and the topology.
             m["cpu"]["leaves"]["0x0"] = {0, 0, 0, 0};
         },
         "cpu.leaves.0x0", "maxLeaf"},
        {"leaf-1-eax",
         [](json& m) {
             m["cpu"]["leaves"]["0x1"] = {1, 0, 0, 0};
         },
         "cpu.leaves.0x1", "family, model and stepping"},
        {"leaf-b",
         [](json& m) {
             m["cpu"]["leaves"]["0xb"] = {0, 0, 0, 0};
         },
         "cpu.leaves.0xb", "topologyLevels"},
        {"leaf-twice",
         [](json& m) {
             // The two names are written differently but both speak of leaf 7, one without a
             // sub-leaf and one with sub-leaf 1. The objects of the JSON library are sorted by
             // key, so "0x7" is met first and the error falls on "7:1".
             m["cpu"]["leaves"]["0x7"] = {0, 0, 0, 0};
             m["cpu"]["leaves"]["7:1"] = {0, 0, 0, 0};
         },
         "cpu.leaves.7:1", "more than once"},
        {"leaf-3-registers",
         [](json& m) {
             m["cpu"]["leaves"]["0x6"] = {0, 0, 0};
         },
         "cpu.leaves.0x6", "four registers"},
        {"tsc-zero", [](json& m) { m["tsc"]["frequencyHz"] = 0; }, "tsc.frequencyHz", "frequency of 0"},
        {"hex-odd",
         [](json& m) {
             m["firmwareTables"] = {{{"provider", "ACPI"}, {"table", "LPIT"}, {"bytes", "4c5"}}};
         },
         "firmwareTables[0].bytes", "odd number"},
        {"hex-digit",
         [](json& m) {
             // The bytes may also be given as a list of pieces. The error then carries the index
             // of the bad piece, here 1.
             m["firmwareTables"] = {{{"provider", "ACPI"}, {"table", "LPIT"}, {"bytes", {"4c", "zz"}}}};
         },
         "firmwareTables[0].bytes[1]", "not a hexadecimal digit"},
        {"table-id",
         [](json& m) {
             m["firmwareTables"] = {{{"provider", "ACPI"}, {"table", "LPI"}, {"bytes", ""}}};
         },
         "firmwareTables[0].table", "four characters"},
        {"os-type",
         [](json& m) {
             // The valid product types run from 1 to 3; this case lies above the range and the
             // next one below it.
             m["os"] = {{"majorVersion", 10}, {"minorVersion", 0}, {"buildNumber", 1}, {"productType", 300}};
         },
         "os.productType", "above 3"},
        {"os-type-0",
         [](json& m) {
             m["os"] = {{"majorVersion", 10}, {"minorVersion", 0}, {"buildNumber", 1}, {"productType", 0}};
         },
         "os.productType", "expected 1"},
        {"native-model-without-core-type", [](json& m) { m["cpu"]["processors"][0]["nativeModelId"] = 1; },
         "cpu.processors[0].nativeModelId", "without \"coreType\""},
        {"registry-empty-key-case",
         [](json& m) {
             // A key without values still counts as a key, so "K" and "k" clash although only one
             // of them holds anything. "K" sorts before "k", so the second is the one reported.
             m["registry"] = {{"K", json::object()}, {"k", {{"v", {{"dword", 1}}}}}};
         },
         "registry.k", "keys ignore case"},
        {"power-aoac-5", [](json& m) { m["power"] = {{"aoac", 5}}; }, "power.aoac", "above 1"},
        {"power-text", [](json& m) { m["power"] = "yes"; }, "power", "expected an object"},
        {"power-unknown", [](json& m) { m["power"] = {{"aoac", 1}, {"s3", 1}}; }, "power.s3", "unknown field"},
        {"registry-negative",
         [](json& m) {
             m["registry"]["SOFTWARE\\X"]["V"] = {{"dword", -1}};
         },
         "registry.SOFTWARE\\X.V.dword", "negative"},
        {"registry-type",
         [](json& m) {
             m["registry"]["SOFTWARE\\X"]["V"] = {{"text", "x"}};
         },
         "registry.SOFTWARE\\X.V.text", "unknown field"},
        {"registry-case",
         [](json& m) {
             // The error names "v" although it is written first here: the JSON object keeps its
             // keys sorted, and "V" comes before "v".
             m["registry"]["SOFTWARE\\X"] = {{"v", {{"dword", 1}}}, {"V", {{"dword", 2}}}};
         },
         "registry.SOFTWARE\\X.v", "names ignore case"},
        {"monitor-flags",
         [](json& m) {
             m["displays"] = {{{"deviceName", "a"},
                               {"deviceString", "b"},
                               {"stateFlags", 1},
                               {"monitors", {{{"deviceName", "m"}, {"deviceString", "n"}}}}}};
         },
         "displays[0].monitors[0].stateFlags", "missing"},
        {"file-name", [](json& m) { m["fileVersions"]["drivers/x.sys"] = "1.2.3.4"; },
         "fileVersions.drivers/x.sys", "without directory"},
        {"file-version", [](json& m) { m["fileVersions"]["x.sys"] = "1.2.70000.4"; }, "fileVersions.x.sys",
         "above 65535"},
        {"pci-device-32", [](json& m) { m["pciDevices"][0]["device"] = 32; }, "pciDevices[0].device",
         "above 31"},
        {"pci-same-place",
         [](json& m) {
             m["pciDevices"][1] = m["pciDevices"][0];
             // The two entries now describe different devices. They are still refused, because the
             // place alone identifies a function.
             m["pciDevices"][1]["deviceId"] = 2;
         },
         "pciDevices[1]", "the same bus, device and function"},
        {"pci-missing-name", [](json& m) { m["pciDevices"][0]["missing"] = {"bus"}; },
         "pciDevices[0].missing[0]", "expected \"devNode\""},
        {"pci-no-description", [](json& m) { m["pciDevices"][0].erase("description"); },
         "pciDevices[0].description", "missing"},
        {"pci-config-too-long", [](json& m) { m["pciDevices"][0]["configSpace"] = std::string(8194, '0'); },
         "pciDevices[0].configSpace", "more than 4096 bytes"},
        {"storage-interface",
         [](json& m) { m["storage"]["drives"] = {{{"interface", "tape"}, {"instanceId", "SCSI\\T"}}}; },
         "storage.drives[0].interface", "expected \"disk\" or \"cdrom\""},
        {"storage-parent",
         [](json& m) {
             // The parent is written as bus:device.function. The minimal model has only 0:2.0, so
             // the text is well formed but points to nothing.
             m["storage"]["drives"] = {{{"interface", "disk"}, {"instanceId", "SCSI\\D"}, {"parent", "0:9.0"}}};
         },
         "storage.drives[0].parent", "one of the pciDevices"},
        {"storage-identify-word",
         [](json& m) {
             // The identify data have words 0 to 255, so 256 is the first number beyond them.
             m["storage"]["drives"] = {
                 {{"interface", "disk"}, {"instanceId", "SCSI\\D"}, {"identify", {{"words", {{"256", 1}}}}}}};
         },
         "storage.drives[0].identify.words.256", "above 255"},
        {"storage-geometry-size",
         [](json& m) {
             // The size is 2^40 * 2^10 * 2^10 * 2^10 = 2^70 bytes. Each factor is acceptable
             // alone, but a plain 64-bit product would wrap round to 0 and look small, so the
             // limit has to be checked without overflowing.
             m["storage"]["drives"] = {{{"interface", "disk"},
                                        {"instanceId", "SCSI\\D"},
                                        {"geometry",
                                         {{"cylinders", uint64_t{1} << 40},
                                          {"tracksPerCylinder", 1024},
                                          {"sectorsPerTrack", 1024},
                                          {"bytesPerSector", 1024}}}}};
         },
         "storage.drives[0].geometry", "at most 2^63 - 1 bytes"},
        {"storage-same-id",
         [](json& m) {
             const json drive = {{"interface", "disk"}, {"instanceId", "SCSI\\D"}};
             m["storage"]["drives"] = {drive, drive};
         },
         "storage.drives[1].instanceId", "an earlier drive"},
        {"usb-controller-not-usb",
         [](json& m) {
             // 0:2.0 is the graphics function.
             const json hub = {{"name", "H"}, {"portCount", 1}, {"ports", json::array()}};
             m["usb"]["controllers"] = {{{"bus", 0}, {"device", 2}, {"function", 0}, {"rootHub", hub}}};
         },
         "usb.controllers[0]", "USB host controller (class 0x0C03xx) of the pciDevices"},
        {"telemetry-bar-zero", [](json& m) { m["telemetry"]["bars"]["ipc1Bar"] = 0; },
         "telemetry.bars.ipc1Bar", "an address of 0"},
        {"telemetry-same-endpoint",
         [](json& m) { m["telemetry"]["aggregators"][1] = m["telemetry"]["aggregators"][0]; },
         "telemetry.aggregators[1].endpointId", "the same endpoint"},
        {"telemetry-unknown", [](json& m) { m["telemetry"]["aggregators"][0]["counters"] = 1; },
         "telemetry.aggregators[0].counters", "unknown field"},
        {"driver-refuse",
         [](json& m) {
             // The first code is valid, which shows that each entry of the list is checked and
             // that the index in the error is that of the bad one.
             m["drivers"]["pavritdrv"]["refuse"] = {"0x9C40244C", "soon"};
         },
         "drivers.pavritdrv.refuse[1]", "expected an unsigned number"},
    };
    for (const auto& c : cases) {
        // Every case starts from a new copy, so the one change is the only reason for the refusal.
        json model = minimalModel();
        c.spoil(model);
        const std::string path = writeFile(dir, std::string(c.name) + ".json", model.dump());
        std::string error;
        EXPECT_EQ(pwr::os::MachineModel::load(path, error), nullptr) << c.name;
        const std::string expected = "machine model \"" + path + "\": " + c.field + ": ";
        // rfind with position 0 matches at the beginning only, so the text has to start with this
        // exact file and field. The problem may then stand anywhere after it.
        EXPECT_EQ(error.rfind(expected, 0), 0u) << c.name << ": " << error;
        EXPECT_NE(error.find(c.problem), std::string::npos) << c.name << ": " << error;
    }
    std::string error;
    // The unspoilt model has to load. Otherwise the cases above could be refused for a mistake in
    // the minimal model itself.
    ASSERT_NE(pwr::os::MachineModel::load(writeFile(dir, "good.json", minimalModel().dump()), error), nullptr)
        << error;
}

TEST(MachineModelTest, BrokenFilesFailCleanly) {
    const std::string dir = pwr::test::makeTempDir("broken-models");
    std::string error;
    EXPECT_EQ(pwr::os::MachineModel::load(dir + "/missing.json", error), nullptr);
    EXPECT_NE(error.find("missing.json\": cannot read the file: No such file"), std::string::npos) << error;

    // The brackets are never closed either, but the depth is what has to be reported. The error
    // stands for the whole document because no field can be named.
    EXPECT_EQ(pwr::os::MachineModel::load(writeFile(dir, "deep.json", std::string(100000, '[')), error),
              nullptr);
    EXPECT_NE(error.find("(document): nested deeper than"), std::string::npos) << error;

    // Every cut of the demo file is refused, and none crashes.
    const std::string demo = pwr::test::fileText(pwr::test::demoMachine());
    ASSERT_GT(demo.size(), 1000u);
    // The bound leaves out the text that lacks only its last character: if that is a line end, the
    // rest is still a complete document. Steps of 53 keep the number of files small, and the size
    // checked above makes sure of at least 19 cuts.
    for (std::size_t length = 0; length + 1 < demo.size(); length += 53) {
        const std::string path = writeFile(dir, "cut.json", demo.substr(0, length));
        EXPECT_EQ(pwr::os::MachineModel::load(path, error), nullptr) << length;
        EXPECT_NE(error.find("cut.json\": "), std::string::npos) << error;
    }
}

// nlohmann keeps the last of two equal keys without a word; the reader refuses the model.
TEST(MachineModelTest, AKeyWrittenTwiceIsRefusedNamingIt) {
    const std::string dir = pwr::test::makeTempDir("duplicate-keys");
    struct Case {
        const char* name;
        std::string text;
        const char* field;
    };
    std::string model = minimalModel().dump();
    // The last two texts are not usable models in other ways too, so the repeated key has to be
    // found before the fields are checked. The path in the error has no array index: the
    // repetition in the second element of "a" is reported as "a.guid". In the first text the
    // leading brace of the valid model is cut off to put another "format" in front.
    const Case cases[] = {
        {"top", "{\"format\": 1, " + model.substr(1), "format"},
        {"nested", std::string(R"({"format": 1, "tsc": {"frequencyHz": 1, "frequencyHz": 2}})"), "tsc.frequencyHz"},
        {"in-array", std::string(R"({"a": [{"guid": 1}, {"guid": 2, "guid": 3}]})"), "a.guid"},
    };
    for (const auto& c : cases) {
        const std::string path = writeFile(dir, std::string(c.name) + ".json", c.text);
        std::string error;
        EXPECT_EQ(pwr::os::MachineModel::load(path, error), nullptr) << c.name;
        EXPECT_EQ(error, "machine model \"" + path + "\": " + c.field + ": the key appears twice in one object")
            << c.name;
    }
    // Equal keys in different objects are no repetition.
    json sameKeys = minimalModel();
    sameKeys["telemetry"]["aggregators"].push_back(sameKeys["telemetry"]["aggregators"][0]);
    // The copied aggregator needs an endpoint of its own, or the model would be refused for the
    // same endpoint and not show anything about the keys.
    sameKeys["telemetry"]["aggregators"][1]["endpointId"] = 1;
    std::string error;
    EXPECT_NE(pwr::os::MachineModel::load(writeFile(dir, "same.json", sameKeys.dump()), error), nullptr) << error;
}

TEST(MachineModelTest, ADerivedModelIsItsBasePatched) {
    const std::string dir = pwr::test::makeTempDir("derived-models");
    const std::string sub = dir + "/sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    writeFile(dir, "base.json", minimalModel().dump());
    // The patch is a list of JSON Patch operations. A path that ends in "/-" appends to the array,
    // so the new device becomes the second one.
    const json patch = json::parse(R"([
        {"op": "replace", "path": "/tsc/frequencyHz", "value": 2000000000},
        {"op": "add", "path": "/pciDevices/-", "value": {"bus": 3, "device": 0, "function": 0, "vendorId": "0x1AB2",
                                                         "deviceId": "0x6A10", "description": "dGPU"}}])");
    // The base is found relative to the derived model's own file, and may be derived itself.
    writeFile(sub, "middle.json", json{{"base", "../base.json"}, {"patch", patch}}.dump());
    // The "test" operation changes nothing and fails unless the frequency is already 2000000000.
    // The minimal model has 1000000000, so this file loads only if the patch of the middle model
    // is applied before its own.
    const std::string top = writeFile(dir, "top.json", json{{"base", "sub/middle.json"}, {"name", "variant"},
                                                            {"patch", json::parse(R"([{"op": "test",
                                                              "path": "/tsc/frequencyHz", "value": 2000000000}])")}}
                                                           .dump());
    std::string error;
    auto derived = pwr::os::MachineModel::load(top, error);
    ASSERT_NE(derived, nullptr) << error;
    EXPECT_EQ(derived->name(), "variant");
    EXPECT_EQ(derived->tscFrequencyHz(), 2000000000u);
    ASSERT_EQ(derived->pciDevices().size(), 2u);
    EXPECT_EQ(derived->pciDevices()[1].bus, 3u);

    struct Case {
        const char* name;
        json model;
        std::string problem;
    };
    // Writes as many linked files as asked and returns a model on top of them. With 3 the bases
    // are m0, m1, m2 and base.json, four in all, which is the limit; with 4 there are five. Every
    // call writes the same names again and so changes a chain made earlier.
    auto chain = [&](int length) {
        // m0 derives from m1 ... up to the plain base.
        for (int i = length - 1; i >= 0; --i) {
            const std::string base = i == length - 1 ? "base.json" : "m" + std::to_string(i + 1) + ".json";
            writeFile(dir, "m" + std::to_string(i) + ".json", json{{"base", base}}.dump());
        }
        return json{{"base", "m0.json"}};
    };
    writeFile(dir, "loop-a.json", json{{"base", "loop-b.json"}}.dump());
    writeFile(dir, "loop-b.json", json{{"base", "loop-a.json"}}.dump());
    // In "failing-op" the first operation succeeds and the second fails, so the error carries
    // index 1. In "bad-result" the patch itself works and the patched model is refused by the
    // ordinary checks. For a missing base the error of the base is placed inside that of the
    // derived model. "other-keys" shows that fields of the machine may not stand beside a base;
    // they have to come through the patch.
    const Case cases[] = {
        {"failing-op", json{{"base", "base.json"}, {"patch", json::parse(R"([{"op": "add", "path": "/tsc/x", "value": 1},
                                                       {"op": "remove", "path": "/nothing"}])")}},
         "patch[1]: "},
        {"bad-result", json{{"base", "base.json"}, {"patch", json::parse(R"([{"op": "remove", "path": "/cpu"}])")}},
         ".json\": cpu: missing"},
        {"missing-base", json{{"base", "absent.json"}}, "base: machine model \"" + dir + "/absent.json\": cannot read"},
        {"cycle", json{{"base", "loop-a.json"}}, "is derived from itself"},
        {"too-deep", chain(4), "derived more than 4 deep"},
        {"patch-without-base", json{{"format", 1}, {"patch", json::array()}}, "patch: a patch needs"},
        {"other-keys", json{{"base", "base.json"}, {"cpu", json::object()}}, "cpu: unknown field"},
    };
    for (const auto& c : cases) {
        const std::string path = writeFile(dir, std::string(c.name) + ".json", c.model.dump());
        EXPECT_EQ(pwr::os::MachineModel::load(path, error), nullptr) << c.name;
        EXPECT_NE(error.find(c.problem), std::string::npos) << c.name << ": " << error;
    }
    // Four bases deep is still read.
    writeFile(dir, "deep.json", chain(3).dump());
    EXPECT_NE(pwr::os::MachineModel::load(dir + "/deep.json", error), nullptr) << error;
}

TEST(MachineModelTest, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = pwr::test::makeFifo(pwr::test::makeTempDir("fifo-model") + "/machine.json");
    std::string error;
    // Opening a pipe for reading normally blocks until someone opens it for writing, and here
    // nobody does. The loader therefore has to find out that it is not a regular file without
    // waiting for it.
    EXPECT_TRUE(pwr::test::returnsWithoutWaiting(fifo, [&] { pwr::os::MachineModel::load(fifo, error); }));
    EXPECT_EQ(error, "machine model \"" + fifo + "\": cannot read the file: not a regular file");
}

// The power section is checked with the rest of the model and kept: later queries do not
// depend on the file.
TEST(MachineModelTest, PowerCapabilitiesAreReadOnceWithTheModel) {
    const std::string dir = pwr::test::makeTempDir("power-model");
    json model = minimalModel();
    const std::string without = writeFile(dir, "without.json", model.dump());
    model["power"] = {{"aoac", "0x1"}};
    const std::string with = writeFile(dir, "with.json", model.dump());

    pwr::os::SystemPowerCapabilities capabilities;
    {
        // The inner block ends the first model before the second is made active, so the two scopes
        // do not overlap.
        pwr::test::ScopedMachineModel machine(with);
        ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
        // The file is removed while the model is active, so the query below can succeed only from
        // what was kept when the model was loaded.
        std::remove(with.c_str());
        ASSERT_TRUE(pwr::os::getSystemPowerCapabilities(capabilities)) << pwr::os::getLastError();
        EXPECT_TRUE(capabilities.aoAc);
    }
    pwr::test::ScopedMachineModel machine(without);
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    EXPECT_FALSE(pwr::os::getSystemPowerCapabilities(capabilities));
    // A model without a power section makes the query fail with last error 2, the Windows code for
    // a file that is not found, rather than report capabilities that are all off.
    EXPECT_EQ(pwr::os::getLastError(), 2u);
}

TEST(MachineModelTest, TheTscNeverStepsBackAtAnyFrequency) {
    struct Case {
        uint64_t seconds;
        uint64_t nanoseconds;
        uint64_t hz;
        uint64_t ticks;
    };
    // The result is seconds * hz plus the fraction of a second in ticks, rounded down. At 20 GHz
    // the product 999999999 * 20000000000 is about 2 * 10^19, more than 64 bits hold, and must not
    // wrap. The second and third cases are 1 ns apart across a full second and differ by 20 ticks,
    // so the count does not step back there. At 1 Hz the fraction adds nothing, and 7.999999999 s
    // gives 7.
    const Case cases[] = {
        {0, 500'000'000, 20'000'000'000, 10'000'000'000},
        {1, 999'999'999, 20'000'000'000, 39'999'999'980},
        {2, 0, 20'000'000'000, 40'000'000'000},
        {86'400, 999'999'999, 2'803'200'000, 86'400ull * 2'803'200'000 + 2'803'199'997},
        {7, 999'999'999, 1, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pwr::os::detail::tscTicksAt(c.seconds, c.nanoseconds, c.hz), c.ticks)
            << c.seconds << "." << c.nanoseconds << " s at " << c.hz << " Hz";
    }
}

TEST(MachineModelTest, AnUnusableModelLeavesNoModelActive) {
    const std::string dir = pwr::test::makeTempDir("unusable-model");
    // The format is valid, so the check gets as far as the first required section that is absent,
    // the cpu.
    const std::string path = writeFile(dir, "bad.json", "{\"format\": 1}");
    pwr::test::ScopedMachineModel machine(path);
    EXPECT_FALSE(machine.loaded());
    EXPECT_EQ(pwr::os::activeMachineModel(), nullptr);
    EXPECT_EQ(pwr::os::machineModelError(), "machine model \"" + path + "\": cpu: missing");
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(0, 0, a, b, c, d);
    // After the failed load the answers come from the real processor, as they do when no model is
    // asked for; only loaded() and the error text tell the two apart.
    EXPECT_EQ(pwr::os::cpuid(0).ebx, b);
}

}  // namespace
