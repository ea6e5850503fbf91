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
    m_blocks.clear();
    m_messageLayouts.clear();
    m_openHoles = 0;
    m_leftOut = 0;
    m_lastKey = UINT32_MAX;
    m_last = nullptr;
    forgetRecent_i();
}

void SampleReadings::addLayout(const MsgMetadata& message) {
    if (message.getPluginID() < 0 || message.getPluginID() > UINT8_MAX || message.getMetricID() < 0 ||
        message.getMetricID() > UINT8_MAX || message.getMsgID() < 0 || message.getMsgID() > UINT8_MAX) {
        return;
    }
    const uint32_t key = keyOf(static_cast<uint8_t>(message.getPluginID()), static_cast<uint8_t>(message.getMetricID()),
                               static_cast<uint8_t>(message.getMsgID()));
    Layout layout;
    layout.key = key;
    layout.said.setFeature(message.getCapName());
    bool known = true;
    uint16_t position = 0;
    for (const OperationMetadata* operation : message.getMetaValues()) {
        if (operation == nullptr) {
            // A record not read back: where the words lie is not known.
            known = false;
            break;
        }
        const uint32_t size = operation->getSize();
        if (size > kLongestSampleBytes - layout.bytes) {
            // More bytes than any sample holds (a damaged record): no sample has this layout.
            known = false;
            break;
        }
        if (isRegisterOperation(operation->getOperation()) && (size == 1 || size == 2 || size == 4 || size == 8)) {
            layout.words.push_back({layout.bytes, static_cast<uint16_t>(size), position});
            layout.names.push_back(wordName(*operation));
        } else if (operation->getOperation() == "AGGR-TELEM" && size == kTelemetryRecordBytes) {
            layout.words.push_back({layout.bytes, kTelemetryRecordSize, position});
            layout.names.push_back("telemetry sample " + wordName(*operation));
        }
        layout.bytes += size;
        ++position;
    }
    layout.paddedBytes = (layout.bytes + 3) & ~uint32_t{3};
    layout.allRegisters = std::all_of(layout.words.begin(), layout.words.end(),
                                      [](const Word& word) { return word.size == 8; });
    if (layout.words.empty()) {
        known = false;
    }
    if (m_blocks.empty()) {
        m_blocks.assign(std::size_t{1} << 16, 0);
    }
    uint32_t& block = m_blocks[key & 0xFFFF];
    if (block == 0) {
        m_messageLayouts.emplace_back().fill(0);
        block = static_cast<uint32_t>(m_messageLayouts.size());
    }
    if (!known) {
        // Where the words lie is not known: no sample's length matches, and every sample passes
        // as it is.
        layout.bytes = layout.paddedBytes = UINT32_MAX;
    }
    uint32_t& number = m_messageLayouts[block - 1][key >> 16];
    if (number != 0) {
        // Learnt again: the holes already open stay open.
        Layout& earlier = m_layouts[number - 1];
        layout.holes = std::move(earlier.holes);
        earlier = std::move(layout);
    } else {
        m_layouts.push_back(std::move(layout));
        number = static_cast<uint32_t>(m_layouts.size());
    }
    m_lastKey = UINT32_MAX;
    m_last = nullptr;
    // Its words may have moved.
    forgetRecent_i();
}

SampleReadings::Verdict SampleReadings::check(const pv_driver_msg& message) {
    Layout* layout = layoutOf(message);
    const Verdict verdict = checkLayout_i(layout, message);
    if (m_openHoles == 0) {
        noteRecent_i(keyOf(message), layout);
    }
    return verdict;
}

SampleReadings::Verdict SampleReadings::checkLayout_i(Layout* layout, const pv_driver_msg& message) {
    if (layout == nullptr || message.payload == nullptr) {
        return Verdict::kRead;
    }
    // The driver pads a sample to whole 32-bit words.
    const uint32_t length = message.payload_len;
    if (length != layout->bytes && length != layout->paddedBytes) {
        return Verdict::kRead;
    }
    for (std::size_t i = 0; i < layout->words.size(); ++i) {
        if (!wordRead(layout->words[i], message.payload)) {
            return leaveOut_i(*layout, message);
        }
    }
    return Verdict::kRead;
}

void SampleReadings::noteRecent_i(uint32_t key, const Layout* layout) {
    m_recent = Recent{};
    if (layout == nullptr || layout->words.empty() || layout->bytes == UINT32_MAX) {
        // No word of its samples is checked, whatever their length.
        m_recent.header = key;
        m_recent.mask = kIdsMask;
    } else if (layout->allRegisters) {
        // A sample of the unpadded length is left to check.
        m_recent.header = key | (uint64_t{layout->paddedBytes} << 24);
        m_recent.mask = kIdsAndLengthMask;
        m_recent.words = layout->words.data();
        m_recent.wordsEnd = layout->words.data() + layout->words.size();
    }
}

SampleReadings::Layout* SampleReadings::findLayout_i(uint32_t key) {
    if (m_blocks.empty()) {
        return nullptr;
    }
    const uint32_t block = m_blocks[key & 0xFFFF];
    if (block == 0) {
        return nullptr;
    }
    const uint32_t number = m_messageLayouts[block - 1][key >> 16];
    return number != 0 ? &m_layouts[number - 1] : nullptr;
}

bool SampleReadings::telemetryRecordRead(const uint8_t* at) {
    uint32_t guid = 0;
    uint64_t value = 0;
    std::memcpy(&guid, at, sizeof(guid));
    std::memcpy(&value, at + kTelemetryValueOffset, sizeof(value));
    return guid != 0 && value != UINT64_MAX;
}

SampleReadings::Verdict SampleReadings::leaveOut_i(Layout& layout, const pv_driver_msg& message) {
    for (std::size_t i = 0; i < layout.words.size(); ++i) {
        if (!wordRead(layout.words[i], message.payload)) {
            layout.said.say(i, layout.names[i]);
        }
    }
    ++m_leftOut;
    // A hole opens: readWithNoHoleOpen decides nothing until every hole is taken.
    forgetRecent_i();
    if (layout.holes.size() <= message.cpuidx) {
        layout.holes.resize(std::size_t{message.cpuidx} + 1, 0);
    }
    uint64_t& at = layout.holes[message.cpuidx];
    if (at == 0) {
        ++m_openHoles;
    }
    at = message.tsc;
    return Verdict::kUnread;
}

uint64_t SampleReadings::takeHole_i(const pv_driver_msg& message) {
    Layout* layout = layoutOf(message);
    if (layout == nullptr || layout->holes.size() <= message.cpuidx || layout->holes[message.cpuidx] == 0) {
        return 0;
    }
    uint64_t& hole = layout->holes[message.cpuidx];
    const uint64_t timestamp = hole;
    hole = 0;
    --m_openHoles;
    return timestamp;
}

uint64_t SampleReadings::trailingHole(uint8_t plugin) const {
    uint64_t latest = 0;
    if (m_openHoles == 0) {
        return latest;
    }
    for (const Layout& layout : m_layouts) {
        if (static_cast<uint8_t>(layout.key) != plugin) {
            continue;
        }
        for (const uint64_t timestamp : layout.holes) {
            latest = std::max(latest, timestamp);
        }
    }
    return latest;
}

}  // namespace pwr
