// Helpers for the collection configuration tests.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "config/parser.h"

namespace pwr::test {

// Runs the statement loop of the parser over a text; what parseStream returns or throws.
inline int parseText(Parser& parser, const std::string& text) {
    std::string buffer = text;
    FILE* stream = ::fmemopen(buffer.data(), buffer.size(), "r");
    if (stream == nullptr) {
        return -2;
    }
    struct Closer {
        FILE* fp;
        ~Closer() { std::fclose(fp); }
    } closer{stream};
    return parser.parseStream(stream);
}

// The rule names of the "ERROR calling function" reports in a log, in order.
inline std::vector<std::string> reportedRules(const std::string& log) {
    static const std::string kReport = "WARNING: ERROR calling function \"";
    std::vector<std::string> rules;
    for (std::size_t at = log.find(kReport); at != std::string::npos; at = log.find(kReport, at)) {
        at += kReport.size();
        rules.push_back(log.substr(at, log.find('"', at) - at));
    }
    return rules;
}

// The text forms of a platform's specifiers; nothing when there is no such platform.
inline std::vector<std::string> specifiersOf(const Parser& parser, const std::string& platform) {
    std::vector<std::string> texts;
    if (const Platform* p = parser.findPlatform(platform)) {
        for (const auto& specifier : p->getSpecifiers()) {
            texts.push_back(specifier->toString());
        }
    }
    return texts;
}

}  // namespace pwr::test
