// Every plug-in library loads and hands out its plug-in array through its exports.
#include <gtest/gtest.h>

#include "framework/plugin.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/result_file_plugin.h"
#include "framework/topology_plugin.h"
#include "os/dynlib.h"
#include "support/test_support.h"

namespace {

// Each use such as isA<MetricPlugin> is an ordinary function taking a Plugin pointer and returning
// bool. That common signature lets the table below store checks for different plug-in kinds in one
// field type.
template <typename Kind>
bool isA(Plugin* plugin) {
    // On a pointer, dynamic_cast answers a mismatch with null instead of throwing, so a wrong kind
    // becomes a plain false that the test can report with its index. A class derived from Kind
    // passes as well, which is needed here because the libraries hand out their own concrete
    // classes and the table names just the framework's base. A null plug-in would also give false.
    return dynamic_cast<Kind*>(plugin) != nullptr;
}

// One plug-in that a library hands out, in array order.
struct ExpectedPlugin {
    // The text is compared as it stands, letter case included. The timer-resolution entry is
    // written in upper case while its neighbours are in lower case, so do not even out the
    // spelling in the table without changing the plug-in too.
    const char* uuid;
    // This name does not identify a plug-in by itself: sc-dstate is the first capability of one
    // plug-in in libPVCore.so and of another in libPVNDA.so, and just their UUIDs tell them apart.
    // Capabilities after the first are not compared, so a plug-in may gain more at the end of its
    // list without a change here.
    const char* capability;  // the first one
    // Holds an isA function for the kind. The kind is a template argument and cannot be stored as
    // a value, so a pointer to the matching check is kept instead and called with the plug-in that
    // was handed out.
    bool (*isOfItsKind)(Plugin* plugin);
};

// An aggregate, filled by position in the table below: the file name first, then the plug-ins.
// Swapping or inserting a field means changing all the initialisers with it.
struct LibraryCase {
    // A bare file name with the lib prefix and the .so ending; the test puts the directory in
    // front of it.
    const char* file;
    // The position in this vector is the position in the library's array. A new plug-in has to be
    // entered at the place where the library hands it out, not simply at the end.
    std::vector<ExpectedPlugin> plugins;
};

// The fixture has no state of its own. It makes each library a test of its own, so an ASSERT that
// fails ends the run for that library and the others are still checked.
class PluginLibraryTest : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(PluginLibraryTest, LoadsAndCreatesItsPlugins) {
    // The path is built from the binary directory, so the libraries have to be built and placed in
    // its plugins folder before the test runs.
    const std::string path = pwr::test::binDir() + "/plugins/" + GetParam().file;
    // The handle has to stay open until the end of the test: the two functions fetched from it,
    // the plug-ins and their virtual functions all live in the loaded module.
    pwr::os::ModuleHandle module = pwr::os::loadLibrary(path);
    // The text streamed into an assertion is evaluated just when it fails, so loadError() is asked
    // right after the failed load and before another call could replace its message.
    ASSERT_NE(module, nullptr) << pwr::os::loadError();
    // The exports are looked up by their plain names, so a library has to export them unmangled.
    // The cast is unchecked: the compiler cannot tell whether the function in the library really
    // has the signature of CreatePluginsFn. A change to that type therefore needs all the plug-in
    // libraries to be built again, or the call goes wrong at run time.
    auto create = reinterpret_cast<CreatePluginsFn>(pwr::os::getProcAddress(module, "createPlugins"));
    auto destroy = reinterpret_cast<DestroyPluginsFn>(pwr::os::getProcAddress(module, "destroyPlugins"));
    // Both exports are checked before anything is created. A library that can create its plug-ins
    // but has no function to destroy them fails here, before there is an array that could not be
    // given back.
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    // The library gets the host's plug-in environment as its argument and returns the array.
    // Release goes through the same library's destroyPlugins, so that the code that made the array
    // also takes it apart; the test deletes neither the array nor a plug-in in it.
    PluginArray* array = create(g_pluginEnvironment);
    ASSERT_NE(array, nullptr);
    const std::vector<ExpectedPlugin>& expected = GetParam().plugins;
    // An ASSERT, because the loop below runs to the expected size and indexes the library's array
    // with it. With five plug-ins expected and four handed out, pass 4 would read past the end;
    // the test stops here instead. A surplus plug-in fails here too, so a library cannot gain one
    // without an entry in the table. The count is an int, hence the cast of the vector's size.
    ASSERT_EQ(array->count, static_cast<int>(expected.size()));
    // The index is added to the messages because the table rows carry no number. It starts at 0,
    // so in libPVWriterPlugins.so a failure at 3 means bin. If the library swapped json (2) and
    // raw (4), the UUID and the capability checks would both fail at 2 and at 4, while the kind
    // check would still pass, since both are writers.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        Plugin* plugin = array->plugins[i];
        // An EXPECT, so that one wrong entry does not hide the others: the loop goes on and
        // reports all the mismatches of a library in one run.
        EXPECT_EQ(plugin->getUUID(), expected[i].uuid) << i;
        // A new vector for each plug-in, so that front() below is this plug-in's own first
        // capability and not one left from the pass before.
        std::vector<pwr::PluginCapability*> capabilities;
        plugin->getAllCapabilities(capabilities);
        // Calling front() on an empty vector is undefined, so a plug-in without capabilities has
        // to end the test here. The assertion also states a rule for the libraries: a plug-in of
        // whatever kind, collectors and writers included, lists at least one capability.
        ASSERT_FALSE(capabilities.empty()) << i;
        // Depends on the order in which the plug-in lists its capabilities: putting a new one in
        // front of the present first one changes this name in the table, though the plug-in and
        // its UUID stay the same.
        EXPECT_EQ(capabilities.front()->getName(), expected[i].capability) << i;
        // Calls the check stored in the table row. The plug-in was made inside the loaded library
        // while the cast runs in the test program, so this also needs both sides to agree on the
        // run-time type information of the framework's classes.
        EXPECT_TRUE(expected[i].isOfItsKind(plugin)) << i;
    }
    // Has to come before the library is freed: destroy is itself code in the module, and so are
    // the destructors it needs. After this call the array and the plug-ins taken from it must not
    // be touched.
    destroy(array);
    // A null array has to be accepted, so a host may pass on the result of a failed creation
    // without testing it. No value is compared; the check is that the call returns.
    destroy(nullptr);
    // The result tells whether the module was released. From here on create and destroy point into
    // code that may no longer be mapped, so no call through them may follow.
    EXPECT_TRUE(pwr::os::freeLibrary(module));
}

// Four cases, one a library, which gtest numbers from 0 in this order, as in
// Libraries/PluginLibraryTest.LoadsAndCreatesItsPlugins/0 for libPVCore.so. That library mixes
// result-file, collector, metric and topology plug-ins; libPVNDA.so and libPVInternal.so hold
// metric plug-ins, and libPVWriterPlugins.so holds writers. Copy the UUIDs with care, because some
// differ in a single digit: json ends in a392 and raw in a391, and pv2 begins with 6a2e7530 where
// MSR begins with 6a2e7531.
INSTANTIATE_TEST_SUITE_P(Libraries, PluginLibraryTest,
                         ::testing::Values(LibraryCase{"libPVCore.so",
                                                       {{"6a2e7530-4d66-11e4-916c-0800200c9a66", "pv2",
                                                         isA<ResultFilePlugin>},
                                                        {"a77fc8d0-4d66-11e4-916c-0800200c9a66", "FILE",
                                                         isA<CollectorPlugin>},
                                                        {"60951310-9822-11e4-bd06-0800200c9a66", "CONSTANT",
                                                         isA<CollectorPlugin>},
                                                        {"5700b950-4f0a-11e4-916c-0800200c9a66", "dump-msr",
                                                         isA<MetricPlugin>},
                                                        {"152760f0-4d67-11e4-916c-0800200c9a66", "core-temp",
                                                         isA<MetricPlugin>},
                                                        {"152760f0-4d67-11e4-916c-0800200c9091", "soc-temp",
                                                         isA<MetricPlugin>},
                                                        {"d7d3be49-62c8-4f43-bf23-f14b1f099585", "hw-igfx-cstate",
                                                         isA<MetricPlugin>},
                                                        {"3b925830-5316-11e4-916c-0800200c9a66", "hw-cpu-cstate",
                                                         isA<MetricPlugin>},
                                                        {"152760f0-4d67-11e4-916c-0800200c9a69", "nc-dstate",
                                                         isA<MetricPlugin>},
                                                        {"152760f0-4d67-11a8-916c-0800200c9187", "skin-temp",
                                                         isA<MetricPlugin>},
                                                        {"a77fc8d0-4d66-11e4-916c-0800200c9a87", "DUMPSYS",
                                                         isA<CollectorPlugin>},
                                                        {"c8a9ac70-152e-11e5-b939-0800200c9a66", "sc-dstate",
                                                         isA<MetricPlugin>},
                                                        {"152760f0-4d67-11e4-916c-0800200c3966", "wakelock",
                                                         isA<MetricPlugin>},
                                                        {"1edf3880-f8ea-11e6-9598-0800200c9a66", "ia-throt-rsn",
                                                         isA<MetricPlugin>},
                                                        {"52477340-fa2f-11e6-9598-0800200c9a66", "hw-cpu-hwp",
                                                         isA<MetricPlugin>},
                                                        {"b4320210-0b68-11e7-9598-0800200c9a66",
                                                         "cpu-igpu-concurrency", isA<MetricPlugin>},
                                                        {"d8131092-0176-4746-9faf-de53e56fc88e", "edram-state",
                                                         isA<MetricPlugin>},
                                                        {"449e9f74-764f-4c95-99d4-b00877dbd443", "pch-ip-active",
                                                         isA<MetricPlugin>},
                                                        {"69c763e0-2e91-11e7-9598-0800200c9a66", "pch-slps0-dbg",
                                                         isA<MetricPlugin>},
                                                        {"6a2e7531-4d66-11e4-916c-0800200c9a66", "MSR",
                                                         isA<CollectorPlugin>},
                                                        {"a77fc8d0-4d66-11e4-916c-0800200c5a17", "APLOG",
                                                         isA<CollectorPlugin>},
                                                        {"aa078e00-2133-11e7-9598-0800200c9a66", "pmc-ip-d3-res",
                                                         isA<MetricPlugin>},
                                                        {"a3db7c21-6d2e-431b-8aa7-51c7fea834e2", "ddr-bw",
                                                         isA<MetricPlugin>},
                                                        {"d0c4dc5c-32ca-484b-a99f-c13d8229fe2a", "pkg-pwr",
                                                         isA<MetricPlugin>},
                                                        {"2653f4c8-c129-4cb3-ac76-43d53b984b5c", "pmt-pwr",
                                                         isA<MetricPlugin>},
                                                        {"a9097ae4-5b96-458a-94b1-216a97a74b5c", "dgfx-temp",
                                                         isA<MetricPlugin>},
                                                        {"2f03b11d-115c-4589-9bf4-83ba79294e3c", "ddr-comp-bw",
                                                         isA<MetricPlugin>},
                                                        {"0bda59e3-76f0-4c63-9110-04d2a2f19fe8", "cdie-cstate-cnt",
                                                         isA<MetricPlugin>},
                                                        {"50288369-5da7-4789-950f-32842b910422", "etl",
                                                         isA<ResultFilePlugin>},
                                                        {"08c615c0-65a8-11e7-9598-0800200c9a66", "qdx",
                                                         isA<MetricPlugin>},
                                                        {"8e8ef160-2db2-11e6-bdf4-0800200c9a66", "WinTopPlug",
                                                         isA<TopologyPlugin>},
                                                        {"a5d12b50-0683-11e6-a837-0800200c9a66", "ETW",
                                                         isA<CollectorPlugin>},
                                                        {"1711FFBB-AD49-4D5B-821C-0A7979283958", "timer-resolution",
                                                         isA<MetricPlugin>},
                                                        {"9961be20-f3c7-11e6-9598-0800200c9a66", "acpi-dstate",
                                                         isA<MetricPlugin>},
                                                        {"17cfc310-d18b-11e6-9598-0800200c9a66", "os-cpu-cstate",
                                                         isA<MetricPlugin>},
                                                        {"eba108e0-fed4-11e6-9598-0800200c9a66", "os-gfx-cstate",
                                                         isA<MetricPlugin>},
                                                        {"900151c0-0f2d-11e7-9598-0800200c9a66", "acpi-sstate",
                                                         isA<MetricPlugin>}}},
                                           LibraryCase{"libPVNDA.so",
                                                       {{"1285758a-aa45-427a-bfa9-e7ccf534f841",
                                                         "device-acpi-calls", isA<MetricPlugin>},
                                                        {"9c5a9500-260a-11e7-9598-0800200c9a66", "enable-pvtrace",
                                                         isA<MetricPlugin>},
                                                        {"a982a560-9db8-11e9-a2a3-2a2ae2dbcce4", "display-rr",
                                                         isA<MetricPlugin>},
                                                        {"92c785f9-452c-42d2-844c-91730186860b", "dpst",
                                                         isA<MetricPlugin>},
                                                        {"411b63ed-1d3d-41d7-9cdd-74deac92b386",
                                                         "hgs-feedback", isA<MetricPlugin>},
                                                        {"861e59c0-57a0-11e8-b566-0800200c9a66",
                                                         "s0ix-subs-res", isA<MetricPlugin>},
                                                        {"e5ffaf81-01ba-4303-88e9-25d20bcb31ce",
                                                         "s0ix-subs-status", isA<MetricPlugin>},
                                                        {"ca9212e8-d804-4b5e-b8e9-946d287239f8",
                                                         "s0ix-subs-dbg", isA<MetricPlugin>},
                                                        {"e02c137a-23cd-4177-b7aa-39f06ecb9550",
                                                         "s0ix-subs-req", isA<MetricPlugin>},
                                                        {"78949f94-630d-4ea8-aed0-6d2e07b23bf9",
                                                         "tcss-cfg-status", isA<MetricPlugin>},
                                                        {"41fc060b-fada-4685-a09f-cf25161964a7",
                                                         "cpu-pkgc-cfg", isA<MetricPlugin>},
                                                        {"8b375d62-499b-4176-8f35-be706257dc90",
                                                         "pmt-cpu-pkgc-dbg", isA<MetricPlugin>},
                                                        {"3a301df3-1950-482f-a840-87f45cd70661",
                                                         "hw-dgfx-pstate", isA<MetricPlugin>},
                                                        {"df5ca54a-a6ef-4f74-b904-fc921b9bc2d7", "pmt-current",
                                                         isA<MetricPlugin>},
                                                        {"037f2f71-c636-4a9d-8693-f32ea401e6b6",
                                                         "dgfx-pwr-limit", isA<MetricPlugin>},
                                                        {"2b16a846-1524-4f9b-8c55-9808f9cb205c",
                                                         "pkg-pwr-limit-exceeded", isA<MetricPlugin>},
                                                        {"38a55149-5ef2-4ff0-a0ee-641d59711694", "core-util",
                                                         isA<MetricPlugin>},
                                                        {"5bb22465-473c-4cdb-b848-cd3b95a44053", "pmt-volt",
                                                         isA<MetricPlugin>},
                                                        {"91497ab3-78f6-4708-9955-985f24178bdc", "vpu-pstate",
                                                         isA<MetricPlugin>},
                                                        {"f9387cf9-6be5-4b8d-ba5d-fcf423426f39", "soc-ltr",
                                                         isA<MetricPlugin>},
                                                        {"186ad42d-58ae-4621-a0aa-3b67a57b1843", "mem-state",
                                                         isA<MetricPlugin>},
                                                        {"05b4e780-df48-11e6-9598-0800200c9a66", "xhci-lpm",
                                                         isA<MetricPlugin>},
                                                        {"d2efa990-7e1e-11e7-9598-0800200c9a66", "cnv-active",
                                                         isA<MetricPlugin>},
                                                        {"0557b2e0-152b-11e7-9598-0800200c9a66", "cpu-pkgc-dbg",
                                                         isA<MetricPlugin>},
                                                        {"00a94f5f-b2ea-4434-8476-9935d8dddd70",
                                                         "pch-ip-lat-limit", isA<MetricPlugin>},
                                                        {"e5e2d0f0-2f6c-11e7-9598-0800200c9a66", "lpss-ltr",
                                                         isA<MetricPlugin>},
                                                        {"2fc22500-0f37-11e7-9598-0800200c9a66", "module-cstate",
                                                         isA<MetricPlugin>},
                                                        {"2dfa2417-f697-40aa-b69b-103d8433fffe", "panel-srr",
                                                         isA<MetricPlugin>},
                                                        {"07e7ca80-14a5-11e7-9598-0800200c9a66", "pch-ip-status",
                                                         isA<MetricPlugin>},
                                                        {"1f89f8a8-ca2c-40cd-8467-a36f72bb78b9", "pcie-lpm",
                                                         isA<MetricPlugin>},
                                                        {"a3db7c21-6c1d-421b-8aa7-51c74ea843e2",
                                                         "ioe-pch-platform-ltr", isA<MetricPlugin>},
                                                        {"a3db7c21-6c1d-431b-8aa7-51c7fea834e2", "sc-dstate",
                                                         isA<MetricPlugin>},
                                                        {"0660e590-1bba-11e7-9598-0800200c9a66", "pmc-ip-status",
                                                         isA<MetricPlugin>},
                                                        {"cbde95f0-1a44-11e7-9598-0800200c9a66", "s0i3-sstate",
                                                         isA<MetricPlugin>},
                                                        {"1f446cfc-649a-44a7-b57d-4864572d4523", "s0i3-sstate-dbg",
                                                         isA<MetricPlugin>},
                                                        {"786bd360-3068-4844-8d83-2d0f15e2f924", "sata-lpm",
                                                         isA<MetricPlugin>},
                                                        {"9f632668-40cc-4fc6-a206-42e99dea6a84", "tcss-state",
                                                         isA<MetricPlugin>},
                                                        {"97c56a20-85b3-4bd4-80c3-9c29ec5a41fb", "pwr-limits",
                                                         isA<MetricPlugin>},
                                                        {"d74027d0-aae8-11e7-8f1a-0800200c9a66", "display-state",
                                                         isA<MetricPlugin>}}},
                                           LibraryCase{"libPVInternal.so",
                                                       {{"08829727-c861-47a3-8fdc-04a18dd4e955", "pch-ivr-state",
                                                         isA<MetricPlugin>},
                                                        {"cc586eef-304e-43c5-94a1-5ec26e4e2cdf",
                                                         "dgfx-cstate-status", isA<MetricPlugin>},
                                                        {"6af5cf1b-e7cc-4fcd-a489-f01c7fabcd8b",
                                                         "dgfx-pkg-cstate-status", isA<MetricPlugin>},
                                                        {"30761400-e454-11e7-8f1a-0800200c9a66", "pch-slps0-cfg",
                                                         isA<MetricPlugin>},
                                                        {"ec8a4890-a9d5-4fbd-9cc4-b3e2295c5412", "pch-ps-on",
                                                         isA<MetricPlugin>}}},
                                           LibraryCase{"libPVWriterPlugins.so",
                                                       {{"108d88ba-5ee4-11e4-aa15-123b93f75cba", "sum",
                                                         isA<WriterPlugin>},
                                                        {"f245366a-c403-478b-aae5-649269da17c7", "zelvo",
                                                         isA<WriterPlugin>},
                                                        {"2e820d9e-2f9e-4cdb-a81d-056273a7a392", "json",
                                                         isA<WriterPlugin>},
                                                        {"c3b1f91c-4a80-11e9-8261-001e67ca31ce", "bin",
                                                         isA<WriterPlugin>},
                                                        {"2e820d9e-2f9e-4cdb-a81d-056273a7a391", "raw",
                                                         isA<WriterPlugin>},
                                                        {"b1e44565-005f-46ea-9fbb-34ea6bc01203", "int",
                                                         isA<WriterPlugin>},
                                                        {"9d2aa443-e197-4628-9ed7-f7772a50828e", "qdx-csv",
                                                         isA<WriterPlugin>},
                                                        {"894d2fa0-61c8-11e7-9598-0800200c9a66", "auto",
                                                         isA<WriterPlugin>}}}));

}  // namespace
