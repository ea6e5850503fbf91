// Discovery of the telemetry (PMT) aggregators through the collection driver: the driver
// lists them, the description of each GUID is loaded, and every aggregator is registered
// with the plug-in environment. Runs once, inside the first connection to the driver.
#pragma once
#include <cstdint>

// The most aggregators the list holds.
inline constexpr uint32_t kMaxPMTAggregators = 256;

// 0 when this discovery loaded at least one description, else -1.
int discoverPMTAggregators();
// Frees the list of the last discovery.
void freePMTAggregatorList();
