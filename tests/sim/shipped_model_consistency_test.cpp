// Every shipped machine model agrees with itself: the registers that features read about one
// processor tell one story. A thread's APERF runs at most MPERF times the highest ratio over
// the base ratio (no thread above its highest frequency), and the share of the time the
// thread is busy (MPERF over the base frequency) is the share its core is not in a core
// C-state (C1, C3, C6, C7); the other counters of the thread's time agree with these.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "os/machine_model.h"
#include "support/test_support.h"

namespace pwr::os {
namespace {

// The counter rate of one instance of an MSR; -1 when the MSR is no counter there.
double modelConsistencyRate(const MachineModel& model, uint64_t msr, uint32_t processor) {
    const ModelRegister* reg = model.registers().find(RegisterKind::Msr, msr);
    if (reg == nullptr) {
        return -1;
    }
    const ModelGenerator& generator =
        reg->generatorOf(model.registerInstances().instanceOf(reg->scope, processor));
    return generator.kind == ModelGenerator::Kind::Counter ? static_cast<double>(generator.counter.ratePerSecond) : -1;
}

// The constant of one instance of an MSR, or its first replayed value; `otherwise` without one.
uint64_t modelConsistencyValue(const MachineModel& model, uint64_t msr, uint32_t processor, uint64_t otherwise) {
    const ModelRegister* reg = model.registers().find(RegisterKind::Msr, msr);
    if (reg == nullptr) {
        return otherwise;
    }
    const ModelGenerator& generator =
        reg->generatorOf(model.registerInstances().instanceOf(reg->scope, processor));
    if (generator.kind == ModelGenerator::Kind::Value) {
        return generator.value;
    }
    return generator.kind == ModelGenerator::Kind::Sequence && !generator.sequence.empty() ? generator.sequence.front()
                                                                                           : otherwise;
}

TEST(ShippedModelConsistency, EveryProcessorsRegistersAgree) {
    std::size_t models = 0;
    for (const auto& entry : std::filesystem::directory_iterator(pwr::test::sourceDir() + "/sim/machines")) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        std::string error;
        const std::unique_ptr<MachineModel> model = MachineModel::load(entry.path().string(), error);
        ASSERT_NE(model, nullptr) << error;
        ++models;
        // The base ratio of the platform information register (bits 15:8); its frequency is what
        // counters read in TSC ticks advance at.
        const uint64_t baseRatio = (modelConsistencyValue(*model, 0xCE, 0, 0) >> 8) & 0xFF;
        ASSERT_NE(baseRatio, 0u);
        const double base = static_cast<double>(baseRatio) * 100e6;
        // The TSC the processor reports (leaf 0x15: crystal times EBX over EAX; leaf 0x16 EAX in
        // MHz) is the TSC the machine runs, near the base frequency: a collection that cannot
        // read the platform information register takes the base frequency from these leaves.
        const double tsc = static_cast<double>(model->tscFrequencyHz());
        EXPECT_NEAR(tsc, base, base * 0.01) << "the TSC frequency against the base ratio";
        const CpuidResult leaf15 = model->cpuid(0, 0x15, 0);
        if (leaf15.eax != 0 && leaf15.ebx != 0 && leaf15.ecx != 0) {
            const double reported = static_cast<double>(leaf15.ecx) * leaf15.ebx / leaf15.eax;
            EXPECT_NEAR(reported, tsc, tsc * 0.001) << "CPUID leaf 0x15 against the TSC frequency";
        }
        const CpuidResult leaf16 = model->cpuid(0, 0x16, 0);
        if ((leaf16.eax & 0xFFFF) != 0) {
            EXPECT_NEAR((leaf16.eax & 0xFFFF) * 1e6, base, base * 0.01) << "CPUID leaf 0x16 against the base ratio";
        }
        for (uint32_t cpu = 0; cpu < model->processorCount(); ++cpu) {
            SCOPED_TRACE("processor " + std::to_string(cpu));
            const double mperf = modelConsistencyRate(*model, 0xE7, cpu);
            const double aperf = modelConsistencyRate(*model, 0xE8, cpu);
            if (mperf < 0 || aperf < 0) {
                continue;
            }
            // HWP capabilities bits 7:0, else the one-core turbo ratio.
            uint64_t highest = modelConsistencyValue(*model, 0x771, cpu, 0) & 0xFF;
            if (highest == 0) {
                highest = modelConsistencyValue(*model, 0x1AD, cpu, 0) & 0xFF;
            }
            if (highest != 0) {
                EXPECT_LE(aperf * static_cast<double>(baseRatio), mperf * static_cast<double>(highest))
                    << "APERF " << aperf << " runs above the highest ratio " << highest << " (MPERF " << mperf << ")";
                EXPECT_GE(aperf * 8.0, mperf) << "the thread runs below an eighth of its base frequency";
            }
            double idle = 0;
            bool anyCState = false;
            for (const uint64_t counter : {0x660ull, 0x3FCull, 0x3FDull, 0x3FEull}) {
                const double rate = modelConsistencyRate(*model, counter, cpu);
                if (rate >= 0) {
                    idle += rate / base;
                    anyCState = true;
                }
            }
            if (anyCState) {
                EXPECT_NEAR(mperf / base, 1.0 - idle, 0.01) << "busy share against the core's C-state share";
            }
            // The fixed reference-cycle counter counts as MPERF; the thread's C1 and C6 counts at
            // 100 MHz are its core's C1 and C6 shares.
            const double reference = modelConsistencyRate(*model, 0x30B, cpu);
            if (reference >= 0) {
                EXPECT_NEAR(reference, mperf, base * 0.01) << "reference cycles against MPERF";
            }
            for (const auto& [count, residency] : {std::pair{0x6A0ull, 0x660ull}, std::pair{0x6A1ull, 0x3FDull}}) {
                const double counted = modelConsistencyRate(*model, count, cpu);
                const double share = modelConsistencyRate(*model, residency, cpu);
                if (counted >= 0 && share >= 0) {
                    EXPECT_NEAR(counted / 100e6, share / base, 0.01) << "MSR 0x" << std::hex << count;
                }
            }
        }
    }
    EXPECT_GE(models, 5u);
}

}  // namespace
}  // namespace pwr::os
