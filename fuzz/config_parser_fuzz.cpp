// The collection configuration statement loop over any text, as a hand-edited file may hold
// it, against collectors that offer constants, an operation with categories, one that is
// never available and one of a second collector. Whatever the text, the parse ends with a
// result, and the model it leaves answers platform identification, platform name strings,
// message resolution and capability queries. Nothing may crash, leak or read outside the
// input.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "config/operation.h"
#include "config/parser.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/plugin_requirement.h"
#include "framework/system_metadata.h"
#include "runtime/logging.h"

namespace {

class FuzzOperation : public pwr::Operation {
  public:
    FuzzOperation(const std::string& keyword, const std::vector<std::string>& categories)
        : Operation(keyword) {
        for (const std::string& category : categories) {
            addCategory(category);
        }
    }
    int set(const std::string& key, const std::string& value) override {
        if (value == "refuse") {
            return -1;
        }
        settings.emplace_back(key, value);
        return 0;
    }
    pwr::OperationMetadata* getOperationMetadata() const override {
        return new pwr::OperationMetadata(getName(), getOperation(), 8);
    }
    Operation* clone() const override { return new FuzzOperation(*this); }

    std::vector<std::pair<std::string, std::string>> settings;
};

class Never : public pwr::PluginRequirement {
  public:
    Never() : PluginRequirement("never", false) {}

  protected:
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata&, const pwr::OptionPairs&) const override {
        return false;
    }
};

class FuzzCollector : public CollectorPlugin {
  public:
    explicit FuzzCollector(const std::string& uuid) : CollectorPlugin(uuid) {}
    void offer(pwr::Operation* operation) { addOperation(operation); }

    int configureCollector(const std::vector<pwr::InputMsg*>&, const pwr::SystemMetadata&,
                           std::vector<pwr::Metadata*>&, const std::string&, const std::string&, bool,
                           const std::vector<pwr::PVClockSource*>&, const DryRunMap&, uint32_t) override {
        return 0;
    }
    int beginCollection() override { return 0; }
    int endCollection() override { return 0; }
    int pollCollection() override { return 0; }
    int finalizeCollector(CollectionData&) override { return 0; }
    using CollectorPlugin::doImmediateRead;
    int doImmediateRead(const pwr::InputMsg*, std::vector<std::pair<std::string, std::string>>&) override {
        return 0;
    }
};

struct Collectors {
    Collectors() : core("core"), mailbox("mailbox") {
        core.offer(new pwr::CONSTANTOperation());
        core.offer(new FuzzOperation("COUNTER", {"INDEX", "OFFSET"}));
        auto* sensor = new FuzzOperation("SENSOR", {"INDEX"});
        sensor->addRequirement(new Never());
        core.offer(sensor);
        mailbox.offer(new FuzzOperation("MAILBOX", {"COMMAND"}));
    }
    FuzzCollector core;
    FuzzCollector mailbox;
    pwr::SystemMetadata system;
};

// An environment whose loggers drop everything, at the most verbose level so that every
// message is formatted.
void installQuietEnvironment() {
    static pwr::NullLogger logger;
    static PluginEnvironment environment;
    environment.setVerbosity(PW_LOG_LEVEL_INFO);
    environment.setErrorLogger(&logger);
    environment.setDebugLogger(&logger);
    environment.setNullLogger(&logger);
    g_pluginEnvironment = &environment;
}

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
    installQuietEnvironment();
    static Collectors collectors;
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* stream = ::fmemopen(text.data(), text.size(), "r");
    if (stream == nullptr) {
        return 0;
    }
    pwr::Parser parser;
    parser.buildOperationRegistry({&collectors.core, &collectors.mailbox}, collectors.system);
    try {
        parser.parseStream(stream);
    } catch (const std::string&) {
        // A statement that is not six tokens ends the file, as in the file reader.
    }
    std::fclose(stream);
    query(parser);
    return 0;
}
