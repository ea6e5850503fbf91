// The embedding library's readers over any text: the option listing that becomes feature
// and output-format records, read twice into one record table as initialize does, and the
// system description that becomes the system record. A faulty listing is refused with its
// reason; nothing may escape as an exception, crash, leak or read outside the input, and
// every record a map holds carries the name it is held under.
#include <cstdint>
#include <map>
#include <string>

#include "lib/listing_reader.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

template <typename Map>
void checkNames(const Map& records, int kind) {
    for (const auto& [name, record] : records) {
        check(record != nullptr);
        check(name == record->getName());
        check(record->getId() == kind);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    pwr::lib::RecordTable table;
    for (int pass = 0; pass < 2; ++pass) {
        pwr::lib::FeatureMap features;
        pwr::lib::OutputFormatMap formats;
        pwr::lib::ListingTargets targets{table, features, formats};
        std::string error;
        if (pwr::lib::readOptionListing(text, targets, error) != 0) {
            check(!error.empty());
        }
        checkNames(features, pwr::lib::kFeatureRecord);
        checkNames(formats, pwr::lib::kOutputFormatRecord);
    }
    std::map<std::string, std::string> values;
    pwr::lib::parseSystemDescription(text, values);
    for (const auto& [label, value] : values) {
        check(!label.empty() && !value.empty());
        check(label.front() != ' ' && label.back() != ' ' && value.front() != ' ' && value.back() != ' ');
    }
    pwr::lib::_SystemInfo& system = *table.getSystem();
    pwr::lib::fillSystemRecord(values, system);
    const std::string fms = system.getFMS();
    check(fms == "<N/A>" || text.find(fms) != std::string::npos);
    return 0;
}
