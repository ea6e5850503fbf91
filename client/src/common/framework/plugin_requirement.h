// Requirements: conditions on the system of the run (and its options) that a capability
// or an operation needs before it is offered. Each kind tests one property of the
// system metadata; a requirement may be negated. Plug-ins derive their own kinds and
// implement isPluginRequirementSatisfied_i.
//
// Evaluation keeps one piece of process-wide state: the notices about a missing
// integrated graphics device and about features disabled by enhanced sign-in security
// are printed once per process; resetProcessNotices starts them afresh for a new run.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/fms.h"

struct DriverInterface;

namespace pwr {

struct SystemMetadata;

// The options of a run, as (key, value) pairs in the order given.
using OptionPairs = std::vector<std::pair<std::string, std::string>>;

enum PluginRequirementResult : int {
    PLUGIN_REQUIREMENT_NOT_SUITABLE = 0,
    PLUGIN_REQUIREMENT_NO_REQUIREMENTS = 1,
    PLUGIN_REQUIREMENT_ALL_MET = 2,
};

class PluginRequirement {
  public:
    PluginRequirement(const std::string& name, bool negative) : m_name(name), m_negative(negative) {}
    virtual ~PluginRequirement() = default;

    const std::string& getName() const { return m_name; }

    // The kind's test, inverted for a negative requirement; logs the result at DEBUG.
    bool isPluginRequirementSatisfied(const SystemMetadata& system, const OptionPairs& options) const;

    // Forgets which notices were printed, so that a following run prints them again.
    static void resetProcessNotices();

  protected:
    PluginRequirement(const PluginRequirement&) = default;
    PluginRequirement& operator=(const PluginRequirement&) = default;

    virtual bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                const OptionPairs& options) const = 0;

  private:
    std::string m_name;
    bool m_negative;
};

// Family and model equal, and the steppings equal when both are non-zero.
class FMSPluginRequirement : public PluginRequirement {
  public:
    FMSPluginRequirement(const FMS fms, bool negative) : PluginRequirement("FMS", negative), m_fms(fms) {}

  protected:
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                        const OptionPairs& options) const override;

  private:
    FMS m_fms;
};

// The system's SCU version equals the given one.
class SCUPluginRequirement : public PluginRequirement {
  public:
    SCUPluginRequirement(const uint32_t version, bool negative)
        : PluginRequirement("SCU", negative), m_version(version) {}

  protected:
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                        const OptionPairs& options) const override;

  private:
    uint32_t m_version;
};

// The system's OS name equals the given one exactly.
class OSNamePluginRequirement : public PluginRequirement {
  public:
    OSNamePluginRequirement(const std::string& osName, bool negative)
        : PluginRequirement("OS", negative), m_osName(osName) {}

  protected:
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                        const OptionPairs& options) const override;

  private:
    std::string m_osName;
};

// An integrated graphics device is present. Without one, the first test in the process
// prints and queues a notice.
class IGFXPresentPluginRequirement : public PluginRequirement {
  public:
    explicit IGFXPresentPluginRequirement(bool negative = false) : PluginRequirement("IGFX", negative) {}

  protected:
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                        const OptionPairs& options) const override;
};

// The PCH name occurs anywhere in the system's platform name text.
class PCHPluginRequirement : public PluginRequirement {
  public:
    PCHPluginRequirement(const std::string& pchName, bool negative)
        : PluginRequirement("PCH", negative), m_pchName(pchName) {}

  protected:
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                        const OptionPairs& options) const override;

  private:
    std::string m_pchName;
};

// Enhanced sign-in security is off. When it is on, the feature (the requirement's name)
// is reported as disabled, once per feature and process.
class VTIODisablePluginRequirement : public PluginRequirement {
  public:
    explicit VTIODisablePluginRequirement(const std::string& featureName)
        : PluginRequirement(featureName, false) {}

  protected:
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                        const OptionPairs& options) const override;
};

// Requirements evaluated together: mode true needs every member (AND), mode false any
// member (OR); the first member that decides ends the evaluation. An empty group holds.
// The group owns its members.
class PluginRequirementGroup : public PluginRequirement {
  public:
    explicit PluginRequirementGroup(bool mode = true) : PluginRequirement("SYSTEM", false), m_mode(mode) {}
    ~PluginRequirementGroup() override;
    PluginRequirementGroup(const PluginRequirementGroup&) = delete;
    PluginRequirementGroup& operator=(const PluginRequirementGroup&) = delete;

    // Appends the member and takes ownership; true.
    bool addPluginRequirement(PluginRequirement* requirement);

  protected:
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                        const OptionPairs& options) const override;

  private:
    bool m_mode;
    std::vector<PluginRequirement*> m_members;
};

// The collection driver's version is at least the minimum. The driver interface is not
// owned.
class DriverRequirement : public PluginRequirement {
  public:
    DriverRequirement(uint64_t minimumVersion, DriverInterface* driver)
        : PluginRequirement("DriverRequirement", false), m_driver(driver), m_minimumVersion(minimumVersion) {}

  protected:
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                        const OptionPairs& options) const override;

  private:
    DriverInterface* m_driver;
    uint64_t m_minimumVersion;
};

}  // namespace pwr
