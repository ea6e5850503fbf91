// Console control through signals, and named events.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "os/console.h"
#include "os/error.h"
#include "os/named_event.h"
#include "os/sync.h"

namespace {

// Shared by the handlers of both console tests and not reset between waits, so each wait has to
// use the signal up; otherwise the next turn of a loop would go on before its handler had run.
pwr::os::Event g_called(false, false);
uint32_t g_type = 99;
bool g_take = true;

bool handler(uint32_t type) {
    // Stored before the event is set, because the test reads this plain variable once its wait has
    // returned.
    g_type = type;
    g_called.set();
    return g_take;
}

bool declining(uint32_t) {
    return false;
}

TEST(ConsoleTest, SignalsReachTheHandlersOnAThreadOfTheirOwn) {
    ASSERT_TRUE(pwr::os::setConsoleCtrlHandler(handler, true));
    ASSERT_TRUE(pwr::os::setConsoleCtrlHandler(declining, true));  // asked first, passes it on
    struct Case {
        int signal;
        uint32_t type;
    };
    // SIGHUP and SIGTERM share kCtrlCloseEvent, so on the last turn g_type already holds the
    // expected value and only the wait shows that SIGTERM arrived.
    for (const Case c : {Case{SIGINT, pwr::os::kCtrlCEvent}, Case{SIGQUIT, pwr::os::kCtrlBreakEvent},
                         Case{SIGHUP, pwr::os::kCtrlCloseEvent}, Case{SIGTERM, pwr::os::kCtrlCloseEvent}}) {
        std::raise(c.signal);
        // The handler runs on another thread and may still be pending when raise returns. A failed
        // wait ends the test, since g_type would be left over from the turn before.
        ASSERT_EQ(pwr::os::waitForSingle(g_called, 5000), pwr::os::kWaitObject0) << c.signal;
        EXPECT_EQ(g_type, c.type);
    }
    EXPECT_TRUE(pwr::os::setConsoleCtrlHandler(declining, false));
    EXPECT_TRUE(pwr::os::setConsoleCtrlHandler(handler, false));
    EXPECT_FALSE(pwr::os::setConsoleCtrlHandler(handler, false));
    EXPECT_EQ(pwr::os::getLastError(), pwr::os::kErrorInvalidParameter);
    // With the last handler gone the signal has its earlier disposition again.
    struct sigaction current = {};
    sigaction(SIGINT, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

int g_seen = 0;
bool g_seenIgnored = false;

bool noting(uint32_t) {
    // Asked while the handler runs, because outside it dispatchedSignal is expected to give 0.
    g_seen = pwr::os::dispatchedSignal();
    g_seenIgnored = pwr::os::signalWasIgnored(g_seen);
    g_called.set();
    return true;
}

void hostHandler(int) {}

// A handler learns which signal it serves and whether it was ignored before; removing the
// last handler gives back only the dispositions the handlers took, not one set meanwhile.
TEST(ConsoleTest, HandlersLearnTheSignalAndGiveBackOnlyWhatTheyTook) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction savedHup = {};
    struct sigaction savedTerm = {};
    // SIGHUP is ignored before the handler is added while SIGTERM is only read, so
    // signalWasIgnored has to answer differently for the two.
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &savedHup), 0);
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &savedTerm), 0);
    ASSERT_TRUE(pwr::os::setConsoleCtrlHandler(noting, true));
    for (const int signal : {SIGTERM, SIGHUP}) {
        std::raise(signal);
        ASSERT_EQ(pwr::os::waitForSingle(g_called, 5000), pwr::os::kWaitObject0) << signal;
        EXPECT_EQ(g_seen, signal);
        EXPECT_EQ(g_seenIgnored, signal == SIGHUP);
    }
    EXPECT_EQ(pwr::os::dispatchedSignal(), 0);
    struct sigaction own = {};
    own.sa_handler = hostHandler;
    // Changes SIGTERM while noting is still registered: removing noting must leave hostHandler in
    // place, yet put SIG_IGN back for SIGHUP.
    ASSERT_EQ(sigaction(SIGTERM, &own, nullptr), 0);
    ASSERT_TRUE(pwr::os::setConsoleCtrlHandler(noting, false));
    struct sigaction current = {};
    sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, hostHandler);
    sigaction(SIGHUP, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    sigaction(SIGTERM, &savedTerm, nullptr);
    sigaction(SIGHUP, &savedHup, nullptr);
}

TEST(NamedEventTest, AnEventIsFoundByNameUntilItsLastHolderClosesIt) {
    pwr::os::Event* created = pwr::os::createNamedEvent("TestStopEvent", true, false);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(pwr::os::getLastError(), pwr::os::kSuccess);
    // Both flags are the reverse of the first call's, and the existing event comes back with them
    // disregarded.
    EXPECT_EQ(pwr::os::createNamedEvent("TestStopEvent", false, true), created);
    EXPECT_EQ(pwr::os::getLastError(), pwr::os::kErrorAlreadyExists);
    EXPECT_EQ(pwr::os::waitForSingle(*created, 0), pwr::os::kWaitTimedOut);  // kept its state
    EXPECT_EQ(pwr::os::openNamedEvent("TestStopEvent"), created);
    // Two creates and one open each took a hold, so the name goes only with the third close.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(pwr::os::closeNamedEvent(created));
    }
    EXPECT_EQ(pwr::os::openNamedEvent("TestStopEvent"), nullptr);
    EXPECT_EQ(pwr::os::getLastError(), pwr::os::kErrorFileNotFound);
    EXPECT_EQ(pwr::os::createNamedEvent("", false, false), nullptr);
}

}  // namespace
