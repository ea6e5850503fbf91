/*
 * Determines the values that identify the platform and turns them into platform names. The
 * specifiers work in two steps: retrieve gets a value or a list of candidates from the hardware,
 * the PCI enumeration or the plugin environment, and resolvePlatformName looks these up in the
 * configuration and adds the names found to the caller's list. Emulated values have to be set
 * before retrieve, which reads the processor or a device only while its id is still 0. The PCI
 * device list and the recording flags belong to the whole process and outlive the specifier
 * objects.
 */
#include "controller/platform_specifiers.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <sstream>

#include "config/pv_config_file_parser.h"
#include "config/xml_parser.h"
#include "pci_devices/pci_enumeration.h"
#include "framework/device.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "hw_operations/hw_operation.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/tokenizer.h"
#include "runtime/unread_words.h"

namespace {

constexpr const char* kPlatformSpecifiersTag = "controller";
constexpr uint8_t kFamily6 = 6;
constexpr uint8_t kFamily15 = 15;
constexpr const char* kSkipTarget = "SKIP";
// collectGUIDs spells the same prefix out in its format string. The two must stay alike, because
// the emulation map is searched with the texts made there.
constexpr const char* kGuidPrefix = "GUID=";

// The PCI devices of the machine: enumerated once, on the first use that finds none.
std::deque<PCIDeviceNode> g_pciDevices;
// Whether the next resolution records its entries in the metadata.
bool g_recordPCI = true;
// Cleared once a PMT entry has been recorded, so that resolving again adds no duplicate;
// resetSpecifierRecording sets it again.
bool g_recordPMT = true;

// The texts of one device-id read; the PCH's and the IO extender's differ in these only.
struct DeviceIdRead {
    // Must be a decimal number: it goes to the reader as a setting and is also converted to the
    // key under which an unread id is reported once.
    const char* device;       // the PCI device number on bus 0
    const char* readFailure;  // the read gave no single value
    const char* streamHead;   // "OK, got ... ID str = "
    const char* streamValue;  // ", ...Val = "
    // Used as a printf format with two unsigned long arguments, the device id and then the whole
    // register, so a new text needs the same two conversions.
    const char* infoFormat;   // "INFO: OK, got ...DevID = ..."
    const char* absent;       // the processor has no such device
    const char* retrieveFailure;
    const char* unread;       // what reads all ones when the device is gone or powered down
    const char* unreadConsequence;
};

// The device ids that read all ones, said once each.
pwr::UnreadWords g_unreadIds("platform");

constexpr DeviceIdRead kPchRead{
    "31",
    "WARNING: couldn't retrieve PCH device ID!\n",
    "OK, got pch ID str = ",
    ", pchVal = ",
    "INFO: OK, got pchDevID = 0x%lx from val = 0x%lx\n",
    "INFO: underlying platform doesn't contain a PCH -- no PCH ID obtained!\n",
    "WARNING: PCH specifier couldn't retrieve PCH device ID\n",
    "PCH device id (PCI 0:31:0)",
    "the platform is identified without a PCH and the PCH's features are left out",
};

constexpr DeviceIdRead kIoeRead{
    "7",
    "WARNING: couldn't retrieve IOE device ID!\n",
    "OK, got IOE ID str = ",
    ", ioeVal = ",
    "INFO: OK, got ioeDevID = 0x%lx from val = 0x%lx\n",
    "INFO: underlying platform doesn't contain a IOE -- no IOE ID obtained!\n",
    "WARNING: IOE specifier couldn't retrieve IOE device ID\n",
    "IOE device id (PCI 0:7:0)",
    "the platform is identified without an IO extender and its features are left out",
};

// Reads the vendor/device register of the device on bus 0, function 0; the device id is its
// upper half.
bool readDeviceId(ImmediateReader& reader, const DeviceIdRead& texts, uint32_t& deviceId) {
    const ImmediateReader::Settings settings{
        {"BUS", "0"}, {"DEVICE", texts.device}, {"FUNCTION", "0"}, {"OFFSET", "0"}};
    ImmediateReader::Results results;
    const pwr::SystemMetadata noMetadata;
    const int read = reader.doImmediateRead(results, "PCI", settings, noMetadata);
    // A function that is gone or powered down answers all ones, which the read gives as no
    // reading: no id was read, and 0xFFFF would name a device of its own.
    const bool unread = read == kImmediateNoReading;
    // Anything but exactly one result counts as a failed read. The no-reading case is kept apart,
    // as it gets its own message below.
    if (!unread && (read != 0 || results.size() != 1)) {
        PW_WARNING("%s", texts.readFailure);
        return false;
    }
    const std::string text = unread ? std::string() : results.front().second;
    // Both forms of a missing device meet here: a read reported as no reading is given the
    // all-ones value, and a register that really returned all ones is caught by the same test.
    const uint32_t value = unread ? UINT32_MAX : pwr::stringToNumber<uint32_t>(text);
    if (pwr::readsAllOnes(value)) {
        g_unreadIds.say(std::stoul(texts.device), texts.unread, texts.unreadConsequence);
        return false;
    }
    // The lower half is the vendor id: 0xa0828086 gives device id 0xa082. On the failing paths
    // above deviceId is left as it was, so a later retrieve tries the read again.
    deviceId = value >> 16;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << texts.streamHead << text << texts.streamValue << value << std::endl;
    PW_INFO(texts.infoFormat, static_cast<unsigned long>(deviceId), static_cast<unsigned long>(value));
    return true;
}

// The decimal id, read unless one was given.
bool retrieveDeviceId(ImmediateReader& reader, const DeviceIdRead& texts, bool exists, uint32_t& deviceId,
                      std::string& value) {
    // This comes before the look at deviceId, so an emulated id has no effect on a processor that
    // is known to lack the device.
    if (!exists) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPlatformSpecifiersTag, "%s", texts.absent);
        return false;
    }
    // 0 means that no id was given or read yet; any other value is used as it is.
    if (deviceId == 0 && !readDeviceId(reader, texts, deviceId)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPlatformSpecifiersTag, "%s", texts.retrieveFailure);
        return false;
    }
    value = std::to_string(deviceId);
    return true;
}

// The part after "=" of "GUID=0x...".
std::string afterEquals(const std::string& text) {
    // "GUID=0x12" gives "0x12". A text without "=" comes back whole, which lets a caller detect
    // that case by comparing the result with its input.
    const std::size_t at = text.find('=');
    return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace

void resetSpecifierRecording() {
    g_recordPCI = true;
    g_recordPMT = true;
}

// ---- Specifier -----------------------------------------------------------------------------

bool Specifier::resolvePlatformName(const pwr::PVConfigFileParser& parser,
                                    std::list<std::string>& platformNames, pwr::SystemMetadata& metadata) {
    // The entry is recorded before the lookup, so the metadata shows the value even when the
    // configuration knows no platform for it. An empty name is not a failure; it just adds nothing
    // to the list.
    metadata.platformSpecifiers.emplace_back(m_name, m_value);
    std::string name;
    if (parser.getPlatformName(name, {m_type, m_value}) != 0) {
        return false;
    }
    if (!name.empty()) {
        platformNames.push_back(name);
    }
    return true;
}

// ---- FMSSpecifier --------------------------------------------------------------------------

void FMSSpecifier::readCpuFMS() {
    uint32_t eax = 0;
    // CPUID leaf 1 gives the stepping in bits 0-3, the model in bits 4-7, the family in bits 8-11
    // and the extended model in bits 16-19.
    pwr::getCpuid(1, &eax, nullptr, nullptr, nullptr);
    fms.family = static_cast<uint8_t>((eax >> 8) & 0xF);
    uint32_t model = (eax >> 4) & 0xF;
    // Only these two families use the extended model, as the upper four bits of the model. For eax
    // = 0x806c1 the family is 6, the model 0xc becomes 0x8c and the stepping is 1.
    if (fms.family == kFamily6 || fms.family == kFamily15) {
        model |= ((eax >> 16) & 0xF) << 4;
    }
    fms.model = static_cast<uint8_t>(model);
    fms.stepping = static_cast<uint8_t>(eax & 0xF);
}

bool FMSSpecifier::retrieve(const pwr::SystemMetadata&, ImmediateReader&, std::string& value) {
    // An emulated or already read processor identity is kept; identifyPlatform normally has filled
    // it in before this runs.
    if (fms.family == 0) {
        readCpuFMS();
    }
    std::ostringstream text;
    text << fms;
    value = text.str();
    return true;
}

// ---- PCH and IO extender -------------------------------------------------------------------

bool PCHSpecifier::readDeviceID(ImmediateReader& reader) {
    return readDeviceId(reader, kPchRead, deviceId);
}

// Relies on metadata.fms, which must therefore be set before the specifiers are retrieved.
bool PCHSpecifier::retrieve(const pwr::SystemMetadata& metadata, ImmediateReader& reader,
                            std::string& value) {
    return retrieveDeviceId(reader, kPchRead, !isSoCWithoutPCH(metadata.fms), deviceId, value);
}

bool IOESpecifier::readDeviceID(ImmediateReader& reader) {
    return readDeviceId(reader, kIoeRead, deviceId);
}

bool IOESpecifier::retrieve(const pwr::SystemMetadata& metadata, ImmediateReader& reader,
                            std::string& value) {
    // Both the family and the model must match, since model numbers are only meaningful within a
    // family.
    const bool exists =
        metadata.fms.family == kFamily6 && (metadata.fms.model == 0xAA || metadata.fms.model == 0xAC);
    return retrieveDeviceId(reader, kIoeRead, exists, deviceId, value);
}

// ---- PCIAcceleratorSpecifier ---------------------------------------------------------------

bool PCIAcceleratorSpecifier::collectDevices() {
    // The devices are kept for the whole process, so specifiers created by a later identification
    // use the same list without a new enumeration.
    if (g_pciDevices.empty() && enumeratePCIDevices(g_pciDevices) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPlatformSpecifiersTag, "WARNING: Couldn't enumerate PCI devices on this system\n");
        return false;
    }
    for (const PCIDeviceNode& node : g_pciDevices) {
        char text[48];
        // This text is the lookup key for the configuration, in lower-case hexadecimal without
        // leading zeros, such as "VENDOR=0x8086,DEVICE=0xa082". Two equal devices give two equal
        // candidates.
        std::snprintf(text, sizeof(text), "VENDOR=0x%x,DEVICE=0x%x", static_cast<unsigned>(node.vendorId),
                      static_cast<unsigned>(node.deviceId));
        candidates.emplace_back(text);
    }
    return !candidates.empty();
}

bool PCIAcceleratorSpecifier::retrieve(const pwr::SystemMetadata&, ImmediateReader&, std::string& value) {
    if (candidates.empty() && !collectDevices()) {
        return false;
    }
    // Success only means that there are candidates. The value stays empty here, because
    // resolvePlatformName decides which of them stand for a platform.
    value.clear();
    return true;
}

bool PCIAcceleratorSpecifier::resolvePlatformName(const pwr::PVConfigFileParser& parser,
                                                  std::list<std::string>& platformNames,
                                                  pwr::SystemMetadata& metadata) {
    // A candidate that the configuration doesn't know is passed over, which is the normal case for
    // most devices of a machine. A failing lookup ends the whole resolution.
    for (const std::string& candidate : candidates) {
        std::string name;
        if (parser.getPlatformName(name, {m_type, candidate}) != 0) {
            return false;
        }
        if (name.empty()) {
            continue;
        }
        // With several matches the last name remains as the value, while the list and the metadata
        // receive each of them.
        m_value = name;
        if (g_recordPCI) {
            metadata.platformSpecifiers.emplace_back("PCI", name);
        }
        platformNames.push_back(name);
    }
    // Cleared only after a full pass, so a resolution that failed on the way still records next
    // time. Later passes go on adding names to platformNames but no entries to the metadata.
    g_recordPCI = false;
    return true;
}

// ---- PMTSpecifier --------------------------------------------------------------------------

void PMTSpecifier::collectGUIDs() {
    if (g_pluginEnvironment == nullptr) {
        return;
    }
    for (const uint32_t guid : g_pluginEnvironment->getLoadedPMTGUIDs()) {
        char text[32];
        // The GUID is written in lower-case hexadecimal without leading zeros, and this text
        // serves both as the configuration key and as the key into the emulation map.
        std::snprintf(text, sizeof(text), "GUID=0x%x", guid);
        guids.emplace_back(text);
    }
}

bool PMTSpecifier::retrieve(const pwr::SystemMetadata&, ImmediateReader&, std::string& value) {
    if (guids.empty()) {
        collectGUIDs();
    }
    // Without a plugin environment, or without loaded GUIDs, there is nothing to look up and the
    // specifier is left out.
    if (guids.empty()) {
        return false;
    }
    value.clear();
    return true;
}

// Reads a list such as "0x1=0x2,0x3=SKIP": GUID 0x1 is treated as 0x2 and GUID 0x3 is passed over.
// Entries of earlier items stay in the map when a later item fails, so the caller has to give up
// on false, as identifyPlatform does.
bool PMTSpecifier::parseForcePMT(const std::string& text) {
    const pwr::Tokenizer items(text, ",");
    for (const std::string& item : items.get_all_tokens()) {
        const pwr::Tokenizer pair(item, "=");
        const std::vector<std::string>& parts = pair.get_all_tokens();
        if (parts.size() != 2) {
            PW_ERROR("ERROR: Could not parse given forced PMT\n");
            return false;
        }
        const std::string& source = parts[0];
        const std::string& target = parts[1];
        // Checked before the number test, which the word SKIP could not pass.
        if (target == kSkipTarget) {
            emulation[kGuidPrefix + source] = kSkipTarget;
            continue;
        }
        if (!pwr::isNumber(source) || !pwr::isNumber(target)) {
            PW_ERROR("ERROR: Invalid PMT specifier given: %s\n", item.c_str());
            return false;
        }
        // The source is stored as typed and later compared as text, so it has to be spelled the
        // way collectGUIDs writes it: "0x1a", not "26" or "0x1A".
        emulation[kGuidPrefix + source] = kGuidPrefix + target;
        const uint32_t targetGuid = pwr::stringToNumber<uint32_t>(target);
        if (g_pluginEnvironment != nullptr) {
            g_pluginEnvironment->setPMTEmulatedGUID(pwr::stringToNumber<uint32_t>(source), targetGuid);
        }
        // A description that loads is registered in the environment and kept here.
        auto description = std::make_unique<XMLParser>(targetGuid);
        if (!description->isLoaded()) {
            PW_ERROR("ERROR: Could not load desired emulated xml for GUID %s", target.c_str());
            return false;
        }
        m_descriptions.push_back(std::move(description));
    }
    return true;
}

bool PMTSpecifier::resolvePlatformName(const pwr::PVConfigFileParser& parser,
                                       std::list<std::string>& platformNames, pwr::SystemMetadata& metadata) {
    // What the resolution finds is applied only when every source of the emulation map was
    // among the loaded GUIDs; otherwise the PMT specifier contributes nothing.
    std::size_t matchedSources = 0;
    std::string collected;
    std::list<std::string> names;
    std::vector<std::pair<std::string, uint32_t>> platformGuids;
    for (const std::string& guid : guids) {
        // Results gather in local containers during the loop, so a return in the middle leaves the
        // environment, the platform names and the metadata untouched.
        std::string name;
        std::string lookedUp = guid;
        const auto emulated = emulation.find(guid);
        if (emulated == emulation.end()) {
            if (parser.getPlatformName(name, {m_type, guid}) != 0) {
                return false;
            }
        } else {
            // Counted before the SKIP test, because a skipped source was found among the loaded
            // GUIDs too.
            ++matchedSources;
            if (emulated->second == kSkipTarget) {
                continue;
            }
            lookedUp = emulated->second;
            // A missing platform is fatal for an emulated GUID, since it was asked for explicitly;
            // for a loaded GUID it only means that the GUID is passed over.
            if (parser.getPlatformName(name, {m_type, lookedUp}) != 0 || name.empty()) {
                PW_FATAL("FATAL: Could not get platform for desired emulated %s\n", lookedUp.c_str());
                return false;
            }
        }
        if (name.empty()) {
            continue;
        }
        // The platform name is tied to the GUID that is really loaded, even when the name was
        // looked up under its emulated target. The recorded text uses the target instead: with 0x1
        // emulated as 0x5, the pair holds 0x1 and the text shows 0x5.
        const std::string number = afterEquals(guid);
        if (number != guid && pwr::isNumber(number)) {
            platformGuids.emplace_back(name, pwr::stringToNumber<uint32_t>(number));
        }
        collected += (collected.empty() ? "" : ",") + afterEquals(lookedUp);
        names.push_back(name);
    }
    // Without emulation both counts are 0 and this passes. The mismatch returns true, so it does
    // not count as a failed resolution.
    if (matchedSources != emulation.size()) {
        PW_FATAL(
            "FATAL: Driver did not have one of the specified source GUIDs that was passed via --force-pmt.  "
            "Disabling all PMT specifiers.\n");
        return true;
    }
    if (g_pluginEnvironment != nullptr) {
        for (const auto& [name, number] : platformGuids) {
            g_pluginEnvironment->addPMTPlatformGUID(name, number);
        }
    }
    // Moves the names to the end of the caller's list, behind those of specifiers resolved
    // earlier, and leaves the local list empty.
    platformNames.splice(platformNames.end(), names);
    if (g_recordPMT && !collected.empty()) {
        m_value = collected;
        metadata.platformSpecifiers.emplace_back("PMT", m_value);
        g_recordPMT = false;
    }
    return true;
}

// ---- Free functions ------------------------------------------------------------------------

bool parseFMSText(const std::string& text, pwr::FMS& out) {
    const pwr::Tokenizer tokenizer(text, ".");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    if (tokens.size() < 2 || tokens.size() > 3) {
        PW_WARNING(
            "WARNING: invalid FMS value %s received: MUST be in format <family>.<model>[.<stepping>]\n",
            text.c_str());
        PW_WARNING("WARNING: where [.<stepping>] is optional and defaults to 0\n");
        return false;
    }
    // The stepping keeps its 0 when only two tokens are given: "6.140" gives family 6, model 140
    // (0x8c), stepping 0.
    uint32_t values[3] = {0, 0, 0};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!pwr::isNumber(tokens[i])) {
            PW_WARNING("WARNING: invalid FMS token %s -- MUST be a number!\n", tokens[i].c_str());
            return false;
        }
        values[i] = pwr::stringToNumber<uint32_t>(tokens[i]);
        PW_DEBUG("DEBUG: ok vals[%zu] = %u\n", i, values[i]);
    }
    // Written only after all tokens have passed, so a rejected text leaves the caller's value as
    // it was.
    out.family = static_cast<uint8_t>(values[0]);
    out.model = static_cast<uint8_t>(values[1]);
    out.stepping = static_cast<uint8_t>(values[2]);
    return true;
}

bool isSoCWithoutPCH(const pwr::FMS& fms) {
    static constexpr uint8_t kModels[] = {0x37, 0x4A, 0x4C, 0x57, 0x5A, 0x5C, 0x5D,
                                          0x5F, 0x65, 0x6E, 0x77, 0x7A, 0x86, 0xB6};
    // The model list holds for family 6 alone; the same model number in another family means a
    // different processor.
    if (fms.family != kFamily6) {
        return false;
    }
    for (const uint8_t model : kModels) {
        if (fms.model == model) {
            return true;
        }
    }
    return false;
}
