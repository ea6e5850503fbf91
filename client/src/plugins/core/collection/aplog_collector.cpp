#include "plugins/core/collection/aplog_collector.h"

#include <algorithm>
#include <cerrno>

#include "config/input_msg.h"
#include "framework/system_metadata.h"
#include "framework/plugin_capability.h"
#include "os/readable_file.h"
#include "plugins/core/collection/section_descriptor.h"
#include "plugins/core/collection/wall_clock.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kUUID = "a77fc8d0-4d66-11e4-916c-0800200c5a17";
constexpr const char* kSectionName = "PVAplogCollector_tmp";
constexpr const char* kFallbackLogPath = "/data/logs/aplog";
constexpr std::size_t kBlockBytes = 4096;

// The characters of the line that starts at offset, up to the line break, at most max.
std::size_t lineLength(pwr::os::ReadableFile& file, int64_t offset, char* line, std::size_t max) {
    if (!file.seek(offset)) {
        return 0;
    }
    std::size_t count = 0;
    while (count < max) {
        const int64_t n = file.read(line + count, max - count);
        if (n <= 0) {
            break;
        }
        count += static_cast<std::size_t>(n);
    }
    const auto end = std::find(line, line + count, '\n');
    return static_cast<std::size_t>(end - line);
}

}  // namespace

pwr::OperationMetadata* APLOGOperation::getOperationMetadata() const {
    return new APLOGOperationMetadata(value());
}

PVAplogCollector::PVAplogCollector() : CollectorPlugin(kUUID) {
    addCapability(new pwr::PluginCapability("APLOG", "Allow Pavrit to perform Aplog reads", true));
    addOperation(new APLOGOperation());
}

void PVAplogCollector::addMessage(const pwr::InputMsg* message) {
    PW_DEBUG("DEBUG: PVAplogCollector ADDING MSG name = %s\n", message->getName().c_str());
    if (!m_frame.takeMessageName(message)) {
        return;
    }
    const uint8_t mask = pwr::getTriggerMask(message->getTriggers());
    SectionCollectorFrame::logTriggerMask("APLOG read triggers = ", "APLOG bit ", mask);
    MessageElement element;
    element.message.plugin_id = static_cast<uint8_t>(message->getPluginID());
    element.message.metric_id = static_cast<uint8_t>(message->getMetricID());
    element.message.msg_id = static_cast<uint8_t>(message->getMsgID());
    for (int kind = 0; kind < kTriggerKinds; ++kind) {
        if ((mask & (1u << kind)) != 0) {
            m_triggerElements[kind].push_back(element);
        }
    }
}

int PVAplogCollector::configureCollector(const std::vector<pwr::InputMsg*>& messages,
                                         const pwr::SystemMetadata& system, std::vector<pwr::Metadata*>&,
                                         const std::string& workingDirectory, const std::string&, bool,
                                         const std::vector<pwr::PVClockSource*>&, const DryRunMap& dryRun,
                                         uint32_t) {
    m_frame.clearMessageNames();
    m_triggerElements.clear();
    m_logOpened = false;
    // A dry run lists what the hardware collectors would read: this collector takes no part.
    if (!dryRun.empty()) {
        return 0;
    }
    for (const pwr::InputMsg* message : messages) {
        if (message == nullptr) {
            break;
        }
        addMessage(message);
    }
    if (m_triggerElements.empty()) {
        return 0;
    }
    if (m_frame.open(workingDirectory, kSectionName, system.continuousQuantum != 0) != 0) {
        return -1;
    }
    if (pwr::os::ReadableFile::open(m_logPath, true) == nullptr) {
        PW_DEBUG("DEBUG: Error in opening Aplog file %s \n", m_logPath.c_str());
        m_logPath = kFallbackLogPath;
        if (pwr::os::ReadableFile::open(m_logPath, true) == nullptr) {
            PW_WARNING("WARNING: Error in opening Aplog file %s \n", m_logPath.c_str());
            m_frame.section().discard();
            return -1;
        }
    }
    m_logOpened = true;
    return 1;
}

bool PVAplogCollector::readLastTimestamp(std::string& text) const {
    std::unique_ptr<pwr::os::ReadableFile> file = pwr::os::ReadableFile::open(m_logPath, true);
    if (file == nullptr) {
        PW_WARNING("WARNING: Error in opening Aplog file %s \n", m_logPath.c_str());
        return false;
    }
    char line[kTimestampChars];
    const int64_t size = file->size();
    // Walk back from the second-to-last byte (the last is the final line break) to a line
    // break that starts a line long enough.
    char block[kBlockBytes];
    int64_t blockStart = -1;
    for (int64_t at = size - 2; at > 0; --at) {
        if (blockStart < 0 || at < blockStart) {
            blockStart = std::max<int64_t>(0, at + 1 - static_cast<int64_t>(kBlockBytes));
            if (!file->seek(blockStart)) {
                break;
            }
            const std::size_t want = static_cast<std::size_t>(at + 1 - blockStart);
            std::size_t have = 0;
            while (have < want) {
                const int64_t n = file->read(block + have, want - have);
                if (n <= 0) {
                    break;
                }
                have += static_cast<std::size_t>(n);
            }
            if (have < want) {
                break;
            }
        }
        if (block[at - blockStart] == '\n' &&
            lineLength(*file, at + 1, line, kTimestampChars) == kTimestampChars) {
            text.assign(line, kTimestampChars);
            return true;
        }
    }
    if (lineLength(*file, 0, line, kTimestampChars) < kTimestampChars) {
        PW_WARNING("WARNING: Error : could not retrieve a valid timestamp from the aplog file.\n");
        return false;
    }
    text.assign(line, kTimestampChars);
    return true;
}

int PVAplogCollector::beginCollection() {
    m_frame.markStart();
    readLastTimestamp(m_beginLine);
    return 0;
}

int PVAplogCollector::pollCollection() {
    std::string text;
    if (!readLastTimestamp(text)) {
        return 1;
    }
    for (MessageElement& element : m_triggerElements[POLL]) {
        element.texts.emplace(pwr::getPVATimestamp(), text);
    }
    return 0;
}

int PVAplogCollector::continuousCollectionTick() {
    const int result = pollCollection();
    m_frame.markTick();
    return result;
}

bool PVAplogCollector::getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) {
    return m_frame.handOver(buffer, data);
}

int PVAplogCollector::endCollection() {
    if (m_logOpened) {
        readLastTimestamp(m_endLine);
    }
    m_frame.markStop();
    return 0;
}

int PVAplogCollector::finalizeCollector(CollectionData& data) {
    m_triggerElements.clear();
    PW_INFO("INFO: Cleared aplog ElemList !\n");
    const bool written = m_frame.section().isOpen();
    if (!m_frame.finish(data, "user")) {
        return 1;
    }
    if (written) {
        PW_INFO("INFO: Written all aplog output to the Result !\n");
    }
    return 0;
}

int PVAplogCollector::doImmediateRead(const pwr::InputMsg*,
                                      std::vector<std::pair<std::string, std::string>>&) {
    return 0;
}
