#include "framework/requested_features.h"

namespace pwr {

namespace {

std::vector<std::string>& requested() {
    static auto* names = new std::vector<std::string>();
    return *names;
}

}  // namespace

void setRequestedFeatures(const std::vector<std::string>& names) {
    requested() = names;
}

const std::vector<std::string>& requestedFeatures() {
    return requested();
}

}  // namespace pwr
