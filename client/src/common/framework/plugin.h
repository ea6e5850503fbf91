// The plug-in root class and the record that crosses a plug-in library's boundary.
#pragma once
#include <cstdlib>
#include <vector>

class PluginEnvironment;

class Plugin {
  public:
    virtual ~Plugin() = default;

  protected:
    Plugin() = default;
};

// What createPlugins returns: a count and a malloc-ed array of plug-in pointers, in a
// record allocated with new. Only destroyPlugins of the same library releases it.
struct PluginArray {
    int count = 0;
    Plugin** plugins = nullptr;
};

namespace pwr {

// Builds the record for a plug-in library. Inline, so each library allocates in its own
// code. Returns null (plug-ins not released) when the array cannot be allocated.
inline PluginArray* newPluginArray(const std::vector<Plugin*>& plugins) {
    auto* array = new PluginArray;
    array->count = static_cast<int>(plugins.size());
    if (!plugins.empty()) {
        array->plugins = static_cast<Plugin**>(std::malloc(plugins.size() * sizeof(Plugin*)));
        if (array->plugins == nullptr) {
            delete array;
            return nullptr;
        }
        for (std::size_t i = 0; i < plugins.size(); ++i) {
            array->plugins[i] = plugins[i];
        }
    }
    return array;
}

// Releases a record built by newPluginArray: every plug-in in index order, the array,
// then the record.
inline void deletePluginArray(PluginArray* array) {
    if (array == nullptr) {
        return;
    }
    if (array->plugins != nullptr) {
        for (int i = 0; i < array->count; ++i) {
            delete array->plugins[i];
        }
        std::free(array->plugins);
    }
    delete array;
}

}  // namespace pwr

// Entry points every plug-in library exports.
#define PAVRIT_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
using CreatePluginsFn = PluginArray* (*)(PluginEnvironment*);
using DestroyPluginsFn = void (*)(PluginArray*);
