// An ordered set of unique values; for strings the order is byte-wise. It holds the group
// names of capabilities and the trigger, notifier and tracepoint names of input messages
// and message metadata.
#pragma once
#include <set>

namespace pwr {

template <typename T>
using PWSet = std::set<T>;

}  // namespace pwr
