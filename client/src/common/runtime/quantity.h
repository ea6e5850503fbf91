// Physical quantities: a name, a units text and the quantity in which the rate of change
// is expressed (with the factor that converts units per second into the rate's units).
// A fixed set of standard quantities exists whenever the unique-id registry does;
// plug-ins add custom counts and rates. Quantities are identified objects, owned by the
// registry and announced to writers like handles.
#pragma once
#include <string>

#include "runtime/unique_id.h"

namespace pwr {

enum class QuantityType : int {
    ERROR = 0,
    Time = 1,
    Frequency = 2,
    Data = 3,
    Bandwidth = 4,
    Power = 5,
    Energy = 6,
    Temperature = 7,
    Count = 8,
    Rate = 9,
    Voltage = 10,
    Current = 11,
    Operations = 12,
    Throughput = 13,
};

class Quantity : public UniqueId {
  public:
    Quantity(const Quantity&) = default;
    Quantity& operator=(const Quantity&) = default;
    ~Quantity() override = default;

    UniqueIdType getIdType() const override { return UniqueIdType::Quantity; }

    // The standard quantities of the current registry. They do not create the registry;
    // without one (before the first use, or after UniqueId::destroy) they return null.
    static const Quantity* time();
    static const Quantity* frequency();
    static const Quantity* data();
    static const Quantity* bandwidth();
    static const Quantity* power();
    static const Quantity* energy();
    static const Quantity* temperature();
    static const Quantity* voltage();
    static const Quantity* current();
    static const Quantity* operations();
    static const Quantity* throughput();

    // A new custom quantity, registered and announced. Types below Count are refused with
    // a warning and answered with the error quantity (type ERROR).
    static const Quantity* create(QuantityType type, const std::string& name, const std::string& units,
                                  const Quantity* rate, double factor);

    // The name, followed by " (" units ")" when there are units.
    void toTitleString(std::string& out) const;
    // 0 with the rate quantity and factor; 1 with null and 1.0 when there is no rate.
    int getRateConversion(const Quantity*& rate, double& factor) const;
    const std::string& toQuantityString() const { return m_name; }
    const std::string& toUnitsString() const { return m_units; }
    QuantityType toQuantity() const { return m_type; }

  private:
    friend class UniqueIdRegistry;
    friend class UniqueId;

    Quantity(QuantityType type, const std::string& name, const std::string& units, const Quantity* rate,
             double factor);

    // Made, in table order, when the registry comes into being; forgotten with it.
    static void createStandardQuantities(UniqueIdRegistry& registry);
    static void forgetStandardQuantities();

    std::string m_name;
    std::string m_units;
    QuantityType m_type;
    double m_rateFactor;
    const Quantity* m_rate;
};

}  // namespace pwr
