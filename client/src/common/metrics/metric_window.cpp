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

void MetricWindow::prorate(DataElement& element, uint64_t part, uint64_t whole, bool counts) {
    const Data* value = element.getValue();
    if (value == nullptr || whole == 0 || part >= whole) {
        return;
    }
    switch (value->getType()) {
        case DataType::UINT: {
            uint64_t number = 0;
            if (value->toUInt(number) == 0) {
                const unsigned __int128 scaled = static_cast<unsigned __int128>(number) * part;
                element.setValue(static_cast<uint64_t>((scaled + whole / 2) / whole));
            }
            break;
        }
        case DataType::INT: {
            int64_t number = 0;
            if (value->toInt(number) == 0) {
                const __int128 scaled = static_cast<__int128>(number) * static_cast<__int128>(part);
                const __int128 half = static_cast<__int128>(whole / 2);
                element.setValue(static_cast<int64_t>((scaled + (scaled < 0 ? -half : half)) /
                                                      static_cast<__int128>(whole)));
            }
            break;
        }
        case DataType::REAL: {
            double number = 0;
            if (value->toReal(number) == 0) {
                const double share = number * static_cast<double>(part) / static_cast<double>(whole);
                element.setValue(counts ? std::round(share) : share);
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace pwr
