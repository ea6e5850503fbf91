// The raw sample dump of one message: the layouts, the decoding of each operation kind,
// and payloads that end before their operations do.
#include "controller/org_sample_dumper.h"

#include <gtest/gtest.h>

#include <sstream>

#include "controller/metric_engine_kit.h"
#include "support/test_support.h"

namespace {

using Operations = std::vector<std::tuple<std::string, std::string, uint32_t>>;

constexpr const char* kDashes = "-----------------------------------------------";

// The path/value payload of a file read: count, then (length, text\0) fields.
std::vector<uint8_t> filePayload(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The count is two bytes, low byte first. The high byte is fixed at 0, so the helper can
    // describe at most 255 pairs.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(pairs.size()), 0};
    // Appends one field. The length includes the terminating zero and is stored low byte first:
    // "fan" becomes 4, 0, 'f', 'a', 'n', 0.
    const auto field = [&bytes](const std::string& text) {
        const std::size_t length = text.size() + 1;
        bytes.push_back(static_cast<uint8_t>(length));
        bytes.push_back(static_cast<uint8_t>(length >> 8));
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    };
    for (const auto& [path, value] : pairs) {
        field(path);
        field(value);
    }
    return bytes;
}

struct Dumped {
    int result;
    std::string text;
};

// Dumps one message of sid 1 with the operations and payload; the text after the header.
Dumped dumpOne(const Operations& operations, std::vector<uint8_t> payload, bool timeline = false,
               uint64_t tsc = 1234) {
    std::unique_ptr<pwr::MsgMetadata> metadata(pwr::test::messageMetadata(1, 2, 3, "cap", "MSG", operations));
    // The key packs plugin id, metric id and message id as 1, 2 and 3, and must agree with the ids
    // set on the message below. The cast is needed because a 32-bit value cannot be shifted by 32.
    // The map holds a plain pointer, so the metadata has to outlive the dumper.
    const OrgSampleDumper::MetadataMap map = {{(uint64_t{1} << 32) | (2u << 16) | 3u, metadata.get()}};
    std::ostringstream out;
    OrgSampleDumper dumper(1000.0, timeline, out, map);
    pv_driver_msg message{};
    // This value and the CPU index form the "3", tab, "1234" that starts the expected lines.
    message.tsc = tsc;
    message.cpuidx = 3;
    message.plugin_id = 1;
    message.metric_id = 2;
    message.msg_id = 3;
    message.payload_len = static_cast<uint16_t>(payload.size());
    message.payload = payload.empty() ? nullptr : payload.data();
    const int result = dumper.dumpOriginalSamples(&message, nullptr);
    // Flushed before the stream is read, so that the text is complete.
    dumper.flush();
    std::string text = out.str();
    const std::string header = std::string(kDashes) + "\nDumping RAW Messages\n" + kDashes + "\n";
    // The header is removed only when it stands at the very start. If it were missing or
    // different, the text would stay as it is and the caller's comparison would fail.
    if (!timeline && text.rfind(header, 0) == 0) {
        text.erase(0, header.size());
    }
    return {result, text};
}

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> values) {
    return values;
}

TEST(OrgSampleDumperTest, EachOperationKindIsWrittenInItsForm) {
    struct Case {
        const char* name;
        Operations operations;
        std::vector<uint8_t> payload;
        std::string line;
    };
    // Words are read low byte first: the first eight bytes give 1122334455667788 and the next
    // eight give a, both without a 0x prefix.
    const std::vector<uint8_t> sixteen = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                          0x0a, 0,    0,    0,    0,    0,    0,    0};
    // The size decides how many reads are made. MMIO of 8 bytes is read as 4 and 4, and of 6 bytes
    // as 4 and 2, giving 0x1 and 0x2. Size 0 reads one 4-byte unit and leaves the trailing 0x0c
    // alone. NIVMOR of 12 bytes is read as 8 and 4. File pairs come out sorted by path, so fan
    // precedes temp although the payload has them the other way round.
    const Case cases[] = {
        {"telemetry of 16 bytes: two hexadecimal words",
         {{"P_T_TELEM", "TELEM", 16}},
         sixteen,
         "  1122334455667788  a"},
        {"MMIO of 8 bytes: two 4-byte values",
         {{"P_M_MMIO", "MMIO", 8}},
         {0x44, 0x33, 0x22, 0x11, 0xff, 0, 0, 0},
         "  0x11223344  0xff"},
        {"size 0: one unit", {{"P_M_MMIO", "MMIO", 0}}, {0x0b, 0, 0, 0, 0x0c}, "  0xb"},
        {"files, by path",
         {{"P_F_FILE", "FILE", 0}},
         filePayload({{"temp", "41500"}, {"fan", "3"}}),
         "  \"fan\"=>3  \"temp\"=>41500"},
        {"a word dump after a hexadecimal one is decimal",
         {{"P_R_MSR", "MSR", 8}, {"P_N_NIVMOR", "NIVMOR", 8}},
         {0x10, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0},
         "  0x10  16"},
        {"an operation without a dump function is passed over",
         {{"P_X_WHAT", "WHAT", 4}, {"P_B_I2C", "I2C", 1}},
         {0x7f},
         "  0x7f"},
        {"a size of no whole number of chunks", {{"P_M_MMIO", "MMIO", 6}}, {1, 0, 0, 0, 2, 0}, "  0x1  0x2"},
        {"a 12-byte word dump ends at its size",
         {{"P_N_NIVMOR", "NIVMOR", 12}},
         {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0},
         "  1  2"},
        {"unit size 0 with a size: one call",
         {{"P_F_FILE", "FILE", 40}},
         filePayload({{"a", "1"}}),
         "  \"a\"=>1"},
    };
    // Two cases guard state carried between operations. The bytes 0x10 print as 0x10 for MSR and
    // then as 16 for NIVMOR, so hexadecimal formatting must not leak into the next dump. The
    // unknown WHAT operation consumes no payload, so the single byte 0x7f is still there for I2C.
    for (const Case& c : cases) {
        pwr::test::ScopedEnvironment env;
        const Dumped dumped = dumpOne(c.operations, c.payload);
        EXPECT_EQ(dumped.result, 0) << c.name;
        EXPECT_EQ(dumped.text, "3\t1234\tcap::MSG" + c.line + "\n") << c.name;
    }
}

// A payload that ends before its operations do is never read past its end: the line ends
// after its prefix and the next line starts on its own.
TEST(OrgSampleDumperTest, TruncatedPayloadsEndTheLineWithoutReadingPastThePayload) {
    struct Case {
        const char* name;
        Operations operations;
        std::vector<uint8_t> payload;
        const char* warning;
    };
    std::vector<uint8_t> claiming = filePayload({{"temp", "41500"}});
    // The full payload is 17 bytes: 2 for the count, 7 for the path field and 8 for the value
    // field. Cutting 3 leaves a value field that claims 6 bytes but holds just "415".
    claiming.resize(claiming.size() - 3);
    // Most cases run short in the middle of a read: the 12-byte word dump, for instance, takes 8
    // bytes, then needs 4 and finds 2. The 3-byte MMIO case is different: its payload is long
    // enough, but no unsigned read of 3 bytes exists, hence the other warning.
    const Case cases[] = {
        {"a 2-byte payload for an 8-byte register",
         {{"P_R_MSR", "MSR", 8}},
         bytes({1, 2}),
         "payload ends before"},
        {"the second chunk is missing",
         {{"P_M_MMIO", "MMIO", 8}},
         bytes({1, 0, 0, 0, 2}),
         "payload ends before"},
        {"a chunk of an unsupported size",
         {{"P_M_MMIO", "MMIO", 3}},
         bytes({1, 2, 3}),
         "Unsupported size 3 passed to dumpUnsignedPayload"},
        {"a 12-byte word dump of 10 bytes",
         {{"P_N_NIVMOR", "NIVMOR", 12}},
         bytes({1, 0, 0, 0, 0, 0, 0, 0, 2, 0}),
         "payload ends before"},
        {"a telemetry word of 4 bytes",
         {{"P_T_TELEM", "TELEM", 8}},
         bytes({1, 2, 3, 4}),
         "payload ends before"},
        {"file pairs claiming more than the payload",
         {{"P_F_FILE", "FILE", 0}},
         claiming,
         "couldn't parse file payload"},
        {"no payload at all", {{"P_F_FILE", "FILE", 0}}, {}, "couldn't parse file payload"},
    };
    for (const Case& c : cases) {
        // A new environment for each case, so the warning searched for below comes from this case
        // and not from an earlier one.
        pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        const Dumped dumped = dumpOne(c.operations, c.payload);
        EXPECT_EQ(dumped.result, -1) << c.name;
        // Values decoded before the failure are dropped too: with the second chunk missing, the
        // first chunk's 0x1 does not appear, nor does the message name.
        EXPECT_EQ(dumped.text, "3\t1234\n") << c.name;
        EXPECT_NE(env.debug().text().find(c.warning), std::string::npos)
            << c.name << ": " << env.debug().text();
    }
}

TEST(OrgSampleDumperTest, TheTimelineLayoutHasAColumnPerOperationAndStartsAtZero) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // Of the three operations only the first gets a column, named by the middle token of
    // P_POWER_MSR. BAD has a single token, which costs it the column but not its value. WHAT has
    // no dump function and yields neither.
    std::unique_ptr<pwr::MsgMetadata> metadata(pwr::test::messageMetadata(
        1, 2, 3, "cap", "MSG", {{"P_POWER_MSR", "MSR", 8}, {"BAD", "MMIO", 4}, {"P_X_WHAT", "WHAT", 4}}));
    metadata->getMetaValues().front()->setOrgMsgTag("");
    const OrgSampleDumper::MetadataMap map = {{(uint64_t{1} << 32) | (2u << 16) | 3u, metadata.get()}};
    std::ostringstream out;
    OrgSampleDumper dumper(1000.0, true, out, map);
    // Eight bytes for the MSR operation and four for the MMIO one; WHAT takes none, so nothing is
    // missing at the end.
    std::vector<uint8_t> payload = {5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0};
    pv_driver_msg message{};
    message.cpuidx = 1;
    message.plugin_id = 1;
    message.metric_id = 2;
    message.msg_id = 3;
    message.payload_len = static_cast<uint16_t>(payload.size());
    message.payload = payload.data();
    message.tsc = 1000000;
    EXPECT_EQ(dumper.dumpOriginalSamples(&message, nullptr), 0);
    // The first sample sets the time origin, so this one lies 1250000 ticks after it and prints as
    // 1.25. Both samples must go through the same dumper, which keeps that origin and writes the
    // header once.
    message.tsc = 2250000;
    EXPECT_EQ(dumper.dumpOriginalSamples(&message, nullptr), 0);
    dumper.flush();
    EXPECT_EQ(out.str(), std::string(kDashes) + "\ncap::MSG\nCPU\t   Time\tPOWER\t\n" + kDashes +
                             "\n1\t   0.00  0x5  0x6\n1\t   1.25  0x5  0x6\n");
    EXPECT_NE(
        env.debug().text().find("WARNING: invalid op metadata name BAD: MUST have at least two tokens!\n"),
        std::string::npos);
    EXPECT_NE(env.debug().text().find("WARNING: no org dump function for operation WHAT found!\n"),
              std::string::npos);
}

// The map is empty, so the lookup fails for whatever message is given.
TEST(OrgSampleDumperTest, AMessageWithoutMetadataIsRefused) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    const OrgSampleDumper::MetadataMap map;
    std::ostringstream out;
    OrgSampleDumper dumper(1000.0, false, out, map);
    pv_driver_msg message{};
    // The other ids stay zero from the value initialisation, so the key is 1 shifted left by 32,
    // the 4294967296 in the expected warning.
    message.plugin_id = 1;
    EXPECT_EQ(dumper.dumpOriginalSamples(&message, nullptr), -1);
    dumper.flush();
    // Not even the layout header may appear for a refused message.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(env.debug().text(),
              "WARNING: couldn't find a valid msg metadata for msg with key = 4294967296\n");
}

}  // namespace
