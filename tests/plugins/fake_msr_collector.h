// An MSR collector for collection set-up tests: it answers immediate reads from values held
// per address, or per (address, CPU text) where one is given, records the CPU of every read
// and the writes it takes; a denied address fails every access with 5 (access denied).
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/framework/test_plugins.h"
#include "hw_operations/hw_operation.h"

namespace pwr::test {

class FakeMsrCollector : public StubCollectorPlugin {
  public:
    FakeMsrCollector() : StubCollectorPlugin("fake-msr") {}
    int doImmediateRead(const pwr::InputMsg*, std::vector<std::pair<std::string, std::string>>&) override {
        return -1;
    }
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override {
        auto* msr = dynamic_cast<HWOperation*>(operation);
        if (msr == nullptr || denied.count(msr->getAddress()) != 0) {
            return 5;
        }
        readOn.push_back(cpu);
        const auto onCpu = valuesOn.find({msr->getAddress(), cpu});
        const uint64_t value = onCpu != valuesOn.end() ? onCpu->second : values[msr->getAddress()];
        std::vector<uint8_t>& buffer = msr->getResultBufferForWrite();
        buffer.assign(8, 0);
        for (int i = 0; i < 8; ++i) {
            buffer[i] = static_cast<uint8_t>(value >> (8 * i));
        }
        return 0;
    }
    // A write sets the value on that CPU and is logged as "0x<address>@<cpu>=0x<value>;".
    int doImmediateWrite(pwr::Operation* operation, const std::string& cpu) override {
        auto* msr = dynamic_cast<HWOperation*>(operation);
        uint64_t value = 0;
        if (msr == nullptr || denied.count(msr->getAddress()) != 0 || !msr->getValue("VALUE", value)) {
            return 5;
        }
        valuesOn[{msr->getAddress(), cpu}] = value;
        char line[96];
        std::snprintf(line, sizeof(line), "0x%llX@%s=0x%llx;",
                      static_cast<unsigned long long>(msr->getAddress()), cpu.c_str(),
                      static_cast<unsigned long long>(value));
        writes += line;
        return 0;
    }

    std::map<uint64_t, uint64_t> values;                            // by address, on any CPU
    std::map<std::pair<uint64_t, std::string>, uint64_t> valuesOn;  // by (address, CPU), first
    std::set<uint64_t> denied;
    std::vector<std::string> readOn;  // the CPU text of every read, in order
    std::string writes;
};

}  // namespace pwr::test
