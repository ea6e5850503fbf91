// The architecture details of the identified platform: the bus (FSB) frequency, the lowest
// and highest frequency modes, the base operating frequency, the platform id, the
// integrated graphics device, EDRAM, the cores per module, the CPU topology and the three
// telemetry register areas the collection driver must know. The configuration's
// "ARCH-DETAILS" INIT messages read them as (key, value) pairs, interpreted here by key.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/system_metadata.h"

namespace pwr {
class PVConfigFileParser;
}

using ResultPairs = std::vector<std::pair<std::string, std::string>>;

// The collection driver's request that takes the telemetry register areas: three 64-bit
// addresses, MCH BAR, IPC1 BAR, SSRAM BAR.
inline constexpr uint32_t kTelemetryBarsIoctl = 0x9C402438;

// Builds the metadata's CPU topology with the cores per module (the topology plug-in's
// buildTopology): 0 on success.
using TopologyBuilder = std::function<int(pwr::SystemMetadata& metadata, uint64_t coresPerModule)>;

// The ERROR line of a platform that no topology plug-in serves.
void logMissingTopologyPlugin(const pwr::SystemMetadata& metadata);

// What the details need besides the configuration and the metadata.
struct ArchDetailsContext {
    TopologyBuilder buildTopology;  // empty: no topology plug-in
    void* driverHandle;             // the collection driver
    uint64_t& coresPerModule;       // the controller's; set once the topology is built
    // For a platform without details: builds the topology when a topology plug-in serves
    // the platform, non-zero without a word otherwise. Empty: none is built.
    TopologyBuilder buildServedTopology;
};

// 0 when every detail was obtained; -1 when the platform has no "ARCH-DETAILS" entries (the
// topology is then built from the processor all the same, and EDRAM is unknown); -2
// when the messages are missing, a detail is missing or malformed, the topology is not
// built, an INIT message failed, or the driver refused the telemetry register areas. A
// detail that cannot be read is said and left unknown (0); every other detail is still
// set, and the telemetry register areas are still sent. -3, before anything is read, when a
// value the configuration gives the details is not one of its kind (said naming the key).
int getArchDetails(const pwr::PVConfigFileParser& parser, pwr::SystemMetadata& metadata,
                   ArchDetailsContext& context);

// The register value (all ones: not found) and the field's lowest and highest bit (0xFFFF:
// not found) of a parameter; returns the found count: 0 without a register value, else 1
// plus 1 for each bit found.
int findMsrParameter(const ResultPairs& results, const std::string& name, uint16_t& bitLow, uint16_t& bitHigh,
                     uint64_t& msr);

// Encoding -> frequency (MHz) from the keys name + "-MAPPING..._<encoding>"; always 0.
int getFrequencyMapping(const ResultPairs& results, const std::string& name,
                        std::map<uint64_t, float>& mapping);
