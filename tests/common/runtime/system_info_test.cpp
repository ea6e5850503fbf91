/*
 * Covers text conversion, firmware tables, Windows version names, registry reads, display listing,
 * file versions and error texts. A ScopedMachineModel makes the system calls answer from a machine
 * description while it lives, so expected values such as the 148-byte table or revision 3803 come
 * from the demo machine and not from the host. Tests that store registry values point
 * PAVRIT_STATE_DIR at a temporary directory before they load the model. Where log output matters,
 * a ScopedEnvironment captures it for comparison as text.
 */
#include "runtime/system_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "os/env.h"
#include "os/file_version.h"
#include "os/registry.h"
#include "os/scoped_machine_model.h"
#include "support/test_support.h"

// Stamps this test program with a version that FileVersionTest later reads back from its own
// executable; the fourth number is not compared there.
PAVRIT_FILE_VERSION(2024, 3, 17, 5);

namespace {

TEST(TextConversionTest, NonAsciiSurvivesRoundTrips) {
    // One, two, three and four byte UTF-8 characters plus the empty text, so each encoded length
    // passes both conversions.
    const std::string names[] = {"plain.etl", "r\xC3\xA9sultat.etl", "\xE6\x97\xA5\xE6\x9C\xAC.pv2",
                                 "emoji-\xF0\x9F\x94\x8B.etl", ""};
    for (const auto& name : names) {
        EXPECT_EQ(pwr::wStringToString(pwr::stringToWstring(name)), name);
        EXPECT_EQ(pwr::u16StringToString(pwr::stringToU16string(name)), name);
    }
    EXPECT_EQ(pwr::stringToWstring("\xC3\xA9"), std::wstring(1, wchar_t{0xE9}));
    EXPECT_EQ(pwr::stringToU16string("\xF0\x9F\x94\x8B").size(), 2u);  // surrogate pair
}

TEST(TextConversionTest, InvalidBytesBecomeReplacementCharacters) {
    // E9 would open a three-byte character, but z cannot continue it: the single byte is replaced
    // and z survives.
    EXPECT_EQ(pwr::stringToWstring("a\xE9z"), (std::wstring{L'a', wchar_t{0xFFFD}, L'z'}));
    // Here the character breaks off after two of its three bytes, and each byte gets its own
    // replacement.
    EXPECT_EQ(pwr::stringToWstring("\xE6\x97"), (std::wstring{wchar_t{0xFFFD}, wchar_t{0xFFFD}}));
}

TEST(DoubleToStringTest, FixedDecimals) {
    EXPECT_EQ(pwr::doubleToString(2.5, 3), "2.500");
    EXPECT_EQ(pwr::doubleToString(1.0, 0), "1");
    EXPECT_EQ(pwr::doubleToString(-2.5, 1), "-2.5");
}

TEST(SysFirmwareTableTest, NamesOfProvidersAndTables) {
    using pwr::SysFirmwareTable;
    EXPECT_EQ(SysFirmwareTable::getTableProviderString(static_cast<SysFirmwareTable::Provider>(0)), "");
    EXPECT_EQ(SysFirmwareTable::getTableProviderString(SysFirmwareTable::ACPI), "ACPI");
    EXPECT_EQ(SysFirmwareTable::getTableProviderString(SysFirmwareTable::FIRM), "FIRM");
    EXPECT_EQ(SysFirmwareTable::getTableProviderString(SysFirmwareTable::RSMB), "RSMB");
    // The ID keeps its letters low byte first: 4C 50 49 54 reads L, P, I, T.
    EXPECT_EQ(SysFirmwareTable::getTableIDString(static_cast<SysFirmwareTable::ID>(0x5449504C)), "LPIT");
    EXPECT_EQ(SysFirmwareTable::getTableIDString(SysFirmwareTable::SDEV), "SDEV");
    EXPECT_EQ(SysFirmwareTable::getTableIDString(static_cast<SysFirmwareTable::ID>(1)), "");
}

TEST(SysFirmwareTableTest, DemoMachineHasTheLpitAndNoSdev) {
    using pwr::SysFirmwareTable;
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
    // The environment runs at error level; this tag is what lets the INFO line expected below
    // through.
    env.env().addCondLogTagForDebugLogging("pvw-sys");
    {
        pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
        ASSERT_TRUE(machine.loaded());
        EXPECT_EQ(SysFirmwareTable::Size(SysFirmwareTable::ACPI, SysFirmwareTable::LPIT), 148u);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(SysFirmwareTable::Get(SysFirmwareTable::ACPI, SysFirmwareTable::LPIT, bytes));
        ASSERT_EQ(bytes.size(), 148u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "LPIT");
        EXPECT_EQ(env.debug().text(), "");
        EXPECT_EQ(SysFirmwareTable::Size(SysFirmwareTable::ACPI, SysFirmwareTable::SDEV), 0u);
    }
    // Two line ends, because the system's error text already ends with one and the message adds
    // another.
    EXPECT_EQ(env.debug().text(),
              "INFO: Could not get size for ACPI table SDEV. Error code 0x2: The system cannot find the file "
              "specified.\n\n");
    // Starts non-empty to show that a failed Get() clears the vector.
    std::vector<uint8_t> bytes{1};
    EXPECT_FALSE(SysFirmwareTable::Get(SysFirmwareTable::ACPI, SysFirmwareTable::LPIT, bytes));  // no model
    EXPECT_TRUE(bytes.empty());
}

TEST(GetOsInfoTest, NamesVersionsAndTypes) {
    struct Case {
        uint32_t major, minor, build;
        uint8_t productType;
        const char* name;
        const char* version;
        const char* type;
    };
    // The product type picks both name and type text: for 6.1, type 1 gives Windows 7 and type 2
    // the server name. A version pair that is not known, such as 6.4 or 5.1, still gets its
    // version text and type.
    const Case cases[] = {
        {10, 0, 19045, 1, "Windows 10", "10.0 build 19045", "NT_WORKTATION"},
        {10, 0, 20348, 3, "Windows Server 2016 Technical Preview", "10.0 build 20348", "NT_SERVER"},
        {6, 0, 6002, 1, "Windows Vista", "6.0 build 6002", "NT_WORKTATION"},
        {6, 0, 6002, 3, "Windows Server 2008", "6.0 build 6002", "NT_SERVER"},
        {6, 1, 7601, 1, "Windows 7", "6.1 build 7601", "NT_WORKTATION"},
        {6, 1, 7601, 2, "Windows Server 2008 R2", "6.1 build 7601", "NT_DOMAIN_CONTROLLER"},
        {6, 2, 9200, 1, "Windows 8", "6.2 build 9200", "NT_WORKTATION"},
        {6, 2, 9200, 3, "Windows Server 2012", "6.2 build 9200", "NT_SERVER"},
        {6, 3, 9600, 1, "Windows 8.1", "6.3 build 9600", "NT_WORKTATION"},
        {6, 3, 9600, 3, "Windows Server 2012 R2", "6.3 build 9600", "NT_SERVER"},
        {6, 4, 1, 1, "Windows Unsupported", "6.4 build 1", "NT_WORKTATION"},
        {5, 1, 2600, 1, "Windows Unsupported", "5.1 build 2600", "NT_WORKTATION"},
        {0, 0, 0, 0, "Windows Unsupported", "0.0 build 0", "NT_DOMAIN_CONTROLLER"},
    };
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", pwr::test::makeTempDir("os-info"));
    pwr::test::ScopedMachineModel none("");
    for (const auto& c : cases) {
        pwr::os::OsVersionInfo info;
        info.majorVersion = c.major;
        info.minorVersion = c.minor;
        info.buildNumber = c.build;
        info.productType = c.productType;
        std::string name = "old", version = "old", type = "old";
        pwr::GetOsInfo(info, name, version, type);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(type, c.type);
    }
}

TEST(GetOsInfoTest, DemoMachineIsWindows10WithItsUpdateRevision) {
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", pwr::test::makeTempDir("os-info-demo"));
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_DEBUG);
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded());
    pwr::os::OsVersionInfo info;
    ASSERT_TRUE(pwr::os::getVersionInfo(info));
    std::string name, version, type;
    pwr::GetOsInfo(info, name, version, type);
    EXPECT_EQ(name, "Windows 10");
    // Build 19045 comes from the version info, while 3803 is the UBR registry value that the
    // registry test below reads directly.
    EXPECT_EQ(version, "10.0 build 19045.3803");
    EXPECT_EQ(type, "NT_WORKTATION");
    EXPECT_NE(
        env.debug().text().find(
            "DEBUG: Found registry key for the updated build revision and including in the osVersion.\n"),
        std::string::npos);
}

TEST(RegistryTest, RegReadDwordWidensShortValuesAndRefusesLongOnes) {
    pwr::test::ScopedEnvVar state("PAVRIT_STATE_DIR", pwr::test::makeTempDir("reg-read-dword"));
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    // Two bytes, 34 12, are read low byte first and widened to 0x1234.
    ASSERT_EQ(pwr::os::regSetValue("SOFTWARE\\Test", "Short", pwr::os::RegistryValue::binary({0x34, 0x12})),
              0u);
    // Eight bytes do not fit a DWORD, so reading this one must fail with status 234, the Windows
    // code for more data.
    ASSERT_EQ(pwr::os::regSetValue("SOFTWARE\\Test", "Long",
                                   pwr::os::RegistryValue::binary(std::vector<uint8_t>(8, 1))),
              0u);
    // All bits set, to show that the value is widened with zeros and not by its sign.
    ASSERT_EQ(pwr::os::regSetValue("SOFTWARE\\Test", "Top", pwr::os::RegistryValue::dword(0xFFFFFFFF)), 0u);
    struct Case {
        const char* key;
        const char* value;
        long status;
        uint64_t out;
    };
    const Case cases[] = {
        {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "UBR", 0, 3803},
        {"SOFTWARE\\Test", "Short", 0, 0x1234},
        {"SOFTWARE\\Test", "Top", 0, 0xFFFFFFFF},
        {"SOFTWARE\\Test", "Long", 234, 77},
        {"SOFTWARE\\Test", "Missing", 2, 77},
        {"SOFTWARE\\Missing", "UBR", 2, 77},
    };
    for (const auto& c : cases) {
        // Rows with a failing status expect 77 again: the output is left alone on error.
        uint64_t out = 77;
        EXPECT_EQ(Registry::RegReadDword(c.key, c.value, out), c.status) << c.value;
        EXPECT_EQ(out, c.out) << c.value;
    }
}

TEST(RegistryTest, NormalizeRegKeyCutsAtThePart) {
    // Text before the named part goes and the part itself stays; a key without it comes back
    // unchanged.
    EXPECT_EQ(Registry::NormalizeRegKey("\\Registry\\Machine\\System\\CurrentControlSet\\Video", "System"),
              "System\\CurrentControlSet\\Video");
    EXPECT_EQ(Registry::NormalizeRegKey("SOFTWARE\\Vendor", "System"), "SOFTWARE\\Vendor");
}

TEST(DisplayVectorTest, OnlyAdaptersWithAMonitorAreListed) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded());
    DisplayVector displays;
    ASSERT_EQ(displays.size(), 1u);  // the second adapter has no monitor
    EXPECT_EQ(displays[0].first.deviceString, "Integrated Graphics Adapter");
    EXPECT_EQ(displays[0].second.deviceString, "Built-in Panel");
    // The display plug-in reads the adapter's values below its key.
    uint64_t level = 0;
    // The adapter's deviceKey is cut at System first, which gives the key form that the registry
    // read takes.
    EXPECT_EQ(Registry::RegReadDword(Registry::NormalizeRegKey(displays[0].first.deviceKey, "System"),
                                     "PowerDpstAggressivenessLevel", level),
              0);
    EXPECT_EQ(level, 2u);
    DisplayVector copy = displays;
    EXPECT_EQ(copy.size(), 1u);

    testing::internal::CaptureStdout();
    displays.print();
    std::fflush(stdout);
    const std::string text = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match just the start, so this checks the beginning
    // of the output.
    EXPECT_EQ(text.rfind("Display Adapter properties:\n    Device ID: PCI\\VEN_1AB2", 0), 0u) << text;
    EXPECT_NE(text.find("\nActive Display properties:\n"), std::string::npos);
    EXPECT_NE(text.find("    Device String: Built-in Panel\n\n"), std::string::npos);

    // Takes over from the demo machine although that one is still in scope; the list is built anew
    // by the constructor and finds nothing.
    pwr::test::ScopedMachineModel none("");
    EXPECT_TRUE(DisplayVector().empty());
}

TEST(FileVersionTest, GetFileVersionReadsTheStampOrWarns) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    pv_driver_version_info version;
    const std::wstring self = pwr::stringToWstring(pwr::os::programPath());
    ASSERT_TRUE(pwr::getFileVersion(self.c_str(), version));
    EXPECT_EQ(version.major, 2024);
    EXPECT_EQ(version.minor, 3);
    EXPECT_EQ(version.build, 17);

    // Sentinel values: a failed lookup must leave the caller's major number as it was.
    pv_driver_version_info untouched{9, 9, 9};
    EXPECT_FALSE(pwr::getFileVersion(L"/nonexistent/pavritdrv.sys", untouched));
    EXPECT_EQ(untouched.major, 9);
    EXPECT_EQ(
        env.debug().text(),
        "WARNING: Failed to get file version for /nonexistent/pavritdrv.sys. Error num 2: The system cannot "
        "find the file specified.\n");
    // Comes after the log comparison, so this checks the result alone and not what a null path
    // logs.
    EXPECT_FALSE(pwr::getFileVersion(nullptr, untouched));
}

TEST(FormatErrorMessageTest, TextsEndWithALineEnd) {
    EXPECT_EQ(pwr::formatErrorMessage(2), "The system cannot find the file specified.\n");
    // A code without a known text still yields a line, with its number in it.
    EXPECT_EQ(pwr::formatErrorMessage(123456), "Unknown error 123456\n");
}

}  // namespace
