// What leaves pavrit for the user outside the reports: texts that always reach the
// console whatever the verbosity, texts for the data output (standard output), and the
// notices queued in the plug-in environment, which go into every report once the writers
// are open. The console loggers themselves are pwr::StdoutLogger and pwr::StderrLogger.
#pragma once
#include <string>

#include "runtime/logging.h"

namespace pwr {
class SystemMetadata;
}

// The level a line is for, as its own text says: the level its first word names (FATAL,
// ERROR, WARNING, DEBUG or INFO, in capitals followed by no letter or in any case followed
// by a colon; NOTE is INFO), blanks before it skipped. A line without such a word has the
// level of its site, except that a text written at FATAL only so that it always shows (a
// status line, a banner) is INFO. The site's level still decides whether the line is
// written at all; the level is what a reader of the line (the library's client) is told.
PWLogLevel lineLevel(PWLogLevel siteLevel, const char* text);

// Formats the text and writes it to the debug logger at level FATAL, so it always shows.
void writeToConsole(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats the text and writes it to the environment's data output handle.
void writeToDataOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for text that is already composed (no formatting, any length).
void writeTextToConsole(const std::string& text);
// Where console texts go instead of the debug logger, when a host of the controller has no
// console (null: the debug logger again).
using ConsoleTextSink = void (*)(const char* text);
void setConsoleTextSink(ConsoleTextSink sink);
void writeTextToDataOutput(const std::string& text);

// Delivers every queued notice to the writers, in queue order, each as its own text
// message, and empties the queue. Needs the writer stream of the writer manager's init:
// without one the notices stay queued and the result is -1; else 0.
int flushQueuedMessages();

// The notices queued so far, kept in the metadata of the result the collection writes, so
// that a later post-processing of the result delivers them as the collection's did. The
// queue stays as it is.
void keepQueuedMessagesIn(pwr::SystemMetadata& metadata);
// Before the notices of a result read back are delivered: its stored notices go first, then
// those queued since that are not among them (a notice of the reading itself). After a
// collection the queue already holds the stored ones, which are not delivered twice.
void queueStoredMessagesOf(const pwr::SystemMetadata& metadata);
