// The Type-C plug-ins' tests: the shipped configuration pairs of a feature as the INIT step
// hands them over (<prefix>_<tag>_<key>), and the input messages of a set-up as the metadata
// that post-processing reads.
#pragma once
#include <fstream>
#include <string>
#include <vector>

#include "config/input_msg.h"
#include "framework/metadata.h"
#include "framework/plugin_requirement.h"
#include "support/test_support.h"

namespace typec_test {

inline pwr::OptionPairs shippedPairs(const std::string& prefix) {
    std::ifstream file(pwr::test::sourceDir() + "/data/configs/PavritConfig.txt");
    const std::string start = "VESSAMOR_" + prefix + "_";
    pwr::OptionPairs pairs;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(start, 0) != 0) {
            continue;
        }
        const std::string rest = line.substr(start.size());
        const std::size_t constant = rest.find("_CONSTANT_");
        const std::size_t equals = rest.find('=');
        if (constant == std::string::npos || equals == std::string::npos) {
            continue;
        }
        const std::string tag = rest.substr(0, constant);
        const std::string key = rest.substr(constant + 10, equals - constant - 10);
        pairs.emplace_back(prefix + "_" + tag + "_" + key, rest.substr(equals + 1));
    }
    return pairs;
}

// Deletes what a set-up handed over.
struct SetUpLists {
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> metadata;
    SetUpLists() = default;
    SetUpLists(const SetUpLists&) = delete;
    SetUpLists& operator=(const SetUpLists&) = delete;
    ~SetUpLists() {
        for (pwr::InputMsg* message : messages) {
            delete message;
        }
        for (pwr::Metadata* record : metadata) {
            delete record;
        }
    }
    const pwr::InputMsg* message(const std::string& name) const {
        for (const pwr::InputMsg* message : messages) {
            if (message->getName() == name) {
                return message;
            }
        }
        return nullptr;
    }
};

}  // namespace typec_test
