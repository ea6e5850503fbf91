// The product's own texts in the report headers that the system metadata builds (its member
// functions getOSVersionString, getVersionHeader, getCollectionHeader, getSystemHWHeader and
// the name formatting live in system_metadata_text.cpp).
#pragma once

namespace pwr {

inline constexpr const char* kProductTitle = "pavrit for Windows";
inline constexpr const char* kPostProcessedTitle = "Post Processed with pavrit for Windows";
inline constexpr const char* kDistributionMarker = "Distribution: development build";
// Ends in its own newline.
inline constexpr const char* kLegalNotice = "Copyright (C) the pavrit developers. All rights reserved.\n";
inline constexpr const char* kDescription =
    "pavrit: platform power analysis -- power states, frequencies and events of the whole PC";
inline constexpr const char* kContact = "Contact: the pavrit developers";
inline constexpr const char* kTrademarkNotice =
    "Product names mentioned here are the property of their owners.";

}  // namespace pwr
