/*
 * Turns the identifiers of found chips into text and a type by searching two constant tables.
 * Device codes go straight to the first table. Telemetry GUIDs first pass through effectiveGuid,
 * which may swap in an emulated GUID from the global plug-in environment, so the code and the type
 * of one GUID come from the same entry as long as that environment answers both calls alike. The
 * lookups write no shared state, and a miss is answered with a fallback value, not an error. The
 * output operator for FMS stands apart from the tables.
 */
#include "framework/device.h"

#include <cstdio>
#include <unordered_map>
#include <utility>

#include "framework/plugin_environment.h"

namespace pwr {

namespace {

// Device code -> display name.
const std::map<std::string, std::string> s_deviceMap = {
    {"QRC", "Tarnevo (QRC)"},
    {"QRALP", "Brovane PCH-LP (QRA-LP)"},
    {"QRAH", "Brovane PCH-H (QRA-H)"},
    {"QRBH", "Ostrelin PCH-H (QRB-H)"},
    {"QRVLP", "Duvemark PCH-LP (QRV-LP)"},
    {"QRVH", "Duvemark PCH-H (QRV-H)"},
    {"QRDLP", "Feldrun PCH-LP (QRD-LP)"},
    {"QRDH", "Feldrun PCH-H (QRDH)"},
    {"QRDV", "Feldrun PCH-V (QRD-V)"},
    {"QRELP", "Nartholm PCH-LP (QRE-LP)"},
    {"QRFLP", "Vessamor PCH-LP (QRF-LP)"},
    {"QRFLP-QRFH", "Vessamor PCH-H (QRF-H)"},
    {"QRFLP-QRFH-QRGS", "Grenhaval PCH-S (QRG-S)"},
    {"QRFLP-QRGP", "Grenhaval PCH-P (QRG-P)"},
    {"QRHB", "Vessamor (0x1601)"},
    {"QRHC", "Vessamor (0x1700)"},
    {"QRHP", "Vessamor (0x1602)"},
    {"QRHR", "Vessamor (0x1701)"},
    {"QRISPM", "Ulmarind ISP (0x3050001)"},
    {"QRJB", "Discrete Graphics QRJ (0x490e01)"},
    {"QRK512", "Discrete Graphics QRK 512EU (0x4f9402)"},
    {"QRK128", "Discrete Graphics QRK 128EU (0x4f9502)"},
    {"QRK256", "Discrete Graphics QRK 256EU (0x4f9302)"},
    {"QREH", "Nartholm PCH-H (QRE-H)"},
    {"QREN", "Nartholm PCH-N (QRE-N)"},
    {"QRM", "Sartovel PCH (QRM)"},
    {"QRNB", "Porvisk-B (QRN-B)"},
    {"QRNC", "Porvisk-C (QRN-C)"},
    {"QREN-QRON", "Hevrondi PCH-N (QRO-N)"},
    {"QRFLP-QRFH-QRGS-QRPS", "Brindovar PCH-S (QRP-S)"},
    {"QRQMP", "Zabrenok SOC-M/P"},
    {"QRRSP", "Ulmarind SoC (0x305a000)"},
    {"QRSPA0", "Zabrenok SoCN (0x13067000)"},
    {"QRSPFA0", "Zabrenok SoCN Fixed (0x13067100)"},
    {"QRSPA2", "Zabrenok SoCN A2 (0x13067002)"},
    {"QRSPFA2", "Zabrenok SoCN A2 Fixed (0x13067102)"},
    {"QRSDB", "Zabrenok SoCS B (0x1a067001)"},
    {"QRSDFB", "Zabrenok SoCS B Fixed (0x1a067101)"},
    {"QRJA", "Discrete Graphics QRJ (0x490e)"},
    {"QRKA512", "Discrete Graphics QRK 512EU (0x4f93)"},
    {"QRKB512", "Discrete Graphics QRK 512EU (0x4f9301)"},
    {"QRKA128", "Discrete Graphics QRK 128EU (0x4f95)"},
    {"QRLRA", "Discrete Graphics Keldrima Root (0xfdc76193)"},
    {"QRLTA", "Discrete Graphics Keldrima Tile (0xfdc76194)"},
    {"QRLRB", "Discrete Graphics Keldrima Root (0xfdc76195)"},
    {"QRLTB", "Discrete Graphics Keldrima Tile (0xfdc76196)"},
    {"QRTRA", "Discrete Graphics Tessavel Root (0x41fe79a4)"},
    {"QRTTA", "Discrete Graphics Tessavel Tile (0xb15a0edc)"},
    {"QRTRB", "Discrete Graphics Tessavel Root (0x41fe79a5)"},
    {"QRTTB", "Discrete Graphics Tessavel Tile (0xb15a0edd)"},
    {"QRFLP-QRGP-QRGN", "Grenhaval PCH-N (QRG-N)"},
    {"QRQS", "Zabrenok SOC-S"},
    {"QRUM", "Zabrenok IOE-M"},
    {"QRUP", "Zabrenok IOE-P"},
    {"QRWPM", "Munthorel OOB-MSM PUNIT (0x9956f43f)"},
    {"QRWOOBMSM", "Munthorel OOB-MSM (0xfef187b6)"},
    {"QRWCORE", "Munthorel OOB-MSM CORE (0x87b6fef1)"},
    {"QRWRMID", "Munthorel OOB-MSM RMID (0x199a906f)"},
    {"QRWHBM", "Munthorel OOB-MSM HBM (0xa184c31c)"},
    {"QRSDA", "Zabrenok SoCS A (0x1a067000)"},
    {"QRSDFA", "Zabrenok SoCS A Fixed (0x1a067100)"},
    {"QRSPA1", "Zabrenok SoCN A1 (0x13067001)"},
    {"QRSPFA1", "Zabrenok SoCN A1 Fixed (0x13067101)"},
    {"QRSPA3", "Zabrenok SoCN A3 (0x13067003)"},
    {"QRSPFA3", "Zabrenok SoCN A3 Fixed (0x13067103)"},
    {"QRSPB1", "Zabrenok SoCN B1 (0x130670b1)"},
    {"QRSPFB1", "Zabrenok SoCN B1 Fixed (0x130671b1)"},
    {"QRSPB2", "Zabrenok SoCN B2 (0x130670b2)"},
    {"QRSPFB2", "Zabrenok SoCN B2 Fixed (0x130671b2)"},
    {"QRSDB2", "Zabrenok SoCS B2 (0x1a067002)"},
    {"QRSDFB2", "Zabrenok SoCS B2 Fixed (0x1a067102)"},
};

// One entry of the GUID table: pmtDeviceStringLookup takes its code and pmtDeviceTypeLookup its
// type. GUIDs may share a code and still differ in type: 0xfdc76193 and 0xfdc76194 both give QRL,
// but the first is a multi-tile root and the second a tile.
struct PmtDevice {
    // Points at a string literal, which lives as long as the program, so the entry owns nothing
    // and nothing may free it. Not every code is a key of s_deviceMap: QRH, QRJ and QRL, for
    // example, are not, and deviceStringLookup answers "Unsupported" for them.
    const char* code;
    Device::PMT_DEVICE_TYPE type;
};

// Telemetry GUID -> device code and type.
const std::unordered_map<uint32_t, PmtDevice> s_pmtDeviceMap = {
    {0x1601, {"QRH", Device::PMT_DEVICE_INTEGRATED}},
    {0x1700, {"QRH", Device::PMT_DEVICE_INTEGRATED}},
    {0x1602, {"QRH", Device::PMT_DEVICE_INTEGRATED}},
    {0x1701, {"QRH", Device::PMT_DEVICE_INTEGRATED}},
    {0x3050001, {"QRISPM", Device::PMT_DEVICE_INTEGRATED}},
    {0x305a000, {"QRRSP", Device::PMT_DEVICE_INTEGRATED}},
    {0x13067000, {"QRSPA0", Device::PMT_DEVICE_INTEGRATED}},
    {0x13067100, {"QRSPFA0", Device::PMT_DEVICE_INTEGRATED}},
    {0x13067002, {"QRSPA2", Device::PMT_DEVICE_INTEGRATED}},
    {0x13067102, {"QRSPFA2", Device::PMT_DEVICE_INTEGRATED}},
    {0x1a067001, {"QRSDB", Device::PMT_DEVICE_INTEGRATED}},
    {0x1a067101, {"QRSDFB", Device::PMT_DEVICE_INTEGRATED}},
    {0x9956f43f, {"QRWPM", Device::PMT_DEVICE_INTEGRATED}},
    {0xfef187b6, {"QRWPM", Device::PMT_DEVICE_INTEGRATED}},
    {0x87b6fef1, {"QRWPM", Device::PMT_DEVICE_INTEGRATED}},
    {0x199a906f, {"QRWPM", Device::PMT_DEVICE_INTEGRATED}},
    {0xa184c31c, {"QRWPM", Device::PMT_DEVICE_INTEGRATED}},
    {0x1a067000, {"QRSDA", Device::PMT_DEVICE_INTEGRATED}},
    {0x1a067100, {"QRSDFA", Device::PMT_DEVICE_INTEGRATED}},
    {0x13067001, {"QRSPA1", Device::PMT_DEVICE_INTEGRATED}},
    {0x13067101, {"QRSPFA1", Device::PMT_DEVICE_INTEGRATED}},
    {0x13067003, {"QRSPA3", Device::PMT_DEVICE_INTEGRATED}},
    {0x13067103, {"QRSPFA3", Device::PMT_DEVICE_INTEGRATED}},
    {0x130670b1, {"QRSPB1", Device::PMT_DEVICE_INTEGRATED}},
    {0x130671b1, {"QRSPFB1", Device::PMT_DEVICE_INTEGRATED}},
    {0x130670b2, {"QRSPB2", Device::PMT_DEVICE_INTEGRATED}},
    {0x130671b2, {"QRSPFB2", Device::PMT_DEVICE_INTEGRATED}},
    {0x1a067002, {"QRSDB2", Device::PMT_DEVICE_INTEGRATED}},
    {0x1a067102, {"QRSDFB2", Device::PMT_DEVICE_INTEGRATED}},
    {0x490e01, {"QRJ", Device::PMT_DEVICE_DISCRETE_GFX}},
    {0x490e, {"QRJ", Device::PMT_DEVICE_DISCRETE_GFX}},
    {0x4f9302, {"QRK-QRLM150", Device::PMT_DEVICE_DISCRETE_GFX}},
    {0x4f9301, {"QRK-QRLM150", Device::PMT_DEVICE_DISCRETE_GFX}},
    {0x4f9502, {"QRK-QRLM75", Device::PMT_DEVICE_DISCRETE_GFX}},
    {0x4f95, {"QRK-QRLM75", Device::PMT_DEVICE_DISCRETE_GFX}},
    {0x4f9402, {"QRK", Device::PMT_DEVICE_DISCRETE_GFX}},
    {0x4f93, {"QRK", Device::PMT_DEVICE_DISCRETE_GFX}},
    {0xfdc76193, {"QRL", Device::PMT_DEVICE_MULTI_TILE_ROOT}},
    {0xfdc76195, {"QRL", Device::PMT_DEVICE_MULTI_TILE_ROOT}},
    {0x41fe79a4, {"QRT", Device::PMT_DEVICE_MULTI_TILE_ROOT}},
    {0x41fe79a5, {"QRT", Device::PMT_DEVICE_MULTI_TILE_ROOT}},
    {0xfdc76194, {"QRL", Device::PMT_DEVICE_MULTI_TILE}},
    {0xfdc76196, {"QRL", Device::PMT_DEVICE_MULTI_TILE}},
    {0xb15a0edc, {"QRT", Device::PMT_DEVICE_MULTI_TILE}},
    {0xb15a0edd, {"QRT", Device::PMT_DEVICE_MULTI_TILE}},
};

// The GUID to look up: the emulated one when the environment emulates this GUID.
uint32_t effectiveGuid(uint32_t guid) {
    // With no plug-in environment set, the GUID is looked up as it came.
    if (g_pluginEnvironment != nullptr) {
        const uint32_t emulated = g_pluginEnvironment->getPMTEmulatedGUID(guid);
        // Zero means that no emulation applies, so no GUID can be emulated as GUID 0. The
        // replacement is made once: the emulated GUID is not itself checked for a further
        // emulation.
        if (emulated != 0) {
            return emulated;
        }
    }
    return guid;
}

}  // namespace

// The code is compared as a whole, and dashes in it have no meaning here: "QRFLP-QRGP" gives
// "Grenhaval PCH-P (QRG-P)", while a longer code that the table lacks does not fall back to its
// first part.
std::string Device::deviceStringLookup(const std::string& code) {
    const auto it = s_deviceMap.find(code);
    return it != s_deviceMap.end() ? it->second : "Unsupported";
}

std::string Device::pmtDeviceStringLookup(uint32_t guid) {
    const uint32_t key = effectiveGuid(guid);
    const auto it = s_pmtDeviceMap.find(key);
    if (it != s_pmtDeviceMap.end()) {
        return it->second.code;
    }
    // Room for the longest result: "0x", the eight hexadecimal digits of a 32-bit value and the
    // terminating zero take 11 bytes.
    char text[16];
    // Prints the key that was searched, not the argument: if GUID 0x10 were emulated as 0xABC and
    // the table lacked 0xABC, the text would be "0xabc". Digits are not padded with zeros.
    std::snprintf(text, sizeof(text), "0x%x", key);
    return text;
}

// Must use the same substitution as pmtDeviceStringLookup, or the code and the type could describe
// different endpoints; a change to the substitution therefore belongs in effectiveGuid. GUID
// 0x4f9302 without emulation gives "QRK-QRLM150" there and PMT_DEVICE_DISCRETE_GFX here.
Device::PMT_DEVICE_TYPE Device::pmtDeviceTypeLookup(uint32_t guid) {
    const auto it = s_pmtDeviceMap.find(effectiveGuid(guid));
    return it != s_pmtDeviceMap.end() ? it->second.type : PMT_DEVICE_UNKNOWN;
}

// Hands out the table itself, not a copy, so the reference stays good until the library's static
// objects are destroyed. It holds the device codes only; the GUID table has no such accessor.
const std::map<std::string, std::string>& Device::getDeviceMap() {
    return s_deviceMap;
}

std::ostream& operator<<(std::ostream& os, const FMS& fms) {
    // The casts make each part print as a number even where its field is a character-sized type,
    // which a stream would otherwise print as a character. std::hex stays set on a stream until
    // changed, hence the closing std::dec; a caller that had chosen hexadecimal must choose it
    // again.
    os << std::hex << "0x" << static_cast<unsigned>(fms.family) << ".0x" << static_cast<unsigned>(fms.model)
       << ".0x" << static_cast<unsigned>(fms.stepping) << std::dec;
    return os;
}

}  // namespace pwr
