#include "runtime/unique_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "allocation_counter.h"
#include "data_model_test_support.h"
#include "runtime/data_handle.h"
#include "runtime/process_manager.h"
#include "runtime/quantity.h"
#include "support/test_support.h"

namespace {

using pwr::test::DataModelTest;
using pwr::test::RecordingWriterStream;
using pwr::test::ScopedEnvironment;

using UniqueIdTest = DataModelTest;

struct StandardQuantityCase {
    const pwr::Quantity* (*accessor)();
    uint64_t id;
    const char* name;
};

// The ids of a process whose first use of the data model is initialize. Run in a process
// of its own, since the id counter of this one has long moved on.
bool standardQuantitiesHoldIdsZeroToElevenAndTheFirstHandleTwelve() {
    pwr::UniqueId::initialize();
    const StandardQuantityCase cases[] = {
        {&pwr::Quantity::frequency, 0, "Frequency"},
        {&pwr::Quantity::time, 1, "Time"},
        {&pwr::Quantity::bandwidth, 2, "Bandwidth"},
        {&pwr::Quantity::data, 3, "Data"},
        {&pwr::Quantity::power, 4, "Power"},
        {&pwr::Quantity::energy, 5, "Energy"},
        {&pwr::Quantity::throughput, 6, "Throughput"},
        {&pwr::Quantity::operations, 7, "Operations"},
        {&pwr::Quantity::temperature, 8, "Temperature"},
        {&pwr::Quantity::voltage, 9, "Voltage"},
        {&pwr::Quantity::current, 10, "Current"},
    };
    bool ok = true;
    for (const StandardQuantityCase& c : cases) {
        const pwr::Quantity* quantity = c.accessor();
        ok = ok && quantity != nullptr && quantity->getId() == c.id && quantity->toQuantityString() == c.name;
    }
    // The error quantity, answer to a refused create, holds id 11.
    ok = ok && pwr::Quantity::create(pwr::QuantityType::Time, "x", "y", nullptr, 1.0)->getId() == 11u;
    ok = ok && pwr::Field::create(pwr::Description("Residency", ""))->getId() == 12u;
    pwr::IdMessage message;
    return ok && message.getMessageId() == 1u;
}

TEST(UniqueIdFreshProcessTest, StandardQuantitiesHoldIdsZeroToElevenAndTheFirstHandleTwelve) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(standardQuantitiesHoldIdsZeroToElevenAndTheFirstHandleTwelve() ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

// A second collection finds an empty registry and fresh standard quantities, but ids (of
// handles and of messages) go on from where the first one left them: a handle id kept from
// the first collection resolves to nothing.
TEST_F(UniqueIdTest, DestroyEmptiesTheRegistryButIdsAreNeverIssuedTwice) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    const pwr::Field* field = pwr::Field::create(pwr::Description("A", ""));
    const uint64_t kept = field->getId();
    const pwr::Process* before = pwr::Process::get(42);
    EXPECT_EQ(before->getId(), kept + 1);
    pwr::MetricContainerInfoMessage first;
    pwr::MetricContainerInfoMessage second;
    EXPECT_EQ(second.getMessageId(), first.getMessageId() + 1);
    const uint64_t frequencyBefore = pwr::Quantity::frequency()->getId();

    pwr::UniqueId::destroy();
    pwr::UniqueId::destroy();  // a second call does nothing
    EXPECT_EQ(pwr::Quantity::time(), nullptr);

    pwr::UniqueId::initialize();
    // Fresh standard quantities, with ids that continue the counter.
    EXPECT_EQ(pwr::Quantity::frequency()->getId(), kept + 2);
    EXPECT_GT(pwr::Quantity::frequency()->getId(), frequencyBefore);
    EXPECT_EQ(pwr::Quantity::current()->getId(), kept + 12);
    // The process registry forgot the old handle: pid 42 is resolved again, with a new id.
    const pwr::Process* after = pwr::Process::get(42);
    EXPECT_EQ(after->getId(), kept + 14);
    EXPECT_EQ(after->getName(), "unknown");
    pwr::Field::create(pwr::Description("B", ""));
    scope.debug().clear();
    const pwr::DataHandle* out = nullptr;
    EXPECT_EQ(pwr::DataHandle::get(kept, out), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(scope.debug().text(),
              "WARNING: Handle id " + std::to_string(kept) + " not found in UniqueId map\n");
    pwr::MetricContainerInfoMessage later;
    EXPECT_EQ(later.getMessageId(), second.getMessageId() + 1);
}

TEST_F(UniqueIdTest, GetResolvesHandlesAndRefusesQuantitiesAndUnknownIds) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    const pwr::Field* field = pwr::Field::create(pwr::Description("Busy", ""));
    const pwr::Field copy = *field;
    EXPECT_EQ(copy.getId(), field->getId());

    const pwr::DataHandle* out = nullptr;
    EXPECT_EQ(pwr::DataHandle::get(copy.getId(), out), 0);
    EXPECT_EQ(out, field);  // the registered source, not the copy
    EXPECT_EQ(scope.debug().text(), "");

    EXPECT_EQ(pwr::DataHandle::get(pwr::Quantity::power()->getId(), out), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(scope.debug().text(), "WARNING: UniqueId isn't a DataHandle type\n");

    scope.debug().clear();
    out = field;
    EXPECT_EQ(pwr::DataHandle::get(9999, out), 1);
    EXPECT_EQ(out, field);  // left as it was
    EXPECT_EQ(scope.debug().text(), "WARNING: Handle id 9999 not found in UniqueId map\n");
}

TEST_F(UniqueIdTest, DescriptorsWithTheSameKeyAreOneDescriptor) {
    const pwr::Attribute* core = pwr::Attribute::create("Core", nullptr, pwr::AttributeType::Custom);
    auto builder = [core](const char* shortName, uint64_t coreNumber, const char* text) {
        pwr::DataDescriptorBuilder b("C-state", shortName);
        b.addAttributeValue(core, pwr::Data(coreNumber));
        b.setDescription(text);
        return b;
    };
    const pwr::DataDescriptor* first = pwr::DataDescriptor::create(builder("CS", 1, "first text"));
    // Same name, short name and values, another description text: the same descriptor,
    // which keeps the first builder's texts.
    EXPECT_EQ(pwr::DataDescriptor::create(builder("CS", 1, "second text")), first);
    EXPECT_EQ(first->getDescription(), "first text");
    // Another short name (another key) or another value: another descriptor.
    EXPECT_NE(pwr::DataDescriptor::create(builder("CSx", 1, "first text")), first);
    EXPECT_NE(pwr::DataDescriptor::create(builder("CS", 2, "first text")), first);
    // An INT 1 formats like the UINT 1 (same key) but is another value.
    pwr::DataDescriptorBuilder signedValue("C-state", "CS");
    signedValue.addAttributeValue(core, pwr::Data(int64_t{1}));
    EXPECT_NE(pwr::DataDescriptor::create(signedValue), first);

    // Events deduplicate the same way, in their own buckets.
    pwr::EventDescription event("C-state", "CS");
    event.addAttributeValue(core, pwr::Data(uint64_t{1}));
    const pwr::Event* e = pwr::Event::create(event);
    EXPECT_NE(static_cast<const void*>(e), static_cast<const void*>(first));
    EXPECT_EQ(pwr::Event::create(event), e);
}

TEST_F(UniqueIdTest, CreatingAHandleThatExistsDoesNotAllocate) {
    const pwr::Attribute* core = pwr::Attribute::create("Core", nullptr, pwr::AttributeType::Custom);
    pwr::DataDescriptorBuilder builder("Package C-state residency with a long name", "PkgC");
    builder.addAttributeValue(core, pwr::Data(uint64_t{123456789}));
    pwr::EventDescription event("Wake-up of a processor core by a timer", "Wake");
    event.addAttributeValue(core, pwr::Data(std::string("a text value longer than a small string")));
    const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(builder);
    const pwr::Event* created = pwr::Event::create(event);
    const pwr::Process* process = pwr::Process::get(7);

    const std::size_t before = pwr::test::allocationCount();
    const pwr::DataDescriptor* again = pwr::DataDescriptor::create(builder);
    const pwr::Event* eventAgain = pwr::Event::create(event);
    const pwr::Process* processAgain = pwr::Process::get(7);
    const std::size_t allocations = pwr::test::allocationCount() - before;

    EXPECT_EQ(again, descriptor);
    EXPECT_EQ(eventAgain, created);
    EXPECT_EQ(processAgain, process);
    EXPECT_EQ(allocations, 0u);
}

struct StandardAttributeCase {
    pwr::AttributeType type;
    const char* name;  // null: no standard attribute
    const char* fieldName;
};

TEST_F(UniqueIdTest, AttributeGetFindsTheStandardAttributes) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    const StandardAttributeCase cases[] = {
        {pwr::AttributeType::Custom, nullptr, nullptr},
        {pwr::AttributeType::Frequency, "Frequency", "Frequency (MHz)"},
        {pwr::AttributeType::IRQ, "IRQ", "IRQ"},
        {pwr::AttributeType::Process, "Process", "Process"},
        {pwr::AttributeType::Thread, "Thread", "Thread"},
        {static_cast<pwr::AttributeType>(5), nullptr, nullptr},
        {pwr::AttributeType::Source, "Source", "Source"},
        {pwr::AttributeType::Target, "Target", "Target"},
    };
    // A plug-in's own attribute of a standard type is not a standard attribute.
    pwr::Attribute::create("Mine", nullptr, pwr::AttributeType::IRQ);
    for (const StandardAttributeCase& c : cases) {
        scope.debug().clear();
        const pwr::Attribute* attribute = pwr::Attribute::get(c.type);
        const int type = static_cast<int>(c.type);
        if (c.name == nullptr) {
            EXPECT_EQ(attribute, nullptr) << type;
            EXPECT_EQ(scope.debug().text(),
                      "WARNING: No attribute of type " + std::to_string(type) + " found\n");
            continue;
        }
        ASSERT_NE(attribute, nullptr) << type;
        EXPECT_EQ(attribute->getName(), c.name);
        EXPECT_EQ(attribute->getFieldName(), c.fieldName);
        EXPECT_EQ(attribute->getAttributeType(), c.type);
        EXPECT_EQ(attribute, pwr::Attribute::get(c.type));
    }
    EXPECT_EQ(pwr::Attribute::get(pwr::AttributeType::Frequency)->getQuantity(), pwr::Quantity::frequency());
}

TEST_F(UniqueIdTest, AttachingAStreamAnnouncesWhatExistsThenEachNewRegistration) {
    EXPECT_EQ(pwr::DataHandleProvider::addStream(nullptr), 1);
    const pwr::Field* a = pwr::Field::create(pwr::Description("A", ""));
    const pwr::Field* b = pwr::Field::create(pwr::Description("B", ""));

    RecordingWriterStream first;
    ASSERT_EQ(pwr::DataHandleProvider::addStream(first.stream()), 0);
    ASSERT_EQ(first.pushes.size(), 1u);
    EXPECT_EQ(first.pushes[0].type, pwr::MessageType::Id);
    std::vector<uint64_t> expected;
    for (uint64_t id = 0; id < 12; ++id) {
        expected.push_back(pwr::Quantity::frequency()->getId() + id);  // the standard quantities
    }
    expected.push_back(a->getId());
    expected.push_back(b->getId());
    EXPECT_EQ(first.pushes[0].ids, expected);

    const pwr::Field* c = pwr::Field::create(pwr::Description("C", ""));
    ASSERT_EQ(first.pushes.size(), 2u);
    EXPECT_EQ(first.pushes[1].ids, std::vector<uint64_t>{c->getId()});

    // A second stream gets everything again; the first one hears nothing more.
    RecordingWriterStream second;
    pwr::DataHandleProvider::addStream(second.stream());
    expected.push_back(c->getId());
    ASSERT_EQ(second.pushes.size(), 1u);
    EXPECT_EQ(second.pushes[0].ids, expected);
    const pwr::Field* d = pwr::Field::create(pwr::Description("D", ""));
    EXPECT_EQ(first.pushes.size(), 2u);
    ASSERT_EQ(second.pushes.size(), 2u);
    EXPECT_EQ(second.pushes[1].ids, std::vector<uint64_t>{d->getId()});
}

TEST_F(UniqueIdTest, AStreamAttachedToAnEmptyRegistryGetsOneEmptyMessage) {
    RecordingWriterStream stream;
    // The registry comes into being with its standard quantities, so the message holds them.
    pwr::DataHandleProvider::addStream(stream.stream());
    ASSERT_EQ(stream.pushes.size(), 1u);
    EXPECT_EQ(stream.pushes[0].ids.size(), 12u);
}

TEST_F(UniqueIdTest, DestroyGivesBackEverythingTheRegistryOwns) {
    const std::size_t baseline = pwr::test::liveAllocationCount();
    {
        pwr::UniqueId::initialize();
        RecordingWriterStream stream;
        pwr::DataHandleProvider::addStream(stream.stream());
        const pwr::Attribute* attribute = pwr::Attribute::get(pwr::AttributeType::Frequency);
        pwr::FieldDescription fieldDescription("Field", "F");
        fieldDescription.addAttribute(attribute);
        pwr::Field::create(fieldDescription);
        pwr::StateDescription stateDescription("State", "S");
        stateDescription.addAttributeValue(attribute, pwr::Data(2.5));
        pwr::State::create(stateDescription);
        pwr::EventDescription eventDescription("Event", "E");
        eventDescription.addAttributeValue(attribute,
                                           pwr::Data(std::string("a text long enough to allocate")));
        pwr::Event::create(eventDescription);
        pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Descriptor", "D"));
        pwr::NameValuePair::create(3, "three", "Info");
        pwr::EntityHandle* system = pwr::EntityHandle::create("SYSTEM", nullptr);
        pwr::EntityHandle::create("CPU", system)->addAttributeValue(attribute, pwr::Data(uint64_t{1}));
        pwr::Quantity::create(pwr::QuantityType::Count, "Wakes", "", nullptr, 1.0);
        pwr::ProcessManager::create(pwr::ProcessDescription(10, 5, 1, "C:\\a process with a long path.exe"));
        pwr::Process::get(10);
        pwr::ProcessManager::create(pwr::ThreadDescription(11, 5, 10, "worker"));
        pwr::Thread::get(11);
        pwr::Thread::get(12);
        pwr::UniqueId::destroy();
    }
    EXPECT_EQ(pwr::test::liveAllocationCount(), baseline);
}

// A run's objects released at its end: what it registered goes (its ids resolve to nothing, an
// entity made before it forgets its children, the CPU entities and processes are made again on
// the next need), what came before stays, and a process that runs again and again holds no more
// than after its first run.
TEST_F(UniqueIdTest, ReleasingARunGivesBackWhatItRegisteredAndKeepsWhatCameBefore) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    pwr::UniqueIdRegistry& registry = *pwr::UniqueIdRegistry::getInstance();
    const pwr::Field* kept = pwr::Field::create(pwr::Description("Kept", ""));
    pwr::EntityHandle* device = pwr::EntityHandle::create("DEVICE", nullptr);
    const pwr::Event* keptEvent = pwr::Event::create(pwr::EventDescription("Wake", "W"));
    const std::size_t mark = registry.mark();
    std::size_t afterFirstRun = 0;
    uint64_t lastRunIds[3] = {};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const pwr::Field* field = pwr::Field::create(pwr::Description("Residency", ""));
        const pwr::EntityHandle* port = pwr::EntityHandle::create("PORT", device);
        EXPECT_EQ(pwr::Event::create(pwr::EventDescription("Wake", "W")), keptEvent);
        const pwr::Event* event = pwr::Event::create(pwr::EventDescription("Sleep", "S"));
        const pwr::Attribute* frequency = pwr::Attribute::get(pwr::AttributeType::Frequency);
        ASSERT_NE(frequency, nullptr);
        const pwr::Process* process = pwr::Process::get(42);
        // A new run's objects are new objects: none of an earlier run's ids comes back.
        EXPECT_GT(field->getId(), lastRunIds[0]);
        EXPECT_GT(event->getId(), lastRunIds[1]);
        EXPECT_GT(process->getId(), lastRunIds[2]);
        lastRunIds[0] = field->getId();
        lastRunIds[1] = event->getId();
        lastRunIds[2] = process->getId();
        EXPECT_EQ(device->getChildren(), std::vector<const pwr::EntityHandle*>{port});
        const uint64_t portId = port->getId();

        registry.releaseSince(mark);
        EXPECT_EQ(registry.mark(), mark);
        const pwr::DataHandle* out = nullptr;
        EXPECT_EQ(pwr::DataHandle::get(portId, out), 1);
        EXPECT_EQ(pwr::DataHandle::get(kept->getId(), out), 0);
        EXPECT_EQ(out, kept);
        EXPECT_TRUE(device->getChildren().empty());
        if (run == 0) {
            afterFirstRun = pwr::test::liveAllocationCount();
        } else {
            EXPECT_EQ(pwr::test::liveAllocationCount(), afterFirstRun);
        }
    }
}

}  // namespace
