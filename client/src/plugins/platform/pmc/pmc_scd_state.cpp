/*
 * Decodes three status words per sample into one state per device and records them in two
 * containers, one for power islands and one for D0ix states. initReports turns the built-in tables
 * into a device list of word, bit and element, and process only walks that list, so the layout is
 * stated in one place. The elements are made once and overwritten at each sample. initReports has
 * to succeed before a full-sized sample reaches process, which uses both containers without a null
 * check.
 */
#include "plugins/platform/pmc/pmc_scd_state.h"

#include <cstring>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"

namespace {

// Carries its bit explicitly because the island bits have gaps, unlike the D0ix tables below.
struct IslandRow {
    uint8_t bit;
    const char* name;
};

// Bits 0, 8 to 15 and 17 to 31 of the word have no row and are ignored.
constexpr IslandRow kIslands[] = {{1, "SATA"}, {2, "HDA"}, {3, "SEC"}, {4, "PCIE"},
                               {5, "LPSS"}, {6, "LPE"}, {7, "UFS"}, {16, "USB"}};
// The index is the bit number: DMA is bit 0 and I2C6 is bit 31. Inserting or removing a name
// shifts the meaning of every later bit. Some names, such as SATA and USB, are also islands; they
// get a separate element in each container.
constexpr const char* kD0ixWord1[] = {"DMA",   "PWM1", "PWM2", "HSUART1", "HSUART2", "SPI",  "SPARE1", "SPARE2",
                                      "EMMC",  "SDCARD", "SDIO", "MIPI",  "HDA",     "LPE",  "OTG",    "UFS",
                                      "GBE",   "SATA", "USB",  "SEC",     "PCI0",    "PCI1", "PCI2",   "PCI3",
                                      "DMA2",  "I2C0", "I2C1", "I2C2",    "I2C3",    "I2C4", "I2C5",   "I2C6"};
constexpr const char* kD0ixWord2[] = {"SMB", "GMM", "ISH"};
// Three words of four bytes; it has to follow kWords, because process copies that many words after
// checking this length.
constexpr std::size_t kPayloadBytes = 12;

}  // namespace

PMCSCDState::PMCSCDState() : SingleCapabilityPlugin(kPMCSCDStateUuid, "PMCSCDState") {
    auto capability = std::make_unique<pwr::MetricPluginCapability>("sc-dstate", "Measure South Complex D0ix State",
                                                                    "SC-DSTATE", 1, "device");
    capability->addGroupName("sys");
    addCapability(capability.release());
}

std::unique_ptr<SingleCapabilityImpl> PMCSCDState::makeImpl(int pluginSid) { return std::make_unique<Impl>(pluginSid); }

int PMCSCDState::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    try {
        // Exceptions thrown while the object is made or the reports are set up become a return
        // code here instead of reaching the caller.
        return ensureImpl().initReports(stream, system);
    } catch (const std::exception& error) {
        return warnException("initReports", error.what());
    }
}

// The qualified call goes straight to MetricPlugin, past anything the direct base class defines;
// the same holds for reset and initializeCollection below.
int PMCSCDState::processMetadata(const pwr::Metadata* metadata) { return MetricPlugin::processMetadata(metadata); }

Plugin::ResetReturnCode PMCSCDState::reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) {
    return MetricPlugin::reset(reason, timestamp, system);
}

int PMCSCDState::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                      const std::string& featureName, const pwr::OptionPairs& options,
                                      const pwr::SystemMetadata& system) {
    return MetricPlugin::initializeCollection(messages, metadata, featureName, options, system);
}

PMCSCDState::Impl::~Impl() {
    delete m_islands;
    delete m_d0ix;
    // m_devices holds each element once. The two element vectors hold the same pointers and must
    // not be deleted from as well.
    for (const Device& device : m_devices) {
        delete device.element;
    }
}

int PMCSCDState::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // A repeated call must stop here, or every device would be listed twice and the first
    // containers would leak.
    if (m_islands != nullptr) {
        return 0;
    }
    const pwr::EntityHandle* southComplex =
        pwr::EntityHandle::create("South Complex", "", pwr::EntityHandle::getSystemHandle());
    m_islands = new pwr::Metric("South Complex Power Island Status", pwr::Metric::SampledValue, "SC-ISLAND-STATE",
                                "sc-dstate", system, nullptr);
    m_d0ix = new pwr::Metric("South Complex D0ix State", pwr::Metric::SampledValue, "SC-D0IX-STATE", "sc-dstate",
                             system, nullptr);
    // Adds a device to the full list and to the sampling point of its container: word 0 goes to
    // the islands, words 1 and 2 to D0ix. Call order is therefore the order in which the elements
    // are handed over.
    const auto addDevice = [&](uint8_t word, uint8_t bit, const char* name) {
        auto* element = new pwr::DataElement(pwr::EntityHandle::create(name, "", southComplex), nullptr);
        m_devices.push_back({word, bit, element});
        (word == 0 ? m_islandElements : m_d0ixElements).push_back(element);
    };
    for (const IslandRow& island : kIslands) {
        addDevice(0, island.bit, island.name);
    }
    // The index is the value of the status bit, so a clear bit means ENABLED and a set bit
    // DISABLED.
    m_islandStates[0] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("ENABLED", ""));
    m_islandStates[1] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("DISABLED", ""));
    m_islands->setFiniteSetValues({m_islandStates[0], m_islandStates[1]});
    if (m_islands->setValueGroupInfo(pwr::FieldDescription("Power Island Status", "")) != 0) {
        PW_WARNING("WARNING: couldn't set value group info for power status metric in sc-dstate!\n");
        return 1;
    }
    if (m_islands->setEntityGroupInfo(pwr::FieldDescription("Device", "")) != 0) {
        PW_WARNING("WARNING: couldn't set entity group info for power status metric in sc-dstate!\n");
        return 1;
    }
    for (uint8_t bit = 0; bit < std::size(kD0ixWord1); ++bit) {
        addDevice(1, bit, kD0ixWord1[bit]);
    }
    for (uint8_t bit = 0; bit < std::size(kD0ixWord2); ++bit) {
        addDevice(2, bit, kD0ixWord2[bit]);
    }
    // Indexed by bit value as well: 0 is D0i0 and 1 is D0i3.
    m_d0ixStates[0] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("D0i0", ""));
    m_d0ixStates[1] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("D0i3", ""));
    m_d0ix->setFiniteSetValues({m_d0ixStates[0], m_d0ixStates[1]});
    if (m_d0ix->setValueGroupInfo(pwr::FieldDescription("D0ix State", "")) != 0) {
        PW_WARNING("WARNING: couldn't set value group info for D-state metric in sc-dstate!\n");
        return 1;
    }
    if (m_d0ix->setEntityGroupInfo(pwr::FieldDescription("Device", "")) != 0) {
        PW_WARNING("WARNING: couldn't set entity group info for D-state metric in sc-dstate!\n");
        return 1;
    }
    return 0;
}

int PMCSCDState::Impl::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    PW_INFO("INFO: SC-Dstate process msg TSC = %llu, cpuidx = %d, plugin ID = %d, metric ID = %d, msg ID = %d\n",
            static_cast<unsigned long long>(message->tsc), message->cpuidx, message->plugin_id, message->metric_id,
            message->msg_id);
    // Checked before any element changes. A shorter payload would make the copy below read past
    // its end; a longer one is accepted and only its first 12 bytes are used.
    if (message->payload == nullptr || message->payload_len < kPayloadBytes) {
        PW_WARNING("WARNING: sc-dstate sample at TSC %llu holds %d bytes, 12 expected; ignored\n",
                   static_cast<unsigned long long>(message->tsc), static_cast<int>(message->payload_len));
        return 1;
    }
    uint32_t words[kWords];
    // Copying avoids relying on the payload's alignment for 32-bit access.
    std::memcpy(words, message->payload, sizeof words);
    for (const Device& device : m_devices) {
        const pwr::DataDescriptor* const* states = device.word == 0 ? m_islandStates : m_d0ixStates;
        // For example, 0x00010002 in word 0 has bits 1 and 16 set, so SATA and USB are DISABLED
        // and the other islands ENABLED. In word 1, 0x2 puts PWM1 in D0i3 and the rest in D0i0.
        device.element->setValue(*states[(words[device.word] >> device.bit) & 1u]);
    }
    // One call hands over all islands under the same timestamp. If it fails, the D0ix states of
    // this sample are not recorded either.
    if (m_islands->setDataPoint(message->tsc, m_islandElements) != 0) {
        PW_WARNING("WARNING: couldn't set data for power status in sc-dstate!\n");
        return 1;
    }
    if (m_d0ix->setDataPoint(message->tsc, m_d0ixElements) != 0) {
        PW_WARNING("WARNING: couldn't set data for D-state in sc-dstate!\n");
        return 1;
    }
    return 0;
}

int PMCSCDState::Impl::finalizeReports() {
    // Kept in a variable so that a failure of the first container does not skip the second. Both
    // pointers are still null when initReports never ran, and the result is then 0.
    int result = 0;
    if (m_islands != nullptr && m_islands->finalize() != 0) {
        PW_WARNING("WARNING: couldn't finalize power status metric in sc-dstate!\n");
        result = 1;
    }
    if (m_d0ix != nullptr && m_d0ix->finalize() != 0) {
        PW_WARNING("WARNING: couldn't finalize D-state metric in sc-dstate!\n");
        result = 1;
    }
    return result;
}
