// One run feeds the binary and JSON writers at once, after a recording and in a continuous
// collection: containers of all five metric types. Each output file is compared byte for
// byte with its expected copy in tests/fixtures/writers/golden/ (container ids replaced by
// their order of description, which does not depend on what else the process made). After
// a reviewed change of a format, refresh them with
//   PAVRIT_UPDATE_GOLDEN=1 build/tests/test_plugins --gtest_filter='SampleWritersGolden*'
// and read the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "plugins/writers/binary_writer.h"
#include "plugins/writers/json_writer.h"
#include "plugins/writers/sample_writer_test_support.h"
#include "runtime/attribute_managers.h"
#include "runtime/quantity.h"
#include "support/scoped_directory.h"

namespace {

class SampleWritersGoldenTest : public pwr::test::SampleWriterTest {
  protected:
    void SetUp() override {
        SampleWriterTest::SetUp();
        metadata.hostName = "golden-host";
        metadata.platformName = "Vessamor";
        metadata.osName = "Linux";
        metadata.osType = "x86_64";
        metadata.osVersion = "6.1";
        metadata.hfmFreqMHz = 1.9f;
        metadata.baseFreqMHz = 2400.0f;
        metadata.appVersion = (2026u << 16) | (1u << 8);
        metadata.commandLine = {"-f", "cpu", "-r", "json"};
    }

    // The containers and their data; flushes between the points in a continuous run.
    void feed(bool continuous) {
        const pwr::EntityHandle* package = pwr::EntityHandle::create("Package0", nullptr);
        const pwr::EntityHandle* core0 = pwr::EntityHandle::create("Core0", package);
        const pwr::EntityHandle* core1 = pwr::EntityHandle::create("Core1", package);
        const pwr::DataDescriptor* c0 = descriptor("C0");
        const pwr::DataDescriptor* c6 = descriptor("C6");
        const pwr::DataDescriptor* p0 = descriptorWith("P0", pwr::Data(uint64_t{2400}));
        const pwr::DataDescriptor* p1 = descriptorWith("P1", pwr::Data(uint64_t{800}));

        auto energy =
            metric("Package Energy", pwr::Metric::SampledDelta, pwr::Quantity::energy(), "CPU", "ENERGY");
        auto cores =
            metric("Core C-State", pwr::Metric::SampledResidency, pwr::Quantity::time(), "CPU", "CSTATE");
        cores->setEntityDescriptorCombinations({{core0, c0}, {core0, c6}, {core1, c0}, {core1, c6}});
        auto frequencies = metric("Core Frequency", pwr::Metric::SampledValue, pwr::Quantity::frequency(),
                                  "CPU", "FREQUENCY");
        frequencies->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{p0, p1});
        auto gtStates = metric("GT State", pwr::Metric::TracedValueTransition, nullptr, "GPU", "GT-STATE");
        auto wakeups = metric("Wakeups", pwr::Metric::TracedEvent, nullptr, "GPU", "WAKEUPS");

        const uint64_t residencies[][4] = {{250, 750, 1000, 0}, {500, 500, 900, 100}, {1000, 0, 0, 1000}};
        for (uint64_t i = 0; i < 3; ++i) {
            const uint64_t t = (2 + i) * kMs;
            set(*energy, t, package, nullptr, uint64_t{3 * (i + 1)}, kMs);
            set(*cores, t, core0, c0, residencies[i][0] * 1000, kMs);
            set(*cores, t, core0, c6, residencies[i][1] * 1000, kMs);
            set(*cores, t, core1, c0, residencies[i][2] * 1000, kMs);
            set(*cores, t, core1, c6, residencies[i][3] * 1000, kMs);
            set(*frequencies, t, core0, nullptr, i == 1 ? *p1 : *p0, kMs);
            set(*frequencies, t, core1, nullptr, 1.5 * static_cast<double>(i), kMs);
            set(*gtStates, t, package, nullptr, *descriptor(i == 1 ? "RC6" : "RC0"), kMs / 2);
            set(*wakeups, t + 1, core0, nullptr, *descriptor("Timer"), 0);
            if (continuous) {
                for (WriterPlugin* writer :
                     {static_cast<WriterPlugin*>(&json), static_cast<WriterPlugin*>(&bin)}) {
                    EXPECT_TRUE(writer->flushContinuousResults(metadata));
                }
            }
        }
        for (pwr::Metric* container :
             {energy.get(), cores.get(), frequencies.get(), gtStates.get(), wakeups.get()}) {
            container->finalize();
        }
        EXPECT_EQ(close(), 0) << logged();
    }

    void run() {
        EXPECT_EQ(open({&json, &bin}, "golden"), std::vector<int>(2, 0));
        feed(false);
        openContinuous({&json, &bin}, "cont");
        feed(true);
    }

    // Every output of the run, named by file, with its ids replaced by their order.
    std::map<std::string, std::string> outputs(const pwr::test::ScopedWorkingDirectory& directory) {
        std::map<std::string, std::string> texts;
        std::map<uint32_t, uint32_t> binaryIds;
        std::map<std::string, int> jsonIds;
        for (const std::string& name : directory.entries()) {
            const std::string text = pwr::test::fileText(directory.path() + "/" + name);
            if (name.size() > 6 && name.substr(name.size() - 6) == ".pvbin") {
                texts[name] = pwr::test::withOrdinalIds(text, binaryIds);
            } else {
                texts[name] = pwr::test::withOrdinalJsonIds(text, jsonIds);
            }
        }
        return texts;
    }

    JSONWriter json;
    BinaryWriter bin;
};

TEST_F(SampleWritersGoldenTest, EveryOutputMatchesItsExpectedFile) {
    pwr::test::ScopedWorkingDirectory directory("sample-writers-golden");
    run();
    const std::map<std::string, std::string> first = outputs(directory);
    // The final files, four continuous files of each (three flushes and the close, which
    // writes the finalised points that came after the last flush), and no spill file.
    EXPECT_EQ(directory.entries(),
              (std::vector<std::string>{"cont_0.pvbin", "cont_0.pvjson", "cont_1.pvbin", "cont_1.pvjson",
                                        "cont_2.pvbin", "cont_2.pvjson", "cont_3.pvbin", "cont_3.pvjson",
                                        "golden.pvbin", "golden.pvjson"}));

    // Every file passes its checker.
    for (const auto& [name, text] : first) {
        SCOPED_TRACE(name);
        if (name.find(".pvjson") != std::string::npos) {
            rapidjson::Document document;
            EXPECT_TRUE(pwr::test::parsesAsJson(text, document));
        }
    }
    const pwr::test::ProgramRun finalDump = pwr::test::pvbinDump({directory.path() + "/golden.pvbin"});
    EXPECT_EQ(finalDump.exitCode, 0) << finalDump.output;
    std::vector<std::string> continuous;
    for (int n = 0; n < 4; ++n) {
        continuous.push_back(directory.path() + "/cont_" + std::to_string(n) + ".pvbin");
    }
    const pwr::test::ProgramRun continuousDump = pwr::test::pvbinDump(continuous);
    EXPECT_EQ(continuousDump.exitCode, 0) << continuousDump.output;

    const std::string expected = pwr::test::sourceDir() + "/tests/fixtures/writers/golden/";
    const char* update = std::getenv("PAVRIT_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        for (const auto& [name, text] : first) {
            std::ofstream(expected + "sample_" + name, std::ios::binary) << text;
        }
        GTEST_SKIP() << "expected files rewritten in " << expected;
    }
    for (const auto& [name, text] : first) {
        SCOPED_TRACE(name);
        const std::string golden = pwr::test::fileText(expected + "sample_" + name);
        ASSERT_FALSE(golden.empty()) << "missing " << expected << "sample_" << name
                                     << "; run with PAVRIT_UPDATE_GOLDEN=1 to create it";
        EXPECT_EQ(text, golden);
    }

    // The same writers run the same collections again in this process: what a writer kept
    // is reset when its output is opened, so the files come out the same.
    pwr::UniqueId::destroy();
    pwr::UniqueId::initialize();
    run();
    EXPECT_EQ(outputs(directory), first);
}

}  // namespace
