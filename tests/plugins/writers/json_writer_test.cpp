// The final JSON document of the "json" writer: series accumulation, the document's
// layout, the state order, rates, and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "plugins/writers/json_writer.h"
#include "plugins/writers/sample_writer_test_support.h"
#include "runtime/quantity.h"
#include "support/scoped_directory.h"

namespace {

class JsonWriterTest : public pwr::test::SampleWriterTest {
  protected:
    void SetUp() override {
        SampleWriterTest::SetUp();
        core0 = pwr::EntityHandle::create("core0", nullptr);
        core1 = pwr::EntityHandle::create("core1", nullptr);
    }
    // Opens the writer; containers are made after it, with the stream in place.
    void begin() {
        m_directory = std::make_unique<pwr::test::ScopedWorkingDirectory>("json-final");
        EXPECT_EQ(open({&json}, "doc"), std::vector<int>{0});
    }
    // Closes the writer and parses the document.
    std::string finish() {
        EXPECT_EQ(close(), 0) << logged();
        const std::string text = pwr::test::fileText(m_directory->path() + "/doc.pvjson");
        EXPECT_TRUE(pwr::test::parsesAsJson(text, document)) << text;
        EXPECT_FALSE(text.empty() || text.back() != '\n');
        m_directory.reset();
        return text;
    }
    // Missing members fail the test instead of reading past the document.
    const rapidjson::Value& member(const rapidjson::Value& object, const char* name) {
        static const rapidjson::Value missing;
        if (!object.IsObject() || !object.HasMember(name)) {
            ADD_FAILURE() << "no member " << name;
            return missing;
        }
        return object[name];
    }
    const rapidjson::Value& series(const char* group, const char* name) {
        return member(member(member(member(document, "data"), group), "data"), name);
    }
    const rapidjson::Value& point(const char* group, const char* name, rapidjson::SizeType i) {
        static const rapidjson::Value missing;
        const rapidjson::Value& points = member(series(group, name), "points");
        if (!points.IsArray() || points.Size() <= i) {
            ADD_FAILURE() << "no point " << i << " in " << group << "/" << name;
            return missing;
        }
        return points[i];
    }

    JSONWriter json;
    rapidjson::Document document;
    const pwr::EntityHandle* core0 = nullptr;
    const pwr::EntityHandle* core1 = nullptr;

  private:
    std::unique_ptr<pwr::test::ScopedWorkingDirectory> m_directory;
};

TEST_F(JsonWriterTest, TheDocumentDescribesTheSystem) {
    metadata.platformName = "Vessamor";
    metadata.hfmFreqMHz = 1.9f;
    metadata.baseFreqMHz = 2400.0f;
    metadata.appVersion = (2026u << 16) | (1u << 8) | 3u;
    metadata.commandLine = {"-f", "cpu"};
    begin();
    const std::string text = finish();
    EXPECT_EQ(text.rfind("{\"fileType\":\"pavrit\",\"version\":{\"major\":1,\"minor\":0,\"rev\":0},", 0), 0u)
        << text;
    EXPECT_NE(text.find("\"HFM Frequency MHz\":1.899999976158142,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"CPU Frequency MHz\":2400.0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"data\":{}}\n"), std::string::npos) << text;
    const auto& system = document["systemMetaData"];
    EXPECT_STREQ(system["platform"]["Platform Name"].GetString(), "Vessamor");
    EXPECT_TRUE(system["platform"]["Num Cores"].IsUint());
    EXPECT_STREQ(system["pavrit"]["Pavrit Version"].GetString(), "2026.1.3");
    EXPECT_STREQ(system["pavrit"]["Collection Command Line"].GetString(), " -f cpu");
    EXPECT_EQ(system["pavrit"]["Collection Start Timestamp"].GetUint64(), kMs);
}

TEST_F(JsonWriterTest, TimesAreSinglePrecisionMicrosecondsSinceTheStart) {
    begin();
    auto events = metric("Wakeups", pwr::Metric::TracedEvent, nullptr);
    metadata.stopTSC = 30000000000ull;
    set(*events, kMs + 20000001000ull, core0, nullptr, *descriptor("Timer"), kMs);
    finish();
    ASSERT_TRUE(document.HasMember("data") && document["data"].HasMember("Wakeups")) << logged();
    const auto& p = point("Wakeups", "core0", 0);
    EXPECT_EQ(p["x1"].GetUint64(), 20000000u);  // not 20000001
    EXPECT_EQ(p["x"].GetUint64(), 19999999u);   // an event lasts 1 microsecond
    EXPECT_EQ(p["y"]["0"].GetDouble(), 1.0);
    EXPECT_STREQ(document["data"]["Wakeups"]["metaData"]["type"].GetString(), "TRACED_EVENT");
}

// Consecutive elements of one series in one push make one point; the next push a new one.
TEST_F(JsonWriterTest, ResidencyStatesShareAPointPerPush) {
    begin();
    auto residency = metric("Core C-State", pwr::Metric::SampledResidency, pwr::Quantity::time());
    const pwr::DataDescriptor* c0 = descriptor("C0");
    const pwr::DataDescriptor* c6 = descriptor("C6");
    {
        for (uint64_t i = 2; i <= 3; ++i) {
            set(*residency, i * kMs, core0, c0, uint64_t{250000}, kMs);
            set(*residency, i * kMs, core0, c6, uint64_t{750000}, kMs);
        }
        residency->finalize();
    }
    finish();
    const auto& group = document["data"]["Core C-State"];
    EXPECT_STREQ(group["metaData"]["type"].GetString(), "SAMPLED_RESIDENCY");
    ASSERT_EQ(group["metaData"]["states"].Size(), 2u);
    EXPECT_STREQ(group["metaData"]["states"][0].GetString(), "C0");
    EXPECT_STREQ(group["metaData"]["states"][1].GetString(), "C6");
    ASSERT_EQ(series("Core C-State", "core0")["points"].Size(), 2u);
    const auto& p = point("Core C-State", "core0", 1);
    EXPECT_EQ(p["x"].GetUint64(), 1000u);
    EXPECT_EQ(p["x1"].GetUint64(), 2000u);
    EXPECT_NEAR(p["y"]["0"].GetDouble(), 250.0, 1e-4);
    EXPECT_NEAR(p["y"]["1"].GetDouble(), 750.0, 1e-4);
}

// Energy in mJ with its rate Power in mW: a stateless group in rate mode writes power.
TEST_F(JsonWriterTest, DeltasWithARateAreWrittenAsRates) {
    begin();
    auto energy = metric("Package Energy", pwr::Metric::SampledDelta, pwr::Quantity::energy());
    const pwr::DataDescriptor* pkg = descriptor("Pkg");
    const pwr::DataDescriptor* dram = descriptor("Dram");
    {
        set(*energy, 3 * kMs, core0, pkg, uint64_t{5}, 2 * kMs);  // 5 mJ over 2000 us
        set(*energy, 3 * kMs, core0, dram, uint64_t{5}, 500);     // shorter than a microsecond
        energy->finalize();
    }
    finish();
    const auto& meta = document["data"]["Package Energy"]["metaData"];
    EXPECT_STREQ(meta["type"].GetString(), "SAMPLED_DELTA");
    EXPECT_FALSE(meta.HasMember("states"));
    EXPECT_STREQ(meta["units"].GetString(), "mW");
    ASSERT_EQ(meta["altUnits"].Size(), 2u);
    EXPECT_STREQ(meta["altUnits"][0]["name"].GetString(), "Energy");
    EXPECT_STREQ(meta["altUnits"][0]["unit"].GetString(), "mJ");
    EXPECT_FALSE(meta["altUnits"][0]["isCalculatedRate"].GetBool());
    EXPECT_STREQ(meta["altUnits"][1]["name"].GetString(), "Power");
    EXPECT_TRUE(meta["altUnits"][1]["isCalculatedRate"].GetBool());
    // Every state of a delta container is a series of its own, named by entity and state.
    const auto& packageSeries = series("Package Energy", "core0 Pkg");
    EXPECT_STREQ(packageSeries["friendlyName"].GetString(), "Pkg");
    EXPECT_EQ(packageSeries["points"][0]["y"].GetDouble(), 2500.0);
    const auto& flat = point("Package Energy", "core0 Dram", 0);
    EXPECT_EQ(flat["x"].GetUint64(), flat["x1"].GetUint64());
    EXPECT_EQ(flat["y"].GetDouble(), 0.0);
}

// A container whose own quantity is a rate reports its values as they are: only a quantity
// with a rate conversion turns them into a rate per second of each point's span.
TEST_F(JsonWriterTest, ValuesOfARateQuantityAreWrittenAsTheyAre) {
    begin();
    const pwr::Quantity* clocks = pwr::Quantity::create(pwr::QuantityType::Rate, "Clock rate", "kc", nullptr, 1.0);
    auto rate = metric("Clocks", pwr::Metric::SampledValue, clocks);
    {
        set(*rate, 3 * kMs, core0, nullptr, 36056568.9, 1);  // a value point of one tick
        rate->finalize();
    }
    finish();
    const auto& meta = document["data"]["Clocks"]["metaData"];
    EXPECT_STREQ(meta["units"].GetString(), "kc");
    ASSERT_EQ(meta["altUnits"].Size(), 1u);
    EXPECT_TRUE(meta["altUnits"][0]["isCalculatedRate"].GetBool());
    EXPECT_EQ(point("Clocks", "core0", 0)["y"].GetDouble(), 36056568.9);
}

// Names that are not UTF-8 still give a document every reader parses: each ill-formed
// sequence is written as U+FFFD.
TEST_F(JsonWriterTest, NamesThatAreNotUtf8AreMended) {
    begin();
    const pwr::EntityHandle* odd = pwr::EntityHandle::create("core\xC3(", nullptr);
    auto values = metric("Temp\xFF", pwr::Metric::SampledValue, pwr::Quantity::temperature());
    {
        set(*values, 2 * kMs, odd, nullptr, 40.0, kMs);
        values->finalize();
    }
    finish();  // parses
    EXPECT_EQ(point("Temp\xEF\xBF\xBD", "core\xEF\xBF\xBD(", 0)["y"].GetDouble(), 40.0);
}

TEST_F(JsonWriterTest, StatelessValuesWriteYAndY1Only) {
    begin();
    auto values = metric("Temperature", pwr::Metric::SampledValue, pwr::Quantity::temperature());
    auto ranges = metric("Range", pwr::Metric::SampledValue, pwr::Quantity::temperature());
    {
        set(*values, 2 * kMs, core0, descriptor("a"), 1.0, kMs);
        set(*values, 2 * kMs, core0, descriptor("b"), 2.0, kMs);
        set(*values, 2 * kMs, core0, descriptor("c"), 3.0, kMs);
        set(*values, 2 * kMs, core1, descriptor("a"), std::numeric_limits<double>::quiet_NaN(), kMs);
        set(*ranges, 2 * kMs, core0, nullptr, pwr::Data::RealRange(2.0, 5.0), kMs);
        values->finalize();
        ranges->finalize();
    }
    finish();
    const auto& p = point("Temperature", "core0", 0);
    EXPECT_EQ(p["y"].GetDouble(), 1.0);
    EXPECT_EQ(p["y1"].GetDouble(), 2.0);
    EXPECT_EQ(p.MemberCount(), 4u);
    EXPECT_TRUE(point("Temperature", "core1", 0)["y"].IsNull());  // not a number: null
    const auto& range = point("Range", "core0", 0);
    EXPECT_EQ(range["y"].GetDouble(), 2.0);
    EXPECT_EQ(range["y1"].GetDouble(), 5.0);
}

// The first series decides the group's "states"; a later series with states still writes
// its values keyed by state index.
TEST_F(JsonWriterTest, AGroupWhoseFirstSeriesHasNoStatesHasNoStatesArray) {
    begin();
    auto values = metric("Mixed", pwr::Metric::SampledValue, pwr::Quantity::temperature());
    {
        set(*values, 2 * kMs, core0, nullptr, 40.0, kMs);
        set(*values, 2 * kMs, core1, nullptr, *descriptor("Hot"), kMs);
        values->finalize();
    }
    finish();
    EXPECT_FALSE(document["data"]["Mixed"]["metaData"].HasMember("states"));
    EXPECT_EQ(point("Mixed", "core0", 0)["y"].GetDouble(), 40.0);
    EXPECT_TRUE(point("Mixed", "core1", 0)["y"].IsObject());
}

// Entities of one name and keys that collide stay separate series, each its own member.
TEST_F(JsonWriterTest, SeriesOfOneNameAndCollidingKeysStaySeparate) {
    begin();
    auto values = metric("Load", pwr::Metric::SampledValue, pwr::Quantity::temperature());
    // "b" then "a": consecutive ids make hash("a") + id(a) equal hash("b") + id(b).
    const pwr::EntityHandle* b = pwr::EntityHandle::create("b", nullptr);
    const pwr::EntityHandle* a = pwr::EntityHandle::create("a", nullptr);
    ASSERT_EQ(a->getId(), b->getId() + 1);
    const pwr::EntityHandle* twin = pwr::EntityHandle::create("core0", nullptr);
    {
        set(*values, 2 * kMs, b, nullptr, 1.0, kMs);
        set(*values, 2 * kMs, a, nullptr, 2.0, kMs);
        set(*values, 2 * kMs, core0, nullptr, 3.0, kMs);
        set(*values, 2 * kMs, twin, nullptr, 4.0, kMs);
        values->finalize();
    }
    finish();
    EXPECT_EQ(point("Load", "b", 0)["y"].GetDouble(), 1.0);
    EXPECT_EQ(point("Load", "a", 0)["y"].GetDouble(), 2.0);
    EXPECT_EQ(point("Load", "core0", 0)["y"].GetDouble(), 3.0);
    EXPECT_EQ(point("Load", "core0 (2)", 0)["y"].GetDouble(), 4.0);
    EXPECT_STREQ(series("Load", "core0 (2)")["name"].GetString(), "core0");
}

// Times before the start are taken as 0, with a warning, instead of wrapping.
TEST_F(JsonWriterTest, TimesBeforeTheStartAreClampedToZero) {
    begin();
    // The writer is told of a later start than the containers were fed with.
    pwr::SystemMetadata late = metadata;
    late.startTSC = 5 * kMs;
    json.writeMessage(pwr::SystemMessage(late));
    auto events = metric("Early", pwr::Metric::TracedEvent, nullptr);
    auto values = metric("Long", pwr::Metric::SampledValue, pwr::Quantity::temperature());
    set(*events, 2 * kMs, core0, nullptr, *descriptor("Timer"), kMs);
    set(*values, 6 * kMs, core0, nullptr, 1.0, 3 * kMs);
    values->finalize();
    finish();
    EXPECT_EQ(point("Early", "core0", 0)["x1"].GetUint64(), 0u);
    EXPECT_EQ(point("Early", "core0", 0)["x"].GetUint64(), 0u);
    EXPECT_EQ(point("Long", "core0", 0)["x1"].GetUint64(), 1000u);
    EXPECT_EQ(point("Long", "core0", 0)["x"].GetUint64(), 0u);
    EXPECT_NE(logged().find("before the collection start"), std::string::npos) << logged();
    EXPECT_NE(logged().find("longer than the time since the collection start"), std::string::npos);
}

TEST_F(JsonWriterTest, StateNamesAreOrderedByTheirNumbers) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> ordered;
    };
    const Case cases[] = {
        {{"C0", "C1", "C10", "C2"}, {"C0", "C1", "C2", "C10"}},
        {{"0", "10", "2", "idle"}, {"0", "2", "10", "idle"}},
        {{"C1", "", "5"}, {"", "5", "C1"}},  // the empty name is the integer 0
        {{" 3", "-1", "+2"}, {"-1", "+2", " 3"}},
        {{"idle", "busy"}, {"idle", "busy"}},      // no common prefix: unchanged
        {{"C0", "Cx", "C1"}, {"C0", "Cx", "C1"}},  // not every remainder a number: unchanged
        {{"PC10", "PC2"}, {"PC2", "PC10"}},
        {{"Ab", "A", "B"}, {"Ab", "A", "B"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names = c.names;
        JSONWriter::sortStateNames(names);
        EXPECT_EQ(names, c.ordered);
    }
    // Integers first, then the others byte-wise, a prefix first.
    std::vector<std::string> mixed = {"b", "ab", "a", "7", "\xc3\xa9"};
    JSONWriter::sortStateNames(mixed);
    EXPECT_EQ(mixed, (std::vector<std::string>{"7", "a", "ab", "b", "\xc3\xa9"}));
}

// The state indexes of a group follow the ordered state names of all its series.
TEST_F(JsonWriterTest, StatesAreIndexedInTheirGroupOrder) {
    begin();
    auto residency = metric("Package C-State", pwr::Metric::SampledResidency, pwr::Quantity::time());
    {
        set(*residency, 2 * kMs, core0, descriptor("C10"), uint64_t{100000}, kMs);
        set(*residency, 2 * kMs, core0, descriptor("C2"), uint64_t{200000}, kMs);
        set(*residency, 2 * kMs, core1, descriptor("C0"), uint64_t{300000}, kMs);
        residency->finalize();
    }
    finish();
    const auto& states = document["data"]["Package C-State"]["metaData"]["states"];
    ASSERT_EQ(states.Size(), 3u);
    EXPECT_STREQ(states[0].GetString(), "C0");
    EXPECT_STREQ(states[1].GetString(), "C2");
    EXPECT_STREQ(states[2].GetString(), "C10");
    EXPECT_NEAR(point("Package C-State", "core0", 0)["y"]["2"].GetDouble(), 100.0, 1e-3);
    EXPECT_NEAR(point("Package C-State", "core0", 0)["y"]["1"].GetDouble(), 200.0, 1e-3);
    EXPECT_NEAR(point("Package C-State", "core1", 0)["y"]["0"].GetDouble(), 300.0, 1e-3);
}

TEST_F(JsonWriterTest, OutputsThatCannotBeWrittenFailTheClose) {
    pwr::test::ScopedWorkingDirectory directory("json-fail");
    std::ofstream("plain.txt") << "x";
    std::filesystem::create_symlink("/dev/full", "full.pvjson");
    for (const char* base : {"plain.txt/sub/out", "full"}) {
        SCOPED_TRACE(base);
        ASSERT_EQ(open({&json}, directory.path() + "/" + base), std::vector<int>{0});
        auto events = metric("Wakeups", pwr::Metric::TracedEvent, nullptr);
        set(*events, 2 * kMs, core0, nullptr, *descriptor("Timer"));
        EXPECT_NE(close(), 0);
        EXPECT_NE(logged().find("ERROR: Could not write"), std::string::npos) << logged();
    }
    ASSERT_EQ(json.openOutput("nosystem", false), 0);
    EXPECT_EQ(json.closeOutput(), 1);
    EXPECT_FALSE(std::filesystem::exists("nosystem.pvjson"));
}

// Points beyond a series' memory go to the spill file and come back whole and in order.
TEST_F(JsonWriterTest, SpilledPointsComeBackInOrder) {
    begin();
    auto values = metric("Long run", pwr::Metric::SampledValue, pwr::Quantity::temperature());
    const uint64_t points = 3 * JSONWriter::Series::kMemoryLimit / 32;
    {
        for (uint64_t i = 0; i < points; ++i) {
            set(*values, 2 * kMs + i * 1000, core0, nullptr, static_cast<double>(i), 1000);
        }
        values->finalize();
    }
    finish();
    const auto& all = series("Long run", "core0")["points"];
    ASSERT_EQ(all.Size(), points);
    for (rapidjson::SizeType i = 0; i < all.Size(); ++i) {
        ASSERT_EQ(all[i]["y"].GetDouble(), static_cast<double>(i));
    }
}

}  // namespace
