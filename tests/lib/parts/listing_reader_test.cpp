// The option listing read into records, and the system description into the system record.
#include <gtest/gtest.h>

#include <string>

#include "lib/listing_reader.h"

namespace pwr::lib {
namespace {

// A listing in the shape of the controller's JSON help, with the cases that matter: a group
// and a single feature of one name, an output format with and one without notes, an option
// beside "--result" and general options that give no record.
const char* const kListing = R"({
  "General Options": {"--config": {"name": "--config", "description": "config file"}},
  "Post-processing Options": {
    "--input": {"name": "--input", "description": "result file"},
    "--result": {"options": {
      "csv": {"name": "csv", "description": "comma separated", "notes": "a table per report"},
      "lib": {"name": "lib", "description": "library"}
    }}
  },
  "Collection Options": {
    "--time": {"name": "--time", "description": "seconds"},
    "--feature": {"options": {
      "individual features": {
        "power": {"name": "power", "description": "the single feature"},
        "pkg-pwr": {"name": "pkg-pwr", "description": "package power"}
      },
      "feature groups": {"power": {"name": "power", "description": "the group"}}
    }}
  }
})";

class ListingReaderTest : public ::testing::Test {
  protected:
    // The targets refer to the fixture's own table and maps, so the results stay readable after
    // this returns. The result is 0 on success and -1 on a fault, with the reason in the error
    // text.
    int read(const std::string& text, std::string& error) {
        ListingTargets targets{table, features, formats};
        return readOptionListing(text, targets, error);
    }

    // The table keeps one record for each kind and name, while the maps only point to records.
    // Reading again with the same table therefore reuses them.
    RecordTable table;
    FeatureMap features;
    OutputFormatMap formats;
};

TEST_F(ListingReaderTest, FeaturesGroupsAndOutputFormatsBecomeRecords) {
    std::string error;
    ASSERT_EQ(read(kListing, error), 0) << error;
    // The listing names three features, but "power" appears both as a group and as a single
    // feature, which leaves two keys.
    ASSERT_EQ(features.size(), 2u);
    // The group wins over the single feature of its name.
    EXPECT_STREQ(features.at("power")->getDescription(), "the group");
    EXPECT_STREQ(features.at("pkg-pwr")->getDescription(), "package power");
    EXPECT_EQ(features.at("pkg-pwr")->getId(), kFeatureRecord);
    EXPECT_FALSE(features.at("pkg-pwr")->hasNotes());
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_STREQ(formats.at("csv")->getNotes(), "a table per report");
    // An entry without notes answers with this placeholder text, not with a null pointer, so a
    // caller can print it directly.
    EXPECT_STREQ(formats.at("lib")->getNotes(), "<N/A>");
    EXPECT_EQ(formats.at("lib")->getId(), kOutputFormatRecord);
    // Options other than the features and output formats make no records; the single feature
    // and the group of one name share their record: two features and two formats.
    EXPECT_EQ(table.size(), 4u);
}

// Records already handed out must not change under their holder. A later listing with other texts
// finds the existing record by kind and name and leaves its stored texts alone.
TEST_F(ListingReaderTest, ASecondReadingGivesTheRecordsOfTheFirst) {
    std::string error;
    ASSERT_EQ(read(kListing, error), 0) << error;
    const _FeatureInfo* first = features.at("pkg-pwr");
    const std::string changed = R"({"Collection Options": {"--feature": {"options": {"individual features":
        {"pkg-pwr": {"name": "pkg-pwr", "description": "other text"}}}}},
        "Post-processing Options": {"--result": {"options": {"csv": {"name": "csv", "notes": "other"}}}}})";
    // The maps are new and only the table is shared, so an equal pointer below can come only from
    // the table.
    FeatureMap secondFeatures;
    OutputFormatMap secondFormats;
    ListingTargets second{table, secondFeatures, secondFormats};
    ASSERT_EQ(readOptionListing(changed, second, error), 0) << error;
    EXPECT_EQ(secondFeatures.at("pkg-pwr"), first);
    EXPECT_STREQ(first->getDescription(), "package power");
    EXPECT_STREQ(secondFormats.at("csv")->getNotes(), "a table per report");
}

// A missing section is not a fault: the reading returns 0 and creates nothing. The same holds for
// a section that is present without its "--result" entry.
TEST_F(ListingReaderTest, AListingWithoutCollectionOptionsHasNoFeatures) {
    std::string error;
    ASSERT_EQ(read(R"({"General Options": {}, "Post-processing Options": {}})", error), 0) << error;
    EXPECT_TRUE(features.empty());
    EXPECT_EQ(table.size(), 0u);
}

// The kind is part of a record's identity. Were records looked up by name alone, the feature and
// the format called "json" would share one, and one of the two id checks would fail. The entries
// also show that a description may be left out.
TEST_F(ListingReaderTest, NamesSharedByKindsGiveOneRecordOfEachKind) {
    const std::string listing = R"({
      "Collection Options": {"--feature": {"options": {"individual features": {"json": {"name": "json"}}}}},
      "Post-processing Options": {"--result": {"options": {"json": {"name": "json"}}}}})";
    std::string error;
    ASSERT_EQ(read(listing, error), 0) << error;
    ASSERT_EQ(features.count("json"), 1u);
    ASSERT_EQ(formats.count("json"), 1u);
    EXPECT_EQ(features.at("json")->getId(), kFeatureRecord);
    EXPECT_EQ(formats.at("json")->getId(), kOutputFormatRecord);
}

// Faults of the text are the JSON library's, caught and told.
TEST_F(ListingReaderTest, FaultsOfTheListingFailTheReadingWithTheirText) {
    struct Case {
        const char* listing;
        const char* fault;
    };
    // Three different stages fail: text that is not JSON at all, a name that is a number where a
    // string is needed, and a top-level array, which has no keys to walk through.
    const Case cases[] = {
        {"FMS: 0x6.0x8c.0x1\n", "parse_error.101"},
        {R"({"Collection Options": {"--feature": {"options": {"individual features": {"x": {"name": 5}}}}}})",
         "type_error.302] type must be string, but is number"},
        {R"([{"General Options": {}}])", "invalid_iterator.207] cannot use key() for non-object iterators"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        std::string error;
        EXPECT_EQ(read(c.listing, error), -1);
        // Only a part of the message is compared, since the JSON library puts its own prefix and
        // details around it.
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;
    }
}

// A line counts only with a label, a colon and a value. The value loses its outer blanks but keeps
// inner ones, so "  Windows 10   " becomes "Windows 10". The first FMS line wins over the later
// one, and the last line is read although no newline ends it.
TEST(SystemDescriptionTest, LabelledLinesFillTheSystemRecord) {
    const std::string text =
        "FMS: 0x6.0x8c.0x1\n"
        "OS name:   Windows 10   \n"
        "no colon on this line\n"
        "OS type:\n"
        " : no label\n"
        "Collection start TSC: 12345\n"
        "FMS: 0x6.0x8c.0x2\n"
        "HFM freq (MHz): 4000.00";
    std::map<std::string, std::string> values;
    parseSystemDescription(text, values);
    // Comparing the whole map also proves that the lines without a colon, a value or a label left
    // no entry behind.
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"Collection start TSC", "12345"},
                                                           {"FMS", "0x6.0x8c.0x1"},
                                                           {"HFM freq (MHz)", "4000.00"},
                                                           {"OS name", "Windows 10"}}));
    RecordTable table;
    // This is a reference to the record inside the table, so filling it changes what the table
    // hands out later.
    _SystemInfo& system = *table.getSystem();
    fillSystemRecord(values, system);
    EXPECT_STREQ(system.getFMS(), "0x6.0x8c.0x1");
    EXPECT_STREQ(system.getOSName(), "Windows 10");
    EXPECT_STREQ(system.getHFMFrequency(), "4000.00");
    // The OS type line had no value and the LFM frequency never appeared in the text; both end up
    // as the same placeholder.
    EXPECT_STREQ(system.getOSType(), "<N/A>");
    EXPECT_STREQ(system.getLFMFrequency(), "<N/A>");
    EXPECT_STREQ(system.getName(), "System");
    EXPECT_EQ(system.getId(), kSystemRecord);
    // Asking again returns the same record, so a table has a single system record.
    EXPECT_EQ(table.getSystem(), &system);
}

// Storing under a key that already has a text is ignored: after "first" and "second" the notes
// still read "first". This is the rule that keeps records stable when a listing is read again.
TEST(RecordTest, AKeyKeepsItsFirstTextAndAMissingKeyAnswersNotAvailable) {
    _OutputformatInfo format("csv", "");
    EXPECT_STREQ(format.getNotes(), "<N/A>");
    EXPECT_FALSE(format.isContinuous());
    format.store(kNotesKey, "first");
    format.store(kNotesKey, "second");
    format.store(kContinuousKey, "");
    EXPECT_STREQ(format.getNotes(), "first");
    // The flag was false before its key was stored and is true after it, so it follows the
    // presence of the key.
    EXPECT_TRUE(format.isContinuous());
    EXPECT_STREQ(format.getDescription(), "");
}

}  // namespace
}  // namespace pwr::lib
