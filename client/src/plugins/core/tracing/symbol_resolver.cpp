/*
 * Turns a process id and a code address into a module and symbol name. resolve finds the module in
 * the tables filled from the trace; resolveSymbol then opens the module's path, has loadModule
 * load the image at a base chosen here, and moves the address to that base before asking for the
 * symbol. Paths that cannot be opened and images that cannot be loaded are remembered as well, so
 * they are not tried again until reset. The tables are used without a lock.
 */
#include "plugins/core/tracing/symbol_resolver.h"

#include <cinttypes>
#include <cstdio>

#include "os/error.h"
#include "os/symbols.h"
#include "runtime/logging.h"
#include "runtime/system_info.h"

namespace {

constexpr uint64_t kPageBytes = 4096;

std::string pointerText(uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof(text), "%016" PRIX64, address);
    return text;
}

// Only the letters A to Z are changed; others keep their case.
std::u16string lowerCase(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return out;
}

}  // namespace

SymbolResolver& SymbolResolver::instance() {
    // Destroyed with the library that holds it, so unloading the library frees its tables.
    static SymbolResolver resolver;
    return resolver;
}

// The lookup uses find, not modules(), so an unload for an unknown process does not create an
// empty table. An unknown base is ignored.
void SymbolResolver::removeModule(int processId, uint64_t base) {
    const auto table = m_modules.find(processId);
    if (table != m_modules.end()) {
        table->second.erase(base);
    }
}

// The next load base goes back to its start together with the images that took up the range.
// m_initialized is kept, so the symbol library is not initialized again.
void SymbolResolver::reset() {
    m_modules.clear();
    m_loadedImages.clear();
    m_symbolCache.clear();
    m_nextLoadBase = kFirstLoadBase;
    m_dosPaths.clear();
    pwr::os::resetSymbols();
}

std::string SymbolResolver::resolve(int processId, uint64_t address) {
    std::string path;
    uint64_t base = 0;
    uint64_t end = 0;
    if (findModule(processId, address, path, base, end) != 0) {
        return "\"Unknown\"!0x" + pointerText(address);
    }
    std::string symbol;
    // The result need not be tested: on failure the symbol stays empty, which selects the form
    // with the address below.
    resolveSymbol(address, pwr::stringToU16string(path), base, symbol);
    const std::size_t slash = path.rfind('\\');
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    return symbol.empty() ? fileName + "!0x" + pointerText(address) : fileName + "!" + symbol;
}

// upper_bound finds the first base above the address, so the entry before it is the only
// candidate. With a module from 0x1000 to 0x3000 and the next at 0x5000, address 0x2FFF steps back
// to 0x1000 and matches, while 0x3000 does not, as the end is exclusive.
int SymbolResolver::findModule(int processId, uint64_t address, std::string& path, uint64_t& base,
                               uint64_t& end) const {
    const auto table = m_modules.find(processId);
    if (table != m_modules.end()) {
        auto module = table->second.upper_bound(address);
        if (module != table->second.begin()) {
            --module;
            if (address < module->second.end) {
                path = module->second.path;
                base = module->first;
                end = module->second.end;
                return 0;
            }
        }
    }
    // The fallback to process 0 runs at most once, since that call ends in -1 itself. The outputs
    // are written only on success.
    return processId != 0 ? findModule(0, address, path, base, end) : -1;
}

bool SymbolResolver::initialize() {
    if (m_initialized) {
        return true;
    }
    if (!pwr::os::initializeSymbols()) {
        const uint32_t error = pwr::os::getLastError();
        PW_WARNING("WARNING: SymInitialize returned error 0x%lx (%s)\n", static_cast<unsigned long>(error),
                   pwr::os::errorText(error).c_str());
        return false;
    }
    m_initialized = true;
    return true;
}

// Images are remembered by the path exactly as given, so callers pass it in lower case to have one
// file loaded once. A failed initialize is not remembered and is tried again at the next call.
bool SymbolResolver::loadModule(const std::u16string& imagePath) {
    if (!initialize()) {
        return false;
    }
    const auto loaded = m_loadedImages.find(imagePath);
    if (loaded != m_loadedImages.end()) {
        return loaded->second != kFailedLoad;
    }
    uint64_t base = 0;
    uint64_t size = 0;
    if (!pwr::os::loadSymbolImage(imagePath, m_nextLoadBase, base, size)) {
        const uint32_t error = pwr::os::getLastError();
        PW_WARNING("WARNING: SymLoadModuleEx returned error 0x%lx for %s (%s)\n",
                   static_cast<unsigned long>(error), pwr::u16StringToString(imagePath).c_str(),
                   pwr::os::errorText(error).c_str());
        m_loadedImages[imagePath] = kFailedLoad;
        return false;
    }
    m_loadedImages[imagePath] = base;
    // The size is rounded up to whole pages so that the next image starts past this one: 0x2345
    // bytes at 0x10000 put it at 0x13000. Without overlap, a translated address belongs to one
    // image and can serve alone as the key of the symbol cache.
    m_nextLoadBase = base + (size + kPageBytes - 1) / kPageBytes * kPageBytes;
    return true;
}

bool SymbolResolver::resolveSymbol(uint64_t address, const std::u16string& modulePath, uint64_t moduleBase,
                                   std::string& symbol) {
    // The system opens \Windows\... paths of the trace under \SystemRoot.
    static const std::u16string kWindowsPrefix = u"\\windows\\";
    std::u16string path = modulePath;
    // The prefix is 9 characters long and the 7 after the first backslash are replaced:
    // \Windows\System32\a.dll becomes \SystemRoot\System32\a.dll.
    if (path.size() > 8 && lowerCase(path).compare(0, kWindowsPrefix.size(), kWindowsPrefix) == 0) {
        path.replace(1, 7, u"SystemRoot");
    }
    auto dosPath = m_dosPaths.find(path);
    if (dosPath == m_dosPaths.end()) {
        std::u16string finalPath;
        const uint32_t status = pwr::os::openModuleFinalPath(path, finalPath);
        if (status != 0) {
            PW_WARNING("WARNING: NtCreateFile returned error 0x%lx for %s (%s)\n",
                       static_cast<unsigned long>(status), pwr::u16StringToString(path).c_str(),
                       pwr::os::errorText(status).c_str());
            // An empty path is stored as the mark of a failed open, so the warning comes once per
            // path.
            finalPath.clear();
        }
        dosPath = m_dosPaths.emplace(path, finalPath).first;
    }
    if (dosPath->second.empty() || !loadModule(lowerCase(dosPath->second))) {
        return false;
    }
    // Moves the address from the traced base to the loaded one: 0x7FF600001234 in a module at
    // 0x7FF600000000, loaded at 0x10000, becomes 0x11234. Processes that map the image at
    // different bases thus share cached symbols. The entry exists, as loadModule has just
    // succeeded.
    const uint64_t translated = address + m_loadedImages[lowerCase(dosPath->second)] - moduleBase;
    const auto cached = m_symbolCache.find(translated);
    if (cached != m_symbolCache.end()) {
        symbol = cached->second;
        return true;
    }
    std::string name;
    // A failed lookup is not cached, so the same address is asked for again next time.
    if (!pwr::os::symbolFromAddress(translated, name)) {
        const uint32_t error = pwr::os::getLastError();
        PW_DEBUG("DEBUG: SymFromAddr failed with code:%lu(%s) for address(0x%llx) within module(%s).\n",
                 static_cast<unsigned long>(error), pwr::os::errorText(error).c_str(),
                 static_cast<unsigned long long>(address), pwr::u16StringToString(modulePath).c_str());
        return false;
    }
    m_symbolCache.emplace(translated, name);
    symbol = name;
    return true;
}
