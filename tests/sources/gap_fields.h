// The bit fields of the telemetry records a run reads, as the shipped files lay them out: the
// configuration names, per feature, each counter's telemetry sample
// (<feature>_COUNTER<k>_AGGR-TELEM_COUNTER-NAME=<sample>) and the bits of its fields
// (<feature>_<field>-COUNTER<k>_CONSTANT_BITS=msb:lsb; a status feature's lists and fields are
// not among them: they hold codes its states decode, all ones among them); the telemetry
// descriptions (data/xml_configs) give each sample's GUID and sample id. A run's read log
// names the endpoints, so every field of every record a group reads is a row, and a feature or
// field added to the files is covered without a row written by hand.
#pragma once
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sources/gap_table.h"

namespace pwr::test {

// A field of a sample: bits msb:lsb of the value.
struct FieldBits {
    unsigned msb = 0;
    unsigned lsb = 0;
    bool operator<(const FieldBits& other) const {
        return msb != other.msb ? msb < other.msb : lsb < other.lsb;
    }
};

// (GUID, sample id) -> the fields the configuration reads in it.
using FieldLayout = std::map<std::pair<uint32_t, uint32_t>, std::set<FieldBits>>;

inline std::string textOf(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sample name -> (GUID, sample id), from every telemetry description.
inline std::map<std::string, std::pair<uint32_t, uint32_t>> telemetrySamples(const std::string& sourceDir) {
    std::map<std::string, std::pair<uint32_t, uint32_t>> samples;
    const std::regex guidTag(R"(<TELEM:uniqueid>\s*(0x[0-9A-Fa-f]+)\s*</TELEM:uniqueid>)");
    const std::regex group(R"re(<TELEM:SampleGroup[^>]*sampleID="(\d+)"[^>]*>([\s\S]*?)</TELEM:SampleGroup>)re");
    const std::regex sample(R"re(<TELC:sample name="([^"]+)")re");
    for (const auto& entry : std::filesystem::directory_iterator(sourceDir + "/data/xml_configs")) {
        if (entry.path().extension() != ".xml") {
            continue;
        }
        const std::string text = textOf(entry.path().string());
        std::smatch found;
        if (!std::regex_search(text, found, guidTag)) {
            continue;
        }
        const auto guid = static_cast<uint32_t>(std::stoul(found[1], nullptr, 16));
        for (std::sregex_iterator g(text.begin(), text.end(), group), end; g != end; ++g) {
            const auto id = static_cast<uint32_t>(std::stoul((*g)[1]));
            const std::string body = (*g)[2];
            for (std::sregex_iterator s(body.begin(), body.end(), sample); s != end; ++s) {
                samples[(*s)[1]] = {guid, id};
            }
        }
    }
    return samples;
}

// The fields the shipped configuration reads in each telemetry sample, but those that are the
// whole value (the whole record is a row of the gaps table).
inline FieldLayout telemetryFieldLayout(const std::string& sourceDir) {
    const auto samples = telemetrySamples(sourceDir);
    std::istringstream lines(textOf(sourceDir + "/data/configs/PavritConfig.txt"));
    const std::regex counterName(R"(^(\w+?_[A-Z0-9-]+)_COUNTER(\d+)_AGGR-TELEM_COUNTER-NAME=(\S+)\s*$)");
    const std::regex bits(R"(^(\w+?_[A-Z0-9-]+)_\S+-COUNTER(\d+)_CONSTANT_BITS=(\d+):(\d+)\s*$)");
    std::map<std::pair<std::string, unsigned>, std::string> counters;  // (feature, k) -> sample name
    std::map<std::pair<std::string, unsigned>, std::set<FieldBits>> fields;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, counterName)) {
            counters[{m[1], static_cast<unsigned>(std::stoul(m[2]))}] = m[3];
        } else if (std::regex_match(line, m, bits)) {
            fields[{m[1], static_cast<unsigned>(std::stoul(m[2]))}].insert(
                {static_cast<unsigned>(std::stoul(m[3])), static_cast<unsigned>(std::stoul(m[4]))});
        }
    }
    FieldLayout layout;
    for (const auto& [key, name] : counters) {
        // A latency tolerance field of all ones is a value ("No LTR"), not a field that was
        // not read: damaging it changes what is read, which is no gap.
        if (key.first.find("LTR") != std::string::npos) {
            continue;
        }
        const auto sample = samples.find(name);
        const auto found = fields.find(key);
        if (sample == samples.end() || found == fields.end()) {
            continue;
        }
        for (const FieldBits& field : found->second) {
            if (field.msb >= field.lsb && field.msb <= 63 && !(field.lsb == 0 && field.msb == 63)) {
                layout[sample->second].insert(field);
            }
        }
    }
    return layout;
}

// The rows of a group: each field of each telemetry record its samples read.
inline std::vector<GapRow> fieldRows(const std::string& machine, const std::string& features,
                                     const std::string& requests, const FieldLayout& layout) {
    std::vector<GapRow> rows;
    std::set<std::string> seen;
    for (const ReadSource& source : readSources(requests)) {
        if (source.kind != "PMT" || requests.find("\nsample " + source.text + " size=") == std::string::npos ||
            !seen.insert(source.text).second) {
            continue;
        }
        const auto fields = layout.find({source.guid, source.sample});
        if (fields == layout.end()) {
            continue;
        }
        for (const FieldBits& field : fields->second) {
            rows.push_back({machine, features, source.text, std::to_string(field.msb) + ":" + std::to_string(field.lsb)});
        }
    }
    return rows;
}

}  // namespace pwr::test
