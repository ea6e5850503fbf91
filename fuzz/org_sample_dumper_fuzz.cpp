// The raw sample dump of one message over any operation metadata and payload. The input:
// one byte with the layout (bit 0: timeline) and the operation count (bits 1-3), then per
// operation a keyword index, a 16-bit size and a name form, and the rest is the payload.
// The payload is copied into a buffer of exactly its size, so a read past it is caught.
// Nothing may crash, leak or read outside the payload.
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/support/quiet_environment.h"
#include "controller/org_sample_dumper.h"
#include "framework/metadata.h"

namespace {

const char* const kKeywords[] = {"MSR",     "PCI",    "MMIO", "CONFIGDB",   "IPC",
                                 "MAILBOX", "NIVMOR", "FILE", "CONSTANT",   "TELEM",
                                 "I2C",     "FTRACE", "ETW",  "AGGR-TELEM", "UNKNOWN"};
const char* const kNames[] = {"P_NAME_OP", "NOSEPARATOR", "", "_", "P__OP"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = (pwr::test::installQuietEnvironment(PW_LOG_LEVEL_INFO), true);
    (void)installed;
    if (size < 1) {
        return 0;
    }
    const bool timeline = (data[0] & 1) != 0;
    const std::size_t operations = (data[0] >> 1) & 7;
    std::size_t at = 1;
    auto metadata = std::make_unique<pwr::MsgMetadata>(1, 2, 3);
    metadata->setCapName("cap");
    metadata->setMsgName("msg");
    for (std::size_t i = 0; i < operations && at + 4 <= size; ++i, at += 4) {
        const char* keyword = kKeywords[data[at] % (sizeof(kKeywords) / sizeof(kKeywords[0]))];
        const uint32_t operationSize = data[at + 1] | (uint32_t{data[at + 2]} << 8);
        const char* name = kNames[data[at + 3] % (sizeof(kNames) / sizeof(kNames[0]))];
        metadata->addMetaValue(new pwr::OperationMetadata(name, keyword, operationSize));
    }
    const std::size_t payloadSize = std::min<std::size_t>(size - std::min(at, size), 0xFFFF);
    std::unique_ptr<uint8_t[]> payload(payloadSize > 0 ? new uint8_t[payloadSize] : nullptr);
    if (payloadSize > 0) {
        std::memcpy(payload.get(), data + at, payloadSize);
    }
    const OrgSampleDumper::MetadataMap map = {{(uint64_t{1} << 32) | (2u << 16) | 3u, metadata.get()}};
    std::ostringstream out;
    OrgSampleDumper dumper(1000.0, timeline, out, map);
    pv_driver_msg message{};
    message.plugin_id = 1;
    message.metric_id = 2;
    message.msg_id = 3;
    message.payload_len = static_cast<uint16_t>(payloadSize);
    message.payload = payload.get();
    for (uint64_t tsc : {uint64_t{1000}, uint64_t{2000}}) {
        message.tsc = tsc;
        dumper.dumpOriginalSamples(&message, nullptr);
    }
    dumper.flush();
    return 0;
}
