// The wakeup-analysis CSV file: "<result prefix>_WakeupAnalysis.csv", opened (and replaced)
// at its first use in a run and closed when a new run begins, so that a run that never
// uses it writes no file.
#pragma once
#include <fstream>
#include <string>
#include <vector>

// The run's stream, opened at the first call of the run; its file may fail to open.
std::ofstream& getWakeupAnalysisStream();
// Closes the stream; the next use opens the file of the run then current.
void closeWakeupAnalysisStream();
// Writes the text when the stream's file is open; false when it is not or the write fails.
// A file that cannot be opened or written is said once a run at the default verbosity.
bool writeIfOpen(const std::string& text);

// A cell as written: unchanged, or between double quotes (inner quotes doubled) when it
// holds a comma, a quote or a line end, so that it stays one cell.
std::string csvCell(const std::string& text);

// Writes a table: the title, the column titles, the rows, an empty line, the legends, two
// more line ends; every cell followed by ",". 0, or -1 with a warning when the file is not
// open. Any part may be absent (null).
int pushTableToReport(const std::string& title, const std::vector<std::string>* columns,
                      const std::vector<std::vector<std::string>>* rows, const std::vector<std::string>* legends);
