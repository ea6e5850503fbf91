// The metadata readers over any bytes: the first four bytes give the version of the program
// that wrote the data, the rest is a stream of stored metadata records read one after the
// other as a result-file reader does. Every record read must write back, and what it writes
// must read back to the same bytes; the report texts of a system record must build. Nothing
// may crash, leak or read outside the input.
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "../tests/support/quiet_environment.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "runtime/logging.h"
#include "runtime/serializer.h"
#include "runtime/unique_id.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

std::vector<uint8_t> store(const pwr::Metadata& record) {
    pwr::Serializer s;
    check(record.serialize(s) == 0);
    return s.get_buffer();
}

void exercise(const pwr::Metadata& record, uint32_t version) {
    std::ostringstream text;
    switch (record.getType()) {
        case pwr::Metadata::SYSTEM_METADATA: {
            const auto& md = static_cast<const pwr::SystemMetadata&>(record);
            text << md << md.getVersionHeader(true) << md.getCollectionHeader() << md.getSystemHWHeader();
            break;
        }
        case pwr::Metadata::MSG_METADATA:
            text << static_cast<const pwr::MsgMetadata&>(record);
            break;
        case pwr::Metadata::METRIC_METADATA:
            text << static_cast<const pwr::MetricMetadata&>(record);
            break;
        case pwr::Metadata::OPERATION_METADATA:
            text << static_cast<const pwr::OperationMetadata&>(record);
            break;
        case pwr::Metadata::COLLECTOR_METADATA:
            text << static_cast<const pwr::CollectorMetadata&>(record);
            break;
    }
    // Written in today's form, read back (as written by today's program) and written again:
    // the two writings agree.
    const std::vector<uint8_t> first = store(record);
    pwr::Serializer reader(first);
    std::unique_ptr<pwr::Metadata> again(pwr::Metadata::deserialize(reader, version | 0x07E90000));
    check(again != nullptr);
    check(store(*again) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pwr::test::installQuietEnvironment(PW_LOG_LEVEL_INFO);
    if (size < sizeof(uint32_t)) {
        return 0;
    }
    uint32_t version = 0;
    std::memcpy(&version, data, sizeof(version));
    pwr::Serializer stream(std::vector<uint8_t>(data + sizeof(version), data + size));
    for (;;) {
        std::unique_ptr<pwr::Metadata> record(pwr::Metadata::deserialize(stream, version));
        if (record == nullptr) {
            break;
        }
        exercise(*record, version);
    }
    // Each input is a run of its own: forget the entities and ids of this one.
    pwr::UniqueId::destroy();
    return 0;
}
