// The records the library hands to its client: features and feature groups, output formats
// and the system. A record is a table of texts under numbered keys; a key without a text
// answers "<N/A>". Records are made and owned by the record table; clients never delete one.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "pavrit/api.h"

namespace pwr::lib {

// The kinds of record, as Info::getId gives them.
enum RecordKind : int {
    kFeatureRecord = 0,
    kOutputFormatRecord = 1,
    kSystemRecord = 2,
};

// The keys of the texts of a record.
enum RecordKey : int {
    kNameKey = 0,
    kDescriptionKey = 1,
    kContinuousKey = 2,  // present: usable in a continuous collection
    kNotesKey = 101,     // output formats
    kFirstSystemKey = 101,
};

// The text of a key without a value.
extern const char* const kNotAvailable;

class _Info : public virtual Info {
  public:
    _Info(int kind, const std::string& name, const std::string& description);
    ~_Info() override;

    int getId() const override { return id; }
    const char* getName() const override { return text(kNameKey); }
    const char* getDescription() const override { return text(kDescriptionKey); }
    bool isContinuous() const override { return text(kContinuousKey) != kNotAvailable; }

    // Stores a copy of the text under the key; a key that holds a text keeps it.
    void store(int key, const std::string& value);
    // The text under the key, or kNotAvailable.
    const char* text(int key) const;

  private:
    int id;
    std::map<int, std::shared_ptr<char[]>> texts;
};

class _FeatureInfo : public virtual FeatureInfo, public _Info {
  public:
    _FeatureInfo(const std::string& name, const std::string& description);
    bool hasNotes() const override { return text(kNotesKey) != kNotAvailable; }
};

class _OutputformatInfo : public virtual OutputformatInfo, public _Info {
  public:
    _OutputformatInfo(const std::string& name, const std::string& description);
    const char* getNotes() const override { return text(kNotesKey); }
};

class _SystemInfo : public virtual SystemInfo, public _Info {
  public:
    _SystemInfo();
    const char* getFMS() const override { return text(101); }
    const char* getPlatformName() const override { return text(102); }
    const char* getHostName() const override { return text(103); }
    const char* getOSName() const override { return text(104); }
    const char* getOSType() const override { return text(105); }
    const char* getOSVersion() const override { return text(106); }
    const char* getBusFrequency() const override { return text(107); }
    const char* getBaseOperatingFrequency() const override { return text(108); }
    const char* getLFMFrequency() const override { return text(109); }
    const char* getHFMFrequency() const override { return text(110); }
    const char* getAppVersion() const override { return text(111); }
    const char* getDriverVersion() const override { return text(112); }
};

// Every record of the library, by kind and name, so that a feature, an output format and
// the system may share a name. Records live as long as the table.
class RecordTable {
  public:
    // The record of that kind and name, made with the description when there is none.
    _FeatureInfo* getFeature(const std::string& name, const std::string& description);
    _OutputformatInfo* getOutputFormat(const std::string& name, const std::string& description);
    _SystemInfo* getSystem();
    std::size_t size() const { return records.size(); }

  private:
    std::map<std::pair<int, std::string>, std::unique_ptr<_Info>> records;
};

}  // namespace pwr::lib
