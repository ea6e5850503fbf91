// The number setter of an operation and its immediate reads.
#include "config/operation.h"
#include "framework/pmt_helpers.h"
#include "runtime/logging.h"

namespace pwr {

namespace {

// The first sizeof(T) bytes of the operation's result, little-endian, after reading it at
// once on any CPU.
template <typename T>
int readAtOnce(Operation& operation, T& out) {
    if (const int read = Operation::dispatchRead(&operation, "ANY"); read != 0) {
        return read;
    }
    const std::vector<uint8_t>* result = operation.getResultBuffer();
    const std::size_t bytes = result != nullptr ? result->size() : 0;
    if (bytes < sizeof(T)) {
        PW_WARNING("WARNING: %s: the immediate read gave %zu bytes, %zu needed\n",
                   operation.getName().c_str(), bytes, sizeof(T));
        return -1;
    }
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>((*result)[i]) << (8 * i);
    }
    out = value;
    return 0;
}

}  // namespace

int Operation::set(const std::string& key, unsigned int value) {
    return set(key, toString(value));
}

int Operation::immediateRead(uint32_t& out) {
    return readAtOnce(*this, out);
}

int Operation::immediateRead(uint64_t& out) {
    return readAtOnce(*this, out);
}

}  // namespace pwr
