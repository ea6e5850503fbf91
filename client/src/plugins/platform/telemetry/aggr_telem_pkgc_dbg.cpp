/*
 * Holds the fixed data of the package C-state debug plug-in: the reason categories by index, and
 * one row for each feature. The table plug-in gets the rows from the traits and has a worker made
 * from a row's name and title. Workers come back here to turn a counter or IP name into a category
 * index, which then picks the key, the title part and the container. They also share one map of IP
 * descriptions, which outlives the workers and so has to be emptied between runs.
 */
#include "plugins/platform/telemetry/aggr_telem_pkgc_dbg.h"

#include "runtime/logging.h"

// A category's position here is its number everywhere: the search order below names these
// positions, and each worker keeps its containers by them. Moving or inserting an entry therefore
// means changing kCategorySearchOrder too. The first six entries are the ones whose note a worker
// passes on, as initReports stops setting notes at index 6; a note given to a later entry would
// not be shown.
const std::array<PkgCDbgReasonCategory, kPkgCDbgCategories> pkgCDbgCategories = {{
    {"PKG-BLOCK-CAUSE", "PKG-BLOCK-CAUSE-RESIDENCY", "Package Block Cause", true,
     "Note: Total (ms) below is an approximate residency calculation per Block Cause based on count of 1ms "
     "intervals during which entry to a Pkg C-state was blocked at least once. \nNote: The residency shown is for "
     "reasons preventing entry to package C-states below PC6 (counters do not increment until after entry to PC6)."},
    {"PKG-BLOCK-CATEGORY", "PKG-BLOCK-CATEGORY-RESIDENCY", "Package Block Category", true,
     "Note: Total (ms) below is an approximate residency calculation per Block Category based on count of 1ms "
     "intervals during which entry to a Pkg C-state was blocked at least once.\nNote: The residency shown is for "
     "reasons preventing entry to package C-states below PC6 (counters do not increment until after entry to PC6)."},
    {"PKG-WAKE-CAUSE", "PKG-WAKE-CAUSE", "Package Wake Cause", false,
     "Note: Total count below is the total number of exits from package c-state\nNote: The residency shown is for "
     "reasons causing exit from package C-states below PC6 (counters do not increment until after entry to PC6)."},
    {"CDIE-BLOCK-CAUSE", "CDIE-BLOCK-CAUSE-RESIDENCY", "CDie Block Cause", true,
     "Note: Total (ms) below is an approximate residency calculation per Block Cause based on count of 1ms "
     "intervals during which entry to a Die C-state was blocked at least once. \n"},
    {"CDIE-BLOCK-CATEGORY", "CDIE-BLOCK-CATEGORY-RESIDENCY", "CDie Block Category", true,
     "Note: Total (ms) below is an approximate residency calculation per Block Category based on count of 1ms "
     "intervals during which entry to a Die C-state was blocked at least once.\n"},
    {"CDIE-WAKE-CAUSE", "CDIE-WAKE-CAUSE", "CDie Wake Cause", false,
     "Note: Total count below is the total number of exits from Die C-state\n"},
    {"CANNOT-GO-DEEPER-THAN-PC0", "CANNOT-GO-DEEPER-THAN-PC0", "Cannot go deeper than PC0", false, ""},
    {"CANNOT-GO-DEEPER-THAN-PC2", "CANNOT-GO-DEEPER-THAN-PC2", "Cannot go deeper than PC2", false, ""},
    {"CANNOT-GO-DEEPER-THAN-PC2R", "CANNOT-GO-DEEPER-THAN-PC2R", "Cannot go deeper than PC2R", false, ""},
    {"CANNOT-GO-DEEPER-THAN-PC3", "CANNOT-GO-DEEPER-THAN-PC3", "Cannot go deeper than PC3", false, ""},
    {"CANNOT-GO-DEEPER-THAN-PC6", "CANNOT-GO-DEEPER-THAN-PC6", "Cannot go deeper than PC6", false, ""},
    {"CANNOT-GO-DEEPER-THAN-PC7", "CANNOT-GO-DEEPER-THAN-PC7", "Cannot go deeper than PC7", false, ""},
    {"CANNOT-GO-DEEPER-THAN-PC8", "CANNOT-GO-DEEPER-THAN-PC8", "Cannot go deeper than PC8", false, ""},
    {"CANNOT-GO-DEEPER-THAN-PC6-TO-PC8", "CANNOT-GO-DEEPER-THAN-PC6-TO-PC8", "Cannot go deeper than PC6 to PC8", false,
     ""},
    {"CANNOT-GO-DEEPER-THAN-PC6-TO-PC9", "CANNOT-GO-DEEPER-THAN-PC6-TO-PC9", "Cannot go deeper than PC6 to PC9", false,
     ""},
    {"CANNOT-GO-DEEPER-THAN-PC6-TO-PC10", "CANNOT-GO-DEEPER-THAN-PC6-TO-PC10", "Cannot go deeper than PC6 to PC10",
     false, ""},
    {"HIGH-RESIDENCY-PC0", "HIGH-RESIDENCY-PC0", "High Residency in PC0", false, ""},
    {"HIGH-RESIDENCY-PC2", "HIGH-RESIDENCY-PC2", "High Residency in PC2", false, ""},
    {"HIGH-RESIDENCY-PC2R", "HIGH-RESIDENCY-PC2R", "High Residency in PC2R", false, ""},
}};

namespace {

// The order in which the category keys are tried: every key before the keys that are its
// prefixes, the depth and residency keys before the package and die keys.
constexpr int kCategorySearchOrder[kPkgCDbgCategories] = {6, 8, 7, 9, 11, 12, 13, 14, 15, 10,
                                                          16, 18, 17, 0, 1, 2, 3, 4, 5};

// The number before each row is its metric id. The titles end in an open parenthesis on purpose: a
// worker appends a category's display name and the closing one, so row 2 with category 0 gives
// "CPU Package C-State Debug (Package Block Cause)".
const FeatureTable kPkgCDbgRows = {
    {0,
     {"pmt-cpu-pkgc-dbg", "Block and wake reason residency for Package C-state entry and exit",
      "Platform Monitoring Technology CPU Package C-State Debug (", "PMT-HIDDEN-CPU-PKGC-DBG", {"pmt-metrics"}, true,
      ""}},
    {1,
     {"dgfx-pkgc-dbg", "Discrete Graphics blocking and wake reasons for Package C-state entry and exit",
      "Discrete Graphics Package C-State Debug (", "PMT-DGFX-PKGC-DBG", {"dgfx"}, false, ""}},
    {2,
     {"cpu-pkgc-dbg", "Block and wake reason counts for Package C-state entry and exit", "CPU Package C-State Debug (",
      "PMT-CPU-PKGC-DBG", {"cpu-hw", "cpu", "sys"}, false, ""}},
    {3,
     {"cpu-pkgc-dbg-res", "Block and wake reason residency for Package C-state entry and exit",
      "CPU Package C-State Debug Residency (", "PMT-CPU-PKGC-DBG-RES", {"cpu-hw", "cpu", "sys"}, false, ""}},
    {4,
     {"cdie-cstate-dbg", "Block causes and wake reasons for CDie DCx.y state entry and exit",
      "Compute Die (CDie) C-State Debug (", "PMT-CDIE-CSTATE-DBG", {"cpu-hw", "cpu", "sys"}, false, ""}},
};

}  // namespace

const FeatureTable& AggrTelemPkgCDbgTraits::table() { return kPkgCDbgRows; }

// Only the name and the title reach the worker. It works out its switch tag from the name by
// itself, so a renamed row also changes the tag its containers carry.
std::unique_ptr<AggrTelemPkgCDbgInstance> AggrTelemPkgCDbgTraits::makeInstance(int sid, int metricId,
                                                                               const FeatureTableEntry& row) {
    return std::make_unique<AggrTelemPkgCDbgInstance>(sid, metricId, row.name, row.title);
}

void AggrTelemPkgCDbgTraits::logInvalidMetricId(int metricId) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kComponentName, "ERROR: %s: Invalid metric id %d\n",
               "AggrTelemPkgCDbg::addFeatureInstance", metricId);
}

void AggrTelemPkgCDbgTraits::logAddFailedInMetadata(int metricId) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kComponentName, "ERROR: Unable to add feature instance with metric id %d",
               metricId);
}

void AggrTelemPkgCDbgTraits::logInvalidInstance() {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kComponentName,
               "ERROR: Invalid AggrTelemPkgCDbg instance in process(). Metadata for this feature may be missing or "
               "corrupted.\n");
}

AggrTelemPkgCDbg::AggrTelemPkgCDbg() : FeatureTablePlugin(kAggrTelemPkgCDbgUuid) {}

// The base class starts its run first, then the descriptions go. Without the clearing, an IP that
// has no configured description in this run would show the text left by an earlier one.
void AggrTelemPkgCDbg::beginRun_i(pwr::RunPhase phase) {
    FeatureTablePlugin::beginRun_i(phase);
    ipDescriptions().clear();
}


// Built on the first call and kept until the program ends. Callers get the map itself, not a copy:
// workers write configured descriptions and fallback names straight into it.
std::unordered_map<std::string, std::string>& AggrTelemPkgCDbg::ipDescriptions() {
    static std::unordered_map<std::string, std::string> descriptions;
    return descriptions;
}

int AggrTelemPkgCDbg::getCounterCategory(const std::string& tag, const std::string& counterType) {
    // The key may stand anywhere in the name, and the first hit wins, so the order decides. A name
    // with "CANNOT-GO-DEEPER-THAN-PC2R" also contains the PC2 key; index 8 is tried before 7 and
    // gives the right one.
    for (const int category : kCategorySearchOrder) {
        if (counterType.find(pkgCDbgCategories[category].key) != std::string::npos) {
            return category;
        }
    }
    // Not an error at this point: the caller gets kNoPkgCDbgCategory, 19, which is one past the
    // last valid index, and must test for it before indexing the table.
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag.c_str(), "INFO: Pkgc-dbg invalid type for counter %s. Check config entries.\n",
               counterType.c_str());
    return kNoPkgCDbgCategory;
}
