// The answer of every developer tool to "--help" and "-h": its usage and what it does, on
// standard output, and the tool ends with status 0. Anywhere on the command line, so that
// "tool FILE --help" does not try to open "--help".
#pragma once
#include <cstdio>
#include <cstring>

namespace pwr::tools {

inline bool toolHelpAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

// Prints the usage line and the description when help is asked for; true then.
inline bool printToolHelpWhenAsked(int argc, char** argv, const char* usage, const char* description) {
    if (!toolHelpAsked(argc, argv)) {
        return false;
    }
    std::printf("usage: %s\n\n%s\n", usage, description);
    return true;
}

}  // namespace pwr::tools
