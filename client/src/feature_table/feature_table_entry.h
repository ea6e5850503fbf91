// One row of a feature-table plug-in's static table, and the table itself.
#pragma once
#include <map>
#include <string>
#include <vector>

struct FeatureTableEntry {
    std::string name;         // the capability name, used on the command line and in configuration files
    std::string description;  // the capability's help text
    std::string title;        // the report table's title, the metric's name
    std::string tag;          // the capability's tag (configuration prefix) and the metric's switch tag
    std::vector<std::string> groups;  // further names that select the feature; may be empty
    bool hidden = false;              // left out of help output
    std::string note;                 // text shown before the report; empty in most rows, absent in some tables
};

// Metric id -> row. Filled once when the library is loaded.
using FeatureTable = std::map<int, FeatureTableEntry>;
