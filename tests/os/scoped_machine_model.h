// Test helpers: switch the machine model and environment variables for one scope.
#pragma once
#include <optional>
#include <string>

#include "os/env.h"
#include "os/machine_model.h"
#include "support/test_support.h"

namespace pwr::test {

// Sets an environment variable for the scope; restores the earlier value after it.
class ScopedEnvVar {
  public:
    ScopedEnvVar(const char* name, const std::string& value) : m_name(name), m_previous(os::getEnv(name)) {
        os::setEnv(name, value.c_str());
    }
    ~ScopedEnvVar() { os::setEnv(m_name, m_previous ? m_previous->c_str() : nullptr); }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

  private:
    const char* m_name;
    std::optional<std::string> m_previous;
};

// Makes the model file active for the scope (an empty path: no model).
class ScopedMachineModel {
  public:
    explicit ScopedMachineModel(const std::string& path) {
        m_variable.emplace("PAVRIT_MACHINE", path);
        m_loaded = os::reloadMachineModel();
    }
    ~ScopedMachineModel() {
        m_variable.reset();
        os::reloadMachineModel();
    }
    ScopedMachineModel(const ScopedMachineModel&) = delete;
    ScopedMachineModel& operator=(const ScopedMachineModel&) = delete;
    bool loaded() const { return m_loaded; }

  private:
    std::optional<ScopedEnvVar> m_variable;
    bool m_loaded = false;
};

inline std::string demoMachine() {
    return sourceDir() + "/sim/machines/demo.json";
}
inline std::string fixtureMachine(const std::string& name) {
    return sourceDir() + "/tests/fixtures/machines/" + name;
}

}  // namespace pwr::test
