/*
 * Works out which machine the tool runs on and formats identity values for the console.
 * identifyPlatform creates the specifiers, lets emulated values take the place of hardware reads,
 * settles the processor identity and the clocks, and only then retrieves the specifiers, because
 * some of them decide by the processor identity in the metadata. The context owns the specifiers;
 * the caller's list holds plain pointers, which the clear() of the next identification leaves
 * dangling.
 */
#include "controller/platform_identification.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "controller/build_info.h"
#include "controller/console_loggers.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "os/system.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/system_info.h"

namespace {

constexpr std::size_t kHostNameBytes = 256;
constexpr const char* kUnavailableHostName = "<unavailable>";

// The computer's host name, or "<unavailable>".
std::string hostName() {
    char buffer[kHostNameBytes] = {};
    // One byte less than the zeroed buffer is offered, so the name ends in a null byte even if it
    // was cut.
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
        PW_WARNING("WARNING: Couldn't retrieve hostname");
        return kUnavailableHostName;
    }
    return buffer;
}

// Applies the emulated values to the specifiers; false after the FATAL line.
bool applyEmulatedValues(const EmulatedPlatformIds& emulated, FMSSpecifier& fms, PCHSpecifier& pch,
                         IOESpecifier& ioe, PMTSpecifier& pmt) {
    if (!emulated.fms.empty() && !parseFMSText(emulated.fms, fms.fms)) {
        PW_FATAL("FATAL: told to emulate invalid FMS %s\n", emulated.fms.c_str());
        return false;
    }
    if (!emulated.pmt.empty() && !pmt.parseForcePMT(emulated.pmt)) {
        PW_FATAL("FATAL: told to emulate invalid PMT %s\n", emulated.pmt.c_str());
        return false;
    }
    // A non-zero id set here keeps retrieve from reading the device. Unlike the FMS and PMT texts,
    // these two are not checked for validity.
    if (!emulated.pch.empty()) {
        pch.deviceId = pwr::stringToNumber<uint32_t>(emulated.pch);
    }
    if (!emulated.ioe.empty()) {
        ioe.deviceId = pwr::stringToNumber<uint32_t>(emulated.ioe);
    }
    return true;
}

}  // namespace

int identifyPlatform(IdentificationContext& context, pwr::SystemMetadata& metadata,
                     std::list<Specifier*>& specifiers, const EmulatedPlatformIds& emulated) {
    context.specifiers.clear();
    // Resolution appends to the metadata's specifier entries, so the recording flags are set again
    // and the entries cleared for a repeated identification to start afresh.
    resetSpecifierRecording();
    auto* fms = new FMSSpecifier();
    context.specifiers.emplace_back(fms);
    context.specifiers.emplace_back(new SCUSpecifier());
    auto* pch = new PCHSpecifier();
    context.specifiers.emplace_back(pch);
    auto* ioe = new IOESpecifier();
    context.specifiers.emplace_back(ioe);
    context.specifiers.emplace_back(new PCIAcceleratorSpecifier());
    auto* pmt = new PMTSpecifier();
    context.specifiers.emplace_back(pmt);
    metadata.platformSpecifiers.clear();

    if (!applyEmulatedValues(emulated, *fms, *pch, *ioe, *pmt)) {
        return -1;
    }
    // Family 0 means that nothing was emulated, so the processor is asked. If it is still 0
    // afterwards, identification stops.
    if (fms->fms.family == 0) {
        fms->readCpuFMS();
    }
    metadata.fms = fms->fms;
    if (metadata.fms.family == 0) {
        PW_FATAL("FATAL: no \"FMS\" specifier found -- cannot proceed!\n");
        return -1;
    }

    std::vector<pwr::PVClockSource*> clocks;
    pwr::getPVSystemClockSources(metadata, clocks);
    if (clocks.empty()) {
        PW_FATAL("FATAL: no system clock sources available?!\n");
        return -1;
    }
    context.systemClocks.insert(context.systemClocks.end(), clocks.begin(), clocks.end());
    // Taken after the append, so a clock that was already in the list from before stays the
    // default.
    context.defaultClock = context.systemClocks.front();
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->setDefaultClock(context.defaultClock);
    }
    context.syncClocks.insert(context.syncClocks.end(), clocks.begin(), clocks.end());

    for (const std::unique_ptr<Specifier>& specifier : context.specifiers) {
        // A specifier without a value is no error: it stays owned by the context but is left out
        // of the caller's list.
        if (specifier->retrieveValue(metadata, context.reader)) {
            specifiers.push_back(specifier.get());
        }
    }
    metadata.platformName.clear();

    pwr::os::OsVersionInfo version;
    pwr::os::getVersionInfo(version);
    pwr::GetOsInfo(version, metadata.osName, metadata.osVersion, metadata.osType);
    buildinfo::recordBuildInfo(metadata);
    writeTextToConsole(metadata.getVersionHeader(false) + "\n");

    metadata.hostName = hostName();
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Host name = " << metadata.hostName << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "OS Name = " << metadata.osName << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "OS Version = " << metadata.osVersion << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "OS Type = " << metadata.osType << std::endl;
    return 0;
}

std::string formatAsHex(const std::string& text) {
    if (!pwr::isNumber(text)) {
        return text;
    }
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return text;
    }
    // A 32-bit strtoul: values beyond 32 bits saturate, a '-' negates modulo 2^32.
    const char* digits = text.c_str();
    const bool negative = *digits == '-';
    errno = 0;
    unsigned long long value = std::strtoull(negative ? digits + 1 : digits, nullptr, 10);
    if (errno == ERANGE || value > UINT32_MAX) {
        value = UINT32_MAX;
    } else if (negative) {
        // "-1" becomes 0x100000000 - 1 = 0xffffffff; the mask brings "-0" back to 0.
        value = (0x100000000ULL - value) & UINT32_MAX;
    }
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%llx", value);
    return hex;
}

void printPlatformSpecification(const std::list<Specifier*>& specifiers) {
    if (specifiers.empty()) {
        return;
    }
    std::string line = "Platform specification:";
    for (const Specifier* specifier : specifiers) {
        // A PCH value of 41090, for instance, is shown as 0xa082.
        line += " " + specifier->getName() + "=" + formatAsHex(specifier->getValue());
    }
    writeTextToConsole(line + "\n");
}
