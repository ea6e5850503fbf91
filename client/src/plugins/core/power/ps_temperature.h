// PMIC and skin temperatures, read from thermal-zone style files that hold thousandths of
// a degree Celsius. The sensors' files are found among the (path, content) pairs that the
// configuration's REQUIREMENTS and INIT reads give, checked by reading them, and then read
// at every sample; the temperatures go to the shared temperature handler.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/plugin_requirement.h"
#include "plugins/core/pending_reset.h"

namespace pwr {
class EntityHandle;
class ThermalSampleHandler;
}  // namespace pwr

class PSTemperature;

// One sensor's registration with the temperature handler.
struct ThermalSensor {
    pwr::ThermalSampleHandler* handler = nullptr;
    const pwr::EntityHandle* entity = nullptr;
    PSTemperature* owner = nullptr;
};

// Holds when the guarded feature's sensor file is found among the options and reads a
// positive number.
class PMICSkinPluginRequirement : public pwr::PluginRequirement {
  public:
    PMICSkinPluginRequirement(PSTemperature* owner, const std::string& feature);

  protected:
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                        const pwr::OptionPairs& options) const override;

  private:
    PSTemperature* m_owner;
    std::string m_feature;
};

class PSTemperature : public MetricPlugin {
  public:
    PSTemperature();
    ~PSTemperature() override;

    // A sensor's sample after a sleep counts with no duration (a resume from a deeper state
    // drops it); the sample itself is kept.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;
    // The help shows the features without reading the sensor files.
    PVDynamicHelpType getDynamicHelpDisplayType(const std::string& featureName,
                                                const pwr::OptionPairs& options,
                                                const pwr::SystemMetadata& system) override;

    // Find the sensor files among (path, content) pairs and check them; 0, or 1 when the
    // sensor (for the skin: both sensors) cannot be used.
    int checkPmicEntry(const pwr::OptionPairs& options);
    int checkSkinEntries(const pwr::OptionPairs& options);

    // The temperature file beside a sensor's file: its last path component, at most four
    // characters, replaced by "temp".
    static std::string temperatureFilePath(const std::string& path);
    // The temperature a sensor file holds, read now (thousandths of a degree); 0 when it cannot be
    // read or holds no temperature.
    static int32_t readFileNumber(const std::string& path);

    // Read back by tests.
    const std::string& pmicPath() const { return m_pmicPath; }
    const std::string& frontSkinPath() const { return m_frontSkinPath; }
    const std::string& backSkinPath() const { return m_backSkinPath; }
    bool frontSkinValid() const { return m_frontSkinValid; }
    bool backSkinValid() const { return m_backSkinValid; }

  protected:
    // Forgets the features, sensor files and checks of an earlier run.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    ThermalSensor* makeSensor(const char* entityName, const pwr::SystemMetadata& system);
    void releaseSensor(ThermalSensor*& sensor);
    // The whole degrees of a FILE sample; false, with a warning, when it holds none (and, with
    // why, the cause there in words).
    static bool fileTemperature(const pv_driver_msg& message, uint16_t& degrees, std::string* why = nullptr);

    ThermalSensor* m_pmicSensor = nullptr;
    ThermalSensor* m_frontSkinSensor = nullptr;
    ThermalSensor* m_backSkinSensor = nullptr;
    PendingReset m_pendingReset;
    bool m_pmicEnabled = false;
    bool m_skinEnabled = false;
    std::string m_pmicPath;
    std::string m_frontSkinPath;
    std::string m_backSkinPath;
    bool m_frontSkinValid = false;
    bool m_backSkinValid = false;
    // Per feature (PMIC, skin): whether a sample gave a temperature, and why the first that
    // gave none did not. A feature none of whose samples did says so as its reason.
    bool m_skinEntriesSaid = false;  // whether a skin sensor left out was said in this run
    bool m_pmicTaken = false;
    bool m_skinTaken = false;
    std::string m_pmicRefusal;
    std::string m_skinRefusal;
};
