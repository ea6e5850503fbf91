// What the build of the program fixes: the product version (numbers and text), the build
// reference (the source revision, 40 hexadecimal digits), the build date and the build
// flavour. The same numbers stamp the program file's version.
#pragma once
#include <cstdint>

namespace pwr {
struct SystemMetadata;
}

namespace buildinfo {

inline constexpr uint16_t kVersionMajor = PAVRIT_VERSION_MAJOR;
inline constexpr uint16_t kVersionMinor = PAVRIT_VERSION_MINOR;
inline constexpr uint16_t kVersionPatch = PAVRIT_VERSION_PATCH;
inline constexpr const char* kVersionText = PAVRIT_VERSION_TEXT;
inline constexpr const char* kBuildFlavour = "INTERNAL";

// (major * 256 + minor) * 256 + patch: the major number in the upper 16 bits.
inline constexpr uint32_t kPackedVersion =
    (uint32_t{kVersionMajor} * 256 + kVersionMinor) * 256 + kVersionPatch;

const char* buildRef();
// "Mmm dd yyyy".
const char* buildDate();

// Records the product version text, the build reference and the build flavour.
void recordVersionTexts(pwr::SystemMetadata& metadata);
// Records the application version, the version text, the build date, the build reference
// and the build flavour.
void recordBuildInfo(pwr::SystemMetadata& metadata);

}  // namespace buildinfo
