#include "framework/sample_readings.h"

#include <algorithm>
#include <cstring>

#include "framework/driver_interface.h"
#include "framework/metadata.h"

namespace pwr {

namespace {

// Operations whose bytes are a register's (or a telemetry item's) word.
bool isRegisterOperation(const std::string& operation) {
    static const char* const kRegisters[] = {"MSR", "MMIO", "PCI", "CONFIGDB", "IPC",
                                             "PCH-MAILBOX", "MAILBOX", "TELEM"};
    for (const char* name : kRegisters) {
        if (operation == name) {
            return true;
        }
    }
    return false;
}

constexpr uint32_t kTelemetryRecordBytes = 16;
constexpr uint32_t kTelemetryValueOffset = 8;
// A sample's payload length is 16 bits.
constexpr uint32_t kLongestSampleBytes = UINT16_MAX;

}  // namespace

std::string SampleReadings::wordName(const OperationMetadata& operation) {
    std::string name = operation.getOperation();
    const std::string& tag = operation.getOrgMsgTag();
    const bool hasAddress = !tag.empty() && tag != "0x0";
    if (hasAddress) {
        name += ' ';
        name += tag;
    }
    if (!operation.getName().empty() && operation.getName() != tag) {
        name += hasAddress ? " (" : " ";
        name += operation.getName();
        if (hasAddress) {
            name += ')';
        }
    }
    return name;
}

void SampleReadings::clear() {
    m_layouts.clear();
    m_holes.clear();
    m_openHoles = 0;
    m_leftOut = 0;
    m_lastKey = UINT32_MAX;
    m_last = nullptr;
}

void SampleReadings::addLayout(const MsgMetadata& message) {
    if (message.getPluginID() < 0 || message.getPluginID() > UINT8_MAX || message.getMetricID() < 0 ||
        message.getMetricID() > UINT8_MAX || message.getMsgID() < 0 || message.getMsgID() > UINT8_MAX) {
        return;
    }
    const uint32_t key = keyOf(static_cast<uint8_t>(message.getPluginID()), static_cast<uint8_t>(message.getMetricID()),
                               static_cast<uint8_t>(message.getMsgID()));
    Layout layout;
    layout.known = true;
    layout.said.setFeature(message.getCapName());
    uint16_t position = 0;
    for (const OperationMetadata* operation : message.getMetaValues()) {
        if (operation == nullptr) {
            // A record not read back: where the words lie is not known.
            layout.known = false;
            break;
        }
        const uint32_t size = operation->getSize();
        if (size > kLongestSampleBytes - layout.bytes) {
            // More bytes than any sample holds (a damaged record): no sample has this layout.
            layout.known = false;
            break;
        }
        if (isRegisterOperation(operation->getOperation()) && (size == 1 || size == 2 || size == 4 || size == 8)) {
            layout.words.push_back({layout.bytes, static_cast<uint16_t>(size), WordKind::kRegister, position});
            layout.names.push_back(wordName(*operation));
        } else if (operation->getOperation() == "AGGR-TELEM" && size == kTelemetryRecordBytes) {
            layout.words.push_back({layout.bytes, static_cast<uint16_t>(size), WordKind::kTelemetryRecord, position});
            layout.names.push_back("telemetry sample " + wordName(*operation));
        }
        layout.bytes += size;
        ++position;
    }
    if (layout.words.empty()) {
        layout.known = false;
    }
    m_layouts[key] = std::move(layout);
    m_lastKey = UINT32_MAX;
    m_last = nullptr;
}

bool SampleReadings::wordRead(const Word& word, const uint8_t* payload) {
    const uint8_t* at = payload + word.offset;
    if (word.kind == WordKind::kTelemetryRecord) {
        uint32_t guid = 0;
        uint64_t value = 0;
        std::memcpy(&guid, at, sizeof(guid));
        std::memcpy(&value, at + kTelemetryValueOffset, sizeof(value));
        return guid != 0 && value != UINT64_MAX;
    }
    switch (word.size) {
        case 1:
            return *at != UINT8_MAX;
        case 2: {
            uint16_t value = 0;
            std::memcpy(&value, at, sizeof(value));
            return value != UINT16_MAX;
        }
        case 4: {
            uint32_t value = 0;
            std::memcpy(&value, at, sizeof(value));
            return value != UINT32_MAX;
        }
        default: {
            uint64_t value = 0;
            std::memcpy(&value, at, sizeof(value));
            return value != UINT64_MAX;
        }
    }
}

SampleReadings::Verdict SampleReadings::check(const pv_driver_msg& message) {
    const uint32_t key = keyOf(message.plugin_id, message.metric_id, message.msg_id);
    Layout* layout = m_last;
    if (key != m_lastKey) {
        const auto found = m_layouts.find(key);
        layout = found == m_layouts.end() ? nullptr : &found->second;
        m_lastKey = key;
        m_last = layout;
    }
    if (layout == nullptr || !layout->known || message.payload == nullptr) {
        return Verdict::kRead;
    }
    // The driver pads a sample to whole 32-bit words.
    const uint32_t length = message.payload_len;
    if (length != layout->bytes && length != ((layout->bytes + 3) & ~uint32_t{3})) {
        return Verdict::kRead;
    }
    bool read = true;
    for (std::size_t i = 0; i < layout->words.size(); ++i) {
        if (!wordRead(layout->words[i], message.payload)) {
            read = false;
            layout->said.say(i, layout->names[i]);
        }
    }
    if (read) {
        return Verdict::kRead;
    }
    ++m_leftOut;
    const uint64_t hole = (uint64_t{key} << 16) | message.cpuidx;
    uint64_t& at = m_holes[hole];
    if (at == 0) {
        ++m_openHoles;
    }
    at = message.tsc;
    return Verdict::kUnread;
}

uint64_t SampleReadings::takeHole_i(const pv_driver_msg& message) {
    const uint64_t hole = (uint64_t{keyOf(message.plugin_id, message.metric_id, message.msg_id)} << 16) | message.cpuidx;
    const auto found = m_holes.find(hole);
    if (found == m_holes.end() || found->second == 0) {
        return 0;
    }
    const uint64_t timestamp = found->second;
    found->second = 0;
    --m_openHoles;
    return timestamp;
}

uint64_t SampleReadings::trailingHole(uint8_t plugin) const {
    uint64_t latest = 0;
    if (m_openHoles == 0) {
        return latest;
    }
    for (const auto& [hole, timestamp] : m_holes) {
        if (timestamp != 0 && static_cast<uint8_t>(hole >> 32) == plugin) {
            latest = std::max(latest, timestamp);
        }
    }
    return latest;
}

}  // namespace pwr
