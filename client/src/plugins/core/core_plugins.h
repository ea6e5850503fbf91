// The plug-in table of this library (see plugin_table.h).
#pragma once
#include <cstddef>

#include "framework/plugin_table.h"

// The row of the kernel collector, which is built before all others.
inline constexpr std::size_t kKernelCollectorRow = 19;

// The 37 rows, in the order of the plug-in array.
const PluginTableRow* corePluginTable(std::size_t& rowCount);
