// Helpers for the collection configuration tests, also used by the configuration fuzz
// target and benchmark (hence the relative includes).
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../support/test_support.h"
#include "../framework/test_plugins.h"
#include "config/operation.h"
#include "config/parser.h"
#include "framework/plugin_requirement.h"
#include "framework/system_metadata.h"

namespace pwr::test {

// An operation kind with fixed categories that keeps its settings in order; a key set twice
// is refused. Counts the live objects, so that tests see every clone deleted.
class TestOperation : public Operation {
  public:
    TestOperation(const std::string& keyword, const std::vector<std::string>& categories)
        : Operation(keyword) {
        for (const std::string& category : categories) {
            addCategory(category);
        }
        ++live;
    }
    TestOperation(const TestOperation& other) : Operation(other), settings(other.settings) { ++live; }
    ~TestOperation() override { --live; }

    int set(const std::string& key, const std::string& value) override {
        for (const auto& setting : settings) {
            if (setting.first == key) {
                return -1;
            }
        }
        settings.emplace_back(key, value);
        return 0;
    }
    bool getSetting(const std::string& key, std::string& value) const override {
        for (const auto& setting : settings) {
            if (setting.first == key) {
                value = setting.second;
                return true;
            }
        }
        return false;
    }
    OperationMetadata* getOperationMetadata() const override {
        return new OperationMetadata(getName(), getOperation(), 8);
    }
    Operation* clone() const override { return new TestOperation(*this); }

    std::vector<std::pair<std::string, std::string>> settings;
    static inline int live = 0;
};

// A requirement whose answer is fixed.
class FixedRequirement : public PluginRequirement {
  public:
    explicit FixedRequirement(bool met) : PluginRequirement("fixed", false), m_met(met) {}

  protected:
    bool isPluginRequirementSatisfied_i(const SystemMetadata&, const OptionPairs&) const override {
        return m_met;
    }

  private:
    bool m_met;
};

// Makes an operation of the plug-in unavailable on every system, with a requirement that
// the plug-in owns.
template <typename T>
T* unavailable(TestCollectorPlugin& plugin, T* operation) {
    operation->addRequirement(plugin.keep(new FixedRequirement(false)));
    return operation;
}

// The collectors of the configuration tests. "core" offers CONSTANT, COUNTER (categories
// INDEX and OFFSET) and SENSOR (never available); "mailbox" offers MAILBOX (category
// COMMAND). Without constants, CONSTANT is unavailable.
struct TestCollectors {
    explicit TestCollectors(bool constants = true) : core("core"), mailbox("mailbox") {
        core.offer(constants ? new CONSTANTOperation() : unavailable(core, new CONSTANTOperation()));
        core.offer(new TestOperation("COUNTER", {"INDEX", "OFFSET"}));
        core.offer(unavailable(core, new TestOperation("SENSOR", {"INDEX"})));
        mailbox.offer(new TestOperation("MAILBOX", {"COMMAND"}));
    }
    std::vector<CollectorPlugin*> all() { return {&core, &mailbox}; }

    TestCollectorPlugin core;
    TestCollectorPlugin mailbox;
    SystemMetadata system;
};

// The settings of an operation made by the tests, as "KEY=VALUE" texts.
inline std::vector<std::string> settingsOf(const Operation* operation) {
    std::vector<std::string> texts;
    if (const auto* test = dynamic_cast<const TestOperation*>(operation)) {
        for (const auto& setting : test->settings) {
            texts.push_back(setting.first + "=" + setting.second);
        }
    } else if (const auto* constants = dynamic_cast<const CONSTANTOperation*>(operation)) {
        for (const auto& setting : *constants) {
            texts.push_back(setting.first + "=" + setting.second);
        }
    }
    return texts;
}

// The names of a message's operations, in order.
inline std::vector<std::string> operationNames(const InputMsg& message) {
    std::vector<std::string> names;
    for (const Operation* operation : message) {
        names.push_back(operation->getName());
    }
    return names;
}

// The full names of messages, in order.
inline std::vector<std::string> fullNames(const std::vector<InputMsg*>& messages) {
    std::vector<std::string> names;
    for (const InputMsg* message : messages) {
        names.push_back(message->getFullName());
    }
    return names;
}

// A fixture file of the configuration tests.
inline std::string configFixture(const std::string& name) {
    return sourceDir() + "/tests/fixtures/configs/" + name;
}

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
