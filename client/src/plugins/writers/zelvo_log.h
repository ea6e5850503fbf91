// The log sites of the analyser import writer: every line carries the writer's name.
#pragma once
#include "runtime/logging.h"

#define ZW_WARNING(format, ...) PW_WARNING("WARNING: ZelvoWriterPlugin:    " format, ##__VA_ARGS__)
#define ZW_DEBUG(format, ...) PW_DEBUG("DEBUG: ZelvoWriterPlugin:    " format, ##__VA_ARGS__)
#define ZW_INFO(format, ...) PW_INFO("INFO: ZelvoWriterPlugin:    " format, ##__VA_ARGS__)

// Writes a note to the debug logger whatever the verbosity.
void zelvoNote(const char* format, ...) __attribute__((format(printf, 1, 2)));
