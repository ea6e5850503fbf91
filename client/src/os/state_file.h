// The state files in the state directory (registry.json, services.json, boot.json): one
// writer at a time across threads and processes, and files replaced whole. Internal to libPVOS.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "os/model_reader.h"

namespace pwr::os {

// Holds the lock of one state file for a read-modify-write: the given mutex against the
// threads of this process, an exclusive lock on the lock file against other processes.
class StateFileLock {
  public:
    StateFileLock(std::mutex& threads, const std::string& lockPath);
    ~StateFileLock();
    StateFileLock(const StateFileLock&) = delete;
    StateFileLock& operator=(const StateFileLock&) = delete;

    // False when the lock file could not be opened or locked.
    bool held() const { return m_held; }

  private:
    std::lock_guard<std::mutex> m_threads;
    int m_fd = -1;
    bool m_held = false;
};

// Replaces the file whole with the document, so that a reader never sees half of it: the
// text goes to a temporary file beside it, which is renamed over it, and is removed when
// any step fails. 0; 87 when the document cannot be written as JSON text; 1450 when its
// text would be larger than maxBytes (what the reader accepts); 112 when the disk is full;
// 5 for any other failure to write.
uint32_t writeStateFile(const std::string& path, const model::Json& document, std::size_t maxBytes);

// Makes the file with the document unless a file of that name exists, the way O_EXCL makes
// one, but never seen half written: the text goes to a temporary file beside it, which is
// linked under the name. 0; 183 when the file exists (it is left as it is); otherwise as
// writeStateFile.
uint32_t createStateFile(const std::string& path, const model::Json& document, std::size_t maxBytes);

// Makes the directory and its parents as needed; true when it exists afterwards.
bool createStateDirectory(const std::string& dir);

}  // namespace pwr::os
