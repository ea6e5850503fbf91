// The machine's sleeps in a continuous collection. A timed run learns of them from the
// Microsoft-Windows-Kernel-Power events its extra session records, read back with the rest
// of the result; a continuous run processes its data while it collects, so this session of
// its own records the same sleep and resume events, and before each tick's records are
// processed the events recorded by then go to the plug-in environment. The metric
// containers then take an interval that holds a sleep as time not measured, as they do in
// a timed run. The session's file lies beside the run's outputs and goes at the end.
#pragma once
#include <memory>
#include <string>

#include "os/trace_file.h"

class EtwSession;
class PluginEnvironment;

class PowerStateSession {
  public:
    PowerStateSession();
    ~PowerStateSession();
    PowerStateSession(const PowerStateSession&) = delete;
    PowerStateSession& operator=(const PowerStateSession&) = delete;

    // Starts recording beside the outputs named by resultPrefix; false (said once) when it
    // cannot, and the run then goes on without learning of its sleeps.
    bool begin(const std::string& resultPrefix);
    // Gives the environment the events recorded since the last call, every event stamped
    // up to now among them. Nothing is allocated unless an event comes.
    void takeEvents(PluginEnvironment& environment);
    // Takes the last events, stops the session and removes its file.
    void end(PluginEnvironment& environment);

  private:
    void readEvents(PluginEnvironment& environment);
    void removeFile();

    std::unique_ptr<EtwSession> m_session;
    pwr::os::TraceFileReader m_reader;
    bool m_reading = false;
};
