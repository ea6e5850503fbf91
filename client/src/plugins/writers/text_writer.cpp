/*
 * Fixes the summary's separator and suffix; system messages write nothing.
 */
#include "plugins/writers/text_writer.h"

TextWriter::TextWriter(const std::string& uuid) : WriterPlugin(uuid), m_file(", ", ".csv") {}

int TextWriter::writeMessage(const pwr::SystemMessage&) {
    return 0;
}
