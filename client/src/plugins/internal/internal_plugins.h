// The plug-in table of this library (see framework/plugin_table.h).
#pragma once
#include <cstddef>

#include "framework/plugin_table.h"

// The 5 rows, in the order of the plug-in array.
const PluginTableRow* internalPluginTable(std::size_t& rowCount);
