// Notices meant for the user of a collection (such as "WARNING: No PCIe devices found on this
// system"): written at every verbosity and queued for the end of the run.
#pragma once
#include <set>
#include <string>

void noteForUser(const std::string& text);

// The notices one plug-in gave in the current collection: each is given once, however many of
// its capabilities set up and meet the same finding.
class CollectionNotices {
  public:
    // noteForUser, unless this text was given since the last clear.
    void give(const std::string& text);
    // A collection begins: every notice may be given again.
    void clear() { m_given.clear(); }

  private:
    std::set<std::string> m_given;
};
