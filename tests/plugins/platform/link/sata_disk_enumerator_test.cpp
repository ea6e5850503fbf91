// The SATA disk enumeration on machine models: drives found through the device tree and their
// IDENTIFY data, the controller port by driver, and the decoding of IDENTIFY words.
#include "plugins/platform/link/sata_disk_enumerator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "os/scoped_machine_model.h"

namespace {

// The demo machine with these drives.
std::string machineWithDrives(const std::string& name, const char* drives) {
    // Reads the demo machine's JSON, swaps in the given drive array and writes the result to a new
    // temporary directory, so the demo file itself stays unchanged. The controllers of the demo
    // remain, which is why the drives below can name 0:23.0 as their parent.
    nlohmann::json model;
    std::ifstream(pwr::test::demoMachine()) >> model;
    // Replaces the whole array, so the demo's own SSD is no longer in the model. Text that is not
    // valid JSON makes parse throw, which fails the test at this point.
    model["storage"]["drives"] = nlohmann::json::parse(drives);
    const std::string path = pwr::test::makeTempDir(name) + "/machine.json";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the caller opens the returned path.
    std::ofstream(path) << model.dump();
    return path;
}

// 512 bytes of IDENTIFY data holding these words, zero elsewhere.
struct IdentifyData {
    // Stores each word low byte first: word 100 with 0x32B0 puts 0xB0 in byte 200 and 0x32 in byte
    // 201. An index must stay below 256, because the write is not range checked.
    explicit IdentifyData(const std::vector<std::pair<std::size_t, uint16_t>>& words) {
        for (const auto& [index, value] : words) {
            bytes[2 * index] = static_cast<uint8_t>(value);
            bytes[2 * index + 1] = static_cast<uint8_t>(value >> 8);
        }
    }
    // The pointer leads into this object's own vector and dies with it. Passing a temporary
    // straight to a decoder works because the temporary lives until the end of the full
    // expression.
    operator const uint8_t*() const { return bytes.data(); }
    // This initializer runs before the constructor body, so the 512 zero bytes exist when the
    // words are written into them.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(512, 0);
};

IdentifyData identifyWords(const std::vector<std::pair<std::size_t, uint16_t>>& words) {
    return IdentifyData(words);
}

TEST(SataIdentifyTest, StringsAreSwappedCutAndTrimmedAtTheEnd) {
    // The bytes are a std::string with its own length, since one input holds a NUL in the middle.
    // That input also fixes the order of the steps: swapping "BAD\0FE" first gives "AB\0DEF",
    // which is cut to "AB", while cutting first would leave "BAD" and give "ABD".
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"VPD me oSS D ", "PV Demo SSD"},  // odd count: the last byte stays where it is
        {"  VP\t\n", "  PV"},              // leading blanks stay, trailing white space goes
        {std::string("BAD\0FE", 6), "AB"},  // cut at the first NUL
        {"\r\f\v ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getIdentifyString(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.text)
            << c.text;
    }
}

TEST(SataIdentifyTest, SizesAndCapabilities) {
    // The 48-bit count wins; when it is 0 the 28-bit count of words 60-61 stands.
    EXPECT_EQ(identifySectorCount(identifyWords({{100, 0x32B0}, {101, 0x1DCF}, {60, 1}})),
              500118192u);
    // Word 61 is the high half: 0x0FFF shifted left by 16, joined with 0xFFFF, gives 0x0FFFFFFF,
    // the largest 28-bit count.
    EXPECT_EQ(identifySectorCount(identifyWords({{60, 0xFFFF}, {61, 0x0FFF}})), 0x0FFFFFFFu);
    // Word 103 is the highest of the four words 100 to 103, so its lowest bit is bit 48 of the
    // count. A decoder that stopped at 32 bits would lose it.
    EXPECT_EQ(identifySectorCount(identifyWords({{103, 1}})), uint64_t{1} << 48);
    // Word 106 bit 12 with 2048 words per logical sector: 4096 bytes.
    EXPECT_EQ(identifyBytesPerSector(identifyWords({{106, 0x1000}, {117, 2048}})), 4096u);
    // The size in word 117 counts only when bit 12 of word 106 is set. Here that bit is clear, so
    // 2048 is ignored and the default of 512 stands.
    EXPECT_EQ(identifyBytesPerSector(identifyWords({{117, 2048}})), 512u);
    // Five input bits, bit 9 of word 76 and bits 3 and 8 of words 78 and 79, give the five flags 1
    // + 4 + 8 + 16 + 32 = 61. The flag of value 2 stays clear.
    EXPECT_EQ(identifyCapabilities(identifyWords({{76, 0x200}, {78, 0x108}, {79, 0x108}})), 61u);
    // The exact complement of the masks above: every other bit of the three words is set, and none
    // of them may raise a flag.
    EXPECT_EQ(identifyCapabilities(identifyWords({{76, 0xFDFF}, {78, 0xFEF7}, {79, 0xFEF7}})), 0u);
    // One bit from each word, so that exchanging words 78 and 79 would show: bit 8 of word 78 and
    // bit 3 of word 79 give 8 + 16 = 0x18, while the exchanged pair would give the flags 4 and 32.
    EXPECT_EQ(identifyCapabilities(identifyWords({{78, 0x100}, {79, 0x8}})), 0x18u);
}

class SataDiskEnumeratorTest : public pwr::test::MetricTest {};

// Disks first, then optical drives; a drive that cannot be placed or does not answer is left
// out, an optical drive without a medium stays.
TEST_F(SataDiskEnumeratorTest, DrivesOfTheModel) {
    pwr::test::ScopedMachineModel machine(machineWithDrives("sata-drives", R"([
        {"interface": "cdrom", "instanceId": "SCSI\\CdRom\\B", "parent": "0:23.0", "address": 1,
         "identify": {"model": "Optical", "words": {"76": "0x200"}},
         "geometry": {"cylinders": 10, "tracksPerCylinder": 2, "sectorsPerTrack": 3, "bytesPerSector": 2048}},
        {"interface": "disk", "instanceId": "SCSI\\Disk\\A", "parent": "0:23.0", "address": 2,
         "identify": {"model": "  Rotating  ", "serial": "SER1",
                      "words": {"60": 100, "106": "0x1000", "117": 2048, "217": 2}}},
        {"interface": "cdrom", "instanceId": "SCSI\\CdRom\\C", "parent": "0:23.0", "address": 3,
         "identify": {"model": "Empty"}},
        {"interface": "cdrom", "instanceId": "SCSI\\CdRom\\D", "parent": "0:23.0", "address": 4,
         "identify": {"model": "Broken"}, "geometryError": 31},
        {"interface": "disk", "instanceId": "SCSI\\Disk\\E", "parent": "0:23.0"},
        {"interface": "disk", "instanceId": "SCSI\\Disk\\F", "parent": "0:23.0", "present": false,
         "identify": {"model": "Phantom"}},
        {"interface": "disk", "instanceId": "SCSI\\Disk\\G", "parent": "0:23.0", "address": 5,
         "identify": {"model": "Short", "words": {"217": 1, "76": "0x200"}, "bytes": 100}},
        {"interface": "disk", "instanceId": "SCSI\\Disk\\H", "identify": {"model": "Rootless"}}])"));
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    SataDiskEnumerator enumerator;
    ASSERT_TRUE(enumerator.enumerateSataDisks());
    const std::vector<SataDiskInfo>& disks = enumerator.disks();
    std::vector<std::string> names;
    for (const SataDiskInfo& disk : disks) {
        names.push_back(disk.diskName);
    }
    // Model order is kept within each kind: A and G are the disks, then B, C and D the optical
    // drives. E has no IDENTIFY data, F is not present and H has no parent, so they are missing.
    // An assertion is used because the checks below index all five entries.
    ASSERT_EQ(names, (std::vector<std::string>{"  Rotating", "Short", "Optical", "Empty", "Broken"}));

    const SataDiskInfo& rotating = disks[0];
    EXPECT_EQ(rotating.serialNumber, "SER1");
    EXPECT_EQ(rotating.controllerName, "SATA AHCI Controller");
    // Bus, device and function come from the parent "0:23.0", the port from the drive's address 2.
    EXPECT_EQ((std::vector<uint32_t>{rotating.parentBus, rotating.parentDevice, rotating.parentFunction,
                                     rotating.port}),
              (std::vector<uint32_t>{0, 23, 0, 2}));
    EXPECT_EQ(rotating.pnpDeviceId, "SCSI\\Disk\\A");
    // The path is built from the instance id: backslashes become "#", the prefix goes in front and
    // the GUID of the Windows disk interface class goes at the end.
    EXPECT_EQ(rotating.devicePathString, "\\\\?\\SCSI#Disk#A#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    // Word 217 is 2 here; the value 1 is what marks a disk as solid state (type 1).
    EXPECT_EQ(rotating.diskType, 0);
    EXPECT_EQ(rotating.userAddressableSectors, 100u);
    EXPECT_EQ(rotating.bytesPerSector, 4096u);
    EXPECT_TRUE(rotating.mediaPresent);
    // IDENTIFY data under 512 bytes: what it lacks reads zero.
    EXPECT_EQ(disks[1].diskType, 0);
    // The model asks for bit 9 of word 76, but the data ends after 100 bytes and that word starts
    // at byte 152. The model number, at bytes 54 to 93, still fits, so the name is whole.
    EXPECT_EQ(disks[1].capabilities, 0u);
    EXPECT_EQ(disks[1].userAddressableSectors, 0u);

    const SataDiskInfo& optical = disks[2];
    EXPECT_EQ(optical.diskType, 2);
    EXPECT_EQ(optical.capabilities, 1u);
    EXPECT_TRUE(optical.mediaPresent);
    // An optical drive takes its size from the geometry, not from IDENTIFY data: 10 cylinders x 2
    // tracks x 3 sectors = 60.
    EXPECT_EQ(optical.userAddressableSectors, 60u);
    EXPECT_EQ(optical.bytesPerSector, 2048u);
    // "Empty" has no geometry in the model and "Broken" answers with error 31. Both stay listed
    // without a medium, and their sector size is 0, not the 512 a disk falls back to.
    for (const SataDiskInfo* empty : {&disks[3], &disks[4]}) {
        EXPECT_FALSE(empty->mediaPresent);
        EXPECT_EQ(empty->userAddressableSectors, 0u);
        EXPECT_EQ(empty->bytesPerSector, 0u);
    }
    // Only an error other than not ready and I/O device error is reported.
    EXPECT_EQ(logged().find("WARNING: Failed to get CDROM information. \n"),
              logged().rfind("WARNING: Failed to get CDROM information. \n"));
    // Equal first and last positions prove at most one warning, since both searches also agree
    // when nothing is found. This check rules that case out, leaving exactly one.
    EXPECT_NE(logged().find("WARNING: Failed to get CDROM information. \n"), std::string::npos);
    EXPECT_NE(logged().find("WARNING: Failed to get bus type for the device"), std::string::npos);
}

// The demo's SSD: solid state (word 217 is 1), the 48-bit sector count, port 0 by its address
// under the in-box AHCI driver; no optical drive.
TEST_F(SataDiskEnumeratorTest, TheDemoSsd) {
    // Set before the enumeration, because the DEBUG lines expected at the end are written while it
    // runs.
    environment->env().addCondLogTagForDebugLogging("sata-lpm");
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    SataDiskEnumerator enumerator;
    ASSERT_TRUE(enumerator.enumerateSataDisks());
    ASSERT_EQ(enumerator.disks().size(), 1u);
    const SataDiskInfo& ssd = enumerator.disks()[0];
    EXPECT_EQ(ssd.diskName, "PV Demo SSD");
    EXPECT_EQ(ssd.serialNumber, "PVD0000001");
    EXPECT_EQ(ssd.diskType, 1);
    EXPECT_EQ(ssd.userAddressableSectors, 500118192u);
    EXPECT_EQ(ssd.bytesPerSector, 512u);
    EXPECT_EQ(ssd.capabilities, 61u);
    EXPECT_EQ(ssd.port, 0u);
    EXPECT_NE(logged().find("DEBUG: port no for msahci driver : 0\n"), std::string::npos);
    EXPECT_NE(logged().find("DEBUG: No cdroms found during sata enumeration \n"), std::string::npos);
}

TEST_F(SataDiskEnumeratorTest, WithoutDrivesTheEnumerationFails) {
    environment->env().addCondLogTagForDebugLogging("sata-lpm");
    pwr::test::ScopedMachineModel machine(machineWithDrives("sata-none", "[]"));
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    SataDiskEnumerator enumerator;
    EXPECT_FALSE(enumerator.enumerateSataDisks());
    EXPECT_NE(logged().find("DEBUG: No disk found during sata enumeration \n"), std::string::npos);
    EXPECT_NE(logged().find("DEBUG: No cdroms found during sata enumeration \n"), std::string::npos);
    EXPECT_NE(logged().find("WARNING: No disk/cdroms found during sata enumeration \n"), std::string::npos);
    // The same enumerator is asked again under a second model, set up while the first is still in
    // scope, so the failure has to hold on reuse as well.
    pwr::test::ScopedMachineModel none("");
    EXPECT_FALSE(enumerator.enumerateSataDisks());
}

// The port by the controller's driver: the address for the in-box AHCI driver, its high half
// for others, and for the maker's driver the number in the location text.
TEST_F(SataDiskEnumeratorTest, PortNumbers) {
    // These drives need no parent, because the test hands each device node and a driver name
    // directly to getPortNumber instead of enumerating.
    pwr::test::ScopedMachineModel machine(machineWithDrives("sata-ports", R"([
        {"interface": "disk", "instanceId": "SCSI\\L\\1", "address": "0x00030002", "location": "5"},
        {"interface": "disk", "instanceId": "SCSI\\L\\2", "location": "Channel 0, Target 2, Lun 0"},
        {"interface": "disk", "instanceId": "SCSI\\L\\3", "location": "Bus Number 1, Target Id 0, LUN 0"},
        {"interface": "disk", "instanceId": "SCSI\\L\\4", "location": "0"},
        {"interface": "disk", "instanceId": "SCSI\\L\\5", "location": "Port 3"},
        {"interface": "disk", "instanceId": "SCSI\\L\\6", "location": ""},
        {"interface": "disk", "instanceId": "SCSI\\L\\7", "location": "010"},
        {"interface": "disk", "instanceId": "SCSI\\L\\8", "missing": ["address"]},
        {"interface": "disk", "instanceId": "SCSI\\L\\9", "location": "Channel 1, Target 2, Lun 0 "}])"));
    ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
    // Drive 1 shows the driver's influence: the same node gives 5 from its location text, 0x30002
    // from its full address and 3 from the address's high half. Drive 2 yields its target number
    // and drive 3 its bus number. "010" is read as octal, giving 8, and "0" is a found port,
    // distinct from no port at all.
    const struct {
        int drive;
        const char* driver;
        bool found;
        uint32_t port;
    } cases[] = {
        {1, "Dravmol", true, 5}, {2, "Dravmol", true, 2}, {3, "Dravmol", true, 1}, {4, "Dravmol", true, 0},
        {5, "Dravmol", false, 0}, {6, "Dravmol", false, 0}, {7, "Dravmol", true, 8}, {8, "Dravmol", false, 0},
        {9, "Dravmol", false, 0}, {1, "msahci", true, 0x30002}, {1, "storahci", true, 3}, {8, "msahci", false, 0},
        {8, "", false, 0},
    };
    SataDiskEnumerator enumerator;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.drive) + " " + c.driver);
        pwr::os::DevNode node = 0;
        ASSERT_TRUE(pwr::os::locateDevNode("SCSI\\L\\" + std::to_string(c.drive), node));
        // Reset for each case, so a value left by an earlier one cannot pass for a result.
        uint32_t port = 0;
        EXPECT_EQ(enumerator.getPortNumber(node, c.driver, port), c.found);
        // The port is compared only after success; what it holds after a failure is left open.
        if (c.found) {
            EXPECT_EQ(port, c.port);
        }
    }
    EXPECT_NE(logged().find("WARNING: Failed to retrieve address for the device"), std::string::npos);
}

}  // namespace

namespace {

// Drives whose model entries answer badly: each is left out or listed with what it answered,
// its other fields zero.
TEST_F(SataDiskEnumeratorTest, DamagedDriveAnswers) {
    // The prefix has 10 characters, so the id has 205, more than the 200 that Windows allows for a
    // device instance id.
    const std::string longId = "SCSI\\Disk\\" + std::string(195, 'x');
    // The byte counts pick the cut: 58 leaves four bytes of the model number, which starts at byte
    // 54, hence "ABCD"; 152 ends just before word 76, so its capability bit is lost but the name
    // is kept. The 40-character model fills its field with no terminator, and must not run on into
    // the next words.
    const struct {
        const char* name;
        std::string drive;
        bool listed;
        const char* diskName;
        uint64_t capabilities;
    } cases[] = {
        {"IDENTIFY of no bytes", R"({"identify": {"model": "X", "words": {"76": "0x200"}, "bytes": 0}})", true, "", 0},
        {"IDENTIFY of one byte", R"({"identify": {"serial": "X", "bytes": 1}})", true, "", 0},
        {"IDENTIFY cut inside the model number",
         R"({"identify": {"model": "ABCDEFGH", "words": {"76": "0x200"}, "bytes": 58}})", true, "ABCD", 0},
        {"IDENTIFY cut before word 76", R"({"identify": {"model": "M", "words": {"76": "0x200"}, "bytes": 152}})",
         true, "M", 0},
        {"a model number without blanks or NUL",
         R"({"identify": {"model": "0123456789012345678901234567890123456789"}})", true,
         "0123456789012345678901234567890123456789", 0},
        {"no IDENTIFY answer", R"({})", false, "", 0},
        {"no address", R"({"identify": {"model": "M"}, "missing": ["address"]})", false, "", 0},
        {"an instance id longer than the id buffers",
         nlohmann::json({{"instanceId", longId}, {"identify", {{"model", "M"}}}}).dump(), false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json drive = nlohmann::json::parse(c.drive);
        drive["interface"] = "disk";
        drive["parent"] = "0:23.0";
        // The long-id case brings its own instance id, which must not be overwritten.
        if (!drive.contains("instanceId")) {
            drive["instanceId"] = "SCSI\\Disk\\Damaged";
        }
        // A new model for each case holds just this one drive. The dumped text is a temporary, but
        // it lives until the initializer has finished, so the pointer stays valid during the call.
        pwr::test::ScopedMachineModel machine(
            machineWithDrives("sata-damaged", nlohmann::json::array({drive}).dump().c_str()));
        ASSERT_TRUE(machine.loaded()) << pwr::os::machineModelError();
        SataDiskEnumerator enumerator;
        // With a single drive in the model, leaving it out means nothing was found, so the return
        // value equals whether it is listed.
        EXPECT_EQ(enumerator.enumerateSataDisks(), c.listed);
        ASSERT_EQ(enumerator.disks().size(), c.listed ? 1u : 0u);
        if (c.listed) {
            const SataDiskInfo& disk = enumerator.disks()[0];
            EXPECT_EQ(disk.diskName, c.diskName);
            EXPECT_EQ(disk.capabilities, c.capabilities);
            EXPECT_EQ(disk.userAddressableSectors, 0u);
            // Without bit 12 of word 106, whether clear or cut off, a disk reports the default
            // sector size, even when the IDENTIFY data has no bytes.
            EXPECT_EQ(disk.bytesPerSector, 512u);
        }
    }
}

}  // namespace
