/*
 * Supplies what the FeatureTablePlugin template asks for through PlatformLTRTraits: a table with
 * one row each for the IOE, SoC and plain PCH features, a factory that turns a row into a
 * PlatformLTRInstance, and the log messages for failed look-ups and set-ups. Register set-up,
 * decoding and reporting happen in the instance, so nothing here touches a sample. The table is a
 * constant of this translation unit, and table() hands out a reference to it.
 */
#include "plugins/platform/pmc/platform_ltr.h"

#include "runtime/logging.h"

namespace {

constexpr const char* kPlatformLtrTag = PlatformLTRTraits::kComponentName;

const FeatureTable kRows = {
    {1,
     {"ioe-pch-platform-ltr",
      "IOE PCH IP platform latency tolerance requirement",
      "IOE Platform LTR",
      "IOE-PCH-PLATFORM-LTR",
      {"pch", "pch-all", "platform-ltr"},
      false,
      ""}},
    {2,
     {"soc-pch-platform-ltr",
      "SoC PCH IP platform latency tolerance requirement",
      "SoC Platform LTR",
      "SOC-PCH-PLATFORM-LTR",
      {"pch", "pch-all", "platform-ltr"},
      false,
      ""}},
    {11,
     {"pch-platform-ltr",
      "PCH IP platform latency tolerance requirement",
      "Platform LTR",
      "PCH-PLATFORM-LTR",
      {"pch", "pch-all", "platform-ltr"},
      false,
      ""}},
};

}  // namespace

const FeatureTable& PlatformLTRTraits::table() {
    return kRows;
}

// Only the name, title and tag of the row reach the worker besides its two identifiers, which is
// how one class serves all three features.
std::unique_ptr<PlatformLTRInstance> PlatformLTRTraits::makeInstance(int sid, int metricId,
                                                                      const FeatureTableEntry& row) {
    return std::make_unique<PlatformLTRInstance>(sid, metricId, row.name, row.title, row.tag);
}

void PlatformLTRTraits::logInvalidMetricId(int) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kPlatformLtrTag, "ERROR: Non-existent metricID found!\n");
}

void PlatformLTRTraits::logAddFailedInInit(const std::string& feature) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPlatformLtrTag, "WARNING: %s: the feature could not be set up\n",
               feature.c_str());
}

void PlatformLTRTraits::logAddFailedInMetadata(int) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kPlatformLtrTag, "ERROR: Unknown metricID\n");
}

void PlatformLTRTraits::logInvalidInstance() {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPlatformLtrTag,
               "WARNING: Invalid Platform LTR Instance in process(). Metadata for this feature may be missing or "
               "corrupted.\n");
}

PlatformLTR::PlatformLTR() : FeatureTablePlugin<PlatformLTRTraits>(kPlatformLTRUuid) {}

