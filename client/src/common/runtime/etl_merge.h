// Names used by the merge of a run's session files (EtwSession's merge statics).
#pragma once

namespace pwr {

// The trace-control library that provides the merge entry point, loaded at run time
// from the program directory.
inline constexpr const char* kTraceControlLibraryName = "libKernelTraceControl.so";
// The suffix of the merged file of a run.
inline constexpr const char* kMergedFileSuffix = "_Capture";

}  // namespace pwr
