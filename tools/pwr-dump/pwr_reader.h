// A reader of the analyser import file (.pwr), for pwr-dump and the tests: splits the file into its records
// by their frames, checks every frame (known header words, lengths that fit, name lengths that add up,
// attribute counts) and that everything a record refers to (info types, entries, groups, quantities, metrics)
// was defined by an earlier record.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pwr::dump {

struct PwrRecord {
    std::size_t offset = 0;
    uint32_t header = 0;
    std::string bytes;  // the whole record
    // System records: kind; timed records: kind and form; wakelock records: kind.
    uint16_t kind = 0;
    uint16_t form = 0;
    uint64_t tsc = 0;
    // Info records (kind 0x48 form 7).
    uint32_t infoTypeId = 0;
    uint32_t value = 0;
    uint32_t parentUid = 0;
    uint32_t uid = 0;
    std::string longName, shortName, infoTypeName, description;
    // Metric records (kind 0x48 form 8).
    uint32_t code = 0;
    uint32_t metricId = 0;
    uint32_t quantityUid = 0;
    uint32_t tabUid = 0;
    uint32_t timelineUid = 0;
    std::string name;
    // Attribute records (kind 0x47).
    uint16_t version = 0;
    std::vector<std::pair<uint32_t, uint64_t>> attributes;

    uint16_t u16(std::size_t at) const;
    uint32_t u32(std::size_t at) const;
    uint64_t u64(std::size_t at) const;
};

struct PwrFile {
    std::vector<PwrRecord> records;
    std::vector<std::string> errors;  // empty when the file is sound

    // The info record of a type and long name, or null.
    const PwrRecord* info(const std::string& type, const std::string& longName) const;
    // Records of a header word (and kind, when not 0).
    std::vector<const PwrRecord*> all(uint32_t header, uint16_t kind = 0) const;
    // The attribute records of a metric id.
    std::vector<const PwrRecord*> attributeRecords(uint32_t metricId) const;
};

PwrFile decodePwr(const std::string& bytes);

// The file with every id (unique ids and metric ids, which differ from run to run) replaced
// by its number in the order of first appearance, so that runs compare byte for byte.
std::string canonicalPwr(const std::string& bytes);

}  // namespace pwr::dump
