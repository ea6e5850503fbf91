// A set-up of PMC counters against the simulated collection driver on the demo machine: the
// collector that runs immediate register accesses, the messages and metadata a set-up
// appends, and the writes the driver logged.
#pragma once
#include <string>
#include <vector>

#include "config/input_msg.h"
#include "framework/metadata.h"
#include "plugins/core/collection/driver_connection.h"
#include "plugins/core/collection/kernel_collector.h"
#include "plugins/core_test_support.h"
#include "sim/sim_driver_support.h"

namespace pwr::test {

class PmcSimTest : public SimDriverTest {
  protected:
    explicit PmcSimTest(PWLogLevel verbosity = PW_LOG_LEVEL_WARNING) : m_env(verbosity) {
        s_collector = &m_collector;
        pwr::setCollectorLookup([](const std::string&) -> CollectorPlugin* { return s_collector; });
    }
    ~PmcSimTest() override {
        clearResults();
        pwr::setCollectorLookup(nullptr);
        s_collector = nullptr;
        DriverConnection::instance().forget();
    }
    void SetUp() override {
        SimDriverTest::SetUp();
        reconnect();
    }
    void reconnect() {
        DriverConnection::instance().forget();
        m_env.env().setPavritDrvHandle(m_device);
        m_env.env().setPavritDrvVersion(0x030400);
    }
    // Forgets the messages and metadata of earlier set-ups.
    void clearResults() {
        for (pwr::InputMsg* message : m_messages) {
            delete message;
        }
        for (pwr::Metadata* record : m_metadata) {
            delete record;
        }
        m_messages.clear();
        m_metadata.clear();
    }
    std::vector<std::string> writes() const { return linesStartingWith(log(), "write "); }
    std::string logged() { return m_env.errors().text() + m_env.debug().text(); }
    // The ADDRESS setting of an operation, as decimal text.
    static std::string address(const pwr::Operation* operation) {
        std::string text;
        operation->getSetting("ADDRESS", text);
        return text;
    }

    ScopedEnvironment m_env;
    PVKernelCollector m_collector;
    static inline PVKernelCollector* s_collector = nullptr;
    std::vector<pwr::InputMsg*> m_messages;
    std::vector<pwr::Metadata*> m_metadata;
};

}  // namespace pwr::test
