// The identity values of the machine under test and what identification does with them:
// the CPU's family/model/stepping, the PCH and IO-extender device ids, the PCI devices
// present and the telemetry (PMT) GUIDs the collection driver loaded. Each specifier
// retrieves its value from the hardware or the system, and resolves the platform names
// that the collection configuration gives for it (MODEL statements of its type).
//
// These are the program's own specifiers; the conditions of the configuration's platform
// descriptions are the pwr:: specifiers of config/specifier.h.
#pragma once
#include <memory>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/xml_parser.h"
#include "framework/system_metadata.h"
#include "runtime/fms.h"

namespace pwr {
class PVConfigFileParser;
}

// The immediate hardware read through which the PCH and IO-extender specifiers read their
// device id: one operation of the type keyword with the settings, run once; the results are
// appended as (name, value) texts. 0 on success. The collector manager answers it.
class ImmediateReader {
  public:
    using Results = std::vector<std::pair<std::string, std::string>>;
    using Settings = std::map<std::string, std::string>;

    virtual ~ImmediateReader() = default;
    virtual int doImmediateRead(Results& results, const std::string& operation, const Settings& settings,
                                const pwr::SystemMetadata& metadata) = 0;
};

class Specifier {
  public:
    // 0. Appends the platform names the configuration gives for the value and records the
    // specifier in the metadata's specifier list. False when the parser fails.
    virtual bool resolvePlatformName(const pwr::PVConfigFileParser& parser,
                                     std::list<std::string>& platformNames, pwr::SystemMetadata& metadata);
    // 1.
    virtual ~Specifier() = default;
    // 2. Whether a value that matched no platform is reported as unsupported.
    virtual bool isPresent() const { return true; }
    // 3. Obtains the value into `value`; false when the machine has none. The metadata holds
    // the CPU's family and model already.
    virtual bool retrieve(const pwr::SystemMetadata& metadata, ImmediateReader& reader,
                          std::string& value) = 0;

    // retrieve into the specifier's own value.
    bool retrieveValue(const pwr::SystemMetadata& metadata, ImmediateReader& reader) {
        return retrieve(metadata, reader, m_value);
    }

    const std::string& getType() const { return m_type; }
    const std::string& getName() const { return m_name; }
    const std::string& getValue() const { return m_value; }

    Specifier(const Specifier&) = delete;
    Specifier& operator=(const Specifier&) = delete;

  protected:
    // An empty name is the type.
    Specifier(const std::string& type, const std::string& name)
        : m_type(type), m_name(name.empty() ? type : name) {}

    std::string m_type;  // the MODEL type in the configuration
    std::string m_name;  // the name in the metadata's specifier list
    std::string m_value;
};

class FMSSpecifier : public Specifier {
  public:
    FMSSpecifier() : Specifier("FMS", "CPU") {}

    // Family, model and stepping from CPUID leaf 1.
    void readCpuFMS();
    // Reads the processor first when no family is set; the value is "0x6.0x8c.0x1". Always true.
    bool retrieve(const pwr::SystemMetadata& metadata, ImmediateReader& reader, std::string& value) override;

    pwr::FMS fms;  // a family of 0: neither read nor given
};

// Has no value on any machine.
class SCUSpecifier : public Specifier {
  public:
    SCUSpecifier() : Specifier("SCU", "SCU") {}
    bool retrieve(const pwr::SystemMetadata&, ImmediateReader&, std::string&) override { return false; }

    std::string scu;
};

// The device id of the platform controller hub (PCI 0:31.0), in decimal.
class PCHSpecifier : public Specifier {
  public:
    PCHSpecifier() : Specifier("PCH", "PCH") {}
    bool retrieve(const pwr::SystemMetadata& metadata, ImmediateReader& reader, std::string& value) override;
    // One immediate PCI read of the vendor/device register; true with deviceId set.
    bool readDeviceID(ImmediateReader& reader);

    uint32_t deviceId = 0;  // 0 until read or given
};

// The device id of the IO extender (PCI 0:7.0), in decimal; only on the processors that
// have one.
class IOESpecifier : public Specifier {
  public:
    IOESpecifier() : Specifier("IOE", "IOE") {}
    bool isPresent() const override { return deviceId != 0; }
    bool retrieve(const pwr::SystemMetadata& metadata, ImmediateReader& reader, std::string& value) override;
    bool readDeviceID(ImmediateReader& reader);

    uint32_t deviceId = 0;
};

// The PCI devices present, each as "VENDOR=0x1ab2,DEVICE=0x9a49"; the value found during
// resolution is the last platform an accelerator matched.
class PCIAcceleratorSpecifier : public Specifier {
  public:
    PCIAcceleratorSpecifier() : Specifier("PCI", "PCI") {}
    bool resolvePlatformName(const pwr::PVConfigFileParser& parser, std::list<std::string>& platformNames,
                             pwr::SystemMetadata& metadata) override;
    bool isPresent() const override { return false; }
    // True with an empty value when any PCI device exists.
    bool retrieve(const pwr::SystemMetadata& metadata, ImmediateReader& reader, std::string& value) override;
    // Fills the candidates from the process's PCI device list; false when there is none.
    bool collectDevices();

    std::list<std::string> candidates;
};

// The telemetry GUIDs the collection driver loaded, each as "GUID=0x1a067102", and the
// GUIDs given in their place on the command line (--force-pmt).
class PMTSpecifier : public Specifier {
  public:
    PMTSpecifier() : Specifier("PMT", "PMT") {}
    bool resolvePlatformName(const pwr::PVConfigFileParser& parser, std::list<std::string>& platformNames,
                             pwr::SystemMetadata& metadata) override;
    bool isPresent() const override { return false; }
    // True with an empty value when any GUID is loaded.
    bool retrieve(const pwr::SystemMetadata& metadata, ImmediateReader& reader, std::string& value) override;
    // Fills the GUID list from the plug-in environment, in ascending order.
    void collectGUIDs();
    // Reads "source=target,..." (a target "SKIP" drops the source's platform) into the
    // emulation map; loads the telemetry description of every target GUID. False after an
    // ERROR line for an item that does not parse or a description that does not load.
    bool parseForcePMT(const std::string& text);

    std::list<std::string> guids;
    std::unordered_map<std::string, std::string> emulation;

  private:
    // The telemetry descriptions loaded for emulation targets; registered in the
    // environment while this specifier lives.
    std::vector<std::unique_ptr<XMLParser>> m_descriptions;
};

// Family.model[.stepping], each a number (decimal, or hexadecimal after "0x"), into out;
// false after WARNING lines.
bool parseFMSText(const std::string& text, pwr::FMS& out);

// Family 6 processors whose platform controller is part of the processor.
bool isSoCWithoutPCH(const pwr::FMS& fms);

// Makes the next resolution of the PCI and PMT specifiers record their entries in the
// metadata again (they are recorded once per identification).
void resetSpecifierRecording();
