// Immediate reads and writes: one operation at once, outside a collection, each one request
// of one descriptor behind a one-descriptor record header (87 bytes). IOCTL operations send
// their own request.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config/input_msg.h"
#include "framework/plugin_environment.h"
#include "hw_operations/telemetry_operations.h"
#include "os/error.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/collection/descriptor_builders.h"
#include "plugins/core/collection/driver_connection.h"
#include "plugins/core/collection/kernel_collector.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

// The descriptor starts right after the header, so a change to either size moves what is sent. The
// assertion below then stops the build instead of letting a request of another length go out.
constexpr std::size_t kImmediateRequestSize = kMessageRecordHeaderSize + IODescriptor::kSize;
static_assert(kImmediateRequestSize == 87, "an immediate request is 87 bytes");

// The 87-byte request: the CPU selector of the text, one descriptor.
std::vector<uint8_t> immediateRequest(const std::string& cpu, const IODescriptor& descriptor) {
    // Zero-filled first: only the mask, the count and the descriptor are written below, so the
    // remaining header bytes go out as zero.
    std::vector<uint8_t> request(kImmediateRequestSize, 0);
    // The mask is narrowed to a signed 16-bit value because its header field, at byte 16, is two
    // bytes wide.
    const auto cpuMask = static_cast<int16_t>(pwr::getCPUMaskFromString(cpu));
    std::memcpy(request.data() + 16, &cpuMask, sizeof(cpuMask));
    // The count is a 16-bit field at byte 24. It stays 1 because exactly one descriptor is copied
    // in behind the header.
    const uint16_t count = 1;
    std::memcpy(request.data() + 24, &count, sizeof(count));
    std::memcpy(request.data() + kMessageRecordHeaderSize, descriptor.bytes, IODescriptor::kSize);
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "CPU String = " << cpu << ", mask = " << cpuMask
                                      << std::endl;
    return request;
}

// The warnings of a failed immediate request.
void reportImmediateFailure(const IODescriptor& descriptor, const char* what, uint32_t error) {
    // The hint fits only a denied request whose collector ID is 0. Its address is the 64-bit field
    // at byte 6 of the descriptor. Other failures get just the general line below.
    if (error == pwr::os::kErrorAccessDenied && descriptor.getCollectorId() == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: MSR 0x%llx is unavailable. Is it allow listed? If so, it's excluded by OS security "
                   "settings (VSM/HECI)\n",
                   static_cast<unsigned long long>(descriptor.get64(6)));
    }
    const int errnum = errno;
    char text[256];
    pwr::pw_strerror(errnum, text, sizeof(text));
    PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << what << ": errnum=" << errnum << ": " << text << std::endl;
}

// Copies at most 8 bytes into a zeroed word, so a shorter value gets zeros in the bytes it does
// not fill. On a little-endian machine the bytes 34 12 with length 2 give 0x1234. Longer buffers
// are cut to their first 8 bytes.
uint64_t firstWord(const void* bytes, std::size_t length) {
    uint64_t value = 0;
    std::memcpy(&value, bytes, length < sizeof(value) ? length : sizeof(value));
    return value;
}

// Whether a register's value of 1, 2, 4 or 8 bytes is all ones for its width. A telemetry
// record (16 bytes) is not a register: its fields are judged where they are decoded.
bool immediateReadsAllOnes(const std::vector<uint8_t>& bytes) {
    // The width test also keeps an empty buffer out: std::all_of is true for an empty range, so
    // without it no bytes at all would count as all ones.
    const std::size_t size = bytes.size();
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        return false;
    }
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0xFF; });
}

}  // namespace

// Turns the first bytes of a result into decimal or other text as pwr::toString writes it, with
// size choosing the width. It returns false and leaves text alone for a size outside 1, 2, 4, 8
// and 16, or when the buffer holds fewer bytes than size. A buffer longer than size is accepted
// and the rest ignored.
bool resultToText(const std::vector<uint8_t>& bytes, uint32_t size, std::string& text) {
    if (size != 1 && size != 2 && size != 4 && size != 8 && size != 16) {
        return false;
    }
    if (bytes.size() < size) {
        return false;
    }
    switch (size) {
        case 1:
            // Widened to unsigned int so that the byte is passed on as a number and not as a
            // character type.
            text = pwr::toString(static_cast<unsigned int>(bytes[0]));
            break;
        case 2:
            text = pwr::toString(static_cast<uint16_t>(firstWord(bytes.data(), 2)));
            break;
        case 4:
            text = pwr::toString(static_cast<uint32_t>(firstWord(bytes.data(), 4)));
            break;
        case 8:
            text = pwr::toString(firstWord(bytes.data(), 8));
            break;
        default:
            // Only size 16 gets here, as the test at the top refuses other widths. The text comes
            // from bytes 8 to 15; the first eight bytes of the record are left out.
            text = pwr::toString(firstWord(bytes.data() + 8, 8));
            break;
    }
    return true;
}

int PVKernelCollector::doImmediateDescriptorRead_i(const pwr::InputMsg& message, const IODescriptor& descriptor,
                                                   void* out, std::size_t length) {
    return readDescriptor(message.getCPUString(), descriptor, out, length);
}

// Sends one descriptor and lets the driver fill out with up to length bytes. Returns 0 or -1.
// After -1 the last OS error is still that of the failed request, which readOperation depends on
// to tell a denied read from other failures. The descriptor goes out as given, so its access field
// must already be set for a read.
int PVKernelCollector::readDescriptor(const std::string& cpu, const IODescriptor& descriptor, void* out,
                                      std::size_t length) {
    std::vector<uint8_t> request = immediateRequest(cpu, descriptor);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: IMMEDIATE: data-addr = 0x%llx, size = %u\n",
               static_cast<unsigned long long>(descriptor.get64(10)), static_cast<unsigned>(IODescriptor::kSize));
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: in_len = %zu, out_len = %zu\n", request.size(), length);
    if (sendIoctl(ioctl::kImmediate, request.data(), static_cast<uint32_t>(request.size()), out,
                  static_cast<uint32_t>(length)) != 0) {
        // The caller tells a denied read from a missing register by the error: kept past the report.
        const uint32_t error = pwr::os::getLastError();
        reportImmediateFailure(descriptor, "ioctl error in immediate read", error);
        pwr::os::setLastError(error);
        return -1;
    }
    // The logged value covers at most the first 8 bytes; for a 16-byte record it is not the half
    // that resultToText prints.
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kKernelCollectorLogTag, "DEBUG: OK, did immediate read! (out-size=%d, val=0x%llx)\n",
               static_cast<int>(length), static_cast<unsigned long long>(firstWord(out, length)));
    return 0;
}

int PVKernelCollector::doImmediateIOCTL_i(const IOCTLOperation& operation, std::vector<uint8_t>& output) {
    // getIOCTLParams only ever raises the two flags and appends to the vector, so they must start
    // out false and empty.
    uint32_t number = 0;
    bool input = false;
    bool wantsOutput = false;
    std::vector<uint64_t> values;
    if (getIOCTLParams(operation, number, input, values, wantsOutput) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: couldn't retrieve IOCTL params from operation %p!\n",
                   static_cast<const void*>(&operation));
        return -1;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: DOING IMMEDIATE IOCTL READ: ioctl_num = %lu\n",
               static_cast<unsigned long>(number));
    std::vector<uint8_t> in;
    if (input) {
        // Each parameter takes 8 bytes whatever its value: two parameters make an input of 16
        // bytes.
        in.resize(values.size() * sizeof(uint64_t));
        if (!values.empty()) {
            std::memcpy(in.data(), values.data(), in.size());
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag, "INFO: in_len = %zu\n", in.size());
    }
    // Cleared before the direction is looked at, so an IOCTL of type W leaves output empty and
    // drops what the caller had in it.
    output.clear();
    if (wantsOutput) {
        uint32_t size = operation.getSize();
        if (size == 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                       "WARNING: output IOCTL of unknown size -- ASSUMING 8 bytes!\n");
            size = 8;
        }
        output.resize(size);
    }
    // An empty side is passed as a null pointer with length 0, so the data pointer of an empty
    // vector is not handed to the driver.
    if (sendIoctl(number, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
                  output.empty() ? nullptr : output.data(), static_cast<uint32_t>(output.size())) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: couldn't perform IOCTL in \"doImmediateIOCTL_i\"!\n");
        return -1;
    }
    return 0;
}

// The CPU text is taken from the message only if there is one. A null message still goes on to
// readOperation, which logs and refuses it.
int PVKernelCollector::doImmediateOperationRead_i(const pwr::InputMsg* message, HWOperation* operation) {
    return readOperation(message, operation, message != nullptr ? message->getCPUString() : std::string());
}

// Reads one operation into its own result buffer. IOCTL operations branch off early; the others
// are turned into a descriptor, read, and checked for all ones. Returns 0, -1 for a general
// failure, kImmediateDenied when the OS refused access, or kImmediateNoReading. On the descriptor
// path each outcome other than 0 leaves the buffer empty. The CPU text is a separate argument
// because it may differ from what the message holds.
int PVKernelCollector::readOperation(const pwr::InputMsg* message, HWOperation* operation, const std::string& cpu) {
    if (operation == nullptr || message == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: cannot perform an immediate read with a NULL operation!\n");
        return -1;
    }
    // A reference into the operation, so each change to result below is what the caller sees in
    // its buffer.
    std::vector<uint8_t>& result = operation->getResultBufferForWrite();
    if (const auto* ioctlOperation = dynamic_cast<const IOCTLOperation*>(operation)) {
        std::vector<uint8_t> output;
        if (doImmediateIOCTL_i(*ioctlOperation, output) != 0) {
            return -1;
        }
        // IOCTL output is added behind what the buffer already holds, whereas the descriptor path
        // replaces the contents. The all-ones check is not applied to it either.
        result.insert(result.end(), output.begin(), output.end());
        return 0;
    }
    // A read that fails leaves no bytes of an earlier read behind.
    result.clear();
    if (operation->getOperation() == "AGGR-TELEM") {
        // The endpoint ID and GUID have to be in the operation before createIODescriptor gets it.
        // The first loaded endpoint of the platform is taken; with none loaded, the operation
        // keeps the values it came with.
        const auto endpoints = g_pluginEnvironment->getLoadedPMTEndpoints(message->getPlatformName());
        if (auto* aggregated = dynamic_cast<AggrTelemOperation*>(operation); aggregated != nullptr && !endpoints.empty()) {
            aggregated->setEndpointId(endpoints.front().endpointId);
            aggregated->setGuid(endpoints.front().guid);
        }
    }
    IODescriptor descriptor;
    if (createIODescriptor(this, operation, descriptor) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: unable to retrieve a valid I/O descriptor for operation %s!\n",
                   operation->getOperation().c_str());
        return -1;
    }
    // Forces a read whatever the builder chose: a mailbox operation that has a VALUE, for
    // instance, is built with access 1, which would make this request a write.
    descriptor.setAccess(0);
    const uint32_t size = operation->getSize();
    if (size == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: must have non-zero size for operation %s!\n",
                   operation->getOperation().c_str());
        return -1;
    }
    // The buffer gets its full size before the request, since its length is also the output length
    // given to the driver.
    result.assign(size, 0);
    if (readDescriptor(cpu, descriptor, result.data(), result.size()) != 0) {
        // Taken before anything else runs, because later calls, logging among them, may change the
        // last error.
        const bool denied = pwr::os::getLastError() == pwr::os::kErrorAccessDenied;
        result.clear();
        // Where it reads, as far as the operation says: a user can look for that register.
        std::string address;
        uint64_t number = 0;
        if (operation->getSetting("ADDRESS", address) && pwr::tryStringToNumber(address, number)) {
            char text[32];
            // The number 432 becomes " at 0x1b0". The longest text, with 16 hex digits, takes 23
            // bytes with its terminator and fits the 32.
            std::snprintf(text, sizeof text, " at 0x%llx", static_cast<unsigned long long>(number));
            address = text;
        } else {
            // A missing or non-numeric ADDRESS becomes empty text, so the message below simply has
            // no address part.
            address.clear();
        }
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: could not perform immediate %s read of %s%s: the register cannot be read on this "
                   "system%s\n",
                   operation->getOperation().c_str(), operation->getName().c_str(), address.c_str(),
                   denied ? " (access denied)" : "");
        return denied ? kImmediateDenied : -1;
    }
    // All ones is no reading, decided here for every set-up read: the caller takes the path of
    // a read that failed (refuses its feature, or goes on without the word, and says so), and
    // no buffer keeps the bytes to be used or written back.
    if (!operation->holdsAllOnes() && immediateReadsAllOnes(result)) {
        // Four bytes FF FF FF FF end here, while FF FF FF 7F is kept as a value. An operation
        // whose holdsAllOnes() is true keeps even all ones, and 16-byte records are not judged.
        result.clear();
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag,
                   "INFO: immediate %s read of %s gave all ones: no reading\n", operation->getOperation().c_str(),
                   operation->getName().c_str());
        return kImmediateNoReading;
    }
    return 0;
}

int PVKernelCollector::doImmediateOperationWrite_i(const pwr::InputMsg* message, HWOperation* operation) {
    return writeOperation(message, operation, message != nullptr ? message->getCPUString() : std::string());
}

// Writes one operation and returns 0 or -1, with no separate code for a denied write. Unlike
// readOperation it leaves the descriptor's access field as the builder set it, so the builder
// decides whether the request is a write, and the value to write travels inside the descriptor.
int PVKernelCollector::writeOperation(const pwr::InputMsg* message, HWOperation* operation, const std::string& cpu) {
    if (message == nullptr || operation == nullptr) {
        return -1;
    }
    if (const auto* ioctlOperation = dynamic_cast<const IOCTLOperation*>(operation)) {
        // Needed only for the call: whatever an IOCTL of type RW returns is dropped here.
        std::vector<uint8_t> output;
        return doImmediateIOCTL_i(*ioctlOperation, output);
    }
    IODescriptor descriptor;
    if (createIODescriptor(this, operation, descriptor) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: unable to retrieve a valid I/O descriptor for operation %s!\n",
                   operation->getOperation().c_str());
        return -1;
    }
    std::vector<uint8_t> request = immediateRequest(cpu, descriptor);
    // No output buffer is given, so nothing comes back but the status.
    if (sendIoctl(ioctl::kImmediate, request.data(), static_cast<uint32_t>(request.size()), nullptr, 0) != 0) {
        reportImmediateFailure(descriptor, "ioctl error in immediate write", pwr::os::getLastError());
        return -1;
    }
    return 0;
}

int PVKernelCollector::doImmediateRead(pwr::Operation* operation, const std::string& cpu) {
    if (operation == nullptr) {
        return -1;
    }
    auto* hardware = dynamic_cast<HWOperation*>(operation);
    if (hardware == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: kernel collector asked to perform unsupported operation %s!\n",
                   operation->getOperation().c_str());
        return -1;
    }
    // readOperation refuses a null message, so a lone operation gets a temporary one that lives
    // just for this call.
    pwr::InputMsg message("IMMEDIATE");
    message.setCPUString(cpu);
    // The request carries the selector of the text given, also of one the message refuses.
    return readOperation(&message, hardware, cpu);
}

int PVKernelCollector::doImmediateRead(pwr::Operation* operation, const pwr::EntityHandle*) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
               "WARNING: PVKernelCollector doesn't support entity handles (yet)!\n");
    // The handle is not used: the read goes out with the selector "ANY".
    return doImmediateRead(operation, std::string("ANY"));
}

// Reads the operations of the message in order and adds a name and text pair for each one that
// converts. A failed read ends the loop and its code is returned, so a caller can still see
// kImmediateDenied or kImmediateNoReading; pairs added before that stay in results.
int PVKernelCollector::doImmediateRead(const pwr::InputMsg* message,
                                       std::vector<std::pair<std::string, std::string>>& results) {
    if (message == nullptr) {
        return -1;
    }
    int outcome = 0;
    for (const pwr::Operation* operation : message->getOperations()) {
        // The message gives const operations, and a read writes to the result buffer, so the work
        // is done on a clone. The clone is freed at the end of each pass, which is why the text is
        // made inside the loop.
        std::unique_ptr<pwr::Operation> clone(operation->clone());
        auto* hardware = dynamic_cast<HWOperation*>(clone.get());
        // A clone that is not an HWOperation gives a null pointer, which readOperation refuses.
        // Past this test hardware is therefore not null.
        if (const int read = doImmediateOperationRead_i(message, hardware); read != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                       "WARNING: couldn't perform immediate read of operation %s in msg %s!\n",
                       operation->getOperation().c_str(), message->getName().c_str());
            return read;
        }
        std::string text;
        if (!resultToText(*hardware->getResultBuffer(), hardware->getSize(), text)) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                       "WARNING: unsupported size %u -- CANNOT convert to string!\n", hardware->getSize());
            outcome = -1;
            continue;
        }
        results.emplace_back(hardware->getName(), text);
        outcome = 0;
    }
    return outcome;
}

// Writes the operations in order and stops at the first failure. Writes done before that are not
// undone, so -1 can mean that part of the message has taken effect.
int PVKernelCollector::doImmediateWrite(const pwr::InputMsg* message) {
    if (message == nullptr) {
        return -1;
    }
    for (const pwr::Operation* operation : message->getOperations()) {
        std::unique_ptr<pwr::Operation> clone(operation->clone());
        auto* hardware = dynamic_cast<HWOperation*>(clone.get());
        if (hardware == nullptr) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "kernel collector cannot operation on non H/W operation "
                                              << operation->getName() << std::endl;
            return -1;
        }
        if (doImmediateOperationWrite_i(message, hardware) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: could not perform immediate %s write!\n",
                       operation->getOperation().c_str());
            return -1;
        }
    }
    return 0;
}

int PVKernelCollector::doImmediateWrite(pwr::Operation* operation, const std::string& cpu) {
    // A null operation also casts to null, so this one test covers both cases; the log call then
    // checks operation again before asking for its name.
    auto* hardware = dynamic_cast<HWOperation*>(operation);
    if (hardware == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: kernel collector asked to perform unsupported operation %s!\n",
                   operation != nullptr ? operation->getOperation().c_str() : "");
        return -1;
    }
    // A trial build that reports a missing descriptor before any write is tried. The result is
    // thrown away and writeOperation builds its own. IOCTL operations skip it, since they are sent
    // without a descriptor.
    IODescriptor check;
    if (dynamic_cast<IOCTLOperation*>(hardware) == nullptr && createIODescriptor(this, hardware, check) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: unable to retrieve a valid I/O descriptor for operation %s!\n",
                   hardware->getOperation().c_str());
        return -1;
    }
    pwr::InputMsg message("IMMEDIATE");
    message.setCPUString(cpu);
    if (writeOperation(&message, hardware, cpu) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: could not perform immediate %s write!\n",
                   hardware->getOperation().c_str());
        return -1;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kKernelCollectorLogTag, "DEBUG: OK, returning SUCCESS!\n");
    return 0;
}
