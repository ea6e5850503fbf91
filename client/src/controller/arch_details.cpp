#include "controller/arch_details.h"

#include <cstdio>

#include "config/input_msg.h"
#include "config/pv_config_file_parser.h"
#include "controller/platform_specifiers.h"
#include "framework/device.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "hw_operations/hw_operation.h"
#include "os/device_io.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kPrefix = "ARCH-DETAILS";
constexpr uint64_t kNotFound = ~uint64_t{0};
constexpr uint16_t kBitNotFound = 0xFFFF;
constexpr uint16_t kHighestBit = 63;
constexpr uint32_t kLow32 = 0xFFFFFFFF;
constexpr uint8_t kEdramPresent = 0;
constexpr uint8_t kEdramAbsent = 1;
constexpr uint8_t kEdramNotLookedFor = 2;
constexpr uint8_t kEdramUnknown = 3;

// The telemetry register areas, in the order of the record sent to the driver.
constexpr const char* kTelemetryBarKeys[] = {"TELEM-MCHBAR", "TELEM-IPC1BAR", "TELEM-SSRAMBAR"};
constexpr std::size_t kTelemetryBarCount = 3;

// One register parameter as the results give it.
struct MsrParameter {
    uint64_t msr = kNotFound;
    uint16_t bitLow = kBitNotFound;
    uint16_t bitHigh = kBitNotFound;
    int found = 0;
};

MsrParameter lookUp(const ResultPairs& results, const std::string& name) {
    MsrParameter parameter;
    parameter.found = findMsrParameter(results, name, parameter.bitLow, parameter.bitHigh, parameter.msr);
    return parameter;
}

// The first pair whose key contains the part, or null.
const std::pair<std::string, std::string>* firstWith(const ResultPairs& results, const std::string& part) {
    for (const auto& pair : results) {
        if (pair.first.find(part) != std::string::npos) {
            return &pair;
        }
    }
    return nullptr;
}

// The parameter's field (found count 3); false after a warning for a range that is not
// 0 <= low <= high <= 63.
bool fieldOf(const MsrParameter& parameter, const std::string& name, uint64_t& field) {
    if (parameter.bitLow > parameter.bitHigh || parameter.bitHigh > kHighestBit) {
        PW_ERROR(
            "ERROR: invalid bit range %hu-%hu for %s in the architecture details -- expected 0 <= low "
            "<= high <= 63!\n",
            parameter.bitLow, parameter.bitHigh, name.c_str());
        return false;
    }
    field = pwr::extractBitRangeValue(parameter.msr, static_cast<uint8_t>(parameter.bitHigh),
                                      static_cast<uint8_t>(parameter.bitLow));
    return true;
}

// The collection driver is open: only then can a register detail be read at all.
bool driverOpen(const void* handle) {
    return handle != nullptr && handle != PluginEnvironment::kInvalidHandle;
}

// A detail's message whose read gave no value: where it reads ("MSR 0xCE") and how it failed.
struct UnreadDetail {
    std::string source;
    int read = -1;
};
using UnreadDetails = std::map<std::string, UnreadDetail>;

// Where the message reads: "MSR 0xCE" for a register with an address, else its operation.
std::string sourceOf(const pwr::InputMsg& message) {
    for (const pwr::Operation* operation : message.getOperations()) {
        if (operation == nullptr || operation->getOperation() == "CONSTANT") {
            continue;
        }
        std::string address;
        uint64_t number = 0;
        if (operation->getSetting("ADDRESS", address) && pwr::tryStringToNumber(address, number)) {
            char text[48];
            std::snprintf(text, sizeof text, "%s 0x%llX", operation->getOperation().c_str(),
                          static_cast<unsigned long long>(number));
            return text;
        }
        return operation->getOperation();
    }
    return std::string();
}

// Says that a detail read from a register has no value, naming the register and how its read
// failed when the detail's message gave none (a register missing, denied by the operating
// system, or reading all ones; no register of the details reads so). The detail stays unknown
// (0). Without the driver no register is read, which is said elsewhere: the line is a warning
// then.
void sayUnread(const std::string& name, bool driverIsOpen, const UnreadDetails& unread = {}) {
    if (!driverIsOpen) {
        PW_WARNING("WARNING: the architecture detail %s is not read without the collection driver\n", name.c_str());
        return;
    }
    const auto found = unread.find(name);
    if (found == unread.end() || found->second.source.empty()) {
        PW_ERROR("ERROR: The architecture detail %s cannot be read (its register is missing or reads all ones); it "
                 "is unknown in this run\n",
                 name.c_str());
        return;
    }
    const int read = found->second.read;
    PW_ERROR("ERROR: The architecture detail %s (%s) %s; it is unknown in this run\n", name.c_str(),
             found->second.source.c_str(),
             read == kImmediateNoReading ? "reads all ones (no reading)"
             : read == kImmediateDenied  ? "cannot be read on this system (access denied)"
                                         : "cannot be read on this system");
}

// A frequency of register value or field times the bus frequency: 0 with the frequency, 1
// without a register value (after the message), 2 for a bad bit range.
int frequencyOf(const MsrParameter& parameter, const std::string& name, float busFreqMHz, bool driverIsOpen,
                const UnreadDetails& unread, float& frequency) {
    if (parameter.found == 0) {
        sayUnread(name, driverIsOpen, unread);
        return 1;
    }
    if (parameter.found < 3) {
        frequency = static_cast<float>(parameter.msr);
        return 0;
    }
    uint64_t field = 0;
    if (!fieldOf(parameter, name, field)) {
        return 2;
    }
    frequency = static_cast<float>(field & kLow32) * busFreqMHz;
    return 0;
}

// Sends the three telemetry register areas when the results name them; each must be named
// exactly once. False when the record is incomplete or the driver refuses it.
bool sendTelemetryBars(const ResultPairs& results, void* driverHandle) {
    uint64_t bars[kTelemetryBarCount] = {0, 0, 0};
    int counts[kTelemetryBarCount] = {0, 0, 0};
    int total = 0;
    for (const auto& [key, value] : results) {
        for (std::size_t slot = 0; slot < kTelemetryBarCount; ++slot) {
            if (key.find(kTelemetryBarKeys[slot]) != std::string::npos) {
                bars[slot] = pwr::stringToNumber<uint64_t>(value);
                PW_DEBUG("DEBUG: FOUND %s 0x%llx\n", key.c_str(),
                         static_cast<unsigned long long>(bars[slot]));
                ++counts[slot];
                ++total;
                break;
            }
        }
    }
    if (total == 0) {
        return true;
    }
    bool complete = true;
    for (std::size_t slot = 0; slot < kTelemetryBarCount; ++slot) {
        if (counts[slot] != 1) {
            PW_ERROR(
                "ERROR: %s is given %d times in the architecture details; each telemetry register area "
                "must be given once.\n",
                kTelemetryBarKeys[slot], counts[slot]);
            complete = false;
        }
    }
    if (!complete || !pwr::os::deviceIoControl(driverHandle, kTelemetryBarsIoctl, bars, sizeof(bars), nullptr,
                                               0, nullptr)) {
        PW_FATAL(
            "Failed to copy telem bar config to driver. Telemetry data collection will not work properly.\n");
        return false;
    }
    return true;
}

void logParameter(const char* format, const MsrParameter& parameter, float frequency) {
    PW_DEBUG(format, parameter.bitLow, parameter.bitHigh, static_cast<unsigned long long>(parameter.msr),
             static_cast<double>(frequency));
}

}  // namespace

int findMsrParameter(const ResultPairs& results, const std::string& name, uint16_t& bitLow, uint16_t& bitHigh,
                     uint64_t& msr) {
    msr = kNotFound;
    bitLow = kBitNotFound;
    bitHigh = kBitNotFound;
    const std::string valueKey = name + "_";
    const std::string lowKey = name + "-BITMASK-LOW";
    const std::string highKey = name + "-BITMASK-HIGH";
    int matches = 0;
    for (auto pair = results.begin(); pair != results.end() && matches < 3; ++pair) {
        const std::string& key = pair->first;
        if (key.find(valueKey) != std::string::npos) {
            msr = pwr::stringToNumber<uint64_t>(pair->second);
            PW_INFO("INFO: FOUND %s msr value!\n", name.c_str());
        } else if (key.find(lowKey) != std::string::npos) {
            bitLow = pwr::stringToNumber<uint16_t>(pair->second);
            PW_INFO("INFO: FOUND %s bitmask low value!\n", name.c_str());
        } else if (key.find(highKey) != std::string::npos) {
            bitHigh = pwr::stringToNumber<uint16_t>(pair->second);
            PW_INFO("INFO: FOUND %s bitmask high value!\n", name.c_str());
        } else {
            continue;
        }
        ++matches;
    }
    if (msr == kNotFound) {
        return 0;
    }
    PW_INFO("INFO: low = %u, high = %u, msr = %llu\n", static_cast<unsigned>(bitLow),
            static_cast<unsigned>(bitHigh), static_cast<unsigned long long>(msr));
    const int found = 1 + (bitLow != kBitNotFound ? 1 : 0) + (bitHigh != kBitNotFound ? 1 : 0);
    if (found == 3) {
        PW_INFO("INFO: OK: %s MSR value = %llu, bitsLow = %u, bitsHigh = %u\n", name.c_str(),
                static_cast<unsigned long long>(msr), static_cast<unsigned>(bitLow),
                static_cast<unsigned>(bitHigh));
    }
    return found;
}

int getFrequencyMapping(const ResultPairs& results, const std::string& name,
                        std::map<uint64_t, float>& mapping) {
    const std::string mappingKey = name + "-MAPPING";
    for (const auto& [key, value] : results) {
        if (key.find(mappingKey) == std::string::npos) {
            continue;
        }
        const std::size_t separator = key.rfind('_');
        const std::string encoding = separator == std::string::npos ? key : key.substr(separator + 1);
        mapping[pwr::stringToNumber<uint64_t>(encoding)] = pwr::stringToNumber<float>(value);
    }
    if (mapping.empty()) {
        PW_WARNING("WARNING: No FSB frequency encodings found?!\n");
    }
    return 0;
}

void logMissingTopologyPlugin(const pwr::SystemMetadata& metadata) {
    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
        << "couldn't retrieve a CPU topology plugin for FMS " << metadata.fms << std::endl;
}

int getArchDetails(const pwr::PVConfigFileParser& parser, pwr::SystemMetadata& metadata,
                   ArchDetailsContext& context) {
    if (!parser.isPlatformPrefixSupported(metadata.platformName, kPrefix)) {
        // Nothing tells of EDRAM; the processors are still counted, from the processor itself.
        metadata.edramCap = kEdramUnknown;
        if (context.buildServedTopology && metadata.cpuTopology.getNumThreads() == 0 &&
            context.buildServedTopology(metadata, 0) == 0 && g_pluginEnvironment != nullptr) {
            g_pluginEnvironment->setPreCollectionTopology(&metadata.cpuTopology);
        }
        return -1;
    }
    std::vector<pwr::InputMsg*> messages;
    if (parser.getMessagesFor(messages, metadata.platformName, kPrefix, {"INIT"},
                              pwr::COLLECTION_TYPE_NORMAL_ELSE_MAX_DETAIL) != 0) {
        PW_WARNING(
            "WARNING: ERROR retrieving messages for advanced arch details from config file! Ensure you have "
            "entries with the %s metric token!\n",
            kPrefix);
        return -2;
    }
    // A value of the details that is not one of its kind describes no processor: nothing is
    // read from the details, and the run is refused naming the key (a bus frequency of junk
    // would otherwise read as 0 and be taken for the machine's).
    if (!pwr::PVConfigFileParser::checkArchitectureMessages(messages)) {
        return -3;
    }

    ResultPairs results;
    bool messageFailed = false;
    UnreadDetails unread;
    for (const pwr::InputMsg* message : messages) {
        if (message == nullptr) {
            break;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Received INIT message " << message->getName() << std::endl;
        if (const int read = message->execute(results); read != 0) {
            unread[message->getName()] = {sourceOf(*message), read};
            PW_LOG_STREAM(PW_LOG_LEVEL_WARNING)
                << "ERROR retrieving init values from message " << message->getName()
                << " for advanced arch detail retrieval!" << std::endl;
            messageFailed = true;
        }
    }
    for (const auto& [key, value] : results) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << key << " => " << value << std::endl;
    }

    uint64_t coresPerModule = 0;
    if (const auto* cores = firstWith(results, "CORES-PER-MODULE")) {
        coresPerModule = pwr::stringToNumber<uint64_t>(cores->second);
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
            << "FOUND cores-per-module: " << cores->first << " ==> " << cores->second
            << " (extracted = " << coresPerModule << ")" << std::endl;
    }

    if (!context.buildTopology) {
        logMissingTopologyPlugin(metadata);
    }
    if (!context.buildTopology || context.buildTopology(metadata, coresPerModule) != 0) {
        PW_FATAL("FATAL: couldn't retrieve CPU topology!\n");
        return -2;
    }
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->setPreCollectionTopology(&metadata.cpuTopology);
    }

    // Each detail on its own: one that cannot be read stays unknown (0), said once, and the
    // others, the graphics device and the telemetry register areas among them, are still
    // found and sent. A bit range outside the register is the configuration's fault: it
    // ends the step.
    bool complete = true;
    const bool withDriver = driverOpen(context.driverHandle);
    const MsrParameter fsb = lookUp(results, "FSB-FREQ");
    float busFreq = 0.0f;
    if (fsb.found == 0) {
        sayUnread("FSB-FREQ", withDriver, unread);
        complete = false;
    } else if (fsb.found < 3) {
        busFreq = static_cast<float>(fsb.msr);
    } else {
        std::map<uint64_t, float> mapping;
        getFrequencyMapping(results, "FSB-FREQ", mapping);
        uint64_t encoding = 0;
        if (!fieldOf(fsb, "FSB-FREQ", encoding)) {
            return -2;
        }
        const unsigned width = fsb.bitHigh - fsb.bitLow + 1u;
        const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
        PW_DEBUG("DEBUG: fsbFreqMSRVal = 0x%llx, fsbMask = 0x%llx, fsbMaskedVal = 0x%llx\n",
                 static_cast<unsigned long long>(fsb.msr), static_cast<unsigned long long>(mask),
                 static_cast<unsigned long long>(encoding));
        const auto mapped = mapping.find(encoding);
        busFreq = mapped != mapping.end() ? mapped->second : 0.0f;
    }

    const MsrParameter lfm = lookUp(results, "LFM");
    float lfmFreq = 0.0f;
    if (int status = frequencyOf(lfm, "LFM", busFreq, withDriver, unread, lfmFreq); status == 2) {
        return -2;
    } else if (status != 0) {
        complete = false;
    }
    const MsrParameter hfm = lookUp(results, "HFM");
    float hfmFreq = 0.0f;
    if (int status = frequencyOf(hfm, "HFM", busFreq, withDriver, unread, hfmFreq); status == 2) {
        return -2;
    } else if (status != 0) {
        complete = false;
    }
    MsrParameter maxNonTurbo;
    maxNonTurbo.msr = 0;
    maxNonTurbo.bitLow = 0;
    maxNonTurbo.bitHigh = 0;
    float baseFreq = 0.0f;
    const bool lte = metadata.fms.family == 6 && (metadata.fms.model == 0x65 || metadata.fms.model == 0x77);
    if (lte) {
        const auto* constant = firstWith(results, "MAX-NON-TURBO-LTE");
        if (constant == nullptr) {
            PW_WARNING(
                "WARNING: Max non-turbo frequency constant for Mirelo LTE device was not found in the config "
                "file.\n");
            complete = false;
        } else {
            baseFreq = static_cast<float>(pwr::stringToNumber<uint32_t>(constant->second));
        }
    } else {
        maxNonTurbo = lookUp(results, "MAX-NON-TURBO");
        if (int status = frequencyOf(maxNonTurbo, "MAX-NON-TURBO", busFreq, withDriver, unread, baseFreq); status == 2) {
            return -2;
        } else if (status != 0) {
            complete = false;
        }
    }

    metadata.platformID = 0;
    const MsrParameter platformId = lookUp(results, "PLATFORM-ID");
    if (platformId.found == 0) {
        // Not read: unknown, never the 0 of a value not read. (Without the driver nothing is
        // read, and the platform is not described by its registers at all.)
        if (withDriver) {
            metadata.platformID = pwr::SystemMetadata::kPlatformIdUnknown;
        }
        sayUnread("PLATFORM-ID", withDriver, unread);
        complete = false;
    } else if (platformId.found == 3) {
        uint64_t field = 0;
        if (!fieldOf(platformId, "PLATFORM-ID", field)) {
            return -2;
        }
        metadata.platformID = static_cast<uint32_t>(field & kLow32);
    }

    metadata.iGfxDeviceID = 0;
    const auto* graphics = firstWith(results, "GT-ID");
    const uint32_t graphicsValue = graphics != nullptr ? pwr::stringToNumber<uint32_t>(graphics->second) : 0;
    if (graphics != nullptr) {
        PW_INFO("INFO: FOUND GT-ID MMIO value!\n");
    }
    if ((graphicsValue >> 16) != 0) {
        metadata.iGfxDeviceID = graphicsValue >> 16;
        PW_INFO("INFO: Found iGFX with device ID:%x\n", metadata.iGfxDeviceID);
    } else {
        PW_INFO("INFO: No iGFX device found in the system\n");
    }

    metadata.edramCap = kEdramNotLookedFor;
    if (!isSoCWithoutPCH(metadata.fms)) {
        const auto* edram = firstWith(results, "EDRAM-CAP");
        const uint32_t edramValue = edram != nullptr ? pwr::stringToNumber<uint32_t>(edram->second) : kLow32;
        if (edram != nullptr) {
            PW_INFO("INFO: FOUND EDRAM-CAP MMIO value!\n");
        }
        if (edramValue == kLow32) {
            PW_WARNING("WARNING: could not retrieve EDRAM-CAP parameters, assuming no EDRAM present!\n");
            metadata.edramCap = kEdramAbsent;
        } else if ((edramValue & 1) != 0) {
            PW_INFO("INFO: EDRAM is present in this system!\n");
            metadata.edramCap = kEdramPresent;
        } else {
            metadata.edramCap = kEdramAbsent;
        }
    }

    context.coresPerModule = coresPerModule;
    logParameter("DEBUG: FSB-FREQ: bitsLow = %hu, bitsHigh = %hu, msr = %llu, freq = %.2f\n", fsb, busFreq);
    logParameter("DEBUG: LFM: bitsLow = %hu, bitsHigh = %hu, msr = %llu, freq = %.2f\n", lfm, lfmFreq);
    logParameter("DEBUG: HFM: bitsLow = %hu, bitsHigh = %hu, msr = %llu, freq = %.2f\n", hfm, hfmFreq);
    logParameter("DEBUG: MAX-NON-TURBO: bitsLow = %hu, bitsHigh = %hu, msr = %llu, freq = %.2f\n",
                 maxNonTurbo, baseFreq);
    PW_DEBUG("DEBUG: # cores per module = %zu\n", static_cast<std::size_t>(coresPerModule));
    PW_DEBUG("DEBUG: edram preset = %s\n", metadata.edramCap == kEdramPresent ? "TRUE" : "FALSE");
    PW_DEBUG("DEBUG: Base operating frequency = %.2f\n", static_cast<double>(baseFreq));

    metadata.busFreqMHz = busFreq;
    metadata.lfmFreqMHz = lfmFreq;
    metadata.hfmFreqMHz = hfmFreq;
    metadata.baseFreqMHz = baseFreq;

    // Without the driver nothing can take the telemetry areas.
    if (!withDriver && !complete) {
        return -2;
    }
    const bool barsSent = sendTelemetryBars(results, context.driverHandle);
    return messageFailed || !complete || !barsSent ? -2 : 0;
}
