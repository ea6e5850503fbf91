// Creating and closing the output files of the text writers.
#pragma once
#include <cstdio>
#include <functional>
#include <string>

// Creates path for writing into out, abandoning the file out held first: true, or false with
// the "Could not create" error (and its reason) and out null. The file is written whole or
// not at all: under a name of its own beside path, which closeOutputFile moves over path only
// when every byte was written. (A device, a pipe or another file that is not a regular file
// is written in place.)
bool createOutputFile(std::FILE*& out, const std::string& path);

// Flushes and closes file: true when both the flush and the close succeeded and the file took
// its name; otherwise false with errno set to the reason (the system's own, kept from the write
// that failed first), and what was written of the file is removed (what its name held before
// stays).
bool closeOutputFile(std::FILE* file);

// The error of the first write to an open output file that failed, or 0.
int outputWriteError(std::FILE* file);
// The descriptor an output file made by createOutputFile is written to (for a copy within the
// kernel after a flush); for another stream its own.
int outputFileDescriptor(std::FILE* file);

// Closes a file made by createOutputFile that is not to be finished: nothing of it takes its
// name.
void abandonOutputFile(std::FILE* file);

// Says, at the default verbosity, that the output file at path could not be written whole, and
// what stands under its name after its close: "ERROR: Could not write <path> (<cause>); the
// file is incomplete." where a cut file has the name (written in place), else that nothing of
// it is kept and whether the name holds the file that was there before. A file that took its
// name whole as far as its stream knew, though its writer failed, is removed first. A report cut short (a
// full disk) must not pass for a whole one, nor an earlier file for the cut one; every writer
// says it in these words.
void sayOutputIncomplete(const std::string& path, const std::string& cause);
// The same with the system's text for errnum as the cause (0: "the write failed").
void sayOutputIncomplete(const std::string& path, int errnum);

// Closes file as closeOutputFile does and, when that fails, says that the file at path is
// incomplete with the reason: true when the file was written whole. earlierError, when not 0,
// is the error of an earlier write to the file that failed, and the reason said (a stream
// that failed earlier no longer tells why); the file is then abandoned.
bool finishOutputFile(std::FILE* file, const std::string& path, int earlierError = 0);

// Appends text to the file at path (made when missing; a file that runs share): kAppended when
// all of it was written; kAppendNotOpened, with errno set and nothing written, when the file
// cannot be opened for appending; otherwise kAppendFailed: what was appended is taken back, so
// that the file is as it was (a file this made is removed), and the failure is said with its
// cause and what stands under the name.
constexpr int kAppended = 0;
constexpr int kAppendNotOpened = -1;
constexpr int kAppendFailed = 1;
// Runs append to such a file one at a time (an advisory lock, held until the file is as it is
// to stay); the lock also covers the cut-back, so that it never takes what another run appended.
int appendOutputFile(const std::string& path, const std::string& text);
// The same with the text made by compose while the lock is held, so that it may depend on what
// the file holds then (a header written only when the file's last one differs).
int appendOutputFile(const std::string& path, const std::function<std::string()>& compose);
