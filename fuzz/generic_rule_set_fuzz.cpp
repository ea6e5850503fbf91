// The generic rule set over fuzzed metadata and payloads. The input is:
//   byte 0         flags: bit 0 hands the rule lines over as stored records without the
//                  collection-start checks; bits 1-3 pick the clock frequency
//   byte 1         the number of operations of message (0, 0), 0 to 4
//   one byte each  an operation: its keyword (bits 0-1: MSR, TELEM, FILE, MMIO), its size
//                  (bits 2-4: 0, 1, 2, 3, 4, 8, 16, 5) and whether its name has three parts
//                  (bit 5), named P_v<i>_<keyword>
//   text           rule lines "key=value" up to a byte 0x01 (stored records: a first
//                  character C, G or I chooses the record, the rest is "key=value")
//   records        messages: a byte whose low two bits choose (0, 0), (0, 1), (1, 0) or
//                  (0, 2) and whose upper bits advance the timestamp, a length byte and
//                  that many payload bytes (cut at the end of the input)
// Message (0, 1) carries one 8-byte MSR value w. Nothing may crash, leak, read outside a
// payload or recurse without bound, whatever the rules and payloads.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../tests/common/framework/framework_test_access.h"
#include "../tests/support/quiet_environment.h"
#include "controller/generic_rules/generic_rule_set.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "runtime/data_handle.h"
#include "runtime/unique_id.h"

namespace {

class NullWriter : public WriterPlugin {
  public:
    NullWriter() : WriterPlugin("null-writer") {}
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
};

struct Streams {
    NullWriter writer;
    WriterStream::WriterSet writers{&writer};
    WriterStream* stream = PluginFrameworkTestAccess::newStream(writers);
};

// The rule lines: "key=value" pairs (a line without "=" is a key with an empty value).
std::vector<std::pair<std::string, std::string>> pairsOf(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start < text.size() && pairs.size() < 64) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        const std::size_t equals = line.find('=');
        pairs.emplace_back(line.substr(0, equals),
                           equals == std::string::npos ? "" : line.substr(equals + 1));
        start = end + 1;
    }
    return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = (pwr::test::installQuietEnvironment(PW_LOG_LEVEL_INFO), true);
    static Streams streams;
    (void)installed;
    if (size < 2) {
        return 0;
    }
    g_pluginEnvironment->setWriterStream(streams.stream);
    pwr::UniqueId::initialize();
    pwr::SystemMetadata system;
    static const float kClocks[] = {10.0f, 0.0f, 2112.0f, 2918.4375f, 24.0f, 100.0f, 1.0f, 38.4f};
    system.pvaClockFreqMHz = kClocks[(data[0] >> 1) & 7];
    pwr::DataHandleProvider::initTopology(system);

    std::size_t position = 1;
    const std::size_t operations = data[position++] % 5;
    static const char* const kKeywords[] = {"MSR", "TELEM", "FILE", "MMIO"};
    static const uint32_t kSizes[] = {0, 1, 2, 3, 4, 8, 16, 5};
    std::vector<pwr::Metadata*> records;
    auto* message = new pwr::MsgMetadata(1, 0, 0);
    message->setMsgName("FUZZ");
    message->setCapName("fuzz");
    for (std::size_t i = 0; i < operations && position < size; ++i, ++position) {
        const uint8_t operation = data[position];
        const std::string keyword = kKeywords[operation & 3];
        const std::string name = (operation & 0x20) != 0 ? "P_v" + std::to_string(i) + "_" + keyword
                                                         : "v" + std::to_string(i) + "_" + keyword;
        message->addMetaValue(new pwr::OperationMetadata(name, keyword, kSizes[(operation >> 2) & 7]));
    }
    auto* other = new pwr::MsgMetadata(1, 0, 1);
    other->setCapName("fuzz");
    other->addMetaValue(new pwr::OperationMetadata("P_w_MSR", "MSR", 8));

    std::size_t end = position;
    while (end < size && data[end] != 1) {
        ++end;
    }
    const std::string text(reinterpret_cast<const char*>(data + position), end - position);
    position = end + 1;

    if ((data[0] & 1) != 0) {
        // Stored records as a damaged or hand-made result file may hold them.
        auto* calc = new pwr::MetricMetadata(1, GenericRuleSet::CALC_RECORD);
        auto* group = new pwr::MetricMetadata(1, GenericRuleSet::GROUP_RECORD);
        auto* init = new pwr::MetricMetadata(1, GenericRuleSet::INIT_RECORD);
        for (const auto& [key, value] : pairsOf(text)) {
            if (key.empty()) {
                continue;
            }
            pwr::MetricMetadata* target = key[0] == 'C' ? calc : key[0] == 'G' ? group : init;
            target->addValue(key.substr(1), value);
        }
        records.insert(records.end(), {calc, group, init});
    } else {
        GenericRuleSet checker;
        std::vector<pwr::InputMsg*> messages;
        checker.initializeCollection(messages, records, pairsOf(text));
    }
    records.push_back(message);
    records.push_back(other);

    {
        GenericRuleSet rules;
        for (const pwr::Metadata* record : records) {
            rules.processMetadata(record);
        }
        rules.initReports(streams.stream, system);
        uint64_t tsc = 1;
        while (position + 2 <= size) {
            const uint8_t selector = data[position];
            const std::size_t length = data[position + 1];
            position += 2;
            const std::size_t available = std::min(length, size - position);
            // A copy of exactly the payload's bytes, so that a read past it is caught.
            std::unique_ptr<uint8_t[]> bytes(new uint8_t[available > 0 ? available : 1]);
            std::copy(data + position, data + position + available, bytes.get());
            position += available;
            static const uint8_t kIds[][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 2}};
            tsc += static_cast<uint64_t>(selector >> 2) * 1000;
            pv_driver_msg record{};
            record.tsc = tsc;
            record.metric_id = kIds[selector & 3][0];
            record.msg_id = kIds[selector & 3][1];
            record.payload_len = static_cast<uint16_t>(available);
            record.payload = available > 0 ? bytes.get() : nullptr;
            rules.process(&record);
        }
        rules.process(nullptr);
        for (const auto& [name, group] : rules.getGroups()) {
            group->finalize();
        }
        releaseIdentifierTable(rules.getTables());
    }
    for (pwr::Metadata* record : records) {
        delete record;
    }
    pwr::UniqueId::destroy();
    return 0;
}
