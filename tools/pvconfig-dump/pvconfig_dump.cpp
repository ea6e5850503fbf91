// pvconfig-dump FILE...
//
// Parses collection configuration files as a run does and prints the model: every platform
// with its parent, specifiers and capabilities, and, for every feature prefix the platform
// knows (its own or its ancestors'), the messages a run on that platform resolves, with ids,
// command, CPU selection, triggers, and operations with their settings.
//
// The tool loads the program's plug-in libraries (the "plugins" directory beside it) and
// checks every statement with the operations of their collectors, as a run does: an
// operation keyword no collector offers, a category the operation does not have and a value
// it refuses are refused here too. Unlike a run, it takes every operation as available on
// this system, so that the whole model is printed. CONSTANT is the real constant operation.
// Warnings and errors (with the chain of failed rules) go to the standard error stream, each
// stream written line by line so that both sent to one file keep their lines whole.
//
// The features are then checked on each platform as a run checks them before it collects,
// through the same code: the values of the architecture details; every value the files give a
// plug-in's feature, read by its kind (numbers, scales, bit numbers and bit ranges, formats,
// lists and maps, device addresses), what two of its keys say together, and the names of its
// register operations where its plug-in reads them; names a feature
// cannot take (one that another feature or group answers to, or that cannot be typed on a
// command line); and rules that a run of all the platform's features would refuse. Each
// refusal is said once, as a run says it.
//
// Exits with 1 when the files do not parse, a feature is refused or the plug-ins cannot be
// loaded, 2 for a wrong command line.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config_line.h"
#include "config/operation.h"
#include "config/parser.h"
#include "config/pv_config_file_parser.h"
#include "controller/generic_metric_plugin.h"
#include "controller/generic_rules/configuration_features.h"
#include "framework/plugin.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "os/dynlib.h"
#include "os/env.h"
#include "runtime/logging.h"

#include "../tool_help.h"

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// An operation as the program's collector offers it, taken as available: its categories and
// values are checked by the collector's own operation, and its settings kept in order.
class RecordedOperation : public pwr::Operation {
  public:
    RecordedOperation(const pwr::Operation& real, const std::set<std::string>& categories)
        : Operation(real.getOperation()), m_real(real.clone()) {
        for (const std::string& category : categories) {
            addCategory(category);
        }
    }
    RecordedOperation(const RecordedOperation& other)
        : Operation(other), settings(other.settings), m_real(other.m_real->clone()) {}
    int set(const std::string& key, const std::string& value) override {
        m_real->setName(getName());
        if (m_real->set(key, value) != 0) {
            return -1;
        }
        settings.emplace_back(key, value);
        return 0;
    }
    pwr::OperationMetadata* getOperationMetadata() const override {
        return new pwr::OperationMetadata(getName(), getOperation(), 0);
    }
    Operation* clone() const override { return new RecordedOperation(*this); }

    Settings settings;

  protected:
    bool canSetCategory(const std::string& key) const override { return m_real->isValidCategory(key); }

  private:
    std::unique_ptr<pwr::Operation> m_real;
};

// Offers CONSTANT and, for every keyword of the files that a program's collector offers, a
// recorded operation of that collector's.
class DumpCollector : public CollectorPlugin {
  public:
    DumpCollector(const std::map<std::string, std::set<std::string>>& keywords,
                  const std::vector<CollectorPlugin*>& collectors)
        : CollectorPlugin("pvconfig-dump") {
        addOperation(new pwr::CONSTANTOperation());
        for (const auto& [keyword, categories] : keywords) {
            if (const pwr::Operation* real = offered(collectors, keyword)) {
                addOperation(new RecordedOperation(*real, categories));
            }
        }
    }
    int configureCollector(const std::vector<pwr::InputMsg*>&, const pwr::SystemMetadata&,
                           std::vector<pwr::Metadata*>&, const std::string&, const std::string&, bool,
                           const std::vector<pwr::PVClockSource*>&, const DryRunMap&, uint32_t) override {
        return -1;
    }
    int beginCollection() override { return -1; }
    int endCollection() override { return -1; }
    int pollCollection() override { return -1; }
    int finalizeCollector(CollectionData&) override { return -1; }
    using CollectorPlugin::doImmediateRead;
    int doImmediateRead(const pwr::InputMsg*, std::vector<std::pair<std::string, std::string>>&) override {
        return -1;
    }

  private:
    static const pwr::Operation* offered(const std::vector<CollectorPlugin*>& collectors,
                                         const std::string& keyword) {
        if (keyword == "CONSTANT") {
            return nullptr;
        }
        for (CollectorPlugin* collector : collectors) {
            for (const pwr::Operation* operation : collector->getSupportedOperations()) {
                if (operation != nullptr && operation->getOperation() == keyword) {
                    return operation;
                }
            }
        }
        return nullptr;
    }
};

// The program's plug-in libraries, loaded and their plug-ins made as a run makes them.
class ProgramPlugins {
  public:
    ProgramPlugins() = default;
    ProgramPlugins(const ProgramPlugins&) = delete;
    ProgramPlugins& operator=(const ProgramPlugins&) = delete;
    ~ProgramPlugins() {
        for (Library& library : m_libraries) {
            if (library.plugins != nullptr && library.destroy != nullptr) {
                library.destroy(library.plugins);
            }
            pwr::os::freeLibrary(library.module);
        }
    }

    // Loads every library of the directory; false, with an error, when none offers a collector.
    bool load(const std::string& directory, PluginEnvironment& environment) {
        std::vector<std::string> paths;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
            if (entry.path().extension() == ".so") {
                paths.push_back(entry.path().string());
            }
        }
        std::sort(paths.begin(), paths.end());
        for (const std::string& path : paths) {
            Library library;
            library.module = pwr::os::loadLibrary(path);
            if (library.module == nullptr) {
                std::fprintf(stderr, "ERROR: cannot load the plug-in library %s\n", path.c_str());
                continue;
            }
            const auto create =
                reinterpret_cast<CreatePluginsFn>(pwr::os::getProcAddress(library.module, "createPlugins"));
            library.destroy =
                reinterpret_cast<DestroyPluginsFn>(pwr::os::getProcAddress(library.module, "destroyPlugins"));
            library.plugins = create != nullptr && library.destroy != nullptr ? create(&environment) : nullptr;
            m_libraries.push_back(library);
            for (int i = 0; library.plugins != nullptr && i < library.plugins->count; ++i) {
                if (library.plugins->plugins[i] != nullptr) {
                    all.push_back(library.plugins->plugins[i]);
                }
                if (auto* collector = dynamic_cast<CollectorPlugin*>(library.plugins->plugins[i])) {
                    collectors.push_back(collector);
                }
            }
        }
        if (collectors.empty()) {
            std::fprintf(stderr, "ERROR: no collector plug-in found in %s\n", directory.c_str());
            return false;
        }
        return true;
    }

    std::vector<CollectorPlugin*> collectors;
    std::vector<Plugin*> all;

  private:
    struct Library {
        pwr::os::ModuleHandle module = nullptr;
        DestroyPluginsFn destroy = nullptr;
        PluginArray* plugins = nullptr;
    };
    std::vector<Library> m_libraries;
};

// The directory of this program's plug-in libraries: "plugins" beside it.
std::string pluginDirectory() {
    static const int anchor = 0;
    const std::filesystem::path program(pwr::os::modulePathOf(&anchor));
    return (program.parent_path() / "plugins").string();
}

bool isKeyword(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// The operation keywords of the files' operation statements, with their categories. A file
// that cannot be read is left to the parse, which reports it.
std::map<std::string, std::set<std::string>> operationKeywords(const std::vector<std::string>& files) {
    std::map<std::string, std::set<std::string>> keywords;
    const auto collect = [&keywords](std::vector<std::string>& tokens) {
        const std::string& kind = tokens[2];
        const std::string& keyword = tokens[3];
        if (tokens[1] != "MODEL" && kind != "CAPABILITY" && kind != "INHERIT" && keyword != "MSG" &&
            keyword != "CONSTANT" && isKeyword(keyword)) {
            std::set<std::string>& categories = keywords[keyword];
            if (isKeyword(tokens[4])) {
                categories.insert(tokens[4]);
            }
        }
        return 0;
    };
    for (const std::string& path : files) {
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            try {
                pwr::parseConfigStatements(file, collect);
            } catch (const std::string&) {
                // The parse reports the statement.
            }
            std::fclose(file);
        }
    }
    return keywords;
}

std::string joined(const pwr::PWSet<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

Settings settingsOf(const pwr::Operation& operation) {
    if (const auto* recorded = dynamic_cast<const RecordedOperation*>(&operation)) {
        return recorded->settings;
    }
    if (const auto* constants = dynamic_cast<const pwr::CONSTANTOperation*>(&operation)) {
        return Settings(constants->begin(), constants->end());
    }
    return {};
}

const char* commandName(pwr::PVOpCommand command) {
    switch (command) {
        case pwr::PV_OP_READ:
            return "read";
        case pwr::PV_OP_WRITE:
            return "write";
        default:
            return "no command";
    }
}

void printGroup(const char* heading, const pwr::TriggerGroup& group) {
    if (group.triggers.empty()) {
        return;
    }
    std::printf("      %s: %s", heading, joined(group.triggers).c_str());
    if (!group.notifierNames.empty()) {
        std::printf("; notifiers %s", joined(group.notifierNames).c_str());
    }
    if (!group.tracepointNames.empty()) {
        std::printf("; tracepoints %s", joined(group.tracepointNames).c_str());
    }
    std::printf("\n");
}

void printMessage(const pwr::InputMsg& message) {
    std::printf("    message %s: id %d, %s, cpu %s\n", message.getFullName().c_str(), message.getMsgID(),
                commandName(message.getCommand()), message.getCPUString().c_str());
    printGroup("triggers", pwr::Parser::getTriggerGroup(message, false));
    printGroup("max-detail triggers", pwr::Parser::getTriggerGroup(message, true));
    for (const pwr::Operation* operation : message) {
        std::string settings;
        for (const auto& [key, value] : settingsOf(*operation)) {
            settings += (settings.empty() ? "" : ", ") + key + "=" + value;
        }
        std::printf("      operation %s (%s): %s\n", operation->getName().c_str(),
                    operation->getOperation().c_str(), settings.c_str());
    }
}

void printCapability(const pwr::ConfigCap& cap) {
    std::printf("  capability %s: name %s, help \"%s\"", cap.getConfigfilePrefix().c_str(),
                cap.getName().empty() ? "-" : cap.getName().c_str(), cap.getDescription().c_str());
    if (!cap.getGroups().empty()) {
        std::printf(", groups %s", joined(cap.getGroups()).c_str());
    }
    std::printf("%s\n", cap.isHidden() ? ", hidden" : "");
}

// The prefixes that the platform or one of its ancestors has messages for.
std::set<std::string> prefixesOf(const pwr::Platform& platform) {
    std::set<std::string> prefixes;
    for (const pwr::Platform* p = &platform; p != nullptr; p = p->getParent()) {
        for (const auto& entry : p->getMessageNames()) {
            prefixes.insert(entry.first.substr(p->getName().size() + 1));
        }
    }
    return prefixes;
}

void printPlatform(const pwr::Parser& model, const pwr::Platform& platform) {
    std::printf("platform %s", platform.getName().c_str());
    if (platform.getParent() != nullptr) {
        std::printf(", parent %s", platform.getParent()->getName().c_str());
    }
    std::printf("\n");
    if (!platform.getSpecifiers().empty()) {
        std::printf("  specifiers:");
        for (const auto& specifier : platform.getSpecifiers()) {
            std::printf(" %s", specifier->toString().c_str());
        }
        std::printf("\n");
    }
    for (const auto& entry : platform.getConfigCaps()) {
        printCapability(*entry.second);
    }
    for (const std::string& prefix : prefixesOf(platform)) {
        pwr::InheritMode mode = pwr::INHERIT_OVERRIDE;
        const bool extends = platform.getInheritMode(prefix, mode) && mode == pwr::INHERIT_EXTEND;
        std::printf("  prefix %s%s\n", prefix.c_str(), extends ? ", extends its parent's" : "");
        std::vector<pwr::InputMsg*> messages;
        model.getMessagesFor_i(messages, "NAME=" + platform.getName(), prefix);
        for (const pwr::InputMsg* message : messages) {
            printMessage(*message);
        }
    }
}

// Keeps what is logged, to be said once however many platforms say it.
class KeptLogger : public pwr::Logger {
  public:
    void output() override { text.append(lineBuffer().data(), lineBuffer().size()); }
    std::string text;
};

// The features of each platform a run can be on, checked as a run on that platform checks
// them: true when none is refused. A platform that inherits its parent's features says what the parent's says:
// each line is said once.
bool checkFeatures(const pwr::PVConfigFileParser& parser, const std::vector<Plugin*>& plugins,
                   const pwr::SystemMetadata& system, PluginEnvironment& environment, pwr::Logger& diagnostics) {
    GenericMetricPlugin generic;
    FeatureNames names;
    bool accepted = true;
    std::set<std::string> said;
    for (const auto& entry : parser.getParser()->getPlatformTable().getPlatforms()) {
        // A run is on a platform its specifiers identify: one without them only passes its
        // features on.
        if (entry.second->getSpecifiers().empty()) {
            continue;
        }
        KeptLogger kept;
        environment.setErrorLogger(&kept);
        environment.setDebugLogger(&kept);
        const std::string platform = "NAME=" + entry.second->getName();
        // The architecture details, read as a run reads them before any feature.
        accepted = parser.checkArchitectureValues(platform) && accepted;
        names.forgetNames();
        for (const Plugin* plugin : plugins) {
            std::vector<pwr::PluginCapability*> capabilities;
            plugin->getAllCapabilities(capabilities);
            for (const pwr::PluginCapability* capability : capabilities) {
                names.notePluginFeature(*capability);
                // The values the configuration gives the plug-in's feature, read as a run
                // reads them before it sets the feature up.
                const auto* metric = dynamic_cast<const pwr::MetricPluginCapability*>(capability);
                if (metric != nullptr && !metric->getConfigFilePrefix().empty()) {
                    accepted = parser.checkFeatureValues(metric->getName(), platform, metric->getConfigFilePrefix()) &&
                               accepted;
                }
            }
        }
        std::vector<pwr::PluginCapability*> own;
        generic.getAllCapabilities(own);
        for (const pwr::PluginCapability* capability : own) {
            names.notePluginFeature(*capability);
        }
        const std::vector<const pwr::ConfigCap*> features = configurationFeaturesOf(parser, platform, names);
        accepted = refusedRuleFeatures(parser, platform, features, system).empty() && accepted;
        environment.setErrorLogger(&diagnostics);
        environment.setDebugLogger(&diagnostics);
        for (std::size_t start = 0; start < kept.text.size();) {
            const std::size_t end = std::min(kept.text.find('\n', start), kept.text.size() - 1) + 1;
            const std::string line = kept.text.substr(start, end - start);
            if (said.insert(line).second) {
                std::fputs(line.c_str(), stderr);
            }
            start = end;
        }
    }
    return accepted && names.refusedNames().empty();
}

// Parses the files with the collector, prints the model and checks the features: 0, or 1
// when they do not parse or a feature is refused.
int dump(const std::vector<std::string>& files, DumpCollector& collector, const std::vector<Plugin*>& plugins,
         PluginEnvironment& environment, pwr::Logger& diagnostics) {
    const pwr::SystemMetadata system;
    pwr::PVConfigFileParser& parser = *pwr::PVConfigFileParser::instance();
    if (parser.parse(files, {&collector}, system) != 0) {
        parser.destroy();
        return 1;
    }
    const pwr::Parser& model = *parser.getParser();
    for (const auto& entry : model.getPlatformTable().getPlatforms()) {
        printPlatform(model, *entry.second);
    }
    const bool accepted = checkFeatures(parser, plugins, system, environment, diagnostics);
    parser.destroy();
    return accepted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (pwr::tools::printToolHelpWhenAsked(argc, argv, "pvconfig-dump FILE...",
                                           "Parses collection configuration files as a run does, prints the platforms, capabilities and resolved messages, and refuses the features a run would refuse, saying why.")) {
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: pvconfig-dump FILE...\n");
        return 2;
    }
    // Each stream line by line, so that the two written to one file keep their lines whole.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    pwr::StderrLogger diagnostics;
    pwr::NullLogger nothing;
    PluginEnvironment environment;
    environment.setVerbosity(PW_LOG_LEVEL_WARNING);
    environment.setErrorLogger(&diagnostics);
    environment.setDebugLogger(&diagnostics);
    environment.setNullLogger(&nothing);
    g_pluginEnvironment = &environment;

    const std::vector<std::string> files(argv + 1, argv + argc);
    int status = 1;
    {
        ProgramPlugins plugins;
        if (plugins.load(pluginDirectory(), environment)) {
            // The keyword scan reads the files once more: the parse says what is wrong with them.
            environment.setErrorLogger(&nothing);
            environment.setDebugLogger(&nothing);
            const std::map<std::string, std::set<std::string>> keywords = operationKeywords(files);
            environment.setErrorLogger(&diagnostics);
            environment.setDebugLogger(&diagnostics);
            DumpCollector collector(keywords, plugins.collectors);
            status = dump(files, collector, plugins.all, environment, diagnostics);
        }
    }
    g_pluginEnvironment = nullptr;
    return status;
}

