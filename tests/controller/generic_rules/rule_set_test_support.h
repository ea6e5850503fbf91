// What the tests of the generic rules build on: a fresh data model with a recording writer
// stream (MetricTest), one rule set, rules given as configuration pairs and taken through
// the collection-start checks and the post-processing, message metadata of operations
// named PREFIX_NAME_OPERATION, and driver messages with little-endian payloads.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "controller/generic_rules/generic_rule_set.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "runtime/data_handle.h"

namespace pwr::test {

class RuleSetTest : public MetricTest {
  protected:
    using Pairs = GenericRuleSet::Pairs;
    using Operations = std::vector<std::tuple<std::string, std::string, uint32_t>>;

    void SetUp() override {
        MetricTest::SetUp();
        metadata.pvaClockFreqMHz = 10.0f;
        pwr::DataHandleProvider::initTopology(metadata);
        rules = std::make_unique<GenericRuleSet>();
        checker = std::make_unique<GenericRuleSet>();
    }
    void TearDown() override {
        rules.reset();
        checker.reset();
        for (pwr::Metadata* record : records) {
            delete record;
        }
        records.clear();
        MetricTest::TearDown();
    }

    // Message metadata (metric id, message id) of the feature "feat" with its operations,
    // handed to the rule set.
    int addMessage(int metric, int message, const Operations& operations) {
        auto* record = new pwr::MsgMetadata(1, metric, message);
        record->setCapName("feat");
        record->setMsgName("MSG" + std::to_string(metric) + "_" + std::to_string(message));
        for (const auto& [name, keyword, size] : operations) {
            record->addMetaValue(new pwr::OperationMetadata(name, keyword, size));
        }
        records.push_back(record);
        return rules->processMetadata(record);
    }

    // The collection-start checks of the pairs (by the checker, as a collection's rule set
    // is not the one its post-processing builds); on success their records go to the rule
    // set as post-processing hands them over.
    int collect(const Pairs& pairs) {
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> made;
        const int result = checker->initializeCollection(messages, made, pairs);
        for (pwr::Metadata* record : made) {
            records.push_back(record);
            rules->processMetadata(record);
        }
        return result;
    }

    int initReports() { return rules->initReports(stream.stream(), metadata); }
    // The warnings logged, without the note that no output configuration describes the
    // containers' tables.
    std::string warnings() const {
        std::string kept;
        std::size_t start = 0;
        const std::string& text = environment->debug().text();
        while (start < text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
            const std::string line = text.substr(start, end - start);
            if (line.find("Output config table entries not present") == std::string::npos) {
                kept += line;
            }
            start = end;
        }
        return kept;
    }

    // Hands a message with the payload to the rule set.
    int send(uint8_t metric, uint8_t message, uint64_t tsc, std::vector<uint8_t> payload) {
        pv_driver_msg record{};
        record.tsc = tsc;
        record.metric_id = metric;
        record.msg_id = message;
        record.payload_len = static_cast<uint16_t>(payload.size());
        record.payload = payload.data();
        return rules->process(&record);
    }
    // The little-endian bytes of 64-bit values, one after the other.
    static std::vector<uint8_t> u64(std::initializer_list<uint64_t> values) {
        std::vector<uint8_t> bytes;
        for (uint64_t value : values) {
            for (int i = 0; i < 8; ++i) {
                bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
            }
        }
        return bytes;
    }

    // The value bound under the name, or NaN when none evaluates.
    double boundValue(const std::string& name) {
        IdentifierEntry* entry = rules->getTables().find(name);
        double value = 0.0;
        if (entry == nullptr || entry->node == nullptr || entry->node->evaluate(value) != EVAL_VALUE) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        return value;
    }

    Group& group(const std::string& name) { return *rules->getGroups().at(name); }
    // The formatted value of the data element the group keeps for the element.
    std::string valueOf(const std::string& groupName, const std::string& element) {
        const pwr::DataElement* data = group(groupName).getDataElement(element);
        std::string text;
        if (data != nullptr && data->getValue() != nullptr) {
            data->getValue()->toFormattedString(text);
        }
        return text;
    }
    std::string errors() const { return environment->errors().text(); }

    std::unique_ptr<GenericRuleSet> rules;
    std::unique_ptr<GenericRuleSet> checker;
    std::vector<pwr::Metadata*> records;
};

}  // namespace pwr::test
