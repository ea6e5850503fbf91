// Notices meant for the user of a collection (such as "WARNING: No PCIe devices found on this
// system"): written at every verbosity and queued for the end of the run.
#pragma once
#include <string>

void noteForUser(const std::string& text);
