// The readers of the collection driver's replies over any bytes: the name-to-ID table, the
// telemetry aggregator list and the driver-message records of continuous data. Whatever the
// bytes, no read leaves the reply, every table entry comes from a whole record, and the
// records handed to the buffer and the cut rest add up to the data.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/quiet_environment.h"
#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "plugins/core/collection/driver_replies.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        pwr::test::installQuietEnvironment(PW_LOG_LEVEL_INFO);
        return true;
    }();
    (void)installed;
    // Each reader gets its own copy, exactly as long as the input.
    const std::vector<uint8_t> bytes(data, data + size);

    std::map<std::string, uint16_t> table;
    const int parsed = parseNameIdReply(bytes.data(), bytes.size(), table);
    check(parsed == 0 || parsed == -1);
    for (const auto& [name, id] : table) {
        check(name.size() < size);
    }

    const uint32_t count = countAggregatorRecords(bytes.data(), bytes.size());
    check(size < 4 || count <= (size - 4) / sizeof(_pv_aggregator_info));
    uint64_t guids = 0;
    for (uint32_t i = 0; i < count; ++i) {
        guids += aggregatorRecord(bytes.data(), i).guid;
    }
    (void)guids;

    pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
    const std::size_t leftover = splitDriverMessages(bytes.data(), bytes.size(), buffer);
    check(leftover <= size);
    check(buffer.getTotalSize() + leftover == size);
    buffer.reset();
    uint64_t drained = 0;
    while (const pv_driver_msg* record = buffer.nextMessage()) {
        drained += pwr::kDriverMsgHeaderSize + record->payload_len;
    }
    // A record stamped with the all-ones timestamp reads as the end of its store.
    check(drained <= size - leftover);
    return 0;
}
