// A collection driver (and trace driver) in the test process: it answers the kernel-driver
// collector's requests from what the test sets and keeps every request it was sent, in
// order. Installed for the lifetime of a KernelDriverFixture, with a fresh environment and a
// fresh driver connection.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/operation.h"
#include "framework/plugin_environment.h"
#include "os/error.h"
#include "plugins/core/collection/driver_connection.h"
#include "plugins/core/collection/kernel_collector.h"
#include "support/test_support.h"

namespace pwr::test {

inline void* const kCollectionDriverHandle = reinterpret_cast<void*>(0x1000);
inline void* const kTraceDriverHandle = reinterpret_cast<void*>(0x2000);

struct SentRequest {
    void* handle;
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t outputSize;
};

// One record of the driver's name table.
struct NameRecord {
    uint16_t id;
    std::string name;
    uint16_t kind = 2;
};

// The name table reply for the records; a length field of 0 means the name and its NUL.
inline std::vector<uint8_t> nameTableReply(const std::vector<NameRecord>& records) {
    std::vector<uint8_t> reply(4, 0);
    const auto count = static_cast<uint16_t>(records.size());
    std::memcpy(reply.data(), &count, 2);
    for (const NameRecord& record : records) {
        const auto length = static_cast<uint16_t>(record.name.size() + 1);
        const uint16_t head[3] = {record.id, record.kind, length};
        const auto* raw = reinterpret_cast<const uint8_t*>(head);
        reply.insert(reply.end(), raw, raw + sizeof(head));
        reply.insert(reply.end(), record.name.begin(), record.name.end());
        reply.push_back(0);
    }
    return reply;
}

// The collectors of the simulated driver's table.
inline std::vector<NameRecord> standardCollectors() {
    return {{0, "MSR"},      {1, "MMIO"},         {2, "PCI"},     {3, "IPC"},     {4, "CONFIGDB"},
            {5, "NIVMOR"},   {6, "TELEM"},        {7, "PCH-MAILBOX"}, {8, "MAILBOX"}, {9, "WAKEUP"},
            {10, "PROC-NAME"}, {11, "WAKELOCK"}, {14, "PMT"}};
}

class FakeCollectionDriver : public DeviceControl {
  public:
    bool control(void* handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                 uint32_t outSize) override {
        const auto* bytes = static_cast<const uint8_t*>(in);
        requests.push_back({handle, code, std::vector<uint8_t>(bytes, bytes + (in != nullptr ? inSize : 0)), outSize});
        const auto failure = failures.find(code);
        if (failure != failures.end() && (failureHandle == nullptr || failureHandle == handle)) {
            pwr::os::setLastError(failure->second);
            return false;
        }
        if (handle != kCollectionDriverHandle) {
            return true;  // the trace driver accepts everything
        }
        auto* output = static_cast<uint8_t*>(out);
        if (output == nullptr && code != ioctl::kImmediate) {
            return true;  // a request without output
        }
        switch (code) {
            case ioctl::kGetNameIdMappings:
                std::memcpy(output, nameReply.data(), std::min<std::size_t>(nameReply.size(), outSize));
                return true;
            case ioctl::kGetAggregatorSize:
                std::memcpy(output, &aggregatorSize, std::min<uint32_t>(4, outSize));
                return true;
            case ioctl::kGetAggregatorBar:
                std::memcpy(output, aggregatorList.data(), std::min<std::size_t>(aggregatorList.size(), outSize));
                return true;
            case ioctl::kImmediate:
                return immediate(bytes, inSize, output, outSize);
            case ioctl::kReadContinuous:
                std::memcpy(output, continuous.data(), std::min<std::size_t>(continuous.size(), outSize));
                return true;
            default:
                return true;
        }
    }

    // The codes sent to a driver, in order.
    std::vector<uint32_t> codesTo(void* handle) const {
        std::vector<uint32_t> codes;
        for (const SentRequest& request : requests) {
            if (request.handle == handle) {
                codes.push_back(request.code);
            }
        }
        return codes;
    }
    // The requests of one code.
    std::vector<SentRequest> requestsOf(uint32_t code) const {
        std::vector<SentRequest> found;
        for (const SentRequest& request : requests) {
            if (request.code == code) {
                found.push_back(request);
            }
        }
        return found;
    }

    std::vector<uint8_t> nameReply = nameTableReply(standardCollectors());
    uint32_t aggregatorSize = 0;
    std::vector<uint8_t> aggregatorList = std::vector<uint8_t>(4, 0);
    std::vector<uint8_t> continuous = std::vector<uint8_t>(4, 0);
    std::map<uint32_t, uint32_t> failures;  // code -> error
    void* failureHandle = nullptr;         // null: the failures apply to both drivers
    // The answer to an immediate request (87 input bytes); by default every read gives
    // immediateValue.
    std::function<bool(const uint8_t*, uint32_t, uint8_t*, uint32_t)> immediate =
        [this](const uint8_t*, uint32_t, uint8_t* out, uint32_t outSize) {
            if (out != nullptr) {
                std::memcpy(out, &immediateValue, std::min<uint32_t>(sizeof(immediateValue), outSize));
            }
            return true;
        };
    uint64_t immediateValue = 0;
    std::vector<SentRequest> requests;
};

// A fresh environment (WARNING verbosity) with the fake driver behind both handles.
class KernelDriverFixture : public ::testing::Test {
  protected:
    explicit KernelDriverFixture(PWLogLevel verbosity = PW_LOG_LEVEL_WARNING) : m_env(verbosity) {
        m_env.env().setPavritDrvHandle(kCollectionDriverHandle);
        m_env.env().setPavritDrvVersion(0x30A05);
        setDeviceControl(&driver);
        DriverConnection::instance().forget();
        s_collector = &collector;
        pwr::setCollectorLookup([](const std::string&) -> CollectorPlugin* { return s_collector; });
    }
    ~KernelDriverFixture() override {
        pwr::setCollectorLookup(nullptr);
        s_collector = nullptr;
        setDeviceControl(nullptr);
        DriverConnection::instance().forget();
    }
    std::string warnings() { return m_env.debug().text(); }
    std::string errors() { return m_env.errors().text(); }
    void clearLogs() {
        m_env.debug().clear();
        m_env.errors().clear();
    }

    ScopedEnvironment m_env;
    FakeCollectionDriver driver;
    PVKernelCollector collector;
    static inline PVKernelCollector* s_collector = nullptr;
};

inline std::vector<uint8_t> bytesOf(const IODescriptor& descriptor) {
    return std::vector<uint8_t>(descriptor.bytes, descriptor.bytes + IODescriptor::kSize);
}

}  // namespace pwr::test
