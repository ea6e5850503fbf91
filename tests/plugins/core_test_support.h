// Helpers for the tests of the core plug-in library: the library loaded with its plug-ins,
// a default clock the test steers, machines of a few threads, and section files built
// record by record.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "os/dynlib.h"
#include "plugins/core/collection/section_descriptor.h"
#include "runtime/clock_source.h"
#include "support/test_support.h"

namespace pwr::test {

inline constexpr const char* kPV2ResultFileUUID = "6a2e7530-4d66-11e4-916c-0800200c9a66";
inline constexpr const char* kConstantCollectorUUID = "60951310-9822-11e4-bd06-0800200c9a66";

// libPVCore with the plug-ins of its createPlugins, given back when the object goes.
class CoreLibrary {
  public:
    CoreLibrary() {
        m_module = pwr::os::loadLibrary(binDir() + "/plugins/libPVCore.so");
        if (m_module == nullptr) {
            ADD_FAILURE() << pwr::os::loadError();
            return;
        }
        auto create = reinterpret_cast<CreatePluginsFn>(pwr::os::getProcAddress(m_module, "createPlugins"));
        m_destroy = reinterpret_cast<DestroyPluginsFn>(pwr::os::getProcAddress(m_module, "destroyPlugins"));
        m_array = create(g_pluginEnvironment);
    }
    ~CoreLibrary() {
        if (m_destroy != nullptr) {
            m_destroy(m_array);
        }
        if (m_module != nullptr) {
            pwr::os::freeLibrary(m_module);
        }
    }
    CoreLibrary(const CoreLibrary&) = delete;
    CoreLibrary& operator=(const CoreLibrary&) = delete;

    const PluginArray* array() const { return m_array; }
    // The plug-in with the UUID, as T; null when there is none.
    template <typename T>
    T* find(const std::string& uuid) const {
        for (int i = 0; m_array != nullptr && i < m_array->count; ++i) {
            if (m_array->plugins[i]->getUUID() == uuid) {
                return dynamic_cast<T*>(m_array->plugins[i]);
            }
        }
        return nullptr;
    }

  private:
    pwr::os::ModuleHandle m_module = nullptr;
    DestroyPluginsFn m_destroy = nullptr;
    PluginArray* m_array = nullptr;
};

// A clock whose reading the test sets; the default clock while the object lives.
class SteeredClock : public pwr::PVClockSource {
  public:
    SteeredClock() : PVClockSource("d6f7c3a2-8e1b-4c5d-9a0f-1b2c3d4e5f60", "STEERED", "test clock") {
        m_previous = g_pluginEnvironment->getDefaultClock();
        g_pluginEnvironment->setDefaultClock(this);
    }
    ~SteeredClock() override { g_pluginEnvironment->setDefaultClock(m_previous); }
    float getFrequencyMHz() const override { return 1.0f; }
    uint64_t getTimestamp() const override { return now; }

    uint64_t now = 0;

  private:
    pwr::PVClockSource* m_previous = nullptr;
};

// A system of one package whose threads 0 .. threads - 1 sit two to a core.
inline pwr::SystemMetadata machineWithThreads(int threads) {
    pwr::SystemMetadata system;
    system.appVersion = 0x07EA0100;  // 2026.1.0
    system.hostName = "bench-host";
    for (int thread = 0; thread < threads; ++thread) {
        system.cpuTopology.addNode(thread, thread / 2, -1, 0);
    }
    return system;
}

// One wire-form record.
struct Record {
    uint64_t tsc;
    uint16_t cpu;
    uint8_t id;
    std::vector<uint8_t> payload;
};

inline void appendRecord(std::vector<uint8_t>& bytes, const Record& record) {
    pv_driver_msg_wire header{};
    header.tsc = record.tsc;
    header.cpuidx = record.cpu;
    header.plugin_id = 1;
    header.metric_id = 2;
    header.msg_id = record.id;
    header.payload_len = static_cast<uint16_t>(record.payload.size());
    const auto* raw = reinterpret_cast<const uint8_t*>(&header);
    bytes.insert(bytes.end(), raw, raw + sizeof(header));
    bytes.insert(bytes.end(), record.payload.begin(), record.payload.end());
}

// A section: a descriptor (no clock) counting the body, then the body.
inline std::vector<uint8_t> sectionWithBody(uint16_t sorting, const std::vector<uint8_t>& body) {
    const SectionDescriptor descriptor = makeSectionDescriptor(body.size(), sorting, "");
    std::vector<uint8_t> bytes(sizeof(descriptor) + body.size());
    std::memcpy(bytes.data(), &descriptor, sizeof(descriptor));
    std::copy(body.begin(), body.end(), bytes.begin() + sizeof(descriptor));
    return bytes;
}

// A collector section of the records.
inline std::vector<uint8_t> sectionBytes(uint16_t sorting, const std::vector<Record>& records) {
    std::vector<uint8_t> body;
    for (const Record& record : records) {
        appendRecord(body, record);
    }
    return sectionWithBody(sorting, body);
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pwr::test
