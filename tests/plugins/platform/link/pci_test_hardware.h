// A small PCI machine for the discovery tests: configuration space in an ECAM window at a
// fixed base, other MMIO dwords, a register whose answer a selector register chooses, and a
// log of writes. It serves the immediate PCI and MMIO operations in place of the collector.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/framework/test_plugins.h"
#include "config/operation.h"
#include "hw_operations/hw_operation.h"

namespace pwr::test {

class PciTestHardware : public TestCollectorPlugin {
  public:
    static constexpr uint64_t kEcamBase = 0xC0000000;

    PciTestHardware() {
        s_current = this;
        pwr::setCollectorLookup(&lookup);
    }
    ~PciTestHardware() override {
        pwr::setCollectorLookup(nullptr);
        s_current = nullptr;
    }

    static uint64_t config(uint32_t bus, uint32_t device, uint32_t function) {
        return kEcamBase + ((uint64_t{bus} << 20) | (uint64_t{device} << 15) | (uint64_t{function} << 12));
    }
    // A configuration dword of a function; a function exists once its dword 0 is set.
    void setConfig(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t value) {
        dwords[config(bus, device, function) + offset] = value;
    }

    // The 32 bits at an address, which need not be aligned.
    uint32_t dword(uint64_t address) const {
        const uint32_t shift = 8 * (address % 4);
        const uint64_t low = alignedDword(address - address % 4);
        if (shift == 0) {
            return static_cast<uint32_t>(low);
        }
        const uint64_t high = alignedDword(address - address % 4 + 4);
        return static_cast<uint32_t>(((high << 32) | low) >> shift);
    }
    // An aligned dword: the selected answer, then a set one, then all ones inside an absent
    // function of a configuration window, else 0.
    uint32_t alignedDword(uint64_t address) const {
        if (auto selected = selectedBy.find(address); selected != selectedBy.end()) {
            const uint32_t selector = alignedDword(selectorAddress);
            return selector < selected->second.size() ? selected->second[selector] : 0xFFFFFFFFu;
        }
        if (auto found = dwords.find(address); found != dwords.end()) {
            return found->second;
        }
        for (const auto& [base, size] : windows) {
            if (address >= base && address < base + size && dwords.count(address & ~0xFFFull) == 0) {
                return 0xFFFFFFFFu;
            }
        }
        return 0;
    }

    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override {
        auto* hw = dynamic_cast<HWOperation*>(operation);
        uint64_t address = 0;
        if (!locate(*hw, address) || failingReads.count(address) != 0) {
            ++failedReads;
            return 1;
        }
        const uint32_t size = hw->getSize();
        sizes.push_back(size);
        std::vector<uint8_t>& result = hw->getResultBufferForWrite();
        result.assign(size, 0);
        for (uint32_t at = 0; at < size; at += 4) {
            const uint32_t value = dword(address + at);
            std::memcpy(result.data() + at, &value, 4);
        }
        return 0;
    }
    int doImmediateWrite(pwr::Operation* operation, const std::string& cpu) override {
        auto* hw = dynamic_cast<HWOperation*>(operation);
        uint64_t address = 0;
        uint32_t value = 0;
        if (failWrites || !locate(*hw, address) || !hw->getValue("VALUE", value)) {
            return 1;
        }
        writes.emplace_back(address, value);
        dwords[address] = value;
        return 0;
    }

    std::map<uint64_t, uint32_t> dwords;
    // Configuration windows (base, size): an absent function reads all ones.
    std::vector<std::pair<uint64_t, uint64_t>> windows{{kEcamBase, 256ull << 20}};
    uint64_t selectorAddress = 0;
    std::map<uint64_t, std::vector<uint32_t>> selectedBy;
    std::set<uint64_t> failingReads;
    bool failWrites = false;
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    std::vector<uint32_t> sizes;
    int failedReads = 0;

  private:
    static bool locate(const HWOperation& operation, uint64_t& address) {
        if (operation.getOperation() == "MMIO") {
            address = operation.getAddress();
            return true;
        }
        uint32_t bus = 0, device = 0, function = 0, offset = 0;
        if (!operation.getValue("BUS", bus) || !operation.getValue("DEVICE", device) ||
            !operation.getValue("FUNCTION", function) || !operation.getValue("OFFSET", offset)) {
            return false;
        }
        address = config(bus, device, function) + offset;
        return true;
    }
    static CollectorPlugin* lookup(const std::string& keyword) {
        return keyword == "PCI" || keyword == "MMIO" ? s_current : nullptr;
    }
    static inline PciTestHardware* s_current = nullptr;
};

}  // namespace pwr::test
