// pwr-dump FILE...
//
// Prints each analyser import file (.pwr) record by record: its offset, its shape and the
// fields that tell what it is (kind and form; for info records the type, ids, names and
// description; for metric records the class, id, quantity and groups; for attribute records
// the time stamp and every attribute; for wakelock, process and thread records their ids,
// time stamps and names). Every frame is checked: known header words, lengths inside the
// file, name lengths that add up, and every id, group, quantity and info type defined by an
// earlier record. Exits with 1 when a file cannot be read or breaks a rule (after printing
// what came before and the faults), and with 2 for a wrong command line.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "pwr_reader.h"

#include "../tool_help.h"

namespace {

const char* const kAttributeTypes[] = {"METRIC",
                                       "ENTITY",
                                       "FIELD",
                                       "PROCESS",
                                       "THREAD",
                                       "CALL_STACK_FRAME",
                                       "QUANTITY",
                                       "COLOR",
                                       "INFO",
                                       "INT",
                                       "UINT",
                                       "REAL",
                                       "INT_LOWER_BOUND",
                                       "INT_UPPER_BOUND",
                                       "UINT_LOWER_BOUND",
                                       "UINT_UPPER_BOUND",
                                       "REAL_LOWER_BOUND",
                                       "REAL_UPPER_BOUND",
                                       "DURATION"};

std::string cut(const std::string& text) {
    const std::size_t zero = text.find('\0');
    return zero == std::string::npos ? text : text.substr(0, zero);
}

void print(const pwr::dump::PwrRecord& r) {
    std::printf("@%zu size %zu ", r.offset, r.bytes.size());
    switch (r.header) {
        case 0x08000000:
            std::printf("magic\n");
            return;
        case 0x02400000: {
            const char* name = r.kind == 44   ? "collection info"
                               : r.kind == 45 ? "system info"
                               : r.kind == 18 ? "hardware configuration"
                               : r.kind == 63 ? "base frequency"
                                              : "unknown";
            std::printf("system kind %u (%s)", r.kind, name);
            if (r.kind == 18) {
                std::printf(" tsc_hz %llu threads %u", static_cast<unsigned long long>(r.u64(12)), r.u32(40));
            } else if (r.kind == 63) {
                std::printf(" base_mhz %u", r.u32(62));
            }
            std::printf("\n");
            return;
        }
        case 0x22000020:
            std::printf("clock start_tsc %llu start_time %llu\n", static_cast<unsigned long long>(r.u64(9)),
                        static_cast<unsigned long long>(r.u64(17)));
            return;
        case 0x0200001D:
            std::printf("thread %s pid %u tid %u tsc %llu\n", r.u32(4) == 0x2000 ? "end" : "start", r.u32(12),
                        r.u32(16), static_cast<unsigned long long>(r.u64(20)));
            return;
        case 0x0240001D:
            std::printf("process pid %u tsc %llu path '%s'\n", r.u32(12),
                        static_cast<unsigned long long>(r.u64(20)), cut(r.bytes.substr(32)).c_str());
            return;
        case 0x02400018:
            std::printf("%s wakelock tsc %llu pid %u tid %u kind %u name '%s'\n",
                        r.kind == 0x40 ? "kernel" : "user", static_cast<unsigned long long>(r.tsc), r.u32(8),
                        r.u32(4), static_cast<uint8_t>(r.bytes.size() > 24 ? r.bytes[24] : 0),
                        cut(r.bytes.substr(r.kind == 0x40 ? 35 : 36)).c_str());
            return;
        default:
            break;
    }
    if (r.kind == 0x48 && r.form == 7) {
        std::printf(
            "info v%u type '%s' (%u) value %u uid %u parent %d long '%s' short '%s' description '%s'\n",
            r.version, r.infoTypeName.c_str(), r.infoTypeId, r.value, r.uid, static_cast<int>(r.parentUid),
            r.longName.c_str(), r.shortName.c_str(), r.description.c_str());
    } else if (r.kind == 0x48 && r.form == 8) {
        std::printf("metric v%u id %u class %u quantity %d tab %u timeline %u name '%s'\n", r.version,
                    r.metricId, r.code, static_cast<int>(r.quantityUid), r.tabUid, r.timelineUid,
                    r.name.c_str());
    } else if (r.kind == 0x47) {
        std::printf("attributes v%u tsc %llu count %zu:", r.version, static_cast<unsigned long long>(r.tsc),
                    r.attributes.size());
        for (const auto& [type, value] : r.attributes) {
            std::printf(" %s=%llu", type < std::size(kAttributeTypes) ? kAttributeTypes[type] : "?",
                        static_cast<unsigned long long>(value));
        }
        std::printf("\n");
    } else if (r.kind == 0x44) {
        std::printf("package tsc %llu uid %u name '%s'\n", static_cast<unsigned long long>(r.tsc), r.u32(16),
                    cut(r.bytes.substr(22)).c_str());
    } else {
        std::printf("timed kind %u\n", r.kind);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (pwr::tools::printToolHelpWhenAsked(argc, argv, "pwr-dump FILE...",
                                           "Prints each analyser import file (.pwr) record by record and checks every frame.")) {
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: pwr-dump FILE...\n");
        return 2;
    }
    int result = 0;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "pwr-dump: cannot open %s\n", argv[i]);
            result = 1;
            continue;
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::printf("%s: %zu bytes\n", argv[i], bytes.size());
        const pwr::dump::PwrFile file = pwr::dump::decodePwr(bytes);
        for (const pwr::dump::PwrRecord& record : file.records) {
            print(record);
        }
        for (const std::string& error : file.errors) {
            std::fprintf(stderr, "pwr-dump: %s: %s\n", argv[i], error.c_str());
            result = 1;
        }
    }
    return result;
}
