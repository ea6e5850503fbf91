// The help of the tool for the platform it runs on: the option groups, the output formats
// of the writer plug-ins, the features of the metric plug-ins and, on request, the hidden
// debugging options; or the same help as JSON.
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/pv_config_file_parser.h"
#include "config/usage_text.h"
#include "controller/controller.h"
#include "controller/informational_actions.h"
#include "controller/managers.h"
#include "controller/metric_manager.h"
#include "controller/writer_manager.h"
#include "framework/plugin_environment.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {
constexpr const char* kJsonHelpFile = "PavritHelp.json";
constexpr int kJsonIndent = 4;
}  // namespace

// On success this returns 0 with the help in text; on -1 text is left as it was and the cause has
// been logged. With exportJson the caller gets the JSON in text, and the same JSON goes to
// kJsonHelpFile.
int Controller::printUsage(std::string& text, pwr::SystemMetadata& metadata, bool showHidden,
                           bool exportJson) {
    // An unknown processor ends the call here, before any plug-in is asked for its options.
    if (metadata.getFormattedCPUCodeName() == "Unknown") {
        PW_WARNING("WARNING: Unsupported platform: skipping usage.\n");
        PW_ERROR("ERROR: No help is available: the processor (CPU ID %s) is not a supported platform.\n",
                 formatFms(metadata.fms).c_str());
        return -1;
    }
    const pwr::PVConfigFileParser* parser = pwr::PVConfigFileParser::instance();
    const bool platformKnown = !metadata.platformName.empty();
    const bool hidden = showHidden || pwr::check_env("PW_DO_PRINT_HIDDEN_SWITCHES");
    // Stays null for plain help, which is how the end of the method tells the two kinds of output
    // apart.
    std::unique_ptr<nlohmann::json> json;
    if (exportJson) {
        json = std::make_unique<nlohmann::json>();
        pwr::usage::UsageText::formatJson(*json);
    }

    std::ostringstream main;
    main << "Usage: pavrit [general options] [post-processing options]";
    if (platformKnown) {
        main << " [collection options]";
    }
    if (hidden) {
        main << " [advanced debug options]";
    }
    main << "\n\n";
    main << pwr::usage::UsageText("General Options") << "\n";
    main << "\n" << pwr::usage::UsageText("Post-processing Options");

    std::ostringstream postProcessing;
    writerManager->printUsage(postProcessing, parser, metadata, metadata.platformName, hidden, json.get());
    main << "\n" << postProcessing.str() << "\n";

    // Kept in step with the usage line above: without a platform name neither mentions collection
    // options.
    if (platformKnown) {
        main << "\n" << pwr::usage::UsageText("Collection Options");
        std::ostringstream collection;
        metricManager->printUsage(collection, parser, metadata, metadata.platformName, hidden, json.get());
        main << collection.str();
    }
    if (hidden) {
        std::ostringstream advanced;
        pwr::usage::UsageText::printAdvancedDebugOptions(advanced, platformKnown, getPluginKindNames());
        main << "\n"
             << "Advanced debugging options: "
             << "\n"
             << advanced.str() << "\n";
    }

    // The plain text is composed in either case but handed out only here.
    if (!json) {
        text = main.str();
        return 0;
    }
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD, where the default
    // handler would throw. The false leaves other non-ASCII characters unescaped.
    const std::string jsonText = json->dump(kJsonIndent, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Asked before getFileOutputHandle, since the answer decides who deletes the logger: one that
    // was there already stays with its owner, one obtained for this call goes into owned and is
    // deleted on return.
    const bool ownLogger = !g_pluginEnvironment->hasFileOutputHandle();
    std::unique_ptr<pwr::Logger> owned;
    pwr::Logger* file = g_pluginEnvironment->getFileOutputHandle(kJsonHelpFile);
    if (ownLogger) {
        owned.reset(file);
    }
    auto* fileLogger = dynamic_cast<pwr::FileLogger*>(file);
    // Only a FileLogger can tell whether its file is open; another kind of logger counts as
    // written once it is not null.
    bool written = file != nullptr && (fileLogger == nullptr || fileLogger->isOpen());
    if (written) {
        file->write(jsonText.c_str());
        // Asked again after the write, so a file that is no longer open counts as a failure.
        written = fileLogger == nullptr || fileLogger->isOpen();
    }
    if (!written) {
        PW_ERROR("ERROR: Cannot write the JSON help to %s\n", kJsonHelpFile);
        return -1;
    }
    text = jsonText;
    return 0;
}
