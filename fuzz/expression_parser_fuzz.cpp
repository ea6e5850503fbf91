// The rule expression language over any text. The input is a few lines: the first is parsed
// and evaluated as one expression (its first byte chooses the identifier check and the value
// of the message value A); every further line sets a key of one of four rule elements (its
// first byte chooses the element and the key, the rest is the value), and then every
// element is evaluated. Nothing may crash, leak, recurse without bound or loop: elements
// that refer to themselves must be refused, deep nesting must fail. The same bytes are also
// read as a message payload by every kind of operation, from a buffer of exactly their
// size, so that a read past the payload is caught.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/quiet_environment.h"
#include "controller/generic_rules/expression.h"
#include "controller/generic_rules/payload_extraction.h"
#include "controller/generic_rules/rule_element.h"

namespace {

void extractPayload(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> payload(new uint8_t[size]);
    std::copy(data, data + size, payload.get());
    OperationValue value;
    for (const uint64_t operationSize : {0, 1, 2, 3, 4, 8, 16}) {
        for (size_t at = 0; at <= size && at <= 16; ++at) {
            if (extractOperationValue(payload.get() + at, size - at,
                                      OperationRecord{"v", "MSR", operationSize}, value)) {
                isValidTelemetryValue(value.integer());
            }
        }
    }
    if (extractOperationValue(payload.get(), size, OperationRecord{"v", "FILE", 2}, value)) {
        (void)value.text();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = (pwr::test::installQuietEnvironment(PW_LOG_LEVEL_INFO), true);
    (void)installed;
    if (size < 1) {
        return 0;
    }
    extractPayload(data, size);
    const uint8_t flags = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= input.size() && lines.size() < 16) {
        const std::size_t end = input.find('\n', start);
        lines.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }

    RuleTables tables;
    tables.resetSource("A");
    tables.resetSource("B");
    tables.setValue(tables.enter("A"), static_cast<double>(static_cast<int8_t>(flags)) / 3.0);
    tables.enter("B");
    tables.bind("k", createParseNode(NUMBER_NODE, TOKEN_NUMBER, "0x1.8"));

    {
        ExpressionParser parser(tables, (flags & 1) != 0);
        if (parser.parse("fuzz_rule", lines[0])) {
            ParseNode* tree = tables.find("fuzz_rule")->node;
            tree->walk();
            tree->collectDependencies("F", tables.sourceDependencies());
            double value = 0;
            tree->evaluate(value);
        }
    }

    std::vector<std::unique_ptr<Element>> elements;
    for (const char* name : {"E0", "E1", "E2", "E3"}) {
        elements.push_back(std::make_unique<Element>(name, tables));
    }
    static const char* const kKeys[] = {"SCALE", "MAP-1", "MAP-0", "SCALE"};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            continue;
        }
        const uint8_t selector = static_cast<uint8_t>(lines[i][0]);
        elements[selector % 4]->setRuleToken(kKeys[(selector >> 2) % 4], lines[i].substr(1));
    }
    if ((flags & 2) != 0) {
        elements[0]->setHandler(createHandler(Handler::DIFF));
    }
    for (int round = 0; round < 2; ++round) {
        for (const auto& element : elements) {
            double value = 0;
            element->evaluate(value);
        }
        tables.setValue(tables.enter("B"), 7);
    }
    elements.clear();
    tables.reset();
    return 0;
}
