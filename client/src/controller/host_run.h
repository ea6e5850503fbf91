// One run of a library host: a collection and its processing, or a processing alone. A host runs
// many in one process, so each ends without anything it made for itself: when it ends, every
// metric plug-in drops its run state, the writer stream goes (its writers are closed), and the
// identified objects registered since it began are released (the handles of its reports, its
// entity trees, the processes and threads of its trace). What was registered before it (at
// initialisation) stays.
#pragma once
#include <cstddef>

class Controller;

class HostRun {
  public:
    explicit HostRun(Controller& controller);
    ~HostRun();
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

  private:
    Controller& controller;
    std::size_t mark;
};
