// The plug-ins of a library as a table: one row per position of the plug-in array, with
// the class, its identity and how to build it (null while the class is not part of the
// library). The array holds the plug-ins of the rows that can be built, in table order.
#pragma once
#include <cstddef>

#include "framework/plugin.h"

struct PluginTableRow {
    const char* className;
    const char* uuid;
    Plugin* (*create)();
};

template <typename T>
Plugin* buildPlugin() {
    return new T();
}

// Stores the environment (a null one keeps the earlier environment, with a warning), builds
// the row `firstRow` first and then every other row in table order, and returns the
// plug-ins in table order; `count` is the number built. A constructor that throws is
// reported, everything built so far is destroyed (in the order it was built) and null is
// returned; so is null when the array cannot be allocated.
PluginArray* buildPluginArray(PluginEnvironment* environment, const PluginTableRow* rows,
                              std::size_t rowCount, std::size_t firstRow);
