// The collection configuration statement loop over any text, as a hand-edited file may hold
// it, against the collectors of the configuration tests: constants, an operation with
// categories, one that is never available, and one of a second collector. Whatever the text, the parse ends
// with a result, and the model it leaves answers platform identification, platform name strings, message
// resolution and capability queries. Nothing may crash, leak or read outside the input.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "../tests/common/config/config_test_support.h"
#include "../tests/support/quiet_environment.h"
#include "config/parser.h"

namespace {

// Every query of the model, for every platform and every prefix it knows.
void query(const pwr::Parser& parser) {
    std::string name;
    for (const char* type : {"FMS", "PCI", "PMT", "CHIP"}) {
        for (const char* value : {"200.17.2", "6.142", "VENDOR=0x1,DEVICE=0x2", "GUID=0x1a2b", "16", "ABC"}) {
            parser.getPlatformName_i(name, {type, value});
        }
    }
    parser.checkUndefinedParents();
    std::vector<pwr::InputMsg*> messages;
    std::vector<const pwr::ConfigCap*> capabilities;
    std::vector<pwr::Platform*> platforms;
    std::string all;
    for (const auto& entry : parser.getPlatformTable().getPlatforms()) {
        const pwr::Platform& platform = *entry.second;
        const std::string names = "FMS=" + platform.getName();
        all += (all.empty() ? "" : ",") + names;
        parser.getCapabilitiesFor(capabilities, names);
        std::set<std::string> prefixes;
        for (const auto& list : platform.getMessageNames()) {
            prefixes.insert(list.first.substr(platform.getName().size() + 1));
        }
        for (const std::string& prefix : prefixes) {
            parser.getMessagesFor_i(messages, names, prefix);
            for (const pwr::InputMsg* message : messages) {
                for (const bool maxDetail : {false, true}) {
                    pwr::getTriggerMask(pwr::Parser::getTriggerGroup(*message, maxDetail).triggers);
                }
            }
        }
    }
    parser.getAllPlatforms_i(platforms, all);
    parser.getAllPlatforms_i(platforms, "FMS=ZETA,bad");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pwr::test::installQuietEnvironment(PW_LOG_LEVEL_INFO);
    static pwr::test::TestCollectors collectors;
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* stream = ::fmemopen(text.data(), text.size(), "r");
    if (stream == nullptr) {
        return 0;
    }
    pwr::Parser parser;
    parser.buildOperationRegistry(collectors.all(), collectors.system);
    try {
        parser.parseStream(stream);
    } catch (const std::string&) {
        // A statement that is not six tokens ends the file, as in the file reader.
    }
    std::fclose(stream);
    query(parser);
    return 0;
}
