/*
 * Copies the version, date, revision and flavour fixed at build time into a run's metadata;
 * recordBuildInfo adds the packed version and the date to what recordVersionTexts writes.
 */
#include "controller/build_info.h"

#include "framework/system_metadata.h"
#include "pavrit_build_info.h"

namespace buildinfo {

const char* buildRef() {
    return PAVRIT_BUILD_REF_TEXT;
}

const char* buildDate() {
    return PAVRIT_BUILD_DATE_TEXT;
}

void recordVersionTexts(pwr::SystemMetadata& metadata) {
    metadata.nonNumericVersion = kVersionText;
    metadata.buildRef = buildRef();
    metadata.packageType = kBuildFlavour;
}

void recordBuildInfo(pwr::SystemMetadata& metadata) {
    metadata.appVersion = kPackedVersion;
    metadata.appBuildDate = buildDate();
    recordVersionTexts(metadata);
}

}  // namespace buildinfo
