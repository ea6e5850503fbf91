// Platform identification: the specifiers of the machine under test (or the values given
// in their place), the processor's family/model/stepping, the clock sources with the
// default clock, the tool's version fields and banner, the operating system and the host
// name, all recorded in the system metadata; and the texts that show identity values.
#pragma once
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "controller/platform_specifiers.h"
#include "controller/run_options.h"
#include "framework/system_metadata.h"
#include "runtime/clock_source.h"

// What identification works with besides the metadata.
struct IdentificationContext {
    ImmediateReader& reader;                              // the PCH and IO-extender reads
    pwr::PVClockSource*& defaultClock;                    // set to the first system clock
    std::vector<pwr::PVClockSource*>& systemClocks;       // the system's clock sources are appended
    std::vector<pwr::PVClockSource*>& syncClocks;         // ... here too
    std::vector<std::unique_ptr<Specifier>>& specifiers;  // the six, made anew by each identification
};

// Creates the six specifiers (FMS, SCU, PCH, IOE, PCI, PMT), applies the emulated values,
// reads the processor and the clocks, retrieves every specifier and records the system's
// facts and the build's version fields. 0 with `specifiers` holding those that have a value, in creation
// order; -1 after a FATAL line.
int identifyPlatform(IdentificationContext& context, pwr::SystemMetadata& metadata,
                     std::list<Specifier*>& specifiers, const EmulatedPlatformIds& emulated);

// A decimal identity value in hexadecimal ("255" -> "0xff", 32-bit at most); any other text
// unchanged.
std::string formatAsHex(const std::string& text);

// "Platform specification: CPU=0x6.0x8c.0x1 PCH=0xa082" on standard output; nothing for an
// empty list.
void printPlatformSpecification(const std::list<Specifier*>& specifiers);
