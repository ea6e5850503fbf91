/*
 * Builds the fixed set of standard quantities from a table, keeps a pointer to each in g_standard
 * and makes custom quantities on request. createStandardQuantities() fills the slots in table
 * order and registers each object; the getters then only read their slot. The array is shared,
 * unlocked state that points to objects the registry owns, so it has to be emptied with
 * forgetStandardQuantities() when the registry goes. Until the next fill the getters give null.
 */
#include "runtime/quantity.h"

#include "runtime/logging.h"

namespace pwr {

namespace {

// Slots of the standard quantities, in the order in which they are created (so that
// they hold consecutive ids in this order).
enum Slot : int {
    // A quantity that serves as a rate stands before the one that refers to it, such as kFrequency
    // before kTime, because creation looks the rate up in a slot that must already be filled.
    kFrequency,
    kTime,
    kBandwidth,
    kData,
    kPower,
    kEnergy,
    kThroughput,
    kOperations,
    kTemperature,
    kVoltage,
    kCurrent,
    kError,
    kSlotCount,
};

// Marks a table row without a rate; it cannot be mistaken for a slot, since slots count from 0.
constexpr int kNoRate = -1;

struct StandardQuantity {
    const char* name;
    const char* units;
    QuantityType type;
    int rateSlot;
    double rateFactor;
};

// Rows are found by slot number, so their order must match the Slot enum. The factor turns units
// per second into the rate's units: 2,000,000,000 ticks in one second times 0.000001 is 2000 MHz,
// and mJ per second is already mW, hence 1.0.
const StandardQuantity kStandardQuantities[kSlotCount] = {
    {"Frequency", "MHz", QuantityType::Frequency, kNoRate, 1.0},
    {"Time", "ticks", QuantityType::Time, kFrequency, 0.000001},
    {"Bandwidth", "MB/s", QuantityType::Bandwidth, kNoRate, 1.0},
    {"Data", "bytes", QuantityType::Data, kBandwidth, 0.000001},
    {"Power", "mW", QuantityType::Power, kNoRate, 1.0},
    {"Energy", "mJ", QuantityType::Energy, kPower, 1.0},
    {"Throughput", "Ops/sec", QuantityType::Throughput, kNoRate, 1.0},
    {"Operations", "OpsCount", QuantityType::Operations, kThroughput, 1.0},
    {"Temperature", "oC", QuantityType::Temperature, kNoRate, 1.0},
    {"Voltage", "mV", QuantityType::Voltage, kNoRate, 1.0},
    {"Current", "mA", QuantityType::Current, kNoRate, 1.0},
    {"ERROR", "ERROR", QuantityType::ERROR, kNoRate, 1.0},
};

// The standard quantities of the current registry; null without one.
const Quantity* g_standard[kSlotCount] = {};

}  // namespace

Quantity::Quantity(QuantityType type, const std::string& name, const std::string& units, const Quantity* rate,
                   double factor)
    : m_name(name), m_units(units), m_type(type), m_rateFactor(factor), m_rate(rate) {}

void Quantity::createStandardQuantities(UniqueIdRegistry& registry) {
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const StandardQuantity& entry = kStandardQuantities[slot];
        // A rateSlot that pointed to a later row would pick up null here, and the quantity would
        // silently have no rate.
        const Quantity* rate = entry.rateSlot == kNoRate ? nullptr : g_standard[entry.rateSlot];
        g_standard[slot] = new Quantity(entry.type, entry.name, entry.units, rate, entry.rateFactor);
        registry.registerId(g_standard[slot]);
    }
}

void Quantity::forgetStandardQuantities() {
    // The loop variable is a reference so that the array's own slots are cleared; the objects are
    // not deleted here, as they belong to the registry.
    for (const Quantity*& quantity : g_standard) {
        quantity = nullptr;
    }
}

const Quantity* Quantity::time() {
    return g_standard[kTime];
}
const Quantity* Quantity::frequency() {
    return g_standard[kFrequency];
}
const Quantity* Quantity::data() {
    return g_standard[kData];
}
const Quantity* Quantity::bandwidth() {
    return g_standard[kBandwidth];
}
const Quantity* Quantity::power() {
    return g_standard[kPower];
}
const Quantity* Quantity::energy() {
    return g_standard[kEnergy];
}
const Quantity* Quantity::temperature() {
    return g_standard[kTemperature];
}
const Quantity* Quantity::voltage() {
    return g_standard[kVoltage];
}
const Quantity* Quantity::current() {
    return g_standard[kCurrent];
}
const Quantity* Quantity::operations() {
    return g_standard[kOperations];
}
const Quantity* Quantity::throughput() {
    return g_standard[kThroughput];
}

const Quantity* Quantity::create(QuantityType type, const std::string& name, const std::string& units,
                                 const Quantity* rate, double factor) {
    // Fetched before the type check because the registry's creation also makes the standard
    // quantities, among them the error quantity that a refusal returns.
    UniqueIdRegistry* registry = UniqueIdRegistry::getInstance();
    // The test compares enum numbers, so ERROR (0) to Temperature (7) are refused and Count (8) to
    // Throughput (13) pass.
    if (static_cast<int>(type) < static_cast<int>(QuantityType::Count)) {
        PW_WARNING("WARNING: Can't create a custom quantity of specified type\n");
        return g_standard[kError];
    }
    const Quantity* quantity = new Quantity(type, name, units, rate, factor);
    registry->registerId(quantity);
    return quantity;
}

void Quantity::toTitleString(std::string& out) const {
    out = m_name;
    if (!m_units.empty()) {
        out += " (";
        out += m_units;
        out += ")";
    }
}

int Quantity::getRateConversion(const Quantity*& rate, double& factor) const {
    // Both results get their "no rate" values first, so they are defined whichever way the method
    // returns.
    rate = nullptr;
    factor = 1.0;
    if (m_rate == nullptr) {
        return 1;
    }
    rate = m_rate;
    factor = m_rateFactor;
    return 0;
}

}  // namespace pwr
