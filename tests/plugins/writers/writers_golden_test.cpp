// One run feeds every text writer at once, the way the writer manager feeds them: the
// system message, three header texts, a text, containers of all five metric types and
// their summary tables. Each output file is compared byte for byte with its expected copy
// in tests/fixtures/writers/golden/. After a reviewed change of a layout, refresh them with
//   PAVRIT_UPDATE_GOLDEN=1 build/tests/test_plugins --gtest_filter='WritersGolden*'
// and read the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/writer_interface_config_file_parser.h"
#include "plugins/writers/auto_writer.h"
#include "plugins/writers/int_writer_v2.h"
#include "plugins/writers/qdx_text_writer.h"
#include "plugins/writers/raw_writer_v2.h"
#include "plugins/writers/summary_writer.h"
#include "plugins/writers/writer_test_support.h"
#include "runtime/attribute_managers.h"
#include "runtime/quantity.h"
#include "support/scoped_directory.h"

namespace {

// The test reads these files and also takes their count as the number of entries the directory may
// hold, so a writer that starts to produce another file needs its name here and an expected copy
// beside the others.
const char* const kOutputs[] = {"golden.csv",          "golden_trace.csv",    "golden.txt",
                                "golden_meta_qdx.csv", "golden_cpu_qdx.csv",  "golden_gpu_qdx.csv",
                                "Automation_Summary.csv"};

// The writers are members, not locals of run(), so the same five objects serve both runs of the
// test; that is how state kept from one collection to the next would show.
class WritersGoldenTest : public pwr::test::WriterTest {
  protected:
    void SetUp() override {
        WriterTest::SetUp();
        metadata.hostName = "golden-host";
        // The parser returns 0 on success. A fatal failure in SetUp makes the framework skip the
        // test body, so no run starts on a configuration that was not read.
        ASSERT_EQ(pwr::WriterInterfaceConfigFileParser::instance()->parse(
                      {pwr::test::sourceDir() + "/tests/fixtures/writers/output_config.txt"}, metadata),
                  0);
    }

    // The whole run, into files under the base "golden" in the current directory.
    void run() {
        const std::vector<int> opened = open({&sum, &automation, &raw, &trace, &qdx}, "golden");
        EXPECT_EQ(opened, std::vector<int>(5, 0));
        header("Version header");
        header("Collection header");
        header("System hardware header");
        text("A text from a plug-in");

        const pwr::EntityHandle* package = pwr::EntityHandle::create("Package0", nullptr);
        const pwr::EntityHandle* core0 = pwr::EntityHandle::create("Core0", package);
        const pwr::EntityHandle* core1 = pwr::EntityHandle::create("Core1", package);
        const pwr::EntityHandle* gt = pwr::EntityHandle::create("GT", nullptr);
        const pwr::DataDescriptor* c0 = descriptor("C0");
        const pwr::DataDescriptor* c6 = descriptor("C6");
        const pwr::DataDescriptor* pc0 = descriptor("PC0");
        const pwr::DataDescriptor* pc6 = descriptor("PC6");
        const pwr::Attribute* frequency = pwr::Attribute::get(pwr::AttributeType::Frequency);
        // The frequency goes in as an attribute in MHz: P0 stands for 2400 and P1 for 800, so the
        // state carries a number besides its name.
        auto pState = [&](const char* name, uint64_t mhz) {
            pwr::DataDescriptorBuilder builder(name, "");
            builder.addAttributeValue(frequency, pwr::Data(mhz));
            return pwr::DataDescriptor::create(builder);
        };
        const pwr::DataDescriptor* p0 = pState("P0", 2400);
        const pwr::DataDescriptor* p1 = pState("P1", 800);

        auto energy = metric("Package Energy", pwr::Metric::SampledDelta, pwr::Quantity::energy(), "CPU", "ENERGY");
        energy->setEntityGroupInfo(pwr::FieldDescription("Package", ""));
        auto cores = metric("Core C-State", pwr::Metric::SampledResidency, pwr::Quantity::time(), "CPU",
                            "CORE-CSTATE");
        cores->setEntityGroupInfo(pwr::FieldDescription("Core", ""));
        cores->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
        // The pairs stand in the order of the columns of the residencies table below: column 0 is
        // Core0 in C0, column 3 is Core1 in C6.
        cores->setEntityDescriptorCombinations({{core0, c0}, {core0, c6}, {core1, c0}, {core1, c6}});
        cores->setPreMetricTextInfo("Residencies are measured per core");
        auto packages = metric("Package C-State", pwr::Metric::SampledResidency, pwr::Quantity::time(), "CPU",
                               "PACKAGE-CSTATE");
        packages->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
        packages->setTimelineTableToDisplay(1);
        auto frequencies = metric("Core Frequency", pwr::Metric::SampledValue, pwr::Quantity::frequency(), "CPU",
                                  "FREQUENCY");
        frequencies->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{p0, p1});
        // Here the state is the value, not the descriptor, so each core appears once with a null
        // descriptor; the values set later are P0 and P1 only, the two declared as the finite set.
        frequencies->setEntityDescriptorCombinations({{core0, nullptr}, {core1, nullptr}});
        auto pStates = metric("Core P-State", pwr::Metric::SampledResidency, pwr::Quantity::time(), "CPU", "PSTATE");
        pStates->setDescriptorGroupInfo(pwr::FieldDescription("P-State", ""));
        // Core1 with P0 is declared but never gets a value in the loop, so the writers also meet a
        // combination without data.
        pStates->setEntityDescriptorCombinations({{core0, p0}, {core0, p1}, {core1, p0}, {core1, p1}});
        auto gtStates = metric("GT State", pwr::Metric::TracedValueTransition, nullptr, "GPU", "GT-STATE");
        gtStates->setValueGroupInfo(pwr::FieldDescription("GT State", ""));
        gtStates->setDescriptorGroupInfo(pwr::FieldDescription("Engine", ""));
        auto wakeups = metric("Wakeups", pwr::Metric::TracedEvent, nullptr, "GPU", "WAKEUPS");
        wakeups->setValueGroupInfo(pwr::FieldDescription("Source", ""));

        // One row per sample, in thousandths of a millisecond; times 1000 gives ticks, so 250
        // becomes 250000 of the 1000000 in kMs. The two states of a core add up to 1000 in each
        // row, and the last row has each core wholly in one state.
        const uint64_t residencies[][4] = {{250, 750, 1000, 0}, {500, 500, 900, 100}, {1000, 0, 0, 1000}};
        for (uint64_t i = 0; i < 3; ++i) {
            // Samples lie at 2, 3 and 4 ms and cover the millisecond before. PC0 grows from 250000
            // to 750000 ticks while PC6 shrinks by the same amount, so the unsigned subtraction
            // stays above zero for these three passes.
            const uint64_t t = (2 + i) * kMs;
            set(*energy, t, package, nullptr, uint64_t{3 * (i + 1)}, kMs);
            set(*cores, t, core0, c0, residencies[i][0] * 1000, kMs);
            set(*cores, t, core0, c6, residencies[i][1] * 1000, kMs);
            set(*cores, t, core1, c0, residencies[i][2] * 1000, kMs);
            set(*cores, t, core1, c6, residencies[i][3] * 1000, kMs);
            set(*packages, t, package, pc0, uint64_t{250000 * (i + 1)}, kMs);
            set(*packages, t, package, pc6, uint64_t{kMs - 250000 * (i + 1)}, kMs);
            set(*frequencies, t, core0, nullptr, i == 1 ? *p1 : *p0, kMs);
            set(*frequencies, t, core1, nullptr, *p1, kMs);
            set(*pStates, t, core0, p0, uint64_t{600000 + 100000 * i}, kMs);
            set(*pStates, t, core0, p1, uint64_t{400000 - 100000 * i}, kMs);
            set(*pStates, t, core1, p1, uint64_t{kMs}, kMs);
        }
        const pwr::DataDescriptor* render = descriptor("Render");
        const pwr::Attribute* process = pwr::Attribute::get(pwr::AttributeType::Process);
        pwr::DynamicAttributeValueManager info;
        info.setAttributeValue(process, pwr::Data(*pwr::NameValuePair::create(4242, "pid", "game.exe")));
        const char* gtValues[] = {"RC0", "RC6", "RC0"};
        // Values one millisecond long at 2, 4 and 6 ms leave gaps between them, and RC0 comes back
        // after RC6, so its total is made of two separate stretches. The elements are built by
        // hand because the process information has to be attached to them.
        for (uint64_t i = 0; i < 3; ++i) {
            pwr::DataElement element(gt, render);
            element.setValue(*descriptor(gtValues[i]));
            element.setAdditionalInfo(&info);
            // A failed ASSERT only leaves run(), which must return void for it; the test that
            // called run() goes on.
            ASSERT_EQ(gtStates->setData((2 + 2 * i) * kMs, element, kMs), 0) << logged();
        }
        set(*wakeups, 3 * kMs, core0, nullptr, *descriptor("Timer"), 0);
        set(*wakeups, 4 * kMs, core1, nullptr, *descriptor("Disk"), 0);
        set(*wakeups, 5 * kMs, core0, nullptr, *descriptor("Timer"), 0);

        for (pwr::Metric* container : {energy.get(), cores.get(), packages.get(), frequencies.get(), pStates.get(),
                                       gtStates.get(), wakeups.get()}) {
            container->finalize();
        }
        EXPECT_EQ(close(), 0);
    }

    SummaryWriter sum;
    AutoWriter automation;
    RawWriterV2 raw;
    IntWriterV2 trace;
    QdxTextWriter qdx;
};

TEST_F(WritersGoldenTest, EveryOutputMatchesItsExpectedFile) {
    // The base name "golden" is relative, so this directory has to be current before run() opens
    // the outputs.
    pwr::test::ScopedWorkingDirectory directory("writers-golden");
    run();
    std::map<std::string, std::string> first;
    for (const char* name : kOutputs) {
        first[name] = pwr::test::fileText(directory.path() + "/" + name);
    }
    // No spool or store file is left behind, and no other file is written.
    EXPECT_EQ(directory.entries().size(), std::size(kOutputs));

    const std::string expected = pwr::test::sourceDir() + "/tests/fixtures/writers/golden/";
    const char* update = std::getenv("PAVRIT_UPDATE_GOLDEN");
    // Only the exact value 1 rewrites the files. They go into the source tree, in binary so that
    // no line ending is changed, and the skip ends the test before the comparison and the second
    // run.
    if (update != nullptr && std::string(update) == "1") {
        for (const auto& [name, text] : first) {
            std::ofstream(expected + name, std::ios::binary) << text;
        }
        GTEST_SKIP() << "expected files rewritten in " << expected;
    }
    for (const auto& [name, text] : first) {
        SCOPED_TRACE(name);
        const std::string golden = pwr::test::fileText(expected + name);
        ASSERT_FALSE(golden.empty()) << "missing " << expected << name
                                     << "; run with PAVRIT_UPDATE_GOLDEN=1 to create it";
        EXPECT_EQ(text, golden);
        // These two catch a number that is not finite and was printed anyway. The search is for
        // bare letters, so a name used in run() must not contain them in lower case.
        EXPECT_EQ(text.find("nan"), std::string::npos);
        EXPECT_EQ(text.find("inf"), std::string::npos);
    }

    // The same writers run the same collection again in this process: everything a writer
    // kept is reset when its output is opened, so the reports come out the same, and the
    // automation summary gains one values line under the same header.
    pwr::UniqueId::destroy();
    // The ids start over before the second run makes its objects, so that an id in an output does
    // not differ merely because the first run used up numbers.
    pwr::UniqueId::initialize();
    run();
    for (const auto& [name, text] : first) {
        SCOPED_TRACE(name);
        const std::string again = pwr::test::fileText(directory.path() + "/" + name);
        if (name == "Automation_Summary.csv") {
            // If the first text is a header line H and a values line V, firstValues is the start
            // of V, and the second text must be H, V, V.
            const std::size_t firstValues = text.find('\n') + 1;
            EXPECT_EQ(again, text + text.substr(firstValues));
        } else {
            EXPECT_EQ(again, text);
        }
    }
}

}  // namespace
