/*
 * Formats the error line for an unnamed status code. say() calls it after marking the code and
 * checking the log level, so repeated codes build no text.
 */
#include "runtime/status_codes_not_named.h"

namespace pwr {

void StatusCodesNotNamed::sayLine_i(const std::string& fieldName, uint64_t code, const char* namedBy,
                                    const char* consequence, const std::string& names) const {
    logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: %s: The %s field reads %llu, a code its %s does not name (%s); %s\n",
                 m_said.feature().c_str(), fieldName.c_str(), static_cast<unsigned long long>(code), namedBy,
                 names.c_str(), consequence);
}

}  // namespace pwr
