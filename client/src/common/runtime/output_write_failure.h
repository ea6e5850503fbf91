// The first output file of a collection that could not be created, and why. The place that
// fails notes it (its own line may be hidden at the default verbosity); the collection, when it
// cannot go on without that file, says it once, naming the file, its folder and the cause.
// The note is the process's: it is cleared when a collection starts.
#pragma once
#include <string>

namespace pwr {

void noteOutputWriteFailure(const std::string& path, const std::string& cause);
// "<file> (in the folder <folder>) cannot be created: <cause>" for the first failure noted,
// or empty.
std::string outputWriteFailure();
void clearOutputWriteFailure();

}  // namespace pwr
