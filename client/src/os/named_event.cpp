/*
 * Keeps a process-wide table from names to counted events under one lock, and hands out raw
 * pointers to events the table goes on owning. Create and open each add a reference and close
 * takes one away, so a caller must not use its pointer after its last close.
 */
#include "os/named_event.h"

#include <map>
#include <memory>
#include <mutex>

#include "os/error.h"

namespace pwr::os {

namespace {

struct Entry {
    std::unique_ptr<Event> event;
    unsigned references = 0;
};

std::mutex g_lock;
std::map<std::string, Entry> g_events;

}  // namespace

Event* createNamedEvent(const std::string& name, bool manualReset, bool initialState) {
    if (name.empty()) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    // A new name gets an entry with a null event here, which is how the next test tells it from an
    // existing one.
    Entry& entry = g_events[name];
    if (entry.event) {
        ++entry.references;
        setLastError(kErrorAlreadyExists);
        return entry.event.get();
    }
    entry.event = std::make_unique<Event>(manualReset, initialState);
    entry.references = 1;
    setLastError(kSuccess);
    return entry.event.get();
}

Event* openNamedEvent(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_lock);
    const auto found = g_events.find(name);
    if (found == g_events.end()) {
        setLastError(kErrorFileNotFound);
        return nullptr;
    }
    ++found->second.references;
    return found->second.event.get();
}

bool closeNamedEvent(Event* event) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Callers hold only the pointer, so the search is by address, not by name.
    for (auto it = g_events.begin(); it != g_events.end(); ++it) {
        if (it->second.event.get() == event) {
            if (--it->second.references == 0) {
                g_events.erase(it);
            }
            return true;
        }
    }
    setLastError(kErrorInvalidHandle);
    return false;
}

}  // namespace pwr::os
