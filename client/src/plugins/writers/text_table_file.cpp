/*
 * Gathers the parts of a summary file in maps while messages arrive and writes them out in one
 * pass at the end. open() empties the maps and creates the output, the spool getters and setters
 * fill them, and close() asks orderContainers() for the sequence and copies notes, headers and
 * spools into m_out. A spool key holds the container id in its upper 32 bits and the message id in
 * its lower 32, so the sorted map keeps the tables of one container side by side. After close()
 * the maps keep their content until the next open().
 */
#include "plugins/writers/text_table_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "config/writer_interface_config_file_parser.h"
#include "plugins/writers/output_file.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/writer_message.h"

namespace {
const char* const kTextTableFileTag = "text-writer-plugin";
}

TextTableFile::TextTableFile(const std::string& separator, const std::string& suffix)
    : m_separator(separator), m_suffix(suffix) {}

// close() sets m_out to null, so an output found here was opened but never assembled.
TextTableFile::~TextTableFile() {
    if (m_out != nullptr) {
        abandonOutputFile(m_out);
    }
}

int TextTableFile::open(const std::string& outputBase) {
    // The maps own the spools, so pointers handed out by getSpool() and getAttachedSpool() before
    // this point dangle afterwards.
    m_spools.clear();
    m_attached.clear();
    m_tableNotes.clear();
    m_containerNotes.clear();
    m_containerHeaders.clear();
    m_path = outputBase + m_suffix;
    return createOutputFile(m_out, m_path) ? 0 : 1;
}

TextTableSpool* TextTableFile::getSpool(uint64_t key, std::size_t columns, bool& created) {
    // operator[] inserts a null pointer for an unknown key, and that null marks the spool as new.
    // The column count matters just on that first call; for a known key it is ignored.
    std::unique_ptr<TextTableSpool>& spool = m_spools[key];
    created = spool == nullptr;
    if (created) {
        spool = std::make_unique<TextTableSpool>(columns);
    }
    return spool.get();
}

TextTableSpool* TextTableFile::getAttachedSpool(uint64_t key, std::size_t columns, bool& created) {
    // Works like getSpool() on a map of its own, so the same key can name a spool in both maps.
    std::unique_ptr<TextTableSpool>& spool = m_attached[key];
    created = spool == nullptr;
    if (created) {
        spool = std::make_unique<TextTableSpool>(columns);
    }
    return spool.get();
}

TextTableFile::Notes TextTableFile::copyNotes(const pwr::TextNotes& notes) {
    Notes copy;
    notes.getPreTableNotes(copy.pre);
    notes.getPostTableNotes(copy.post);
    return copy;
}

void TextTableFile::setTableNotes(uint32_t messageId, const pwr::TextNotes& notes) {
    // The message id alone is the key, so the notes surround that message's table under every
    // container, and a later call for the same id replaces them.
    m_tableNotes[messageId] = copyNotes(notes);
}

void TextTableFile::setContainerNotes(uint32_t containerId, const pwr::TextNotes& notes) {
    m_containerNotes[containerId] = copyNotes(notes);
}

void TextTableFile::setContainerHeader(uint32_t containerId, const std::string& header) {
    m_containerHeaders[containerId] = header;
}

void TextTableFile::writeNotes(const std::vector<std::string>& notes) {
    for (const std::string& note : notes) {
        std::fprintf(m_out, "%s\n\n", note.c_str());
    }
}

// The result holds the same ids as containerOrder, rearranged. Containers named by the
// configuration come first in its order, the others follow in their given order: {5, 7, 9} with a
// configuration naming 9 and then 5 becomes {9, 5, 7}.
std::vector<uint32_t> TextTableFile::orderContainers(const std::vector<uint32_t>& containerOrder,
                                                     const TagMap& tags) const {
    pwr::WriterInterfaceConfigFileParser* config = pwr::WriterInterfaceConfigFileParser::instance();
    std::deque<std::string> features;
    if (!config->getFeatureOrder(features)) {
        PW_DEBUG(
            "DEBUG: Feature switch order entries not present in the output config file.\nUsing the list of all "
            "feature switches present in the output file.\n");
        features.clear();
        if (!config->getAllFeaturePrefixes(features) || features.empty()) {
            features.clear();
            // With no features the loop below does nothing and the containers keep the order they
            // were given in.
            PW_ERROR("ERROR: No entries present for metrics in the output config file. Shouldn't happen!\n");
        }
    }
    std::vector<uint32_t> remaining = containerOrder;
    std::vector<uint32_t> ordered;
    for (const std::string& feature : features) {
        std::deque<std::string> containerTags;
        if (!config->getMetricOrderForFeature(containerTags, feature)) {
            continue;
        }
        const auto byFeature = tags.find(feature);
        for (const std::string& containerTag : containerTags) {
            uint32_t id = 0;
            if (byFeature != tags.end()) {
                const auto found = byFeature->second.find(containerTag);
                if (found != byFeature->second.end()) {
                    id = found->second;
                }
            }
            const auto at = std::find(remaining.begin(), remaining.end(), id);
            if (at != remaining.end()) {
                // Taking the id out of the remaining list places a container once even if its tag
                // is configured under several features.
                remaining.erase(at);
                ordered.push_back(id);
            }
        }
    }
    ordered.insert(ordered.end(), remaining.begin(), remaining.end());
    return ordered;
}

int TextTableFile::close(const std::vector<uint32_t>& containerOrder, const TagMap& tags) {
    if (m_out == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTextTableFileTag, "WARNING: Output file does not exist!\n");
        return 1;
    }
    int result = 0;
    // The error of the first write that failed, found after the table that met it: the stream
    // no longer tells it at the close.
    int writeError = 0;
    // errno is zeroed first so that a value read afterwards stems from this table; EIO stands in
    // when the stream reports an error without one. A failed spool sets the result but does not
    // stop the tables after it.
    const auto dump = [&](TextTableSpool& spool) {
        errno = 0;
        if (spool.dump(m_out, m_separator) != 0) {
            result = 1;
        }
        if (writeError == 0 && std::ferror(m_out) != 0) {
            writeError = errno != 0 ? errno : EIO;
        }
    };
    const std::vector<uint32_t> order = orderContainers(containerOrder, tags);
    // The two free text blocks open the file, ahead of the containers.
    for (uint64_t key : {kHeaderTextKey, kOtherTextKey}) {
        const auto text = m_spools.find(key);
        if (text != m_spools.end()) {
            dump(*text->second);
        }
    }
    for (uint32_t id : order) {
        // The key range of one container: id 3 covers 0x0000000300000000 to 0x00000003FFFFFFFF.
        const uint64_t first = uint64_t{id} << 32;
        const uint64_t last = first | 0xFFFFFFFFull;
        const auto containerNotes = m_containerNotes.find(id);
        const auto header = m_containerHeaders.find(id);
        if (header != m_containerHeaders.end()) {
            // The container's name between its rules, a cell of its own like every title.
            std::fprintf(m_out, "%s\n\n", pwr::csvCellLines(header->second).c_str());
            if (containerNotes != m_containerNotes.end()) {
                writeNotes(containerNotes->second.pre);
            }
            // Attached tables stand between the container's header and its own tables.
            for (auto it = m_attached.lower_bound(first); it != m_attached.end() && it->first <= last; ++it) {
                dump(*it->second);
            }
        }
        for (auto it = m_spools.lower_bound(first); it != m_spools.end() && it->first <= last; ++it) {
            // Both text keys have 0xFFFFFFFF as their upper half, so a container with that id
            // would meet them here and write them a second time.
            if (it->first == kHeaderTextKey || it->first == kOtherTextKey) {
                continue;
            }
            const auto notes = m_tableNotes.find(static_cast<uint32_t>(it->first & 0xFFFFFFFFull));
            if (notes != m_tableNotes.end()) {
                writeNotes(notes->second.pre);
            }
            dump(*it->second);
            if (notes != m_tableNotes.end()) {
                writeNotes(notes->second.post);
            }
        }
        if (containerNotes != m_containerNotes.end()) {
            writeNotes(containerNotes->second.post);
        }
    }
    if (!finishOutputFile(m_out, m_path, writeError)) {
        result = 1;
    }
    // Cleared after a failed finish too, so that isOpen() turns false and the destructor leaves
    // the stream alone.
    m_out = nullptr;
    return result;
}
