// What a run could not keep of the data it collected or read back: records that a store, a
// log or a file could not take. The place that loses them says so at ERROR, naming the
// cause, and notes the cause here; a run that noted one ends with a failure status, its
// reports written as far as they go. The notes are the process's: they are cleared when a
// collection or a post-processing starts.
#pragma once
#include <string>
#include <vector>

namespace pwr {

void noteRunLoss(const std::string& cause);
std::vector<std::string> runLosses();
void clearRunLosses();

}  // namespace pwr
