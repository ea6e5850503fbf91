// Helpers for the tests of the writers that turn containers into samples (binary, JSON and
// the continuous writer model): a continuous opening over a writer stream, the records of
// a .pvbin file, the dump tool over produced files, and a JSON parse.
#pragma once
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "plugins/writers/writer_test_support.h"
#include "runtime/writer_message.h"
#include "support/test_support.h"

namespace pwr::test {

struct PvbinRecord {
    uint8_t kind;
    std::string payload;

    template <class T>
    T at(std::size_t offset) const {
        T value{};
        std::memcpy(&value, payload.data() + offset, sizeof(T));
        return value;
    }
};

// The records of a .pvbin image; a frame that runs past the end fails the test.
inline std::vector<PvbinRecord> pvbinRecords(const std::string& bytes) {
    std::vector<PvbinRecord> records;
    std::size_t at = 0;
    while (at + 3 <= bytes.size()) {
        const std::size_t size = static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8);
        EXPECT_LE(at + 3 + size, bytes.size());
        records.push_back({static_cast<uint8_t>(bytes[at + 2]), bytes.substr(at + 3, size)});
        at += 3 + size;
    }
    EXPECT_EQ(at, bytes.size());
    return records;
}

inline std::vector<PvbinRecord> pvbinRecords(const std::string& bytes, uint8_t kind) {
    std::vector<PvbinRecord> all = pvbinRecords(bytes);
    std::vector<PvbinRecord> some;
    for (PvbinRecord& record : all) {
        if (record.kind == kind) {
            some.push_back(std::move(record));
        }
    }
    return some;
}

// The container ids of a .pvbin image replaced by their order of description (1, 2, ...),
// so that an image compares with an expected one whatever ids the process gave out.
// `ordinal` carries the numbering from file to file of one run.
inline std::string withOrdinalIds(std::string bytes, std::map<uint32_t, uint32_t>& ordinal) {
    std::size_t at = 0;
    while (at + 3 <= bytes.size()) {
        const std::size_t size = static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8);
        const uint8_t kind = static_cast<uint8_t>(bytes[at + 2]);
        const std::size_t field = kind == 3 ? 0 : kind == 4 ? 12 : std::string::npos;
        if (field != std::string::npos && at + 3 + field + 4 <= bytes.size()) {
            uint32_t id = 0;
            std::memcpy(&id, bytes.data() + at + 3 + field, 4);
            const uint32_t mapped =
                ordinal.emplace(id, static_cast<uint32_t>(ordinal.size() + 1)).first->second;
            std::memcpy(bytes.data() + at + 3 + field, &mapped, 4);
        }
        at += 3 + size;
    }
    return bytes;
}

inline std::string withOrdinalIds(const std::string& bytes) {
    std::map<uint32_t, uint32_t> ordinal;
    return withOrdinalIds(bytes, ordinal);
}

// The dump tool over the files, in order.
inline ProgramRun pvbinDump(const std::vector<std::string>& files) {
    std::string command = binDir() + "/pvbin-dump";
    for (const std::string& file : files) {
        command += " '" + file + "'";
    }
    return runProgram(command + " 2>&1");
}

// The container ids of a continuous JSON text ("ID" members other than -1) replaced by
// their order of first appearance.
inline std::string withOrdinalJsonIds(const std::string& text, std::map<std::string, int>& ordinal) {
    static const std::regex id("\"ID\":([0-9]+)");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), id);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const int mapped =
            ordinal.emplace((*it)[1].str(), static_cast<int>(ordinal.size() + 1)).first->second;
        out.append(text, last, static_cast<std::size_t>(it->position()) - last);
        out += "\"ID\":" + std::to_string(mapped);
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    out.append(text, last, std::string::npos);
    return out;
}

inline bool parsesAsJson(const std::string& text, rapidjson::Document& document) {
    document.Parse(text.c_str(), text.size());
    return !document.HasParseError();
}

class SampleWriterTest : public WriterTest {
  protected:
    // Opens the writers in continuous mode and pushes the system message.
    void openContinuous(const std::vector<WriterPlugin*>& writers, const std::string& base) {
        if (stream != nullptr) {
            PluginFrameworkTestAccess::deleteStream(stream);
            stream = nullptr;
        }
        m_continuousWriters.clear();
        for (WriterPlugin* writer : writers) {
            ASSERT_EQ(writer->openOutput(base, true), 0);
            m_continuousWriters.insert(writer);
        }
        stream = PluginFrameworkTestAccess::newStream(m_continuousWriters);
        environment->env().setWriterStream(stream);
        SystemMessage system(metadata);
        stream->pushMessage(system);
    }

    // A descriptor with one attribute value.
    const DataDescriptor* descriptorWith(const std::string& name, const Data& value,
                                         AttributeType type = AttributeType::Frequency) {
        DataDescriptorBuilder builder(name, "");
        builder.addAttributeValue(Attribute::get(type), value);
        return DataDescriptor::create(builder);
    }

  private:
    WriterStream::WriterSet m_continuousWriters;
};

}  // namespace pwr::test
