/*
 * Sets fields of SystemMetadata by hand and compares the text made from them: version lines,
 * collection and hardware headers, code and device names, and the full dump through operator<<.
 * Each test or table row starts from a fresh object, so a field left unset shows how its default
 * is printed. Some texts are compared whole; the others are searched for a fragment, often with
 * its line breaks, which pins where a line starts or ends. Table rows stream their name or inputs
 * into the check, since a loop alone would not tell which row failed.
 */
#include "framework/system_metadata_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "framework/system_metadata.h"

namespace {

using pwr::SystemMetadata;

// Counts line ends, not lines: text after the last '\n' adds nothing, so "a\nb" gives 1.
size_t countLines(const std::string& text) {
    size_t lines = 0;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

TEST(SystemMetadataTextTest, VersionLines) {
    SystemMetadata md;
    // A version packs its first number from bit 16 up, the second into bits 8 to 15 and the third
    // into the low byte, so this value prints as 2021.2.5 and the driver's as 3.1.2.
    md.appVersion = (2021u << 16) | (2 << 8) | 5;
    md.driverVersion = (3u << 16) | (1 << 8) | 2;
    md.driverBuildDate = "Mar 03 2021";
    const std::string lines = md.getOSVersionString(false);
    // Neither appBuildDate nor buildRef is set yet; both print as N/A rather than as empty text.
    EXPECT_EQ(lines, std::string(pwr::kProductTitle) +
                         " Version 2021.2.5 [N/A]\nBuild Ref: N/A\nDriver Version 3.1.2 [Mar 03 2021]\n");
    // The flag adds two lines to the three compared above, one of them the post-processing build
    // reference.
    EXPECT_EQ(countLines(md.getOSVersionString(true)), 5u);
    EXPECT_NE(md.getOSVersionString(true).find("\nPost Processed Build Ref: "), std::string::npos);
    // Takes the place of the packed number in the first line, although appVersion is still set.
    md.nonNumericVersion = "2021.2.5-beta";
    md.appBuildDate = "Feb 01 2021";
    md.buildRef = "abc";
    EXPECT_EQ(md.getOSVersionString(false).substr(0, md.getOSVersionString(false).find('\n') + 1),
              std::string(pwr::kProductTitle) + " Version 2021.2.5-beta [Feb 01 2021]\n");
    EXPECT_NE(md.getOSVersionString(false).find("Build Ref: abc\n"), std::string::npos);

    const std::string header = md.getVersionHeader(false);
    const std::string rule(74, '-');
    // A rule is 74 dashes and a line break, 75 characters in all, and the header both starts and
    // ends with one.
    EXPECT_EQ(header.substr(0, 75), rule + "\n");
    EXPECT_EQ(header.substr(header.size() - 75), rule + "\n");
    EXPECT_NE(header.find(md.getOSVersionString(false) + pwr::kLegalNotice + pwr::kDescription + "\n"),
              std::string::npos);
    // The two rules and the three version lines make five of the ten, so a legal notice or
    // description that grows by a line changes this count.
    EXPECT_EQ(countLines(header), 10u);
}

TEST(SystemMetadataTextTest, CollectionHeader) {
    SystemMetadata md;
    md.commandLine = {"pavrit", "-t", "10"};
    // Wall-clock times are nanoseconds since the Unix epoch: 10^18 ns are 10^9 s, which is
    // 2001-09-09 01:46:40 GMT. The collection start, 10^9 ns later, prints as 01:46:41.
    md.programStartTimeval = 1000000000000000000ULL;
    md.startTimeval = 1000000001000000000ULL;
    md.stopTimeval = 1000000003500000000ULL;
    md.pvaClockFreqMHz = 10.0f;
    md.baseFreqMHz = 2112.5f;
    // The duration is the span from the begin to the end timestamp that the tables cover
    // (24,975,000 ticks at 10 MHz), not the 2.5 s between the wall-clock readings.
    md.startTSC = 10000000;
    md.stopTSC = 34975000;
    EXPECT_EQ(md.getCollectionHeader(),
              "Command line options: pavrit -t 10 \n\nProgram Started: 2001-09-09 01:46:40 GMT"
              "\nData Collection Started: 2001-09-09 01:46:41 GMT \nQPC Clock Frequency (MHz): 10"
              " \nCPU Base Operating Frequency (MHz): 2112.5\nCollection duration (sec): 2.4975"
              "\nCollection begin timestamp: 10000000\nCollection end timestamp: 34975000");
}

// Without both timestamps, or without their clock's frequency, the header falls back to the
// wall-clock duration.
TEST(SystemMetadataTextTest, CollectionHeaderDurationWithoutTimestamps) {
    // The first three rows have no timestamps, an empty span and no frequency, so they show the
    // 2.5 s between the wall-clock times. The last has 100 ticks at 10 MHz, which are 0.00001 s
    // and print as 1e-05.
    const struct {
        uint64_t start, stop;
        float megahertz;
        const char* duration;
    } cases[] = {
        {0, 0, 10.0f, "2.5"},
        {500, 500, 10.0f, "2.5"},
        {100, 200, 0.0f, "2.5"},
        {100, 200, 10.0f, "1e-05"},
    };
    for (const auto& c : cases) {
        SystemMetadata md;
        md.startTimeval = 1000000001000000000ULL;
        md.stopTimeval = 1000000003500000000ULL;
        md.startTSC = c.start;
        md.stopTSC = c.stop;
        md.pvaClockFreqMHz = c.megahertz;
        // The line break after the value makes the match exact; without it, 2.5 would also be
        // found in 2.55.
        EXPECT_NE(md.getCollectionHeader().find(std::string("\nCollection duration (sec): ") + c.duration + "\n"),
                  std::string::npos)
            << c.duration << " from " << c.start << " to " << c.stop;
    }
}

TEST(SystemMetadataTextTest, HardwareHeader) {
    SystemMetadata md;
    md.hostName = "lab-7";
    md.osName = "Windows 10";
    md.osVersion = "10.0.19045";
    // Family, model and stepping. They print in hex without padding, so 0x0C becomes 0xc, and they
    // also select the CPU name.
    md.fms = {6, 0x8E, 0x0C};
    md.platformID = 6;
    md.iGfxDeviceID = 0x9B21;
    // The header groups these entries by key and not in the order given: PMT, then PCI, then PCH,
    // which stands first here. An unknown PMT specifier still gets its line, while the last entry,
    // a key with no value, gets none.
    md.platformName = "PCH=QRFLP,PMT=QRHB,PMT=QRZZ,PCI=QRJB,PCI";
    md.edramCap = 2;
    // Two threads on core 0 and one on core 1 give 2 cores and 3 logical processors. The fourth
    // number of a record is the core's native model id, from which the lines at the end of the
    // header take QZD and QZE.
    md.buildTopology("0 0 0 0x20000000 -1 -1 1 0 0 0x20000000 -1 -1 2 0 1 0x40000000 -1 -1", 0);
    EXPECT_EQ(
        md.getSystemHWHeader(),
        "\nSystem Name: lab-7\nOperating System: Windows 10 [10.0.19045]\nCPU: Feldrun"
        "\nCPU ID (family.model.stepping): 0x6.0x8e.0xc\nPlatform ID: 0b110"
        "\nIntegrated GPU Device ID: 0x9b21\nPMT: Vessamor (0x1601)\nPMT: Unsupported PMT Specifier (QRZZ)"
        "\nPCI: Discrete Graphics QRJ (0x490e01)\nPCH: Vessamor PCH-LP (QRF-LP)\nEDRAM Present: Unsupported"
        " \nTotal # of packages: 1 \nTotal # of cores: 2 \nTotal # of logical processors: 3\n"
        "\nCPU native model:\nPackage_0/Core_0 = QZD\nPackage_0/Core_1 = QZE");
}

// Each row changes one aspect of an otherwise default object. With `present` false the fragment
// must be missing, which is why those fragments are short: a longer one could be missing merely
// because its wording differs.
TEST(SystemMetadataTextTest, HardwareHeaderVariations) {
    struct Case {
        const char* name;
        void (*setUp)(SystemMetadata&);
        const char* expected;  // a part of the header
        bool present;
    };
    // The platform id prints as three binary digits of its low three bits: 0 is padded to 000, and
    // 15 (0b1111) loses its top bit and gives 111.
    const Case cases[] = {
        {"platform id 0", [](SystemMetadata& md) { md.platformID = 0; }, "\nPlatform ID: 0b000\n", true},
        {"platform id 15", [](SystemMetadata& md) { md.platformID = 15; }, "\nPlatform ID: 0b111\n", true},
        // Its register gave no reading: no bits of a value not read.
        {"platform id not read", [](SystemMetadata& md) { md.platformID = SystemMetadata::kPlatformIdUnknown; },
         "Platform ID", false},
        {"no integrated graphics", [](SystemMetadata& md) { md.iGfxDeviceID = 0; },
         "\nIntegrated GPU Device: NA", true},
        {"EDRAM present", [](SystemMetadata& md) { md.edramCap = 0; }, "\nEDRAM Present: Yes ", true},
        {"EDRAM absent", [](SystemMetadata& md) { md.edramCap = 1; }, "\nEDRAM Present: No ", true},
        {"twelve modules",
         [](SystemMetadata& md) {
             // One thread on each of 24 cores, with no die or module id in the records.
             std::string records;
             for (int c = 0; c < 24; ++c) {
                 records += std::to_string(c) + " 0 " + std::to_string(c) + " 0 -1 -1 ";
             }
             // The modules come from the second argument alone: 24 cores at 2 per module are 12
             // modules.
             md.buildTopology(records, 2);
         },
         " \nTotal # of modules: 12 \nTotal # of cores: 24 \nTotal # of logical processors: 24\n", true},
        {"no modules", [](SystemMetadata& md) { md.buildTopology("0 0 0 0 -1 -1", 0); }, "modules", false},
        {"unknown PCH with its specifier",
         [](SystemMetadata& md) {
             // The name is unknown, so the specifier stands in to identify the part. It is stored
             // as decimal text and printed in hex: 255 becomes 0xff.
             md.platformName = "PCH=QRXX";
             md.platformSpecifiers = {{"PCH", "255"}};
         },
         "\nPCH: Unsupported (0xff)\n", true},
        {"no PCH", [](SystemMetadata&) {}, "\nPCH: \n", true},
        {"IOE on its processors",
         [](SystemMetadata& md) {
             // The IOE line depends on the processor as well as on the entry: a row below has the
             // same IOE entry with the default family and model, and expects no such line.
             md.fms = {6, 0xAA, 4};
             md.platformName = "PCH=QRALP,IOE=QRUM";
         },
         "\nPCH: Brovane PCH-LP (QRA-LP)\nIOE: Zabrenok IOE-M\n", true},
        {"no IOE line elsewhere", [](SystemMetadata& md) { md.platformName = "IOE=QRUM"; }, "IOE", false},
        {"native ids of the record",
         [](SystemMetadata& md) {
             md.fms = {6, 0x97, 2};
             // Ids from this list win over those of the topology. The topology has a single core,
             // yet three lines are expected, numbered by position in the list; 7 names no known
             // model and gives N/A.
             md.cpuNativeModelIDs = {0x40000001, 0x20000001, 7};
             md.buildTopology("0 0 0 0x20000000 -1 -1", 0);
         },
         "\nCPU native model:\nCore0 = QZG\nCore1 = QZF\nCore2 = N/A", true},
        {"no native line for plain cores",
         [](SystemMetadata& md) { md.buildTopology("0 0 0 0xFFFFFFFF -1 -1", 0); }, "native", false},
    };
    for (const Case& c : cases) {
        SystemMetadata md;
        c.setUp(md);
        const std::string header = md.getSystemHWHeader();
        // Compares "found" with "should be found", so one check serves both kinds of row; the
        // whole header is printed on a mismatch.
        EXPECT_EQ(header.find(c.expected) != std::string::npos, c.present) << c.name << ":\n" << header;
    }
}

// A model number alone does not settle the name. Model 0x8E with stepping 0x0A gives three names:
// Ostrelin with platform id 0, Nivrastol with platform id 6, and Pellandor when graphics id 0x3EA9
// is added. The family counts too: model 0x3A is known in family 6 and unknown in family 15.
TEST(SystemMetadataTextTest, CodeNames) {
    struct Case {
        uint8_t family;
        uint8_t model;
        uint8_t stepping;
        uint32_t graphics;
        uint32_t platformId;
        const char* name;
    };
    const Case cases[] = {
        {6, 0x55, 7, 0, 0, "Dunmervik Server"},  {6, 0x55, 4, 0, 0, "Brovane Server"},
        {6, 0x55, 11, 0, 0, "Sarvethen Server"}, {6, 0x55, 12, 0, 0, "Unknown"},
        {6, 0x8E, 0x0C, 0x9B41, 0, "Feldrun"},   {6, 0x8E, 0x0A, 0, 0, "Ostrelin"},
        {6, 0x8E, 0x0A, 0, 6, "Nivrastol"},      {6, 0x8E, 0x0A, 0x3EA9, 6, "Pellandor"},
        {6, 0x8E, 0x09, 0x591C, 0, "Trevolan"},  {6, 0x9E, 0x0D, 0x9B44, 0, "Feldrun"},
        {6, 0x9E, 0x0B, 0, 0, "Nivrastol"},      {6, 0x4E, 3, 0, 0, "Brovane"},
        {6, 0x4E, 8, 0, 0, "Ostrelin"},          {6, 0x5C, 8, 0, 0, "Wendrask"},
        {6, 0x5C, 7, 0, 0, "Yelmarsh"},          {6, 0x3A, 0, 0, 0, "Talvoren"},
        {6, 0xBD, 1, 0, 0, "Gostavir"},          {6, 0xAC, 1, 0, 0, "Zabrenok"},
        {6, 0x01, 0, 0, 0, "Unknown"},           {15, 0x3A, 0, 0, 0, "Unknown"},
    };
    for (const Case& c : cases) {
        SystemMetadata md;
        md.fms = {c.family, c.model, c.stepping};
        md.iGfxDeviceID = c.graphics;
        md.platformID = c.platformId;
        // The casts to int matter for the message: a uint8_t would be streamed as a character.
        EXPECT_EQ(md.getFormattedCPUCodeName(), c.name)
            << std::hex << int(c.family) << " " << int(c.model) << " " << int(c.stepping);
    }
}

TEST(SystemMetadataTextTest, NativeModelNames) {
    struct Case {
        uint8_t family;
        uint8_t model;
        uint32_t id;
        const char* name;
    };
    // The same id means different models on different processors: 0x40000001 is QZI on model 0xAC
    // and QZG on 0x97. The ids 0x20000000 and 0x40000000 are named even for family 15, model 0,
    // whereas 0x20000001 needs a processor that is known to have it.
    const Case cases[] = {
        {6, 0xAC, 0x40000001, "QZI"}, {6, 0xAA, 0x20000002, "QZH"}, {6, 0x97, 0x40000001, "QZG"},
        {6, 0xBF, 0x20000001, "QZF"}, {6, 0x97, 0x40000002, "N/A"}, {15, 0xAC, 0x40000001, "N/A"},
        {15, 0, 0x20000000, "QZD"},   {15, 0, 0x40000000, "QZE"},   {6, 0x8E, 0x20000001, "N/A"},
    };
    for (const Case& c : cases) {
        SystemMetadata md;
        md.fms = {c.family, c.model, 1};
        EXPECT_EQ(md.getCPUNativeModelName(c.id), c.name) << std::hex << c.id;
    }
}

TEST(SystemMetadataTextTest, DeviceNameLists) {
    SystemMetadata md;
    std::vector<std::string> names;
    // Four entries give two names: the PMT entry has another key, QRZZ is reported as unsupported,
    // and the entry with a second '=' is dropped without a name.
    md.getFormattedPCIDeviceNames("PCI=QRJB,PMT=QRHB,PCI=QRZZ,PCI=QRJA=X", names);
    EXPECT_EQ(names, (std::vector<std::string>{"Discrete Graphics QRJ (0x490e01)", "Unsupported"}));
    names.clear();
    md.getFormattedPMTDeviceNames("PMT=QRHB,PMT=QRZZ", names);
    EXPECT_EQ(names, (std::vector<std::string>{"Vessamor (0x1601)", "Unsupported PMT Specifier (QRZZ)"}));
    EXPECT_EQ(md.getFormattedPCHDeviceName("PCH=QRXX,PCH=QRALP", "PCH"), "Unsupported")
        << "the first entry decides";
    // With no PCH entry in the text, the name part stays empty and the PCH specifiers follow in
    // list order, in hex: 41216 is 0xa100 and 16 is 0x10. The PCI specifier between them is passed
    // over.
    md.platformSpecifiers = {{"PCH", "41216"}, {"PCI", "1"}, {"PCH", "16"}};
    EXPECT_EQ(md.getFormattedPCHDeviceName("PMT=QRHB", "PCH"), " (0xa100) (0x10)");
}

TEST(SystemMetadataTextTest, TextDump) {
    SystemMetadata md;
    md.fms = {6, 142, 10};
    md.appVersion = (2021u << 16) | (2 << 8) | 5;
    md.pollingIntervalMs = 100;
    md.commandLine = {"pavrit", "-t"};
    md.sidToUUID = {{2, "uuid-2"}};
    md.platformSpecifiers = {{"PCH", "255"}};
    // The clock and the default clock get different values, 5 and 6, so the check for the default
    // value cannot pass on the clock's own.
    md.clockSyncs.push_back({"u", "TSC", 2000.0f, 5, "d", "QPC", 10.0f, 6});
    std::ostringstream os;
    os << md;
    const std::string dump = os.str();
    // The part before the platform name is compared whole. An unset app build date is left empty
    // here, unlike the N/A of the version lines.
    EXPECT_EQ(dump.substr(0, dump.find("Platform name")),
              "FMS: 0x6.0x8e.0xa\nApp version: 2021.2.5\nApp build date: \nDriver version: 0.0.0\n"
              "Driver build date: N/A\nSCU version: 0\n");
    // The rest is checked by fragments. Those that span several lines also pin the order of the
    // sections, such as an empty list of topology changes between the specifiers and the clocks.
    for (const char* line :
         {"\nPolling interval (msecs): 100\n", "\nCollection command line: pavrit -t \n",
          "\nCollected samples : 0, dropped samples: 0\n\tsid[2] => uuid[uuid-2]\n",
          "\nPlatform specifiers: \n\tPCH => 255\nTopology changes: \nSynchronized clocks: \n"
          "\tClock[0]:\n\t\tClock UUID: u\n\t\tClock Name: TSC\n\t\tClock Freq (MHz): 2000\n",
          "\t\tDefault Clock Value: 6\nPackage Type: \n"}) {
        EXPECT_NE(dump.find(line), std::string::npos) << line;
    }
}

}  // namespace
