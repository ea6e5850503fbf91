// Symbol look-up for code addresses of the traced system's modules: a module path is
// opened as the system opens it to learn its final path, an image is loaded at a base the
// caller chooses, and an address in a loaded image gives the name of the nearest symbol at
// or below it.
//
// The machine model's "images" section answers (without a model there are no images):
//
//   "images": [
//     {"path": "\\SystemRoot\\system32\\drivers\\acpi.sys",
//      "finalPath": "\\\\?\\C:\\Windows\\System32\\drivers\\ACPI.sys",   (default: path)
//      "size": "0x9000",
//      "symbols": {"0x0": "DriverEntry", "0x1200": "AcpiInterruptServiceRoutine"}}
//   ]
//
// Paths compare without regard to ASCII case. The loaded images live in one session per
// process, which resetSymbols empties.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace pwr::os {

// One image of the model.
struct ModelImage {
    std::string path;
    std::string finalPath;
    uint64_t size = 0;
    std::map<uint64_t, std::string> symbols;  // by offset from the image base
};

// The status a module path that names no file opens with.
inline constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;

// Opens the module path for its attributes: 0 and the path under which the file was found,
// or the failure status.
uint32_t openModuleFinalPath(const std::u16string& modulePath, std::u16string& finalPath);

// Prepares the process's symbol session; true when it can be used.
bool initializeSymbols();
// Loads an image at base: true with the base and the image's size; false with the last
// error set (2 for an image the system does not have, 87 for base 0, 183 for a base range
// another image holds).
bool loadSymbolImage(const std::u16string& imagePath, uint64_t base, uint64_t& loadedBase,
                     uint64_t& imageSize);
// The name of the symbol at or nearest below the address in a loaded image: true with the
// name; false with the last error set (487 outside every loaded image, 126 without a symbol
// at or below it).
bool symbolFromAddress(uint64_t address, std::string& name);
// Unloads every image of the session.
void resetSymbols();

}  // namespace pwr::os
