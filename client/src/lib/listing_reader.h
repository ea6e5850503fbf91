// Reading the JSON option listing of the controller's help into feature and output-format
// records, and the system description text into labelled values and the system record.
#pragma once
#include <map>
#include <string>

#include "lib/info_records.h"

namespace pwr::lib {

using FeatureMap = std::map<std::string, _FeatureInfo*>;
using OutputFormatMap = std::map<std::string, _OutputformatInfo*>;

// Where one listing goes: the records come from the table, the maps are emptied first.
struct ListingTargets {
    RecordTable& table;
    FeatureMap& features;
    OutputFormatMap& outputFormats;
};

// Reads one listing. The JSON library's exceptions (a text that is no JSON, a member of the
// wrong type, an array walked by keys) leave it.
void readOptionListing(const std::string& text, ListingTargets& targets);

// The same, with every fault caught: 0, or -1 with the fault's text in error.
int readOptionListing(const std::string& text, ListingTargets& targets, std::string& error);

// The lines "label: value" of a system description, blanks around both removed; lines
// without a colon or with an empty label or value are skipped, and a label met again keeps
// its first value.
void parseSystemDescription(const std::string& text, std::map<std::string, std::string>& values);

// Stores the values whose labels the system record knows under their keys.
void fillSystemRecord(const std::map<std::string, std::string>& values, _SystemInfo& record);

}  // namespace pwr::lib
