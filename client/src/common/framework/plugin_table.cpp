/*
 * Turns a table of plug-in factories into a plug-in array, keeping construction order apart from
 * array order. The environment is stored first, then one chosen row is built ahead of the others,
 * and the results are put back into table order. Until the array exists, this code owns the
 * plug-ins and destroys them on failure.
 */
#include "framework/plugin_table.h"

#include <exception>
#include <vector>

#include "framework/plugin_environment.h"
#include "runtime/logging.h"

namespace {

void destroyBuilt(std::vector<Plugin*>& built) {
    for (Plugin* plugin : built) {
        delete plugin;
    }
    built.clear();
}

}  // namespace

PluginArray* buildPluginArray(PluginEnvironment* environment, const PluginTableRow* rows,
                              std::size_t rowCount, std::size_t firstRow) {
    if (environment != nullptr) {
        // Set before any factory runs, so that plug-in constructors already find the new
        // environment.
        g_pluginEnvironment = environment;
    } else {
        PW_WARNING(
            "WARNING: createPlugins: no plug-in environment given; the plug-ins use the earlier one\n");
    }
    std::vector<Plugin*> byRow(rowCount, nullptr);
    std::vector<Plugin*> built;  // in construction order
    // Reserving for all rows means the push_back after a successful create never reallocates, so
    // it cannot throw and lose the new plug-in.
    built.reserve(rowCount);
    const char* building = "";
    try {
        auto build = [&](std::size_t row) {
            if (rows[row].create == nullptr) {
                return;
            }
            // Recorded before the call so that the handlers below can name the class whose
            // constructor threw.
            building = rows[row].className;
            byRow[row] = rows[row].create();
            built.push_back(byRow[row]);
        };
        // A firstRow outside the table singles out no row, and the loop builds in plain table
        // order. With four rows and firstRow 2, the build order is 2, 0, 1, 3 while the array
        // keeps 0, 1, 2, 3.
        if (firstRow < rowCount) {
            build(firstRow);
        }
        for (std::size_t row = 0; row < rowCount; ++row) {
            if (row != firstRow) {
                build(row);
            }
        }
    } catch (const std::exception& error) {
        PW_ERROR("ERROR: building the plug-in %s failed: %s\n", building, error.what());
        destroyBuilt(built);
        return nullptr;
    } catch (...) {
        PW_ERROR("ERROR: building the plug-in %s failed\n", building);
        destroyBuilt(built);
        return nullptr;
    }
    std::vector<Plugin*> inTableOrder;
    inTableOrder.reserve(built.size());
    for (Plugin* plugin : byRow) {
        // Rows without a factory left a null here; they are dropped, so an array index can be
        // lower than its row number.
        if (plugin != nullptr) {
            inTableOrder.push_back(plugin);
        }
    }
    PluginArray* array = pwr::newPluginArray(inTableOrder);
    if (array == nullptr) {
        destroyBuilt(built);
    }
    return array;
}
