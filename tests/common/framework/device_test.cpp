/*
 * Pins down the static lookups of Device, which turn codes into display names and telemetry GUIDs
 * into codes and device types, and the text form of FMS. The GUID lookups also depend on the
 * environment, which can make one GUID stand in for another.
 */
#include "framework/device.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/test_support.h"

namespace {

using pwr::Device;
using pwr::test::ScopedEnvironment;

TEST(DeviceTest, DeviceCodesToDisplayNames) {
    struct Case {
        const char* code;
        const char* name;
    };
    // The match is exact and case-sensitive: "qrflp" is not found. A code without an entry gives
    // the text "Unsupported".
    const Case cases[] = {
        {"QRALP", "Brovane PCH-LP (QRA-LP)"},
        {"QRFLP-QRFH", "Vessamor PCH-H (QRF-H)"},
        {"QRM", "Sartovel PCH (QRM)"},
        {"QRC", "Tarnevo (QRC)"},
        {"QRHB", "Vessamor (0x1601)"},
        {"QRSPFA0", "Zabrenok SoCN Fixed (0x13067100)"},
        {"QRWCORE", "Munthorel OOB-MSM CORE (0x87b6fef1)"},
        {"QRJB", "Discrete Graphics QRJ (0x490e01)"},
        {"QRLTA", "Discrete Graphics Keldrima Tile (0xfdc76194)"},
        {"QRQMP", "Zabrenok SOC-M/P"},
        {"QRUM", "Zabrenok IOE-M"},
        {"qrflp", "Unsupported"},
        {"", "Unsupported"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Device::deviceStringLookup(c.code), c.name) << c.code;
    }
    // The cases above are a sample, so the size catches entries added or lost elsewhere. A change
    // to the map has to change this number too.
    EXPECT_EQ(Device::getDeviceMap().size(), 71u);
}

TEST(DeviceTest, TelemetryGuids) {
    struct Case {
        uint32_t guid;
        const char* code;
        Device::PMT_DEVICE_TYPE type;
    };
    // A GUID without an entry comes back as its own hex text, unpadded, with the unknown type.
    const Case cases[] = {
        {0x4f9402, "QRK", Device::PMT_DEVICE_DISCRETE_GFX},
        {0xfdc76194, "QRL", Device::PMT_DEVICE_MULTI_TILE},
        {0x41fe79a4, "QRT", Device::PMT_DEVICE_MULTI_TILE_ROOT},
        {0x1a067001, "QRSDB", Device::PMT_DEVICE_INTEGRATED},
        {0x1601, "QRH", Device::PMT_DEVICE_INTEGRATED},
        {0xdeadbeef, "0xdeadbeef", Device::PMT_DEVICE_UNKNOWN},
        {0x0, "0x0", Device::PMT_DEVICE_UNKNOWN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Device::pmtDeviceStringLookup(c.guid), c.code);
        EXPECT_EQ(Device::pmtDeviceTypeLookup(c.guid), c.type) << c.code;
    }
}

TEST(DeviceTest, EmulatedGuidIsLookedUpInstead) {
    ScopedEnvironment env;
    // Both lookups must apply the substitution, or a device would get the code of one GUID and the
    // type of another.
    env.env().setPMTEmulatedGUID(0x12345678, 0x1601);
    EXPECT_EQ(Device::pmtDeviceStringLookup(0x12345678), "QRH");
    EXPECT_EQ(Device::pmtDeviceTypeLookup(0x12345678), Device::PMT_DEVICE_INTEGRATED);
}

TEST(DeviceTest, FmsText) {
    std::ostringstream os;
    os << pwr::FMS{6, 142, 10} << " " << 255;
    // The parts print in hex, 142 as 0x8e and 10 as 0xa, while the 255 after them stays decimal:
    // the operator must not leave the stream in hex mode.
    EXPECT_EQ(os.str(), "0x6.0x8e.0xa 255");
}

}  // namespace
