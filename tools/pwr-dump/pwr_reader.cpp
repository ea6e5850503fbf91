/*
 * Splits the bytes of an import file into records, checks them, and can rewrite their ids into a
 * form that compares between runs. decodePwr walks from record to record, taking each size from
 * the header word or from a length field, and collects the ids defined so far so that later
 * references can be checked against them. Faults in a record's content are noted and the walk goes
 * on, while a frame whose end cannot be found stops it. The lookups scan the decoded records in
 * file order. canonicalPwr builds on a decode without errors and patches ids in a copy at the
 * offsets found there.
 */
#include "pwr_reader.h"

#include <set>

namespace pwr::dump {

namespace {

// 0 for a field that is not inside the bytes: a record too short is reported by its checks.
uint64_t readLE(const std::string& bytes, std::size_t at, int width) {
    // Compares with the bytes that remain instead of adding at and width, so a huge offset cannot
    // wrap around.
    if (at > bytes.size() || bytes.size() - at < static_cast<std::size_t>(width)) {
        return 0;
    }
    uint64_t v = 0;
    // Goes from the highest byte down: the bytes 34 12 give 0x12 first and then 0x1234.
    for (int i = width - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

// Does no bounds check: the caller must know that the field lies inside the bytes. canonicalPwr
// knows it from the size checks of decodePwr.
void writeLE(std::string& bytes, std::size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
}

// Stands for "no parent" or "no quantity" in a reference. Such a reference needs no definition and
// keeps this value in the canonical form.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Attribute types whose values are unique ids, and the one that is a metric id.
bool isUidAttribute(uint32_t type) {
    // In the order of pwr-dump's type table these are ENTITY, FIELD, QUANTITY, COLOR and INFO.
    // METRIC, type 0, is handled apart because metric ids are kept in a set of their own.
    return type == 1 || type == 2 || type == 6 || type == 7 || type == 8;
}

// Info types whose value is a unique id or a metric id.
bool valueIsUid(const std::string& type) {
    return type == "entity" || type == "field" || type == "color";
}
bool valueIsMetricId(const std::string& type) {
    return type == "tab_group" || type == "timeline_group";
}

}  // namespace

// Offsets count from the start of the record, header word included, not from the start of the
// file.
uint16_t PwrRecord::u16(std::size_t at) const {
    return static_cast<uint16_t>(readLE(bytes, at, 2));
}
uint32_t PwrRecord::u32(std::size_t at) const {
    return static_cast<uint32_t>(readLE(bytes, at, 4));
}
uint64_t PwrRecord::u64(std::size_t at) const {
    return readLE(bytes, at, 8);
}

// Returns the first match in file order. The pointer leads into records and holds only as long as
// that vector is neither changed nor destroyed.
const PwrRecord* PwrFile::info(const std::string& type, const std::string& longName) const {
    for (const PwrRecord& record : records) {
        if (record.header == 0x02400010 && record.kind == 0x48 && record.form == 7 &&
            record.infoTypeName == type && record.longName == longName) {
            return &record;
        }
    }
    return nullptr;
}

std::vector<const PwrRecord*> PwrFile::all(uint32_t header, uint16_t kind) const {
    std::vector<const PwrRecord*> out;
    for (const PwrRecord& record : records) {
        // A kind of 0 matches every kind, so records whose kind is 0 cannot be picked out on their
        // own.
        if (record.header == header && (kind == 0 || record.kind == kind)) {
            out.push_back(&record);
        }
    }
    return out;
}

std::vector<const PwrRecord*> PwrFile::attributeRecords(uint32_t metricId) const {
    std::vector<const PwrRecord*> out;
    for (const PwrRecord& record : records) {
        // The metric id is the value of the first attribute. The emptiness check matters because a
        // malformed attribute record stays in records without its attributes.
        if (record.kind == 0x47 && !record.attributes.empty() && record.attributes[0].second == metricId) {
            out.push_back(&record);
        }
    }
    return out;
}

// Reports faults through errors and still keeps a record whose content is wrong, so callers can
// show what was read. An unknown header word or a bad size returns at once, without the closing
// checks on the magic records.
PwrFile decodePwr(const std::string& bytes) {
    PwrFile file;
    auto error = [&file](std::size_t at, const std::string& text) {
        file.errors.push_back("at " + std::to_string(at) + ": " + text);
    };
    // These sets hold what earlier records defined. Since they grow during the walk, a reference
    // to something defined later in the file is an error.
    std::set<uint32_t> uids;
    std::set<uint32_t> infoTypes;
    std::set<uint32_t> metrics;
    std::size_t at = 0;
    int magics = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            error(at, "a record header is cut off");
            break;
        }
        const auto header = static_cast<uint32_t>(readLE(bytes, at, 4));
        std::size_t size = 0;
        // A length field counts from its own position, so the record size is the field's offset
        // plus its value. A process record with the path "a.exe" holds 10 at offset 28: 2 bytes of
        // length, 2 more, and 6 of text with its terminator, which makes 38. A field that is cut
        // off gives 0, which the size check below rejects.
        auto lengthAt = [&](std::size_t field) -> std::size_t {
            if (bytes.size() - at < field + 2) {
                return 0;
            }
            return field + readLE(bytes, at + field, 2);
        };
        switch (header) {
            case 0x08000000:
                size = 8;
                break;
            case 0x02400000:
                size = lengthAt(4);
                break;
            case 0x22000020:
                size = 25;
                break;
            case 0x0200001D:
                size = 28;
                break;
            case 0x0240001D:
                size = lengthAt(28);
                break;
            case 0x02400010:
                size = lengthAt(12);
                break;
            case 0x02400018:
                size = lengthAt(20);
                break;
            default:
                // Without a known shape there is no size, and so no way to find the next record.
                error(at, "unknown header word " + std::to_string(header));
                return file;
        }
        if (size == 0 || size > bytes.size() - at) {
            error(at, "a record runs past the end of the file");
            return file;
        }
        // The smallest record of each shape: its fixed fields.
        const std::size_t minimum = header == 0x02400000   ? 12
                                    : header == 0x0240001D ? 33
                                    : header == 0x02400010 ? 16
                                    : header == 0x02400018 ? 24
                                                           : 0;
        // Keeps the fixed fields readable for the shapes with a length field; a length value of 0
        // at offset 28, for instance, gives size 28 and fails against 33.
        if (size < minimum) {
            error(at, "a record shorter than its fixed fields");
            return file;
        }
        PwrRecord record;
        record.offset = at;
        record.header = header;
        record.bytes = bytes.substr(at, size);
        if (header == 0x08000000) {
            ++magics;
            if (record.u32(4) != 0xADDEDEFA) {
                error(at, "bad magic");
            }
        } else if (header == 0x02400000) {
            record.kind = record.u16(6);
            if (record.u32(8) != 1) {
                error(at, "system record without 1 at offset 8");
            }
        } else if (header == 0x0240001D) {
            // The stored length includes 4 bytes ahead of the path. What remains counts the
            // terminator, so a path has at most 29 characters.
            const std::size_t length = record.u16(28) - 4;
            if (size != 32 + length || record.bytes.back() != '\0' || length > 30) {
                error(at, "bad process record");
            }
        } else if (header == 0x02400018) {
            record.kind = record.u16(22);
            record.tsc = record.u64(12);
            // The name's length sits at 33 for kind 0x40 and at 34 for kind 0x43, with the name
            // right behind it; 0 marks any other kind as bad. The frame length and this inner
            // length must agree: a 6-byte name of kind 0x40 needs a size of 41.
            const std::size_t lengthField = record.kind == 0x40 ? 33 : record.kind == 0x43 ? 34 : 0;
            if (lengthField == 0 || size < lengthField + 2 ||
                size != lengthField + 2 + record.u16(lengthField) || record.bytes.back() != '\0') {
                error(at, "bad wakelock record");
            }
        } else if (header == 0x02400010) {
            record.tsc = record.u64(4);
            record.kind = record.u16(14);
            if (record.kind == 0x48) {
                record.form = record.u16(16);
                record.version = record.u16(18);
                if (size < 45) {
                    error(at, "short info or metric record");
                } else if (record.form == 7) {
                    record.infoTypeId = record.u32(20);
                    record.value = record.u32(24);
                    record.parentUid = record.u32(28);
                    record.uid = record.u32(32);
                    // The four names lie back to back from offset 44 with a single terminator
                    // after the last. Lengths 3, 2, 9 and 0 add up to 14, so the record must be 59
                    // bytes long.
                    std::size_t p = 44;
                    std::string* names[] = {&record.longName, &record.shortName, &record.infoTypeName,
                                            &record.description};
                    std::size_t total = 0;
                    for (int i = 0; i < 4; ++i) {
                        total += record.u16(36 + 2 * static_cast<std::size_t>(i));
                    }
                    if (size != total + 45 || record.bytes.back() != '\0') {
                        error(at, "info record names do not add up");
                    } else {
                        for (int i = 0; i < 4; ++i) {
                            const std::size_t n = record.u16(36 + 2 * static_cast<std::size_t>(i));
                            *names[i] = record.bytes.substr(p, n);
                            p += n;
                        }
                    }
                    // A record named "info_type" defines a type whose id is its value; other info
                    // records must name a type defined that way. If the names did not add up,
                    // infoTypeName is empty and the record is checked as an ordinary one.
                    if (record.infoTypeName == "info_type") {
                        if (record.infoTypeId != 0) {
                            error(at, "an info type record of a type");
                        }
                        infoTypes.insert(record.value);
                    } else if (infoTypes.count(record.infoTypeId) == 0) {
                        error(at, "info type " + std::to_string(record.infoTypeId) + " not defined");
                    }
                    // Checked before the record's own uid is added, so a record cannot be its own
                    // parent.
                    if (record.parentUid != kNone && uids.count(record.parentUid) == 0) {
                        error(at, "parent " + std::to_string(record.parentUid) + " not defined");
                    }
                    // Insert reports false for a uid already present. Only "entity" records may
                    // repeat one.
                    if (!uids.insert(record.uid).second && record.infoTypeName != "entity") {
                        error(at, "uid " + std::to_string(record.uid) + " defined twice");
                    }
                } else if (record.form == 8) {
                    record.code = record.u32(20);
                    record.metricId = record.u32(24);
                    record.quantityUid = record.u32(28);
                    record.tabUid = record.u32(32);
                    record.timelineUid = record.u32(36);
                    // Two lengths, at 40 and 42, cover the text from offset 44; only the first
                    // text is kept, as the name.
                    const std::size_t total = record.u16(40) + record.u16(42);
                    if (size != total + 45 || record.bytes.back() != '\0') {
                        error(at, "metric record names do not add up");
                    } else {
                        record.name = record.bytes.substr(44, record.u16(40));
                    }
                    // Both groups must be defined, with no exception for kNone, whereas the
                    // quantity below may be absent.
                    for (uint32_t uid : {record.tabUid, record.timelineUid}) {
                        if (uids.count(uid) == 0) {
                            error(at, "group " + std::to_string(uid) + " not defined");
                        }
                    }
                    if (record.quantityUid != kNone && uids.count(record.quantityUid) == 0) {
                        error(at, "quantity " + std::to_string(record.quantityUid) + " not defined");
                    }
                    // Added even when the record had faults, so that its attribute records do not
                    // each raise a further error.
                    metrics.insert(record.metricId);
                } else {
                    error(at, "unknown form");
                }
            } else if (record.kind == 0x47) {
                record.form = record.u16(16);
                record.version = record.u16(18);
                const std::size_t count = record.u16(20);
                // An attribute takes 12 bytes, a 4-byte type and an 8-byte value, after 22 fixed
                // bytes. A count of 3 therefore needs a size of 58.
                if (record.form != 6 || size != 22 + 12 * count || count == 0 || count > 2048) {
                    error(at, "bad attribute record");
                } else {
                    for (std::size_t i = 0; i < count; ++i) {
                        record.attributes.emplace_back(record.u32(22 + 12 * i), record.u64(26 + 12 * i));
                    }
                    // The first attribute has to be of type 0 and name a metric described earlier;
                    // attributeRecords relies on that position.
                    if (record.attributes[0].first != 0 || metrics.count(record.attributes[0].second) == 0) {
                        error(at, "attribute record of no described metric");
                    }
                    for (const auto& [type, value] : record.attributes) {
                        // Values are 64 bits wide but unique ids only 32, so the low half is
                        // looked up.
                        if (isUidAttribute(type) && uids.count(static_cast<uint32_t>(value)) == 0) {
                            error(at, "attribute " + std::to_string(type) + " refers to undefined " +
                                          std::to_string(value));
                        }
                        // 18 is the last entry of pwr-dump's type table, DURATION.
                        if (type > 18) {
                            error(at, "unknown attribute type");
                        }
                    }
                }
            } else if (record.kind == 0x44) {
                if (size != 22u + record.u16(20) || record.bytes.back() != '\0') {
                    error(at, "bad package-name record");
                }
            } else {
                error(at, "unknown timed record kind");
            }
        }
        // Reached by records with content faults too, so the list has no gaps up to where the walk
        // stopped.
        file.records.push_back(std::move(record));
        at += size;
    }
    // An empty file fails both this check and the next one.
    if (file.records.empty() || file.records.front().header != 0x08000000) {
        error(0, "the file does not begin with a magic record");
    }
    if (magics != 2) {
        error(0, "the metadata section is not framed by two magic records");
    }
    return file;
}

std::string canonicalPwr(const std::string& bytes) {
    const PwrFile file = decodePwr(bytes);
    std::string out = bytes;
    // With any error the bytes come back unchanged, because the patches below depend on the sizes
    // that decodePwr checked.
    if (!file.errors.empty()) {
        return out;
    }
    std::map<uint32_t, uint32_t> uids;
    std::map<uint32_t, uint32_t> metrics;
    auto uid = [&uids](uint64_t v) -> uint32_t {
        const auto low = static_cast<uint32_t>(v);
        if (low == kNone) {
            return kNone;
        }
        // The number is worked out before the insertion and used only for a new id: 700, 52, 700
        // become 1, 2, 1.
        return uids.emplace(low, static_cast<uint32_t>(uids.size() + 1)).first->second;
    };
    // Metric ids are numbered separately, so a metric and a unique id may both become 1.
    auto metric = [&metrics](uint64_t v) {
        return metrics.emplace(static_cast<uint32_t>(v), static_cast<uint32_t>(metrics.size() + 1))
            .first->second;
    };
    // Ids are overwritten in place at their old width, so the record offsets stay valid for the
    // copy. Time stamps and other values are left alone.
    for (const PwrRecord& record : file.records) {
        const std::size_t at = record.offset;
        if (record.kind == 0x48 && record.form == 7) {
            // What value means depends on the info type: a unique id, a metric id, or a plain
            // number that must stay.
            if (valueIsUid(record.infoTypeName)) {
                writeLE(out, at + 24, uid(record.value), 4);
            } else if (valueIsMetricId(record.infoTypeName)) {
                writeLE(out, at + 24, metric(record.value), 4);
            }
            // The order of these calls decides the numbering. An entity with value 90, parent 70
            // and uid 80 at the start of the numbering gets 1, 2 and 3, so reordering them changes
            // the canonical form.
            writeLE(out, at + 28, uid(record.parentUid), 4);
            writeLE(out, at + 32, uid(record.uid), 4);
        } else if (record.kind == 0x48 && record.form == 8) {
            writeLE(out, at + 24, metric(record.metricId), 4);
            writeLE(out, at + 28, uid(record.quantityUid), 4);
            writeLE(out, at + 32, uid(record.tabUid), 4);
            writeLE(out, at + 36, uid(record.timelineUid), 4);
        } else if (record.kind == 0x47) {
            for (std::size_t i = 0; i < record.attributes.size(); ++i) {
                const auto& [type, value] = record.attributes[i];
                if (type == 0) {
                    // Writes all 8 bytes of the value, which clears the upper half.
                    writeLE(out, at + 26 + 12 * i, metric(value), 8);
                } else if (isUidAttribute(type)) {
                    writeLE(out, at + 26 + 12 * i, uid(value), 8);
                }
            }
        }
    }
    return out;
}

}  // namespace pwr::dump
