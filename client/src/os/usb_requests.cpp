/*
 * Answers USB control codes sent to a host controller or a hub by writing fixed byte layouts into
 * the caller's buffer, with the content taken from the machine model. The two entry points at the
 * end switch on the code and hand over to the helpers above them, which check the sizes, look up
 * the device on the port and store fields by offset. A result comes from failed or done, so it
 * holds either an error with no bytes or a byte count with no error. Nothing is kept between
 * requests.
 */
#include "os/usb_requests.h"

#include <algorithm>
#include <cstring>

#include "os/byte_fields.h"
#include "os/error.h"
#include "os/model_reader.h"

namespace pwr::os {

namespace {

UsbRequestResult failed(uint32_t error) {
    return UsbRequestResult{false, error, 0};
}

UsbRequestResult done(uint32_t returned) {
    return UsbRequestResult{true, 0, returned};
}

// The UTF-16 little-endian bytes of a UTF-8 text, with a terminating NUL when asked.
std::string utf16Bytes(const std::string& text, bool terminated) {
    std::u16string units = model::utf16(text);
    if (terminated) {
        // Added as a code unit, so the terminator takes two bytes: "USB" becomes 8 bytes with it
        // and 6 without.
        units.push_back(u'\0');
    }
    std::string bytes;
    for (char16_t unit : units) {
        // Low byte first, whatever the byte order of the host: U+20AC gives AC 20.
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// A name answer: the whole length (header and name) at `lengthAt`, the name from `nameAt`,
// cut to the buffer. The buffer must hold the header and one character.
UsbRequestResult nameAnswer(const std::string& name, bool terminated, uint32_t lengthAt, uint32_t nameAt,
                            void* output, uint32_t outputSize) {
    // With the name at 4 the buffer needs 6 bytes, with the name at 8 it needs 10. The check also
    // keeps outputSize - nameAt below from wrapping.
    if (output == nullptr || outputSize < nameAt + 2) {
        return failed(kErrorInsufficientBuffer);
    }
    auto* out = static_cast<uint8_t*>(output);
    const std::string bytes = utf16Bytes(name, terminated);
    // The whole length is stored even when the name is cut, so a caller can ask with a small
    // buffer and repeat with a large enough one. For "USB" terminated at offset 4 the field says 4
    // + 8 = 12; a buffer of 8 receives 4 name bytes and 8 is returned.
    storeField<uint32_t>(out + lengthAt, static_cast<uint32_t>(nameAt + bytes.size()));
    const uint32_t fits = std::min<uint32_t>(static_cast<uint32_t>(bytes.size()), outputSize - nameAt);
    std::memcpy(out + nameAt, bytes.data(), fits);
    return done(nameAt + fits);
}

// The connected device on a port of the hub, or null.
const UsbModelPort* portOf(const UsbModelHub& hub, uint32_t port) {
    // Ports are matched by their number, not by their place in the list, and the first match wins.
    for (const UsbModelPort& candidate : hub.ports) {
        if (candidate.port == port) {
            return &candidate;
        }
    }
    return nullptr;
}

// The connection index at the start of the input (or of the output for requests whose
// buffer is both); 0 when the buffer is too short.
uint32_t connectionIndex(const void* input, uint32_t inputSize) {
    return input != nullptr && inputSize >= 4 ? loadField<uint32_t>(static_cast<const uint8_t*>(input)) : 0;
}

// The connection information (the older layout has a low-speed flag where the newer one
// has the speed).
UsbRequestResult connectionInformation(const UsbModelHub& hub, uint32_t port, bool extended, void* output,
                                       uint32_t outputSize) {
    constexpr uint32_t kFixedSize = 35;  // before the pipe list
    // Checked before the buffer, so an input too short to hold an index, which reads as port 0,
    // fails as an invalid parameter.
    if (port == 0 || port > hub.portCount) {
        return failed(kErrorInvalidParameter);
    }
    if (output == nullptr || outputSize < kFixedSize) {
        return failed(kErrorInsufficientBuffer);
    }
    auto* out = static_cast<uint8_t*>(output);
    // An empty port is a success, not an error: apart from the port number the answer stays zero,
    // including the status at 31, which then says that nothing is connected.
    std::memset(out, 0, kFixedSize);
    storeField<uint32_t>(out, port);
    const UsbModelPort* device = portOf(hub, port);
    if (device != nullptr) {
        out[4] = 18;  // the device descriptor's length and type
        out[5] = 1;
        // The newer layout takes the speed number as it is. The older one has only a flag, so
        // speed 0 becomes 1 and every other speed becomes 0.
        out[23] = extended ? device->speed : (device->speed == 0 ? 1 : 0);
        out[24] = device->hub != nullptr ? 1 : 0;
        // The port number also serves as the device address. The field starts at an odd offset
        // because the layout is packed.
        storeField<uint16_t>(out + 25, static_cast<uint16_t>(port));
        storeField<uint32_t>(out + 31, 1);  // device connected
    }
    return done(kFixedSize);
}

// Unlike connectionInformation, this fails when no device is on the port. The request structure is
// both input and output, so both buffers must hold all 16 bytes.
UsbRequestResult connectionInformationV2(const UsbModelHub& hub, const void* input, uint32_t inputSize,
                                         void* output, uint32_t outputSize) {
    constexpr uint32_t kSize = 16;
    const uint32_t port = connectionIndex(input, inputSize);
    if (inputSize < kSize || outputSize < kSize || output == nullptr) {
        return failed(kErrorInsufficientBuffer);
    }
    const UsbModelPort* device = portOf(hub, port);
    // A null input was read as port 0 and stops here, before the copy below would read from it.
    if (port == 0 || port > hub.portCount || device == nullptr) {
        return failed(kErrorInvalidParameter);
    }
    auto* out = static_cast<uint8_t*>(output);
    // The caller may pass one buffer as input and output, hence memmove. The first 12 bytes go
    // back as they came; only the flags at 12 are replaced.
    std::memmove(out, input, kSize);
    storeField<uint32_t>(out + 12, device->superSpeed ? 1u : 0u);
    return done(kSize);
}

// The descriptor request: the 12-byte request, then as many bytes of the BOS descriptor as
// were asked for and exist. Only the BOS descriptor (type 15, index 0) is known.
UsbRequestResult descriptor(const UsbModelHub& hub, const void* input, uint32_t inputSize, void* output,
                            uint32_t outputSize) {
    // Four bytes of port number and the eight bytes of a USB setup packet.
    constexpr uint32_t kHeader = 12;
    if (input == nullptr || inputSize < kHeader || output == nullptr || outputSize < kHeader) {
        return failed(kErrorInsufficientBuffer);
    }
    const auto* in = static_cast<const uint8_t*>(input);
    const uint32_t port = loadField<uint32_t>(in);
    const UsbModelPort* device = portOf(hub, port);
    // The setup packet is little-endian: the descriptor type is in the high byte and the index in
    // the low one, so type 15 with index 0 reads as 0x0F00.
    const uint16_t value = static_cast<uint16_t>(in[6] | (in[7] << 8));
    const uint16_t length = static_cast<uint16_t>(in[10] | (in[11] << 8));
    // 0x80 with request 6 is the standard device-to-host GET_DESCRIPTOR. A free port, another
    // request and a device without a BOS descriptor give the same error.
    if (device == nullptr || in[4] != 0x80 || in[5] != 6 || value != 0x0F00 || !device->bos.has_value()) {
        return failed(kErrorGenFailure);
    }
    const std::vector<uint8_t>& bos = *device->bos;
    // The smallest of what was asked for, what exists and what fits. Asking for 5 bytes of a
    // 22-byte descriptor with a 64-byte buffer copies 5 and returns 17. The subtraction cannot
    // wrap, as outputSize is at least kHeader here.
    const uint32_t count = std::min({static_cast<uint32_t>(length), static_cast<uint32_t>(bos.size()),
                                     outputSize - kHeader});
    auto* out = static_cast<uint8_t*>(output);
    // The request's fields are already loaded, so writing the output cannot disturb them when both
    // buffers are the same.
    std::memmove(out, in, kHeader);
    if (count != 0) {
        std::memcpy(out + kHeader, bos.data(), count);
    }
    return done(kHeader + count);
}

}  // namespace

UsbRequestResult answerUsbControllerRequest(const UsbModelController* controller, const std::string& hcdDriverKey,
                                            uint32_t code, const void*, uint32_t, void* output,
                                            uint32_t outputSize) {
    // The root hub name code has the same value as a hub's node information code, so the kind of
    // handle must pick the function before the code is looked at.
    switch (code) {
        case kUsbGetHcdDriverKeyName:
            // The key comes from the caller and not from the model's controller, so this request
            // also works when `controller` is null.
            if (hcdDriverKey.empty()) {
                return failed(kErrorGenFailure);
            }
            return nameAnswer(hcdDriverKey, true, 0, 4, output, outputSize);
        case kUsbGetRootHubName:
            if (controller == nullptr || !controller->rootHub.name.has_value()) {
                return failed(kErrorGenFailure);
            }
            return nameAnswer(*controller->rootHub.name, true, 0, 4, output, outputSize);
        default:
            return failed(kErrorInvalidFunction);
    }
}

UsbRequestResult answerUsbHubRequest(const UsbModelHub& hub, uint32_t code, const void* input, uint32_t inputSize,
                                     void* output, uint32_t outputSize) {
    switch (code) {
        case kUsbGetNodeInformation: {
            constexpr uint32_t kSize = 76;
            if (output == nullptr || outputSize < kSize) {
                return failed(kErrorInsufficientBuffer);
            }
            auto* out = static_cast<uint8_t*>(output);
            // Fields not set below stay zero, including the node type at the start, where 0 means
            // a hub.
            std::memset(out, 0, kSize);
            out[4] = 9;     // the hub descriptor's length and type
            out[5] = 0x29;
            out[6] = static_cast<uint8_t>(hub.portCount);
            return done(kSize);
        }
        case kUsbGetNodeConnectionInformationEx:
        case kUsbGetNodeConnectionInformation:
            // Both codes share one layout of 35 bytes; the flag only changes how the speed byte is
            // filled.
            return connectionInformation(hub, connectionIndex(input, inputSize),
                                         code == kUsbGetNodeConnectionInformationEx, output, outputSize);
        case kUsbGetNodeConnectionInformationExV2:
            return connectionInformationV2(hub, input, inputSize, output, outputSize);
        case kUsbGetDescriptorFromNodeConnection:
            return descriptor(hub, input, inputSize, output, outputSize);
        case kUsbGetNodeConnectionDriverKeyName: {
            const UsbModelPort* device = portOf(hub, connectionIndex(input, inputSize));
            if (device == nullptr || !device->driverKey.has_value()) {
                return failed(kErrorGenFailure);
            }
            // The port number is at 0, the length at 4 and the name from 8. The model decides
            // whether this key ends with a NUL.
            const UsbRequestResult result =
                nameAnswer(*device->driverKey, device->driverKeyTerminated, 4, 8, output, outputSize);
            if (result.ok) {
                // Written only after success, which proves that the buffer is not null and holds
                // at least 10 bytes.
                storeField<uint32_t>(static_cast<uint8_t*>(output), device->port);
            }
            return result;
        }
        case kUsbGetNodeConnectionName: {
            const UsbModelPort* device = portOf(hub, connectionIndex(input, inputSize));
            // Only a device that is itself a hub with a name has an answer; an ordinary device
            // fails like an empty port.
            if (device == nullptr || device->hub == nullptr || !device->hub->name.has_value()) {
                return failed(kErrorGenFailure);
            }
            const UsbRequestResult result = nameAnswer(*device->hub->name, true, 4, 8, output, outputSize);
            if (result.ok) {
                storeField<uint32_t>(static_cast<uint8_t*>(output), device->port);
            }
            return result;
        }
        default:
            return failed(kErrorInvalidFunction);
    }
}

}  // namespace pwr::os
