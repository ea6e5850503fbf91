// The base of the summary CSV writer: the summary file with its spools, cells separated
// by ", ".
#pragma once
#include <string>

#include "framework/plugin.h"
#include "plugins/writers/text_table_file.h"

class TextWriter : public WriterPlugin {
  protected:
    explicit TextWriter(const std::string& uuid);

    int writeMessage(const pwr::SystemMessage& message) override;

    TextTableFile m_file;
};
