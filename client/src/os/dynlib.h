// Loading shared libraries at run time.
#pragma once
#include <string>
#include <vector>

namespace pwr::os {

using ModuleHandle = void*;

// Directories searched, in order, for a library given by bare file name
// (the process's library directory first, then added search directories).
void setLibraryDirectory(const std::string& dir);
void addLibrarySearchDirectory(const std::string& dir);
std::vector<std::string> librarySearchDirectories();

// Loads a library by path (or bare name, searched in the directories above and then
// by the system loader). Returns null and sets the last error (2 when not found,
// 11 when not a loadable library) on failure; loadError() gives the loader's text.
ModuleHandle loadLibrary(const std::string& path);
void* getProcAddress(ModuleHandle module, const char* name);
bool freeLibrary(ModuleHandle module);
std::string loadError();

}  // namespace pwr::os
