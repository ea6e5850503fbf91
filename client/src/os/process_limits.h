// Limits of the running process.
#pragma once

namespace pwr::os {

// How many files the process may hold open at once (its soft limit).
int getMaxOpenFiles();
// Sets that limit, at most to what the system allows the process (its hard limit).
// Returns the limit now in force, or -1 (last error set) when it cannot be changed.
int setMaxOpenFiles(int count);

}  // namespace pwr::os
