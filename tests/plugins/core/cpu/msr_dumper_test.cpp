// The register dump fed directly: message metadata naming each message's operations, then
// payloads of one 32-bit or 64-bit value, printed as ERROR lines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "plugins/core/cpu/msr_dumper.h"
#include "plugins/driver_message.h"

namespace pwr::test {
namespace {

// The triple is sensor id 4, metric id 0 and the message id, matching what messageMetadata()
// builds, so the dumper can pair a payload with its names. The fixed time stamp 1000 is what the
// verbose log line shows.
std::unique_ptr<DriverMessage> rawMessage(uint8_t msgId, const std::vector<uint8_t>& bytes) {
    return driverMessage(1000, {4, 0, msgId}, bytes);
}

// Builds the description of a message with a single operation. The keyword decides how payloads
// are later read: the default prints one number, while "CONSTANT" makes the dumper parse key-value
// pairs.
std::unique_ptr<pwr::MsgMetadata> messageMetadata(int msgId, const std::string& operation,
                                                  const std::string& keyword = "MSR") {
    auto metadata = std::make_unique<pwr::MsgMetadata>(4, 0, msgId);
    metadata->addMetaValue(new pwr::OperationMetadata(operation, keyword, 8));
    return metadata;
}

class MSRDumperTest : public MetricTest {
  protected:
    // Runs one message through the dumper and hands back its result. The message lives only until
    // this returns, so the record pointer must not be used afterwards.
    int feed(uint8_t msgId, const std::vector<uint8_t>& bytes) {
        auto message = rawMessage(msgId, bytes);
        return dumper.process(metadata, &message->record);
    }
    // Holds all ERROR output since the stream was last cleared, so a test that feeds several
    // payloads either expects the lines joined or clears in between.
    std::string printed() const { return environment->errors().text(); }

    MSRDumper dumper;
};

// One payload with its expected return value and exact output. The name becomes part of the test's
// name, so it must be unique and made of letters and digits.
struct PayloadCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
    const char* printed;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second gtest Test
// base beside the one from MetricTest.
class MSRDumperPayloadTest : public MSRDumperTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(MSRDumperPayloadTest, PrintsOneValueOrRefusesTheSize) {
    const PayloadCase& c = GetParam();
    // The names must be known before the payload arrives, because the printed line begins with the
    // operation name and not with anything in the payload.
    ASSERT_EQ(dumper.processMetadata(messageMetadata(0, "DUMP-MSR_PLATFORM-INFO_MSR").get()), 0);
    EXPECT_EQ(feed(0, c.bytes), c.result);
    EXPECT_EQ(printed(), c.printed);
}

// The values catch wrong widths and signs: 0x802D0000 has bit 31 set and would print negative as a
// signed 32-bit number, and 0x80000001C00 cut to 32 bits would print 7168. Twelve bytes are
// refused although they would hold a 4-byte and an 8-byte value. The refusal text ends with a full
// stop after the line break, and the comparison is exact.
INSTANTIATE_TEST_SUITE_P(
    Payloads, MSRDumperPayloadTest,
    ::testing::Values(PayloadCase{"FourBytes", littleEndian(0x802D0000, 4), 0,
                                  "ERROR: DUMP-MSR_PLATFORM-INFO_MSR = 2150432768\n"},
                      PayloadCase{"EightBytes", littleEndian(0x80000001C00, 8), 0,
                                  "ERROR: DUMP-MSR_PLATFORM-INFO_MSR = 8796093029376\n"},
                      PayloadCase{"EightBytesAllOnes", littleEndian(~uint64_t{0}, 8), 0,
                                  "ERROR: DUMP-MSR_PLATFORM-INFO_MSR = 18446744073709551615\n"},
                      PayloadCase{"TwelveBytes", std::vector<uint8_t>(12, 1), -1,
                                  "ERROR: DUMP-MSR: Can't handle payload of size 12\n."},
                      PayloadCase{"Empty", {}, -1, "ERROR: DUMP-MSR: Can't handle payload of size 0\n."},
                      PayloadCase{"SevenBytes", std::vector<uint8_t>(7, 1), -1,
                                  "ERROR: DUMP-MSR: Can't handle payload of size 7\n."}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

TEST_F(MSRDumperTest, ALengthWithoutPayloadBytesIsRefused) {
    auto message = rawMessage(0, littleEndian(1, 8));
    // Only the pointer is dropped; the record still announces 8 bytes, so the size check alone
    // would let it through.
    message->record.payload = nullptr;
    EXPECT_EQ(dumper.process(metadata, &message->record), -1);
    EXPECT_NE(printed().find("Can't handle payload of size 8"), std::string::npos);
}

// Each message prints under the names of its own message metadata, whichever came last.
TEST_F(MSRDumperTest, EachMessageKeepsItsOwnOperationNames) {
    ASSERT_EQ(dumper.processMetadata(messageMetadata(0, "DUMP-MSR_PLATFORM-INFO_MSR").get()), 0);
    ASSERT_EQ(dumper.processMetadata(messageMetadata(1, "DUMP-MSR_THERM-STATUS_MSR").get()), 0);
    EXPECT_EQ(feed(0, littleEndian(0x80000001C00, 8)), 0);
    // The same register value as in the four-byte case, now with a zero upper half, gives the same
    // decimal number.
    EXPECT_EQ(feed(1, littleEndian(0x802D0000, 8)), 0);
    EXPECT_EQ(printed(),
              "ERROR: DUMP-MSR_PLATFORM-INFO_MSR = 8796093029376\n"
              "ERROR: DUMP-MSR_THERM-STATUS_MSR = 2150432768\n");
}

// A register that gave no value (the collector could not read it) is said at the end of the
// data, naming it; the registers that were read are not.
TEST_F(MSRDumperTest, ARegisterThatGaveNoValueIsSaidAtTheEnd) {
    ASSERT_EQ(dumper.processMetadata(messageMetadata(0, "DUMP-MSR_PLATFORM-INFO_MSR").get()), 0);
    auto unread = messageMetadata(1, "DUMP-MSR_THERM-STATUS_MSR");
    // The tag is what appears in brackets as "MSR 0x19c" in the closing line. Taking front()
    // relies on messageMetadata() having added one operation.
    unread->getMetaValues().front()->setOrgMsgTag("0x19c");
    ASSERT_EQ(dumper.processMetadata(unread.get()), 0);
    EXPECT_EQ(feed(0, littleEndian(0x80000001C00, 8)), 0);
    // A null record marks the end of the data. Message 1 was described but never fed, so it is
    // reported here; message 0 was fed and is not.
    EXPECT_EQ(dumper.process(metadata, nullptr), 0);
    EXPECT_EQ(printed(),
              "ERROR: DUMP-MSR_PLATFORM-INFO_MSR = 8796093029376\n"
              "ERROR: DUMP-MSR_THERM-STATUS_MSR (MSR 0x19c): no value was read; it cannot be read on this system\n");
}

TEST_F(MSRDumperTest, ALaterMetadataOfTheSameMessageReplacesItsList) {
    ASSERT_EQ(dumper.processMetadata(messageMetadata(0, "FIRST").get()), 0);
    // Both descriptions carry message id 0. If the second were appended instead of replacing the
    // first, FIRST would still show up in the output.
    ASSERT_EQ(dumper.processMetadata(messageMetadata(0, "SECOND").get()), 0);
    EXPECT_EQ(feed(0, littleEndian(7, 4)), 0);
    EXPECT_EQ(printed(), "ERROR: SECOND = 7\n");
}

TEST_F(MSRDumperTest, AMessageWithoutMetadataPrintsNoValue) {
    // The time stamp line is written at INFO, so verbosity is raised to show that the message was
    // processed, even though no value could be named.
    environment->env().setVerbosity(PW_LOG_LEVEL_INFO);
    EXPECT_EQ(feed(0, littleEndian(7, 8)), 0);
    EXPECT_EQ(printed(), "");
    EXPECT_NE(logged().find("INFO: DUMP-MSR: msg TSC = 1000, cpuidx = 0"), std::string::npos) << logged();
}

TEST_F(MSRDumperTest, AnUnreadableOperationRecordIsSkipped) {
    auto record = std::make_unique<pwr::MsgMetadata>(4, 0, 0);
    // A null entry stands for the operation that could not be read. The metadata is still
    // accepted, and the later payload finds no name to print under.
    record->addMetaValue(nullptr);
    ASSERT_EQ(dumper.processMetadata(record.get()), 0);
    EXPECT_EQ(feed(0, littleEndian(7, 8)), 0);
    EXPECT_EQ(printed(), "");
}

TEST_F(MSRDumperTest, ConstantRecordsPrintTheirPairsAndRefuseABrokenList) {
    ASSERT_EQ(dumper.processMetadata(messageMetadata(0, "DUMP-MSR_NAME_CONSTANT", "CONSTANT").get()), 0);
    // One pair: the path "a" with its terminating zero, and an empty value field.
    EXPECT_EQ(feed(0, {1, 0, 2, 0, 'a', 0, 0, 0}), 0);
    EXPECT_EQ(printed(), "ERROR: a ==> \n");
    // Without clearing, the line of the first payload would still be there and the check for no
    // output after the broken one would fail.
    environment->errors().clear();
    // Three pairs announced in four bytes.
    EXPECT_EQ(feed(0, {3, 0, 2, 0}), -1);
    EXPECT_EQ(printed(), "");
    EXPECT_NE(logged().find("WARNING: couldn't parse key-value payload in MSR dumper!"), std::string::npos);
}

TEST_F(MSRDumperTest, MetricMetadataGoesToStandardErrorAtAnyVerbosity) {
    // With FATAL verbosity nothing that goes through the log levels could explain the output, so
    // it must be written to standard error directly. The capture has to start before the call.
    environment->env().setVerbosity(PW_LOG_LEVEL_FATAL);
    pwr::MetricMetadata record(4, 0);
    record.addValue("KEY", "VALUE");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dumper.processMetadata(&record), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[KEY] ==> VALUE\n");
}

// Reports need no preparation, so the metric engine hands the dump its messages.
TEST_F(MSRDumperTest, ReportsSucceedAndNullArgumentsAreHandled) {
    EXPECT_EQ(dumper.initReports(stream.stream(), metadata), 0);
    EXPECT_EQ(dumper.process(metadata, nullptr), 0);
    EXPECT_EQ(dumper.finalizeReports(), 0);
    // Null means different things in the two calls: as a message it is the normal end of data and
    // gives 0, as metadata it is an error and gives -1.
    EXPECT_EQ(dumper.processMetadata(nullptr), -1);
}

TEST_F(MSRDumperTest, InitValuesAreLoggedUnderTheTagAndNothingIsBuilt) {
    // The key and value lines are debug output that appears once the "dump-msr" tag is enabled.
    environment->env().addCondLogTagForDebugLogging("dump-msr");
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    EXPECT_EQ(dumper.initializeCollection(messages, records, "dump-msr", {{"K", "V"}}, metadata), 0);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(records.empty());
    EXPECT_NE(logged().find("INFO: DEBUG: key = K, value = V"), std::string::npos) << logged();
}

}  // namespace
}  // namespace pwr::test
