// The level a line is delivered at follows what its own text says.
#include <gtest/gtest.h>

#include "controller/console_loggers.h"

TEST(LineLevelTest, TheLinesOwnWordGivesItsLevel) {
    struct Row {
        PWLogLevel site;
        const char* text;
        PWLogLevel level;
    };
    const Row rows[] = {
        // The word wins over the level the line was logged at.
        {PW_LOG_LEVEL_ERROR, "WARNING: the result r.pwr is incomplete: a table was lost\n", PW_LOG_LEVEL_WARNING},
        {PW_LOG_LEVEL_WARNING, "ERROR writing PV2 file\n", PW_LOG_LEVEL_ERROR},
        {PW_LOG_LEVEL_FATAL, "ERROR running collection\n", PW_LOG_LEVEL_ERROR},
        {PW_LOG_LEVEL_INFO, "DEBUG: msg TSC before = 12", PW_LOG_LEVEL_DEBUG},
        {PW_LOG_LEVEL_WARNING, "FATAL: no driver\n", PW_LOG_LEVEL_FATAL},
        {PW_LOG_LEVEL_ERROR, "NOTE: OsCpuCPState: deeper idle states\n", PW_LOG_LEVEL_INFO},
        {PW_LOG_LEVEL_FATAL, "INFO: set log level\n", PW_LOG_LEVEL_INFO},
        // In other than capitals the word needs its colon.
        {PW_LOG_LEVEL_FATAL, "Warning: Exceeded hardware telemetry counter limitation.\n", PW_LOG_LEVEL_WARNING},
        {PW_LOG_LEVEL_FATAL, "Note: no valid soc-temp values received\n", PW_LOG_LEVEL_INFO},
        {PW_LOG_LEVEL_FATAL, "Errors are counted below\n", PW_LOG_LEVEL_INFO},
        {PW_LOG_LEVEL_ERROR, "Information for the run is missing\n", PW_LOG_LEVEL_ERROR},
        {PW_LOG_LEVEL_WARNING, "ERRORS: 3\n", PW_LOG_LEVEL_WARNING},
        // Blanks before the word are skipped.
        {PW_LOG_LEVEL_FATAL, "  WARNING: indented\n", PW_LOG_LEVEL_WARNING},
        // No word: the site's level, but a text written at FATAL only to show always is a status.
        {PW_LOG_LEVEL_FATAL, " Processing ETW data for HW data Session.\n", PW_LOG_LEVEL_INFO},
        {PW_LOG_LEVEL_FATAL, "*** Post-processing results.\n", PW_LOG_LEVEL_INFO},
        {PW_LOG_LEVEL_ERROR, "Pavrit exception caught: bad_alloc\n", PW_LOG_LEVEL_ERROR},
        {PW_LOG_LEVEL_WARNING, "unknown inferred c-state value: X\n", PW_LOG_LEVEL_WARNING},
        {PW_LOG_LEVEL_ERROR, "", PW_LOG_LEVEL_ERROR},
        {PW_LOG_LEVEL_FATAL, nullptr, PW_LOG_LEVEL_INFO},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(lineLevel(row.site, row.text), row.level) << (row.text != nullptr ? row.text : "(null)");
    }
}
