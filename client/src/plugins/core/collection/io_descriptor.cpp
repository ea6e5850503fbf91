/*
 * Turns an operation into an I/O descriptor by choosing a builder from the operation's keyword,
 * and offers a printf-style helper for the plugin environment's debug logger.
 */
#include "plugins/core/collection/io_descriptor.h"

#include <cstdarg>
#include <cstdio>

#include "hw_operations/register_operations.h"
#include "hw_operations/telemetry_operations.h"
#include "framework/plugin_environment.h"
#include "plugins/core/collection/descriptor_builders.h"

namespace {

// Calls the builder when the operation is of its class.
template <typename Op, typename Builder>
int buildAs(PVKernelCollector* collector, const pwr::Operation* operation, IODescriptor& descriptor,
            Builder builder) {
    // The keyword alone doesn't prove the class, so the cast checks it. On a mismatch the builder
    // is not run, and the descriptor keeps the defaults that createIODescriptor gave it.
    const auto* typed = dynamic_cast<const Op*>(operation);
    if (typed == nullptr) {
        return -1;
    }
    return builder(collector, *typed, descriptor);
}

}  // namespace

// Returns the builder's own result, or -1 for a null operation, an unknown keyword or a class that
// doesn't match. Keywords are compared whole, so PCH-MAILBOX and MAILBOX can't be confused and the
// order of the tests doesn't matter. A new kind of operation needs a branch here as well as a
// builder.
int createIODescriptor(PVKernelCollector* collector, const pwr::Operation* operation, IODescriptor& descriptor) {
    if (operation == nullptr) {
        return -1;
    }
    // Clears what an earlier use left behind, so builders start from default values. A null
    // operation returns before this and leaves the descriptor as it was.
    descriptor = IODescriptor{};
    const std::string& keyword = operation->getOperation();
    if (keyword == "MSR") {
        return buildAs<MSROperation>(collector, operation, descriptor, buildMSRDescriptor);
    }
    if (keyword == "MMIO") {
        return buildAs<MMIOOperation>(collector, operation, descriptor, buildMMIODescriptor);
    }
    if (keyword == "IPC") {
        return buildAs<IPCOperation>(collector, operation, descriptor, buildIPCDescriptor);
    }
    if (keyword == "PCI") {
        return buildAs<PCIOperation>(collector, operation, descriptor, buildPCIDescriptor);
    }
    if (keyword == "CONFIGDB") {
        return buildAs<CONFIGDBOperation>(collector, operation, descriptor, buildCONFIGDBDescriptor);
    }
    if (keyword == "NIVMOR") {
        return buildAs<NIVMOROperation>(collector, operation, descriptor, buildNivmorDescriptor);
    }
    if (keyword == "AGGR-TELEM") {
        return buildAs<AggrTelemOperation>(collector, operation, descriptor, buildAggrTelemDescriptor);
    }
    if (keyword == "TELEM") {
        return buildAs<TelemOperation>(collector, operation, descriptor, buildTelemDescriptor);
    }
    if (keyword == "TRACE-OPS") {
        return buildAs<TPOperation>(collector, operation, descriptor, buildTracepointDescriptor);
    }
    if (keyword == "PCH-MAILBOX") {
        return buildAs<PCHMailboxOperation>(collector, operation, descriptor, buildPCHMailboxDescriptor);
    }
    if (keyword == "MAILBOX") {
        return buildAs<MailboxOperation>(collector, operation, descriptor, buildMailboxDescriptor);
    }
    // IOCTL operations run only at once, with requests of their own.
    return -1;
}

void writeToDebugLogger(const char* format, ...) {
    // Without an environment or a debug logger the call does nothing, and the text is not even
    // formatted.
    pwr::Logger* logger = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getDebugLogger() : nullptr;
    if (logger == nullptr) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text to 1,023 characters plus the NUL, so a long message is shortened and
    // can't overrun the buffer.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    logger->log(PW_LOG_LEVEL_FATAL, text);
}
