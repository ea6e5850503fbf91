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
