/*
 * Wraps the POSIX loader in Windows-style calls that report failures through the last error.
 * loadLibrary resolves a bare name against the configured directories before handing it to dlopen.
 * The directories are shared by all threads under one mutex, while the loader's text is kept per
 * thread.
 */
#include "os/dynlib.h"

#include <dlfcn.h>

#include <mutex>

#include "os/error.h"
#include "os/files.h"

namespace pwr::os {

namespace {
std::mutex g_dirMutex;
std::string g_libraryDirectory;
std::vector<std::string> g_searchDirectories;
thread_local std::string t_loadError;

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}
}  // namespace

void setLibraryDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    g_libraryDirectory = dir;
}

void addLibrarySearchDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    for (const auto& existing : g_searchDirectories) {
        if (existing == dir) {
            return;
        }
    }
    g_searchDirectories.push_back(dir);
}

// Returns a copy, so loadLibrary can probe the file system without holding the mutex.
std::vector<std::string> librarySearchDirectories() {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    std::vector<std::string> dirs;
    if (!g_libraryDirectory.empty()) {
        dirs.push_back(g_libraryDirectory);
    }
    dirs.insert(dirs.end(), g_searchDirectories.begin(), g_searchDirectories.end());
    return dirs;
}

ModuleHandle loadLibrary(const std::string& path) {
    t_loadError.clear();
    std::string target = path;
    // The first directory that has the file wins: with "/a" and "/b" configured and "x.so" only in
    // "/b", the target becomes "/b/x.so". Without a match the name stays bare and dlopen searches
    // by its own rules.
    if (path.find('/') == std::string::npos) {
        for (const auto& dir : librarySearchDirectories()) {
            const std::string candidate = joinPath(dir, path);
            if (fileExists(candidate)) {
                target = candidate;
                break;
            }
        }
    }
    const bool isPath = target.find('/') != std::string::npos;
    // Checked ahead of dlopen so that a missing file can be told from one that exists but does not
    // load.
    if (isPath && !fileExists(target)) {
        t_loadError = target + ": not found";
        setLastError(kErrorFileNotFound);
        return nullptr;
    }
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's symbols from libraries loaded later.
    void* handle = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        t_loadError = text != nullptr ? text : "unknown loader error";
        setLastError(isPath ? kErrorBadFormat : kErrorFileNotFound);
        return nullptr;
    }
    return handle;
}

void* getProcAddress(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr) {
        setLastError(kErrorInvalidHandle);
        return nullptr;
    }
    ::dlerror();
    void* symbol = ::dlsym(module, name);
    if (symbol == nullptr) {
        setLastError(kErrorProcNotFound);
    }
    return symbol;
}

bool freeLibrary(ModuleHandle module) { return module != nullptr && ::dlclose(module) == 0; }

std::string loadError() { return t_loadError; }

}  // namespace pwr::os
