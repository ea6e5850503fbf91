// A collection set-up against the simulated collection driver on the demo machine: the
// kernel-driver collector answers every immediate read and write, the driver's request log
// shows the writes, and the set-up's input messages and metadata records are kept and freed.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/input_msg.h"
#include "framework/metadata.h"
#include "hw_operations/register_operations.h"
#include "plugins/core/collection/driver_connection.h"
#include "plugins/core/collection/kernel_collector.h"
#include "plugins/core_test_support.h"
#include "sim/sim_driver_support.h"

namespace pwr::test {

class SimCollectorTest : public SimDriverTest {
  protected:
    explicit SimCollectorTest(PWLogLevel verbosity = PW_LOG_LEVEL_WARNING) : m_env(verbosity) {
        s_collector = &m_collector;
        pwr::setCollectorLookup([](const std::string&) -> CollectorPlugin* { return s_collector; });
    }
    ~SimCollectorTest() override {
        clearResults();
        pwr::setCollectorLookup(nullptr);
        s_collector = nullptr;
        DriverConnection::instance().forget();
    }
    void SetUp() override {
        SimDriverTest::SetUp();
        reconnect();
    }
    // Connects the environment to the (re)loaded driver.
    void reconnect() {
        DriverConnection::instance().forget();
        m_env.env().setPavritDrvHandle(m_device);
        m_env.env().setPavritDrvVersion(0x030400);
    }
    // Frees the messages and records of earlier set-ups.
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
