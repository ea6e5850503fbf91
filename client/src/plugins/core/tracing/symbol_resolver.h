// Names code addresses of the traced system: the module that holds an address (from the
// image loads the trace recorded, per process, with process 0 holding the kernel's drivers)
// and the symbol at the address in that module's image file. Every step is cached: final
// paths per module path, load bases per image, symbols per address.
#pragma once
#include <cstdint>
#include <map>
#include <string>

class SymbolResolver {
  public:
    struct Module {
        std::string path;  // as the trace named it
        uint64_t end = 0;  // first address past the module
    };
    using ModuleTable = std::map<uint64_t, Module>;  // by base address

    static constexpr uint64_t kFirstLoadBase = 0x10000;
    static constexpr uint64_t kFailedLoad = ~0ull;

    // The one resolver of the program, made on first use.
    static SymbolResolver& instance();

    // The module table of a process, made on first access. Callers set the entry of an
    // image's base at its load and erase it (removeModule) at its unload.
    ModuleTable& modules(int processId) { return m_modules[processId]; }
    void removeModule(int processId, uint64_t base);

    // "<file name>!<symbol>", "<file name>!0x<address>" without a symbol, or
    // "\"Unknown\"!0x<address>" outside every module of the process and of process 0; the
    // address as 16 upper-case hexadecimal digits.
    std::string resolve(int processId, uint64_t address);
    // 0 with the module holding the address (of the process, else of process 0), or -1.
    int findModule(int processId, uint64_t address, std::string& path, uint64_t& base, uint64_t& end) const;
    bool resolveSymbol(uint64_t address, const std::u16string& modulePath, uint64_t moduleBase,
                       std::string& symbol);
    bool loadModule(const std::u16string& imagePath);
    bool initialize();

    // Forgets every module, image, final path and symbol, and unloads the images: a new
    // post-processing starts from nothing.
    void reset();

    // The base each image was loaded at (kFailedLoad after a failed load).
    const std::map<std::u16string, uint64_t>& getLoadedImages() const { return m_loadedImages; }

  private:
    std::map<int, ModuleTable> m_modules;
    std::map<std::u16string, uint64_t> m_loadedImages;
    std::map<uint64_t, std::string> m_symbolCache;
    uint64_t m_nextLoadBase = kFirstLoadBase;
    // Final path per module path; empty when the module path could not be opened.
    std::map<std::u16string, std::u16string> m_dosPaths;
    bool m_initialized = false;
};
