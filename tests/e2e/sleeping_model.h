// A shipped machine model with sleeps added, derived by a test as a base and a patch (the shipped
// files stay as they are).
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace pwr::test {

// The machine sleeps (in S3) at atUs of its OS activity for durationUs.
struct ModelSleep {
    int64_t atUs;
    int64_t durationUs;
};

// The file of the shipped model `model` (under sim/machines, without ".json") with the sleeps
// added to its OS activity, written as `dir`/`name`.json and named `name`; the shipped file
// itself when there are none.
inline std::string sleepingModel(const std::string& model, const std::string& name,
                                 const std::vector<ModelSleep>& sleeps, const std::string& dir) {
    const std::string shipped = sourceDir() + "/sim/machines/" + model + ".json";
    if (sleeps.empty()) {
        return shipped;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const ModelSleep& sleep : sleeps) {
        list.push_back({{"atUs", sleep.atUs}, {"durationUs", sleep.durationUs}, {"state", 4}});
    }
    const nlohmann::json variant = {
        {"base", shipped},
        {"name", name},
        {"patch", nlohmann::json::array({{{"op", "add"}, {"path", "/osActivity/sleeps"}, {"value", list}}})}};
    const std::string path = dir + "/" + name + ".json";
    std::ofstream(path) << variant.dump(2);
    return path;
}

}  // namespace pwr::test
