#include "metrics/metric_window.h"

#include <algorithm>
#include <cmath>

#include "metrics/data_element.h"
#include "runtime/data.h"
#include "runtime/quantity.h"

// A traced state is told when it ends: the period open at a slice's stop is closed there by its
// pair's first transition after it (Metric::closesIntervalAtStop_i), and a slice inside one
// period holds that state throughout. A period counts as an entry into its state only where it
// began in the window (holdsEntry).
namespace pwr {

uint64_t MetricWindow::part(uint64_t begin, uint64_t end) const {
    const uint64_t first = std::max(begin, from());
    const uint64_t last = std::min(end, to());
    return last > first ? last - first : 0;
}

bool MetricWindow::countsOccurrences(const Quantity* quantity) {
    return quantity != nullptr && quantity->toQuantity() == QuantityType::Count;
}

namespace {

// The whole number a share rounds to once the carry is added (`rounded` is the share rounded
// to the nearest, `remainder` the share less it, no more than a half either way): the carry is
// left what this rounding left over.
template <typename Number>
Number takeUpCarry(Number rounded, double remainder, double& carry) {
    const double left = remainder + carry;
    const int step = left >= 0.5 ? 1 : left < -0.5 ? -1 : 0;
    carry = left - step;
    return step > 0 ? rounded + 1 : step < 0 ? rounded - 1 : rounded;
}

}  // namespace

void MetricWindow::prorate(DataElement& element, uint64_t part, uint64_t whole, bool counts, double& carry) {
    const Data* value = element.getValue();
    if (value == nullptr || whole == 0 || part >= whole) {
        return;
    }
    switch (value->getType()) {
        case DataType::UINT: {
            uint64_t number = 0;
            if (value->toUInt(number) == 0) {
                const unsigned __int128 scaled = static_cast<unsigned __int128>(number) * part;
                const uint64_t rounded = static_cast<uint64_t>((scaled + whole / 2) / whole);
                const __int128 left = static_cast<__int128>(scaled) - static_cast<__int128>(rounded) * whole;
                // (A share below a half rounds to none and leaves itself, never less than none.)
                element.setValue(takeUpCarry(rounded, static_cast<double>(left) / static_cast<double>(whole), carry));
            }
            break;
        }
        case DataType::INT: {
            int64_t number = 0;
            if (value->toInt(number) == 0) {
                const __int128 scaled = static_cast<__int128>(number) * static_cast<__int128>(part);
                const __int128 half = static_cast<__int128>(whole / 2);
                const int64_t rounded = static_cast<int64_t>((scaled + (scaled < 0 ? -half : half)) /
                                                             static_cast<__int128>(whole));
                const __int128 left = scaled - static_cast<__int128>(rounded) * static_cast<__int128>(whole);
                const double remainder = static_cast<double>(left) / static_cast<double>(whole);
                element.setValue(takeUpCarry(rounded, remainder, carry));
            }
            break;
        }
        case DataType::REAL: {
            double number = 0;
            if (value->toReal(number) == 0) {
                const double share = number * static_cast<double>(part) / static_cast<double>(whole);
                if (counts) {
                    const double rounded = std::round(share);
                    element.setValue(takeUpCarry(rounded, share - rounded, carry));
                } else {
                    element.setValue(share);
                }
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace pwr
