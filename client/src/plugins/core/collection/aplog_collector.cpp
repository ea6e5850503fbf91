/*
 * Samples the first characters of a log's newest long enough line when a collection begins, at
 * polls and when it ends. openSources settles which path is used, and readLastTimestamp then opens
 * that path afresh each time, so lines added in between are seen and no file stays open. Poll
 * texts go to the messages that addMessage filed under the POLL trigger, while the begin and end
 * texts are kept in the collector itself.
 */
#include "plugins/core/collection/aplog_collector.h"

#include <algorithm>

#include "config/input_msg.h"
#include "framework/system_metadata.h"
#include "framework/plugin_capability.h"
#include "os/readable_file.h"
#include "runtime/clock_source.h"
#include "runtime/logging.h"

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
        // A read may deliver fewer bytes than asked for, so it is repeated until max is reached or
        // the file ends.
        const int64_t n = file.read(line + count, max - count);
        if (n <= 0) {
            break;
        }
        count += static_cast<std::size_t>(n);
    }
    // Without a line break std::find returns the end, so the result is everything that was read.
    // For "short\n..." it is 5.
    const auto end = std::find(line, line + count, '\n');
    return static_cast<std::size_t>(end - line);
}

}  // namespace

PVAplogCollector::PVAplogCollector()
    : TriggeredSectionCollector(kUUID, {kSectionName, "user", "INFO: Cleared aplog ElemList !\n",
                                        "INFO: Written all aplog output to the Result !\n"}) {
    addCapability(new pwr::PluginCapability("APLOG", "Allow Pavrit to perform Aplog reads", true));
    addOperation(new APLOGOperation());
}

void PVAplogCollector::addMessage(const pwr::InputMsg* message) {
    PW_DEBUG("DEBUG: PVAplogCollector ADDING MSG name = %s\n", message->getName().c_str());
    MessageElement element;
    if (!startElement(message, element)) {
        return;
    }
    const uint8_t mask = pwr::getTriggerMask(message->getTriggers());
    SectionCollectorFrame::logTriggerMask("APLOG read triggers = ", "APLOG bit ", mask);
    fileUnderTriggers(element, mask);
}

int PVAplogCollector::openSources() {
    m_logOpened = false;
    // The file is opened only to test the path; the handle is dropped at once. A switch to the
    // fallback stays in m_logPath for later reads.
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
    // Files of 0 or 1 byte skip the loop. The first line has no line break before it, so it is
    // tried separately after the loop.
    for (int64_t at = size - 2; at > 0; --at) {
        if (blockStart < 0 || at < blockStart) {
            // The block is placed to end at `at`. In a file of 10000 bytes the first block covers
            // 5903 to 9998, and the next is loaded when `at` reaches 5902.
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
            // A short read, as when the file shrank meanwhile, ends the search and leaves only the
            // first line to try.
            if (have < want) {
                break;
            }
        }
        // lineLength moves the file position but not the block's content, so the walk can go on;
        // each block load seeks again. Lines under 18 characters are passed over.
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
    // The result is ignored: an unreadable log does not stop the collection, and m_beginLine then
    // keeps its former text.
    readLastTimestamp(m_beginLine);
    return 0;
}

int PVAplogCollector::pollCollection() {
    std::string text;
    if (!readLastTimestamp(text)) {
        return 1;
    }
    for (MessageElement& element : m_triggerElements[POLL]) {
        // emplace does not overwrite, so if two polls get the same time the first text stays.
        element.texts.emplace(pwr::getPVATimestamp(), text);
    }
    return 0;
}

int PVAplogCollector::endCollection() {
    // Without an opened log the read is left out, but the stop time below is still marked.
    if (m_logOpened) {
        readLastTimestamp(m_endLine);
    }
    m_frame.markStop();
    return 0;
}
