// The wakelock plug-in: binding message ids from metadata, the state machine's values
// ("time wakelock=state", naming the state that ended then), and its parsers of log lines,
// dumpsys snapshots, statistics files and driver records, with the input they skip.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "plugins/core/os_traced/wakelock.h"
#include "plugins/cpu_cp_state_support.h"
#include "runtime/process_manager.h"

namespace {

using pwr::test::DriverMessage;

// The ids only have to differ from one another and match what prepare() binds; they run on from
// 10, so kFork is 17. Tests that need an unbound id, or one with a binding of its own, pick a
// number below 10.
enum Id : uint8_t { kAplog = 10, kDumpsys, kPackages, kNames, kStatistics, kRecord, kExit, kFork };

// The id goes third in the header, after the 1 and 1 that prepare() also gives to MsgMetadata. If
// the two disagree, the plug-in does not recognise the message.
std::unique_ptr<DriverMessage> message(uint8_t id, uint64_t tsc, const std::vector<uint8_t>& payload) {
    return pwr::test::driverMessage(tsc, {1, 1, id, 0}, payload);
}
// The closing zero byte makes the payload a C string, as a text message carries it.
std::vector<uint8_t> text(const std::string& line) {
    std::vector<uint8_t> bytes(line.begin(), line.end());
    bytes.push_back(0);
    return bytes;
}
// Layout: a two-byte count of pairs, then for each string a two-byte length that includes its
// terminator, the characters and a zero. "/p" becomes 3, 0, '/', 'p', 0. Just the low byte of a
// length is filled in, so keep each string to 254 characters or fewer.
std::vector<uint8_t> file(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(pairs.size()), 0};
    for (const auto& [path, content] : pairs) {
        for (const std::string& field : {path, content}) {
            bytes.push_back(static_cast<uint8_t>(field.size() + 1));
            bytes.push_back(0);
            bytes.insert(bytes.end(), field.begin(), field.end());
            bytes.push_back(0);
        }
    }
    return bytes;
}
// A full driver record is 136 bytes: timeout at 0, state at 8 (0 acquires, 1 releases), lock name
// at 12, pid at 112 and process name at 120. RecordsCutShortAreSkipped relies on this size, so
// change both together.
std::vector<uint8_t> record(uint32_t state, const std::string& name, uint64_t timeout = 0) {
    std::vector<uint8_t> bytes(136, 0);
    std::memcpy(bytes.data(), &timeout, 8);
    std::memcpy(bytes.data() + 8, &state, 4);
    // At most 100 bytes are copied, because 12 + 100 = 112 is where the pid begins; a longer name
    // would run into it.
    std::memcpy(bytes.data() + 12, name.data(), std::min<std::size_t>(name.size(), 100));
    const int32_t pid = 800;
    std::memcpy(bytes.data() + 112, &pid, 4);
    std::memcpy(bytes.data() + 120, "proc", 4);
    return bytes;
}
// A log line: the 51-character header, then the fields.
std::string logLine(const std::string& action, uint64_t time, const std::string& name,
                    const std::string& kind = "PARTIAL_WAKE_LOCK") {
    std::string header = "12-13 10:00:05.000  1200  1200 I PowerManagerSvc: ";
    // The literal is 50 characters long, so this adds one blank and the action word starts at
    // offset 51.
    header.resize(51, ' ');
    return header + action + " TIMESTAMP=" + std::to_string(time) + ", TAG=" + name + ", TYPE=" + kind +
           ", COUNT=1, PID=1200, UID=1000";
}

class WakelockTest : public pwr::test::CpuCPStateTest {
  protected:
    void SetUp() override {
        CpuCPStateTest::SetUp();
        // At 10 MHz a microsecond is 10 ticks. The expected values build on this and on the two
        // bounds below: 1000 is where initial states begin and 100000 is where whatever is still
        // open gets closed.
        metadata.pvaClockFreqMHz = 10.0f;
        metadata.startTSC = 1000;
        metadata.stopTSC = 100000;
        // The process manager is shared by the whole program, so it is cleared here and again in
        // TearDown to keep one test's processes out of the next.
        pwr::ProcessManager::reset();
        prepare(m_plugin);
    }
    // Binds the eight kinds, gives the metadata keys and prepares the reports.
    void prepare(Wakelock& plugin) {
        // The order matters: the run begins, metadata binds the ids, the reports are prepared, and
        // records may follow only then. A failed ASSERT leaves just this helper, so a test that
        // calls it from its body carries on after the failure.
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        const std::pair<uint8_t, std::pair<const char*, const char*>> kinds[] = {
            {kAplog, {"APLOG", "LOG"}},          {kDumpsys, {"DUMPSYS", "STATE"}},
            {kPackages, {"FILE", "UIDPKGMAP"}},  {kNames, {"FILE", "PROC-NAMES"}},
            {kStatistics, {"FILE", "Wakelock-SysRead"}}, {kRecord, {"WAKELOCK", "K"}},
            {kExit, {"PROCESS_EXIT", "E"}},      {kFork, {"PROCESS_FORK", "F"}}};
        for (const auto& [id, kind] : kinds) {
            pwr::MsgMetadata bound(1, 1, id);
            bound.setMsgName(kind.second);
            bound.addMetaValue(new pwr::OperationMetadata("X", kind.first, 0));
            ASSERT_EQ(plugin.processMetadata(&bound), 0);
        }
        pwr::MetricMetadata keys(1, 1);
        // 0x3e8 is uid 1000, the one that the log lines and the dumpsys snapshot use.
        keys.addValue("UIDPKGMAP-ENTRY-0x3e8_x", "com.demo.player");
        keys.addValue("APLOG_INITIAL_TIME", "1000000000");
        // Columns count from 0, so 4 is active_since in the statistics file test.
        keys.addValue("SYS_READ_COLUMN_INDEX", "4");
        ASSERT_EQ(plugin.processMetadata(&keys), 0);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    void TearDown() override {
        pwr::ProcessManager::reset();
        CpuCPStateTest::TearDown();
    }
    int give(uint8_t id, uint64_t tsc, const std::vector<uint8_t>& payload) { return give(m_plugin, id, tsc, payload); }
    int give(Wakelock& plugin, uint8_t id, uint64_t tsc, const std::vector<uint8_t>& payload) {
        // The message is destroyed when this returns, so the plug-in must not hold on to pointers
        // into the record.
        const auto m = message(id, tsc, payload);
        return plugin.process(metadata, &m->record);
    }
    void end(Wakelock& plugin) {
        // A null record marks the end of the data and has to come before finalizeReports(). Call
        // pushes() after this, or the values closed at the stop may be absent.
        EXPECT_EQ(plugin.process(metadata, nullptr), 0);
        EXPECT_EQ(plugin.finalizeReports(), 0);
    }
    void end() { end(m_plugin); }
    // Flattens the recorded points into "time lock=state" strings, in the order they were pushed.
    // An element ending in "/k/-=Acquired@..." at 5000 becomes "5000 k=Acquired".
    std::vector<std::string> pushes() const {
        std::vector<std::string> out;
        for (const pwr::test::RecordedPoint& point : stream.points) {
            for (const std::string& element : point.elements) {
                const std::size_t slash = element.find("/-=");
                std::string entity = element.substr(0, slash);
                // Keeps the last path component. Without a slash rfind gives npos, and npos + 1
                // wraps to 0, which keeps the whole string.
                entity = entity.substr(entity.rfind('/') + 1);
                out.push_back(std::to_string(point.timestamp) + " " + entity + "=" +
                              element.substr(slash + 3, element.rfind('@') - slash - 3));
            }
        }
        return out;
    }
    Wakelock m_plugin;
};

TEST_F(WakelockTest, TheCapabilityIsNeverSuitable) {
    std::vector<pwr::PluginCapability*> capabilities;
    m_plugin.getAllCapabilities(capabilities, "wakelock");
    // Has to be an ASSERT, since front() on an empty vector is undefined.
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(capabilities.front()->isCapabilitySuitableFor(metadata, {}), 0);
}

TEST_F(WakelockTest, MetadataBindsKindsAndPackages) {
    // A fresh plug-in, because prepare() has already given m_plugin a package for uid 1000, which
    // would show up in the list compared below.
    Wakelock plugin;
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pwr::MsgMetadata both(1, 1, 5);
    // The name contains the words of two kinds, so the test fixes which one wins.
    both.setMsgName("UIDPKGMAP_Wakelock-SysRead");
    both.addMetaValue(new pwr::OperationMetadata("X", "FILE", 0));
    ASSERT_EQ(plugin.processMetadata(&both), 0);
    pwr::MetricMetadata keys(1, 1);
    // One key has the uid in hexadecimal, the other in decimal behind a prefix; both mean 1000,
    // and the second name is added beside the first instead of replacing it.
    keys.addValue("UIDPKGMAP-ENTRY-0x3e8_a", "first");
    keys.addValue("X_UIDPKGMAP-ENTRY-1000_b", "second");
    ASSERT_EQ(plugin.processMetadata(&keys), 0);
    EXPECT_EQ(plugin.uidPackageMap().at(1000), (std::vector<std::string>{"first", "second"}));
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    // Bound as the package list: its lines join the map. An id nothing is bound to, 0 among
    // them, is refused.
    const auto packages = message(5, 2000, file({{"/p", "other.app 2000 x\n"}}));
    EXPECT_EQ(plugin.process(metadata, &packages->record), 0);
    EXPECT_EQ(plugin.uidPackageMap().at(2000), std::vector<std::string>{"other.app"});
    const auto unbound = message(0, 2000, text("x"));
    EXPECT_EQ(plugin.process(metadata, &unbound->record), 0);
    // The return value is 0 for a bound and an unbound id alike, so the log is what tells them
    // apart.
    EXPECT_NE(logged().find("WARNING: Unknown message received for wakelock metric processing.\n"), std::string::npos);
}

TEST_F(WakelockTest, StateMachineCases) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> records;  // driver records
        std::vector<std::string> pushed;
    };
    // In the first case the push at 2000 closes the released span from the start, the one at 5000
    // closes the hold, and the one at 100000 closes the rest. The timeout of 50 does not end its
    // hold, which lasts to the stop. Two acquires without a release leave two holds, hence the
    // equal pushes at 100000.
    const std::vector<Case> cases = {
        {"acquire then release", {{2000, record(0, "k")}, {5000, record(1, "k")}},
         {"2000 k=Released", "5000 k=Acquired", "100000 k=Released"}},
        // A hold of zero length is dropped, kernel locks like user locks.
        {"acquire and release at one time", {{2000, record(0, "k")}, {2000, record(1, "k")}}, {"2000 k=Released"}},
        // A release of a lock not tracked: held until then, released after.
        {"release of an untracked lock", {{3000, record(1, "k")}}, {"3000 k=Acquired", "100000 k=Released"}},
        {"acquire with a timeout", {{3000, record(0, "k", 50)}}, {"3000 k=Acquired", "100000 k=Released"}},
        {"a second acquire is a second record",
         {{2000, record(0, "k")}, {3000, record(0, "k")}},
         {"2000 k=Released", "3000 k=Released", "100000 k=Acquired", "100000 k=Acquired"}},
    };
    for (const Case& c : cases) {
        // The stream belongs to the fixture and outlives each case's plug-in, so earlier pushes
        // must be cleared before the next comparison.
        stream.clear();
        pwr::ProcessManager::reset();
        Wakelock plugin;
        prepare(plugin);
        for (const auto& [tsc, payload] : c.records) {
            EXPECT_EQ(give(plugin, kRecord, tsc, payload), 0) << c.name;
        }
        end(plugin);
        EXPECT_EQ(pushes(), c.pushed) << c.name;
    }
}

TEST_F(WakelockTest, AReleaseAfterASleepEndsTheHold) {
    // The release is the first record after a sleep: the engine hands it over with a reset.
    const id_config_t ids{1, 1, kRecord};
    // Gives the environment a first record time for these ids. The sleep at 3000 then lies between
    // 2000 and 5000, which is what makes the second call report a reset.
    environment->env().checkAndRecordReset(ids, 2000);
    EXPECT_EQ(give(kRecord, 2000, record(0, "k")), 0);
    environment->env().addSystemStateEvent(3000, 4);
    ASSERT_TRUE(environment->env().checkAndRecordReset(ids, 5000));
    const auto release = message(kRecord, 5000, record(1, "k"));
    EXPECT_EQ(PluginFrameworkTestAccess::processMessage(m_plugin, metadata, &release->record),
              MetricPlugin::PROCESS_MESSAGE_DONE);
    end();
    // The hold runs through the sleep: it ends at the release at 5000, not at the sleep at 3000.
    EXPECT_EQ(pushes(), (std::vector<std::string>{"2000 k=Released", "5000 k=Acquired", "100000 k=Released"}));
}

TEST_F(WakelockTest, LogLinesTimedFromTheInitialLogTime) {
    // 1,999 ns after the initial time is one microsecond: 10 ticks; 4 ms after it 40,000.
    EXPECT_EQ(give(kAplog, 2000, text(logLine("WAKELOCK_ACQUIRE", 1'000'001'999, "a"))), 0);
    // The start, 1000, is added to the ticks, giving 1010 and 41000. Lock b below is 100
    // microseconds after the initial time: 1000 + 1000 = 2000, equal to the messages' TSC by
    // coincidence.
    EXPECT_EQ(give(kAplog, 2000, text(logLine("WAKELOCK_RELEASE", 1'004'000'000, "a"))), 0);
    // Both words: an acquisition. No time: the start, after two warnings.
    EXPECT_EQ(give(kAplog, 2000, text(logLine("WAKELOCK_ACQUIRE WAKELOCK_RELEASE", 1'000'100'000, "b"))), 0);
    std::string untimed = logLine("WAKELOCK_ACQUIRE", 0, "c");
    untimed.replace(untimed.find("TIMESTAMP=0"), 11, "T");
    EXPECT_EQ(give(kAplog, 2000, text(untimed)), 0);
    EXPECT_EQ(give(kAplog, 2000, text("short WAKELOCK_ACQUIRE")), 0);
    // A line with neither action word returns 1, whereas the line that is too short is logged and
    // returns 0.
    EXPECT_EQ(give(kAplog, 2000, text("WAKELOCK_OTHER")), 1);
    end();
    // The order is that of pushing, not of time: b at 2000 follows a at 41000. At the end the
    // locks still held, b and c, come before the released a.
    EXPECT_EQ(pushes(), (std::vector<std::string>{"1010 a=Released", "41000 a=Acquired", "2000 b=Released",
                                                  "1000 c=Released", "100000 b=Acquired", "100000 c=Acquired",
                                                  "100000 a=Released"}));
    EXPECT_NE(logged().find("WARNING: The aplog time stamp does not satisfy the condition\n"), std::string::npos);
    EXPECT_NE(logged().find("is too short for its fields; ignored"), std::string::npos);
}

TEST_F(WakelockTest, DumpsysIsParsedOnceAfterBothFiles) {
    // Of the three locks just AudioMix is taken. The second line has no comma after its pid, and
    // the third has the kind ODD_LOCK.
    const std::string snapshot =
        "header\nWake Locks: size=0\n  PARTIAL_WAKE_LOCK  'AudioMix' ACQ=-1s uid=1000, pid=1200, ws=null\n"
        "  FULL_WAKE_LOCK  'NoPid' uid=1000, pid=1200\n  ODD_LOCK 'Odd' uid=1, pid=2,\n";
    EXPECT_EQ(give(kDumpsys, 1001, text(snapshot)), 0);
    EXPECT_EQ(give(kPackages, 1002, file({{"/p", "com.demo.player 1000\n"}})), 0);
    // The snapshot came first but waits: with the package list alone nothing is held yet, and the
    // names file completes the set.
    EXPECT_EQ(m_plugin.heldCount(), 0u);
    EXPECT_EQ(give(kNames, 1003, file({{"/proc/1200/task/1200/comm", "player"}, {"/proc/9", "short"}})), 0);
    EXPECT_EQ(m_plugin.heldCount(), 1u);
    // A later file message parses nothing again.
    EXPECT_EQ(give(kPackages, 1004, file({{"/p", "x 1\n"}})), 0);
    EXPECT_EQ(m_plugin.heldCount(), 1u);
    end();
    // A lock found in the snapshot counts as held from the collection's start, 1000, not from the
    // snapshot's own TSC of 1001.
    EXPECT_EQ(pushes(), (std::vector<std::string>{"1000 AudioMix=Released", "100000 AudioMix=Acquired"}));
}

TEST_F(WakelockTest, StatisticsFileGivesInitialKernelLocks) {
    EXPECT_EQ(give(kStatistics, 1001,
                   file({{"/proc/wakelocks", "name\tc\tx\ty\tactive_since\n\"wlan_rx\"\t1\t0\t0\t12\n"
                                             "\"idle\"\t1\t0\t0\t0\nshort\t1\n\"after\"\t1\t0\t0\t9\n"}})),
              0);
    end();
    // wlan_rx has 12 in column 4 and is held; idle has 0 and is not. The line with too few columns
    // ends the parsing, so "after" is left out despite its 9. The quotes are removed from the
    // name.
    EXPECT_EQ(pushes(), (std::vector<std::string>{"1000 wlan_rx=Released", "100000 wlan_rx=Acquired"}));
}

TEST_F(WakelockTest, RecordsCutShortAreSkipped) {
    // One byte less than a full record; the plug-in still returns 0, so a damaged record does not
    // stop the run.
    EXPECT_EQ(give(kRecord, 2000, std::vector<uint8_t>(135, 1)), 0);
    EXPECT_EQ(give(kFork, 2000, {1, 0, 0, 0}), 0);
    EXPECT_EQ(give(kExit, 2000, {1, 0, 0}), 0);
    end();
    EXPECT_TRUE(pushes().empty());
    EXPECT_NE(logged().find("wakelock record at TSC 2000 is cut short; ignored"), std::string::npos);
    EXPECT_NE(logged().find("process fork record at TSC 2000 is cut short; ignored"), std::string::npos);
    EXPECT_NE(logged().find("process exit record at TSC 2000 is cut short; ignored"), std::string::npos);
    // Said once more at the end, at the default verbosity.
    EXPECT_EQ(environment->errors().text(),
              "WARNING: Wakelock metric plugin skipped 3 records that were cut short or malformed; they are missing "
              "from its wakelock tables.\n");
}

}  // namespace
