// The wakeup-analysis CSV file: "<result prefix>_WakeupAnalysis.csv", opened at its first use
// in a run, so that a run that never uses it writes no file. It is written whole or not at all:
// under a name of its own until finishWakeupAnalysisFile moves it over the file of its name.
#pragma once
#include <fstream>
#include <string>
#include <vector>

// The run's stream, opened at the first call of the run; its file may fail to open.
std::ofstream& getWakeupAnalysisStream();
// Closes the stream; a file not finished is not kept. The next use opens the file of the run
// then current.
void closeWakeupAnalysisStream();
// Closes the run's file and gives it its name when every byte of it was written: true, or
// false when the file could not be opened or written (nothing of it is kept). A failure is said
// once a run at the default verbosity, naming the file and the cause, and noted as a loss of the
// run. True when the run opened no file.
bool finishWakeupAnalysisFile();
// Writes the text when the stream's file is open; false when it is not or a write failed.
bool writeIfOpen(const std::string& text);
// The file of the wakeup analysis of a result prefix.
std::string wakeupAnalysisFileOf(const std::string& prefix);

// A cell as written: unchanged, or between double quotes (inner quotes doubled) when it
// holds a comma, a quote or a line end, so that it stays one cell.
std::string csvCell(const std::string& text);

// Writes a table: the title, the column titles, the rows, an empty line, the legends, two
// more line ends; every cell followed by ",". 0, or -1 with a warning when the file is not
// open. Any part may be absent (null).
int pushTableToReport(const std::string& title, const std::vector<std::string>* columns,
                      const std::vector<std::vector<std::string>>* rows, const std::vector<std::string>* legends);
