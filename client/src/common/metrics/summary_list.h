// The summary list of a metric container and its built-in accumulator. The list says
// which summary tables the accumulator builds and in which order: first the table types
// that the output configuration names for the container (each as often as it is named),
// then every other summary of the metric type in ascending order, less those whose
// table the configuration says is not displayed.
#pragma once
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "metrics/metric.h"

namespace pwr {

class Accumulator;
class WriterInterfaceConfigFileParser;

// The summary values (indexes into the keyword table) in table order.
std::list<uint8_t> buildSummaryList(const std::vector<std::string>& keywords,
                                    const std::deque<std::string>& tableOrder,
                                    const WriterInterfaceConfigFileParser& parser,
                                    const std::string& containerTag, const std::string& featureTag);

// A new built-in accumulator of the metric type with its summary list; the caller owns it.
Accumulator* createBuiltInAccumulator(Metric::MetricType type, const std::deque<std::string>& tableOrder,
                                      const WriterInterfaceConfigFileParser& parser,
                                      const std::string& containerTag, const std::string& featureTag);

}  // namespace pwr
