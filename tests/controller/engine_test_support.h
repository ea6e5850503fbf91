// What the tests of the collection engine share: a controller with its named events, a
// collector manager of the test's own with TESTOP collectors, a default clock, and input
// messages of the TESTOP operation.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/input_msg.h"
#include "controller/controller.h"
#include "controller/managers.h"
#include "os/scoped_machine_model.h"
#include "os/sync.h"
#include "runtime/clock_source.h"
#include "support/engine_test_plugins.h"
#include "support/test_support.h"

namespace pwr::test {

class EngineTest : public ::testing::Test {
  protected:
    explicit EngineTest(PWLogLevel verbosity = PW_LOG_LEVEL_ERROR)
        : m_env(verbosity),
          m_dir(makeTempDir("engine") + "/"),
          m_base("PAVRIT_BASE_DIR", m_dir),
          m_state("PAVRIT_STATE_DIR", m_dir + "state") {
        std::filesystem::create_directories(m_dir + "plugins");
        m_env.env().setDefaultClock(&m_clock);
        // The controller makes the named events.
        Controller::instance()->init();
        for (int i = 0; i < kControllerEventCount; ++i) {
            event(static_cast<ControllerEvent>(i))->reset();
        }
    }
    ~EngineTest() override {
        m_manager.reset();
        for (pwr::InputMsg* message : m_messages) {
            delete message;
        }
        Controller::releaseInstance();
    }

    static pwr::os::Event* event(ControllerEvent which) {
        return static_cast<pwr::os::Event*>(getControllerEvents()[which]);
    }

    // A collector registered with the manager (SIDs in the order of the calls).
    TestOpCollector& addCollector(const std::string& uuid = kTestOpCollectorUUID) {
        m_collectors.push_back(std::make_unique<TestOpCollector>(uuid));
        m_manager->registerPlugin(m_collectors.back().get());
        return *m_collectors.back();
    }
    // A TESTOP message of the feature and metric.
    pwr::InputMsg* message(const std::string& name, const std::string& feature, int pluginId, int metricId,
                           const char* keyword = nullptr) {
        auto* message = new pwr::InputMsg(name, pluginId, metricId, 0);
        message->setFeatureName(feature);
        if (keyword == nullptr) {
            message->addOperation(new TESTOPOperation());
        } else if (std::string(keyword) == "CONSTANT") {
            message->addOperation(new pwr::CONSTANTOperation());
        } else {
            message->addOperation(new TESTOPOperation(keyword));
        }
        m_messages.push_back(message);
        return message;
    }
    // Configures the manager's collectors for the messages (one TESTOP message when none
    // is given): the number of threads.
    int configure(bool lowOverhead = false, uint32_t continuousMs = 0, int pollingMs = 100) {
        if (m_messages.empty()) {
            message("m", "feature", 1, 1);
        }
        m_metadata.continuousQuantum = continuousMs;
        std::vector<pwr::Metadata*> records;
        return m_manager->configureCollectors(m_messages, m_metadata, records, m_dir, m_dir + "PavritOutput.etl",
                                              lowOverhead, {}, {}, pollingMs);
    }
    // What the console received (the always-written texts) and the error logger.
    std::string console() { return m_env.debug().text(); }
    std::string errors() { return m_env.errors().text(); }
    // Every logged text, whichever logger took it.
    std::string logged() { return m_env.errors().text() + m_env.debug().text(); }

    ScopedEnvironment m_env;
    pwr::PVQPCClock m_clock;
    std::string m_dir;
    ScopedEnvVar m_base;
    ScopedEnvVar m_state;
    pwr::SystemMetadata m_metadata;
    std::vector<std::unique_ptr<TestOpCollector>> m_collectors;
    std::unique_ptr<CollectorManager> m_manager = std::make_unique<CollectorManager>();
    std::vector<pwr::InputMsg*> m_messages;
};

}  // namespace pwr::test
