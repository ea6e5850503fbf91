// Creating and closing the output files of the text writers.
#pragma once
#include <cstdio>
#include <string>

// Creates path for writing into out, closing the file out held first: true, or false with the
// "Could not create" error (and its reason) and out null.
bool createOutputFile(std::FILE*& out, const std::string& path);

// Flushes and closes file: true when both the flush and the close succeeded; otherwise false
// with errno set to the reason.
bool closeOutputFile(std::FILE* file);

// Says, at the default verbosity, that the output file at path could not be written whole:
// "ERROR: Could not write <path> (<cause>); the file is incomplete." A report cut short (a
// full disk) must not pass for a whole one; every writer says it in these words.
void sayOutputIncomplete(const std::string& path, const std::string& cause);
// The same with the system's text for errnum as the cause (0: "the write failed").
void sayOutputIncomplete(const std::string& path, int errnum);

// Closes file as closeOutputFile does and, when that fails, says that the file at path is
// incomplete with the reason: true when the file was written whole. earlierError, when not 0,
// is the error of an earlier write to the file that failed, and the reason said (a stream
// that failed earlier no longer tells why).
bool finishOutputFile(std::FILE* file, const std::string& path, int earlierError = 0);
