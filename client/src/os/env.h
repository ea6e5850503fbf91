// Environment variables and the location of the running binaries.
#pragma once
#include <optional>
#include <string>

namespace pwr::os {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> getEnv(const char* name);
bool setEnv(const char* name, const char* value);  // value null removes the variable

// The full path of the binary (program or shared library) that contains the address,
// or an empty string (last error set) when it cannot be found.
std::string modulePathOf(const void* address);
// The full path of the running program.
std::string programPath();

// The native path separator ("/" here), used wherever a directory and a name are joined.
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kPathSeparatorString = "/";

}  // namespace pwr::os
