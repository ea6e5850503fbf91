// Test support for platform identification: an immediate reader whose answer the test sets,
// and a fixture on the demo machine (with the driver fixture's state directory and program
// directory) that parses configuration files against the configuration tests' collectors
// and owns what identification fills.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/config/config_test_support.h"
#include "config/pv_config_file_parser.h"
#include "controller/arch_details.h"
#include "controller/config_files.h"
#include "controller/driver_test_support.h"
#include "controller/platform_identification.h"

namespace pwr::test {

// Records each request as "<operation> KEY=VALUE ..." and answers with the results set.
class FakeImmediateReader : public ImmediateReader {
  public:
    int doImmediateRead(Results& results, const std::string& operation, const Settings& settings,
                        const pwr::SystemMetadata&) override {
        std::string call = operation;
        for (const auto& [key, value] : settings) {
            call += " " + key + "=" + value;
        }
        calls.push_back(call);
        results.insert(results.end(), answer.begin(), answer.end());
        return status;
    }

    std::vector<std::string> calls;
    Results answer;
    int status = 0;
};

inline std::string shippedConfig() {
    return sourceDir() + "/data/configs/PavritConfig.txt";
}
inline std::string archDetailsFixture() {
    return configFixture("vessamor_arch_details.txt");
}

// A configuration file of the test's own.
inline std::string writeConfig(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    writeFile(path, text);
    return path;
}

// The shipped configuration without its architecture details, written in the directory: the
// platforms of the demo machine for tests that give the details themselves.
inline std::string shippedPlatforms(const std::string& dir) {
    std::ifstream in(shippedConfig());
    std::string text;
    for (std::string line; std::getline(in, line);) {
        if (line.find("_ARCH-DETAILS_") == std::string::npos) {
            text += line + "\n";
        }
    }
    return writeConfig(dir, "platforms.txt", text);
}

// An event-trace operation: a provider may be given several event ids.
class EventTraceOperation : public TestOperation {
  public:
    EventTraceOperation() : TestOperation("ETW", {"PROVIDER-NAME", "PROVIDER-KEYWORD", "PROVIDER-EVENTID"}) {}
    int set(const std::string& key, const std::string& value) override {
        settings.emplace_back(key, value);
        return 0;
    }
    Operation* clone() const override { return new EventTraceOperation(*this); }
};

// The register, ConfigDB, telemetry, file and event-trace operations of the shipped configuration,
// offered by a collector of their own and never available: their messages are parsed and then
// dropped.
struct UnavailableRegisterCollector {
    UnavailableRegisterCollector() : plugin("registers") {
        // The categories of the program's own operations: also an operation this system does
        // not offer has its categories checked.
        plugin.offer(unavailable(plugin, new TestOperation("MSR", {"ADDRESS", "TYPE", "VALUE", "SIZE"})));
        plugin.offer(unavailable(plugin, new TestOperation("PCI", {"BUS", "DEVICE", "FUNCTION", "OFFSET", "VALUE",
                                                                   "VALUE-MASK", "SIZE"})));
        plugin.offer(unavailable(plugin, new TestOperation("MMIO", {"ADDRESS", "VALUE", "GBE", "VALUE-MASK", "BUS",
                                                                    "DEVICE", "FUNCTION", "BAR-OFFSET", "ADDR-MASK",
                                                                    "ADDR-OFFSET", "SIZE"})));
        plugin.offer(unavailable(plugin, new TestOperation("TELEM", {"UNIT", "ID"})));
        plugin.offer(unavailable(plugin, new TestOperation("CONFIGDB", {"ADDRESS", "PORT", "OFFSET"})));
        plugin.offer(unavailable(plugin, new TestOperation("FILE", {"PATH", "SIZE", "RECURSION-LEVEL"})));
        plugin.offer(unavailable(plugin, new TestOperation("AGGR-TELEM", {"COUNTER-NAME", "SAMPLE-ID", "ENDPOINT-ID",
                                                                           "GUID"})));
        plugin.offer(unavailable(plugin, new EventTraceOperation()));
        plugin.offer(unavailable(plugin, new TestOperation("AGGR-TELEM", {"COUNTER-NAME", "SAMPLE-ID", "ENDPOINT-ID",
                                                                           "GUID"})));
    }
    TestCollectorPlugin plugin;
};

class IdentificationTest : public DriverTest {
  protected:
    ~IdentificationTest() override {
        pwr::PVConfigFileParser::instance()->destroy();
        m_env.env().setDefaultClock(nullptr);
        freePVSystemClockSources(m_systemClocks);
    }

    int parse(const std::vector<std::string>& files) {
        return pwr::PVConfigFileParser::instance()->parse(files, m_collectorList, m_metadata);
    }
    const pwr::PVConfigFileParser& parser() { return *pwr::PVConfigFileParser::instance(); }

    // A topology builder that records its calls and answers with m_topologyResult.
    TopologyBuilder recordingTopology() {
        return [this](pwr::SystemMetadata&, uint64_t cores) {
            m_topologyCalls.push_back(cores);
            return m_topologyResult;
        };
    }

    pwr::SystemMetadata m_metadata;
    TestCollectors m_collectors;
    UnavailableRegisterCollector m_registers;
    FakeImmediateReader m_reader;
    pwr::PVClockSource* m_defaultClock = nullptr;
    std::vector<pwr::PVClockSource*> m_systemClocks;
    std::vector<pwr::PVClockSource*> m_syncClocks;
    std::vector<std::unique_ptr<::Specifier>> m_specifiers;
    IdentificationContext m_identification{m_reader, m_defaultClock, m_systemClocks, m_syncClocks,
                                           m_specifiers};
    std::vector<uint64_t> m_topologyCalls;
    int m_topologyResult = 0;
    uint64_t m_coresPerModule = 99;
    ArchDetailsContext m_archDetails{recordingTopology(), PluginEnvironment::kInvalidHandle,
                                     m_coresPerModule, recordingTopology()};
    int m_specifierFlags = -1;
    std::vector<CollectorPlugin*> m_collectorList{&m_collectors.core, &m_collectors.mailbox,
                                                  &m_registers.plugin};
    ConfigurationContext m_configuration{m_collectorList, m_identification, m_archDetails, m_specifierFlags};
};

}  // namespace pwr::test
