// The ETL collector: its operation's settings, the sessions and metadata a configuration
// makes, and a whole collection through the collectors read back from its ".etl" result.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "buffer/pv_buffer.h"
#include "config/input_msg.h"
#include "config/operation.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "os/trace_file.h"
#include "os/trace_provider.h"
#include "plugins/core/collection/constant_collector.h"
#include "plugins/core/tracing/etl_collector.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/core/event_log_support.h"
#include "plugins/core/tracing/extra_session.h"
#include "plugins/core/tracing/hw_session.h"
#include "plugins/core/tracing/os_session.h"
#include "plugins/core/results/pvw2_result_file.h"
#include "plugins/core_test_support.h"
#include "runtime/etw_provider.h"
#include "support/scoped_directory.h"

namespace {

namespace fs = std::filesystem;

// Settings add up rather than replace one another: keywords 0x10 and 3 give the one mask 0x13, and
// event ids are appended in the order they were set. An id made of digits is read as decimal, so
// "12" stays 12, while the letter in "1A" makes it hexadecimal, 26.
TEST(ETLOperationTest, Settings) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        uint32_t keyword;
        std::vector<uint32_t> eventIds;
    };
    const std::vector<Case> cases = {
        {{{"PROVIDER-KEYWORD", "0x10"}, {"PROVIDER-KEYWORD", "3"}}, 0x13, {}},
        {{{"PROVIDER-EVENTID", "12"}, {"PROVIDER-EVENTID", "1A"}}, 0, {12, 26}},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh operation, since what an earlier case set would stay in the mask
        // and the id list.
        ETLOperation operation;
        for (const auto& [key, value] : c.settings) {
            EXPECT_EQ(operation.set(key, value), 0);
        }
        EXPECT_EQ(operation.keyword, c.keyword);
        EXPECT_EQ(operation.eventIds, c.eventIds);
    }
}

// A second provider name is not an error to the caller: set still returns 0, the first name stays,
// and a warning is the one sign of the ignored value.
TEST(ETLOperationTest, TheFirstProviderNameStays) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    ETLOperation operation;
    EXPECT_EQ(operation.set("PROVIDER-NAME", "First"), 0);
    EXPECT_EQ(operation.set("PROVIDER-NAME", "Second"), 0);
    EXPECT_EQ(operation.providerName, "First");
    EXPECT_NE(env.debug().text().find("WARNING: Provider Name First has already been set and ignored Second"),
              std::string::npos);
    // An unknown key returns 1, where an accepted one returns 0.
    EXPECT_EQ(operation.set("OTHER", "1"), 1);
    std::unique_ptr<pwr::Operation> copy(operation.clone());
    // The cast is to a reference, so a clone of the wrong type throws and fails the test instead
    // of yielding null.
    EXPECT_EQ(dynamic_cast<ETLOperation&>(*copy).providerName, "First");
    std::unique_ptr<pwr::OperationMetadata> metadata(operation.getOperationMetadata());
    EXPECT_EQ(metadata->getOperation(), "ETW");
}

// Fixture that configures one collector from ETW messages and keeps what configuration leaves
// behind. It owns the raw pointers in both vectors: tests append messages through addMessage, and
// the collectors add metadata records to m_metadata.
class EtlCollectorTest : public ::testing::Test {
  protected:
    EtlCollectorTest() : m_env(PW_LOG_LEVEL_WARNING), m_dir("etl-collector") {
        m_system = pwr::test::machineWithThreads(2);
        m_system.pvaClockFreqMHz = 10.0f;  // the times of a result count in its clock
        m_env.env().setPavritDirectory(pwr::test::binDir() + "/");
    }
    ~EtlCollectorTest() override {
        // The wait has to come first: a merge may still be running, and m_dir is destroyed only
        // after this body has ended.
        EtwSession::waitForMergeComplete();
        for (pwr::Metadata* record : m_metadata) {
            delete record;
        }
        for (pwr::InputMsg* message : m_messages) {
            delete message;
        }
    }
    // A message of one ETW operation.
    void addMessage(int plugin, int metric, int msg, const std::string& provider, uint32_t keyword,
                    std::vector<std::string> ids = {}) {
        // The three numbers come back as the plugin, metric and msg of each record read from the
        // result, which is how the tests tell the sources apart.
        auto* message = new pwr::InputMsg("etw", plugin, metric, msg);
        auto* operation = new ETLOperation();
        operation->set("PROVIDER-NAME", provider);
        // to_string writes decimal, so the mask 0x10 goes in as "16", which set reads without a
        // prefix.
        operation->set("PROVIDER-KEYWORD", std::to_string(keyword));
        for (const std::string& id : ids) {
            operation->set("PROVIDER-EVENTID", id);
        }
        // From here the fixture keeps no pointer to the operation; it deletes the message alone.
        message->addOperation(operation);
        m_messages.push_back(message);
    }
    // Returns the collector's own answer, which is a yes or no rather than a count: two messages
    // for two providers still give 1, and 0 means there is nothing to collect.
    int configure() {
        return m_collector.configureCollector(m_messages, m_system, m_metadata, m_dir.path() + "/",
                                              path("out.etl"), false, {}, {}, 0);
    }
    std::string path(const std::string& name) const { return m_dir.path() + "/" + name; }
    // Flattens the values of all collector records with this name into "key=value" strings, in
    // record order. Repeated keys stay separate entries, so comparing the whole list also catches
    // a value too many.
    std::vector<std::string> names(const char* recordName) const {
        std::vector<std::string> out;
        for (const pwr::Metadata* record : m_metadata) {
            // The vector can hold other kinds of metadata; the cast gives null for those and they
            // are passed over.
            const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record);
            if (collector != nullptr && collector->getName() == recordName) {
                for (const auto& [key, value] : collector->getValues()) {
                    out.push_back(key + "=" + value);
                }
            }
        }
        return out;
    }

    pwr::test::ScopedEnvironment m_env;
    pwr::test::ScopedWorkingDirectory m_dir;
    pwr::SystemMetadata m_system;
    // Destroyed after the fixture's destructor body has deleted the messages and the metadata
    // records, so the collector's destructor must not touch either.
    EtlCollector m_collector;
    std::vector<pwr::InputMsg*> m_messages;
    std::vector<pwr::Metadata*> m_metadata;
};

TEST_F(EtlCollectorTest, AContinuousRunConfiguresNothing) {
    // A quantum other than zero makes this a continuous run. The provider below does resolve in
    // other tests, so the quantum alone is what stops the configuration.
    m_system.continuousQuantum = 1000;
    addMessage(1, 2, 3, "Microsoft-Windows-Kernel-Power", 0);
    EXPECT_EQ(configure(), 0);
    EXPECT_TRUE(m_metadata.empty());
    // Both calls return 1 when nothing was configured; a collection that really starts and stops
    // returns 0.
    EXPECT_EQ(m_collector.beginCollection(), 1);
    EXPECT_EQ(m_collector.endCollection(), 1);
}

TEST_F(EtlCollectorTest, UnresolvedProvidersKeepTheirMetadataOnly) {
    addMessage(1, 2, 3, "No-Such-Provider", 0, {"5"});
    EXPECT_EQ(configure(), 0);
    // The whole list is compared, which also shows that a keyword of 0 leaves no entry in the
    // record.
    EXPECT_EQ(names("ETW"), (std::vector<std::string>{"PluginID=1", "MetricID=2", "MsgID=3",
                                                      "ProviderName=No-Such-Provider", "ProviderEventID=5"}));
    // Without a resolved provider there is no session, hence no log to announce to the result
    // file.
    EXPECT_TRUE(names("DATA-FILE").empty());
    EXPECT_EQ(m_collector.extraSession, nullptr);
    EXPECT_NE(
        m_env.debug().text().find("WARNING: Cannot determine Guid for provider name \"No-Such-Provider\"."),
        std::string::npos);
}

// Two messages name the same provider, so the session must hold its GUID once and the union of
// both masks: 0x10 and 0x3 give 0x13. Two entries would show up as a longer list in either
// comparison.
TEST_F(EtlCollectorTest, OneProviderTwiceIsEnabledOnceWithBothMasksAndNotQueued) {
    addMessage(1, 1, 1, "Microsoft-Windows-Kernel-Power", 0x10, {"42"});
    addMessage(1, 1, 2, "Microsoft-Windows-Kernel-Power", 0x3, {"37"});
    EXPECT_EQ(configure(), 1);
    ASSERT_NE(m_collector.extraSession, nullptr);
    EXPECT_EQ(m_collector.extraSession->getProviders(),
              (std::vector<pwr::os::Guid>{kKernelPowerProviderGuid}));
    EXPECT_EQ(m_collector.extraSession->getKeywordMasks(), (std::vector<uint64_t>{0x13}));
    EXPECT_EQ(names("DATA-FILE"), (std::vector<std::string>{"ETL=_extraSession"}));
    // The extra session's log stands alone here, so no merge is due. The whole collection below
    // has a kernel log and a hardware log as well, and there one is required.
    EXPECT_FALSE(EtwSession::isMergeRequired());
}

TEST_F(EtlCollectorTest, ASecondConfigurationMakesFreshSessions) {
    addMessage(1, 1, 1, "NT Kernel Logger", 2);
    ASSERT_EQ(configure(), 1);
    ASSERT_NE(m_collector.osSession, nullptr);
    // The message has to be deleted here, because clearing the vector drops the last pointer to it
    // and the fixture's destructor would no longer find it.
    delete m_messages.back();
    m_messages.clear();
    addMessage(1, 1, 1, "NT Kernel Logger", 1);
    ASSERT_EQ(configure(), 1);
    // Keyword 2 of the first configuration must be gone: a session carried over would hold {1, 2}.
    EXPECT_EQ(m_collector.osSession->kernelKeywords, (std::set<uint32_t>{1}));
}

// The whole collection: one extra provider, the kernel logger with keyword 4, a constant
// message and the hardware session, through to the records of the result.
TEST_F(EtlCollectorTest, ACollectionLeavesEveryLogAndReadsBackEveryRecord) {
    pwr::test::SteeredClock clock;
    clock.now = 5;
    // The kernel collector, configured first, runs the hardware session.
    m_metadata.push_back(new pwr::CollectorMetadata("DATA-FILE"));
    // The value is the suffix of the log's name, not a path: "_hwSession" with out.etl stands for
    // out_hwSession.etl. The downcast holds because the record was pushed just above.
    static_cast<pwr::CollectorMetadata*>(m_metadata.back())->addValue("ETL", "_hwSession");
    HwSession hw(path("out.etl"), nullptr);
    // The hardware session must be running before the driver's batch is written further down, or
    // the batch would reach no log.
    ASSERT_TRUE(hw.begin());

    addMessage(3, 1, 4, "Microsoft-Windows-Kernel-Power", 0, {"42"});
    addMessage(6, 1, 2, "NT Kernel Logger", 4);
    ASSERT_EQ(configure(), 1);
    // Due now because the extra and kernel sessions are joined by the hardware log that the
    // metadata already announces.
    EXPECT_TRUE(EtwSession::isMergeRequired());

    CONSTANTCollector constants;
    pwr::InputMsg constantMessage("consts", 1, 2, 40);
    auto* constant = new pwr::CONSTANTOperation("op");
    constant->set("a", "b");
    constantMessage.addOperation(constant);
    constantMessage.addReadTrigger("BEGIN");
    // The constant collector gets the same metadata vector as the ETL collector, so that
    // writeResultFile later sees the records of both.
    ASSERT_EQ(constants.configureCollector({&constantMessage}, m_system, m_metadata, m_dir.path() + "/", "",
                                           false, {}, {}, 0),
              1);

    // The sessions must be up before the block below writes its events, since a trace session logs
    // only what arrives while it runs.
    ASSERT_EQ(m_collector.beginCollection(), 0) << m_env.debug().text();
    ASSERT_EQ(constants.beginCollection(), 0);
    {
        EtwProvider power(kKernelPowerProviderGuid);
        pwr::os::EventDescriptor sleep;
        // Id 42 is the one the first message asked for; this event becomes record 3.1.4.
        sleep.id = 42;
        EtwEvent event(&sleep);
        event.addUInt32(4);
        event.PackEvent();
        EXPECT_TRUE(power.WriteEvent(event));
        pwr::os::EventDescriptor threadStart;
        threadStart.opcode = 1;
        EXPECT_EQ(pwr::os::writeKernelEvent(kThreadEventClass, 0, 0x1, threadStart, 0, nullptr), 0u);
        // The collection driver writes its sample batch as the event's whole user data.
        pwr::os::EventDescriptor batch;
        batch.id = 7001;
        // The arguments are the high and low word of the timestamp, the processor and the samples:
        // stamp 77 on processor 1, with one sample 9.1.1 holding the value 5.
        const std::vector<uint8_t> bytes = pwr::test::sampleBatch(0, 77, 1, {{9, 1, 1, {5}}});
        // The descriptor carries just the address and size of the bytes, so the vector has to stay
        // alive and unchanged until writeEvent has returned.
        pwr::os::EventDataDescriptor whole{reinterpret_cast<uint64_t>(bytes.data()),
                                           static_cast<uint32_t>(bytes.size()), 0};
        pwr::os::ProviderHandle handle = 0;
        ASSERT_EQ(pwr::os::registerProvider(kCollectionDriverGuid, handle), 0u);
        EXPECT_EQ(pwr::os::writeEvent(handle, batch, 1, &whole), 0u);
        pwr::os::unregisterProvider(handle);
    }
    // All three must have ended before writeResultFile, which works on their finished logs.
    ASSERT_EQ(constants.endCollection(), 0);
    ASSERT_EQ(m_collector.endCollection(), 0);
    ASSERT_TRUE(hw.end());
    CollectionData data;
    EXPECT_EQ(m_collector.finalizeCollector(data), 0);
    // The ETL collector hands over no file of its own, as its logs are found through the DATA-FILE
    // metadata. The constant collector does, and its file is passed to writeResultFile.
    EXPECT_EQ(data.getResultFile(), "");
    CollectionData constantData;
    ASSERT_EQ(constants.finalizeCollector(constantData), 0);

    PVW2ResultFile result;
    ASSERT_EQ(result.writeResultFile(path("out.etl"), m_system, m_metadata, {constantData.getResultFile()}),
              0)
        << m_env.debug().text();
    // The merge can outlast writeResultFile; without this wait the check for out_Capture.etl could
    // come too early.
    EtwSession::waitForMergeComplete();
    for (const char* name : {"out_extraSession.etl", "out_osSession.etl", "out_hwSession.etl",
                             "out_infoSession.etl", "out_Capture.etl", "out_sections.pv2"}) {
        EXPECT_TRUE(fs::exists(path(name))) << name;
    }
    // The requested name serves only as the base for the others, and reading back below still uses
    // it although no such file exists.
    EXPECT_FALSE(fs::exists(path("out.etl")));
    // The merged trace holds the hardware log too, although the kernel collector was
    // configured before the merge became due.
    pwr::os::TraceFileReader capture;
    ASSERT_EQ(capture.open(path("out_Capture.etl")), 0u);
    bool hardwareMerged = false;
    // next fills the record and returns false at the end of the trace; the flag stays set once one
    // driver event was seen.
    for (pwr::os::EventRecord record; capture.next(record);) {
        hardwareMerged = hardwareMerged || record.eventHeader.providerId == kCollectionDriverGuid;
    }
    EXPECT_TRUE(hardwareMerged);

    pwr::SystemMetadata restored;
    std::vector<pwr::Metadata*> list;
    pwr::PVBuffer buffer;
    EXPECT_EQ(result.readResultFile(path("out.etl"), m_system.appVersion, restored, list, buffer), 0)
        << m_env.debug().text();
    // The caller owns the records that readResultFile put in the list. The buffer is drained after
    // they are gone, so its contents must not depend on them.
    for (pwr::Metadata* record : list) {
        delete record;
    }
    std::vector<std::tuple<int, int, int>> ids;
    for (const auto& r : pwr::test::drainAll(buffer)) {
        ids.emplace_back(r.plugin, r.metric, r.msg);
    }
    // The records come from several logs, so their order is not part of the check; sorting leaves
    // the ids alone to compare.
    std::sort(ids.begin(), ids.end());
    // In order: the constant, event 42, the kernel thread event and the driver's sample. The list
    // is exact, so a record read both from a session's own log and from the merged trace would
    // show up here as a duplicate.
    EXPECT_EQ(ids, (std::vector<std::tuple<int, int, int>>{{1, 2, 40}, {3, 1, 4}, {6, 1, 2}, {9, 1, 1}}));
}

}  // namespace
