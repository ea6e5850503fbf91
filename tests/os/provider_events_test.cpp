// The machine's provider events and its one activity clock: the model's "providerEvents"
// (what the section refuses, their occurrences around a sleep and their data), the sessions
// that take part in the activity (a session enabling Kernel-Power sees the sleep without any
// kernel logger; a session gets only the events from its own start), and the query of the
// signed drivers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <unistd.h>

#include "os/com.h"
#include "os/kernel_event_generator.h"
#include "os/machine_model.h"
#include "os/scoped_machine_model.h"
#include "os/trace_test_support.h"
#include "os/wmi.h"

namespace {

using nlohmann::json;
namespace os = pwr::os;

// The start handed to the generator, in ticks of 100 ns. Being nonzero, it makes a check fail if a
// time were taken as absolute instead of counted from the start.
constexpr uint64_t kStart = 1'000'000;

// Parses the file anew on each call, so a caller may change the returned document without touching
// another test's model.
json fixture() {
    return json::parse(pwr::test::fileText(pwr::test::fixtureMachine("os_activity.json")));
}

// The fixture with these provider events, written to the directory.
std::string withEvents(const pwr::test::ScopedTempDir& dir, const json& events, const json& drivers = nullptr) {
    // Replaces only the provider events. The rest of the activity section stays as the fixture has
    // it, and with it the sleep from 5000 to 10000 us that the tests count on.
    json model = fixture();
    model["osActivity"]["providerEvents"] = events;
    // Null drivers leave the section out of the model, while an empty array would write a section
    // without drivers; the query tests depend on that difference.
    if (!drivers.is_null()) {
        model["signedDrivers"] = drivers;
    }
    // The name is fixed, so a second call with the same directory overwrites the first model.
    const std::string path = dir.path() + "/model.json";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // caller can load the path.
    std::ofstream(path) << model.dump();
    return path;
}

// One repeating event and one without a period. The first falls due at 1000, 4000, 7000 us and so
// on; the second is due once, at 6000 us, in the middle of the fixture's sleep. Its data uses the
// field kinds that the layout test spells out byte by byte.
const json kEvents = json::parse(R"([
  {"provider": "Microsoft-Windows-DxgKrnl", "id": 175, "version": 1, "opcode": 2, "cpu": 1, "atUs": 1000,
   "periodUs": 3000, "data": [{"hex": "01 02"}, {"u64": "0x1122334455667788"}]},
  {"provider": "Microsoft-Windows-Kernel-Acpi", "id": 7, "atUs": 6000,
   "data": [{"counted16": "\\_ON"}, {"u16": 1}, {"utf16z": "A"}, {"utf16": "B"}, {"u8": 9}, {"u32": 7}]}
])");

// Drives the generator directly with made-up times, without a session or a real wait, so the
// expected times are exact.
TEST(ProviderEventsTest, OccurrencesSkipTheSleepAndCarryTheModelsData) {
    const pwr::test::ScopedTempDir dir("provider-events");
    std::string error;
    auto model = os::MachineModel::load(withEvents(dir, kEvents), error);
    ASSERT_NE(model, nullptr) << error;
    os::KernelEventGenerator generator(*model->osActivity(), kStart);
    std::vector<std::pair<uint16_t, uint64_t>> seen;  // id, microseconds
    std::vector<uint8_t> dxgData;
    std::vector<uint8_t> acpiData;
    // The limit lies 200,000 ticks, or 20,000 us, after the start. The repeating event is
    // therefore last seen at 19000 us, as its next turn at 22000 us is past the limit.
    for (os::KernelEvent event; generator.next(kStart + 200'000, event);) {
        // The source is looked at only once the event is known to be a provider event.
        // Kernel-Power's own events are left out because they come from the sleep, not from the
        // list under test.
        if (!event.providerEvent || *event.source == os::kKernelPowerProviderGuid) {
            continue;
        }
        // Ten ticks make a microsecond: a stamp of 1,010,000 is 10,000 ticks after the start and
        // is noted as 1000.
        seen.emplace_back(event.id, (event.timestamp - kStart) / 10);
        if (event.id == 175) {
            EXPECT_EQ(*event.source, os::kDxgKrnlProviderGuid);
            EXPECT_EQ(event.version, 1);
            EXPECT_EQ(event.opcode, 2);
            EXPECT_EQ(event.processor, 1);
            // The bytes are copied because the loop reuses the same event object. Each occurrence
            // replaces the copy before it, so the check below sees the last one.
            dxgData.assign(event.data, event.data + event.length);
        } else {
            // Takes the data of whatever is not event 175. It has to stay empty, which shows that
            // the one-off event inside the sleep is dropped and not put off until the resume.
            acpiData.assign(event.data, event.data + event.length);
        }
    }
    // The sleep lasts from 5000 to 10000 us: the occurrence at 7000 and the one-off event
    // at 6000 fall inside it; the resume's own time is outside.
    const std::vector<std::pair<uint16_t, uint64_t>> expected = {{175, 1000},  {175, 4000},  {175, 10000},
                                                                 {175, 13000}, {175, 16000}, {175, 19000}};
    EXPECT_EQ(seen, expected);
    // The hex bytes come first, just as written, then the 64-bit number with its lowest byte
    // first: 0x1122334455667788 begins with 0x88.
    EXPECT_EQ(dxgData, (std::vector<uint8_t>{1, 2, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_TRUE(acpiData.empty());
}

// Reads the data as the loaded model holds it, without running the generator.
TEST(ProviderEventsTest, FieldsAreLaidOutInOrder) {
    const pwr::test::ScopedTempDir dir("provider-event-data");
    json events = kEvents;
    // Moves the one-off event ahead of the sleep in a copy; the shared list stays as it is for the
    // other tests.
    events[1]["atUs"] = 100;
    std::string error;
    auto model = os::MachineModel::load(withEvents(dir, events), error);
    ASSERT_NE(model, nullptr) << error;
    const os::ActivityProviderEvent& acpi = model->osActivity()->providerEvents[1];
    // The leading 4 counts UTF-16 units, not the 8 bytes they take, and no terminator follows
    // them. Only utf16z ends with a zero unit. Nothing is padded: the fields before the u32 take
    // 10 + 2 + 4 + 2 + 1 bytes, so it begins at the odd offset 19.
    const std::vector<uint8_t> expected = {4, 0, '\\', 0, '_', 0, 'O', 0, 'N', 0,  // counted16
                                           1, 0,                                   // u16
                                           'A', 0, 0, 0,                           // utf16z
                                           'B', 0,                                 // utf16
                                           9,                                      // u8
                                           7, 0, 0, 0};                            // u32
    EXPECT_EQ(acpi.data, expected);
    // The event gives neither a period nor a version, and both load as 0.
    EXPECT_EQ(acpi.periodUs, 0u);
    EXPECT_EQ(acpi.version, 0);
}

// A refused model loads as null, and the error has to lead to the exact place: the path of the
// field with its index, a colon, then the problem.
TEST(ProviderEventsTest, MalformedEventsAreRefusedNamingTheField) {
    struct Case {
        const char* name;
        json event;
        // The full path expected in the error, down to the data entry or its member where the
        // fault lies there.
        const char* field;
        // Part of the expected explanation. An empty text is found in any error, so such a case
        // checks the path alone.
        const char* problem;
    };
    // The numeric cases sit one past their range: 256 for a u8, 4294967296 (2^32) for a process
    // id, and processor 2, where the shared events load with processor 1 on the same machine.
    const std::vector<Case> cases = {
        {"unknown provider", json::parse(R"({"provider": "Other", "id": 1, "atUs": 0})"),
         "osActivity.providerEvents[0].provider", "not a provider this system records"},
        {"unknown field kind",
         json::parse(R"({"provider": "Microsoft-Windows-DxgKrnl", "id": 1, "atUs": 0, "data": [{"i32": 1}]})"),
         "osActivity.providerEvents[0].data[0]", "not \"i32\""},
        {"two members",
         json::parse(R"({"provider": "Microsoft-Windows-DxgKrnl", "id": 1, "atUs": 0, "data": [{"u8": 1, "u16": 2}]})"),
         "osActivity.providerEvents[0].data[0]", "one member"},
        {"value too wide",
         json::parse(R"({"provider": "Microsoft-Windows-DxgKrnl", "id": 1, "atUs": 0, "data": [{"u8": 256}]})"),
         "osActivity.providerEvents[0].data[0].u8", ""},
        {"processor outside the machine",
         json::parse(R"({"provider": "Microsoft-Windows-DxgKrnl", "id": 1, "atUs": 0, "cpu": 2})"),
         "osActivity.providerEvents[0].cpu", ""},
        {"process id too wide",
         json::parse(R"({"provider": "Microsoft-Windows-DxgKrnl", "id": 1, "atUs": 0, "pid": 4294967296})"),
         "osActivity.providerEvents[0].pid", ""},
    };
    for (const Case& c : cases) {
        const pwr::test::ScopedTempDir dir("provider-event-refused");
        std::string error;
        EXPECT_EQ(os::MachineModel::load(withEvents(dir, json::array({c.event})), error), nullptr) << c.name;
        // The colon belongs to the search: without it, a complaint about data[0].u8 would also
        // satisfy a case that expects data[0] itself.
        EXPECT_NE(error.find(std::string(c.field) + ": "), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.problem), std::string::npos) << c.name << ": " << error;
    }
    // More than 4096 bytes of data.
    const pwr::test::ScopedTempDir dir("provider-event-large");
    json big = json::parse(R"({"provider": "Microsoft-Windows-DxgKrnl", "id": 1, "atUs": 0, "data": []})");
    // 513 fields of 8 bytes make 4104 bytes; 512 would make exactly 4096.
    for (int i = 0; i < 513; ++i) {
        big["data"].push_back({{"u64", 0}});
    }
    std::string error;
    EXPECT_EQ(os::MachineModel::load(withEvents(dir, json::array({big})), error), nullptr);
    EXPECT_NE(error.find("exceed 4096 bytes"), std::string::npos) << error;
}

// The records of a file: (provider is Kernel-Power, id) in file order.
std::vector<uint16_t> kernelPowerIds(const std::string& file) {
    std::vector<uint16_t> ids;
    for (const pwr::test::ReadRecord& record : pwr::test::readFile(file).records) {
        // Keeps the one provider asked for, so other records in the file do not disturb the
        // comparison of ids.
        if (record.image.eventHeader.providerId == os::kKernelPowerProviderGuid) {
            ids.push_back(record.image.eventHeader.eventDescriptor.id);
        }
    }
    return ids;
}

TEST(ActivityClockTest, ASessionOfKernelPowerAloneRecordsTheSleep) {
    const pwr::test::ScopedTempDir dir("activity-clock");
    pwr::test::ScopedMachineModel model(pwr::test::fixtureMachine("os_activity.json"));
    ASSERT_TRUE(model.loaded()) << os::machineModelError();
    const std::string file = dir.path() + "/power.etl";
    {
        pwr::test::TestSession session("power-only", file);
        ASSERT_EQ(session.status(), 0u);
        ASSERT_EQ(session.enable(os::kKernelPowerProviderGuid), 0u);
        // The activity follows real time here: 40 ms leave ample room for the sleep, which is over
        // 10 ms after the start.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        ASSERT_EQ(session.stop(), 0u);
    }
    // Event 42 marks the start of the sleep and 37 its end, so the order counts as well.
    EXPECT_EQ(kernelPowerIds(file), (std::vector<uint16_t>{42, 37}));
}

TEST(ActivityClockTest, ALaterSessionGetsNoEventFromBeforeItsStart) {
    const pwr::test::ScopedTempDir dir("activity-clock-later");
    pwr::test::ScopedMachineModel model(pwr::test::fixtureMachine("os_activity.json"));
    ASSERT_TRUE(model.loaded()) << os::machineModelError();
    const std::string first = dir.path() + "/first.etl";
    const std::string later = dir.path() + "/later.etl";
    // The first session starts the clock and has to stay open while the second one comes and goes;
    // otherwise the two would not share one run of the activity.
    pwr::test::TestSession one("first", first);
    ASSERT_EQ(one.enable(os::kKernelPowerProviderGuid), 0u);
    // The sleep lasts from 5 ms to 10 ms after the first session's start: the later session
    // starts after both events.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    pwr::test::TestSession two("later", later);
    ASSERT_EQ(two.enable(os::kKernelPowerProviderGuid), 0u);
    // Gives the later session time to be handed the old events, should they be delivered to it
    // after all.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(two.stop(), 0u);
    ASSERT_EQ(one.stop(), 0u);
    EXPECT_EQ(kernelPowerIds(first), (std::vector<uint16_t>{42, 37}));
    EXPECT_TRUE(kernelPowerIds(later).empty());
    const auto back = pwr::test::readFile(first);
    // The resume is stamped with the model's time, not with the moment it was written, so an exact
    // comparison holds: 100,000 ticks of 100 ns are the 10 ms at which the sleep ends.
    EXPECT_EQ(back.records.back().image.eventHeader.timeStamp - back.info.startCounter, 100'000u);
}

// A session read while it records (a continuous collection follows the machine's sleeps so):
// a flush puts every sleep and resume stamped up to it in the file, though the activity writes
// only every few milliseconds (the first time 50 ms after the start), and the reader takes up
// the file again where it ended.
TEST(ActivityClockTest, AFlushHoldsTheSleepsUpToItAndTheReaderReadsOn) {
    const pwr::test::ScopedTempDir dir("activity-flush");
    pwr::test::ScopedMachineModel model(pwr::test::fixtureMachine("os_activity.json"));
    ASSERT_TRUE(model.loaded()) << os::machineModelError();
    const std::string file = dir.path() + "/power.etl";
    pwr::test::TestSession session("power-flush", file);
    ASSERT_EQ(session.status(), 0u);
    ASSERT_EQ(session.enable(os::kKernelPowerProviderGuid), 0u);
    os::TraceFileReader reader;
    ASSERT_EQ(reader.open(file), 0u) << reader.detail();
    os::EventRecord record;
    // Nothing has happened yet. The reader returns false both at the end of the file and on an
    // error, and only a status of 0 tells that this is the end.
    EXPECT_FALSE(reader.next(record));
    EXPECT_EQ(reader.status(), 0u) << reader.detail();

    // The sleep lasts from 5 ms to 10 ms after the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    // After 12 ms both events are due, but the activity's first write at 50 ms is still ahead.
    // What the reader finds next was therefore brought into the file by this flush.
    ASSERT_EQ(os::controlTrace(session.handle(), nullptr, nullptr, os::kTraceControlFlush), 0u);
    // Having reported the end once, the reader has to be told to go on before it looks for records
    // added since.
    ASSERT_TRUE(reader.readOn());
    std::vector<uint16_t> ids;
    while (reader.next(record)) {
        if (record.eventHeader.providerId == os::kKernelPowerProviderGuid) {
            ids.push_back(record.eventHeader.eventDescriptor.id);
        }
    }
    EXPECT_EQ(reader.status(), 0u) << reader.detail();
    EXPECT_EQ(ids, (std::vector<uint16_t>{42, 37}));
    ASSERT_EQ(session.stop(), 0u);
    // The stop adds nothing of the activity that the flush had not given.
    ASSERT_TRUE(reader.readOn());
    EXPECT_FALSE(reader.next(record));
    // Counts records of every provider, so equality also shows that the file held nothing besides
    // the two power events.
    EXPECT_EQ(reader.recordsRead(), ids.size());
}

// The header of a recorded provider event names the model's process, or the writing one.
TEST(ActivityClockTest, ProviderEventsNameTheModelsProcessOrTheWriter) {
    // A pid of 0 is a value of its own and must not be taken for a missing one; only the event
    // without the member falls back to the writer.
    const pwr::test::ScopedTempDir dir("provider-event-pid");
    const json events = json::parse(R"([
      {"provider": "Microsoft-Windows-Kernel-Acpi", "id": 7, "pid": 4, "atUs": 100},
      {"provider": "Microsoft-Windows-Kernel-Acpi", "id": 7, "pid": 0, "atUs": 200},
      {"provider": "Microsoft-Windows-Kernel-Acpi", "id": 7, "atUs": 300}
    ])");
    pwr::test::ScopedMachineModel model(withEvents(dir, events));
    ASSERT_TRUE(model.loaded()) << os::machineModelError();
    // The model knows the provider by name, the session by this identifier; the test works only if
    // both mean the same provider.
    const os::Guid kKernelAcpi = {0xc514638f, 0x7723, 0x485b, {0xbc, 0xfc, 0x96, 0x56, 0x5d, 0x73, 0x5d, 0x4a}};
    const std::string file = dir.path() + "/acpi.etl";
    {
        pwr::test::TestSession session("acpi", file);
        ASSERT_EQ(session.enable(kKernelAcpi), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(session.stop(), 0u);
    }
    std::vector<uint32_t> processes;
    for (const pwr::test::ReadRecord& record : pwr::test::readFile(file).records) {
        if (record.image.eventHeader.providerId == kKernelAcpi) {
            processes.push_back(record.image.eventHeader.processId);
        }
    }
    // The sessions write from within this process, so the third event carries the test's own id.
    // The times 100, 200 and 300 us fix the order.
    EXPECT_EQ(processes, (std::vector<uint32_t>{4, 0, static_cast<uint32_t>(::getpid())}));
}

TEST(SignedDriversTest, TheModelAnswersTheQuery) {
    const pwr::test::ScopedTempDir dir("signed-drivers");
    const json drivers = json::parse(
        R"([{"deviceId": "PCI\\VEN_1", "deviceClass": "USB"}, {"deviceId": "ROOT\\X", "deviceClass": null}])");
    // The empty event list keeps the activity section valid while the test is about the drivers
    // alone.
    pwr::test::ScopedMachineModel model(withEvents(dir, json::array(), drivers));
    ASSERT_TRUE(model.loaded()) << os::machineModelError();
    std::vector<os::SignedDriver> list;
    // Asked before COM is initialized, the query fails even though the model has the answer, so
    // this check has to come before the initialization.
    EXPECT_EQ(os::querySignedDrivers(list), os::kNotInitialized);
    ASSERT_EQ(os::coInitializeEx(true), os::kSOk);
    ASSERT_EQ(os::querySignedDrivers(list), os::kSOk);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].deviceId, u"PCI\\VEN_1");
    EXPECT_EQ(list[0].deviceClass, std::optional<std::u16string>(u"USB"));
    // A null class still yields an entry; it just has no value, which is not the same as an empty
    // string.
    EXPECT_FALSE(list[1].deviceClass.has_value());
    // Pairs with the initialization above, so that a later test again starts without COM.
    os::coUninitialize();
}

// A model without the section answers with an error rather than with an empty list, so a caller
// can tell "cannot be asked" from "no drivers".
TEST(SignedDriversTest, WithoutTheSectionTheLocatorIsNotInstalled) {
    pwr::test::ScopedMachineModel model(pwr::test::fixtureMachine("os_activity.json"));
    ASSERT_TRUE(model.loaded()) << os::machineModelError();
    ASSERT_EQ(os::coInitializeEx(true), os::kSOk);
    std::vector<os::SignedDriver> list;
    EXPECT_EQ(os::querySignedDrivers(list), os::kClassNotRegistered);
    os::coUninitialize();
}

}  // namespace
