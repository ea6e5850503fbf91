// The features a collection is asked for, as requested (feature and group names, without their
// parameters). The metric manager sets them when it configures a collection's features, whether
// the program or an embedding host asked for it; a check of which features may be collected
// together reads them, never the stored command line (a host's collection stores none, and a
// word of the command line may be an output name). The list is the process's: each collection
// sets its own.
#pragma once
#include <string>
#include <vector>

namespace pwr {

void setRequestedFeatures(const std::vector<std::string>& names);
const std::vector<std::string>& requestedFeatures();

}  // namespace pwr
