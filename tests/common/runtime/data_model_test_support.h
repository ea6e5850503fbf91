// Test helpers for the data model: a writer stream that records what is pushed into it,
// and a fixture that gives every test a fresh data model.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/writer_stream.h"
#include "runtime/data.h"
#include "runtime/table_message.h"
#include "runtime/unique_id.h"
#include "runtime/writer_message.h"

namespace pwr::test {

// The value, set and then invalidated.
inline pwr::Data invalidated(pwr::Data value) {
    value.invalidate();
    return value;
}

// Records every pushed message: its kind, id, the ids an id message carries and the
// text of a text message; answers each push with `result`.
class RecordingWriterStream : public WriterStream {
  public:
    struct Push {
        pwr::MessageType type;
        uint32_t messageId;
        std::vector<uint64_t> ids;
        std::string text;
    };

    RecordingWriterStream() = default;
    ~RecordingWriterStream() override = default;

    int pushMessage(pwr::WriterMessage& message) override {
        Push push{message.getMessageType(), message.getMessageId(), {}, {}};
        if (const auto* idMessage = dynamic_cast<const pwr::IdMessage*>(&message)) {
            for (const pwr::UniqueId* object : *idMessage) {
                push.ids.push_back(object->getId());
            }
        }
        if (const auto* text = dynamic_cast<const pwr::TextMessage*>(&message)) {
            push.text = text->getMessage();
        }
        pushes.push_back(push);
        return result;
    }

    std::vector<Push> pushes;
    int result = 0;
};

// Every test starts and ends without a registry: ids count from 0, the standard
// quantities are made at the first use, message ids start at 1.
class DataModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pwr::UniqueId::initialize();
        pwr::UniqueId::destroy();
    }
    void TearDown() override { pwr::UniqueId::destroy(); }
};

}  // namespace pwr::test
